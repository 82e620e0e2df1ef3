// ovraSiamRPNPost on the host: descriptor functions, the workspace query,
// the zero-element rule, every check in order with its exact line, the
// on-chip budget at its edges, and the job limits without a launch.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "kernels/siamrpn_post/siamrpn_call.h"

namespace {

using ovra_test::errorLine;
using siamrpn_test::SiamCall;
using siamrpn_test::SiamParams;

// Short aliases that keep the row tables below on one line each.
constexpr ovraDataType_t F = OVRA_DTYPE_FLOAT;
constexpr ovraDataType_t H = OVRA_DTYPE_HALF;
constexpr ovraTensorLayout_t NCHW = OVRA_LAYOUT_NCHW;

// The host fixture supplies handle, desc and expectCall, which checks both the status and the
// exact logged text.
class SiamChecks : public proposal_test::HostTest {
 protected:
  // Builds the exact line the call logs for a failed condition: the fixed prefix, the condition,
  // and ". ".
  std::string line(const std::string& cond) { return errorLine("ovraSiamRPNPost check failed: " + cond + ". "); }
  // Every tensor described (no data) for batch x (channels or 2A) x h x w in dtype.
  void shapes(SiamCall& c, int batch, int a, int h, int w, ovraDataType_t dtype, int channels = -1) {
    // Scores take 2 * a channels unless channels is given, so odd channel counts can be tested.
    // Delta has 4 * a channels, the anchor table is [4, a], the three constant tables are [h, w],
    // and the output is [batch, 6].
    c.descs[0] = desc(dtype, {batch, channels < 0 ? 2 * a : channels, h, w}, NCHW);
    c.descs[1] = desc(dtype, {batch, 4 * a, h, w}, NCHW);
    c.descs[2] = desc(dtype, {batch, 2});
    c.descs[3] = desc(dtype, {4, a});
    for (int i = 4; i < 7; ++i) c.descs[i] = desc(dtype, {h, w});
    c.descs[7] = desc(dtype, {batch, 6});
  }
};

TEST_F(SiamChecks, DescriptorFunctionsAndWorkspace) {
  // Each descriptor function rejects a null descriptor with its own wording of the line.
  expectCall([] { return ovraCreateSiamRPNPostDescriptor(nullptr); }, OVRA_STATUS_BAD_PARAM,
             errorLine("ovraCreateSiamRPNPostDescriptor check failed: siam_rpn_post_desc != NULL. "));
  expectCall([] { return ovraSetSiamRPNPostDescriptor(nullptr, 8, 0.1f, 0.4f, 0.3f); }, OVRA_STATUS_BAD_PARAM,
             errorLine("ovraSetSiamRPNPostDescriptor: parameter descriptor is null."));
  expectCall([] { return ovraDestroySiamRPNPostDescriptor(nullptr); }, OVRA_STATUS_BAD_PARAM,
             errorLine("ovraDestroySiamRPNPostDescriptor fail. Passing NULL ptr to this API."));
  ovraSiamRPNPostStruct* desc = nullptr;
  ASSERT_EQ(ovraCreateSiamRPNPostDescriptor(&desc), OVRA_STATUS_SUCCESS);
  // Seeded with 99 so that EXPECT_EQ below can show a rejected query leaves size unwritten.
  size_t size = 99;
  expectCall([&] { return ovraGetSiamRPNPostWorkspaceSize(handle, nullptr, 0, 0, 0, 0, 0, 0, 0, &size); },
             OVRA_STATUS_BAD_PARAM, errorLine("ovraGetSiamRPNPostWorkspaceSize: parameter descriptor is null."));
  EXPECT_EQ(size, 99u);
  expectCall([&] { return ovraGetSiamRPNPostWorkspaceSize(handle, desc, 0, 0, 0, 0, 0, 0, 0, nullptr); },
             OVRA_STATUS_BAD_PARAM, errorLine("ovraGetSiamRPNPostWorkspaceSize: parameter size is null."));
  // Neither the handle nor the tensor descriptors are read.
  expectCall([&] { return ovraGetSiamRPNPostWorkspaceSize(nullptr, desc, 0, 0, 0, 0, 0, 0, 0, &size); },
             OVRA_STATUS_SUCCESS, "");
  // The workspace size reported is 0.
  EXPECT_EQ(size, 0u);
  ovraDestroySiamRPNPostDescriptor(desc);
}

// An empty scores tensor ends the call before anything else is looked at.
TEST_F(SiamChecks, EmptyScoresSucceedWithoutLooking) {
  SiamCall c(handle, SiamParams());
  c.descs[0] = desc(F, {0, 10, 5, 5}, NCHW);
  // Every other descriptor and pointer is nulled. A success here therefore shows the zero-element
  // test runs before the null checks.
  for (int i = 1; i < 8; ++i) c.descs[i] = nullptr;
  for (void*& p : c.ptrs) p = nullptr;
  expectCall([&] { return c.run(); }, OVRA_STATUS_SUCCESS, "");
  EXPECT_EQ(emu::launchCount(), 0u);
}

TEST_F(SiamChecks, EveryCheckInOrder) {
  using Edit = std::function<void(SiamCall&)>;
  // Replaces descriptor i of an otherwise valid call. The layout defaults to ARRAY, the layout
  // every tensor but scores and delta must have.
  const auto describe = [this](int i, ovraDataType_t t, std::vector<int64_t> dims,
                               ovraTensorLayout_t layout = OVRA_LAYOUT_ARRAY) -> Edit {
    return [this, i, t, dims, layout](SiamCall& c) { c.descs[i] = desc(t, dims, layout); };
  };
  const char* const names[8] = {"scores", "delta", "target_scale_ratio", "anchor",
                                "h_const", "w_const", "cos_window", "output"};
  struct Row {
    std::string cond;
    Edit edit;
  };
  // Each row breaks one thing on a fresh valid call and expects exactly its own line. A row whose
  // edit would also break later checks shows which check comes first. For example, 3-D scores
  // would also fail the shape checks, yet the rank line is the one expected.
  std::vector<Row> rows = {
      {"handle != NULL", [](SiamCall& c) { c.handle = nullptr; }},
      {"siam_rpn_post_desc != NULL", [](SiamCall& c) { c.siam_desc = nullptr; }},
  };
  for (int i = 0; i < 8; ++i)
    rows.push_back({std::string("desc_") + names[i] + " != NULL", [i](SiamCall& c) { c.descs[i] = nullptr; }});
  // Ranks are checked after every descriptor is known to be non-null.
  rows.push_back({"scores_dim == 4", describe(0, F, {2, 10, 25})});
  rows.push_back({"delta_dim == 4", describe(1, F, {2, 20, 25}, NCHW)});
  rows.push_back({"target_scale_ratio_dim == 2", describe(2, F, {2, 2, 1})});
  rows.push_back({"anchor_dim == 2", describe(3, F, {20})});
  rows.push_back({"h_const_dim == 2", describe(4, F, {5, 5, 1})});
  rows.push_back({"w_const_dim == 2", describe(5, F, {25})});
  rows.push_back({"cos_window_dim == 2", describe(6, F, {1, 5, 5})});
  rows.push_back({"output_dim == 2", describe(7, F, {12})});
  // Data pointers are checked only after all ranks pass.
  for (int i = 0; i < 8; ++i)
    rows.push_back({std::string(names[i]) + " != NULL", [i](SiamCall& c) { c.ptrs[i] = nullptr; }});
  // Each layout row keeps a valid shape, so only the layout is wrong.
  rows.push_back({"scores_layout == OVRA_LAYOUT_NCHW", describe(0, F, {2, 10, 5, 5}, OVRA_LAYOUT_NHWC)});
  rows.push_back({"delta_layout == OVRA_LAYOUT_NCHW", describe(1, F, {2, 20, 5, 5}, OVRA_LAYOUT_ARRAY)});
  rows.push_back({"target_scale_ratio_layout == OVRA_LAYOUT_ARRAY", describe(2, F, {2, 2}, NCHW)});
  rows.push_back({"anchor_layout == OVRA_LAYOUT_ARRAY", describe(3, F, {4, 5}, NCHW)});
  rows.push_back({"h_const_layout == OVRA_LAYOUT_ARRAY", describe(4, F, {5, 5}, OVRA_LAYOUT_NHWC)});
  rows.push_back({"w_const_layout == OVRA_LAYOUT_ARRAY", describe(5, F, {5, 5}, NCHW)});
  rows.push_back({"cos_window_layout == OVRA_LAYOUT_ARRAY", describe(6, F, {5, 5}, NCHW)});
  rows.push_back({"output_layout == OVRA_LAYOUT_ARRAY", describe(7, F, {2, 6}, NCHW)});
  // The valid call these rows perturb has batch 2, 5 anchors (delta 20 = 4 * 5) and a 5 x 5 map.
  // Each row changes one dimension of one tensor.
  const std::vector<Row> shape_rows = {
      {"delta_dims[0] == batch_size", describe(1, F, {3, 20, 5, 5}, NCHW)},
      {"delta_dims[1] == 4 * num_anchor", describe(1, F, {2, 21, 5, 5}, NCHW)},
      {"delta_dims[2] == height", describe(1, F, {2, 20, 4, 5}, NCHW)},
      {"delta_dims[3] == width", describe(1, F, {2, 20, 5, 6}, NCHW)},
      {"target_scale_ratio_dims[0] == batch_size", describe(2, F, {1, 2})},
      {"target_scale_ratio_dims[1] == 2", describe(2, F, {2, 3})},
      {"anchor_dims[0] == 4", describe(3, F, {5, 5})},
      {"anchor_dims[1] == num_anchor", describe(3, F, {4, 6})},
      {"h_const_dims[0] == height", describe(4, F, {6, 5})},
      {"h_const_dims[1] == width", describe(4, F, {5, 4})},
      {"w_const_dims[0] == height", describe(5, F, {4, 5})},
      {"w_const_dims[1] == width", describe(5, F, {5, 1})},
      {"cos_window_dims[0] == height", describe(6, F, {25, 1})},
      {"cos_window_dims[1] == width", describe(6, F, {5, 25})},
      {"output_dims[0] == batch_size", describe(7, F, {4, 6})},
      {"output_dims[1] == 6", describe(7, F, {2, 5})},
      // The kernel reads [batch, 2 * num_anchor, H, W]: an odd channel count
      // would misplace every item after the first.
      {"scores_dims[1] % 2 == 0 || batch_size == 1", describe(0, F, {2, 11, 5, 5}, NCHW)},
      {"scores_dtype == OVRA_DTYPE_FLOAT || scores_dtype == OVRA_DTYPE_HALF",
       [this](SiamCall& c) {
         // All eight descriptors are rebuilt as BFLOAT16 so that every type matches and only the
         // allowed-type check on scores can fail.
         for (int i = 0; i < 8; ++i) c.descs[i] = nullptr;
         shapes(c, 2, 5, 5, 5, OVRA_DTYPE_BFLOAT16);
       }},
  };
  rows.insert(rows.end(), shape_rows.begin(), shape_rows.end());
  // Tensor i described again with another data type.
  const auto retype = [this](int i, ovraDataType_t t) -> Edit {
    return [this, i, t](SiamCall& c) {
      ovraTensorLayout_t layout = OVRA_LAYOUT_ARRAY;
      ovraDataType_t old = OVRA_DTYPE_INVALID;
      int n = 0;
      int d[8] = {};
      ASSERT_EQ(ovraGetTensorDescriptor(c.descs[i], &layout, &old, &n, d), OVRA_STATUS_SUCCESS);
      c.descs[i] = desc(t, std::vector<int64_t>(d, d + n), layout);
    };
  };
  // Another type than HALF and FLOAT fails its own check before any equality.
  for (int i = 1; i < 8; ++i)
    rows.push_back({std::string(names[i]) + "_dtype == OVRA_DTYPE_FLOAT || " + names[i] + "_dtype == OVRA_DTYPE_HALF",
                    retype(i, i == 7 ? OVRA_DTYPE_INT32 : OVRA_DTYPE_INT8)});
  // HALF passes each tensor's own type check but differs from the scores' type in the valid call,
  // so it reaches the equality check.
  for (int i = 1; i < 8; ++i) rows.push_back({std::string("scores_dtype == ") + names[i] + "_dtype", retype(i, H)});
  // One item, 5 FLOAT anchors and a 1 x 1217 map, the first width past the budget in the next
  // test.
  rows.push_back({"(3 * hw_align + 15 * ahw_align + 4 * num_anchor_align + PAD_UP(2 * batch_size, 64) + 64) * "
                  "data_size < 384 * 1024",
                  [this](SiamCall& c) { shapes(c, 1, 5, 1, 1217, F); }});
  // A fresh call per row keeps one row's edit from leaking into the next.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.cond);
    // SiamParams() gives the default parameters that the rows perturb.
    SiamCall c(handle, SiamParams());
    row.edit(c);
    expectCall([&] { return c.run(); }, OVRA_STATUS_BAD_PARAM, line(row.cond));
  }
}

