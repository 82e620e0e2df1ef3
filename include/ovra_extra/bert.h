#ifndef OVRA_EXTRA_BERT_H_
#define OVRA_EXTRA_BERT_H_
// Public types of: BERT pre- and post-processing.
// Included by ovra_extra.h before the API table is expanded; the rows of
// bert.def use these types.

#endif  // OVRA_EXTRA_BERT_H_
