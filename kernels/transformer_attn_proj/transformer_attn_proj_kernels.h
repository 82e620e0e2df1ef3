#ifndef OVRA_EXTRA_KERNELS_TRANSFORMER_ATTN_PROJ_TRANSFORMER_ATTN_PROJ_KERNELS_H_
#define OVRA_EXTRA_KERNELS_TRANSFORMER_ATTN_PROJ_TRANSFORMER_ATTN_PROJ_KERNELS_H_
// The attention-projection main kernels and the post-layernorm kernel (what
// they compute: docs/kernels.md, "Attention projection"). Host launch stubs
// are defined with their device code in transformer_attn_proj_device.cpp;
// the host launches them through kAttnProjMainKernels and
// kPostLayerNormKernels (transformer_attn_proj.h).
#include "core/launch_stub.h"
#include "kernels/transformer_attn_proj/transformer_attn_proj_types.h"

// The 40 parameters of the three main families, in order (bias before scale).
#define OVRA_ATTN_PROJ_MAIN_PARAMS                                                                                     \
  (const void* input, const void* residual, const void* q_filter, const void* k_filter, const void* v_filter,          \
   const void* q_bias, const void* k_bias, const void* v_bias, const void* valid_token, const void* layernorm_bias,    \
   const void* layernorm_scale, void* q_out, void* k_out, void* v_out, void* layernorm_out, void* workspace,           \
   int batch_size, int seq_len, int input_size, int head_num, int head_size, int hidden_size, float alpha, float beta, \
   float layernorm_eps, bool is_pack_mode, bool trans_out, bool q_has_value, bool k_has_value, bool v_has_value,       \
   bool has_bias, ovraTransformerLayernormResidualStructure_t layernorm_residual_mode, bool store_layernorm_result,    \
   bool throughput, bool allow_tf32, ovraDataType_t layernorm_out_dtype, ovraDataType_t residual_dtype,                \
   ovraTransformerNormType_t ln_type, ovraTransformerAttnProjQuantizeStruct quant, TileAttnProj tile)
#define OVRA_ATTN_PROJ_MAIN_ARGS                                                                                       \
  input, residual, q_filter, k_filter, v_filter, q_bias, k_bias, v_bias, valid_token, layernorm_bias, layernorm_scale, \
      q_out, k_out, v_out, layernorm_out, workspace, batch_size, seq_len, input_size, head_num, head_size,             \
      hidden_size, alpha, beta, layernorm_eps, is_pack_mode, trans_out, q_has_value, k_has_value, v_has_value,         \
      has_bias, layernorm_residual_mode, store_layernorm_result, throughput, allow_tf32, layernorm_out_dtype,          \
      residual_dtype, ln_type, quant, tile

// Type parameters: input, weight, compute (math_pre), a fourth (float in
// every instance), output. The 13 instances of each family are the columns
// of kAttnProjMainKernels.
template <typename Ti, typename Tw, typename Tc, typename Tf, typename To>
void QDXAttnProjMainFastLt OVRA_ATTN_PROJ_MAIN_PARAMS;
template <typename Ti, typename Tw, typename Tc, typename Tf, typename To>
void QDXAttnProjMainFast OVRA_ATTN_PROJ_MAIN_PARAMS;
template <typename Ti, typename Tw, typename Tc, typename Tf, typename To>
void QDXAttnProjMain OVRA_ATTN_PROJ_MAIN_PARAMS;

// The 13 parameters of the post-layernorm kernel; input and output are the
// same projection output (normalised in place).
#define OVRA_ATTN_PROJ_POST_LN_PARAMS                                                                               \
  (const void* input, const void* residual, const void* layernorm_bias, const void* layernorm_scale, void* output,  \
   int rows, int hidden_size, float layernorm_eps, float beta, bool ln_has_residual, ovraDataType_t residual_dtype, \
   ovraTransformerNormType_t ln_type, ovraTransformerAttnProjQuantizeStruct quant)
#define OVRA_ATTN_PROJ_POST_LN_ARGS                                                                                  \
  input, residual, layernorm_bias, layernorm_scale, output, rows, hidden_size, layernorm_eps, beta, ln_has_residual, \
      residual_dtype, ln_type, quant

// T: element type of the normalised tensor; Tc: compute type. Instances
// <float, float>, <half, float>, <half, half>.
template <typename T, typename Tc>
void QDXPostLayerNorm OVRA_ATTN_PROJ_POST_LN_PARAMS;

namespace ovra_extra {
namespace attn_proj {

using MainKernel = void OVRA_ATTN_PROJ_MAIN_PARAMS;
using PostLayerNormKernel = void OVRA_ATTN_PROJ_POST_LN_PARAMS;

}  // namespace attn_proj
}  // namespace ovra_extra

#endif  // OVRA_EXTRA_KERNELS_TRANSFORMER_ATTN_PROJ_TRANSFORMER_ATTN_PROJ_KERNELS_H_
