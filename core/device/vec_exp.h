#ifndef OVRA_EXTRA_CORE_DEVICE_VEC_EXP_H_
#define OVRA_EXTRA_CORE_DEVICE_VEC_EXP_H_
// exp of a float in float arithmetic, branch-free so that loops over it
// vectorise (eight lanes in the 256-bit build of core/cpu_dispatch.h). It
// uses no fused multiply-add, so both builds give the same bits. Device code
// only: the standard library.
#include <cstdint>
#include <cstring>

namespace ovra_extra {
namespace device {

// x = k ln2 + r with |r| <= ln2 / 2 (plus a rounding), ln2 in two parts so
// that x - k ln2_hi is exact for every k met; returns exp(r) = 1 + r +
// r^2 q(r), q of degree 5, and sets k. Valid for |x| < 2^21.
inline __attribute__((always_inline)) float expReduced(float x, int32_t* k_out) {
  constexpr float kShift = 0x1.8p23f;  // adding it rounds to an integer, kept in the low bits
  const float shifted = x * 1.44269504088896341f + kShift;
  const float k = shifted - kShift;
  const float r = (x - k * 0x1.63p-1f) - k * -2.12194440e-4f;  // 0x1.63p-1 has 9 bits: k * it is exact
  float q = 1.9875691500e-4f;
  q = q * r + 1.3981999507e-3f;
  q = q * r + 8.3334519073e-3f;
  q = q * r + 4.1665795894e-2f;
  q = q * r + 1.6666665459e-1f;
  q = q * r + 5.0000001201e-1f;
  // k from the low bits of `shifted`, in unsigned arithmetic (a NaN's bits
  // give some k, and NaN times any scale stays NaN).
  uint32_t shifted_bits, shift_bits;
  std::memcpy(&shifted_bits, &shifted, sizeof shifted_bits);
  std::memcpy(&shift_bits, &kShift, sizeof shift_bits);
  *k_out = static_cast<int32_t>(shifted_bits - shift_bits);
  return (q * (r * r) + r) + 1.0f;
}

// exp(x) as a float, less than one ulp from the exact value over every
// float (a faithful rounding: at most 0.991 ulp, measured over all of them;
// tests/core/device/vec_exp_test.cpp holds it to the bound): 0 below -104
// and for -infinity, +infinity above 89 and for +infinity, NaN for NaN. 2^k
// comes as two factors of 2^(k/2), the first exact, so that a subnormal
// result is rounded once.
inline __attribute__((always_inline)) float expFloat(float x) {
  x = x < -104.0f ? -104.0f : x;  // exp(-104) rounds to 0; NaN passes both clamps
  x = x > 89.0f ? 89.0f : x;      // exp(89) overflows to +infinity
  int32_t k;
  const float p = expReduced(x, &k);  // -150 <= k <= 128
  const int32_t k1 = k >> 1, k2 = k - k1;
  const uint32_t s1_bits = (static_cast<uint32_t>(k1) + 127u) << 23, s2_bits = (static_cast<uint32_t>(k2) + 127u) << 23;
  float s1, s2;
  std::memcpy(&s1, &s1_bits, sizeof s1);
  std::memcpy(&s2, &s2_bits, sizeof s2);
  return (p * s1) * s2;
}

// expFloat(x) for -87 <= x <= 0, where the result is a normal float: the
// same bits in fewer steps (no clamps, 2^k added straight into the exponent
// field, exact there). k = -126 comes only with r > 0.33, so p > 1 keeps the
// result normal.
inline __attribute__((always_inline)) float expFloatNormalRange(float x) {
  int32_t k;
  const float p = expReduced(x, &k);  // -126 <= k <= 0, p in [0.7, 1.42]
  uint32_t bits;
  std::memcpy(&bits, &p, sizeof bits);
  bits += static_cast<uint32_t>(k) << 23;
  float e;
  std::memcpy(&e, &bits, sizeof e);
  return e;
}

}  // namespace device
}  // namespace ovra_extra

#endif  // OVRA_EXTRA_CORE_DEVICE_VEC_EXP_H_
