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
#include "core/device/projection.h"
#include "kernels/transformer_attn_proj/transformer_attn_proj_kernels.h"

namespace {

namespace pd = projection_device;
namespace fg = fuse_gemm_device;

// rows x hidden_size values normalised in place (input and output are the
// same tensor); ln_has_residual adds beta * residual first.
template <typename T, typename Tc>
int postLayerNormDevice OVRA_ATTN_PROJ_POST_LN_PARAMS {
  constexpr ovraDataType_t t = pd::dtypeOf<T>();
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
    // A std::bad_alloc thrown while building the row buffer is caught inside the worker, so it
    // does not escape parallelFor; the worker just sets the shared flag.
    try {
      // Each worker gets one scratch row of n floats and reuses it across all its rows; a row is
      // read into it in full before being written back, which is what lets input and output be the
      // same tensor.
      std::vector<float> x(static_cast<size_t>(n));
      // Rows from begin to end are separate; each row r covers elements r*n to r*n+n-1, so workers
      // on different ranges never touch the same element.
      for (int64_t r = begin; r < end; ++r) {
        for (int64_t j = 0; j < n; ++j) {
          // Values are loaded and combined in double, then narrowed to float only when stored into
          // the row buffer.
          double v = fg::loadValue(input, t, r * n + j);
          if (ln_has_residual) {
            double res = fg::loadValue(residual, residual_dtype, r * n + j);
            // An int8 residual is scaled by the fixed-point factor, which was checked to be
            // nonzero before the loop; residuals of other types are used as they are.
            if (residual_dtype == OVRA_DTYPE_INT8) res *= residual_factor;
            // beta multiplies the residual only; the input term always has weight 1, so beta 0
            // leaves a plain norm of the input.
            v += static_cast<double>(beta) * res;
          }
          x[j] = static_cast<float>(v);
        }
        // The whole row is normalised at once, using the kind, eps and the optional scale and bias
        // in norm, whose lengths were already checked against n.
        fg::normaliseRow(x.data(), n, norm);
        // Writing back begins only after normalisation has finished with the row, so the in-place
        // update never reads a value it has already overwritten.
        for (int64_t j = 0; j < n; ++j) fg::storeValue(output, t, r * n + j, x[j], 1.0);
      }
    } catch (const std::bad_alloc&) {
      // The flag is atomic because several workers may set it; any one failure makes the whole
      // call return kKernelFailed, though rows from other chunks may already have been written.
      no_memory = true;
    }
  });
  return no_memory ? fg::kKernelFailed : fg::kKernelOk;
}

}  // namespace

// The three main families share one parameter list and differ only in how they tile the work. The
// image below registers each family for thirteen type combinations and the post-layernorm kernel
// for three, and each entry pairs a host stub with its device function and the indices of its
// nullable pointers.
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

// Mangled names from their parts: the family's name, the instance's type
// codes, then the parameter codes (bfloat16, a class type, is substitution
// S0_ and moves every later substitution up by one).
#define ATTN_PROJ_MAIN_TAIL(PKV, PV, DT)                                               \
  "EvPKv" PKV PKV PKV PKV PKV PKV PKV PKV PKV PKV "Pv" PV PV PV PV                     \
  "iiiiiifffbbbbbb43ovraTransformerLayernormResidualStructure_tbbb14ovraDataType_t" DT \
  "25ovraTransformerNormType_t37ovraTransformerAttnProjQuantizeStruct12TileAttnProj"
#define ATTN_PROJ_MAIN_PARAMS_CODE ATTN_PROJ_MAIN_TAIL("S1_", "S2_", "S4_")
#define ATTN_PROJ_MAIN_PARAMS_CODE_BF16 ATTN_PROJ_MAIN_TAIL("S2_", "S3_", "S5_")

// The 13 type columns of one family (kAttnProjMainKernels); nullable
// pointers (0-based): every pointer but the input (1 to 15).
#define ATTN_PROJ_MAIN_COLUMN(K, NAME, FAMILY, CODE, PARAMS, ...)                                                      \
  K(NAME "I" CODE PARAMS, (FAMILY<__VA_ARGS__>), (pd::attnProjMainDevice<__VA_ARGS__>), 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, \
    11, 12, 13, 14, 15)
