// The branch-free half and bfloat16 arithmetic of the emulated kernels
// against the platform's reference conversions: every half value, and a
// dense sweep of floats including the edges (subnormals, the overflow point,
// infinities, NaN).
#include "core/device/number_formats.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

using ovra_extra::device::bitsOf;
using ovra_extra::device::floatOf;

using namespace ovra_extra::device;

// Floats to try: a stride over all bit patterns plus the boundaries where
// the rounding rules change.
std::vector<uint32_t> floatSweep() {
  std::vector<uint32_t> v;
  for (uint64_t u = 0; u <= 0xffffffffu; u += 251) v.push_back(static_cast<uint32_t>(u));
  const float edges[] = {0.f,        5.9604645e-8f, 2.9802322e-8f, 2.9802326e-8f, 6.097555e-5f, 6.1035156e-5f,
                         65504.f,    65519.996f,    65520.f,       65536.f,       1.f,          1.0004883f,
                         1.0009766f, 2048.f,        2049.f,        INFINITY,      NAN};
  for (float e : edges) {
    for (int d = -2; d <= 2; ++d) {
      v.push_back(bitsOf(e) + d);
      v.push_back((bitsOf(e) + d) | 0x80000000u);
    }
  }
  return v;
}

TEST(ComputeType, HalfConversionsMatchTheReference) {
  for (uint32_t h = 0; h <= 0xffff; ++h) {
    const float want = kesh::halfBitsToFloat(static_cast<uint16_t>(h));
    const float got = halfToFloat(static_cast<uint16_t>(h));
    if (std::isnan(want)) {
      ASSERT_TRUE(std::isnan(got)) << std::hex << h;
    } else {
      ASSERT_EQ(bitsOf(got), bitsOf(want)) << std::hex << h;
    }
  }
  for (uint32_t u : floatSweep()) {
    const float f = floatOf(u);
    const uint16_t want = kesh::floatToHalfBits(f);
    ASSERT_EQ(floatToHalf(f), want) << std::hex << u;
    const float rounded = roundToHalf(f);
    if (std::isnan(f)) {
      ASSERT_TRUE(std::isnan(rounded)) << std::hex << u;
    } else {
      ASSERT_EQ(bitsOf(rounded), bitsOf(kesh::halfBitsToFloat(want))) << std::hex << u;
    }
  }
}

TEST(ComputeType, Bfloat16RoundingMatchesTheReference) {
  for (uint32_t u : floatSweep()) {
    const float f = floatOf(u);
    const float want = kesh::bfloat16BitsToFloat(kesh::floatToBfloat16Bits(f));
    const float got = roundToBfloat16(f);
    if (std::isnan(f)) {
      ASSERT_TRUE(std::isnan(got)) << std::hex << u;
    } else {
      ASSERT_EQ(bitsOf(got), bitsOf(want)) << std::hex << u;
    }
  }
}

// Storage loads are exact and stores round to nearest even, for each type.
TEST(ComputeType, LoadsAndStores) {
  half h[1];
  __kesh_bfloat16 b[1];
  float f[1];
  storeFrom(h, 0, 1.0f + 1.0f / 2048);  // a tie: stays at 1
  EXPECT_EQ(h[0].bits, 0x3c00);
  storeFrom(h, 0, 1.0f + 3.0f / 2048);  // a tie: up to the even neighbour
  EXPECT_EQ(loadAs(h, 0), 1.0f + 4.0f / 2048);
  storeFrom(b, 0, 1.0f + 1.0f / 256);
  EXPECT_EQ(loadAs(b, 0), 1.0f);
  storeFrom(b, 0, -3.5f);
  EXPECT_EQ(loadAs(b, 0), -3.5f);
  storeFrom(f, 0, 0.1f);
  EXPECT_EQ(loadAs(f, 0), 0.1f);
}

// Runs convert exactly like the element functions, bit for bit (NaN payloads
// included), whatever the run's length: the vector path (F16C where the host
// has it) and its scalar tail.
TEST(ComputeType, RunsMatchTheElementConversions) {
  std::vector<half> halves(0x10000);
  for (uint32_t h = 0; h <= 0xffff; ++h) halves[h].bits = static_cast<uint16_t>(h);
  std::vector<float> floats;
  for (uint32_t u : floatSweep()) {
    const float f = floatOf(u);
    floats.push_back(f);
  }
  for (int64_t n : {int64_t{0}, int64_t{7}, int64_t{8}, int64_t{13}, static_cast<int64_t>(halves.size())}) {
    std::vector<float> got(static_cast<size_t>(n));
    loadFloats(halves.data(), got.data(), n);
    for (int64_t i = 0; i < n; ++i) ASSERT_EQ(bitsOf(got[i]), bitsOf(loadAs(halves.data(), i))) << std::hex << i;
  }
  for (int64_t n : {int64_t{5}, int64_t{16}, static_cast<int64_t>(floats.size())}) {
    std::vector<half> h(static_cast<size_t>(n)), want(static_cast<size_t>(n));
    std::vector<__kesh_bfloat16> b(static_cast<size_t>(n)), want_b(static_cast<size_t>(n));
    storeFloats(h.data(), floats.data(), n);
    storeFloats(b.data(), floats.data(), n);
    for (int64_t i = 0; i < n; ++i) {
      storeFrom(want.data(), i, floats[i]);
      storeFrom(want_b.data(), i, floats[i]);
      ASSERT_EQ(h[i].bits, want[i].bits) << std::hex << bitsOf(floats[i]);
      ASSERT_EQ(b[i].bits, want_b[i].bits) << std::hex << bitsOf(floats[i]);
    }
  }
}

}  // namespace
