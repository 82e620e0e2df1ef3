#ifndef OVRA_EXTRA_KERNELS_TRANSFORMER_FFN_FFN_DEVICE_H_
#define OVRA_EXTRA_KERNELS_TRANSFORMER_FFN_FFN_DEVICE_H_
// Device side of the model-specific FFN kernels: one feed-forward layer for
// the whole launch (docs/kernels.md, "Transformer FFN"). Every kernel entry
// of this folder fills an FfnProblem from its arguments and calls runFfn;
// the GEMMs are the projection GEMM of core/device/gemm.h. Device
// code only: platform headers and the device helpers.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <new>
#include <utility>
#include <vector>

#include "core/device_code.h"
#include "core/device/gemm.h"
#include "core/device/activations.h"
#include "core/device/number_formats.h"
#include "kernels/transformer_feed_forward/feed_forward_device.h"
#include "ovra.h"
#include "ovra_extra/transformer_types.h"
#include "kernels/transformer_ffn/transformer_ffn_kernels.h"

namespace ffn_device {

namespace fg = fuse_gemm_device;
namespace ffd = feed_forward_device;
using ovra_extra::device::kKernelFailed;
using ovra_extra::device::kKernelOk;
using ovra_extra::device::kKernelRefused;

// Layer-norm epsilon of the kernels that take none (the descriptor's default).
constexpr float kDefaultLayernormEps = 1e-7f;

// ---- where the weights are -------------------------------------------------------------

// Bytes from p to the end of the live device block holding p; 0 when p lies
// in none.
inline uint64_t bytesToBlockEnd(const void* p) {
  using ovra_extra::device::deviceRange;
  if (p == nullptr || !deviceRange(p, 1)) return 0;
  uint64_t good = 1, bad = 2;
  while (deviceRange(p, static_cast<size_t>(bad))) {
    good = bad;
    if (bad >= (uint64_t{1} << 46)) return good;
    bad *= 2;
  }
  while (bad - good > 1) {
    const uint64_t mid = good + (bad - good) / 2;
    (deviceRange(p, static_cast<size_t>(mid)) ? good : bad) = mid;
  }
  return good;
}

// The plain copy of a reformatted weights buffer: its last `elements`
// elements, which end the device block p lies in (every layout family ends
// with it). NULL when the block holds fewer elements after p.
inline const void* plainCopyAtBlockEnd(const void* p, int64_t elements, int64_t element_bytes) {
  const uint64_t end = bytesToBlockEnd(p);
  const uint64_t bytes = static_cast<uint64_t>(elements) * static_cast<uint64_t>(element_bytes);
  if (elements <= 0 || element_bytes <= 0 || end < bytes) return nullptr;
  return static_cast<const char*>(p) + (end - bytes);
}

// ---- quantisation -----------------------------------------------------------------------

// An integer grid: q = round(v / factor) saturated to [-qmax - 1, qmax]
// stands for q * factor. Off: values pass unchanged.
struct Grid {
  bool on = false;
  double factor = 0.0;
  double qmax = 127.0;
  ovraQuantizeRoundMode_t round_mode = OVRA_ROUND_HALF_TO_EVEN;
  bool online = false;  // factor from the tensor: max |v| / qmax (1 for an all-zero tensor)
};

inline double roundBy(ovraQuantizeRoundMode_t mode, double v) {
  switch (mode) {
    case OVRA_ROUND_HALF_UP:
      return std::floor(v + 0.5);
    case OVRA_ROUND_HALF_OFF_ZERO:
      return std::round(v);
    default:
      return std::nearbyint(v);
  }
}

// q * factor of v on the grid.
inline double onGrid(const Grid& g, double factor, double v) {
  if (!(v == v)) return 0.0;
  const double q = std::min(g.qmax, std::max(-g.qmax - 1.0, roundBy(g.round_mode, v / factor)));
  return q * factor;
}

// The value of one step: 2^position / scale (scale ignored without use_scale),
// 0 for a scale that is 0 or not finite.
inline double stepOf(int position, float scale, bool use_scale) {
  return fg::fixedPointFactor(position, use_scale ? scale : 1.f);
}

// Puts every value of v on the grid (online grids measure v first).
inline void quantise(const Grid& g, std::vector<float>& v) {
  if (!g.on) return;
  double factor = g.factor;
  if (g.online) {
    double m = 0.0;
    for (float x : v)
      if (std::fabs(x) > m) m = std::fabs(x);
    factor = m > 0.0 && std::isfinite(m) ? m / g.qmax : 1.0;
  }
  for (float& x : v) x = static_cast<float>(onGrid(g, factor, x));
}

// After-GEMM requantisation: g = round(v / factor) on the int8 grid (rounded
// as the input grid rounds), stands for g * factor.
struct AfterGemm {
  bool on = false;
  double factor = 0.0;
};

// ---- the problem of one launch ----------------------------------------------------------

struct FfnProblem {
  int64_t rows = 0, hidden = 0, filter = 0;
  const void* input = nullptr;
  void* output = nullptr;
  ovraDataType_t dtype = OVRA_DTYPE_FLOAT;  // input, output, biases, norm parameters
  // Plain weights: inner [filter, hidden], outer [hidden, filter], row-major.
  const void* inner = nullptr;
  const void* outer = nullptr;
  ovraDataType_t weights_dtype = OVRA_DTYPE_FLOAT;
  double inner_step = 1.0, outer_step = 1.0;  // value of one integer step (integer weights)
  const void* inner_bias = nullptr;  // NULL: no bias
  const void* outer_bias = nullptr;
  const void* gamma = nullptr;
  const void* beta = nullptr;
  int structure = 0;          // ovraTransformerLayernormResidualStructure_t
  bool inner_norm = false;    // normalise the activated intermediate too (gamma, beta [hidden + filter])
  float eps = kDefaultLayernormEps;
  ffd::Activation act;
  float post_scale = 1.f;
  // Quantised kernels: grids of the FC1 input and the intermediate,
  // after-GEMM steps, and the residual taken from the quantised input.
  Grid input_grid, inter_grid;
  AfterGemm fc1_after, fc2_after;
  bool residual_from_grid = false;
};

inline bool ioTypeOk(ovraDataType_t t) { return t == OVRA_DTYPE_HALF || t == OVRA_DTYPE_FLOAT; }

// Structures the kernels know: every value from 0 to 7 but 6.
inline bool structureKnown(int s) { return s >= 0 && s <= 7 && s != 6; }
inline bool preNorm(int s) { return s == 2 || s == 4 || s == 5; }
inline bool postNorm(int s) { return s == 3 || s == 7; }

// Checks every buffer the launch touches (refused: kKernelRefused, nothing written).
inline bool problemOk(const FfnProblem& p) {
  if (p.rows < 0 || p.hidden < 0 || p.filter < 0) return false;
  if (!ioTypeOk(p.dtype) || !structureKnown(p.structure) || !ffd::activationKnown(p.act.mode)) return false;
  if (p.rows == 0 || p.hidden == 0) return true;
  const int64_t m = p.rows, h = p.hidden, f = p.filter;
  if (!fg::extentOk(p.input, p.dtype, m * h) || !fg::extentOk(p.output, p.dtype, m * h)) return false;
  if (p.input == nullptr || p.output == nullptr) return false;
  if (f > 0) {
    if (p.inner == nullptr || p.outer == nullptr) return false;
    if (p.weights_dtype == OVRA_DTYPE_INT16) {
      if (!ovra_extra::device::bytesOk(p.inner, static_cast<uint64_t>(f * h * 2)) ||
          !ovra_extra::device::bytesOk(p.outer, static_cast<uint64_t>(f * h * 2)))
        return false;
    } else if (!fg::extentOk(p.inner, p.weights_dtype, f * h) || !fg::extentOk(p.outer, p.weights_dtype, f * h)) {
      return false;
    }
    if (!(p.inner_step != 0.0) || !(p.outer_step != 0.0)) return false;
    if (p.inner_bias != nullptr && !fg::extentOk(p.inner_bias, p.dtype, f)) return false;
  }
  if (p.outer_bias != nullptr && !fg::extentOk(p.outer_bias, p.dtype, h)) return false;
  const bool norm = preNorm(p.structure) || postNorm(p.structure) || p.inner_norm;
  const int64_t params = p.inner_norm ? h + f : h;
  if (norm && (!fg::extentOk(p.gamma, p.dtype, params) || !fg::extentOk(p.beta, p.dtype, params) ||
               p.gamma == nullptr || p.beta == nullptr))
    return false;
  for (const Grid* g : {&p.input_grid, &p.inter_grid})
    if (g->on && !g->online && !(g->factor != 0.0)) return false;
  if (p.fc1_after.on && !(p.fc1_after.factor != 0.0)) return false;
  if (p.fc2_after.on && !(p.fc2_after.factor != 0.0)) return false;
  return true;
}

inline const void* shifted(const void* p, ovraDataType_t t, int64_t elements) {
  return p == nullptr ? nullptr : static_cast<const char*>(p) + elements * fg::elementBytes(t);
}

// rows x n = act-free GEMM of rows x k values a with the [n, k] weights w
// (one integer step each), times step.
inline int gemm(std::vector<float> a, int64_t rows, int64_t k, const void* w, ovraDataType_t w_dtype,
                int64_t n, double step, std::vector<float>& out) {
  fg::GemmInput in;
  in.integer = false;
  in.f = std::move(a);
  std::vector<float> host_w;
  fg::FilterSpec weights{w, w_dtype, false, 1.0, nullptr, nullptr};
  if (w_dtype == OVRA_DTYPE_INT16) {  // the projection GEMM reads no int16: widen to float (exact)
    host_w.resize(static_cast<size_t>(n * k));
    const int16_t* q = static_cast<const int16_t*>(w);
    for (int64_t i = 0; i < n * k; ++i) host_w[static_cast<size_t>(i)] = static_cast<float>(q[i]);
    weights = fg::FilterSpec{host_w.data(), OVRA_DTYPE_FLOAT, false, 1.0, nullptr, nullptr};
  }
  out.assign(static_cast<size_t>(rows * n), 0.f);
  fg::Epilogue e;
  e.alpha = 1.f;
  const fg::OutputSpec o{out.data(), OVRA_DTYPE_FLOAT, 1.0, false, 0, 0, 0, 0};
  const int st = fg::project(in, rows, k, weights, n, e, o);
  if (st != kKernelOk) return st;
  if (step != 1.0)
    for (float& v : out) v = static_cast<float>(v * step);
  return kKernelOk;
}

// One feed-forward layer for every row (docs/kernels.md). Checks first; a
// refused problem writes nothing.
inline int runFfn(const FfnProblem& p) {
  if (!problemOk(p)) return kKernelRefused;
  const int64_t m = p.rows, h = p.hidden, f = p.filter;
  if (m == 0 || h == 0) return kKernelOk;
  try {
    // Every row loop below is independent per row: the rows go to the
    // device's workers.
    std::vector<float> x(static_cast<size_t>(m * h));
    if (!ffd::forRows(m, h, [&](int64_t begin, int64_t end) {
          fg::loadRow(p.input, p.dtype, begin * h, (end - begin) * h, x.data() + begin * h);
        }))
      return kKernelFailed;
    const fg::RowNormSpec outer_norm{OVRA_TRANSFORMER_LAYERNORM, p.gamma, p.beta, p.dtype, p.eps};
    // z: the FC1 input (normalised and stored in the data type before a pre-norm structure).
    std::vector<float> z = x;
    if (preNorm(p.structure) && !ffd::forRows(m, h, [&](int64_t begin, int64_t end) {
          for (int64_t r = begin; r < end; ++r) {
            fg::normaliseRow(z.data() + r * h, h, outer_norm);
            fg::roundRowTo(z.data() + r * h, h, p.dtype, 1.0);
          }
        }))
      return kKernelFailed;
    std::vector<float> y(static_cast<size_t>(m * h), 0.f);
    if (f > 0) {
      std::vector<float> a = z;
      quantise(p.input_grid, a);
      std::vector<float> t;
      int st = gemm(std::move(a), m, h, p.inner, p.weights_dtype, f, p.inner_step, t);
      if (st != kKernelOk) return st;
      const fg::RowNormSpec inner_norm{OVRA_TRANSFORMER_LAYERNORM, shifted(p.gamma, p.dtype, h),
                                       shifted(p.beta, p.dtype, h), p.dtype, p.eps};
      if (!ffd::forRows(m, f, [&](int64_t begin, int64_t end) {
            for (int64_t r = begin; r < end; ++r) {
              float* row = t.data() + r * f;
              for (int64_t c = 0; c < f; ++c) {
                double v = row[c];
                if (p.fc1_after.on) v = onGrid(p.input_grid, p.fc1_after.factor, v);
                if (p.inner_bias) v += fg::loadValue(p.inner_bias, p.dtype, c);
                row[c] = ffd::activate(p.act, static_cast<float>(v));
              }
              if (p.inner_norm) fg::normaliseRow(row, f, inner_norm);
              fg::roundRowTo(row, f, p.dtype, 1.0);  // the block holds it in the data type
            }
          }))
        return kKernelFailed;
      quantise(p.inter_grid, t);
      st = gemm(std::move(t), m, f, p.outer, p.weights_dtype, h, p.outer_step, y);
      if (st != kKernelOk) return st;
    }
    // Residual source: the normalised input for the norm outside the residual
    // (structure 5), the input otherwise.
    const std::vector<float>& res_src = p.structure == 5 ? z : x;
    std::vector<float> res;
    if (p.residual_from_grid && p.input_grid.on) {
      res = res_src;
      quantise(p.input_grid, res);
    }
    const std::vector<float>& residual = res.empty() ? res_src : res;
    const bool add_residual = p.structure == 1 || p.structure == 4 || p.structure == 5 || p.structure == 7;
    if (!ffd::forRows(m, h, [&](int64_t begin, int64_t end) {
          std::vector<float> out_row(static_cast<size_t>(h));
          for (int64_t r = begin; r < end; ++r) {
            for (int64_t c = 0; c < h; ++c) {
              double v = y[static_cast<size_t>(r * h + c)];
              if (p.fc2_after.on) v = onGrid(p.input_grid, p.fc2_after.factor, v);
              v *= static_cast<double>(p.post_scale);
              if (p.outer_bias) v += fg::loadValue(p.outer_bias, p.dtype, c);
              if (add_residual) v += residual[static_cast<size_t>(r * h + c)];
              out_row[static_cast<size_t>(c)] = static_cast<float>(v);
            }
            fg::roundRowTo(out_row.data(), h, p.dtype, 1.0);
            if (postNorm(p.structure)) {
              fg::normaliseRow(out_row.data(), h, outer_norm);
              fg::roundRowTo(out_row.data(), h, p.dtype, 1.0);
            }
            for (int64_t c = 0; c < h; ++c) fg::storeValue(p.output, p.dtype, r * h + c, out_row[c], 1.0);
          }
        }))
      return kKernelFailed;
  } catch (const std::bad_alloc&) {
    return kKernelFailed;
  }
  return kKernelOk;
}

// Activation of the FFN kernels: GELU in its erf form with use_hp_active,
// its tanh form otherwise; coef is the leaky slope or the swish beta.
inline ffd::Activation activationOf(ovraActivationMode_t mode, bool use_hp_active, float coef) {
  ffd::Activation a;
  a.mode = mode;
  a.coef = coef;
  a.tanh_gelu = !use_hp_active;
  return a;
}



// ---- kernel entries -----------------------------------------------------------------------

// The plain copies of two reformatted buffers; false when either block is too
// small or both pointers lie in one block (the copies would be the same).
inline bool plainCopies(FfnProblem& p, const void* inner, const void* outer) {
  const int64_t bytes = fg::elementBytes(p.weights_dtype) != 0 ? fg::elementBytes(p.weights_dtype)
                        : p.weights_dtype == OVRA_DTYPE_INT16 ? 2
                                                              : 0;
  if (p.filter == 0 || p.hidden == 0) return true;
  p.inner = plainCopyAtBlockEnd(inner, p.filter * p.hidden, bytes);
  p.outer = plainCopyAtBlockEnd(outer, p.filter * p.hidden, bytes);
  return p.inner != nullptr && p.outer != nullptr && p.inner != p.outer;
}

// Structure of a scama layernorm code; -1 for a code outside the table.
inline int structureOfCode(int code) {
  static const int kByCode[3][3] = {{0, 1, -1}, {2, 4, 5}, {3, 6, 7}};
  const int base = code & 255, position = base / 16, kind = base % 16;
  if ((code & ~511) != 0 || position > 2 || kind > 2) return -1;
  return kByCode[position][kind];
}

// Common fields of every entry.
inline void basics(FfnProblem& p, int64_t rows, int hidden, int filter, const void* input, void* output,
                   ovraDataType_t dtype, const void* inner_bias, const void* outer_bias, const void* gamma,
                   const void* beta, int structure, ovraActivationMode_t mode, bool hp, float coef, float post_scale) {
  p.rows = rows;
  p.hidden = hidden;
  p.filter = filter;
  p.input = input;
  p.output = output;
  p.dtype = dtype;
  p.inner_bias = inner_bias;
  p.outer_bias = outer_bias;
  p.gamma = gamma;
  p.beta = beta;
  p.structure = structure;
  p.act = activationOf(mode, hp, coef);
  p.post_scale = post_scale;
}

inline int64_t rowsOf(int batch_num, int seq_len) {
  return batch_num < 0 || seq_len < 0 ? -1 : int64_t{batch_num} * seq_len;
}

// QDXTransformerFFN and its model-shape siblings: half or float weights.
inline int genericKernel OVRA_FFN_GENERIC_PARAMS {
  (void)workspace, (void)workspace_size, (void)reserved0, (void)reserved1, (void)reserved2, (void)reserved3;
  if (input_dtype != output_dtype || !ioTypeOk(weights_dtype) || !ioTypeOk(compute_dtype)) return kKernelRefused;
  FfnProblem p;
  basics(p, rowsOf(batch_num, seq_len), hidden_size, filter_size, input, output, input_dtype, inner_bias, outer_bias,
         layernorm_scale, layernorm_bias, layernorm_structure, active_mode, use_hp_active, active_coef, post_scale);
  p.weights_dtype = weights_dtype;
  if (!plainCopies(p, inner_weights, outer_weights)) return kKernelRefused;
  return runFfn(p);
}

// Integer grid of a weights type.
inline Grid gridOf(ovraDataType_t weights_dtype, double factor, bool online, ovraQuantizeRoundMode_t mode) {
  Grid g;
  g.on = true;
  g.factor = factor;
  g.qmax = weights_dtype == OVRA_DTYPE_INT16 ? 32767.0 : 127.0;
  g.online = online;
  g.round_mode = mode;
  return g;
}

// The quantify kernels and QDXTransformerFFN_QAT_KORVA: int8 or int16
// weights; input and intermediate on the grids of their positions and scales
// (or measured online); the output position and scale are not used (the
// output is half or float).
inline int quantifyKernel OVRA_FFN_QUANTIFY_PARAMS {
  (void)workspace, (void)workspace_size, (void)reserved0, (void)reserved1, (void)reserved2, (void)reserved3;
  (void)output_pos, (void)output_scale;
  if (input_dtype != output_dtype || (weights_dtype != OVRA_DTYPE_INT8 && weights_dtype != OVRA_DTYPE_INT16))
    return kKernelRefused;
  FfnProblem p;
  basics(p, rowsOf(batch_num, seq_len), hidden_size, filter_size, input, output, input_dtype, inner_bias, outer_bias,
         layernorm_scale, layernorm_bias, layernorm_structure, active_mode, false, active_coef, post_scale);
  p.weights_dtype = weights_dtype;
  p.inner_step = stepOf(inner_weights_pos, inner_weights_scale, use_quantify_scale);
  p.outer_step = stepOf(outer_weights_pos, outer_weights_scale, use_quantify_scale);
  p.input_grid = gridOf(weights_dtype, stepOf(input_pos, input_scale, use_quantify_scale), enable_online_quantify,
                        OVRA_ROUND_HALF_TO_EVEN);
  p.inter_grid = gridOf(weights_dtype, stepOf(inter_pos, inter_scale, use_quantify_scale), enable_online_quantify,
                        OVRA_ROUND_HALF_TO_EVEN);
  if (!plainCopies(p, inner_weights, outer_weights)) return kKernelRefused;
  return runFfn(p);
}

// QDXTransformerFFN_QAT: int8 weights with the QAT triples (offsets, the
// second triple, the output triple and the six extra buffers are not used).
inline int qatKernel OVRA_FFN_QAT_PARAMS {
  (void)qat_dev_ptr1, (void)qat_dev_ptr2, (void)qat_dev_ptr3, (void)qat_dev_ptr4, (void)qat_dev_ptr5,
      (void)qat_dev_ptr6, (void)workspace, (void)workspace_size, (void)use_quantify_offset, (void)local_input_quant,
      (void)quant_per_tensor, (void)inner_weights_offset, (void)outer_weights_offset, (void)input_offset,
      (void)fc1_output_offset, (void)qat_param2_pos, (void)qat_param2_scale, (void)qat_param2_offset,
      (void)output_pos, (void)output_scale, (void)output_offset, (void)fc1_after_gemm_offset,
      (void)fc2_after_gemm_offset, (void)reserved0, (void)reserved1, (void)reserved2, (void)reserved3;
  if (input_dtype != output_dtype || weights_dtype != OVRA_DTYPE_INT8 || !ioTypeOk(compute_dtype))
    return kKernelRefused;
  FfnProblem p;
  basics(p, rowsOf(batch_num, seq_len), hidden_size, filter_size, input, output, input_dtype, inner_bias, outer_bias,
         layernorm_scale, layernorm_bias, layernorm_structure, active_mode, use_hp_active, 1.f, 1.f);
  p.weights_dtype = OVRA_DTYPE_INT8;
  p.eps = layernorm_eps;
  p.inner_step = stepOf(inner_weights_pos, inner_weights_scale, use_quantify_scale);
  p.outer_step = stepOf(outer_weights_pos, outer_weights_scale, use_quantify_scale);
  p.input_grid =
      gridOf(OVRA_DTYPE_INT8, stepOf(input_pos, input_scale, use_quantify_scale), online_quantify, round_mode);
  p.inter_grid = gridOf(OVRA_DTYPE_INT8, stepOf(fc1_output_pos, fc1_output_scale, use_quantify_scale),
                        online_quantify, round_mode);
  p.fc1_after = {use_fc1_aftergemm_quant_params,
                 stepOf(fc1_after_gemm_position, fc1_after_gemm_scale, use_quantify_scale)};
  p.fc2_after = {use_fc2_aftergemm_quant_params,
                 stepOf(fc2_after_gemm_position, fc2_after_gemm_scale, use_quantify_scale)};
  p.residual_from_grid = residual_input_quant;
  if (!plainCopies(p, inner_weights, outer_weights)) return kKernelRefused;
  return runFfn(p);
}

// QDXTransformerFFNNFWexaLatency<Ti, Tf, Tc>: the plain weights at the
// pointers; Tc half rounds the activated intermediate to half.
template <typename Ti, typename Tf, typename Tc>
int nfKernel OVRA_FFN_NF_PARAMS {
  (void)workspace;
  FfnProblem p;
  basics(p, rows, hidden_size, filter_size, input, output, ffd::dtypeOf<Ti>(), inner_bias, outer_bias, layernorm_scale,
         layernorm_bias, layernorm_structure, active_mode, use_hp_active, static_cast<float>(active_coef), 1.f);
  p.weights_dtype = ffd::dtypeOf<Tf>();
  p.inner = inner_weights;
  p.outer = outer_weights;
  return runFfn(p);
}

// QDXTransformerFFNScamaUnion1 / Union4<T, W>: the plain weights at the
// pointers (floating: their positions and scales are not used); the
// structure and the inner layer norm come from the layernorm code.
template <typename T, typename W>
int scamaKernel OVRA_FFN_SCAMA_PARAMS {
  (void)workspace, (void)inner_weights_pos, (void)inner_weights_scale, (void)outer_weights_pos,
      (void)outer_weights_scale, (void)tile_rows, (void)tile_cols;
  const int structure = structureOfCode(layernorm_code);
  if (structure < 0) return kKernelRefused;
  FfnProblem p;
  basics(p, rows, hidden_size, filter_size, input, output, ffd::dtypeOf<T>(), inner_bias, outer_bias, layernorm_scale,
         layernorm_bias, structure, active_mode, false, active_coef, post_scale);
  p.weights_dtype = ffd::dtypeOf<W>();
  p.inner = inner_weights;
  p.outer = outer_weights;
  p.inner_norm = (layernorm_code & 256) != 0;
  return runFfn(p);
}

}  // namespace ffn_device

#endif  // OVRA_EXTRA_KERNELS_TRANSFORMER_FFN_FFN_DEVICE_H_
