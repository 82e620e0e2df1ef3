// ovraRotaryEmbedding under switches read once per process: its two debug
// lines and its recorded cases of both layouts, each in a child process.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernels/rotary_embedding/rotary_test_util.h"
#include "support/child_process.h"

namespace {

using rotary_test::RotArgs;
using rotary_test::RotCall;
namespace gc = ovra_extra::gen_case;

// A valid sequence-first call: x1 is [seq 3, batch 2, heads 2, head_size 8]. The default dims {2,
// 3, 2, 8} are in batch-first order, so the sequence-first cases need their own dims.
RotCall seqFirst() {
  RotCall c;
  c.seq_first = true;
  c.dims = {3, 2, 2, 8};
  return c;
}

// The three calls produce the three lines the parent expects, in order: two launches and then one
// skip.
CHILD_TEST(RotaryEnvChild, DebugLines) {
  const training_test::DryHandle dry;
  const ovraHandle_t handle = dry.handle;
  ASSERT_EQ(RotArgs(RotCall{}).run(handle), OVRA_STATUS_SUCCESS);
  ASSERT_EQ(RotArgs(seqFirst()).run(handle), OVRA_STATUS_SUCCESS);
  RotCall e;
  // A zero batch and sequence make x1 zero-element, so the call returns success with the skip line
  // and no launch line.
  e.dims = {0, 0, 2, 8};
  ASSERT_EQ(RotArgs(e).run(handle), OVRA_STATUS_SUCCESS);
}

TEST(RotaryEnv, DebugLines) {
  // Both layouts log the same launch line with grid 4 x 8 x 1, so the first two expected lines are
  // equal.
  const std::string launch = "[Vlog]: [ovraRotaryEmbedding] Launch Kernel RotaryEmbeddingKernels<<<Block0, 4, 8, 1>>>";
  const std::vector<std::string> want = {launch, launch, "[Vlog]: ovraRotaryEmbedding skip zero element tensor."};
  const ovra_test::ChildResult r =
      ovra_test::runInChild("RotaryEnvChild.DebugLines", {{"OVRA_CPP_VMODULE", "rotary_embedding=5"}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(training_test::bodies(r.out), want) << r.out;
}

CHILD_TEST(RotaryEnvChild, RecordedCases) {
  const training_test::DryHandle dry;
  const ovraHandle_t handle = dry.handle;
  RotCall bs;
  bs.conj = true;
  bs.dtype = OVRA_DTYPE_HALF;
  ASSERT_EQ(RotArgs(bs).run(handle), OVRA_STATUS_SUCCESS);
  training_test::expectOneCase("rotary_embedding", __FILE__, "rotary_bs_first.prototxt");
  ASSERT_EQ(RotArgs(seqFirst()).run(handle), OVRA_STATUS_SUCCESS);
  training_test::expectOneCase("rotary_embedding", __FILE__, "rotary_seq_first.prototxt");
  // a is declared outside the lambda, which captures it by reference and runs it inside the
  // helper.
  RotArgs a(RotCall{});
  training_test::expectFailedLaunchRecorded([&] { return a.run(handle); }, "rotary_embedding");
}

TEST(RotaryEnv, RecordedCases) { training_test::expectRecordingChildPasses("RotaryEnvChild.RecordedCases"); }

}  // namespace
