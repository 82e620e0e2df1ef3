// Device code of the integer-weight encoder kernel of eight heads, 129 to 512 tokens (docs/kernels.md,
// "Self-attention"): the kernel, the host launch stubs and the device
// image. The kernels run the one encoder body.
#include "kernels/transformer_self_attn/self_attn_device_common.h"

namespace {

// The flags after use_bias shape the schedule only.
int intH8Device OVRA_SELF_ATTN_INT_H8_PARAMS {
  (void)flag0, (void)flag1, (void)flag2, (void)flag3;
  OVRA_SELF_ATTN_RUN_PLAIN(nullptr, mask_mode, false);
}

}  // namespace

OVRA_KERNEL_STUB(qdxUnion4KernelencAttn512, OVRA_SELF_ATTN_INT_H8_PARAMS, OVRA_SELF_ATTN_INT_H8_ARGS)

// Nullable: the biases, the norm vectors and the mask.
#define ENC_KERNELS(K)                                                      \
  K("_Z25qdxUnion4KernelencAttn512PvPKvS_S1_S1_S1_S1_S1_S1_S1_S1_S1_S1_S1_" \
    "iiiiiiiiiiiiiiiiffffffffffibbbbbb14ovraDataType_tS2_S2_",              \
    qdxUnion4KernelencAttn512, intH8Device, 3, 4, 5, 6, 11, 12, 13)
OVRA_DEVICE_IMAGE(ENC_KERNELS)
