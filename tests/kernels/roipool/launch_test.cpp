// How ovraRoipool launches: RoI max pooling in groups of at most 128
// batches with their records and arguments, position-sensitive pooling with
// the kernel of the arch (the fast kernel and its workspace and
// large-channel flag on arch 372), the budgets' accepted edges, the launch
// dimensions, refused launches and the load-time registration.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kernels/roialign/launch_spy.h"
#include "kernels/roipool/roipool_call.h"
#include "kernels/roipool/roipool_kernels.h"

namespace {

using namespace roi_test;

// Runs ovraRoipool through RoipoolCall on the emulated device and checks what it launches. The
// fixture spies on all three kernel entry points, so each launch's arguments can be read by
// position next to the emulator's launch log, and launches() returns both for one run. Each test
// builds a call from maxPoolCall or psPoolCall, changes some fields, calls make, then compares
// kernel names, argument values and launch dimensions. These constants are the kernel names
// exactly as the launch log and the kernel registry report them.
const char* const kMax = "_Z16QDXKernelRoipoolPvS_13InputPtrParamiiiiiiiifi19ovraRoiLayoutType_t14ovraDataType_ti";
const char* const kPs = "_Z18QDXKernelPsRoipoolPvS_S_iiiiiiiiifi19ovraRoiLayoutType_t18ovraTensorLayout_t14ovraDataType_t";
const char* const kPsFast =
    "_Z22QDXKernelPsRoipoolFastPvS_S_S_iiiiiiiiifi19ovraRoiLayoutType_t18ovraTensorLayout_t14ovraDataType_ti";

// Every test runs in dry mode with spies on all three kernels, so a launch is captured whichever
// kernel the arch picks.
class RoipoolLaunchTest : public DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    emu::setDryMode(true);
    spyOn(&QDXKernelRoipool);
    spyOn(&QDXKernelPsRoipool);
    spyOn(&QDXKernelPsRoipoolFast);
  }
  void TearDown() override {
    clearSpies();
    DeviceTest::TearDown();
  }
  // Runs the call: its launches as the log has them, and their whole arguments.
  std::vector<emu::LaunchRecord> launches(RoipoolCall& c, std::vector<SpiedLaunch>* args = nullptr,
                                          ovraStatus_t want = OVRA_STATUS_SUCCESS) {
    // Clearing the log and re-arming the spies makes the returned log and arguments hold only this
    // run's launches, not those of earlier runs in the same test.
    emu::clearLaunchLog();
    clearSpies();
    spyOn(&QDXKernelRoipool);
    spyOn(&QDXKernelPsRoipool);
    spyOn(&QDXKernelPsRoipoolFast);
    // EXPECT rather than ASSERT: a wrong status is reported, but the log is still returned so
    // callers can check what was launched.
    EXPECT_EQ(c.run(), want);
    if (args != nullptr) *args = spiedLaunches();
    return emu::launchLog();
  }
};

// Reads count consecutive arguments, starting at index from, as int and widens them to int64_t so
// they compare with a brace list; ints(a, 3, 8) reads arguments 3 to 10.
std::vector<int64_t> ints(const SpiedLaunch& l, size_t from, size_t count) {
  std::vector<int64_t> v;
  for (size_t i = from; i < from + count; ++i) v.push_back(spiedArg<int>(l, i));
  return v;
}

