#ifndef OVRA_EXTRA_KERNELS_REL_POS_ATTENTION_REL_POS_ATTENTION_KERNELS_H_
#define OVRA_EXTRA_KERNELS_REL_POS_ATTENTION_REL_POS_ATTENTION_KERNELS_H_
// Host launch stubs of the relative-position attention kernels (defined with
// their device code): the token-major form with the output projection
// (device unit rel_pos_attention_370_union4) and the head-major form
// (rel_pos_attention_device). What they compute: docs/kernels.md.
#include "core/launch_stub.h"
#include "ovra.h"
#include "ovra_extra.h"

#define OVRA_REL_POS_MHA_PARAMS(T)                                                                             \
  (T * query, T * key, T * value, T * key_relative_position, T * mask, T * position_bias_u, T * position_bias_v, \
   T * out_weight, T * out_bias, T * output, int batch, int seq_len_q, int seq_len_kv, int head_num,           \
   int head_size, float scale, float maskfill_value, ovraAttentionMaskMode_t mask_mode,                        \
   ovraRelPosAttnMaskImplType_t mask_impl)
#define OVRA_REL_POS_MHA_ARGS                                                                                   \
  query, key, value, key_relative_position, mask, position_bias_u, position_bias_v, out_weight, out_bias, output, \
      batch, seq_len_q, seq_len_kv, head_num, head_size, scale, maskfill_value, mask_mode, mask_impl

#define OVRA_REL_POS_ATTN_PARAMS(T)                                                                            \
  (T * query, T * key, T * value, T * key_relative_position, T * mask, T * position_bias_u, T * position_bias_v, \
   T * output, int batch, int seq_len_q, int seq_len_kv, int head_num, int head_size, float scale,             \
   float maskfill_value, ovraAttentionMaskMode_t mask_mode, ovraRelPosAttnMaskImplType_t mask_impl,            \
   int allow_tf32)
#define OVRA_REL_POS_ATTN_ARGS                                                                                  \
  query, key, value, key_relative_position, mask, position_bias_u, position_bias_v, output, batch, seq_len_q,    \
      seq_len_kv, head_num, head_size, scale, maskfill_value, mask_mode, mask_impl, allow_tf32

// Token-major: query [batch, seq_len_q, head_num, head_size], key and value
// [batch, seq_len_kv, ...], position vectors [seq_len_kv, head_num,
// head_size]; the output projection [hidden, hidden] with its bias.
template <typename T>
void QDXUnion4RelativePositionMultiHeadAttention OVRA_REL_POS_MHA_PARAMS(T);

// Head-major: query [batch, head_num, seq_len_q, head_size], key and value
// [batch, head_num, seq_len_kv, head_size], position vectors [head_num,
// seq_len_kv, head_size]; output [batch, seq_len_q, head_num, head_size].
template <typename T, ovraActivationPreference_t P>
void QDXRelativePositionAttention OVRA_REL_POS_ATTN_PARAMS(T);

#endif  // OVRA_EXTRA_KERNELS_REL_POS_ATTENTION_REL_POS_ATTENTION_KERNELS_H_
