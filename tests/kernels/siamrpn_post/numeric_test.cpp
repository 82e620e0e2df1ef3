// What QDXKernelSiamRPNPost computes, against the double-precision reference
// of siamrpn_call.h: both data types, every launch shape the policy can
// choose, the choice among equal and NaN scores, and the refusal of short
// buffers.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "kernels/siamrpn_post/siamrpn_call.h"

namespace {

using siamrpn_test::SiamCall;
using siamrpn_test::SiamParams;

class SiamNumeric : public ovra_test::DeviceTest {
 protected:
  vuskError_t sync() {
    vuskQueue_t queue = nullptr;
    ovraGetQueue(handle, &queue);
    return vuskQueueSync(queue);
  }
};

TEST_F(SiamNumeric, MatchesReference) {
  struct Row {
    const char* name;
    ovraDataType_t dtype;
    int job_limit, batch, num_anchor, height, width;
    double tolerance;
  };
  const Row rows[] = {
      {"float, block tasks", OVRA_DTYPE_FLOAT, 1, 5, 5, 17, 17, 1e-5},
      {"float, Union4 with more items than rows", OVRA_DTYPE_FLOAT, 16, 9, 5, 25, 25, 1e-5},
      {"half, Union1", OVRA_DTYPE_HALF, 8, 4, 5, 17, 17, 3e-3},
      {"half, Union8, ten anchors", OVRA_DTYPE_HALF, 32, 3, 10, 9, 11, 3e-3},
  };
  useModel("QDX290");  // 16 clusters
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(emu::setJobLimit(0, row.job_limit));
    SiamParams p;
    p.dtype = row.dtype;
    p.batch = row.batch, p.num_anchor = row.num_anchor, p.height = row.height, p.width = row.width;
    SiamCall c(handle, p);
    c.fill(31);
    ASSERT_EQ(c.run(), OVRA_STATUS_SUCCESS);
    ASSERT_EQ(sync(), vuskSuccess);
    const std::vector<double> got = c.output->download(), want = c.reference();
    EXPECT_LE(ovra_test::diff1(got, want), row.tolerance);
    EXPECT_LE(ovra_test::diff2(got, want), row.tolerance);
    for (int b = 0; b < p.batch; ++b)  // the same candidate: its box centre to the type's precision
      EXPECT_NEAR(got[b * 6], want[b * 6], std::fabs(want[b * 6]) * row.tolerance + 1e-3) << b;
  }
}

// Equal penalised scores keep the first candidate; NaN ranks last. One
// anchor on a 1 x 3 map, no window, no penalty.
TEST_F(SiamNumeric, TiesAndNan) {
  SiamParams p;
  p.batch = 2, p.num_anchor = 1, p.height = 1, p.width = 3, p.stride = 10;
  p.penalty_k = 0, p.window_influence = 0, p.lr_attr = 1;
  SiamCall c(handle, p);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // bg, fg per item: item 0 ties candidates 1 and 2; item 1 has NaN at 0.
  c.scores->upload({0, 0, 0, 1, 2, 2, 0, 0, 0, nan, 1, 0});
  c.delta->upload(std::vector<double>(24, 0.0));
  c.target->upload({50, 1, 50, 1});
  c.anchor->upload({0, 0, 40, 40});
  c.w_const->upload({0, 1, 2});
  c.h_const->upload({0, 0, 0});
  c.window->upload({1, 1, 1});
  ASSERT_EQ(c.run(), OVRA_STATUS_SUCCESS);
  ASSERT_EQ(sync(), vuskSuccess);
  const std::vector<double> got = c.output->download();
  const double s2 = 1 / (1 + std::exp(-2.0)), s1 = 1 / (1 + std::exp(-1.0));
  EXPECT_EQ(got[0], 10.0);  // candidate 1 (centre x = 10), not 2
  EXPECT_FLOAT_EQ(got[4], s2);
  EXPECT_FLOAT_EQ(got[5], s2);
  EXPECT_EQ(got[6], 10.0);  // candidate 1: NaN at 0 ranks below
  EXPECT_FLOAT_EQ(got[10], s1);
  EXPECT_EQ(got[8], 40.0);
  EXPECT_EQ(got[9], 40.0);
}

// The output, the scores or a grid shorter than the call describes: the
// kernel writes nothing, not even the real output.
TEST_F(SiamNumeric, KernelRefusesShortBuffers) {
  for (int which : {7, 0, 4}) {
    SCOPED_TRACE(which);
    SiamCall c(handle, SiamParams());
    c.fill(5);
    c.output->upload(std::vector<double>(12, 9.0));
    proposal_test::expectKernelRefuses(handle, [&](void* p) { c.ptrs[which] = p; }, [&] { return c.run(); });
    EXPECT_EQ(c.output->download(), std::vector<double>(12, 9.0));
  }
}

}  // namespace
