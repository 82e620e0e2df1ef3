/*
 * Declares the host side of the self-attention kernels: a quantisation record whose byte layout is
 * pinned by static assertions, and stub declarations for the decoder and encoder kernel families.
 * Each stub's signature is a `_PARAMS` macro, and a matching `_ARGS` macro lists the same names in
 * the same order. So a function declared with a `_PARAMS` list can forward all of its parameters
 * to a stub in one token. Smaller lists (pointers, shape, positions, scales, data types) are
 * spliced into the larger ones. Every `_ARGS` macro must stay in step with its `_PARAMS` partner:
 * inserting a name into only one of them shifts every later argument by a slot.
 */
#ifndef OVRA_EXTRA_KERNELS_TRANSFORMER_SELF_ATTN_TRANSFORMER_SELF_ATTN_KERNELS_H_
#define OVRA_EXTRA_KERNELS_TRANSFORMER_SELF_ATTN_TRANSFORMER_SELF_ATTN_KERNELS_H_
// The self-attention kernels as the host knows them: the by-value
// quantisation record of the encoder kernels, and the host launch stubs of the
// decoder and encoder families with their parameter lists. Platform headers
// only: the device files include it too. What the kernels compute:
// docs/kernels.md, "Self-attention".
#include <cstddef>
#include <cstdint>

#include "core/launch_stub.h"
#include "ovra.h"

// Quantisation record of one encoder call (164 bytes, no gaps), filled by
// the entry point once per own-kernel attempt and passed to the kernels by
// value: eight flags, then positions, scales and requantisation factors.
// A position p and scale s stand for q * 2^p / s of an integer q.
struct selfAttnQuantParam {
  // The eight flags take one byte each and fill bytes 0 to 7, so the first int32 lands at offset 8
  // with no padding. Adding or removing a flag moves every later field and trips the offset
  // assertion on input_pos.
  bool use_query_aftergemm_quant;
  bool use_key_aftergemm_quant;
  bool use_value_aftergemm_quant;
  bool use_qk_aftergemm_quant;
  bool use_qkv_aftergemm_quant;
  bool use_out_aftergemm_quant;
  bool local_input_quant;
  bool residual_input_quant;
  // The ten positions fill bytes 8 to 47, and each pairs with the scale of the same name in the
  // next block. Under the rule above, q = 40 with p = -3 and s = 2 stands for 40 * 2^-3 / 2 = 2.5.
  // Unlike the plain-argument position list further down, this block also has a softmax slot.
  int32_t input_pos;
  int32_t qweight_pos;
  int32_t kweight_pos;
  int32_t vweight_pos;
  int32_t oweight_pos;
  int32_t query_out_pos;
  int32_t key_out_pos;
  int32_t value_out_pos;
  int32_t softmax_out_pos;
  int32_t qkv_out_pos;
  // The scales keep the order of the positions, so each scale sits exactly 40 bytes after its
  // position. For example, input_pos is at 8 and input_scale at 48; qkv_out_pos is at 44 and
  // qkv_out_scale at 84.
  float input_scale;
  float qweight_scale;
  float kweight_scale;
  float vweight_scale;
  float oweight_scale;
  float query_out_scale;
  float key_out_scale;
  float value_out_scale;
  float softmax_out_scale;
  float qkv_out_scale;
  // These six positions fill bytes 88 to 111, one per stage in the order query, key, value, qk,
  // qkv, out. The scale and factor pairs below follow the same stage order.
  int32_t query_aftergemm_pos;
  int32_t key_aftergemm_pos;
  int32_t value_aftergemm_pos;
  int32_t qk_aftergemm_pos;
  int32_t qkv_aftergemm_pos;
  int32_t out_aftergemm_pos;
  // Scale and factor alternate for each stage, so stage k's scale is at 112 + 8k and its factor at
  // 116 + 8k. The out stage (k = 5) therefore lands at 152 and 156, just before reserved.
  float query_aftergemm_scale;
  float query_aftergemm_factor;
  float key_aftergemm_scale;
  float key_aftergemm_factor;
  float value_aftergemm_scale;
  float value_aftergemm_factor;
  float qk_aftergemm_scale;
  float qk_aftergemm_factor;
  float qkv_aftergemm_scale;
  float qkv_aftergemm_factor;
  float out_aftergemm_scale;
  float out_aftergemm_factor;
  // These final four bytes, 160 to 163, bring the record to its asserted 164 bytes. Dropping the
  // field fails the size check.
  int32_t reserved;
};
// Only the size and the first offset of each block are checked. Reordering two fields of the same
// type within a block (two positions, or two scales) leaves every asserted value unchanged and
// still compiles, while silently swapping what the device reads.
static_assert(sizeof(selfAttnQuantParam) == 164, "the record crosses to the device by value");
static_assert(offsetof(selfAttnQuantParam, input_pos) == 8, "layout");
static_assert(offsetof(selfAttnQuantParam, input_scale) == 48, "layout");
static_assert(offsetof(selfAttnQuantParam, query_aftergemm_pos) == 88, "layout");
static_assert(offsetof(selfAttnQuantParam, query_aftergemm_scale) == 112, "layout");
static_assert(offsetof(selfAttnQuantParam, reserved) == 160, "layout");

