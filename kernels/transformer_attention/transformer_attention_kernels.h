#ifndef OVRA_EXTRA_KERNELS_TRANSFORMER_ATTENTION_TRANSFORMER_ATTENTION_KERNELS_H_
#define OVRA_EXTRA_KERNELS_TRANSFORMER_ATTENTION_TRANSFORMER_ATTENTION_KERNELS_H_
// The kernels of transformer attention: the records they take by value, the
// host launch stubs (defined with their device code in the *_device.cpp files
// of this folder) and the kernel tables. What each kernel computes:
// docs/kernels.md, "Transformer attention". Host and device files include it.
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "core/attention_kernel_args.h"
#include "core/launch_stub.h"
#include "core/attention_quant_param.h"
#include "ovra.h"
#include "ovra_extra/core_types.h"
#include "ovra_extra/transformer_attention.h"
#include "ovra_extra/transformer_types.h"

// ---- the six encoder families (kernels_array) ----------------------------------

// T: floating type of the data (of the mask for quantised instances); Q:
// void, or signed char for int8 query, key, value and output; Tc: compute type.
template <typename T, typename Q, QuantMode QM, typename Tc>
void QDXUnionxAttentionThroughput OVRA_ATTENTION_PARAMS(AttentionQuantParam<QM>);
template <typename T, typename Q, QuantMode QM, typename Tc>
void QDXUnionxAttentionPacked OVRA_ATTENTION_PARAMS(AttentionQuantParam<QM>);
template <typename T, typename Q, QuantMode QM, typename Tc>
void QDXUnionxEncoderAttention OVRA_ATTENTION_PARAMS(AttentionQuantParam<QM>);
template <typename T, typename Q, QuantMode QM, typename Tc>
void QDXUnionxAttentionDefault OVRA_ATTENTION_PARAMS(AttentionQuantParam<QM>);
template <typename T, typename Q, QuantMode QM, typename Tc>
void QDXUnionxAttentionDefaultPacked OVRA_ATTENTION_PARAMS(AttentionQuantParam<QM>);
template <typename T, typename Q, QuantMode QM, typename Tc, bool Pack>
void QDXUnionxFlashAttention OVRA_ATTENTION_PARAMS(AttentionQuantParam<QM>);

// ---- pre-pass, reduction pass, decoder --------------------------------------------

#define OVRA_ATTENTION_PE_PARAMS                                                                                 \
  (const void* query, const void* key, void* rotary_query, void* rotary_key, void* position_embedding_bias,      \
   void* token_offset, int batch, int head_num_q, int head_num_kv, int head_size, int seq_q, int seq_kv,         \
   int rotary_embedding_dim, bool is_2d_token_offset, ovraTransformerAttentionStridesStruct input_strides,        \
   ovraTransformerAttentionStridesStruct output_strides,                                                         \
   ovraTransformerAttentionPositionEmbeddingType_t position_embedding_type)
#define OVRA_ATTENTION_PE_ARGS                                                                                    \
  query, key, rotary_query, rotary_key, position_embedding_bias, token_offset, batch, head_num_q, head_num_kv,   \
      head_size, seq_q, seq_kv, rotary_embedding_dim, is_2d_token_offset, input_strides, output_strides,         \
      position_embedding_type

// Rotary query and key into the descriptor's buffers (types 1, 2, 5, 6).
template <typename T, typename Tc>
void QDXUnionxEncoderPositionEmbedding OVRA_ATTENTION_PE_PARAMS;

#define OVRA_ATTENTION_REDUCE_PARAMS \
  (void* output, void* workspace, int batch, int head_num_q, int head_size, int seq_q, int seq_kv)
#define OVRA_ATTENTION_REDUCE_ARGS output, workspace, batch, head_num_q, head_size, seq_q, seq_kv

// Combines the split latency kernel's partial results into the output.
template <typename T, typename Tc>
void QDXUnionxAttentionPostReduce OVRA_ATTENTION_REDUCE_PARAMS;

