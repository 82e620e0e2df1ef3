// What the forward kernels compute, against the double reference: every mask
// family in both data types, grouped heads, sequences of different query and
// key lengths, dropout with its byte mask, strided query/key/value, and the
// refusals of offsets and buffers the kernels cannot trust.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kernels/flash_attention_forward/flash_test_util.h"

namespace {

using flash_test::ForwardCall;
using flash_test::Problem;

class FlashForwardNumeric : public flash_test::FlashTest {
 protected:
  // Runs the call and compares output and log-sum-exp of the sequences' rows.
  void expectMatches(const ForwardCall& c, const std::string& what) {
    ASSERT_EQ(c.run(handle), OVRA_STATUS_SUCCESS) << what;
    ASSERT_EQ(sync(), vuskSuccess) << what;
    const flash_test::RefForward want = c.reference();
    flash_test::expectClose(c.out->download(), flash_test::rounded(c.p.dtype, want.out),
                            flash_test::tolerance(c.p.dtype), what + " output");
    flash_test::expectClose(c.lse->download(), want.lse, 1e-5, what + " lse");
  }
};

struct MaskRow {
  const char* name;
  ovraAttentionMaskMode_t mode;
  int left, right;
};
const MaskRow kMasks[] = {
    {"no mask", OVRA_ATTN_MASK_NONE, -1, -1},
    {"causal", OVRA_ATTN_MASK_CAUSAL, -1, -1},
    {"causal through the window (-1, 0)", OVRA_ATTN_MASK_NONE, -1, 0},
    {"window left 2", OVRA_ATTN_MASK_NONE, 2, -1},
    {"window right 1", OVRA_ATTN_MASK_NONE, -1, 1},
    {"window (1, 2)", OVRA_ATTN_MASK_NONE, 1, 2},
    {"causal window left 3", OVRA_ATTN_MASK_CAUSAL, 3, 7},
};

TEST_F(FlashForwardNumeric, MaskFamiliesBothTypes) {
  for (ovraDataType_t dtype : {OVRA_DTYPE_HALF, OVRA_DTYPE_BFLOAT16}) {
    for (const MaskRow& m : kMasks) {
      Problem p;
      p.dtype = dtype;
      p.lens_q = {7, 1, 12};
      p.lens_k = {7, 1, 12};
      p.heads_q = 4;
      p.heads_kv = 2;
      p.head_size = 24;
      p.mask_mode = m.mode;
      p.left_size = m.left;
      p.right_size = m.right;
      expectMatches(ForwardCall(p), std::string(m.name) + (dtype == OVRA_DTYPE_HALF ? " half" : " bfloat16"));
    }
  }
}

// Query and key sequences of different lengths: the causal diagonal and the
// window sit at the bottom-right corner; rows that see no key get 0 and +inf.
TEST_F(FlashForwardNumeric, BottomRightAlignment) {
  for (const MaskRow& m : kMasks) {
    Problem p;
    p.lens_q = {6, 2, 9};
    p.lens_k = {3, 8, 0};
    p.heads_q = 3;
    p.heads_kv = 3;
    p.mask_mode = m.mode;
    p.left_size = m.left;
    p.right_size = m.right;
    expectMatches(ForwardCall(p), m.name);
  }
  // Causal with more queries than keys: the first rows see nothing.
  Problem p;
  p.lens_q = {5};
  p.lens_k = {2};
  p.heads_q = p.heads_kv = 1;
  p.mask_mode = OVRA_ATTN_MASK_CAUSAL;
  ForwardCall c(p);
  ASSERT_EQ(c.run(handle), OVRA_STATUS_SUCCESS);
  ASSERT_EQ(sync(), vuskSuccess);
  const std::vector<double> lse = c.lse->download();
  EXPECT_EQ(lse[0], INFINITY);
  EXPECT_EQ(lse[2], INFINITY);
  EXPECT_TRUE(std::isfinite(lse[3]));
  const std::vector<double> out = c.out->download();
  for (int i = 0; i < 3 * p.head_size; ++i) EXPECT_EQ(out[i], 0.0) << i;
}

// Multi-query attention and the large head sizes.
TEST_F(FlashForwardNumeric, HeadShapes) {
  struct Shape {
    int heads_q, heads_kv, head_size;
  };
  for (const Shape& s : {Shape{8, 1, 8}, Shape{2, 2, 128}, Shape{2, 1, 129}, Shape{1, 1, 256}}) {
    Problem p;
    p.lens_q = p.lens_k = {9, 4};
    p.heads_q = s.heads_q;
    p.heads_kv = s.heads_kv;
    p.head_size = s.head_size;
    p.mask_mode = OVRA_ATTN_MASK_CAUSAL;
    p.qk_scale = 0.0625f;
    expectMatches(ForwardCall(p), "heads " + std::to_string(s.heads_q) + "/" + std::to_string(s.heads_kv) + " size " +
                                      std::to_string(s.head_size));
  }
}

// Dropout: the output follows the stream's decisions, and the byte mask holds
// them (0 outside the sequences).
TEST_F(FlashForwardNumeric, DropoutAndMask) {
  for (int head_size : {64, 160}) {
    Problem p;
    p.lens_q = {9, 3};
    p.lens_k = {7, 11};
    p.max_seq_q = 10;
    p.max_seq_kv = 12;
    p.heads_q = 2;
    p.heads_kv = 1;
    p.head_size = head_size;
    p.p_dropout = 0.3f;
    p.return_softmax = true;
    p.mask_mode = OVRA_ATTN_MASK_CAUSAL;
    ForwardCall c(p);
    const std::string what = "head size " + std::to_string(head_size);
    expectMatches(c, what);
    const std::vector<uint8_t> grid = flash_test::keepGrid(p);
    const std::vector<double> mask = c.mask->download();
    ASSERT_EQ(mask.size(), grid.size());
    size_t kept = 0, dropped = 0;
    for (size_t i = 0; i < grid.size(); ++i) {
      EXPECT_EQ(mask[i], grid[i]) << what << " at " << i;
      kept += grid[i];
    }
    for (int b = 0; b < p.batch(); ++b) dropped += static_cast<size_t>(p.lens_q[b]) * p.lens_k[b] * p.heads_q;
    dropped -= kept;
    EXPECT_GT(kept, 0u);
    EXPECT_GT(dropped, 0u);  // both decisions occur at p = 0.3
  }
  // Another offset / 4 gives other decisions; offsets 4k .. 4k + 3 the same.
  Problem p;
  p.p_dropout = 0.5f;
  p.return_softmax = true;
  p.offset = 40;
  const std::vector<uint8_t> a = flash_test::keepGrid(p);
  p.offset = 43;
  EXPECT_EQ(flash_test::keepGrid(p), a);
  p.offset = 44;
  EXPECT_NE(flash_test::keepGrid(p), a);
  expectMatches(ForwardCall(p), "offset 44");
}

// Query, key and value as views of one packed [total, 3, heads, size] buffer.
TEST_F(FlashForwardNumeric, StridedViews) {
  Problem p;
  p.heads_q = p.heads_kv = 2;
  p.lens_q = p.lens_k = {6, 5};
  p.mask_mode = OVRA_ATTN_MASK_CAUSAL;
  ForwardCall c(p);
  const int total = p.totalQ(), H = 2, D = p.head_size;
  flash_test::DeviceTensor qkv(p.dtype, {total, 3, H, D});
  const std::vector<double> packed = qkv.fillUniform(9, -1.0, 1.0);
  const std::vector<int> dims = {total, H, D}, strides = {3 * H * D, D, 1};
  training_test::Desc qd(p.dtype, dims, strides), kd(p.dtype, dims, strides), vd(p.dtype, dims, strides);
  for (int i = 0; i < total * H * D; ++i) {
    const int row = i / (H * D), rest = i % (H * D);
    c.qv[i] = packed[row * 3 * H * D + rest];
    c.kv[i] = packed[row * 3 * H * D + H * D + rest];
    c.vv[i] = packed[row * 3 * H * D + 2 * H * D + rest];
  }
  const size_t elem = ovra_test::sizeOf(p.dtype);
  c.query_desc = qd.desc, c.query = qkv.ptr;
  c.key_desc = kd.desc, c.key = static_cast<char*>(qkv.ptr) + H * D * elem;
  c.value_desc = vd.desc, c.value = static_cast<char*>(qkv.ptr) + 2 * H * D * elem;
  expectMatches(c, "packed qkv");
}

// Rows after the last sequence are not written; the other rows are.
TEST_F(FlashForwardNumeric, RowsOutsideSequencesUntouched) {
  Problem p;
  p.pad_q = 2;
  p.pad_k = 3;
  ForwardCall c(p);
  const int H = p.heads_q, D = p.head_size, tq = p.totalQ();
  c.out->upload(std::vector<double>(static_cast<size_t>(tq) * H * D, 7.0));
  c.lse->upload(std::vector<double>(static_cast<size_t>(tq) * H, 7.0));
  ASSERT_EQ(c.run(handle), OVRA_STATUS_SUCCESS);
  ASSERT_EQ(sync(), vuskSuccess);
  const std::vector<double> out = c.out->download(), lse = c.lse->download();
  const flash_test::RefForward want = c.reference();
  for (int r = 0; r < tq; ++r)
    for (int h = 0; h < H; ++h) {
      const bool inside = r < tq - p.pad_q;
      EXPECT_EQ(lse[h * tq + r] == 7.0, !inside) << r;
      for (int d = 0; d < D; ++d) {
        const size_t at = (static_cast<size_t>(r) * H + h) * D + d;
        if (!inside) {
          EXPECT_EQ(out[at], 7.0);
        } else {
          EXPECT_NEAR(out[at], want.out[at], 3e-3);
        }
      }
    }
}

// Offsets the kernels cannot trust, and buffers smaller than the shapes: the
// kernel fails (reported by the queue) and writes nothing.
TEST_F(FlashForwardNumeric, KernelRefusals) {
  struct Refusal {
    const char* what;
    std::vector<int> offsets_q;
    bool small_output;
    int max_seq_q;  // with dropout the sequences must fit the grid
  };
  const Refusal rows[] = {
      {"decreasing offsets", {0, 6, 5}, false, -1},
      {"offset beyond the rows", {0, 5, 9}, false, -1},
      {"negative first offset", {-1, 5, 8}, false, -1},
      {"output buffer too small", {0, 5, 8}, true, -1},
      {"sequence longer than max_seq_q under dropout", {0, 5, 8}, false, 4},
  };
  for (const Refusal& r : rows) {
    SCOPED_TRACE(r.what);
    Problem p;
    p.max_seq_q = r.max_seq_q;
    if (r.max_seq_q >= 0) p.p_dropout = 0.2f;
    ForwardCall c(p);
    c.seq_q->upload(flash_test::asDoubles(r.offsets_q));
    flash_test::DeviceTensor small(p.dtype, {1, p.heads_q, p.head_size});
    if (r.small_output) c.output = small.ptr;
    const size_t n = static_cast<size_t>(p.totalQ()) * p.heads_q * p.head_size;
    c.out->upload(std::vector<double>(n, 5.0));
    small.upload(std::vector<double>(small.elements(), 5.0));
    ASSERT_EQ(c.run(handle), OVRA_STATUS_SUCCESS);
    EXPECT_NE(sync(), vuskSuccess);
    EXPECT_EQ(c.out->download(), std::vector<double>(n, 5.0));
    EXPECT_EQ(small.download(), std::vector<double>(small.elements(), 5.0));
  }
}

}  // namespace
