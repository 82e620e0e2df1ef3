// How the two softmax backward passes launch: the kernel per data type, the
// argument lists, the cluster count from the LRAM budget, the small-target
// test and its kernel, refused launches, load-time registration.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/gen_case/gen_case.h"
#include "kernels/masked_softmax/softmax_test_util.h"
#include "support/log_lines.h"

namespace {

using softmax_test::BackwardCall;
using softmax_test::Descriptor;

constexpr ovraDataType_t F = OVRA_DTYPE_FLOAT, H = OVRA_DTYPE_HALF, B = OVRA_DTYPE_BFLOAT16, U8 = OVRA_DTYPE_UINT8;

const char* const kMaskedFp16 = "_Z45qdxUnion1KernelMaskedScaleSoftmaxBackwardFp16PvS_PhS_iiifi14ovraDataType_t";
const char* const kMaskedFp32 = "_Z45qdxUnion1KernelMaskedScaleSoftmaxBackwardFp32PvS_PhS_iiifi14ovraDataType_t";
const char* const kScaledFp32 = "_Z46qdxUnion1KernelScaledMaskedSoftmaxBackwardFp32PvS_S_iiifi14ovraDataType_t";

// The 16-bit families of the scaled masked softmax backward, per (input, diff_x).
std::string scaledFp16(ovraDataType_t in, ovraDataType_t out) {
  const std::string code = in == B ? "I15__kesh_bfloat16S0_EvPT0_S2_PT_" : out == F ? "IfDhEvPT0_S1_PT_" : "IDhDhEvPT0_S1_PT_";
  return "_Z46qdxUnion1KernelScaledMaskedSoftmaxBackwardFp16" + code + "iiifi";
}
std::string smallTarget(ovraDataType_t in, ovraDataType_t out) {
  const std::string code = in == B ? "I15__kesh_bfloat16S0_EvPT0_S2_PT_" : out == F ? "IfDhEvPT0_S1_PT_" : "IDhDhEvPT0_S1_PT_";
  return "_Z43qdxScaledMaskedSofmaxBpLowSingleSmallTarget" + code + "mmmfj";
}

class BackwardLaunchTest : public softmax_test::DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    emu::setDryMode(true);
  }
  emu::LaunchRecord onlyLaunch(const BackwardCall& c, ovraStatus_t want = OVRA_STATUS_SUCCESS) {
    emu::clearLaunchLog();
    EXPECT_EQ(c.run(), want);
    const std::vector<emu::LaunchRecord> log = emu::launchLog();
    EXPECT_EQ(log.size(), 1u);
    return log.empty() ? emu::LaunchRecord() : log[0];
  }
};

// The masked scale backward: the kernel follows the inputs' type whatever
// diff_x's; ten arguments with the dropout-adjusted scale and diff_x's type.
TEST_F(BackwardLaunchTest, MaskedScaleKernelsAndArguments) {
  struct Row {
    ovraDataType_t in, out;
    float scale, p;
    int axis;
    const char* kernel;
    double passed_scale;
  };
  const Row rows[] = {
      {H, H, 2.0f, 0.5f, -1, kMaskedFp16, 4.0}, {H, F, 2.0f, 0.0f, 3, kMaskedFp16, 2.0},
      {F, H, 3.0f, 1.0f, 3, kMaskedFp32, 0.0},  {F, F, 1.0f, 0.75f, -1, kMaskedFp32, 4.0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(getNameOfDataType(row.in)) + " -> " + getNameOfDataType(row.out));
    BackwardCall c;
    c.in_dtype = row.in;
    c.out_dtype = row.out;
    c.scale = row.scale;
    c.p = row.p;
    c.axis = row.axis;
    c.dims = {2, 3, 5, 7};
    c.make(handle);
    const emu::LaunchRecord r = onlyLaunch(c);
    EXPECT_EQ(r.kernel, row.kernel);
    EXPECT_EQ(r.type, VUSK_FUNC_TYPE_UNION1);
    ASSERT_EQ(r.args.size(), 10u);
    EXPECT_EQ(r.args[0].ptr, c.y->ptr);
    EXPECT_EQ(r.args[1].ptr, c.diff_y->ptr);
    EXPECT_EQ(r.args[2].ptr, c.mask->ptr);
    EXPECT_EQ(r.args[3].ptr, c.diff_x->ptr);
    EXPECT_EQ(r.args[4].i, 6);
    EXPECT_EQ(r.args[5].i, 5);
    EXPECT_EQ(r.args[6].i, 7);
    EXPECT_EQ(r.args[7].f, row.passed_scale);
    EXPECT_EQ(r.args[8].i, row.axis);
    EXPECT_EQ(r.args[9].i, row.out);
  }
}

struct ClusterRow {
  int lram;
  std::vector<int64_t> dims;
  uint32_t clusters;
};

