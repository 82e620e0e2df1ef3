#ifndef OVRA_EXTRA_CORE_DEVICE_LOADS_STORES_H_
#define OVRA_EXTRA_CORE_DEVICE_LOADS_STORES_H_
// Device side of element-wise kernels (training fusions, decoding): stores of
// sums taken in double, and the checks of the spans they touch against the
// live device blocks, beside the element loads and stores of
// number_formats.h. Platform headers only.
#include <cstddef>
#include <cstdint>

#include "core/device_code.h"
#include "core/device/number_formats.h"

namespace ovra_extra {
namespace device {

// A sum taken in double, stored with one rounding: float directly, half and
// bfloat16 through the round-to-odd float (converting to float first and then
// to the element type could round twice).
inline void storeSum(float* p, int64_t i, double v) { p[i] = static_cast<float>(v); }
template <typename T>
inline void storeSum(T* p, int64_t i, double v) {
  storeFrom(p, i, roundToOddFloat(v));
}

// n * m, or -1 when either is negative or the product leaves int64.
inline int64_t checkedProduct(int64_t n, int64_t m) {
  int64_t r = 0;
  if (n < 0 || m < 0 || __builtin_mul_overflow(n, m, &r)) return -1;
  return r;
}

// True when `elements` values of `size` bytes from p may be touched: none,
// or inside one live device block; a size that overflows is refused.
inline bool spanOk(const void* p, int64_t elements, size_t size) {
  const int64_t bytes = checkedProduct(elements, static_cast<int64_t>(size));
  return bytes >= 0 && bytesOk(p, static_cast<uint64_t>(bytes));
}

}  // namespace device
}  // namespace ovra_extra

#endif  // OVRA_EXTRA_CORE_DEVICE_LOADS_STORES_H_