// Batches in groups of at most 128: one launch per group, each record with
// its group's rois tensors.
TEST_F(RoipoolLaunchTest, MaxPoolingGroupsOf128Batches) {
  struct Row {
    int64_t batch;
    std::vector<int> counts;
  };
  // Each row pairs a batch count with the batches per launch: 129 gives 128 then 1, and 300 gives
  // 128, 128 and 300 - 256 = 44.
  const Row rows[] = {{1, {1}}, {128, {128}}, {129, {128, 1}}, {300, {128, 128, 44}}};
  for (const Row& row : rows) {
    SCOPED_TRACE("batch " + std::to_string(row.batch));
    RoipoolCall c = maxPoolCall();
    c.in_dims = {row.batch, 6, 5, 8};
    // One [2, 5] rois tensor in rows per batch, so each batch has rois_num 2 and the row length is
    // 5.
    c.rois_dims.assign(static_cast<size_t>(row.batch), {2, 5});
    c.rois_layouts.assign(static_cast<size_t>(row.batch), NCHW);
    c.out_dims = {2 * row.batch, 3, 2, 8};  // 2 rois per batch
    c.spatial_scale = 0.25f;
    c.rois_type = OVRA_ROI_CORNER_BATCHID;
    c.make(handle);
    std::vector<SpiedLaunch> args;
    const std::vector<emu::LaunchRecord> log = launches(c, &args);
    ASSERT_EQ(log.size(), row.counts.size());
    ASSERT_EQ(args.size(), row.counts.size());
    for (size_t g = 0; g < row.counts.size(); ++g) {
      EXPECT_EQ(log[g].kernel, kMax);
      const SpiedLaunch& a = args[g];
      ASSERT_EQ(a.args.size(), 16u);
      EXPECT_EQ(spiedArg<void*>(a, 0), c.in_ptr[0]);
      EXPECT_EQ(spiedArg<void*>(a, 1), c.output);
      const InputPtrParam rec = spiedArg<InputPtrParam>(a, 2);
      EXPECT_EQ(rec.input, c.in_ptr[0]);
      for (int j = 0; j < row.counts[g]; ++j) {
        // Slot j of group g holds the rois of batch 128 * g + j; with 300 batches, slot 0 of group
        // 2 is batch 256.
        EXPECT_EQ(rec.rois[j], c.rois_ptr[128 * g + static_cast<size_t>(j)]);
        EXPECT_EQ(rec.rois_num[j], 2u);
      }
      // group, channels, height, width, pooled height and width, rois per batch, row length.
      EXPECT_EQ(ints(a, 3, 8), (std::vector<int64_t>{static_cast<int64_t>(g), 8, 6, 5, 3, 2, 2, 5}));
      EXPECT_EQ(spiedArg<float>(a, 11), 0.25f);
      EXPECT_EQ(spiedArg<int>(a, 12), row.counts[g]);
      EXPECT_EQ(spiedArg<ovraRoiLayoutType_t>(a, 13), OVRA_ROI_CORNER_BATCHID);
      EXPECT_EQ(spiedArg<ovraDataType_t>(a, 14), OVRA_DTYPE_FLOAT);
      // Layout flag 0 because the rois are rows, NCHW [2, 5].
      EXPECT_EQ(spiedArg<int>(a, 15), 0);
    }
  }
}

// 10 rois over 3 batches: 3 per batch (row 9 is not written); rois as
// columns give the layout flag 1.
TEST_F(RoipoolLaunchTest, MaxPoolingRoisPerBatchAndLayoutFlag) {
  RoipoolCall c = maxPoolCall();
  c.dtype = H;
  // Ten output rows over three batches: 10 / 3 rounds down to 3 rois per batch, which argument 9
  // reports.
  c.out_dims = {10, 2, 2, 8};
  c.rois_dims = {{5, 3}, {5, 3}, {5, 3}};
  c.rois_layouts = {NHWC, NHWC, NHWC};
  c.make(handle);
  std::vector<SpiedLaunch> args;
  ASSERT_EQ(launches(c, &args).size(), 1u);
  ASSERT_EQ(args.size(), 1u);
  EXPECT_EQ(spiedArg<int>(args[0], 9), 3);
  EXPECT_EQ(spiedArg<InputPtrParam>(args[0], 2).rois_num[2], 3u);
  EXPECT_EQ(spiedArg<ovraDataType_t>(args[0], 14), OVRA_DTYPE_HALF);
  EXPECT_EQ(spiedArg<int>(args[0], 15), 1);
}

