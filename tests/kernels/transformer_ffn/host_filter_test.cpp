// The exported host layout functions of the FFN weights on their own: the
// integer helpers, the tiled layout's worked example and edge cases, the row
// interleave, the general-matmul layout, the reformat core's padding, and
// transposeEx.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <vector>

#include "kernels/transformer_ffn/ffn_host_filter.h"
#include "layout_reference.h"

namespace {

TEST(FfnHostFilter, IntegerHelpers) {
  EXPECT_EQ(align_up(-5, 4), -4);
  EXPECT_EQ(align_up(8, 4), 8);
  EXPECT_EQ(align_up(9, 4), 12);
  EXPECT_EQ(align_down(-5, 4), -4);
  EXPECT_EQ(align_down(9, 4), 8);
  const int counts[4] = {3, 3, 2, 2}, offsets[4] = {0, 3, 6, 8};
  for (int i = 0; i < 4; ++i) {
    int count = -1, offset = -1;
    split_data(10, 4, i, count, offset);
    EXPECT_EQ(count, counts[i]);
    EXPECT_EQ(offset, offsets[i]);
  }
  EXPECT_EQ(getGeneralMatMulColPad(100), 1024);
  EXPECT_EQ(getGeneralMatMulColPad(5), 320);
  EXPECT_EQ(getGeneralMatMulColPad(0), 0);
  EXPECT_EQ(getGeneralMatMulColPad(1024), 1024);
  EXPECT_EQ(getGeneralMatMulColPad(1000), 1024);
  EXPECT_EQ(getGeneralMatMulRowPad(1000), 1024);
}

int64_t positionOf(const std::vector<float>& dst, int64_t value) {
  for (size_t i = 0; i < dst.size(); ++i)
    if (dst[i] == static_cast<float>(value)) return static_cast<int64_t>(i);
  return -1;
}

// dims {1, 128, 256, 1, 2, 4}: the positions the layout documentation works out.
TEST(FfnHostFilter, TiledWorkedExample) {
  const int k = 128, n = 256;
  std::vector<float> src(static_cast<size_t>(n) * k);
  std::iota(src.begin(), src.end(), 0.f);
  struct Row {
    int row, col;
    int64_t off, on_mode1, on_mode0;
  };
  const Row rows[] = {{0, 0, 0, 0, 0},
                      {1, 0, 128, 64, 64},
                      {65, 3, 8323, 8259, 2115},
                      {0, 64, 64, 4096, 16384},
                      {128, 0, 16384, 16384, 4096}};
  int dims[6] = {1, k, n, 1, 2, 4};
  std::vector<float> off(src.size()), on1(src.size()), on0(src.size());
  setHostFilter<float>(off.data(), src.data(), dims, false, FILTER_MODE_2, false);
  setHostFilter<float>(on1.data(), src.data(), dims, false, FILTER_MODE_1, true);
  setHostFilter<float>(on0.data(), src.data(), dims, false, FILTER_MODE_0, true);
  for (const Row& r : rows) {
    const int64_t v = int64_t{r.row} * k + r.col;
    EXPECT_EQ(positionOf(off, v), r.off) << r.row << "," << r.col;
    EXPECT_EQ(positionOf(on1, v), r.on_mode1) << r.row << "," << r.col;
    EXPECT_EQ(positionOf(on0, v), r.on_mode0) << r.row << "," << r.col;
  }
  // The modes other than 0 give one layout; without the interleave the mode has no effect.
  for (filterMode_t mode : {FILTER_MODE_2, FILTER_MODE_3, FILTER_MODE_4}) {
    std::vector<float> a(src.size()), b(src.size());
    setHostFilter<float>(a.data(), src.data(), dims, false, mode, true);
    EXPECT_TRUE(a == on1) << mode;
    setHostFilter<float>(b.data(), src.data(), dims, false, mode == FILTER_MODE_4 ? FILTER_MODE_0 : mode, false);
    EXPECT_TRUE(b == off) << mode;
  }
}

TEST(FfnHostFilter, TiledEdgeCases) {
  // d3 = d4 = 1 without interleave: the working matrix itself; with the
  // transpose flag a plain transpose of the source.
  {
    const int k = 5, n = 7;
    std::vector<short> src(35), dst(35);
    std::iota(src.begin(), src.end(), 0);
    int dims[6] = {1, k, n, 1, 1, 1};
    setHostFilter<short>(dst.data(), src.data(), dims, false, FILTER_MODE_0, false);
    EXPECT_TRUE(dst == src);
    setHostFilter<short>(dst.data(), src.data(), dims, true, FILTER_MODE_0, false);
    for (int r = 0; r < n; ++r)
      for (int c = 0; c < k; ++c) EXPECT_EQ(dst[r * k + c], src[c * n + r]);
    // A transposed source of a non-transposed one gives the same destination.
    std::vector<short> t(35), dst2(35);
    for (int r = 0; r < n; ++r)
      for (int c = 0; c < k; ++c) t[c * n + r] = src[r * k + c];
    setHostFilter<short>(dst.data(), src.data(), dims, false, FILTER_MODE_4, true);
    setHostFilter<short>(dst2.data(), t.data(), dims, true, FILTER_MODE_4, true);
    EXPECT_TRUE(dst == dst2);
  }
  // b2 < 64 (N = 512, d4 = 32: b2 = 16) and d5 = 1: the interleave path is the plain tiling.
  {
    std::vector<signed char> src(64 * 512), a(src.size()), b(src.size());
    for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<signed char>(i * 7);
    int dims[6] = {1, 64, 512, 4, 32, 1};
    setHostFilter<signed char>(a.data(), src.data(), dims, false, FILTER_MODE_1, true);
    setHostFilter<signed char>(b.data(), src.data(), dims, false, FILTER_MODE_1, false);
    EXPECT_TRUE(a == b);
  }
  // M = 16 with mode 0: the first 16 elements transposed as a 4 x 4 grid.
  {
    std::vector<float> src(16), dst(16);
    std::iota(src.begin(), src.end(), 0.f);
    int dims[6] = {1, 4, 4, 1, 1, 1};
    setHostFilter<float>(dst.data(), src.data(), dims, false, FILTER_MODE_0, true);
    for (int a = 0; a < 4; ++a)
      for (int b = 0; b < 4; ++b) EXPECT_EQ(dst[4 * b + a], src[4 * a + b]);
  }
  // d0 = 0 writes nothing.
  {
    std::vector<float> src(16, 1.f), dst(16, -1.f);
    int dims[6] = {0, 4, 4, 1, 1, 1};
    setHostFilter<float>(dst.data(), src.data(), dims, false, FILTER_MODE_0, true);
    EXPECT_TRUE(std::all_of(dst.begin(), dst.end(), [](float v) { return v == -1.f; }));
  }
}

TEST(FfnHostFilter, RowInterleave) {
  // rows = 128, cols = 2: rows 0, 64, 1, 65, ...; with 130 rows the last two stay last.
  for (int rows : {128, 130}) {
    std::vector<int> src(static_cast<size_t>(rows) * 2);
    std::iota(src.begin(), src.end(), 0);
    reshape_blocks_3_12<short>(nullptr, nullptr, 0, rows, 2);  // n = 0: nothing
    std::vector<short> s(src.begin(), src.end()), d(s.size());
    reshape_blocks_3_12<short>(d.data(), s.data(), 1, rows, 2);
    for (int r = 0; r < 128; ++r) EXPECT_EQ(d[2 * r], s[2 * ((r % 2) * 64 + r / 2)]) << r;
    for (int r = 128; r < rows; ++r) EXPECT_EQ(d[2 * r], s[2 * r]);
    // In place gives the same.
    reshape_blocks_3_12<short>(s.data(), s.data(), 1, rows, 2);
    EXPECT_TRUE(s == d);
  }
  // Fewer than 64 rows: unchanged.
  std::vector<float> s(63 * 3), d(s.size());
  std::iota(s.begin(), s.end(), 0.f);
  reshape_blocks_3_12<float>(d.data(), s.data(), 1, 63, 3);
  EXPECT_TRUE(d == s);
}

TEST(FfnHostFilter, GeneralMatMulWorkedLayouts) {
  // K = 1000, N = 100 in half: one 64 x 1024 tile per core, 1048576 elements.
  {
    const int k = 1000, n = 100;
    std::vector<half> src(static_cast<size_t>(n) * k);
    for (size_t i = 0; i < src.size(); ++i) src[i] = half::fromBits(static_cast<uint16_t>(i % 60000 + 1));
    const size_t size = static_cast<size_t>(getGeneralMatMulColPad(n)) * getGeneralMatMulRowPad(k);
    EXPECT_EQ(size, 1048576u);
    std::vector<half> dst(size, half::fromBits(0x7777));
    setGeneralMatMulHostFilter<half>(dst.data(), src.data(), k, n, half::fromBits(0), false);
    // Core 0 holds rows 0..6, each at 1024 per row; core 4 starts at 4 * 65536 with row 28.
    EXPECT_EQ(dst[0].bits, src[0].bits);
    EXPECT_EQ(dst[1024 + 5].bits, src[1000 + 5].bits);
    EXPECT_EQ(dst[1000].bits, 0);  // column pad
    EXPECT_EQ(dst[7 * 1024].bits, 0);  // row pad
    EXPECT_EQ(dst[4 * 65536].bits, src[28 * 1000].bits);
    for (int row = 0; row < n; ++row)
      for (int col = 0; col < k; col += 37)
        EXPECT_EQ(dst[ffn_layout::generalPosition(row, col, k, n, 2)].bits, src[row * k + col].bits);
  }
  // K = 64, N = 16: every core writes one 64 x 64 tile whose row 0 is its row.
  {
    std::vector<float> src(16 * 64), dst(16 * 64 * 64, -1.f);
    std::iota(src.begin(), src.end(), 1.f);
    setGeneralMatMulHostFilter<float>(dst.data(), src.data(), 64, 16, 0.f, false);
    for (int c = 0; c < 16; ++c) {
      for (int x = 0; x < 64; ++x) EXPECT_EQ(dst[c * 4096 + x], src[c * 64 + x]);
      for (int x = 64; x < 4096; ++x) ASSERT_EQ(dst[c * 4096 + x], 0.f);
    }
  }
  // N < 16: only the first N cores write; N = 0 writes nothing.
  {
    std::vector<signed char> src(5 * 10, 3), dst(5 * 64 * 64, -1);
    setGeneralMatMulHostFilter<signed char>(dst.data(), src.data(), 10, 5, 0, true);
    EXPECT_EQ(getGeneralMatMulColPad(5) * getGeneralMatMulRowPad(10), 5 * 64 * 64);
    EXPECT_EQ(dst[0], 3);
    EXPECT_EQ(dst[4 * 4096], 3);
    EXPECT_EQ(dst[4 * 4096 + 10], 0);
    std::vector<signed char> none(8, -1);
    setGeneralMatMulHostFilter<signed char>(none.data(), src.data(), 10, 0, 0, false);
    EXPECT_TRUE(std::all_of(none.begin(), none.end(), [](signed char v) { return v == -1; }));
  }
  // K = L + 1 (half: 8193): a second chunk of one column padded to 64, and a
  // share of R + 1 rows (R = 64 here): a second block of one row.
  {
    const int k = 8193, n = 16 * 65;
    std::vector<short> src(static_cast<size_t>(n) * k);
    for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<short>(i % 30011 + 1);
    std::vector<short> dst(static_cast<size_t>(getGeneralMatMulColPad(n)) * getGeneralMatMulRowPad(k), -1);
    setGeneralMatMulHostFilter<short>(dst.data(), src.data(), k, n, 0, false);
    for (int row : {0, 1, 63, 64, 65, 1000, n - 1})
      for (int col : {0, 1, 8191, 8192})
        EXPECT_EQ(dst[ffn_layout::generalPosition(row, col, k, n, 2)], src[static_cast<size_t>(row) * k + col])
            << row << "," << col;
    EXPECT_EQ(std::count(dst.begin(), dst.end(), -1), 0);  // every position written (data or pad)
  }
}

// The reformat core: the padded working copy (zero for every type and
// position), and a descriptor of another type leaves its matrix untouched.
TEST(FfnHostFilter, ReformatCorePadsWithZero) {
  ovraTensorDescriptor_t inner = nullptr, outer = nullptr, other = nullptr;
  ovraCreateTensorDescriptor(&inner);
  ovraCreateTensorDescriptor(&outer);
  ovraCreateTensorDescriptor(&other);
  const int di[2] = {100, 300}, dout[2] = {300, 100};
  ovraSetTensorDescriptor(inner, OVRA_LAYOUT_ARRAY, OVRA_DTYPE_INT8, 2, di);
  ovraSetTensorDescriptor(outer, OVRA_LAYOUT_ARRAY, OVRA_DTYPE_INT8, 2, dout);
  ovraSetTensorDescriptor(other, OVRA_LAYOUT_ARRAY, OVRA_DTYPE_INT32, 2, dout);
  ovraSetTensorDescriptorPositionAndScale(inner, 3, 0.5f);
  ovraSetTensorDescriptorPositionAndScale(outer, -20, 7.f);
  // Inner input-major: 100 rows of 300; padded 128 x 512.
  std::vector<signed char> src(30000);
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<signed char>(i % 251 - 125 == 0 ? 1 : i % 251 - 125);
  std::vector<signed char> a(128 * 512, 99), b(128 * 512, 99);
  int inner_dims[6] = {1, 128, 512, 1, 1, 1}, outer_dims[6] = {1, 512, 128, 1, 1, 1};
  reformatFilter(src.data(), a.data(), src.data(), b.data(), inner, outer, inner_dims, outer_dims, true, false, true,
                 false, 100, 128, 300, 512, FILTER_MODE_4);
  // Inner: the working matrix N' x K' = 512 rows of 128: (n, k) = src[k * 300 + n].
  for (int n = 0; n < 512; ++n)
    for (int k = 0; k < 128; ++k)
      ASSERT_EQ(a[n * 128 + k], (n < 300 && k < 100) ? src[k * 300 + n] : 0) << n << "," << k;
  // Outer, output-major source (100 rows of 300 = N rows of K): 128 rows of 512.
  for (int n = 0; n < 128; ++n)
    for (int k = 0; k < 512; ++k) ASSERT_EQ(b[n * 512 + k], (n < 100 && k < 300) ? src[n * 300 + k] : 0);
  // Another type: that matrix is left as it was, the other one is converted.
  std::vector<signed char> c(128 * 512, 99), d(128 * 512, 99);
  reformatFilter(src.data(), c.data(), src.data(), d.data(), inner, other, inner_dims, outer_dims, true, false, true,
                 false, 100, 128, 300, 512, FILTER_MODE_4);
  EXPECT_TRUE(c == a);
  EXPECT_TRUE(std::all_of(d.begin(), d.end(), [](signed char v) { return v == 99; }));
  ovraDestroyTensorDescriptor(inner);
  ovraDestroyTensorDescriptor(outer);
  ovraDestroyTensorDescriptor(other);
}

TEST(FfnHostFilter, TransposeEx) {
  std::vector<float> m = {1, 2, 3, 4, 5, 6};
  transposeEx(m.data(), 2, 3, OVRA_DTYPE_FLOAT);
  EXPECT_EQ(m, (std::vector<float>{1, 4, 2, 5, 3, 6}));
  // One row or one column keeps the bytes in order; an empty side or another type changes nothing.
  std::vector<short> r = {1, 2, 3};
  transposeEx(r.data(), 1, 3, OVRA_DTYPE_INT16);
  EXPECT_EQ(r, (std::vector<short>{1, 2, 3}));
  transposeEx(r.data(), 0, 3, OVRA_DTYPE_INT16);
  transposeEx(r.data(), 3, 1, OVRA_DTYPE_INT32);
  EXPECT_EQ(r, (std::vector<short>{1, 2, 3}));
  std::vector<half> h = {half::fromBits(1), half::fromBits(2), half::fromBits(3), half::fromBits(4)};
  transposeEx(h.data(), 2, 2, OVRA_DTYPE_HALF);
  EXPECT_EQ(h[1].bits, 3);
  EXPECT_EQ(h[2].bits, 2);
}

}  // namespace
