// The softmax row of the emulated kernels (its exponential:
// vec_exp_test.cpp): whole rows at the edges the kernels promise (rows fully
// masked with -infinity, NaN and +infinity logits, signed zeros, lengths
// that are not a multiple of the vector width, masked runs that skip the
// exponential).
#include "core/device/softmax_rows.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

namespace {

TEST(SoftmaxRow, EdgeRows) {
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  enum Want { kZeros, kAllNan, kReference };
  struct Case {
    const char* name;
    std::vector<float> row;
    Want want;
  };
  std::vector<float> long_row(37);  // eight-wide blocks and a tail
  for (size_t i = 0; i < long_row.size(); ++i) long_row[i] = std::sin(static_cast<float>(i)) * 20.0f;
  std::vector<float> long_nan = long_row;
  long_nan[36] = nan;
  // Masked runs: whole blocks of -infinity (skipped) beside partial ones.
  std::vector<float> runs(70, -inf);
  for (size_t i : {16u, 20u, 47u, 48u, 69u}) runs[i] = static_cast<float>(i) / 10.0f;
  std::vector<float> spread(48);  // blocks within 87 of the largest value and blocks past it
  for (size_t i = 0; i < spread.size(); ++i) spread[i] = i < 16 ? -0.3f * i : (i % 3 == 0 ? -95.0f - i : -2.0f);
  std::vector<float> masked_end(64, -inf);  // the last whole block masked
  for (size_t i : {16u, 20u, 33u, 47u}) masked_end[i] = static_cast<float>(i) / 10.0f;
  std::vector<float> nan_in_run(40, -inf);
  nan_in_run[0] = 1.0f;
  nan_in_run[21] = nan;  // inside an otherwise masked block
  // NaN or +infinity in the first block, whole masked blocks after it.
  const auto before_masked_blocks = [](size_t n, size_t live, float special) {
    std::vector<float> row(n, -std::numeric_limits<float>::infinity());
    for (size_t i = 0; i < live; ++i) row[i] = 0.5f * static_cast<float>(i);
    row[3] = special;
    return row;
  };
  const Case cases[] = {
      {"all -inf", {-inf, -inf, -inf}, kZeros},
      {"all -inf, long", std::vector<float>(19, -inf), kZeros},
      {"NaN among finite values", {1.0f, nan, 2.0f}, kAllNan},
      {"NaN with -inf", {-inf, nan}, kAllNan},
      {"negative NaN with -inf", {-inf, -nan, -inf}, kAllNan},
      {"NaN in the tail of a long row", long_nan, kAllNan},
      {"NaN in a masked run", nan_in_run, kAllNan},
      {"NaN, masked blocks after", before_masked_blocks(48, 16, nan), kAllNan},
      {"NaN, masked blocks and a tail after", before_masked_blocks(70, 32, nan), kAllNan},
      {"+inf, masked blocks after", before_masked_blocks(64, 16, inf), kAllNan},
      {"+inf, masked blocks and a tail after", before_masked_blocks(83, 20, inf), kAllNan},
      {"masked runs", runs, kReference},
      {"masked runs to the end", masked_end, kReference},
      {"blocks near and far below the largest value", spread, kReference},
      {"+inf", {0.0f, inf, 1.0f}, kAllNan},
      {"some -inf", {-inf, 3.0f, -inf, 1.0f}, kReference},
      {"signed zeros", {-0.0f, 0.0f, -0.0f}, kReference},
      {"one element", {-5.0f}, kReference},
      {"large spread", {-200.0f, 0.0f, 80.0f, -1e30f}, kReference},
      {"long row", long_row, kReference},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> z = c.row;
    softmax_device::softmaxInPlace(z.data(), static_cast<int64_t>(z.size()));
    if (c.want == kZeros) {
      EXPECT_EQ(z, std::vector<float>(z.size(), 0.0f));
    } else if (c.want == kAllNan) {
      for (float v : z) EXPECT_TRUE(std::isnan(v));
    } else {
      double m = -INFINITY, sum = 0.0;
      for (float v : c.row) m = std::max(m, static_cast<double>(v));
      for (float v : c.row) sum += std::exp(static_cast<double>(v) - m);
      for (size_t i = 0; i < z.size(); ++i)
        EXPECT_NEAR(z[i], std::exp(static_cast<double>(c.row[i]) - m) / sum, 2e-7) << "element " << i;
    }
  }
}

}  // namespace
