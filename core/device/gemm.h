#ifndef OVRA_EXTRA_CORE_DEVICE_GEMM_H_
#define OVRA_EXTRA_CORE_DEVICE_GEMM_H_
// Device side of the projection GEMMs (attention projection, feed-forward):
// one projection y = epilogue(x W^T) of an [m, k] input by an [n, k] filter,
// computed for the whole launch on the device's matrix unit (the sums) and
// its workers (the epilogue). What it computes is
// docs/kernels.md, "Projection GEMMs". Device code only: platform headers and
// the device helpers.
//
//   namespace fg = fuse_gemm_device;
//   fg::GemmInput a;                                  // the input rows, prepared once
//   int st = fg::prepareInput(a, in_ptr, in_dtype, m, k, integer, input_factor, norm_or_null);
//   fg::FilterSpec w{filter, OVRA_DTYPE_INT8, int4, fg::fixedPointFactor(position, scale), ch_position, ch_scale};
//   fg::OutputSpec o{out, out_dtype, out_factor, trans_out, batch, seq, heads, head_size};
//   fg::Epilogue e;  e.alpha = alpha; e.bias = bias; ...
//   if (!fg::filterOk(w, n, k) || !fg::outputOk(o, m, n) || !fg::epilogueOk(e, m, n)) return kKernelRefused;
//   st = fg::project(a, m, k, w, n, e, o);           // kKernelOk or kKernelFailed (no memory)
//
// The result of every output element is computed in one fixed order whatever
// the launch's dimensions or tile: the tile never changes a result.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <new>
#include <type_traits>
#include <vector>

#include "core/device_code.h"
#include "core/device/number_formats.h"
#include "ovra.h"
#include "ovra_extra/transformer_types.h"

