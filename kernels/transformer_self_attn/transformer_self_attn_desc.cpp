// The self-attention descriptor: create, destroy, the ten setters (each
// failure one Error line and OVRA_STATUS_BAD_PARAM, with the descriptor left
// as it was) and the workspace query, which serves every arch and both the
// encoder and the decoder.
#include <cstdint>

#include "api/api_impl.h"
#include "core/check.h"
#include "core/logging.h"
#include "core/tensor.h"
#include "core/operator_helpers.h"
#include "kernels/transformer_self_attn/transformer_self_attn.h"

namespace {

using ovra_extra::self_attn::getAttnProjWsSize;

// Keeps the self-attention descriptor consistent by checking every argument before writing any
// field. The two full setters (v2 and QAT) overwrite the shapes, the structure and the derived
// layernorm and residual flags, and reset the key/value output flags, the factor position and, in
// v2, the compute type. The narrower setters (factor position, compute type, key/value output)
// must therefore run after a full setter, or their values are lost. The workspace query reads the
// stored heads, hidden size and structure, so a full setter must come before it. kNullDescriptor
// is the shared message for a null descriptor.
constexpr const char* kNullDescriptor = "ovraSetTransformerSelfAttnDescriptor: parameter descriptor is null.";

// Structures 0 to 5 and 7 (bit set in 0xBF); negative values, 6 and 8 on are refused.
bool structureValid(ovraTransformerLayernormResidualStructure_t mode) {
  // Casting to unsigned turns a negative mode into a huge value, so the single v < 8 test refuses
  // it. Example: mode 6 gives 0xBF >> 6 = 0b10, and the low bit is 0, so it is refused. Mode 7
  // gives 0xBF >> 7 = 1, so it is accepted.
  const unsigned v = static_cast<unsigned>(mode);
  return v < 8 && ((0xBFu >> v) & 1u) != 0;
}

// The eight-line refusal of an invalid structure.
ovraStatus_t refuseStructure() {
  LOG_ERROR << "Check failed: layernorm_res_mode must be";
  LOG_ERROR << "OVRA_TRANSFORMER_NO_LAYERNORM_NO_RESIDUAL or";
  LOG_ERROR << "OVRA_TRANSFORMER_NO_LAYERNORM_WITH_RESIDUAL or";
  LOG_ERROR << "OVRA_TRANSFORMER_PRE_LAYERNORM_NO_RESIDUAL or";
  LOG_ERROR << "OVRA_TRANSFORMER_POST_LAYERNORM_NO_RESIDUAL or";
  LOG_ERROR << "OVRA_TRANSFORMER_PRE_LAYERNORM_INSIDE_RESIDUAL or";
  LOG_ERROR << "OVRA_TRANSFORMER_PRE_LAYERNORM_OUTSIDE_RESIDUAL or";
  LOG_ERROR << "OVRA_TRANSFORMER_POST_LAYERNORM_OUTSIDE_RESIDUAL";
  return OVRA_STATUS_BAD_PARAM;
}

// The fields both full setters derive from a valid structure.
void deriveFromStructure(ovraTransformerSelfAttnStruct* desc) {
  // Indexed directly by the mode, so the caller must have passed structureValid first. Slot 6
  // holds a value but is never reached.
  static const ovraTransformerLayernormMode_t kMode[8] = {
      OVRA_TRANSFORMER_NO_LAYERNORM,   OVRA_TRANSFORMER_NO_LAYERNORM,  OVRA_TRANSFORMER_PRE_LAYERNORM,
      OVRA_TRANSFORMER_POST_LAYERNORM, OVRA_TRANSFORMER_PRE_LAYERNORM, OVRA_TRANSFORMER_PRE_LAYERNORM,
      OVRA_TRANSFORMER_NO_LAYERNORM,   OVRA_TRANSFORMER_POST_LAYERNORM};
  const int mode = static_cast<int>(desc->layernorm_res_mode);
  desc->layernorm_mode = kMode[mode];
  // Modes 1, 4, 5 and 7 add a residual. Modes 0, 2 and 3 do not. Example: mode 3 maps to
  // POST_LAYERNORM with use_residual false.
  desc->use_residual = mode == 1 || mode == 4 || mode == 5 || mode == 7;
  desc->pre_layernorm_outside_residual = mode == OVRA_TRANSFORMER_PRE_LAYERNORM_OUTSIDE_RESIDUAL;
}

// Ceiling division into blocks of 64. Example: dim 100 gives (100 + 63) / 64 = 2. A zero or
// negative dim gives 0, which makes the whole intermediate term of the workspace 0.
uint64_t blocksOf64(int dim) { return dim > 0 ? (static_cast<uint64_t>(dim) + 63) / 64 : 0; }

}  // namespace