// Clusters: whole LRAM budgets ((LRAM - 128 KiB) / 32 elements each) in the
// tensor, divided by the cores per cluster; at least 1, at most the limit.
TEST_F(BackwardLaunchTest, ClusterCountFromTheLramBudget) {
  const ClusterRow rows[] = {
      {786432, {1, 16, 256, 256}, 8},  // 1048576 / 20480 = 51, / 4 = 12
      {786432, {1, 10, 100, 100}, 1},  // 100000: 4, then 1
      {786432, {1, 5, 100, 100}, 1},   // 50000: 2, then 0, raised to 1
      {524288, {8, 16, 128, 1024}, 8},  // 12288 per core: 341 clusters, capped
      {524288, {2, 2, 4, 64}, 1},
      {100000, {2, 3, 4, 8}, 1},       // a negative budget
      {131072, {2, 3, 4, 8}, 1},       // a budget of 0
      {131104, {2, 3, 4, 8}, 8},       // a budget of 1 element: 192 / 4 = 48
  };
  for (const ClusterRow& row : rows) {
    SCOPED_TRACE("LRAM " + std::to_string(row.lram) + " elements " +
                 std::to_string(row.dims[0] * row.dims[1] * row.dims[2] * row.dims[3]));
    ASSERT_TRUE(emu::setDeviceAttribute(0, 770, row.lram));
    for (bool masked_scale : {true, false}) {
      BackwardCall c;
      c.masked_scale = masked_scale;
      c.make(handle);
      Descriptor d(F, row.dims), m(U8, row.dims);
      c.y_desc = c.diff_y_desc = c.diff_x_desc = d.desc;
      c.mask_desc = m.desc;
      const emu::LaunchRecord r = onlyLaunch(c);
      EXPECT_EQ(r.dim.x, 4u);
      EXPECT_EQ(r.dim.y, row.clusters);
      EXPECT_EQ(r.dim.z, 1u);
    }
  }
}

// The scaled masked backward: FLOAT inputs always take the Fp32 kernel with
// diff_x's type; 16-bit inputs the small-target kernel when the test says so
// (on arch 592 with 4 cores: 609 to 29312 elements a row), else the general one.
TEST_F(BackwardLaunchTest, ScaledMaskedKernelChoice) {
  for (ovraDataType_t out : {F, H}) {
    for (int64_t cols : {int64_t{8}, int64_t{609}, int64_t{40000}}) {
      BackwardCall c;
      c.masked_scale = false;
      c.out_dtype = out;
      c.dims = {1, 2, 3, cols};
      c.axis = 3;
      c.scale = 0.25f;
      c.make(handle);
      const emu::LaunchRecord r = onlyLaunch(c);
      EXPECT_EQ(r.kernel, kScaledFp32);
      ASSERT_EQ(r.args.size(), 9u);
      EXPECT_EQ(r.args[0].ptr, c.y->ptr);
      EXPECT_EQ(r.args[1].ptr, c.diff_y->ptr);
      EXPECT_EQ(r.args[2].ptr, c.diff_x->ptr);
      EXPECT_EQ(r.args[3].i, 2);
      EXPECT_EQ(r.args[4].i, 3);
      EXPECT_EQ(r.args[5].i, cols);
      EXPECT_EQ(r.args[6].f, 0.25);
      EXPECT_EQ(r.args[7].i, 3);
      EXPECT_EQ(r.args[8].i, out);
    }
  }
  struct Row {
    int64_t cols;
    bool small;
    unsigned rows;
  };
  const Row rows[] = {{608, false, 0}, {609, true, 180}, {29312, true, 4}, {29313, false, 0}, {64, false, 0}};
  const ovraDataType_t pairs[][2] = {{H, H}, {H, F}, {B, B}};
  for (const auto& pair : pairs) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(getNameOfDataType(pair[0])) + " -> " + getNameOfDataType(pair[1]) + " cols " +
                   std::to_string(row.cols));
      BackwardCall c;
      c.masked_scale = false;
      c.in_dtype = pair[0];
      c.out_dtype = pair[1];
      c.dims = {2, 1, 3, row.cols};
      c.axis = -1;
      c.scale = -1.5f;
      c.make(handle);
      const emu::LaunchRecord r = onlyLaunch(c);
      ASSERT_EQ(r.args.size(), 8u);
      EXPECT_EQ(r.args[0].ptr, c.y->ptr);
      EXPECT_EQ(r.args[1].ptr, c.diff_y->ptr);
      EXPECT_EQ(r.args[2].ptr, c.diff_x->ptr);
      EXPECT_EQ(r.args[3].i, 2);
      EXPECT_EQ(r.args[4].i, 3);
      EXPECT_EQ(r.args[5].i, row.cols);
      EXPECT_EQ(r.args[6].f, -1.5);
      if (row.small) {
        EXPECT_EQ(r.kernel, smallTarget(pair[0], pair[1]));
        EXPECT_EQ(r.args[7].u, row.rows);
      } else {
        EXPECT_EQ(r.kernel, scaledFp16(pair[0], pair[1]));
        EXPECT_EQ(r.args[7].i, -1);
      }
    }
  }
}

