// Device code of the untyped four-cluster decoder kernel (types as arguments;
// registered, not launched by the library), its host launch stub and the
// device image. It runs the one decoder body (docs/kernels.md, "Self-attention").
#include "kernels/transformer_self_attn/self_attn_device_common.h"

namespace {

namespace sd = self_attn_device;

int untypedDecoderDevice OVRA_SELF_ATTN_DECODER_UNTYPED_PARAMS {
  if (hidden_size != head_num * head_size || head_size_v != head_size) return sd::kKernelRefused;
  return sd::runDecoderArgs(input, key_cache, value_cache, qweight, kweight, vweight, woweight, qbias, kbias, vbias,
                            wobias, output, qweight_pos, kweight_pos, vweight_pos, oweight_pos, qweight_scale,
                            kweight_scale, vweight_scale, oweight_scale, norm_scale, norm_bias, batch_size, beam_size,
                            head_num, max_decode_len, head_size, cache_flag, best_beams_cache, ngroup, curr_idx,
                            reserved, norm_code, input_dtype, weight_dtype, cache_dtype);
}

}  // namespace

OVRA_KERNEL_STUB(qdxUnion4DecoderSelfAttention, OVRA_SELF_ATTN_DECODER_UNTYPED_PARAMS, input, key_cache, value_cache,
                 qweight, kweight, vweight, woweight, qbias, kbias, vbias, wobias, output, qweight_pos, kweight_pos,
                 vweight_pos, oweight_pos, qweight_scale, kweight_scale, vweight_scale, oweight_scale, norm_scale,
                 norm_bias, batch_size, beam_size, head_num, max_decode_len, head_size, hidden_size, head_size_v,
                 cache_flag, best_beams_cache, ngroup, curr_idx, reserved, norm_code, input_dtype, weight_dtype,
                 cache_dtype)

// Nullable: the four biases, the norm vectors and the reserved pointer.
#define DECODER_UNTYPED_KERNELS(K)                                                                                 \
  K("_Z29qdxUnion4DecoderSelfAttentionPvS_S_S_S_S_S_S_S_S_S_S_iiiiffffS_S_iiiiiiibS_iS_S_i14ovraDataType_tS0_S0_", \
    qdxUnion4DecoderSelfAttention, untypedDecoderDevice, 7, 8, 9, 10, 20, 21, 33)
OVRA_DEVICE_IMAGE(DECODER_UNTYPED_KERNELS)
