// Device code of the eight-cluster decoder kernels: 24 instances of one
// decoding step (docs/kernels.md, "Self-attention"), their host launch stubs
// and the device image. Every instance runs the one decoder body.
#include "kernels/transformer_self_attn/self_attn_device_common.h"
#include "kernels/transformer_self_attn/self_attn_device_types.h"

namespace sd = self_attn_device;

template <typename Ti, typename Tw, typename Tkv, bool F>
OVRA_KERNEL_STUB_TEMPLATE(qdxUnion8DecoderSelfAttention, (Ti, Tw, Tkv, F), OVRA_SELF_ATTN_DECODER_PARAMS,
                          OVRA_SELF_ATTN_DECODER_ARGS)

// F (many rows or a long cache) shapes the schedule only. Nullable: the four
// biases, the norm vectors and the reserved pointer.
#define DECODER_U8(K, CODE, BIT, FLAG, ...)                                                                         \
  K("_Z29qdxUnion8DecoderSelfAttentionI" CODE "Lb" BIT                                                              \
    "EEvPKvS1_S1_S1_S1_S1_S1_S1_S1_S1_S1_S1_iiiiffffS1_S1_iiiiibPviS1_S2_i14ovraDataType_tS3_S3_",                  \
    (qdxUnion8DecoderSelfAttention<__VA_ARGS__, FLAG>), (sd::typedDecoder<__VA_ARGS__, FLAG>), 7, 8, 9, 10, 20, 21, \
    31)
#define DECODER_U8_PAIR(K, CODE, ...) \
  DECODER_U8(K, CODE, "1", true, __VA_ARGS__) DECODER_U8(K, CODE, "0", false, __VA_ARGS__)
#define DECODER_U8_KERNELS(K)                          \
  DECODER_U8_PAIR(K, "fff", float, float, float)       \
  DECODER_U8_PAIR(K, "fDhf", float, half, float)       \
  DECODER_U8_PAIR(K, "ffDh", float, float, half)       \
  DECODER_U8_PAIR(K, "fDhDh", float, half, half)       \
  DECODER_U8_PAIR(K, "DhfDh", half, float, half)       \
  DECODER_U8_PAIR(K, "DhDhDh", half, half, half)       \
  DECODER_U8_PAIR(K, "fsf", float, short, float)       \
  DECODER_U8_PAIR(K, "faf", float, signed char, float) \
  DECODER_U8_PAIR(K, "fsDh", float, short, half)       \
  DECODER_U8_PAIR(K, "faDh", float, signed char, half) \
  DECODER_U8_PAIR(K, "DhsDh", half, short, half)       \
  DECODER_U8_PAIR(K, "DhaDh", half, signed char, half)
OVRA_DEVICE_IMAGE(DECODER_U8_KERNELS)
