// How ovraWindowAttention launches: the policy's task type and grid, the
// argument list, launches the runtime refuses, and the load-time
// registration of all eighteen instances.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "kernels/window_attention/window_test_util.h"

namespace {

using window_test::WindowCall;

constexpr ovraDataType_t F = OVRA_DTYPE_FLOAT, H = OVRA_DTYPE_HALF;

class WindowLaunchTest : public attn_test::DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    emu::setDryMode(true);
  }
};

// Union4 over c / 4 tasks when c > 3 and c / 2 > batch, else Union2 over c / 2.
TEST_F(WindowLaunchTest, PolicyGrid) {
  struct Row {
    const char* model;
    int clusters, batch;
    vuskFunctionType_t type;
    vuskDim3_t dim;
  };
  const Row rows[] = {
      {"QDX590", 2, 4, VUSK_FUNC_TYPE_UNION2, {8, 1, 1}},  {"QDX590", 3, 1, VUSK_FUNC_TYPE_UNION2, {8, 1, 1}},
      {"QDX590", 8, 3, VUSK_FUNC_TYPE_UNION4, {16, 2, 1}}, {"QDX590", 8, 4, VUSK_FUNC_TYPE_UNION2, {8, 4, 1}},
      {"QDX590", 16, 7, VUSK_FUNC_TYPE_UNION4, {16, 4, 1}}, {"QDX590", 6, 2, VUSK_FUNC_TYPE_UNION4, {16, 1, 1}},
      {"QDX370", 4, 1, VUSK_FUNC_TYPE_UNION4, {16, 1, 1}}, {"QDX370-X4", 4, 2, VUSK_FUNC_TYPE_UNION2, {8, 2, 1}},
      {"QDX570", 0, 1, VUSK_FUNC_TYPE_UNION4, {16, 1, 1}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.model) + " clusters " + std::to_string(row.clusters) + " batch " +
                 std::to_string(row.batch));
    useModel(row.model);
    if (row.clusters != 0) {
      ASSERT_TRUE(emu::setClusterLimit(0, row.clusters));
    }
    WindowCall c;
    c.batch = row.batch;
    c.make(handle);
    emu::clearLaunchLog();
    ASSERT_EQ(c.run(), OVRA_STATUS_SUCCESS);
    const std::vector<emu::LaunchRecord> log = emu::launchLog();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].type, row.type);
    EXPECT_EQ(log[0].dim.x, row.dim.x);
    EXPECT_EQ(log[0].dim.y, row.dim.y);
    EXPECT_EQ(log[0].dim.z, row.dim.z);
  }
}

// The 17 arguments in order: the caller's pointers (NULL mask and score
// output included), the sizes, pats, the descriptor's factor, flag and
// preference, and the empty unquantised record.
TEST_F(WindowLaunchTest, Arguments) {
  struct Row {
    const char* what;
    bool masked, score_output, after;
    ovraActivationPreference_t act_pref;
  };
  const Row rows[] = {
      {"no mask", false, false, false, OVRA_ACTIVATION_HIGH_PRECISION},
      {"mask of 2 patterns and scores", true, true, true, OVRA_ACTIVATION_FAST},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    WindowCall c;
    c.pats = row.masked ? 2 : 0;
    c.score_output = row.score_output;
    c.after = row.after;
    c.act_pref = row.act_pref;
    c.factor = 0.125f;
    c.make(handle);
    // Without the flag the caller's score pointer still reaches the kernel.
    void* const score = row.score_output ? c.output_qk : nullptr;
    emu::clearLaunchLog();
    ASSERT_EQ(c.run(), OVRA_STATUS_SUCCESS);
    const std::vector<emu::LaunchRecord> log = emu::launchLog();
    ASSERT_EQ(log.size(), 1u);
    const std::vector<emu::LaunchArg>& a = log[0].args;
    ASSERT_EQ(a.size(), 17u);
    const std::vector<const void*> ptrs = {c.query, c.key, c.value, c.pos, c.mask, score, c.output};
    for (size_t i = 0; i < ptrs.size(); ++i) EXPECT_EQ(a[i].ptr, ptrs[i]) << "argument " << i;
    const std::vector<int64_t> ints = {4, 8, 12, 2, 16, row.masked ? 2 : 1};
    for (size_t i = 0; i < ints.size(); ++i) EXPECT_EQ(a[7 + i].i, ints[i]) << "argument " << 7 + i;
    EXPECT_EQ(a[13].f, 0.125);
    EXPECT_EQ(a[14].i, row.after ? 1 : 0);
    EXPECT_EQ(a[15].i, row.act_pref);
    EXPECT_EQ(a[16].size, 1);
  }
}

// A configuration or launch the runtime refuses ends the call with
// EXECUTION_FAILED after the launch helper's line, and leaves no recording
// level open; the descriptor still names the kernel it tried.
TEST_F(WindowLaunchTest, RefusedLaunches) {
  quill_extra::setClockForTesting(ovra_test::fixedClock);
  const std::string name = window_test::displayName("Default", F, F);
  for (emu::FaultSite site : {emu::FaultSite::Launch, emu::FaultSite::PushConfiguration}) {
    WindowCall c;
    c.choose = 256;  // the default kernel
    c.make(handle);
    emu::injectFault(site, vuskErrorUnknown);
    quill_extra::ScopedLogCapture log;
    EXPECT_EQ(c.run(), OVRA_STATUS_EXECUTION_FAILED);
    EXPECT_EQ(log.text(), attn_test::failedLaunchLine(site, name));
    EXPECT_EQ(std::string(c.desc->kernel_name), name);
    EXPECT_EQ(ovra_extra::gen_case::detail::threadOpenLevels(), 0);
    emu::clearFaults();
  }
  // A job limit below Union4 where the policy asks for it: the runtime refuses.
  ASSERT_TRUE(emu::setJobLimit(0, VUSK_FUNC_TYPE_UNION2));
  WindowCall c;
  c.batch = 1;
  c.make(handle);
  emu::clearLaunchLog();
  EXPECT_EQ(c.run(), OVRA_STATUS_EXECUTION_FAILED);
  ASSERT_EQ(emu::launchLog().size(), 1u);
  EXPECT_NE(emu::launchLog()[0].error, vuskSuccess);
  quill_extra::setClockForTesting(nullptr);
}

// Six instances of each kernel, each under its own stub, with the runtime
// finding nothing wrong with their names.
TEST_F(WindowLaunchTest, EveryInstanceRegistered) {
  std::vector<std::pair<std::string, int>> names;
  for (const char* kernel : {"Throughput", "Latency", "Default"})
    for (bool quant : {false, true})
      for (auto types : {std::make_pair(H, H), std::make_pair(H, F), std::make_pair(F, F)})
        names.push_back({window_test::kernelName(kernel, types.first, types.second, quant), 17});
  attn_test::expectRegistered(names, "WindowAttn");
}

}  // namespace
