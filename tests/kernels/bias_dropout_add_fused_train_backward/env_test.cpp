// ovraBiasDropoutAddFusedTrainBackward under switches read once per process:
// its three debug lines and its recorded case, each in a child process.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernels/bias_dropout_add_fused_train_backward/dropout_backward_test_util.h"
#include "support/child_process.h"

namespace {

using dropout_backward_test::BackArgs;
using dropout_backward_test::BackCall;
namespace gc = ovra_extra::gen_case;

// Runs inside the child, which has the parent's switches. The default call launches both kernels
// and gives the first two expected lines. The call with a zero-length middle axis gives the skip
// line instead of a launch.
CHILD_TEST(DropoutBackwardEnvChild, DebugLines) {
  const training_test::DryHandle dry;
  const ovraHandle_t handle = dry.handle;
  ASSERT_EQ(BackArgs(handle, BackCall{}).run(handle), OVRA_STATUS_SUCCESS);
  BackCall e;
  e.dims = {2, 0, 8};
  ASSERT_EQ(BackArgs(handle, e).run(handle), OVRA_STATUS_SUCCESS);
}

TEST(DropoutBackwardEnv, DebugLines) {
  // Both launches report the same grid of 4 by 8 by 1. The third line comes only from the second
  // call with the empty dimension.
  const std::vector<std::string> want = {
      "[Vlog]: Launch Kernel QDXBlockKernelDropoutAddFusedTrainBackward<<<Block, 4, 8, 1>>>",
      "[Vlog]: Launch Kernel QDXBlockKernelBiasTrainBackward<<<Block, 4, 8, 1>>>",
      "[Vlog]: ovraBiasDropoutAddFusedTrainBackward skips zero element tensor.",
  };
  const ovra_test::ChildResult r = ovra_test::runInChild(
      "DropoutBackwardEnvChild.DebugLines", {{"OVRA_CPP_VMODULE", "bias_dropout_add_fused_train_backward=5"}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(training_test::bodies(r.out), want) << r.out;
}

CHILD_TEST(DropoutBackwardEnvChild, RecordedCases) {
  const training_test::DryHandle dry;
  const ovraHandle_t handle = dry.handle;
  {
    BackCall c;
    c.dtype = OVRA_DTYPE_BFLOAT16;
    c.p = 0.125f;
    ASSERT_EQ(BackArgs(handle, c).run(handle), OVRA_STATUS_SUCCESS);
    training_test::expectOneCase("bias_dropout_add_fused_train_backward", __FILE__, "dropout_backward_bias.prototxt");
  }
  {
    BackCall c;
    c.has_bias = false;
    c.mask_dtype = OVRA_DTYPE_BOOL;
    ASSERT_EQ(BackArgs(handle, c).run(handle), OVRA_STATUS_SUCCESS);
    training_test::expectOneCase("bias_dropout_add_fused_train_backward", __FILE__,
                                 "dropout_backward_no_bias.prototxt");
  }
  // The default call, with a bias gradient and a queried workspace, is reused both for the failed
  // launch and for the refused call.
  BackArgs a(handle, BackCall{});
  training_test::expectFailedLaunchRecorded([&] { return a.run(handle); }, "bias_dropout_add_fused_train_backward");
  a.workspace_size = 0;  // refused before the record
  // A non-null workspace with size 0 is refused as BAD_PARAM.
  EXPECT_EQ(a.run(handle), OVRA_STATUS_BAD_PARAM);
  EXPECT_EQ(ovra_test::listFiles("gen_case/bias_dropout_add_fused_train_backward").size(), 2u);
}

TEST(DropoutBackwardEnv, RecordedCases) {
  training_test::expectRecordingChildPasses("DropoutBackwardEnvChild.RecordedCases");
}

}  // namespace
