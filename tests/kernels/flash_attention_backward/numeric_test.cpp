// What the backward kernels compute: the analytic double reference checked by
// finite differences, then dq, dk and dv of the device against it for every
// mask family, both data types, grouped heads (Reduce), dropout regenerated
// from the stream or read from the forward's mask, strided gradients, rows
// outside the sequences, and the kernels' refusals.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "kernels/flash_attention_forward/flash_test_util.h"

namespace {

using flash_test::BackwardCall;
using flash_test::ForwardCall;
using flash_test::Problem;

// The analytic gradients of the reference are those of its own forward:
// central differences of sum(dout * out) agree to 1e-7 everywhere.
TEST(FlashBackwardReference, MatchesFiniteDifferences) {
  Problem p;
  p.lens_q = {3, 2};
  p.lens_k = {4, 2};
  p.heads_q = 2;
  p.heads_kv = 1;
  p.head_size = 3;
  p.qk_scale = 0.7f;
  for (int variant = 0; variant < 3; ++variant) {
    p.mask_mode = variant == 1 ? OVRA_ATTN_MASK_CAUSAL : OVRA_ATTN_MASK_NONE;
    p.left_size = variant == 2 ? 1 : -1;
    p.p_dropout = variant == 2 ? 0.4f : 0.0f;
    std::mt19937 gen(variant);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    auto random = [&](size_t n) {
      std::vector<double> v(n);
      for (double& x : v) x = u(gen);
      return v;
    };
    std::vector<double> q = random(5 * 2 * 3), k = random(6 * 1 * 3), v = random(6 * 1 * 3), dout = random(5 * 2 * 3);
    const std::vector<uint8_t> keep = flash_test::keepGrid(p);
    const flash_test::RefGrads g = flash_test::backwardRef(p, q, k, v, dout, keep);
    const double eps = 1e-6;
    auto check = [&](std::vector<double>& x, const std::vector<double>& grad, const char* name) {
      for (size_t i = 0; i < x.size(); ++i) {
        const double keep_x = x[i];
        x[i] = keep_x + eps;
        const double up = flash_test::lossRef(p, q, k, v, dout, keep);
        x[i] = keep_x - eps;
        const double down = flash_test::lossRef(p, q, k, v, dout, keep);
        x[i] = keep_x;
        EXPECT_NEAR(grad[i], (up - down) / (2 * eps), 1e-7) << name << "[" << i << "] variant " << variant;
      }
    };
    check(q, g.dq, "dq");
    check(k, g.dk, "dk");
    check(v, g.dv, "dv");
  }
}

class FlashBackwardNumeric : public flash_test::FlashTest {
 protected:
  // Forward on the device, then the backward; gradients against the reference.
  void expectGradients(ForwardCall& f, const std::string& what) {
    ASSERT_EQ(f.run(handle), OVRA_STATUS_SUCCESS) << what;
    BackwardCall b(f, handle);
    expectGradients(b, what);
  }
  void expectGradients(const BackwardCall& b, const std::string& what) {
    ASSERT_EQ(b.run(handle), OVRA_STATUS_SUCCESS) << what;
    ASSERT_EQ(sync(), vuskSuccess) << what;
    const flash_test::RefGrads want = b.reference();
    const double tol = flash_test::tolerance(b.p.dtype);
    flash_test::expectClose(b.dq->download(), flash_test::rounded(b.p.dtype, want.dq), tol, what + " dq");
    flash_test::expectClose(b.dk->download(), flash_test::rounded(b.p.dtype, want.dk), tol, what + " dk");
    flash_test::expectClose(b.dv->download(), flash_test::rounded(b.p.dtype, want.dv), tol, what + " dv");
  }
};

struct MaskRow {
  const char* name;
  ovraAttentionMaskMode_t mode;
  int left, right;
};
const MaskRow kMasks[] = {
    {"no mask (SplitK)", OVRA_ATTN_MASK_NONE, -1, -1},
    {"causal (SplitQ)", OVRA_ATTN_MASK_CAUSAL, -1, -1},
    {"window (2, 1)", OVRA_ATTN_MASK_NONE, 2, 1},
    {"window right 0 left 4", OVRA_ATTN_MASK_CAUSAL, 4, -1},
};

TEST_F(FlashBackwardNumeric, MaskFamiliesTypesAndGroups) {
  for (ovraDataType_t dtype : {OVRA_DTYPE_HALF, OVRA_DTYPE_BFLOAT16}) {
    for (int heads_kv : {4, 2, 1}) {
      for (const MaskRow& m : kMasks) {
        Problem p;
        p.dtype = dtype;
        p.lens_q = {9, 1, 6};
        p.lens_k = {9, 3, 6};
        p.heads_q = 4;
        p.heads_kv = heads_kv;
        p.head_size = 24;
        p.mask_mode = m.mode;
        p.left_size = m.left;
        p.right_size = m.right;
        ForwardCall f(p);
        expectGradients(f, std::string(m.name) + (dtype == OVRA_DTYPE_HALF ? " half" : " bfloat16") + " kv heads " +
                               std::to_string(heads_kv));
      }
    }
  }
}

TEST_F(FlashBackwardNumeric, LargeHeadSizes) {
  for (int head_size : {128, 129, 256}) {
    Problem p;
    p.lens_q = p.lens_k = {7, 5};
    p.heads_q = 2;
    p.heads_kv = 1;
    p.head_size = head_size;
    p.qk_scale = 0.0625f;
    p.mask_mode = OVRA_ATTN_MASK_CAUSAL;
    ForwardCall f(p);
    expectGradients(f, "head size " + std::to_string(head_size));
  }
}

// The backward's decisions equal the forward's: regenerated from the stream
// (dropout_mask_mode -1) or read from the mask the forward wrote (0).
TEST_F(FlashBackwardNumeric, DropoutRegeneratedOrFromMask) {
  for (int mode : {-1, 0}) {
    for (int head_size : {32, 160}) {
      Problem p;
      p.lens_q = {8, 5};
      p.lens_k = {6, 9};
      p.max_seq_q = 9;
      p.max_seq_kv = 10;
      p.heads_q = 2;
      p.heads_kv = 1;
      p.head_size = head_size;
      p.p_dropout = 0.25f;
      p.return_softmax = true;
      p.dropout_mask_mode = mode;
      ForwardCall f(p);
      expectGradients(f, "mask mode " + std::to_string(mode) + " head size " + std::to_string(head_size));
    }
  }
  // A mask of ones read back keeps everything (scaled by 1 / (1 - p)).
  Problem p;
  p.p_dropout = 0.25f;
  p.return_softmax = true;
  p.dropout_mask_mode = 0;
  ForwardCall f(p);
  ASSERT_EQ(f.run(handle), OVRA_STATUS_SUCCESS);
  f.mask->upload(std::vector<double>(f.mask->elements(), 1.0));
  BackwardCall b(f, handle);
  ASSERT_EQ(b.run(handle), OVRA_STATUS_SUCCESS);
  ASSERT_EQ(sync(), vuskSuccess);
  std::vector<uint8_t> ones(flash_test::keepGrid(p).size(), 1);
  // The forward output was made with other decisions: the reference takes it as given.
  const std::vector<double> dv = b.dv->download();
  const flash_test::RefGrads want = flash_test::backwardRef(p, f.qv, f.kv, f.vv, b.doutv, ones);
  flash_test::expectClose(dv, flash_test::rounded(p.dtype, want.dv), 3e-3, "dv with a mask of ones");
}

// p_dropout 1 drops every weight: all three gradients are 0, also when the
// given forward output (made without dropout) is not, from the stream or a mask.
TEST_F(FlashBackwardNumeric, EverythingDroppedGivesZeroGradients) {
  for (int mode : {-1, 0}) {
    SCOPED_TRACE(mode);
    Problem p;
    p.lens_q = {5, 3};
    p.lens_k = {4, 6};
    p.heads_q = 2;
    p.heads_kv = mode < 0 ? 1 : 2;
    p.dropout_mask_mode = mode;
    ForwardCall f(p);
    ASSERT_EQ(f.run(handle), OVRA_STATUS_SUCCESS);
    flash_test::DeviceTensor ones(OVRA_DTYPE_UINT8, std::vector<int64_t>{p.batch(), p.heads_q, p.maxQ(), p.maxK()});
    ones.upload(std::vector<double>(ones.elements(), 1.0));
    BackwardCall b(f, handle);
    ASSERT_EQ(ovraSetFlashAttentionBackwardDescriptor(b.desc.d, OVRA_DTYPE_FLOAT, OVRA_ACTIVATION_HIGH_PRECISION,
                                                      p.mask_mode, true, false, false, p.maxQ(), p.maxK(), 1.0f,
                                                      p.qk_scale),
              OVRA_STATUS_SUCCESS);
    if (mode >= 0) b.dropout_mask_desc = ones.desc, b.dropout_mask = ones.ptr;
    b.dq->upload(std::vector<double>(b.dq->elements(), 9.0));
    ASSERT_EQ(b.run(handle), OVRA_STATUS_SUCCESS);
    ASSERT_EQ(sync(), vuskSuccess);
    for (flash_test::DeviceTensor* t : {b.dq.get(), b.dk.get(), b.dv.get()})
      EXPECT_EQ(t->download(), std::vector<double>(t->elements(), 0.0));
  }
}

// Gradients into views of one packed [total, 3, heads, size] buffer, and
// rows outside every sequence written as 0 (grouped and not).
TEST_F(FlashBackwardNumeric, StridedGradientsAndOuterRows) {
  for (int heads_kv : {2, 1}) {
    Problem p;
    p.heads_q = 2;
    p.heads_kv = heads_kv;
    p.pad_q = 2;
    p.pad_k = 1;
    ForwardCall f(p);
    ASSERT_EQ(f.run(handle), OVRA_STATUS_SUCCESS);
    BackwardCall b(f, handle);
    const int tq = p.totalQ(), tk = p.totalK(), H = p.heads_q, D = p.head_size;
    flash_test::DeviceTensor dq(p.dtype, {tq, 3, H, D});
    dq.upload(std::vector<double>(dq.elements(), 9.0));
    training_test::Desc dq_desc(p.dtype, std::vector<int>{tq, H, D}, std::vector<int>{3 * H * D, D, 1});
    b.diff_q_desc = dq_desc.desc;
    b.diff_q = dq.ptr;
    b.dk->upload(std::vector<double>(b.dk->elements(), 9.0));
    ASSERT_EQ(b.run(handle), OVRA_STATUS_SUCCESS);
    ASSERT_EQ(sync(), vuskSuccess);
    const flash_test::RefGrads want = b.reference();
    const std::vector<double> got = dq.download();
    std::vector<double> dq_dense(want.dq.size());
    for (int r = 0; r < tq; ++r)
      for (int i = 0; i < H * D; ++i) {
        dq_dense[r * H * D + i] = got[r * 3 * H * D + i];
        EXPECT_EQ(got[r * 3 * H * D + H * D + i], 9.0);  // the other views stay as they were
      }
    flash_test::expectClose(dq_dense, flash_test::rounded(p.dtype, want.dq), 3e-3, "strided dq");
    const std::vector<double> dk = b.dk->download();
    for (int i = (tk - 1) * heads_kv * D; i < tk * heads_kv * D; ++i) EXPECT_EQ(dk[i], 0.0) << i;
    for (int i = (tq - 2) * H * D; i < tq * H * D; ++i) EXPECT_EQ(dq_dense[i], 0.0) << i;
    flash_test::expectClose(dk, flash_test::rounded(p.dtype, want.dk), 3e-3, "dk");
  }
}

// Every cluster split gives the same gradients, and the kernels accept the
// split records the host writes (they refuse one that does not fit the launch,
// the batch or the heads); a cluster limit of 16 still splits over 12.
TEST_F(FlashBackwardNumeric, ClusterSplits) {
  for (int limit : {1, 3, 8, 16}) {
    ASSERT_TRUE(emu::setClusterLimit(0, limit));
    Problem p;
    p.lens_q = {3, 5, 2, 4, 1, 6};
    p.lens_k = {4, 5, 2, 3, 1, 6};
    p.heads_q = 4;
    p.heads_kv = 2;
    p.mask_mode = OVRA_ATTN_MASK_CAUSAL;
    ForwardCall f(p);
    ASSERT_EQ(f.run(handle), OVRA_STATUS_SUCCESS);
    BackwardCall b(f, handle);
    emu::clearLaunchLog();
    expectGradients(b, "cluster limit " + std::to_string(limit));
    EXPECT_EQ(emu::launchLog().front().dim.y, static_cast<uint32_t>(limit == 16 ? 12 : limit == 3 ? 3 : limit));
  }
}

// Offsets the kernels cannot trust, or a mask smaller than the grid it is
// read as: the kernel fails (reported by the queue) and the gradients stay.
TEST_F(FlashBackwardNumeric, KernelRefusals) {
  for (int row = 0; row < 2; ++row) {
    SCOPED_TRACE(row);
    Problem p;
    p.p_dropout = 0.1f;
    p.return_softmax = row == 1;
    p.dropout_mask_mode = row == 1 ? 0 : -1;
    ForwardCall f(p);
    ASSERT_EQ(f.run(handle), OVRA_STATUS_SUCCESS);
    ASSERT_EQ(sync(), vuskSuccess);
    BackwardCall b(f, handle);
    flash_test::DeviceTensor small(OVRA_DTYPE_UINT8, {4});
    if (row == 0) f.seq_k->upload({0, 6, 5});
    if (row == 1) b.dropout_mask = small.ptr;
    const std::vector<double> nines(b.dq->elements(), 9.0);
    b.dq->upload(nines);
    ASSERT_EQ(b.run(handle), OVRA_STATUS_SUCCESS);
    EXPECT_NE(sync(), vuskSuccess);
    EXPECT_EQ(b.dq->download(), nines);
  }
}

}  // namespace
