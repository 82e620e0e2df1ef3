// ovraProposalFpn on the host: its descriptor functions, the workspace query,
// every check in order with its exact line and status, the arch gate, the
// values at the edges of the checks, and the failing launch policy.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "kernels/proposal/proposal_call.h"

namespace {

using ovra_test::errorLine;
using proposal_test::FpnCall;
using proposal_test::FpnParams;

constexpr ovraDataType_t F = OVRA_DTYPE_FLOAT;

// Fixture for the host-side checks; line() wraps one check's condition in the operator's failure
// text and trailing ". " so that each row below names only the condition.
class FpnChecks : public proposal_test::HostTest {
 protected:
  std::string line(const std::string& cond) { return errorLine("ovraProposalFpn check failed: " + cond + ". "); }
};

TEST_F(FpnChecks, DescriptorFunctionsRefuseNull) {
  // The three descriptor functions word a null argument differently. Create reports its check, set
  // reports a bare null line, and destroy prefixes its own name, so each expected text has to
  // match exactly.
  expectCall([] { return ovraCreateProposalFpnDescriptor(nullptr); }, OVRA_STATUS_BAD_PARAM,
             line("proposal_fpn_desc != NULL"));
  expectCall([] { return ovraSetProposalFpnDescriptor(nullptr, 50, 10, 0, 0, 1, 0.5f, 0, 64, 64, 1, false); },
             OVRA_STATUS_BAD_PARAM, errorLine("Passing NULL ptr to this API. "));
  expectCall([] { return ovraDestroyProposalFpnDescriptor(nullptr); }, OVRA_STATUS_BAD_PARAM,
             errorLine("ovraDestroyProposalFpnDescriptor fail. Passing NULL ptr to this API. "));
}

// Null arguments are checked in order, the descriptor before the size pointer. A fresh descriptor
// then reports 512 bytes, the same 128 * 4 floor the rows below reach when nothing is counted.
TEST_F(FpnChecks, WorkspaceQuery) {
  ovraProposalFpnStruct* desc = nullptr;
  ASSERT_EQ(ovraCreateProposalFpnDescriptor(&desc), OVRA_STATUS_SUCCESS);
  size_t size = 0;
  expectCall([&] { return ovraGetProposalFpnWorkspaceSize(nullptr, nullptr); }, OVRA_STATUS_BAD_PARAM,
             line("proposal_fpn_desc != NULL"));
  expectCall([&] { return ovraGetProposalFpnWorkspaceSize(desc, nullptr); }, OVRA_STATUS_BAD_PARAM,
             line("size != NULL"));
  // A fresh descriptor.
  expectCall([&] { return ovraGetProposalFpnWorkspaceSize(desc, &size); }, OVRA_STATUS_SUCCESS, "");
  EXPECT_EQ(size, 512u);
  struct Row {
    int nms_num, level;
    size_t bytes;
  };
  // The expected sizes follow (ceil(nms_num / 64) * level * 32000 + 128) * 4 bytes. For example,
  // nms_num 2000 at level 5 gives ceil(31.25) = 32, then 32 * 5 * 32000 + 128 = 5120128, and * 4 =
  // 20480512. Also 64 fits one chunk while 65 needs two.
  const Row rows[] = {
      {2000, 5, size_t{32 * 5 * 32000 + 128} * 4},
      {64, 1, size_t{32000 + 128} * 4},
      {65, 1, size_t{2 * 32000 + 128} * 4},
      {-100, 3, 128 * 4},  // negative counts ask for nothing, never a wrapped size
      {100, -2, 128 * 4},
      // Beyond 32 bits: the exact size.
      {std::numeric_limits<int>::max(), 5, (size_t{33554432} * 5 * 32000 + 128) * 4},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.nms_num) + " / " + std::to_string(r.level));
    // The setter accepts negative and oversized counts; the range checks on nms_num and level
    // happen only when the operator runs.
    ASSERT_EQ(ovraSetProposalFpnDescriptor(desc, r.nms_num, 1, 0, 0, 1, 0.5f, 0, 64, 64, r.level, true),
              OVRA_STATUS_SUCCESS);
    expectCall([&] { return ovraGetProposalFpnWorkspaceSize(desc, &size); }, OVRA_STATUS_SUCCESS, "");
    EXPECT_EQ(size, r.bytes);
  }
  // With both values at int max, ceil(2147483647 / 64) = 33554432 times 2147483647 times 32000
  // exceeds 64 bits. The query must then refuse with a line naming both values rather than return
  // a wrapped size.
  ASSERT_EQ(ovraSetProposalFpnDescriptor(desc, std::numeric_limits<int>::max(), 1, 0, 0, 1, 0.5f, 0, 64, 64,
                                         std::numeric_limits<int>::max(), true),
            OVRA_STATUS_SUCCESS);
  expectCall([&] { return ovraGetProposalFpnWorkspaceSize(desc, &size); }, OVRA_STATUS_BAD_PARAM,
             errorLine("ovraProposalFpn: the workspace of nms_num 2147483647 and level 2147483647 does not fit in "
                       "size_t."));
  ovraDestroyProposalFpnDescriptor(desc);
}

