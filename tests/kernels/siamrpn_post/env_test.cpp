// Environment cases of ovraSiamRPNPost, each in a fresh process: its verbose
// lines and the recorded test case against a golden file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernels/siamrpn_post/siamrpn_call.h"
#include "support/child_process.h"

namespace {

using siamrpn_test::SiamCall;
using siamrpn_test::SiamParams;

// Block tasks, the default Union8 of a QDX590, and an empty scores tensor.
CHILD_TEST(SiamEnvChild, VerboseLines) {
  emu::setDryMode(true);
  ovraHandle_t handle = nullptr;
  ASSERT_EQ(ovraCreate(&handle), OVRA_STATUS_SUCCESS);
  {
    ASSERT_TRUE(emu::setJobLimit(0, 1));
    SiamCall c(handle, SiamParams());
    ASSERT_EQ(c.run(), OVRA_STATUS_SUCCESS);
    ASSERT_TRUE(emu::setJobLimit(0, 32));
    ASSERT_EQ(c.run(), OVRA_STATUS_SUCCESS);
  }
  SiamParams empty;
  empty.batch = 0;
  SiamCall e(handle, empty);
  ASSERT_EQ(e.run(), OVRA_STATUS_SUCCESS);
  ovraDestroy(handle);
}

TEST(SiamEnv, VerboseLines) {
  const std::vector<std::string> all = {
      "[Vlog]: [ovraSiamRPNPost]: Launch Kernel QDXKernelSiamRPNPost <<<Union0, 1, 2, 1>>>",
      "[Vlog]: [ovraSiamRPNPost]: Launch Kernel QDXKernelSiamRPNPost <<<Union8, 32, 1, 1>>>",
      "[Vlog]: ovraSiamRPNPost skip zero element tensor.",
  };
  struct Row {
    std::string name, value;
    std::vector<std::string> want;
  };
  const Row rows[] = {
      {"OVRA_MIN_VLOG_LEVEL", "5", all},
      {"OVRA_MIN_VLOG_LEVEL", "4", {}},
      {"OVRA_CPP_VMODULE", "siamrpn_post=5", all},
      {"OVRA_CPP_VMODULE", "proposal=5", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name + "=" + row.value);
    const ovra_test::ChildResult r = ovra_test::runInChild("SiamEnvChild.VerboseLines", {{row.name, row.value}});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(ovra_test::logBodies(r.out), row.want) << r.out;
  }
}

// The case is written before the launch policy runs, so a job limit without
// a launch still leaves its case; refused and empty calls record nothing.
CHILD_TEST(SiamEnvChild, RecordedCases) {
  emu::setDryMode(true);
  ovraHandle_t handle = nullptr;
  ASSERT_EQ(ovraCreate(&handle), OVRA_STATUS_SUCCESS);
  SiamParams p;
  p.dtype = OVRA_DTYPE_HALF;
  p.stride = 8, p.penalty_k = 0.16f, p.window_influence = 0.4f, p.lr_attr = 0.3f;
  SiamCall c(handle, p);
  ASSERT_EQ(c.run(), OVRA_STATUS_SUCCESS);
  proposal_test::expectOneCase("siamrpn_post", __FILE__, "siamrpn_post.prototxt");
  ASSERT_TRUE(emu::setJobLimit(0, 2));
  ASSERT_EQ(c.run(), OVRA_STATUS_BAD_PARAM);
  proposal_test::expectOneCase("siamrpn_post", __FILE__, "siamrpn_post.prototxt");
  c.ptrs[3] = nullptr;
  ASSERT_EQ(c.run(), OVRA_STATUS_BAD_PARAM);
  SiamParams empty;
  empty.batch = 0;
  SiamCall e(handle, empty);
  ASSERT_EQ(e.run(), OVRA_STATUS_SUCCESS);
  EXPECT_TRUE(ovra_test::listFiles("gen_case/siamrpn_post").empty());
  EXPECT_EQ(ovra_extra::gen_case::detail::threadOpenLevels(), 0);
  ovraDestroy(handle);
}

TEST(SiamEnv, RecordedCaseMatchesGoldenFile) {
  const ovra_test::ChildResult r = ovra_test::runInChild("SiamEnvChild.RecordedCases", {{"OVRA_GEN_CASE", "1"}});
  EXPECT_EQ(r.exit_code, 0) << r.err << r.out;
}

}  // namespace
