#ifndef OVRA_EXTRA_TRANSFORMER_SELF_ATTN_H_
#define OVRA_EXTRA_TRANSFORMER_SELF_ATTN_H_
// Public types of: Self-attention.
// Included by ovra_extra.h before the API table is expanded; the rows of
// transformer_self_attn.def use these types.

#endif  // OVRA_EXTRA_TRANSFORMER_SELF_ATTN_H_
