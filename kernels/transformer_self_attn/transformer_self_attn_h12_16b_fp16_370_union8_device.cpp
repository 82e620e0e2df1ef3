// Device code of the eight-cluster twelve-head encoder kernels (docs/kernels.md, "Self-attention"): four instances of
// each variant, the host launch stubs and the device image. Every instance runs the one encoder body.
#include "kernels/transformer_self_attn/self_attn_device_common.h"
#include "kernels/transformer_self_attn/self_attn_device_types.h"

namespace {

namespace sd = self_attn_device;

// Types by the instance, attention in Tc, INT8 weights on the record's grids.
// B1 and B16 differ in the schedule only; the three false flags likewise.
template <typename Ti, typename Tw, typename Tc>
int h12Device OVRA_SELF_ATTN_U8_H12_PARAMS {
  (void)int8_weights, (void)flag1, (void)flag2, (void)flag3, (void)use_hp_active;
  if (input_dtype != sd::dtypeOf<Ti>() || output_dtype != input_dtype || weight_dtype != sd::dtypeOf<Tw>())
    return sd::kKernelRefused;
  sd::EncoderJob j =
      sd::encoderJob(output, nullptr, input, workspace, qbias, kbias, vbias, wobias, qweight, kweight, vweight,
                     woweight, norm_bias, norm_scale, mask, valid_token, OVRA_SELF_ATTN_SHAPE_ARGS);
  sd::setLayer(j, input_dtype, weight_dtype, sd::dtypeOf<Tc>(), query_factor, after_qk_factor, mask_mode, use_residual,
               pre_layernorm_outside_residual, use_bias);
  j.quant = sd::quantOf(quant, sd::integerWeights(weight_dtype));
  return sd::runEncoder(j);
}

}  // namespace

template <typename Ti, typename Tw, typename Tc>
OVRA_KERNEL_STUB_TEMPLATE(qdxUnion8KernelencAttnH12B16, (Ti, Tw, Tc), OVRA_SELF_ATTN_U8_H12_PARAMS,
                          OVRA_SELF_ATTN_U8_H12_ARGS)
template <typename Ti, typename Tw, typename Tc>
OVRA_KERNEL_STUB_TEMPLATE(qdxUnion8KernelencAttnH12B1, (Ti, Tw, Tc), OVRA_SELF_ATTN_U8_H12_PARAMS,
                          OVRA_SELF_ATTN_U8_H12_ARGS)

// Nullable: the biases, the norm vectors, the mask and the valid-token counts.
#define H12(K, NAME, FAMILY, CODE, ...)                   \
  K(NAME "I" CODE                                         \
         "EvPvPKvS0_S2_S2_S2_S2_S2_S2_S2_S2_S2_S2_S2_S2_" \
         "iiiiiii18selfAttnQuantParamfi"                  \
         "bbbbbbbbb"                                      \
         "14ovraDataType_tS4_S4_",                        \
    (FAMILY<__VA_ARGS__>), (h12Device<__VA_ARGS__>), 3, 4, 5, 6, 11, 12, 13, 14)
#define H12_FAMILY(K, NAME, FAMILY)                      \
  H12(K, NAME, FAMILY, "DhDhDh", half, half, half)       \
  H12(K, NAME, FAMILY, "DhaDh", half, signed char, half) \
  H12(K, NAME, FAMILY, "faf", float, signed char, float) \
  H12(K, NAME, FAMILY, "Dhaf", half, signed char, float)
#define ENC_U8_KERNELS(K)                                                         \
  H12_FAMILY(K, "_Z28qdxUnion8KernelencAttnH12B16", qdxUnion8KernelencAttnH12B16) \
  H12_FAMILY(K, "_Z27qdxUnion8KernelencAttnH12B1", qdxUnion8KernelencAttnH12B1)
OVRA_DEVICE_IMAGE(ENC_U8_KERNELS)
