// The union-8 launcher of the FC top-k operator: task type from the cluster
// limit, kernel instance from the input size and the SRAM budget.
#include "kernels/transformer_fc_topk/transformer_fc_topk_softmax_union8.h"

#include "api/wrapper.h"
#include "core/checked_product.h"
#include "core/launch.h"
#include "core/logging.h"
#include "core/runtime/device.h"
#include "kelm.h"
#include "kernels/transformer_fc_topk/transformer_fc_topk_kernels.h"

namespace ovra_extra {
namespace fc_topk {

namespace {

// Inputs above this many bytes are the large class.
constexpr uint64_t kLargeInputBytes = 524288;
// SRAM the kernels keep for themselves.
constexpr uint32_t kSramReserve = 262144;

using Union8Stub = void(void*, void*, void*, void*, void*, void*, void*, void*, void*, int, int, int, int, int, int,
                        int, float, float, bool, bool, bool, ovraDataType_t, ovraDataType_t, ovraDataType_t);

// [variant][size class]; the five pairs without an instance are empty.
const KernelTableEntry<Union8Stub> kUnion8Kernels[4][3] = {
    {{&union8FcTopkSoftmax<0, 0>, "union8FcTopkSoftmax<0, 0>"},
     {&union8FcTopkSoftmax<0, 1>, "union8FcTopkSoftmax<0, 1>"},
     {&union8FcTopkSoftmax<0, 2>, "union8FcTopkSoftmax<0, 2>"}},
    {{&union8FcTopkSoftmax<1, 0>, "union8FcTopkSoftmax<1, 0>"}, {nullptr, nullptr}, {nullptr, nullptr}},
    {{&union8FcTopkSoftmax<2, 0>, "union8FcTopkSoftmax<2, 0>"},
     {&union8FcTopkSoftmax<2, 1>, "union8FcTopkSoftmax<2, 1>"},
     {nullptr, nullptr}},
    {{nullptr, nullptr}, {nullptr, nullptr}, {&union8FcTopkSoftmax<3, 2>, "union8FcTopkSoftmax<3, 2>"}},
};

}  // namespace

// The input size is checked first, then a per-core SRAM need, then the rest falls to the small
// class. For example, take batch 4, beam 4, hidden 1024, dict_len 30000, 32 cores and 1 MiB of
// SRAM. Rows are 16 and input bytes are 32768, which is not large. Per-core rows are 1 and the
// padded dictionary is 30016. The need is 120064 bytes and the budget is 98304, so the choice is
// the medium class.
Union8Choice chooseUnion8(int batch_num, int beam_size, int hidden_size, int dict_len, bool layer_norm, int cores,
                          uint32_t sram_bytes) {
  // Widened to 64 bits before multiplying, so batch_num * beam_size is not formed in int.
  const uint64_t rows = static_cast<uint64_t>(static_cast<int64_t>(batch_num) * beam_size);
  // Counted at two bytes for each element of the rows × hidden_size input.
  const uint64_t input_bytes = 2 * rows * static_cast<uint64_t>(static_cast<int64_t>(hidden_size));
  if (input_bytes > kLargeInputBytes) {
    VLOG(5) << "launch large scale input fctopk softmax kernel with input size > 512KB ";
    // Variants 3 and 0 are the only rows of the table with a size-class-2 instance.
    return {layer_norm ? 3 : 0, 2};
  }
  // Ceiling division spreads the rows over the cores; 16 rows on 32 cores gives 1 row per core.
  const uint64_t per_core_rows = (rows + static_cast<uint64_t>(cores) - 1) / static_cast<uint64_t>(cores);
  // Rounded up to a multiple of 64, so 30000 becomes 30016.
  const uint64_t padded_dict = (static_cast<uint64_t>(static_cast<int64_t>(dict_len)) + 63) / 64 * 64;
  // A product of the caller's sizes past 64 bits is past any budget.
  using ovra_extra::CheckedInt64;
  // Four bytes per padded dictionary entry for each row a core holds.
  const CheckedInt64 need = CheckedInt64::fromUnsigned(per_core_rows) * CheckedInt64::fromUnsigned(padded_dict) * 4;
  // The budget is one eighth of the SRAM above the reserve. When the SRAM is at or below the
  // reserve the budget is 0, and any need that fits 64 bits is then at or above it.
  const uint32_t budget = sram_bytes > kSramReserve ? (sram_bytes - kSramReserve) / 8 : 0;
  if (!need.fits() || static_cast<uint64_t>(need.value()) >= budget) {
    VLOG(5) << "launch large input scale fctopk softmax kernel with input size <= 512KB ";
    // Variants 2 and 0 match the size-class-1 instances <2, 1> and <0, 1>.
    return {layer_norm ? 2 : 0, 1};
  }
  VLOG(5) << "launch small scale input and filter fctopk softmax kernel";
  // With layer norm, more than 39 rows picks variant 2 and fewer picks variant 1. Every pair
  // returned by this function names a non-empty table entry.
  return {layer_norm ? (rows > 39 ? 2 : 1) : 0, 0};
}

ovraStatus_t launchUnion8(ovraHandle_t handle, void* output_value, void* output_index, void* workspace, void* input,
                          void* weight, void* bias, void* accumulated_logits, void* norm_bias, void* norm_scale,
                          int batch_num, int beam_size, int hidden_size, int dict_len, int k, int input_position,
                          int weight_position, float input_scale, float weight_scale, bool layer_norm,
                          bool batch_topk, bool log_softmax, ovraDataType_t fc_type, ovraDataType_t input_type,
                          ovraDataType_t weight_type) {
  (void)input_scale;  // the instance receives its size class in its place
  JXcontext ctx = nullptr;
  jxCtxGetCurrent(&ctx);
  // The cluster limit alone sets the core count and the task type: 4 or 6 gives 16 cores as
  // UNION4, and 8 gives 32 cores as UNION8.
  const int cluster_limit = runtime::getClusterLimitCapability(ctx);
  JXdevice device = 0;
  ovraGetDevice(handle, &device);
  vuskQueue_t queue = nullptr;
  ovraGetQueue(handle, &queue);
  const uint32_t sram = static_cast<uint32_t>(runtime::getSramSizeInBytes(device));
  int cores = 0;
  // UNION4 is kept for the 4 and 6 limits; only the limit 8 replaces it.
  vuskFunctionType_t type = VUSK_FUNC_TYPE_UNION4;
  if (cluster_limit == 4 || cluster_limit == 6) {
    cores = 16;
  } else if (cluster_limit == 8) {
    cores = 32;
    type = VUSK_FUNC_TYPE_UNION8;
  } else {
    // Nothing to launch on such a context: the operator reports it.
    LOG_ERROR << "ovraTransformerFctopk: failed to choose kernel to launch for half type weight";
    return OVRA_STATUS_BAD_PARAM;
  }
  // Called only after the cluster-limit check, so cores is 16 or 32 here and the ceiling division
  // has no zero divisor.
  const Union8Choice c = chooseUnion8(batch_num, beam_size, hidden_size, dict_len, layer_norm, cores, sram);
  // The index stays within the table, and the entry has a stub and a name, because chooseUnion8
  // returns only pairs that have instances.
  const KernelTableEntry<Union8Stub>& kernel = kUnion8Kernels[c.variant][c.size_class];
  // One task dimension of `cores` tasks, queued on the handle's queue.
  const LaunchConfig cfg{{static_cast<uint32_t>(cores), 1, 1}, type, queue};
  // The size class travels as the float argument in input_scale's position. The launch's status is
  // this function's result.
  return launchKernel(cfg, LaunchCheck::kChecked, kernel.name, kernel.stub, output_value, output_index, workspace,
                      input, weight, bias, accumulated_logits, norm_bias, norm_scale, batch_num, beam_size,
                      hidden_size, dict_len, k, input_position, weight_position, static_cast<float>(c.size_class),
                      weight_scale, layer_norm, batch_topk, log_softmax, fc_type, input_type, weight_type);
}

}  // namespace fc_topk
}  // namespace ovra_extra

