#ifndef KESH_TYPES_H_
#define KESH_TYPES_H_
// Element types of the device compiler: `half` (IEEE 754 binary16) and
// `__kesh_bfloat16` (brain float). Both are 2-byte storage types that convert
// to and from float; conversion from float rounds to nearest, ties to even.
// Header-only, usable by host and device code alike.
#include <stdint.h>
#include <string.h>

namespace kesh {

inline uint32_t floatBits(float f) {
  uint32_t u;
  memcpy(&u, &f, sizeof u);
  return u;
}
inline float bitsFloat(uint32_t u) {
  float f;
  memcpy(&f, &u, sizeof f);
  return f;
}

// float -> binary16, round to nearest even; overflow gives infinity, NaN stays NaN.
inline uint16_t floatToHalfBits(float value) {
  uint32_t f = floatBits(value);
  const uint32_t sign = f & 0x80000000u;
  f ^= sign;
  uint16_t out;
  if (f >= (127u + 16u) << 23) {  // beyond the half range: infinity, or NaN
    out = f > 0x7f800000u ? 0x7e00 : 0x7c00;
  } else if (f < 113u << 23) {  // half subnormal or zero: let the FPU round
    const uint32_t magic = ((127u - 15u) + (23u - 10u) + 1u) << 23;
    out = static_cast<uint16_t>(floatBits(bitsFloat(f) + bitsFloat(magic)) - magic);
  } else {
    const uint32_t odd = (f >> 13) & 1u;
    f += (static_cast<uint32_t>(15 - 127) << 23) + 0xfffu + odd;
    out = static_cast<uint16_t>(f >> 13);
  }
  return static_cast<uint16_t>(out | (sign >> 16));
}

inline float halfBitsToFloat(uint16_t h) {
  const uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
  const uint32_t exp = (h >> 10) & 0x1fu;
  const uint32_t mant = h & 0x3ffu;
  if (exp == 0) {
    float v = static_cast<float>(mant) * 5.9604644775390625e-8f;  // mant * 2^-24
    return sign ? -v : v;
  }
  if (exp == 31) return bitsFloat(sign | 0x7f800000u | (mant << 13));
  return bitsFloat(sign | ((exp + 112u) << 23) | (mant << 13));
}

// float -> bfloat16, round to nearest even; NaN stays a quiet NaN.
inline uint16_t floatToBfloat16Bits(float value) {
  uint32_t f = floatBits(value);
  if ((f & 0x7fffffffu) > 0x7f800000u) return static_cast<uint16_t>((f >> 16) | 0x40u);
  f += 0x7fffu + ((f >> 16) & 1u);
  return static_cast<uint16_t>(f >> 16);
}

inline float bfloat16BitsToFloat(uint16_t b) { return bitsFloat(static_cast<uint32_t>(b) << 16); }

}  // namespace kesh

struct half {
  uint16_t bits;
  half() = default;
  half(float f) : bits(kesh::floatToHalfBits(f)) {}  // NOLINT: implicit like the device type
  operator float() const { return kesh::halfBitsToFloat(bits); }
  static half fromBits(uint16_t b) {
    half h;
    h.bits = b;
    return h;
  }
};

struct __kesh_bfloat16 {
  uint16_t bits;
  __kesh_bfloat16() = default;
  __kesh_bfloat16(float f) : bits(kesh::floatToBfloat16Bits(f)) {}  // NOLINT: implicit like the device type
  operator float() const { return kesh::bfloat16BitsToFloat(bits); }
  static __kesh_bfloat16 fromBits(uint16_t b) {
    __kesh_bfloat16 v;
    v.bits = b;
    return v;
  }
};

static_assert(sizeof(half) == 2 && sizeof(__kesh_bfloat16) == 2, "2-byte device types");

#endif  // KESH_TYPES_H_
