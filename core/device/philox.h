#ifndef OVRA_EXTRA_CORE_DEVICE_PHILOX_H_
#define OVRA_EXTRA_CORE_DEVICE_PHILOX_H_
// Philox-4x32-10 and the dropout stream of the fused dropout kernels (layout:
// docs/kernels.md). Device side; no library code.
#include <cstdint>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "core/cpu_dispatch.h"

namespace ovra_extra {
namespace philox {

struct Block {
  uint32_t v[4];
};

constexpr uint32_t kMul0 = 0xD2511F53u, kMul1 = 0xCD9E8D57u;
constexpr uint32_t kWeyl0 = 0x9E3779B9u, kWeyl1 = 0xBB67AE85u;

// Ten rounds on counter (c0..c3) with key (k0, k1).
inline Block philox4x32_10(Block ctr, uint32_t k0, uint32_t k1) {
  for (int round = 0; round < 10; ++round) {
    const uint64_t p0 = uint64_t{kMul0} * ctr.v[0];
    const uint64_t p1 = uint64_t{kMul1} * ctr.v[2];
    const uint32_t hi0 = static_cast<uint32_t>(p0 >> 32), lo0 = static_cast<uint32_t>(p0);
    const uint32_t hi1 = static_cast<uint32_t>(p1 >> 32), lo1 = static_cast<uint32_t>(p1);
    ctr = Block{{hi1 ^ ctr.v[1] ^ k0, lo1, hi0 ^ ctr.v[3] ^ k1, lo0}};
    k0 += kWeyl0;
    k1 += kWeyl1;
  }
  return ctr;
}

// The four random values of element group g (elements 4g .. 4g + 3):
// counter (offset / 4 as two words, g as two words), key (key0, key1).
inline Block groupValues(uint64_t g, uint32_t offset_low, uint32_t offset_high, uint32_t key0, uint32_t key1) {
  return philox4x32_10(Block{{offset_low, offset_high, static_cast<uint32_t>(g), static_cast<uint32_t>(g >> 32)}}, key0,
                       key1);
}

// Keep flags of the elements of groups g0 .. g0 + kGroupBatch - 1 (element
// 4 (g0 + i) + lane is flag 4 i + lane, 1 kept, 0 dropped).
constexpr int kGroupBatch = 64;

// The groups run through the rounds side by side, in loops over the batch
// that vectorise; built for the baseline instruction set and for AVX2
// (core/cpu_dispatch.h).
inline __attribute__((always_inline)) void keepFlagsBody(uint64_t g0, uint32_t offset_low, uint32_t offset_high,
                                                        uint32_t key0, uint32_t key1, uint32_t p_shift,
                                                        uint8_t flags[4 * kGroupBatch]) {
  uint32_t c0[kGroupBatch], c1[kGroupBatch], c2[kGroupBatch], c3[kGroupBatch];
  for (int i = 0; i < kGroupBatch; ++i) {
    const uint64_t g = g0 + static_cast<uint64_t>(i);
    c0[i] = offset_low;
    c1[i] = offset_high;
    c2[i] = static_cast<uint32_t>(g);
    c3[i] = static_cast<uint32_t>(g >> 32);
  }
  uint32_t k0 = key0, k1 = key1;
  for (int round = 0; round < 10; ++round) {
    for (int i = 0; i < kGroupBatch; ++i) {
      const uint64_t p0 = uint64_t{kMul0} * c0[i];
      const uint64_t p1 = uint64_t{kMul1} * c2[i];
      const uint32_t n0 = static_cast<uint32_t>(p1 >> 32) ^ c1[i] ^ k0;
      const uint32_t n2 = static_cast<uint32_t>(p0 >> 32) ^ c3[i] ^ k1;
      c1[i] = static_cast<uint32_t>(p1);
      c3[i] = static_cast<uint32_t>(p0);
      c0[i] = n0;
      c2[i] = n2;
    }
    k0 += kWeyl0;
    k1 += kWeyl1;
  }
  for (int i = 0; i < kGroupBatch; ++i) {
    flags[4 * i] = (c0[i] >> 2) < p_shift;
    flags[4 * i + 1] = (c1[i] >> 2) < p_shift;
    flags[4 * i + 2] = (c2[i] >> 2) < p_shift;
    flags[4 * i + 3] = (c3[i] >> 2) < p_shift;
  }
}

OVRA_BUILT_FOR_EACH_CPU(void, keepFlagsFor,
                        (uint64_t g0, uint32_t offset_low, uint32_t offset_high, uint32_t key0, uint32_t key1,
                         uint32_t p_shift, uint8_t flags[4 * kGroupBatch]),
                        keepFlagsBody, (g0, offset_low, offset_high, key0, key1, p_shift, flags))

#if defined(__x86_64__)
// Hosts with 512-bit vectors: eight groups per vector, each word in the low
// half of a 64-bit lane, so that one unsigned 32 x 32 -> 64 multiply leaves
// both halves of a product in place (the high halves collect junk that the
// multiplies never read and the keep test skips), and a word's two
// exclusive-ors in one three-input logic instruction. The keep test compares
// the four words of a group as one vector of 32-bit lanes and leaves a bit
// mask, which kernels use directly as the lane mask of their element
// vectors. Two to three times the rate of the AVX2 build: what keeps the
// forward kernel near memory speed.
inline const bool kHostHasAvx512 = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") != 0 && __builtin_cpu_supports("avx512bw") != 0 &&
         __builtin_cpu_supports("bmi2") != 0;
}();

// The ten round keys of a key, computed once per run of groups; 64-bit so
// that the rounds read each as a broadcast memory operand.
struct RoundKeys {
  uint64_t k0[10], k1[10];
};
inline RoundKeys roundKeys(uint32_t key0, uint32_t key1) {
  RoundKeys keys;
  for (int round = 0; round < 10; ++round) {
    keys.k0[round] = static_cast<uint32_t>(key0 + static_cast<uint32_t>(round) * kWeyl0);
    keys.k1[round] = static_cast<uint32_t>(key1 + static_cast<uint32_t>(round) * kWeyl1);
  }
  return keys;
}

// Keep bits of the elements of groups g0 .. g0 + 15: bit 4 i + lane for
OVRA_INTRINSICS_BEGIN
__attribute__((target("avx512f,bmi2"), always_inline)) inline uint64_t keepBitsAvx512(
    const RoundKeys& keys, uint64_t g0, uint32_t offset_low, uint32_t offset_high, uint32_t p_shift) {
  if (p_shift == 0) return 0;  // p = 1: none kept
  const __m512i m0 = _mm512_set1_epi64(kMul0), m1 = _mm512_set1_epi64(kMul1);
  // Kept when value >> 2 < p_shift, that is value <= 4 p_shift - 1 (p_shift <= 2^30).
  const __m512i limit = _mm512_set1_epi32(static_cast<int>(4 * p_shift - 1));
  constexpr int kWays = 2;
  __m512i c0[kWays], c1[kWays], c2[kWays], c3[kWays];
  for (int w = 0; w < kWays; ++w) {
    c2[w] = _mm512_add_epi64(_mm512_set1_epi64(static_cast<int64_t>(g0 + 8 * w)), _mm512_setr_epi64(0, 1, 2, 3, 4, 5, 6, 7));
    c3[w] = _mm512_srli_epi64(c2[w], 32);
    c0[w] = _mm512_set1_epi64(offset_low);
    c1[w] = _mm512_set1_epi64(offset_high);
  }
  for (int round = 0; round < 10; ++round) {
    const __m512i k0 = _mm512_set1_epi64(static_cast<int64_t>(keys.k0[round]));
    const __m512i k1 = _mm512_set1_epi64(static_cast<int64_t>(keys.k1[round]));
    for (int w = 0; w < kWays; ++w) {
      const __m512i p0 = _mm512_mul_epu32(c0[w], m0), p1 = _mm512_mul_epu32(c2[w], m1);
      c0[w] = _mm512_ternarylogic_epi64(_mm512_srli_epi64(p1, 32), c1[w], k0, 0x96);  // a ^ b ^ c
      c2[w] = _mm512_ternarylogic_epi64(_mm512_srli_epi64(p0, 32), c3[w], k1, 0x96);
      c1[w] = p1;
      c3[w] = p0;
    }
  }
  uint64_t bits = 0;
  for (int w = 0; w < kWays; ++w) {
    // 32-bit lanes (r0, r1) and (r2, r3) of each group: the odd lanes take
    // the next word's low half.
    const __m512i r01 = _mm512_mask_shuffle_epi32(c0[w], 0xAAAA, c1[w], _MM_PERM_CDAB);
    const __m512i r23 = _mm512_mask_shuffle_epi32(c2[w], 0xAAAA, c3[w], _MM_PERM_CDAB);
    const uint32_t k01 = _mm512_cmp_epu32_mask(r01, limit, _MM_CMPINT_LE);
    const uint32_t k23 = _mm512_cmp_epu32_mask(r23, limit, _MM_CMPINT_LE);
    bits |= static_cast<uint64_t>(_pdep_u32(k01, 0x33333333u) | _pdep_u32(k23, 0xCCCCCCCCu)) << (32 * w);
  }
  return bits;
}

__attribute__((target("avx512f,avx512bw,bmi2"))) inline void keepFlagsAvx512(uint64_t g0, uint32_t offset_low,
                                                                         uint32_t offset_high, uint32_t key0,
                                                                         uint32_t key1, uint32_t p_shift,
                                                                         uint8_t flags[4 * kGroupBatch]) {
  const RoundKeys keys = roundKeys(key0, key1);
  for (int i = 0; i < kGroupBatch; i += 16) {
    const uint64_t bits = keepBitsAvx512(keys, g0 + static_cast<uint64_t>(i), offset_low, offset_high, p_shift);
    _mm512_storeu_si512(flags + 4 * i, _mm512_maskz_mov_epi8(bits, _mm512_set1_epi8(1)));
  }
}
OVRA_INTRINSICS_END
#endif

inline void keepFlags(uint64_t g0, uint32_t offset_low, uint32_t offset_high, uint32_t key0, uint32_t key1,
                      uint32_t p_shift, uint8_t flags[4 * kGroupBatch]) {
#if defined(__x86_64__)
  if (kHostHasAvx512) return keepFlagsAvx512(g0, offset_low, offset_high, key0, key1, p_shift, flags);
#endif
  OVRA_CPU_CALL(keepFlagsFor, (g0, offset_low, offset_high, key0, key1, p_shift, flags));
}

// Kept when the top 30 bits of the value are below p_shift = trunc((1 - p) * 2^30).
inline bool kept(uint32_t value, uint32_t p_shift) { return (value >> 2) < p_shift; }

}  // namespace philox
}  // namespace ovra_extra

#endif  // OVRA_EXTRA_CORE_DEVICE_PHILOX_H_
