// How ovraRoialign launches: the kernel of each mode (and the multi-level
// instance by output data type), the by-value records and every argument as
// the kernel receives them, the launch dimensions from the job limit,
// launches the runtime refuses, and the load-time registration.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kernels/roialign/launch_spy.h"
#include "kernels/roialign/roialign_call.h"
#include "kernels/roialign/roialign_kernels.h"

namespace {

using namespace roi_test;

// The kernel's name in mangled form, as the emulator's launch log reports it; the FPN kernel
// follows the same rule.
const char* const kPlain =
    "_Z17QDXKernelRoialign17RoialignInputPtrsfiiiiiiii17ovraPoolingMode_t19ovraRoiLayoutType_t14ovraDataType_tPv";
const char* const kFpn =
    "_Z20QDXKernelRoialignFpn27RoialignMultiScaleInputPtrsiiiiiiiii17ovraPoolingMode_t19ovraRoiLayoutType_t"
    "14ovraDataType_tPv";
// The multi-level kernel is a template, so its name is split around the type code: "Dh" for half
// and "f" for float.
const std::string kMultiLevel = "_Z27QDXKernelRoialignMultiLevelI";
const std::string kMultiLevelTail =
    "EvPT_27RoialignMultiLevelInputPtrsiiiiiiibf17ovraPoolingMode_t19ovraRoiLayoutType_t14ovraDataType_t";

// Runs in dry mode and spies on all four kernel stubs. TearDown forgets them, so no spied launch
// carries over into the next test.
class RoialignLaunchTest : public DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    emu::setDryMode(true);
    spyOn(&QDXKernelRoialign);
    spyOn(&QDXKernelRoialignFpn);
    spyOn(&QDXKernelRoialignMultiLevel<half>);
    spyOn(&QDXKernelRoialignMultiLevel<float>);
  }
  void TearDown() override {
    clearSpies();
    DeviceTest::TearDown();
  }
  // The launch of one call as the log has it (kernel, dims) and its whole arguments.
  emu::LaunchRecord launch(RoialignCall& c, SpiedLaunch* args = nullptr) {
    // Clearing the log lets onlyLaunch() see this call's launch alone.
    emu::clearLaunchLog();
    const size_t before = spiedLaunches().size();
    EXPECT_EQ(c.run(), OVRA_STATUS_SUCCESS);
    const std::vector<SpiedLaunch> spied = spiedLaunches();
    // The spy list is never cleared within a test, so the count before the call is the baseline,
    // and exactly one new launch must be added.
    EXPECT_EQ(spied.size(), before + 1);
    if (args != nullptr && !spied.empty()) *args = spied.back();
    return onlyLaunch();
  }
};

// The int arguments from position `from` on.
std::vector<int64_t> ints(const SpiedLaunch& l, size_t from, size_t count) {
  // Each argument is read as an int and widened, so the list compares directly with an int64_t
  // literal; for example, a sampling ratio of -2 stays -2.
  std::vector<int64_t> v;
  for (size_t i = from; i < from + count; ++i) v.push_back(spiedArg<int>(l, i));
  return v;
}

