// The FFN operation descriptor: create, destroy and the seven setters, and
// the load-time table of layernorm codes the scama kernels take.
#include <map>

#include "api/api_impl.h"
#include "core/check.h"
#include "core/operator_helpers.h"
#include "kernels/transformer_ffn/transformer_ffn.h"

namespace {

// (layernorm position x 16) + residual kind: position 0 none, 1 pre, 2 post;
// residual 0 none, 1 with or inside, 2 outside. Built once when the library
// loads and only read afterwards.
const std::map<ovraTransformerLayernormResidualStructure_t, int> kFfnLayernormStructureCodeMap = {
    {OVRA_TRANSFORMER_NO_LAYERNORM_NO_RESIDUAL, 0},       {OVRA_TRANSFORMER_NO_LAYERNORM_WITH_RESIDUAL, 1},
    {OVRA_TRANSFORMER_PRE_LAYERNORM_NO_RESIDUAL, 16},     {OVRA_TRANSFORMER_POST_LAYERNORM_NO_RESIDUAL, 32},
    {OVRA_TRANSFORMER_PRE_LAYERNORM_INSIDE_RESIDUAL, 17}, {OVRA_TRANSFORMER_PRE_LAYERNORM_OUTSIDE_RESIDUAL, 18},
    {OVRA_TRANSFORMER_POST_LAYERNORM_INSIDE_RESIDUAL, 33}, {OVRA_TRANSFORMER_POST_LAYERNORM_OUTSIDE_RESIDUAL, 34},
};

// The null-descriptor line of most setters.
#define FFN_DESC_NOT_NULL(name) \
  OP_CHECK_MSG(desc != NULL, OVRA_STATUS_BAD_PARAM, name ": parameter descriptor is null...")

}  // namespace

namespace ovra_extra {
namespace ffn {

// Looks the structure up in the load-time table and adds 256 when the inner-layernorm flag is set;
// e.g. PRE_LAYERNORM_OUTSIDE_RESIDUAL gives 18, or 274 with the flag.
int layernormCode(ovraTransformerLayernormResidualStructure_t structure, bool inner_layernormal) {
  const auto it = kFfnLayernormStructureCodeMap.find(structure);
  // A structure missing from the table yields 0, the same code as no layernorm and no residual;
  // find reads the const table without inserting anything.
  const int code = it == kFfnLayernormStructureCodeMap.end() ? 0 : it->second;
  return inner_layernormal ? code + 256 : code;
}

// Matches exact (hidden, filter) pairs only, so (4096, 1024) gives 0 even though (1024, 4096)
// gives 3; code 4 never comes from here.
int specialScale(int hidden_size, int filter_size) {
  if (hidden_size == 512 && filter_size == 2048) return 1;
  if (hidden_size == 768 && filter_size == 3072) return 2;
  if (hidden_size == 1024 && filter_size == 4096) return 3;
  if (hidden_size == 320 && filter_size == 1280) return 5;
  if (hidden_size == 1024 && filter_size == 8192) return 6;
  return 0;
}

}  // namespace ffn
}  // namespace ovra_extra

// Hands creation to the shared helper, with the API and argument names it uses in its messages;
// the destroy call below releases the descriptor with delete.
ovraStatus_t trelk__ovraCreateTransformerFFNDescriptor(ovraTransformerFFNDescriptor_t* desc) {
  return ovra_extra::host::createDescriptor("ovraCreateTransformerFFNDescriptor", "desc", desc);
}

ovraStatus_t trelk__ovraDestroyTransformerFFNDescriptor(ovraTransformerFFNDescriptor_t desc) {
  // The null check returns BAD_PARAM before delete, so a null handle is reported rather than
  // silently accepted.
  OP_CHECK_MSG(desc != NULL, OVRA_STATUS_BAD_PARAM, "ovraDestroyTransformerFFNDescriptor: passing NULL ptr to this API.");
  // Frees only the descriptor itself: the six device pointers stored by the QAT params setter are
  // plain values and stay the caller's, and the handle must not be used afterwards.
  delete desc;
  return OVRA_STATUS_SUCCESS;
}

