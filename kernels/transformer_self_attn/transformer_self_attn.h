#ifndef OVRA_EXTRA_KERNELS_TRANSFORMER_SELF_ATTN_TRANSFORMER_SELF_ATTN_H_
#define OVRA_EXTRA_KERNELS_TRANSFORMER_SELF_ATTN_TRANSFORMER_SELF_ATTN_H_
// Self-attention inside the library: the operation descriptor, the per-call
// records of the arch-270/370 encoder, the structure and mask tables, and the
// steps the entry point (transformer_self_attn.cpp) routes through: the
// test-case records, the arch-592 compositions (transformer_self_attn_host_590),
// the arch-372 decoder (..._host_decoder_370) and the arch-270/370 encoder
// sequence (..._host_encoder_370). See docs/internals.md, "Transformer self-attention".
#include <cstddef>
#include <cstdint>
#include <map>

#include "api/api_impl.h"
#include "core/checked_product.h"
#include "core/smart_descriptor.h"
#include "core/transformer_descriptor_traits.h"
#include "kernels/transformer_self_attn/transformer_self_attn_kernels.h"
#include "ovra.h"
#include "ovra_extra.h"
#include "vusk.h"

// Position and scale of one quantised intermediate result: q * 2^position / scale.
struct SelfAttnQuantPair {
  int16_t position;
  float scale;
};

// The operation descriptor: created zero-filled, written only by its setters
// (and, once, by the encoder checks: an INVALID compute type takes the input's).
struct ovraTransformerSelfAttnStruct {
  ovraDataType_t compute_dtype;
  ovraTransformerLayernormResidualStructure_t layernorm_res_mode;
  ovraTransformerLayernormMode_t layernorm_mode;  // derived from layernorm_res_mode
  ovraTransformerSelfAttnMaskMode_t mask_mode;
  // 0 query_out, 1 key_out, 2 value_out, 3 softmax_out, 4 qkv_out, 5 unused,
  // 6 query_aftergemm, 7 key_aftergemm, 8 value_aftergemm, 9 qk_aftergemm,
  // 10 qkv_aftergemm, 11 out_aftergemm.
  SelfAttnQuantPair quant_pairs[12];
  float query_factor;
  float layernorm_eps;
  int32_t head_num;
  int32_t head_size_qk;
  int32_t head_size_v;
  int32_t hidden_size;
  int32_t max_seq_len;  // longest packed sequence (pack mode)
  bool online_quant[3];
  bool use_residual;                    // derived
  bool pre_layernorm_outside_residual;  // derived
  bool use_bias;
  bool use_key_output;
  bool use_value_output;
  bool use_hp_active;
  bool local_input_quant;
  bool residual_input_quant;
  bool use_quantify_scale;
  bool use_quantify_offset;
  bool use_query_aftergemm_quant;
  bool use_key_aftergemm_quant;
  bool use_value_aftergemm_quant;
  bool use_qk_aftergemm_quant;
  bool use_qkv_aftergemm_quant;
  bool use_out_aftergemm_quant;
  bool quant_per_tensor;
  bool after_qk_factor;
};

// Private descriptors of the compositions (create and destroy through the
// implementations, so no nested call reaches a profiler). The projection and
// attention descriptors' traits come from core/transformer_descriptor_traits.h; their quantise
// descriptors' stand here under the same kind of guard.
#ifndef OVRA_DESCRIPTOR_TRAITS_ovraTransformerAttnProjQuantizeStruct_DEFINED
#define OVRA_DESCRIPTOR_TRAITS_ovraTransformerAttnProjQuantizeStruct_DEFINED
OVRA_DESCRIPTOR_TRAITS(ovraTransformerAttnProjQuantizeStruct*, trelk__ovraCreateTransformerAttnProjQuantifyDescriptor,
                       trelk__ovraDestroyTransformerAttnProjQuantifyDescriptor)
#endif
#ifndef OVRA_DESCRIPTOR_TRAITS_ovraTransformerAttentionQuantizeStruct_DEFINED
#define OVRA_DESCRIPTOR_TRAITS_ovraTransformerAttentionQuantizeStruct_DEFINED
OVRA_DESCRIPTOR_TRAITS(ovraTransformerAttentionQuantizeStruct*, trelk__ovraCreateTransformerAttentionQuantizeDescriptor,
                       trelk__ovraDestroyTransformerAttentionQuantizeDescriptor)
