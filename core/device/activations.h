#ifndef OVRA_EXTRA_CORE_DEVICE_ACTIVATIONS_H_
#define OVRA_EXTRA_CORE_DEVICE_ACTIVATIONS_H_
// Device side of the activation functions (GLU, feed-forward) and of which
// half of a GLU row is activated (definitions: docs/kernels.md). Device code only: the
// standard library and the number formats.
#include <cmath>
#include <cstdint>
#include <cstring>

#include "core/cpu_dispatch.h"
#include "core/device/number_formats.h"

namespace ovra_extra {
namespace device {
namespace activations {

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
//    (Run over every float, the row forms of both GELU forms give the
//    defined bits for each stored type; with |x| <= 8 about 2% stay
//    undecided for float, a few thousand in all for half and bfloat16.)
struct GeluErfTable {
  static constexpr int kSteps = 64;      // grid points per unit
  static constexpr int kHalfSpan = 512;  // |x| <= 8
  static constexpr int kPoints = 2 * kHalfSpan + 1;
  double cdf[kPoints], density[kPoints];
  GeluErfTable() {
    for (int i = 0; i < kPoints; ++i) {
      const double xi = static_cast<double>(i - kHalfSpan) / kSteps;
      cdf[i] = phi(static_cast<float>(xi));
      density[i] = 0.39894228040143267794 * std::exp(-0.5 * xi * xi);
    }
  }
  static const GeluErfTable& get() {
    static const GeluErfTable table;
    return table;
  }
};

#define OVRA_GELU_INLINE inline __attribute__((always_inline))

// The bracket (see above) in steps that vectorise one by one: the grid point
// of x, the table read, lo and hi rounded to float. Branch-free.

// Grid index of x; *inside: |x| <= 8 (false for NaN), tested on the bits.
// An x outside reads the table at 0 and its bracket is not used.
OVRA_GELU_INLINE int geluErfIndex(float x, int32_t* inside) {
  uint32_t x_bits;
  std::memcpy(&x_bits, &x, sizeof x);
  const uint32_t mask = (x_bits & 0x7fffffffu) <= 0x41000000u ? 0xffffffffu : 0u;
  const uint32_t kept = x_bits & mask;
  float xc;
  std::memcpy(&xc, &kept, sizeof xc);
  *inside = static_cast<int32_t>(mask & 1u);
  // The nearest grid point: truncation of a positive value.
  return static_cast<int>(static_cast<double>(xc) * GeluErfTable::kSteps + (GeluErfTable::kHalfSpan + 0.5));
}

OVRA_GELU_INLINE void geluErfBounds(float x, int i, double cdf, double density, float* lo, float* hi) {
  const double xd = x;
  const double xi = static_cast<double>(i - GeluErfTable::kHalfSpan) * (1.0 / GeluErfTable::kSteps);
  const double d = xd - xi, x2 = xi * xi;
  const double poly =
      d * (1.0 + d * (-0.5 * xi +
                      d * ((x2 - 1.0) * (1.0 / 6) +
                           d * ((3.0 - x2) * xi * (1.0 / 24) + d * ((x2 * x2 - 6.0 * x2 + 3.0) * (1.0 / 120))))));
  const double y = xd * (cdf + density * poly);
  const double margin = std::fabs(y) * 0x1p-29;
  *lo = static_cast<float>(y - margin);
  *hi = static_cast<float>(y + margin);
}

OVRA_GELU_INLINE bool geluErfBracket(const GeluErfTable& table, float x, float* lo, float* hi) {
  int32_t inside;
  const int i = geluErfIndex(x, &inside);
  geluErfBounds(x, i, table.cdf[i], table.density[i], lo, hi);
  return inside != 0;
}

// *out = round(lo); true when it has the bits of round(hi) and inside: the
// value is then decided (every value between lo and hi rounds to it).
template <typename Round>
OVRA_GELU_INLINE bool bracketDecides(bool inside, float lo, float hi, Round round, float* out) {
  const float a = round(lo), b = round(hi);
  uint32_t a_bits, b_bits;
  std::memcpy(&a_bits, &a, sizeof a);
  std::memcpy(&b_bits, &b, sizeof b);
  *out = a;
  return inside && a_bits == b_bits;
}

// true and *out = round(geluErfDefined(x)) when the fast evaluation decides
// it; false otherwise, *out untouched.
template <typename Round>
inline bool geluErfDecided(const GeluErfTable& table, float x, Round round, float* out) {
  float lo, hi, v;
  const bool inside = geluErfBracket(table, x, &lo, &hi);
  if (!bracketDecides(inside, lo, hi, round, &v)) return false;
  *out = v;
  return true;
}

// round(geluErfDefined(x)), bit for bit.
template <typename Round>
inline float geluErfRounded(float x, Round round) {
  float v;
  return geluErfDecided(GeluErfTable::get(), x, round, &v) ? v : round(geluErfDefined(x));
}

// The stored types' roundings of a float. common(lo, hi, &bits): 1 when both
// lie where the type rounds by integer arithmetic alone (half: the normal
// range; bfloat16: not NaN) and round to the same bits, given as bits; the
// values are those of operator(). Branch-free, so that blocks vectorise.
struct KeepFloat {
  float operator()(float v) const { return v; }
  static int32_t common(float lo, float hi, uint32_t* bits) {
    uint32_t h;
    std::memcpy(bits, &lo, sizeof lo);
    std::memcpy(&h, &hi, sizeof hi);
    return *bits == h ? 1 : 0;
  }
};
struct RoundHalf {
  float operator()(float v) const { return device::roundToHalf(v); }
  static uint32_t normal(uint32_t b, int32_t* in_range) {
    const uint32_t a = b & 0x7fffffffu;
    *in_range = a >= (113u << 23) && a < 0x477ff000u ? 1 : 0;  // [2^-14, 65520)
    return ((a + 0xfffu + ((a >> 13) & 1u)) & ~0x1fffu) | (b & 0x80000000u);
  }
  static int32_t common(float lo, float hi, uint32_t* bits) {
    uint32_t l, h;
    std::memcpy(&l, &lo, sizeof lo);
    std::memcpy(&h, &hi, sizeof hi);
    int32_t l_in, h_in;
    *bits = normal(l, &l_in);
    const uint32_t h_bits = normal(h, &h_in);
    return l_in & h_in & (h_bits == *bits ? 1 : 0);
  }
};
struct RoundBfloat16 {
  float operator()(float v) const { return device::roundToBfloat16(v); }
  static uint32_t rounded(uint32_t b) { return (b + 0x7fffu + ((b >> 16) & 1u)) & 0xffff0000u; }
  static int32_t common(float lo, float hi, uint32_t* bits) {
    uint32_t l, h;
    std::memcpy(&l, &lo, sizeof lo);
    std::memcpy(&h, &hi, sizeof hi);
    *bits = rounded(l);
    const bool numbers = (l & 0x7fffffffu) <= 0x7f800000u && (h & 0x7fffffffu) <= 0x7f800000u;
    return numbers && rounded(h) == *bits ? 1 : 0;
  }
};

constexpr int64_t kGeluBlock = 64;

// x[j] = round(defined(x[j])) for a block whose brackets are known: the
// common case by Round::common (vectorises), the rest by bracketDecides or,
// undecided, the defined evaluation.
template <typename Round, typename Defined>
OVRA_GELU_INLINE void decideBlock(float* x, int64_t count, const int32_t* inside, const float* lo, const float* hi,
                                  Round round, Defined defined) {
  uint32_t bits[kGeluBlock];
  int32_t ok[kGeluBlock];
  for (int64_t j = 0; j < count; ++j) ok[j] = inside[j] & Round::common(lo[j], hi[j], &bits[j]);
  for (int64_t j = 0; j < count; ++j) {
    if (ok[j]) {
      std::memcpy(&x[j], &bits[j], sizeof bits[j]);
      continue;
    }
    float r;
    x[j] = bracketDecides(inside[j] != 0, lo[j], hi[j], round, &r) ? r : round(defined(x[j]));
  }
}

// v[i] = round(geluErfDefined(v[i])) for i < n: the brackets a block at a
// time (in vectors), then each decided or evaluated as defined.
template <typename Round>
OVRA_GELU_INLINE void geluErfRoundedRowBody(float* v, int64_t n, Round round) {
  const GeluErfTable& table = GeluErfTable::get();
  float lo[kGeluBlock], hi[kGeluBlock];
  int32_t inside[kGeluBlock], index[kGeluBlock];
  double cdf[kGeluBlock], density[kGeluBlock];
  for (int64_t i0 = 0; i0 < n; i0 += kGeluBlock) {
    const int64_t count = n - i0 < kGeluBlock ? n - i0 : kGeluBlock;
    float* x = v + i0;
    for (int64_t j = 0; j < count; ++j) index[j] = geluErfIndex(x[j], &inside[j]);
    for (int64_t j = 0; j < count; ++j) {
      cdf[j] = table.cdf[index[j]];
      density[j] = table.density[index[j]];
    }
    for (int64_t j = 0; j < count; ++j) geluErfBounds(x[j], index[j], cdf[j], density[j], &lo[j], &hi[j]);
    decideBlock(x, count, inside, lo, hi, round, geluErfDefined);
  }
}

OVRA_BUILT_FOR_EACH_CPU(void, geluErfRowFloat, (float* v, int64_t n), geluErfRoundedRowBody, (v, n, KeepFloat{}))
OVRA_BUILT_FOR_EACH_CPU(void, geluErfRowHalf, (float* v, int64_t n), geluErfRoundedRowBody, (v, n, RoundHalf{}))
OVRA_BUILT_FOR_EACH_CPU(void, geluErfRowBfloat16, (float* v, int64_t n), geluErfRoundedRowBody,
                        (v, n, RoundBfloat16{}))

// The row form for the rounding of a stored type (KeepFloat, RoundHalf,
// RoundBfloat16).
inline void geluErfRoundedRow(float* v, int64_t n, KeepFloat) { OVRA_CPU_CALL(geluErfRowFloat, (v, n)); }
inline void geluErfRoundedRow(float* v, int64_t n, RoundHalf) { OVRA_CPU_CALL(geluErfRowHalf, (v, n)); }
inline void geluErfRoundedRow(float* v, int64_t n, RoundBfloat16) { OVRA_CPU_CALL(geluErfRowBfloat16, (v, n)); }

inline float geluErf(float x) { return geluErfRounded(x, KeepFloat{}); }
// The tanh form, the usual fast evaluation of GELU.
inline float geluTanh(float x) { return 0.5f * x * (1.0f + std::tanh(kSqrt2OverPi * (x + 0.044715f * x * x * x))); }

// ---- GELU's tanh form for half and bfloat16 rows, bit for bit geluTanh ---------------
//
// geluTanh is float arithmetic around the C library's tanhf. The rows form
// decides round(geluTanh(x)) for a 2-byte stored type without tanhf:
//
// 1. u is formed by geluTanh's own float operations (the same bits). For
//    |u| >= 2^-10, tanh |u| = (1 - e) / (1 + e), e = exp(-2|u|) in double
//    (2^n times a degree-12 Taylor sum on |r| <= ln 2 / 2, remainder below
//    2^-52); the cancellation in 1 - e >= 2^-9 magnifies e's few-ulp error
//    by at most 2^9, so the value is within 2^-40 of tanh |u|, relative.
//    Below 2^-10 the odd series to u^7 is used (remainder below 2^-70 |u|).
//    Either way tf, that value rounded to float, is at most one float away
//    from tanh |u| correctly rounded.
// 2. The C library's tanhf is taken to be within kTanhfFloats floats of the
//    correctly rounded tanh (glibc documents 2 ulps for it; the library this
//    is built against was checked over every float input). So tanhf(u) lies
//    between the floats kTanhfFloats + 1 steps below and above tf (with u's
//    sign).
// 3. geluTanh(x) = (0.5f x)(1.0f + t) is monotone in t (each float rounding
//    is non-decreasing, the factor 0.5f x fixed), and so is the rounding to
//    the stored type: when both ends give the same bits, every t between
//    does, tanhf(u) included. Otherwise (near a rounding boundary), for
//    |x| > 10 or below 2^-60, NaN and infinities, geluTanh runs as defined.
constexpr uint32_t kTanhfFloats = 4;

// The two ends of geluTanh(x) over the candidate tanhf values, rounded by
// geluTanh's float operations; false when x is not decided this way.
// Branch-free, so that rows of it vectorise.
OVRA_GELU_INLINE bool geluTanhBracket(float x, float* lo, float* hi) {
  uint32_t x_bits;
  std::memcpy(&x_bits, &x, sizeof x);
  const uint32_t ax = x_bits & 0x7fffffffu;
  const uint32_t mask = ax <= 0x41200000u && ax >= 0x21800000u ? 0xffffffffu : 0u;  // 2^-60 <= |x| <= 10
  const uint32_t kept = x_bits & mask;
  float xc;
  std::memcpy(&xc, &kept, sizeof xc);
  const float u = kSqrt2OverPi * (xc + 0.044715f * xc * xc * xc);
  uint32_t u_bits;
  std::memcpy(&u_bits, &u, sizeof u);
  const uint32_t u_sign = u_bits & 0x80000000u, au_bits = u_bits & 0x7fffffffu;
  float au_f;
  std::memcpy(&au_f, &au_bits, sizeof au_f);
  const double a = au_f;  // |u| <= 44
  // e = exp(-2a) = 2^n exp(r).
  const double w = -2.0 * a;
  const double shifter = 0x1.8p52;
  const double kd_shifted = w * 1.4426950408889634074 + shifter;
  uint64_t kd_bits, shifter_bits;
  std::memcpy(&kd_bits, &kd_shifted, sizeof kd_bits);
  std::memcpy(&shifter_bits, &shifter, sizeof shifter_bits);
  const int64_t n = static_cast<int64_t>(kd_bits - shifter_bits);
  const double kd = kd_shifted - shifter;
  const double r = (w - kd * 0x1.62e42fefa3800p-1) - kd * 0x1.ef35793c76730p-45;
  double p = 1.0 / 479001600;  // 1/12!
  p = p * r + 1.0 / 39916800;
  p = p * r + 1.0 / 3628800;
  p = p * r + 1.0 / 362880;
  p = p * r + 1.0 / 40320;
  p = p * r + 1.0 / 5040;
  p = p * r + 1.0 / 720;
  p = p * r + 1.0 / 120;
  p = p * r + 1.0 / 24;
  p = p * r + 1.0 / 6;
  p = p * r + 0.5;
  p = p * r + 1.0;
  p = p * r + 1.0;
  const uint64_t scale_bits = static_cast<uint64_t>(n + 1023) << 52;
  double scale;
  std::memcpy(&scale, &scale_bits, sizeof scale);
  const double e = p * scale;
  const double t_big = (1.0 - e) / (1.0 + e);
  const double a2 = a * a;
  const double t_small = a * (1.0 + a2 * (-1.0 / 3 + a2 * (2.0 / 15 + a2 * (-17.0 / 315))));
  const double t = au_bits < 0x3a800000u ? t_small : t_big;  // |u| < 2^-10
  const float tf = static_cast<float>(t);
  uint32_t tf_bits;
  std::memcpy(&tf_bits, &tf, sizeof tf_bits);
  // |u| >= 2^-60 keeps tf far above the few steps taken below it.
  const uint32_t lo_bits = (tf_bits - (kTanhfFloats + 1)) | u_sign, hi_bits = (tf_bits + (kTanhfFloats + 1)) | u_sign;
  float t_lo, t_hi;
  std::memcpy(&t_lo, &lo_bits, sizeof t_lo);
  std::memcpy(&t_hi, &hi_bits, sizeof t_hi);
  const float c = 0.5f * xc;
  *lo = c * (1.0f + t_lo);
  *hi = c * (1.0f + t_hi);
  return mask != 0;
}

// v[i] = round(geluTanh(v[i])) for i < n, round a 2-byte type's rounding.
template <typename Round>
OVRA_GELU_INLINE void geluTanhRoundedRowBody(float* v, int64_t n, Round round) {
  float lo[kGeluBlock], hi[kGeluBlock];
  int32_t inside[kGeluBlock];
  for (int64_t i0 = 0; i0 < n; i0 += kGeluBlock) {
    const int64_t count = n - i0 < kGeluBlock ? n - i0 : kGeluBlock;
    float* x = v + i0;
    for (int64_t j = 0; j < count; ++j) inside[j] = geluTanhBracket(x[j], &lo[j], &hi[j]);
    decideBlock(x, count, inside, lo, hi, round, geluTanh);
  }
}

OVRA_BUILT_FOR_EACH_CPU(void, geluTanhRowHalf, (float* v, int64_t n), geluTanhRoundedRowBody, (v, n, RoundHalf{}))
OVRA_BUILT_FOR_EACH_CPU(void, geluTanhRowBfloat16, (float* v, int64_t n), geluTanhRoundedRowBody,
                        (v, n, RoundBfloat16{}))

// The row form for a 2-byte stored type; float rows (whose every bit of
// tanhf counts) evaluate geluTanh itself.
inline void geluTanhRoundedRow(float* v, int64_t n, KeepFloat) {
  for (int64_t i = 0; i < n; ++i) v[i] = geluTanh(v[i]);
}
inline void geluTanhRoundedRow(float* v, int64_t n, RoundHalf) { OVRA_CPU_CALL(geluTanhRowHalf, (v, n)); }
inline void geluTanhRoundedRow(float* v, int64_t n, RoundBfloat16) { OVRA_CPU_CALL(geluTanhRowBfloat16, (v, n)); }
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

}  // namespace activations
}  // namespace device
}  // namespace ovra_extra

#endif  // OVRA_EXTRA_CORE_DEVICE_ACTIVATIONS_H_
