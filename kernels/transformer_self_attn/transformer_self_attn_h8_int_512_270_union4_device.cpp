// Device code of the integer-weight encoder kernel of eight heads, 129 to 512 tokens (docs/kernels.md,
// "Self-attention"): the kernel, the host launch stubs and the device
// image. The kernels run the one encoder body.
#include "kernels/transformer_self_attn/self_attn_device_common.h"
#include "kernels/transformer_self_attn/self_attn_device_types.h"

namespace {

namespace sd = self_attn_device;

// The flags after use_bias shape the schedule only.
int intH8Device OVRA_SELF_ATTN_INT_H8_PARAMS {
  (void)flag0, (void)flag1, (void)flag2, (void)flag3;
  const sd::EncoderJob j = sd::encoderJob(output, nullptr, input, workspace, qbias, kbias, vbias, wobias, qweight,
                                          kweight, vweight, woweight, norm_bias, norm_scale, mask, nullptr,
                                          layernorm_mode, batch, seq_len, width, head_size_qk, head_size_v, head_num);
  const int32_t pos[9] = {OVRA_SELF_ATTN_POS_ARGS};
  const float scale[9] = {input_scale,     qweight_scale, kweight_scale,   vweight_scale, oweight_scale,
                          query_out_scale, key_out_scale, value_out_scale, qkv_out_scale};
  return sd::runPlain(j, pos, scale, query_factor, mask_mode, use_residual, false, use_bias, input_dtype, output_dtype,
                      weight_dtype);
}

}  // namespace

OVRA_KERNEL_STUB(qdxUnion4KernelencAttn512, OVRA_SELF_ATTN_INT_H8_PARAMS, OVRA_SELF_ATTN_INT_H8_ARGS)

// Nullable: the biases, the norm vectors and the mask.
#define ENC_KERNELS(K)                                                      \
  K("_Z25qdxUnion4KernelencAttn512PvPKvS_S1_S1_S1_S1_S1_S1_S1_S1_S1_S1_S1_" \
    "iiiiiiiiiiiiiiiiffffffffffibbbbbb14ovraDataType_tS2_S2_",              \
    qdxUnion4KernelencAttn512, intH8Device, 3, 4, 5, 6, 11, 12, 13)
OVRA_DEVICE_IMAGE(ENC_KERNELS)
