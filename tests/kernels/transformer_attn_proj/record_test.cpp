// Recorded test cases of ovraTransformerAttnProj, compared with golden files:
// the smallest case (placeholders for every absent tensor), the largest
// (per-channel filters, packed input, an absent projection) and a
// pre-layernorm case with a missing norm bias; refusals before the record
// leave no case. Set GEN_CASE_UPDATE_GOLDEN=1 to rewrite the golden files.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "core/gen_case/gen_case.h"
#include "emu_control.h"
#include "kernels/transformer_attn_proj/attn_proj_test_util.h"
#include "support/child_process.h"
#include "support/files.h"

namespace {

using namespace attn_proj_test;  // NOLINT

const char* const kFolder = "gen_case/transformer_attn_proj";

// Exactly one case in the folder, equal to the golden file; removed afterwards.
void expectOneCase(const std::string& golden) { ovra_test::expectOneCase(kFolder, OVRA_GOLDEN_PATH(golden)); }

CHILD_TEST(AttnProjRecordChild, Cases) {
  emu::setDryMode(true);
  ovraHandle_t handle = nullptr;
  ASSERT_EQ(ovraCreate(&handle), OVRA_STATUS_SUCCESS);
  {
    AttnProjCall c;
    c.random_data = false;
    c.k = c.v = false, c.bias = false;
    AttnProjArgs a(c);
    ASSERT_EQ(a.run(handle), OVRA_STATUS_SUCCESS);
    expectOneCase("attn_proj_smallest.prototxt");
  }
  {
    AttnProjCall c;
    c.random_data = false;
    c.v = false, c.w = I8, c.math = F, c.use_quant = true, c.quant.per_channel = true;
    c.pack = true, c.seq = 12, c.sequences = 3, c.hidden = 32;
    AttnProjArgs a(c);
    ASSERT_EQ(a.run(handle), OVRA_STATUS_SUCCESS);
    expectOneCase("attn_proj_int8_per_channel_packed.prototxt");
  }
  {
    AttnProjCall c;
    c.random_data = false;
    c.in = c.w = c.out = B, c.math = F;
    c.mode = 2, c.ln_type = OVRA_TRANSFORMER_RMSNORM, c.ln_bias = false, c.store_ln = true;
    AttnProjArgs a(c);
    ASSERT_EQ(a.run(handle), OVRA_STATUS_SUCCESS);
    expectOneCase("attn_proj_bfloat16_pre_rmsnorm.prototxt");
  }
  {
    // Refused by the checks: nothing is recorded, no level stays open.
    AttnProjCall c;
    c.random_data = false;
    c.eps = 1.f;
    AttnProjArgs a(c);
    EXPECT_EQ(a.run(handle), OVRA_STATUS_BAD_PARAM);
    EXPECT_TRUE(ovra_test::listFiles(kFolder).empty());
    EXPECT_EQ(ovra_extra::gen_case::detail::threadOpenLevels(), 0);
  }
  ovraDestroy(handle);
}

TEST(AttnProjRecord, CasesMatchGoldenFiles) {
  std::vector<std::pair<std::string, std::string>> env = {{"OVRA_GEN_CASE", "1"}};
  if (const char* update = std::getenv("GEN_CASE_UPDATE_GOLDEN")) env.push_back({"GEN_CASE_UPDATE_GOLDEN", update});
  const ovra_test::ChildResult r = ovra_test::runInChild("AttnProjRecordChild.Cases", env);
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

}  // namespace
