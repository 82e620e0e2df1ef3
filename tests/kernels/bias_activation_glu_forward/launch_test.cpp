// How ovraBiasActivationGluForward launches: the one kernel with its twelve
// arguments, the row partition and LRAM sizes for the device facts, the
// effective preference, device facts that leave no partition, failures of the
// launch itself, and the kernel's registration.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kernels/bias_activation_glu_forward/glu_forward_test_util.h"

namespace {

using glu_forward_test::GluArgs;
using glu_forward_test::GluCall;

const char* const kKernel =
    "_Z39QDXUnionxKernelBiasActivationGluForward20ovraActivationMode_t26ovraActivationPreference_t14ovraDataType_"
    "tmmiiiiPKvS3_Pv";
constexpr int kReserve = 0x20000;

class GluForwardLaunch : public training_test::DryLaunchTest {};

// The decoded launch: mode, preference, data type, c, d, LRAM sizes, partition.
struct Expected {
  int mode, prefer, dtype;
  uint64_t c, d;
  int lram_bias_size, lram_part_size, c_part, d_part;
};

void expectLaunch(const emu::LaunchRecord& r, const Expected& e, const GluArgs& a, vuskDim3_t dim) {
  EXPECT_EQ(r.kernel, kKernel);
  EXPECT_EQ(r.type, VUSK_FUNC_TYPE_UNION1);
  EXPECT_EQ(r.dim.x, dim.x);
  EXPECT_EQ(r.dim.y, dim.y);
  EXPECT_EQ(r.dim.z, 1u);
  ASSERT_EQ(r.args.size(), 12u);
  EXPECT_EQ(r.args[0].i, e.mode);
  EXPECT_EQ(r.args[1].i, e.prefer);
  EXPECT_EQ(r.args[2].i, e.dtype);
  EXPECT_EQ(r.args[3].u, e.c);
  EXPECT_EQ(r.args[4].u, e.d);
  EXPECT_EQ(r.args[5].i, e.lram_bias_size);
  EXPECT_EQ(r.args[6].i, e.lram_part_size);
  EXPECT_EQ(r.args[7].i, e.c_part);
  EXPECT_EQ(r.args[8].i, e.d_part);
  EXPECT_EQ(r.args[9].ptr, a.input_ptr);
  EXPECT_EQ(r.args[10].ptr, a.bias_ptr);
  EXPECT_EQ(r.args[11].ptr, a.output_ptr);
}

// A row of 3 float pairs with bias fits one core of the QDX590 (4 cores, 8
// clusters, 768 KiB LRAM): every task takes whole rows, each bias half is
// padded to 128 bytes and the parts (E = 3 for precise GELU) share the rest.
TEST_F(GluForwardLaunch, DefaultDeviceWholeRows) {
  GluArgs a(GluCall{});
  ASSERT_EQ(a.run(handle), OVRA_STATUS_SUCCESS);
  const int A = 786432 - kReserve;
  expectLaunch(onlyLaunch(), {8, 1, OVRA_DTYPE_FLOAT, 4, 3, 128, (A - 256) / 7 / 128 * 128, 32, 1}, a, {4, 8, 1});
}

// The preference the kernel gets (and the LRAM parts it implies): float SILU
// at FAST runs as HIGH_PRECISION; other combinations keep the caller's.
TEST_F(GluForwardLaunch, EffectivePreference) {
  struct PrefRow {
    ovraDataType_t dtype;
    ovraActivationMode_t mode;
    ovraActivationPreference_t prefer;
    int effective;
    int extra_parts;  // E of the LRAM sizing
  };
  const PrefRow rows[] = {
      {OVRA_DTYPE_FLOAT, OVRA_ACTIVATION_SILU, OVRA_ACTIVATION_FAST, 1, 1},
      {OVRA_DTYPE_HALF, OVRA_ACTIVATION_SILU, OVRA_ACTIVATION_FAST, 0, 2},
      {OVRA_DTYPE_BFLOAT16, OVRA_ACTIVATION_SILU, OVRA_ACTIVATION_HIGH_PRECISION, 1, 4},
      {OVRA_DTYPE_FLOAT, OVRA_ACTIVATION_GELU, OVRA_ACTIVATION_FAST, 0, 0},
      {OVRA_DTYPE_HALF, OVRA_ACTIVATION_GELU, OVRA_ACTIVATION_HIGH_PRECISION, 1, 8},
      {OVRA_DTYPE_BFLOAT16, OVRA_ACTIVATION_GELU, OVRA_ACTIVATION_FAST, 0, 2},
      {OVRA_DTYPE_BFLOAT16, OVRA_ACTIVATION_GELU, OVRA_ACTIVATION_HIGH_PRECISION, 1, 8},
  };
  const int A = 786432 - kReserve;
  for (const PrefRow& row : rows) {
    SCOPED_TRACE(std::string(getNameOfDataType(row.dtype)) + " mode " + std::to_string(row.mode) + " prefer " +
                 std::to_string(row.prefer));
    GluCall c;
    c.dtype = row.dtype;
    c.mode = row.mode;
    c.prefer = row.prefer;
    c.has_bias = false;
    GluArgs a(c);
    emu::clearLaunchLog();
    ASSERT_EQ(a.run(handle), OVRA_STATUS_SUCCESS);
    expectLaunch(onlyLaunch(),
                 {row.mode, row.effective, row.dtype, 4, 3, 0, A / (row.extra_parts + 4) / 128 * 128, 32, 1}, a,
                 {4, 8, 1});
  }
}

// The partition on a device with 1024 bytes of usable LRAM per core. Float
// rows without bias, GELU FAST: a row needs 16 * d bytes (four parts).
TEST_F(GluForwardLaunch, RowPartition) {
  struct PartRow {
    const char* what;
    int cores, cluster_limit, d;
    bool bias;
    int c_part, d_part, lram_bias_size, lram_part_size;
  };
  const PartRow rows[] = {
      {"fits one core", 4, 8, 64, false, 32, 1, 0, 256},
      {"needs two cores of four", 4, 8, 100, false, 16, 2, 0, 256},
      {"needs three cores: one whole cluster", 4, 8, 150, false, 8, 4, 0, 256},
      {"needs three clusters of eight: four", 4, 8, 600, false, 2, 16, 0, 256},
      {"fits no half of the clusters: all tasks", 4, 8, 2000, false, 1, 32, 0, 256},
      {"cluster limit 1: the one cluster", 4, 1, 150, false, 1, 4, 0, 256},
      // With bias a row takes six parts (24 * d bytes).
      {"bias, whole rows: halves padded", 4, 8, 3, true, 32, 1, 128, (1024 - 256) / 4 / 128 * 128},
      {"bias, split rows: bias buffers as large as a part", 4, 8, 60, true, 16, 2, 128, 128},
      // One task and a row larger than its LRAM: the parts of a split row
      // (the runtime then refuses a Union1 launch of one core anyway).
      {"single task, row beyond LRAM", 1, 1, 2000, true, 1, 1, 128, 128},
      // One task, a row beyond its LRAM, but the padded bias halves leave a
      // part: the one-core sizing (2 x 256 + 4 x 128 = 1024).
      {"single task, row beyond LRAM, bias halves fit", 1, 1, 50, true, 1, 1, 256, 128},
  };
  for (const PartRow& row : rows) {
    SCOPED_TRACE(row.what);
    emu::reset();
    emu::setDryMode(true);
    ASSERT_TRUE(emu::setDeviceAttribute(0, 770, kReserve + 1024));
    ASSERT_TRUE(emu::setDeviceAttribute(0, 518, row.cores));
    ASSERT_TRUE(emu::setClusterLimit(0, row.cluster_limit));
    GluCall c;
    c.in_dims = {2, 2 * row.d};
    c.has_bias = row.bias;
    c.prefer = OVRA_ACTIVATION_FAST;
    GluArgs a(c);
    emu::clearLaunchLog();
    ASSERT_EQ(a.run(handle), row.cores % 4 == 0 ? OVRA_STATUS_SUCCESS : OVRA_STATUS_EXECUTION_FAILED);
    expectLaunch(onlyLaunch(),
                 {8, 0, OVRA_DTYPE_FLOAT, 2, static_cast<uint64_t>(row.d), row.lram_bias_size, row.lram_part_size,
                  row.c_part, row.d_part},
                 a, {static_cast<uint32_t>(row.cores), static_cast<uint32_t>(row.cluster_limit), 1});
  }
}

// No cores, no clusters or no LRAM beyond the reserve leave no partition: a
// status and a line, never a division by zero or an empty launch.
TEST_F(GluForwardLaunch, DeviceFactsWithoutPartition) {
  struct FactRow {
    int cores, cluster_limit, lram;
    std::string line;
  };
  const std::string head = "[ovraExtraBiasActivationGluForward]: cannot partition the rows: ";
  const FactRow rows[] = {
      {0, 8, 786432, head + "0 cores per cluster, cluster limit 8, 655360 bytes of usable LRAM."},
      {4, 0, 786432, head + "4 cores per cluster, cluster limit 0, 655360 bytes of usable LRAM."},
      {4, 8, kReserve, head + "4 cores per cluster, cluster limit 8, 0 bytes of usable LRAM."},
      {4, 8, kReserve + 100, head + "4 cores per cluster, cluster limit 8, 100 bytes of usable LRAM."},
  };
  for (const FactRow& row : rows) {
    SCOPED_TRACE(row.line);
    emu::reset();
    emu::setDryMode(true);
    ASSERT_TRUE(emu::setDeviceAttribute(0, 518, row.cores));
    ASSERT_TRUE(emu::setClusterLimit(0, row.cluster_limit));
    ASSERT_TRUE(emu::setDeviceAttribute(0, 770, row.lram));
    GluArgs a(GluCall{});
    restartLog();
    emu::clearLaunchLog();
    EXPECT_EQ(a.run(handle), OVRA_STATUS_NOT_SUPPORTED);
    EXPECT_EQ(logText(), ovra_test::errorLine(row.line));
    EXPECT_EQ(emu::launchCount(), 0u);
  }
}

// A launch the runtime refuses ends in EXECUTION_FAILED with the launch text;
// a configuration it does not take too (never success with nothing launched).
TEST_F(GluForwardLaunch, FailedLaunch) {
  const std::string text =
      " after invoke kernel QDXUnionxKernelBiasActivationGluForward<<<k_dim, k_type, queue>>>( active_mode, "
      "active_prefer, input_desc_dtype, c, d, lram_bias_size, lram_part_size, c_part, d_part, input, bias, output)";
  GluArgs a(GluCall{});
  emu::injectFault(emu::FaultSite::Launch, vuskErrorUnknown);
  restartLog();
  EXPECT_EQ(a.run(handle), OVRA_STATUS_EXECUTION_FAILED);
  EXPECT_EQ(logText(),
            ovra_test::errorLine(std::string("Check failed: Found ") + vuskGetErrorStr(vuskErrorUnknown) + text));

  emu::injectFault(emu::FaultSite::PushConfiguration, vuskErrorUnknown);
  restartLog();
  emu::clearLaunchLog();
  EXPECT_EQ(a.run(handle), OVRA_STATUS_EXECUTION_FAILED);
  EXPECT_EQ(logText().rfind(ovra_test::fixedHead() + "[OVRA] [Error]: Check failed: launch configuration refused", 0),
            0u)
      << logText();
  EXPECT_EQ(emu::launchCount(), 0u);
}

TEST_F(GluForwardLaunch, KernelRegistered) {
  training_test::expectRegistered(kKernel, 12);
  training_test::expectNoRegistrationProblem("GluForward");
}

}  // namespace