// Stores the plain FFN settings and drops one flag unread; it touches neither is_qat_interface nor
// call_set_precision, so after this setter alone the effective compute type is still FLOAT.
ovraStatus_t trelk__ovraSetTransformerFFNDescriptor_v2(ovraTransformerFFNDescriptor_t desc,
                                                       ovraActivationMode_t active_mode,
                                                       ovraTransformerLayernormResidualStructure_t layernorm_structure,
                                                       bool enable_online_quantify, bool use_quantify_scale,
                                                       bool /*ignored_flag*/, int16_t inter_pos, float inter_scale,
                                                       int hidden_size, int filter_size, float post_scale,
                                                       float active_coef) {
  FFN_DESC_NOT_NULL("ovraSetTransformerFFNDescriptor_v2");
  desc->active_mode = active_mode;
  desc->layernorm_structure = layernorm_structure;
  desc->enable_online_quantify = enable_online_quantify;
  desc->use_quantify_scale = use_quantify_scale;
  desc->inter_pos = inter_pos;
  // The inter position and scale are mirrored into the fc1 output fields; an int16 widens to int32
  // with its sign, so -3 stays -3. A later QAT params call overwrites only the fc1 copies, so
  // whichever of the two setters runs last decides them.
  desc->fc1_output_pos = inter_pos;  // sign-extended
  desc->inter_scale = inter_scale;
  desc->fc1_output_scale = inter_scale;
  desc->hidden_size = hidden_size;
  desc->filter_size = filter_size;
  desc->post_scale = post_scale;
  desc->active_coef = active_coef;
  return OVRA_STATUS_SUCCESS;
}

// Only toggles the flag; layernormCode adds 256 to the kernel code when it is set.
ovraStatus_t trelk__ovraSetTransformerFFNDescriptorInnerLayernormalMode(ovraTransformerFFNDescriptor_t desc,
                                                                        bool enable_inner_layernormal) {
  FFN_DESC_NOT_NULL("ovraSetTransformerFFNDescriptorInnerLayernormalMode");
  desc->enable_inner_layernormal = enable_inner_layernormal;
  return OVRA_STATUS_SUCCESS;
}

ovraStatus_t trelk__ovraSetTransformerFFNPrecisionMode(ovraTransformerFFNDescriptor_t desc, bool use_hp_active,
                                                       ovraDataType_t compute_dtype) {
  FFN_DESC_NOT_NULL("ovraSetTransformerFFNPrecisionMode");
  // Marking the call makes compute_dtype take effect in effectiveComputeType; the type itself is
  // stored without a check.
  desc->call_set_precision = true;
  desc->use_hp_active = use_hp_active;
  desc->compute_dtype = compute_dtype;
  return OVRA_STATUS_SUCCESS;
}

ovraStatus_t trelk__ovraSetTransformerFFNDescriptorAllowTF32(ovraTransformerFFNDescriptor_t desc, int allow_tf32) {
  OP_CHECK("ovraTransformerFFN", desc != NULL);
  // Only 0 and 1 are accepted; a refused value leaves the stored one in place.
  OP_CHECK("ovraTransformerFFN", allow_tf32 == 0 || allow_tf32 == 1);
  desc->allow_tf32 = allow_tf32;
  return OVRA_STATUS_SUCCESS;
}

// Sets the QAT configuration; two float values and one flag are taken and ignored.
ovraStatus_t trelk__ovraSetTransformerFFNQATDescriptor(
    ovraTransformerFFNDescriptor_t desc, ovraActivationMode_t active_mode,
    ovraTransformerLayernormResidualStructure_t layernorm_structure, bool enable_online_quantify,
    bool /*ignored_flag*/, bool use_quantify_scale, bool use_quantify_offset, bool use_hp_active,
    bool residual_input_quant, bool local_input_quant, bool use_fc1_aftergemm_quant_params,
    bool use_fc2_aftergemm_quant_params, bool quant_per_tensor, float layernorm_eps, float /*ignored_value1*/,
    float /*ignored_value2*/, int hidden_size, int filter_size, ovraDataType_t compute_dtype) {
  FFN_DESC_NOT_NULL("ovraSetTransformerFFNQATDescriptor");
  // Checked before anything is stored: a refused call leaves the descriptor as it was.
  OP_CHECK("ovraSetTransformerFFNQATDescriptor", quant_per_tensor == true);
  // Together with the check above, every descriptor this setter accepts ends with quant_per_tensor
  // true and use_quantify_offset false.
  OP_CHECK("ovraSetTransformerFFNQATDescriptor", use_quantify_offset == false);
  desc->active_mode = active_mode;
  desc->layernorm_structure = layernorm_structure;
  desc->enable_online_quantify = enable_online_quantify;
  desc->use_quantify_scale = use_quantify_scale;
  desc->use_quantify_offset = use_quantify_offset;
  desc->use_hp_active = use_hp_active;
  desc->residual_input_quant = residual_input_quant;
  desc->local_input_quant = local_input_quant;
  desc->use_fc1_aftergemm_quant_params = use_fc1_aftergemm_quant_params;
  desc->use_fc2_aftergemm_quant_params = use_fc2_aftergemm_quant_params;
  desc->quant_per_tensor = quant_per_tensor;
  // layernorm_eps is written only by this setter; otherwise the default of 1e-7 stays.
  desc->layernorm_eps = layernorm_eps;
  desc->hidden_size = hidden_size;
  desc->filter_size = filter_size;
  desc->compute_dtype = compute_dtype;
  // Set last, after both checks have passed: from here on effectiveComputeType returns the
  // compute_dtype stored just above.
  desc->is_qat_interface = true;
  return OVRA_STATUS_SUCCESS;
}

