// Packed-to-padded sequence conversion: descriptor functions, workspace query
// and compute function, in the padding-removal mode (lengths in, sequence
// after sequence) and the sorted mode (per-step batch sizes in, lengths out).
#include "api/api_impl.h"
#include "core/check.h"
#include "core/device_code.h"
#include "core/gen_case/gen_case.h"
#include "core/launch.h"
#include "core/logging.h"
#include "core/runtime/device.h"
#include "core/util.h"
#include "kernels/pack2pad/pack2pad_kernels.h"
#include "kernels/pad2pack/pack_pad_common.h"

// This unit carries a device image of its own without kernels; the kernels
// live in the *_device.cpp files of this folder.
#define PACK2PAD_HOST_KERNELS(K)
OVRA_DEVICE_IMAGE(PACK2PAD_HOST_KERNELS)

namespace {

namespace fn = ovra_extra::host;
namespace pp = ovra_extra::pack_pad;

// These bounds apply only in the sorted mode, to batch_size (taken from the padded tensor),
// max_seq_len and ci. Padding removal instead caps ci at 1024 and checks neither size.
constexpr int BATCH_LIMIT = 12288;
constexpr int SEQ_LIMIT = 24576;
constexpr int HIDDEN_SIZE_LIMIT = 24576;

}  // namespace

// Allocation and the null check of desc happen in createDescriptor; the op and parameter names
// only shape its error messages.
ovraStatus_t trelk__ovraCreatePadPackedSequenceDescriptor(ovraPadPackedSequenceDescriptor_t* desc) {
  return fn::createDescriptor("ovraCreatePadPackedSequenceDescriptor", "desc", desc);
}

// This is the only shown way to reach the sorted mode. setSorted overwrites mode with SORTED as
// well as setting enforce_sorted, so a later call with false still stays in sorted mode.
ovraStatus_t trelk__ovraSetSortedPadPackedSequenceDescriptor(ovraPadPackedSequenceDescriptor_t* desc,
                                                             bool enforce_sorted) {
  return pp::setSorted("ovraSetSortedPadPackedSequenceDescriptor", desc, enforce_sorted);
}

// A null descriptor gives BAD_PARAM instead of a no-op. Any other pointer is deleted, so it must
// come from the create function and be destroyed exactly once.
ovraStatus_t trelk__ovraDestroyPadPackedSequenceDescriptor(ovraPadPackedSequenceDescriptor_t desc) {
  if (desc == NULL) return OVRA_STATUS_BAD_PARAM;
  delete desc;
  return OVRA_STATUS_SUCCESS;
}

// Neither mode needs scratch memory. After the handle, size and descriptor checks the answer is
// always 0, so callers may pass a null workspace with size 0.
ovraStatus_t trelk__ovraGetPadPackedSequenceWorkspaceSize(ovraHandle_t handle, ovraPadPackedSequenceDescriptor_t desc,
                                                          size_t* size_workspace) {
  return pp::noWorkspace("ovraGetPadPackedSequenceWorkspaceSize", handle, desc, size_workspace);
}