#define OVRA_DECODER_ATTN_PARAMS                                                                                  \
  (T * output, T * output_qk, T * query, Tc * key, Tc * value, Tc * key_cache, Tc * value_cache,                 \
   T * position_embedding_bias, void* workspace, int* curr_idx, int* token_offset, int batch, int seq_q,          \
   int max_decode_len, int pe_seq_len, int pe_seq_len_k, int rotary_embedding_dim, int head_num_q,                \
   int head_num_kv, int head_size, int q_bs_stride, int k_bs_stride, int q_head_stride, int q_seq_stride,         \
   int q_hs_stride, float query_factor, bool is_mul_factor_after_qk, int ngroup, int beam,                        \
   signed char* best_beams_cache, bool curr_idx_per_batch, bool token_offset_per_batch, bool is_ntbc_or_gqa,      \
   bool is_kvcache_quant, ovraTransformerAttentionPositionEmbeddingType_t position_embedding_type,                \
   void* k_cache_position, void* k_cache_scale, void* v_cache_position, void* v_cache_scale)
#define OVRA_DECODER_ATTN_ARGS                                                                                   \
  output, output_qk, query, key, value, key_cache, value_cache, position_embedding_bias, workspace, curr_idx,    \
      token_offset, batch, seq_q, max_decode_len, pe_seq_len, pe_seq_len_k, rotary_embedding_dim, head_num_q,    \
      head_num_kv, head_size, q_bs_stride, k_bs_stride, q_head_stride, q_seq_stride, q_hs_stride, query_factor,  \
      is_mul_factor_after_qk, ngroup, beam, best_beams_cache, curr_idx_per_batch, token_offset_per_batch,        \
      is_ntbc_or_gqa, is_kvcache_quant, position_embedding_type, k_cache_position, k_cache_scale,                \
      v_cache_position, v_cache_scale

// One decoding step against the key/value caches. T: query, output and bias
// type; Tc: type of the new key/value and the caches (T or signed char).
template <typename T, typename Tc, ovraActivationPreference_t AP>
void QDXUnionxDecoderAttn OVRA_DECODER_ATTN_PARAMS;

// ---- kernel tables -----------------------------------------------------------------

using AttentionKernel = void OVRA_ATTENTION_PARAMS(AttentionQuantParam<NO_QUANT>);
using QuantAttentionKernel = void OVRA_ATTENTION_PARAMS(AttentionQuantParam<PER_TENSOR>);
using AttentionKernelTableEntry = ovra_extra::KernelTableEntry<AttentionKernel>;

// 398 slots indexed by launch_type * 128 + quant * 32 + (compute FLOAT) * 8 +
// data index (FLOAT 2, BFLOAT16 4, else 0) + pack. The stubs of the quantised
// slots (32..63 of each block of 128) are QuantAttentionKernel functions
// stored as AttentionKernel: call them through attentionStub<PER_TENSOR>.
constexpr int kAttentionKernelSlots = 398;
extern const AttentionKernelTableEntry kernels_array[kAttentionKernelSlots];

namespace ovra_extra {
namespace attention {

// A slot's stub as its true type.
template <QuantMode QM>
inline auto attentionStub(const AttentionKernelTableEntry& e) {
  using Fn = std::conditional_t<QM == NO_QUANT, AttentionKernel, QuantAttentionKernel>;
  return reinterpret_cast<Fn*>(reinterpret_cast<void (*)()>(e.stub));
}

using PositionEmbeddingKernel = void OVRA_ATTENTION_PE_PARAMS;
using PostReduceKernel = void OVRA_ATTENTION_REDUCE_PARAMS;
// Order: (float, float), (half, float), (half, half), (bfloat16, float).
extern PositionEmbeddingKernel* const kEncoderPositionEmbeddingKernels[4];
extern PostReduceKernel* const kAttentionPostReduceKernels[4];

}  // namespace attention
}  // namespace ovra_extra

#endif  // OVRA_EXTRA_KERNELS_TRANSFORMER_ATTENTION_TRANSFORMER_ATTENTION_KERNELS_H_
