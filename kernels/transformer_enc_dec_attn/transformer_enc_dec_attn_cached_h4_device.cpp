// Device code of the four-cluster cached encoder-decoder attention kernels
// for head sizes other than 64, qdxTransformerEncDecAttnCachedH4<T, Tw, Tc>: host launch stubs
// and device image.
#pragma GCC optimize("tree-vectorize", "vect-cost-model=dynamic", "no-trapping-math")

#include "kernels/transformer_enc_dec_attn/enc_dec_attn_device.h"

OVRA_ENC_DEC_ATTN_UNION4_FAMILY(H4)

#define ENC_DEC_ATTN_H4_KERNELS(K) OVRA_ENC_DEC_ATTN_UNION4_KERNELS(K, H4)
OVRA_DEVICE_IMAGE(ENC_DEC_ATTN_H4_KERNELS)
