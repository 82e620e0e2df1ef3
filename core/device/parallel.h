#ifndef OVRA_EXTRA_CORE_DEVICE_PARALLEL_H_
#define OVRA_EXTRA_CORE_DEVICE_PARALLEL_H_
// The cores of a kernel's launch and the check of the bytes it touches,
// beside parallelFor and tryParallelFor (core/device_code.h). Device code
// only: platform headers and the standard library.
#include <cstdint>

#include "core/device_code.h"

namespace ovra_extra {
namespace device {

// True when the kernel may touch [p, p + bytes).
inline bool extentOk(const void* p, uint64_t bytes) { return bytesOk(p, bytes); }

// Cores of the calling kernel's launch.
inline int64_t launchCores() {
  const vuskDim3_t dim = currentLaunch().dim;
  return static_cast<int64_t>(dim.x) * dim.y * dim.z;
}

}  // namespace device
}  // namespace ovra_extra

#endif  // OVRA_EXTRA_CORE_DEVICE_PARALLEL_H_
