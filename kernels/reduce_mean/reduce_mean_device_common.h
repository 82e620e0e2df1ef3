#ifndef OVRA_EXTRA_KERNELS_REDUCE_MEAN_REDUCE_MEAN_DEVICE_COMMON_H_
#define OVRA_EXTRA_KERNELS_REDUCE_MEAN_REDUCE_MEAN_DEVICE_COMMON_H_
// Device-side body of every reduce-mean kernel: the mean of a row-major
// [left, mid, right] view over its middle axis, with alpha and beta, for
// float, half and fixed-point int8 elements (docs/kernels.md, "Reduce
// mean"). Sums are taken in double; each output is rounded once to its type.
// Device code only: platform headers and device helpers.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "core/cpu_dispatch.h"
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

// Element values as floats (exact for every element type): float and half
// through the device's run conversions, int8 in a loop that vectorises.
template <typename T>
inline const float* floatRun(const T* p, int64_t n, float* buf) {
  return ovra_extra::device::floatsOf(p, buf, n);
}
inline const float* floatRun(const signed char* p, int64_t n, float* buf) {
  for (int64_t i = 0; i < n; ++i) buf[i] = p[i];
  return buf;
}

// ---- row sums --------------------------------------------------------------------------
// A row's sum is four running double sums over i = k (mod 4), added pairwise
// at the end: a fixed order that does not wait on one chain of additions.
// Up to kRowsAtOnce rows run side by side (more independent chains); each
// row's own order is unchanged. Built per instruction set
// (core/cpu_dispatch.h); the AVX2 build holds a row's four sums in one vector.
constexpr int kRowsAtOnce = 4;
constexpr int64_t kRunChunk = 256;

#define REDUCE_HELPER inline __attribute__((always_inline))

// Adds x[0, m) (m a multiple of 4) of each row into its sums s[r][0..3].
REDUCE_HELPER void addLanesBaseline(const float* const* x, int rows, int64_t m, double (*s)[4]) {
  for (int r = 0; r < rows; ++r)
    for (int64_t i = 0; i < m; i += 4)
      for (int k = 0; k < 4; ++k) s[r][k] += x[r][i + k];
}
OVRA_AVX2_TARGET inline void addLanesAvx2(const float* const* x, int rows, int64_t m, double (*s)[4]) {
#if defined(__x86_64__)
  if (rows == kRowsAtOnce) {
    __m256d acc[kRowsAtOnce];
    for (int r = 0; r < kRowsAtOnce; ++r) acc[r] = _mm256_loadu_pd(s[r]);
    for (int64_t i = 0; i < m; i += 4)
      for (int r = 0; r < kRowsAtOnce; ++r) acc[r] = _mm256_add_pd(acc[r], _mm256_cvtps_pd(_mm_loadu_ps(x[r] + i)));
    for (int r = 0; r < kRowsAtOnce; ++r) _mm256_storeu_pd(s[r], acc[r]);
    return;
  }
  for (int r = 0; r < rows; ++r) {
    __m256d acc = _mm256_loadu_pd(s[r]);
    for (int64_t i = 0; i < m; i += 4) acc = _mm256_add_pd(acc, _mm256_cvtps_pd(_mm_loadu_ps(x[r] + i)));
    _mm256_storeu_pd(s[r], acc);
  }
#else
  addLanesBaseline(x, rows, m, s);
#endif
}
inline void addLanes(const float* const* x, int rows, int64_t m, double (*s)[4]) {
  if (ovra_extra::device::kHostHasAvx2)
    addLanesAvx2(x, rows, m, s);
  else
    addLanesBaseline(x, rows, m, s);
}

// sums[r] = sum of row r (rows elements n apart, `rows` <= kRowsAtOnce) less
// n input offsets (exact for int8).
template <typename T>
inline void sumRows(const T* p, int64_t stride, int rows, int64_t n, const quantizeInfo& q, double* sums) {
  float buffer[kRowsAtOnce][kRunChunk];
  double s[kRowsAtOnce][4] = {};
  const float* x[kRowsAtOnce];
  for (int64_t at = 0; at < n; at += kRunChunk) {
    const int64_t m = std::min(kRunChunk, n - at), m4 = m & ~int64_t{3};
    for (int r = 0; r < rows; ++r) x[r] = floatRun(p + r * stride + at, m, buffer[r]);
    addLanes(x, rows, m4, s);
    // The chunk length is a multiple of 4 except for the last chunk.
    for (int r = 0; r < rows; ++r)
      for (int64_t i = m4; i < m; ++i) s[r][i % 4] += x[r][i];
  }
  for (int r = 0; r < rows; ++r)
    sums[r] = ((s[r][0] + s[r][1]) + (s[r][2] + s[r][3])) - Element<T>::inputOffset(q) * static_cast<double>(n);
}

// Sum of n consecutive elements less n input offsets.
template <typename T>
inline double sumRun(const T* p, int64_t n, const quantizeInfo& q) {
  double sum = 0.0;
  sumRows(p, 0, 1, n, q, &sum);
  return sum;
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
    double sums[kRowsAtOnce];
    for (int64_t r = b; r < e; r += kRowsAtOnce) {
      const int count = static_cast<int>(std::min<int64_t>(kRowsAtOnce, e - r));
      sumRows(in + r * mid, mid, count, mid, m.q, sums);
      for (int k = 0; k < count; ++k) finish(out + r + k, sums[k], static_cast<uint64_t>(mid), m);
    }
  });
}

// Column means of every [mid, right] slab: columns in blocks, one double
// accumulator per column, rows added in order. A block spans whole rows (up
// to kColumns, which keeps its accumulators and a converted row in the
// first-level cache), so that a slab is read as one contiguous stream, unless
// there are fewer slabs than workers: then rows are cut into narrower blocks,
// enough for every worker. The
// additions of a row are built per instruction set (core/cpu_dispatch.h).
REDUCE_HELPER void addColumnsBody(const float* x, int64_t w, double* acc) {
  for (int64_t c = 0; c < w; ++c) acc[c] += x[c];
}
OVRA_BUILT_FOR_EACH_CPU(void, addColumns, (const float* x, int64_t w, double* acc), addColumnsBody, (x, w, acc))

template <typename T>
void columnMeans(const T* in, T* out, int64_t left, int64_t mid, int64_t right, const MeanParams& m) {
  constexpr int64_t kColumns = 2048, kMinColumns = 64;
  const int64_t workers = keshWorkerCount(), cuts = (workers + left - 1) / left;
  const int64_t width = std::min(kColumns, std::max(kMinColumns, (right + cuts - 1) / cuts));
  const int64_t blocks = (right + width - 1) / width;
  const int64_t work = mid * std::min(right, width);
  const int64_t grain = std::max<int64_t>(1, (int64_t{1} << 16) / std::max<int64_t>(work, 1));
  const double offset = Element<T>::inputOffset(m.q) * static_cast<double>(mid);
  parallelFor(left * blocks, grain, [&](int64_t b, int64_t e) {
    double acc[kColumns];
    float buffer[kColumns];
    for (int64_t u = b; u < e; ++u) {
      const int64_t l = u / blocks, c0 = (u % blocks) * width;
      const int64_t w = std::min(width, right - c0);
      for (int64_t c = 0; c < w; ++c) acc[c] = 0.0;
      const T* slab = in + l * mid * right + c0;
      for (int64_t j = 0; j < mid; ++j) OVRA_CPU_CALL(addColumns, (floatRun(slab + j * right, w, buffer), w, acc));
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
