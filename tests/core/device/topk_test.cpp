// Bounded top-k selection: the early skip for candidates offered in index
// order must never drop one that the full comparison would keep.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "core/device/topk.h"

namespace {

using ovra_extra::device::Best;
using ovra_extra::device::TopK;

// The contents of one selection after drain: k value slots and k matching index slots.
struct Drained {
  std::vector<float> values;
  std::vector<int32_t> indices;
};

// Offers values[i] as index i, in order, with or without the skip.
template <Best B>
Drained select(const std::vector<float>& values, int k, bool skip) {
  TopK<B> sel;
  sel.reset(k);
  for (size_t i = 0; i < values.size(); ++i)
    if (!skip || !sel.passesOver(values[i])) sel.push({values[i], static_cast<int32_t>(i)});
  // Both buffers are sized to k, not to the number of values, so a k of zero drains into empty
  // vectors.
  Drained out{std::vector<float>(static_cast<size_t>(k)), std::vector<int32_t>(static_cast<size_t>(k))};
  sel.drain(out.values.data(), out.indices.data());
  return out;
}

template <Best B>
void expectSkipChangesNothing(const std::vector<float>& values, int k) {
  // The same values go through a selection that pushes everything and one that asks passesOver
  // first, so any difference comes from the skip alone.
  const Drained all = select<B>(values, k, false), skipped = select<B>(values, k, true);
  EXPECT_EQ(skipped.indices, all.indices);
  for (size_t j = 0; j < all.values.size(); ++j) {
    // The values are compared bit for bit because a NaN never equals itself under ==, so two
    // identical NaN results would still count as a mismatch.
    EXPECT_TRUE(std::memcmp(&all.values[j], &skipped.values[j], sizeof(float)) == 0) << j;
  }
}

TEST(TopKPassesOver, KeepsWhatTheFullComparisonKeeps) {
  const float nan = NAN, inf = INFINITY;
  struct Case {
    const char* name;
    std::vector<float> values;
    int k;
  };
  const Case cases[] = {
      {"ties at the worst value", {3, 1, 2, 2, 2, 1, 3, 2}, 3},
      {"NaN fills the selection, numbers follow", {nan, nan, 5, nan, 4, 6}, 2},
      {"NaN behind numbers", {1, 2, nan, 3, nan, 0}, 3},
      {"infinities", {inf, -inf, inf, 0, -inf, inf}, 2},
      {"fewer values than k", {2, 1}, 5},
      {"k of zero", {1, 2, 3}, 0},
      {"descending run", {9, 8, 7, 6, 5, 4, 3, 2, 1}, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case runs in both directions, keeping the smallest and keeping the largest values.
    expectSkipChangesNothing<Best::kSmallest>(c.values, c.k);
    expectSkipChangesNothing<Best::kLargest>(c.values, c.k);
  }
}

}  // namespace