// ---- decoder (one decoding step against key and value caches) ----------------------------

#define OVRA_SELF_ATTN_DECODER_PARAMS                                                                           \
  (const void* input, const void* key_cache, const void* value_cache, const void* qweight, const void* kweight, \
   const void* vweight, const void* woweight, const void* qbias, const void* kbias, const void* vbias,          \
   const void* wobias, const void* output, int qweight_pos, int kweight_pos, int vweight_pos, int oweight_pos,  \
   float qweight_scale, float kweight_scale, float vweight_scale, float oweight_scale, const void* norm_scale,  \
   const void* norm_bias, int batch_size, int beam_size, int head_num, int max_decode_len, int head_size,       \
   bool cache_flag, void* best_beams_cache, int ngroup, const void* curr_idx, void* reserved, int norm_code,    \
   ovraDataType_t input_dtype, ovraDataType_t weight_dtype, ovraDataType_t cache_dtype)
// Both this list and the parameter list hold 36 names in the same order. The decoder receives
// positions and scales as plain arguments for the four weights only; it takes no quantisation
// record.
#define OVRA_SELF_ATTN_DECODER_ARGS                                                                                    \
  input, key_cache, value_cache, qweight, kweight, vweight, woweight, qbias, kbias, vbias, wobias, output,             \
      qweight_pos, kweight_pos, vweight_pos, oweight_pos, qweight_scale, kweight_scale, vweight_scale, oweight_scale,  \
      norm_scale, norm_bias, batch_size, beam_size, head_num, max_decode_len, head_size, cache_flag, best_beams_cache, \
      ngroup, curr_idx, reserved, norm_code, input_dtype, weight_dtype, cache_dtype

// Four-cluster tasks; Ti input, Tw weights, Tkv caches.
template <typename Ti, typename Tw, typename Tkv>
void qdx370Union4DecoderSelfAttention OVRA_SELF_ATTN_DECODER_PARAMS;
// Eight-cluster task; F: many rows or a long cache.
template <typename Ti, typename Tw, typename Tkv, bool F>
void qdxUnion8DecoderSelfAttention OVRA_SELF_ATTN_DECODER_PARAMS;

// The older untyped decoder kernel: registered, never launched.
#define OVRA_SELF_ATTN_DECODER_UNTYPED_PARAMS                                                                          \
  (void* input, void* key_cache, void* value_cache, void* qweight, void* kweight, void* vweight, void* woweight,       \
   void* qbias, void* kbias, void* vbias, void* wobias, void* output, int qweight_pos, int kweight_pos,                \
   int vweight_pos, int oweight_pos, float qweight_scale, float kweight_scale, float vweight_scale,                    \
   float oweight_scale, void* norm_scale, void* norm_bias, int batch_size, int beam_size, int head_num,                \
   int max_decode_len, int head_size, int hidden_size, int head_size_v, bool cache_flag, void* best_beams_cache,       \
   int ngroup, void* curr_idx, void* reserved, int norm_code, ovraDataType_t input_dtype, ovraDataType_t weight_dtype, \
   ovraDataType_t cache_dtype)
