// Device code of the whole-block latency kernels QDXTransformerFeedForward,
// QDXTransformerFeedForwardGated and QDXTransformerFeedForwardQAT, their host
// launch stubs and the device image. What they compute: docs/kernels.md,
// "Transformer feed-forward".
#pragma GCC optimize("tree-vectorize", "vect-cost-model=dynamic", "no-trapping-math")

#include "kernels/transformer_feed_forward/feed_forward_device.h"

namespace {

namespace ff = feed_forward_device;
namespace fg = fuse_gemm_device;

// The block in the kernel's types; the workspace, TensorFloat-32 permission
// and compute type shape the accelerator's schedule, not the result.
template <typename T, typename W>
ff::Block floatBlock(const void* input, void* output, const void* fc1_filters, const void* fc1_bias,
                     const void* gate_filters, const void* gate_bias, const void* fc2_filters, const void* fc2_bias,
                     const void* gamma, const void* beta, int total_seq, int hidden_size, int filter_size,
                     ovraActivationPreference_t active_prefer, float post_scale, float residual_scale,
                     float active_coef, float layernorm_eps, ovraActivationMode_t active_mode,
                     ovraTransformerLayernormResidualStructure_t layernorm_structure,
                     ovraTransformerNormType_t norm_type) {
  // The data-type tag is computed at compile time from T, stored in b.t and passed to each
  // withBias call, so every bias is read in the block's data type.
  constexpr ovraDataType_t t = ff::dtypeOf<T>();
  ff::Block b;
  b.t = t;
  b.input = input;
  b.output = output;
  // A unit factor, because float-typed filters carry no fixed-point scale. The QAT kernel passes
  // nullptr filters here, then replaces fc1.w and fc2.w with factors from its records and keeps
  // the biases attached here.
  b.fc1 = ff::withBias(ff::filterOf<W>(fc1_filters, false, 1.0), fc1_bias, t);
  // The gate is set only for a non-null pointer. The plain and QAT kernels pass nullptr, so b.gate
  // stays as the default Block holds it. The gated kernel has already refused a null gate before
  // reaching this line.
  if (gate_filters) b.gate = ff::withBias(ff::filterOf<W>(gate_filters, false, 1.0), gate_bias, t);
  b.fc2 = ff::withBias(ff::filterOf<W>(fc2_filters, false, 1.0), fc2_bias, t);
  // post_scale and residual_scale go only to the second projection, as its alpha and beta; fc1 and
  // the gate keep whatever withBias gave them.
  b.fc2.alpha = post_scale;
  b.fc2.beta = residual_scale;
  // The norm parameters are the caller's layernorm_scale and layernorm_bias. The device image
  // table marks both pointers as nullable.
  b.gamma = gamma;
  b.beta = beta;
  // The block works on m rows of width h; f is the width between the two projections.
  b.m = total_seq;
  b.h = hidden_size;
  b.f = filter_size;
  // The residual structure is stored as its integer value, while the norm type and epsilon keep
  // their own types.
  b.structure = static_cast<int>(layernorm_structure);
  b.norm_type = norm_type;
  b.eps = layernorm_eps;
  // The fast-activation flag is true only for OVRA_ACTIVATION_FAST; every other preference value
  // sets it false. The throughput kernel sets the same flag from hp_active_mode instead.
  b.act = {active_mode, active_coef, active_prefer == OVRA_ACTIVATION_FAST};
  return b;
}

// For the plain block, workspace, its size and use_tf32 are accepted for the launch signature and
// discarded. Tc only selects the registered instance, and both gate pointers are passed as
// nullptr, so no gate is set. The int returned by runBlock is the kernel's status.
template <typename T, typename W, typename Tc>
int feedForwardDevice OVRA_FF_LATENCY_PARAMS {
  (void)workspace, (void)workspace_size, (void)use_tf32;
  return ff::runBlock(floatBlock<T, W>(input, output, fc1_filters, fc1_bias, nullptr, nullptr, fc2_filters, fc2_bias,
                                       layernorm_scale, layernorm_bias, total_seq, hidden_size, filter_size,
                                       active_prefer, post_scale, residual_scale, active_coef, layernorm_eps,
                                       active_mode, layernorm_structure, norm_type));
}

// Works like feedForwardDevice with the gate added. A null gate_filters returns fg::kKernelRefused
// before any work. This matches the image table, which leaves gate_filters (index 3) out of the
// nullable list but includes gate_bias (index 4).
template <typename T, typename W, typename Tc>
int feedForwardGatedDevice OVRA_FF_GATED_PARAMS {
  (void)workspace, (void)workspace_size, (void)use_tf32;
  if (gate_filters == nullptr) return fg::kKernelRefused;
  return ff::runBlock(floatBlock<T, W>(input, output, fc1_filters, fc1_bias, gate_filters, gate_bias, fc2_filters,
                                       fc2_bias, layernorm_scale, layernorm_bias, total_seq, hidden_size, filter_size,
                                       active_prefer, post_scale, residual_scale, active_coef, layernorm_eps,
                                       active_mode, layernorm_structure, norm_type));
}

// Int8 filters and input: the records' fixed-point values (docs/kernels.md).
template <typename T, typename W, typename Tc>
int feedForwardQatDevice OVRA_FF_QAT_PARAMS {
  (void)workspace, (void)workspace_size;
  ff::Block b = floatBlock<T, W>(input, output, nullptr, fc1_bias, nullptr, nullptr, nullptr, fc2_bias,
                                 layernorm_scale, layernorm_bias, total_seq, hidden_size, filter_size, active_prefer,
                                 post_scale, residual_scale, active_coef, layernorm_eps, active_mode,
                                 layernorm_structure, norm_type);
  b.fc1.w = ff::filterOf<W>(fc1_filters, false, ff::tensorFactor(fc1_param.filter_position, fc1_param.filter_scale));
  b.fc2.w = ff::filterOf<W>(fc2_filters, false, ff::tensorFactor(fc2_param.filter_position, fc2_param.filter_scale));
  b.fc1.after_gemm = fc1_param.use_after_gemm_quant;
  b.fc1.requant = std::ldexp(fc1_param.gemm_scale, fc1_param.gemm_position);
  b.fc1.aftergemm_factor = ff::tensorFactor(fc1_param.after_gemm_position, fc1_param.after_gemm_scale);
  b.fc2.after_gemm = fc2_param.use_after_gemm_quant;
  b.fc2.requant = std::ldexp(fc2_param.gemm_scale, fc2_param.gemm_position);
  b.fc2.aftergemm_factor = ff::tensorFactor(fc2_param.after_gemm_position, fc2_param.after_gemm_scale);
  b.qat = true;
  b.in_factor = ff::tensorFactor(fc1_param.input_position, fc1_param.input_scale);
  b.hidden_factor = ff::tensorFactor(fc2_param.input_position, fc2_param.input_scale);
  b.residual_quant = fc2_param.residual_input_quant;
  b.residual_factor = ff::tensorFactor(fc2_param.residual_input_position, fc2_param.residual_input_scale);
  return ff::runBlock(b);
}

}  // namespace

