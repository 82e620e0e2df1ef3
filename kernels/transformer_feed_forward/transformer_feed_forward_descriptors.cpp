// Descriptor functions of transformer feed-forward: the operation
// descriptor with its setters and the method override, and the quantize
// descriptor with its three setters. (Its verbose lines keep the key
// "transformer_feed_forward" of the operator's source.)
#include <atomic>
#include <initializer_list>
#include <new>
#include <utility>

#include "api/api_impl.h"
#include "api/wrapper.h"
#include "core/check.h"
#include "core/logging.h"
#include "core/operator_helpers.h"
#include "kernels/transformer_feed_forward/transformer_feed_forward_types.h"

// Verbose lines answer to the operator's OVRA_CPP_VMODULE key (core/logging.h).
#undef OVRA_VLOG_SOURCE
#define OVRA_VLOG_SOURCE "transformer_feed_forward.cpp"

namespace fn = ovra_extra::host;

// ---- operation descriptor ---------------------------------------------------------------

ovraStatus_t trelk__ovraCreateTransformerFeedForwardDescriptor(ovraTransformerFeedForwardDescriptor_t* desc) {
  // The two strings name the API and its out-parameter in the messages that fn::createDescriptor
  // emits.
  return fn::createDescriptor("[ovraCreateTransformerFeedForwardDescriptor]", "desc", desc);
}

// A null descriptor is refused with BAD_PARAM rather than treated as a no-op. The descriptor must
// be one made by the create call, because it is freed here with delete, and any handle to it is
// dead afterwards.
ovraStatus_t trelk__ovraDestroyTransformerFeedForwardDescriptor(ovraTransformerFeedForwardDescriptor_t desc) {
  OP_CHECK_MSG(desc != NULL, OVRA_STATUS_BAD_PARAM,
               "[ovraDestroyTransformerFeedForwardDescriptor]: passing NULL ptr to this API.");
  delete desc;
  return OVRA_STATUS_SUCCESS;
}

// Overwrites four fields and leaves residual_scale as it was, since only the _v2 setter writes
// that field.
ovraStatus_t trelk__ovraSetTransformerFeedForwardDescriptor(
    ovraTransformerFeedForwardDescriptor_t desc, float layernorm_eps, float post_scale, ovraDataType_t compute_dtype,
    ovraTransformerLayernormResidualStructure_t layernorm_structure) {
  // A null descriptor is rejected before any field is written.
  OP_CHECK("[ovraSetTransformerFeedForwardDescriptor]", desc != NULL);
  desc->layernorm_eps = layernorm_eps;
  desc->post_scale = post_scale;
  desc->compute_dtype = compute_dtype;
  desc->layernorm_structure = layernorm_structure;
  return OVRA_STATUS_SUCCESS;
}

// Same as the setter above, plus residual_scale. It reuses the unsuffixed prefix, so its failures
// read like those of the first setter.
ovraStatus_t trelk__ovraSetTransformerFeedForwardDescriptor_v2(
    ovraTransformerFeedForwardDescriptor_t desc, float layernorm_eps, float post_scale, float residual_scale,
    ovraDataType_t compute_dtype, ovraTransformerLayernormResidualStructure_t layernorm_structure) {
  OP_CHECK("[ovraSetTransformerFeedForwardDescriptor]", desc != NULL);
  desc->layernorm_eps = layernorm_eps;
  desc->post_scale = post_scale;
  desc->residual_scale = residual_scale;
  desc->compute_dtype = compute_dtype;
  desc->layernorm_structure = layernorm_structure;
  return OVRA_STATUS_SUCCESS;
}

ovraStatus_t trelk__ovraSetTransformerFeedForwardDescriptorAllowTF32(ovraTransformerFeedForwardDescriptor_t desc,
                                                                    int allow_tf32) {
  OP_CHECK("[ovraSetTransformerFeedForwardDescriptorAllowTF32]", desc != NULL);
  // Only 0 and 1 pass this check. Any other value, such as 2, fails before the store, so a
  // previous setting survives.
  OP_CHECK("[ovraSetTransformerFeedForwardDescriptorAllowTF32]", allow_tf32 == 0 || allow_tf32 == 1);
  desc->allow_tf32 = allow_tf32;
  return OVRA_STATUS_SUCCESS;
}

