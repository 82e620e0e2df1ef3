#ifndef OVRA_EXTRA_CORE_DEVICE_DOT_H_
#define OVRA_EXTRA_CORE_DEVICE_DOT_H_
// L2 distances and dot products: fast float estimates with a proven error
// bound, and exact values accumulated in double and rounded once to float.
// Device code only: the standard library.
#include <cmath>
#include <cstdint>

namespace flat_search_device {

// ---- values ----------------------------------------------------------------------
// Fast float estimates in eight lanes, and their exact (double) counterparts.
inline float l2Fast(const float* a, const float* b, int d) {
  float s[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  int j = 0;
  for (; j + 8 <= d; j += 8)
    for (int u = 0; u < 8; ++u) {
      const float t = a[j + u] - b[j + u];
      s[u] += t * t;
    }
  for (; j < d; ++j) {
    const float t = a[j] - b[j];
    s[0] += t * t;
  }
  return ((s[0] + s[1]) + (s[2] + s[3])) + ((s[4] + s[5]) + (s[6] + s[7]));
}

// Four queries against one row at once (the row's values are loaded once),
// four lanes per query. Written lane by lane so that the compiler keeps the
// sixteen sums in vector registers.
inline void l2Fast4(const float* const a[4], const float* b, int d, float out[4]) {
  const float *a0 = a[0], *a1 = a[1], *a2 = a[2], *a3 = a[3];
  float s0[4] = {}, s1[4] = {}, s2[4] = {}, s3[4] = {};
  int j = 0;
  for (; j + 4 <= d; j += 4)
    for (int u = 0; u < 4; ++u) {
      const float x = b[j + u];
      const float t0 = a0[j + u] - x, t1 = a1[j + u] - x, t2 = a2[j + u] - x, t3 = a3[j + u] - x;
      s0[u] += t0 * t0;
      s1[u] += t1 * t1;
      s2[u] += t2 * t2;
      s3[u] += t3 * t3;
    }
  for (; j < d; ++j) {
    const float t0 = a0[j] - b[j], t1 = a1[j] - b[j], t2 = a2[j] - b[j], t3 = a3[j] - b[j];
    s0[0] += t0 * t0;
    s1[0] += t1 * t1;
    s2[0] += t2 * t2;
    s3[0] += t3 * t3;
  }
  out[0] = (s0[0] + s0[1]) + (s0[2] + s0[3]);
  out[1] = (s1[0] + s1[1]) + (s1[2] + s1[3]);
  out[2] = (s2[0] + s2[1]) + (s2[2] + s2[3]);
  out[3] = (s3[0] + s3[1]) + (s3[2] + s3[3]);
}

inline double l2Exact(const float* a, const float* b, int d) {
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

inline float dotFast(const float* a, const float* b, int d) {
  float s[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  int j = 0;
  for (; j + 8 <= d; j += 8)
    for (int u = 0; u < 8; ++u) s[u] += a[j + u] * b[j + u];
  for (; j < d; ++j) s[0] += a[j] * b[j];
  return ((s[0] + s[1]) + (s[2] + s[3])) + ((s[4] + s[5]) + (s[6] + s[7]));
}

inline void dotFast4(const float* const a[4], const float* b, int d, float out[4]) {
  const float *a0 = a[0], *a1 = a[1], *a2 = a[2], *a3 = a[3];
  float s0[4] = {}, s1[4] = {}, s2[4] = {}, s3[4] = {};
  int j = 0;
  for (; j + 4 <= d; j += 4)
    for (int u = 0; u < 4; ++u) {
      const float x = b[j + u];
      s0[u] += a0[j + u] * x;
      s1[u] += a1[j + u] * x;
      s2[u] += a2[j + u] * x;
      s3[u] += a3[j + u] * x;
    }
  for (; j < d; ++j) {
    s0[0] += a0[j] * b[j];
    s1[0] += a1[j] * b[j];
    s2[0] += a2[j] * b[j];
    s3[0] += a3[j] * b[j];
  }
  out[0] = (s0[0] + s0[1]) + (s0[2] + s0[3]);
  out[1] = (s1[0] + s1[1]) + (s1[2] + s1[3]);
  out[2] = (s2[0] + s2[1]) + (s2[2] + s2[3]);
  out[3] = (s3[0] + s3[1]) + (s3[2] + s3[3]);
}

inline double dotExact(const float* a, const float* b, int d) {
  double s[4] = {0, 0, 0, 0};
  int j = 0;
  for (; j + 4 <= d; j += 4)
    for (int u = 0; u < 4; ++u) s[u] += static_cast<double>(a[j + u]) * static_cast<double>(b[j + u]);
  for (; j < d; ++j) s[0] += static_cast<double>(a[j]) * static_cast<double>(b[j]);
  return (s[0] + s[1]) + (s[2] + s[3]);
}

inline double norm2Exact(const float* a, int d) { return std::sqrt(dotExact(a, a, d)); }

inline int32_t dotInt8(const int8_t* a, const int8_t* b, int d) {
  int32_t s = 0;  // |s| <= d * 2^14: exact for every d the kernels accept
  for (int j = 0; j < d; ++j) s += static_cast<int16_t>(a[j]) * static_cast<int16_t>(b[j]);
  return s;
}

// Relative error bound of the float sums above over d terms (each term
// carries at most three roundings, each lane at most d/4 additions, a few
// more to join the lanes), with room to spare; plus an absolute allowance for
// terms that underflow.
inline double fastRelativeBound(int d) { return (static_cast<double>(d) / 4.0 + 16.0) * std::ldexp(1.0, -23); }
inline double fastAbsoluteBound(int d) { return static_cast<double>(d) * 1e-42; }

// An INT8 dot product (held exactly as an integer or a float) as a real
// value: dot * 2^position / scale, rounded once to float.
inline float int8Value(double dot, int position, float scale) {
  return static_cast<float>(std::ldexp(dot, position) / static_cast<double>(scale));
}

}  // namespace flat_search_device

#endif  // OVRA_EXTRA_CORE_DEVICE_DOT_H_
