// Extents counted in elements: a count whose bytes pass size_t is refused,
// never taken for the few bytes its product wraps to.
#include <gtest/gtest.h>

#include <cstdint>

#include "core/device_code.h"
#include "core/tensor.h"
#include "vusk.h"

namespace {

using ovra_extra::HostArray;
using ovra_extra::device::elementsOk;

TEST(ElementRanges, KernelsRefuseCountsWhoseBytesWrap) {
  void* dev = nullptr;
  ASSERT_EQ(vuskMalloc(&dev, 64), vuskSuccess);
  struct Case {
    uint64_t elements;
    bool ok;
  };
  // 2^62 + 1 floats are 2^64 + 4 bytes: 4 bytes once wrapped.
  const Case cases[] = {{0, true}, {16, true}, {17, false}, {(uint64_t{1} << 62) + 1, false}, {UINT64_MAX, false}};
  for (const Case& c : cases) EXPECT_EQ(elementsOk<float>(dev, c.elements), c.ok) << c.elements;
  EXPECT_FALSE(elementsOk<float>(nullptr, 0));
  EXPECT_EQ(vuskFree(dev), vuskSuccess);
}

TEST(ElementRanges, HostArraysRefuseCountsWhoseBytesWrap) {
  HostArray<double> wraps((SIZE_MAX >> 3) + 2);  // 16 bytes once wrapped
  EXPECT_EQ(wraps.ptr, nullptr);
  HostArray<double> small(4);
  ASSERT_NE(small.ptr, nullptr);
  small.ptr[3] = 1.0;
  small.allocate((SIZE_MAX >> 3) + 2);
  EXPECT_EQ(small.ptr, nullptr);
  small.allocate(0);
  EXPECT_NE(small.ptr, nullptr);
}

}  // namespace
