// Device code of the untyped four-cluster decoder kernel (types as arguments;
// registered, not launched by the library), its host launch stub and the
// device image. It runs the one decoder body (docs/kernels.md, "Self-attention").
#include "kernels/transformer_self_attn/self_attn_device_common.h"

namespace {

namespace sd = self_attn_device;

int untypedDecoderDevice OVRA_SELF_ATTN_DECODER_UNTYPED_PARAMS {
  (void)cache_flag, (void)reserved;
  if (hidden_size != head_num * head_size || head_size_v != head_size) return sd::kKernelRefused;
  sd::DecoderJob j;
  j.input = input;
  j.key_cache = key_cache;
  j.value_cache = value_cache;
  j.qweight = qweight;
  j.kweight = kweight;
  j.vweight = vweight;
  j.oweight = woweight;
  j.qbias = qbias;
  j.kbias = kbias;
  j.vbias = vbias;
  j.obias = wobias;
  j.output = output;
  j.norm_scale = norm_scale;
  j.norm_bias = norm_bias;
  j.best_beams = best_beams_cache;
  j.curr_idx = curr_idx;
  j.batch = batch_size;
  j.beam = beam_size;
  j.head_num = head_num;
  j.max_decode_len = max_decode_len;
  j.head_size = head_size;
  j.ngroup = ngroup;
  j.norm_code = norm_code;
  j.input_dtype = input_dtype;
  j.weight_dtype = weight_dtype;
  j.cache_dtype = cache_dtype;
  const int pos[4] = {qweight_pos, kweight_pos, vweight_pos, oweight_pos};
  const float scale[4] = {qweight_scale, kweight_scale, vweight_scale, oweight_scale};
  for (int i = 0; i < 4; ++i) {
    j.weight_pos[i] = pos[i];
    j.weight_scale[i] = scale[i];
  }
  return sd::runDecoder(j);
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
