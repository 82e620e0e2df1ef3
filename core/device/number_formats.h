#ifndef OVRA_EXTRA_CORE_DEVICE_NUMBER_FORMATS_H_
#define OVRA_EXTRA_CORE_DEVICE_NUMBER_FORMATS_H_
// Device-side arithmetic of a compute type, for emulated kernels that compute
// in half or bfloat16: values are held in float, and every result is rounded
// to the compute type before it is used again. float's 24 significant bits
// are at least twice half's 11 and bfloat16's 8 plus two, so a float
// operation followed by this rounding gives the correctly rounded half (or
// bfloat16) result of add, subtract, multiply, divide and square root.
//
//   using A = ovra_extra::device::ComputeType<half>;
//   float s = A::round(a + b);          // a half addition
//   float v = ovra_extra::device::loadAs<float>(static_cast<const half*>(p), i);
//   ovra_extra::device::storeFrom(static_cast<half*>(q), i, v);  // round to nearest even
//
// The functions are branch-free so that loops over rows vectorise. Header
// only; platform headers only.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>
#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

#include "kesh_types.h"

namespace ovra_extra {
namespace device {

inline uint32_t bitsOf(float f) {
  uint32_t u;
  std::memcpy(&u, &f, sizeof u);
  return u;
}
inline float floatOf(uint32_t u) {
  float f;
  std::memcpy(&f, &u, sizeof f);
  return f;
}

// The selects below compare non-negative bit patterns as signed ints: the
// unsigned compares of the baseline vector instruction set cost several
// instructions each.
inline int32_t asSigned(uint32_t u) { return static_cast<int32_t>(u); }

// float rounded to the nearest half value (ties to even), as a float: half
// subnormals keep their fixed step of 2^-24, values from 65520 on become
// infinity, NaN stays NaN.
inline float roundToHalf(float v) {
  const uint32_t b = bitsOf(v);
  const uint32_t sign = b & 0x80000000u;
  const int32_t a = asSigned(b ^ sign);
  // Half normal range: keep 10 mantissa bits, ties to even.
  const uint32_t normal = (static_cast<uint32_t>(a) + 0xfffu + ((static_cast<uint32_t>(a) >> 13) & 1u)) & ~0x1fffu;
  // Below 2^-14 the step is 2^-24: adding 0.5 lands on that step exactly.
  const uint32_t small = bitsOf((floatOf(static_cast<uint32_t>(a)) + 0.5f) - 0.5f);
  uint32_t r = a < asSigned(113u << 23) ? small : normal;
  r = a >= asSigned(0x477ff000u) ? 0x7f800000u : r;                              // 65520 and above: infinity
  r = a > asSigned(0x7f800000u) ? (static_cast<uint32_t>(a) | 0x00400000u) : r;  // NaN stays (quiet) NaN
  return floatOf(r | sign);
}

// float rounded to the nearest bfloat16 value (ties to even), as a float.
inline float roundToBfloat16(float v) {
  const uint32_t b = bitsOf(v);
  const uint32_t rounded = (b + 0x7fffu + ((b >> 16) & 1u)) & 0xffff0000u;
  return floatOf(asSigned(b & 0x7fffffffu) > asSigned(0x7f800000u) ? (b | 0x00400000u) : rounded);
}

// Exact float value of a half bit pattern.
inline float halfToFloat(uint16_t h) {
  const uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
  const int32_t em = h & 0x7fff;
  // Normal and infinite/NaN halves: move the fields into place and rebias.
  const uint32_t normal = (static_cast<uint32_t>(em) << 13) + ((127u - 15u) << 23);
  const uint32_t inf_nan = (static_cast<uint32_t>(em) << 13) | 0x7f800000u;
  // Subnormal halves: mantissa * 2^-24, exact in float.
  const uint32_t sub = bitsOf(static_cast<float>(em) * 5.9604644775390625e-8f);
  uint32_t r = em < 0x0400 ? sub : normal;
  r = em >= 0x7c00 ? inf_nan : r;
  return floatOf(r | sign);
}

// Half bit pattern of a float, rounded to nearest even.
inline uint16_t floatToHalf(float v) {
  const uint32_t b = bitsOf(v);
  const uint32_t sign = b & 0x80000000u;
  const int32_t a = asSigned(b ^ sign);
  // Normal halves: rebias, round the 13 dropped bits to even; a carry moves
  // into the exponent and at the top gives infinity (0x7c00).
  const uint32_t normal = (static_cast<uint32_t>(a) + (static_cast<uint32_t>(15 - 127) << 23) + 0xfffu +
                           ((static_cast<uint32_t>(a) >> 13) & 1u)) >>
                          13;
  // Subnormal halves and zero: adding 0.5 rounds to the step 2^-24, whose
  // count is then the low mantissa bits.
  const uint32_t sub = bitsOf(floatOf(static_cast<uint32_t>(a)) + 0.5f) - 0x3f000000u;
  uint32_t h = a < asSigned(113u << 23) ? sub : normal;
  h = a >= asSigned(0x47800000u) ? (a > asSigned(0x7f800000u) ? 0x7e00u : 0x7c00u) : h;
  return static_cast<uint16_t>(h | (sign >> 16));
}

// float -> the nearest float on the side that makes the last bit odd (exact
// values stay): rounding this to half gives the correctly rounded half of d,
// since float keeps more than two extra bits.
inline float roundToOddFloat(double d) {
  float f = static_cast<float>(d);
  if (static_cast<double>(f) == d || std::isnan(d)) return f;
  uint32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  if ((bits & 1u) == 0) f = std::nextafter(f, d > static_cast<double>(f) ? INFINITY : -INFINITY);
  return f;
}

// The arithmetic of compute type Tc on float-held values.
template <typename Tc>
struct ComputeType;

template <>
struct ComputeType<float> {
  static float round(float v) { return v; }
  static constexpr bool kNarrowRange = false;  // sums cannot leave the type's range in practice
};

template <>
struct ComputeType<half> {
  static float round(float v) { return roundToHalf(v); }
  static constexpr bool kNarrowRange = true;  // 65504 is reached by sums of squares of long rows
};

template <>
struct ComputeType<__kesh_bfloat16> {
  static float round(float v) { return roundToBfloat16(v); }
  static constexpr bool kNarrowRange = false;
};

// Element i of a storage array, as float (exact).
inline float loadAs(const float* p, int64_t i) { return p[i]; }
inline float loadAs(const half* p, int64_t i) { return halfToFloat(p[i].bits); }
inline float loadAs(const __kesh_bfloat16* p, int64_t i) { return floatOf(static_cast<uint32_t>(p[i].bits) << 16); }

// Element i of a storage array from float, rounded to nearest even.
inline void storeFrom(float* p, int64_t i, float v) { p[i] = v; }
inline void storeFrom(half* p, int64_t i, float v) { p[i].bits = floatToHalf(v); }
inline void storeFrom(__kesh_bfloat16* p, int64_t i, float v) {
  p[i].bits = static_cast<uint16_t>(bitsOf(roundToBfloat16(v)) >> 16);
}


// ---- runs of values converted at once ---------------------------------------------------
// Row kernels convert a stretch of elements to float, compute on float
// arrays (loops that vectorise) and convert the results back. On hosts with
// F16C, half converts eight values per instruction: it rounds to nearest even
// like floatToHalf, and only NaNs come out otherwise (a signalling NaN is
// quieted on load, a payload kept on store), so NaN lanes are patched to what
// the scalar conversions give.
inline const bool kHostHasF16c = [] {
#if defined(__x86_64__)
  // F16C is CPUID leaf 1, ECX bit 29 (not every compiler's feature query names it).
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0 && __get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0 && (ecx & (1u << 29)) != 0;
#else
  return false;
#endif
}();

#if defined(__x86_64__)
__attribute__((target("avx2,f16c"))) inline void halfsToFloatsF16c(const half* p, float* out, int64_t n) {
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    __m256 f = _mm256_cvtph_ps(h);
    const __m256 nan = _mm256_cmp_ps(f, f, _CMP_UNORD_Q);
    if (_mm256_movemask_ps(nan) != 0) {
      const __m256i w = _mm256_cvtepu16_epi32(h);
      const __m256i exact = _mm256_or_si256(
          _mm256_or_si256(_mm256_slli_epi32(_mm256_and_si256(w, _mm256_set1_epi32(0x7fff)), 13),
                          _mm256_set1_epi32(0x7f800000)),
          _mm256_slli_epi32(_mm256_and_si256(w, _mm256_set1_epi32(0x8000)), 16));
      f = _mm256_blendv_ps(f, _mm256_castsi256_ps(exact), nan);
    }
    _mm256_storeu_ps(out + i, f);
  }
  for (; i < n; ++i) out[i] = halfToFloat(p[i].bits);
}

__attribute__((target("avx2,f16c"))) inline void floatsToHalfsF16c(const float* v, half* p, int64_t n) {
  int64_t i = 0;
  const __m256 sign = _mm256_castsi256_ps(_mm256_set1_epi32(static_cast<int>(0x80000000u)));
  const __m256 quiet = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fc00000));
  for (; i + 8 <= n; i += 8) {
    __m256 f = _mm256_loadu_ps(v + i);
    const __m256 nan = _mm256_cmp_ps(f, f, _CMP_UNORD_Q);
    f = _mm256_blendv_ps(f, _mm256_or_ps(_mm256_and_ps(f, sign), quiet), nan);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p + i),
                     _mm256_cvtps_ph(f, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
  }
  for (; i < n; ++i) p[i].bits = floatToHalf(v[i]);
}
#endif