// This list has two more ints than the typed decoder list (hidden_size and head_size_v, after
// head_size) and takes only non-const pointers. The typed decoder's argument macro therefore does
// not fit this stub.
void qdxUnion4DecoderSelfAttention OVRA_SELF_ATTN_DECODER_UNTYPED_PARAMS;

// ---- encoder: integer weights (fixed shapes, Union4) ---------------------------------------------

// Positions and scales of input, the four weights and query/key/value/attention outputs.
#define OVRA_SELF_ATTN_POS_PARAMS                                                                       \
  int input_pos, int qweight_pos, int kweight_pos, int vweight_pos, int oweight_pos, int query_out_pos, \
      int key_out_pos, int value_out_pos, int qkv_out_pos
// The nine positions are input, the four weights, the query, key and value outputs, and the qkv
// output. The record's softmax position has no counterpart here.
#define OVRA_SELF_ATTN_POS_ARGS \
  input_pos, qweight_pos, kweight_pos, vweight_pos, oweight_pos, query_out_pos, key_out_pos, value_out_pos, qkv_out_pos
// This list holds ten scales against the nine positions: the trailing query_factor has no
// position. Families built on these lists receive query_factor inside the scale block, whereas
// Union1x, Union4x and the H12 eight-cluster family take it as a separate parameter.
#define OVRA_SELF_ATTN_SCALE_PARAMS                                                                      \
  float input_scale, float qweight_scale, float kweight_scale, float vweight_scale, float oweight_scale, \
      float query_out_scale, float key_out_scale, float value_out_scale, float qkv_out_scale, float query_factor
#define OVRA_SELF_ATTN_SCALE_ARGS                                                                          \
  input_scale, qweight_scale, kweight_scale, vweight_scale, oweight_scale, query_out_scale, key_out_scale, \
      value_out_scale, qkv_out_scale, query_factor
// The order is input, output, weight. The decoder's three types are input, weight and cache
// instead, and the Union4x family appends compute_dtype by hand because this list has only three
// entries.
#define OVRA_SELF_ATTN_DTYPE_PARAMS ovraDataType_t input_dtype, ovraDataType_t output_dtype, ovraDataType_t weight_dtype
#define OVRA_SELF_ATTN_DTYPE_ARGS input_dtype, output_dtype, weight_dtype

// Eight heads (seq_len up to 128, and 129 to 512).
#define OVRA_SELF_ATTN_INT_H8_PARAMS                                                                                   \
  (void* output, const void* input, void* workspace, const void* qbias, const void* kbias, const void* vbias,          \
   const void* wobias, const void* qweight, const void* kweight, const void* vweight, const void* woweight,            \
   const void* norm_bias, const void* norm_scale, const void* mask, int layernorm_mode, int batch, int seq_len,        \
   int width, int head_size_qk, int head_size_v, int head_num, OVRA_SELF_ATTN_POS_PARAMS, OVRA_SELF_ATTN_SCALE_PARAMS, \
   int mask_mode, bool use_residual, bool use_bias, bool flag0, bool flag1, bool flag2, bool flag3,                    \
   OVRA_SELF_ATTN_DTYPE_PARAMS)
// This mirrors the eight-head parameter list name for name. The H8 list has no valid_token and no
// width_again, so it differs from the pointer and shape lists used by the Union1x and Union8
// families.
#define OVRA_SELF_ATTN_INT_H8_ARGS                                                                                   \
  output, input, workspace, qbias, kbias, vbias, wobias, qweight, kweight, vweight, woweight, norm_bias, norm_scale, \
      mask, layernorm_mode, batch, seq_len, width, head_size_qk, head_size_v, head_num, OVRA_SELF_ATTN_POS_ARGS,     \
      OVRA_SELF_ATTN_SCALE_ARGS, mask_mode, use_residual, use_bias, flag0, flag1, flag2, flag3,                      \
      OVRA_SELF_ATTN_DTYPE_ARGS
// The 128 and 512 variants share one parameter list, so a caller can choose between them by
// seq_len and pass the same argument macro to either.
void qdxUnion4KernelencAttn128 OVRA_SELF_ATTN_INT_H8_PARAMS;
void qdxUnion4KernelencAttn512 OVRA_SELF_ATTN_INT_H8_PARAMS;

