// Device code of the eight-head, head-size-64 encoder kernel for short sequences (docs/kernels.md, "Self-attention"):
// the kernel, the host launch stubs and the device image. Every instance runs the one encoder body.
#include "kernels/transformer_self_attn/self_attn_device_common.h"

namespace {

// Attention in float; workspace_size (its low 32 bits) is not needed: the
// workspace's block is checked. The flag after use_bias and the
// online-quantisation slots shape the schedule only.
int encH8Device OVRA_SELF_ATTN_ENC_H8_PARAMS {
  (void)workspace_size, (void)flag0, (void)online_quant0, (void)online_quant1, (void)online_quant2;
  OVRA_SELF_ATTN_RUN_PLAIN(nullptr, mask_mode, false);
}

}  // namespace

OVRA_KERNEL_STUB(qdxUnion4KernelencAttnh8, OVRA_SELF_ATTN_ENC_H8_PARAMS, OVRA_SELF_ATTN_ENC_H8_ARGS)

// Nullable: the biases, the norm vectors and the mask.
#define ENC_H8_KERNELS(K)                                                  \
  K("_Z24qdxUnion4KernelencAttnh8PvPKvS_S1_S1_S1_S1_S1_S1_S1_S1_S1_S1_S1_" \
    "iiiiiiiiiiiiiiiiiffffffffffibbbbbb14ovraDataType_tS2_S2_",            \
    qdxUnion4KernelencAttnh8, encH8Device, 3, 4, 5, 6, 11, 12, 13)
OVRA_DEVICE_IMAGE(ENC_H8_KERNELS)
