// Padded-to-packed sequence conversion: descriptor functions, workspace query
// and compute function, in the padding-removal mode (lengths, sequence after
// sequence) and the sorted mode (time step after time step over the sequences
// in decreasing length, sorting the lengths first unless they come sorted).
#include <cstdint>

#include "api/api_impl.h"
#include "core/check.h"
#include "core/gen_case/gen_case.h"
#include "core/launch.h"
#include "core/logging.h"
#include "core/runtime/device.h"
#include "core/util.h"
#include "kernels/pad2pack/pack_pad_common.h"
#include "kernels/pad2pack/pad2pack_kernels.h"
#include "kernels/pad2pack/topk/topk.h"

namespace {

namespace fn = ovra_extra::host;
namespace pp = ovra_extra::pack_pad;

constexpr int BATCH_SIZE_LIMIT = 12288;
constexpr int SEQ_LENGTH_LIMIT = 24576;
constexpr int HIDDEN_SIZE_LIMIT = 24576;

}  // namespace

// Delegates descriptor creation to the shared helper, which receives the API name and the argument
// name "desc" for its checks and messages.
ovraStatus_t trelk__ovraCreatePackPaddedSequenceDescriptor(ovraPackPaddedSequenceDescriptor_t* desc) {
  return fn::createDescriptor("ovraCreatePackPaddedSequenceDescriptor", "desc", desc);
}

// Stores enforce_sorted through the shared helper; ovraPackPaddedSequence later reads it back
// through pp::startCall to decide whether the lengths are sorted on the device first.
ovraStatus_t trelk__ovraSetSortedPackPaddedSequenceDescriptor(ovraPackPaddedSequenceDescriptor_t* desc,
                                                              bool enforce_sorted) {
  return pp::setSorted("ovraSetSortedPackPaddedSequenceDescriptor", desc, enforce_sorted);
}

// A NULL descriptor is refused with OVRA_STATUS_BAD_PARAM before the delete.
ovraStatus_t trelk__ovraDestroyPackPaddedSequenceDescriptor(ovraPackPaddedSequenceDescriptor_t desc) {
  OP_CHECK_MSG(desc != NULL, OVRA_STATUS_BAD_PARAM,
               "[ovraDestroyPackPaddedSequenceDescriptor]: destroy descriptor failed. Passing NULL ptr to this API.");
  delete desc;
  return OVRA_STATUS_SUCCESS;
}

ovraStatus_t trelk__ovraGetPackPaddedSequenceWorkspaceSize(ovraHandle_t handle,
                                                           ovraPackPaddedSequenceDescriptor_t desc,
                                                           size_t* size_workspace) {
  return pp::noWorkspace("ovraGetPackPaddedSequenceWorkspaceSize", handle, desc, size_workspace);
}

