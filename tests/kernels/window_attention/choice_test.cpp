// The window-attention kernel choice: findBestWinKernel on the worked
// examples and its edges, and how the operator turns the choice into the
// launched instance, the descriptor's masks and kernel name.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernels/window_attention/window_attention_host.h"
#include "kernels/window_attention/window_test_util.h"

namespace {

using window_test::WindowCall;

constexpr ovraDataType_t F = OVRA_DTYPE_FLOAT, H = OVRA_DTYPE_HALF;

WindowParameterStruct problem(int seq_q, int seq_kv, int head_size, ovraDataType_t input, ovraDataType_t compute,
                              bool quant = false) {
  WindowParameterStruct p{};
  p.batch = 2;
  p.head_num = 3;
  p.seq_q = seq_q;
  p.seq_kv = seq_kv;
  p.head_size = head_size;
  p.query_factor = 1.f;
  p.is_quant = quant;
  p.fp_dtype = input;
  p.mask_dtype = H;
  p.compute_dtype = compute;
  p.act_pref = OVRA_ACTIVATION_HIGH_PRECISION;
  p.pats = 1;
  return p;
}

class WindowChoiceTest : public attn_test::DeviceTest {
 protected:
  // The worked examples' device: LRAM 512 KiB, PRAM 1 MiB, SRAM 4 MiB, 4 cores per cluster.
  void SetUp() override {
    DeviceTest::SetUp();
    useModel("QDX370");
  }
  int choose(const WindowParameterStruct& p, int clusters, int choose_mask, int* usable) {
    EXPECT_TRUE(emu::setClusterLimit(0, clusters));
    *usable = -1;
    return findBestWinKernel(handle, p, usable, choose_mask);
  }
};

struct ChoiceRow {
  const char* what;
  WindowParameterStruct p;
  int clusters, choose_mask;
  int usable, launch_type;
};

TEST_F(WindowChoiceTest, WorkedExamplesAndEdges) {
  const WindowParameterStruct small = problem(256, 256, 32, H, H);
  const ChoiceRow rows[] = {
      // Latency and throughput usable, 32 rows per core: throughput wins.
      {"256 x 256 x 32 on 2 clusters", small, 2, 0, 13, 0},
      {"kernel-choice mask 4", small, 2, 4, 13, 1},
      {"kernel-choice mask 1", small, 2, 1, 13, 2},
      {"kernel-choice mask 12", small, 2, 12, 13, 0},
      // 8 rows per core over 8 clusters: not above 16.
      {"256 x 256 x 32 on 8 clusters", small, 8, 0, 5, 1},
      {"mask 8 without a usable throughput kernel", small, 8, 8, 5, 2},
      {"mask 256 (bits 2 and 3 clear)", small, 2, 256, 13, 2},
      // Latency's score tile does not fit: throughput whenever its memory fits.
      {"512 x 512 x 64", problem(512, 512, 64, H, H), 8, 0, 9, 0},
      {"quantised: never latency", problem(256, 256, 32, H, H, true), 8, 0, 9, 0},
      {"quantised, mask 4", problem(256, 256, 32, H, H, true), 8, 4, 9, 2},
      // FLOAT compute halves the rows of a score tile: 256 x 256 no longer fits latency.
      {"FLOAT 256 x 256 x 32", problem(256, 256, 32, F, F), 8, 0, 9, 0},
      {"one query row", problem(1, 49, 32, F, F), 8, 0, 5, 1},
      {"FLOAT 49 x 49 x 32", problem(49, 49, 32, F, F), 2, 0, 5, 1},
      {"HALF data, FLOAT compute, 49 x 49 x 32", problem(49, 49, 32, H, F), 2, 0, 5, 1},
  };
  for (const ChoiceRow& row : rows) {
    SCOPED_TRACE(row.what);
    int usable = -1;
    EXPECT_EQ(choose(row.p, row.clusters, row.choose_mask, &usable), row.launch_type);
    EXPECT_EQ(usable, row.usable);
  }
}

// Latency's PRAM test is strict, throughput's is not: with PRAM at exactly
// twice a key tile (64 x 2 x 256 bytes) only throughput stays usable.
TEST_F(WindowChoiceTest, PramBounds) {
  ASSERT_TRUE(emu::setDeviceAttribute(0, 771, 2 * 64 * 2 * 256));
  int usable = -1;
  EXPECT_EQ(choose(problem(256, 256, 32, H, H), 2, 0, &usable), 0);
  EXPECT_EQ(usable, 9);
  ASSERT_TRUE(emu::setDeviceAttribute(0, 771, 2 * 64 * 2 * 256 - 2));
  EXPECT_EQ(choose(problem(256, 256, 32, H, H), 2, 0, &usable), 2);
  EXPECT_EQ(usable, 1);
}

// Device facts and sizes the plans divide by: 0 leaves the default kernel only.
TEST_F(WindowChoiceTest, ZeroFactsLeaveDefault) {
  struct Row {
    const char* what;
    int attribute, value;  // 0: none
    WindowParameterStruct p;
  };
  const Row rows[] = {
      {"no cores", 518, 0, problem(256, 256, 32, H, H)},
      {"no LRAM", 770, 0, problem(256, 256, 32, H, H)},
      {"no compute size", 0, 0, problem(256, 256, 32, H, OVRA_DTYPE_INVALID)},
      {"no keys", 0, 0, problem(256, 0, 32, H, H)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    useModel("QDX370");
    if (row.attribute != 0) {
      ASSERT_TRUE(emu::setDeviceAttribute(0, row.attribute, row.value));
    }
    int usable = -1;
    EXPECT_EQ(choose(row.p, 2, 0, &usable), 2);
    EXPECT_EQ(usable, 1);
  }
  ASSERT_TRUE(emu::setClusterLimit(0, 0));
  int usable = -1;
  EXPECT_EQ(findBestWinKernel(handle, problem(256, 256, 32, H, H), &usable, 0), 2);
  EXPECT_EQ(usable, 1);
}

// The operator: the launched instance follows (input, compute) and the
// launch type; the descriptor receives the unrestricted usable mask and the
// launched kernel's display name.
TEST_F(WindowChoiceTest, OperatorLaunchesTheChosenInstance) {
  emu::setDryMode(true);
  struct Row {
    ovraDataType_t input, compute;
    int choose_mask;
    const char* kernel;
  };
  const Row rows[] = {
      {H, OVRA_DTYPE_INVALID, 0, "Throughput"}, {H, H, 4, "Latency"},  {H, H, 1, "Default"},
      // HALF data with FLOAT compute: the score tile no longer fits latency.
      {H, F, 0, "Throughput"},                  {H, F, 4, "Default"},  {H, F, 256, "Default"},
      {F, OVRA_DTYPE_INVALID, 0, "Throughput"}, {F, F, 0, "Throughput"}, {F, F, 1, "Default"},
  };
  for (const Row& row : rows) {
    const ovraDataType_t compute = row.compute == OVRA_DTYPE_INVALID ? row.input : row.compute;
    SCOPED_TRACE(window_test::displayName(row.kernel, row.input, compute));
    ASSERT_TRUE(emu::setClusterLimit(0, 2));
    WindowCall c;
    c.dtype = row.input;
    c.compute = row.compute;
    c.choose = row.choose_mask;
    c.batch = 2;
    c.heads = 1;
    c.seq_q = c.seq_kv = 256;
    c.head_size = 32;
    c.make(handle);
    emu::clearLaunchLog();
    ASSERT_EQ(c.run(), OVRA_STATUS_SUCCESS);
    const std::vector<emu::LaunchRecord> log = emu::launchLog();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].kernel, window_test::kernelName(row.kernel, row.input, compute));
    EXPECT_EQ(std::string(c.desc->kernel_name), window_test::displayName(row.kernel, row.input, compute));
    // The descriptor keeps its own compute type.
    EXPECT_EQ(c.desc->compute_dtype, row.compute);
    EXPECT_EQ(c.desc->usable_kernel_mask, compute == H ? 13 : 9);
  }
  // FLOAT compute on a score tile that fits latency: 49 x 49.
  for (ovraDataType_t input : {H, F}) {
    WindowCall c;
    c.dtype = input;
    c.compute = F;
    c.choose = 4;
    c.seq_q = c.seq_kv = 49;
    c.head_size = 32;
    c.make(handle);
    emu::clearLaunchLog();
    ASSERT_EQ(c.run(), OVRA_STATUS_SUCCESS);
    EXPECT_EQ(emu::launchLog().at(0).kernel, window_test::kernelName("Latency", input, F));
    EXPECT_EQ(c.desc->usable_kernel_mask, 5);
  }
}

}  // namespace
