// Transformer attention: the operation descriptor and its setters, the int8
// quantize descriptor, and the KV-cache strategy query.
#include <cmath>
#include <new>

#include "api/api_impl.h"
#include "core/check.h"
#include "core/runtime/device.h"
#include "core/util.h"
#include "kernels/transformer_attention/transformer_attention.h"

namespace {

// Layout, data type, rank, dimensions and (when asked for) strides of a
// tensor descriptor.
struct Shape {
  // A Shape built here and never read keeps these defaults: array layout, invalid type, rank 0, no
  // strides. The position-embedding setter declares its offset and rotary shapes this way and
  // fills them only for the types that read them.
  ovraTensorLayout_t layout = OVRA_LAYOUT_ARRAY;
  ovraDataType_t dtype = OVRA_DTYPE_INVALID;
  int dim_nb = 0;
  int dim_size[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  int stride_size[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  bool with_strides = false;
};

// Picks the getter by with_strides: the Ex form also fills stride_size, while the plain one leaves
// it zero. The status goes to ovraCheck with get_text as its message. with_strides is kept so
// writeShape later calls the matching setter.
Shape readShape(ovraTensorDescriptor_t src, bool with_strides, const char* get_text) {
  Shape s;
  s.with_strides = with_strides;
  const ovraStatus_t status =
      with_strides ? ovraGetTensorDescriptorEx(src, &s.layout, &s.dtype, &s.dim_nb, s.dim_size, s.stride_size)
                   : ovraGetTensorDescriptor(src, &s.layout, &s.dtype, &s.dim_nb, s.dim_size);
  ovra_extra::ovraCheck(status, get_text, __FILE__, __LINE__);
  return s;
}

// Without strides the destination takes the default ones.
void writeShape(const Shape& s, ovraTensorDescriptor_t dst, const char* set_text) {
  // The Ex setter copies the source strides. The plain setter serves shapes read without strides,
  // such as the position-embedding bias and token offset.
  const ovraStatus_t status =
      s.with_strides ? ovraSetTensorDescriptorEx(dst, s.layout, s.dtype, s.dim_nb, s.dim_size, s.stride_size)
                     : ovraSetTensorDescriptor(dst, s.layout, s.dtype, s.dim_nb, s.dim_size);
  ovra_extra::ovraCheck(status, set_text, __FILE__, __LINE__);
}

// Destroys each of the four owned descriptors that is not null. The create call value-initialises
// the struct, so descriptors not yet created are null and a failure part way through frees only
// the ones that exist; the destroy call uses the same walk.
void destroyOwned(ovraTransformerAttentionStruct* d) {
  for (ovraTensorDescriptor_t t :
       {d->position_embedding_bias_desc, d->token_offset_desc, d->rotary_query_desc, d->rotary_key_desc}) {
    if (t != nullptr) ovraDestroyTensorDescriptor(t);
  }
}

}  // namespace

// Value-initialisation zeroes every field: null descriptors and data pointers, no packing,
// allow_tf32 0, both kernel masks 0 and a null kernel name. Then the layout defaults to NBTC and
// query_factor to 1. A null out-pointer gives BAD_PARAM and a failed allocation ALLOC_FAILED;
// *desc is written only after all four owned descriptors exist.
ovraStatus_t trelk__ovraCreateTransformerAttentionDescriptor(ovraTransformerAttentionDescriptor_t* desc) {
  if (desc == nullptr) return OVRA_STATUS_BAD_PARAM;
  ovraTransformerAttentionStruct* temp = new (std::nothrow) ovraTransformerAttentionStruct();
  if (temp == nullptr) return OVRA_STATUS_ALLOC_FAILED;
  temp->tensor_layout = OVRA_SEQDATA_NBTC;
  temp->query_factor = 1.0f;
  try {
    ovra_extra::ovraCheck(ovraCreateTensorDescriptor(&(temp->position_embedding_bias_desc)),
                          "ovraCreateTensorDescriptor(&(temp->position_embedding_bias_desc))", __FILE__, __LINE__);
    ovra_extra::ovraCheck(ovraCreateTensorDescriptor(&(temp->token_offset_desc)),
                          "ovraCreateTensorDescriptor(&(temp->token_offset_desc))", __FILE__, __LINE__);
    ovra_extra::ovraCheck(ovraCreateTensorDescriptor(&(temp->rotary_query_desc)),
                          "ovraCreateTensorDescriptor(&(temp->rotary_query_desc))", __FILE__, __LINE__);
    ovra_extra::ovraCheck(ovraCreateTensorDescriptor(&(temp->rotary_key_desc)),
                          "ovraCreateTensorDescriptor(&(temp->rotary_key_desc))", __FILE__, __LINE__);
  } catch (...) {
    // Nothing half-made is left behind.
    destroyOwned(temp);
    delete temp;
    // The failure still reaches the caller after the partial descriptor is released, and *desc is
    // left untouched.
    throw;
  }
  *desc = temp;
  return OVRA_STATUS_SUCCESS;
}

// Only the four owned tensor descriptors and the struct itself are freed; the data pointers stored
// by the position-embedding setter are not released here.
ovraStatus_t trelk__ovraDestroyTransformerAttentionDescriptor(ovraTransformerAttentionDescriptor_t desc) {
  if (desc == nullptr) return OVRA_STATUS_BAD_PARAM;
  destroyOwned(desc);
  delete desc;
  return OVRA_STATUS_SUCCESS;
}

// Every check comes before any field is written. compute_dtype may stay INVALID, act_pref and
// packed_max_seq_len are stored without a range check, and output_qk is accepted only when false.
ovraStatus_t trelk__ovraSetTransformerAttentionDescriptor(ovraTransformerAttentionDescriptor_t desc,
                                                          ovraDataType_t compute_dtype,
                                                          ovraActivationPreference_t act_pref,
                                                          ovraAttentionMaskMode_t mask_mode, bool is_pack_mode,
                                                          int packed_max_seq_len, float query_factor,
                                                          bool is_mul_factor_after_qk, bool output_qk) {
  constexpr const char* kOp = "ovraSetTransformerAttentionDescriptor";
  if (desc == nullptr) return OVRA_STATUS_BAD_PARAM;
  OP_CHECK(kOp, compute_dtype == OVRA_DTYPE_INVALID || compute_dtype == OVRA_DTYPE_HALF ||
                    compute_dtype == OVRA_DTYPE_FLOAT);
  OP_CHECK(kOp, mask_mode == OVRA_ATTN_MASK_NONE || mask_mode == OVRA_ATTN_MASK_N || mask_mode == OVRA_ATTN_MASK_NT ||
                    mask_mode == OVRA_ATTN_MASK_NTT || mask_mode == OVRA_ATTN_MASK_NHTT ||
                    mask_mode == OVRA_ATTN_MASK_CAUSAL);
  OP_CHECK(kOp, output_qk == false);
  desc->compute_dtype = compute_dtype;
  desc->act_pref = act_pref;
  desc->mask_mode = mask_mode;
  desc->is_pack_mode = is_pack_mode;
  desc->packed_max_seq_len = packed_max_seq_len;
  desc->query_factor = query_factor;
  desc->is_mul_factor_after_qk = is_mul_factor_after_qk;
  desc->output_qk = output_qk;
  return OVRA_STATUS_SUCCESS;
}

ovraStatus_t trelk__ovraSetTransformerAttentionDescriptorAllowTF32(ovraTransformerAttentionDescriptor_t attn_desc,
                                                                   int allow_tf32) {
  constexpr const char* kOp = "ovraSetTransformerAttentionDescriptorAllowTF32";
  // Unlike most setters here, a null descriptor goes through OP_CHECK rather than returning
  // BAD_PARAM directly; allow_tf32 accepts only 0 and 1.
  OP_CHECK(kOp, attn_desc != nullptr);
  OP_CHECK(kOp, allow_tf32 == 0 || allow_tf32 == 1);
  attn_desc->allow_tf32 = allow_tf32;
  return OVRA_STATUS_SUCCESS;
}

// Any layout is stored; the compute call refuses all but NBTC and NTBC. A
// null descriptor is refused rather than written through.
ovraStatus_t trelk__ovraSetTransformerAttentionSeqDataLayout(ovraTransformerAttentionDescriptor_t desc,
                                                             ovraSeqDataLayout_t layout) {
  OP_CHECK("ovraSetTransformerAttentionSeqDataLayout", desc != nullptr);
  desc->tensor_layout = layout;
  return OVRA_STATUS_SUCCESS;
}

ovraStatus_t trelk__ovraSetTransformerAttentionDescriptorPositionEmbedding(
    ovraTransformerAttentionDescriptor_t desc, ovraTransformerAttentionPositionEmbeddingType_t position_embedding_type,
    const ovraTensorDescriptor_t position_embedding_bias_desc, void* position_embedding_bias,
    const ovraTensorDescriptor_t token_offset_desc, void* token_offset, const ovraTensorDescriptor_t rotary_query_desc,
    void* rotary_query, const ovraTensorDescriptor_t rotary_key_desc, void* rotary_key) {
  constexpr const char* kOp = "ovraSetTransformerAttentionDescriptorPositionEmbedding";
  OP_CHECK(kOp, desc != nullptr);
  // For no position embedding only the type is stored. The owned descriptors and the bias, offset
  // and rotary pointers keep whatever an earlier call set, and no other argument is checked.
  if (position_embedding_type == OVRA_ATTN_NO_POSITION_EMBEDDING) {
    desc->position_embedding_type = position_embedding_type;
    return OVRA_STATUS_SUCCESS;
  }
  OP_CHECK(kOp, position_embedding_bias_desc != nullptr);
  OP_CHECK(kOp, position_embedding_bias != nullptr);
  const int type = static_cast<int>(position_embedding_type);
  // These four are the rotary types of the position-embedding pass, and only they need a token
  // offset; the rotary descriptors stay optional even for them.
  const bool token_offset_type = type == 1 || type == 2 || type == 5 || type == 6;
  if (token_offset_type) {
    OP_CHECK(kOp, token_offset != nullptr);
    OP_CHECK(kOp, token_offset_desc != nullptr);
  }
  // Every source shape is read before anything is written: a descriptor that
  // cannot be read refuses the call with this descriptor as it was. A shape
  // read from a valid descriptor is always accepted back.
  const Shape bias_shape =
      readShape(position_embedding_bias_desc, false,
                "ovraGetTensorDescriptor( position_embedding_bias_desc, &layout, &dtype, &dim_nb, dim_size)");
  Shape offset_shape, rotary_query_shape, rotary_key_shape;
  if (token_offset_type) {
    offset_shape = readShape(token_offset_desc, false,
                             "ovraGetTensorDescriptor(token_offset_desc, &layout, &dtype, &dim_nb, dim_size)");
    // A null rotary descriptor is skipped, so the matching owned descriptor keeps its earlier
    // shape.
    if (rotary_query_desc != nullptr) {
      rotary_query_shape = readShape(
          rotary_query_desc, true,
          "ovraGetTensorDescriptorEx(rotary_query_desc, &layout, &dtype, &dim_nb, dim_size, stride_size)");
    }
    if (rotary_key_desc != nullptr) {
      rotary_key_shape =
          readShape(rotary_key_desc, true,
                    "ovraGetTensorDescriptorEx(rotary_key_desc, &layout, &dtype, &dim_nb, dim_size, stride_size)");
    }
  }
  // The bias is copied without strides, so the owned bias descriptor takes default strides
  // whatever the source had; only the rotary shapes keep theirs.
  writeShape(bias_shape, desc->position_embedding_bias_desc,
             "ovraSetTensorDescriptor( desc->position_embedding_bias_desc, layout, dtype, dim_nb, dim_size)");
  if (token_offset_type) {
    writeShape(offset_shape, desc->token_offset_desc,
               "ovraSetTensorDescriptor(desc->token_offset_desc, layout, dtype, dim_nb, dim_size)");
    if (rotary_query_desc != nullptr) {
      writeShape(rotary_query_shape, desc->rotary_query_desc,
                 "ovraSetTensorDescriptorEx(desc->rotary_query_desc, layout, dtype, dim_nb, dim_size, stride_size)");
    }
    if (rotary_key_desc != nullptr) {
      writeShape(rotary_key_shape, desc->rotary_key_desc,
                 "ovraSetTensorDescriptorEx(desc->rotary_key_desc, layout, dtype, dim_nb, dim_size, stride_size)");
    }
    // Both rotary pointers are stored even when their descriptor was null. For types other than 1,
    // 2, 5 and 6 they keep their earlier values.
    desc->rotary_query = rotary_query;
    desc->rotary_key = rotary_key;
  }
  desc->position_embedding_type = position_embedding_type;
  desc->position_embedding_bias = position_embedding_bias;
  // token_offset is stored for every type except none, including a null one for types that do not
  // need it.
  desc->token_offset = token_offset;
  return OVRA_STATUS_SUCCESS;
}

// ---- int8 quantize descriptor -------------------------------------------------------------

ovraStatus_t trelk__ovraCreateTransformerAttentionQuantizeDescriptor(ovraTransformerAttentionQuantizeDescriptor_t* desc) {
  if (desc == nullptr) return OVRA_STATUS_BAD_PARAM;
  // Value-initialisation zeroes the positions, both aftergemm flags and the KV-cache descriptor
  // pointers. The lines below give an unset descriptor unit scales, unit requant factors, int32
  // sums and round_mode -1.
  ovraTransformerAttentionQuantizeStruct* q = new (std::nothrow) ovraTransformerAttentionQuantizeStruct();
  if (q == nullptr) return OVRA_STATUS_ALLOC_FAILED;
  q->q_scale = q->k_scale = q->v_scale = q->softmax_out_scale = q->qkv_out_scale = 1.0f;
  q->qk_requant_factor = q->qk_aftergemm_scale = q->qkv_requant_factor = q->qkv_aftergemm_scale = 1.0f;
  q->quantize_matmul_sum_dtype = OVRA_DTYPE_INT32;
  q->round_mode = -1;
  *desc = q;
  return OVRA_STATUS_SUCCESS;
}

ovraStatus_t trelk__ovraDestroyTransformerAttentionQuantizeDescriptor(ovraTransformerAttentionQuantizeDescriptor_t desc) {
  if (desc == nullptr) return OVRA_STATUS_BAD_PARAM;
  // Only this struct is deleted; the KV-cache quantize descriptors it points to are not destroyed.
  delete desc;
  return OVRA_STATUS_SUCCESS;
}

ovraStatus_t trelk__ovraSetTransformerAttentionQuantizeDescriptor(
    ovraTransformerAttentionQuantizeDescriptor_t desc, int q_pos, float q_scale, int k_pos, float k_scale, int v_pos,
    float v_scale, int softmax_out_pos, float softmax_out_scale, int qkv_out_pos, float qkv_out_scale,
    bool use_qk_aftergemm, int qk_aftergemm_pos, float qk_aftergemm_scale, bool use_qkv_aftergemm,
    int qkv_aftergemm_pos, float qkv_aftergemm_scale, ovraDataType_t quantize_matmul_sum_dtype) {
  constexpr const char* kOp = "ovraSetTransformerAttentionQuantizeDescriptor";
  if (desc == nullptr) return OVRA_STATUS_BAD_PARAM;
  // Only the form without aftergemm steps and with int32 sums is accepted. The aftergemm positions
  // and scales are still stored and feed the requant factors below.
  OP_CHECK(kOp, use_qk_aftergemm == false);
  OP_CHECK(kOp, use_qkv_aftergemm == false);
  OP_CHECK(kOp, quantize_matmul_sum_dtype == OVRA_DTYPE_INT32);
  desc->q_pos = q_pos;
  desc->q_scale = q_scale;
  desc->k_pos = k_pos;
  desc->k_scale = k_scale;
  desc->v_pos = v_pos;
  desc->v_scale = v_scale;
  desc->softmax_out_pos = softmax_out_pos;
  desc->softmax_out_scale = softmax_out_scale;
  desc->qkv_out_pos = qkv_out_pos;
  desc->qkv_out_scale = qkv_out_scale;
  desc->use_qk_aftergemm = use_qk_aftergemm;
  desc->qk_aftergemm_pos = qk_aftergemm_pos;
  desc->qk_aftergemm_scale = qk_aftergemm_scale;
  desc->use_qkv_aftergemm = use_qkv_aftergemm;
  desc->qkv_aftergemm_pos = qkv_aftergemm_pos;
  desc->qkv_aftergemm_scale = qkv_aftergemm_scale;
  desc->quantize_matmul_sum_dtype = quantize_matmul_sum_dtype;
  // Single precision except the power of two (double, then rounded to float);
  // the divisions in this order.
  // Positions are any int: their sums in 64 bits.
  const float qk_pow =
      static_cast<float>(ovra_extra::powerOfTwo(int64_t{desc->q_pos} + desc->k_pos - desc->qk_aftergemm_pos));
  const float qkv_pow = static_cast<float>(
      ovra_extra::powerOfTwo(int64_t{desc->v_pos} + desc->softmax_out_pos - desc->qkv_aftergemm_pos));
  // Example: q_scale 0.5, k_scale 0.25, qk_aftergemm_scale 1, q_pos 2, k_pos 3 and
  // qk_aftergemm_pos 1 give qk_pow 2^4 = 16 and a factor ((1 / 0.5) / 0.25) * 16 = 128. The qkv
  // factor follows the same pattern, with softmax_out and v in place of q and k.
  desc->qk_requant_factor = ((desc->qk_aftergemm_scale / desc->q_scale) / desc->k_scale) * qk_pow;
  desc->qkv_requant_factor = ((desc->qkv_aftergemm_scale / desc->softmax_out_scale) / desc->v_scale) * qkv_pow;
  return OVRA_STATUS_SUCCESS;
}

ovraStatus_t trelk__ovraSetTransformerAttentionKVCacheQuantizeDescriptor(
    ovraTransformerAttentionQuantizeDescriptor_t desc, ovraQuantizeDescriptor_t k_cache_quant_desc,
    ovraQuantizeDescriptor_t v_cache_quant_desc) {
  constexpr const char* kOp = "ovraSetTransformerAttentionKVCacheQuantizeDescriptor";
  // Both cache descriptors must carry device scales and be per-token, position-scale, 8-bit and
  // not fake, and every check comes before the stores. They are kept by pointer, not copied.
  OP_CHECK(kOp, desc != nullptr);
  OP_CHECK(kOp, k_cache_quant_desc != nullptr);
  OP_CHECK(kOp, v_cache_quant_desc != nullptr);
  OP_CHECK(kOp, k_cache_quant_desc->dev_scale_ != nullptr);
  OP_CHECK(kOp, v_cache_quant_desc->dev_scale_ != nullptr);
  OP_CHECK(kOp, (k_cache_quant_desc->layout_ == OVRA_QUANTIZE_PER_TOKEN) &&
                    (v_cache_quant_desc->layout_ == OVRA_QUANTIZE_PER_TOKEN));
  OP_CHECK(kOp, (k_cache_quant_desc->mode_ == OVRA_QUANTIZE_POSITION_SCALE) &&
                    (v_cache_quant_desc->mode_ == OVRA_QUANTIZE_POSITION_SCALE));
  OP_CHECK(kOp, (k_cache_quant_desc->quant_bit_size_ == 8) && (v_cache_quant_desc->quant_bit_size_ == 8));
  OP_CHECK(kOp, (k_cache_quant_desc->fake_quant_ == false) && (v_cache_quant_desc->fake_quant_ == false));
  desc->k_cache_quant_desc = k_cache_quant_desc;
  desc->v_cache_quant_desc = v_cache_quant_desc;
  return OVRA_STATUS_SUCCESS;
}

// ---- KV-cache strategy ----------------------------------------------------------------------

ovraStatus_t trelk__ovraGetTransformerAttentionCacheStrategy(ovraHandle_t handle, int batch, int beam, int head_num,
                                                             int head_size, int max_decoder_len, bool* merge_head,
                                                             int* ngroup) {
  constexpr const char* kOp = "ovraGetTransformerAttentionCacheStrategy";
  OP_CHECK(kOp, handle != NULL);
  OP_CHECK(kOp, ngroup != NULL);
  OP_CHECK(kOp, merge_head != NULL);
  // Accepted ranges: batch above 0, beam 1 to 32, head_num 1 to 128, head_size 16 to 256,
  // max_decoder_len 1 to 1024.
  OP_CHECK(kOp, batch > 0);
  OP_CHECK(kOp, beam > 0);
  OP_CHECK(kOp, beam <= 32);
  OP_CHECK(kOp, head_num >= 1);
  OP_CHECK(kOp, head_num <= 128);
  OP_CHECK(kOp, head_size >= 16);
  OP_CHECK(kOp, head_size <= 256);
  OP_CHECK(kOp, max_decoder_len > 0);
  OP_CHECK(kOp, max_decoder_len <= 1024);
  JXdevice device = 0;
  ovraGetDevice(handle, &device);
  const int arch = ovra_extra::runtime::getArch(device);
  // One group per 30 decoding steps.
  *ngroup = (max_decoder_len + 29) / 30;
  bool merge = false;
  // Arch 592 never merges heads and keeps the uncapped group count.
  if (arch != 592) {
    // The limits of the older arches' own decoder kernels.
    const bool heads_fit = (head_num == 8 && head_size == 64) || (head_num == 16 && head_size == 32);
    // Only 8 heads of 64 or 16 heads of 32, with at most 513 steps, can merge.
    if (max_decoder_len <= 513 && heads_fit) {
      // Merging needs fewer than 1025 beams in all: batch 32 with beam 32 (1024) merges, but batch
      // 33 with beam 32 does not. A merged cache caps the groups at 6, so 513 steps give 18
      // groups, cut to 6.
      merge = static_cast<int64_t>(batch) * beam < 1025;
      if (merge && *ngroup > 6) *ngroup = 6;
    }
  }
  *merge_head = merge;
  *ngroup = *ngroup < 1 ? 1 : *ngroup;
  return OVRA_STATUS_SUCCESS;
}
