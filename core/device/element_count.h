#ifndef OVRA_EXTRA_CORE_DEVICE_ELEMENT_COUNT_H_
#define OVRA_EXTRA_CORE_DEVICE_ELEMENT_COUNT_H_
// Small device-side pieces of the window and relative-position attention
// kernels: element counts from int sizes without overflow, and byte-range
// overlap. Device code only.
#include <cstdint>
#include <initializer_list>

namespace ovra_extra {
namespace device {

// The product of non-negative sizes as an element count; false when a size
// is negative or the product does not fit 63 bits (the kernel then refuses).
inline bool elementCount(uint64_t& count, std::initializer_list<int64_t> sizes) {
  uint64_t n = 1;
  for (int64_t s : sizes) {
    if (s < 0 || __builtin_mul_overflow(n, static_cast<uint64_t>(s), &n) || n > (uint64_t{1} << 62)) return false;
  }
  count = n;
  return true;
}

// True when the byte ranges [a, a + na) and [b, b + nb) share a byte.
inline bool overlaps(const void* a, uint64_t na, const void* b, uint64_t nb) {
  const auto pa = reinterpret_cast<uintptr_t>(a), pb = reinterpret_cast<uintptr_t>(b);
  return a != nullptr && b != nullptr && na != 0 && nb != 0 && pa < pb + nb && pb < pa + na;
}

}  // namespace device
}  // namespace ovra_extra

#endif  // OVRA_EXTRA_CORE_DEVICE_ELEMENT_COUNT_H_
