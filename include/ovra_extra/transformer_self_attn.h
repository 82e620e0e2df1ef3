#ifndef OVRA_EXTRA_TRANSFORMER_SELF_ATTN_H_
#define OVRA_EXTRA_TRANSFORMER_SELF_ATTN_H_
/* Public types of self-attention: the operation descriptor of
 * ovraTransformerSelfAttn, which callers hold as an opaque pointer (create,
 * set, destroy). Included by ovra_extra.h before the API table is expanded;
 * the rows of transformer_self_attn.def use these types. The layernorm and
 * residual structure and the mask modes are in transformer_types.h. */

/* Heads and head sizes, layernorm and residual structure, mask mode, compute
 * type, the quantisation positions and scales of twelve intermediate results
 * and the quantisation and output flags of one self-attention layer. */
typedef struct ovraTransformerSelfAttnStruct ovraTransformerSelfAttnStruct;
typedef ovraTransformerSelfAttnStruct* ovraTransformerSelfAttnDescriptor_t;

#endif /* OVRA_EXTRA_TRANSFORMER_SELF_ATTN_H_ */