// One row per check in the operator's order: each breaks one argument of a
// working three-level call.
TEST_F(FpnChecks, EveryCheckInOrder) {
  using Edit = std::function<void(FpnCall&)>;
  // Every params edit is followed by apply(), because the call reads its settings through what
  // apply() sets up from p.
  const auto field = [](std::function<void(FpnParams&)> edit) -> Edit {
    return [edit](FpnCall& c) {
      edit(c.p);
      c.apply();
    };
  };
  // Only level 1's descriptor is replaced, so level 0 still yields batch_num and the failure comes
  // from the per-level loop at index 1.
  const auto scores1 = [this](ovraDataType_t t, std::vector<int64_t> dims) -> Edit {
    return [this, t, dims](FpnCall& c) { c.scores_desc[1] = desc(t, dims); };
  };
  const auto bbox1 = [this](ovraDataType_t t, std::vector<int64_t> dims) -> Edit {
    return [this, t, dims](FpnCall& c) { c.bbox_desc[1] = desc(t, dims); };
  };
  // A pointer to member selects which output descriptor to replace, so one helper serves both
  // new_box_desc and new_score_desc.
  const auto output = [this](ovraTensorDescriptor_t FpnCall::*which, ovraDataType_t t,
                             std::vector<int64_t> dims) -> Edit {
    return [this, which, t, dims](FpnCall& c) { c.*which = desc(t, dims); };
  };
  // Every comparison with NaN is false, so the NaN rows pass only if each range check is written
  // in a form that NaN fails.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The anchor rows the default three-level call needs: 80, 20 and 6 positions per level (level 1
  // is 4 x 5 in the rows below), times anchor_num 3, gives 106 * 3 = 318.
  constexpr int64_t rows_needed = (80 + 20 + 6) * 3;
  struct Row {
    std::string cond;
    Edit edit;
  };
  // Rows follow the operator's check order, with null arguments first. A null workspace counts as
  // missing only when a nonzero size is given; with size 0 it passes the null check and is caught
  // by the final size check instead.
  const std::vector<Row> rows = {
      {"handle != NULL", [](FpnCall& c) { c.handle = nullptr; }},
      {"proposal_fpn_desc != NULL", [](FpnCall& c) { c.fpn_desc = nullptr; }},
      {"new_box_desc != NULL", [](FpnCall& c) { c.new_box_desc = nullptr; }},
      {"new_score_desc != NULL", [](FpnCall& c) { c.new_score_desc = nullptr; }},
      {"new_box != NULL", [](FpnCall& c) { c.new_box_ptr = nullptr; }},
      {"new_score != NULL", [](FpnCall& c) { c.new_score_ptr = nullptr; }},
      {"anchors != NULL", [](FpnCall& c) { c.anchors_ptr = nullptr; }},
      {"workspace != NULL", [](FpnCall& c) { c.workspace_ptr = nullptr, c.workspace_size = 4; }},
      {"nms_thresh > 0 && nms_thresh < 1", field([](FpnParams& p) { p.nms_thresh = 0; })},
      {"nms_thresh > 0 && nms_thresh < 1", field([](FpnParams& p) { p.nms_thresh = 1; })},
      {"nms_thresh > 0 && nms_thresh < 1", field([&](FpnParams& p) { p.nms_thresh = nan; })},
      {"nms_scale == 1.0", field([](FpnParams& p) { p.nms_scale = 0.999f; })},
      {"nms_num >= 50 && nms_num <= 2000", field([](FpnParams& p) { p.nms_num = 49; })},
      {"nms_num >= 50 && nms_num <= 2000", field([](FpnParams& p) { p.nms_num = 2001; })},
      {"topk_num > 0 && topk_num <= nms_num", field([](FpnParams& p) { p.topk_num = 0; })},
      {"topk_num > 0 && topk_num <= nms_num", field([](FpnParams& p) { p.topk_num = 51; })},
      {"im_h >= 64 && im_h <= 2560", field([](FpnParams& p) { p.im_h = 63; })},
      {"im_h >= 64 && im_h <= 2560", field([](FpnParams& p) { p.im_h = 2561; })},
      {"im_w >= 64 && im_w <= 2560", field([](FpnParams& p) { p.im_w = 63; })},
      {"im_w >= 64 && im_w <= 2560", field([](FpnParams& p) { p.im_w = 2561; })},
      {"im_min_h >= 0 && im_min_h < im_h", field([](FpnParams& p) { p.im_min_h = 128; })},
      {"im_min_h >= 0 && im_min_h < im_h", field([&](FpnParams& p) { p.im_min_h = nan; })},
      {"im_min_w >= 0 && im_min_w < im_w", field([](FpnParams& p) { p.im_min_w = -1; })},
      {"to_remove == 0 || to_remove == 1", field([](FpnParams& p) { p.to_remove = 0.5f; })},
      {"to_remove == 0 || to_remove == 1", field([&](FpnParams& p) { p.to_remove = nan; })},
      // The kernel and the level tables have five slots.
      {"level <= 5", field([](FpnParams& p) { p.level = 6; })},
      // Read before any later check would reach it.
      {"anchors_desc != NULL", [](FpnCall& c) { c.anchors_desc = nullptr; }},
      {"data_type == OVRA_DTYPE_HALF || data_type == OVRA_DTYPE_FLOAT",
       [this](FpnCall& c) { c.anchors_desc = desc(OVRA_DTYPE_BFLOAT16, {rows_needed, 4}); }},
      // scores_desc[0] gives batch_num before the level loop: a null one is refused first.
      {"scores_desc[index] != NULL", [](FpnCall& c) { c.scores_desc[0] = nullptr; }},
      {"scores_desc[index] != NULL", [](FpnCall& c) { c.scores_desc[1] = nullptr; }},
      {"bboxes_desc[index] != NULL", [](FpnCall& c) { c.bbox_desc[1] = nullptr; }},
      {"scores_p[index] != NULL", [](FpnCall& c) { c.scores_ptr[1] = nullptr; }},
      {"bbox_pred_p[index] != NULL", [](FpnCall& c) { c.bbox_ptr[1] = nullptr; }},
      {"score_dim == 5", scores1(F, {2, 4, 5, 3})},
      {"score_dim == bbox_dim", bbox1(F, {2, 4, 5, 3, 4, 1})},
      {"score_dims[0] == batch_num", scores1(F, {3, 4, 5, 3, 1})},
      {"score_dims[0] == bbox_dims[0]", bbox1(F, {3, 4, 5, 3, 4})},
      {"score_dims[1] == bbox_dims[1]", bbox1(F, {2, 5, 5, 3, 4})},
      {"score_dims[2] == bbox_dims[2]", bbox1(F, {2, 4, 6, 3, 4})},
      {"score_dims[3] == anchor_num", scores1(F, {2, 4, 5, 2, 1})},
      {"score_dims[3] == bbox_dims[3]", bbox1(F, {2, 4, 5, 2, 4})},
      {"score_dims[4] == 1", scores1(F, {2, 4, 5, 3, 2})},
      {"bbox_dims[4] == 4", bbox1(F, {2, 4, 5, 3, 5})},
      {"score_dtype == data_type", scores1(OVRA_DTYPE_HALF, {2, 4, 5, 3, 1})},
      {"score_dtype == bbox_dtype", bbox1(OVRA_DTYPE_HALF, {2, 4, 5, 3, 4})},
      {"anchors_dims[0] == anchor_dim0 * anchor_num",
       [this](FpnCall& c) { c.anchors_desc = desc(F, {rows_needed + 1, 4}); }},
      {"anchors_dims[0] == anchor_dim0 * anchor_num",
       [this](FpnCall& c) { c.anchors_desc = desc(F, {rows_needed - 1, 4}); }},
      {"anchors_dims[1] == 4", [this](FpnCall& c) { c.anchors_desc = desc(F, {rows_needed, 5}); }},
      // Empty batches admit any extents a descriptor takes (its packed
      // strides fit in int64): five levels of 1518500249^2 positions make
      // more rows than int64 holds, which must not pass as some other count.
      {"anchors_dims[0] == anchor_dim0 * anchor_num",
       [this](FpnCall& c) {
         // Five levels are needed because 1518500249 squared is just under 2^61. Four such levels
         // still sum below 2^63, and only the fifth pushes the row count past int64.
         c.p.level = 5;
         c.apply();
         for (int l = 0; l < 5; ++l) {
           const int64_t side = 1518500249;
           // Batch 0 lets these huge extents into valid descriptors; the dims[3] of 1 makes
           // anchor_num 1.
           c.scores_desc[l] = desc(F, {0, side, side, 1, 1});
           c.bbox_desc[l] = desc(F, {0, side, side, 1, 4});
           // Any non-null pointer clears the per-level null checks, so the anchors buffer is
           // reused for every slot.
           c.scores_ptr[l] = c.bbox_ptr[l] = c.anchors_ptr;
         }
         // A small anchors count that an overflowed row total must not be allowed to match.
         c.anchors_desc = desc(F, {4, 4});
       }},
      {"anchors_dims[1] == 4", [this](FpnCall& c) { c.anchors_desc = desc(F, {rows_needed}); }},
      {"output_dim == 3", output(&FpnCall::new_box_desc, F, {2, 160})},
      {"output_dims[0] == batch_num", output(&FpnCall::new_box_desc, F, {3, 40, 4})},
      {"output_dims[1] == topk_num", output(&FpnCall::new_box_desc, F, {2, 41, 4})},
      {"output_dims[2] == 4", output(&FpnCall::new_box_desc, F, {2, 40, 1})},
      {"output_dtype == data_type", output(&FpnCall::new_box_desc, OVRA_DTYPE_HALF, {2, 40, 4})},
      {"output_dim == 3", output(&FpnCall::new_score_desc, F, {2, 40, 1, 1})},
      {"output_dims[0] == batch_num", output(&FpnCall::new_score_desc, F, {1, 40, 1})},
      {"output_dims[1] == topk_num", output(&FpnCall::new_score_desc, F, {2, 39, 1})},
      {"output_dims[2] == 1", output(&FpnCall::new_score_desc, F, {2, 40, 4})},
      {"output_dtype == data_type", output(&FpnCall::new_score_desc, OVRA_DTYPE_INT32, {2, 40, 1})},
      // The kernel keeps each level's survivors in the workspace.
      {"workspace_size >= workspace_needed", [](FpnCall& c) { c.workspace_size -= 1; }},
      {"workspace_size >= workspace_needed", [](FpnCall& c) { c.workspace_ptr = nullptr, c.workspace_size = 0; }},
  };
  // Each row starts from a fresh default call, so only that row's single edit is broken. Each row
  // must give BAD_PARAM and exactly its own condition's line.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.cond);
    FpnCall c(handle, FpnParams());
    row.edit(c);
    expectCall([&] { return c.run(); }, OVRA_STATUS_BAD_PARAM, line(row.cond));
  }
}