namespace fuse_gemm_device {

using ovra_extra::device::kKernelFailed;
using ovra_extra::device::kKernelOk;
using ovra_extra::device::kKernelRefused;

// ---- elements ---------------------------------------------------------------------------

inline int64_t elementBytes(ovraDataType_t t) {
  switch (t) {
    case OVRA_DTYPE_FLOAT:
    case OVRA_DTYPE_INT32:
      return 4;
    case OVRA_DTYPE_HALF:
    case OVRA_DTYPE_BFLOAT16:
      return 2;
    case OVRA_DTYPE_INT8:
      return 1;
    default:
      return 0;  // not a type these kernels read or write
  }
}

// Element i of a buffer of type t as float (exact; INT8 and INT32 as integers).
inline float loadValue(const void* p, ovraDataType_t t, int64_t i) {
  using ovra_extra::device::loadAs;
  switch (t) {
    case OVRA_DTYPE_FLOAT:
      return loadAs(static_cast<const float*>(p), i);
    case OVRA_DTYPE_HALF:
      return loadAs(static_cast<const half*>(p), i);
    case OVRA_DTYPE_BFLOAT16:
      return loadAs(static_cast<const __kesh_bfloat16*>(p), i);
    case OVRA_DTYPE_INT8:
      return static_cast<float>(static_cast<const int8_t*>(p)[i]);
    case OVRA_DTYPE_INT32:
      return static_cast<float>(static_cast<const int32_t*>(p)[i]);
    default:
      return 0.f;
  }
}

// Elements [offset, offset + n) of a buffer of type t as floats (one type
// dispatch per row, so the loops vectorise).
inline void loadRow(const void* p, ovraDataType_t t, int64_t offset, int64_t n, float* dst) {
  using ovra_extra::device::halfToFloat;
  switch (t) {
    case OVRA_DTYPE_FLOAT: {
      const float* src = static_cast<const float*>(p) + offset;
      for (int64_t j = 0; j < n; ++j) dst[j] = src[j];
      break;
    }
    case OVRA_DTYPE_HALF: {
      const half* src = static_cast<const half*>(p) + offset;
      for (int64_t j = 0; j < n; ++j) dst[j] = halfToFloat(src[j].bits);
      break;
    }
    case OVRA_DTYPE_BFLOAT16: {
      const __kesh_bfloat16* src = static_cast<const __kesh_bfloat16*>(p) + offset;
      for (int64_t j = 0; j < n; ++j) dst[j] = ovra_extra::device::floatOf(static_cast<uint32_t>(src[j].bits) << 16);
      break;
    }
    default:
      for (int64_t j = 0; j < n; ++j) dst[j] = loadValue(p, t, offset + j);
      break;
  }
}

// v rounded to the nearest integer (ties to even) and saturated to int8.
inline int8_t saturateInt8(double v) {
  if (!(v == v)) return 0;  // NaN
  const double r = std::nearbyint(v);
  return static_cast<int8_t>(std::min(127.0, std::max(-128.0, r)));
}

// The fixed-point value of one step: 2^position / scale (0 for a scale of 0 or
// a result that is not finite).
inline double fixedPointFactor(int position, float scale) {
  if (!(scale != 0.f) || !std::isfinite(scale)) return 0.0;
  const double f = std::ldexp(1.0, position) / static_cast<double>(scale);
  return std::isfinite(f) ? f : 0.0;
}

// Stores the real value v as element i of a buffer of type t; INT8 holds
// v / factor rounded and saturated.
inline void storeValue(void* p, ovraDataType_t t, int64_t i, double v, double factor) {
  using ovra_extra::device::storeFrom;
  switch (t) {
    case OVRA_DTYPE_FLOAT:
      storeFrom(static_cast<float*>(p), i, static_cast<float>(v));
      break;
    case OVRA_DTYPE_HALF:
      storeFrom(static_cast<half*>(p), i, static_cast<float>(v));
      break;
    case OVRA_DTYPE_BFLOAT16:
      storeFrom(static_cast<__kesh_bfloat16*>(p), i, static_cast<float>(v));
      break;
    case OVRA_DTYPE_INT8:
      static_cast<int8_t*>(p)[i] = saturateInt8(v / factor);
      break;
    default:
      break;
  }
}

// True when the kernel may touch `elements` elements of type t at p.
inline bool extentOk(const void* p, ovraDataType_t t, int64_t elements) {
  if (elements <= 0) return true;
  const int64_t bytes = elementBytes(t);
  return bytes > 0 && ovra_extra::device::bytesOk(p, static_cast<uint64_t>(bytes * elements)) && p != nullptr;
}

using ovra_extra::device::forRowBlocks;

// ---- row normalisation of the GEMM input ----------------------------------------------------

// One norm applied to the input rows before the GEMM (or to output rows after
// it): docs/kernels.md, with float values and double statistics. gamma and
// beta (of type t) are applied by layer and RMS norm when not NULL; scale norm
// reads neither.
struct RowNormSpec {
  ovraTransformerNormType_t type;
  const void* gamma;
  const void* beta;
  ovraDataType_t param_dtype;
  float eps;
};

inline bool normTypeKnown(ovraTransformerNormType_t t) {
  return t == OVRA_TRANSFORMER_LAYERNORM || t == OVRA_TRANSFORMER_RMSNORM || t == OVRA_TRANSFORMER_SCALENORM;
}

// Normalises x[0, n) in place.
inline void normaliseRow(float* x, int64_t n, const RowNormSpec& s) {
  if (n <= 0) return;
  double mean = 0.0;
  if (s.type == OVRA_TRANSFORMER_LAYERNORM) {
    for (int64_t j = 0; j < n; ++j) mean += x[j];
    mean /= static_cast<double>(n);
  }
  double ss = 0.0;
  for (int64_t j = 0; j < n; ++j) {
    const double d = x[j] - mean;
    ss += d * d;
  }
  double factor;
  if (s.type == OVRA_TRANSFORMER_SCALENORM) {
    factor = 1.0 / std::max(std::sqrt(ss), static_cast<double>(s.eps));
  } else {
    factor = 1.0 / std::sqrt(ss / static_cast<double>(n) + static_cast<double>(s.eps));
  }
  const bool affine = s.type != OVRA_TRANSFORMER_SCALENORM;
  for (int64_t j = 0; j < n; ++j) {
    double y = (x[j] - mean) * factor;
    if (affine && s.gamma) y *= loadValue(s.gamma, s.param_dtype, j);
    if (affine && s.beta) y += loadValue(s.beta, s.param_dtype, j);
    x[j] = static_cast<float>(y);
  }
}

// Rounds x[0, n) to what a buffer of type t holds (INT8: the grid of factor).
inline void roundRowTo(float* x, int64_t n, ovraDataType_t t, double factor) {
  for (int64_t j = 0; j < n; ++j) {
    switch (t) {
      case OVRA_DTYPE_HALF:
        x[j] = ovra_extra::device::roundToHalf(x[j]);
        break;
      case OVRA_DTYPE_BFLOAT16:
        x[j] = ovra_extra::device::roundToBfloat16(x[j]);
        break;
      case OVRA_DTYPE_INT8:
        x[j] = static_cast<float>(saturateInt8(x[j] / factor) * factor);
        break;
      default:
        break;
    }
  }
}

// ---- the GEMM input -----------------------------------------------------------------------

// The input rows [m, k], once per launch: float values for the float GEMM, or
// int8 values (real = q * factor) for the integer GEMM.
struct GemmInput {
  bool integer = false;
  double factor = 1.0;
  std::vector<float> f;
  std::vector<int8_t> q;
  const float* rowF(int64_t r, int64_t k) const { return f.data() + r * k; }
  const int8_t* rowQ(int64_t r, int64_t k) const { return q.data() + r * k; }
};

// Optional pre-GEMM normalisation: each input row is normalised, rounded to
// the input's type (what a separate normalisation launch would store) and,
// when store is not NULL, written there as store_dtype (INT8 on the grid of
// store_factor).
struct InputNorm {
  RowNormSpec norm;
  void* store;
  ovraDataType_t store_dtype;
  double store_factor;
};

// Fills a from the [m, k] input of type in_dtype. integer: a floating input
// is quantised with input_factor (q = round(x / factor), saturated), an INT8
// input is taken as it is. Returns kKernelOk or kKernelFailed (no memory).
inline int prepareInput(GemmInput& a, const void* input, ovraDataType_t in_dtype, int64_t m, int64_t k, bool integer,
                        double input_factor, const InputNorm* norm) {
  a.integer = integer;
  a.factor = integer ? input_factor : 1.0;
  std::atomic<bool> no_memory{false};
  try {
    // Every element is written below: a GemmInput kept between launches is
    // not zeroed first.
    if (integer) {
      a.q.resize(static_cast<size_t>(m * k));
    } else {
      a.f.resize(static_cast<size_t>(m * k));
    }
    const int64_t grain = std::max<int64_t>(1, (int64_t{1} << 13) / std::max<int64_t>(k, 1));
    ovra_extra::device::parallelFor(m, grain, [&](int64_t begin, int64_t end) {
      try {
        // Float rows are formed in place; integer rows pass through one row of floats.
        std::vector<float> scratch_row(integer ? static_cast<size_t>(k) : 0);
        for (int64_t r = begin; r < end; ++r) {
          float* row = integer ? scratch_row.data() : a.f.data() + r * k;
          loadRow(input, in_dtype, r * k, k, row);
          if (norm) {
            normaliseRow(row, k, norm->norm);
            roundRowTo(row, k, in_dtype, 1.0);
            if (norm->store)
              for (int64_t j = 0; j < k; ++j)
                storeValue(norm->store, norm->store_dtype, r * k + j, row[j], norm->store_factor);
          }
          if (integer) {
            int8_t* dst = a.q.data() + r * k;
            if (in_dtype == OVRA_DTYPE_INT8) {
              for (int64_t j = 0; j < k; ++j) dst[j] = static_cast<int8_t>(row[j]);
            } else {
              for (int64_t j = 0; j < k; ++j) dst[j] = saturateInt8(row[j] / input_factor);
            }
          }
        }
      } catch (const std::bad_alloc&) {
        no_memory = true;
      }
    });
  } catch (const std::bad_alloc&) {
    return kKernelFailed;
  }
  return no_memory ? kKernelFailed : kKernelOk;
}

// ---- filters, outputs, epilogue ----------------------------------------------------------

// A row-major [n, k] filter. INT8 elements stand for q * tensor_factor, or
// per channel (output column c) q * 2^ch_position[c] / ch_scale[c] when
// ch_scale is not NULL (a NULL ch_position reads as 0). int4: [n, k / 2]
// bytes, element j of a row in byte j / 2, low nibble for even j, high
// nibble for odd j, each a signed 4-bit value.
struct FilterSpec {
  const void* data;
  ovraDataType_t dtype;
  bool int4;
  double tensor_factor;
  const int32_t* ch_position;
  const float* ch_scale;

