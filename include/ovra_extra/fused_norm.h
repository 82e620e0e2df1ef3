#ifndef OVRA_EXTRA_FUSED_NORM_H_
#define OVRA_EXTRA_FUSED_NORM_H_
/* Public types of fused normalisation: the two operation descriptors,
 * which callers hold as opaque pointers. Included by
 * ovra_extra.h before the API table is expanded; the rows of fused_norm.def
 * use these types. */

/* ovraTransformerNormType_t is in transformer_types.h. */

/* Fused layer norm (deprecated; use the fused norm): eps, bias, residual,
 * stored sum before the norm, compute precision. */
typedef struct ovraFuseLayerNormStruct ovraFuseLayerNormStruct;
typedef ovraFuseLayerNormStruct* ovraFuseLayerNormDescriptor_t;

/* Fused norm: layer, RMS or scale norm with bias, residual, norm scale and
 * norm bias. */
typedef struct ovraFuseNormStruct ovraFuseNormStruct;
typedef ovraFuseNormStruct* ovraFuseNormDescriptor_t;

#endif /* OVRA_EXTRA_FUSED_NORM_H_ */
