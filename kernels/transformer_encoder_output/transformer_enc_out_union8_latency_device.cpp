// Device code of the encoder-output latency kernel QDXUnion8LatencyTransEncOut
// (arch 372, half weights, head size 64; its output type is the input's), its
// host launch stub and its device image.
#pragma GCC optimize("tree-vectorize", "vect-cost-model=dynamic", "no-trapping-math")

#include "kernels/transformer_encoder_output/encoder_output_device.h"

namespace {
int latencyDevice OVRA_ENC_OUT_U8_PARAMS {
  const int hidden = head_num * head_size;
  return encoder_output_device::encoderOutput(input, param, gamma, beta, decoder_layer_num, batch, seq_len, ci, hidden,
                                              head_num, head_size, input_dtype, input_dtype, weight_dtype,
                                              pre_layernorm, use_bias);
}
}  // namespace

OVRA_KERNEL_STUB(QDXUnion8LatencyTransEncOut, OVRA_ENC_OUT_U8_PARAMS, OVRA_ENC_OUT_U8_ARGS)

// Nullable (0-based): gamma and beta.
#define ENC_OUT_U8_KERNELS(K)                                                                                   \
  K("_Z27QDXUnion8LatencyTransEncOutPKv14TensorPtrParamPvS2_iiiiii14ovraDataType_tS3_bb",                      \
    QDXUnion8LatencyTransEncOut, latencyDevice, 2, 3)
OVRA_DEVICE_IMAGE(ENC_OUT_U8_KERNELS)
