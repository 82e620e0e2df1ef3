#ifndef OVRA_EXTRA_TRANSFORMER_FFN_H_
#define OVRA_EXTRA_TRANSFORMER_FFN_H_
// Public types of: Transformer FFN.
// Included by ovra_extra.h before the API table is expanded; the rows of
// transformer_ffn.def use these types.

#endif  // OVRA_EXTRA_TRANSFORMER_FFN_H_
