// ovraProposal_v2 on the host: its descriptor functions, the workspace query,
// every check in order with its exact line, the values at the edges of the
// checks, and the size of the caller's workspace.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "kernels/proposal/proposal_call.h"

namespace {

using proposal_test::ProposalCall;
using proposal_test::ProposalParams;
using ovra_test::errorLine;

constexpr ovraDataType_t F = OVRA_DTYPE_FLOAT;

class ProposalChecks : public proposal_test::HostTest {
 protected:
  // Builds the logged line expected from a failing operator check: the fixed prefix, then the
  // condition text, then ". ".
  std::string line(const std::string& cond) { return errorLine("[ovraProposal] check failed: " + cond + ". "); }
  // Sets a field through the setter, as a caller would.
  void set(ProposalCall& c, const std::function<void(ProposalParams&)>& edit) {
    // Only the descriptor is rewritten and the tensor shapes stay as they were, so edits that
    // change shapes also replace descriptors.
    edit(c.p);
    c.apply();
  }
};

TEST_F(ProposalChecks, DescriptorFunctionsRefuseNull) {
  const auto set_null = [] {
    // Every other argument is valid, so only the null descriptor fails.
    return ovraSetProposalDescriptor(nullptr, 1, 1, 1, 1, 1, 1, 0, 0, 1, 16, 0.7f, 10, 10, 1, 0);
  };
  expectCall([] { return ovraCreateProposalDescriptor(nullptr); }, OVRA_STATUS_BAD_PARAM,
             errorLine("[ovraCreateProposalDescriptor] check failed: proposal_desc != NULL. "));
  // The line feed inside these two messages is printed as a blank.
  expectCall(set_null, OVRA_STATUS_BAD_PARAM,
             errorLine("[ovraSetProposalDescriptor] Passing NULL ptr proposal_desc to this API. "));
  expectCall([] { return ovraDestroyProposalDescriptor(nullptr); }, OVRA_STATUS_BAD_PARAM,
             errorLine("ovraDestroyProposalDescriptor fail. Passing NULL ptr to this API. "));
}

TEST_F(ProposalChecks, WorkspaceQuery) {
  ovraProposalStruct* desc = nullptr;
  ASSERT_EQ(ovraCreateProposalDescriptor(&desc), OVRA_STATUS_SUCCESS);
  size_t size = 0;
  // The descriptor is tested first; with both null only its line is logged.
  expectCall([&] { return ovraGetProposalWorkspaceSize(nullptr, nullptr); }, OVRA_STATUS_BAD_PARAM,
             errorLine("[ovraGetProposalWorkspaceSize] check failed: proposal_desc != NULL. "));
  // A valid descriptor with a null output pointer reaches the second check.
  expectCall([&] { return ovraGetProposalWorkspaceSize(desc, nullptr); }, OVRA_STATUS_BAD_PARAM,
             errorLine("[ovraGetProposalWorkspaceSize] check failed: size != NULL. "));

  struct Row {
    int height, width, anchor_num, cluster_limit;
    size_t bytes;
  };
  // The byte counts fit (ceil(n / 4096) * 20480 + 8192) * cluster_limit * 4. For example, n = 8192
  // gives 2 blocks and (40960 + 8192) * 2 * 4 = 393216, while n = 1000000 gives 245 blocks; n <= 0
  // gives 0 blocks.
  const Row rows[] = {
      {10, 10, 9, 4, (20480 + 8192) * 4 * 4},                // n = 900: one block
      {64, 64, 1, 4, (20480 + 8192) * 4 * 4},                // n = 4096: still one
      {64, 64, 2, 2, (2 * 20480 + 8192) * 2 * 4},            // n = 8192: two
      {0, 0, 0, 8, 8192 * 8 * 4},                            // a fresh descriptor
      {-3, 5, 2, 8, 8192 * 8 * 4},                           // a negative count: no block
      {1000, 1000, 1, 8, size_t{245 * 20480 + 8192} * 8 * 4},  // the largest map
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.height) + "x" + std::to_string(r.width) + "x" + std::to_string(r.anchor_num));
    // The size scales with the cluster limit, so each row sets its own.
    ASSERT_TRUE(emu::setClusterLimit(0, r.cluster_limit));
    // Only height, width and anchor_num change; the other arguments are valid values.
    ASSERT_EQ(ovraSetProposalDescriptor(desc, 1, r.height, r.width, r.anchor_num, 1, 1, 0, 0, 1, 16, 0.7f, 1, 1, 1, 0),
              OVRA_STATUS_SUCCESS);
    expectCall([&] { return ovraGetProposalWorkspaceSize(desc, &size); }, OVRA_STATUS_SUCCESS, "");
    EXPECT_EQ(size, r.bytes);
  }
  // A count the compute function refuses, too large for any size: a status.
  const int big = std::numeric_limits<int>::max();
  // INT_MAX cubed overflows size_t; the setter accepts it and only the query refuses it.
  ASSERT_EQ(ovraSetProposalDescriptor(desc, 1, big, big, big, 1, 1, 0, 0, 1, 16, 0.7f, 1, 1, 1, 0), OVRA_STATUS_SUCCESS);
  // Preset to 5 so the check below shows the refused query leaves *size untouched.
  size = 5;
  expectCall([&] { return ovraGetProposalWorkspaceSize(desc, &size); }, OVRA_STATUS_BAD_PARAM,
             errorLine("[ovraGetProposalWorkspaceSize] the workspace of height 2147483647, width 2147483647 and "
                       "anchor_num 2147483647 does not fit in size_t."));
  EXPECT_EQ(size, 5u);
  ovraDestroyProposalDescriptor(desc);
}

