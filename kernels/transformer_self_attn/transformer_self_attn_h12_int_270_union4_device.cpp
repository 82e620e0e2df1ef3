// Device code of the integer-weight encoder kernel of twelve heads (docs/kernels.md,
// "Self-attention"): the kernel, the host launch stubs and the device
// image. The kernels run the one encoder body.
#include "kernels/transformer_self_attn/self_attn_device_common.h"

namespace {

// The flags after use_bias shape the schedule only.
int intH12Device OVRA_SELF_ATTN_INT_H12_PARAMS {
  (void)flag0, (void)flag1, (void)flag2, (void)flag3;
  (void)input_again, (void)width_again;
  OVRA_SELF_ATTN_RUN_PLAIN(nullptr, mask_mode, false);
}

}  // namespace

OVRA_KERNEL_STUB(qdxUnion4KernelencAttn12_128, OVRA_SELF_ATTN_INT_H12_PARAMS, OVRA_SELF_ATTN_INT_H12_ARGS)

// Nullable: the biases, the norm vectors and the mask.
#define ENC_KERNELS(K)                                                            \
  K("_Z28qdxUnion4KernelencAttn12_128PvPKvS_S1_S1_S1_S1_S1_S1_S1_S1_S1_S1_S1_S1_" \
    "iiiiiiiiiiiiiiiiiffffffffffibbbbbb14ovraDataType_tS2_S2_",                   \
    qdxUnion4KernelencAttn12_128, intH12Device, 4, 5, 6, 7, 12, 13, 14)
OVRA_DEVICE_IMAGE(ENC_KERNELS)