TEST_F(RoialignLaunchTest, PlainRecordAndArguments) {
  struct Row {
    ovraTensorLayout_t layout;
    std::vector<std::vector<int64_t>> rois;
    std::vector<int32_t> counts;
    int64_t per_row;
  };
  // The per_row flag is 1 for NCHW rois and 0 for NHWC. The count comes from the first dimension
  // for NCHW ({7, 5} gives 7) and from the second for NHWC ({5, 3} gives 3). The last row includes
  // an empty rois tensor, whose count is 0.
  const Row rows[] = {
      {NCHW, {{7, 5}}, {7}, 1},
      {NHWC, {{5, 3}}, {3}, 0},
      {NCHW, {{3, 5}, {0, 5}, {4, 5}}, {3, 0, 4}, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("rois tensors " + std::to_string(row.rois.size()));
    RoialignCall c = plainCall();
    const int64_t n = static_cast<int64_t>(row.rois.size());
    // The input batch equals the number of rois tensors, and it reaches the kernel as the images
    // argument n.
    c.level_dims = {{n, 12, 10, 8}};
    c.rois_dims = row.rois;
    c.rois_layouts.assign(row.rois.size(), row.layout);
    c.out_dims = {10, 3, 2, 8};
    c.sampling_ratio = -2;
    c.spatial_scale = 0.125f;
    c.rois_type = OVRA_ROI_SCORE_CORNER;
    c.dtype = H;
    c.make(handle);
    SpiedLaunch a;
    EXPECT_EQ(launch(c, &a).kernel, kPlain);
    ASSERT_EQ(a.args.size(), 14u);
    const RoialignInputPtrs rec = spiedArg<RoialignInputPtrs>(a, 0);
    EXPECT_EQ(rec.input_ptr, c.input[0]);
    for (size_t b = 0; b < row.rois.size(); ++b) {
      EXPECT_EQ(rec.rois_ptr[b], c.rois_ptr[b]);
      EXPECT_EQ(rec.rois_count[b], row.counts[b]);
    }
    EXPECT_EQ(spiedArg<float>(a, 1), 0.125f);
    // channels, height, width, pooled height and width, sampling ratio, images, rois as rows.
    EXPECT_EQ(ints(a, 2, 8), (std::vector<int64_t>{8, 12, 10, 3, 2, -2, n, row.per_row}));
    EXPECT_EQ(spiedArg<ovraPoolingMode_t>(a, 10), OVRA_POOLING_AVERAGE_COUNT_EXCLUDE_PADDING);
    EXPECT_EQ(spiedArg<ovraRoiLayoutType_t>(a, 11), OVRA_ROI_SCORE_CORNER);
    EXPECT_EQ(spiedArg<ovraDataType_t>(a, 12), OVRA_DTYPE_HALF);
    EXPECT_EQ(spiedArg<void*>(a, 13), c.output);
  }
}

TEST_F(RoialignLaunchTest, FpnRecordAndArguments) {
  RoialignCall c = fpnCall();
  c.img_h = 800;
  c.img_w = 1333;
  c.pooled_height = 7;
  c.pooled_width = 5;
  // Three levels whose heights and widths come back, level by level, in the record's input_hw.
  c.level_dims = {{1, 200, 334, 16}, {1, 100, 167, 16}, {1, 50, 84, 16}};
  c.rois_dims = {{9, 4}};
  c.out_dims = {12, 7, 5, 16};
  c.make(handle);
  SpiedLaunch a;
  EXPECT_EQ(launch(c, &a).kernel, kFpn);
  ASSERT_EQ(a.args.size(), 14u);
  const RoialignMultiScaleInputPtrs rec = spiedArg<RoialignMultiScaleInputPtrs>(a, 0);
  const int32_t hw[3][2] = {{200, 334}, {100, 167}, {50, 84}};
  for (int l = 0; l < 3; ++l) {
    EXPECT_EQ(rec.input_ptr[l], c.input[static_cast<size_t>(l)]);
    EXPECT_EQ(rec.input_hw[l].height, hw[l][0]);
    EXPECT_EQ(rec.input_hw[l].width, hw[l][1]);
  }
  EXPECT_EQ(rec.rois_ptr[0], c.rois_ptr[0]);
  EXPECT_EQ(rec.rois_count[0], 9);
  // channels, pooled height and width, sampling ratio, batch, canonical scale
  // and level, levels, the image's larger side.
  EXPECT_EQ(ints(a, 1, 9), (std::vector<int64_t>{16, 7, 5, 2, 1, 224, 4, 3, 1333}));
  EXPECT_EQ(spiedArg<ovraPoolingMode_t>(a, 10), OVRA_POOLING_AVERAGE_COUNT_EXCLUDE_PADDING);
  EXPECT_EQ(spiedArg<ovraRoiLayoutType_t>(a, 11), OVRA_ROI_CENTER);
  EXPECT_EQ(spiedArg<ovraDataType_t>(a, 12), OVRA_DTYPE_FLOAT);
  EXPECT_EQ(spiedArg<void*>(a, 13), c.output);
}

TEST_F(RoialignLaunchTest, MultiLevelInstanceFollowsOutputType) {
  struct Row {
    ovraDataType_t dtype, compute;
    const char* code;
  };
  // The instance follows the output type alone. Half output with float compute still launches the
  // "Dh" instance, and the compute type arrives as the last argument.
  const Row rows[] = {{H, F, "Dh"}, {H, H, "Dh"}, {F, F, "f"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(getNameOfDataType(row.dtype)) + " compute " + getNameOfDataType(row.compute));
    RoialignCall c = multiLevelCall();
    c.dtype = row.dtype;
    c.compute_dtype = row.compute;
    c.level_dims = {{2, 32, 32, 128}, {1, 16, 16, 128}, {2, 8, 8, 128}};
    c.strides = {4.f, 8.f, 16.f};
    c.finest_scale = 28;
    c.aligned = false;
    c.roi_scale_factor = 1.25f;
    c.sampling_ratio = 0;
    c.rois_dims = {{11, 5}};
    c.out_dims = {11, 3, 2, 128};
    c.make(handle);
    SpiedLaunch a;
    EXPECT_EQ(launch(c, &a).kernel, kMultiLevel + row.code + kMultiLevelTail);
    ASSERT_EQ(a.args.size(), 14u);
    // Unlike the plain and FPN kernels, the multi-level kernel takes the output pointer first and
    // the record second.
    EXPECT_EQ(spiedArg<void*>(a, 0), c.output);
    const RoialignMultiLevelInputPtrs rec = spiedArg<RoialignMultiLevelInputPtrs>(a, 1);
    const float strides[3] = {4, 8, 16};
    for (int l = 0; l < 3; ++l) {
      EXPECT_EQ(rec.input_ptr[l], c.input[static_cast<size_t>(l)]);
      EXPECT_EQ(rec.input_hw[l].height, 32 >> l);
      EXPECT_EQ(rec.input_hw[l].width, 32 >> l);
      EXPECT_EQ(rec.featmap_strides[l], strides[l]);
    }
    // Record slots beyond the three levels used hold null pointers and zero strides.
    for (int l = 3; l < MAX_FEATMAP_LEVEL; ++l) {
      EXPECT_EQ(rec.input_ptr[l], nullptr);
      EXPECT_EQ(rec.featmap_strides[l], 0.f);
    }
    EXPECT_EQ(rec.rois_ptr[0], c.rois_ptr[0]);
    EXPECT_EQ(rec.rois_count[0], 11);
    // levels, batch, channels, pooled height and width, sampling ratio, finest scale.
    EXPECT_EQ(ints(a, 2, 7), (std::vector<int64_t>{3, 1, 128, 3, 2, 0, 28}));
    EXPECT_EQ(spiedArg<bool>(a, 9), false);
    EXPECT_EQ(spiedArg<float>(a, 10), 1.25f);
    EXPECT_EQ(spiedArg<ovraPoolingMode_t>(a, 11), OVRA_POOLING_AVERAGE_COUNT_EXCLUDE_PADDING);
    EXPECT_EQ(spiedArg<ovraRoiLayoutType_t>(a, 12), OVRA_ROI_BATCHID_CORNER);
    EXPECT_EQ(spiedArg<ovraDataType_t>(a, 13), row.compute);
  }
}

TEST_F(RoialignLaunchTest, DimensionsFromTheJobLimit) {
  struct Row {
    const char* model;
    int job_limit;     // 0: the device's default
    int cluster_limit;  // 0: the device's default
    vuskFunctionType_t type;
    vuskDim3_t dim;
  };
  // A job limit of 1 gives a BLOCK launch with x = 1; otherwise the launch is UNION1 with x = 4.
  // The y value is the cluster limit when one is set, else the model's default: 8 for the first
  // model and 4 for the second.
  const Row rows[] = {
      {"QDX590", 0, 0, VUSK_FUNC_TYPE_UNION1, {4, 8, 1}}, {"QDX590", 1, 0, VUSK_FUNC_TYPE_BLOCK, {1, 8, 1}},
      {"QDX590", 16, 3, VUSK_FUNC_TYPE_UNION1, {4, 3, 1}}, {"QDX590", 4, 5, VUSK_FUNC_TYPE_UNION1, {4, 5, 1}},
      {"QDX370-X4", 0, 0, VUSK_FUNC_TYPE_UNION1, {4, 4, 1}}, {"QDX370-X4", 1, 2, VUSK_FUNC_TYPE_BLOCK, {1, 2, 1}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.model) + " job limit " + std::to_string(row.job_limit));
    useModel(row.model);
    if (row.job_limit > 0) {
      ASSERT_TRUE(emu::setJobLimit(0, row.job_limit));
    }
    if (row.cluster_limit > 0) {
      ASSERT_TRUE(emu::setClusterLimit(0, row.cluster_limit));
    }
    // All three modes must derive the same launch dimensions from the same limits.
    for (auto make : {plainCall, fpnCall, multiLevelCall}) {
      RoialignCall c = make();
      c.make(handle);
      const emu::LaunchRecord r = launch(c);
      EXPECT_EQ(r.type, row.type);
      EXPECT_EQ(r.dim.x, row.dim.x);
      EXPECT_EQ(r.dim.y, row.dim.y);
      EXPECT_EQ(r.dim.z, row.dim.z);
      EXPECT_EQ(r.error, vuskSuccess);
    }
  }
}

