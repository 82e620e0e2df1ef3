/*
 * Turns a GluCall description into one ovraBiasActivationGluForward call and computes the
 * double-precision result it should match. GluArgs makes and owns the input, output and bias
 * tensors and the activation descriptor, then copies their descriptors and pointers into plain
 * fields. Tests overwrite those fields before run(), which passes only the fields, so a replaced
 * field takes effect while the tensors keep their buffers alive. reference() applies the GLU rule
 * row by row to values a test uploaded, for comparison with the downloaded output.
 */
#ifndef TESTS_KERNELS_BIAS_ACTIVATION_GLU_FORWARD_GLU_FORWARD_TEST_UTIL_H_
#define TESTS_KERNELS_BIAS_ACTIVATION_GLU_FORWARD_GLU_FORWARD_TEST_UTIL_H_
// One ovraBiasActivationGluForward call from a plain description, with its
// tensors on the device, and the double-precision reference written from
// docs/kernels.md.
#include <cmath>
#include <memory>
#include <vector>

#include "kernels/bias_activation_glu_forward/training_test_util.h"

namespace glu_forward_test {

using training_test::Activation;
using training_test::Tensor;

// A valid call: FLOAT input [4, 6] with a bias, GELU at HIGH_PRECISION.
struct GluCall {
  // The defaults form a call that passes every check, so a test changes only the one thing it
  // probes.
  ovraDataType_t dtype = OVRA_DTYPE_FLOAT;
  std::vector<int> in_dims = {4, 6};
  bool has_bias = true;
  ovraActivationMode_t mode = OVRA_ACTIVATION_GELU;
  ovraActivationPreference_t prefer = OVRA_ACTIVATION_HIGH_PRECISION;
};

// Tensors and arguments of one call; tests replace fields before run().
struct GluArgs {
  explicit GluArgs(const GluCall& c) : act(c.mode, c.prefer) {
    std::vector<int> out_dims = c.in_dims;
    // Integer halving of the last dimension: in_dims {4, 7} gives an output of {4, 3}, which the
    // function then refuses.
    out_dims.back() /= 2;
    input = std::make_unique<Tensor>(c.dtype, c.in_dims);
    output = std::make_unique<Tensor>(c.dtype, out_dims);
    // The bias tensor is made even without has_bias, so numeric tests can always fill it; only
    // bias_desc and bias_ptr stay null in that case.
    bias = std::make_unique<Tensor>(c.dtype, std::vector<int>{c.in_dims.back()});
    input_desc = input->desc;
    output_desc = output->desc;
    input_ptr = input->ptr;
    output_ptr = output->ptr;
    if (c.has_bias) {
      bias_desc = bias->desc;
      bias_ptr = bias->ptr;
    }
    // act is declared before the other fields, so it is built in the initializer list before this
    // copy reads its descriptor.
    act_desc = act.desc;
  }
  // Arguments go in the function's order: handle, activation, input, bias, output, each descriptor
  // followed by its data.
  ovraStatus_t run(ovraHandle_t handle) const {
    return ovraBiasActivationGluForward(handle, act_desc, input_desc, input_ptr, bias_desc, bias_ptr, output_desc,
                                        output_ptr);
  }

  Activation act;
  std::unique_ptr<Tensor> input, output, bias;
  ovraActivationDescriptor_t act_desc = nullptr;
  ovraTensorDescriptor_t input_desc = nullptr, output_desc = nullptr, bias_desc = nullptr;
  const void* input_ptr = nullptr;
  const void* bias_ptr = nullptr;
  void* output_ptr = nullptr;
};

inline double geluErf(double x) { return 0.5 * x * std::erfc(-x / std::sqrt(2.0)); }
inline double geluTanh(double x) {
  return 0.5 * x * (1.0 + std::tanh(std::sqrt(2.0 / M_PI) * (x + 0.044715 * x * x * x)));
}
inline double silu(double x) { return x / (1.0 + std::exp(-x)); }

// act(first half + bias) * (second half + bias) for every row of 2d values.
inline std::vector<double> reference(const std::vector<double>& x, const std::vector<double>* bias, size_t d,
                                     ovraActivationMode_t mode, ovraActivationPreference_t prefer) {
  // Each row holds 2d values, for example {3, 7, 90} with d = 45 gives 1890 / 90 = 21 rows.
  const size_t rows = x.size() / (2 * d);
  std::vector<double> out(rows * d);
  for (size_t k = 0; k < rows; ++k) {
    for (size_t j = 0; j < d; ++j) {
      // The first d bias entries shift the activated half and the last d shift the gate half.
      const double a = x[k * 2 * d + j] + (bias ? (*bias)[j] : 0.0);
      const double b = x[k * 2 * d + d + j] + (bias ? (*bias)[d + j] : 0.0);
      // SILU ignores the preference; GELU uses the erf form at HIGH_PRECISION and the tanh
      // approximation otherwise.
      const double act = mode == OVRA_ACTIVATION_SILU               ? silu(a)
                         : prefer == OVRA_ACTIVATION_HIGH_PRECISION ? geluErf(a)
                                                                    : geluTanh(a);
      out[k * d + j] = act * b;
    }
  }
  return out;
}

}  // namespace glu_forward_test

#endif  // TESTS_KERNELS_BIAS_ACTIVATION_GLU_FORWARD_GLU_FORWARD_TEST_UTIL_H_
