#ifndef OVRA_EXTRA_BERT_H_
#define OVRA_EXTRA_BERT_H_
/* Public types of BERT pre- and post-processing. Included by ovra_extra.h
 * before the API table is expanded; the rows of bert.def use these types. */

/* Where a transformer block applies its layer norm (the base-cased BERT head
 * accepts OVRA_TRANSFORMER_PRE_LAYERNORM only). Shared with the transformer
 * operators: whichever public header comes first defines it. */
#ifndef OVRA_EXTRA_TRANSFORMER_LAYERNORM_MODE_DEFINED
#define OVRA_EXTRA_TRANSFORMER_LAYERNORM_MODE_DEFINED
typedef enum ovraTransformerLayernormMode_t {
  OVRA_TRANSFORMER_NO_LAYERNORM = 0,
  OVRA_TRANSFORMER_PRE_LAYERNORM = 1,
  OVRA_TRANSFORMER_POST_LAYERNORM = 2,
} ovraTransformerLayernormMode_t;
#endif

/* BERT pre-processing (embedding sum with optional layer norm): the data
 * types of the addition and of the layer norm, and the layer norm's eps. */
typedef struct ovraBertPreStruct ovraBertPreStruct;
typedef ovraBertPreStruct* ovraBertPreDescriptor_t;

#endif /* OVRA_EXTRA_BERT_H_ */
