// Device code of the eight-cluster decoder kernels: 24 instances of one
// decoding step (docs/kernels.md, "Self-attention"), their host launch stubs
// and the device image. Every instance runs the one decoder body.
#include "kernels/transformer_self_attn/self_attn_device_common.h"
#include "kernels/transformer_self_attn/self_attn_device_types.h"

namespace {

namespace sd = self_attn_device;

template <typename Ti, typename Tw, typename Tkv, bool... F>
int decoderDevice OVRA_SELF_ATTN_DECODER_PARAMS {
  (void)cache_flag, (void)reserved;
  // The type codes must name the instance's own types.
  if (input_dtype != sd::dtypeOf<Ti>() || weight_dtype != sd::dtypeOf<Tw>() || cache_dtype != sd::dtypeOf<Tkv>())
    return sd::kKernelRefused;
  sd::DecoderJob j;
  j.input = input;
  j.key_cache = const_cast<void*>(key_cache);
  j.value_cache = const_cast<void*>(value_cache);
  j.qweight = qweight;
  j.kweight = kweight;
  j.vweight = vweight;
  j.oweight = woweight;
  j.qbias = qbias;
  j.kbias = kbias;
  j.vbias = vbias;
  j.obias = wobias;
  j.output = const_cast<void*>(output);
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

template <typename Ti, typename Tw, typename Tkv, bool F>
OVRA_KERNEL_STUB_TEMPLATE(qdxUnion8DecoderSelfAttention, (Ti, Tw, Tkv, F), OVRA_SELF_ATTN_DECODER_PARAMS,
                          OVRA_SELF_ATTN_DECODER_ARGS)

// F (many rows or a long cache) shapes the schedule only. Nullable: the four
// biases, the norm vectors and the reserved pointer.
#define DECODER_U8(K, CODE, BIT, FLAG, ...)                                                        \
  K("_Z29qdxUnion8DecoderSelfAttentionI" CODE "Lb" BIT                                             \
    "EEvPKvS1_S1_S1_S1_S1_S1_S1_S1_S1_S1_S1_iiiiffffS1_S1_iiiiibPviS1_S2_i14ovraDataType_tS3_S3_", \
    (qdxUnion8DecoderSelfAttention<__VA_ARGS__, FLAG>), (decoderDevice<__VA_ARGS__, FLAG>), 7, 8, 9, 10, 20, 21, 31)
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
