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

// Kept when the top 30 bits of the value are below p_shift = trunc((1 - p) * 2^30).
inline bool kept(uint32_t value, uint32_t p_shift) { return (value >> 2) < p_shift; }

}  // namespace philox
}  // namespace ovra_extra

#endif  // OVRA_EXTRA_CORE_DEVICE_PHILOX_H_
