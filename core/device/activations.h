#ifndef OVRA_EXTRA_CORE_DEVICE_ACTIVATIONS_H_
#define OVRA_EXTRA_CORE_DEVICE_ACTIVATIONS_H_
// Device side of both GLU kernels: the activation functions and which half
// of a row is activated (definitions: docs/kernels.md). Standard library only.
#include <cmath>
#include <cstdint>
#include <cstring>

namespace ovra_extra {
namespace glu {

// Columns [0, d) of a row are activated, columns [d, 2d) are the linear gate.
constexpr int kActivatedHalf = 0;

constexpr float kSqrt2OverPi = 0.79788456080286535588f;

// x * Phi(x); erfc keeps the negative side accurate. Its argument is formed
// in double: a float argument's rounding grows by 2 x^2 in the tail.
inline double phi(float x) { return 0.5 * std::erfc(-static_cast<double>(x) * 0.70710678118654752440); }
// The defined evaluation of GELU's erf form (geluErf gives the same bits faster).
inline float geluErfDefined(float x) { return static_cast<float>(x * phi(x)); }

// ---- GELU's erf form, fast and bit for bit the defined evaluation -------------------
//
// geluErfDecided computes round(geluErfDefined(x)) without erfc where it can
// prove the result, round being the caller's stored type (identity for
// float, half or bfloat16 rounding of a float):
//
// 1. For |x| <= 8, with x_i the multiple of 1/64 nearest x and d = x - x_i
//    (exact in double, |d| <= 1/128), Phi(x) is the Taylor sum to d^5 about
//    x_i, Phi^(n+1) = (-1)^n He_n p (p the normal density):
//      Phi(x_i) + p(x_i) (d - x_i d^2/2 + (x_i^2 - 1) d^3/6
//                         - (x_i^3 - 3 x_i) d^4/24 + (x_i^4 - 6 x_i^2 + 3) d^5/120),
//    Phi(x_i) the defined phi above and p(x_i) from exp, both in double.
// 2. Its distance from the defined Phi(x), relative to Phi(x):
//    - the remainder, |He_5(t)| p(t) d^6 / 720 / Phi(x) for some |t - x| <=
//      1/128: |He_5(t)| <= 38300 for |t| <= 8.01, p(t) / p(x) <= e^(8/128)
//      < 1.07, and p(x) / Phi(x) <= 8.2 (x >= 0: Phi >= 1/2; -1 < x < 0:
//      Phi >= 0.158; x <= -1: the Mills bound Phi(x) >= p(x) |x| / (x^2 + 1)),
//      so below 38300 * 1.07 * 8.2 * 2^-42 / 720 < 1.1e-10 < 2^-33;
//    - the defined evaluation's own argument rounding (2^-53 of x / sqrt 2,
//      moving Phi by at most 8.2 * 8 * 2^-53 relative), libm's erfc and exp
//      (a few double ulps, in the table and in the defined value) and the
//      Horner sum (terms below 0.07 Phi): together below 2^-40.
//    So |Phi_fast - Phi| <= 2^-32 Phi, and after the products x * Phi, each
//    rounded in double, |y_fast - y| <= 2^-31 |y_fast|.
// 3. lo = y_fast - 2^-29 |y_fast| and hi = y_fast + 2^-29 |y_fast| (their own
//    rounding, 2^-53, keeps them outside [y - 2^-31 |y|, y + 2^-31 |y|])
//    bracket the defined y. Rounding to float and then to the stored type is
//    non-decreasing in its argument, so when lo and hi give the same bits,
//    so does every value between them, y included: that is the result. When
//    they differ (y near a rounding boundary of float or of the stored type;
//    x = -0, whose bounds differ in the sign of zero) the caller evaluates
//    the defined form. NaN, infinities and |x| > 8 are not decided either.
struct GeluErfTable {
  static constexpr int kSteps = 64;      // grid points per unit
  static constexpr int kHalfSpan = 512;  // |x| <= 8
  struct Point {
    double cdf, density;
  };
  Point at[2 * kHalfSpan + 1];
  GeluErfTable() {
    for (int i = 0; i <= 2 * kHalfSpan; ++i) {
      const double xi = static_cast<double>(i - kHalfSpan) / kSteps;
      at[i] = {phi(static_cast<float>(xi)), 0.39894228040143267794 * std::exp(-0.5 * xi * xi)};
    }
  }
  static const GeluErfTable& get() {
    static const GeluErfTable table;
    return table;
  }
};

// true and *out = round(geluErfDefined(x)) when the fast evaluation decides
// it (see above); false otherwise, *out untouched.
template <typename Round>
inline bool geluErfDecided(const GeluErfTable& table, float x, Round round, float* out) {
  if (!(std::fabs(x) <= 8.0f)) return false;  // NaN too
  const double t = static_cast<double>(x) * GeluErfTable::kSteps;
  const int i = static_cast<int>(t + (GeluErfTable::kHalfSpan + 0.5));  // positive: truncation rounds
  const double xi = static_cast<double>(i - GeluErfTable::kHalfSpan) / GeluErfTable::kSteps;
  const double d = static_cast<double>(x) - xi, x2 = xi * xi;
  const GeluErfTable::Point& pt = table.at[i];
  const double poly =
      d * (1.0 + d * (-0.5 * xi +
                      d * ((x2 - 1.0) * (1.0 / 6) +
                           d * ((3.0 - x2) * xi * (1.0 / 24) + d * ((x2 * x2 - 6.0 * x2 + 3.0) * (1.0 / 120))))));
  const double y = static_cast<double>(x) * (pt.cdf + pt.density * poly);
  const double margin = std::fabs(y) * 0x1p-29;
  const float lo = round(static_cast<float>(y - margin)), hi = round(static_cast<float>(y + margin));
  uint32_t lo_bits, hi_bits;
  std::memcpy(&lo_bits, &lo, sizeof lo);
  std::memcpy(&hi_bits, &hi, sizeof hi);
  if (lo_bits != hi_bits) return false;
  *out = lo;
  return true;
}

// round(geluErfDefined(x)), bit for bit.
template <typename Round>
inline float geluErfRounded(float x, Round round) {
  float v;
  return geluErfDecided(GeluErfTable::get(), x, round, &v) ? v : round(geluErfDefined(x));
}

// v[i] = round(geluErfDefined(v[i])) for i < n.
template <typename Round>
inline void geluErfRoundedRow(float* v, int64_t n, Round round) {
  const GeluErfTable& table = GeluErfTable::get();
  for (int64_t i = 0; i < n; ++i)
    if (!geluErfDecided(table, v[i], round, &v[i])) v[i] = round(geluErfDefined(v[i]));
}

inline float geluErf(float x) {
  return geluErfRounded(x, [](float v) { return v; });
}
// The tanh form, the usual fast evaluation of GELU.
inline float geluTanh(float x) { return 0.5f * x * (1.0f + std::tanh(kSqrt2OverPi * (x + 0.044715f * x * x * x))); }
// Phi(x) + x * phi(x).
inline float geluErfGrad(float x) {
  const double v = x;
  return static_cast<float>(phi(x) + v * 0.39894228040143267794 * std::exp(-0.5 * v * v));
}
inline float silu(float x) { return x / (1.0f + std::exp(-x)); }
inline float siluGrad(float x) {
  const float s = 1.0f / (1.0f + std::exp(-x));
  return s * (1.0f + x * (1.0f - s));
}

}  // namespace glu
}  // namespace ovra_extra

#endif  // OVRA_EXTRA_CORE_DEVICE_ACTIVATIONS_H_
