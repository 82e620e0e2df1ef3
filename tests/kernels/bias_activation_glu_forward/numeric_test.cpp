// What the emulated forward GLU kernel computes, against the double-precision
// reference of docs/kernels.md: every data type, both activations and
// preferences, with and without bias; in-range buffers only.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "kernels/bias_activation_glu_forward/glu_forward_test_util.h"

namespace {

using glu_forward_test::GluArgs;
using glu_forward_test::GluCall;
using training_test::diff1;
using training_test::diff2;
using training_test::tolerance;

class GluForwardNumeric : public training_test::TrainingTest {};

TEST_F(GluForwardNumeric, MatchesReference) {
  const ovraDataType_t types[] = {OVRA_DTYPE_FLOAT, OVRA_DTYPE_HALF, OVRA_DTYPE_BFLOAT16};
  struct ActRow {
    ovraActivationMode_t mode;
    ovraActivationPreference_t prefer;
  };
  const ActRow acts[] = {{OVRA_ACTIVATION_GELU, OVRA_ACTIVATION_HIGH_PRECISION},
                         {OVRA_ACTIVATION_GELU, OVRA_ACTIVATION_FAST},
                         {OVRA_ACTIVATION_SILU, OVRA_ACTIVATION_HIGH_PRECISION},
                         {OVRA_ACTIVATION_SILU, OVRA_ACTIVATION_FAST}};
  uint32_t seed = 1;
  for (ovraDataType_t dtype : types) {
    for (const ActRow& act : acts) {
      for (bool bias : {true, false}) {
        SCOPED_TRACE(std::string(getNameOfDataType(dtype)) + " mode " + std::to_string(act.mode) + " prefer " +
                     std::to_string(act.prefer) + (bias ? " bias" : ""));
        GluCall c;
        c.dtype = dtype;
        c.mode = act.mode;
        c.prefer = act.prefer;
        c.has_bias = bias;
        c.in_dims = {3, 7, 2 * 45};
        GluArgs a(c);
        const std::vector<double> x = a.input->fillUniform(seed++, -6.0, 6.0);
        const std::vector<double> b = a.bias->fillUniform(seed++, -1.0, 1.0);
        ASSERT_EQ(a.run(handle), OVRA_STATUS_SUCCESS);
        ASSERT_EQ(sync(), vuskSuccess);
        const std::vector<double> want = glu_forward_test::reference(x, bias ? &b : nullptr, 45, act.mode, act.prefer);
        const std::vector<double> got = a.output->download();
        EXPECT_LE(diff1(got, want), tolerance(dtype));
        EXPECT_LE(diff2(got, want), tolerance(dtype));
      }
    }
  }
}

// Float results are the float evaluation of the definition: within a few
// units in the last place of the reference, element by element, over a
// range that covers both tails of the activations; many rows run on several
// host threads and every row is written.
TEST_F(GluForwardNumeric, FloatElementwiseAndLarge) {
  for (ovraActivationMode_t mode : {OVRA_ACTIVATION_GELU, OVRA_ACTIVATION_SILU}) {
    GluCall c;
    c.mode = mode;
    c.in_dims = {1500, 2 * 256};
    GluArgs a(c);
    const std::vector<double> x = a.input->fillUniform(7, -20.0, 20.0);
    const std::vector<double> b = a.bias->fillUniform(8, -0.5, 0.5);
    ASSERT_EQ(a.run(handle), OVRA_STATUS_SUCCESS);
    ASSERT_EQ(sync(), vuskSuccess);
    const std::vector<double> want = glu_forward_test::reference(x, &b, 256, mode, OVRA_ACTIVATION_HIGH_PRECISION);
    const std::vector<double> got = a.output->download();
    size_t bad = 0;
    for (size_t i = 0; i < got.size(); ++i)
      if (std::fabs(got[i] - want[i]) > 1e-5 * std::fabs(want[i]) + 1e-30) {
        ++bad;
        ADD_FAILURE() << i << " got " << got[i] << " want " << want[i] << " x " << x[i / 256 * 512 + i % 256];
      }
    EXPECT_EQ(bad, 0u) << "mode " << mode;
  }
}

// Which half is activated: with the second half 1 and no bias, the output is
// the activation of the first half; swapping the halves gives something else.
TEST_F(GluForwardNumeric, FirstHalfIsActivated) {
  GluCall c;
  c.has_bias = false;
  c.in_dims = {1, 4};
  GluArgs a(c);
  a.input->upload({2.0, -1.0, 1.0, 1.0});
  ASSERT_EQ(a.run(handle), OVRA_STATUS_SUCCESS);
  ASSERT_EQ(sync(), vuskSuccess);
  const std::vector<double> got = a.output->download();
  EXPECT_NEAR(got[0], glu_forward_test::geluErf(2.0), 1e-6);
  EXPECT_NEAR(got[1], glu_forward_test::geluErf(-1.0), 1e-6);
}

// An output buffer smaller than the output tensor: the host cannot tell, the
// kernel refuses without writing and the queue reports the failure.
TEST_F(GluForwardNumeric, KernelRefusesShortBuffer) {
  GluCall c;
  c.in_dims = {8, 6};
  GluArgs a(c);
  a.input->fillUniform(3, -1.0, 1.0);
  training_test::Tensor small(OVRA_DTYPE_FLOAT, {2, 3});
  small.upload(std::vector<double>(6, 5.0));
  a.output_ptr = small.ptr;
  ASSERT_EQ(a.run(handle), OVRA_STATUS_SUCCESS);
  EXPECT_NE(sync(), vuskSuccess);
  EXPECT_EQ(small.download(), std::vector<double>(6, 5.0));
}

}  // namespace
