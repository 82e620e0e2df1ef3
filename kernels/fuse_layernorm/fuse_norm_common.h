#ifndef OVRA_EXTRA_KERNELS_FUSE_LAYERNORM_FUSE_NORM_COMMON_H_
#define OVRA_EXTRA_KERNELS_FUSE_LAYERNORM_FUSE_NORM_COMMON_H_
// Host pieces shared by the fused normalisation operators and by every other
// operator that normalises rows: tensor reads and shape checks, the kernel
// choice by (data type, compute type), the launch of one row-normalisation
// kernel, and the V2 launcher of the attention-projection and feed-forward
// operators (see docs/internals.md).
#include <initializer_list>
#include <new>

#include "core/check.h"
#include "core/tensor.h"
#include "core/launch.h"
#include "kelm.h"
#include "kernels/fuse_layernorm/fuse_layernorm_kernel.h"
#include "ovra.h"

namespace ovra_extra {
namespace fuse_norm {

// The descriptor functions every operator has: create (zero-filled, with
// new), destroy, and a workspace query that answers 0. Messages name the
// function and the argument: "<op> check failed: <arg> != NULL. ".
template <typename D>
ovraStatus_t createDescriptor(const char* op, const char* arg, D** out) {
  OP_CHECK_MSG(out != NULL, OVRA_STATUS_BAD_PARAM, op << " check failed: " << arg << " != NULL. ");
  D* desc = new (std::nothrow) D();
  OP_CHECK_MSG(desc != nullptr, OVRA_STATUS_ALLOC_FAILED, op << " failed to allocate the descriptor.");
  *out = desc;
  return OVRA_STATUS_SUCCESS;
}
template <typename D>
ovraStatus_t destroyDescriptor(const char* op, const char* arg, D* desc) {
  OP_CHECK_MSG(desc != NULL, OVRA_STATUS_BAD_PARAM, op << " check failed: " << arg << " != NULL. ");
  delete desc;
  return OVRA_STATUS_SUCCESS;
}
// Checks handle, the descriptor (named desc_arg), input_desc and
// workspace_size in that order, then writes 0.
ovraStatus_t noWorkspaceNeeded(const char* op, const char* desc_arg, ovraHandle_t handle, const void* desc,
                               ovraTensorDescriptor_t input_desc, size_t* workspace_size);

// What an operator reads from its handle and the calling thread's context.
struct HandleFacts {
  vuskQueue_t queue = nullptr;
  JXdevice device = 0;
  JXcontext ctx = nullptr;
};
HandleFacts readHandle(ovraHandle_t handle);

// What ovraGetTensorDescriptor reports of one tensor (dims zeroed first).
using TensorShape = ovra_extra::TensorView;
using ovra_extra::readTensor;

// One tensor argument of a row operation, [batch, ci] (rank 2) or [ci]
// (rank 1), in the input's data type. checkTensors checks the used ones in
// list order, each with these checks and lines ("<op> check failed: ... . ",
// BAD_PARAM), and stops at the first failure:
//   <desc_name> != NULL, <stem>_dim == <rank>,
//   rank 2: <stem>_dims[0] == batch, <stem>_dims[1] == ci;  rank 1: <stem>_dims[0] == ci,
//   input_dtype == <stem>_dtype.
struct TensorArg {
  bool used;
  const char* desc_name;  // "residual_desc"
  const char* stem;       // "residual"
  ovraTensorDescriptor_t desc;
  int rank;
};
ovraStatus_t checkTensors(const char* op, std::initializer_list<TensorArg> args, int batch, int ci,
                          ovraDataType_t input_dtype);

// Device pointers that must not be NULL when used: "<op> check failed: <name> != NULL. ".
struct PointerArg {
  bool used;
  const char* name;
  const void* ptr;
};
ovraStatus_t checkPointers(const char* op, std::initializer_list<PointerArg> args);

// Slot of a (data type, compute type) pair in the row-normalisation kernel
// tables: (FLOAT, FLOAT) 0, (HALF, FLOAT) 1, (HALF, HALF) 2,
// (BFLOAT16, FLOAT) 3, (BFLOAT16, BFLOAT16) 4; -1 for any other pair.
int rowNormSlot(ovraDataType_t dtype, ovraDataType_t compute_type);

// The 19 kernel arguments, in parameter order.
struct RowNormArgs {
  void* output;
  void* output_before_norm;
  const void* input;
  const void* norm_scale;
  const void* norm_bias;
  const void* residual;
  const void* bias;
  int batch;
  int ci;
  float eps;
  float scale;
  bool has_norm_scale;
  bool has_norm_bias;
  bool has_bias;
  bool has_residual;
  bool store_output_before_norm;
  unsigned long workspace_size;
  void* workspace;
  ovraTransformerNormType_t norm_type;
};

// A kernel table: entries in slot order (rowNormSlot); a null stub is a pair
// without a kernel.
struct RowNormTable {
  const RowNormEntry* entries;
  int size;
};
// The fused norm's five instances; the fused layer norm uses the first three.
extern const RowNormTable kFuseNormKernels;
extern const RowNormTable kFuseLayerNormKernels;

// Threshold of the DIFF1 and DIFF2 criteria in recorded cases of both operators.
inline float recordedThreshold(ovraDataType_t input_dtype) { return input_dtype == OVRA_DTYPE_FLOAT ? 1e-5f : 0.003f; }

// Launch configuration of the fused norm operators: Union1 tasks on
// {cores per cluster of the device, cluster limit of the context, 1}.
LaunchConfig operatorLaunchConfig(const HandleFacts& facts);

// Launches the table's kernel for (dtype, compute_type) as a checked launch.
// A pair without a kernel (outside the table, or an empty slot) logs one
// Error line and returns OVRA_STATUS_NOT_SUPPORTED; a refused launch returns
// OVRA_STATUS_EXECUTION_FAILED (core/launch.h).
ovraStatus_t launchRowNorm(const char* op, const RowNormTable& table, ovraDataType_t dtype, ovraDataType_t compute_type,
                           const LaunchConfig& cfg, const RowNormArgs& args);

// Row normalisation step of the attention-projection and feed-forward
// operators: QDXaddBiasResidualLayerNormV2<dtype, compute_type> on Union1
// tasks {4, cluster limit of the calling thread's context, 1} on `queue`,
// with output = norm(input) [* norm_scale] [+ norm_bias] (a NULL norm_scale
// or norm_bias is not applied; no bias, residual, stored sum or workspace;
// scale 1). Pairs: (HALF, HALF), (HALF, FLOAT), (FLOAT, FLOAT),
// (BFLOAT16, FLOAT); any other logs an Error line and returns
// OVRA_STATUS_NOT_SUPPORTED.
ovraStatus_t launchRowNormV2(vuskQueue_t queue, ovraDataType_t dtype, ovraDataType_t compute_type, void* output,
                             const void* input, const void* norm_scale, const void* norm_bias, int batch, int ci,
                             float eps, ovraTransformerNormType_t norm_type);

}  // namespace fuse_norm
}  // namespace ovra_extra

#endif  // OVRA_EXTRA_KERNELS_FUSE_LAYERNORM_FUSE_NORM_COMMON_H_
