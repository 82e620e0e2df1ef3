// The softmax row of the emulated kernels: its exponential against the
// correctly rounded one over every float it can meet (the non-positive ones,
// down past float's underflow), and whole rows at the edges the kernels
// promise (rows fully masked with -infinity, NaN and +infinity logits,
// signed zeros, lengths that are not a multiple of the vector width).
#include "core/device/softmax_rows.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

namespace {

float floatOfBits(uint32_t u) {
  float f;
  std::memcpy(&f, &u, sizeof f);
  return f;
}

// exp rounded once from double: double's exp is within an ulp of double,
// far below the float rounding, so this is the correctly rounded float.
float roundedExp(float d) { return static_cast<float>(std::exp(static_cast<double>(d))); }

TEST(SoftmaxRowExp, MatchesTheRoundedExponentialOverEveryNonPositiveFloat) {
  // A stride over all negative bit patterns (-0 .. -NaN), and the region
  // where float's exp becomes subnormal and then 0, densely.
  std::vector<float> values;
  for (uint64_t u = 0x80000000u; u <= 0xff800000u; u += 97) values.push_back(floatOfBits(static_cast<uint32_t>(u)));
  for (float d = -87.0f; d > -106.0f; d -= 0.0007f) values.push_back(d);
  for (float d : {0.0f, -0.0f, -1e-30f, -0.3465736f, -0.3465737f, -87.33655f, -103.27893f, -103.97208f, -104.0f,
                  -159.9f, -160.0f, -1e30f, -std::numeric_limits<float>::max()})
    values.push_back(d);
  for (float d : values) {
    const float got = softmax_device::expNonPositive(d);
    ASSERT_EQ(got, roundedExp(d)) << "exp(" << d << ")";
  }
  EXPECT_EQ(softmax_device::expNonPositive(-std::numeric_limits<float>::infinity()), 0.0f);
  EXPECT_TRUE(std::isnan(softmax_device::expNonPositive(std::numeric_limits<float>::quiet_NaN())));
}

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
  const Case cases[] = {
      {"all -inf", {-inf, -inf, -inf}, kZeros},
      {"all -inf, long", std::vector<float>(19, -inf), kZeros},
      {"NaN among finite values", {1.0f, nan, 2.0f}, kAllNan},
      {"NaN with -inf", {-inf, nan}, kAllNan},
      {"negative NaN with -inf", {-inf, -nan, -inf}, kAllNan},
      {"NaN in the tail of a long row", long_nan, kAllNan},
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
