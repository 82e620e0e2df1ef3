// Device code of the GEMM-large projection kernel QDXFFNFuseGemmLg (one
// projection per launch), its host launch stubs and the device image. What
// it computes: docs/kernels.md, "Transformer feed-forward".
#pragma GCC optimize("tree-vectorize", "vect-cost-model=dynamic", "no-trapping-math")

#include "kernels/transformer_feed_forward/feed_forward_device.h"

namespace {

namespace ff = feed_forward_device;
namespace fg = fuse_gemm_device;

// out = round_T(act(v)), v = output_scale * product + bias (+ residual_scale
// * aux when has_residual); gated: round_T(act(aux) * v), aux the stored
// gate product. Preference code 0 is HIGH_PRECISION (erf GELU), any other
// FAST. The tile shapes the schedule, not the result.
template <typename T, typename W, typename Tc>
int gemmLgDevice OVRA_FF_GEMM_LG_PARAMS {
  (void)tile;
  constexpr ovraDataType_t t = ff::dtypeOf<T>();
  if ((gated || has_residual) && aux == nullptr) return fg::kKernelRefused;
  if (has_bias && bias == nullptr) return fg::kKernelRefused;
  if (per_channel && ff::dtypeOf<W>() == OVRA_DTYPE_INT8 && filter_dev_scale == nullptr) return fg::kKernelRefused;
  ff::Projection p;
  p.t = t;
  p.input = input;
  p.output = output;
  p.m = m;
  p.k = k;
  p.n = n;
  p.act = {active_mode, active_coef, active_preference != 0};
  p.lin = ff::withBias(ff::filterOf<W>(filter, int4, ff::tensorFactor(filter_position, filter_scale),
                                       per_channel ? filter_dev_position : nullptr,
                                       per_channel ? filter_dev_scale : nullptr),
                       has_bias ? bias : nullptr, t);
  p.lin.alpha = output_scale;
  p.lin.beta = residual_scale;
  if (has_residual) {
    p.lin.residual = aux;
    p.lin.residual_t = t;
  }
  if (gated) p.gate_values = aux;
  return ff::runProjection(p);
}

}  // namespace

template <typename T, typename W, typename Tc>
OVRA_KERNEL_STUB_TEMPLATE(QDXFFNFuseGemmLg, (T, W, Tc), OVRA_FF_GEMM_LG_PARAMS, OVRA_FF_GEMM_LG_ARGS)

// Nullable pointers (0-based) after each stub.
#define FEED_FORWARD_GEMM_LG_KERNELS(K) \
  K("_Z16QDXFFNFuseGemmLgIDhDhDhEvPKvS1_S1_S1_S1_S1_Pviiibbbffifbbf20ovraActivationMode_ti8TileInfo", \
    (QDXFFNFuseGemmLg<half, half, half>), \
    (gemmLgDevice<half, half, half>), 2, 3, 4, 5) \
  K("_Z16QDXFFNFuseGemmLgIDhDhfEvPKvS1_S1_S1_S1_S1_Pviiibbbffifbbf20ovraActivationMode_ti8TileInfo", \
    (QDXFFNFuseGemmLg<half, half, float>), \
    (gemmLgDevice<half, half, float>), 2, 3, 4, 5) \
  K("_Z16QDXFFNFuseGemmLgIDhaDhEvPKvS1_S1_S1_S1_S1_Pviiibbbffifbbf20ovraActivationMode_ti8TileInfo", \
    (QDXFFNFuseGemmLg<half, signed char, half>), \
    (gemmLgDevice<half, signed char, half>), 2, 3, 4, 5) \
  K("_Z16QDXFFNFuseGemmLgIDhafEvPKvS1_S1_S1_S1_S1_Pviiibbbffifbbf20ovraActivationMode_ti8TileInfo", \
    (QDXFFNFuseGemmLg<half, signed char, float>), \
    (gemmLgDevice<half, signed char, float>), 2, 3, 4, 5) \
  K("_Z16QDXFFNFuseGemmLgIfffEvPKvS1_S1_S1_S1_S1_Pviiibbbffifbbf20ovraActivationMode_ti8TileInfo", \
    (QDXFFNFuseGemmLg<float, float, float>), \
    (gemmLgDevice<float, float, float>), 2, 3, 4, 5) \
  K("_Z16QDXFFNFuseGemmLgIfafEvPKvS1_S1_S1_S1_S1_Pviiibbbffifbbf20ovraActivationMode_ti8TileInfo", \
    (QDXFFNFuseGemmLg<float, signed char, float>), \
    (gemmLgDevice<float, signed char, float>), 2, 3, 4, 5) \
  K("_Z16QDXFFNFuseGemmLgI15__kesh_bfloat16S0_fEvPKvS2_S2_S2_S2_S2_Pviiibbbffifbbf20ovraActivationMod" "e_ti8TileInfo", \
    (QDXFFNFuseGemmLg<__kesh_bfloat16, __kesh_bfloat16, float>), \
    (gemmLgDevice<__kesh_bfloat16, __kesh_bfloat16, float>), 2, 3, 4, 5)
OVRA_DEVICE_IMAGE(FEED_FORWARD_GEMM_LG_KERNELS)
