#ifndef OVRA_EXTRA_KERNELS_BIAS_DROPOUT_ADD_FUSED_TRAIN_DROPOUT_AVX512_DEVICE_H_
#define OVRA_EXTRA_KERNELS_BIAS_DROPOUT_ADD_FUSED_TRAIN_DROPOUT_AVX512_DEVICE_H_
// Device side of both bias-dropout-add kernels on hosts with 512-bit
// vectors: sixteen elements of each stored type as float lanes and back,
// with the conversions storeFloats and loadFloats make (core/device/
// number_formats.h), so that these paths give the other builds' bits. The
// lanes outside `lanes` are neither read nor written.
#if defined(__x86_64__)
#include <immintrin.h>
#include <x86intrin.h>  // _m_prefetchw, which some compilers keep out of immintrin.h

#include <cstdint>

#include "core/device/number_formats.h"
#include "core/device/philox.h"

namespace ovra_extra {
namespace dropout_avx512 {

OVRA_INTRINSICS_BEGIN

#define DROPOUT_AVX512 inline __attribute__((target("avx512f,avx512bw,avx512vl,f16c"), always_inline))

inline const bool kUsable = philox::kHostHasAvx512 && device::kHostHasF16c && [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512vl") != 0;
}();

// All sixteen lanes. Masked memory operations are slow on some hosts, so the
// full vectors every long run is made of use plain ones.
constexpr __mmask16 kAll = 0xffff;

// Sixteen 16-bit values.
DROPOUT_AVX512 __m256i load16(const void* p, __mmask16 lanes) {
  return lanes == kAll ? _mm256_loadu_si256(static_cast<const __m256i*>(p)) : _mm256_maskz_loadu_epi16(lanes, p);
}
// Results too large to stay in cache may be streamed (`stream`): written
// without first reading their lines, past the cache. A streamed full vector
// must be aligned to its size; a worker ends its streamed stores with
// endStream().
constexpr uint64_t kStreamBytes = uint64_t{16} << 20;
DROPOUT_AVX512 void endStream() { _mm_sfence(); }

DROPOUT_AVX512 void store16(void* p, __m256i v, __mmask16 lanes, bool stream = false) {
  if (lanes == kAll && stream)
    _mm256_stream_si256(static_cast<__m256i*>(p), v);
  else if (lanes == kAll)
    _mm256_storeu_si256(static_cast<__m256i*>(p), v);
  else
    _mm256_mask_storeu_epi16(p, lanes, v);
}
// Sixteen bytes.
DROPOUT_AVX512 __m128i load8(const void* p, __mmask16 lanes) {
  return lanes == kAll ? _mm_loadu_si128(static_cast<const __m128i*>(p)) : _mm_maskz_loadu_epi8(lanes, p);
}
// Eight doubles, the lanes of an eight-bit mask.
DROPOUT_AVX512 __m512d loadDoubles(const double* p, __mmask8 lanes) {
  return lanes == 0xff ? _mm512_loadu_pd(p) : _mm512_maskz_loadu_pd(lanes, p);
}
DROPOUT_AVX512 void storeDoubles(double* p, __m512d v, __mmask8 lanes) {
  if (lanes == 0xff)
    _mm512_storeu_pd(p, v);
  else
    _mm512_mask_storeu_pd(p, lanes, v);
}

DROPOUT_AVX512 __m512 load(const float* p, __mmask16 lanes) {
  return lanes == kAll ? _mm512_loadu_ps(p) : _mm512_maskz_loadu_ps(lanes, p);
}
DROPOUT_AVX512 __m512 load(const half* p, __mmask16 lanes) {
  return _mm512_cvtph_ps(load16(p, lanes));
}
DROPOUT_AVX512 __m512 load(const __kesh_bfloat16* p, __mmask16 lanes) {
  return _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(load16(p, lanes)), 16));
}

