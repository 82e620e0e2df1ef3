#ifndef OVRA_EXTRA_TRANSFORMER_ENC_DEC_ATTN_H_
#define OVRA_EXTRA_TRANSFORMER_ENC_DEC_ATTN_H_
// Public types of: Encoder-decoder attention and encoder output.
// Included by ovra_extra.h before the API table is expanded; the rows of
// transformer_enc_dec_attn.def use these types.

#endif  // OVRA_EXTRA_TRANSFORMER_ENC_DEC_ATTN_H_
