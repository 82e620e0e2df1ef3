#ifndef OVRA_EXTRA_KERNELS_TRANSFORMER_ENCODER_OUTPUT_TRANSFORMER_ENCODER_OUTPUT_H_
#define OVRA_EXTRA_KERNELS_TRANSFORMER_ENCODER_OUTPUT_TRANSFORMER_ENCODER_OUTPUT_H_
// Encoder output: the key and value caches of every decoder layer's
// cross-attention, projected from the encoder's final hidden states in one
// call. The operation descriptor, read directly by the compute function and
// the workspace query.
#include "ovra.h"
#include "ovra_extra.h"

// A plain record; create fills it with zero bytes (0 layers: the compute
// function refuses it until it is set).
struct ovraTransformerEncoderOutputStruct {
  ovraTransformerLayernormMode_t layernorm_mode;  // NO_LAYERNORM or PRE_LAYERNORM
  bool use_bias;                                  // every layer adds a K and a V bias
  int decoder_layer_num;
  int head_num;
  int head_size;
};

#endif  // OVRA_EXTRA_KERNELS_TRANSFORMER_ENCODER_OUTPUT_TRANSFORMER_ENCODER_OUTPUT_H_
