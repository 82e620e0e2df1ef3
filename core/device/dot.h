#ifndef OVRA_EXTRA_CORE_DEVICE_DOT_H_
#define OVRA_EXTRA_CORE_DEVICE_DOT_H_
// L2 distances and dot products: exact values accumulated in double and
// rounded once to float, float sums with a proven error bound for estimates.
// Device code only: the standard library.
#include <cmath>
#include <cstdint>
#include <limits>

#include "core/cpu_dispatch.h"

namespace ovra_extra {
namespace device {

// ---- values ----------------------------------------------------------------------
// A float sum in eight lanes (squared norms for estimates).
inline __attribute__((always_inline)) float dotFast(const float* a, const float* b, int d) {
  float s[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  int j = 0;
  for (; j + 8 <= d; j += 8)
    for (int u = 0; u < 8; ++u) s[u] += a[j + u] * b[j + u];
  for (; j < d; ++j) s[0] += a[j] * b[j];
  return ((s[0] + s[1]) + (s[2] + s[3])) + ((s[4] + s[5]) + (s[6] + s[7]));
}

inline __attribute__((always_inline)) float squaredNormBody(const float* a, int d) { return dotFast(a, a, d); }
OVRA_BUILT_FOR_EACH_CPU(float, squaredNormFast, (const float* a, int d), squaredNormBody, (a, d))

// Exact values: accumulated in double in a fixed order, four lanes (j mod
// 4) joined as (0 + 1) + (2 + 3); the 256-bit build computes the same bits
// (it holds the four lanes in one register and fuses nothing).
inline __attribute__((always_inline)) double l2ExactBody(const float* a, const float* b, int d) {
  double s[4] = {0, 0, 0, 0};
  int j = 0;
  for (; j + 4 <= d; j += 4)
    for (int u = 0; u < 4; ++u) {
      const double t = static_cast<double>(a[j + u]) - static_cast<double>(b[j + u]);
      s[u] += t * t;
    }
  for (; j < d; ++j) {
    const double t = static_cast<double>(a[j]) - static_cast<double>(b[j]);
    s[0] += t * t;
  }
  return (s[0] + s[1]) + (s[2] + s[3]);
}

inline __attribute__((always_inline)) double dotExactBody(const float* a, const float* b, int d) {
  double s[4] = {0, 0, 0, 0};
  int j = 0;
  for (; j + 4 <= d; j += 4)
    for (int u = 0; u < 4; ++u) s[u] += static_cast<double>(a[j + u]) * static_cast<double>(b[j + u]);
  for (; j < d; ++j) s[0] += static_cast<double>(a[j]) * static_cast<double>(b[j]);
  return (s[0] + s[1]) + (s[2] + s[3]);
}

OVRA_BUILT_FOR_EACH_CPU(double, l2ExactBuilt, (const float* a, const float* b, int d), l2ExactBody, (a, b, d))
OVRA_BUILT_FOR_EACH_CPU(double, dotExactBuilt, (const float* a, const float* b, int d), dotExactBody, (a, b, d))
inline double l2Exact(const float* a, const float* b, int d) { return OVRA_CPU_CALL(l2ExactBuilt, (a, b, d)); }
inline double dotExact(const float* a, const float* b, int d) { return OVRA_CPU_CALL(dotExactBuilt, (a, b, d)); }

inline int32_t dotInt8(const int8_t* a, const int8_t* b, int d) {
  int32_t s = 0;  // |s| <= d * 2^14: exact for every d the kernels accept
  for (int j = 0; j < d; ++j) s += static_cast<int16_t>(a[j]) * static_cast<int16_t>(b[j]);
  return s;
}

// Relative error bound of a float dot product or squared norm over d terms,
// summed in any order (the matrix unit's order is its own): at most d - 1
// additions and one multiplication round each term, so the error is within
// gamma_d * sum |a_j b_j| with gamma_d = d u / (1 - d u), u = 2^-24. Twice
// d u with room to spare covers that and the double sums it is compared
// with; past d = 2^18 the bound no longer helps and callers recompute
// everything. Plus an absolute allowance for terms that underflow.
inline double estimateRelativeBound(int d) { return (static_cast<double>(d) + 16.0) * std::ldexp(1.0, -23); }
inline double estimateAbsoluteBound(int d) { return static_cast<double>(d) * 1e-42; }
constexpr int kLargestBoundedDim = 1 << 18;

// v rounded to float upwards / downwards (NaN stays NaN): a float cut that
// keeps a double test's side.
inline float roundUpToFloat(double v) {
  const float r = static_cast<float>(v);
  return static_cast<double>(r) < v ? std::nextafter(r, std::numeric_limits<float>::infinity()) : r;
}
inline float roundDownToFloat(double v) {
  const float r = static_cast<float>(v);
  return static_cast<double>(r) > v ? std::nextafter(r, -std::numeric_limits<float>::infinity()) : r;
}

// An INT8 dot product (held exactly as an integer or a float) as a real
// value: dot * 2^position / scale, rounded once to float.
inline float int8Value(double dot, int position, float scale) {
  return static_cast<float>(std::ldexp(dot, position) / static_cast<double>(scale));
}

}  // namespace device
}  // namespace ovra_extra

#endif  // OVRA_EXTRA_CORE_DEVICE_DOT_H_