TEST_F(RoipoolLaunchTest, PositionSensitiveKernelByArch) {
  struct Row {
    const char* model;
    const char* kernel;
  };
  // The QDX590 and QDX290 rows expect the general kernel; the QDX370 and QDX365-D2 rows expect the
  // fast one.
  const Row rows[] = {{"QDX590", kPs}, {"QDX290", kPs}, {"QDX370", kPsFast}, {"QDX365-D2", kPsFast}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.model);
    useModel(row.model);
    RoipoolCall c = psPoolCall();
    c.rois_dims = {{5, 6}};
    c.rois_layouts = {NHWC};
    c.spatial_scale = 0.0625f;
    c.rois_type = OVRA_ROI_CORNER_BATCHID;
    c.make(handle);
    std::vector<SpiedLaunch> args;
    const std::vector<emu::LaunchRecord> log = launches(c, &args);
    ASSERT_EQ(log.size(), 1u);
    ASSERT_EQ(args.size(), 1u);
    EXPECT_EQ(log[0].kernel, row.kernel);
    const SpiedLaunch& a = args[0];
    const bool fast = row.kernel == kPsFast;
    // The fast kernel has two more arguments: the workspace at index 3 and the large-channel flag
    // last, at 18.
    ASSERT_EQ(a.args.size(), fast ? 19u : 17u);
    EXPECT_EQ(spiedArg<void*>(a, 0), c.in_ptr[0]);
    EXPECT_EQ(spiedArg<void*>(a, 1), c.rois_ptr[0]);
    EXPECT_EQ(spiedArg<void*>(a, 2), c.output);
    const size_t k = fast ? 4 : 3;
    if (fast) {
      EXPECT_EQ(spiedArg<void*>(a, 3), c.workspace);
    }
    // channels, height, width, pooled height and width, rois, output_dim, group size, row length.
    EXPECT_EQ(ints(a, k, 9), (std::vector<int64_t>{36, 12, 10, 3, 3, 6, 4, 3, 5}));
    EXPECT_EQ(spiedArg<float>(a, k + 9), 0.0625f);
    // 2 equals the map's batch dimension in psPoolCall.
    EXPECT_EQ(spiedArg<int>(a, k + 10), 2);
    EXPECT_EQ(spiedArg<ovraRoiLayoutType_t>(a, k + 11), OVRA_ROI_CORNER_BATCHID);
    EXPECT_EQ(spiedArg<ovraTensorLayout_t>(a, k + 12), OVRA_LAYOUT_NHWC);
    EXPECT_EQ(spiedArg<ovraDataType_t>(a, k + 13), OVRA_DTYPE_FLOAT);
    if (fast) {
      // Flag 0: 36 FLOAT channels take 144 bytes.
      EXPECT_EQ(spiedArg<int>(a, 18), 0);
    }
  }
}

// The large-channel flag (channels * element size > 65535) and the budgets'
// accepted edges.
TEST_F(RoipoolLaunchTest, LargeChannelFlagAndBudgetEdges) {
  struct Row {
    const char* model;
    ovraDataType_t dtype;
    int group_size, output_dim;
    int flag;  // -1: the general kernel
  };
  // The flag flips at 65536 bytes of channels: FLOAT 16383 * 4 = 65532 gives 0 and 16384 * 4 =
  // 65536 gives 1; HALF 32767 * 2 = 65534 gives 0 and 32768 * 2 = 65536 gives 1. The QDX290 rows
  // reach the general kernel with 7 * 7 * 896 = 43904 and 7 * 7 * 960 = 47040 channels.
  const Row rows[] = {
      {"QDX370", F, 1, 16383, 0},  {"QDX370", F, 1, 16384, 1},  {"QDX370", H, 1, 32767, 0},
      {"QDX370", H, 1, 32768, 1},  {"QDX370", F, 1, 30720, 1},  // the fast budget exactly
      {"QDX290", F, 7, 896, -1},   {"QDX290", H, 7, 960, -1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.model) + " " + getNameOfDataType(row.dtype) + " output_dim " +
                 std::to_string(row.output_dim));
    useModel(row.model);
    RoipoolCall c = psPoolCall();
    c.dtype = row.dtype;
    c.group_size = row.group_size;
    c.output_dim = row.output_dim;
    const int64_t channels = int64_t{row.group_size} * row.group_size * row.output_dim;
    c.in_dims = {1, 1, 1, channels};
    c.out_dims = {6, row.group_size, row.group_size, row.output_dim};
    // A workspace of output_dim 32-bit entries, so it grows with output_dim.
    c.workspace_bytes = int64_t{row.output_dim} * 4;
    c.make(handle);
    std::vector<SpiedLaunch> args;
    ASSERT_EQ(launches(c, &args).size(), 1u);
    ASSERT_EQ(args.size(), 1u);
    // Only the fast kernel carries the flag; for the general kernel the test checks its
    // 17-argument form instead.
    if (row.flag >= 0) {
      EXPECT_EQ(spiedArg<int>(args[0], 18), row.flag);
    } else {
      EXPECT_EQ(args[0].args.size(), 17u);
    }
  }
}