// One row per check, in the order the operator tests them: each row breaks
// one argument of a working call.
TEST_F(ProposalChecks, EveryCheckInOrder) {
  using Edit = std::function<void(ProposalCall&)>;
  // Replaces one tensor descriptor of the call, chosen by pointer-to-member, with a new one. The
  // default call has batch 2, n = 60 and nms_num 8, so each row changes one dimension or the data
  // type of a shape that otherwise matches.
  const auto shape = [this](ovraTensorDescriptor_t ProposalCall::*field, ovraDataType_t dtype,
                            std::vector<int64_t> dims) -> Edit {
    return [this, field, dtype, dims](ProposalCall& c) { c.*field = desc(dtype, dims); };
  };
  // Wraps a parameter edit so it goes through set(), as the setter would be used.
  const auto field = [this](std::function<void(ProposalParams&)> edit) -> Edit {
    return [this, edit](ProposalCall& c) { set(c, edit); };
  };
  // A map of h x w x a anchors with every tensor shaped to it.
  const auto map = [this](int h, int w, int a) -> Edit {
    return [this, h, w, a](ProposalCall& c) {
      set(c, [&](ProposalParams& p) { p.height = h, p.width = w, p.anchor_num = a; });
      const int64_t n = int64_t{h} * w * a;
      c.bbox_desc = desc(F, {2, 4, 1, n});
      c.scores_desc = desc(F, {2, 2, 1, n});
      c.anchors_desc = desc(F, {1, 4, 1, n});
    };
  };
  struct Row {
    std::string cond;
    Edit edit;
  };
  // Matches, word for word, the condition text logged by the three dims[3] checks.
  const std::string hwa = "proposal_desc->height * proposal_desc->width * proposal_desc->anchor_num";
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Each row runs on a fresh default call and breaks one argument, so the first failing check is
  // the one listed. map(1001, 1000, 1) gives n = 1001000, just over the limit. NaN fails a >= 0
  // test just as a negative does. top_thresh 7 falls below nms_num 8. The workspace row sets size
  // 1, because a null workspace with size 0 passes the null check.
  const std::vector<Row> rows = {
      {"handle != NULL", [](ProposalCall& c) { c.handle = nullptr; }},
      {"proposal_desc != NULL", [](ProposalCall& c) { c.proposal_desc = nullptr; }},
      {"new_box_desc != NULL", [](ProposalCall& c) { c.new_box_desc = nullptr; }},
      {"bbox_pred_desc != NULL", [](ProposalCall& c) { c.bbox_desc = nullptr; }},
      {"scores_desc != NULL", [](ProposalCall& c) { c.scores_desc = nullptr; }},
      {"anchors_desc != NULL", [](ProposalCall& c) { c.anchors_desc = nullptr; }},
      {"bbox_pred_dim == 4", shape(&ProposalCall::bbox_desc, F, {2, 4, 60})},
      {"bbox_pred_dims[0] == proposal_desc->batch_size", shape(&ProposalCall::bbox_desc, F, {3, 4, 1, 60})},
      {"bbox_pred_dims[1] == 4", shape(&ProposalCall::bbox_desc, F, {2, 5, 1, 60})},
      {"bbox_pred_dims[2] == 1", shape(&ProposalCall::bbox_desc, F, {2, 4, 2, 60})},
      {"bbox_pred_dims[3] == " + hwa, shape(&ProposalCall::bbox_desc, F, {2, 4, 1, 61})},
      {"bbox_pred_dtype == OVRA_DTYPE_HALF || bbox_pred_dtype == OVRA_DTYPE_FLOAT",
       shape(&ProposalCall::bbox_desc, OVRA_DTYPE_INT8, {2, 4, 1, 60})},
      {"scores_dim == 4", shape(&ProposalCall::scores_desc, F, {2, 2, 60})},
      {"scores_dims[0] == proposal_desc->batch_size", shape(&ProposalCall::scores_desc, F, {1, 2, 1, 60})},
      {"scores_dims[1] == 2", shape(&ProposalCall::scores_desc, F, {2, 1, 1, 60})},
      {"scores_dims[2] == 1", shape(&ProposalCall::scores_desc, F, {2, 2, 3, 60})},
      {"scores_dims[3] == " + hwa, shape(&ProposalCall::scores_desc, F, {2, 2, 1, 59})},
      {"bbox_pred_dtype == scores_dtype", shape(&ProposalCall::scores_desc, OVRA_DTYPE_HALF, {2, 2, 1, 60})},
      {"anchors_dim == 4", shape(&ProposalCall::anchors_desc, F, {4, 1, 60})},
      {"anchors_dims[0] == 1", shape(&ProposalCall::anchors_desc, F, {2, 4, 1, 60})},
      {"anchors_dims[1] == 4", shape(&ProposalCall::anchors_desc, F, {1, 3, 1, 60})},
      {"anchors_dims[2] == 1", shape(&ProposalCall::anchors_desc, F, {1, 4, 2, 60})},
      {"anchors_dims[3] == " + hwa, shape(&ProposalCall::anchors_desc, F, {1, 4, 1, 0})},
      {"bbox_pred_dtype == anchors_dtype", shape(&ProposalCall::anchors_desc, OVRA_DTYPE_INT32, {1, 4, 1, 60})},
      {"new_box_dim == 4", shape(&ProposalCall::new_box_desc, F, {2, 5, 8})},
      {"new_box_dims[0] == proposal_desc->batch_size", shape(&ProposalCall::new_box_desc, F, {3, 5, 1, 8})},
      {"new_box_dims[1] == 5", shape(&ProposalCall::new_box_desc, F, {2, 4, 1, 8})},
      {"new_box_dims[2] == 1", shape(&ProposalCall::new_box_desc, F, {2, 5, 2, 8})},
      {"new_box_dims[3] == proposal_desc->nms_num", shape(&ProposalCall::new_box_desc, F, {2, 5, 1, 9})},
      {"bbox_pred_dtype == new_box_dtype", shape(&ProposalCall::new_box_desc, OVRA_DTYPE_HALF, {2, 5, 1, 8})},
      {"proposal_desc->anchor_num * proposal_desc->height * proposal_desc->width <= 1000000", map(1001, 1000, 1)},
      {"proposal_desc->batch_size > 0",
       [&](ProposalCall& c) {
         set(c, [](ProposalParams& p) { p.batch_size = 0; });
         // Batch 0 in every shape keeps all shape checks passing, so only the batch_size value
         // check fails.
         c.bbox_desc = desc(F, {0, 4, 1, 60});
         c.scores_desc = desc(F, {0, 2, 1, 60});
         c.new_box_desc = desc(F, {0, 5, 1, 8});
       }},
      {"proposal_desc->height > 0", map(0, 5, 3)},
      {"proposal_desc->width > 0", map(4, 0, 3)},
      {"proposal_desc->nms_num > 0",
       [&](ProposalCall& c) {
         set(c, [](ProposalParams& p) { p.nms_num = 0; });
         // new_box gets 0 records, so its dims[3] check still matches nms_num.
         c.new_box_desc = desc(F, {2, 5, 1, 0});
       }},
      {"proposal_desc->nms_num <= 2000",
       [&](ProposalCall& c) {
         set(c, [](ProposalParams& p) { p.nms_num = 2001, p.top_thresh = 3000; });
         // top_thresh 3000 keeps top_thresh >= nms_num true, and new_box is resized to 2001
         // records, so only the 2000 limit fails.
         c.new_box_desc = desc(F, {2, 5, 1, 2001});
       }},
      {"proposal_desc->anchor_num > 0", map(4, 5, 0)},
      {"proposal_desc->top_thresh > 0", field([](ProposalParams& p) { p.top_thresh = 0; })},
      {"proposal_desc->top_thresh >= proposal_desc->nms_num", field([](ProposalParams& p) { p.top_thresh = 7; })},
      {"proposal_desc->im_min_h >= 0", field([](ProposalParams& p) { p.im_min_h = -0.5f; })},
      {"proposal_desc->im_min_h >= 0", field([&](ProposalParams& p) { p.im_min_h = nan; })},
      {"proposal_desc->im_min_w >= 0", field([](ProposalParams& p) { p.im_min_w = -0.5f; })},
      {"proposal_desc->nms_thresh >= 0", field([](ProposalParams& p) { p.nms_thresh = -0.5f; })},
      {"proposal_desc->nms_thresh >= 0", field([&](ProposalParams& p) { p.nms_thresh = nan; })},
      {"proposal_desc->im_h > 0", field([](ProposalParams& p) { p.im_h = 0; })},
      {"proposal_desc->im_w > 0", field([](ProposalParams& p) { p.im_w = 0; })},
      {"workspace != NULL", [](ProposalCall& c) { c.workspace_ptr = nullptr, c.workspace_size = 1; }},
      {"new_box != NULL", [](ProposalCall& c) { c.new_box_ptr = nullptr; }},
      {"bbox_pred != NULL", [](ProposalCall& c) { c.bbox_ptr = nullptr; }},
      {"scores != NULL", [](ProposalCall& c) { c.scores_ptr = nullptr; }},
      {"anchors != NULL", [](ProposalCall& c) { c.anchors_ptr = nullptr; }},
      // The caller's workspace against the query (the kernels keep their
      // candidates there).
      {"workspace_size >= workspace_needed", [](ProposalCall& c) { c.workspace_size -= 1; }},
  };
  // Each row builds a new call, so edits never carry over between rows.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.cond);
    ProposalCall c(handle, ProposalParams());
    row.edit(c);
    expectCall([&] { return c.run(); }, OVRA_STATUS_BAD_PARAM, line(row.cond));
  }
}