// The exported small-target test on its own.
TEST_F(BackwardLaunchTest, SmallTargetTest) {
  struct Row {
    const char* model;
    int lram, sram;  // attributes set on the device, 0: the model's
    unsigned long n;
    unsigned in_size, out_size, cores, rows_in;
    bool want;
    unsigned rows_out;
  };
  const Row rows[] = {
      {"QDX590", 0, 0, 608, 2, 2, 4, 0, false, 180},   // 64 rows fit a sixth of LRAM
      {"QDX590", 0, 0, 609, 2, 2, 4, 0, true, 180},
      {"QDX590", 0, 0, 609, 2, 4, 4, 0, true, 180},
      {"QDX590", 0, 0, 29312, 2, 2, 4, 0, true, 4},
      {"QDX590", 0, 0, 29313, 2, 2, 4, 0, false, 0},  // no row fits
      {"QDX590", 262144, 0, 609, 2, 2, 4, 0, true, 180},  // arch 592 ignores the device's memories
      {"QDX370", 262144, 0, 609, 2, 2, 4, 0, true, 80},
      {"QDX370", 0, 131172, 609, 2, 2, 4, 7, true, 7},  // no SRAM rows: the caller's count, capped
      {"QDX370", 0, 131072 - 1, 609, 2, 2, 4, 7, false, 0},  // SRAM below its reserve
      {"QDX370", 54000, 0, 609, 2, 2, 4, 7, false, 0},       // LRAM below its reserve
      {"QDX590", 0, 0, 0, 2, 2, 4, 7, false, 0},             // no row length
      {"QDX590", 0, 0, 609, 0, 2, 4, 7, false, 0},           // no element size
      {"QDX590", 0, 0, 609, 2, 2, 0, 7, false, 0},           // no cores
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.model) + " n " + std::to_string(row.n) + " lram " + std::to_string(row.lram) +
                 " sram " + std::to_string(row.sram));
    useModel(row.model);
    if (row.lram) {
      ASSERT_TRUE(emu::setDeviceAttribute(0, 770, row.lram));
    }
    if (row.sram) {
      ASSERT_TRUE(emu::setDeviceAttribute(0, 774, row.sram));
    }
    unsigned int cluster_rows = row.rows_in;
    EXPECT_EQ(isGoToQdxScaledMaskedSofmaxBpLowSingleSmallTarget(handle, vuskDim3_t{row.cores, 8, 1}, cluster_rows,
                                                                row.n, row.in_size, row.out_size),
              row.want);
    EXPECT_EQ(cluster_rows, row.rows_out);
  }
}

// A refused launch of either operator: EXECUTION_FAILED with the launch
// helper's line, and the recording level closed.
TEST_F(BackwardLaunchTest, RefusedLaunches) {
  quill_extra::setClockForTesting(ovra_test::fixedClock);
  for (bool masked_scale : {true, false}) {
    for (emu::FaultSite site : {emu::FaultSite::Launch, emu::FaultSite::PushConfiguration}) {
      BackwardCall c;
      c.masked_scale = masked_scale;
      c.in_dtype = c.out_dtype = H;
      c.make(handle);
      emu::injectFault(site, vuskErrorUnknown);
      quill_extra::ScopedLogCapture log;
      emu::clearLaunchLog();
      EXPECT_EQ(c.run(), OVRA_STATUS_EXECUTION_FAILED);
      const std::vector<std::string> lines = softmax_test::bodies(log.text());
      ASSERT_EQ(lines.size(), 1u) << log.text();
      EXPECT_EQ(lines[0].rfind("[Error]: Check failed: ", 0), 0u) << lines[0];
      EXPECT_EQ(ovra_extra::gen_case::detail::threadOpenLevels(), 0);
      emu::clearFaults();
    }
  }
  quill_extra::setClockForTesting(nullptr);
}

TEST_F(BackwardLaunchTest, EveryKernelRegistered) {
  std::vector<std::pair<std::string, int>> names = {{kMaskedFp16, 10}, {kMaskedFp32, 10}, {kScaledFp32, 9}};
  const ovraDataType_t pairs[][2] = {{H, H}, {H, F}, {B, B}};
  for (const auto& pair : pairs) {
    names.push_back({scaledFp16(pair[0], pair[1]), 8});
    names.push_back({smallTarget(pair[0], pair[1]), 8});
  }
  const std::vector<emu::RegisteredKernel> kernels = emu::registeredKernels();
  for (const auto& name : names) {
    const auto it = std::find_if(kernels.begin(), kernels.end(),
                                 [&](const emu::RegisteredKernel& k) { return k.name == name.first; });
    ASSERT_NE(it, kernels.end()) << name.first;
    EXPECT_EQ(it->nargs, name.second) << name.first;
  }
  for (const std::string& problem : emu::registrationProblems()) {
    EXPECT_EQ(problem.find("SoftmaxBackward"), std::string::npos) << problem;
    EXPECT_EQ(problem.find("Sofmax"), std::string::npos) << problem;
  }
}

}  // namespace
