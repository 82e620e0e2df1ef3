#ifndef OVRA_EXTRA_TRANSFORMER_TYPES_H_
#define OVRA_EXTRA_TRANSFORMER_TYPES_H_
/* Enumerations shared by the transformer operators, the fused norm and the
 * BERT heads. Included by ovra_extra.h before every subsystem header. */

#ifdef __cplusplus
#define OVRA_EXTRA_INT_ENUM_ : int
#else
#define OVRA_EXTRA_INT_ENUM_
#endif

/* Where the layer norm and the residual sit in a transformer block. The
 * post-layernorm values 3, 6 and 7 are deprecated where accepted. */
typedef enum ovraTransformerLayernormResidualStructure_t OVRA_EXTRA_INT_ENUM_ {
  OVRA_TRANSFORMER_NO_LAYERNORM_NO_RESIDUAL = 0,
  OVRA_TRANSFORMER_NO_LAYERNORM_WITH_RESIDUAL = 1,
  OVRA_TRANSFORMER_PRE_LAYERNORM_NO_RESIDUAL = 2,
  OVRA_TRANSFORMER_POST_LAYERNORM_NO_RESIDUAL = 3,
  OVRA_TRANSFORMER_PRE_LAYERNORM_INSIDE_RESIDUAL = 4,
  OVRA_TRANSFORMER_PRE_LAYERNORM_OUTSIDE_RESIDUAL = 5,
  OVRA_TRANSFORMER_POST_LAYERNORM_INSIDE_RESIDUAL = 6,
  OVRA_TRANSFORMER_POST_LAYERNORM_OUTSIDE_RESIDUAL = 7,
} ovraTransformerLayernormResidualStructure_t;

/* Where a transformer block applies its layer norm. */
typedef enum ovraTransformerLayernormMode_t OVRA_EXTRA_INT_ENUM_ {
  OVRA_TRANSFORMER_NO_LAYERNORM = 0,
  OVRA_TRANSFORMER_PRE_LAYERNORM = 1,
  OVRA_TRANSFORMER_POST_LAYERNORM = 2,
} ovraTransformerLayernormMode_t;

/* Row normalisation of a [batch, ci] matrix (see docs/kernels.md). */
typedef enum ovraTransformerNormType_t OVRA_EXTRA_INT_ENUM_ {
  OVRA_TRANSFORMER_LAYERNORM = 0, /* (x - mean) / sqrt(var + eps), then norm scale and bias */
  OVRA_TRANSFORMER_RMSNORM = 1,   /* x / sqrt(mean(x^2) + eps), then norm scale and bias */
  OVRA_TRANSFORMER_SCALENORM = 2, /* scale * x / max(|x|, eps) */
} ovraTransformerNormType_t;

/* Attention masks; value 2 has no name. */
typedef enum ovraAttentionMaskMode_t OVRA_EXTRA_INT_ENUM_ {
  OVRA_ATTN_MASK_NONE = 0,
  OVRA_ATTN_MASK_NT = 1,
  OVRA_ATTN_MASK_NTT = 3,
  OVRA_ATTN_MASK_N = 4,
  OVRA_ATTN_MASK_NHTT = 5,
  OVRA_ATTN_MASK_CAUSAL = 6,
} ovraAttentionMaskMode_t;

typedef enum ovraTransformerSelfAttnMaskMode_t OVRA_EXTRA_INT_ENUM_ {
  OVRA_TRANSFORMER_SELF_ATTN_NO_MASK = 0,
  OVRA_TRANSFORMER_SELF_ATTN_DECODER_MASK = 1,
  OVRA_TRANSFORMER_SELF_ATTN_ENCODER_MASK = 2,
  OVRA_TRANSFORMER_SELF_ATTN_MIX_MASK = 3,
  OVRA_TRANSFORMER_SELF_ATTN_SELF_GEN_ENCODER_MASK = 4,
  OVRA_TRANSFORMER_SELF_ATTN_PACK_MODE = 5,
} ovraTransformerSelfAttnMaskMode_t;

#undef OVRA_EXTRA_INT_ENUM_

#endif /* OVRA_EXTRA_TRANSFORMER_TYPES_H_ */
