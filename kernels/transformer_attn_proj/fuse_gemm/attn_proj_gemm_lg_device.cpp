// Device code of the throughput GEMM kernel QDXAttnProjGemmLg (one
// projection per launch), its host launch stubs and the device image. What
// it computes: docs/kernels.md, "Attention projection".
#pragma GCC optimize("tree-vectorize", "vect-cost-model=dynamic", "no-trapping-math")

#include "core/device_code.h"
#include "core/device/projection.h"
#include "kernels/transformer_attn_proj/fuse_gemm/attn_proj_gemm_kernels.h"

namespace {

namespace pd = projection_device;
namespace fg = fuse_gemm_device;

// The output has the input's type. The tile, TensorFloat-32 permission and the
// valid-token counts shape the schedule, not the result.
template <typename Ti, typename Tw, typename Tc>
int gemmLgDevice OVRA_ATTN_PROJ_GEMM_LG_PARAMS {
  (void)valid_token, (void)allow_tf32, (void)tile;
  constexpr ovraDataType_t in_t = pd::dtypeOf<Ti>(), w_t = pd::dtypeOf<Tw>();
  if (batch_size < 0 || seq_len < 0 || input_size < 0 || hidden_size < 0) return fg::kKernelRefused;
  const int64_t batch = is_pack_mode ? 1 : batch_size;
  const int64_t m = batch * seq_len, k = input_size, n = hidden_size;
  if (m == 0 || n == 0 || k == 0) return fg::kKernelOk;
  if (trans_out && int64_t{head_num} * head_size != n) return fg::kKernelRefused;
  const bool channels = w_t == OVRA_DTYPE_INT8 && per_channel && filter_dev_scale != nullptr;
  const fg::FilterSpec w{filter,
                         w_t,
                         w_t == OVRA_DTYPE_INT8 && int4,
                         fg::fixedPointFactor(filter_position, filter_scale),
                         channels ? static_cast<const int32_t*>(filter_dev_position) : nullptr,
                         channels ? static_cast<const float*>(filter_dev_scale) : nullptr};
  fg::Epilogue e;
  e.alpha = alpha;
  e.beta = beta;
  e.bias = has_bias ? bias : nullptr;
  e.bias_dtype = in_t;
  e.residual = has_residual ? residual : nullptr;
  e.residual_dtype = in_t;
  e.act = {act_mode, act_coef, act_preference};
  const fg::OutputSpec o{output, in_t, 1.0, trans_out, batch, seq_len, head_num, head_size};
  if (!fg::extentOk(input, in_t, m * k) || (has_bias && bias == nullptr) || (has_residual && residual == nullptr) ||
      !fg::filterOk(w, n, k) || !fg::epilogueOk(e, m, n) || !fg::outputOk(o, m, n))
    return fg::kKernelRefused;
  fg::GemmInput a;
  const int st = fg::prepareInput(a, input, in_t, m, k, false, 1.0, nullptr);
  return st == fg::kKernelOk ? fg::project(a, m, k, w, n, e, o) : st;
}

}  // namespace

// Each instantiation of this stub template is the host-side launch entry for one (input, filter,
// compute) type triple of QDXAttnProjGemmLg. The kernel table below binds each symbol to its stub
// and to the matching gemmLgDevice instance, and lists the pointer arguments that may be null.
// gemmLgDevice refuses negative sizes and returns success with no work when M, N or K is zero. In
// pack mode it treats the batch as 1, so with batch 4 and seq_len 128 it uses M = 128 rows. It
// refuses trans_out unless head_num × head_size equals hidden_size.
template <typename Ti, typename Tw, typename Tc>
OVRA_KERNEL_STUB_TEMPLATE(QDXAttnProjGemmLg, (Ti, Tw, Tc), OVRA_ATTN_PROJ_GEMM_LG_PARAMS, OVRA_ATTN_PROJ_GEMM_LG_ARGS)

// Nullable pointers (0-based): bias 2, residual 3, per-channel positions 4 and
// scales 5, valid tokens 6.
#define ATTN_PROJ_GEMM_LG_KERNELS(K)                                                                              \
  K("_Z17QDXAttnProjGemmLgIDhDhDhEvPKvS1_S1_S1_S1_S1_S1_Pviiiiiibbbffifbbbbf20ovraActivationMode_ti8TileInfo",    \
    (QDXAttnProjGemmLg<half, half, half>), (gemmLgDevice<half, half, half>), 2, 3, 4, 5, 6)                       \
  K("_Z17QDXAttnProjGemmLgIDhDhfEvPKvS1_S1_S1_S1_S1_S1_Pviiiiiibbbffifbbbbf20ovraActivationMode_ti8TileInfo",     \
    (QDXAttnProjGemmLg<half, half, float>), (gemmLgDevice<half, half, float>), 2, 3, 4, 5, 6)                     \
  K("_Z17QDXAttnProjGemmLgIDhaDhEvPKvS1_S1_S1_S1_S1_S1_Pviiiiiibbbffifbbbbf20ovraActivationMode_ti8TileInfo",     \
    (QDXAttnProjGemmLg<half, signed char, half>), (gemmLgDevice<half, signed char, half>), 2, 3, 4, 5, 6)         \
  K("_Z17QDXAttnProjGemmLgIDhafEvPKvS1_S1_S1_S1_S1_S1_Pviiiiiibbbffifbbbbf20ovraActivationMode_ti8TileInfo",      \
    (QDXAttnProjGemmLg<half, signed char, float>), (gemmLgDevice<half, signed char, float>), 2, 3, 4, 5, 6)       \
  K("_Z17QDXAttnProjGemmLgIfffEvPKvS1_S1_S1_S1_S1_S1_Pviiiiiibbbffifbbbbf20ovraActivationMode_ti8TileInfo",       \
    (QDXAttnProjGemmLg<float, float, float>), (gemmLgDevice<float, float, float>), 2, 3, 4, 5, 6)                 \
  K("_Z17QDXAttnProjGemmLgIfafEvPKvS1_S1_S1_S1_S1_S1_Pviiiiiibbbffifbbbbf20ovraActivationMode_ti8TileInfo",       \
    (QDXAttnProjGemmLg<float, signed char, float>), (gemmLgDevice<float, signed char, float>), 2, 3, 4, 5, 6)     \
  K("_Z17QDXAttnProjGemmLgI15__kesh_bfloat16S0_fEvPKvS2_S2_S2_S2_S2_S2_Pviiiiiibbbffifbbbbf20ovraActivationMode_" \
    "ti8TileInfo",                                                                                                \
    (QDXAttnProjGemmLg<__kesh_bfloat16, __kesh_bfloat16, float>),                                                 \
    (gemmLgDevice<__kesh_bfloat16, __kesh_bfloat16, float>), 2, 3, 4, 5, 6)
OVRA_DEVICE_IMAGE(ATTN_PROJ_GEMM_LG_KERNELS)
