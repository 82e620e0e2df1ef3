#ifndef OVRA_EXTRA_FUSED_NORM_H_
#define OVRA_EXTRA_FUSED_NORM_H_
/* Public types of fused normalisation: the norm type (shared with the
 * attention-projection and feed-forward operators) and the two operation
 * descriptors, which callers hold as opaque pointers. Included by
 * ovra_extra.h before the API table is expanded; the rows of fused_norm.def
 * use these types. */

#ifdef __cplusplus
#define OVRA_EXTRA_NORM_INT_ENUM_ : int
#else
#define OVRA_EXTRA_NORM_INT_ENUM_
#endif

/* Row normalisation of a [batch, ci] matrix (see docs/kernels.md). */
typedef enum ovraTransformerNormType_t OVRA_EXTRA_NORM_INT_ENUM_ {
  OVRA_TRANSFORMER_LAYERNORM = 0, /* (x - mean) / sqrt(var + eps), then norm scale and bias */
  OVRA_TRANSFORMER_RMSNORM = 1,   /* x / sqrt(mean(x^2) + eps), then norm scale and bias */
  OVRA_TRANSFORMER_SCALENORM = 2, /* scale * x / max(|x|, eps) */
} ovraTransformerNormType_t;

/* Fused layer norm (deprecated; use the fused norm): eps, bias, residual,
 * stored sum before the norm, compute precision. */
typedef struct ovraFuseLayerNormStruct ovraFuseLayerNormStruct;
typedef ovraFuseLayerNormStruct* ovraFuseLayerNormDescriptor_t;

/* Fused norm: layer, RMS or scale norm with bias, residual, norm scale and
 * norm bias. */
typedef struct ovraFuseNormStruct ovraFuseNormStruct;
typedef ovraFuseNormStruct* ovraFuseNormDescriptor_t;

#endif /* OVRA_EXTRA_FUSED_NORM_H_ */
