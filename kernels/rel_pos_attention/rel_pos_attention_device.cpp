// Device unit of QDXRelativePositionAttention (head-major, no projection):
// its host launch stubs and the device image of its four instances (half and
// float, each activation preference; the preference does not change the
// result). What it computes: docs/kernels.md.
#pragma GCC optimize("tree-vectorize", "vect-cost-model=dynamic", "no-trapping-math")

#include "kernels/rel_pos_attention/rel_pos_attention_device.h"

template <typename T, ovraActivationPreference_t P>
OVRA_KERNEL_STUB_TEMPLATE(QDXRelativePositionAttention, (T, P), OVRA_REL_POS_ATTN_PARAMS(T), OVRA_REL_POS_ATTN_ARGS)

// K(mangled name, stub, device function): half is spelt Dh.
#define REL_POS_ATTN_INSTANCE(K, T, CODE, PV)                                                                   \
  K("_Z28QDXRelativePositionAttentionI" CODE "L26ovraActivationPreference_t" #PV                                \
    "EEvPT_S2_S2_S2_S2_S2_S2_S2_iiiiiff23ovraAttentionMaskMode_t28ovraRelPosAttnMaskImplType_ti",                 \
    (QDXRelativePositionAttention<T, (ovraActivationPreference_t)PV>),                                        \
    (rel_pos_device::relPosAttention<T, (ovraActivationPreference_t)PV>))
#define REL_POS_ATTN_KERNELS(K)                                                                            \
  REL_POS_ATTN_INSTANCE(K, half, "Dh", 0) REL_POS_ATTN_INSTANCE(K, half, "Dh", 1)                         \
  REL_POS_ATTN_INSTANCE(K, float, "f", 0) REL_POS_ATTN_INSTANCE(K, float, "f", 1)
OVRA_DEVICE_IMAGE(REL_POS_ATTN_KERNELS)
