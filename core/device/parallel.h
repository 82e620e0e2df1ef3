#ifndef OVRA_EXTRA_CORE_DEVICE_PARALLEL_H_
#define OVRA_EXTRA_CORE_DEVICE_PARALLEL_H_
// Parallel-for over a kernel's work, the cores of its launch and the check
// of the bytes it touches. Device code only: platform headers and the
// standard library. (Namespace flat_search_device: where these grew up.)
#include <cstdint>

#include "core/device_code.h"

namespace flat_search_device {

using ovra_extra::device::ceilDiv;
using ovra_extra::device::deviceRange;
using ovra_extra::device::parallelFor;

// True when the kernel may touch [p, p + bytes).
inline bool extentOk(const void* p, uint64_t bytes) { return ovra_extra::device::bytesOk(p, bytes); }
using ovra_extra::device::tryParallelFor;

// Cores of the calling kernel's launch.
inline int64_t launchCores() {
  const vuskDim3_t dim = ovra_extra::device::currentLaunch().dim;
  return static_cast<int64_t>(dim.x) * dim.y * dim.z;
}

using ovra_extra::device::kKernelFailed;
using ovra_extra::device::kKernelRefused;
// Threads the emulated kernels aim to keep busy (parallelFor uses at most eight).
constexpr int64_t kScanThreads = 8;

}  // namespace flat_search_device

#endif  // OVRA_EXTRA_CORE_DEVICE_PARALLEL_H_
