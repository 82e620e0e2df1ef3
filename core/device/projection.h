#ifndef OVRA_EXTRA_CORE_DEVICE_PROJECTION_H_
#define OVRA_EXTRA_CORE_DEVICE_PROJECTION_H_
// Device side shared by the attention-projection kernels (main, latency,
// throughput, post layernorm): the query, key and value projections of one
// input with the structure's pre-norm and residual, on the projection GEMM of
// core/device/gemm.h. What they compute:
// docs/kernels.md, "Attention projection". Device code only.
#include <cstdint>
#include <vector>

#include "core/device/gemm.h"
#include "core/projection_kernel_args.h"

namespace projection_device {

namespace fg = fuse_gemm_device;

using ovra_extra::device::dtypeOf;

// Quantisation of one projection, from whichever record its kernel takes.
struct ProjectionQuant {
  double filter_factor = 1.0;            // INT8 filter, per tensor
  const int32_t* ch_position = nullptr;  // per channel (scale array not NULL)
  const float* ch_scale = nullptr;
  bool after_gemm = false;  // integer GEMM: requantise the sum first
  float requant_factor = 0.f;
  double aftergemm_factor = 1.0;
  double out_factor = 1.0;  // INT8 output: the value of one step
  bool scale_result = false;
  float result_scale = 1.f;
};

struct CallQuant {
  double input_factor = 1.0;     // INT8 input, or the step a floating input is quantised to
  bool int4 = false;             // two filter values per byte
  double residual_factor = 1.0;  // INT8 residual
  double ln_store_factor = 1.0;  // INT8 stored layer-norm result
  ProjectionQuant proj[3];
};

// One call of a kernel that runs every present projection.
struct ProjectionCall {
  ovraDataType_t in_t, w_t, out_t;
  const void* input;
  const void* residual;
  const void* filter[3];
  const void* bias[3];
  void* out[3];
  bool present[3];
  const void* layernorm_scale;
  const void* layernorm_bias;
  void* layernorm_out;
  int batch_size, seq_len, input_size, head_num, head_size, hidden_size;
  float alpha, beta, eps;
  bool is_pack_mode, trans_out, has_bias, store_layernorm_result;
  ovraTransformerLayernormResidualStructure_t mode;
  ovraDataType_t layernorm_out_dtype;
  ovraDataType_t residual_dtype;  // INVALID: no residual tensor
  ovraTransformerNormType_t ln_type;
};

// The quantisation of the main and on-chip latency kernels, from the whole
// attention-projection record.
inline CallQuant quantFromRecord(const ovraTransformerAttnProjQuantizeStruct& q, ovraDataType_t w_t) {
  CallQuant c;
  c.input_factor = fg::fixedPointFactor(q.input_quant_param.position_, q.input_quant_param.scale_);
  c.int4 = w_t == OVRA_DTYPE_INT8 && q.quant_bit_size == 4;
  c.residual_factor = fg::fixedPointFactor(q.residual_input_quant_param.position_, q.residual_input_quant_param.scale_);
  c.ln_store_factor = c.residual_factor;
  const ovraQuantizeStruct* filters[3] = {&q.q_filter_quant_param, &q.k_filter_quant_param, &q.v_filter_quant_param};
  const ovraQuantizeStruct* outs[3] = {&q.query_out_quant_param, &q.key_out_quant_param, &q.value_out_quant_param};
  const ovraQuantizeStruct* afters[3] = {&q.query_aftergemm_quant_param, &q.key_aftergemm_quant_param,
                                         &q.value_aftergemm_quant_param};
  const float requant[3] = {q.query_requant_factor, q.key_requant_factor, q.value_requant_factor};
  for (int p = 0; p < 3; ++p) {
    ProjectionQuant& pq = c.proj[p];
    pq.filter_factor = fg::fixedPointFactor(filters[p]->position_, filters[p]->scale_);
    if (!q.quant_per_tensor && filters[p]->dev_scale_) {
      pq.ch_position = static_cast<const int32_t*>(filters[p]->dev_position_);
      pq.ch_scale = static_cast<const float*>(filters[p]->dev_scale_);
    }
    pq.after_gemm = filters[p]->fake_quant_;
    pq.requant_factor = requant[p];
    pq.aftergemm_factor = fg::fixedPointFactor(afters[p]->position_, afters[p]->scale_);
    pq.out_factor = fg::fixedPointFactor(outs[p]->position_, outs[p]->scale_);
  }
  c.proj[0].scale_result = q.after_query_factor;
  c.proj[0].result_scale = q.query_factor;
  return c;
}

// The structure's pieces: normalise the input first (2), add the residual to
// the projection (1, 7); the post-layernorm structures leave the norm (and
// the residual of 6) to the post-layernorm kernel. The pre-layernorm
// structures with a residual (4, 5) have no kernel; any value outside 0 to 7
// is a projection without norm or residual, as the checks take it.
inline bool structureKnown(ovraTransformerLayernormResidualStructure_t m) {
  return m != OVRA_TRANSFORMER_PRE_LAYERNORM_INSIDE_RESIDUAL && m != OVRA_TRANSFORMER_PRE_LAYERNORM_OUTSIDE_RESIDUAL;
}
inline bool preNorm(ovraTransformerLayernormResidualStructure_t m) {
  return m == OVRA_TRANSFORMER_PRE_LAYERNORM_NO_RESIDUAL;
}
inline bool residualInProjection(ovraTransformerLayernormResidualStructure_t m) {
  return m == OVRA_TRANSFORMER_NO_LAYERNORM_WITH_RESIDUAL || m == OVRA_TRANSFORMER_POST_LAYERNORM_OUTSIDE_RESIDUAL;
}

// Every present projection of the call; nothing is written unless every
// buffer it would touch lies in a live device block.
inline int runProjections(const ProjectionCall& c, const CallQuant& q) {
  if (!structureKnown(c.mode)) return fg::kKernelRefused;
  const bool pre = preNorm(c.mode);
  if (pre && !fg::normTypeKnown(c.ln_type)) return fg::kKernelRefused;
  if (c.batch_size < 0 || c.seq_len < 0 || c.input_size < 0 || c.hidden_size < 0) return fg::kKernelRefused;
  const int64_t batch = c.is_pack_mode ? 1 : c.batch_size;
  const int64_t m = batch * c.seq_len, k = c.input_size, n = c.hidden_size;
  if (m == 0 || k == 0 || n == 0) return fg::kKernelOk;
  if (c.trans_out && int64_t{c.head_num} * c.head_size != n) return fg::kKernelRefused;
  const bool integer = c.w_t == OVRA_DTYPE_INT8 && (c.in_t == OVRA_DTYPE_INT8 || c.out_t == OVRA_DTYPE_INT8);
  if (integer && q.input_factor == 0.0) return fg::kKernelRefused;
  // The biases have the floating type of the call: the input's, or the
  // output's for an INT8 input.
  const ovraDataType_t bias_t = c.in_t == OVRA_DTYPE_INT8 ? c.out_t : c.in_t;
  const bool with_residual = residualInProjection(c.mode);
  const ovraDataType_t ln_store_t = c.layernorm_out_dtype == OVRA_DTYPE_INVALID ? c.in_t : c.layernorm_out_dtype;

  // Check every buffer before anything is written.
  if (!fg::extentOk(c.input, c.in_t, m * k)) return fg::kKernelRefused;
  fg::InputNorm norm{{c.ln_type, c.layernorm_scale, c.layernorm_bias, c.in_t, c.eps},
                     c.store_layernorm_result ? c.layernorm_out : nullptr,
                     ln_store_t,
                     q.ln_store_factor};
  if (pre) {
    const bool affine = c.ln_type != OVRA_TRANSFORMER_SCALENORM;
    if (affine && c.layernorm_scale && !fg::extentOk(c.layernorm_scale, c.in_t, k)) return fg::kKernelRefused;
    if (affine && c.layernorm_bias && !fg::extentOk(c.layernorm_bias, c.in_t, k)) return fg::kKernelRefused;
    if (norm.store && !fg::extentOk(norm.store, ln_store_t, m * k)) return fg::kKernelRefused;
    if (norm.store && ln_store_t == OVRA_DTYPE_INT8 && !(q.ln_store_factor != 0.0)) return fg::kKernelRefused;
  }
  fg::FilterSpec filters[3];
  fg::Epilogue epilogues[3];
  fg::OutputSpec outputs[3];
  for (int p = 0; p < 3; ++p) {
    if (!c.present[p]) continue;
    const ProjectionQuant& pq = q.proj[p];
    filters[p] = {c.filter[p], c.w_t, q.int4, pq.filter_factor, pq.ch_position, pq.ch_scale};
    fg::Epilogue& e = epilogues[p];
    e.alpha = c.alpha;
    e.beta = c.beta;
    e.bias = c.has_bias ? c.bias[p] : nullptr;
    e.bias_dtype = bias_t;
    e.residual = with_residual ? c.residual : nullptr;
    e.residual_dtype = c.residual_dtype;
    e.residual_factor = q.residual_factor;
    e.after_gemm = integer && pq.after_gemm;
    e.requant_factor = pq.requant_factor;
    e.aftergemm_factor = pq.aftergemm_factor;
    e.scale_result = integer && pq.scale_result;
    e.result_scale = pq.result_scale;
    outputs[p] = {c.out[p], c.out_t, pq.out_factor, c.trans_out, batch, c.seq_len, c.head_num, c.head_size};
    if (with_residual && c.residual == nullptr) return fg::kKernelRefused;
    if (e.after_gemm && !(pq.aftergemm_factor != 0.0)) return fg::kKernelRefused;
    if (!fg::filterOk(filters[p], n, k) || !fg::outputOk(outputs[p], m, n) || !fg::epilogueOk(e, m, n))
      return fg::kKernelRefused;
  }

  fg::GemmInput a;
  int st = fg::prepareInput(a, c.input, c.in_t, m, k, integer, q.input_factor, pre ? &norm : nullptr);
  for (int p = 0; p < 3 && st == fg::kKernelOk; ++p)
    if (c.present[p]) st = fg::project(a, m, k, filters[p], n, epilogues[p], outputs[p]);
  return st;
}

// The main kernels (and the on-chip latency kernel, which forwards to them):
// every present projection, quantised by the whole record.
// The tile, the throughput flag, TensorFloat-32 permission, the valid-token
// counts and the workspace shape the accelerator's schedule, not the result.
template <typename Ti, typename Tw, typename Tc, typename Tf, typename To>
int attnProjMainDevice OVRA_ATTN_PROJ_MAIN_PARAMS {
  (void)valid_token, (void)workspace, (void)throughput, (void)allow_tf32, (void)tile;
  const ProjectionCall c{dtypeOf<Ti>(),
                         dtypeOf<Tw>(),
                         dtypeOf<To>(),
                         input,
                         residual,
                         {q_filter, k_filter, v_filter},
                         {q_bias, k_bias, v_bias},
                         {q_out, k_out, v_out},
                         {q_has_value, k_has_value, v_has_value},
                         layernorm_scale,
                         layernorm_bias,
                         layernorm_out,
                         batch_size,
                         seq_len,
                         input_size,
                         head_num,
                         head_size,
                         hidden_size,
                         alpha,
                         beta,
                         layernorm_eps,
                         is_pack_mode,
                         trans_out,
                         has_bias,
                         store_layernorm_result,
                         layernorm_residual_mode,
                         layernorm_out_dtype,
                         residual == nullptr ? OVRA_DTYPE_INVALID : residual_dtype,
                         ln_type};
  return runProjections(c, quantFromRecord(quant, dtypeOf<Tw>()));
}

}  // namespace projection_device

#endif  // OVRA_EXTRA_CORE_DEVICE_PROJECTION_H_
