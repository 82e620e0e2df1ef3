// Device code of the integer-weight encoder kernel of sixteen heads (docs/kernels.md,
// "Self-attention"): the kernel, the host launch stubs and the device
// image. The kernels run the one encoder body.
#include "kernels/transformer_self_attn/self_attn_device_common.h"

namespace {

// The flags after use_bias shape the schedule only.
int intH16Device OVRA_SELF_ATTN_INT_H16_PARAMS {
  (void)flag0, (void)flag1, (void)flag2, (void)flag3;
  (void)input_again, (void)width_again;
  const int mask_mode = masked ? OVRA_TRANSFORMER_SELF_ATTN_ENCODER_MASK : OVRA_TRANSFORMER_SELF_ATTN_NO_MASK;
  OVRA_SELF_ATTN_RUN_PLAIN(nullptr, mask_mode, false);
}

}  // namespace

OVRA_KERNEL_STUB(qdxUnion4KernelencAttn16_128, OVRA_SELF_ATTN_INT_H16_PARAMS, OVRA_SELF_ATTN_INT_H16_ARGS)

// Nullable: the biases, the norm vectors and the mask.
#define ENC_KERNELS(K)                                                            \
  K("_Z28qdxUnion4KernelencAttn16_128PvPKvS1_S_S1_S1_S1_S1_S1_S1_S1_S1_S1_S1_S1_" \
    "iiiiiiiiiiiiiiiiiffffffffffbbbbbbb14ovraDataType_tS2_S2_",                   \
    qdxUnion4KernelencAttn16_128, intH16Device, 4, 5, 6, 7, 12, 13, 14)
OVRA_DEVICE_IMAGE(ENC_KERNELS)
