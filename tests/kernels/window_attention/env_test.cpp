// Environment cases of window attention, each in a fresh process: the
// verbose lines of the operator and of its kernel choice (whose memory
// lines are keyed by their own file), and the recorded test cases against
// golden files.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernels/window_attention/window_test_util.h"
#include "support/child_process.h"

namespace {

using window_test::WindowCall;

// Two calls on QDX590 (8 clusters): FLOAT 4 x 2 x 8 x 12 x 16 without a mask
// (latency kernel), then with 2 mask patterns and kernel-choice mask 8
// (default kernel); then one that fails its policy on a single cluster.
CHILD_TEST(WindowEnvChild, VerboseLines) {
  emu::setDryMode(true);
  ovraHandle_t handle = nullptr;
  ASSERT_EQ(ovraCreate(&handle), OVRA_STATUS_SUCCESS);
  {
    WindowCall c;
    c.make(handle);
    ASSERT_EQ(c.run(), OVRA_STATUS_SUCCESS);
  }
  {
    WindowCall c;
    c.pats = 2;
    c.choose = 8;
    c.make(handle);
    ASSERT_EQ(c.run(), OVRA_STATUS_SUCCESS);
  }
  ASSERT_TRUE(emu::setClusterLimit(0, 1));
  WindowCall c;
  c.make(handle);
  ASSERT_EQ(c.run(), OVRA_STATUS_MISMATCH);
  ovraDestroy(handle);
}

std::vector<std::string> operatorHead(bool masked) {
  std::vector<std::string> lines = {
      "[Vlog]: ovraWindowAttention.",
      "[Vlog]: ovraWindowAttention: compute_dtype is OVRA_DTYPE_INVALID, will be set same as input data type.",
      "[Vlog]:     batch_size: 4",
      "[Vlog]:       head_num: 2",
      "[Vlog]:      head_size: 16",
      "[Vlog]:          seq_q: 8",
      "[Vlog]:         seq_kv: 12",
      "[Vlog]:   mul_after_qk: 0",
      "[Vlog]:      output_qk: 0",
      "[Vlog]:  compute_dtype: 2",
      "[Vlog]:       act_pref: 1"};
  if (masked) lines.push_back("[Vlog]:           pats: 2");
  return lines;
}

// The memory plan of 8 x 12 x 16 FLOAT on 768 KiB LRAM, 4 MiB SRAM.
const std::vector<std::string> kMemory = {
    "[Vlog]: WindowAttention throughput shared q size: 512", "[Vlog]: WindowAttention throughput shared k/v size: 14272",
    "[Vlog]: WindowAttention throughput core q size: 512",   "[Vlog]: WindowAttention throughput core qk size: 8192",
    "[Vlog]: WindowAttention throughput sram limit: 6856",   "[Vlog]: WindowAttention throughput lram limit: 3456"};
const std::vector<std::string> kPass = {"[Vlog]: WindowAttention throughput once t1 per cluster: 3456",
                                        "[Vlog]: WindowAttention throughput once head per cluster: 432"};
const std::string kChoose = "[Vlog]: WindowAttention choose kernel enabled, throughput kernel 1";
const std::string kLaunchLatency =
    "[Vlog]: ovraWindowAttention: launching kernel QDXUnionxWindowAttnLatency<float, void, NO_QUANT, float> "
    "<<<{8,4,1}>>>, address is 0x";
const std::string kLaunchDefault =
    "[Vlog]: ovraWindowAttention: launching kernel QDXUnionxWindowAttnDefault<float, void, NO_QUANT, float> "
    "<<<{8,4,1}>>>, address is 0x";
const std::string kPolicy = "[Error]: [ovraWindowAttention]: failed to choose kernel to launch.";

template <typename... V>
std::vector<std::string> join(const V&... parts) {
  std::vector<std::string> out;
  (out.insert(out.end(), parts.begin(), parts.end()), ...);
  return out;
}

TEST(WindowEnv, VerboseLines) {
  using L = std::vector<std::string>;
  const L host_all = join(operatorHead(false), kPass, L{kLaunchLatency}, operatorHead(true), kPass,
                          L{kChoose, kLaunchDefault}, operatorHead(false), L{kPolicy});
  const L all = join(operatorHead(false), kMemory, kPass, L{kLaunchLatency}, operatorHead(true), kMemory, kPass,
                     L{kChoose, kLaunchDefault}, operatorHead(false), L{kPolicy});
  struct Row {
    std::pair<std::string, std::string> env;
    L want;
  };
  const Row rows[] = {
      {{"OVRA_MIN_VLOG_LEVEL", "5"}, all},
      {{"OVRA_MIN_VLOG_LEVEL", "4"}, {kPolicy}},
      {{"OVRA_CPP_VMODULE", "throughput_mem=5"}, join(kMemory, kMemory, L{kPolicy})},
      {{"OVRA_CPP_VMODULE", "window_attention_host=5"}, host_all},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.env.first + "=" + row.env.second);
    const ovra_test::ChildResult r = ovra_test::runInChild("WindowEnvChild.VerboseLines", {row.env});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::vector<std::string> got = ovra_test::logBodies(r.out);
    ASSERT_EQ(got.size(), row.want.size()) << r.out;
    for (size_t i = 0; i < got.size(); ++i) {
      // The stub's address ends the launch lines.
      const std::string& want = row.want[i];
      const bool launch_line = want.size() >= 2 && want.compare(want.size() - 2, 2, "0x") == 0;
      EXPECT_EQ(launch_line ? got[i].substr(0, want.size()) : got[i], want) << "line " << i;
    }
  }
}

