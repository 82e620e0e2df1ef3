// Device code of the four-cluster cached encoder-decoder attention kernels
// for head size 64, qdxTransformerEncDecAttnCachedU8<T, Tw, Tc>: host launch stubs
// and device image.
#pragma GCC optimize("tree-vectorize", "vect-cost-model=dynamic", "no-trapping-math")

#include "kernels/transformer_enc_dec_attn/enc_dec_attn_device.h"

OVRA_ENC_DEC_ATTN_UNION4_FAMILY(U8)

#define ENC_DEC_ATTN_U8_KERNELS(K) OVRA_ENC_DEC_ATTN_UNION4_KERNELS(K, U8)
OVRA_DEVICE_IMAGE(ENC_DEC_ATTN_U8_KERNELS)
