// Device code of the single-cluster cached encoder-decoder attention kernel
// (half data and filters), its host launch stub and its device image.
#pragma GCC optimize("tree-vectorize", "vect-cost-model=dynamic", "no-trapping-math")

#include "kernels/transformer_enc_dec_attn/enc_dec_attn_device.h"

namespace {
OVRA_ENC_DEC_ATTN_DEVICE_FN(cachedU1Device, OVRA_DTYPE_HALF, OVRA_DTYPE_HALF)
}  // namespace

OVRA_KERNEL_STUB(qdxTransformerEncDecAttnCachedU1, OVRA_ENC_DEC_ATTN_CACHED_PARAMS, OVRA_ENC_DEC_ATTN_CACHED_ARGS)

// Nullable (0-based): both biases, the layernorm scale and bias, the reserved pointer.
#define ENC_DEC_ATTN_U1_KERNELS(K)                                                                               \
  K("_Z32qdxTransformerEncDecAttnCachedU1PvS_S_S_S_S_S_S_iiffS_S_S_S_iiiiii14ovraDataType_tS0_S0_"              \
    "43ovraTransformerLayernormResidualStructure_tf",                                                           \
    qdxTransformerEncDecAttnCachedU1, cachedU1Device, 6, 7, 13, 14, 15)
OVRA_DEVICE_IMAGE(ENC_DEC_ATTN_U1_KERNELS)