ovraStatus_t trelk__ovraSetTransformerFeedForwardDescriptorNormType(ovraTransformerFeedForwardDescriptor_t desc,
                                                                   ovraTransformerNormType_t norm_type) {
  OP_CHECK("[ovraSetTransformerFeedForwardDescriptorNormType]", desc != NULL);
  // Only these three norm types are accepted. The value is stored without checking whether
  // layernorm_structure uses a norm at all.
  OP_CHECK("[ovraSetTransformerFeedForwardDescriptorNormType]",
           norm_type == OVRA_TRANSFORMER_LAYERNORM || norm_type == OVRA_TRANSFORMER_RMSNORM ||
               norm_type == OVRA_TRANSFORMER_SCALENORM);
  desc->norm_type = norm_type;
  return OVRA_STATUS_SUCCESS;
}

// Stores the two descriptors and two pointers as given, with no null checks on them. Passing nulls
// clears a gate set earlier. The buffers are not copied, so the caller must keep them alive until
// the compute call.
ovraStatus_t trelk__ovraSetTransformerFeedForwardDescriptorGateFiltersBias(
    ovraTransformerFeedForwardDescriptor_t desc, ovraTensorDescriptor_t gate_filters_desc, const void* gate_filters,
    ovraTensorDescriptor_t gate_bias_desc, const void* gate_bias) {
  OP_CHECK("[ovraSetTransformerFeedForwardDescriptorGateFiltersBias]", desc != NULL);
  desc->gate_filters_desc = gate_filters_desc;
  desc->gate_filters = gate_filters;
  desc->gate_bias_desc = gate_bias_desc;
  desc->gate_bias = gate_bias;
  return OVRA_STATUS_SUCCESS;
}

// Errors raised inside are turned into a status by statusOfCurrentException, which keeps the
// noexcept promise. A null descriptor is not an error here: it returns SUCCESS and leaves only a
// verbose level-5 line.
ovraStatus_t ovraSetTransformerFeedForwardMethod(ovraTransformerFeedForwardDescriptor_t desc, int m0, int m1, int m2,
                                                 int m3, int m4, int m5, int m6, int m7) noexcept {
  try {
    VLOG(5) << "[ovraSetTransformerFeedForwardMethod] OVERRIDE !";
    if (desc == nullptr) {
      VLOG(5) << "[ovraSetTransformerFeedForwardMethod] NULL !";
      return OVRA_STATUS_SUCCESS;
    }
    const int values[8] = {m0, m1, m2, m3, m4, m5, m6, m7};
    // Each of the eight values is written every time. method_override then marks the descriptor as
    // overridden, even when all the values are zero.
    for (int i = 0; i < 8; ++i) desc->method[i] = values[i];
    desc->method_override = true;
    return OVRA_STATUS_SUCCESS;
  } catch (...) {
    return ovra_extra::api::statusOfCurrentException("ovraSetTransformerFeedForwardMethod");
  }
}

// ---- quantize descriptor ------------------------------------------------------------------

