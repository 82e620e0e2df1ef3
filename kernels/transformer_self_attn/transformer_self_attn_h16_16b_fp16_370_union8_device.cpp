// Device code of the eight-cluster sixteen-head encoder kernels (docs/kernels.md,
// "Self-attention"): the two variants, the host launch stubs and the device
// image. Both run the one encoder body.
#include "kernels/transformer_self_attn/self_attn_device_common.h"

namespace {

// Sixteen heads: positions and scales as plain arguments, attention in float.
int h16Device OVRA_SELF_ATTN_U8_H16_PARAMS {
  (void)flag0, (void)online_quant0, (void)online_quant1, (void)online_quant2;
  OVRA_SELF_ATTN_RUN_PLAIN(valid_token, mask_mode, pre_layernorm_outside_residual);
}

}  // namespace

OVRA_KERNEL_STUB(qdxUnion8KernelencAttnH16B16, OVRA_SELF_ATTN_U8_H16_PARAMS, OVRA_SELF_ATTN_U8_H16_ARGS)
OVRA_KERNEL_STUB(qdxUnion8KernelencAttnH16B1, OVRA_SELF_ATTN_U8_H16_PARAMS, OVRA_SELF_ATTN_U8_H16_ARGS)

// B1 (small batches) and B16 differ in the schedule only. Nullable: the
// biases, the norm vectors, the mask and the valid-token counts.
#define H16(K, NAME, FAMILY)                                                                                    \
  K(NAME "PvPKvS_S1_S1_S1_S1_S1_S1_S1_S1_S1_S1_S1_S1_iiiiiiiiiiiiiiiiffffffffffibbbbbbb14ovraDataType_tS2_S2_", \
    FAMILY, h16Device, 3, 4, 5, 6, 11, 12, 13, 14)
#define ENC_U8_H16_KERNELS(K)                                              \
  H16(K, "_Z28qdxUnion8KernelencAttnH16B16", qdxUnion8KernelencAttnH16B16) \
  H16(K, "_Z27qdxUnion8KernelencAttnH16B1", qdxUnion8KernelencAttnH16B1)
OVRA_DEVICE_IMAGE(ENC_U8_H16_KERNELS)
