#ifndef OVRA_EXTRA_KERNELS_TRANSFORMER_ENC_DEC_ATTN_TRANSFORMER_ENC_DEC_ATTN_KERNELS_H_
#define OVRA_EXTRA_KERNELS_TRANSFORMER_ENC_DEC_ATTN_TRANSFORMER_ENC_DEC_ATTN_KERNELS_H_
// The cached kernels of encoder-decoder attention: one fused launch computes
// the whole cross-attention layer against the encoder's key and value caches
// (docs/kernels.md, "Encoder-decoder attention"). The host launch stubs are
// defined with their device code, one device unit per family:
// transformer_enc_dec_attn_cached_{u1,u8,h4}_device.cpp. Platform headers only.
#include "core/launch_stub.h"
#include "ovra.h"
#include "ovra_extra/transformer_types.h"

// The 27 parameters every instance takes, in order.
#define OVRA_ENC_DEC_ATTN_CACHED_PARAMS                                                                              \
  (void* enc_dec_attn_out, void* input_tensor, void* enc_output_key, void* enc_output_value, void* attr_kernel_query, \
   void* attout_kernel, void* attr_bias_query, void* attout_bias, int query_filter_position,                         \
   int attout_filter_position, float query_filter_scale, float attout_filter_scale, void* enc_output_mask,           \
   void* layernorm_scale, void* layernorm_bias, void* reserved, int batch_size, int dec_seq_len, int head_num,       \
   int max_seq_len, int head_size_qk, int hidden_size, ovraDataType_t data_type, ovraDataType_t weight_type,         \
   ovraDataType_t enc_output_key_dtype, ovraTransformerLayernormResidualStructure_t ln_res_mode, float query_factor)
#define OVRA_ENC_DEC_ATTN_CACHED_ARGS                                                                               \
  enc_dec_attn_out, input_tensor, enc_output_key, enc_output_value, attr_kernel_query, attout_kernel,               \
      attr_bias_query, attout_bias, query_filter_position, attout_filter_position, query_filter_scale,              \
      attout_filter_scale, enc_output_mask, layernorm_scale, layernorm_bias, reserved, batch_size, dec_seq_len,     \
      head_num, max_seq_len, head_size_qk, hidden_size, data_type, weight_type, enc_output_key_dtype, ln_res_mode, \
      query_factor

// Single-cluster kernel (Union1, arch 372): half data and filters.
void qdxTransformerEncDecAttnCachedU1 OVRA_ENC_DEC_ATTN_CACHED_PARAMS;

// Four-cluster kernels (Union4). Template arguments: data and cache type,
// filter type, compute type; instances <half, half, float> and
// <float, float, float>. U8 serves head size 64, H4 the other head sizes.
template <typename T, typename Tw, typename Tc>
void qdxTransformerEncDecAttnCachedU8 OVRA_ENC_DEC_ATTN_CACHED_PARAMS;
template <typename T, typename Tw, typename Tc>
void qdxTransformerEncDecAttnCachedH4 OVRA_ENC_DEC_ATTN_CACHED_PARAMS;

#endif  // OVRA_EXTRA_KERNELS_TRANSFORMER_ENC_DEC_ATTN_TRANSFORMER_ENC_DEC_ATTN_KERNELS_H_