namespace {

// A generic record as a fresh quantize descriptor holds it.
void resetRecord(ovraQuantizeStruct& r) {
  // Value-initialising first sets every field not named below to zero or null, including layout_,
  // dev_position_ and dev_scale_. Only the mode, a scale of 1 and 8 bits then get non-zero
  // defaults.
  r = ovraQuantizeStruct{};
  r.mode_ = OVRA_QUANTIZE_POSITION_SCALE;
  r.scale_ = 1.0f;
  r.quant_bit_size_ = 8;
}

// Per-channel position-scale filters need both device arrays.
bool channelArraysSet(const ovraQuantizeStruct* q) {
  // Only the combination of per-channel layout and position-scale mode requires both device
  // arrays. For example, a per-tensor record with both arrays null returns true, while a
  // per-channel position-scale record with dev_scale_ null returns false.
  return !(q->layout_ == OVRA_QUANTIZE_PER_CHANNEL && q->mode_ == OVRA_QUANTIZE_POSITION_SCALE) ||
         (q->dev_position_ != NULL && q->dev_scale_ != NULL);
}

// Copies the given records of a _v2 / _v3 call; is_qat_interface follows the
// fake-quantised flags of the records copied in this call.
void copyRecords(ovraTransformerFeedForwardQuantizeStruct* desc,
                 std::initializer_list<std::pair<int, const ovraQuantizeStruct*>> records) {
  // use_quantize_desc turns on even if every record passed is null.
  desc->use_quantize_desc = true;
  bool fake = false;
  for (const auto& r : records) {
    // A null record leaves the earlier contents of that slot untouched.
    if (r.second == nullptr) continue;
    // Copies the struct by value, so the caller's quantize descriptor may go away afterwards. Its
    // dev_position_ and dev_scale_ pointers are copied as plain pointers, though, so the device
    // arrays must outlive this descriptor.
    desc->record(r.first) = *r.second;
    fake = fake || r.second->fake_quant_;
  }
  // The flag overwrites any earlier value. For example, if only the fc1 filter record of this call
  // has fake_quant_ set, the flag becomes true; if no copied record has it set, the flag becomes
  // false, even if an earlier call had set it.
  desc->is_qat_interface = fake;
}

}  // namespace

ovraStatus_t trelk__ovraCreateTransformerFeedForwardQuantizeDescriptor(
    ovraTransformerFeedForwardQuantizeDescriptor_t* desc) {
  // If creation fails, its status is returned before any record is touched.
  OVRA_RETURN_IF_FAILED(fn::createDescriptor("[ovraCreateTransformerFeedForwardQuantizeDescriptor]", "desc", desc));
  // Gives every record the defaults of resetRecord, so a fresh descriptor has scale 1, 8 bits and
  // position-scale mode throughout.
  for (int i = 0; i < kFeedForwardQuantRecords; ++i) resetRecord((*desc)->record(i));
  return OVRA_STATUS_SUCCESS;
}

ovraStatus_t trelk__ovraDestroyTransformerFeedForwardQuantizeDescriptor(
    ovraTransformerFeedForwardQuantizeDescriptor_t desc) {
  // As with the operation descriptor, null is refused with BAD_PARAM, and a non-null handle is
  // freed with delete.
  OP_CHECK_MSG(desc != NULL, OVRA_STATUS_BAD_PARAM,
               "[ovraDestroyTransformerFeedForwardQuantizeDescriptor]: passing NULL ptr.");
  delete desc;
  return OVRA_STATUS_SUCCESS;
}

