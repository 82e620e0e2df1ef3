// Device code of the attention-projection main kernels (QDXAttnProjMainFastLt,
// QDXAttnProjMainFast, QDXAttnProjMain: one result, three ways of tiling it on
// the accelerator) and of the post-layernorm kernel QDXPostLayerNorm, their
// host launch stubs and the device image. What they compute:
// docs/kernels.md, "Attention projection".
#pragma GCC optimize("tree-vectorize", "vect-cost-model=dynamic", "no-trapping-math")

#include <atomic>
#include <new>
#include <vector>

#include "core/device_code.h"
#include "kernels/transformer_attn_proj/attn_proj_device_common.h"

namespace {

namespace ad = attn_proj_device;
namespace fg = fuse_gemm_device;

// rows x hidden_size values normalised in place (input and output are the
// same tensor); ln_has_residual adds beta * residual first.
template <typename T, typename Tc>
int postLayerNormDevice OVRA_ATTN_PROJ_POST_LN_PARAMS {
  constexpr ovraDataType_t t = ad::dtypeOf<T>();
  if (!fg::normTypeKnown(ln_type) || rows < 0 || hidden_size < 0) return fg::kKernelRefused;
  const int64_t m = rows, n = hidden_size;
  if (m == 0 || n == 0) return fg::kKernelOk;
  const bool affine = ln_type != OVRA_TRANSFORMER_SCALENORM;
  const double residual_factor =
      fg::fixedPointFactor(quant.residual_input_quant_param.position_, quant.residual_input_quant_param.scale_);
  if (!fg::extentOk(input, t, m * n) || !fg::extentOk(output, t, m * n)) return fg::kKernelRefused;
  if (ln_has_residual && (!fg::extentOk(residual, residual_dtype, m * n) ||
                          (residual_dtype == OVRA_DTYPE_INT8 && !(residual_factor != 0.0))))
    return fg::kKernelRefused;
  if (affine && layernorm_scale && !fg::extentOk(layernorm_scale, t, n)) return fg::kKernelRefused;
  if (affine && layernorm_bias && !fg::extentOk(layernorm_bias, t, n)) return fg::kKernelRefused;
  const fg::RowNormSpec norm{ln_type, layernorm_scale, layernorm_bias, t, layernorm_eps};
  std::atomic<bool> no_memory{false};
  const int64_t grain = std::max<int64_t>(1, (int64_t{1} << 15) / n);
  ovra_extra::device::parallelFor(m, grain, [&](int64_t begin, int64_t end) {
    try {
      std::vector<float> x(static_cast<size_t>(n));
      for (int64_t r = begin; r < end; ++r) {
        for (int64_t j = 0; j < n; ++j) {
          double v = fg::loadValue(input, t, r * n + j);
          if (ln_has_residual) {
            double res = fg::loadValue(residual, residual_dtype, r * n + j);
            if (residual_dtype == OVRA_DTYPE_INT8) res *= residual_factor;
            v += static_cast<double>(beta) * res;
          }
          x[j] = static_cast<float>(v);
        }
        fg::normaliseRow(x.data(), n, norm);
        for (int64_t j = 0; j < n; ++j) fg::storeValue(output, t, r * n + j, x[j], 1.0);
      }
    } catch (const std::bad_alloc&) {
      no_memory = true;
    }
  });
  return no_memory ? fg::kKernelFailed : fg::kKernelOk;
}

}  // namespace

template <typename Ti, typename Tw, typename Tc, typename Tf, typename To>
OVRA_KERNEL_STUB_TEMPLATE(QDXAttnProjMainFastLt, (Ti, Tw, Tc, Tf, To), OVRA_ATTN_PROJ_MAIN_PARAMS,
                          OVRA_ATTN_PROJ_MAIN_ARGS)
template <typename Ti, typename Tw, typename Tc, typename Tf, typename To>
OVRA_KERNEL_STUB_TEMPLATE(QDXAttnProjMainFast, (Ti, Tw, Tc, Tf, To), OVRA_ATTN_PROJ_MAIN_PARAMS,
                          OVRA_ATTN_PROJ_MAIN_ARGS)
