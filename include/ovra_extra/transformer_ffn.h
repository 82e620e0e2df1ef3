#ifndef OVRA_EXTRA_TRANSFORMER_FFN_H_
#define OVRA_EXTRA_TRANSFORMER_FFN_H_
/* Public types of the transformer FFN operator. Included by ovra_extra.h
 * before the API table is expanded; the rows of transformer_ffn.def use them.
 * ovraTransformerLayernormResidualStructure_t and ovraTransformerNormType_t
 * are in transformer_types.h.
 *
 * The operation descriptor, which callers hold as an opaque pointer: model
 * width and inner width, activation, where the layer norm and the residual
 * stand and which norm, the precision switches, and the fixed-point
 * parameters of the quantised and quantisation-aware (QAT) kernels. */
typedef struct ovraTransformerFFNStruct ovraTransformerFFNStruct;
typedef ovraTransformerFFNStruct* ovraTransformerFFNDescriptor_t;

#endif /* OVRA_EXTRA_TRANSFORMER_FFN_H_ */
