#ifndef OVRA_EXTRA_WINDOW_ATTENTION_H_
#define OVRA_EXTRA_WINDOW_ATTENTION_H_
/* Public types of window and relative-position attention. Included by
 * ovra_extra.h before the API table is expanded; the rows of
 * window_attention.def use these types. What the kernels compute:
 * docs/kernels.md. */
#include <stdbool.h>
#include <stdint.h>

#include "ovra.h"

#ifdef __cplusplus
#define OVRA_EXTRA_WINDOW_INT_ENUM_ : int
#else
#define OVRA_EXTRA_WINDOW_INT_ENUM_
#endif

/* ---- Window attention ---------------------------------------------------- */

/* Operation descriptor of ovraWindowAttention. Set with
 * ovraSetWindowAttentionDescriptor; output_qk and choose_kernel_mask have no
 * setter and are written by the caller directly. Every compute call writes
 * usable_kernel_mask, and kernel_name when it launches. */
typedef struct ovraWindowAttentionStruct {
  ovraDataType_t compute_dtype;       /* INVALID (follow the query), HALF or FLOAT */
  ovraActivationPreference_t act_pref;
  float query_factor;                 /* applied to the query, or to the QK product */
  bool is_mul_factor_after_qk;        /* true: query_factor scales the QK product */
  bool output_qk;                     /* true: the call requires and writes the score output */
  int32_t usable_kernel_mask;         /* last call: bit 0 default, bit 2 latency, bit 3 throughput */
  int32_t choose_kernel_mask;         /* 0: free choice; else bit 3 allows throughput, bit 2 latency */
  const char* kernel_name;            /* last launched kernel (static text, not owned) */
} ovraWindowAttentionStruct;
typedef ovraWindowAttentionStruct* ovraWindowAttentionDescriptor_t;

/* Quantisation record of window attention (deprecated: the compute call
 * refuses any quantize descriptor). Positions are power-of-two exponents,
 * scales factors; the two requant scales are derived by the setter. */
typedef struct ovraWindowAttentionQuantizeStruct {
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
  bool use_qk_aftergemm;
  bool use_qkv_aftergemm;
  float qk_requant_scale;
  int32_t qk_aftergemm_pos;
  float qk_aftergemm_scale;
  float qkv_requant_scale;
  int32_t qkv_aftergemm_pos;
  float qkv_aftergemm_scale;
  ovraDataType_t quantize_matmul_sum_dtype;
  int32_t round_mode;
} ovraWindowAttentionQuantizeStruct;
typedef ovraWindowAttentionQuantizeStruct* ovraWindowAttentionQuantizeDescriptor_t;

/* ---- Relative-position multi-head attention ---------------------------- */

/* How masked positions are treated (docs/kernels.md): FILLZERO fills the
 * scores with the mask-fill value and zeroes the masked probabilities after
 * the softmax; SOFTMAX only fills the scores. */
typedef enum ovraRelPosAttnMaskImplType_t OVRA_EXTRA_WINDOW_INT_ENUM_ {
  OVRA_REL_POS_ATTN_MASK_SOFTMAX_FILLZERO = 0,
  OVRA_REL_POS_ATTN_MASK_SOFTMAX = 1,
} ovraRelPosAttnMaskImplType_t;

/* Operation descriptor of ovraRelPositionMultiHeadAttention and its _v2
 * (opaque). */
typedef struct ovraRelPositionMultiHeadAttentionStruct ovraRelPositionMultiHeadAttentionStruct;
typedef ovraRelPositionMultiHeadAttentionStruct* ovraRelPositionMultiHeadAttentionDescriptor_t;

#undef OVRA_EXTRA_WINDOW_INT_ENUM_

#endif /* OVRA_EXTRA_WINDOW_ATTENTION_H_ */
