#ifndef OVRA_EXTRA_KERNELS_TRANSFORMER_ENCODER_OUTPUT_TRANSFORMER_ENCODER_OUTPUT_KERNELS_H_
#define OVRA_EXTRA_KERNELS_TRANSFORMER_ENCODER_OUTPUT_TRANSFORMER_ENCODER_OUTPUT_KERNELS_H_
// The encoder-output kernels of the older arches (docs/kernels.md, "Encoder
// output"): one launch projects the encoder output into the key and value
// caches of every decoder layer. Each kernel has a device image of its own
// (transformer_enc_out_*_device.cpp, where its host launch stub is defined).
// Platform headers only.
#include "core/launch_stub.h"
#include "ovra.h"

// The per-layer device pointers of one call, by value: five blocks of 256
// slots. Layer i of L: weight_k in slot i and weight_v in slot L + i of the
// first block, output_k and output_v likewise in the second, bias_k and
// bias_v in the third (only with biases); the last two blocks are unused.
struct TensorPtrParam {
  void* ptr[1280];
};
constexpr int kTensorPtrBlock = 256;
constexpr int kTensorPtrWeights = 0;
constexpr int kTensorPtrOutputs = 256;
constexpr int kTensorPtrBiases = 512;

// Latency kernel (Union8, arch 372, half weights, head size 64).
#define OVRA_ENC_OUT_U8_PARAMS                                                                                   \
  (const void* input, TensorPtrParam param, void* gamma, void* beta, int decoder_layer_num, int batch,           \
   int seq_len, int ci, int head_num, int head_size, ovraDataType_t input_dtype, ovraDataType_t weight_dtype,     \
   bool pre_layernorm, bool use_bias)
#define OVRA_ENC_OUT_U8_ARGS                                                                                   \
  input, param, gamma, beta, decoder_layer_num, batch, seq_len, ci, head_num, head_size, input_dtype,          \
      weight_dtype, pre_layernorm, use_bias
void QDXUnion8LatencyTransEncOut OVRA_ENC_OUT_U8_PARAMS;

// Default kernels: Union1 over the whole cluster limit, and Union4 (which
// also receives the workspace).
#define OVRA_ENC_OUT_DEFAULT_TAIL                                                                               \
  int decoder_layer_num, int batch, int seq_len, int ci, int co, int head_num, int head_size, int input_position, \
      int weight_k_position, int weight_v_position, float input_scale, float weight_k_scale, float weight_v_scale,  \
      ovraDataType_t output_dtype, ovraDataType_t input_dtype, ovraDataType_t weight_dtype, int data_width,       \
      bool pre_layernorm, bool use_bias
#define OVRA_ENC_OUT_DEFAULT_TAIL_ARGS                                                                            \
  decoder_layer_num, batch, seq_len, ci, co, head_num, head_size, input_position, weight_k_position,              \
      weight_v_position, input_scale, weight_k_scale, weight_v_scale, output_dtype, input_dtype, weight_dtype,     \
      data_width, pre_layernorm, use_bias
#define OVRA_ENC_OUT_U1_PARAMS \
  (const void* input, TensorPtrParam param, void* gamma, void* beta, OVRA_ENC_OUT_DEFAULT_TAIL)
#define OVRA_ENC_OUT_U1_ARGS input, param, gamma, beta, OVRA_ENC_OUT_DEFAULT_TAIL_ARGS
#define OVRA_ENC_OUT_U4_PARAMS \
  (const void* input, TensorPtrParam param, void* gamma, void* beta, void* workspace, OVRA_ENC_OUT_DEFAULT_TAIL)
#define OVRA_ENC_OUT_U4_ARGS input, param, gamma, beta, workspace, OVRA_ENC_OUT_DEFAULT_TAIL_ARGS
void QDXUnion1DefaultTransEncOut OVRA_ENC_OUT_U1_PARAMS;
void QDXUnion4DefaultTransEncOut OVRA_ENC_OUT_U4_PARAMS;

#endif  // OVRA_EXTRA_KERNELS_TRANSFORMER_ENCODER_OUTPUT_TRANSFORMER_ENCODER_OUTPUT_KERNELS_H_
