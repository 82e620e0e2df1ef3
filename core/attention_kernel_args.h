#ifndef OVRA_EXTRA_CORE_ATTENTION_KERNEL_ARGS_H_
#define OVRA_EXTRA_CORE_ATTENTION_KERNEL_ARGS_H_
// What the transformer attention kernels take: the records they receive by
// value and the parameter list every encoder family shares, so that the
// attention body (core/device/attention.h) and the kernels' stubs and tables
// agree. Host and device files include it.
#include <cstdint>

#include "core/attention_quant_param.h"
#include "ovra.h"
#include "ovra_extra/core_types.h"
#include "ovra_extra/transformer_attention.h"
#include "ovra_extra/transformer_types.h"

// Query rows and key rows one flash step handles (result of searchTile).
struct AttnTileInfo {
  int32_t tile_q;
  int32_t tile_k;
};

// Strides in elements of up to four tensors: one group of four int32 per
// tensor, {batch, sequence, head, head size (1)}, group after group.
struct ovraTransformerAttentionStridesStruct {
  struct Group {
    int32_t bs_stride;
    int32_t seq_stride;
    int32_t head_stride;
    int32_t hs_stride;
  };
  Group group[4];
};
static_assert(sizeof(ovraTransformerAttentionStridesStruct) == 64, "16 int32");
static_assert(sizeof(ovraTransformerAttentionStridesStruct::Group) == 16, "a tensor's four strides together");

// The 38 parameters every encoder family takes; QP is the instance's
// AttentionQuantParam.
#define OVRA_ATTENTION_PARAMS(QP)                                                                                   \
  (const void* query, const void* key, const void* value, const void* mask, void* output_qk, void* output,         \
   void* workspace, void* position_embedding_bias, int batch, int seq_q, int seq_kv, int pe_seq_len_q,              \
   int pe_seq_len_k, int head_num_q, int head_num_kv, int head_size, int* reserved, float neg_limit,                \
   float query_factor, bool is_mul_factor_after_qk, ovraAttentionMaskMode_t mask_mode, bool is_pack_mode,           \
   int pack_total_seq, ovraActivationPreference_t act_pref,                                                         \
   ovraTransformerAttentionPositionEmbeddingType_t position_embedding_type, QP quant_param, AttnTileInfo tile,       \
   ovraSeqDataLayout_t tensor_layout, int q_bs_stride, int q_seq_stride, int q_head_stride, int k_bs_stride,         \
   int k_seq_stride, int k_head_stride, int v_bs_stride, int v_seq_stride, int v_head_stride, bool one_pass)
#define OVRA_ATTENTION_ARGS                                                                                         \
  query, key, value, mask, output_qk, output, workspace, position_embedding_bias, batch, seq_q, seq_kv,             \
      pe_seq_len_q, pe_seq_len_k, head_num_q, head_num_kv, head_size, reserved, neg_limit, query_factor,            \
      is_mul_factor_after_qk, mask_mode, is_pack_mode, pack_total_seq, act_pref, position_embedding_type,           \
      quant_param, tile, tensor_layout, q_bs_stride, q_seq_stride, q_head_stride, k_bs_stride, k_seq_stride,        \
      k_head_stride, v_bs_stride, v_seq_stride, v_head_stride, one_pass

#endif  // OVRA_EXTRA_CORE_ATTENTION_KERNEL_ARGS_H_