// A launch the runtime refuses is never a success: the configuration push
// or the launch itself, and a device that reports no cores per cluster.
TEST_F(RoialignLaunchTest, RefusedLaunchesFail) {
  // A fixed clock makes the logged lines identical on every run, so they can be compared as exact
  // text.
  quill_extra::setClockForTesting(ovra_test::fixedClock);
  const char* const texts[] = {"QDXKernelRoialign", "QDXKernelRoialignFpn", "QDXKernelRoialignMultiLevel<float>"};
  const std::function<RoialignCall()> makes[] = {plainCall, fpnCall, multiLevelCall};
  for (int m = 0; m < 3; ++m) {
    for (emu::FaultSite site : {emu::FaultSite::PushConfiguration, emu::FaultSite::Launch}) {
      SCOPED_TRACE(std::string(texts[m]) + (site == emu::FaultSite::Launch ? " launch" : " push"));
      RoialignCall c = makes[m]();
      c.make(handle);
      // The fault is injected after make(), so it hits this call's launch and not the setup.
      emu::injectFault(site, vuskErrorUnknown);
      quill_extra::ScopedLogCapture log;
      EXPECT_EQ(c.run(), OVRA_STATUS_EXECUTION_FAILED);
      EXPECT_EQ(log.text(), failedLaunchLine(site, texts[m]));
      // A failed launch must leave no recording level open.
      EXPECT_EQ(ovra_extra::gen_case::detail::threadOpenLevels(), 0);
      // Faults are cleared so the next combination starts with a working runtime.
      emu::clearFaults();
    }
  }
  // With this device attribute set to zero, the launch below is refused with invalid dimensions
  // and never executes, and the call reports an execution failure.
  ASSERT_TRUE(emu::setDeviceAttribute(0, 518, 0));
  RoialignCall c = plainCall();
  c.make(handle);
  emu::clearLaunchLog();
  quill_extra::ScopedLogCapture log;
  EXPECT_EQ(c.run(), OVRA_STATUS_EXECUTION_FAILED);
  EXPECT_EQ(onlyLaunch().error, vuskErrorInvalidDims);
  EXPECT_FALSE(onlyLaunch().executed);
  quill_extra::setClockForTesting(nullptr);
}

