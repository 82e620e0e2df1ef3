// Environment cases of ovraRoipool in a fresh process: the recorded test
// cases of both algorithms against golden files; a position-sensitive call
// refused after its case was written leaves the case and closes its level;
// calls refused before recording leave nothing.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "kernels/roipool/roipool_call.h"
#include "support/child_process.h"

namespace {

using namespace roi_test;

CHILD_TEST(RoipoolEnvChild, RecordedCases) {
  emu::setDryMode(true);
  ovraHandle_t handle = nullptr;
  ASSERT_EQ(ovraCreate(&handle), OVRA_STATUS_SUCCESS);
  {
    // Three batches: input1, roi_batch0..2, output; batch_size 3.
    RoipoolCall max = maxPoolCall();
    max.spatial_scale = 0.0625f;
    max.make(handle);
    ASSERT_EQ(max.run(), OVRA_STATUS_SUCCESS);
    expectOneCase("gen_case/roipool", ROI_GOLDEN_DIR, "roipool.prototxt");

    RoipoolCall ps = psPoolCall();
    ps.dtype = H;
    ps.rois_type = OVRA_ROI_CORNER_BATCHID;
    ps.rois_dims = {{5, 6}};
    ps.rois_layouts = {NHWC};
    ps.make(handle);
    ASSERT_EQ(ps.run(), OVRA_STATUS_SUCCESS);
    expectOneCase("gen_case/ps_roipool", ROI_GOLDEN_DIR, "ps_roipool.prototxt");

    // Arch 372 without a workspace: refused after the case was written.
    ASSERT_TRUE(emu::setDeviceModel(0, "QDX370"));
    RoipoolCall fast = psPoolCall();
    fast.make(handle);
    fast.workspace = nullptr;
    fast.workspace_size = 0;
    EXPECT_EQ(fast.run(), OVRA_STATUS_BAD_PARAM);
    EXPECT_EQ(caseFiles("gen_case/ps_roipool").size(), 1u);
    for (const std::string& f : caseFiles("gen_case/ps_roipool")) std::remove(f.c_str());
    EXPECT_EQ(ovra_extra::gen_case::detail::threadOpenLevels(), 0);

    // Refused before recording: nothing written.
    RoipoolCall bad = maxPoolCall();
    bad.make(handle);
    bad.rois_desc[2] = nullptr;
    EXPECT_EQ(bad.run(), OVRA_STATUS_BAD_PARAM);
    EXPECT_TRUE(caseFiles("gen_case/roipool").empty());
  }
  EXPECT_EQ(ovra_extra::gen_case::detail::threadOpenLevels(), 0);
  ovraDestroy(handle);
}

TEST(RoipoolEnv, RecordedCasesMatchGoldenFiles) {
  const ovra_test::ChildResult r = ovra_test::runInChild("RoipoolEnvChild.RecordedCases", {{"OVRA_GEN_CASE", "1"}});
  EXPECT_EQ(r.exit_code, 0) << r.err << r.out;
}

}  // namespace
