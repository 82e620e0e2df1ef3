// Device code of the throughput kernel QDXTransformerFFNThroughputUnion2 (the
// whole block on Union2 tasks), its host launch stubs and the device image.
// What it computes: docs/kernels.md, "Transformer feed-forward".
#pragma GCC optimize("tree-vectorize", "vect-cost-model=dynamic", "no-trapping-math")

#include <type_traits>

#include "kernels/transformer_feed_forward/feed_forward_device.h"

namespace {

namespace ff = feed_forward_device;
namespace fg = fuse_gemm_device;

// The tile, budgets, workspace (at most 64 bytes, unused here), round mode
// and TensorFloat-32 permission shape the schedule, not the result. Int8
// instances: the fc1 input is quantised with its (position, scale), each
// product follows its after-GEMM flag, and the gate filters share the fc1
// filters' position and scale.
template <typename T, typename W, typename Tc>
int throughputDevice OVRA_FF_THROUGHPUT_PARAMS {
  (void)workspace, (void)hidden_align, (void)filter_align, (void)lram_budget, (void)sram_budget, (void)pram_size;
  (void)filter_tile, (void)rows_per_cluster, (void)rows_per_core, (void)stage2_split, (void)stage2_rows;
  (void)round_mode, (void)use_tf32;
  constexpr ovraDataType_t t = ff::dtypeOf<T>();
  constexpr bool int8 = std::is_same<W, signed char>::value;
  if (gated && gate_filters == nullptr) return fg::kKernelRefused;
  const double w1 = int8 ? ff::tensorFactor(fc1_filter_position, fc1_filter_scale) : 1.0;
  const double w2 = int8 ? ff::tensorFactor(fc2_filter_position, fc2_filter_scale) : 1.0;
  ff::Block b;
  b.t = t;
  b.input = input;
  b.output = output;
  b.fc1 = ff::withBias(ff::filterOf<W>(fc1_filters, false, w1), fc1_bias, t);
  if (gated) b.gate = ff::withBias(ff::filterOf<W>(gate_filters, false, w1), gate_bias, t);
  b.fc2 = ff::withBias(ff::filterOf<W>(fc2_filters, false, w2), fc2_bias, t);
  b.fc2.alpha = post_scale;
  b.fc2.beta = residual_scale;
  b.gamma = layernorm_scale;
  b.beta = layernorm_bias;
  b.m = int64_t{batch} * seq_len;
  b.h = hidden_size;
  b.f = filter_size;
  b.structure = static_cast<int>(layernorm_structure);
  b.norm_type = norm_type;
  b.eps = layernorm_eps;
  b.act = {active_mode, active_coef, hp_active_mode != 0};
  if (int8) {
    // This branch runs for int8 instances only, where W is signed char, decided at compile time.
    // The fc1 input uses its own record, and the hidden activations feeding fc2 use fc1's output
    // record. The QAT latency kernel takes fc2's input record for the same role.
    b.qat = true;
    b.in_factor = ff::tensorFactor(fc1_input_position, fc1_input_scale);
    b.hidden_factor = ff::tensorFactor(fc1_output_position, fc1_output_scale);
    b.residual_quant = residual_input_quant;
    // The residual is the block input, so it reuses the input factor, because this signature
    // carries no separate residual record. residual_input_quant alone decides whether the residual
    // is quantised.
    b.residual_factor = b.in_factor;
    // fc1 and the gate share one set of after-GEMM settings, matching the shared filter factor w1
    // above. b.gate receives these settings even when gated is false, although its weights were
    // set only when gated.
    for (ff::Linear* l : {&b.fc1, &b.gate}) {
      l->after_gemm = use_fc1_after_gemm_quant;
      // ldexp gives gemm_scale * 2^gemm_position, the factor the int32 GEMM sum stands for. For
      // example, scale 1.5 with position -3 gives 1.5 / 8 = 0.1875.
      l->requant = std::ldexp(fc1_gemm_scale, fc1_gemm_position);
      l->aftergemm_factor = ff::tensorFactor(fc1_after_gemm_position, fc1_after_gemm_scale);
    }
    // fc2 uses its own flag and records, independent of use_fc1_after_gemm_quant.
    b.fc2.after_gemm = use_fc2_after_gemm_quant;
    b.fc2.requant = std::ldexp(fc2_gemm_scale, fc2_gemm_position);
    b.fc2.aftergemm_factor = ff::tensorFactor(fc2_after_gemm_position, fc2_after_gemm_scale);
  }
  return ff::runBlock(b);
}

}  // namespace

