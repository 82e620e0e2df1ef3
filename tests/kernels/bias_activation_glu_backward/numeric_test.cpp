// What the emulated backward GLU kernels compute, against the
// double-precision reference of docs/kernels.md: every data type and
// activation, with and without bias; the bias-only launch; the forward and
// backward kernels agreeing on the activated half; short buffers refused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernels/bias_activation_glu_backward/glu_backward_test_util.h"

namespace {

using glu_backward_test::BwdArgs;
using glu_backward_test::BwdCall;
using training_test::diff1;
using training_test::diff2;
using training_test::tolerance;

class GluBackwardNumeric : public training_test::TrainingTest {};

TEST_F(GluBackwardNumeric, MatchesReference) {
  uint32_t seed = 11;
  for (ovraDataType_t dtype : {OVRA_DTYPE_FLOAT, OVRA_DTYPE_HALF, OVRA_DTYPE_BFLOAT16}) {
    for (ovraActivationMode_t mode : {OVRA_ACTIVATION_GELU, OVRA_ACTIVATION_SILU}) {
      for (bool bias : {true, false}) {
        SCOPED_TRACE(std::string(getNameOfDataType(dtype)) + " mode " + std::to_string(mode) + (bias ? " bias" : ""));
        BwdCall c;
        c.dtype = dtype;
        c.mode = mode;
        c.has_bias = bias;
        c.in_dims = {3, 9, 2 * 150};  // 150 pairs: several column chunks
        BwdArgs a(c);
        const std::vector<double> x = a.input->fillUniform(seed++, -5.0, 5.0);
        const std::vector<double> go = a.grad_output->fillUniform(seed++, -2.0, 2.0);
        const std::vector<double> b = a.bias->fillUniform(seed++, -1.0, 1.0);
        ASSERT_EQ(a.run(handle), OVRA_STATUS_SUCCESS);
        ASSERT_EQ(sync(), vuskSuccess);
        const glu_backward_test::Grads want = glu_backward_test::reference(x, bias ? &b : nullptr, go, 150, mode);
        const std::vector<double> gi = a.grad_input->download();
        EXPECT_LE(diff1(gi, want.grad_input), tolerance(dtype));
        EXPECT_LE(diff2(gi, want.grad_input), tolerance(dtype));
        if (bias) {
          const std::vector<double> gb = a.grad_bias->download();
          EXPECT_LE(diff1(gb, want.grad_bias), tolerance(dtype));
          EXPECT_LE(diff2(gb, want.grad_bias), tolerance(dtype));
        }
      }
    }
  }
}

// The bias gradient of many rows is summed without float drift, and its
// bits do not depend on how the work was divided.
TEST_F(GluBackwardNumeric, ManyRowsBiasGradient) {
  BwdCall c;
  c.in_dims = {20000, 2 * 3};
  BwdArgs a(c);
  const std::vector<double> x = a.input->fillUniform(5, -3.0, 3.0);
  const std::vector<double> go = a.grad_output->fillUniform(6, -1.0, 1.0);
  const std::vector<double> b = a.bias->fillUniform(7, -1.0, 1.0);
  ASSERT_EQ(a.run(handle), OVRA_STATUS_SUCCESS);
  ASSERT_EQ(sync(), vuskSuccess);
  const glu_backward_test::Grads want = glu_backward_test::reference(x, &b, go, 3, OVRA_ACTIVATION_GELU);
  const std::vector<double> first = a.grad_bias->download();
  for (size_t j = 0; j < first.size(); ++j) EXPECT_NEAR(first[j], want.grad_bias[j], 1e-6 * 20000) << j;
  ASSERT_TRUE(emu::setClusterLimit(0, 3));
  ASSERT_EQ(a.run(handle), OVRA_STATUS_SUCCESS);
  ASSERT_EQ(sync(), vuskSuccess);
  EXPECT_EQ(a.grad_bias->download(), first);
}

// No rows with a bias: the bias gradient is the sum over no rows.
TEST_F(GluBackwardNumeric, BiasOnlyWritesZeros) {
  BwdCall c;
  c.in_dims = {0, 8};
  BwdArgs a(c);
  a.grad_bias->upload(std::vector<double>(8, 3.0));
  a.input_ptr = a.grad_output_ptr = nullptr;
  a.grad_input_ptr = nullptr;
  ASSERT_EQ(a.run(handle), OVRA_STATUS_SUCCESS);
  ASSERT_EQ(sync(), vuskSuccess);
  EXPECT_EQ(a.grad_bias->download(), std::vector<double>(8, 0.0));
}

// The backward differentiates the forward: a central difference of the
// forward output through ovraBiasActivationGluForward matches grad_input.
TEST_F(GluBackwardNumeric, AgreesWithTheForwardOperator) {
  const int rows = 2, N = 3;
  training_test::Activation act(OVRA_ACTIVATION_GELU, OVRA_ACTIVATION_HIGH_PRECISION);
  training_test::Tensor in(OVRA_DTYPE_FLOAT, {rows, 2 * N}), out(OVRA_DTYPE_FLOAT, {rows, N});
  std::vector<double> x = in.fillUniform(9, -2.0, 2.0);
  const auto forwardSum = [&](const std::vector<double>& v) {  // sum of all outputs (grad_output = 1)
    in.upload(v);
    EXPECT_EQ(ovraBiasActivationGluForward(handle, act.desc, in.desc, in.ptr, nullptr, nullptr, out.desc, out.ptr),
              OVRA_STATUS_SUCCESS);
    EXPECT_EQ(sync(), vuskSuccess);
    double s = 0;
    for (double o : out.download()) s += o;
    return s;
  };
  BwdCall c;
  c.in_dims = {rows, 2 * N};
  c.has_bias = false;
  BwdArgs a(c);
  a.input->upload(x);
  a.grad_output->upload(std::vector<double>(rows * N, 1.0));
  ASSERT_EQ(a.run(handle), OVRA_STATUS_SUCCESS);
  ASSERT_EQ(sync(), vuskSuccess);
  const std::vector<double> gi = a.grad_input->download();
  for (size_t i = 0; i < x.size(); ++i) {
    const double h = 1.0 / 64;
    std::vector<double> up = x, down = x;
    up[i] += h;
    down[i] -= h;
    EXPECT_NEAR((forwardSum(up) - forwardSum(down)) / (2 * h), gi[i], 2e-3) << i;
  }
}

// A grad_input buffer shorter than the tensor: the kernel refuses and writes
// nothing; the queue reports the failure.
TEST_F(GluBackwardNumeric, KernelRefusesShortBuffer) {
  BwdArgs a(BwdCall{});
  a.input->fillUniform(1, -1.0, 1.0);
  training_test::Tensor small(OVRA_DTYPE_FLOAT, {2, 8});
  small.upload(std::vector<double>(16, 4.0));
  a.grad_input_ptr = small.ptr;
  a.grad_bias->upload(std::vector<double>(8, 4.0));
  ASSERT_EQ(a.run(handle), OVRA_STATUS_SUCCESS);
  EXPECT_NE(sync(), vuskSuccess);
  EXPECT_EQ(small.download(), std::vector<double>(16, 4.0));
  EXPECT_EQ(a.grad_bias->download(), std::vector<double>(8, 4.0));
}

}  // namespace
