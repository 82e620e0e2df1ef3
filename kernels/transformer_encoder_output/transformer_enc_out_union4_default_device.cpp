// Device code of the encoder-output default kernel on Union4 tasks,
// QDXUnion4DefaultTransEncOut, its host launch stub and its device image.
#pragma GCC optimize("tree-vectorize", "vect-cost-model=dynamic", "no-trapping-math")

#include "kernels/transformer_encoder_output/encoder_output_device.h"

namespace {
// The workspace is not needed by the emulated kernel; positions and scales
// matter to fixed-point data only.
int union4Device OVRA_ENC_OUT_U4_PARAMS {
  (void)workspace, (void)input_position, (void)weight_k_position, (void)weight_v_position, (void)input_scale,
      (void)weight_k_scale, (void)weight_v_scale, (void)data_width;
  return encoder_output_device::encoderOutput(input, param, gamma, beta, decoder_layer_num, batch, seq_len, ci, co,
                                              head_num, head_size, output_dtype, input_dtype, weight_dtype,
                                              pre_layernorm, use_bias);
}
}  // namespace

OVRA_KERNEL_STUB(QDXUnion4DefaultTransEncOut, OVRA_ENC_OUT_U4_PARAMS, OVRA_ENC_OUT_U4_ARGS)

// Nullable (0-based): gamma, beta and the workspace.
#define ENC_OUT_U4_KERNELS(K)                                                                                   \
  K("_Z27QDXUnion4DefaultTransEncOutPKv14TensorPtrParamPvS2_S2_iiiiiiiiiifff14ovraDataType_tS3_S3_ibb",        \
    QDXUnion4DefaultTransEncOut, union4Device, 2, 3, 4)
OVRA_DEVICE_IMAGE(ENC_OUT_U4_KERNELS)
