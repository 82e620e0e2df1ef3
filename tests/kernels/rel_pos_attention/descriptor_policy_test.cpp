// The relative-position attention descriptor (values after create, what the
// setters store and refuse) and the launch policy both forms share.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "kernels/rel_pos_attention/rel_pos_test_util.h"

namespace {

// logText collects everything logged during the test. Each comparison therefore covers every call
// made since the start.
class RelPosDescriptorTest : public ovra_test::CapturedLogTest {};

TEST_F(RelPosDescriptorTest, CreateSetDestroy) {
  ovraRelPositionMultiHeadAttentionDescriptor_t d = nullptr;
  ASSERT_EQ(ovraCreateRelPositionMultiHeadAttentionDescriptor(&d), OVRA_STATUS_SUCCESS);
  // The defaults after create are: TF32 off, fill 0, no mask mode, implementation 0 and the fast
  // activation preference.
  EXPECT_EQ(d->allow_tf32, 0);
  EXPECT_EQ(d->maskfill_value, 0.0f);
  EXPECT_EQ(d->mask_mode, OVRA_ATTN_MASK_NONE);
  EXPECT_EQ(d->mask_impl, 0);
  EXPECT_EQ(d->act_pref, OVRA_ACTIVATION_FAST);

  // The fill value is stored exactly and never checked.
  for (float fill : {-1e30f, -std::numeric_limits<float>::infinity(), 2.5f}) {
    ASSERT_EQ(ovraSetRelPositionMultiHeadAttentionDescriptor(d, fill, OVRA_ATTN_MASK_NTT, OVRA_REL_POS_ATTN_MASK_SOFTMAX),
              OVRA_STATUS_SUCCESS);
    EXPECT_EQ(d->maskfill_value, fill);
    EXPECT_EQ(d->mask_mode, OVRA_ATTN_MASK_NTT);
    EXPECT_EQ(d->mask_impl, OVRA_REL_POS_ATTN_MASK_SOFTMAX);
  }
  // allow_tf32 alone, and kept by a later mask setting.
  ASSERT_EQ(ovraSetRelPositionMultiHeadAttentionDescriptorAllowTF32(d, 1), OVRA_STATUS_SUCCESS);
  EXPECT_EQ(d->allow_tf32, 1);
  // The TF32 setter changes allow_tf32 alone, leaving the fill from the last loop pass.
  EXPECT_EQ(d->maskfill_value, 2.5f);
  // This accepted setting of -3 with FILLZERO is the state that every refusal below must leave
  // unchanged.
  ASSERT_EQ(ovraSetRelPositionMultiHeadAttentionDescriptor(d, -3.f, OVRA_ATTN_MASK_NTT,
                                                           OVRA_REL_POS_ATTN_MASK_SOFTMAX_FILLZERO),
            OVRA_STATUS_SUCCESS);
  EXPECT_EQ(d->allow_tf32, 1);
  // Neither setter touches act_pref.
  EXPECT_EQ(d->act_pref, OVRA_ACTIVATION_FAST);
  EXPECT_EQ(logText(), "");

  // Refusals leave every field as it was.
  const std::string set = "ovraSetRelPositionMultiHeadAttentionDescriptor check failed: ";
  const std::string tf32 = "ovraSetRelPositionMultiHeadAttentionDescriptorAllowTF32 check failed: ";
  const std::string mode_line = ovra_test::errorLine(set + "mask_mode == OVRA_ATTN_MASK_NTT. ");
  const std::string impl_line = ovra_test::errorLine(
      set + "mask_impl == OVRA_REL_POS_ATTN_MASK_SOFTMAX_FILLZERO || mask_impl == OVRA_REL_POS_ATTN_MASK_SOFTMAX. ");
  const std::string tf32_line = ovra_test::errorLine(tf32 + "allow_tf32 == 0 || allow_tf32 == 1. ");
  // The expected log is built in call order, one line per refused call, because logText is
  // compared as a whole.
  std::string want;
  // Only the NTT mode passes. Each of these four values is refused with the same mode line.
  for (int mode : {1, 4, 6, 0}) {
    EXPECT_EQ(ovraSetRelPositionMultiHeadAttentionDescriptor(d, 9.f, static_cast<ovraAttentionMaskMode_t>(mode),
                                                             OVRA_REL_POS_ATTN_MASK_SOFTMAX),
              OVRA_STATUS_BAD_PARAM);
    want += mode_line;
  }
  // Both values lie outside the two accepted implementation kinds.
  for (int impl : {2, -1}) {
    EXPECT_EQ(ovraSetRelPositionMultiHeadAttentionDescriptor(d, 9.f, OVRA_ATTN_MASK_NTT,
                                                             static_cast<ovraRelPosAttnMaskImplType_t>(impl)),
              OVRA_STATUS_BAD_PARAM);
    want += impl_line;
  }
  // allow_tf32 accepts only 0 and 1.
  for (int allow : {2, -1}) {
    EXPECT_EQ(ovraSetRelPositionMultiHeadAttentionDescriptorAllowTF32(d, allow), OVRA_STATUS_BAD_PARAM);
    want += tf32_line;
  }
  // After eight refusals the fields still hold -3, FILLZERO and 1 from the last accepted calls.
  EXPECT_EQ(d->maskfill_value, -3.f);
  EXPECT_EQ(d->mask_impl, OVRA_REL_POS_ATTN_MASK_SOFTMAX_FILLZERO);
  EXPECT_EQ(d->allow_tf32, 1);
  EXPECT_EQ(logText(), want);
  EXPECT_EQ(ovraDestroyRelPositionMultiHeadAttentionDescriptor(d), OVRA_STATUS_SUCCESS);
}

// All four entry points check desc first, return BAD_PARAM and log one line each, in the order of
// the calls.
TEST_F(RelPosDescriptorTest, NullDescriptor) {
  EXPECT_EQ(ovraCreateRelPositionMultiHeadAttentionDescriptor(nullptr), OVRA_STATUS_BAD_PARAM);
  EXPECT_EQ(ovraSetRelPositionMultiHeadAttentionDescriptor(nullptr, 0.f, OVRA_ATTN_MASK_NTT,
                                                           OVRA_REL_POS_ATTN_MASK_SOFTMAX),
            OVRA_STATUS_BAD_PARAM);
  EXPECT_EQ(ovraSetRelPositionMultiHeadAttentionDescriptorAllowTF32(nullptr, 1), OVRA_STATUS_BAD_PARAM);
  EXPECT_EQ(ovraDestroyRelPositionMultiHeadAttentionDescriptor(nullptr), OVRA_STATUS_BAD_PARAM);
  EXPECT_EQ(logText(),
            ovra_test::errorLine("ovraCreateRelPositionMultiHeadAttentionDescriptor check failed: desc != NULL. ") +
                ovra_test::errorLine("ovraSetRelPositionMultiHeadAttentionDescriptor check failed: desc != NULL. ") +
                ovra_test::errorLine(
                    "ovraSetRelPositionMultiHeadAttentionDescriptorAllowTF32 check failed: desc != NULL. ") +
                ovra_test::errorLine("ovraDestroyRelPositionMultiHeadAttentionDescriptor check failed: desc != NULL. "));
}

class RelPosPolicyTest : public attn_test::ChecksTest {};

// In every accepted row x is 4 times the union width: Union1 gives 4, Union2 gives 8 and Union4
// gives 16. y is the cluster count divided by that width, rounded down, for example 8/4 = 2, 6/4 =
// 1, 3/2 = 1 and 8/2 = 4. On the first model, 3 clusters or a job limit of 15 is refused. On the
// second model, 0 clusters is refused. The last two models are refused whatever their limits.
TEST_F(RelPosPolicyTest, Grid) {
  struct Row {
    const char* what;  // failures write nothing: the type stays Union1, the grid 0
    const char* model;
    int clusters;   // -1: the model's
    int job_limit;  // 0: the model's
    ovraStatus_t status;
    vuskFunctionType_t type;
    vuskDim3_t dim;
  };
  constexpr ovraStatus_t OK = OVRA_STATUS_SUCCESS, MISMATCH = OVRA_STATUS_MISMATCH;
  constexpr vuskFunctionType_t U1 = VUSK_FUNC_TYPE_UNION1, U2 = VUSK_FUNC_TYPE_UNION2, U4 = VUSK_FUNC_TYPE_UNION4;
  const Row rows[] = {
      {"372, 8 clusters, job limit 16", "QDX370", 8, 16, OK, U4, {16, 2, 1}},
      {"372, 6 clusters", "QDX370", 6, 0, OK, U4, {16, 1, 1}},
      {"372, job limit 15", "QDX370", 4, 15, MISMATCH, U1, {0, 0, 0}},
      {"372, 3 clusters", "QDX370", 3, 0, MISMATCH, U1, {0, 0, 0}},
      {"592, 1 cluster", "QDX590", 1, 0, OK, U1, {4, 1, 1}},
      {"592, 2 clusters", "QDX590", 2, 0, OK, U2, {8, 1, 1}},
      {"592, 3 clusters", "QDX590", 3, 0, OK, U2, {8, 1, 1}},
      {"592, 8 clusters, job limit 4", "QDX590", 8, 4, OK, U2, {8, 4, 1}},
      {"592 without a cluster", "QDX590", 0, 0, MISMATCH, U1, {0, 0, 0}},
      {"290", "QDX290", -1, 0, MISMATCH, U1, {0, 0, 0}},
      {"220", "QDX220", -1, 0, MISMATCH, U1, {0, 0, 0}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // A row with clusters at -1 or job_limit at 0 leaves the model's own value in place.
    useModel(row.model);
    if (row.clusters >= 0) {
      ASSERT_TRUE(emu::setClusterLimit(0, row.clusters));
    }
    if (row.job_limit != 0) {
      ASSERT_TRUE(emu::setJobLimit(0, row.job_limit));
    }
    // The outputs are seeded with Union1 and a zero grid, so a refusal can be seen to write
    // nothing.
    vuskDim3_t dim = {0, 0, 0};
    vuskFunctionType_t type = U1;
    quill_extra::ScopedLogCapture log;
    EXPECT_EQ(relPosAttnPolicyFunc(handle, &dim, &type), row.status);
    EXPECT_EQ(type, row.type);
    EXPECT_EQ(dim.x, row.dim.x);
    EXPECT_EQ(dim.y, row.dim.y);
    EXPECT_EQ(dim.z, row.dim.z);
    EXPECT_EQ(log.text(), row.status == OK ? std::string()
                                           : ovra_test::errorLine(
                                                 "[ovraRelPositionMultiHeadAttention]: current device is not supported."));
  }
}

// Devices without 4 cores per cluster, and arch 520, on either generation.
TEST_F(RelPosPolicyTest, OtherDevices) {
  struct Row {
    const char* model;
    const char* board;
    int cores;
  };
  // The first two rows change only device attribute 518, setting it to 8. The third row changes
  // only the board name. Every row must be refused.
  for (const Row& row : {Row{"QDX590", nullptr, 8}, Row{"QDX370", nullptr, 8}, Row{"QDX590", "7R-BOARD", 0}}) {
    SCOPED_TRACE(std::string(row.model) + (row.board ? row.board : ""));
    useModel(row.model);
    if (row.board != nullptr) {
      ASSERT_TRUE(emu::setDeviceName(0, row.board));
    }
    if (row.cores != 0) {
      ASSERT_TRUE(emu::setDeviceAttribute(0, 518, row.cores));
    }
    // The 7s and BLOCK prove that a refused device leaves both outputs untouched.
    vuskDim3_t dim = {7, 7, 7};
    vuskFunctionType_t type = VUSK_FUNC_TYPE_BLOCK;
    quill_extra::ScopedLogCapture log;
    EXPECT_EQ(relPosAttnPolicyFunc(handle, &dim, &type), OVRA_STATUS_MISMATCH);
    EXPECT_EQ(dim.x, 7u);
    EXPECT_EQ(type, VUSK_FUNC_TYPE_BLOCK);
    EXPECT_EQ(log.text(), ovra_test::errorLine("[ovraRelPositionMultiHeadAttention]: current device is not supported."));
  }
  // Arguments, in order.
  vuskDim3_t dim;
  vuskFunctionType_t type;
  const std::string op = "ovraRelPositionMultiHeadAttention check failed: ";
  quill_extra::ScopedLogCapture log;
  // One argument is missing per call, and each call logs only its first failing check. The checks
  // run in the order handle, k_dim, k_type.
  EXPECT_EQ(relPosAttnPolicyFunc(nullptr, nullptr, nullptr), OVRA_STATUS_BAD_PARAM);
  EXPECT_EQ(relPosAttnPolicyFunc(handle, nullptr, &type), OVRA_STATUS_BAD_PARAM);
  EXPECT_EQ(relPosAttnPolicyFunc(handle, &dim, nullptr), OVRA_STATUS_BAD_PARAM);
  EXPECT_EQ(log.text(), ovra_test::errorLine(op + "handle != NULL. ") + ovra_test::errorLine(op + "k_dim != NULL. ") +
                            ovra_test::errorLine(op + "k_type != NULL. "));
}

}  // namespace
