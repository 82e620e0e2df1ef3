/*
 * Declares the three attention-projection kernel templates, each on compute types Ti, Tw and Tc.
 * Each kernel has a PARAMS macro that gives its signature and an ARGS macro that names the same
 * parameters in the same order, so that a stub can forward its arguments by position. The function
 * types in ovra_extra::attn_proj are built from the same PARAMS macros, so they always match the
 * templates. Adding or moving a parameter means editing both the PARAMS and the ARGS macro of that
 * kernel.
 */
#ifndef OVRA_EXTRA_KERNELS_TRANSFORMER_ATTN_PROJ_FUSE_GEMM_ATTN_PROJ_GEMM_KERNELS_H_
#define OVRA_EXTRA_KERNELS_TRANSFORMER_ATTN_PROJ_FUSE_GEMM_ATTN_PROJ_GEMM_KERNELS_H_
// The fused-GEMM kernels of attention projection (what they compute:
// docs/kernels.md, "Attention projection"): the throughput kernel (one
// projection per launch, tile from GemmLgKernelPolicy), the latency kernel
// (every present projection in one launch, tile from GemmLtPolicy) and the
// latency kernel for shapes that fit on chip. Stubs are defined with their
// device code in the *_device.cpp files of this folder.
#include "core/launch_stub.h"
#include "core/fuse_gemm_types.h"
#include "kernels/transformer_attn_proj/transformer_attn_proj_types.h"

// 29 parameters. Ti, Tw, Tc: input (and output), filter and compute types.
#define OVRA_ATTN_PROJ_GEMM_LG_PARAMS                                                                                \
  (const void* input, const void* filter, const void* bias, const void* residual, const void* filter_dev_position,   \
   const void* filter_dev_scale, const void* valid_token, void* output, int batch_size, int seq_len, int input_size, \
   int hidden_size, int head_num, int head_size, bool has_bias, bool has_residual, bool trans_out, float alpha,      \
   float beta, int filter_position, float filter_scale, bool per_channel, bool int4, bool is_pack_mode,              \
   bool allow_tf32, float act_coef, ovraActivationMode_t act_mode, int act_preference, TileInfo tile)
// Forwards by position, so the names must follow OVRA_ATTN_PROJ_GEMM_LG_PARAMS exactly. Swapping
// two parameters of the same type, such as alpha and beta or has_bias and has_residual, still
// compiles but passes the wrong values.
#define OVRA_ATTN_PROJ_GEMM_LG_ARGS                                                                                  \
  input, filter, bias, residual, filter_dev_position, filter_dev_scale, valid_token, output, batch_size, seq_len,    \
      input_size, hidden_size, head_num, head_size, has_bias, has_residual, trans_out, alpha, beta, filter_position, \
      filter_scale, per_channel, int4, is_pack_mode, allow_tf32, act_coef, act_mode, act_preference, tile
// Because GemmLgKernel is built from the same macro, a pointer to any instantiation converts to
// GemmLgKernel* without a cast.
template <typename Ti, typename Tw, typename Tc>
void QDXAttnProjGemmLg OVRA_ATTN_PROJ_GEMM_LG_PARAMS;

// 27 parameters. A projection is present when its filter is not NULL.
#define OVRA_ATTN_PROJ_GEMM_LT_PARAMS                                                                             \
  (const void* input, const void* layernorm_scale, const void* layernorm_bias, const void* q_filter,              \
   const void* k_filter, const void* v_filter, const void* q_bias, const void* k_bias, const void* v_bias,        \
   const void* residual, void* q_out, void* k_out, void* v_out, void* layernorm_out, int batch_size, int seq_len, \
   int input_size, int hidden_size, ovraTransformerLayernormResidualStructure_t layernorm_residual_mode,          \
   ovraTransformerNormType_t ln_type, bool has_bias, bool store_layernorm_result, float alpha, float beta,        \
   float layernorm_eps, QuantParams quant, TileInfoLt tile)
// Unlike the throughput kernel, this one takes quantisation as a single QuantParams record and its
// tile as TileInfoLt.
#define OVRA_ATTN_PROJ_GEMM_LT_ARGS                                                                                \
  input, layernorm_scale, layernorm_bias, q_filter, k_filter, v_filter, q_bias, k_bias, v_bias, residual, q_out,   \
      k_out, v_out, layernorm_out, batch_size, seq_len, input_size, hidden_size, layernorm_residual_mode, ln_type, \
      has_bias, store_layernorm_result, alpha, beta, layernorm_eps, quant, tile
// q_out, k_out and v_out pair with q_filter, k_filter and v_filter. The layernorm result goes to
// layernorm_out only when store_layernorm_result asks for it.
template <typename Ti, typename Tw, typename Tc>
void QDXAttnProjGemmLt OVRA_ATTN_PROJ_GEMM_LT_PARAMS;

// 32 parameters (bias before scale).
#define OVRA_ATTN_PROJ_FASTER_LT_PARAMS                                                                              \
  (const void* input, const void* residual, const void* q_filter, const void* k_filter, const void* v_filter,        \
   const void* q_bias, const void* k_bias, const void* v_bias, const void* layernorm_bias,                           \
   const void* layernorm_scale, void* q_out, void* k_out, void* v_out, void* layernorm_out, int batch_size,          \
   int seq_len, int input_size, int head_num, int head_size, int hidden_size, float alpha, float beta,               \
   float layernorm_eps, bool q_has_value, bool k_has_value, bool v_has_value, bool has_bias,                         \
   ovraTransformerLayernormResidualStructure_t layernorm_residual_mode, bool store_layernorm_result, bool row_split, \
   ovraTransformerNormType_t ln_type, ovraTransformerAttnProjQuantizeStruct quant)
// Here q_has_value, k_has_value and v_has_value flag which projections are present, where the
// GemmLt kernel tests for null filters instead. Its layernorm pair also runs bias then scale, the
// reverse of GemmLt, and both are const void*, so a call copied between the two still compiles
// with the pair swapped.
#define OVRA_ATTN_PROJ_FASTER_LT_ARGS                                                                                  \
  input, residual, q_filter, k_filter, v_filter, q_bias, k_bias, v_bias, layernorm_bias, layernorm_scale, q_out,       \
      k_out, v_out, layernorm_out, batch_size, seq_len, input_size, head_num, head_size, hidden_size, alpha, beta,     \
      layernorm_eps, q_has_value, k_has_value, v_has_value, has_bias, layernorm_residual_mode, store_layernorm_result, \
      row_split, ln_type, quant
// The filter, bias and output pointers are untyped, so Ti, Tw and Tc decide how the kernel reads
// them. A caller must pick the instantiation that matches the buffers.
template <typename Ti, typename Tw, typename Tc>
void QDXAttnProjMainFasterLt OVRA_ATTN_PROJ_FASTER_LT_PARAMS;

namespace ovra_extra {
namespace attn_proj {

using GemmLgKernel = void OVRA_ATTN_PROJ_GEMM_LG_PARAMS;
using GemmLtKernel = void OVRA_ATTN_PROJ_GEMM_LT_PARAMS;
using FasterLtKernel = void OVRA_ATTN_PROJ_FASTER_LT_PARAMS;

}  // namespace attn_proj
}  // namespace ovra_extra

#endif  // OVRA_EXTRA_KERNELS_TRANSFORMER_ATTN_PROJ_FUSE_GEMM_ATTN_PROJ_GEMM_KERNELS_H_