  double factor(int64_t c) const {
    if (dtype != OVRA_DTYPE_INT8) return 1.0;
    if (ch_scale) return fixedPointFactor(ch_position ? ch_position[c] : 0, ch_scale[c]);
    return tensor_factor;
  }
  // Stored elements of one row.
  int64_t rowElements(int64_t k) const { return int4 ? k / 2 : k; }
  // Row c as k floats (INT8: the integers q).
  void row(int64_t c, int64_t k, float* dst) const {
    if (!int4) return loadRow(data, dtype, c * k, k, dst);
    const int8_t* bytes = static_cast<const int8_t*>(data) + c * (k / 2);
    for (int64_t j = 0; j + 1 < k; j += 2) {
      const int lo = bytes[j / 2] & 0x0f, hi = (bytes[j / 2] >> 4) & 0x0f;
      dst[j] = static_cast<float>(lo >= 8 ? lo - 16 : lo);
      dst[j + 1] = static_cast<float>(hi >= 8 ? hi - 16 : hi);
    }
  }
};

inline bool filterOk(const FilterSpec& w, int64_t n, int64_t k) {
  if (n <= 0 || k <= 0) return true;
  if (w.int4 && (w.dtype != OVRA_DTYPE_INT8 || k % 2 != 0)) return false;
  if (!extentOk(w.data, w.dtype, n * w.rowElements(k))) return false;
  if (w.dtype == OVRA_DTYPE_INT8 && w.ch_scale) {
    if (!ovra_extra::device::elementsOk<float>(w.ch_scale, static_cast<uint64_t>(n))) return false;
    if (w.ch_position && !ovra_extra::device::elementsOk<int32_t>(w.ch_position, static_cast<uint64_t>(n)))
      return false;
    for (int64_t c = 0; c < n; ++c)
      if (w.factor(c) == 0.0) return false;
    return true;
  }
  return w.factor(0) != 0.0;
}

// Where element (r, c) of the [m, n] result goes: row-major [m, n], or with
// trans_out [batch, heads, seq, head_size] for r = b * seq + s and
// c = h * head_size + d.
struct OutputSpec {
  void* data;
  ovraDataType_t dtype;
  double factor;  // INT8: the value of one step
  bool trans_out;
  int64_t batch, seq, heads, head_size;

