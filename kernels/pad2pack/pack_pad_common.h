#ifndef OVRA_EXTRA_KERNELS_PAD2PACK_PACK_PAD_COMMON_H_
#define OVRA_EXTRA_KERNELS_PAD2PACK_PACK_PAD_COMMON_H_
// Host pieces shared by the two sequence conversions (ovraPackPaddedSequence
// and ovraPadPackedSequence): their descriptor functions, the arch gate, the
// launch policy, the choice between the two padding-removal kernels and the
// kernel tables by element type.
#include <cstddef>

#include "core/check.h"
#include "core/launch.h"
#include "core/tensor.h"
#include "kelm.h"
#include "core/operator_helpers.h"
#include "ovra.h"
#include "ovra_extra.h"

// Both descriptors: {mode, enforce_sorted}, created as {0, false}.
struct ovraPackPaddedSequenceStruct {
  PackPadMode mode;
  bool enforce_sorted;
};
struct ovraPadPackedSequenceStruct {
  PackPadMode mode;
  bool enforce_sorted;
};

namespace ovra_extra {
namespace pack_pad {

// Set-sorted: desc is the address of the caller's descriptor pointer. Both
// pointers are checked ("<op> check failed: desc != NULL. ", "*desc != NULL").
template <typename D>
ovraStatus_t setSorted(const char* op, D** desc, bool enforce_sorted) {
  OP_CHECK_MSG(desc != NULL, OVRA_STATUS_BAD_PARAM, op << " check failed: desc != NULL. ");
  OP_CHECK_MSG(*desc != NULL, OVRA_STATUS_BAD_PARAM, op << " check failed: *desc != NULL. ");
  (*desc)->mode = OVRA_PACK_PAD_MODE_SORTED;
  (*desc)->enforce_sorted = enforce_sorted;
  return OVRA_STATUS_SUCCESS;
}

// Workspace query: handle, size_workspace, then the descriptor; answers 0.
ovraStatus_t noWorkspace(const char* op, ovraHandle_t handle, const void* desc, size_t* size_workspace);

// What both compute functions read first, after their opening checks.
struct CallStart {
  host::HandleFacts facts;
  int arch;
  PackPadMode mode;
  bool enforce_sorted;
};
// The opening of both compute functions: "handle != NULL", "workspace !=
// NULL" (only with a workspace size), "desc != NULL", then the handle's
// facts, the arch and the arch gate of the descriptor's mode.
ovraStatus_t startCall(const char* op, ovraHandle_t handle, PackPadMode mode, bool enforce_sorted, bool has_desc,
                       const void* workspace, size_t workspace_size, CallStart* out);
template <typename D>
ovraStatus_t startCall(const char* op, ovraHandle_t handle, const D* desc, const void* workspace,
                       size_t workspace_size, CallStart* out) {
  return startCall(op, handle, desc != NULL ? desc->mode : OVRA_PACK_PAD_MODE_PADDING_REMOVAL,
                   desc != NULL && desc->enforce_sorted, desc != NULL, workspace, workspace_size, out);
}

// A 3-D tensor of either conversion (stem "input" or "output"):
// "<stem>_dim == 3", then "<stem>_dims_fit_int" (a dimension beyond int
// would be read as INT_MAX).
ovraStatus_t readRank3(const char* op, const char* stem, ovraTensorDescriptor_t desc, TensorView* out);

// batch_size and max_seq_len of a padded tensor: dims[1] and dims[0] when it
// is TNC, dims[0] and dims[1] for any other layout.
struct PaddedSizes {
  bool time_first;
  int batch_size;
  int max_seq_len;
};
inline PaddedSizes paddedSizes(const TensorView& padded) {
  const bool time_first = padded.layout == OVRA_LAYOUT_TNC;
  return {time_first, time_first ? padded.dims[1] : padded.dims[0], time_first ? padded.dims[0] : padded.dims[1]};
}

// A permutation tensor of the sorted mode (stem "sorted_indices" or
// "unsorted_indices"): "<stem>_desc != NULL", "<stem> != NULL",
// "<stem>_dim == 1", "<stem>_dims[0] == batch_size",
// "<stem>_dtype == OVRA_DTYPE_INT32"; under enforce_sorted the tensor is absent:
// "<stem>_desc == NULL", "<stem> == NULL".
ovraStatus_t checkIndices(const char* op, const char* stem, bool enforce_sorted, ovraTensorDescriptor_t desc,
                          const void* ptr, int batch_size);

// Arch gate of either mode: sorted on 372 and 592, padding removal also on
// 220, 270 and 290. "<op> arch check failed: ..." and OVRA_STATUS_MISMATCH.
ovraStatus_t checkArch(const char* op, PackPadMode mode, int arch);

// What the launch policy chose, and the facts it chose from.
struct Policy {
  LaunchConfig cfg;
  int cluster_limit;
};
// Cluster limit from the calling thread's context in {1, 2, 4, 6, 8, 10, 12,
// 16} (else "<op>: failed to choose kernel to launch." and
// OVRA_STATUS_MISMATCH); dims {cores per cluster, cluster limit, 1}; Block
// tasks in the sorted mode, Union1 in padding removal.
ovraStatus_t launchPolicy(const char* op, JXdevice device, vuskQueue_t queue, PackPadMode mode, Policy* out);

// Padding removal on arch 372 with at most 512 steps runs the second kernel
// when the batch is below 32 or one padded sequence reaches the LRAM less 64 KiB.
bool useQatKernel(int arch, int batch_size, int max_seq_len, int ci, size_t element_size, int lram_bytes);
// Launch of the second kernel: Union8 {32, 1, 1} when the cluster limit is 8
// and the batch is not a multiple of 8, else the policy's launch.
LaunchConfig qatLaunch(const Policy& policy, int batch_size);

// Calls f(ElementType<T>{}) with the kernel instance type of an element type:
// HALF half, FLOAT float, INT8 signed char, INT16 short. Any other type has no
// kernel: one Error line and OVRA_STATUS_NOT_SUPPORTED.
template <typename T>
struct ElementType {
  using type = T;
};
template <typename F>
ovraStatus_t withElementType(const char* op, ovraDataType_t dtype, F&& f) {
  switch (dtype) {
    case OVRA_DTYPE_HALF: return f(ElementType<half>{});
    case OVRA_DTYPE_FLOAT: return f(ElementType<float>{});
    case OVRA_DTYPE_INT8: return f(ElementType<signed char>{});
    case OVRA_DTYPE_INT16: return f(ElementType<short>{});
    default: break;
  }
  OP_CHECK_MSG(false, OVRA_STATUS_NOT_SUPPORTED, op << ": no kernel for data type " << getNameOfDataType(dtype) << ".");
  return OVRA_STATUS_NOT_SUPPORTED;
}
// Task type as the launch lines print it: Union<type / 4> (Union0 for Block).
inline int unionNumber(vuskFunctionType_t type) { return static_cast<int>(type) / 4; }

}  // namespace pack_pad
}  // namespace ovra_extra

#endif  // OVRA_EXTRA_KERNELS_PAD2PACK_PACK_PAD_COMMON_H_
