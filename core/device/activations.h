#ifndef OVRA_EXTRA_CORE_DEVICE_ACTIVATIONS_H_
#define OVRA_EXTRA_CORE_DEVICE_ACTIVATIONS_H_
// Device side of both GLU kernels: the activation functions and which half
// of a row is activated (definitions: docs/kernels.md). Standard library only.
#include <cmath>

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

}  // namespace glu
}  // namespace ovra_extra

#endif  // OVRA_EXTRA_CORE_DEVICE_ACTIVATIONS_H_
