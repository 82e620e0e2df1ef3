/*
 * Builds one backward GLU call from a plain description and keeps a double-precision reference to
 * check its results against. BwdCall holds the shape, type, bias switch and activation settings.
 * BwdArgs turns a BwdCall into device tensors and copies their descriptors and pointers into
 * public fields. A test can overwrite any of those fields before run() passes all fourteen to the
 * operator. reference() takes the same inputs as doubles and returns grad_input and grad_bias in
 * the operator's row-major layout.
 */
#ifndef TESTS_KERNELS_BIAS_ACTIVATION_GLU_BACKWARD_GLU_BACKWARD_TEST_UTIL_H_
#define TESTS_KERNELS_BIAS_ACTIVATION_GLU_BACKWARD_GLU_BACKWARD_TEST_UTIL_H_
// One ovraBiasActivationGluBackward call from a plain description, with its
// tensors on the device, and the double-precision reference written from
// docs/kernels.md.
#include <cmath>
#include <memory>
#include <vector>

#include "kernels/bias_activation_glu_forward/training_test_util.h"

namespace glu_backward_test {

using training_test::Activation;
using training_test::Tensor;

// A valid call: FLOAT input [4, 8] (N = 4) with bias, GELU (erf form).
struct BwdCall {
  ovraDataType_t dtype = OVRA_DTYPE_FLOAT;
  // The last dimension must be even, since it splits into an activated half and a gate half; the
  // default [4, 8] gives grad_output [4, 4] and a bias of 8.
  std::vector<int> in_dims = {4, 8};
  bool has_bias = true;
  ovraActivationMode_t mode = OVRA_ACTIVATION_GELU;
  ovraActivationPreference_t prefer = OVRA_ACTIVATION_HIGH_PRECISION;
  bool approximate = false;
};

// The tensors are owned through unique_ptr and stay alive as long as the object, so the copied
// descriptor and pointer fields stay valid even after a test overwrites some of them.
struct BwdArgs {
  explicit BwdArgs(const BwdCall& c) : act(c.mode, c.prefer, c.approximate) {
    std::vector<int> go_dims = c.in_dims;
    // Only the last dimension is halved: in_dims {3, 20} gives grad_output {3, 10}, so N = 10
    // column pairs.
    go_dims.back() /= 2;
    // The bias is one-dimensional and as wide as a whole input row, covering both halves (20 for
    // {3, 20}).
    const std::vector<int> bias_dims = {c.in_dims.back()};
    input = std::make_unique<Tensor>(c.dtype, c.in_dims);
    grad_output = std::make_unique<Tensor>(c.dtype, go_dims);
    grad_input = std::make_unique<Tensor>(c.dtype, c.in_dims);
    // The bias tensors are allocated even when has_bias is false, so a test can still pass their
    // pointers without a bias descriptor.
    bias = std::make_unique<Tensor>(c.dtype, bias_dims);
    grad_bias = std::make_unique<Tensor>(c.dtype, bias_dims);
    act_desc = act.desc;
    input_desc = input->desc;
    grad_output_desc = grad_output->desc;
    grad_input_desc = grad_input->desc;
    input_ptr = input->ptr;
    grad_output_ptr = grad_output->ptr;
    grad_input_ptr = grad_input->ptr;
    // Without a bias, both bias descriptors and both bias pointers stay null and the operator gets
    // no bias at all.
    if (c.has_bias) {
      bias_desc = bias->desc;
      grad_bias_desc = grad_bias->desc;
      bias_ptr = bias->ptr;
      grad_bias_ptr = grad_bias->ptr;
    }
  }
  // The workspace stays null with size 0 unless a test sets it; the arguments follow the
  // operator's parameter order.
  ovraStatus_t run(ovraHandle_t handle) const {
    return ovraBiasActivationGluBackward(handle, act_desc, input_desc, input_ptr, grad_output_desc, grad_output_ptr,
                                         bias_desc, bias_ptr, workspace, workspace_size, grad_input_desc,
                                         grad_input_ptr, grad_bias_desc, grad_bias_ptr);
  }

  Activation act;
  std::unique_ptr<Tensor> input, grad_output, grad_input, bias, grad_bias;
  ovraActivationDescriptor_t act_desc = nullptr;
  ovraTensorDescriptor_t input_desc = nullptr, grad_output_desc = nullptr, grad_input_desc = nullptr;
  ovraTensorDescriptor_t bias_desc = nullptr, grad_bias_desc = nullptr;
  const void *input_ptr = nullptr, *grad_output_ptr = nullptr, *bias_ptr = nullptr;
  void *grad_input_ptr = nullptr, *grad_bias_ptr = nullptr, *workspace = nullptr;
  size_t workspace_size = 0;
};

struct Grads {
  std::vector<double> grad_input, grad_bias;
};

// First half activated, second half the gate (docs/kernels.md); grad_bias
// sums grad_input over the rows.
inline Grads reference(const std::vector<double>& x, const std::vector<double>* bias, const std::vector<double>& go,
                       size_t N, ovraActivationMode_t mode) {
  // go holds N values per row and x holds 2N, so the row count comes from go; 16 grad_output
  // values with N = 4 give 4 rows.
  const size_t rows = go.size() / N;
  Grads g;
  g.grad_input.assign(rows * 2 * N, 0.0);
  g.grad_bias.assign(2 * N, 0.0);
  for (size_t r = 0; r < rows; ++r) {
    for (size_t c = 0; c < N; ++c) {
      // Column c of the first half pairs with column N + c of the gate half, and each takes its
      // own bias entry; a null bias adds zero.
      const double a = x[r * 2 * N + c] + (bias ? (*bias)[c] : 0.0);
      const double b = x[r * 2 * N + N + c] + (bias ? (*bias)[N + c] : 0.0);
      const double d = go[r * N + c];
      double act, grad;
      if (mode == OVRA_ACTIVATION_SILU) {
        // SiLU is a·σ(a), whose derivative is σ + a·σ·(1 − σ), factored here as s·(1 + a·(1 − s)).
        const double s = 1.0 / (1.0 + std::exp(-a));
        act = a * s;
        grad = s * (1.0 + a * (1.0 - s));
      } else {
        // Every mode other than SILU takes the erf form of GELU: erfc(−a/√2)/2 is the normal CDF
        // Φ(a), and the derivative is Φ(a) + a·φ(a).
        const double cdf = 0.5 * std::erfc(-a / std::sqrt(2.0));
        act = a * cdf;
        grad = cdf + a * std::exp(-0.5 * a * a) / std::sqrt(2.0 * M_PI);
      }
      // The chain rule sends grad_output times the gate times the activation's slope to the
      // activated half, and grad_output times the activated value to the gate half.
      g.grad_input[r * 2 * N + c] = d * b * grad;
      g.grad_input[r * 2 * N + N + c] = d * act;
      // The bias is the same for every row, so its gradient is the column sum of grad_input over
      // all rows.
      g.grad_bias[c] += d * b * grad;
      g.grad_bias[N + c] += d * act;
    }
  }
  return g;
}

}  // namespace glu_backward_test

#endif  // TESTS_KERNELS_BIAS_ACTIVATION_GLU_BACKWARD_GLU_BACKWARD_TEST_UTIL_H_
