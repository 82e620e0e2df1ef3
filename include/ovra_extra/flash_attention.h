#ifndef OVRA_EXTRA_FLASH_ATTENTION_H_
#define OVRA_EXTRA_FLASH_ATTENTION_H_
/* Public types of: Flash attention forward and backward.
 * Included by ovra_extra.h before the API table is expanded; the rows of
 * flash_attention.def use these types. What the kernels compute (masks,
 * windows, dropout stream, saved log-sum-exp): docs/kernels.md. */
#include <stdbool.h>
#include <stdint.h>

/* The operation descriptor of flash attention, shared by the forward and the
 * backward. Values only. A new descriptor is all zero except left_size,
 * right_size and dropout_mask_mode, which are -1; one of the two setters must
 * succeed before an operation accepts it. */
typedef struct ovraFlashAttentionStruct {
  ovraDataType_t compute_dtype;         /* OVRA_DTYPE_FLOAT once set */
  ovraActivationPreference_t act_pref;  /* OVRA_ACTIVATION_HIGH_PRECISION once set */
  ovraAttentionMaskMode_t mask_mode;    /* OVRA_ATTN_MASK_NONE or OVRA_ATTN_MASK_CAUSAL */
  bool is_pack_mode;                    /* packed variable-length query, key and value */
  bool is_out_zero;
  bool return_softmax;                  /* forward: also write the dropout mask */
  bool is_store_softmax_d;              /* backward only; refused when it runs */
  int32_t max_seq_q;                    /* longest query sequence of the batch */
  int32_t max_seq_kv;                   /* longest key/value sequence of the batch */
  float p_dropout;                      /* probability of dropping an attention weight */
  float qk_scale;                       /* scale of the query-key products */
  int32_t left_size;                    /* sliding window to the left; negative: unbounded */
  int32_t right_size;                   /* sliding window to the right; negative: unbounded */
  int32_t dropout_mask_mode;            /* -1: backward regenerates the dropout decisions; >= 0: reads the mask */
} ovraFlashAttentionStruct;
typedef ovraFlashAttentionStruct* ovraFlashAttentionDescriptor_t;

#endif /* OVRA_EXTRA_FLASH_ATTENTION_H_ */
