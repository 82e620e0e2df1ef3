// Device code of the latency GEMM kernels QDXAttnProjGemmLt and
// QDXAttnProjMainFasterLt (every present projection in one launch), their
// host launch stubs and the device image. What they compute:
// docs/kernels.md, "Attention projection".
#pragma GCC optimize("tree-vectorize", "vect-cost-model=dynamic", "no-trapping-math")

#include <cmath>

#include "core/device_code.h"
#include "core/device/projection.h"
#include "kernels/transformer_attn_proj/fuse_gemm/attn_proj_gemm_kernels.h"

namespace {

namespace pd = projection_device;
namespace fg = fuse_gemm_device;

// The quantisation of QuantParams: slots of the present projections in the
// order query, key, value; per channel when the filter layout says so and
// the slot has its scale array.
pd::CallQuant quantFromParams(const QuantParams& q, ovraDataType_t w_t, const bool present[3]) {
  // The record is filled per projection index 0..2, while QuantParams is read per slot. A
  // projection that is absent keeps its default ProjectionQuant.
  pd::CallQuant c;
  // The input factor is shared by every projection; only the filter side differs per slot.
  c.input_factor = fg::fixedPointFactor(q.input_position, q.input_scale);
  // Four-bit packing applies only to INT8 filters. A four-bit setting with any other filter type
  // is ignored.
  c.int4 = w_t == OVRA_DTYPE_INT8 && q.bit_size == 4;
  // Per-token layouts take the same per-channel branch as per-channel ones. Both depend on the
  // slot's device arrays below.
  const bool per_channel = q.filter_layout == OVRA_QUANTIZE_PER_CHANNEL || q.filter_layout == OVRA_QUANTIZE_PER_TOKEN;
  // The slot index advances only for present projections, matching the host, which fills slots
  // with a running counter. Example: with query absent and key and value present, key reads slot 0
  // and value reads slot 1.
  int slot = 0;
  for (int p = 0; p < 3; ++p) {
    if (!present[p]) continue;
    pd::ProjectionQuant& pq = c.proj[p];
    // Each present slot carries its own filter scale. Different projections may therefore use
    // different quantisation.
    const float true_scale = q.slot_true_scale[slot];
    // A NaN or infinite scale becomes 0 rather than being passed on to the GEMM.
    pq.filter_factor = std::isfinite(true_scale) ? true_scale : 0.f;
    // The test checks only the scale array, not the position array; the position pointer is taken
    // as it is.
    if (per_channel && q.slot_dev_scale[slot]) {
      // The position and scale arrays are device pointers given as void* in QuantParams. They are
      // only cast here and never read on this side.
      pq.ch_position = static_cast<const int32_t*>(q.slot_dev_position[slot]);
      pq.ch_scale = static_cast<const float*>(q.slot_dev_scale[slot]);
    }
    // This sits inside the present branch, so skipped projections use up no slot.
    ++slot;
  }
  // The record is returned by value and passed straight to runProjections together with the
  // ProjectionCall.
  return c;
}

// Outputs have the input's type. The tile shapes the schedule, not the result.
template <typename Ti, typename Tw, typename Tc>
int gemmLtDevice OVRA_ATTN_PROJ_GEMM_LT_PARAMS {
  (void)tile;
  const bool present[3] = {q_filter != nullptr, k_filter != nullptr, v_filter != nullptr};
  const pd::ProjectionCall c{pd::dtypeOf<Ti>(),
                             pd::dtypeOf<Tw>(),
                             pd::dtypeOf<Ti>(),
                             input,
                             residual,
                             {q_filter, k_filter, v_filter},
                             {q_bias, k_bias, v_bias},
                             {q_out, k_out, v_out},
                             {present[0], present[1], present[2]},
                             layernorm_scale,
                             layernorm_bias,
                             layernorm_out,
                             batch_size,
                             seq_len,
                             input_size,
                             hidden_size,
                             1,
                             hidden_size,
                             alpha,
                             beta,
                             layernorm_eps,
                             false,
                             false,
                             has_bias,
                             store_layernorm_result,
                             layernorm_residual_mode,
                             pd::dtypeOf<Ti>(),
                             pd::dtypeOf<Ti>(),
                             ln_type};
  return pd::runProjections(c, quantFromParams(quant, pd::dtypeOf<Tw>(), present));
}

// The on-chip latency kernel computes what the main kernels do; the row split
// shapes the schedule, not the result.
template <typename Ti, typename Tw, typename Tc>
int fasterLtDevice OVRA_ATTN_PROJ_FASTER_LT_PARAMS {
  (void)row_split;
  return pd::attnProjMainDevice<Ti, Tw, Tc, float, Ti>(
      input, residual, q_filter, k_filter, v_filter, q_bias, k_bias, v_bias, nullptr, layernorm_bias, layernorm_scale,
      q_out, k_out, v_out, layernorm_out, nullptr, batch_size, seq_len, input_size, head_num, head_size, hidden_size,
      alpha, beta, layernorm_eps, false, false, q_has_value, k_has_value, v_has_value, has_bias,
      layernorm_residual_mode, store_layernorm_result, false, false, pd::dtypeOf<Ti>(), pd::dtypeOf<Ti>(), ln_type,
      quant, TileAttnProj{0, 0, 0, 0});
}

}  // namespace

