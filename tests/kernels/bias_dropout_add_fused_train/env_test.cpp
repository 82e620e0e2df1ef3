// ovraBiasDropoutAddFusedTrain under switches read once per process: its two
// debug lines and its recorded case, each in a child process.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernels/bias_dropout_add_fused_train/dropout_test_util.h"
#include "support/child_process.h"

namespace {

using dropout_test::DropArgs;
using dropout_test::DropCall;
namespace gc = ovra_extra::gen_case;

// The child makes two calls under the debug level the parent sets. The default call logs its
// launch line. A call with seq_len 0 logs the skip line in place of a launch.
CHILD_TEST(DropoutEnvChild, DebugLines) {
  const training_test::DryHandle dry;
  const ovraHandle_t handle = dry.handle;
  DropArgs a(DropCall{});
  ASSERT_EQ(a.run(handle), OVRA_STATUS_SUCCESS);
  DropCall e;
  // A zero sequence length gives zero elements, so the call succeeds without launching anything.
  e.dims = {0, 3, 8};
  ASSERT_EQ(DropArgs(e).run(handle), OVRA_STATUS_SUCCESS);
}

TEST(DropoutEnv, DebugLines) {
  const std::vector<std::string> want = {
      "[Vlog]: Launch Kernel QDXBlockKernelBiasDropoutAddFusedTrainPhilox<<<Block, 1, 32, 1>>>",
      "[Vlog]: ovraBiasDropoutAddFusedTrain skips zero element tensor.",
  };
  // The verbosity switch is only read once per process, so a fresh child gets it through its
  // environment. A nonzero exit code means an assertion failed inside the child.
  const ovra_test::ChildResult r =
      ovra_test::runInChild("DropoutEnvChild.DebugLines", {{"OVRA_CPP_VMODULE", "bias_dropout_add_fused_train=5"}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Both lines must appear, in call order, and nothing else may.
  EXPECT_EQ(training_test::bodies(r.out), want) << r.out;
}

CHILD_TEST(DropoutEnvChild, RecordedCases) {
  const training_test::DryHandle dry;
  const ovraHandle_t handle = dry.handle;
  {
    // The seed goes to "seed1"; the offset is recorded as read.
    DropCall c;
    c.dtype = OVRA_DTYPE_HALF;
    c.p = 0.1f;
    // The seed has bits in both 32-bit halves, so both key words are nonzero: low 5, high 1.
    c.seed = (uint64_t{1} << 32) + 5;
    c.offset = 10;
    c.mask_dtype = OVRA_DTYPE_BOOL;
    DropArgs a(c);
    ASSERT_EQ(a.run(handle), OVRA_STATUS_SUCCESS);
    training_test::expectOneCase("bias_dropout_add_fused_train", __FILE__, "dropout_half_bias.prototxt");
  }
  {
    DropCall c;
    c.has_bias = false;
    DropArgs a(c);
    ASSERT_EQ(a.run(handle), OVRA_STATUS_SUCCESS);
    training_test::expectOneCase("bias_dropout_add_fused_train", __FILE__, "dropout_no_bias.prototxt");
  }
  DropArgs a(DropCall{});
  a.mask_ptr = nullptr;
  EXPECT_EQ(a.run(handle), OVRA_STATUS_BAD_PARAM);  // records nothing
  // Restoring mask_ptr makes the arguments valid again, so the next call passes its checks and
  // reaches the launch.
  a.mask_ptr = a.mask->ptr;
  training_test::expectFailedLaunchRecorded([&] { return a.run(handle); }, "bias_dropout_add_fused_train");
}

// The parent only starts the recording child and requires it to pass.
TEST(DropoutEnv, RecordedCases) { training_test::expectRecordingChildPasses("DropoutEnvChild.RecordedCases"); }

}  // namespace