// Order of work: start the call, check every descriptor and pointer, record the case if requested,
// get the launch policy, then either sort and run the sorted kernel or run one of the two
// padding-removal kernels. Each failing check returns before any device work is launched.
ovraStatus_t trelk__ovraPackPaddedSequence(ovraHandle_t handle, ovraPackPaddedSequenceDescriptor_t desc,
                                           ovraTensorDescriptor_t padded_tensor_desc, const void* padded_tensor,
                                           ovraTensorDescriptor_t seq_lengths_desc, void* seq_lengths,
                                           ovraTensorDescriptor_t packed_tensor_desc, void* packed_tensor,
                                           ovraTensorDescriptor_t batch_sizes_desc, void* batch_sizes,
                                           ovraTensorDescriptor_t sorted_indices_desc, void* sorted_indices,
                                           ovraTensorDescriptor_t unsorted_indices_desc, void* unsorted_indices,
                                           void* workspace, size_t workspace_size) {
  constexpr const char* kOp = "ovraPackPaddedSequence";
  pp::CallStart start;
  // pp::startCall must succeed first, because the device facts, mode, enforce_sorted flag and
  // architecture used below all come from it.
  ovraStatus_t st = pp::startCall(kOp, handle, desc, workspace, workspace_size, &start);
  if (st != OVRA_STATUS_SUCCESS) return st;
  const fn::HandleFacts& facts = start.facts;
  const PackPadMode mode = start.mode;
  const bool enforce_sorted = start.enforce_sorted;
  const bool sorted_mode = mode == OVRA_PACK_PAD_MODE_SORTED;

  // These six tensors are required in both modes; the batch-size and index tensors are checked per
  // mode below.
  OP_CHECK(kOp, packed_tensor_desc != NULL);
  OP_CHECK(kOp, packed_tensor != NULL);
  OP_CHECK(kOp, seq_lengths_desc != NULL);
  OP_CHECK(kOp, seq_lengths != NULL);
  OP_CHECK(kOp, padded_tensor_desc != NULL);
  OP_CHECK(kOp, padded_tensor != NULL);

  ovra_extra::TensorView input;
  st = pp::readRank3(kOp, "input", padded_tensor_desc, &input);
  if (st != OVRA_STATUS_SUCCESS) return st;
  const ovraTensorLayout_t input_layout = input.layout;
  const ovraDataType_t input_dtype = input.dtype;
  // batch_size and max_seq_len come from pp::paddedSizes, which also receives the layout, so the
  // NTC and TNC orderings of the first two dims are both handled there. ci is always dims[2], the
  // row width in elements.
  const pp::PaddedSizes padded_sizes = pp::paddedSizes(input);
  const int batch_size = padded_sizes.batch_size, max_seq_len = padded_sizes.max_seq_len;
  const int ci = input.dims[2];

  const ovra_extra::TensorView lengths = ovra_extra::readTensor(seq_lengths_desc);
  const int seq_lengths_dim = lengths.dim;
  const int* seq_lengths_dims = lengths.dims;
  const ovraDataType_t seq_lengths_dtype = lengths.dtype;
  // The lengths must be rank 1; their single extent is matched against batch_size further down.
  OP_CHECK(kOp, seq_lengths_dim == 1);

  ovra_extra::TensorView output;
  st = pp::readRank3(kOp, "output", packed_tensor_desc, &output);
  if (st != OVRA_STATUS_SUCCESS) return st;
  const int* output_dims = output.dims;
  const ovraTensorLayout_t output_layout = output.layout;
  const ovraDataType_t output_dtype = output.dtype;
  // The packed tensor is rank 3 in both modes, but its row count sits in dims[0] for the sorted
  // mode and in dims[1] otherwise.
  const int valid_word_num = sorted_mode ? output_dims[0] : output_dims[1];

  // The padding-removal mode accepts only batch-first input and output, no batch-size or index
  // tensors, and at most 1024 elements per row.
  if (!sorted_mode) {
    OP_CHECK(kOp, input_layout == OVRA_LAYOUT_NTC);
    OP_CHECK(kOp, batch_sizes_desc == NULL);
    OP_CHECK(kOp, unsorted_indices_desc == NULL);
    OP_CHECK(kOp, sorted_indices_desc == NULL);
    OP_CHECK(kOp, batch_sizes == NULL);
    OP_CHECK(kOp, unsorted_indices == NULL);
    OP_CHECK(kOp, sorted_indices == NULL);
    OP_CHECK(kOp, output_layout == OVRA_LAYOUT_NTC);
    OP_CHECK(kOp, ci <= 1024);
  } else {
    // In sorted mode both layouts are allowed. The batch sizes must be int32 and hold one entry
    // per time step, since the kernel writes max_seq_len values there.
    OP_CHECK(kOp, input_layout == OVRA_LAYOUT_NTC || input_layout == OVRA_LAYOUT_TNC);
    OP_CHECK(kOp, batch_size <= BATCH_SIZE_LIMIT);
    OP_CHECK(kOp, max_seq_len <= SEQ_LENGTH_LIMIT);
    OP_CHECK(kOp, ci <= HIDDEN_SIZE_LIMIT);
    OP_CHECK(kOp, batch_sizes_desc != NULL);
    OP_CHECK(kOp, batch_sizes != NULL);
    const ovra_extra::TensorView bs = ovra_extra::readTensor(batch_sizes_desc);
    const int batch_sizes_dim = bs.dim;
    const int* batch_sizes_dims = bs.dims;
    const ovraDataType_t batch_sizes_dtype = bs.dtype;
    OP_CHECK(kOp, batch_sizes_dim == 1);
    OP_CHECK(kOp, batch_sizes_dims[0] == max_seq_len);
    OP_CHECK(kOp, batch_sizes_dtype == OVRA_DTYPE_INT32);
    // The rules for the index tensors depend on enforce_sorted and are applied by
    // pp::checkIndices, with batch_size as the expected extent.
    st = pp::checkIndices(kOp, "sorted_indices", enforce_sorted, sorted_indices_desc, sorted_indices, batch_size);
    if (st != OVRA_STATUS_SUCCESS) return st;
    st = pp::checkIndices(kOp, "unsorted_indices", enforce_sorted, unsorted_indices_desc, unsorted_indices,
                          batch_size);
    if (st != OVRA_STATUS_SUCCESS) return st;
  }
  // These four types match the half, float, signed char and short instances of the kernels that
  // pp::withElementType dispatches to.
  OP_CHECK(kOp, input_dtype == OVRA_DTYPE_INT8 || input_dtype == OVRA_DTYPE_HALF || input_dtype == OVRA_DTYPE_FLOAT ||
                    input_dtype == OVRA_DTYPE_INT16);
  OP_CHECK(kOp, seq_lengths_dims[0] == batch_size);
  OP_CHECK(kOp, seq_lengths_dtype == OVRA_DTYPE_INT32);
  OP_CHECK(kOp, output_dtype == input_dtype);
  OP_CHECK(kOp, output_dims[2] == ci);
  // The packed tensor must have at least batch_size rows. The device code separately refuses the
  // launch when the lengths sum to more rows than the packed buffer holds.
  OP_CHECK(kOp, batch_size <= valid_word_num);

  size_t tmp_input_data_width = 0;
  // The element size feeds the scratch check, the choice of the QAT kernel and its data_width
  // argument.
  ovra_extra::ovraCheck(ovraGetSizeOfDataType(input_dtype, &tmp_input_data_width),
                        "ovraGetSizeOfDataType(input_dtype, &tmp_input_data_width)", __FILE__, __LINE__);
  if (sorted_mode && !enforce_sorted) {
    // The inverse permutation is sorted out through batch_size int32 values
    // of scratch in the packed tensor, which must hold them.
    // Bytes past 64 bits hold any scratch: they saturate instead of wrapping.
    uint64_t packed_tensor_bytes = 0;
    if (__builtin_mul_overflow(uint64_t{ovraGetTensorElementNum(packed_tensor_desc)}, tmp_input_data_width,
                               &packed_tensor_bytes))
      packed_tensor_bytes = UINT64_MAX;
    // Casting to uint32_t before the 64-bit multiply keeps the product exact; for example,
    // batch_size 100 needs 400 bytes, so a float packed tensor of 50 elements (200 bytes) is
    // refused.
    const uint64_t sort_scratch_bytes = 4 * uint64_t{static_cast<uint32_t>(batch_size)};
    OP_CHECK(kOp, packed_tensor_bytes >= sort_scratch_bytes);
  }
  // The LRAM size is used only by pp::useQatKernel to decide whether that kernel fits.
  const int lram_bytes = ovra_extra::runtime::getLramSizeInBytes(facts.device);

  // The recording happens only when the scope is active. Tensors not used in the current mode are
  // recorded under the name "NULL".
  ovra_extra::gen_case::GenCaseScope rec("pad2pack", "PAD2PACK");
  if (rec) {
    rec.handle(handle);
    rec.data(true, "padded_tensor", padded_tensor, padded_tensor_desc, 10.0, -10.0, "UNIFORM", false);
    rec.data(true, "seq_lengths", seq_lengths, seq_lengths_desc, 10.0, -10.0, "UNIFORM", true);
    if (sorted_mode) {
      rec.data(false, "batch_sizes", batch_sizes, batch_sizes_desc, 0.0, 0.0, "UNIFORM", false);
      if (!enforce_sorted) {
        rec.data(false, "sorted_indices", sorted_indices, sorted_indices_desc, 0.0, 0.0, "UNIFORM", false);
        rec.data(false, "unsorted_indices", unsorted_indices, unsorted_indices_desc, 0.0, 0.0, "UNIFORM", false);
      } else {
        rec.data(false, "NULL", unsorted_indices, unsorted_indices_desc, 0.0, 0.0, "UNIFORM", false);
        rec.data(false, "NULL", sorted_indices, sorted_indices_desc, 0.0, 0.0, "UNIFORM", false);
      }
      rec.param("mode", mode).param("enforce_sorted", enforce_sorted);
    } else {
      rec.data(false, "NULL", batch_sizes, batch_sizes_desc, 0.0, 0.0, "UNIFORM", false);
      rec.data(false, "NULL", sorted_indices, sorted_indices_desc, 0.0, 0.0, "UNIFORM", false);
      rec.data(false, "NULL", unsorted_indices, unsorted_indices_desc, 0.0, 0.0, "UNIFORM", false);
    }
    rec.data(false, "packed_tensor", packed_tensor, packed_tensor_desc, 0.0, 0.0, "UNIFORM", false);
    rec.testParam(false, false, true, 0.003f, 0.003f, 0.f, -1.f, -1.f, -1.f);
    rec.serialize();
  }

  // The launch configuration depends on the mode; if no policy can be obtained, the call returns
  // before any kernel runs.
  pp::Policy policy;
  st = pp::launchPolicy(kOp, facts.device, facts.queue, mode, &policy);
  if (st != OVRA_STATUS_SUCCESS) return st;
  int* lengths_ptr = static_cast<int*>(seq_lengths);

  if (sorted_mode) {
    // The two Topk calls overwrite the caller's seq_lengths with the lengths in descending order.
    // For lengths [2,5,3], sorted_indices becomes [1,2,0]. Sorting those indices gives
    // unsorted_indices [2,0,1], the sorted position of each original entry.
    if (!enforce_sorted) {
      VLOG(5) << "Launch Topk kernel.";
      int k_dims[8] = {0, 0, 0, 0, 0, 0, 0, 0};
      ovraGetTensorDescriptor(seq_lengths_desc, nullptr, nullptr, nullptr, k_dims);
      // k equals batch_size, since the lengths extent was checked against it above.
      const int k = k_dims[0];
      // The lengths sorted in place, descending, with their batch positions.
      st = pad2pack::topkTensorBody("[Topk]", handle, seq_lengths_desc, seq_lengths, k, 0, true, true, true,
                                    seq_lengths_desc, seq_lengths, sorted_indices_desc, sorted_indices, workspace,
                                    workspace_size);
      // A failed sort ends the call: nothing may be packed by an order that
      // was never written.
      if (st != OVRA_STATUS_SUCCESS) return st;
      // The inverse permutation; the sorted values go to scratch in the packed tensor.
      st = pad2pack::topkTensorBody("[Topk]", handle, sorted_indices_desc, sorted_indices, k, 0, false, true, true,
                                    sorted_indices_desc, packed_tensor, unsorted_indices_desc, unsorted_indices,
                                    workspace, workspace_size);
      if (st != OVRA_STATUS_SUCCESS) return st;
    }
    const ovra_extra::LaunchConfig& cfg = policy.cfg;
    // TNC input is time-major, which pack_pad_device::paddedOffset addresses as t * batch + i.
    const bool batch_first = input_layout == OVRA_LAYOUT_NTC;
    VLOG(5) << "Launch Kernel " << "QDXSortedPad2Pack" << "<<<Union" << pp::unionNumber(cfg.type) << ", " << cfg.dim.x
            << ", " << cfg.dim.y << ", " << 1 << ">>>";
    // Under enforce_sorted, sorted_indices goes to the device as NULL. The device then uses the
    // identity order and refuses lengths that increase anywhere.
    return pp::withElementType(kOp, input_dtype, [&](auto tag) {
      using T = typename decltype(tag)::type;
      return ovra_extra::launchKernel(
          cfg, ovra_extra::LaunchCheck::kChecked,
          "(QDXSortedPad2Pack<T><<<k_dim, k_type, queue>>>(padded_tensor, seq_lengths, sorted_indices, "
          "packed_tensor, batch_sizes, batch_size, max_seq_len, ci, batch_first, enforce_sorted))",
          &QDXSortedPad2Pack<T>, static_cast<T*>(const_cast<void*>(padded_tensor)), lengths_ptr,
          enforce_sorted ? nullptr : static_cast<int*>(sorted_indices), static_cast<T*>(packed_tensor),
          static_cast<int*>(batch_sizes), batch_size, max_seq_len, ci, batch_first, enforce_sorted);
    });
  }

  const int data_width = static_cast<int>(tmp_input_data_width);
  // Both kernels produce the same packed result. The QAT variant is chosen from the architecture,
  // the sizes, the element width and the LRAM size, and gets its own launch configuration from
  // pp::qatLaunch.
  if (pp::useQatKernel(start.arch, batch_size, max_seq_len, ci, tmp_input_data_width, lram_bytes)) {
    const ovra_extra::LaunchConfig cfg = pp::qatLaunch(policy, batch_size);
    VLOG(5) << "Launch Kernel QDXFasterTransformerPad2PackQat<<<Union" << pp::unionNumber(cfg.type) << ", "
            << cfg.dim.x << ", " << cfg.dim.y << ", " << 1 << ">>>";
    return pp::withElementType(kOp, input_dtype, [&](auto tag) {
      using T = typename decltype(tag)::type;
      return ovra_extra::launchKernel(
          cfg, ovra_extra::LaunchCheck::kChecked,
          "(QDXFasterTransformerPad2PackQat<T><<<k_dim, k_type, queue>>>(padded_tensor, seq_lengths, "
          "packed_tensor, batch_size, max_seq_len, ci, data_width))",
          &QDXFasterTransformerPad2PackQat<T>, static_cast<T*>(const_cast<void*>(padded_tensor)), lengths_ptr,
          static_cast<T*>(packed_tensor), batch_size, max_seq_len, ci, data_width);
    });
  }
  // This fallback uses the policy's configuration unchanged.
  const ovra_extra::LaunchConfig& cfg = policy.cfg;
  VLOG(5) << "Launch Kernel QDXFasterTransformerPad2Pack<<<Union" << 1 << ", " << cfg.dim.x << ", " << cfg.dim.y
          << ", " << 1 << ">>>";
  return pp::withElementType(kOp, input_dtype, [&](auto tag) {
    using T = typename decltype(tag)::type;
    return ovra_extra::launchKernel(cfg, ovra_extra::LaunchCheck::kChecked,
                                    "(QDXFasterTransformerPad2Pack<T><<<k_dim, k_type, queue>>>(padded_tensor, "
                                    "seq_lengths, packed_tensor, batch_size, max_seq_len, ci))",
                                    &QDXFasterTransformerPad2Pack<T>, static_cast<T*>(const_cast<void*>(padded_tensor)),
                                    lengths_ptr, static_cast<T*>(packed_tensor), batch_size, max_seq_len, ci);
  });
}
