// The float exponential of the emulated kernels: within an ulp of the exact
// value (faithful) over a stride of every float, exact at the edges (0, the
// overflow and underflow points, infinities, NaN), the same bits from the
// 256-bit and the baseline build, and from its short form on the range that
// form serves.
#include "core/device/vec_exp.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "core/cpu_dispatch.h"
#include "core/device/number_formats.h"

namespace {

using ovra_extra::device::bitsOf;
using ovra_extra::device::floatOf;

using ovra_extra::device::expFloat;

// A loop over expFloat as the kernels run it: vectorised, built per instruction set.
inline __attribute__((always_inline)) void expAllBody(const float* x, float* y, int64_t n) {
  for (int64_t i = 0; i < n; ++i) y[i] = expFloat(x[i]);
}
OVRA_BUILT_FOR_EACH_CPU(void, expAll, (const float* x, float* y, int64_t n), expAllBody, (x, y, n))

// The size of one float ulp at the exact value e (> 0); subnormals share one.
double ulpAt(double e) {
  if (e < 0x1p-126) return 0x1p-149;
  int exponent = 0;
  std::frexp(e, &exponent);
  return std::ldexp(1.0, exponent - 24);
}

TEST(ExpFloat, EdgeValues) {
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    float x;
    float want;  // exactly
  } const cases[] = {
      {"zero", 0.0f, 1.0f},
      {"negative zero", -0.0f, 1.0f},
      {"-infinity", -inf, 0.0f},
      {"+infinity", inf, inf},
      {"just past overflow", 88.72284f, inf},
      {"far past overflow", 1e30f, inf},
      {"the largest float", std::numeric_limits<float>::max(), inf},
      {"below the smallest subnormal's half", -103.98f, 0.0f},
      {"the clamp point", -104.0f, 0.0f},
      {"far below underflow", -1e30f, 0.0f},
      {"the lowest float", -std::numeric_limits<float>::max(), 0.0f},
      {"the smallest subnormal", -103.27893f, floatOf(1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(bitsOf(expFloat(c.x)), bitsOf(c.want)) << expFloat(c.x);
  }
  EXPECT_TRUE(std::isnan(expFloat(std::numeric_limits<float>::quiet_NaN())));
  EXPECT_TRUE(std::isnan(expFloat(-std::numeric_limits<float>::quiet_NaN())));
  EXPECT_TRUE(std::isnan(expFloat(floatOf(0x7f800001u))));  // signalling NaN
}

TEST(ExpFloat, WithinOneUlpOverEveryFloatAndTheSameInBothBuilds) {
  // A stride over all bit patterns (both signs, NaN and infinities among
  // them), and dense sweeps where results turn subnormal and where they
  // near overflow.
  std::vector<float> x;
  for (uint64_t u = 0; u <= 0xffffffffu; u += 251) x.push_back(floatOf(static_cast<uint32_t>(u)));
  for (float d = -87.0f; d > -104.5f; d -= 0.0007f) x.push_back(d);
  for (float d = 86.0f; d < 89.5f; d += 0.0003f) x.push_back(d);
  const int64_t n = static_cast<int64_t>(x.size());
  std::vector<float> avx2(x.size()), baseline(x.size());
  expAllBaseline(x.data(), baseline.data(), n);
  if (ovra_extra::device::kHostHasAvx2) {
    expAllAvx2(x.data(), avx2.data(), n);
    for (int64_t i = 0; i < n; ++i)
      ASSERT_EQ(bitsOf(avx2[i]), bitsOf(baseline[i])) << "exp(" << x[i] << ") differs between the builds";
  }
  int64_t checked = 0;
  for (int64_t i = 0; i < n; ++i) {
    const float got = baseline[i];
    if (std::isnan(x[i])) {
      ASSERT_TRUE(std::isnan(got)) << "exp(NaN)";
      continue;
    }
    const double exact = std::exp(static_cast<double>(x[i]));
    const float rounded = static_cast<float>(exact);
    if (rounded == 0.0f || std::isinf(rounded)) {  // past float's range: exactly the rounded value
      ASSERT_EQ(got, rounded) << "exp(" << x[i] << ")";
      continue;
    }
    ASSERT_LT(std::fabs(static_cast<double>(got) - exact), ulpAt(exact)) << "exp(" << x[i] << ") = " << got;
    ++checked;
  }
  EXPECT_GT(checked, 1000000);  // the stride reached the finite results
}

TEST(ExpFloat, NormalRangeFormGivesTheSameBitsOnItsRange) {
  // Every float in [-87, 0] (both zeros among them) at a stride, and its ends.
  std::vector<float> x = {-87.0f, -86.99999f, -0.0f, 0.0f, -1e-30f, floatOf(0x80000001u)};
  for (uint32_t u = 0x80000000u; floatOf(u) >= -87.0f; u += 61) x.push_back(floatOf(u));
  for (float d : x) ASSERT_EQ(bitsOf(ovra_extra::device::expFloatNormalRange(d)), bitsOf(expFloat(d))) << "exp(" << d << ")";
}

}  // namespace
