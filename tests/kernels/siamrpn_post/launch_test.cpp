// How ovraSiamRPNPost launches: the task type and dims from the job limit,
// the cluster limit and the batch, its 17 arguments, and launches the
// runtime refuses (a status, never success with nothing launched).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernels/siamrpn_post/siamrpn_call.h"

namespace {

using siamrpn_test::SiamCall;
using siamrpn_test::SiamParams;

// The launch log names kernels by their mangled symbol; this one lists eight void pointers, five
// ints, three floats and an ovraDataType_t, the 17 arguments checked below.
const char* const kSiam = "_Z20QDXKernelSiamRPNPostPvS_S_S_S_S_S_S_iiiiifff14ovraDataType_t";

class SiamLaunch : public proposal_test::HostTest {};

TEST_F(SiamLaunch, PolicyFromTheJobLimit) {
  struct Row {
    int job_limit, cluster_limit, batch;
    vuskFunctionType_t type;
    uint32_t x, y;
  };
  // In every row y is the batch capped by the cluster limit divided by the clusters one task
  // spans: block and Union1 span one (12 items under a limit of 8 give 8), Union4 four (16 / 4 =
  // 4, or the batch of 1), Union8 eight (16 / 8 = 2) and Union16 all sixteen (1). A job limit of 8
  // still yields Union1 with x = 4.
  const Row rows[] = {
      {1, 8, 2, VUSK_FUNC_TYPE_BLOCK, 1, 2},    {1, 8, 12, VUSK_FUNC_TYPE_BLOCK, 1, 8},
      {4, 8, 3, VUSK_FUNC_TYPE_UNION1, 4, 3},   {8, 8, 12, VUSK_FUNC_TYPE_UNION1, 4, 8},
      {16, 16, 10, VUSK_FUNC_TYPE_UNION4, 16, 4}, {16, 8, 1, VUSK_FUNC_TYPE_UNION4, 16, 1},
      {32, 16, 10, VUSK_FUNC_TYPE_UNION8, 32, 2}, {64, 16, 10, VUSK_FUNC_TYPE_UNION16, 64, 1},
  };
  useModel("QDX290");  // 16 clusters of 4 cores
  for (const Row& row : rows) {
    SCOPED_TRACE("job limit " + std::to_string(row.job_limit) + ", cluster limit " +
                 std::to_string(row.cluster_limit) + ", batch " + std::to_string(row.batch));
    // Each row sets both limits on device 0 before building its call, so no row depends on the
    // previous row's limits.
    ASSERT_TRUE(emu::setJobLimit(0, row.job_limit));
    ASSERT_TRUE(emu::setClusterLimit(0, row.cluster_limit));
    SiamParams p;
    p.batch = row.batch;
    SiamCall c(handle, p);
    expectCall([&] { return c.run(); }, OVRA_STATUS_SUCCESS, "");
    proposal_test::expectLaunch(proposal_test::onlyLaunch(), kSiam, row.type, row.x, row.y);
  }
}

TEST_F(SiamLaunch, Arguments) {
  for (ovraDataType_t dtype : {OVRA_DTYPE_FLOAT, OVRA_DTYPE_HALF}) {
    SCOPED_TRACE(dtype);
    SiamParams p;
    p.dtype = dtype;
    p.batch = 3, p.num_anchor = 2, p.height = 7, p.width = 6;
    p.stride = 16, p.penalty_k = 0.055f, p.window_influence = 0.42f, p.lr_attr = 0.295f;
    SiamCall c(handle, p);
    expectCall([&] { return c.run(); }, OVRA_STATUS_SUCCESS, "");
    const emu::LaunchRecord r = proposal_test::onlyLaunch();
    vuskQueue_t queue = nullptr;
    ovraGetQueue(handle, &queue);
    EXPECT_EQ(r.queue, queue);
    ASSERT_EQ(r.args.size(), 17u);
    // The output first, then the inputs in the call's order.
    const int order[8] = {7, 0, 1, 2, 3, 4, 5, 6};
    // order maps argument slot to call slot: argument 0 is ptrs[7], the output, and arguments 1 to
    // 7 are ptrs[0] to ptrs[6].
    for (int i = 0; i < 8; ++i) EXPECT_EQ(r.args[i].ptr, c.ptrs[order[i]]) << i;
    // The five ints are batch, num_anchor, height, width and stride, in that order, from the
    // parameters set above.
    const int ints[5] = {3, 2, 7, 6, 16};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(r.args[8 + i].i, ints[i]) << 8 + i;
    // Compared after narrowing to float, so the three floats must equal exactly the penalty_k,
    // window_influence and lr_attr given to the descriptor.
    EXPECT_EQ(static_cast<float>(r.args[13].f), 0.055f);
    EXPECT_EQ(static_cast<float>(r.args[14].f), 0.42f);
    EXPECT_EQ(static_cast<float>(r.args[15].f), 0.295f);
    EXPECT_EQ(r.args[16].i, dtype);
  }
  // A descriptor never set passes zeros.
  ovraSiamRPNPostStruct* fresh = nullptr;
  ASSERT_EQ(ovraCreateSiamRPNPostDescriptor(&fresh), OVRA_STATUS_SUCCESS);
  SiamCall c(handle, SiamParams());
  c.siam_desc = fresh;
  expectCall([&] { return c.run(); }, OVRA_STATUS_SUCCESS, "");
  const emu::LaunchRecord r = proposal_test::onlyLaunch();
  ASSERT_EQ(r.args.size(), 17u);
  // Argument 12 is the stride and 13 to 15 the three floats, all zero from a descriptor created
  // but never set.
  EXPECT_EQ(r.args[12].i, 0);
  for (int i = 13; i < 16; ++i) EXPECT_EQ(r.args[i].f, 0.0) << i;
  ovraDestroySiamRPNPostDescriptor(fresh);
}

TEST_F(SiamLaunch, RefusedLaunchesAreFailures) {
  for (emu::FaultSite site : {emu::FaultSite::PushConfiguration, emu::FaultSite::Launch}) {
    SCOPED_TRACE(static_cast<int>(site));
    SiamCall c(handle, SiamParams());
    // Each pass injects one fault at its site, and the expected log line names that site and the
    // kernel.
    emu::injectFault(site, vuskErrorUnknown);
    expectCall([&] { return c.run(); }, OVRA_STATUS_EXECUTION_FAILED,
               proposal_test::failedLaunchLine(site, "QDXKernelSiamRPNPost"));
  }
  // Union4 under a cluster limit of 2 leaves no task row: the runtime refuses.
  ASSERT_TRUE(emu::setJobLimit(0, 16));
  // Union4 needs four clusters per task, so 2 / 4 leaves y = 0; the launch is still made and
  // logged, and the runtime's error becomes the status and the check line.
  ASSERT_TRUE(emu::setClusterLimit(0, 2));
  SiamCall c(handle, SiamParams());
  emu::clearLaunchLog();
  quill_extra::ScopedLogCapture log;
  EXPECT_EQ(c.run(), OVRA_STATUS_EXECUTION_FAILED);
  const emu::LaunchRecord r = proposal_test::onlyLaunch();
  EXPECT_EQ(r.dim.y, 0u);
  EXPECT_EQ(log.text(), ovra_test::errorLine("Check failed: Found " + std::string(vuskGetErrorStr(r.error)) +
                                             " after invoke kernel QDXKernelSiamRPNPost"));
}

}  // namespace