// Stores the per-tensor quantization values and six device pointers as given, with no check beyond
// null; the pointers are kept, not the data behind them, and is_qat_interface is left unchanged.
ovraStatus_t trelk__ovraSetTransformerFFNQATQuantifyParams(
    ovraTransformerFFNDescriptor_t desc, int fc1_output_pos, float fc1_output_scale, int fc1_output_offset,
    int qat_param2_pos, float qat_param2_scale, int qat_param2_offset, int fc1_after_gemm_position,
    float fc1_after_gemm_scale, int fc1_after_gemm_offset, int fc2_after_gemm_position, float fc2_after_gemm_scale,
    int fc2_after_gemm_offset, void* qat_dev_ptr1, void* qat_dev_ptr2, void* qat_dev_ptr3, void* qat_dev_ptr4,
    void* qat_dev_ptr5, void* qat_dev_ptr6) {
  // The line names the QAT descriptor setter, as callers know it.
  FFN_DESC_NOT_NULL("ovraSetTransformerFFNQATDescriptor");
  // Overwrites the fc1 output position and scale that the v2 setter mirrors from inter_pos and
  // inter_scale.
  desc->fc1_output_pos = fc1_output_pos;
  desc->fc1_output_scale = fc1_output_scale;
  desc->fc1_output_offset = fc1_output_offset;
  desc->qat_param2_pos = qat_param2_pos;
  desc->qat_param2_scale = qat_param2_scale;
  desc->qat_param2_offset = qat_param2_offset;
  desc->fc1_after_gemm_position = fc1_after_gemm_position;
  desc->fc1_after_gemm_scale = fc1_after_gemm_scale;
  desc->fc1_after_gemm_offset = fc1_after_gemm_offset;
  desc->fc2_after_gemm_position = fc2_after_gemm_position;
  desc->fc2_after_gemm_scale = fc2_after_gemm_scale;
  desc->fc2_after_gemm_offset = fc2_after_gemm_offset;
  desc->qat_dev_ptr1 = qat_dev_ptr1;
  desc->qat_dev_ptr2 = qat_dev_ptr2;
  desc->qat_dev_ptr3 = qat_dev_ptr3;
  desc->qat_dev_ptr4 = qat_dev_ptr4;
  desc->qat_dev_ptr5 = qat_dev_ptr5;
  desc->qat_dev_ptr6 = qat_dev_ptr6;
  return OVRA_STATUS_SUCCESS;
}

// Accepts only LAYERNORM, RMSNORM and SCALENORM; any other value is refused and the stored norm
// type is kept.
ovraStatus_t trelk__ovraSetTransformerFFNDescriptorNormType(ovraTransformerFFNDescriptor_t desc,
                                                            ovraTransformerNormType_t norm_type) {
  OP_CHECK("[ovraSetTransformerFFNDescriptorNormType]", desc != NULL);
  OP_CHECK("[ovraSetTransformerFFNDescriptorNormType]", norm_type == OVRA_TRANSFORMER_LAYERNORM ||
                                                            norm_type == OVRA_TRANSFORMER_RMSNORM ||
                                                            norm_type == OVRA_TRANSFORMER_SCALENORM);
  desc->norm_type = norm_type;
  return OVRA_STATUS_SUCCESS;
}
