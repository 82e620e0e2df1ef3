// Device code of the four-head, head-size-80 encoder kernels (docs/kernels.md, "Self-attention"): two instances, the
// host launch stubs and the device image. Every instance runs the one encoder body.
#include "kernels/transformer_self_attn/self_attn_device_common.h"
#include "kernels/transformer_self_attn/self_attn_device_types.h"

namespace {

namespace sd = self_attn_device;

// The hidden size comes as its own argument (the input may be wider);
// attention in float.
template <typename Ti, typename Tw>
int h4Hs128Device(OVRA_SELF_ATTN_PTR16_PARAMS, int layernorm_mode, int batch, int seq_len, int width, int hidden_size,
                  int head_size_qk, int head_size_v, int head_num, float query_factor, int mask_mode, bool use_residual,
                  bool pre_layernorm_outside_residual, bool use_bias, bool use_value_output,
                  OVRA_SELF_ATTN_DTYPE_PARAMS) {
  if (input_dtype != sd::dtypeOf<Ti>() || output_dtype != input_dtype || weight_dtype != sd::dtypeOf<Tw>() ||
      int64_t{head_num} * head_size_qk != hidden_size)
    return sd::kKernelRefused;
  sd::EncoderJob j = sd::encoderJob(output, value_output, input, workspace, qbias, kbias, vbias, wobias, qweight,
                                    kweight, vweight, woweight, norm_bias, norm_scale, mask, valid_token,
                                    layernorm_mode, batch, seq_len, width, head_size_qk, head_size_v, head_num);
  sd::setLayer(j, input_dtype, weight_dtype, OVRA_DTYPE_FLOAT, query_factor, false, mask_mode, use_residual,
               pre_layernorm_outside_residual, use_bias);
  j.use_value_output = use_value_output;
  return sd::runEncoder(j);
}

}  // namespace

template <typename Ti, typename Tw>
OVRA_KERNEL_STUB_TEMPLATE(qdxUnion4xKernelselfAttnH4Hs128, (Ti, Tw),
                          (OVRA_SELF_ATTN_PTR16_PARAMS, int layernorm_mode, int batch, int seq_len, int width,
                           int hidden_size, int head_size_qk, int head_size_v, int head_num, float query_factor,
                           int mask_mode, bool use_residual, bool pre_layernorm_outside_residual, bool use_bias,
                           bool use_value_output, OVRA_SELF_ATTN_DTYPE_PARAMS),
                          OVRA_SELF_ATTN_H4HS128_ARGS)

// Nullable: the value output, the biases, the norm vectors, the mask and the
// valid-token counts.
#define H4HS128(K, CODE, ...)                           \
  K("_Z31qdxUnion4xKernelselfAttnH4Hs128I" CODE         \
    "EvPvS0_PKvS0_S2_S2_S2_S2_S2_S2_S2_S2_S2_S2_S2_S2_" \
    "iiiiiiiifi"                                        \
    "bbbb"                                              \
    "14ovraDataType_tS3_S3_",                           \
    (qdxUnion4xKernelselfAttnH4Hs128<__VA_ARGS__>), (h4Hs128Device<__VA_ARGS__>), 1, 4, 5, 6, 7, 12, 13, 14, 15)
#define H4HS128_KERNELS(K) H4HS128(K, "DhDh", half, half) H4HS128(K, "ff", float, float)
OVRA_DEVICE_IMAGE(H4HS128_KERNELS)
