#ifndef OVRA_EXTRA_KERNELS_TRANSFORMER_FEED_FORWARD_FEED_FORWARD_DEVICE_H_
#define OVRA_EXTRA_KERNELS_TRANSFORMER_FEED_FORWARD_FEED_FORWARD_DEVICE_H_
// Device side of every feed-forward kernel: the block of docs/kernels.md,
// "Transformer feed-forward", in steps that the whole-block kernels (latency,
// gated, QAT, throughput) and the one-projection kernels (FcProj, Lg) share,
// so that every mode rounds at the same points and gives the same result.
// The products are the projection GEMM of core/device/gemm.h (one fixed
// summation order per element, whatever the launch or tile). Device code only.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <new>
#include <utility>
#include <vector>

#include "core/device_code.h"
#include "core/device/gemm.h"
#include "core/device/activations.h"
#include "core/device/projection.h"
#include "kernels/transformer_feed_forward/transformer_feed_forward_kernels.h"

namespace feed_forward_device {

namespace fg = fuse_gemm_device;
namespace activations = ovra_extra::device::activations;
using projection_device::dtypeOf;
using ovra_extra::device::kKernelFailed;
using ovra_extra::device::kKernelOk;
using ovra_extra::device::kKernelRefused;

// ---- activation and structure ---------------------------------------------------------

// The activation between the projections. GELU: tanh form when tanh_gelu
// (FAST), erf form otherwise; SWISH: x * sigmoid(coef * x) (SiLU for coef 1);
// LEAKYRELU: slope coef below 0 (slope 1: the identity the second projection
// and the gate GEMM run with). SILU, SIGMOID and TANH reach these kernels
// only from the FFN operator, which runs its layers on them too.
struct Activation {
  ovraActivationMode_t mode = OVRA_ACTIVATION_IDENTITY;
  float coef = 1.f;
  bool tanh_gelu = false;
};

inline bool activationKnown(ovraActivationMode_t m) {
  return m == OVRA_ACTIVATION_RELU || m == OVRA_ACTIVATION_LEAKYRELU || m == OVRA_ACTIVATION_GELU ||
         m == OVRA_ACTIVATION_SWISH || m == OVRA_ACTIVATION_IDENTITY || m == OVRA_ACTIVATION_SILU ||
         m == OVRA_ACTIVATION_SIGMOID || m == OVRA_ACTIVATION_TANH;
}

inline float activate(const Activation& a, float v) {
  switch (a.mode) {
    case OVRA_ACTIVATION_RELU:
      return v < 0.f ? 0.f : v;
    case OVRA_ACTIVATION_LEAKYRELU:
      return v < 0.f ? v * a.coef : v;
    case OVRA_ACTIVATION_GELU:
      return a.tanh_gelu ? activations::geluTanh(v) : activations::geluErf(v);
    case OVRA_ACTIVATION_SWISH:
      return v / (1.0f + std::exp(-a.coef * v));
    case OVRA_ACTIVATION_SILU:
      return activations::silu(v);
    case OVRA_ACTIVATION_SIGMOID:
      return 1.0f / (1.0f + std::exp(-v));
    case OVRA_ACTIVATION_TANH:
      return std::tanh(v);
    default:
      return v;
  }
}

// Where the norm and the residual sit (structures 0 to 7; other values are
// refused by the kernels).
struct Structure {
  bool pre = false;             // 2, 4, 5: the projections read norm(x)
  bool post = false;            // 3, 6, 7: the output is norm(z)
  bool residual_input = false;  // 1, 4, 6, 7: z adds residual_scale * x
  bool residual_norm = false;   // 5: z adds residual_scale * norm(x)
};

inline bool structureKnown(int s) { return s >= 0 && s <= 7; }
inline Structure structureOf(int s) {
  Structure r;
  r.pre = s == 2 || s == 4 || s == 5;
  r.post = s == 3 || s == 6 || s == 7;
  r.residual_input = s == 1 || s == 4 || s == 6 || s == 7;
  r.residual_norm = s == 5;
  return r;
}

// A float as the type t holds it (FLOAT unchanged).
inline float roundTo(ovraDataType_t t, float v) {
  if (t == OVRA_DTYPE_HALF) return ovra_extra::device::roundToHalf(v);
  if (t == OVRA_DTYPE_BFLOAT16) return ovra_extra::device::roundToBfloat16(v);
  return v;
}

// 2^position / scale in single precision, the per-tensor filter factor of
// every feed-forward kernel; 0 (refused) when not finite.
inline double tensorFactor(int position, float scale) {
  const float f = std::ldexp(1.0f, position) / scale;
  return std::isfinite(f) ? static_cast<double>(f) : 0.0;
}

// ---- one projection ---------------------------------------------------------------------

// y[r, c] = alpha * sum_j x[r, j] * W[c, j] + bias[c] + beta * residual[r, c],
// formed as the projection GEMM forms it (float product, then the epilogue),
// into a float buffer. Integer input (QAT): the sum is an int32 of int8
// values, standing for acc * input factor * filter factor, or, with
// after_gemm, requantised to sat8(round(acc * requant)) * aftergemm_factor.
struct Linear {
  fg::FilterSpec w{};
  float alpha = 1.f;
  const void* bias = nullptr;
  ovraDataType_t bias_t = OVRA_DTYPE_FLOAT;
  const void* residual = nullptr;  // [rows, n]
  ovraDataType_t residual_t = OVRA_DTYPE_FLOAT;
  float beta = 1.f;
  bool after_gemm = false;
  float requant = 0.f;
  double aftergemm_factor = 1.0;
};

// Into o (float rows [rows, n] unless said); after(r, c0, count) runs on
// each stored run of a row while it is in the worker's cache (fg::project).
template <typename After = fg::NothingAfter>
int linear(const fg::GemmInput& a, int64_t rows, int64_t k, const Linear& l, int64_t n, const fg::OutputSpec& o,
           After&& after = After{}) {
  fg::Epilogue e;
  e.alpha = l.alpha;
  e.beta = l.beta;
  e.bias = l.bias;
  e.bias_dtype = l.bias_t;
  e.residual = l.residual;
  e.residual_dtype = l.residual_t;
  e.after_gemm = a.integer && l.after_gemm;
  e.requant_factor = l.requant;
  e.aftergemm_factor = l.aftergemm_factor;
  return fg::project(a, rows, k, l.w, n, e, o, std::forward<After>(after));
}

inline fg::OutputSpec floatRows(float* out) { return {out, OVRA_DTYPE_FLOAT, 1.0, false, 0, 0, 0, 0}; }

inline bool linearOk(const Linear& l, int64_t n, int64_t k) {
  if (!fg::filterOk(l.w, n, k)) return false;
  if (l.bias && !fg::extentOk(l.bias, l.bias_t, n)) return false;
  return !(l.after_gemm && !(l.aftergemm_factor != 0.0));
}

// Runs fn(begin, end) over row blocks of `rows`, each row `width` values wide.
template <typename Fn>
bool forRows(int64_t rows, int64_t width, Fn&& fn) {
  return fg::forRowBlocks(rows, (int64_t{1} << 13) / std::max<int64_t>(width, 1), fn);
}

// ---- the block --------------------------------------------------------------------------

// One call of the block on [m, h] rows: norm, fc1 (+ gate), activation, fc2,
// residual, norm. Every pointer is the kernel's argument; gate.w.data NULL:
// not gated. qat: int8 input quantisation (in_factor), hidden quantised to the
// fc1-output step (hidden_factor), and the residual quantised with
// residual_factor when residual_quant.
struct Block {
  ovraDataType_t t = OVRA_DTYPE_FLOAT;
  const void* input = nullptr;
  void* output = nullptr;
  Linear fc1, gate, fc2;
  const void* gamma = nullptr;
  const void* beta = nullptr;
  int64_t m = 0, h = 0, f = 0;
  int structure = 0;
  ovraTransformerNormType_t norm_type = OVRA_TRANSFORMER_LAYERNORM;
  float eps = 0.f;
  Activation act;
  bool qat = false;
  double in_factor = 1.0;
  double hidden_factor = 1.0;
  bool residual_quant = false;
  double residual_factor = 1.0;
};

inline bool gated(const Block& b) { return b.gate.w.data != nullptr; }

inline fg::RowNormSpec normSpec(const Block& b) { return {b.norm_type, b.gamma, b.beta, b.t, b.eps}; }

// The norm parameters a structure reads (scale norm reads neither).
inline bool normParamsOk(ovraTransformerNormType_t type, const void* gamma, const void* beta, ovraDataType_t t,
                         int64_t h) {
  if (!fg::normTypeKnown(type)) return false;
  if (type == OVRA_TRANSFORMER_SCALENORM) return true;
  return (!gamma || fg::extentOk(gamma, t, h)) && (!beta || fg::extentOk(beta, t, h));
}

// u[i] = round(act(u[i])); GELU decides most elements against the stored
// type's rounding itself (activations::geluErfRoundedRow, activations::geluTanhRoundedRow).
template <typename Round>
void activateRounded(float* u, int64_t count, const Activation& act, Round round) {
  if (act.mode == OVRA_ACTIVATION_GELU)
    return act.tanh_gelu ? activations::geluTanhRoundedRow(u, count, round)
                         : activations::geluErfRoundedRow(u, count, round);
  for (int64_t i = 0; i < count; ++i) u[i] = round(activate(act, u[i]));
}

// Hidden rows: h = round_T(act(u)), or with the gate
// h = round_T(act(round_T(g)) * u), u and g the linear fc1 and gate rows.
inline void hiddenRows(float* u, const float* g, int64_t count, const Activation& act, ovraDataType_t t) {
  if (g) {
    for (int64_t i = 0; i < count; ++i) u[i] = roundTo(t, activate(act, roundTo(t, g[i])) * u[i]);
    return;
  }
  switch (t) {
    case OVRA_DTYPE_HALF:
      return activateRounded(u, count, act, activations::RoundHalf{});
    case OVRA_DTYPE_BFLOAT16:
      return activateRounded(u, count, act, activations::RoundBfloat16{});
    default:
      return activateRounded(u, count, act, activations::KeepFloat{});
  }
}

// Output rows: z rounded to T, normalised (post structures) and stored.
inline bool storeOutputRows(const Block& b, const Structure& s, float* z, int64_t rows, int64_t first_row) {
  const fg::RowNormSpec row_norm = normSpec(b);
  return forRows(rows, b.h, [&](int64_t begin, int64_t end) {
    for (int64_t r = begin; r < end; ++r) {
      float* row = z + r * b.h;
      for (int64_t j = 0; j < b.h; ++j) row[j] = roundTo(b.t, row[j]);
      if (s.post) {
        fg::normaliseRow(row, b.h, row_norm);
        fg::roundRowTo(row, b.h, b.t, 1.0);
      }
      for (int64_t j = 0; j < b.h; ++j) fg::storeValue(b.output, b.t, (first_row + r) * b.h + j, row[j], 1.0);
    }
  });
}

// The block's working buffers, kept by the thread that runs its launches
// (grown, never shrunk): a launch of the same shape allocates nothing and
// zeroes nothing it then overwrites whole.
struct BlockBuffers {
  std::vector<float> u, g, z, res;
  fg::GemmInput a, nf, a2;
};

inline BlockBuffers& blockBuffers() {
  thread_local BlockBuffers buffers;
  return buffers;
}

inline int runBlock(const Block& b) {
  if (!structureKnown(b.structure) || !activationKnown(b.act.mode)) return kKernelRefused;
  if (b.m < 0 || b.h <= 0 || b.f <= 0) return b.m == 0 ? kKernelOk : kKernelRefused;
  if (b.m == 0) return kKernelOk;
  const Structure s = structureOf(b.structure);
  if ((s.pre || s.post) && !normParamsOk(b.norm_type, b.gamma, b.beta, b.t, b.h)) return kKernelRefused;
  if (!fg::extentOk(b.input, b.t, b.m * b.h) || !fg::extentOk(b.output, b.t, b.m * b.h)) return kKernelRefused;
  if (!linearOk(b.fc1, b.f, b.h) || !linearOk(b.fc2, b.h, b.f)) return kKernelRefused;
  if (gated(b) && !linearOk(b.gate, b.f, b.h)) return kKernelRefused;
  if (b.qat && (!(b.in_factor != 0.0) || !(b.hidden_factor != 0.0) ||
                (b.residual_quant && !(b.residual_factor != 0.0))))
    return kKernelRefused;

  // Rows go in chunks, so that the working buffers stay bounded; every row's
  // result is the same whatever the chunk.
  const int64_t chunk = std::max<int64_t>(16, (int64_t{1} << 22) / (b.f + b.h));
  const size_t in_bytes = static_cast<size_t>(fg::elementBytes(b.t));
  const bool keep_norm = s.residual_norm;
  fg::InputNorm norm{normSpec(b), nullptr, b.t, 1.0};
  try {
    BlockBuffers& buf = blockBuffers();
    std::vector<float>&u = buf.u, &g = buf.g, &z = buf.z, &res = buf.res;
    fg::GemmInput &a = buf.a, &nf = buf.nf, &a2 = buf.a2;
    for (int64_t r0 = 0; r0 < b.m; r0 += chunk) {
      const int64_t rows = std::min(chunk, b.m - r0);
      const void* x = static_cast<const char*>(b.input) + static_cast<size_t>(r0 * b.h) * in_bytes;
      int st = fg::prepareInput(a, x, b.t, rows, b.h, b.qat, b.in_factor, s.pre ? &norm : nullptr);
      // The normalised rows as values, for the residual of structure 5.
      if (st == kKernelOk && keep_norm && b.qat) st = fg::prepareInput(nf, x, b.t, rows, b.h, false, 1.0, &norm);
      u.resize(static_cast<size_t>(rows * b.f));
      if (gated(b)) {
        g.resize(static_cast<size_t>(rows * b.f));
        if (st == kKernelOk) st = linear(a, rows, b.h, b.fc1, b.f, floatRows(u.data()));
        if (st == kKernelOk) st = linear(a, rows, b.h, b.gate, b.f, floatRows(g.data()));
        if (st == kKernelOk && !forRows(rows, b.f, [&](int64_t begin, int64_t end) {
              hiddenRows(u.data() + begin * b.f, g.data() + begin * b.f, (end - begin) * b.f, b.act, b.t);
            }))
          st = kKernelFailed;
      } else if (st == kKernelOk) {
        // The activation follows each tile of the product on its worker.
        st = linear(a, rows, b.h, b.fc1, b.f, floatRows(u.data()), [&](int64_t r, int64_t c0, int64_t count) {
          hiddenRows(u.data() + r * b.f + c0, nullptr, count, b.act, b.t);
        });
      }
      if (st != kKernelOk) return st;
      // The hidden rows are fc2's input as they are (QAT: quantised first);
      // u lends its storage to a2 until fc2 is done.
      if (b.qat) {
        st = fg::prepareInput(a2, u.data(), OVRA_DTYPE_FLOAT, rows, b.f, true, b.hidden_factor, nullptr);
        if (st != kKernelOk) return st;
      } else {
        a2.integer = false;
        a2.factor = 1.0;
        a2.f.swap(u);
      }

      Linear fc2 = b.fc2;
      if (s.residual_input) {
        fc2.residual = x;
        fc2.residual_t = b.t;
      } else if (s.residual_norm) {
        fc2.residual = b.qat ? nf.f.data() : a.f.data();
        fc2.residual_t = OVRA_DTYPE_FLOAT;
      }
      if (fc2.residual && b.qat && b.residual_quant) {
        res.resize(static_cast<size_t>(rows * b.h));
        for (int64_t i = 0; i < rows * b.h; ++i)
          res[i] = static_cast<float>(fg::saturateInt8(fg::loadValue(fc2.residual, fc2.residual_t, i) / b.residual_factor) *
                                      b.residual_factor);
        fc2.residual = res.data();
        fc2.residual_t = OVRA_DTYPE_FLOAT;
      }
      if (s.post) {
        z.resize(static_cast<size_t>(rows * b.h));
        st = linear(a2, rows, b.f, fc2, b.h, floatRows(z.data()));
        if (st == kKernelOk && !storeOutputRows(b, s, z.data(), rows, r0)) st = kKernelFailed;
      } else {
        // Without a post norm the output rows are the epilogue's values
        // rounded once to T: stored there directly.
        void* out = static_cast<char*>(b.output) + static_cast<size_t>(r0 * b.h) * in_bytes;
        st = linear(a2, rows, b.f, fc2, b.h, {out, b.t, 1.0, false, 0, 0, 0, 0});
      }
      if (!b.qat) u.swap(a2.f);
      if (st != kKernelOk) return st;
    }
  } catch (const std::bad_alloc&) {
    return kKernelFailed;
  }
  return kKernelOk;
}

// ---- one projection kernel ------------------------------------------------------------

// out[r, c] = round_T(act(u)) of u = lin(x) (the residual, when given, is
// [m, n] of type lin.residual_t), or with a gate
// round_T(act(round_T(g)) * u), g = gate_lin(x) or the stored gate values
// ([m, n] of T). norm: x is normalised first (its store, when set, receives
// the normalised rows as T).
struct Projection {
  ovraDataType_t t = OVRA_DTYPE_FLOAT;
  const void* input = nullptr;
  void* output = nullptr;
  int64_t m = 0, k = 0, n = 0;
  Linear lin;
  Linear gate_lin;                   // w.data NULL: none
  const void* gate_values = nullptr;  // NULL: none
  Activation act;
  const fg::InputNorm* norm = nullptr;
};

inline int runProjection(const Projection& p) {
  if (!activationKnown(p.act.mode)) return kKernelRefused;
  if (p.m < 0 || p.k <= 0 || p.n <= 0) return p.m == 0 ? kKernelOk : kKernelRefused;
  if (p.m == 0) return kKernelOk;
  if (!fg::extentOk(p.input, p.t, p.m * p.k) || !fg::extentOk(p.output, p.t, p.m * p.n)) return kKernelRefused;
  if (!linearOk(p.lin, p.n, p.k)) return kKernelRefused;
  if (p.lin.residual && !fg::extentOk(p.lin.residual, p.lin.residual_t, p.m * p.n)) return kKernelRefused;
  if (p.gate_lin.w.data && !linearOk(p.gate_lin, p.n, p.k)) return kKernelRefused;
  if (p.gate_values && !fg::extentOk(p.gate_values, p.t, p.m * p.n)) return kKernelRefused;
  if (p.norm) {
    if (!normParamsOk(p.norm->norm.type, p.norm->norm.gamma, p.norm->norm.beta, p.t, p.k)) return kKernelRefused;
    if (p.norm->store && !fg::extentOk(p.norm->store, p.t, p.m * p.k)) return kKernelRefused;
  }
  const int64_t chunk = std::max<int64_t>(16, (int64_t{1} << 22) / (p.n + p.k));
  const size_t size = static_cast<size_t>(fg::elementBytes(p.t));
  const size_t res_size = static_cast<size_t>(fg::elementBytes(p.lin.residual_t));
  try {
    std::vector<float> u, g;
    for (int64_t r0 = 0; r0 < p.m; r0 += chunk) {
      const int64_t rows = std::min(chunk, p.m - r0);
      fg::InputNorm norm{};
      if (p.norm) {
        norm = *p.norm;
        if (norm.store) norm.store = static_cast<char*>(norm.store) + static_cast<size_t>(r0 * p.k) * size;
      }
      fg::GemmInput a;
      int st = fg::prepareInput(a, static_cast<const char*>(p.input) + static_cast<size_t>(r0 * p.k) * size, p.t,
                                rows, p.k, false, 1.0, p.norm ? &norm : nullptr);
      Linear lin = p.lin;
      if (lin.residual) lin.residual = static_cast<const char*>(lin.residual) + static_cast<size_t>(r0 * p.n) * res_size;
      u.resize(static_cast<size_t>(rows * p.n));
      if (st == kKernelOk) st = linear(a, rows, p.k, lin, p.n, floatRows(u.data()));
      const bool with_gate = p.gate_lin.w.data || p.gate_values;
      if (st == kKernelOk && with_gate) {
        g.resize(static_cast<size_t>(rows * p.n));
        if (p.gate_lin.w.data) {
          st = linear(a, rows, p.k, p.gate_lin, p.n, floatRows(g.data()));
        } else {
          fg::loadRow(p.gate_values, p.t, r0 * p.n, rows * p.n, g.data());
        }
      }
      if (st != kKernelOk) return st;
      const bool ok = forRows(rows, p.n, [&](int64_t begin, int64_t end) {
        float* rows_u = u.data() + begin * p.n;
        hiddenRows(rows_u, with_gate ? g.data() + begin * p.n : nullptr, (end - begin) * p.n, p.act, p.t);
        for (int64_t i = 0; i < (end - begin) * p.n; ++i)
          fg::storeValue(p.output, p.t, (r0 + begin) * p.n + i, rows_u[i], 1.0);
      });
      if (!ok) return kKernelFailed;
    }
  } catch (const std::bad_alloc&) {
    return kKernelFailed;
  }
  return kKernelOk;
}

// ---- kernel arguments --------------------------------------------------------------------

// A filter of the kernel's type W, per tensor (factor) or, for INT8 per
// channel, with its position and scale arrays.
template <typename W>
fg::FilterSpec filterOf(const void* data, bool int4, double factor, const void* ch_position = nullptr,
                        const void* ch_scale = nullptr) {
  constexpr ovraDataType_t w_t = dtypeOf<W>();
  const bool channels = w_t == OVRA_DTYPE_INT8 && ch_scale != nullptr;
  return {data,
          w_t,
          w_t == OVRA_DTYPE_INT8 && int4,
          w_t == OVRA_DTYPE_INT8 ? factor : 1.0,
          channels ? static_cast<const int32_t*>(ch_position) : nullptr,
          channels ? static_cast<const float*>(ch_scale) : nullptr};
}

// A bias of the data type (NULL: none).
inline Linear withBias(fg::FilterSpec w, const void* bias, ovraDataType_t t) {
  Linear l;
  l.w = w;
  l.bias = bias;
  l.bias_t = t;
  return l;
}

}  // namespace feed_forward_device

#endif  // OVRA_EXTRA_KERNELS_TRANSFORMER_FEED_FORWARD_FEED_FORWARD_DEVICE_H_