ovraStatus_t trelk__ovraSetTransformerFeedForwardQuantizeDescriptor(
    ovraTransformerFeedForwardQuantizeDescriptor_t desc, bool residual_input_quant, bool local_input_quant,
    bool use_fc1_after_gemm_quant_params, bool use_fc2_after_gemm_quant_params, bool quant_per_tensor,
    bool is_qat_interface, ovraQuantizeMode_t quantize_mode, int fc1_input_position, int fc1_input_offset,
    float fc1_input_scale, int local_input_position, int local_input_offset, float local_input_scale,
    int fc1_after_gemm_position, int fc1_after_gemm_offset, float fc1_after_gemm_scale, int fc1_output_position,
    int fc1_output_offset, float fc1_output_scale, int fc2_after_gemm_position, int fc2_after_gemm_offset,
    float fc2_after_gemm_scale, void* reserved0, void* reserved1, void* reserved2, void* reserved3, void* reserved4,
    void* reserved5) {
  (void)reserved0, (void)reserved1, (void)reserved2, (void)reserved3, (void)reserved4, (void)reserved5;
  // fetch_add returns the count before the increment, so only the very first call in the process
  // sees 0 and logs the warning, whichever thread or descriptor makes it. The count goes up before
  // the null check, so a call with a null descriptor also uses up the warning.
  static std::atomic<int> calls{0};
  if (calls.fetch_add(1) <= 0)
    LOG_WARNING << "[ovraSetTransformerFeedForwardQuantizeDescriptor] is deprecated "
                << "and will be removed in the future release. Please use "
                << "[ovraSetTransformerFeedForwardQuantizeDescriptor_v2] instead.";
  OP_CHECK("[ovraSetTransformerFeedForwardQuantizeDescriptor]", desc != NULL);
  // Marks the descriptor as filled by this parameter list rather than by copied records.
  desc->use_quantize_desc = false;
  desc->is_qat_interface = is_qat_interface;
  desc->quant_per_tensor = quant_per_tensor;
  // These four flags only stick when is_qat_interface is set. For example, residual_input_quant
  // true with is_qat_interface false stores false.
  desc->residual_input_quant = residual_input_quant && is_qat_interface;
  desc->local_input_quant = local_input_quant && is_qat_interface;
  desc->use_fc1_after_gemm_quant_params = use_fc1_after_gemm_quant_params && is_qat_interface;
  desc->use_fc2_after_gemm_quant_params = use_fc2_after_gemm_quant_params && is_qat_interface;
  // Seven records are rewritten. Five take the caller's position, offset and scale. The two filter
  // records get position 0, offset 0 and scale 1. All seven take quantize_mode. The gate, spare
  // and residual records are left alone.
  const struct {
    ovraQuantizeStruct* record;
    int position, offset;
    float scale;
  } groups[] = {{&desc->fc1_input_quant_param, fc1_input_position, fc1_input_offset, fc1_input_scale},
                {&desc->local_input_quant_param, local_input_position, local_input_offset, local_input_scale},
                {&desc->fc1_after_gemm_quant_param, fc1_after_gemm_position, fc1_after_gemm_offset,
                 fc1_after_gemm_scale},
                {&desc->fc1_output_quant_param, fc1_output_position, fc1_output_offset, fc1_output_scale},
                {&desc->fc2_after_gemm_quant_param, fc2_after_gemm_position, fc2_after_gemm_offset,
                 fc2_after_gemm_scale},
                {&desc->fc1_filters_quant_param, 0, 0, 1.0f},
                {&desc->fc2_filters_quant_param, 0, 0, 1.0f}};
  for (const auto& g : groups) {
    // Resetting first drops fields this setter does not take, such as layout and device arrays,
    // which an earlier _v2 or _v3 call may have copied in.
    resetRecord(*g.record);
    g.record->mode_ = quantize_mode;
    g.record->position_ = g.position;
    g.record->offset_ = g.offset;
    g.record->scale_ = g.scale;
  }
  return OVRA_STATUS_SUCCESS;
}

// The checks _v2 and _v3 share, with their own prefix.
#define FF_QUANT_SETTER_CHECKS(prefix)                                                          \
  OP_CHECK(prefix, desc != NULL);                                                               \
  OP_CHECK(prefix, fc1_input_quant_desc != NULL);                                               \
  OP_CHECK(prefix, fc1_filter_quant_desc != NULL);                                              \
  OP_CHECK(prefix, fc2_filter_quant_desc != NULL);                                              \
  OP_CHECK_MSG(channelArraysSet(fc1_filter_quant_desc), OVRA_STATUS_BAD_PARAM,                  \
               prefix " check failed: fc1_filter_quant_desc->dev_position_ != NULL && "         \
                      "fc1_filter_quant_desc->dev_scale_ != NULL. ");                           \
  OP_CHECK_MSG(channelArraysSet(fc2_filter_quant_desc), OVRA_STATUS_BAD_PARAM,                  \
               prefix " check failed: fc2_filter_quant_desc->dev_position_ != NULL && "         \
                      "fc2_filter_quant_desc->dev_scale_ != NULL. ");                           \
  OP_CHECK_MSG(gate_filter_quant_desc == NULL || channelArraysSet(gate_filter_quant_desc),      \
               OVRA_STATUS_BAD_PARAM,                                                           \
               prefix " check failed: gate_filter_quant_desc->dev_position_ != NULL && "        \
                      "gate_filter_quant_desc->dev_scale_ != NULL. ")

