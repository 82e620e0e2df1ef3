// Environment cases of relative-position attention, each in a fresh
// process: the head-major form's launch line, and the recorded test cases
// against golden files (also for a call its policy then refuses).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernels/rel_pos_attention/rel_pos_test_util.h"
#include "support/child_process.h"

namespace {

using rel_pos_test::RelPosCall;

// On QDX590 with 4 clusters: the head-major form in HALF and FLOAT, the
// token-major form, a failed check and a refused device.
CHILD_TEST(RelPosEnvChild, VerboseLines) {
  emu::setDryMode(true);
  ASSERT_TRUE(emu::setClusterLimit(0, 4));
  ovraHandle_t handle = nullptr;
  ASSERT_EQ(ovraCreate(&handle), OVRA_STATUS_SUCCESS);
  for (ovraDataType_t dtype : {OVRA_DTYPE_HALF, OVRA_DTYPE_FLOAT, OVRA_DTYPE_HALF}) {
    RelPosCall c;
    c.head_major = true;
    c.dtype = dtype;
    c.make(handle);
    ASSERT_EQ(c.run(), OVRA_STATUS_SUCCESS);
  }
  RelPosCall token_major;
  token_major.make(handle);
  ASSERT_EQ(token_major.run(), OVRA_STATUS_SUCCESS);
  RelPosCall bad;
  bad.head_major = true;
  bad.make(handle);
  bad.mask = nullptr;
  ASSERT_EQ(bad.run(), OVRA_STATUS_BAD_PARAM);
  ASSERT_TRUE(emu::setClusterLimit(0, 0));
  RelPosCall refused;
  refused.head_major = true;
  refused.make(handle);
  ASSERT_EQ(refused.run(), OVRA_STATUS_MISMATCH);
  ovraDestroy(handle);
}

TEST(RelPosEnv, VerboseLines) {
  const std::string half = "[Vlog]: [ovraRelPositionMultiHeadAttention]: (QDXRelativePositionAttention<half, "
                           "OVRA_ACTIVATION_HIGH_PRECISION>)<<<{8,2,1}>>>";
  const std::string flt = "[Vlog]: [ovraRelPositionMultiHeadAttention]: (QDXRelativePositionAttention<float, "
                          "OVRA_ACTIVATION_HIGH_PRECISION>)<<<{8,2,1}>>>";
  const std::string check = "[Error]: ovraRelPositionMultiHeadAttention check failed: mask != NULL. ";
  const std::string device = "[Error]: [ovraRelPositionMultiHeadAttention]: current device is not supported.";
  struct Row {
    std::pair<std::string, std::string> env;
    std::vector<std::string> want;
  };
  const Row rows[] = {
      {{"OVRA_MIN_VLOG_LEVEL", "5"}, {half, flt, half, check, device}},
      {{"OVRA_CPP_VMODULE", "rel_pos_attention=5"}, {half, flt, half, check, device}},
      {{"OVRA_MIN_VLOG_LEVEL", "4"}, {check, device}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.env.first + "=" + row.env.second);
    const ovra_test::ChildResult r = ovra_test::runInChild("RelPosEnvChild.VerboseLines", {row.env});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(ovra_test::logBodies(r.out), row.want) << r.out;
  }
}

// Token-major FLOAT without value position vectors (a placeholder is
// recorded); head-major HALF with them, its descriptor's preference and
// TF32 permission; a call whose device is refused after recording.
CHILD_TEST(RelPosEnvChild, RecordedCases) {
  emu::setDryMode(true);
  ovraHandle_t handle = nullptr;
  ASSERT_EQ(ovraCreate(&handle), OVRA_STATUS_SUCCESS);
  const std::string folder = "gen_case/rel_pos_attention";
  {
    RelPosCall c;
    c.fill = -1e9f;
    c.make(handle);
    ASSERT_EQ(c.run(), OVRA_STATUS_SUCCESS);
    attn_test::expectOneCase(folder, OVRA_GOLDEN("rel_pos_attention_token_major.prototxt"));
  }
  {
    RelPosCall c;
    c.head_major = true;
    c.dtype = OVRA_DTYPE_HALF;
    c.with_pv = true;
    c.allow_tf32 = 1;
    c.impl = OVRA_REL_POS_ATTN_MASK_SOFTMAX;
    c.make(handle);
    ASSERT_EQ(c.run(), OVRA_STATUS_SUCCESS);
    attn_test::expectOneCase(folder, OVRA_GOLDEN("rel_pos_attention_head_major.prototxt"));
  }
  // The case is written before the policy refuses the device; the level closes again.
  ASSERT_TRUE(emu::setDeviceName(0, "7R-BOARD"));
  RelPosCall refused;
  refused.head_major = true;
  refused.set_desc = false;
  refused.make(handle);
  ASSERT_EQ(refused.run(), OVRA_STATUS_MISMATCH);
  EXPECT_EQ(ovra_extra::gen_case::detail::threadOpenLevels(), 0);
  attn_test::expectOneCase(folder, OVRA_GOLDEN("rel_pos_attention_refused_device.prototxt"));
  RelPosCall bad;
  bad.make(handle);
  bad.batch = 0;
  bad.output = nullptr;
  EXPECT_EQ(bad.run(), OVRA_STATUS_BAD_PARAM);
  EXPECT_TRUE(ovra_test::listFiles(folder).empty());
  ovraDestroy(handle);
}

TEST(RelPosEnv, RecordedCasesMatchGoldenFiles) {
  const ovra_test::ChildResult r = ovra_test::runInChild("RelPosEnvChild.RecordedCases", {{"OVRA_GEN_CASE", "1"}});
  EXPECT_EQ(r.exit_code, 0) << r.err << r.out;
}

}  // namespace