// Twelve heads: the input in slots 2 and 4, the width twice.
#define OVRA_SELF_ATTN_INT_H12_PARAMS                                                                               \
  (void* output, const void* input, void* workspace, const void* input_again, const void* qbias, const void* kbias, \
   const void* vbias, const void* wobias, const void* qweight, const void* kweight, const void* vweight,            \
   const void* woweight, const void* norm_bias, const void* norm_scale, const void* mask, int layernorm_mode,       \
   int batch, int seq_len, int width, int width_again, int head_size_qk, int head_size_v, int head_num,             \
   OVRA_SELF_ATTN_POS_PARAMS, OVRA_SELF_ATTN_SCALE_PARAMS, int mask_mode, bool use_residual, bool use_bias,         \
   bool flag0, bool flag1, bool flag2, bool flag3, OVRA_SELF_ATTN_DTYPE_PARAMS)
// This differs from the eight-head list in two places: input_again after workspace, and
// width_again after width. The rest of the order is unchanged.
#define OVRA_SELF_ATTN_INT_H12_ARGS                                                                                   \
  output, input, workspace, input_again, qbias, kbias, vbias, wobias, qweight, kweight, vweight, woweight, norm_bias, \
      norm_scale, mask, layernorm_mode, batch, seq_len, width, width_again, head_size_qk, head_size_v, head_num,      \
      OVRA_SELF_ATTN_POS_ARGS, OVRA_SELF_ATTN_SCALE_ARGS, mask_mode, use_residual, use_bias, flag0, flag1, flag2,     \
      flag3, OVRA_SELF_ATTN_DTYPE_ARGS
void qdxUnion4KernelencAttn12_128 OVRA_SELF_ATTN_INT_H12_PARAMS;

// Sixteen heads: the input in slots 2 and 3; a masked flag instead of the mask mode.
#define OVRA_SELF_ATTN_INT_H16_PARAMS                                                                                 \
  (void* output, const void* input, const void* input_again, void* workspace, const void* qbias, const void* kbias,   \
   const void* vbias, const void* wobias, const void* qweight, const void* kweight, const void* vweight,              \
   const void* woweight, const void* norm_bias, const void* norm_scale, const void* mask, int layernorm_mode,         \
   int batch, int seq_len, int width, int width_again, int head_size_qk, int head_size_v, int head_num,               \
   OVRA_SELF_ATTN_POS_PARAMS, OVRA_SELF_ATTN_SCALE_PARAMS, bool masked, bool use_residual, bool use_bias, bool flag0, \
   bool flag1, bool flag2, bool flag3, OVRA_SELF_ATTN_DTYPE_PARAMS)
// The sixteen-head list carries the same pointer names as the twelve-head list, but input_again
// and workspace swap slots, and mask_mode (int) becomes masked (bool). The two argument macros are
// therefore not interchangeable, and because int converts to bool implicitly, a mix-up would still
// compile.
#define OVRA_SELF_ATTN_INT_H16_ARGS                                                                                   \
  output, input, input_again, workspace, qbias, kbias, vbias, wobias, qweight, kweight, vweight, woweight, norm_bias, \
      norm_scale, mask, layernorm_mode, batch, seq_len, width, width_again, head_size_qk, head_size_v, head_num,      \
      OVRA_SELF_ATTN_POS_ARGS, OVRA_SELF_ATTN_SCALE_ARGS, masked, use_residual, use_bias, flag0, flag1, flag2, flag3, \
      OVRA_SELF_ATTN_DTYPE_ARGS
void qdxUnion4KernelencAttn16_128 OVRA_SELF_ATTN_INT_H16_PARAMS;

// ---- encoder: float and half weights (and INT8 in the pack configuration) ------------------------

// The fifteen tensors of the Union1 and Union8 families, in their slot order.
#define OVRA_SELF_ATTN_PTR15_PARAMS                                                                            \
  void *output, const void *input, void *workspace, const void *qbias, const void *kbias, const void *vbias,   \
      const void *wobias, const void *qweight, const void *kweight, const void *vweight, const void *woweight, \
      const void *norm_bias, const void *norm_scale, const void *mask, const void *valid_token
