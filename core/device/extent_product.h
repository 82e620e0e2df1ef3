#ifndef OVRA_EXTRA_CORE_DEVICE_EXTENT_PRODUCT_H_
#define OVRA_EXTRA_CORE_DEVICE_EXTENT_PRODUCT_H_
// The check of a byte extent given as a product of factors, for kernels
// whose buffer sizes are products of their arguments (proposals, detection
// output, SiamRPN). Device code only.
#include <cstdint>
#include <initializer_list>

#include "core/device_code.h"

namespace proposal_device {

namespace dev = ovra_extra::device;

using ovra_extra::device::kKernelFailed;
using ovra_extra::device::kKernelOk;
using ovra_extra::device::kKernelRefused;

// dev::bytesOk of the product of the factors (bytes): a product beyond 64
// bits never fits.
inline bool extentOk(const void* p, std::initializer_list<uint64_t> factors) {
  uint64_t bytes = 1;
  for (uint64_t f : factors)
    if (__builtin_mul_overflow(bytes, f, &bytes)) return false;
  return dev::bytesOk(p, bytes);
}

}  // namespace proposal_device

#endif  // OVRA_EXTRA_CORE_DEVICE_EXTENT_PRODUCT_H_
