// Environment cases of ovraRoialign, each in a fresh process: the verbose
// lines of the empty calls, and the recorded test cases of the three modes
// compared with golden files, with the multi-level mode's temporary strides
// copy released on every exit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernels/roialign/roialign_call.h"
#include "support/child_process.h"

namespace {

using namespace roi_test;

// A fresh descriptor (no level) and a call whose rois are all empty.
CHILD_TEST(RoialignEnvChild, EmptyCalls) {
  emu::setDryMode(true);
  ovraHandle_t handle = nullptr;
  ASSERT_EQ(ovraCreate(&handle), OVRA_STATUS_SUCCESS);
  {
    RoialignCall fresh = plainCall();
    fresh.make(handle);
    ovraDestroyRoialignDescriptor(fresh.owned_desc.release());
    ASSERT_EQ(ovraCreateRoialignDescriptor(&fresh.desc), OVRA_STATUS_SUCCESS);
    fresh.owned_desc.reset(fresh.desc);
    ASSERT_EQ(fresh.run(), OVRA_STATUS_SUCCESS);
    RoialignCall no_rois = plainCall();
    no_rois.rois_dims = {{0, 5}, {0, 5}};
    no_rois.make(handle);
    ASSERT_EQ(no_rois.run(), OVRA_STATUS_SUCCESS);
  }
  EXPECT_EQ(emu::launchCount(), 0u);
  ovraDestroy(handle);
}

TEST(RoialignEnv, VerboseLinesOfEmptyCalls) {
  const std::vector<std::string> lines = {"[Vlog]: ovraRoialign skip zero element input tensor",
                                          "[Vlog]: ovraRoialign skip zero element input rois tensor"};
  struct Row {
    std::pair<std::string, std::string> env;
    std::vector<std::string> want;
  };
  const Row rows[] = {
      {{"OVRA_MIN_VLOG_LEVEL", "5"}, lines},
      {{"OVRA_MIN_VLOG_LEVEL", "4"}, {}},
      {{"OVRA_CPP_VMODULE", "roialign=5"}, lines},
      {{"OVRA_CPP_VMODULE", "roialign=4,roipool=5"}, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.env.first + "=" + row.env.second);
    const ovra_test::ChildResult r = ovra_test::runInChild("RoialignEnvChild.EmptyCalls", {row.env});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(ovra_test::logBodies(r.out), row.want) << r.out;
  }
}

// The recorded cases (recording on through the environment) against golden
// files; failing calls record nothing and every level is closed.
CHILD_TEST(RoialignEnvChild, RecordedCases) {
  emu::setDryMode(true);
  ovraHandle_t handle = nullptr;
  ASSERT_EQ(ovraCreate(&handle), OVRA_STATUS_SUCCESS);
  {
    // Plain, two images: input0, input_rois0, input_rois1, output; batch_num 2, rois_num 5.
    RoialignCall plain = plainCall();
    plain.make(handle);
    ASSERT_EQ(plain.run(), OVRA_STATUS_SUCCESS);
    expectOneCase("gen_case/roialign", ROI_GOLDEN_DIR, "roialign_plain.prototxt");

    // Plain after the FPN setter: the earlier canonical values and image size are recorded.
    RoialignCall after_fpn = plainCall();
    after_fpn.dtype = H;
    after_fpn.rois_type = OVRA_ROI_SCORE_CORNER;
    after_fpn.rois_dims = {{5, 3}, {5, 2}};
    after_fpn.rois_layouts = {NHWC, NHWC};
    after_fpn.make(handle);
    ASSERT_EQ(ovraSetRoialignDescriptor(after_fpn.desc, 2, 7, 7, 2, 224, 4, 800, 1333,
                                        OVRA_POOLING_AVERAGE_COUNT_EXCLUDE_PADDING, OVRA_ROI_CENTER),
              OVRA_STATUS_SUCCESS);
    ASSERT_EQ(after_fpn.setDescriptor(), OVRA_STATUS_SUCCESS);
    ASSERT_EQ(after_fpn.run(), OVRA_STATUS_SUCCESS);
    expectOneCase("gen_case/roialign", ROI_GOLDEN_DIR, "roialign_plain_after_fpn.prototxt");

    RoialignCall fpn = fpnCall();
    fpn.img_h = 100;
    fpn.img_w = 128;
    fpn.level_dims = {{1, 25, 32, 8}, {1, 13, 16, 8}};
    fpn.make(handle);
    ASSERT_EQ(fpn.run(), OVRA_STATUS_SUCCESS);
    expectOneCase("gen_case/roialign_fpn", ROI_GOLDEN_DIR, "roialign_fpn.prototxt");

    // Multi-level, three levels, HALF output: the strides as a FLOAT tensor of 3.
    RoialignCall multi = multiLevelCall();
    multi.dtype = H;
    multi.level_dims = {{2, 32, 32, 64}, {2, 16, 16, 64}, {2, 8, 8, 64}};
    multi.strides = {4.f, 8.f, 16.f};
    multi.roi_scale_factor = 1.5f;
    multi.make(handle);
    const emu::MemoryStats before = emu::memoryStats();
    ASSERT_EQ(multi.run(), OVRA_STATUS_SUCCESS);
    EXPECT_EQ(emu::memoryStats().live_blocks, before.live_blocks);
    expectOneCase("gen_case/roialign_multi_level", ROI_GOLDEN_DIR, "roialign_multi_level.prototxt");

    // A refused configuration push: the case was written, the strides copy is
    // released, the level closed and the call fails.
    emu::injectFault(emu::FaultSite::PushConfiguration, vuskErrorUnknown);
    EXPECT_EQ(multi.run(), OVRA_STATUS_EXECUTION_FAILED);
    EXPECT_EQ(emu::memoryStats().live_blocks, before.live_blocks);
    EXPECT_EQ(caseFiles("gen_case/roialign_multi_level").size(), 1u);
    for (const std::string& f : caseFiles("gen_case/roialign_multi_level")) std::remove(f.c_str());

    // The strides copy cannot be made: one Error line, the case still
    // recorded, the call unaffected.
    emu::injectFault(emu::FaultSite::Malloc, vuskErrorMemoryAllocation);
    quill_extra::ScopedLogCapture log;
    EXPECT_EQ(multi.run(), OVRA_STATUS_SUCCESS);
    const std::vector<std::string> bodies = ovra_test::logBodies(log.text());
    ASSERT_EQ(bodies.size(), 2u) << log.text();  // the line and the recorder's report of the case
    EXPECT_EQ(bodies[0].rfind("[Error]: [ovraRoialign] the test case records the feature-map strides without their "
                              "values: vuskMalloc failed with ",
                              0),
              0u)
        << bodies[0];
    EXPECT_EQ(bodies[1].rfind("[Info]: [gen_case] Generate ", 0), 0u) << bodies[1];
    EXPECT_EQ(emu::memoryStats().live_blocks, before.live_blocks);
    EXPECT_EQ(caseFiles("gen_case/roialign_multi_level").size(), 1u);
    for (const std::string& f : caseFiles("gen_case/roialign_multi_level")) std::remove(f.c_str());

    // Failing calls record nothing.
    RoialignCall bad = plainCall();
    bad.out_dims = {4, 2, 2, 8};
    bad.make(handle);
    EXPECT_EQ(bad.run(), OVRA_STATUS_BAD_PARAM);
    EXPECT_TRUE(caseFiles("gen_case/roialign").empty());
  }
  EXPECT_EQ(ovra_extra::gen_case::detail::threadOpenLevels(), 0);
  ovraDestroy(handle);
}

TEST(RoialignEnv, RecordedCasesMatchGoldenFiles) {
  const ovra_test::ChildResult r = ovra_test::runInChild("RoialignEnvChild.RecordedCases", {{"OVRA_GEN_CASE", "1"}});
  EXPECT_EQ(r.exit_code, 0) << r.err << r.out;
}

}  // namespace
