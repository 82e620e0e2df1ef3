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

// exp(x) as a float, within 2 ulp of the exact value over every float
// (tests/core/device/vec_exp_test.cpp measures it against the correctly
// rounded exponential): 0 below -104 and for -infinity, +infinity above 89
// and for +infinity, NaN for NaN.
//
// x = k ln2 + r with |r| <= ln2 / 2 (plus a rounding), ln2 in two parts so
// that x - k ln2_hi is exact for every k met; exp(r) = 1 + r + r^2 q(r) with
// q of degree 5 (relative error below 2^-27 on that interval); then 2^k as
// two factors of 2^(k/2), the first exact, so a subnormal result is rounded
// once.
inline __attribute__((always_inline)) float expFloat(float x) {
  x = x < -104.0f ? -104.0f : x;  // exp(-104) rounds to 0; NaN passes both clamps
  x = x > 89.0f ? 89.0f : x;      // exp(89) overflows to +infinity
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
  const float p = (q * (r * r) + r) + 1.0f;
  // k from the low bits of `shifted`, in unsigned arithmetic (a NaN's bits
  // give some scale, and NaN times it stays NaN).
  uint32_t shifted_bits, shift_bits;
  std::memcpy(&shifted_bits, &shifted, sizeof shifted_bits);
  std::memcpy(&shift_bits, &kShift, sizeof shift_bits);
  const int32_t ki = static_cast<int32_t>(shifted_bits - shift_bits);  // -150 <= k <= 129
  const int32_t k1 = ki >> 1, k2 = ki - k1;
  const uint32_t s1_bits = (static_cast<uint32_t>(k1) + 127u) << 23, s2_bits = (static_cast<uint32_t>(k2) + 127u) << 23;
  float s1, s2;
  std::memcpy(&s1, &s1_bits, sizeof s1);
  std::memcpy(&s2, &s2_bits, sizeof s2);
  return (p * s1) * s2;
}

}  // namespace device
}  // namespace ovra_extra

#endif  // OVRA_EXTRA_CORE_DEVICE_VEC_EXP_H_
