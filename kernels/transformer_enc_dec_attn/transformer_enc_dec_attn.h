#ifndef OVRA_EXTRA_KERNELS_TRANSFORMER_ENC_DEC_ATTN_TRANSFORMER_ENC_DEC_ATTN_H_
#define OVRA_EXTRA_KERNELS_TRANSFORMER_ENC_DEC_ATTN_TRANSFORMER_ENC_DEC_ATTN_H_
// Encoder-decoder (cross) attention: the operation descriptor the compute
// function and the workspace query read directly. The operator runs its own
// cached kernels on the older arches (transformer_enc_dec_attn_kernels.h) and
// composes the layer from attention projection and transformer attention on
// the 500 series (transformer_enc_dec_attn_host_590.h).
#include "ovra.h"
#include "ovra_extra.h"

// A plain record; create fills it with zero bytes (no usable defaults), the
// setter stores any value, the compute function checks them.
struct ovraTransformerEncDecAttnStruct {
  int head_num;
  int head_size_qk;  // the layer's hidden size is head_num x head_size_qk
  int head_size_v;
  int max_seq_len;  // encoder length: the caches' third dimension
  float query_factor;
  ovraTransformerLayernormResidualStructure_t ln_res_mode;
  bool use_bias;  // query and output projections add their biases
};

#endif  // OVRA_EXTRA_KERNELS_TRANSFORMER_ENC_DEC_ATTN_TRANSFORMER_ENC_DEC_ATTN_H_
