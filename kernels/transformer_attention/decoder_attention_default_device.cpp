// Device image decoder_attention_default: QDXUnionxDecoderAttn, one decoding
// step of transformer attention against the key/value caches. What it
// computes: docs/kernels.md, "Transformer attention".
#pragma GCC optimize("tree-vectorize", "vect-cost-model=dynamic", "no-trapping-math")

#include "core/device/attention.h"
#include "kernels/transformer_attention/transformer_attention_kernels.h"

namespace {

// The activation preference names the instance; the emulated step computes
// in float either way.
template <typename T, typename Tc, ovraActivationPreference_t AP>
int decoderDevice OVRA_DECODER_ATTN_PARAMS {
  (void)output_qk;
  (void)workspace;
  (void)seq_q;
  (void)q_seq_stride;
  (void)q_hs_stride;
  (void)is_ntbc_or_gqa;
  (void)is_kvcache_quant;
  using Kernel = attention_device::DecoderKernel<T, Tc>;
  typename Kernel::Args a{output,
                          query,
                          key,
                          value,
                          key_cache,
                          value_cache,
                          position_embedding_bias,
                          curr_idx,
                          token_offset,
                          batch,
                          max_decode_len,
                          pe_seq_len,
                          pe_seq_len_k,
                          rotary_embedding_dim,
                          head_num_q,
                          head_num_kv,
                          head_size,
                          q_bs_stride,
                          k_bs_stride,
                          q_head_stride,
                          query_factor,
                          is_mul_factor_after_qk,
                          ngroup,
                          beam,
                          best_beams_cache,
                          curr_idx_per_batch,
                          token_offset_per_batch,
                          std::is_same<Tc, signed char>::value,
                          static_cast<int>(position_embedding_type),
                          static_cast<const int32_t*>(k_cache_position),
                          static_cast<const int32_t*>(v_cache_position),
                          static_cast<const float*>(k_cache_scale),
                          static_cast<const float*>(v_cache_scale)};
  return Kernel(a).run();
}

}  // namespace

// Each KERNELS row makes two instances of this stub over six T/Tc pairs, twelve in all: one for
// FAST and one for HIGH_PRECISION, written as 0 and 1 in the symbol. The bfloat16 rows shift the
// DEC_ARGS substitutions up by one. decoderDevice drops output_qk, workspace, seq_q, q_seq_stride,
// q_hs_stride, is_ntbc_or_gqa and is_kvcache_quant. The int8 cache path is chosen instead by
// whether Tc is signed char. The position-embedding type is passed as an int, and the cache
// position and scale pointers are cast to int32 and float arrays before DecoderKernel runs.
template <typename T, typename Tc, ovraActivationPreference_t AP>
OVRA_KERNEL_STUB_TEMPLATE(QDXUnionxDecoderAttn, (T, Tc, AP), OVRA_DECODER_ATTN_PARAMS, OVRA_DECODER_ATTN_ARGS)

// Parameter list; A..D are the substitution numbers (one higher for bfloat16).
#define DEC_ARGS(A, B, C, D)                                                                             \
  "EEvPT_S" #A "_S" #A "_PT0_S" #B "_S" #B "_S" #B "_S" #A "_PvPiS" #C "_iiiiiiiiiiiiiifbiiPabbbb"        \
  "47ovraTransformerAttentionPositionEmbeddingType_tS" #D "_S" #D "_S" #D "_S" #D "_"
#define DEC_KERNEL(K, CODE, ARGS, T, Tc, AP, APV)                                                              \
  K("_Z20QDXUnionxDecoderAttnI" CODE "L26ovraActivationPreference_t" #APV ARGS,                             \
    (QDXUnionxDecoderAttn<T, Tc, AP>), (decoderDevice<T, Tc, AP>), 1, 7, 8, 10, 29, 35, 36, 37, 38)
#define DEC_PAIR(K, CODE, ARGS, T, Tc)                                 \
  DEC_KERNEL(K, CODE, ARGS, T, Tc, OVRA_ACTIVATION_FAST, 0)            \
  DEC_KERNEL(K, CODE, ARGS, T, Tc, OVRA_ACTIVATION_HIGH_PRECISION, 1)
#define KERNELS(K)                                                                    \
  DEC_PAIR(K, "ff", DEC_ARGS(2, 4, 6, 5), float, float)                               \
  DEC_PAIR(K, "fa", DEC_ARGS(2, 4, 6, 5), float, signed char)                         \
  DEC_PAIR(K, "DhDh", DEC_ARGS(2, 4, 6, 5), half, half)                               \
  DEC_PAIR(K, "Dha", DEC_ARGS(2, 4, 6, 5), half, signed char)                         \
  DEC_PAIR(K, "15__kesh_bfloat16S0_", DEC_ARGS(3, 5, 7, 6), __kesh_bfloat16, __kesh_bfloat16) \
  DEC_PAIR(K, "15__kesh_bfloat16a", DEC_ARGS(3, 5, 7, 6), __kesh_bfloat16, signed char)
OVRA_DEVICE_IMAGE(KERNELS)
