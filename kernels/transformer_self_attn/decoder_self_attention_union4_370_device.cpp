// Device code of the four-cluster decoder kernels of arch 372: 12 instances of one
// decoding step (docs/kernels.md, "Self-attention"), their host launch stubs
// and the device image. Every instance runs the one decoder body.
#include "kernels/transformer_self_attn/self_attn_device_common.h"
#include "kernels/transformer_self_attn/self_attn_device_types.h"

namespace sd = self_attn_device;

template <typename Ti, typename Tw, typename Tkv>
OVRA_KERNEL_STUB_TEMPLATE(qdx370Union4DecoderSelfAttention, (Ti, Tw, Tkv), OVRA_SELF_ATTN_DECODER_PARAMS,
                          OVRA_SELF_ATTN_DECODER_ARGS)

// Nullable: the four biases, the norm vectors and the reserved pointer.
#define DECODER_U4(K, CODE, ...)                                                                  \
  K("_Z32qdx370Union4DecoderSelfAttentionI" CODE                                                  \
    "EvPKvS1_S1_S1_S1_S1_S1_S1_S1_S1_S1_S1_iiiiffffS1_S1_iiiiibPviS1_S2_i14ovraDataType_tS3_S3_", \
    (qdx370Union4DecoderSelfAttention<__VA_ARGS__>), (sd::typedDecoder<__VA_ARGS__>), 7, 8, 9, 10, 20, 21, 31)
#define DECODER_U4_KERNELS(K)                     \
  DECODER_U4(K, "fff", float, float, float)       \
  DECODER_U4(K, "fDhf", float, half, float)       \
  DECODER_U4(K, "ffDh", float, float, half)       \
  DECODER_U4(K, "fDhDh", float, half, half)       \
  DECODER_U4(K, "DhfDh", half, float, half)       \
  DECODER_U4(K, "DhDhDh", half, half, half)       \
  DECODER_U4(K, "fsf", float, short, float)       \
  DECODER_U4(K, "faf", float, signed char, float) \
  DECODER_U4(K, "fsDh", float, short, half)       \
  DECODER_U4(K, "faDh", float, signed char, half) \
  DECODER_U4(K, "DhsDh", half, short, half)       \
  DECODER_U4(K, "DhaDh", half, signed char, half)
OVRA_DEVICE_IMAGE(DECODER_U4_KERNELS)