ovraStatus_t trelk__ovraCreateTransformerSelfAttnDescriptor(ovraTransformerSelfAttnDescriptor_t* desc) {
  // The helper receives the public API name and the parameter name so that its error message can
  // name both.
  return ovra_extra::host::createDescriptor("ovraCreateTransformerSelfAttnDescriptor", "desc", desc);
}

ovraStatus_t trelk__ovraDestroyTransformerSelfAttnDescriptor(ovraTransformerSelfAttnDescriptor_t desc) {
  OP_CHECK_MSG(desc != NULL, OVRA_STATUS_BAD_PARAM,
               "ovraDestroyTransformerSelfAttnDescriptor fail. Passing NULL ptr to this API.");
  // The descriptor must come from the create call, since it is released with delete.
  delete desc;
  return OVRA_STATUS_SUCCESS;
}

ovraStatus_t trelk__ovraSetTransformerSelfAttnDescriptor_v2(
    ovraTransformerSelfAttnDescriptor_t desc, int head_num, int head_size_qk, int head_size_v, int hidden_size,
    float query_factor, int16_t query_out_pos, float query_out_scale, int16_t key_out_pos, float key_out_scale,
    int16_t value_out_pos, float value_out_scale, int16_t qkv_out_pos, float qkv_out_scale,
    ovraTransformerLayernormResidualStructure_t layernorm_res_mode, ovraTransformerSelfAttnMaskMode_t mask_mode,
    bool use_quantify_scale, bool use_bias) {
  OP_CHECK_MSG(desc != NULL, OVRA_STATUS_BAD_PARAM, kNullDescriptor);
  // The structure is checked before the first write, so a refused call changes nothing.
  if (!structureValid(layernorm_res_mode)) return refuseStructure();
  desc->head_num = head_num;
  desc->head_size_qk = head_size_qk;
  desc->head_size_v = head_size_v;
  desc->hidden_size = hidden_size;
  desc->query_factor = query_factor;
  // Only slots 0, 1, 2 and 4 are written here. The softmax pair in slot 3 and slots 5 to 11 keep
  // whatever the other setters stored.
  desc->quant_pairs[0] = {query_out_pos, query_out_scale};
  desc->quant_pairs[1] = {key_out_pos, key_out_scale};
  desc->quant_pairs[2] = {value_out_pos, value_out_scale};
  desc->quant_pairs[4] = {qkv_out_pos, qkv_out_scale};
  desc->layernorm_res_mode = layernorm_res_mode;
  desc->mask_mode = mask_mode;
  desc->use_quantify_scale = use_quantify_scale;
  desc->use_bias = use_bias;
  // These resets undo any earlier call to the key/value output, factor position or compute type
  // setters.
  desc->use_key_output = false;
  desc->use_value_output = false;
  // INVALID marks the compute type as unset until the compute type setter runs.
  desc->compute_dtype = OVRA_DTYPE_INVALID;
  desc->after_qk_factor = false;
  deriveFromStructure(desc);
  return OVRA_STATUS_SUCCESS;
}

