// Device code of the encoder-output default kernel on Union1 tasks,
// QDXUnion1DefaultTransEncOut, its host launch stub and its device image.
#pragma GCC optimize("tree-vectorize", "vect-cost-model=dynamic", "no-trapping-math")

#include "kernels/transformer_encoder_output/encoder_output_device.h"

namespace {
// Positions and scales matter to fixed-point data only; the data width
// follows from the output type.
int union1Device OVRA_ENC_OUT_U1_PARAMS {
  (void)input_position, (void)weight_k_position, (void)weight_v_position, (void)input_scale, (void)weight_k_scale,
      (void)weight_v_scale, (void)data_width;
  return encoder_output_device::encoderOutput(input, param, gamma, beta, decoder_layer_num, batch, seq_len, ci, co,
                                              head_num, head_size, output_dtype, input_dtype, weight_dtype,
                                              pre_layernorm, use_bias);
}
}  // namespace

OVRA_KERNEL_STUB(QDXUnion1DefaultTransEncOut, OVRA_ENC_OUT_U1_PARAMS, OVRA_ENC_OUT_U1_ARGS)

// Nullable (0-based): gamma and beta.
#define ENC_OUT_U1_KERNELS(K)                                                                                   \
  K("_Z27QDXUnion1DefaultTransEncOutPKv14TensorPtrParamPvS2_iiiiiiiiiifff14ovraDataType_tS3_S3_ibb",           \
    QDXUnion1DefaultTransEncOut, union1Device, 2, 3)
OVRA_DEVICE_IMAGE(ENC_OUT_U1_KERNELS)