#endif

// One tensor of an encoder call as the arch-270/370 checks read it.
struct selfAttnTensorInfo {
  int32_t tensor_layout;
  int32_t tensor_type;
  int32_t tensor_dim[8];
  int32_t tensor_dims;
};

// The fifteen tensors of an encoder call, in this fixed order; an entry is
// filled only when its tensor is in use (its tensor_dim is cleared first).
struct selfAttnTensorParams {
  selfAttnTensorInfo input_tensor;
  selfAttnTensorInfo qweight_tensor;
  selfAttnTensorInfo kweight_tensor;
  selfAttnTensorInfo vweight_tensor;
  selfAttnTensorInfo oweight_tensor;
  selfAttnTensorInfo value_output_tensor;
  selfAttnTensorInfo output_tensor;
  selfAttnTensorInfo qbias_tensor;
  selfAttnTensorInfo kbias_tensor;
  selfAttnTensorInfo vbias_tensor;
  selfAttnTensorInfo obias_tensor;
  selfAttnTensorInfo lnbias_tensor;
  selfAttnTensorInfo lnscale_tensor;
  selfAttnTensorInfo mask_tensor;
  selfAttnTensorInfo valid_token_tensor;
};

namespace ovra_extra {
namespace self_attn {

constexpr int OVRA_QDX270 = 270;
constexpr int OVRA_QDX370 = 372;
constexpr int OVRA_QDX500 = 592;
constexpr int OVRA_7R = 520;

// Structures of the two projections by the layer's structure (keys 0 to 7):
// a pre-layernorm layer normalises in the QKV projection, a post-layernorm
// layer in the output projection; the output projection adds the residual.
extern const std::map<ovraTransformerLayernormResidualStructure_t, ovraTransformerLayernormResidualStructure_t>
    kAttnProjInputStructureMap;
extern const std::map<ovraTransformerLayernormResidualStructure_t, ovraTransformerLayernormResidualStructure_t>
    kAttnProjOutputStructureMap;
// Attention mask mode of each self-attention mask mode (0 to 5).
extern const std::map<ovraTransformerSelfAttnMaskMode_t, ovraAttentionMaskMode_t> kSelfAttnMaskModeMap;

// The structures of the two projections of a layer structure; false, with
// nothing written, for a value outside the tables (0 to 7).
bool projectionStructures(int layernorm_res_mode, ovraTransformerLayernormResidualStructure_t* qkv_structure,
                          ovraTransformerLayernormResidualStructure_t* output_structure);

// The descriptor's modes as the compositions pass them on. A
// layernorm_res_mode outside 0 to 7, or (mask not NULL) a mask_mode outside
// 0 to 5, logs "<api> check failed: ..." and returns BAD_PARAM; the lookup
// never throws. The setters store mask_mode unchecked, and a descriptor may
// be written by other means, so any value can reach here.
ovraStatus_t compositionModes(const char* api, const ovraTransformerSelfAttnStruct& d,
                              ovraTransformerLayernormResidualStructure_t* qkv_structure,
                              ovraTransformerLayernormResidualStructure_t* output_structure,
                              ovraAttentionMaskMode_t* mask);

// The heads as the compositions and the workspace query describe them:
// tensors with head_num and head_size_qk as dimensions and a width of
// head_num * head_size_qk, all in int. A head count or size that is not
// positive, or a width past int, logs "<api> check failed: ..." and returns
// BAD_PARAM (the setters store the shape unchecked).
ovraStatus_t compositionHeads(const char* api, const ovraTransformerSelfAttnStruct& d);

// The larger attention-projection workspace of the QKV and output projections
// (0 for a layernorm_res_mode without structures), by the projection query's
// rule without its lines: a size past 64 bits does not fit.
CheckedInt64 getAttnProjWsSize(ovraTransformerSelfAttnStruct* desc, ovraTensorDescriptor_t input_desc);

// Arch-592 compositions (attention projection, transformer attention,
// attention projection), also the retry of a failed arch-372 attempt.
ovraStatus_t encoderAttn_590(ovraHandle_t handle, ovraTransformerSelfAttnStruct* self_attn_desc,
                             ovraTensorDescriptor_t desc_input, const void* input, ovraTensorDescriptor_t desc_qweight,
                             const void* qweight, ovraTensorDescriptor_t desc_kweight, const void* kweight,
                             ovraTensorDescriptor_t desc_vweight, const void* vweight,
                             ovraTensorDescriptor_t desc_qbias, const void* qbias, ovraTensorDescriptor_t desc_kbias,
                             const void* kbias, ovraTensorDescriptor_t desc_vbias, const void* vbias,
                             ovraTensorDescriptor_t desc_woweight, const void* woweight,
                             ovraTensorDescriptor_t desc_wobias, const void* wobias, ovraTensorDescriptor_t desc_mask,
                             const void* mask, ovraTensorDescriptor_t desc_valid_token, const void* valid_token,
                             ovraTensorDescriptor_t desc_norm_scale, const void* norm_scale,
                             ovraTensorDescriptor_t desc_norm_bias, const void* norm_bias, void* workspace,
                             size_t workspace_size, ovraTensorDescriptor_t desc_value_output, const void* value_output,
                             ovraTensorDescriptor_t desc_output, void* output);

ovraStatus_t decoderAttention_590(
    ovraHandle_t handle, ovraTransformerSelfAttnStruct* self_attn_desc, ovraTensorDescriptor_t desc_input,
    const void* input, ovraTensorDescriptor_t desc_qweight, const void* qweight, ovraTensorDescriptor_t desc_kweight,
    const void* kweight, ovraTensorDescriptor_t desc_vweight, const void* vweight, ovraTensorDescriptor_t desc_qbias,
    const void* qbias, ovraTensorDescriptor_t desc_kbias, const void* kbias, ovraTensorDescriptor_t desc_vbias,
    const void* vbias, ovraTensorDescriptor_t desc_woweight, const void* woweight, ovraTensorDescriptor_t desc_wobias,
    const void* wobias, ovraTensorDescriptor_t desc_mask, const void* mask, ovraTensorDescriptor_t desc_norm_scale,
    const void* norm_scale, ovraTensorDescriptor_t desc_norm_bias, const void* norm_bias,
    ovraTensorDescriptor_t desc_curr_idx, void* curr_idx, ovraTensorDescriptor_t desc_key_cache, void* key_cache,
    ovraTensorDescriptor_t desc_value_cache, void* value_cache, ovraTensorDescriptor_t desc_best_beams_cache,
    void* best_beams_cache, void* workspace, size_t workspace_size, ovraTensorDescriptor_t desc_output, void* output);

// The arch-372 decoder: checks, launch policy, one kernel launch.
ovraStatus_t decoderAttention_370(
    ovraHandle_t handle, ovraTransformerSelfAttnStruct* self_attn_desc, ovraTensorDescriptor_t desc_input,
    const void* input, ovraTensorDescriptor_t desc_qweight, const void* qweight, ovraTensorDescriptor_t desc_kweight,
    const void* kweight, ovraTensorDescriptor_t desc_vweight, const void* vweight, ovraTensorDescriptor_t desc_qbias,
    const void* qbias, ovraTensorDescriptor_t desc_kbias, const void* kbias, ovraTensorDescriptor_t desc_vbias,
    const void* vbias, ovraTensorDescriptor_t desc_woweight, const void* woweight, ovraTensorDescriptor_t desc_wobias,
    const void* wobias, ovraTensorDescriptor_t desc_norm_scale, const void* norm_scale,
    ovraTensorDescriptor_t desc_norm_bias, const void* norm_bias, ovraTensorDescriptor_t desc_curr_idx,
    const void* curr_idx, ovraTensorDescriptor_t desc_key_cache, void* key_cache,
    ovraTensorDescriptor_t desc_value_cache, void* value_cache, ovraTensorDescriptor_t desc_best_beams_cache,
    void* best_beams_cache, ovraTensorDescriptor_t desc_output, void* output);

// ---- arch-270/370 encoder sequence ---------------------------------------------------------------

ovraStatus_t encoderAttnCheck_370(
    ovraHandle_t handle, selfAttnTensorParams* tensor_params, ovraTransformerSelfAttnStruct* self_attn_desc,
    ovraTensorDescriptor_t desc_input, const void* input, ovraTensorDescriptor_t desc_qweight, const void* qweight,
    ovraTensorDescriptor_t desc_kweight, const void* kweight, ovraTensorDescriptor_t desc_vweight, const void* vweight,
    ovraTensorDescriptor_t desc_qbias, const void* qbias, ovraTensorDescriptor_t desc_kbias, const void* kbias,
    ovraTensorDescriptor_t desc_vbias, const void* vbias, ovraTensorDescriptor_t desc_woweight, const void* woweight,
    ovraTensorDescriptor_t desc_wobias, const void* wobias, ovraTensorDescriptor_t desc_mask, const void* mask_vec,
    ovraTensorDescriptor_t desc_valid_token, const void* valid_token, ovraTensorDescriptor_t desc_norm_scale,
    const void* norm_scale, ovraTensorDescriptor_t desc_norm_bias, const void* norm_bias, void* workspace,
    size_t workspace_size, ovraTensorDescriptor_t desc_value_output, const void* value_output,
    ovraTensorDescriptor_t desc_output, void* output, int* checked_mask_mode, int* checked_layernorm_mode);

ovraStatus_t encoderAttnMaskCheck_370(int* checked_mask_mode, selfAttnTensorParams* tensor_params,
                                      ovraTransformerSelfAttnMaskMode_t mask_mode, ovraTensorDescriptor_t desc_mask,
                                      const void* mask_vec, ovraTensorDescriptor_t desc_valid_token,
                                      const void* valid_token);

// Fills the quantisation record from the five tensors' positions and scales
// and the descriptor (zero-filled first; six requantisation factors).
void fillSelfAttnQuantParam(selfAttnQuantParam* q, const ovraTransformerSelfAttnStruct* desc,
                            ovraTensorDescriptor_t desc_input, ovraTensorDescriptor_t desc_qweight,
                            ovraTensorDescriptor_t desc_kweight, ovraTensorDescriptor_t desc_vweight,
                            ovraTensorDescriptor_t desc_woweight);

ovraStatus_t policyFuncEncoderAttn(ovraHandle_t handle, const selfAttnTensorParams& tensor_params,
                                   const ovraTransformerSelfAttnStruct* self_attn_desc, vuskDim3_t* k_dim,
                                   vuskFunctionType_t* k_type);

ovraStatus_t encoderAttnLaunch_370(ovraHandle_t handle, const selfAttnTensorParams* tensor_params,
                                   const selfAttnQuantParam* quant, ovraTransformerSelfAttnStruct* self_attn_desc,
                                   ovraTensorDescriptor_t desc_input, const void* input, const void* qweight,
                                   const void* kweight, const void* vweight, const void* qbias, const void* kbias,
                                   const void* vbias, const void* woweight, const void* wobias, const void* mask_vec,
                                   const void* valid_token, const void* norm_scale, const void* norm_bias,
                                   void* workspace, size_t workspace_size, int checked_mask_mode,
                                   int checked_layernorm_mode, void* output, void* value_output,
                                   vuskFunctionType_t k_type, uint32_t k_dim_x, uint32_t k_dim_y, uint32_t k_dim_z,
                                   vuskQueue_t queue);

ovraStatus_t encoderAttnLaunchInt_370(const selfAttnTensorParams& tensor_params, const selfAttnQuantParam& quant,
                                      const ovraTransformerSelfAttnStruct* self_attn_desc, const void* input,
                                      const void* qweight, const void* kweight, const void* vweight, const void* qbias,
                                      const void* kbias, const void* vbias, const void* woweight, const void* wobias,
                                      const void* mask_vec, const void* norm_scale, const void* norm_bias,
                                      void* workspace, int checked_mask_mode, int checked_layernorm_mode, void* output,
                                      vuskFunctionType_t k_type, uint32_t k_dim_x, uint32_t k_dim_y, uint32_t k_dim_z,
                                      vuskQueue_t queue);

ovraStatus_t encoderAttnLaunchFloat_370(const selfAttnTensorParams& tensor_params, const selfAttnQuantParam& quant,
                                        const ovraTransformerSelfAttnStruct* self_attn_desc, const void* input,
                                        const void* qweight, const void* kweight, const void* vweight,
                                        const void* qbias, const void* kbias, const void* vbias, const void* woweight,
                                        const void* wobias, const void* mask_vec, const void* valid_token,
                                        const void* norm_scale, const void* norm_bias, void* workspace,
                                        size_t workspace_size, int checked_mask_mode, int checked_layernorm_mode,
                                        bool use_value_output, void* output, void* value_output,
                                        vuskFunctionType_t k_type, uint32_t k_dim_x, uint32_t k_dim_y, uint32_t k_dim_z,
                                        vuskQueue_t queue);

// ---- test-case records (transformer_self_attn_gen_case.cpp) ----------------------------------------

}  // namespace self_attn
}  // namespace ovra_extra