ovraStatus_t trelk__ovraSetTransformerSelfAttnQATParameters(
    ovraTransformerSelfAttnDescriptor_t desc, int head_num, int head_size_qk, int head_size_v, int hidden_size,
    float query_factor, float layernorm_eps, bool use_bias, bool use_hp_active, bool local_input_quant,
    bool residual_input_quant, bool use_query_aftergemm_quant, bool use_key_aftergemm_quant,
    bool use_value_aftergemm_quant, bool use_qk_aftergemm_quant, bool use_qkv_aftergemm_quant,
    bool use_out_aftergemm_quant, bool quant_per_tensor, bool use_quantify_scale, bool use_quantify_offset,
    bool online_quant, ovraDataType_t compute_dtype, ovraTransformerLayernormResidualStructure_t layernorm_res_mode,
    ovraTransformerSelfAttnMaskMode_t mask_mode) {
  OP_CHECK_MSG(desc != NULL, OVRA_STATUS_BAD_PARAM, kNullDescriptor);
  // Every check runs before the first write, so whichever check fails first leaves the descriptor
  // untouched.
  OP_CHECK_MSG(!use_qk_aftergemm_quant && !use_qkv_aftergemm_quant, OVRA_STATUS_BAD_PARAM,
               "Check failed: The current version does not support use_qk_aftergemm_quant and "
               "use_qkv_aftergemm_quant being true.");
  OP_CHECK_MSG(compute_dtype == OVRA_DTYPE_HALF || compute_dtype == OVRA_DTYPE_FLOAT, OVRA_STATUS_BAD_PARAM,
               "Check failed: Compute_dtype only support fp16 or fp32.");
  // Only per-tensor quantization is accepted.
  OP_CHECK("ovraTransformerSelfAttn", quant_per_tensor == true);
  OP_CHECK_MSG(local_input_quant == false, OVRA_STATUS_BAD_PARAM,
               "ovraTransformerSelfAttn check failed: loacl_input_quant == false. ");
  // The structure is checked last among the guards, still before any field is written.
  if (!structureValid(layernorm_res_mode)) return refuseStructure();
  desc->head_num = head_num;
  desc->head_size_qk = head_size_qk;
  desc->head_size_v = head_size_v;
  desc->hidden_size = hidden_size;
  desc->query_factor = query_factor;
  desc->layernorm_eps = layernorm_eps;
  desc->use_bias = use_bias;
  desc->use_hp_active = use_hp_active;
  // After a successful call this field always holds false, because the check above refuses true.
  desc->local_input_quant = local_input_quant;
  desc->residual_input_quant = residual_input_quant;
  desc->use_query_aftergemm_quant = use_query_aftergemm_quant;
  desc->use_key_aftergemm_quant = use_key_aftergemm_quant;
  desc->use_value_aftergemm_quant = use_value_aftergemm_quant;
  desc->use_qk_aftergemm_quant = use_qk_aftergemm_quant;
  desc->use_qkv_aftergemm_quant = use_qkv_aftergemm_quant;
  desc->use_out_aftergemm_quant = use_out_aftergemm_quant;
  desc->quant_per_tensor = quant_per_tensor;
  desc->use_quantify_scale = use_quantify_scale;
  desc->use_quantify_offset = use_quantify_offset;
  // One flag is copied into all three online-quant slots. The encoder's test case reads only slot
  // 0.
  desc->online_quant[0] = desc->online_quant[1] = desc->online_quant[2] = online_quant;
  desc->compute_dtype = compute_dtype;
  desc->layernorm_res_mode = layernorm_res_mode;
  desc->mask_mode = mask_mode;
  desc->use_key_output = false;
  desc->use_value_output = false;
  // Unlike v2, the compute type is not reset here: the value checked above, half or float, is
  // kept.
  desc->after_qk_factor = false;
  deriveFromStructure(desc);
  return OVRA_STATUS_SUCCESS;
}

