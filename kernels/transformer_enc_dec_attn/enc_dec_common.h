#ifndef OVRA_EXTRA_KERNELS_TRANSFORMER_ENC_DEC_ATTN_ENC_DEC_COMMON_H_
#define OVRA_EXTRA_KERNELS_TRANSFORMER_ENC_DEC_ATTN_ENC_DEC_COMMON_H_
// What the host compositions and the kernels of encoder-decoder attention
// and encoder output agree on. Host and device code include it.

namespace ovra_extra {
namespace enc_dec {

// Epsilon of every layernorm of both operators: the compositions set it on
// their private projection descriptors, the older arches' kernels use it,
// so both roads normalise alike.
constexpr float kLayernormEps = 1e-7f;

}  // namespace enc_dec
}  // namespace ovra_extra

#endif  // OVRA_EXTRA_KERNELS_TRANSFORMER_ENC_DEC_ATTN_ENC_DEC_COMMON_H_