// Only arch 372, 520 and 592 run it; the gate comes after the null checks
// and before any field is looked at.
TEST_F(FpnChecks, ArchGate) {
  // The gate's text is fixed. A refusal there returns MISMATCH, not BAD_PARAM.
  const std::string gate =
      errorLine("ovraProposalFpn arch check failed: Only support OVRA_QDX370, OVRA_QDX500, OVRA_7R series");
  struct Row {
    const char* model;
    ovraStatus_t status;
  };
  const Row rows[] = {{"QDX290", OVRA_STATUS_MISMATCH},  {"QDX270", OVRA_STATUS_MISMATCH},
                      {"QDX220", OVRA_STATUS_MISMATCH},  {"QDX370", OVRA_STATUS_SUCCESS},
                      {"7R2100", OVRA_STATUS_SUCCESS},   {"QDX590", OVRA_STATUS_SUCCESS}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.model);
    useModel(row.model);
    FpnCall c(handle, FpnParams());
    expectCall([&] { return c.run(); }, row.status, row.status == OVRA_STATUS_SUCCESS ? "" : gate);
  }
  // A refused model with an invalid nms_thresh and level still gets the gate line, which shows the
  // gate runs before any field check. Nulling an output pointer afterwards gives the null-check
  // line, which shows null checks run before the gate.
  useModel("QDX290");
  FpnCall bad(handle, FpnParams());
  bad.p.nms_thresh = 7;
  bad.p.level = 9;
  bad.apply();
  expectCall([&] { return bad.run(); }, OVRA_STATUS_MISMATCH, gate);
  bad.new_score_ptr = nullptr;
  expectCall([&] { return bad.run(); }, OVRA_STATUS_BAD_PARAM, line("new_score != NULL"));
}