ovraStatus_t trelk__ovraSetTransformerFeedForwardQuantizeDescriptor_v2(
    ovraTransformerFeedForwardQuantizeDescriptor_t desc, ovraQuantizeDescriptor_t local_input_quant_desc,
    ovraQuantizeDescriptor_t fc1_filter_quant_desc, ovraQuantizeDescriptor_t fc1_input_quant_desc,
    ovraQuantizeDescriptor_t fc1_after_gemm_quant_desc, ovraQuantizeDescriptor_t fc1_output_quant_desc,
    ovraQuantizeDescriptor_t gate_filter_quant_desc, ovraQuantizeDescriptor_t spare_quant_desc,
    ovraQuantizeDescriptor_t fc2_filter_quant_desc, ovraQuantizeDescriptor_t fc2_after_gemm_quant_desc) {
  // Only fc1_input, fc1_filter and fc2_filter are required. The gate filter is optional but must
  // pass channelArraysSet when given. Any failure happens before the descriptor changes.
  FF_QUANT_SETTER_CHECKS("[ovraSetTransformerFeedForwardQuantizeDescriptor_v2]");
  // Slot numbers follow the record order, not the parameter order. For example, fc1_output goes to
  // slot 6 although it is the fifth descriptor passed. Slot 9 and the four flags that _v3 derives
  // are not touched here.
  copyRecords(desc, {{0, local_input_quant_desc},
                     {1, fc1_input_quant_desc},
                     {2, fc1_filter_quant_desc},
                     {3, fc1_after_gemm_quant_desc},
                     {4, gate_filter_quant_desc},
                     {5, spare_quant_desc},
                     {6, fc1_output_quant_desc},
                     {7, fc2_filter_quant_desc},
                     {8, fc2_after_gemm_quant_desc}});
  return OVRA_STATUS_SUCCESS;
}

// Differs from _v2 only by the residual record in slot 9 and by deriving four flags from the
// records it is given.
ovraStatus_t trelk__ovraSetTransformerFeedForwardQuantizeDescriptor_v3(
    ovraTransformerFeedForwardQuantizeDescriptor_t desc, ovraQuantizeDescriptor_t local_input_quant_desc,
    ovraQuantizeDescriptor_t residual_input_quant_desc, ovraQuantizeDescriptor_t fc1_filter_quant_desc,
    ovraQuantizeDescriptor_t fc1_input_quant_desc, ovraQuantizeDescriptor_t fc1_after_gemm_quant_desc,
    ovraQuantizeDescriptor_t fc1_output_quant_desc, ovraQuantizeDescriptor_t gate_filter_quant_desc,
    ovraQuantizeDescriptor_t spare_quant_desc, ovraQuantizeDescriptor_t fc2_filter_quant_desc,
    ovraQuantizeDescriptor_t fc2_after_gemm_quant_desc) {
  FF_QUANT_SETTER_CHECKS("[ovraSetTransformerFeedForwardQuantizeDescriptor_v3]");
  copyRecords(desc, {{0, local_input_quant_desc},
                     {1, fc1_input_quant_desc},
                     {2, fc1_filter_quant_desc},
                     {3, fc1_after_gemm_quant_desc},
                     {4, gate_filter_quant_desc},
                     {5, spare_quant_desc},
                     {6, fc1_output_quant_desc},
                     {7, fc2_filter_quant_desc},
                     {8, fc2_after_gemm_quant_desc},
                     {9, residual_input_quant_desc}});
  // A given record switches its flag: on unless its layout is NONE.
  const struct {
    bool* flag;
    const ovraQuantizeStruct* record;
  } flags[] = {{&desc->residual_input_quant, residual_input_quant_desc},
               {&desc->local_input_quant, local_input_quant_desc},
               {&desc->use_fc1_after_gemm_quant_params, fc1_after_gemm_quant_desc},
               {&desc->use_fc2_after_gemm_quant_params, fc2_after_gemm_quant_desc}};
  // A null record leaves its flag as it was, possibly as set by the legacy setter. For example, a
  // non-null fc2_after_gemm record with layout NONE turns use_fc2_after_gemm_quant_params off.
  for (const auto& f : flags)
    if (f.record != nullptr) *f.flag = f.record->layout_ != OVRA_QUANTIZE_NONE;
  return OVRA_STATUS_SUCCESS;
}