namespace ovra_extra {
namespace gen_case {
class GenCaseScope;
}
}  // namespace ovra_extra

namespace ovra_extra {
namespace self_attn {

// The decoder's case ("transformer_decoder_self_attn") into the open scope.
void genCaseDecoder(gen_case::GenCaseScope& rec, ovraHandle_t handle, const ovraTransformerSelfAttnStruct* desc,
                    ovraTensorDescriptor_t desc_input, const void* input, ovraTensorDescriptor_t desc_qweight,
                    const void* qweight, ovraTensorDescriptor_t desc_kweight, const void* kweight,
                    ovraTensorDescriptor_t desc_vweight, const void* vweight, ovraTensorDescriptor_t desc_qbias,
                    const void* qbias, ovraTensorDescriptor_t desc_kbias, const void* kbias,
                    ovraTensorDescriptor_t desc_vbias, const void* vbias, ovraTensorDescriptor_t desc_woweight,
                    const void* woweight, ovraTensorDescriptor_t desc_wobias, const void* wobias,
                    ovraTensorDescriptor_t desc_norm_scale, const void* norm_scale,
                    ovraTensorDescriptor_t desc_norm_bias, const void* norm_bias, ovraTensorDescriptor_t desc_curr_idx,
                    const void* curr_idx, ovraTensorDescriptor_t desc_key_cache, const void* key_cache,
                    ovraTensorDescriptor_t desc_value_cache, const void* value_cache,
                    ovraTensorDescriptor_t desc_best_beams_cache, const void* best_beams_cache,
                    ovraTensorDescriptor_t desc_output, const void* output);

// The encoder's case ("transformer_self_attn") into the open scope.
void genCaseEncoder(gen_case::GenCaseScope& rec, ovraHandle_t handle, const ovraTransformerSelfAttnStruct* desc,
                    ovraTensorDescriptor_t desc_input, const void* input, ovraTensorDescriptor_t desc_qweight,
                    const void* qweight, ovraTensorDescriptor_t desc_kweight, const void* kweight,
                    ovraTensorDescriptor_t desc_vweight, const void* vweight, ovraTensorDescriptor_t desc_qbias,
                    const void* qbias, ovraTensorDescriptor_t desc_kbias, const void* kbias,
                    ovraTensorDescriptor_t desc_vbias, const void* vbias, ovraTensorDescriptor_t desc_woweight,
                    const void* woweight, ovraTensorDescriptor_t desc_wobias, const void* wobias,
                    ovraTensorDescriptor_t desc_mask, const void* mask_vec, ovraTensorDescriptor_t desc_valid_token,
                    const void* valid_token, ovraTensorDescriptor_t desc_norm_scale, const void* norm_scale,
                    ovraTensorDescriptor_t desc_norm_bias, const void* norm_bias, ovraTensorDescriptor_t desc_output,
                    const void* output, ovraTensorDescriptor_t desc_value_output, const void* value_output);

}  // namespace self_attn
}  // namespace ovra_extra

#endif  // OVRA_EXTRA_KERNELS_TRANSFORMER_SELF_ATTN_TRANSFORMER_SELF_ATTN_H_
