// Recorded test cases of ovraTransformerFFN against golden files, and the
// verbose lines of a call, each in a child process.
// Set GEN_CASE_UPDATE_GOLDEN=1 to rewrite the golden files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "core/gen_case/gen_case.h"
#include "ffn_test_util.h"
#include "support/child_process.h"
#include "support/files.h"

namespace ffn_test {
namespace {

const char* const kFolder = "gen_case/transformer_ffn";

// Exactly one case in the folder, equal to the golden file; removed afterwards.
void expectOneCase(const std::string& golden) { ovra_test::expectOneCase(kFolder, OVRA_GOLDEN_PATH(golden)); }

struct ChildHandle {
  ovraHandle_t handle = nullptr;
  explicit ChildHandle(const std::string& model) {
    emu::setDeviceModel(0, model);
    emu::setDryMode(true);
    EXPECT_EQ(ovraCreate(&handle), OVRA_STATUS_SUCCESS);
  }
  ~ChildHandle() { ovraDestroy(handle); }
};

CHILD_TEST(FfnRecordChild, Cases) {
  ChildHandle h("QDX370");
  {
    // HALF, no norm: "NULL" norm tensors, a 2-D input, threshold 0.005, no compute_dtype.
    FfnSpec s;
    s.data = false;
    s.rank2 = true;
    FfnCall c(s);
    ASSERT_EQ(c.run(h.handle), OVRA_STATUS_SUCCESS);
    expectOneCase("ffn_half_no_norm.prototxt");
  }
  {
    // FLOAT weights, ReLU (threshold 1e-5), pre norm, precision call: compute_dtype recorded.
    FfnSpec s;
    s.data = false;
    s.in = s.w = F;
    s.act = OVRA_ACTIVATION_RELU;
    s.structure = 4;
    s.precision = true, s.compute = F;
    s.post_scale = 0.5f, s.coef = 0.125f;
    FfnCall c(s);
    ovraSetTensorDescriptorPositionAndScale(c.inner_desc, 70000, 2.f);  // recorded as a 16-bit position
    ASSERT_EQ(c.run(h.handle), OVRA_STATUS_SUCCESS);
    expectOneCase("ffn_float_relu_pre_norm.prototxt");
  }
  {
    // The older INT8 route: threshold 0.03.
    FfnSpec s;
    s.data = false;
    s.hidden = 768, s.filter = 3072, s.batch = 1, s.seq = 16, s.structure = 5, s.w = I8, s.quant = true;
    FfnCall c(s);
    ASSERT_EQ(c.run(h.handle), OVRA_STATUS_SUCCESS);
    expectOneCase("ffn_int8_route.prototxt");
  }
  {
    // Refused by the policy after the record: the case exists, the level is closed.
    emu::setClusterLimit(0, 3);
    FfnSpec s;
    s.data = false;
    FfnCall c(s);
    ASSERT_EQ(c.run(h.handle), OVRA_STATUS_BAD_PARAM);
    expectOneCase("ffn_policy_refused.prototxt");
    EXPECT_EQ(ovra_extra::gen_case::detail::threadOpenLevels(), 0);
    emu::setClusterLimit(0, 8);
  }
  {
    // Refused by the checks: nothing is recorded.
    FfnSpec s;
    s.data = false;
    s.post_scale = 0.f;
    FfnCall c(s);
    EXPECT_EQ(c.run(h.handle), OVRA_STATUS_BAD_PARAM);
    EXPECT_TRUE(ovra_test::listFiles(kFolder).empty());
    EXPECT_EQ(ovra_extra::gen_case::detail::threadOpenLevels(), 0);
  }
}

TEST(FfnRecord, CasesMatchGoldenFiles) {
  std::vector<std::pair<std::string, std::string>> env = {{"OVRA_GEN_CASE", "1"}};
  if (const char* update = std::getenv("GEN_CASE_UPDATE_GOLDEN")) env.push_back({"GEN_CASE_UPDATE_GOLDEN", update});
  const ovra_test::ChildResult r = ovra_test::runInChild("FfnRecordChild.Cases", env);
  EXPECT_EQ(r.exit_code, 0) << r.err << r.out;
}

// ---- verbose lines ----------------------------------------------------------------------

CHILD_TEST(FfnEnvChild, GenericAndScamaCalls) {
  ChildHandle h("QDX370");
  {
    FfnSpec s;
    s.data = false;
    s.structure = 4;
    FfnCall c(s);
    ASSERT_EQ(c.run(h.handle), OVRA_STATUS_SUCCESS);
  }
  {
    FfnSpec s;
    s.data = false;
    s.inner_ln = true;
    s.batch = 1, s.seq = 4;
    FfnCall c(s);
    ASSERT_EQ(c.run(h.handle), OVRA_STATUS_SUCCESS);
  }
}

TEST(FfnEnvironment, ParameterDumpAndLaunchLines) {
  const ovra_test::ChildResult r =
      ovra_test::runInChild("FfnEnvChild.GenericAndScamaCalls", {{"OVRA_CPP_VMODULE", "transformer_ffn=5"}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::vector<std::string> lines = ovra_test::logBodies(r.out);
  const std::vector<std::string> generic = {
      "[Vlog]: [ovraTransformerFFN] total_seq_len: 16 hidden_size: 64 filter_size: 256",
      "[Vlog]: [ovraTransformerFFN] input_dt: 1",
      "[Vlog]: [ovraTransformerFFN] weights_dt: 1",
      "[Vlog]: [ovraTransformerFFN] call_set_precision: 0 compute_dtype: 2",
      "[Vlog]: [ovraTransformerFFN] active_mode: 8 use_hp_active: 0 hp_active_mode: 2 active_coef: 1",
      "[Vlog]: [ovraTransformerFFN] layernorm_structure: 4 norm_type: 0 layernorm_eps: 1e-07",
      "[Vlog]: [ovraTransformerFFN] post_scale: 1",
      "[Vlog]: [ovraTransformerFFN] allow_tf32: 0",
      "[Vlog]: [ovraTransformerFFN]: QDXTransformerFFN<<<{16,2,1}>>>"};
  auto at = std::find(lines.begin(), lines.end(), generic[0]);
  ASSERT_NE(at, lines.end()) << r.out;
  for (const std::string& l : generic) {
    ASSERT_NE(at, lines.end());
    EXPECT_EQ(*at++, l);
  }
  const std::vector<std::string> scama = {"[Vlog]: part3 offset: " + std::to_string(1 * 0),
                                          "[Vlog]: ovraTransformerFFN invoke scama decoder half kernel",
                                          "[Vlog]: [ovraTransformerFFN]: (QDXTransformerFFNScamaUnion4<t1, t2>)"
                                          "<<<{16,2,1}>>>"};
  at = std::find(at, lines.end(), scama[1]);
  ASSERT_NE(at, lines.end()) << r.out;
  EXPECT_EQ(at[-1].rfind("[Vlog]: part3 offset: ", 0), 0u) << at[-1];
  EXPECT_EQ(at[1], scama[2]);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "[Vlog]: desc-> allow_tf32: 0"), 2);
}

}  // namespace
}  // namespace ffn_test
