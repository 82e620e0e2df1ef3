#ifndef OVRA_EXTRA_TRANSFORMER_ATTENTION_H_
#define OVRA_EXTRA_TRANSFORMER_ATTENTION_H_
// Public types of: Transformer attention.
// Included by ovra_extra.h before the API table is expanded; the rows of
// transformer_attention.def use these types.

#endif  // OVRA_EXTRA_TRANSFORMER_ATTENTION_H_
