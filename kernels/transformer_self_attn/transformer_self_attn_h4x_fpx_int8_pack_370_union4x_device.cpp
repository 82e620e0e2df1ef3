// Device code of the twelve-head INT8-weight encoder kernels (pack and QAT) (docs/kernels.md, "Self-attention"): three
// instances, the host launch stubs and the device image. Every instance runs the one encoder body.
#include "kernels/transformer_self_attn/self_attn_device_common.h"
#include "kernels/transformer_self_attn/self_attn_device_types.h"

namespace {

namespace sd = self_attn_device;

// INT8 weights on the record's grids, attention in Tc, the call's own
// epsilon. The flag after the value output, the online-quantisation slots and
// the residual-input and offset flags shape the schedule only.
template <typename Ti, typename Tw, typename Tc>
int fpxInt8PackDevice(OVRA_SELF_ATTN_PTR16_PARAMS, OVRA_SELF_ATTN_SHAPE_PARAMS, selfAttnQuantParam quant,
                      float query_factor, bool after_qk_factor, int mask_mode, bool use_residual,
                      bool pre_layernorm_outside_residual, bool use_bias, bool use_value_output, bool flag0,
                      bool online_quant0, bool online_quant1, bool online_quant2, float layernorm_eps,
                      bool use_hp_active, bool residual_input_quant, bool use_quantify_scale, bool use_quantify_offset,
                      OVRA_SELF_ATTN_DTYPE_PARAMS) {
  (void)flag0, (void)online_quant0, (void)online_quant1, (void)online_quant2, (void)use_hp_active;
  (void)residual_input_quant, (void)use_quantify_scale, (void)use_quantify_offset;
  if (input_dtype != sd::dtypeOf<Ti>() || output_dtype != input_dtype || weight_dtype != sd::dtypeOf<Tw>())
    return sd::kKernelRefused;
  sd::EncoderJob j =
      sd::encoderJob(output, value_output, input, workspace, qbias, kbias, vbias, wobias, qweight, kweight, vweight,
                     woweight, norm_bias, norm_scale, mask, valid_token, OVRA_SELF_ATTN_SHAPE_ARGS);
  sd::setLayer(j, input_dtype, weight_dtype, sd::dtypeOf<Tc>(), query_factor, after_qk_factor, mask_mode, use_residual,
               pre_layernorm_outside_residual, use_bias);
  j.use_value_output = use_value_output;
  j.eps = layernorm_eps;
  j.quant = sd::quantOf(quant, true);
  return sd::runEncoder(j);
}

}  // namespace

template <typename Ti, typename Tw, typename Tc>
OVRA_KERNEL_STUB_TEMPLATE(qdxUnion4xFpxInt8PackKernelselfAttn, (Ti, Tw, Tc),
                          (OVRA_SELF_ATTN_PTR16_PARAMS, OVRA_SELF_ATTN_SHAPE_PARAMS, selfAttnQuantParam quant,
                           float query_factor, bool after_qk_factor, int mask_mode, bool use_residual,
                           bool pre_layernorm_outside_residual, bool use_bias, bool use_value_output, bool flag0,
                           bool online_quant0, bool online_quant1, bool online_quant2, float layernorm_eps,
                           bool use_hp_active, bool residual_input_quant, bool use_quantify_scale,
                           bool use_quantify_offset, OVRA_SELF_ATTN_DTYPE_PARAMS),
                          OVRA_SELF_ATTN_FPX_INT8_PACK_ARGS)

// Nullable: the value output, the biases, the norm vectors, the mask and the
// valid-token counts.
#define FPX_INT8(K, CODE, ...)                                                                                       \
  K("_Z35qdxUnion4xFpxInt8PackKernelselfAttnI" CODE                                                                  \
    "EvPvS0_PKvS0_S2_S2_S2_S2_S2_S2_S2_S2_S2_S2_S2_S2_"                                                              \
    "iiiiiii18selfAttnQuantParamfbi"                                                                                 \
    "bbbbbbbb"                                                                                                       \
    "f"                                                                                                              \
    "bbbb"                                                                                                           \
    "14ovraDataType_tS4_S4_",                                                                                        \
    (qdxUnion4xFpxInt8PackKernelselfAttn<__VA_ARGS__>), (fpxInt8PackDevice<__VA_ARGS__>), 1, 4, 5, 6, 7, 12, 13, 14, \
    15)
#define FPX_INT8_KERNELS(K)                     \
  FPX_INT8(K, "DhaDh", half, signed char, half) \
  FPX_INT8(K, "faf", float, signed char, float) \
  FPX_INT8(K, "Dhaf", half, signed char, float)
OVRA_DEVICE_IMAGE(FPX_INT8_KERNELS)