// out[0, n) = p[0, n) as float (exact).
inline void loadFloats(const float* p, float* out, int64_t n) {
  if (out != p) std::memcpy(out, p, static_cast<size_t>(n) * sizeof(float));
}
inline void loadFloats(const half* p, float* out, int64_t n) {
#if defined(__x86_64__)
  if (kHostHasF16c) return halfsToFloatsF16c(p, out, n);
#endif
  for (int64_t i = 0; i < n; ++i) out[i] = halfToFloat(p[i].bits);
}
inline void loadFloats(const __kesh_bfloat16* p, float* out, int64_t n) {
  for (int64_t i = 0; i < n; ++i) out[i] = loadAs(p, i);
}

// p[0, n) = v[0, n), each rounded to nearest even.
inline void storeFloats(float* p, const float* v, int64_t n) {
  if (p != v) std::memcpy(p, v, static_cast<size_t>(n) * sizeof(float));
}
inline void storeFloats(half* p, const float* v, int64_t n) {
#if defined(__x86_64__)
  if (kHostHasF16c) return floatsToHalfsF16c(v, p, n);
#endif
  for (int64_t i = 0; i < n; ++i) p[i].bits = floatToHalf(v[i]);
}
inline void storeFloats(__kesh_bfloat16* p, const float* v, int64_t n) {
  for (int64_t i = 0; i < n; ++i) storeFrom(p, i, v[i]);
}

// n elements of p as float: p itself when T is float, else converted into
// buf (room for n).
template <typename T>
inline const float* floatsOf(const T* p, float* buf, int64_t n) {
  if constexpr (std::is_same<T, float>::value) {
    (void)buf;
    (void)n;
    return p;
  } else {
    loadFloats(p, buf, n);
    return buf;
  }
}

// Where a kernel writes n float results bound for p: p itself when T is
// float (storeFloats then does nothing), else buf.
template <typename T>
inline float* floatTarget(T* p, float* buf) {
  if constexpr (std::is_same<T, float>::value) {
    (void)buf;
    return p;
  } else {
    (void)p;
    return buf;
  }
}

}  // namespace device
}  // namespace ovra_extra

#endif  // OVRA_EXTRA_CORE_DEVICE_NUMBER_FORMATS_H_