// Steps run in this order: the common opening (handle, workspace, descriptor, arch), tensor checks
// shared by both modes, mode-specific checks, optional case recording, the launch policy, then one
// of three kernels (sorted, Qat or default padding removal).
ovraStatus_t trelk__ovraPadPackedSequence(ovraHandle_t handle, ovraPadPackedSequenceDescriptor_t desc,
                                          ovraTensorDescriptor_t packed_tensor_desc, const void* packed_tensor,
                                          ovraTensorDescriptor_t pad_value_desc, const void* pad_value,
                                          ovraTensorDescriptor_t seq_lengths_desc, void* seq_lengths,
                                          ovraTensorDescriptor_t batch_sizes_desc, const void* batch_sizes,
                                          ovraTensorDescriptor_t unsorted_indices_desc, const void* unsorted_indices,
                                          ovraTensorDescriptor_t padded_tensor_desc, void* padded_tensor,
                                          void* workspace, size_t workspace_size) {
  constexpr const char* kOp = "ovraPadPackedSequence";
  pp::CallStart start;
  // startCall reads mode and enforce_sorted from desc. With a null desc it fails before these are
  // used, so no later step sees a default mode.
  ovraStatus_t st = pp::startCall(kOp, handle, desc, workspace, workspace_size, &start);
  if (st != OVRA_STATUS_SUCCESS) return st;
  const fn::HandleFacts& facts = start.facts;
  const PackPadMode mode = start.mode;
  const bool enforce_sorted = start.enforce_sorted;
  const bool sorted_mode = mode == OVRA_PACK_PAD_MODE_SORTED;

  OP_CHECK(kOp, packed_tensor_desc != NULL);
  OP_CHECK(kOp, packed_tensor != NULL);
  OP_CHECK(kOp, pad_value_desc != NULL);
  OP_CHECK(kOp, pad_value != NULL);
  OP_CHECK(kOp, padded_tensor_desc != NULL);
  OP_CHECK(kOp, padded_tensor != NULL);
  OP_CHECK(kOp, seq_lengths_desc != NULL);
  OP_CHECK(kOp, seq_lengths != NULL);

  ovra_extra::TensorView input, output;
  st = pp::readRank3(kOp, "input", packed_tensor_desc, &input);
  if (st != OVRA_STATUS_SUCCESS) return st;
  st = pp::readRank3(kOp, "output", padded_tensor_desc, &output);
  if (st != OVRA_STATUS_SUCCESS) return st;
  const ovraTensorLayout_t input_layout = input.layout, output_layout = output.layout;
  const ovraDataType_t input_dtype = input.dtype, output_dtype = output.dtype;
  const int* output_dims = output.dims;
  // The sizes come from the output tensor. An NTC output with dims {4, 10, 64} gives batch_size 4
  // and max_seq_len 10, and a TNC output with dims {10, 4, 64} gives the same.
  const pp::PaddedSizes padded_sizes = pp::paddedSizes(output);
  const int batch_size = padded_sizes.batch_size, max_seq_len = padded_sizes.max_seq_len;
  // The packed row count is dims[0] of the TNC input in sorted mode and dims[1] of the NTC input
  // in padding removal. It is used only for the batch_size check below.
  const int valid_word_num = sorted_mode ? input.dims[0] : input.dims[1];
  const int ci = input.dims[2];

  const ovra_extra::TensorView pad = ovra_extra::readTensor(pad_value_desc);
  const int pad_dim = pad.dim;
  const int* pad_dims = pad.dims;
  const ovraDataType_t pad_value_dtype = pad.dtype;
  // The pad value is a single element of the input type, passed to the kernels as a T pointer.
  OP_CHECK(kOp, pad_dim == 1);
  OP_CHECK(kOp, pad_dims[0] == 1);

  const ovra_extra::TensorView lengths = ovra_extra::readTensor(seq_lengths_desc);
  const int seq_lengths_dim = lengths.dim;
  const int* seq_lengths_dims = lengths.dims;
  const ovraDataType_t seq_lengths_dtype = lengths.dtype;
  // In both modes seq_lengths must be rank 1 int32 with batch_size entries. It is read in padding
  // removal and written in sorted mode.
  OP_CHECK(kOp, seq_lengths_dim == 1);
  OP_CHECK(kOp, seq_lengths_dtype == OVRA_DTYPE_INT32);

  // steps stays 0 in padding removal, where no batch_sizes tensor exists; the sorted branch sets
  // it to that tensor's length.
  int steps = 0;
  if (!sorted_mode) {
    OP_CHECK(kOp, input_layout == OVRA_LAYOUT_NTC);
    // Sorted-mode tensors must be absent here, so a caller that forgot setSorted gets BAD_PARAM
    // instead of having them silently ignored.
    OP_CHECK(kOp, batch_sizes_desc == NULL);
    OP_CHECK(kOp, batch_sizes == NULL);
    OP_CHECK(kOp, unsorted_indices_desc == NULL);
    OP_CHECK(kOp, unsorted_indices == NULL);
    OP_CHECK(kOp, output_layout == OVRA_LAYOUT_NTC);
    OP_CHECK(kOp, ci <= 1024);
  } else {
    OP_CHECK(kOp, input_layout == OVRA_LAYOUT_TNC);
    OP_CHECK(kOp, batch_sizes_desc != NULL);
    OP_CHECK(kOp, batch_sizes != NULL);
    const ovra_extra::TensorView bs = ovra_extra::readTensor(batch_sizes_desc);
    const int batch_sizes_dim = bs.dim;
    const ovraDataType_t batch_sizes_dtype = bs.dtype;
    OP_CHECK(kOp, batch_sizes_dim == 1);
    OP_CHECK(kOp, batch_sizes_dtype == OVRA_DTYPE_INT32);
    steps = bs.dims[0];
    OP_CHECK(kOp, batch_size <= BATCH_LIMIT);
    OP_CHECK(kOp, max_seq_len <= SEQ_LIMIT);
    OP_CHECK(kOp, ci <= HIDDEN_SIZE_LIMIT);
    // Under enforce_sorted, unsorted_indices must be null. Otherwise it must be an int32 vector of
    // batch_size entries.
    st = pp::checkIndices(kOp, "unsorted_indices", enforce_sorted, unsorted_indices_desc, unsorted_indices,
                          batch_size);
    if (st != OVRA_STATUS_SUCCESS) return st;
    // Sorted mode accepts either output layout; the choice becomes batch_first at launch.
    OP_CHECK(kOp, output_layout == OVRA_LAYOUT_NTC || output_layout == OVRA_LAYOUT_TNC);
  }
  OP_CHECK(kOp, seq_lengths_dims[0] == batch_size);
  OP_CHECK(kOp, input_dtype == OVRA_DTYPE_INT8 || input_dtype == OVRA_DTYPE_HALF || input_dtype == OVRA_DTYPE_FLOAT ||
                    input_dtype == OVRA_DTYPE_INT16);
  OP_CHECK(kOp, output_dtype == input_dtype);
  OP_CHECK(kOp, pad_value_dtype == input_dtype);
  // There may be at most as many sequences as packed rows; for example, 5 sequences over 4 packed
  // rows are refused.
  OP_CHECK(kOp, batch_size <= valid_word_num);
  // The kernels write rows of ci elements: a padded tensor with narrower rows
  // would be written beyond its end.
  OP_CHECK(kOp, output_dims[2] == ci);

  // The element size feeds both the Qat choice and the data_width argument that the Qat kernel
  // checks against sizeof(T).
  size_t tmp_input_data_width = 0;
  ovra_extra::ovraCheck(ovraGetSizeOfDataType(input_dtype, &tmp_input_data_width),
                        "ovraGetSizeOfDataType(input_dtype, &tmp_input_data_width)", __FILE__, __LINE__);
  const int lram_bytes = ovra_extra::runtime::getLramSizeInBytes(facts.device);

  // rec tests true only while case recording is on. Otherwise this block is skipped, and nothing
  // after it depends on it.
  ovra_extra::gen_case::GenCaseScope rec("pack2pad", "PACK2PAD");
  if (rec) {
    rec.handle(handle);
    rec.data(true, "packed_tensor", packed_tensor, packed_tensor_desc, 10.0, -10.0, "UNIFORM", false);
    rec.data(true, "pad_value", pad_value, pad_value_desc, 10.0, -10.0, "UNIFORM", false);
    if (sorted_mode) {
      rec.data(true, "batch_sizes", batch_sizes, batch_sizes_desc, 0.0, 0.0, "UNIFORM", false);
      if (!enforce_sorted) {
        rec.data(true, "unsorted_indices", unsorted_indices, unsorted_indices_desc, 10.0, -10.0, "UNIFORM", true);
      } else {
        rec.data(true, "NULL", unsorted_indices, unsorted_indices_desc, 0.0, 0.0, "UNIFORM", false);
      }
      // The first argument marks inputs: seq_lengths is recorded as an output in sorted mode and
      // as an input in padding removal.
      rec.data(false, "seq_lengths", seq_lengths, seq_lengths_desc, 10.0, 0.0, "UNIFORM", false);
      rec.param("mode", mode).param("enforce_sorted", enforce_sorted);
    } else {
      rec.data(true, "seq_lengths", seq_lengths, seq_lengths_desc, 10.0, -10.0, "UNIFORM", true);
      rec.data(true, "NULL", batch_sizes, batch_sizes_desc, 0.0, 0.0, "UNIFORM", false);
      rec.data(true, "NULL", unsorted_indices, unsorted_indices_desc, 0.0, 0.0, "UNIFORM", false);
    }
    rec.data(false, "padded_tensor", padded_tensor, padded_tensor_desc, 0.0, 0.0, "UNIFORM", false);
    rec.testParam(false, false, true, 0.003f, 0.003f, 0.f, -1.f, -1.f, -1.f);
    rec.serialize();
  }

  // The policy fails with MISMATCH on an unsupported cluster limit. This happens after recording,
  // so a recorded case can still end in that error.
  pp::Policy policy;
  st = pp::launchPolicy(kOp, facts.device, facts.queue, mode, &policy);
  if (st != OVRA_STATUS_SUCCESS) return st;
  // The kernel signatures take non-const pointers, so the const input pointers are cast here.
  int* lengths_ptr = static_cast<int*>(seq_lengths);
  void* packed_ptr = const_cast<void*>(packed_tensor);
  void* pad_ptr = const_cast<void*>(pad_value);

  // Sorted mode always returns from this branch; the code after it runs for padding removal only.
  if (sorted_mode) {
    const ovra_extra::LaunchConfig& cfg = policy.cfg;
    // An NTC output tells the kernel to write batch first; a TNC output makes it write step first.
    const bool batch_first = output_layout == OVRA_LAYOUT_NTC;
    VLOG(5) << "Launch Kernel " << "QDXSortedPack2Pad" << "<<<Union" << pp::unionNumber(cfg.type) << ", " << cfg.dim.x
            << ", " << cfg.dim.y << ", " << 1 << ">>>";
    return pp::withElementType(kOp, input_dtype, [&](auto tag) {
      using T = typename decltype(tag)::type;
      return ovra_extra::launchKernel(
          cfg, ovra_extra::LaunchCheck::kChecked,
          "(QDXSortedPack2Pad<T><<<k_dim, k_type, queue>>>(packed_tensor, pad_value, unsorted_indices, "
          "batch_sizes, steps, padded_tensor, seq_lengths, batch_size, max_seq_len, ci, batch_first, "
          "enforce_sorted))",
          &QDXSortedPack2Pad<T>, static_cast<T*>(packed_ptr), static_cast<T*>(pad_ptr),
          enforce_sorted ? nullptr : static_cast<int*>(const_cast<void*>(unsorted_indices)),
          static_cast<int*>(const_cast<void*>(batch_sizes)), steps, static_cast<T*>(padded_tensor), lengths_ptr,
          batch_size, max_seq_len, ci, batch_first, enforce_sorted);
    });
  }

  const int data_width = static_cast<int>(tmp_input_data_width);
  // Example: arch 372 with batch_size 16 and max_seq_len 128 takes the Qat kernel because the
  // batch is below 32. With max_seq_len 600 the Qat kernel is never chosen.
  if (pp::useQatKernel(start.arch, batch_size, max_seq_len, ci, tmp_input_data_width, lram_bytes)) {
    // qatLaunch may replace the policy's Union1 launch with Union8 {32, 1, 1}; otherwise it reuses
    // the policy's launch.
    const ovra_extra::LaunchConfig cfg = pp::qatLaunch(policy, batch_size);
    VLOG(5) << "Launch Kernel QDXFasterTransformerPack2PadQat<<<Union" << pp::unionNumber(cfg.type) << ", "
            << cfg.dim.x << ", " << cfg.dim.y << ", " << 1 << ">>>";
    return pp::withElementType(kOp, input_dtype, [&](auto tag) {
      using T = typename decltype(tag)::type;
      return ovra_extra::launchKernel(
          cfg, ovra_extra::LaunchCheck::kChecked,
          "(QDXFasterTransformerPack2PadQat<T><<<k_dim, k_type, queue>>>(packed_tensor, seq_lengths, pad_value, "
          "padded_tensor, batch_size, max_seq_len, ci, data_width))",
          &QDXFasterTransformerPack2PadQat<T>, static_cast<T*>(packed_ptr), lengths_ptr, static_cast<T*>(pad_ptr),
          static_cast<T*>(padded_tensor), batch_size, max_seq_len, ci, data_width);
    });
  }
  // Default path: the policy's Union1 launch, which is why the log prints Union1 as a fixed
  // number.
  const ovra_extra::LaunchConfig& cfg = policy.cfg;
  VLOG(5) << "Launch Kernel QDXFasterTransformerPack2Pad<<<Union" << 1 << ", " << cfg.dim.x << ", " << cfg.dim.y
          << ", " << 1 << ">>>";
  return pp::withElementType(kOp, input_dtype, [&](auto tag) {
    using T = typename decltype(tag)::type;
    return ovra_extra::launchKernel(cfg, ovra_extra::LaunchCheck::kChecked,
                                    "(QDXFasterTransformerPack2Pad<T><<<k_dim, k_type, queue>>>(packed_tensor, "
                                    "seq_lengths, pad_value, padded_tensor, batch_size, max_seq_len, ci))",
                                    &QDXFasterTransformerPack2Pad<T>, static_cast<T*>(packed_ptr), lengths_ptr,
                                    static_cast<T*>(pad_ptr), static_cast<T*>(padded_tensor), batch_size,
                                    max_seq_len, ci);
  });
}
