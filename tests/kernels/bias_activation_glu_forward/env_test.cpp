// ovraBiasActivationGluForward with test-case recording switched on through
// the environment (a fresh process): recorded cases against golden files,
// nothing recorded by failing or empty calls, and the nesting level closed
// after a failed launch.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernels/bias_activation_glu_forward/glu_forward_test_util.h"
#include "support/child_process.h"

namespace {

using glu_forward_test::GluArgs;
using glu_forward_test::GluCall;
namespace gc = ovra_extra::gen_case;

const std::string kFolder = "gen_case/bias_activation_glu_forward";

CHILD_TEST(GluForwardEnvChild, RecordedCases) {
  const training_test::DryHandle dry;
  const ovraHandle_t handle = dry.handle;
  {
    GluCall c;
    c.dtype = OVRA_DTYPE_HALF;
    c.in_dims = {2, 3, 8};
    c.prefer = OVRA_ACTIVATION_FAST;
    GluArgs a(c);
    ASSERT_EQ(a.run(handle), OVRA_STATUS_SUCCESS);
    training_test::expectOneCase("bias_activation_glu_forward", __FILE__, "glu_forward_half_bias.prototxt");
  }
  {
    // Float SILU at FAST is recorded with the preference it runs with.
    GluCall c;
    c.mode = OVRA_ACTIVATION_SILU;
    c.prefer = OVRA_ACTIVATION_FAST;
    c.has_bias = false;
    GluArgs a(c);
    ASSERT_EQ(a.run(handle), OVRA_STATUS_SUCCESS);
    training_test::expectOneCase("bias_activation_glu_forward", __FILE__, "glu_forward_silu.prototxt");
  }
  {
    GluArgs a(GluCall{});
    a.output_ptr = nullptr;
    EXPECT_EQ(a.run(handle), OVRA_STATUS_BAD_PARAM);
    EXPECT_EQ(gc::detail::threadOpenLevels(), 0);
    GluCall e;
    e.in_dims = {0, 6};
    GluArgs empty(e);
    EXPECT_EQ(empty.run(handle), OVRA_STATUS_SUCCESS);
    EXPECT_TRUE(ovra_test::listFiles(kFolder).empty());
  }
  GluArgs a(GluCall{});
  training_test::expectFailedLaunchRecorded([&] { return a.run(handle); }, "bias_activation_glu_forward");
}

TEST(GluForwardEnv, RecordedCases) { training_test::expectRecordingChildPasses("GluForwardEnvChild.RecordedCases"); }

}  // namespace