// These stubs are the host entry points for QDXAttnProjGemmLt and QDXAttnProjMainFasterLt; the
// table below binds them to gemmLtDevice and fasterLtDevice. gemmLtDevice marks a projection
// present only when its filter pointer is non-null, and builds quantisation from QuantParams
// slots. fasterLtDevice instead passes its has_value flags and the raw quantisation struct to
// attnProjMainDevice unchanged. Both give every output the input type. Every pointer except the
// input may be null, so the host can pass null for absent projections.
template <typename Ti, typename Tw, typename Tc>
OVRA_KERNEL_STUB_TEMPLATE(QDXAttnProjGemmLt, (Ti, Tw, Tc), OVRA_ATTN_PROJ_GEMM_LT_PARAMS, OVRA_ATTN_PROJ_GEMM_LT_ARGS)
template <typename Ti, typename Tw, typename Tc>
OVRA_KERNEL_STUB_TEMPLATE(QDXAttnProjMainFasterLt, (Ti, Tw, Tc), OVRA_ATTN_PROJ_FASTER_LT_PARAMS,
                          OVRA_ATTN_PROJ_FASTER_LT_ARGS)

// Nullable pointers (0-based): every pointer but the input (1 to 13).
#define ATTN_PROJ_GEMM_LT_KERNELS(K)                                                                                   \
  K("_Z17QDXAttnProjGemmLtIDhDhDhEvPKvS1_S1_S1_S1_S1_S1_S1_S1_S1_PvS2_S2_S2_"                                          \
    "iiii43ovraTransformerLayernormResidualStructure_t25ovraTransformerNormType_tbbfff11QuantParams10TileInfoLt",      \
    (QDXAttnProjGemmLt<half, half, half>), (gemmLtDevice<half, half, half>), 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12,    \
    13)                                                                                                                \
  K("_Z17QDXAttnProjGemmLtIDhDhfEvPKvS1_S1_S1_S1_S1_S1_S1_S1_S1_PvS2_S2_S2_"                                           \
    "iiii43ovraTransformerLayernormResidualStructure_t25ovraTransformerNormType_tbbfff11QuantParams10TileInfoLt",      \
    (QDXAttnProjGemmLt<half, half, float>), (gemmLtDevice<half, half, float>), 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12,  \
    13)                                                                                                                \
  K("_Z17QDXAttnProjGemmLtIDhaDhEvPKvS1_S1_S1_S1_S1_S1_S1_S1_S1_PvS2_S2_S2_"                                           \
    "iiii43ovraTransformerLayernormResidualStructure_t25ovraTransformerNormType_tbbfff11QuantParams10TileInfoLt",      \
    (QDXAttnProjGemmLt<half, signed char, half>), (gemmLtDevice<half, signed char, half>), 1, 2, 3, 4, 5, 6, 7, 8, 9,  \
    10, 11, 12, 13)                                                                                                    \
  K("_Z17QDXAttnProjGemmLtIDhafEvPKvS1_S1_S1_S1_S1_S1_S1_S1_S1_PvS2_S2_S2_"                                            \
    "iiii43ovraTransformerLayernormResidualStructure_t25ovraTransformerNormType_tbbfff11QuantParams10TileInfoLt",      \
    (QDXAttnProjGemmLt<half, signed char, float>), (gemmLtDevice<half, signed char, float>), 1, 2, 3, 4, 5, 6, 7, 8,   \
    9, 10, 11, 12, 13)                                                                                                 \
  K("_Z17QDXAttnProjGemmLtI15__kesh_bfloat16S0_fEvPKvS2_S2_S2_S2_S2_S2_S2_S2_S2_PvS3_S3_S3_"                           \
    "iiii43ovraTransformerLayernormResidualStructure_t25ovraTransformerNormType_tbbfff11QuantParams10TileInfoLt",      \
    (QDXAttnProjGemmLt<__kesh_bfloat16, __kesh_bfloat16, float>),                                                      \
    (gemmLtDevice<__kesh_bfloat16, __kesh_bfloat16, float>), 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13)                \
  K("_Z23QDXAttnProjMainFasterLtIDhDhDhEvPKvS1_S1_S1_S1_S1_S1_S1_S1_S1_PvS2_S2_S2_"                                    \
    "iiiiiifffbbbb43ovraTransformerLayernormResidualStructure_tbb25ovraTransformerNormType_"                           \
    "t37ovraTransformerAttnProjQuantizeStruct",                                                                        \
    (QDXAttnProjMainFasterLt<half, half, half>), (fasterLtDevice<half, half, half>), 1, 2, 3, 4, 5, 6, 7, 8, 9, 10,    \
    11, 12, 13)                                                                                                        \
  K("_Z23QDXAttnProjMainFasterLtIDhDhfEvPKvS1_S1_S1_S1_S1_S1_S1_S1_S1_PvS2_S2_S2_"                                     \
    "iiiiiifffbbbb43ovraTransformerLayernormResidualStructure_tbb25ovraTransformerNormType_"                           \
    "t37ovraTransformerAttnProjQuantizeStruct",                                                                        \
    (QDXAttnProjMainFasterLt<half, half, float>), (fasterLtDevice<half, half, float>), 1, 2, 3, 4, 5, 6, 7, 8, 9, 10,  \
    11, 12, 13)                                                                                                        \
  K("_Z23QDXAttnProjMainFasterLtIDhaDhEvPKvS1_S1_S1_S1_S1_S1_S1_S1_S1_PvS2_S2_S2_"                                     \
    "iiiiiifffbbbb43ovraTransformerLayernormResidualStructure_tbb25ovraTransformerNormType_"                           \
    "t37ovraTransformerAttnProjQuantizeStruct",                                                                        \
    (QDXAttnProjMainFasterLt<half, signed char, half>), (fasterLtDevice<half, signed char, half>), 1, 2, 3, 4, 5, 6,   \
    7, 8, 9, 10, 11, 12, 13)                                                                                           \
  K("_Z23QDXAttnProjMainFasterLtIDhafEvPKvS1_S1_S1_S1_S1_S1_S1_S1_S1_PvS2_S2_S2_"                                      \
    "iiiiiifffbbbb43ovraTransformerLayernormResidualStructure_tbb25ovraTransformerNormType_"                           \
    "t37ovraTransformerAttnProjQuantizeStruct",                                                                        \
    (QDXAttnProjMainFasterLt<half, signed char, float>), (fasterLtDevice<half, signed char, float>), 1, 2, 3, 4, 5, 6, \
    7, 8, 9, 10, 11, 12, 13)                                                                                           \
  K("_Z23QDXAttnProjMainFasterLtI15__kesh_bfloat16S0_fEvPKvS2_S2_S2_S2_S2_S2_S2_S2_S2_PvS3_S3_S3_"                     \
    "iiiiiifffbbbb43ovraTransformerLayernormResidualStructure_tbb25ovraTransformerNormType_"                           \
    "t37ovraTransformerAttnProjQuantizeStruct",                                                                        \
    (QDXAttnProjMainFasterLt<__kesh_bfloat16, __kesh_bfloat16, float>),                                                \
    (fasterLtDevice<__kesh_bfloat16, __kesh_bfloat16, float>), 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13)

OVRA_DEVICE_IMAGE(ATTN_PROJ_GEMM_LT_KERNELS)