// Unlike the INT lists, these pointer lists have no enclosing parentheses, so they can be spliced
// into a declaration alongside other parameters. valid_token comes last.
#define OVRA_SELF_ATTN_PTR15_ARGS                                                                                    \
  output, input, workspace, qbias, kbias, vbias, wobias, qweight, kweight, vweight, woweight, norm_bias, norm_scale, \
      mask, valid_token
// The sixteen of the Union4x families: the value output second.
#define OVRA_SELF_ATTN_PTR16_PARAMS                                                                           \
  void *output, void *value_output, const void *input, void *workspace, const void *qbias, const void *kbias, \
      const void *vbias, const void *wobias, const void *qweight, const void *kweight, const void *vweight,   \
      const void *woweight, const void *norm_bias, const void *norm_scale, const void *mask, const void *valid_token
// Inserting value_output second shifts every later pointer one slot relative to the
// fifteen-pointer list. The two lists cannot stand in for each other even though they share
// thirteen names.
#define OVRA_SELF_ATTN_PTR16_ARGS                                                                                      \
  output, value_output, input, workspace, qbias, kbias, vbias, wobias, qweight, kweight, vweight, woweight, norm_bias, \
      norm_scale, mask, valid_token
// layernorm mode, batch, seq_len, input width, head size (q/k), head size (v), head count.
#define OVRA_SELF_ATTN_SHAPE_PARAMS \
  int layernorm_mode, int batch, int seq_len, int width, int head_size_qk, int head_size_v, int head_num
// This is the shared shape list; H4Hs128 does not use it because it needs hidden_size placed
// inside the shape.
#define OVRA_SELF_ATTN_SHAPE_ARGS layernorm_mode, batch, seq_len, width, head_size_qk, head_size_v, head_num

// This stub takes no record and no positions; query_factor is a plain float just after the shape.
template <typename Ti, typename Tw>
void qdxUnion1xKernelselfAttn(OVRA_SELF_ATTN_PTR15_PARAMS, OVRA_SELF_ATTN_SHAPE_PARAMS, float query_factor,
                              int mask_mode, bool use_residual, bool pre_layernorm_outside_residual, bool use_bias,
                              bool flag0, bool flag1, bool flag2, bool flag3, bool use_hp_active, bool after_qk_factor,
                              OVRA_SELF_ATTN_DTYPE_PARAMS);
// These names must follow the Union1x declaration exactly. Several neighbours are bools, and ints
// and bools convert to each other silently, so a reordering here would not be caught by the
// compiler.
#define OVRA_SELF_ATTN_UNION1X_ARGS                                                                         \
  OVRA_SELF_ATTN_PTR15_ARGS, OVRA_SELF_ATTN_SHAPE_ARGS, query_factor, mask_mode, use_residual,              \
      pre_layernorm_outside_residual, use_bias, flag0, flag1, flag2, flag3, use_hp_active, after_qk_factor, \
      OVRA_SELF_ATTN_DTYPE_ARGS

// The record travels by value between the shape and query_factor, so the layout assertions above
// hold for this call. Pack is a compile-time bool, so the packed and unpacked configurations are
// separate instantiations.
template <typename Ti, typename Tw, typename Tc, bool Pack>
void qdxUnion4xKernelselfAttn(OVRA_SELF_ATTN_PTR16_PARAMS, OVRA_SELF_ATTN_SHAPE_PARAMS, selfAttnQuantParam quant,
                              float query_factor, int mask_mode, bool use_residual, bool pre_layernorm_outside_residual,
                              bool use_bias, bool use_value_output, bool flag0, bool online_quant0, bool online_quant1,
                              bool online_quant2, bool use_hp_active, bool after_qk_factor, ovraDataType_t input_dtype,
                              ovraDataType_t output_dtype, ovraDataType_t weight_dtype, ovraDataType_t compute_dtype);
// This adds compute_dtype after the three standard types, matching the hand-written tail of the
// Union4x declaration.
#define OVRA_SELF_ATTN_UNION4X_ARGS                                                                                   \
  OVRA_SELF_ATTN_PTR16_ARGS, OVRA_SELF_ATTN_SHAPE_ARGS, quant, query_factor, mask_mode, use_residual,                 \
      pre_layernorm_outside_residual, use_bias, use_value_output, flag0, online_quant0, online_quant1, online_quant2, \
      use_hp_active, after_qk_factor, input_dtype, output_dtype, weight_dtype, compute_dtype