// These are the host stubs of the three latency kernels. Each table entry pairs a mangled stub
// name with its stub, the device function it runs and the 0-based indices of pointer parameters
// that may be null. For the plain and QAT layouts these are 2 fc1_bias, 4 fc2_bias, 5 and 6 the
// norm parameters, and 7 workspace. The gated layout shifts them to 2, 4, 6, 7, 8 and 9. Only the
// instances listed in the table are registered.
template <typename T, typename W, typename Tc>
OVRA_KERNEL_STUB_TEMPLATE(QDXTransformerFeedForward, (T, W, Tc), OVRA_FF_LATENCY_PARAMS, OVRA_FF_LATENCY_ARGS)
template <typename T, typename W, typename Tc>
OVRA_KERNEL_STUB_TEMPLATE(QDXTransformerFeedForwardGated, (T, W, Tc), OVRA_FF_GATED_PARAMS, OVRA_FF_GATED_ARGS)
template <typename T, typename W, typename Tc>
OVRA_KERNEL_STUB_TEMPLATE(QDXTransformerFeedForwardQAT, (T, W, Tc), OVRA_FF_QAT_PARAMS, OVRA_FF_QAT_ARGS)

// Nullable pointers (0-based) after each stub.
#define FEED_FORWARD_LATENCY_KERNELS(K) \
  K("_Z25QDXTransformerFeedForwardIfffEvPT_PT0_S1_S3_S1_S1_S1_PvmS1_iii26ovraActivationPreference_tff" "ff20ovraActivationMode_t43ovraTransformerLayernormResidualStructure_tb25ovraTransformerNormType_" "t", \
    (QDXTransformerFeedForward<float, float, float>), \
    (feedForwardDevice<float, float, float>), 2, 4, 5, 6, 7) \
  K("_Z25QDXTransformerFeedForwardIDhDhfEvPT_PT0_S1_S3_S1_S1_S1_PvmS1_iii26ovraActivationPreference_t" "ffff20ovraActivationMode_t43ovraTransformerLayernormResidualStructure_tb25ovraTransformerNormTyp" "e_t", \
    (QDXTransformerFeedForward<half, half, float>), \
    (feedForwardDevice<half, half, float>), 2, 4, 5, 6, 7) \
  K("_Z25QDXTransformerFeedForwardIDhDhDhEvPT_PT0_S1_S3_S1_S1_S1_PvmS1_iii26ovraActivationPreference_" "tffff20ovraActivationMode_t43ovraTransformerLayernormResidualStructure_tb25ovraTransformerNormTy" "pe_t", \
    (QDXTransformerFeedForward<half, half, half>), \
    (feedForwardDevice<half, half, half>), 2, 4, 5, 6, 7) \
  K("_Z25QDXTransformerFeedForwardI15__kesh_bfloat16S0_fEvPT_PT0_S2_S4_S2_S2_S2_PvmS2_iii26ovraActiva" "tionPreference_tffff20ovraActivationMode_t43ovraTransformerLayernormResidualStructure_tb25ovraTr" "ansformerNormType_t", \
    (QDXTransformerFeedForward<__kesh_bfloat16, __kesh_bfloat16, float>), \
    (feedForwardDevice<__kesh_bfloat16, __kesh_bfloat16, float>), 2, 4, 5, 6, 7) \
  K("_Z30QDXTransformerFeedForwardGatedIfffEvPT_PT0_S1_S3_S1_S3_S1_S1_S1_PvmS1_iii26ovraActivationPre" "ference_tffff20ovraActivationMode_t43ovraTransformerLayernormResidualStructure_tb25ovraTransform" "erNormType_t", \
    (QDXTransformerFeedForwardGated<float, float, float>), \
    (feedForwardGatedDevice<float, float, float>), 2, 4, 6, 7, 8, 9) \
  K("_Z30QDXTransformerFeedForwardGatedIDhDhfEvPT_PT0_S1_S3_S1_S3_S1_S1_S1_PvmS1_iii26ovraActivationP" "reference_tffff20ovraActivationMode_t43ovraTransformerLayernormResidualStructure_tb25ovraTransfo" "rmerNormType_t", \
    (QDXTransformerFeedForwardGated<half, half, float>), \
    (feedForwardGatedDevice<half, half, float>), 2, 4, 6, 7, 8, 9) \
  K("_Z30QDXTransformerFeedForwardGatedIDhDhDhEvPT_PT0_S1_S3_S1_S3_S1_S1_S1_PvmS1_iii26ovraActivation" "Preference_tffff20ovraActivationMode_t43ovraTransformerLayernormResidualStructure_tb25ovraTransf" "ormerNormType_t", \
    (QDXTransformerFeedForwardGated<half, half, half>), \
    (feedForwardGatedDevice<half, half, half>), 2, 4, 6, 7, 8, 9) \
  K("_Z30QDXTransformerFeedForwardGatedI15__kesh_bfloat16S0_fEvPT_PT0_S2_S4_S2_S4_S2_S2_S2_PvmS2_iii2" "6ovraActivationPreference_tffff20ovraActivationMode_t43ovraTransformerLayernormResidualStructure" "_tb25ovraTransformerNormType_t", \
    (QDXTransformerFeedForwardGated<__kesh_bfloat16, __kesh_bfloat16, float>), \
    (feedForwardGatedDevice<__kesh_bfloat16, __kesh_bfloat16, float>), 2, 4, 6, 7, 8, 9) \
  K("_Z28QDXTransformerFeedForwardQATIDhaDhEvPT_PT0_S1_S3_S1_S1_S1_PvmS1_iii26ovraActivationPreferenc" "e_tffff20ovraActivationMode_t43ovraTransformerLayernormResidualStructure_t13fc1QATParam_t13fc2QA" "TParam_t25ovraTransformerNormType_t", \
    (QDXTransformerFeedForwardQAT<half, signed char, half>), \
    (feedForwardQatDevice<half, signed char, half>), 2, 4, 5, 6, 7) \
  K("_Z28QDXTransformerFeedForwardQATIDhafEvPT_PT0_S1_S3_S1_S1_S1_PvmS1_iii26ovraActivationPreference" "_tffff20ovraActivationMode_t43ovraTransformerLayernormResidualStructure_t13fc1QATParam_t13fc2QAT" "Param_t25ovraTransformerNormType_t", \
    (QDXTransformerFeedForwardQAT<half, signed char, float>), \
    (feedForwardQatDevice<half, signed char, float>), 2, 4, 5, 6, 7) \
  K("_Z28QDXTransformerFeedForwardQATIfafEvPT_PT0_S1_S3_S1_S1_S1_PvmS1_iii26ovraActivationPreference_" "tffff20ovraActivationMode_t43ovraTransformerLayernormResidualStructure_t13fc1QATParam_t13fc2QATP" "aram_t25ovraTransformerNormType_t", \
    (QDXTransformerFeedForwardQAT<float, signed char, float>), \
    (feedForwardQatDevice<float, signed char, float>), 2, 4, 5, 6, 7)
OVRA_DEVICE_IMAGE(FEED_FORWARD_LATENCY_KERNELS)
