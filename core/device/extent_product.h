#ifndef OVRA_EXTRA_CORE_DEVICE_EXTENT_PRODUCT_H_
#define OVRA_EXTRA_CORE_DEVICE_EXTENT_PRODUCT_H_
// The check of a byte extent given as a product of factors, for kernels
// whose buffer sizes are products of their arguments (proposals, detection
// output, SiamRPN). Device code only.
#include <cstdint>
#include <initializer_list>

#include "core/device_code.h"

namespace ovra_extra {
namespace device {

// bytesOk of the product of the factors (bytes): a product beyond 64 bits
// never fits.
inline bool extentOk(const void* p, std::initializer_list<uint64_t> factors) {
  uint64_t bytes = 1;
  for (uint64_t f : factors)
    if (__builtin_mul_overflow(bytes, f, &bytes)) return false;
  return bytesOk(p, bytes);
}

}  // namespace device
}  // namespace ovra_extra

#endif  // OVRA_EXTRA_CORE_DEVICE_EXTENT_PRODUCT_H_
