// Device code of the Union1 encoder kernels (docs/kernels.md, "Self-attention"): three instances, the
// host launch stubs and the device image. Every instance runs the one encoder body.
#include "kernels/transformer_self_attn/self_attn_device_common.h"
#include "kernels/transformer_self_attn/self_attn_device_types.h"

namespace {

namespace sd = self_attn_device;

// Types by the instance; attention in float (the kernel takes no compute
// type); the four false flags shape the schedule only.
template <typename Ti, typename Tw>
int union1xDevice(OVRA_SELF_ATTN_PTR15_PARAMS, OVRA_SELF_ATTN_SHAPE_PARAMS, float query_factor, int mask_mode,
                  bool use_residual, bool pre_layernorm_outside_residual, bool use_bias, bool flag0, bool flag1,
                  bool flag2, bool flag3, bool use_hp_active, bool after_qk_factor, OVRA_SELF_ATTN_DTYPE_PARAMS) {
  (void)flag0, (void)flag1, (void)flag2, (void)flag3, (void)use_hp_active;
  if (input_dtype != sd::dtypeOf<Ti>() || output_dtype != input_dtype || weight_dtype != sd::dtypeOf<Tw>())
    return sd::kKernelRefused;
  sd::EncoderJob j =
      sd::encoderJob(output, nullptr, input, workspace, qbias, kbias, vbias, wobias, qweight, kweight, vweight,
                     woweight, norm_bias, norm_scale, mask, valid_token, OVRA_SELF_ATTN_SHAPE_ARGS);
  sd::setLayer(j, input_dtype, weight_dtype, OVRA_DTYPE_FLOAT, query_factor, after_qk_factor, mask_mode, use_residual,
               pre_layernorm_outside_residual, use_bias);
  return sd::runEncoder(j);
}

}  // namespace

template <typename Ti, typename Tw>
OVRA_KERNEL_STUB_TEMPLATE(qdxUnion1xKernelselfAttn, (Ti, Tw),
                          (OVRA_SELF_ATTN_PTR15_PARAMS, OVRA_SELF_ATTN_SHAPE_PARAMS, float query_factor, int mask_mode,
                           bool use_residual, bool pre_layernorm_outside_residual, bool use_bias, bool flag0,
                           bool flag1, bool flag2, bool flag3, bool use_hp_active, bool after_qk_factor,
                           OVRA_SELF_ATTN_DTYPE_PARAMS),
                          OVRA_SELF_ATTN_UNION1X_ARGS)

// Nullable: the biases, the norm vectors, the mask and the valid-token counts.
#define UNION1X(K, CODE, ...)                        \
  K("_Z24qdxUnion1xKernelselfAttnI" CODE             \
    "EvPvPKvS0_S2_S2_S2_S2_S2_S2_S2_S2_S2_S2_S2_S2_" \
    "iiiiiiifi"                                      \
    "bbbbbbbbb"                                      \
    "14ovraDataType_tS3_S3_",                        \
    (qdxUnion1xKernelselfAttn<__VA_ARGS__>), (union1xDevice<__VA_ARGS__>), 3, 4, 5, 6, 11, 12, 13, 14)
#define UNION1X_KERNELS(K)       \
  UNION1X(K, "DhDh", half, half) \
  UNION1X(K, "ff", float, float) \
  UNION1X(K, "fDh", float, half)
OVRA_DEVICE_IMAGE(UNION1X_KERNELS)