// Four heads of 80: the hidden size and the head size after the width.
template <typename Ti, typename Tw>
void qdxUnion4xKernelselfAttnH4Hs128(OVRA_SELF_ATTN_PTR16_PARAMS, int layernorm_mode, int batch, int seq_len, int width,
                                     int hidden_size, int head_size_qk, int head_size_v, int head_num,
                                     float query_factor, int mask_mode, bool use_residual,
                                     bool pre_layernorm_outside_residual, bool use_bias, bool use_value_output,
                                     OVRA_SELF_ATTN_DTYPE_PARAMS);
// hidden_size sits between width and head_size_qk, which is why the shared shape macro cannot be
// used. This family takes no record and no flags after use_value_output.
#define OVRA_SELF_ATTN_H4HS128_ARGS                                                                                   \
  OVRA_SELF_ATTN_PTR16_ARGS, layernorm_mode, batch, seq_len, width, hidden_size, head_size_qk, head_size_v, head_num, \
      query_factor, mask_mode, use_residual, pre_layernorm_outside_residual, use_bias, use_value_output,              \
      OVRA_SELF_ATTN_DTYPE_ARGS

// Twelve heads with INT8 weights (pack and QAT configuration).
template <typename Ti, typename Tw, typename Tc>
void qdxUnion4xFpxInt8PackKernelselfAttn(OVRA_SELF_ATTN_PTR16_PARAMS, OVRA_SELF_ATTN_SHAPE_PARAMS,
                                         selfAttnQuantParam quant, float query_factor, bool after_qk_factor,
                                         int mask_mode, bool use_residual, bool pre_layernorm_outside_residual,
                                         bool use_bias, bool use_value_output, bool flag0, bool online_quant0,
                                         bool online_quant1, bool online_quant2, float layernorm_eps,
                                         bool use_hp_active, bool residual_input_quant, bool use_quantify_scale,
                                         bool use_quantify_offset, OVRA_SELF_ATTN_DTYPE_PARAMS);
// after_qk_factor comes right after query_factor here, whereas in the Union4x list it comes near
// the end. layernorm_eps and the quantify flags are extra to this family only.
#define OVRA_SELF_ATTN_FPX_INT8_PACK_ARGS                                                                              \
  OVRA_SELF_ATTN_PTR16_ARGS, OVRA_SELF_ATTN_SHAPE_ARGS, quant, query_factor, after_qk_factor, mask_mode, use_residual, \
      pre_layernorm_outside_residual, use_bias, use_value_output, flag0, online_quant0, online_quant1, online_quant2,  \
      layernorm_eps, use_hp_active, residual_input_quant, use_quantify_scale, use_quantify_offset,                     \
      OVRA_SELF_ATTN_DTYPE_ARGS

// Eight heads of 64, short sequences: positions and scales as plain arguments.
#define OVRA_SELF_ATTN_ENC_H8_PARAMS                                                                             \
  (void* output, const void* input, void* workspace, const void* qbias, const void* kbias, const void* vbias,    \
   const void* wobias, const void* qweight, const void* kweight, const void* vweight, const void* woweight,      \
   const void* norm_bias, const void* norm_scale, const void* mask, int layernorm_mode, int batch, int seq_len,  \
   int width, int head_size_qk, int head_size_v, int head_num, int workspace_size, OVRA_SELF_ATTN_POS_PARAMS,    \
   OVRA_SELF_ATTN_SCALE_PARAMS, int mask_mode, bool use_residual, bool use_bias, bool flag0, bool online_quant0, \
   bool online_quant1, bool online_quant2, OVRA_SELF_ATTN_DTYPE_PARAMS)
