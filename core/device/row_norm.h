#ifndef OVRA_EXTRA_CORE_DEVICE_ROW_NORM_H_
#define OVRA_EXTRA_CORE_DEVICE_ROW_NORM_H_
// Device side: the layer norm of one row as the BERT kernels compute it
// (docs/kernels.md): biased variance, eps inside the square root, statistics
// accumulated in double and held in float, the element steps rounded to the
// compute type A (ovra_extra::device::ComputeType<float> or <half>).
// Platform headers only.
#include <cmath>
#include <cstdint>

#include "core/device/number_formats.h"

namespace ovra_extra {
namespace device {

// The row's mean and 1 / sqrt(variance + eps).
struct RowStats {
  float mean;
  float rstd;
};

inline RowStats rowStats(const float* x, int64_t n, float eps) {
  double sum = 0.0;
  for (int64_t j = 0; j < n; ++j) sum += x[j];
  const double mean = sum / static_cast<double>(n);
  double squares = 0.0;
  for (int64_t j = 0; j < n; ++j) {
    const double d = x[j] - mean;
    squares += d * d;
  }
  const double variance = squares / static_cast<double>(n);
  return {static_cast<float>(mean), static_cast<float>(1.0 / std::sqrt(variance + static_cast<double>(eps)))};
}

// x[0, n) in place: rounded to A, normalised, times gamma plus beta, each
// element step rounded to A.
template <typename A, typename T>
inline void layerNormRow(float* x, int64_t n, const T* gamma, const T* beta, float eps) {
  for (int64_t j = 0; j < n; ++j) x[j] = A::round(x[j]);
  const RowStats st = rowStats(x, n, eps);
  for (int64_t j = 0; j < n; ++j) {
    const float y = A::round((x[j] - st.mean) * st.rstd);
    x[j] = A::round(A::round(y * loadAs(gamma, j)) + loadAs(beta, j));
  }
}

}  // namespace device
}  // namespace ovra_extra

#endif  // OVRA_EXTRA_CORE_DEVICE_ROW_NORM_H_