// The exported entry point has no status. It discards launchUnion8's result, and an exception is
// turned into a status here instead of leaving this noexcept function.
void launchUnion8FcTopkSoftmax(ovraHandle_t handle, void* output_value, void* output_index, void* workspace,
                               void* input, void* weight, void* bias, void* accumulated_logits, void* norm_bias,
                               void* norm_scale, int batch_num, int beam_size, int hidden_size, int dict_len, int k,
                               int input_position, int weight_position, float input_scale, float weight_scale,
                               bool layer_norm, bool batch_topk, bool log_softmax, ovraDataType_t fc_type,
                               ovraDataType_t input_type, ovraDataType_t weight_type) noexcept {
  try {
    (void)ovra_extra::fc_topk::launchUnion8(handle, output_value, output_index, workspace, input, weight, bias,
                                            accumulated_logits, norm_bias, norm_scale, batch_num, beam_size,
                                            hidden_size, dict_len, k, input_position, weight_position, input_scale,
                                            weight_scale, layer_norm, batch_topk, log_softmax, fc_type, input_type,
                                            weight_type);
  } catch (...) {
    // The status this produces is not returned, so a caller of this entry point cannot see the
    // failure.
    ovra_extra::api::statusOfCurrentException("launchUnion8FcTopkSoftmax");
  }
}