#define ATTN_PROJ_MAIN_FAMILY(K, NAME, FAMILY)                                                                         \
  ATTN_PROJ_MAIN_COLUMN(K, NAME, FAMILY, "fffff", ATTN_PROJ_MAIN_PARAMS_CODE, float, float, float, float, float)       \
  ATTN_PROJ_MAIN_COLUMN(K, NAME, FAMILY, "DhDhDhfDh", ATTN_PROJ_MAIN_PARAMS_CODE, half, half, half, float, half)       \
  ATTN_PROJ_MAIN_COLUMN(K, NAME, FAMILY, "DhDhffDh", ATTN_PROJ_MAIN_PARAMS_CODE, half, half, float, float, half)       \
  ATTN_PROJ_MAIN_COLUMN(K, NAME, FAMILY, "fafff", ATTN_PROJ_MAIN_PARAMS_CODE, float, signed char, float, float, float) \
  ATTN_PROJ_MAIN_COLUMN(K, NAME, FAMILY, "DhaDhfDh", ATTN_PROJ_MAIN_PARAMS_CODE, half, signed char, half, float, half) \
  ATTN_PROJ_MAIN_COLUMN(K, NAME, FAMILY, "DhaffDh", ATTN_PROJ_MAIN_PARAMS_CODE, half, signed char, float, float, half) \
  ATTN_PROJ_MAIN_COLUMN(K, NAME, FAMILY, "faffa", ATTN_PROJ_MAIN_PARAMS_CODE, float, signed char, float, float,        \
                        signed char)                                                                                   \
  ATTN_PROJ_MAIN_COLUMN(K, NAME, FAMILY, "DhaDhfa", ATTN_PROJ_MAIN_PARAMS_CODE, half, signed char, half, float,        \
                        signed char)                                                                                   \
  ATTN_PROJ_MAIN_COLUMN(K, NAME, FAMILY, "Dhaffa", ATTN_PROJ_MAIN_PARAMS_CODE, half, signed char, float, float,        \
                        signed char)                                                                                   \
  ATTN_PROJ_MAIN_COLUMN(K, NAME, FAMILY, "aafff", ATTN_PROJ_MAIN_PARAMS_CODE, signed char, signed char, float, float,  \
                        float)                                                                                         \
  ATTN_PROJ_MAIN_COLUMN(K, NAME, FAMILY, "aaDhfDh", ATTN_PROJ_MAIN_PARAMS_CODE, signed char, signed char, half, float, \
                        half)                                                                                          \
  ATTN_PROJ_MAIN_COLUMN(K, NAME, FAMILY, "aaffDh", ATTN_PROJ_MAIN_PARAMS_CODE, signed char, signed char, float, float, \
                        half)                                                                                          \
  ATTN_PROJ_MAIN_COLUMN(K, NAME, FAMILY, "15__kesh_bfloat16S0_ffS0_", ATTN_PROJ_MAIN_PARAMS_CODE_BF16,                 \
                        __kesh_bfloat16, __kesh_bfloat16, float, float, __kesh_bfloat16)

// Post layernorm: nullable residual 1, layernorm bias 2 and scale 3.
#define ATTN_PROJ_POST_LN(K, CODE, ...)                                                                        \
  K("_Z16QDXPostLayerNormI" CODE                                                                               \
    "EvPKvS1_S1_S1_Pviiffb14ovraDataType_t25ovraTransformerNormType_t37ovraTransformerAttnProjQuantizeStruct", \
    (QDXPostLayerNorm<__VA_ARGS__>), (postLayerNormDevice<__VA_ARGS__>), 1, 2, 3)

#define ATTN_PROJ_MAIN_KERNELS(K)                                              \
  ATTN_PROJ_MAIN_FAMILY(K, "_Z21QDXAttnProjMainFastLt", QDXAttnProjMainFastLt) \
  ATTN_PROJ_MAIN_FAMILY(K, "_Z19QDXAttnProjMainFast", QDXAttnProjMainFast)     \
  ATTN_PROJ_MAIN_FAMILY(K, "_Z15QDXAttnProjMain", QDXAttnProjMain)             \
  ATTN_PROJ_POST_LN(K, "ff", float, float)                                     \
  ATTN_PROJ_POST_LN(K, "Dhf", half, float)                                     \
  ATTN_PROJ_POST_LN(K, "DhDh", half, half)
OVRA_DEVICE_IMAGE(ATTN_PROJ_MAIN_KERNELS)
