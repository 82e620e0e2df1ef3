#ifndef OVRA_EXTRA_BERT_H_
#define OVRA_EXTRA_BERT_H_
/* Public types of BERT pre- and post-processing. Included by ovra_extra.h
 * before the API table is expanded; the rows of bert.def use these types. */

/* ovraTransformerLayernormMode_t is in transformer_types.h. */

/* BERT pre-processing (embedding sum with optional layer norm): the data
 * types of the addition and of the layer norm, and the layer norm's eps. */
typedef struct ovraBertPreStruct ovraBertPreStruct;
typedef ovraBertPreStruct* ovraBertPreDescriptor_t;

#endif /* OVRA_EXTRA_BERT_H_ */
