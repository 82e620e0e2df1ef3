// How both relative-position attention forms launch: the instance per data
// type, the argument lists (the score scale included), the policy's task
// type and grid, refused launches and policies, and the registration of
// every instance.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kernels/rel_pos_attention/rel_pos_test_util.h"

namespace {

using rel_pos_test::RelPosCall;

constexpr ovraDataType_t F = OVRA_DTYPE_FLOAT, H = OVRA_DTYPE_HALF;

class RelPosLaunchTest : public attn_test::DeviceTest {
 protected:
  // Dry mode is switched on after the base setup, for every test in this fixture.
  void SetUp() override {
    DeviceTest::SetUp();
    emu::setDryMode(true);
  }
  // This clears the launch log, runs the call and expects exactly one record. An empty log yields
  // a default record, so the caller still compares fields rather than indexing past the end.
  emu::LaunchRecord onlyLaunch(const RelPosCall& c) {
    emu::clearLaunchLog();
    EXPECT_EQ(c.run(), OVRA_STATUS_SUCCESS);
    const std::vector<emu::LaunchRecord> log = emu::launchLog();
    EXPECT_EQ(log.size(), 1u);
    return log.empty() ? emu::LaunchRecord() : log[0];
  }
};

// Token-major: 10 pointers, five sizes, scale 1 / sqrt(head_size), the
// descriptor's fill value, mask mode and implementation. Value position
// vectors never reach the kernel.
TEST_F(RelPosLaunchTest, TokenMajorArguments) {
  struct Row {
    ovraDataType_t dtype;
    int head_size;
    double scale;
    bool with_pv;
  };
  // The scale is 1 / sqrt(head_size): 64 gives 0.125 and 16 gives 0.25. Two rows enable with_pv,
  // yet the count stays at 19 and no value position pointer appears.
  for (const Row& row : {Row{F, 64, 0.125, false}, Row{H, 16, 0.25, true}, Row{F, 16, 0.25, true}}) {
    SCOPED_TRACE(std::to_string(row.head_size) + (row.dtype == H ? " half" : " float"));
    RelPosCall c;
    c.dtype = row.dtype;
    c.head_size = row.head_size;
    c.with_pv = row.with_pv;
    c.fill = -7.5f;
    c.impl = OVRA_REL_POS_ATTN_MASK_SOFTMAX;
    c.make(handle);
    const emu::LaunchRecord r = onlyLaunch(c);
    EXPECT_EQ(r.kernel, rel_pos_test::tokenMajorKernel(row.dtype));
    ASSERT_EQ(r.args.size(), 19u);
    // The layout is: 0–9 are pointers, 10–14 are batch, seq_q, seq_kv, heads and head_size, 15 is
    // the scale, 16 is the fill, 17 is the mask mode and 18 is the implementation.
    const std::vector<const void*> ptrs = {c.query, c.key, c.value, c.krp, c.mask, c.u, c.v_bias, c.weight, c.bias,
                                           c.output};
    for (size_t i = 0; i < ptrs.size(); ++i) EXPECT_EQ(r.args[i].ptr, ptrs[i]) << "argument " << i;
    const std::vector<int64_t> ints = {2, 6, 10, 4, row.head_size};
    for (size_t i = 0; i < ints.size(); ++i) EXPECT_EQ(r.args[10 + i].i, ints[i]) << "argument " << 10 + i;
    EXPECT_EQ(r.args[15].f, row.scale);
    EXPECT_EQ(r.args[16].f, -7.5);
    EXPECT_EQ(r.args[17].i, OVRA_ATTN_MASK_NTT);
    EXPECT_EQ(r.args[18].i, OVRA_REL_POS_ATTN_MASK_SOFTMAX);
  }
}

// Head-major: the high-precision instance whatever the descriptor's
// preference, 8 pointers, the sizes, the scale, the mask fields and
// allow_tf32; a descriptor never set passes mode 0 and fill 0.
TEST_F(RelPosLaunchTest, HeadMajorArguments) {
  struct Row {
    ovraDataType_t dtype;
    bool set_desc, with_pv;
    int allow_tf32;
  };
  // The rows cover both TF32 settings, both data types and a descriptor that make leaves unset.
  for (const Row& row : {Row{F, true, false, 1}, Row{H, true, true, 0}, Row{F, false, true, 0}}) {
    RelPosCall c;
    c.head_major = true;
    c.dtype = row.dtype;
    c.set_desc = row.set_desc;
    c.with_pv = row.with_pv;
    c.allow_tf32 = row.allow_tf32;
    c.heads = 3;
    c.make(handle);
    // The preference stays FAST, yet the kernel launched is instance 1. The layout is 0–7
    // pointers, 8–12 sizes with 3 heads, 13 the scale, 14 the fill, 15 the mask mode, 16 the
    // implementation and 17 allow_tf32.
    ASSERT_EQ(c.desc->act_pref, OVRA_ACTIVATION_FAST);
    const emu::LaunchRecord r = onlyLaunch(c);
    EXPECT_EQ(r.kernel, rel_pos_test::headMajorKernel(row.dtype, 1));
    ASSERT_EQ(r.args.size(), 18u);
    const std::vector<const void*> ptrs = {c.query, c.key, c.value, c.krp, c.mask, c.u, c.v_bias, c.output};
    for (size_t i = 0; i < ptrs.size(); ++i) EXPECT_EQ(r.args[i].ptr, ptrs[i]) << "argument " << i;
    const std::vector<int64_t> ints = {2, 6, 10, 3, 16};
    for (size_t i = 0; i < ints.size(); ++i) EXPECT_EQ(r.args[8 + i].i, ints[i]) << "argument " << 8 + i;
    EXPECT_EQ(r.args[13].f, 0.25);
    // fill is not set here, so the -10000 comes from the call's own default. An unset descriptor
    // passes its create defaults instead.
    EXPECT_EQ(r.args[14].f, row.set_desc ? -10000.0 : 0.0);
    EXPECT_EQ(r.args[15].i, row.set_desc ? OVRA_ATTN_MASK_NTT : OVRA_ATTN_MASK_NONE);
    // FILLZERO is passed in every row, including the row whose descriptor was never set.
    EXPECT_EQ(r.args[16].i, OVRA_REL_POS_ATTN_MASK_SOFTMAX_FILLZERO);
    EXPECT_EQ(r.args[17].i, row.allow_tf32);
  }
}

// Both forms launch with the policy's task type and grid.
TEST_F(RelPosLaunchTest, PolicyGrid) {
  struct Row {
    const char* model;
    int clusters;
    vuskFunctionType_t type;
    vuskDim3_t dim;
  };
  // Both forms must get the same task type and grid as the policy test. The last model with 6
  // clusters matches the 6-cluster Union4 row there.
  const Row rows[] = {{"QDX590", 8, VUSK_FUNC_TYPE_UNION2, {8, 4, 1}},
                      {"QDX590", 1, VUSK_FUNC_TYPE_UNION1, {4, 1, 1}},
                      {"QDX370", 8, VUSK_FUNC_TYPE_UNION4, {16, 2, 1}},
                      {"QDX365-D2", 6, VUSK_FUNC_TYPE_UNION4, {16, 1, 1}}};
  for (const Row& row : rows) {
    for (bool head_major : {false, true}) {
      SCOPED_TRACE(std::string(row.model) + " " + std::to_string(row.clusters) + (head_major ? " head-major" : ""));
      useModel(row.model);
      ASSERT_TRUE(emu::setClusterLimit(0, row.clusters));
      RelPosCall c;
      c.head_major = head_major;
      c.make(handle);
      const emu::LaunchRecord r = onlyLaunch(c);
      EXPECT_EQ(r.type, row.type);
      EXPECT_EQ(r.dim.x, row.dim.x);
      EXPECT_EQ(r.dim.y, row.dim.y);
      EXPECT_EQ(r.dim.z, row.dim.z);
      EXPECT_EQ(r.error, vuskSuccess);
    }
  }
}

// A refused configuration or launch: EXECUTION_FAILED after the launch
// helper's line. A device the policy refuses: MISMATCH, nothing launched.
// Either way no recording level stays open.
TEST_F(RelPosLaunchTest, RefusedLaunchesAndDevices) {
  // The fixed clock lets the failed-launch line built by failedLaunchLine be compared exactly.
  quill_extra::setClockForTesting(ovra_test::fixedClock);
  for (bool head_major : {false, true}) {
    const std::string text = head_major ? "QDXRelativePositionAttention" : "QDXUnion4RelativePositionMultiHeadAttention";
    for (emu::FaultSite site : {emu::FaultSite::Launch, emu::FaultSite::PushConfiguration}) {
      SCOPED_TRACE(text);
      RelPosCall c;
      c.head_major = head_major;
      c.make(handle);
      emu::injectFault(site, vuskErrorUnknown);
      quill_extra::ScopedLogCapture log;
      EXPECT_EQ(c.run(), OVRA_STATUS_EXECUTION_FAILED);
      EXPECT_EQ(log.text(), attn_test::failedLaunchLine(site, text));
      EXPECT_EQ(ovra_extra::gen_case::detail::threadOpenLevels(), 0);
      emu::clearFaults();
    }
    // Both cluster settings are ones the policy refuses: 0 clusters on the first model and 3 on
    // the second.
    for (int clusters : {0, 3}) {
      useModel(clusters == 0 ? "QDX590" : "QDX370");
      ASSERT_TRUE(emu::setClusterLimit(0, clusters));
      RelPosCall c;
      c.head_major = head_major;
      c.make(handle);
      // Clearing the launch log here lets launchCount measure only this run.
      emu::clearLaunchLog();
      quill_extra::ScopedLogCapture log;
      EXPECT_EQ(c.run(), OVRA_STATUS_MISMATCH);
      EXPECT_EQ(log.text(), ovra_test::errorLine("[ovraRelPositionMultiHeadAttention]: current device is not supported."));
      EXPECT_EQ(emu::launchCount(), 0u);
      EXPECT_EQ(ovra_extra::gen_case::detail::threadOpenLevels(), 0);
    }
    // The model is restored before the next form's fault runs.
    useModel("QDX590");
  }
  quill_extra::setClockForTesting(nullptr);
}

TEST_F(RelPosLaunchTest, EveryInstanceRegistered) {
  // There are six instances: the token-major kernel per data type with 19 arguments, and
  // head-major instances 0 and 1 per data type with 18 arguments each.
  attn_test::expectRegistered({{rel_pos_test::tokenMajorKernel(F), 19},
                               {rel_pos_test::tokenMajorKernel(H), 19},
                               {rel_pos_test::headMajorKernel(F, 0), 18},
                               {rel_pos_test::headMajorKernel(F, 1), 18},
                               {rel_pos_test::headMajorKernel(H, 0), 18},
                               {rel_pos_test::headMajorKernel(H, 1), 18}},
                              "RelativePosition");
}

}  // namespace
