#ifndef OVRA_EXTRA_CORE_DEVICE_PHILOX_H_
#define OVRA_EXTRA_CORE_DEVICE_PHILOX_H_
// Philox-4x32-10 and the dropout stream of the fused dropout kernels (layout:
// docs/kernels.md). Device side; no library code.
#include <cstdint>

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
// 4 (g0 + i) + lane is flag 4 i + lane): the groups run through the rounds
// side by side, in loops over the batch that vectorise. Always inlined, so
// that it is built for the instruction set of its caller (core/cpu_dispatch.h).
constexpr int kGroupBatch = 64;
inline __attribute__((always_inline)) void keepFlags(uint64_t g0, uint32_t offset_low, uint32_t offset_high,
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

// Kept when the top 30 bits of the value are below p_shift = trunc((1 - p) * 2^30).
inline bool kept(uint32_t value, uint32_t p_shift) { return (value >> 2) < p_shift; }

}  // namespace philox
}  // namespace ovra_extra

#endif  // OVRA_EXTRA_CORE_DEVICE_PHILOX_H_
