#ifndef OVRA_EXTRA_TRANSFORMER_ENC_DEC_ATTN_H_
#define OVRA_EXTRA_TRANSFORMER_ENC_DEC_ATTN_H_
/* Public types of encoder-decoder (cross) attention and of the encoder
 * output operator, which computes the key and value caches every decoder
 * layer's cross-attention reads. Included by ovra_extra.h before the API
 * table is expanded; the rows of transformer_enc_dec_attn.def use these
 * types. What the kernels compute: docs/kernels.md, "Encoder-decoder
 * attention and encoder output". */
#include "ovra.h"
#include "ovra_extra/transformer_types.h"

/* Layer geometry of one cross-attention layer: heads, head sizes, encoder
 * length, score factor, layernorm and residual structure, bias. */
typedef struct ovraTransformerEncDecAttnStruct ovraTransformerEncDecAttnStruct;
typedef ovraTransformerEncDecAttnStruct* ovraTransformerEncDecAttnDescriptor_t;

/* Layernorm mode, bias, decoder layer count, heads and head size of the
 * encoder output operator. */
typedef struct ovraTransformerEncoderOutputStruct ovraTransformerEncoderOutputStruct;
typedef ovraTransformerEncoderOutputStruct* ovraTransformerEncoderOutputDescriptor_t;

#endif /* OVRA_EXTRA_TRANSFORMER_ENC_DEC_ATTN_H_ */