// This is the host stub of the throughput kernel, one per type triple in the table below. The
// nullable indices are 0 workspace, 4 fc1_bias, 5 gate_filters, 6 gate_bias, 8 fc2_bias, and 9 and
// 10 the norm parameters. gate_filters may be null because throughputDevice reads it only when
// gated is true, and it refuses a gated launch whose gate_filters is null.
template <typename T, typename W, typename Tc>
OVRA_KERNEL_STUB_TEMPLATE(QDXTransformerFFNThroughputUnion2, (T, W, Tc), OVRA_FF_THROUGHPUT_PARAMS,
                          OVRA_FF_THROUGHPUT_ARGS)

// Nullable pointers (0-based) after each stub.
#define FEED_FORWARD_THROUGHPUT_KERNELS(K) \
  K("_Z33QDXTransformerFFNThroughputUnion2IDhDhDhEvPvPT_S2_PT0_S2_S4_S2_S4_S2_S2_S2_ififififififififi" "iiiii20ovraActivationMode_t43ovraTransformerLayernormResidualStructure_tfffjjjiiibiifbbb23ovraQu" "antizeRoundMode_ti25ovraTransformerNormType_tb", \
    (QDXTransformerFFNThroughputUnion2<half, half, half>), \
    (throughputDevice<half, half, half>), 0, 4, 5, 6, 8, 9, 10) \
  K("_Z33QDXTransformerFFNThroughputUnion2IDhDhfEvPvPT_S2_PT0_S2_S4_S2_S4_S2_S2_S2_ififififififififii" "iiii20ovraActivationMode_t43ovraTransformerLayernormResidualStructure_tfffjjjiiibiifbbb23ovraQua" "ntizeRoundMode_ti25ovraTransformerNormType_tb", \
    (QDXTransformerFFNThroughputUnion2<half, half, float>), \
    (throughputDevice<half, half, float>), 0, 4, 5, 6, 8, 9, 10) \
  K("_Z33QDXTransformerFFNThroughputUnion2I15__kesh_bfloat16S0_fEvPvPT_S3_PT0_S3_S5_S3_S5_S3_S3_S3_if" "ifififififififiiiiii20ovraActivationMode_t43ovraTransformerLayernormResidualStructure_tfffjjjiii" "biifbbb23ovraQuantizeRoundMode_ti25ovraTransformerNormType_tb", \
    (QDXTransformerFFNThroughputUnion2<__kesh_bfloat16, __kesh_bfloat16, float>), \
    (throughputDevice<__kesh_bfloat16, __kesh_bfloat16, float>), 0, 4, 5, 6, 8, 9, 10) \
  K("_Z33QDXTransformerFFNThroughputUnion2IfffEvPvPT_S2_PT0_S2_S4_S2_S4_S2_S2_S2_ififififififififiiii" "ii20ovraActivationMode_t43ovraTransformerLayernormResidualStructure_tfffjjjiiibiifbbb23ovraQuant" "izeRoundMode_ti25ovraTransformerNormType_tb", \
    (QDXTransformerFFNThroughputUnion2<float, float, float>), \
    (throughputDevice<float, float, float>), 0, 4, 5, 6, 8, 9, 10) \
  K("_Z33QDXTransformerFFNThroughputUnion2IDhaDhEvPvPT_S2_PT0_S2_S4_S2_S4_S2_S2_S2_ififififififififii" "iiii20ovraActivationMode_t43ovraTransformerLayernormResidualStructure_tfffjjjiiibiifbbb23ovraQua" "ntizeRoundMode_ti25ovraTransformerNormType_tb", \
    (QDXTransformerFFNThroughputUnion2<half, signed char, half>), \
    (throughputDevice<half, signed char, half>), 0, 4, 5, 6, 8, 9, 10) \
  K("_Z33QDXTransformerFFNThroughputUnion2IDhafEvPvPT_S2_PT0_S2_S4_S2_S4_S2_S2_S2_ififififififififiii" "iii20ovraActivationMode_t43ovraTransformerLayernormResidualStructure_tfffjjjiiibiifbbb23ovraQuan" "tizeRoundMode_ti25ovraTransformerNormType_tb", \
    (QDXTransformerFFNThroughputUnion2<half, signed char, float>), \
    (throughputDevice<half, signed char, float>), 0, 4, 5, 6, 8, 9, 10) \
  K("_Z33QDXTransformerFFNThroughputUnion2IfafEvPvPT_S2_PT0_S2_S4_S2_S4_S2_S2_S2_ififififififififiiii" "ii20ovraActivationMode_t43ovraTransformerLayernormResidualStructure_tfffjjjiiibiifbbb23ovraQuant" "izeRoundMode_ti25ovraTransformerNormType_tb", \
    (QDXTransformerFFNThroughputUnion2<float, signed char, float>), \
    (throughputDevice<float, signed char, float>), 0, 4, 5, 6, 8, 9, 10)
OVRA_DEVICE_IMAGE(FEED_FORWARD_THROUGHPUT_KERNELS)
