// What the proposal kernels compute, against the double-precision
// references of proposal_call.h: both data types, block and union launches
// with more batch elements than task rows, truncation by top-n and padding,
// the ranking's ties and NaN, and the kernels' refusal of buffers that do not
// hold what the call describes.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "kernels/proposal/proposal_call.h"

namespace {

using proposal_test::FpnCall;
using proposal_test::FpnParams;
using proposal_test::ProposalCall;
using proposal_test::ProposalParams;
using proposal_test::Tensor;

double tolerance(ovraDataType_t dtype) { return dtype == OVRA_DTYPE_FLOAT ? 1e-5 : 3e-3; }

class ProposalNumeric : public ovra_test::DeviceTest {
 protected:
  // Job limit 1 (block tasks) or the default (union tasks), two clusters, so
  // that every task row serves several batch elements.
  void limits(bool block) {
    ASSERT_TRUE(emu::setClusterLimit(0, 2));
    if (block) {
      ASSERT_TRUE(emu::setJobLimit(0, 1));
    }
  }
  void sync() {
    vuskQueue_t queue = nullptr;
    ovraGetQueue(handle, &queue);
    EXPECT_EQ(vuskQueueSync(queue), vuskSuccess);
  }
};

// Rows of new_box [B, 5, 1, N] whose score channel is not 0 (the real ones).
int realRows(const std::vector<double>& out, int batch, int nms_num) {
  int rows = 0;
  for (int b = 0; b < batch; ++b)
    for (int j = 0; j < nms_num; ++j) rows += out[static_cast<size_t>((b * 5 + 4) * nms_num + j)] != 0.0;
  return rows;
}

TEST_F(ProposalNumeric, SingleLevelMatchesReference) {
  struct Row {
    const char* name;
    ovraDataType_t dtype;
    bool block;
    int nms_num, top_thresh;
    float nms_thresh;
  };
  const Row rows[] = {
      {"float union, top-n truncates", OVRA_DTYPE_FLOAT, false, 8, 20, 0.6f},
      {"float block, padded rows", OVRA_DTYPE_FLOAT, true, 40, 60, 0.3f},
      {"half union, padded rows", OVRA_DTYPE_HALF, false, 40, 50, 0.3f},
      {"half block, top-n truncates", OVRA_DTYPE_HALF, true, 10, 12, 0.7f},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    emu::reset();
    limits(row.block);
    ProposalParams p;
    p.dtype = row.dtype;
    p.batch_size = 5;
    p.nms_num = row.nms_num;
    p.top_thresh = row.top_thresh;
    p.nms_thresh = row.nms_thresh;
    ProposalCall c(handle, p);
    c.fill(11);
    ASSERT_EQ(c.run(), OVRA_STATUS_SUCCESS);
    sync();
    const std::vector<double> got = c.new_box->download(), want = c.reference();
    EXPECT_LE(ovra_test::diff1(got, want), tolerance(row.dtype));
    EXPECT_LE(ovra_test::diff2(got, want), tolerance(row.dtype));
    // The same boxes in the same order: the scores are inputs, copied exactly.
    for (int b = 0; b < p.batch_size; ++b)
      for (int j = 0; j < p.nms_num; ++j) {
        const size_t at = static_cast<size_t>((b * 5 + 4) * p.nms_num + j);
        ASSERT_EQ(got[at], want[at]) << "element " << b << " record " << j;
      }
    const int real = realRows(want, p.batch_size, p.nms_num);
    EXPECT_GT(real, 0);
    if (row.nms_num > 20) {
      EXPECT_LT(real, p.batch_size * p.nms_num) << "some records are padding";
    }
  }
}

// Four boxes far apart: equal scores keep the anchors' order, NaN ranks
// last, and boxes below the minimum size (scaled by `scale`) are dropped.
TEST_F(ProposalNumeric, TiesNanAndMinimumSize) {
  ProposalParams p;
  p.batch_size = 1, p.height = 1, p.width = 5, p.anchor_num = 1, p.nms_num = 5, p.top_thresh = 5;
  p.im_h = 200, p.im_w = 600, p.im_min_h = 10, p.im_min_w = 10, p.scale = 2;  // minimum 20 x 20
  ProposalCall c(handle, p);
  // x1, y1, x2, y2 channels; anchor 2 is 19 wide.
  c.anchors->upload({0, 100, 200, 300, 400, 0, 0, 0, 0, 0, 30, 150, 219, 330, 430, 30, 30, 30, 30, 30});
  c.bbox->upload(std::vector<double>(20, 0.0));
  const double nan = std::numeric_limits<double>::quiet_NaN();
  c.scores->upload({0, 0, 0, 0, 0, nan, 0.25, 0.5, 0.25, 0.75});
  ASSERT_EQ(c.run(), OVRA_STATUS_SUCCESS);
  sync();
  const std::vector<double> got = c.new_box->download();
  // Ranked: anchor 4 (0.75), 1 (0.25), 3 (0.25), 0 (NaN); anchor 2 is too narrow.
  const std::vector<double> x1 = {got.begin(), got.begin() + 5};
  EXPECT_EQ(x1, (std::vector<double>{400, 100, 300, 0, 0}));
  EXPECT_EQ(got[20 + 0], 0.75);
  EXPECT_EQ(got[20 + 1], 0.25);
  EXPECT_TRUE(std::isnan(got[20 + 3]));
  EXPECT_EQ(got[20 + 4], 0.0) << "padding";
}

// ---- pyramid ------------------------------------------------------------------------

TEST_F(ProposalNumeric, PyramidMatchesReference) {
  struct Row {
    const char* name;
    ovraDataType_t dtype;
    bool block;
    float to_remove;
    int levels, nms_num, topk_num;
  };
  const Row rows[] = {
      {"float union, legacy +1, three levels", OVRA_DTYPE_FLOAT, false, 1, 3, 50, 40},
      {"float block, no offset, top-k of the merge", OVRA_DTYPE_FLOAT, true, 0, 3, 50, 50},
      {"half union, five levels", OVRA_DTYPE_HALF, false, 0, 5, 60, 30},
      {"half block, one small level: padded rows", OVRA_DTYPE_HALF, true, 1, 1, 50, 50},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    emu::reset();
    limits(row.block);
    FpnParams p;
    p.dtype = row.dtype;
    p.batch = 3;
    p.to_remove = row.to_remove;
    p.levels = p.level = row.levels;
    if (row.levels == 1) p.H[0] = 2, p.W[0] = 3;
    p.nms_num = row.nms_num;
    p.topk_num = row.topk_num;
    FpnCall c(handle, p);
    c.fill(21);
    ASSERT_EQ(c.run(), OVRA_STATUS_SUCCESS);
    sync();
    std::vector<double> want_box, want_score;
    c.reference(&want_box, &want_score);
    const std::vector<double> got_box = c.new_box->download(), got_score = c.new_score->download();
    EXPECT_EQ(got_score, want_score) << "the same boxes in the same order";
    EXPECT_LE(ovra_test::diff1(got_box, want_box), tolerance(row.dtype));
    EXPECT_LE(ovra_test::diff2(got_box, want_box), tolerance(row.dtype));
    if (row.levels == 1) {
      EXPECT_EQ(want_score.back(), 0.0) << "padding";
    }
  }
}

// Level 0: nothing to rank, every row is padding (and the unused level
// slots may be NULL).
TEST_F(ProposalNumeric, PyramidWithoutLevelsPadsEveryRow) {
  FpnParams p;
  p.levels = 1;
  p.level = 0;
  FpnCall c(handle, p);
  Tensor no_anchors(OVRA_DTYPE_FLOAT, {0, 4});
  c.anchors_desc = no_anchors.desc;
  c.anchors_ptr = no_anchors.ptr;
  c.new_box->upload(std::vector<double>(c.new_box->elements(), 5.0));
  c.new_score->upload(std::vector<double>(c.new_score->elements(), 5.0));
  ASSERT_EQ(c.run(), OVRA_STATUS_SUCCESS);
  sync();
  EXPECT_EQ(c.new_box->download(), std::vector<double>(c.new_box->elements(), 0.0));
  EXPECT_EQ(c.new_score->download(), std::vector<double>(c.new_score->elements(), 0.0));
}

// The kernels write nothing when an output or the workspace is shorter than
// the call describes (the host cannot see a buffer's size; the size claimed
// stays the query's); the queue reports the failure.
TEST_F(ProposalNumeric, KernelsRefuseShortBuffers) {
  ProposalCall single(handle, ProposalParams());
  single.fill(3);
  FpnCall pyramid(handle, FpnParams());
  pyramid.fill(5);
  const auto run_single = [&] { return single.run(); };
  const auto run_pyramid = [&] { return pyramid.run(); };
  SCOPED_TRACE("single level");
  proposal_test::expectKernelRefuses(handle, [&](void* p) { single.new_box_ptr = p; }, run_single);
  single.new_box_ptr = single.new_box->ptr;
  proposal_test::expectKernelRefuses(handle, [&](void* p) { single.workspace_ptr = p; }, run_single);
  SCOPED_TRACE("pyramid");
  proposal_test::expectKernelRefuses(handle, [&](void* p) { pyramid.new_score_ptr = p; }, run_pyramid);
  pyramid.new_score_ptr = pyramid.new_score->ptr;
  proposal_test::expectKernelRefuses(handle, [&](void* p) { pyramid.workspace_ptr = p; }, run_pyramid);
}

}  // namespace