// Recorded cases: HALF data computing in half without a mask; FLOAT data
// with the score output, 2 mask patterns and the factor after the product.
// Failing calls record nothing.
CHILD_TEST(WindowEnvChild, RecordedCases) {
  emu::setDryMode(true);
  ovraHandle_t handle = nullptr;
  ASSERT_EQ(ovraCreate(&handle), OVRA_STATUS_SUCCESS);
  {
    WindowCall c;
    c.dtype = OVRA_DTYPE_HALF;
    c.act_pref = OVRA_ACTIVATION_FAST;
    c.make(handle);
    ASSERT_EQ(c.run(), OVRA_STATUS_SUCCESS);
    attn_test::expectOneCase("gen_case/window_attention", OVRA_GOLDEN("window_attention_half.prototxt"));
  }
  {
    WindowCall c;
    c.score_output = true;
    c.pats = 2;
    c.after = true;
    c.factor = 0.3f;
    c.make(handle);
    ASSERT_EQ(c.run(), OVRA_STATUS_SUCCESS);
    attn_test::expectOneCase("gen_case/window_attention", OVRA_GOLDEN("window_attention_masked.prototxt"));
  }
  WindowCall bad;
  bad.make(handle);
  bad.output = nullptr;
  EXPECT_EQ(bad.run(), OVRA_STATUS_BAD_PARAM);
  ASSERT_TRUE(emu::setClusterLimit(0, 1));
  WindowCall refused;
  refused.make(handle);
  EXPECT_EQ(refused.run(), OVRA_STATUS_MISMATCH);
  EXPECT_TRUE(ovra_test::listFiles("gen_case/window_attention").empty());
  EXPECT_EQ(ovra_extra::gen_case::detail::threadOpenLevels(), 0);
  ovraDestroy(handle);
}

TEST(WindowEnv, RecordedCasesMatchGoldenFiles) {
  const ovra_test::ChildResult r = ovra_test::runInChild("WindowEnvChild.RecordedCases", {{"OVRA_GEN_CASE", "1"}});
  EXPECT_EQ(r.exit_code, 0) << r.err << r.out;
}

}  // namespace