// Without recording the multi-level mode allocates no device memory.
TEST_F(RoialignLaunchTest, NoDeviceMemoryWithoutRecording) {
  // With recording off, both the block count and the byte count must be unchanged after the call.
  RoialignCall c = multiLevelCall();
  c.make(handle);
  const emu::MemoryStats before = emu::memoryStats();
  emu::clearLaunchLog();
  EXPECT_EQ(c.run(), OVRA_STATUS_SUCCESS);
  EXPECT_EQ(emu::memoryStats().live_blocks, before.live_blocks);
  EXPECT_EQ(emu::memoryStats().live_bytes, before.live_bytes);
}

TEST(RoialignRegistration, EveryKernelIsRegisteredUnderItsName) {
  std::vector<std::string> names;
  for (const emu::RegisteredKernel& k : emu::registeredKernels()) names.push_back(k.name);
  // All four kernel names, both multi-level instances included, must appear among the registered
  // kernels.
  for (const std::string& want : {std::string(kPlain), std::string(kFpn), kMultiLevel + "Dh" + kMultiLevelTail,
                                  kMultiLevel + "f" + kMultiLevelTail}) {
    EXPECT_NE(std::find(names.begin(), names.end(), want), names.end()) << want;
  }
  // No registration problem may mention a RoI-align kernel.
  for (const std::string& p : emu::registrationProblems()) EXPECT_EQ(p.find("Roialign"), std::string::npos) << p;
}

}  // namespace