template <typename Ti, typename Tw, typename Tc, typename Tf, typename To>
OVRA_KERNEL_STUB_TEMPLATE(QDXAttnProjMain, (Ti, Tw, Tc, Tf, To), OVRA_ATTN_PROJ_MAIN_PARAMS, OVRA_ATTN_PROJ_MAIN_ARGS)
template <typename T, typename Tc>
OVRA_KERNEL_STUB_TEMPLATE(QDXPostLayerNorm, (T, Tc), OVRA_ATTN_PROJ_POST_LN_PARAMS, OVRA_ATTN_PROJ_POST_LN_ARGS)

// Nullable pointers (0-based): main kernels every pointer but the input
// (1 to 15); post layernorm residual 1, layernorm bias 2 and scale 3.
#define ATTN_PROJ_MAIN_KERNELS(K)                                                                                      \
  K("_Z21QDXAttnProjMainFastLtIfffffEvPKvS1_S1_S1_S1_S1_S1_S1_S1_S1_S1_PvS2_S2_S2_S2_"                                 \
    "iiiiiifffbbbbbb43ovraTransformerLayernormResidualStructure_tbbb14ovraDataType_tS4_25ovraTransformerNormType_"     \
    "t37ovraTransformerAttnProjQuantizeStruct12TileAttnProj",                                                          \
    (QDXAttnProjMainFastLt<float, float, float, float, float>),                                                        \
    (ad::attnProjMainDevice<float, float, float, float, float>), 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15)    \
  K("_Z21QDXAttnProjMainFastLtIDhDhDhfDhEvPKvS1_S1_S1_S1_S1_S1_S1_S1_S1_S1_PvS2_S2_S2_S2_"                             \
    "iiiiiifffbbbbbb43ovraTransformerLayernormResidualStructure_tbbb14ovraDataType_tS4_25ovraTransformerNormType_"     \
    "t37ovraTransformerAttnProjQuantizeStruct12TileAttnProj",                                                          \
    (QDXAttnProjMainFastLt<half, half, half, float, half>), (ad::attnProjMainDevice<half, half, half, float, half>),   \
    1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15)                                                                 \
  K("_Z21QDXAttnProjMainFastLtIDhDhffDhEvPKvS1_S1_S1_S1_S1_S1_S1_S1_S1_S1_PvS2_S2_S2_S2_"                              \
    "iiiiiifffbbbbbb43ovraTransformerLayernormResidualStructure_tbbb14ovraDataType_tS4_25ovraTransformerNormType_"     \
    "t37ovraTransformerAttnProjQuantizeStruct12TileAttnProj",                                                          \
    (QDXAttnProjMainFastLt<half, half, float, float, half>), (ad::attnProjMainDevice<half, half, float, float, half>), \
    1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15)                                                                 \
  K("_Z21QDXAttnProjMainFastLtIfafffEvPKvS1_S1_S1_S1_S1_S1_S1_S1_S1_S1_PvS2_S2_S2_S2_"                                 \
    "iiiiiifffbbbbbb43ovraTransformerLayernormResidualStructure_tbbb14ovraDataType_tS4_25ovraTransformerNormType_"     \
    "t37ovraTransformerAttnProjQuantizeStruct12TileAttnProj",                                                          \
    (QDXAttnProjMainFastLt<float, signed char, float, float, float>),                                                  \
    (ad::attnProjMainDevice<float, signed char, float, float, float>), 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14,  \
    15)                                                                                                                \
  K("_Z21QDXAttnProjMainFastLtIDhaDhfDhEvPKvS1_S1_S1_S1_S1_S1_S1_S1_S1_S1_PvS2_S2_S2_S2_"                              \
    "iiiiiifffbbbbbb43ovraTransformerLayernormResidualStructure_tbbb14ovraDataType_tS4_25ovraTransformerNormType_"     \
    "t37ovraTransformerAttnProjQuantizeStruct12TileAttnProj",                                                          \
    (QDXAttnProjMainFastLt<half, signed char, half, float, half>),                                                     \
    (ad::attnProjMainDevice<half, signed char, half, float, half>), 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15) \
  K("_Z21QDXAttnProjMainFastLtIDhaffDhEvPKvS1_S1_S1_S1_S1_S1_S1_S1_S1_S1_PvS2_S2_S2_S2_"                               \
    "iiiiiifffbbbbbb43ovraTransformerLayernormResidualStructure_tbbb14ovraDataType_tS4_25ovraTransformerNormType_"     \
    "t37ovraTransformerAttnProjQuantizeStruct12TileAttnProj",                                                          \
    (QDXAttnProjMainFastLt<half, signed char, float, float, half>),                                                    \
    (ad::attnProjMainDevice<half, signed char, float, float, half>), 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14,    \
    15)                                                                                                                \
  K("_Z21QDXAttnProjMainFastLtIfaffaEvPKvS1_S1_S1_S1_S1_S1_S1_S1_S1_S1_PvS2_S2_S2_S2_"                                 \
    "iiiiiifffbbbbbb43ovraTransformerLayernormResidualStructure_tbbb14ovraDataType_tS4_25ovraTransformerNormType_"     \
    "t37ovraTransformerAttnProjQuantizeStruct12TileAttnProj",                                                          \
    (QDXAttnProjMainFastLt<float, signed char, float, float, signed char>),                                            \
    (ad::attnProjMainDevice<float, signed char, float, float, signed char>), 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12,    \
    13, 14, 15)                                                                                                        \
  K("_Z21QDXAttnProjMainFastLtIDhaDhfaEvPKvS1_S1_S1_S1_S1_S1_S1_S1_S1_S1_PvS2_S2_S2_S2_"                               \
    "iiiiiifffbbbbbb43ovraTransformerLayernormResidualStructure_tbbb14ovraDataType_tS4_25ovraTransformerNormType_"     \
    "t37ovraTransformerAttnProjQuantizeStruct12TileAttnProj",                                                          \
    (QDXAttnProjMainFastLt<half, signed char, half, float, signed char>),                                              \
    (ad::attnProjMainDevice<half, signed char, half, float, signed char>), 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13,  \
    14, 15)                                                                                                            \
  K("_Z21QDXAttnProjMainFastLtIDhaffaEvPKvS1_S1_S1_S1_S1_S1_S1_S1_S1_S1_PvS2_S2_S2_S2_"                                \
    "iiiiiifffbbbbbb43ovraTransformerLayernormResidualStructure_tbbb14ovraDataType_tS4_25ovraTransformerNormType_"     \
    "t37ovraTransformerAttnProjQuantizeStruct12TileAttnProj",                                                          \
    (QDXAttnProjMainFastLt<half, signed char, float, float, signed char>),                                             \
    (ad::attnProjMainDevice<half, signed char, float, float, signed char>), 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, \
    14, 15)                                                                                                            \
  K("_Z21QDXAttnProjMainFastLtIaafffEvPKvS1_S1_S1_S1_S1_S1_S1_S1_S1_S1_PvS2_S2_S2_S2_"                                 \
    "iiiiiifffbbbbbb43ovraTransformerLayernormResidualStructure_tbbb14ovraDataType_tS4_25ovraTransformerNormType_"     \
    "t37ovraTransformerAttnProjQuantizeStruct12TileAttnProj",                                                          \
    (QDXAttnProjMainFastLt<signed char, signed char, float, float, float>),                                            \
    (ad::attnProjMainDevice<signed char, signed char, float, float, float>), 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12,    \
    13, 14, 15)                                                                                                        \
  K("_Z21QDXAttnProjMainFastLtIaaDhfDhEvPKvS1_S1_S1_S1_S1_S1_S1_S1_S1_S1_PvS2_S2_S2_S2_"                               \
    "iiiiiifffbbbbbb43ovraTransformerLayernormResidualStructure_tbbb14ovraDataType_tS4_25ovraTransformerNormType_"     \
    "t37ovraTransformerAttnProjQuantizeStruct12TileAttnProj",                                                          \
    (QDXAttnProjMainFastLt<signed char, signed char, half, float, half>),                                              \
    (ad::attnProjMainDevice<signed char, signed char, half, float, half>), 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13,  \
    14, 15)                                                                                                            \
  K("_Z21QDXAttnProjMainFastLtIaaffDhEvPKvS1_S1_S1_S1_S1_S1_S1_S1_S1_S1_PvS2_S2_S2_S2_"                                \
    "iiiiiifffbbbbbb43ovraTransformerLayernormResidualStructure_tbbb14ovraDataType_tS4_25ovraTransformerNormType_"     \
    "t37ovraTransformerAttnProjQuantizeStruct12TileAttnProj",                                                          \
    (QDXAttnProjMainFastLt<signed char, signed char, float, float, half>),                                             \
    (ad::attnProjMainDevice<signed char, signed char, float, float, half>), 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, \
    14, 15)                                                                                                            \
  K("_Z21QDXAttnProjMainFastLtI15__kesh_bfloat16S0_ffS0_EvPKvS2_S2_S2_S2_S2_S2_S2_S2_S2_S2_PvS3_S3_S3_S3_"             \
    "iiiiiifffbbbbbb43ovraTransformerLayernormResidualStructure_tbbb14ovraDataType_tS5_25ovraTransformerNormType_"     \
    "t37ovraTransformerAttnProjQuantizeStruct12TileAttnProj",                                                          \
    (QDXAttnProjMainFastLt<__kesh_bfloat16, __kesh_bfloat16, float, float, __kesh_bfloat16>),                          \
    (ad::attnProjMainDevice<__kesh_bfloat16, __kesh_bfloat16, float, float, __kesh_bfloat16>), 1, 2, 3, 4, 5, 6, 7, 8, \
    9, 10, 11, 12, 13, 14, 15)                                                                                         \
  K("_Z19QDXAttnProjMainFastIfffffEvPKvS1_S1_S1_S1_S1_S1_S1_S1_S1_S1_PvS2_S2_S2_S2_"                                   \
    "iiiiiifffbbbbbb43ovraTransformerLayernormResidualStructure_tbbb14ovraDataType_tS4_25ovraTransformerNormType_"     \
    "t37ovraTransformerAttnProjQuantizeStruct12TileAttnProj",                                                          \
    (QDXAttnProjMainFast<float, float, float, float, float>),                                                          \
    (ad::attnProjMainDevice<float, float, float, float, float>), 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15)    \
  K("_Z19QDXAttnProjMainFastIDhDhDhfDhEvPKvS1_S1_S1_S1_S1_S1_S1_S1_S1_S1_PvS2_S2_S2_S2_"                               \
    "iiiiiifffbbbbbb43ovraTransformerLayernormResidualStructure_tbbb14ovraDataType_tS4_25ovraTransformerNormType_"     \
    "t37ovraTransformerAttnProjQuantizeStruct12TileAttnProj",                                                          \
    (QDXAttnProjMainFast<half, half, half, float, half>), (ad::attnProjMainDevice<half, half, half, float, half>), 1,  \
    2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15)                                                                    \
  K("_Z19QDXAttnProjMainFastIDhDhffDhEvPKvS1_S1_S1_S1_S1_S1_S1_S1_S1_S1_PvS2_S2_S2_S2_"                                \
    "iiiiiifffbbbbbb43ovraTransformerLayernormResidualStructure_tbbb14ovraDataType_tS4_25ovraTransformerNormType_"     \
    "t37ovraTransformerAttnProjQuantizeStruct12TileAttnProj",                                                          \
    (QDXAttnProjMainFast<half, half, float, float, half>), (ad::attnProjMainDevice<half, half, float, float, half>),   \
    1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15)                                                                 \
  K("_Z19QDXAttnProjMainFastIfafffEvPKvS1_S1_S1_S1_S1_S1_S1_S1_S1_S1_PvS2_S2_S2_S2_"                                   \
    "iiiiiifffbbbbbb43ovraTransformerLayernormResidualStructure_tbbb14ovraDataType_tS4_25ovraTransformerNormType_"     \
    "t37ovraTransformerAttnProjQuantizeStruct12TileAttnProj",                                                          \
    (QDXAttnProjMainFast<float, signed char, float, float, float>),                                                    \
    (ad::attnProjMainDevice<float, signed char, float, float, float>), 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14,  \
    15)                                                                                                                \
  K("_Z19QDXAttnProjMainFastIDhaDhfDhEvPKvS1_S1_S1_S1_S1_S1_S1_S1_S1_S1_PvS2_S2_S2_S2_"                                \
    "iiiiiifffbbbbbb43ovraTransformerLayernormResidualStructure_tbbb14ovraDataType_tS4_25ovraTransformerNormType_"     \
    "t37ovraTransformerAttnProjQuantizeStruct12TileAttnProj",                                                          \
    (QDXAttnProjMainFast<half, signed char, half, float, half>),                                                       \
    (ad::attnProjMainDevice<half, signed char, half, float, half>), 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15) \
  K("_Z19QDXAttnProjMainFastIDhaffDhEvPKvS1_S1_S1_S1_S1_S1_S1_S1_S1_S1_PvS2_S2_S2_S2_"                                 \
    "iiiiiifffbbbbbb43ovraTransformerLayernormResidualStructure_tbbb14ovraDataType_tS4_25ovraTransformerNormType_"     \
    "t37ovraTransformerAttnProjQuantizeStruct12TileAttnProj",                                                          \
    (QDXAttnProjMainFast<half, signed char, float, float, half>),                                                      \
    (ad::attnProjMainDevice<half, signed char, float, float, half>), 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14,    \
    15)                                                                                                                \
  K("_Z19QDXAttnProjMainFastIfaffaEvPKvS1_S1_S1_S1_S1_S1_S1_S1_S1_S1_PvS2_S2_S2_S2_"                                   \
    "iiiiiifffbbbbbb43ovraTransformerLayernormResidualStructure_tbbb14ovraDataType_tS4_25ovraTransformerNormType_"     \
    "t37ovraTransformerAttnProjQuantizeStruct12TileAttnProj",                                                          \
    (QDXAttnProjMainFast<float, signed char, float, float, signed char>),                                              \
    (ad::attnProjMainDevice<float, signed char, float, float, signed char>), 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12,    \
    13, 14, 15)                                                                                                        \
  K("_Z19QDXAttnProjMainFastIDhaDhfaEvPKvS1_S1_S1_S1_S1_S1_S1_S1_S1_S1_PvS2_S2_S2_S2_"                                 \
    "iiiiiifffbbbbbb43ovraTransformerLayernormResidualStructure_tbbb14ovraDataType_tS4_25ovraTransformerNormType_"     \
    "t37ovraTransformerAttnProjQuantizeStruct12TileAttnProj",                                                          \
    (QDXAttnProjMainFast<half, signed char, half, float, signed char>),                                                \
    (ad::attnProjMainDevice<half, signed char, half, float, signed char>), 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13,  \
    14, 15)                                                                                                            \
  K("_Z19QDXAttnProjMainFastIDhaffaEvPKvS1_S1_S1_S1_S1_S1_S1_S1_S1_S1_PvS2_S2_S2_S2_"                                  \
    "iiiiiifffbbbbbb43ovraTransformerLayernormResidualStructure_tbbb14ovraDataType_tS4_25ovraTransformerNormType_"     \
    "t37ovraTransformerAttnProjQuantizeStruct12TileAttnProj",                                                          \
    (QDXAttnProjMainFast<half, signed char, float, float, signed char>),                                               \
    (ad::attnProjMainDevice<half, signed char, float, float, signed char>), 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, \
    14, 15)                                                                                                            \
  K("_Z19QDXAttnProjMainFastIaafffEvPKvS1_S1_S1_S1_S1_S1_S1_S1_S1_S1_PvS2_S2_S2_S2_"                                   \
    "iiiiiifffbbbbbb43ovraTransformerLayernormResidualStructure_tbbb14ovraDataType_tS4_25ovraTransformerNormType_"     \
    "t37ovraTransformerAttnProjQuantizeStruct12TileAttnProj",                                                          \
    (QDXAttnProjMainFast<signed char, signed char, float, float, float>),                                              \
    (ad::attnProjMainDevice<signed char, signed char, float, float, float>), 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12,    \
    13, 14, 15)                                                                                                        \
  K("_Z19QDXAttnProjMainFastIaaDhfDhEvPKvS1_S1_S1_S1_S1_S1_S1_S1_S1_S1_PvS2_S2_S2_S2_"                                 \
    "iiiiiifffbbbbbb43ovraTransformerLayernormResidualStructure_tbbb14ovraDataType_tS4_25ovraTransformerNormType_"     \
    "t37ovraTransformerAttnProjQuantizeStruct12TileAttnProj",                                                          \
    (QDXAttnProjMainFast<signed char, signed char, half, float, half>),                                                \
    (ad::attnProjMainDevice<signed char, signed char, half, float, half>), 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13,  \
    14, 15)                                                                                                            \
  K("_Z19QDXAttnProjMainFastIaaffDhEvPKvS1_S1_S1_S1_S1_S1_S1_S1_S1_S1_PvS2_S2_S2_S2_"                                  \
    "iiiiiifffbbbbbb43ovraTransformerLayernormResidualStructure_tbbb14ovraDataType_tS4_25ovraTransformerNormType_"     \
    "t37ovraTransformerAttnProjQuantizeStruct12TileAttnProj",                                                          \
    (QDXAttnProjMainFast<signed char, signed char, float, float, half>),                                               \
    (ad::attnProjMainDevice<signed char, signed char, float, float, half>), 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, \
    14, 15)                                                                                                            \
  K("_Z19QDXAttnProjMainFastI15__kesh_bfloat16S0_ffS0_EvPKvS2_S2_S2_S2_S2_S2_S2_S2_S2_S2_PvS3_S3_S3_S3_"               \
    "iiiiiifffbbbbbb43ovraTransformerLayernormResidualStructure_tbbb14ovraDataType_tS5_25ovraTransformerNormType_"     \
    "t37ovraTransformerAttnProjQuantizeStruct12TileAttnProj",                                                          \
    (QDXAttnProjMainFast<__kesh_bfloat16, __kesh_bfloat16, float, float, __kesh_bfloat16>),                            \
    (ad::attnProjMainDevice<__kesh_bfloat16, __kesh_bfloat16, float, float, __kesh_bfloat16>), 1, 2, 3, 4, 5, 6, 7, 8, \
    9, 10, 11, 12, 13, 14, 15)                                                                                         \
  K("_Z15QDXAttnProjMainIfffffEvPKvS1_S1_S1_S1_S1_S1_S1_S1_S1_S1_PvS2_S2_S2_S2_"                                       \
    "iiiiiifffbbbbbb43ovraTransformerLayernormResidualStructure_tbbb14ovraDataType_tS4_25ovraTransformerNormType_"     \
    "t37ovraTransformerAttnProjQuantizeStruct12TileAttnProj",                                                          \
    (QDXAttnProjMain<float, float, float, float, float>), (ad::attnProjMainDevice<float, float, float, float, float>), \
    1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15)                                                                 \
  K("_Z15QDXAttnProjMainIDhDhDhfDhEvPKvS1_S1_S1_S1_S1_S1_S1_S1_S1_S1_PvS2_S2_S2_S2_"                                   \
    "iiiiiifffbbbbbb43ovraTransformerLayernormResidualStructure_tbbb14ovraDataType_tS4_25ovraTransformerNormType_"     \
    "t37ovraTransformerAttnProjQuantizeStruct12TileAttnProj",                                                          \
    (QDXAttnProjMain<half, half, half, float, half>), (ad::attnProjMainDevice<half, half, half, float, half>), 1, 2,   \
    3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15)                                                                       \
  K("_Z15QDXAttnProjMainIDhDhffDhEvPKvS1_S1_S1_S1_S1_S1_S1_S1_S1_S1_PvS2_S2_S2_S2_"                                    \
    "iiiiiifffbbbbbb43ovraTransformerLayernormResidualStructure_tbbb14ovraDataType_tS4_25ovraTransformerNormType_"     \
    "t37ovraTransformerAttnProjQuantizeStruct12TileAttnProj",                                                          \
    (QDXAttnProjMain<half, half, float, float, half>), (ad::attnProjMainDevice<half, half, float, float, half>), 1, 2, \
    3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15)                                                                       \
  K("_Z15QDXAttnProjMainIfafffEvPKvS1_S1_S1_S1_S1_S1_S1_S1_S1_S1_PvS2_S2_S2_S2_"                                       \
    "iiiiiifffbbbbbb43ovraTransformerLayernormResidualStructure_tbbb14ovraDataType_tS4_25ovraTransformerNormType_"     \
    "t37ovraTransformerAttnProjQuantizeStruct12TileAttnProj",                                                          \
    (QDXAttnProjMain<float, signed char, float, float, float>),                                                        \
    (ad::attnProjMainDevice<float, signed char, float, float, float>), 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14,  \
    15)                                                                                                                \
  K("_Z15QDXAttnProjMainIDhaDhfDhEvPKvS1_S1_S1_S1_S1_S1_S1_S1_S1_S1_PvS2_S2_S2_S2_"                                    \
    "iiiiiifffbbbbbb43ovraTransformerLayernormResidualStructure_tbbb14ovraDataType_tS4_25ovraTransformerNormType_"     \
    "t37ovraTransformerAttnProjQuantizeStruct12TileAttnProj",                                                          \
    (QDXAttnProjMain<half, signed char, half, float, half>),                                                           \
    (ad::attnProjMainDevice<half, signed char, half, float, half>), 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15) \
  K("_Z15QDXAttnProjMainIDhaffDhEvPKvS1_S1_S1_S1_S1_S1_S1_S1_S1_S1_PvS2_S2_S2_S2_"                                     \
    "iiiiiifffbbbbbb43ovraTransformerLayernormResidualStructure_tbbb14ovraDataType_tS4_25ovraTransformerNormType_"     \
    "t37ovraTransformerAttnProjQuantizeStruct12TileAttnProj",                                                          \
    (QDXAttnProjMain<half, signed char, float, float, half>),                                                          \
    (ad::attnProjMainDevice<half, signed char, float, float, half>), 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14,    \
    15)                                                                                                                \
  K("_Z15QDXAttnProjMainIfaffaEvPKvS1_S1_S1_S1_S1_S1_S1_S1_S1_S1_PvS2_S2_S2_S2_"                                       \
    "iiiiiifffbbbbbb43ovraTransformerLayernormResidualStructure_tbbb14ovraDataType_tS4_25ovraTransformerNormType_"     \
    "t37ovraTransformerAttnProjQuantizeStruct12TileAttnProj",                                                          \
    (QDXAttnProjMain<float, signed char, float, float, signed char>),                                                  \
    (ad::attnProjMainDevice<float, signed char, float, float, signed char>), 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12,    \
    13, 14, 15)                                                                                                        \
  K("_Z15QDXAttnProjMainIDhaDhfaEvPKvS1_S1_S1_S1_S1_S1_S1_S1_S1_S1_PvS2_S2_S2_S2_"                                     \
    "iiiiiifffbbbbbb43ovraTransformerLayernormResidualStructure_tbbb14ovraDataType_tS4_25ovraTransformerNormType_"     \
    "t37ovraTransformerAttnProjQuantizeStruct12TileAttnProj",                                                          \
    (QDXAttnProjMain<half, signed char, half, float, signed char>),                                                    \
    (ad::attnProjMainDevice<half, signed char, half, float, signed char>), 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13,  \
    14, 15)                                                                                                            \
  K("_Z15QDXAttnProjMainIDhaffaEvPKvS1_S1_S1_S1_S1_S1_S1_S1_S1_S1_PvS2_S2_S2_S2_"                                      \
    "iiiiiifffbbbbbb43ovraTransformerLayernormResidualStructure_tbbb14ovraDataType_tS4_25ovraTransformerNormType_"     \
    "t37ovraTransformerAttnProjQuantizeStruct12TileAttnProj",                                                          \
    (QDXAttnProjMain<half, signed char, float, float, signed char>),                                                   \
    (ad::attnProjMainDevice<half, signed char, float, float, signed char>), 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, \
    14, 15)                                                                                                            \
  K("_Z15QDXAttnProjMainIaafffEvPKvS1_S1_S1_S1_S1_S1_S1_S1_S1_S1_PvS2_S2_S2_S2_"                                       \
    "iiiiiifffbbbbbb43ovraTransformerLayernormResidualStructure_tbbb14ovraDataType_tS4_25ovraTransformerNormType_"     \
    "t37ovraTransformerAttnProjQuantizeStruct12TileAttnProj",                                                          \
    (QDXAttnProjMain<signed char, signed char, float, float, float>),                                                  \
    (ad::attnProjMainDevice<signed char, signed char, float, float, float>), 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12,    \
    13, 14, 15)                                                                                                        \
  K("_Z15QDXAttnProjMainIaaDhfDhEvPKvS1_S1_S1_S1_S1_S1_S1_S1_S1_S1_PvS2_S2_S2_S2_"                                     \
    "iiiiiifffbbbbbb43ovraTransformerLayernormResidualStructure_tbbb14ovraDataType_tS4_25ovraTransformerNormType_"     \
    "t37ovraTransformerAttnProjQuantizeStruct12TileAttnProj",                                                          \
    (QDXAttnProjMain<signed char, signed char, half, float, half>),                                                    \
    (ad::attnProjMainDevice<signed char, signed char, half, float, half>), 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13,  \
    14, 15)                                                                                                            \
  K("_Z15QDXAttnProjMainIaaffDhEvPKvS1_S1_S1_S1_S1_S1_S1_S1_S1_S1_PvS2_S2_S2_S2_"                                      \
    "iiiiiifffbbbbbb43ovraTransformerLayernormResidualStructure_tbbb14ovraDataType_tS4_25ovraTransformerNormType_"     \
    "t37ovraTransformerAttnProjQuantizeStruct12TileAttnProj",                                                          \
    (QDXAttnProjMain<signed char, signed char, float, float, half>),                                                   \
    (ad::attnProjMainDevice<signed char, signed char, float, float, half>), 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, \
    14, 15)                                                                                                            \
  K("_Z15QDXAttnProjMainI15__kesh_bfloat16S0_ffS0_EvPKvS2_S2_S2_S2_S2_S2_S2_S2_S2_S2_PvS3_S3_S3_S3_"                   \
    "iiiiiifffbbbbbb43ovraTransformerLayernormResidualStructure_tbbb14ovraDataType_tS5_25ovraTransformerNormType_"     \
    "t37ovraTransformerAttnProjQuantizeStruct12TileAttnProj",                                                          \
    (QDXAttnProjMain<__kesh_bfloat16, __kesh_bfloat16, float, float, __kesh_bfloat16>),                                \
    (ad::attnProjMainDevice<__kesh_bfloat16, __kesh_bfloat16, float, float, __kesh_bfloat16>), 1, 2, 3, 4, 5, 6, 7, 8, \
    9, 10, 11, 12, 13, 14, 15)                                                                                         \
  K("_Z16QDXPostLayerNormIffEvPKvS1_S1_S1_Pviiffb14ovraDataType_t25ovraTransformerNormType_"                           \
    "t37ovraTransformerAttnProjQuantizeStruct",                                                                        \
    (QDXPostLayerNorm<float, float>), (postLayerNormDevice<float, float>), 1, 2, 3)                                    \
  K("_Z16QDXPostLayerNormIDhfEvPKvS1_S1_S1_Pviiffb14ovraDataType_t25ovraTransformerNormType_"                          \
    "t37ovraTransformerAttnProjQuantizeStruct",                                                                        \
    (QDXPostLayerNorm<half, float>), (postLayerNormDevice<half, float>), 1, 2, 3)                                      \
  K("_Z16QDXPostLayerNormIDhDhEvPKvS1_S1_S1_Pviiffb14ovraDataType_t25ovraTransformerNormType_"                         \
    "t37ovraTransformerAttnProjQuantizeStruct",                                                                        \
    (QDXPostLayerNorm<half, half>), (postLayerNormDevice<half, half>), 1, 2, 3)
OVRA_DEVICE_IMAGE(ATTN_PROJ_MAIN_KERNELS)
