#ifndef OVRA_EXTRA_TRANSFORMER_ATTENTION_H_
#define OVRA_EXTRA_TRANSFORMER_ATTENTION_H_
/* Public types of transformer attention: multi-head attention of a query
 * against keys and values (encoder road) or against key/value caches (one
 * decoding step). Included by ovra_extra.h before the API table is expanded;
 * the rows of transformer_attention.def use these types. What the kernels
 * compute: docs/kernels.md, "Transformer attention". */
#include "ovra.h"
#include "ovra_extra/transformer_types.h"

#ifdef __cplusplus
#define OVRA_EXTRA_ATTENTION_INT_ENUM_ : int
#else
#define OVRA_EXTRA_ATTENTION_INT_ENUM_
#endif

/* Position embedding of transformer attention. 0 is none; the other values
 * have no names: 1 and 2 rotary with a bias {pe_seq_len, 2 * rotary_dim} and
 * 1-D or 2-D INT32 token offsets (1 rotate-half, 2 interleaved); 5 and 6
 * two-dimensional rotary with a bias {pe_seq_len, head_size} and token offsets
 * {batch, 2, max(seq_q, seq_kv)}; 3 and 4 an additive bias
 * {head_num_q, pe_seq_len_q, pe_seq_len_k}. */
typedef enum ovraTransformerAttentionPositionEmbeddingType_t OVRA_EXTRA_ATTENTION_INT_ENUM_ {
  OVRA_ATTN_NO_POSITION_EMBEDDING = 0,
} ovraTransformerAttentionPositionEmbeddingType_t;

#undef OVRA_EXTRA_ATTENTION_INT_ENUM_

/* Operation descriptor: compute type, masks, packing, layout and position
 * embedding (create, set, destroy). */
typedef struct ovraTransformerAttentionStruct* ovraTransformerAttentionDescriptor_t;
/* Int8 parameters: positions and scales of query, key, value, softmax output
 * and attention output, and the key/value cache quantize descriptors. */
typedef struct ovraTransformerAttentionQuantizeStruct* ovraTransformerAttentionQuantizeDescriptor_t;

#endif /* OVRA_EXTRA_TRANSFORMER_ATTENTION_H_ */
