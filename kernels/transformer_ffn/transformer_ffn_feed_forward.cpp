// The kernels ovraTransformerFFN shares with transformer feed-forward: the
// Union2 throughput kernel (sized by throughputModeInit) and the latency
// feed-forward kernels, both on the plain weight copies.
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "core/check.h"
#include "core/launch.h"
#include "core/logging.h"
#include "core/runtime/device.h"
#include "kernels/transformer_feed_forward/transformer_feed_forward_host_utils.h"
#include "kernels/transformer_feed_forward/transformer_feed_forward_kernels.h"
#include "kernels/transformer_ffn/transformer_ffn_launch.h"

// Verbose lines answer to the operator's OVRA_CPP_VMODULE key (core/logging.h).
#undef OVRA_VLOG_SOURCE
#define OVRA_VLOG_SOURCE "transformer_ffn.cpp"

namespace ovra_extra {
namespace ffn {

namespace {

// Instance of a (input, weights, compute) triple: 0 <half, half, half>,
// 1 <half, half, float>, 2 <float, float, float>, the same + 3 for int8
// weights; -1: no kernel (int16 weights, or weights of another type than
// the instance's).
int instanceOf(ovraDataType_t input, ovraDataType_t weights, ovraDataType_t compute, bool int8) {
  // The type gate: on the int8 route the weights must be INT8, and otherwise they must match the
  // input type; e.g. half input with int8 weights off the int8 route gives -1.
  if (int8 ? weights != OVRA_DTYPE_INT8 : weights != input) return -1;
  int i = -1;
  if (input == OVRA_DTYPE_HALF && compute == OVRA_DTYPE_HALF) i = 0;
  if (input == OVRA_DTYPE_HALF && compute == OVRA_DTYPE_FLOAT) i = 1;
  if (input == OVRA_DTYPE_FLOAT && compute == OVRA_DTYPE_FLOAT) i = 2;
  // Any pair outside the three listed gives -1 on either route, e.g. float input with half
  // compute; half, int8, float on the int8 route gives 1 + 3 = 4.
  return i < 0 ? -1 : i + (int8 ? 3 : 0);
}

// The plain copies: the weights descriptors' element counts less one matrix.
struct PlainCopies {
  // Element offsets, not bytes, of the matrix the kernels read inside the inner and outer weights.
  int64_t p, q;
};
// Subtracts one hidden x filter matrix from each weights descriptor's element count, so the
// kernels skip everything before the last matrix; e.g. hidden 512, filter 2048 and 2,097,152 inner
// elements give p = 1,048,576, and a descriptor holding exactly one matrix gives 0.
PlainCopies plainCopies(const FfnArgs& a, const FfnFacts& f) {
  // The product is formed in 64 bits so large shapes do not overflow int.
  const int64_t hf = int64_t{f.hidden_size} * f.filter_size;
  return {static_cast<int64_t>(ovraGetTensorElementNum(a.inner_weights_desc)) - hf,
          static_cast<int64_t>(ovraGetTensorElementNum(a.outer_weights_desc)) - hf};
}

// Returns base advanced by elements x element_size bytes, cast to P* with const removed; with 0
// elements it is a plain cast of base.
template <typename P>
P* at(const void* base, int64_t elements, int64_t element_size) {
  return reinterpret_cast<P*>(const_cast<char*>(static_cast<const char*>(base)) + elements * element_size);
}

// Copies the call's pointers, quantization values, shape and settings into locals in the order of
// the Union2 kernel's parameters, then launches it through the checked launch path and returns its
// status.
template <typename T, typename W, typename Tc>
ovraStatus_t throughputInstance(const char* title, const FfnArgs& a, const FfnFacts& f, const QuantValues& q,
                                const LaunchConfig& cfg, const PlainCopies& pc, unsigned int lram, unsigned int sram,
                                int filter_tile, int rows_per_cluster, int rows_per_core, bool stage2_split,
                                int stage2_rows) {
  const ovraTransformerFFNStruct* d = a.desc;
  void* workspace = a.workspace;
  T* output = static_cast<T*>(a.output);
  T* input = at<T>(a.input, 0, 0);
  // Only the weights are offset, by the plain-copy element count times the weights element size in
  // bytes; inputs, biases and layernorm tensors start at their base.
  W* inner = at<W>(a.inner_weights, pc.p, f.weights_dt_size);
  T* inner_bias = at<T>(a.inner_bias, 0, 0);
  // This operator launches the ungated form: the gate pointers stay null and the gated flag below
  // is false.
  W* gate = nullptr;
  T* gate_bias = nullptr;
  W* outer = at<W>(a.outer_weights, pc.q, f.weights_dt_size);
  T* outer_bias = at<T>(a.outer_bias, 0, 0);
  T* layernorm_scale = at<T>(a.layernorm_scale, 0, 0);
  T* layernorm_bias = at<T>(a.layernorm_bias, 0, 0);
  // Positions for the inputs, weights, fc1 output and alphas come from the quant values, while the
  // after-GEMM positions are read straight from the descriptor.
  int input_pos = q.input_pos, inner_pos = q.inner_weights_pos, outer_pos = q.outer_weights_pos,
      fc1_output_pos = q.fc1_output_pos, fc1_ag_pos = d->fc1_after_gemm_position, fc1_alpha_pos = q.fc1_alpha_pos,
      fc2_ag_pos = d->fc2_after_gemm_position, fc2_alpha_pos = q.fc2_alpha_pos;
  float input_scale = f.input_q.scale, inner_scale = f.inner_q.scale, outer_scale = f.outer_q.scale,
        fc1_output_scale = d->fc1_output_scale, fc1_ag_scale = d->fc1_after_gemm_scale,
        fc1_alpha_scale = q.fc1_alpha_scale, fc2_ag_scale = d->fc2_after_gemm_scale,
        fc2_alpha_scale = q.fc2_alpha_scale;
  // Both widths are also passed rounded up to 64, e.g. hidden 100 becomes 128 while 320 stays 320.
  int batch = f.batch_num, seq = f.seq_len, h = f.hidden_size, h64 = static_cast<int>(alignUp64(h, 64)),
      fs = f.filter_size, f64 = static_cast<int>(alignUp64(fs, 64));
  ovraActivationMode_t active_mode = d->active_mode;
  ovraTransformerLayernormResidualStructure_t structure = d->layernorm_structure;
  // The residual scale is fixed at 1 for this operator.
  float post_scale = d->post_scale, residual_scale = 1.f, active_coef = d->active_coef, eps = d->layernorm_eps;
  unsigned int pram = f.pram_total;
  int hp_active_mode = f.hp_active_mode, allow_tf32 = d->allow_tf32;
  bool residual_quant = d->residual_input_quant, fc1_after = d->use_fc1_aftergemm_quant_params,
       fc2_after = d->use_fc2_aftergemm_quant_params, gated = false;
  ovraQuantizeRoundMode_t round_mode = f.round_mode;
  ovraTransformerNormType_t norm_type = d->norm_type;
  VLOG(5) << title << "<<<{" << cfg.dim.x << "," << cfg.dim.y << "," << 1 << "}>>>";
  return launchKernel(cfg, LaunchCheck::kChecked, title, &QDXTransformerFFNThroughputUnion2<T, W, Tc>, workspace,
                      output, input, inner, inner_bias, gate, gate_bias, outer, outer_bias, layernorm_scale,
                      layernorm_bias, input_pos, input_scale, inner_pos, inner_scale, outer_pos, outer_scale,
                      fc1_output_pos, fc1_output_scale, fc1_ag_pos, fc1_ag_scale, fc1_alpha_pos, fc1_alpha_scale,
                      fc2_ag_pos, fc2_ag_scale, fc2_alpha_pos, fc2_alpha_scale, batch, seq, h, h64, fs, f64,
                      active_mode, structure, post_scale, residual_scale, active_coef, lram, sram, pram, filter_tile,
                      rows_per_cluster, rows_per_core, stage2_split, stage2_rows, hp_active_mode, eps,
                      residual_quant, fc1_after, fc2_after, round_mode, allow_tf32, norm_type, gated);
}

// The by-value records of the QAT feed-forward kernels.
void qatRecords(const ovraTransformerFFNStruct* d, const FfnFacts& f, const QuantValues& q, fc1QATParam_t* fc1,
                fc2QATParam_t* fc2) {
  std::memset(fc1, 0, sizeof *fc1);
  std::memset(fc2, 0, sizeof *fc2);
  // Offset mode (2) wins over scale mode (1), and with neither the mode is 0.
  const int32_t mode = d->use_quantify_offset ? 2 : d->use_quantify_scale ? 1 : 0;
  fc1->quant_mode = fc2->quant_mode = mode;
  fc1->round_mode = fc2->round_mode = f.round_mode;
  fc1->residual_input_quant = fc2->residual_input_quant = d->residual_input_quant;
  fc1->use_after_gemm_quant = d->use_fc1_aftergemm_quant_params;
  fc2->use_after_gemm_quant = d->use_fc2_aftergemm_quant_params;
  // Without the after-GEMM parameters the product stands for acc * input step * filter step.
  fc1->gemm_position = d->use_fc1_aftergemm_quant_params ? q.fc1_alpha_pos : q.input_pos + q.inner_weights_pos;
  fc1->gemm_scale = d->use_fc1_aftergemm_quant_params ? q.fc1_alpha_scale
                                                      : 1.0f / (f.inner_q.scale * f.input_q.scale);
  // The second GEMM's input is the fc1 output, so its position and scale pair fc1_output with the
  // outer weights.
  fc2->gemm_position = d->use_fc2_aftergemm_quant_params ? q.fc2_alpha_pos : q.fc1_output_pos + q.outer_weights_pos;
  fc2->gemm_scale = d->use_fc2_aftergemm_quant_params ? q.fc2_alpha_scale
                                                      : 1.0f / (f.outer_q.scale * d->fc1_output_scale);
  fc1->input_position = q.input_pos;
  fc1->input_offset = f.input_q.offset;
  fc1->input_scale = f.input_q.scale;
  fc1->filter_position = q.inner_weights_pos;
  fc1->filter_offset = f.inner_q.offset;
  fc1->filter_scale = f.inner_q.scale;
  fc1->after_gemm_position = d->fc1_after_gemm_position;
  fc1->after_gemm_offset = d->fc1_after_gemm_offset;
  fc1->after_gemm_scale = d->fc1_after_gemm_scale;
  fc2->input_position = q.fc1_output_pos;
  fc2->input_offset = d->fc1_output_offset;
  fc2->input_scale = d->fc1_output_scale;
  fc2->filter_position = q.outer_weights_pos;
  fc2->filter_offset = f.outer_q.offset;
  fc2->filter_scale = f.outer_q.scale;
  fc2->after_gemm_position = d->fc2_after_gemm_position;
  fc2->after_gemm_offset = d->fc2_after_gemm_offset;
  fc2->after_gemm_scale = d->fc2_after_gemm_scale;
  // The residual is the original input, so it carries the input's own quantization.
  fc2->residual_input_position = q.input_pos;
  fc2->residual_input_offset = f.input_q.offset;
  fc2->residual_input_scale = f.input_q.scale;
  // The record ends with the input's first three dimensions (0 beyond its rank).
  const int32_t dims[3] = {f.input_dims[0], f.input_dims[1], f.input_dim >= 3 ? f.input_dims[2] : 0};
  // Fails the build if the reserved area cannot hold the three dimensions copied next.
  static_assert(sizeof fc2->reserved >= sizeof dims, "fc2QATParam_t holds the input dimensions");
  std::memcpy(fc2->reserved, dims, sizeof dims);
}

// Sets up the same pointers as the throughput path, then picks the kernel at compile time: int8
// weights launch the QAT kernel with the two records, and other weights launch the plain kernel
// with the TF32 flag.
template <typename T, typename W, typename Tc>
ovraStatus_t feedForwardInstance(const char* title, const FfnArgs& a, const FfnFacts& f, const QuantValues& q,
                                 const LaunchConfig& cfg, const PlainCopies& pc) {
  const ovraTransformerFFNStruct* d = a.desc;
  T* input = at<T>(a.input, 0, 0);
  W* inner = at<W>(a.inner_weights, pc.p, f.weights_dt_size);
  T* inner_bias = at<T>(a.inner_bias, 0, 0);
  W* outer = at<W>(a.outer_weights, pc.q, f.weights_dt_size);
  T* outer_bias = at<T>(a.outer_bias, 0, 0);
  T* layernorm_scale = at<T>(a.layernorm_scale, 0, 0);
  T* layernorm_bias = at<T>(a.layernorm_bias, 0, 0);
  void* workspace = a.workspace;
  T* output = static_cast<T*>(a.output);
  int rows = f.rows, h = f.hidden_size, fs = f.filter_size;
  // High precision unless half arithmetic meets SWISH.
  ovraActivationPreference_t prefer =
      d->use_hp_active && !(f.compute_dt == OVRA_DTYPE_HALF && d->active_mode == OVRA_ACTIVATION_SWISH)
          ? OVRA_ACTIVATION_HIGH_PRECISION
          : OVRA_ACTIVATION_FAST;
  float post_scale = d->post_scale, residual_scale = 1.f, active_coef = d->active_coef, eps = d->layernorm_eps;
  ovraActivationMode_t active_mode = d->active_mode;
  ovraTransformerLayernormResidualStructure_t structure = d->layernorm_structure;
  ovraTransformerNormType_t norm_type = d->norm_type;
  VLOG(5) << title << "<<<" << cfg.dim.x << ", " << cfg.dim.y << ", " << 1 << ">>>";
  // Only signed char weights instantiate this branch, so the QAT records are built just for
  // instances 3 to 5.
  if constexpr (std::is_same<W, signed char>::value) {
    size_t workspace_size = a.workspace_size;
    fc1QATParam_t fc1;
    fc2QATParam_t fc2;
    qatRecords(d, f, q, &fc1, &fc2);
    return launchKernel(cfg, LaunchCheck::kChecked, title, &QDXTransformerFeedForwardQAT<T, W, Tc>, input, inner,
                        inner_bias, outer, outer_bias, layernorm_scale, layernorm_bias, workspace, workspace_size,
                        output, rows, h, fs, prefer, post_scale, residual_scale, active_coef, eps, active_mode,
                        structure, fc1, fc2, norm_type);
  } else {
    unsigned long workspace_size = a.workspace_size;
    // Any nonzero allow_tf32 turns TF32 on for the plain kernel.
    bool use_tf32 = d->allow_tf32 != 0;
    return launchKernel(cfg, LaunchCheck::kChecked, title, &QDXTransformerFeedForward<T, W, Tc>, input, inner,
                        inner_bias, outer, outer_bias, layernorm_scale, layernorm_bias, workspace, workspace_size,
                        output, rows, h, fs, prefer, post_scale, residual_scale, active_coef, eps, active_mode,
                        structure, use_tf32, norm_type);
  }
}

}  // namespace

// The shared refusal of both dispatchers: one error line and NOT_SUPPORTED.
ovraStatus_t noKernel() {
  LOG_ERROR << "ovraTransformerFFN: no kernel for this combination of data types.";
  return OVRA_STATUS_NOT_SUPPORTED;
}

// Sizes the throughput tile from the device's on-chip memory and the call's shape, then launches
// the Union2 instance matching the data types, or refuses.
ovraStatus_t launchThroughput(const FfnArgs& a, FfnFacts& f, const QuantValues& q, vuskDim3_t k_dim,
                              vuskFunctionType_t k_type) {
  namespace rt = ovra_extra::runtime;
  const ovraTransformerFFNStruct* d = a.desc;
  const PlainCopies pc = plainCopies(a, f);
  VLOG(5) << "part3 offset: " << pc.p;
  // The tile; its outputs become kernel arguments (the presets stand when no tile is found).
  const unsigned int lram = ovra_extra::feed_forward::onChipBudget(rt::getLramSizeInBytes(f.device));
  const unsigned int sram = ovra_extra::feed_forward::onChipBudget(rt::getSramSizeInBytes(f.device));
  int hp_active_mode = 0, filter_tile = 0, rows_per_core = 0, rows_per_cluster = 0, stage2_rows = 0;
  bool stage2_split = false;
  // The activation preference here follows use_hp_active alone; the dimensions are also passed
  // rounded up to 64, and the outputs land in the locals above.
  throughputModeInit(d->use_hp_active ? OVRA_ACTIVATION_HIGH_PRECISION : OVRA_ACTIVATION_FAST, d->layernorm_structure,
                     f.input_dt, f.weights_dt, f.compute_dt, f.is_new_qat, false, d->active_mode, lram, sram,
                     f.pram_total, f.cluster_limit, f.cores_per_cluster, f.batch_num, f.seq_len, f.hidden_size,
                     static_cast<int>(alignUp64(f.hidden_size, 64)), f.filter_size,
                     static_cast<int>(alignUp64(f.filter_size, 64)), hp_active_mode, filter_tile, rows_per_core,
                     rows_per_cluster, stage2_rows, stage2_split);
  // The policy's dimensions and task type, with the call's queue, make the launch configuration
  // for every instance.
  const LaunchConfig cfg{k_dim, k_type, f.queue};
// NAME is pasted into the title by string-literal concatenation, so each instance logs its own
// template arguments.
#define FFN_THROUGHPUT(T, W, Tc, NAME)                                                                        \
  throughputInstance<T, W, Tc>("[ovraTransformerFFN]: (QDXTransformerFFNThroughputUnion2<" NAME ">)", a, f, q, \
                               cfg, pc, lram, sram, filter_tile, rows_per_cluster, rows_per_core, stage2_split, \
                               stage2_rows)
  // Cases 3 to 5 are reached only when the entry set use_int8_kernels; -1 and any other value fall
  // through to the refusal.
  switch (instanceOf(f.input_dt, f.weights_dt, f.compute_dt, f.use_int8_kernels)) {
    case 0:
      return FFN_THROUGHPUT(half, half, half, "half, half, half");
    case 1:
      return FFN_THROUGHPUT(half, half, float, "half, half, float");
    case 2:
      return FFN_THROUGHPUT(float, float, float, "float, float, float");
    case 3:
      return FFN_THROUGHPUT(half, signed char, half, "half, int8_t, half");
    case 4:
      return FFN_THROUGHPUT(half, signed char, float, "half, int8_t, float");
    case 5:
      return FFN_THROUGHPUT(float, signed char, float, "float, int8_t, float");
    default:
      return noKernel();
  }
#undef FFN_THROUGHPUT
}

// Dispatches like launchThroughput but without tile sizing; the int8 instances run the QAT
// feed-forward kernel and the others run the plain one.
ovraStatus_t launchFeedForward(const FfnArgs& a, FfnFacts& f, const QuantValues& q, vuskDim3_t k_dim,
                               vuskFunctionType_t k_type) {
  const PlainCopies pc = plainCopies(a, f);
  const LaunchConfig cfg{k_dim, k_type, f.queue};
  switch (instanceOf(f.input_dt, f.weights_dt, f.compute_dt, f.use_int8_kernels)) {
    case 0:
      return feedForwardInstance<half, half, half>("[ovraTransformerFFN]: (QDXTransformerFeedForward<half, half, half>)",
                                                   a, f, q, cfg, pc);
    case 1:
      return feedForwardInstance<half, half, float>(
          "[ovraTransformerFFN]: (QDXTransformerFeedForward<half, half, float>)", a, f, q, cfg, pc);
    case 2:
      return feedForwardInstance<float, float, float>(
          "[ovraTransformerFFN]: (QDXTransformerFeedForward<float, float, float>)", a, f, q, cfg, pc);
    case 3:
      return feedForwardInstance<half, signed char, half>(
          "[ovraTransformerFFN]: (QDXTransformerFeedForwardQAT<half, int8_t, half>)", a, f, q, cfg, pc);
    case 4:
      return feedForwardInstance<half, signed char, float>(
          "[ovraTransformerFFN]: (QDXTransformerFeedForwardQAT<half, int8_t, float>)", a, f, q, cfg, pc);
    case 5:
      return feedForwardInstance<float, signed char, float>(
          "[ovraTransformerFFN]: (QDXTransformerFeedForwardQAT<float, int8_t, float>)", a, f, q, cfg, pc);
    default:
      return noKernel();
  }
}

}  // namespace ffn
}  // namespace ovra_extra
