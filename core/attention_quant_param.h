#ifndef OVRA_EXTRA_CORE_ATTENTION_QUANT_PARAM_H_
#define OVRA_EXTRA_CORE_ATTENTION_QUANT_PARAM_H_
// The quantisation mode and the by-value quantisation record of the attention
// kernels (a template argument and the record of their instances), with the
// int8 quantize descriptor of transformer attention whose bytes the
// PER_TENSOR record carries. One definition for every attention kernel
// family: include this header rather than declaring them again. Host and
// device files include it.
#include <cstddef>
#include <cstdint>

#include "ovra.h"
#include "ovra_extra/core_types.h"

// The int8 parameters of transformer attention (96 bytes, little-endian). The
// quantised kernels receive a byte copy of it, so its layout is fixed.
struct ovraTransformerAttentionQuantizeStruct {
  int32_t q_pos;
  float q_scale;
  int32_t k_pos;
  float k_scale;
  int32_t v_pos;
  float v_scale;
  int32_t softmax_out_pos;
  float softmax_out_scale;
  int32_t qkv_out_pos;
  float qkv_out_scale;
  ovraQuantizeStruct* k_cache_quant_desc;  // not owned
  ovraQuantizeStruct* v_cache_quant_desc;  // not owned
  bool use_qk_aftergemm;
  bool use_qkv_aftergemm;
  float qk_requant_factor;
  int32_t qk_aftergemm_pos;
  float qk_aftergemm_scale;
  float qkv_requant_factor;
  int32_t qkv_aftergemm_pos;
  float qkv_aftergemm_scale;
  ovraDataType_t quantize_matmul_sum_dtype;
  // An ovraQuantizeRoundMode_t, or negative: take the handle's. Held as its
  // integer, since -1 lies outside the enum's values.
  int32_t round_mode;
};
static_assert(sizeof(ovraTransformerAttentionQuantizeStruct) == 96, "the quantised kernels read 96 bytes");
static_assert(offsetof(ovraTransformerAttentionQuantizeStruct, k_cache_quant_desc) == 40, "layout");
static_assert(offsetof(ovraTransformerAttentionQuantizeStruct, use_qk_aftergemm) == 56, "layout");
static_assert(offsetof(ovraTransformerAttentionQuantizeStruct, qk_requant_factor) == 60, "layout");
static_assert(offsetof(ovraTransformerAttentionQuantizeStruct, quantize_matmul_sum_dtype) == 84, "layout");
static_assert(offsetof(ovraTransformerAttentionQuantizeStruct, round_mode) == 88, "layout");

// Quantisation mode of a kernel instance.
enum QuantMode : int { NO_QUANT = 0, PER_TENSOR = 1 };

// The quantisation record of an instance: whether TF32 is used (NO_QUANT),
// or the whole quantize descriptor (PER_TENSOR).
template <QuantMode QM>
struct AttentionQuantParam;
template <>
struct AttentionQuantParam<NO_QUANT> {
  bool use_tf32;
};
template <>
struct AttentionQuantParam<PER_TENSOR> {
  ovraTransformerAttentionQuantizeStruct quant;
};
static_assert(sizeof(AttentionQuantParam<NO_QUANT>) == 1, "one byte");
static_assert(sizeof(AttentionQuantParam<PER_TENSOR>) == 96, "the descriptor's bytes");

#endif  // OVRA_EXTRA_CORE_ATTENTION_QUANT_PARAM_H_
