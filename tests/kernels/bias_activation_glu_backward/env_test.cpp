// ovraBiasActivationGluBackward under switches read once per process: its
// debug lines (OVRA_MIN_VLOG_LEVEL, OVRA_CPP_VMODULE) and its recorded cases
// (OVRA_GEN_CASE), each in a child process.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernels/bias_activation_glu_backward/glu_backward_test_util.h"
#include "support/child_process.h"

namespace {

using glu_backward_test::BwdArgs;
using glu_backward_test::BwdCall;
namespace gc = ovra_extra::gen_case;

// One call with a bias on the default device, then an empty one.
CHILD_TEST(GluBackwardEnvChild, DebugLines) {
  const training_test::DryHandle dry;
  const ovraHandle_t handle = dry.handle;
  BwdCall c;
  c.dtype = OVRA_DTYPE_HALF;
  // 20 columns make N = 10 pairs over M = 3 rows, matching the "M: 3, N: 10" and "dims[1]: 10"
  // lines expected below.
  c.in_dims = {3, 20};
  BwdArgs a(c);
  ASSERT_EQ(a.run(handle), OVRA_STATUS_SUCCESS);
  BwdCall e;
  e.in_dims = {0, 20};
  // A zero-row call that keeps its bias still launches to zero the bias gradient, so the bias is
  // dropped here to reach the skip path.
  e.has_bias = false;
  BwdArgs empty(e);
  ASSERT_EQ(empty.run(handle), OVRA_STATUS_SUCCESS);
}

TEST(GluBackwardEnv, DebugLines) {
  // The first call's five descriptor lines carry its HALF type; the empty call keeps the default
  // type, shows no bias descriptors, and ends at the skip line with no launch.
  const std::vector<std::string> want = {
      "[Vlog]: [ovraBiasActivationGluBackward] input_desc: dim: 2, dims[1]: 20, dtype: 1, layout: 4",
      "[Vlog]: [ovraBiasActivationGluBackward] grad_output_desc: dim: 2, dims[1]: 10, dtype: 1, layout: 4",
      "[Vlog]: [ovraBiasActivationGluBackward] grad_input_desc: dim: 2, dims[1]: 20, dtype: 1, layout: 4",
      "[Vlog]: [ovraBiasActivationGluBackward] bias_desc: dim: 1, dims[0]: 20, dtype: 1, layout: 4",
      "[Vlog]: [ovraBiasActivationGluBackward] grad_bias_desc: dim: 1, dims[0]: 20, dtype: 1, layout: 4",
      "[Vlog]: activation mode: 8, prefer: 1, approximate: 0",
      "[Vlog]: M: 3, N: 10, has_bias: 1",
      "[Vlog]: host lram_size: 655360, sram_size: 4063232, n_per_cluster: 2, n_per_core: 1",
      "[Vlog]: m_block_size: 3, n_block_size: 1, m_block_num: 1, n_block_num: 1",
      "[Vlog]: lram_pingpong_offset: 1024, sram_pingpong_offset: 4608, input_dtype_width: 2",
      "[Vlog]: Launch Kernel QDXUnion1KernelBiasActivationGluBackward <<<Union1, 4, 8, 1>>>",
      "[Vlog]: [ovraBiasActivationGluBackward] input_desc: dim: 2, dims[1]: 20, dtype: 2, layout: 4",
      "[Vlog]: [ovraBiasActivationGluBackward] grad_output_desc: dim: 2, dims[1]: 10, dtype: 2, layout: 4",
      "[Vlog]: [ovraBiasActivationGluBackward] grad_input_desc: dim: 2, dims[1]: 20, dtype: 2, layout: 4",
      "[Vlog]: activation mode: 8, prefer: 1, approximate: 0",
      "[Vlog]: skip zero element.",
  };
  // Both settings should turn on the same lines: a global level of 5, or level 5 for this
  // operator's module only.
  for (const auto& env : std::vector<std::vector<std::pair<std::string, std::string>>>{
           {{"OVRA_MIN_VLOG_LEVEL", "5"}}, {{"OVRA_CPP_VMODULE", "bias_activation_glu_backward=5"}}}) {
    // The switches are read only once per process, so each setting needs its own child process.
    const ovra_test::ChildResult r = ovra_test::runInChild("GluBackwardEnvChild.DebugLines", env);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(training_test::bodies(r.out), want) << r.out;
  }
  // A module filter naming only the forward operator must leave the backward operator silent.
  const ovra_test::ChildResult other =
      ovra_test::runInChild("GluBackwardEnvChild.DebugLines", {{"OVRA_CPP_VMODULE", "bias_activation_glu_forward=5"}});
  ASSERT_EQ(other.exit_code, 0) << other.err;
  EXPECT_EQ(other.out, "");
}

CHILD_TEST(GluBackwardEnvChild, RecordedCases) {
  const training_test::DryHandle dry;
  const ovraHandle_t handle = dry.handle;
  {
    // The default call (FLOAT, bias, GELU) should produce exactly one recorded case, the
    // GELU-with-bias file.
    BwdArgs a(BwdCall{});
    ASSERT_EQ(a.run(handle), OVRA_STATUS_SUCCESS);
    training_test::expectOneCase("bias_activation_glu_backward", __FILE__, "glu_backward_gelu_bias.prototxt");
  }
  {
    // SILU records no "approximate".
    BwdCall c;
    c.mode = OVRA_ACTIVATION_SILU;
    c.approximate = true;
    // SILU without a bias should produce the plain SILU case file.
    c.has_bias = false;
    c.dtype = OVRA_DTYPE_BFLOAT16;
    BwdArgs a(c);
    ASSERT_EQ(a.run(handle), OVRA_STATUS_SUCCESS);
    training_test::expectOneCase("bias_activation_glu_backward", __FILE__, "glu_backward_silu.prototxt");
  }
  {
    // Failing and empty calls record nothing and leave no level open.
    BwdArgs a(BwdCall{});
    // A null grad_input pointer fails with BAD_PARAM before anything is recorded.
    a.grad_input_ptr = nullptr;
    EXPECT_EQ(a.run(handle), OVRA_STATUS_BAD_PARAM);
    BwdCall e;
    e.in_dims = {0, 8};
    e.has_bias = false;
    EXPECT_EQ(BwdArgs(e).run(handle), OVRA_STATUS_SUCCESS);
    // Neither the failure nor the skipped call may leave a recording level open on this thread.
    EXPECT_EQ(gc::detail::threadOpenLevels(), 0);
    // So far only the two successful calls above ran, and their files are checked as they come;
    // this block's two calls must add none.
    EXPECT_TRUE(ovra_test::listFiles("gen_case/bias_activation_glu_backward").empty());
  }
  BwdArgs a(BwdCall{});
  // A launch that fails still has to leave a recorded case for this operator.
  training_test::expectFailedLaunchRecorded([&] { return a.run(handle); }, "bias_activation_glu_backward");
}

// The parent test only starts the recording child and checks that it passes.
TEST(GluBackwardEnv, RecordedCases) { training_test::expectRecordingChildPasses("GluBackwardEnvChild.RecordedCases"); }

}  // namespace
