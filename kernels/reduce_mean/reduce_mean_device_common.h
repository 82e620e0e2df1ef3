#ifndef OVRA_EXTRA_KERNELS_REDUCE_MEAN_REDUCE_MEAN_DEVICE_COMMON_H_
#define OVRA_EXTRA_KERNELS_REDUCE_MEAN_REDUCE_MEAN_DEVICE_COMMON_H_
// Device-side body of every reduce-mean kernel: the mean of a row-major
// [left, mid, right] view over its middle axis, with alpha and beta, for
// float, half and fixed-point int8 elements (docs/kernels.md, "Reduce
// mean"). Sums are taken in double; each output is rounded once to its type.
// Device code only: platform headers and device helpers.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>

#include "core/device_code.h"
#include "core/device/number_formats.h"
#include "kernels/reduce_mean/reduce_mean_kernels.h"

namespace reduce_mean_device {

using ovra_extra::device::deviceRange;
using ovra_extra::device::parallelFor;

// Kernel results: the launch ran, refused its arguments (nothing written), or
// failed while running.
enum KernelResult : int { kOk = 0, kKernelRefused = 1, kKernelFailed = 2 };

// The values kernels take besides the view.
struct MeanParams {
  double alpha;
  double beta;
  quantizeInfo q;
};

// ---- elements ------------------------------------------------------------------------
using ovra_extra::device::roundToOddFloat;

// Element type T: how one element enters a sum, how a sum becomes a real
// mean, how the previous output is read back and how a result is stored.
template <typename T>
struct Element;

template <>
struct Element<float> {
  static double load(const float* p, int64_t i) { return p[i]; }
  static double inputOffset(const quantizeInfo&) { return 0.0; }
  static double realMean(double sum, uint64_t count, const quantizeInfo&) { return sum / static_cast<double>(count); }
  static double previous(const float* p, const quantizeInfo&) { return *p; }
  static void store(float* p, double v, const quantizeInfo&) { *p = static_cast<float>(v); }
};

template <>
struct Element<half> {
  static double load(const half* p, int64_t i) { return ovra_extra::device::loadAs(p, i); }
  static double inputOffset(const quantizeInfo&) { return 0.0; }
  static double realMean(double sum, uint64_t count, const quantizeInfo&) { return sum / static_cast<double>(count); }
  static double previous(const half* p, const quantizeInfo&) { return ovra_extra::device::loadAs(p, 0); }
  static void store(half* p, double v, const quantizeInfo&) { ovra_extra::device::storeFrom(p, 0, roundToOddFloat(v)); }
};

// Fixed point: q with position p, scale s and offset o stands for (q - o) * 2^p / s.
template <>
struct Element<signed char> {
  static double load(const signed char* p, int64_t i) { return p[i]; }
  static double inputOffset(const quantizeInfo& q) { return q.a_offset; }
  static double realMean(double sum, uint64_t count, const quantizeInfo& q) {
    return std::ldexp(sum / static_cast<double>(count), q.a_position) / static_cast<double>(q.a_scale);
  }
  static double previous(const signed char* p, const quantizeInfo& q) {
    return std::ldexp(static_cast<double>(*p) - q.c_offset, q.c_position) / static_cast<double>(q.c_scale);
  }
  static void store(signed char* p, double v, const quantizeInfo& q) {
    double x = std::ldexp(v * static_cast<double>(q.c_scale), -q.c_position);
    if (std::isnan(x)) x = 0.0;
    switch (q.round_mode) {
      case 1: x = std::floor(x + 0.5); break;  // half up
      case 2: x = std::round(x); break;        // half away from zero
      default: x = std::nearbyint(x); break;   // half to even
    }
    x += q.c_offset;
    *p = static_cast<signed char>(x < -128.0 ? -128.0 : x > 127.0 ? 127.0 : x);
  }
};

// output = alpha * mean + beta * output; the output is read only when beta != 0.
template <typename T>
inline void finish(T* out, double sum, uint64_t count, const MeanParams& m) {
  double v = m.alpha * Element<T>::realMean(sum, count, m.q);
  if (m.beta != 0.0) v += m.beta * Element<T>::previous(out, m.q);
  Element<T>::store(out, v, m.q);
}

// Element values as floats (exact for every element type), a simple loop
// that vectorises.
template <typename T>
inline void loadFloats(const T* p, int64_t n, float* out) {
  for (int64_t i = 0; i < n; ++i) out[i] = static_cast<float>(Element<T>::load(p, i));
}
template <>
inline void loadFloats(const half* p, int64_t n, float* out) {
  for (int64_t i = 0; i < n; ++i) out[i] = ovra_extra::device::loadAs(p, i);
}

// Sum of n consecutive elements less n input offsets (exact for int8). The
// elements go through a float buffer in chunks and into four running double
// sums over i = k (mod 4), added pairwise at the end: a fixed order that does
// not wait on one chain of additions.
template <typename T>
inline double sumRun(const T* p, int64_t n, const quantizeInfo& q) {
  constexpr int64_t kChunk = 256;
  float buffer[kChunk];
  double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
  for (int64_t at = 0; at < n; at += kChunk) {
    const int64_t m = std::min(kChunk, n - at);
    loadFloats(p + at, m, buffer);
    int64_t i = 0;
    for (; i + 4 <= m; i += 4) {
      s0 += buffer[i];
      s1 += buffer[i + 1];
      s2 += buffer[i + 2];
      s3 += buffer[i + 3];
    }
    // The chunk length is a multiple of 4 except for the last chunk.
    for (; i < m; ++i) (i % 4 == 0 ? s0 : i % 4 == 1 ? s1 : s2) += buffer[i];
  }
  return ((s0 + s1) + (s2 + s3)) - Element<T>::inputOffset(q) * static_cast<double>(n);
}

// ---- whole views -----------------------------------------------------------------------
// Extents a launch touches: the view lies inside live device blocks.
template <typename T>
inline bool viewInside(const void* input, const void* output, uint64_t left, uint64_t mid, uint64_t right) {
  return deviceRange(input, left * mid * right * sizeof(T)) && deviceRange(output, left * right * sizeof(T));
}

// Row means: right == 1, one output per row of mid elements.
template <typename T>
void rowMeans(const T* in, T* out, int64_t rows, int64_t mid, const MeanParams& m) {
  const int64_t grain = std::max<int64_t>(1, (int64_t{1} << 16) / std::max<int64_t>(mid, 1));
  parallelFor(rows, grain, [&](int64_t b, int64_t e) {
    for (int64_t r = b; r < e; ++r) finish(out + r, sumRun(in + r * mid, mid, m.q), static_cast<uint64_t>(mid), m);
  });
}

// Column means of every [mid, right] slab: columns in blocks of kColumns, one
// double accumulator per column, rows added in order.
template <typename T>
void columnMeans(const T* in, T* out, int64_t left, int64_t mid, int64_t right, const MeanParams& m) {
  constexpr int64_t kColumns = 512;
  const int64_t blocks = (right + kColumns - 1) / kColumns;
  const int64_t work = mid * std::min(right, kColumns);
  const int64_t grain = std::max<int64_t>(1, (int64_t{1} << 16) / std::max<int64_t>(work, 1));
  const double offset = Element<T>::inputOffset(m.q) * static_cast<double>(mid);
  parallelFor(left * blocks, grain, [&](int64_t b, int64_t e) {
    double acc[kColumns];
    for (int64_t u = b; u < e; ++u) {
      const int64_t l = u / blocks, c0 = (u % blocks) * kColumns;
      const int64_t w = std::min(kColumns, right - c0);
      for (int64_t c = 0; c < w; ++c) acc[c] = 0.0;
      const T* slab = in + l * mid * right + c0;
      for (int64_t j = 0; j < mid; ++j) {
        const T* row = slab + j * right;
        for (int64_t c = 0; c < w; ++c) acc[c] += Element<T>::load(row, c);
      }
      for (int64_t c = 0; c < w; ++c) finish(out + l * right + c0 + c, acc[c] - offset, static_cast<uint64_t>(mid), m);
    }
  });
}

// The [left, mid, right] mean, whatever the view's shape.
template <typename T>
void viewMeans(const T* in, T* out, int64_t left, int64_t mid, int64_t right, const MeanParams& m) {
  if (right == 1)
    rowMeans(in, out, left, mid, m);
  else
    columnMeans(in, out, left, mid, right, m);
}

// Checks shared by the kernels, then the mean of the view. Nothing is written
// when a check fails; a failure while running (a worker's exception) ends the
// kernel, not the process.
template <typename T>
int runView(void* input, void* output, uint64_t left, uint64_t mid, uint64_t right, float alpha, float beta,
            ovraReduceOp_t reduce_op, ovraReduceIndices_t tensor_indices, const quantizeInfo& q) {
  if (reduce_op != OVRA_REDUCE_MEAN || tensor_indices != OVRA_REDUCE_NO_INDICES || mid == 0) return kKernelRefused;
  if (left == 0 || right == 0) return kOk;
  if (!viewInside<T>(input, output, left, mid, right)) return kKernelRefused;
  try {
    viewMeans(static_cast<const T*>(input), static_cast<T*>(output), static_cast<int64_t>(left),
              static_cast<int64_t>(mid), static_cast<int64_t>(right), MeanParams{alpha, beta, q});
  } catch (...) {
    return kKernelFailed;
  }
  return kOk;
}

}  // namespace reduce_mean_device

#endif  // OVRA_EXTRA_KERNELS_REDUCE_MEAN_REDUCE_MEAN_DEVICE_COMMON_H_
