// Device code of the general Union4 encoder kernels (docs/kernels.md, "Self-attention"): six instances, the
// host launch stubs and the device image. Every instance runs the one encoder body.
#include "kernels/transformer_self_attn/self_attn_device_common.h"
#include "kernels/transformer_self_attn/self_attn_device_types.h"

namespace {

namespace sd = self_attn_device;

// Types by the instance, attention in the compute type Tc; with integer
// weights (not among the instances) the record's grids would apply. The flag
// after the value output and the online-quantisation slots shape the
// schedule only.
template <typename Ti, typename Tw, typename Tc, bool Pack>
int union4xDevice(OVRA_SELF_ATTN_PTR16_PARAMS, OVRA_SELF_ATTN_SHAPE_PARAMS, selfAttnQuantParam quant,
                  float query_factor, int mask_mode, bool use_residual, bool pre_layernorm_outside_residual,
                  bool use_bias, bool use_value_output, bool flag0, bool online_quant0, bool online_quant1,
                  bool online_quant2, bool use_hp_active, bool after_qk_factor, ovraDataType_t input_dtype,
                  ovraDataType_t output_dtype, ovraDataType_t weight_dtype, ovraDataType_t compute_dtype) {
  (void)flag0, (void)online_quant0, (void)online_quant1, (void)online_quant2, (void)use_hp_active;
  if (input_dtype != sd::dtypeOf<Ti>() || output_dtype != input_dtype || weight_dtype != sd::dtypeOf<Tw>() ||
      compute_dtype != sd::dtypeOf<Tc>() || Pack != (mask_mode == OVRA_TRANSFORMER_SELF_ATTN_PACK_MODE))
    return sd::kKernelRefused;
  sd::EncoderJob j =
      sd::encoderJob(output, value_output, input, workspace, qbias, kbias, vbias, wobias, qweight, kweight, vweight,
                     woweight, norm_bias, norm_scale, mask, valid_token, OVRA_SELF_ATTN_SHAPE_ARGS);
  sd::setLayer(j, input_dtype, weight_dtype, compute_dtype, query_factor, after_qk_factor, mask_mode, use_residual,
               pre_layernorm_outside_residual, use_bias);
  j.use_value_output = use_value_output;
  j.quant = sd::quantOf(quant, sd::integerWeights(weight_dtype));
  return sd::runEncoder(j);
}

}  // namespace

template <typename Ti, typename Tw, typename Tc, bool Pack>
OVRA_KERNEL_STUB_TEMPLATE(qdxUnion4xKernelselfAttn, (Ti, Tw, Tc, Pack),
                          (OVRA_SELF_ATTN_PTR16_PARAMS, OVRA_SELF_ATTN_SHAPE_PARAMS, selfAttnQuantParam quant,
                           float query_factor, int mask_mode, bool use_residual, bool pre_layernorm_outside_residual,
                           bool use_bias, bool use_value_output, bool flag0, bool online_quant0, bool online_quant1,
                           bool online_quant2, bool use_hp_active, bool after_qk_factor, ovraDataType_t input_dtype,
                           ovraDataType_t output_dtype, ovraDataType_t weight_dtype, ovraDataType_t compute_dtype),
                          OVRA_SELF_ATTN_UNION4X_ARGS)

// Nullable: the value output, the biases, the norm vectors, the mask and the
// valid-token counts.
#define UNION4X(K, CODE, BIT, PACK, ...)                 \
  K("_Z24qdxUnion4xKernelselfAttnI" CODE "Lb" BIT        \
    "EEvPvS0_PKvS0_S2_S2_S2_S2_S2_S2_S2_S2_S2_S2_S2_S2_" \
    "iiiiiii18selfAttnQuantParamfi"                      \
    "bbbbbbbbbb"                                         \
    "14ovraDataType_tS4_S4_S4_",                         \
    (qdxUnion4xKernelselfAttn<__VA_ARGS__, PACK>), (union4xDevice<__VA_ARGS__, PACK>), 1, 4, 5, 6, 7, 12, 13, 14, 15)
#define UNION4X_PAIR(K, CODE, ...) UNION4X(K, CODE, "0", false, __VA_ARGS__) UNION4X(K, CODE, "1", true, __VA_ARGS__)
#define UNION4X_KERNELS(K)                    \
  UNION4X_PAIR(K, "DhDhDh", half, half, half) \
  UNION4X_PAIR(K, "DhDhf", half, half, float) \
  UNION4X_PAIR(K, "fff", float, float, float)
OVRA_DEVICE_IMAGE(UNION4X_KERNELS)