// The on-chip budget at its edges, and odd score channels with one item.
TEST_F(SiamChecks, BudgetEdgesAndAcceptedShapes) {
  // h defaults to 1, so most rows are 1 x w maps; channels -1 means 2 * a score channels.
  struct Row {
    const char* name;
    int batch, a, w;
    ovraDataType_t dtype;
    bool fits;
    int channels;
    int h = 1;
  };
  // Each pair brackets the largest accepted width for that type and anchor count. The HALF limit
  // is about twice the FLOAT one because the byte total scales with data_size.
  const Row rows[] = {
      {"float, 5 anchors, 1216 positions", 1, 5, 1216, F, true, -1},
      {"float, 5 anchors, 1217 positions", 1, 5, 1217, F, false, -1},
      {"half, 5 anchors, 2496 positions", 1, 5, 2496, H, true, -1},
      {"half, 5 anchors, 2497 positions", 1, 5, 2497, H, false, -1},
      {"float, 1 anchor, 5376 positions", 1, 1, 5376, F, true, -1},
      {"float, 1 anchor, 5377 positions: exactly 384 KiB", 1, 1, 5377, F, false, -1},
      {"float, 1 anchor, 5440 positions: exactly 384 KiB", 1, 1, 5440, F, false, -1},
      {"float, 1 anchor, a map beyond any budget", 1, 1, 2000000000, F, false, -1},
      {"half 25 x 25", 4, 5, 625, H, true, -1},
      {"odd score channels with one item: num_anchor rounds down", 1, 5, 25, F, true, 11},
      // Without anchors the descriptors take an INT32_MAX x INT32_MAX map:
      // its FLOAT bytes pass 64 bits (wrapped, the budget passed and the
      // kernel launched), its HALF bytes do not.
      {"float, no anchors, INT32_MAX x INT32_MAX map", 1, 0, INT32_MAX, F, false, 1, INT32_MAX},
      {"half, no anchors, INT32_MAX x INT32_MAX map", 1, 0, INT32_MAX, H, false, 1, INT32_MAX},
      {"float, no anchors, 2^31 - 64 squared", 1, 0, INT32_MAX - 63, F, false, 1, INT32_MAX - 63},
  };
  // Accepted rows must log nothing; rejected rows log only the budget line.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SiamCall c(handle, SiamParams());
    shapes(c, row.batch, row.a, row.h, row.w, row.dtype, row.channels);
    expectCall([&] { return c.run(); }, row.fits ? OVRA_STATUS_SUCCESS : OVRA_STATUS_BAD_PARAM,
               row.fits ? "" : line("(3 * hw_align + 15 * ahw_align + 4 * num_anchor_align + PAD_UP(2 * batch_size, "
                                    "64) + 64) * data_size < 384 * 1024"));
  }
}

// A job limit without a launch: the case is recorded first, then the line.
TEST_F(SiamChecks, JobLimitWithoutLaunch) {
  // With each of these limits set, the call is rejected with the k_retval line and no kernel runs.
  for (int job_limit : {2, 0, 128}) {
    SCOPED_TRACE(job_limit);
    // The test stops if the emulator refuses the limit, since the rejection would then mean
    // nothing.
    ASSERT_TRUE(emu::setJobLimit(0, job_limit));
    SiamCall c(handle, SiamParams());
    expectCall([&] { return c.run(); }, OVRA_STATUS_BAD_PARAM, line("k_retval == OVRA_STATUS_SUCCESS"));
  }
}

}  // namespace