ovraStatus_t trelk__ovraSetTransformerSelfAttnQATQuantifyParams(
    ovraTransformerSelfAttnDescriptor_t desc, void* /*query_out_quant_param*/, void* /*key_out_quant_param*/,
    void* /*value_out_quant_param*/, void* /*softmax_out_quant_param*/, void* /*qkv_out_quant_param*/,
    void* /*reserved_quant_param*/, void* /*query_aftergemm_quant_param*/, void* /*key_aftergemm_quant_param*/,
    void* /*value_aftergemm_quant_param*/, void* /*qk_aftergemm_quant_param*/, void* /*qkv_aftergemm_quant_param*/,
    void* /*out_aftergemm_quant_param*/, int16_t query_out_pos, float query_out_scale, int16_t /*query_out_offset*/,
    int16_t key_out_pos, float key_out_scale, int16_t /*key_out_offset*/, int16_t value_out_pos, float value_out_scale,
    int16_t /*value_out_offset*/, int16_t softmax_out_pos, float softmax_out_scale, int16_t /*softmax_out_offset*/,
    int16_t qkv_out_pos, float qkv_out_scale, int16_t /*qkv_out_offset*/, int16_t reserved_pos, float reserved_scale,
    int16_t /*reserved_offset*/, int16_t query_aftergemm_pos, float query_aftergemm_scale,
    int16_t /*query_aftergemm_offset*/, int16_t key_aftergemm_pos, float key_aftergemm_scale,
    int16_t /*key_aftergemm_offset*/, int16_t value_aftergemm_pos, float value_aftergemm_scale,
    int16_t /*value_aftergemm_offset*/, int16_t qk_aftergemm_pos, float qk_aftergemm_scale,
    int16_t /*qk_aftergemm_offset*/, int16_t qkv_aftergemm_pos, float qkv_aftergemm_scale,
    int16_t /*qkv_aftergemm_offset*/, int16_t out_aftergemm_pos, float out_aftergemm_scale,
    int16_t /*out_aftergemm_offset*/) {
  OP_CHECK_MSG(desc != NULL, OVRA_STATUS_BAD_PARAM, kNullDescriptor);
  // The array fixes the slot order: query, key, value, softmax, qkv, reserved, then the six
  // after-GEMM pairs. Slots 3 and 4 match those written by the softmax setter and by v2. The
  // pointer and offset arguments are not stored.
  const SelfAttnQuantPair pairs[12] = {{query_out_pos, query_out_scale},
                                       {key_out_pos, key_out_scale},
                                       {value_out_pos, value_out_scale},
                                       {softmax_out_pos, softmax_out_scale},
                                       {qkv_out_pos, qkv_out_scale},
                                       {reserved_pos, reserved_scale},
                                       {query_aftergemm_pos, query_aftergemm_scale},
                                       {key_aftergemm_pos, key_aftergemm_scale},
                                       {value_aftergemm_pos, value_aftergemm_scale},
                                       {qk_aftergemm_pos, qk_aftergemm_scale},
                                       {qkv_aftergemm_pos, qkv_aftergemm_scale},
                                       {out_aftergemm_pos, out_aftergemm_scale}};
  // All twelve slots are overwritten, replacing the pairs v2 and the softmax setter stored.
  for (int i = 0; i < 12; ++i) desc->quant_pairs[i] = pairs[i];
  return OVRA_STATUS_SUCCESS;
}

ovraStatus_t trelk__ovraSetTransformerSelfAttnSoftmaxOutPosAndScale(ovraTransformerSelfAttnDescriptor_t desc,
                                                                    int softmax_out_pos, float softmax_out_scale) {
  OP_CHECK("ovraSetTransformerSelfAttnSoftmaxOutPosAndScale", desc != NULL);
  // The record holds a 16-bit position: a wider one is refused, never narrowed.
  OP_CHECK("ovraSetTransformerSelfAttnSoftmaxOutPosAndScale",
           softmax_out_pos >= INT16_MIN && softmax_out_pos <= INT16_MAX);
  // Only slot 3 changes. The cast is exact because of the range check above.
  desc->quant_pairs[3] = {static_cast<int16_t>(softmax_out_pos), softmax_out_scale};
  return OVRA_STATUS_SUCCESS;
}

ovraStatus_t trelk__ovraSetTransformerSelfAttnPackModeMaxToken(ovraTransformerSelfAttnDescriptor_t desc,
                                                               int max_seq_len) {
  OP_CHECK("ovraSetTransformerSelfAttnPackModeMaxToken", desc != NULL);
  // No range check is made. In pack mode the encoder's test case records this value as its token
  // count.
  desc->max_seq_len = max_seq_len;
  return OVRA_STATUS_SUCCESS;
}

ovraStatus_t trelk__ovraSetTransformerSelfAttnEncoderKeyValueOutputMode(ovraTransformerSelfAttnDescriptor_t desc,
                                                                        bool use_key_output, bool use_value_output) {
  OP_CHECK("ovraSetTransformerSelfAttnEncoderKeyValueOutputMode", desc != NULL);
  desc->use_key_output = use_key_output;
  desc->use_value_output = use_value_output;
  return OVRA_STATUS_SUCCESS;
}

