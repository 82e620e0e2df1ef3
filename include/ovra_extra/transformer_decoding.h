#ifndef OVRA_EXTRA_TRANSFORMER_DECODING_H_
#define OVRA_EXTRA_TRANSFORMER_DECODING_H_
// Public types of: Decoding utilities: beam search, beam rearrange, embedding, position encoding, FC top-k.
// Included by ovra_extra.h before the API table is expanded; the rows of
// transformer_decoding.def use these types.

#endif  // OVRA_EXTRA_TRANSFORMER_DECODING_H_
