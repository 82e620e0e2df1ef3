#ifndef OVRA_EXTRA_KERNELS_BIAS_ACTIVATION_GLU_FORWARD_GLU_ACTIVATION_H_
#define OVRA_EXTRA_KERNELS_BIAS_ACTIVATION_GLU_FORWARD_GLU_ACTIVATION_H_
// Device side of both GLU kernels: the activation functions in float, which
// half of a row is activated, and the element-count helpers of the kernels'
// buffer checks (definitions: docs/kernels.md). Platform headers only.
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "core/device_code.h"

namespace ovra_extra {
namespace glu {

// Columns [0, d) of a row are activated, columns [d, 2d) are the linear gate.
constexpr int kActivatedHalf = 0;

constexpr float kSqrt2OverPi = 0.79788456080286535588f;

// x * Phi(x); erfc keeps the negative side accurate. Its argument is formed
// in double: a float argument's rounding grows by 2 x^2 in the tail.
inline double phi(float x) { return 0.5 * std::erfc(-static_cast<double>(x) * 0.70710678118654752440); }
inline float geluErf(float x) { return static_cast<float>(x * phi(x)); }
// The tanh form, the usual fast evaluation of GELU.
inline float geluTanh(float x) { return 0.5f * x * (1.0f + std::tanh(kSqrt2OverPi * (x + 0.044715f * x * x * x))); }
// Phi(x) + x * phi(x).
inline float geluErfGrad(float x) {
  const double v = x;
  return static_cast<float>(phi(x) + v * 0.39894228040143267794 * std::exp(-0.5 * v * v));
}
inline float silu(float x) { return x / (1.0f + std::exp(-x)); }
inline float siluGrad(float x) {
  const float s = 1.0f / (1.0f + std::exp(-x));
  return s * (1.0f + x * (1.0f - s));
}

// n * m, or -1 when either is negative or the product leaves int64.
inline int64_t checkedProduct(int64_t n, int64_t m) {
  int64_t r = 0;
  if (n < 0 || m < 0 || __builtin_mul_overflow(n, m, &r)) return -1;
  return r;
}

// True when `elements` values of `size` bytes from p lie in one live device
// block; an empty span is always fine (the pointer is then not read).
inline bool spanOk(const void* p, int64_t elements, size_t size) {
  if (elements == 0) return true;
  const int64_t bytes = checkedProduct(elements, static_cast<int64_t>(size));
  return bytes > 0 && p != nullptr && device::deviceRange(p, static_cast<size_t>(bytes));
}

}  // namespace glu
}  // namespace ovra_extra

#endif  // OVRA_EXTRA_KERNELS_BIAS_ACTIVATION_GLU_FORWARD_GLU_ACTIVATION_H_
