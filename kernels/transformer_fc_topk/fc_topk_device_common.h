#ifndef OVRA_EXTRA_KERNELS_TRANSFORMER_FC_TOPK_FC_TOPK_DEVICE_COMMON_H_
#define OVRA_EXTRA_KERNELS_TRANSFORMER_FC_TOPK_FC_TOPK_DEVICE_COMMON_H_
// Device side of every FC top-k kernel (union-1, union-8, union-X): layer
// norm, the fully-connected logits, softmax or log-softmax with the
// accumulated logits, and the top-k of a beam or of a whole batch entry.
// The families differ only in tiling on the device; the emulated kernels
// all run this one body. Semantics: docs/kernels.md. Platform headers only.
#include <cmath>
#include <cstdint>
#include <limits>
#include <new>
#include <vector>

#include "core/device_code.h"
#include "core/device/row_norm.h"
#include "core/device/loads_stores.h"
#include "core/device/dot.h"
#include "core/device/topk.h"
#include "ovra.h"

namespace fc_topk_device {

using ovra_extra::device::kKernelFailed;
using ovra_extra::device::kKernelOk;
using ovra_extra::device::kKernelRefused;
using ovra_extra::device::loadAs;
using ovra_extra::device::spanOk;

// Layer-norm epsilon of the FC top-k kernels (the frameworks' default).
constexpr float kLayerNormEps = 1e-5f;
// Dictionary entries whose weight rows one task converts and reuses for every row.
constexpr int64_t kDictChunk = 32;

// The kernels' arguments, in the order of their parameter lists.
struct FcTopkArgs {
  void* output_value;
  void* output_index;
  void* workspace;
  const void* input;
  const void* weight;
  const void* bias;
  const void* accumulated_logits;
  const void* norm_bias;
  const void* norm_scale;
  int batch_num, beam_size, hidden_size, dict_len, k;
  bool layer_norm, batch_topk, log_softmax;
  ovraDataType_t fc_type, input_type, weight_type;
};

inline bool floatingType(ovraDataType_t t) { return t == OVRA_DTYPE_FLOAT || t == OVRA_DTYPE_HALF; }
inline size_t typeBytes(ovraDataType_t t) { return t == OVRA_DTYPE_HALF ? 2 : 4; }

// Element i of a FLOAT or HALF buffer, exactly.
inline float elementAt(const void* p, ovraDataType_t t, int64_t i) {
  return t == OVRA_DTYPE_HALF ? loadAs(static_cast<const half*>(p), i) : static_cast<const float*>(p)[i];
}

// d rounded once to t, held in a float.
inline float roundOnce(double d, ovraDataType_t t) {
  if (t == OVRA_DTYPE_FLOAT) return static_cast<float>(d);
  return ovra_extra::device::roundToHalf(ovra_extra::device::roundToOddFloat(d));
}

// Every extent the launch touches lies in a live device block.
inline bool extentsOk(const FcTopkArgs& a) {
  const int64_t rows = int64_t{a.batch_num} * a.beam_size;
  const size_t in = typeBytes(a.input_type), fc = typeBytes(a.fc_type);
  bool ok = spanOk(a.input, rows * a.hidden_size, in) &&
            spanOk(a.weight, int64_t{a.dict_len} * a.hidden_size, typeBytes(a.weight_type)) &&
            spanOk(a.output_value, rows * a.k, 4) && spanOk(a.output_index, rows * a.k, 4) &&
            spanOk(a.workspace, rows * a.dict_len, 4);
  if (a.bias) ok = ok && spanOk(a.bias, a.dict_len, fc);
  if (a.accumulated_logits) ok = ok && spanOk(a.accumulated_logits, rows, fc);
  if (a.layer_norm)
    ok = ok && a.norm_scale && a.norm_bias && spanOk(a.norm_scale, a.hidden_size, in) &&
         spanOk(a.norm_bias, a.hidden_size, in);
  return ok;
}

// The rows entering the fully-connected layer, as floats: the input, layer
// normalised and rounded back to the input type when asked.
template <typename T>
void inputRows(const FcTopkArgs& a, int64_t rows, std::vector<float>& x) {
  const int64_t h = a.hidden_size;
  const T* in = static_cast<const T*>(a.input);
  for (int64_t i = 0; i < rows * h; ++i) x[i] = loadAs(in, i);
  if (!a.layer_norm) return;
  using A = ovra_extra::device::ComputeType<float>;
  for (int64_t r = 0; r < rows; ++r) {
    float* row = &x[r * h];
    ovra_extra::device::layerNormRow<A>(row, h, static_cast<const T*>(a.norm_scale),
                                        static_cast<const T*>(a.norm_bias), kLayerNormEps);
    if (a.input_type == OVRA_DTYPE_HALF)
      for (int64_t j = 0; j < h; ++j) row[j] = ovra_extra::device::roundToHalf(row[j]);
  }
}

// Logits of every row into the workspace (row r at element r * dict_len),
// rounded to fc_type. Weight rows are converted once per chunk of entries.
inline bool logits(const FcTopkArgs& a, int64_t rows, const std::vector<float>& x, float* ws) {
  const int64_t h = a.hidden_size, dict = a.dict_len;
  const int64_t chunks = ovra_extra::device::ceilDiv(dict, kDictChunk);
  const int64_t grain = std::max<int64_t>(1, 262144 / std::max<int64_t>(1, rows * h * kDictChunk));
  return ovra_extra::device::tryParallelFor(chunks, grain, [&](int64_t c0, int64_t c1) {
    std::vector<float> w(static_cast<size_t>(kDictChunk * h));
    for (int64_t c = c0; c < c1; ++c) {
      const int64_t v0 = c * kDictChunk, v1 = std::min(dict, v0 + kDictChunk);
      for (int64_t v = v0; v < v1; ++v)
        for (int64_t j = 0; j < h; ++j) w[(v - v0) * h + j] = elementAt(a.weight, a.weight_type, v * h + j);
      for (int64_t r = 0; r < rows; ++r) {
        const float* xr = &x[r * h];
        for (int64_t v = v0; v < v1; ++v) {
          double l = ovra_extra::device::dotExact(xr, &w[(v - v0) * h], static_cast<int>(h));
          if (a.bias) l += elementAt(a.bias, a.fc_type, v);
          ws[r * dict + v] = roundOnce(l, a.fc_type);
        }
      }
    }
  });
}

// Row r's logits become its reported values (softmax or log-softmax over the
// whole dictionary, with the accumulated logit), in place.
inline void scores(const FcTopkArgs& a, int64_t r, float* row) {
  const int64_t dict = a.dict_len;
  bool nan = false;
  double m = -std::numeric_limits<double>::infinity();
  for (int64_t v = 0; v < dict; ++v) {
    if (std::isnan(row[v])) nan = true;
    else m = std::max(m, static_cast<double>(row[v]));
  }
  if (nan) {
    for (int64_t v = 0; v < dict; ++v) row[v] = std::numeric_limits<float>::quiet_NaN();
    return;
  }
  double sum = 0.0;
  for (int64_t v = 0; v < dict; ++v) sum += std::exp(row[v] - m);
  const double log_sum = std::log(sum);
  const bool acc = a.accumulated_logits != nullptr;
  const double base = acc ? elementAt(a.accumulated_logits, a.fc_type, r) : 0.0;
  const double factor = std::exp(base);
  for (int64_t v = 0; v < dict; ++v) {
    const double l = row[v];
    double s = a.log_softmax ? l - m - log_sum : std::exp(l - m) / sum;
    if (acc) s = a.log_softmax ? base + s : factor * s;
    row[v] = static_cast<float>(s);
  }
}

// The k best of n values (numbered 0 .. n-1) into k output slots, indices as floats.
inline void selectInto(const float* values, int64_t n, int k, float* out_value, float* out_index,
                       ovra_extra::device::TopK<ovra_extra::device::Best::kLargest>& sel, std::vector<int32_t>& ibuf) {
  sel.reset(k);
  for (int64_t v = 0; v < n; ++v) sel.push({values[v], static_cast<int32_t>(v)});
  ibuf.resize(static_cast<size_t>(k));
  sel.drain(out_value, ibuf.data());
  for (int i = 0; i < k; ++i) out_index[i] = static_cast<float>(ibuf[i]);
}

// The whole launch. Returns a KernelResult.
template <typename TIn>
int fcTopkTyped(const FcTopkArgs& a) {
  const int64_t rows = int64_t{a.batch_num} * a.beam_size, dict = a.dict_len;
  float* ws = static_cast<float*>(a.workspace);
  float* out_value = static_cast<float*>(a.output_value);
  float* out_index = static_cast<float*>(a.output_index);
  try {
    std::vector<float> x(static_cast<size_t>(rows * a.hidden_size));
    inputRows<TIn>(a, rows, x);
    if (!logits(a, rows, x, ws)) return kKernelFailed;
  } catch (const std::bad_alloc&) {
    return kKernelFailed;
  }
  if (!ovra_extra::device::tryParallelFor(rows, std::max<int64_t>(1, 65536 / dict), [&](int64_t r0, int64_t r1) {
        for (int64_t r = r0; r < r1; ++r) scores(a, r, ws + r * dict);
      }))
    return kKernelFailed;
  // Beam top-k: one selection per row; batch top-k: one per batch entry over
  // its beam_size x dict_len values, numbered j * dict_len + v.
  const int64_t groups = a.batch_topk ? a.batch_num : rows;
  const int64_t span = a.batch_topk ? int64_t{a.beam_size} * dict : dict;
  const int keep = a.batch_topk ? a.beam_size * a.k : a.k;
  const bool ok = ovra_extra::device::tryParallelFor(groups, 1, [&](int64_t g0, int64_t g1) {
    ovra_extra::device::TopK<ovra_extra::device::Best::kLargest> sel;
    std::vector<int32_t> ibuf;
    for (int64_t g = g0; g < g1; ++g)
      selectInto(ws + g * span, span, keep, out_value + g * keep, out_index + g * keep, sel, ibuf);
  });
  return ok ? kKernelOk : kKernelFailed;
}

inline int fcTopk(const FcTopkArgs& a) {
  if (!floatingType(a.input_type) || !floatingType(a.weight_type) || !floatingType(a.fc_type)) return kKernelRefused;
  if (a.batch_num < 1 || a.beam_size < 1 || a.hidden_size < 1 || a.dict_len < 1 || a.k < 1) return kKernelRefused;
  // Candidate numbers of a batch entry and the slots it fills stay within int32.
  if (int64_t{a.beam_size} * a.dict_len > std::numeric_limits<int32_t>::max() ||
      int64_t{a.beam_size} * a.k > std::numeric_limits<int32_t>::max())
    return kKernelRefused;
  if (!extentsOk(a)) return kKernelRefused;
  return a.input_type == OVRA_DTYPE_HALF ? fcTopkTyped<half>(a) : fcTopkTyped<float>(a);
}

}  // namespace fc_topk_device

// The body of a kernel entry: its parameters in kernel order into FcTopkArgs.
#define OVRA_FC_TOPK_DEVICE_ARGS                                                                                   \
  fc_topk_device::FcTopkArgs {                                                                                     \
    output_value, output_index, workspace, input, weight, bias, accumulated_logits, norm_bias, norm_scale,         \
        batch_num, beam_size, hidden_size, dict_len, k, layer_norm, batch_topk, log_softmax, fc_type, input_type, \
        weight_type                                                                                                \
  }

#endif  // OVRA_EXTRA_KERNELS_TRANSFORMER_FC_TOPK_FC_TOPK_DEVICE_COMMON_H_