// workspace_size is inserted after head_num, ahead of the position block. Apart from that and the
// online_quant flags, the order matches the eight-head integer list.
#define OVRA_SELF_ATTN_ENC_H8_ARGS                                                                                   \
  output, input, workspace, qbias, kbias, vbias, wobias, qweight, kweight, vweight, woweight, norm_bias, norm_scale, \
      mask, layernorm_mode, batch, seq_len, width, head_size_qk, head_size_v, head_num, workspace_size,              \
      OVRA_SELF_ATTN_POS_ARGS, OVRA_SELF_ATTN_SCALE_ARGS, mask_mode, use_residual, use_bias, flag0, online_quant0,   \
      online_quant1, online_quant2, OVRA_SELF_ATTN_DTYPE_ARGS
// This is the one short-sequence eight-head stub built on this list.
void qdxUnion4KernelencAttnh8 OVRA_SELF_ATTN_ENC_H8_PARAMS;

// Eight-cluster families: twelve heads (the whole record) and sixteen heads
// (positions and scales as plain arguments); B1 small batches, B16 larger ones.
#define OVRA_SELF_ATTN_U8_H12_PARAMS                                                                        \
  (OVRA_SELF_ATTN_PTR15_PARAMS, OVRA_SELF_ATTN_SHAPE_PARAMS, selfAttnQuantParam quant, float query_factor,  \
   int mask_mode, bool use_residual, bool pre_layernorm_outside_residual, bool use_bias, bool int8_weights, \
   bool flag1, bool flag2, bool flag3, bool use_hp_active, bool after_qk_factor, OVRA_SELF_ATTN_DTYPE_PARAMS)
// This has the Union1x order, with the record inserted before query_factor and the flag0 slot
// renamed int8_weights.
#define OVRA_SELF_ATTN_U8_H12_ARGS                                                                                 \
  OVRA_SELF_ATTN_PTR15_ARGS, OVRA_SELF_ATTN_SHAPE_ARGS, quant, query_factor, mask_mode, use_residual,              \
      pre_layernorm_outside_residual, use_bias, int8_weights, flag1, flag2, flag3, use_hp_active, after_qk_factor, \
      OVRA_SELF_ATTN_DTYPE_ARGS
// The B16 and B1 variants share this parameter list and these template parameters, so one argument
// macro serves both.
template <typename Ti, typename Tw, typename Tc>
void qdxUnion8KernelencAttnH12B16 OVRA_SELF_ATTN_U8_H12_PARAMS;
template <typename Ti, typename Tw, typename Tc>
void qdxUnion8KernelencAttnH12B1 OVRA_SELF_ATTN_U8_H12_PARAMS;

#define OVRA_SELF_ATTN_U8_H16_PARAMS                                                                                 \
  (OVRA_SELF_ATTN_PTR15_PARAMS, OVRA_SELF_ATTN_SHAPE_PARAMS, OVRA_SELF_ATTN_POS_PARAMS, OVRA_SELF_ATTN_SCALE_PARAMS, \
   int mask_mode, bool use_residual, bool pre_layernorm_outside_residual, bool use_bias, bool flag0,                 \
   bool online_quant0, bool online_quant1, bool online_quant2, OVRA_SELF_ATTN_DTYPE_PARAMS)
// The plain position and scale lists are used here, so query_factor arrives as the last entry of
// the scale block rather than as a separate argument.
#define OVRA_SELF_ATTN_U8_H16_ARGS                                                                                     \
  OVRA_SELF_ATTN_PTR15_ARGS, OVRA_SELF_ATTN_SHAPE_ARGS, OVRA_SELF_ATTN_POS_ARGS, OVRA_SELF_ATTN_SCALE_ARGS, mask_mode, \
      use_residual, pre_layernorm_outside_residual, use_bias, flag0, online_quant0, online_quant1, online_quant2,      \
      OVRA_SELF_ATTN_DTYPE_ARGS
// The sixteen-head eight-cluster stubs are not templates, unlike their twelve-head counterparts;
// element types come only through the data-type arguments.
void qdxUnion8KernelencAttnH16B16 OVRA_SELF_ATTN_U8_H16_PARAMS;
void qdxUnion8KernelencAttnH16B1 OVRA_SELF_ATTN_U8_H16_PARAMS;

#endif  // OVRA_EXTRA_KERNELS_TRANSFORMER_SELF_ATTN_TRANSFORMER_SELF_ATTN_KERNELS_H_