  int64_t offset(int64_t r, int64_t c, int64_t n) const {
    if (!trans_out) return r * n + c;
    const int64_t b = r / seq, s = r % seq, h = c / head_size, d = c % head_size;
    return ((b * heads + h) * seq + s) * head_size + d;
  }
};

inline bool outputOk(const OutputSpec& o, int64_t m, int64_t n) {
  if (m <= 0 || n <= 0) return true;
  if (o.dtype == OVRA_DTYPE_INT8 && !(o.factor != 0.0)) return false;
  if (o.trans_out && (o.seq <= 0 || o.head_size <= 0 || o.heads * o.head_size != n || o.batch * o.seq != m))
    return false;
  return extentOk(o.data, o.dtype, m * n);
}

// Activation after the bias and residual (docs/kernels.md).
struct Activation {
  ovraActivationMode_t mode = OVRA_ACTIVATION_IDENTITY;
  float coef = 1.f;    // leaky slope (LEAKYRELU), beta (SWISH)
  int preference = 1;  // GELU: 0 tanh approximation, otherwise erf
};

inline bool activationKnown(ovraActivationMode_t m) {
  return m == OVRA_ACTIVATION_IDENTITY || m == OVRA_ACTIVATION_RELU || m == OVRA_ACTIVATION_LEAKYRELU ||
         m == OVRA_ACTIVATION_GELU || m == OVRA_ACTIVATION_SILU || m == OVRA_ACTIVATION_SWISH;
}

inline double activate(const Activation& a, double v) {
  switch (a.mode) {
    case OVRA_ACTIVATION_RELU:
      return v > 0.0 ? v : 0.0;
    case OVRA_ACTIVATION_LEAKYRELU:
      return v >= 0.0 ? v : v * a.coef;
    case OVRA_ACTIVATION_GELU:
      if (a.preference == 0) return 0.5 * v * (1.0 + std::tanh(0.7978845608028654 * (v + 0.044715 * v * v * v)));
      return 0.5 * v * (1.0 + std::erf(v * 0.7071067811865476));
    case OVRA_ACTIVATION_SILU:
      return v / (1.0 + std::exp(-v));
    case OVRA_ACTIVATION_SWISH:
      return v / (1.0 + std::exp(-static_cast<double>(a.coef) * v));
    default:
      return v;
  }
}

// What follows the product s (float GEMM: sum x * w; integer GEMM: the int32
// sum, first turned into a real value):
//   after_gemm (integer GEMM only): g = sat8(round(acc * requant_factor)),
//     real = g * aftergemm_factor; otherwise real = acc * input factor *
//     filter factor (float GEMM: s * filter factor);
//   v = alpha * real + bias[c]; v += beta * residual[r, c];
//   v = activation(v); v *= result_scale (when scale_result).
struct Epilogue {
  float alpha = 1.f;
  float beta = 1.f;
  const void* bias = nullptr;
  ovraDataType_t bias_dtype = OVRA_DTYPE_FLOAT;
  const void* residual = nullptr;  // [m, n] row-major
  ovraDataType_t residual_dtype = OVRA_DTYPE_FLOAT;
  double residual_factor = 1.0;  // INT8 residual: the value of one step
  bool after_gemm = false;
  float requant_factor = 0.f;
  double aftergemm_factor = 1.0;
  bool scale_result = false;
  float result_scale = 1.f;
  Activation act;
};

inline bool epilogueOk(const Epilogue& e, int64_t m, int64_t n) {
  if (m <= 0 || n <= 0) return true;
  if (e.bias && !extentOk(e.bias, e.bias_dtype, n)) return false;
  if (e.residual && !extentOk(e.residual, e.residual_dtype, m * n)) return false;
  if (e.residual && e.residual_dtype == OVRA_DTYPE_INT8 && !(e.residual_factor != 0.0)) return false;
  return activationKnown(e.act.mode);
}

// ---- the product ----------------------------------------------------------------------------

// A per-thread buffer kept between launches (grown, never shrunk): the large
// panels and sums of a projection cost no fresh pages per call. Slot tells
// apart buffers of one type that are alive at once.
template <typename T, int Slot>
inline T* scratch(int64_t count) {
  thread_local std::vector<T> buffer;
  if (static_cast<int64_t>(buffer.size()) < count) buffer.resize(static_cast<size_t>(count));
  return buffer.data();
}

// Output rows per product: the sums of one block stay within 8 MiB. The
// block is fixed by n alone, so the launch never changes a result.
inline int64_t sumRows(int64_t n) { return std::max<int64_t>(1, (int64_t{1} << 21) / std::max<int64_t>(n, 1)); }

// The filter as the matrix unit reads it ([n, k], row-major): the caller's
// memory when it already holds the operand type, otherwise a widened (float
// product) or unpacked (int8 product) copy.
inline const void* filterPanel(const FilterSpec& w, int64_t n, int64_t k, bool integer) {
  if (!w.int4 && w.dtype == (integer ? OVRA_DTYPE_INT8 : OVRA_DTYPE_FLOAT)) return w.data;
  const int64_t grain = std::max<int64_t>(1, (int64_t{1} << 15) / k);
  if (!integer) {
    float* panel = scratch<float, 0>(n * k);
    ovra_extra::device::parallelFor(n, grain, [&](int64_t first, int64_t last) {
      for (int64_t c = first; c < last; ++c) w.row(c, k, panel + c * k);
    });
    return panel;
  }
  int8_t* panel = scratch<int8_t, 0>(n * k);
  ovra_extra::device::parallelFor(n, grain, [&](int64_t first, int64_t last) {
    std::vector<float> row(static_cast<size_t>(k));
    for (int64_t c = first; c < last; ++c) {
      w.row(c, k, row.data());
      for (int64_t j = 0; j < k; ++j) panel[c * k + j] = static_cast<int8_t>(row[j]);
    }
  });
  return panel;
}

// Stores vals[0, count) as elements [offset, offset + count) of a buffer of
// type t, as storeValue would one by one.
inline void storeRow(void* p, ovraDataType_t t, int64_t offset, int64_t count, const double* vals, double factor) {
  using ovra_extra::device::storeFrom;
  switch (t) {
    case OVRA_DTYPE_FLOAT: {
      float* dst = static_cast<float*>(p) + offset;
      for (int64_t j = 0; j < count; ++j) dst[j] = static_cast<float>(vals[j]);
      break;
    }
    case OVRA_DTYPE_HALF:
      for (int64_t j = 0; j < count; ++j) storeFrom(static_cast<half*>(p), offset + j, static_cast<float>(vals[j]));
      break;
    default:
      for (int64_t j = 0; j < count; ++j) storeValue(p, t, offset + j, vals[j], factor);
      break;
  }
}

// The epilogue of columns [c0, c0 + count) of row r from their sums (float
// or int32, sums[0] being column c0); vals and res hold count values each.
template <typename S>
inline void finishRow(const S* sums, int64_t r, int64_t c0, int64_t count, int64_t n, const GemmInput& a,
                      const double* wfac, const double* bias, const Epilogue& e, const OutputSpec& o, double* vals,
                      float* res) {
  for (int64_t j = 0; j < count; ++j) {
    if (std::is_same<S, int32_t>::value) {
      const double acc = static_cast<double>(sums[j]);
      vals[j] = e.after_gemm ? saturateInt8(acc * e.requant_factor) * e.aftergemm_factor
                             : acc * a.factor * wfac[c0 + j];
    } else {
      vals[j] = static_cast<double>(sums[j]) * wfac[c0 + j];
    }
  }
  for (int64_t j = 0; j < count; ++j)
    vals[j] = static_cast<float>(static_cast<double>(e.alpha) * vals[j] + bias[c0 + j]);
  if (e.residual) {
    loadRow(e.residual, e.residual_dtype, r * n + c0, count, res);
    const double rf = e.residual_dtype == OVRA_DTYPE_INT8 ? e.residual_factor : 1.0;
    for (int64_t j = 0; j < count; ++j) {
      double v = static_cast<double>(res[j]);
      if (e.residual_dtype == OVRA_DTYPE_INT8) v *= rf;
      vals[j] = static_cast<float>(static_cast<float>(vals[j]) + static_cast<double>(e.beta) * v);
    }
  }
  if (e.act.mode != OVRA_ACTIVATION_IDENTITY)
    for (int64_t j = 0; j < count; ++j) vals[j] = activate(e.act, vals[j]);
  if (e.scale_result)
    for (int64_t j = 0; j < count; ++j) vals[j] *= e.result_scale;
  // Contiguous runs of the output: the whole span, or one head's values.
  for (int64_t c = c0; c < c0 + count;) {
    const int64_t end = o.trans_out ? std::min(c0 + count, (c / o.head_size + 1) * o.head_size) : c0 + count;
    storeRow(o.data, o.dtype, o.offset(r, c, n), end - c, vals + (c - c0), o.factor);
    c = end;
  }
}

inline keshMathType_t mathTypeOf(ovraDataType_t t) {
  return t == OVRA_DTYPE_HALF ? KESH_MATH_HALF : t == OVRA_DTYPE_BFLOAT16 ? KESH_MATH_BFLOAT16 : KESH_MATH_FLOAT;
}

struct NothingAfter {
  void operator()(int64_t, int64_t, int64_t) const {}
};

// y = epilogue(x W^T) for all m rows and n columns, written to o. Buffers are
// the caller's to check (filterOk, outputOk, epilogueOk) before the call.
// The sums come from the device's matrix unit (float products with float
// accumulation, or exact int32 sums of int8 products); each tile of them gets
// its epilogue on the worker that computed it, while it is in that worker's
// cache. after(r, c0, count) then runs on the stored run of row r, columns
// [c0, c0 + count), on the same worker (a float output's next step: an
// activation and rounding, say).
template <typename After>
inline int project(const GemmInput& a, int64_t m, int64_t k, const FilterSpec& w, int64_t n, const Epilogue& e,
                   const OutputSpec& o, After&& after) {
  if (m <= 0 || n <= 0) return kKernelOk;
  try {
    double* wfac = scratch<double, 1>(n);
    double* bias = scratch<double, 2>(n);
    for (int64_t c = 0; c < n; ++c) {
      wfac[c] = w.factor(c);
      bias[c] = e.bias ? static_cast<double>(loadValue(e.bias, e.bias_dtype, c)) : 0.0;
    }
    // A float product reads a float, half or bfloat16 filter as it is stored
    // (the matrix unit widens it tile by tile); int8 and int4 filters become
    // a panel of the operand type first.
    const bool stored = !a.integer && !w.int4 &&
                        (w.dtype == OVRA_DTYPE_FLOAT || w.dtype == OVRA_DTYPE_HALF || w.dtype == OVRA_DTYPE_BFLOAT16);
    const void* panel = stored ? w.data : filterPanel(w, n, k, a.integer);
    const keshMathType_t a_t = a.integer ? KESH_MATH_INT8 : KESH_MATH_FLOAT;
    const keshMathType_t b_t = a.integer ? KESH_MATH_INT8 : stored ? mathTypeOf(w.dtype) : KESH_MATH_FLOAT;
    const int64_t block = sumRows(n);
    void* sums = a.integer ? static_cast<void*>(scratch<int32_t, 0>(std::min(block, m) * n))
                           : static_cast<void*>(scratch<float, 1>(std::min(block, m) * n));
    struct Tiles {
      const GemmInput& a;
      const Epilogue& e;
      const OutputSpec& o;
      After& after;
      const double *wfac, *bias;
      const void* sums;
      int64_t n, r0;
      std::atomic<bool> failed{false};
      // Rows [first, last) of the block, columns [c0, c0 + cols).
      void finish(int64_t first, int64_t last, int64_t c0, int64_t cols) {
        double* vals = scratch<double, 0>(cols);  // the worker's own
        float* res = scratch<float, 2>(e.residual ? cols : 0);
        for (int64_t r = first; r < last; ++r) {
          if (a.integer) {
            finishRow(static_cast<const int32_t*>(sums) + r * n + c0, r0 + r, c0, cols, n, a, wfac, bias, e, o,
                      vals, res);
          } else {
            finishRow(static_cast<const float*>(sums) + r * n + c0, r0 + r, c0, cols, n, a, wfac, bias, e, o, vals,
                      res);
          }
          after(r0 + r, c0, cols);
        }
      }
      // A tile from a worker is finished there; one product run whole on
      // the calling thread (too small to split) spreads its rows over the
      // workers.
      static void run(void* ctx, int64_t tile_r0, int64_t rows, int64_t c0, int64_t cols) {
        Tiles& t = *static_cast<Tiles*>(ctx);
        const bool ok = forRowBlocks(rows, (int64_t{1} << 14) / std::max<int64_t>(cols, 1), [&](int64_t first, int64_t last) {
          t.finish(tile_r0 + first, tile_r0 + last, c0, cols);
        });
        if (!ok) t.failed.store(true, std::memory_order_relaxed);
      }
    } tiles{a, e, o, after, wfac, bias, sums, n, 0};
    for (int64_t r0 = 0; r0 < m; r0 += block) {
      const int64_t rows = std::min(block, m - r0);
      const void* x = a.integer ? static_cast<const void*>(a.q.data() + r0 * k)
                                : static_cast<const void*>(a.f.data() + r0 * k);
      tiles.r0 = r0;
      if (keshGemmTiles(KESH_MATH_OP_N, KESH_MATH_OP_T, rows, n, k, 1.0f, x, a_t, k, panel, b_t, k, 0.0f, sums,
                        a.integer ? KESH_MATH_INT32 : KESH_MATH_FLOAT, n, &Tiles::run, &tiles) != KESH_MATH_SUCCESS ||
          tiles.failed.load())
        return kKernelFailed;
    }
  } catch (const std::bad_alloc&) {
    return kKernelFailed;
  }
  return kKernelOk;
}

inline int project(const GemmInput& a, int64_t m, int64_t k, const FilterSpec& w, int64_t n, const Epilogue& e,
                   const OutputSpec& o) {
  return project(a, m, k, w, n, e, o, NothingAfter{});
}

}  // namespace fuse_gemm_device

#endif  // OVRA_EXTRA_CORE_DEVICE_GEMM_H_
