// Recorded test cases of ovraTransformerFeedForward against golden files,
// and the operator's environment cases (warn-once lines, verbose lines).
// Set GEN_CASE_UPDATE_GOLDEN=1 to rewrite the golden files.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "core/gen_case/gen_case.h"
#include "kernels/transformer_feed_forward/ff_test_util.h"
#include "support/child_process.h"
#include "support/files.h"

namespace ff_test {
namespace {

// A relative folder. It must start empty, because expectOneCase and the refused-check block count
// its files.
const char* const kFolder = "gen_case/transformer_feed_forward";

// Exactly one case in the folder, equal to the golden file; removed afterwards.
void expectOneCase(const std::string& golden) {
  // Exactly one file means the call just made wrote a single record.
  const std::vector<std::string> files = ovra_test::listFiles(kFolder);
  ASSERT_EQ(files.size(), 1u);
  const std::string path = std::string(kFolder) + "/" + files[0];
  const std::string text = ovra_test::readText(path);
  // In update mode the record is written under golden/ in this source file's directory, found by
  // cutting __FILE__ at its last '/'. It is still compared afterwards.
  if (std::getenv("GEN_CASE_UPDATE_GOLDEN") != nullptr) {
    const std::string source = __FILE__;
    std::ofstream(source.substr(0, source.rfind('/')) + "/golden/" + golden, std::ios::binary) << text;
  }
  EXPECT_EQ(text, OVRA_GOLDEN(golden)) << golden;
  // Deleting the record leaves the folder empty for the next block.
  std::remove(path.c_str());
}

// Dry mode is set before the handle is created. The handle is destroyed when the test body ends.
struct ChildHandle {
  ovraHandle_t handle = nullptr;
  ChildHandle() {
    emu::setDryMode(true);
    EXPECT_EQ(ovraCreate(&handle), OVRA_STATUS_SUCCESS);
  }
  ~ChildHandle() { ovraDestroy(handle); }
};

// This body runs only in the child that CasesMatchGoldenFiles starts with OVRA_GEN_CASE=1. Each
// block must leave the folder empty.
CHILD_TEST(FfRecordChild, Cases) {
  ChildHandle h;
  {
    // No biases, no norm tensors: "NULL" entries; a 2-D input.
    FfCase c;
    c.random_data = false;
    c.two_d = true;
    c.structure = 0;
    c.fc1_bias = c.fc2_bias = c.ln_scale = c.ln_bias = false;
    c.act = OVRA_ACTIVATION_RELU;
    c.data = c.compute = F;
    FfArgs a(c, h.handle);
    ASSERT_EQ(a.run(h.handle), OVRA_STATUS_SUCCESS);
    expectOneCase("feed_forward_float_no_biases.prototxt");
  }
  {
    // Weight-only 4-bit per-channel filters, gated: logical filter shapes and
    // the per-channel arrays.
    FfCase c;
    c.random_data = false;
    c.filter = I8;
    c.use_quant = true;
    c.quant.ptq = true;
    c.quant.per_channel = true;
    c.quant.bits = 4;
    c.gated = true;
    c.hidden = 2048, c.filter_size = 64, c.batch = 1, c.seq = 4;
    c.norm = OVRA_TRANSFORMER_RMSNORM, c.ln_bias = false;
    FfArgs a(c, h.handle);
    ASSERT_EQ(a.run(h.handle), OVRA_STATUS_SUCCESS);
    expectOneCase("feed_forward_int4_per_channel_gated.prototxt");
  }
  {
    // The deprecated setter: the layouts the call writes are recorded.
    FfCase c;
    c.random_data = false;
    c.filter = I8;
    c.use_quant = true;
    c.quant.deprecated = true;
    FfArgs a(c, h.handle);
    ASSERT_EQ(a.run(h.handle), OVRA_STATUS_SUCCESS);
    expectOneCase("feed_forward_int8_deprecated_records.prototxt");
  }
  {
    // Refused by the policy after the record: the case exists, the level is closed.
    emu::setDeviceAttribute(0, 518, 3);
    FfCase c;
    c.random_data = false;
    c.data = c.compute = B;
    // This overrides the line above, giving bfloat16 data with float compute.
    c.compute = F;
    FfArgs a(c, h.handle);
    ASSERT_EQ(a.run(h.handle), OVRA_STATUS_BAD_PARAM);
    expectOneCase("feed_forward_bfloat16_policy_refused.prototxt");
    // The recording level opened for this call is closed even though the call failed after
    // recording.
    EXPECT_EQ(ovra_extra::gen_case::detail::threadOpenLevels(), 0);
    emu::setDeviceAttribute(0, 518, 4);
  }
  {
    // Refused by the checks: nothing is recorded.
    FfCase c;
    c.random_data = false;
    // An eps of 1 is refused by the checks before anything is recorded, so the folder stays empty.
    c.eps = 1.f;
    FfArgs a(c, h.handle);
    EXPECT_EQ(a.run(h.handle), OVRA_STATUS_BAD_PARAM);
    EXPECT_TRUE(ovra_test::listFiles(kFolder).empty());
    EXPECT_EQ(ovra_extra::gen_case::detail::threadOpenLevels(), 0);
  }
}

TEST(FfRecord, CasesMatchGoldenFiles) {
  std::vector<std::pair<std::string, std::string>> env = {{"OVRA_GEN_CASE", "1"}};
  // The update flag is forwarded so that the child writes the golden files.
  if (const char* update = std::getenv("GEN_CASE_UPDATE_GOLDEN")) env.push_back({"GEN_CASE_UPDATE_GOLDEN", update});
  const ovra_test::ChildResult r = ovra_test::runInChild("FfRecordChild.Cases", env);
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

// ---- environment cases ------------------------------------------------------------------

CHILD_TEST(FfEnvChild, PostLayernormTwiceAndZeroRows) {
  ChildHandle h;
  // Structures 3 and 7 are two post-layernorm calls in one process. The parent then expects the
  // deprecation warning exactly once.
  for (int structure : {3, 7}) {
    FfCase c;
    c.random_data = false;
    c.structure = structure;
    FfArgs a(c, h.handle);
    ASSERT_EQ(a.run(h.handle), OVRA_STATUS_SUCCESS);
  }
  FfCase c;
  c.random_data = false;
  FfArgs a(c, h.handle);
  // Shape {2, 0, 64} has zero rows. The call succeeds, and its skip line must be the last log
  // line.
  ovra_test::Descriptor empty(H, {2, 0, 64});
  a.input_desc = a.output_desc = empty.desc;
  ASSERT_EQ(a.run(h.handle), OVRA_STATUS_SUCCESS);
}

TEST(FfEnvironment, DeprecationWarnsOnceAndZeroRowsLine) {
  const ovra_test::ChildResult r = ovra_test::runInChild(
      "FfEnvChild.PostLayernormTwiceAndZeroRows", {{"OVRA_CPP_VMODULE", "transformer_feed_forward=5"}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::vector<std::string> lines = ovra_test::logBodies(r.out);
  const std::string warning =
      "[Warning]: [ovraTransformerFeedForward]: The post layernorm ability (i.e. layernorm_structure = "
      "OVRA_TRANSFORMER_POST_LAYERNORM_NO_RESIDUAL or OVRA_TRANSFORMER_POST_LAYERNORM_INSIDE_RESIDUAL or "
      "OVRA_TRANSFORMER_POST_LAYERNORM_OUTSIDE_RESIDUAL) in this interface is deprecated and will be removed in the "
      "future release. Please use [ovraFuseNorm] to process post layernorm instead.";
  EXPECT_EQ(std::count(lines.begin(), lines.end(), warning), 1);
  EXPECT_EQ(lines.back(), "[Vlog]: ovraTransformerFFN skip zero element output");
}

CHILD_TEST(FfEnvChild, QuantisedCall) {
  ChildHandle h;
  FfCase c;
  c.random_data = false;
  c.filter = I8;
  c.use_quant = true;
  c.quant.deprecated = true;
  FfArgs a(c, h.handle);
  ASSERT_EQ(a.run(h.handle), OVRA_STATUS_SUCCESS);
}

TEST(FfEnvironment, QuantisationParameterLog) {
  const ovra_test::ChildResult r =
      ovra_test::runInChild("FfEnvChild.QuantisedCall", {{"OVRA_CPP_VMODULE", "transformer_feed_forward=5"}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::vector<std::string> lines = ovra_test::logBodies(r.out);
  const std::vector<std::string> labels = {
      "is_qat_interface: 1",        "residual_input_quant: 0",     "use_fc1_after_gemm_quant: 0",
      "use_fc2_after_gemm_quant: 0", "fc1_input_position: -6",     "fc1_input_scale: 1",
      "fc1_filter_position: -6",    "fc1_filter_scale: 1.25",      "fc1_after_gemm_position: -4",
      "fc1_after_gemm_scale: 1",    "fc1_output_position: -6",     "fc1_output_scale: 1",
      "fc2_filter_position: -7",    "fc2_filter_scale: 1",         "fc2_after_gemm_position: -4",
      "fc2_after_gemm_scale: 1",    "fc1 input quant layout: 1",   "fc1 input quant mode: 1",
      "fc1 input quant bits: 8",    "fc1 filter quant layout: 1",  "fc1 filter quant mode: 1",
      "fc1 filter quant bits: 8",   "fc2 filter quant layout: 1",  "fc2 filter quant mode: 1",
      "fc2 filter quant bits: 8"};
  // The search finds the first label. The loop then requires all labels on consecutive lines in
  // this exact order.
  auto at = std::find(lines.begin(), lines.end(), "[Vlog]: " + labels[0]);
  ASSERT_NE(at, lines.end()) << r.out;
  for (const std::string& l : labels) {
    ASSERT_NE(at, lines.end());
    EXPECT_EQ(*at++, "[Vlog]: " + l);
  }
  // quant_bit_size is logged once even though the labels above never include it.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "[Vlog]: quant_bit_size: 8"), 1);
}

}  // namespace
}  // namespace ff_test