// Values at the edges pass; the first failing check decides the line.
TEST_F(ProposalChecks, EdgesOfTheChecks) {
  {
    SCOPED_TRACE("a map of exactly 1000000 anchors");
    ProposalCall c(handle, ProposalParams());
    set(c, [](ProposalParams& p) { p.height = 1000, p.width = 1000, p.anchor_num = 1; });
    c.bbox_desc = desc(F, {2, 4, 1, 1000000});
    c.scores_desc = desc(F, {2, 2, 1, 1000000});
    c.anchors_desc = desc(F, {1, 4, 1, 1000000});
    // The claimed size is re-queried for the larger map so the workspace size check passes; the
    // host compares only the claimed size.
    ASSERT_EQ(ovraGetProposalWorkspaceSize(c.proposal_desc, &c.workspace_size), OVRA_STATUS_SUCCESS);
    expectCall([&] { return c.run(); }, OVRA_STATUS_SUCCESS, "");
  }
  struct Row {
    const char* name;
    std::function<void(ProposalParams&)> edit;
  };
  // nms_thresh 1.5 passes because only >= 0 is checked. nms_scale, stride, scale and is_fix8 are
  // not checked at all.
  const Row rows[] = {
      {"top_thresh equal to nms_num", [](ProposalParams& p) { p.top_thresh = p.nms_num; }},
      {"minimum sizes and threshold 0", [](ProposalParams& p) { p.im_min_h = p.im_min_w = p.nms_thresh = 0; }},
      {"threshold above 1", [](ProposalParams& p) { p.nms_thresh = 1.5f; }},
      {"untested fields anything", [](ProposalParams& p) { p.nms_scale = -1, p.stride = 0, p.scale = 0, p.is_fix8 = 7; }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ProposalCall c(handle, ProposalParams());
    set(c, row.edit);
    expectCall([&] { return c.run(); }, OVRA_STATUS_SUCCESS, "");
  }
  {
    SCOPED_TRACE("nms_num 2000");
    ProposalParams p;
    // 2000 is allowed. top_thresh is raised with it, and the constructor sizes new_box to 2000
    // records.
    p.nms_num = p.top_thresh = 2000;
    ProposalCall c(handle, p);
    expectCall([&] { return c.run(); }, OVRA_STATUS_SUCCESS, "");
  }
  {
    SCOPED_TRACE("no workspace with size 0 passes the null check, then meets the size check");
    ProposalCall c(handle, ProposalParams());
    // The null check applies only when size > 0; the needed size is non-zero, so the size check
    // fails instead.
    c.workspace_ptr = nullptr, c.workspace_size = 0;
    expectCall([&] { return c.run(); }, OVRA_STATUS_BAD_PARAM, line("workspace_size >= workspace_needed"));
  }
  {
    SCOPED_TRACE("pointers are tested after every shape");
    ProposalCall c(handle, ProposalParams());
    c.new_box_ptr = nullptr;
    // Both a null pointer and a bad scores shape are present; the shape's line is logged because
    // the pointer checks run after all shape checks.
    c.scores_desc = desc(F, {2, 2, 1, 7});
    expectCall([&] { return c.run(); }, OVRA_STATUS_BAD_PARAM, line("scores_dims[3] == proposal_desc->height * "
                                                                   "proposal_desc->width * proposal_desc->anchor_num"));
  }
  {
    SCOPED_TRACE("a larger workspace than needed");
    ProposalCall c(handle, ProposalParams());
    // The check is >=, so extra bytes are accepted.
    c.workspace_size += 100;
    expectCall([&] { return c.run(); }, OVRA_STATUS_SUCCESS, "");
  }
}

}  // namespace
