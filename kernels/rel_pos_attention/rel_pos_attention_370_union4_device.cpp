// Device unit of QDXUnion4RelativePositionMultiHeadAttention (token-major,
// with the output projection): its host launch stubs and the device image
// of its float and half instances. What it computes: docs/kernels.md.
#pragma GCC optimize("tree-vectorize", "vect-cost-model=dynamic", "no-trapping-math")

#include "kernels/rel_pos_attention/rel_pos_attention_device.h"

template <typename T>
OVRA_KERNEL_STUB_TEMPLATE(QDXUnion4RelativePositionMultiHeadAttention, (T), OVRA_REL_POS_MHA_PARAMS(T),
                          OVRA_REL_POS_MHA_ARGS)

// K(mangled name, stub, device function): half is spelt Dh.
#define REL_POS_MHA_INSTANCE(K, T, CODE)                                                                 \
  K("_Z43QDXUnion4RelativePositionMultiHeadAttentionI" CODE                                                \
    "EvPT_S1_S1_S1_S1_S1_S1_S1_S1_S1_iiiiiff23ovraAttentionMaskMode_t28ovraRelPosAttnMaskImplType_t",     \
    (QDXUnion4RelativePositionMultiHeadAttention<T>), (rel_pos_device::relPosMultiHeadAttention<T>))
#define REL_POS_MHA_KERNELS(K) REL_POS_MHA_INSTANCE(K, float, "f") REL_POS_MHA_INSTANCE(K, half, "Dh")
OVRA_DEVICE_IMAGE(REL_POS_MHA_KERNELS)