TEST_F(RoipoolLaunchTest, DimensionsFromTheJobLimit) {
  struct Row {
    int job_limit, cluster_limit;  // 0: the device's default
    vuskFunctionType_t type;
    vuskDim3_t dim;
  };
  // Job limit 1 switches to a BLOCK launch with x 1, a cluster limit of 6 lowers y from 8 to 6,
  // and a job limit of 32 gives the default dimensions.
  const Row rows[] = {{0, 0, VUSK_FUNC_TYPE_UNION1, {4, 8, 1}},
                      {1, 0, VUSK_FUNC_TYPE_BLOCK, {1, 8, 1}},
                      {8, 6, VUSK_FUNC_TYPE_UNION1, {4, 6, 1}},
                      {32, 0, VUSK_FUNC_TYPE_UNION1, {4, 8, 1}}};
  for (const Row& row : rows) {
    SCOPED_TRACE("job limit " + std::to_string(row.job_limit));
    // Resetting drops the previous row's limits, so dry mode is switched on again after it.
    emu::reset();
    emu::setDryMode(true);
    if (row.job_limit > 0) {
      ASSERT_TRUE(emu::setJobLimit(0, row.job_limit));
    }
    if (row.cluster_limit > 0) {
      ASSERT_TRUE(emu::setClusterLimit(0, row.cluster_limit));
    }
    // Both algorithms are expected to launch with the same type and dimensions.
    for (auto make : {maxPoolCall, psPoolCall}) {
      RoipoolCall c = make();
      c.make(handle);
      const std::vector<emu::LaunchRecord> log = launches(c);
      ASSERT_EQ(log.size(), 1u);
      EXPECT_EQ(log[0].type, row.type);
      EXPECT_EQ(log[0].dim.x, row.dim.x);
      EXPECT_EQ(log[0].dim.y, row.dim.y);
      EXPECT_EQ(log[0].dim.z, row.dim.z);
      EXPECT_EQ(log[0].error, vuskSuccess);
    }
  }
}

// A refused launch is never a success; in a run of groups, the groups after
// it are not launched.
TEST_F(RoipoolLaunchTest, RefusedLaunchesFail) {
  // A fixed clock makes the captured log line reproducible, so it can be compared as exact text.
  quill_extra::setClockForTesting(ovra_test::fixedClock);
  for (emu::FaultSite site : {emu::FaultSite::PushConfiguration, emu::FaultSite::Launch}) {
    SCOPED_TRACE(site == emu::FaultSite::Launch ? "launch" : "push");
    RoipoolCall c = maxPoolCall();
    // 300 batches of one roi each make three groups: 128, 128 and 44.
    c.in_dims = {300, 2, 2, 8};
    c.rois_dims.assign(300, {1, 5});
    c.rois_layouts.assign(300, NCHW);
    c.out_dims = {300, 2, 2, 8};
    c.make(handle);
    // skip 1 lets group 0 launch and refuses group 1, so group 2 is never attempted.
    emu::injectFault(site, vuskErrorUnknown, /*skip=*/1);
    quill_extra::ScopedLogCapture log;
    const std::vector<emu::LaunchRecord> made = launches(c, nullptr, OVRA_STATUS_EXECUTION_FAILED);
    EXPECT_EQ(log.text(), failedLaunchLine(site, "QDXKernelRoipool"));
    EXPECT_EQ(made.size(), site == emu::FaultSite::Launch ? 2u : 1u);  // group 0, and the refused group 1
    EXPECT_EQ(ovra_extra::gen_case::detail::threadOpenLevels(), 0);
    emu::clearFaults();

    RoipoolCall ps = psPoolCall();
    ps.make(handle);
    // Without a skip, the single position-sensitive launch is the one refused.
    emu::injectFault(site, vuskErrorUnknown);
    quill_extra::ScopedLogCapture ps_log;
    EXPECT_EQ(ps.run(), OVRA_STATUS_EXECUTION_FAILED);
    EXPECT_EQ(ps_log.text(), failedLaunchLine(site, "QDXKernelPsRoipool"));
    emu::clearFaults();
  }
  // Restores the normal clock for later tests.
  quill_extra::setClockForTesting(nullptr);
}

TEST(RoipoolRegistration, EveryKernelIsRegisteredUnderItsName) {
  std::vector<std::string> names;
  for (const emu::RegisteredKernel& k : emu::registeredKernels()) names.push_back(k.name);
  for (const char* want : {kMax, kPs, kPsFast}) EXPECT_NE(std::find(names.begin(), names.end(), want), names.end()) << want;
  // No registration problem may mention a Roipool kernel.
  for (const std::string& p : emu::registrationProblems()) EXPECT_EQ(p.find("Roipool"), std::string::npos) << p;
}

}  // namespace