// Rounded to nearest even; NaN: sign and quiet bit only, as floatToHalf.
DROPOUT_AVX512 void store(float* p, __m512 v, __mmask16 lanes, bool stream = false) {
  if (lanes == kAll && stream)
    _mm512_stream_ps(p, v);
  else if (lanes == kAll)
    _mm512_storeu_ps(p, v);
  else
    _mm512_mask_storeu_ps(p, lanes, v);
}
DROPOUT_AVX512 void store(half* p, __m512 v, __mmask16 lanes, bool stream = false) {
  const __mmask16 nan = _mm512_cmp_ps_mask(v, v, _CMP_UNORD_Q);
  if (__builtin_expect(nan != 0, 0)) {  // NaNs are rare: the patch only where one is
    const __m512i quiet = _mm512_or_si512(_mm512_and_si512(_mm512_castps_si512(v), _mm512_set1_epi32(INT32_MIN)),
                                          _mm512_set1_epi32(0x7fc00000));
    v = _mm512_mask_mov_ps(v, nan, _mm512_castsi512_ps(quiet));
  }
  store16(p, _mm512_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC), lanes, stream);
}
// As roundToBfloat16: to nearest even, NaN quieted.
DROPOUT_AVX512 void store(__kesh_bfloat16* p, __m512 v, __mmask16 lanes, bool stream = false) {
  const __m512i b = _mm512_castps_si512(v);
  const __m512i rounded = _mm512_add_epi32(
      b, _mm512_add_epi32(_mm512_set1_epi32(0x7fff), _mm512_and_si512(_mm512_srli_epi32(b, 16), _mm512_set1_epi32(1))));
  const __mmask16 nan =
      _mm512_cmpgt_epi32_mask(_mm512_and_si512(b, _mm512_set1_epi32(0x7fffffff)), _mm512_set1_epi32(0x7f800000));
  const __m512i bits = _mm512_mask_mov_epi32(rounded, nan, _mm512_or_si512(b, _mm512_set1_epi32(0x00400000)));
  store16(p, _mm512_cvtepi32_epi16(_mm512_srli_epi32(bits, 16)), lanes, stream);
}

// dst = src passed through float, as store(load(src)) gives, on the stored
// bits: float as it is, a half NaN as sign and quiet bit, a bfloat16 NaN
// quieted.
DROPOUT_AVX512 void copy(float* dst, const float* src, __mmask16 lanes, bool stream = false) {
  store(dst, load(src, lanes), lanes, stream);
}
DROPOUT_AVX512 void copy(half* dst, const half* src, __mmask16 lanes, bool stream = false) {
  const __m256i h = load16(src, lanes);
  const __m256i sign = _mm256_set1_epi16(static_cast<int16_t>(0x8000));
  const __mmask16 nan = _mm256_cmpgt_epi16_mask(_mm256_andnot_si256(sign, h), _mm256_set1_epi16(0x7c00));
  const __m256i quiet = _mm256_or_si256(_mm256_and_si256(h, sign), _mm256_set1_epi16(0x7e00));
  store16(dst, _mm256_mask_mov_epi16(h, nan, quiet), lanes, stream);
}
DROPOUT_AVX512 void copy(__kesh_bfloat16* dst, const __kesh_bfloat16* src, __mmask16 lanes, bool stream = false) {
  const __m256i h = load16(src, lanes);
  const __mmask16 nan =
      _mm256_cmpgt_epi16_mask(_mm256_and_si256(h, _mm256_set1_epi16(0x7fff)), _mm256_set1_epi16(0x7f80));
  store16(dst, _mm256_mask_mov_epi16(h, nan, _mm256_or_si256(h, _mm256_set1_epi16(0x0040))), lanes, stream);
}

// a + b with a as the first operand, whose NaN the sum keeps when both are
// NaN (the compiler would otherwise be free to swap them).
DROPOUT_AVX512 __m512 addFirst(__m512 a, __m512 b) {
  __m512 sum;
  asm("vaddps %2, %1, %0" : "=v"(sum) : "v"(a), "v"(b));
  return sum;
}
DROPOUT_AVX512 __m512d addFirst(__m512d a, __m512d b) {
  __m512d sum;
  asm("vaddpd %2, %1, %0" : "=v"(sum) : "v"(a), "v"(b));
  return sum;
}

#undef DROPOUT_AVX512
OVRA_INTRINSICS_END

}  // namespace dropout_avx512
}  // namespace ovra_extra

#endif  // defined(__x86_64__)
#endif  // OVRA_EXTRA_KERNELS_BIAS_DROPOUT_ADD_FUSED_TRAIN_DROPOUT_AVX512_DEVICE_H_