ovraStatus_t trelk__ovraSetTransformerSelfAttnFactorPosition(ovraTransformerSelfAttnDescriptor_t desc,
                                                             bool after_qk_factor) {
  OP_CHECK_MSG(desc != NULL, OVRA_STATUS_BAD_PARAM, kNullDescriptor);
  // A later full setter resets this to false.
  desc->after_qk_factor = after_qk_factor;
  return OVRA_STATUS_SUCCESS;
}

ovraStatus_t trelk__ovraSetTransformerSelfAttnComputeType(ovraTransformerSelfAttnDescriptor_t desc, bool use_hp_active,
                                                          ovraDataType_t compute_dtype) {
  OP_CHECK_MSG(desc != NULL, OVRA_STATUS_BAD_PARAM, kNullDescriptor);
  desc->use_hp_active = use_hp_active;
  // A later v2 call resets compute_dtype to INVALID.
  desc->compute_dtype = compute_dtype;
  return OVRA_STATUS_SUCCESS;
}

ovraStatus_t trelk__ovraGetTransformerSelfAttnWorkspaceSize(ovraTransformerSelfAttnDescriptor_t desc,
                                                            ovraTensorDescriptor_t input_desc, size_t* size) {
  OP_CHECK_MSG(desc != NULL, OVRA_STATUS_BAD_PARAM,
               "ovraGetTransformerSelfAttnWorkspaceSize: parameter descriptor is null...");
  OP_CHECK("ovraGetTransformerSelfAttnWorkspaceSize", size != NULL);
  OP_CHECK("ovraGetTransformerSelfAttnWorkspaceSize", input_desc != NULL);
  ovraTransformerLayernormResidualStructure_t qkv_structure, output_structure;
  // The stored structure and heads are validated first, and any failure status is returned as is,
  // with *size untouched.
  OVRA_RETURN_IF_FAILED(ovra_extra::self_attn::compositionModes("ovraGetTransformerSelfAttnWorkspaceSize", *desc,
                                                                &qkv_structure, &output_structure, nullptr));
  OVRA_RETURN_IF_FAILED(ovra_extra::self_attn::compositionHeads("ovraGetTransformerSelfAttnWorkspaceSize", *desc));
  const ovra_extra::TensorView in = ovra_extra::readTensor(input_desc);
  // A negative batch counts as 0, which zeroes the intermediate term.
  const uint64_t batch = in.dims[0] > 0 ? static_cast<uint64_t>(in.dims[0]) : 0;
  // Room for five intermediates of up to four bytes per element of a
  // [batch, seq_len, hidden_size] tensor padded to blocks of 64.
  uint64_t intermediates = 0, total = 0;
  // The projection part comes from a separate helper and is added to the intermediates only if it
  // fits and is not negative.
  const ovra_extra::CheckedInt64 projection = getAttnProjWsSize(desc, input_desc);
  // The chain computes 20 * batch * blocks(seq_len) * blocks(hidden_size) * 4096, where 20 is five
  // intermediates of four bytes and 4096 is 64 * 64 elements per block pair. It stops at the first
  // overflow. Example: batch 2, seq_len 100 and hidden 512 give 40 * 2 * 8 * 4096 = 2,621,440
  // bytes plus the projection.
  const bool wraps = __builtin_mul_overflow(20 * batch, blocksOf64(in.dims[1]), &intermediates) ||
                     __builtin_mul_overflow(intermediates, blocksOf64(desc->hidden_size), &intermediates) ||
                     __builtin_mul_overflow(intermediates, uint64_t{4096}, &intermediates) || !projection.fits() ||
                     projection.value() < 0 ||
                     __builtin_add_overflow(intermediates, static_cast<uint64_t>(projection.value()), &total);
  // On overflow or a bad projection, *size is left as it was.
  OP_CHECK_MSG(!wraps, OVRA_STATUS_BAD_PARAM,
               "ovraGetTransformerSelfAttnWorkspaceSize: the workspace size does not fit in 64 bits.");
  *size = total;
  return OVRA_STATUS_SUCCESS;
}
