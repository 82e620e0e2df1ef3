#ifndef OVRA_EXTRA_CORE_DEVICE_SOFTMAX_ROWS_H_
#define OVRA_EXTRA_CORE_DEVICE_SOFTMAX_ROWS_H_
// The softmax of one row and the threaded row loop of the kernels that take
// softmaxes of rows (the softmax family, window and relative-position
// attention). Device code only: platform headers and the standard library.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "core/device_code.h"

namespace softmax_device {

// Kernel results (non-zero: the queue reports the kernel as failed).
using ovra_extra::device::kKernelFailed;
using ovra_extra::device::kKernelOk;
using ovra_extra::device::kKernelRefused;
using ovra_extra::device::KernelResult;

// Runs fn(begin, end, buffer) over [0, rows) on host threads, each with its
// own buffer of `width` floats or doubles; a failed allocation ends the kernel.
template <typename B, typename Fn>
int forRows(int64_t rows, int64_t width, Fn&& fn) {
  if (rows <= 0 || width <= 0) return kKernelOk;
  const int64_t grain = std::max<int64_t>(1, (int64_t{1} << 15) / width);
  try {
    ovra_extra::device::parallelFor(rows, grain, [&](int64_t begin, int64_t end) {
      std::vector<B> buffer(static_cast<size_t>(2 * width));
      fn(begin, end, buffer.data());
    });
  } catch (...) {
    return kKernelFailed;
  }
  return kKernelOk;
}

// z[0, n) becomes its softmax: exp(z - max) / sum. A row whose largest value is
// -infinity (and holds no NaN) becomes zeros; NaN spreads over its row.
inline void softmaxInPlace(float* z, int64_t n) {
  float m = -std::numeric_limits<float>::infinity();
  bool nan = false;
  for (int64_t t = 0; t < n; ++t) {
    m = z[t] > m ? z[t] : m;
    nan = nan || z[t] != z[t];
  }
  if (m == -std::numeric_limits<float>::infinity() && !nan) {
    for (int64_t t = 0; t < n; ++t) z[t] = 0.f;
    return;
  }
  double sum = 0;
  for (int64_t t = 0; t < n; ++t) {
    z[t] = std::exp(z[t] - m);
    sum += z[t];
  }
  const float total = static_cast<float>(sum);
  for (int64_t t = 0; t < n; ++t) z[t] = z[t] / total;
}

}  // namespace softmax_device

#endif  // OVRA_EXTRA_CORE_DEVICE_SOFTMAX_ROWS_H_
