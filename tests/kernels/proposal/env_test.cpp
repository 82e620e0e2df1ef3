// Environment cases of the proposal operators, each in a fresh process: the
// verbose lines (by level and by source file) and the recorded test cases
// against golden files.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernels/proposal/proposal_call.h"
#include "support/child_process.h"

namespace {

using proposal_test::FpnCall;
using proposal_test::FpnParams;
using proposal_test::ProposalCall;
using proposal_test::ProposalParams;

// A single-level call with block tasks, one with union tasks, one pyramid
// call, and one refused call of each operator, on QDX590 (8 clusters of 4 cores).
CHILD_TEST(ProposalEnvChild, VerboseLines) {
  emu::setDryMode(true);
  ovraHandle_t handle = nullptr;
  ASSERT_EQ(ovraCreate(&handle), OVRA_STATUS_SUCCESS);
  {
    ASSERT_TRUE(emu::setJobLimit(0, 1));
    ProposalParams p;
    p.batch_size = 3;
    ProposalCall c(handle, p);
    ASSERT_EQ(c.run(), OVRA_STATUS_SUCCESS);
    ASSERT_TRUE(emu::setJobLimit(0, 8));
    ProposalCall u(handle, ProposalParams());
    ASSERT_EQ(u.run(), OVRA_STATUS_SUCCESS);
    u.scores_ptr = nullptr;
    ASSERT_EQ(u.run(), OVRA_STATUS_BAD_PARAM);
  }
  {
    FpnCall c(handle, FpnParams());
    ASSERT_EQ(c.run(), OVRA_STATUS_SUCCESS);
    c.p.nms_thresh = 2;
    c.apply();
    ASSERT_EQ(c.run(), OVRA_STATUS_BAD_PARAM);
  }
  ovraDestroy(handle);
}

const std::vector<std::string> kSingle = {
    "[Vlog]: batch_size: 3",
    "[Vlog]: height * width * anchor_num: 60",
    "[Vlog]: nms_num: 8",
    "[Vlog]: top_thresh: 20",
    "[Vlog]: [ovraProposal]: QDXKernelProposalBlock<<<1, 3, 1>>>",
    "[Vlog]: batch_size: 2",
    "[Vlog]: height * width * anchor_num: 60",
    "[Vlog]: nms_num: 8",
    "[Vlog]: top_thresh: 20",
    "[Vlog]: [ovraProposal]: QDXKernelProposal<<<4, 2, 1>>>",
    "[Error]: [ovraProposal] check failed: scores != NULL. ",
};
const std::vector<std::string> kPyramid = {
    "[Vlog]: level: 3",
    "[Vlog]: batch_num: 2",
    "[Vlog]: level: 3",
    "[Error]: ovraProposalFpn check failed: nms_thresh > 0 && nms_thresh < 1. ",
};

std::vector<std::string> join(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::vector<std::string> errorsOnly() {
  return {kSingle.back(), kPyramid.back()};
}

TEST(ProposalEnv, VerboseLines) {
  struct Row {
    std::string name, value;
    std::vector<std::string> want;
  };
  const Row rows[] = {
      {"OVRA_MIN_VLOG_LEVEL", "5", join(kSingle, kPyramid)},
      {"OVRA_MIN_VLOG_LEVEL", "4", errorsOnly()},
      {"OVRA_CPP_VMODULE", "proposal=5", join(kSingle, kPyramid)},
      {"OVRA_CPP_VMODULE", "proposal=4,siamrpn_post=5", errorsOnly()},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name + "=" + row.value);
    const ovra_test::ChildResult r = ovra_test::runInChild("ProposalEnvChild.VerboseLines", {{row.name, row.value}});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(ovra_test::logBodies(r.out), row.want) << r.out;
  }
}

// Recording on through the environment: one case per successful call,
// nothing for refused ones.
CHILD_TEST(ProposalEnvChild, RecordedCases) {
  emu::setDryMode(true);
  ovraHandle_t handle = nullptr;
  ASSERT_EQ(ovraCreate(&handle), OVRA_STATUS_SUCCESS);
  const std::string golden = __FILE__;
  {
    // Float fields recorded as integers are truncated toward zero.
    ProposalParams p;
    p.dtype = OVRA_DTYPE_HALF;
    p.im_h = 600.7f, p.im_w = 800.9f, p.stride = 16.9f, p.im_min_h = 3.99f, p.im_min_w = 0.5f;
    p.nms_scale = 0.125f, p.nms_thresh = 0.7f, p.scale = 1.6f, p.is_fix8 = 1;
    ProposalCall c(handle, p);
    ASSERT_EQ(c.run(), OVRA_STATUS_SUCCESS);
    proposal_test::expectOneCase("proposal", golden, "proposal_half.prototxt");
    c.anchors_ptr = nullptr;
    ASSERT_EQ(c.run(), OVRA_STATUS_BAD_PARAM);
  }
  {
    ProposalParams p;
    p.stride = 1e30f;  // beyond int: recorded saturated
    ProposalCall c(handle, p);
    ASSERT_EQ(c.run(), OVRA_STATUS_SUCCESS);
    proposal_test::expectOneCase("proposal", golden, "proposal_float.prototxt");
  }
  {
    // Three levels: box deltas input0..2, scores input3..5, anchors input10.
    FpnParams p;
    p.im_min_h = 2.9f;
    FpnCall c(handle, p);
    ASSERT_EQ(c.run(), OVRA_STATUS_SUCCESS);
    proposal_test::expectOneCase("proposal_fpn", golden, "proposal_fpn.prototxt");
    // A policy that fails comes before the recording.
    ASSERT_TRUE(emu::setJobLimit(0, 2));
    ASSERT_EQ(c.run(), OVRA_STATUS_BAD_PARAM);
  }
  EXPECT_TRUE(ovra_test::listFiles("gen_case/proposal").empty());
  EXPECT_TRUE(ovra_test::listFiles("gen_case/proposal_fpn").empty());
  EXPECT_EQ(ovra_extra::gen_case::detail::threadOpenLevels(), 0);
  ovraDestroy(handle);
}

TEST(ProposalEnv, RecordedCasesMatchGoldenFiles) {
  const ovra_test::ChildResult r = ovra_test::runInChild("ProposalEnvChild.RecordedCases", {{"OVRA_GEN_CASE", "1"}});
  EXPECT_EQ(r.exit_code, 0) << r.err << r.out;
}

}  // namespace