// Each row sits on the accepted edge of a check and must succeed with no log. For example,
// im_min_w 63.9 is still below im_w 64, and topk_num may equal nms_num.
TEST_F(FpnChecks, EdgesOfTheChecks) {
  struct Row {
    const char* name;
    std::function<void(FpnParams&)> edit;
  };
  const Row rows[] = {
      {"nms_thresh 0.5", [](FpnParams& p) { p.nms_thresh = 0.5f; }},
      {"nms_num 2000, topk_num equal", [](FpnParams& p) { p.nms_num = p.topk_num = 2000; }},
      {"nms_num 50, topk_num 1", [](FpnParams& p) { p.nms_num = 50, p.topk_num = 1; }},
      {"image 64 x 2560, no minimum size", [](FpnParams& p) { p.im_h = 64, p.im_w = 2560, p.im_min_h = p.im_min_w = 0; }},
      {"image 2560 x 64, minimum just below", [](FpnParams& p) { p.im_h = 2560, p.im_w = 64, p.im_min_w = 63.9f; }},
      {"to_remove 0", [](FpnParams& p) { p.to_remove = 0; }},
      {"level 5 of five given", [](FpnParams& p) { p.levels = p.level = 5; }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Fresh params for every row, so earlier edits never combine.
    FpnParams p;
    row.edit(p);
    FpnCall c(handle, p);
    expectCall([&] { return c.run(); }, OVRA_STATUS_SUCCESS, "");
  }
}

// A job limit without a launch: the policy's line, then the check's.
TEST_F(FpnChecks, PolicyWithoutLaunch) {
  // Each of these job limits makes the launch policy fail. The expected text is the policy's line
  // followed by the check's line, in that order.
  for (int job_limit : {2, 0, 128}) {
    SCOPED_TRACE(job_limit);
    ASSERT_TRUE(emu::setJobLimit(0, job_limit));
    FpnCall c(handle, FpnParams());
    expectCall([&] { return c.run(); }, OVRA_STATUS_BAD_PARAM,
               errorLine("[ovraProposalFpn]: failed to choose kernel to launch.") +
                   line("OVRA_STATUS_SUCCESS == fpnPolicyFunc(handle, &k_dim, &k_type, batch_num)"));
  }
}

}  // namespace
