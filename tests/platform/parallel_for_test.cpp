// Device-code helper parallelFor: every index covered once, and a worker's
// exception reaches the caller instead of ending the process.
#include <atomic>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "core/device_code.h"

namespace {

TEST(ParallelFor, CoversEveryIndexOnce) {
  // Size 0 checks that an empty range runs nothing. Sizes 7 and 100003 do not divide by 16, so a
  // short final range must still be delivered.
  for (int64_t n : {0, 1, 7, 1000, 100003}) {
    std::vector<std::atomic<int>> hits(static_cast<size_t>(n));
    ovra_extra::device::parallelFor(n, 16, [&](int64_t b, int64_t e) {
      for (int64_t i = b; i < e; ++i) hits[static_cast<size_t>(i)]++;
    });
    // Requiring exactly 1 catches both failure modes at once: a gap leaves a count of 0, and
    // overlapping ranges leave 2 or more.
    for (int64_t i = 0; i < n; ++i) ASSERT_EQ(hits[static_cast<size_t>(i)].load(), 1) << "n " << n << " i " << i;
  }
}

TEST(ParallelFor, WorkerExceptionIsRethrownAfterAllJoin) {
  std::atomic<int64_t> done{0};
  EXPECT_THROW(ovra_extra::device::parallelFor(100000, 16,
                                               [&](int64_t b, int64_t e) {
                                                 // Every range except the one starting at 0 throws.
                                                 // `done` therefore counts only that range, and a
                                                 // positive value shows it ran to completion while
                                                 // the others failed.
                                                 if (b > 0) throw std::runtime_error("worker failed");
                                                 done += e - b;
                                               }),
               std::runtime_error);
  EXPECT_GT(done.load(), 0);
}

}  // namespace
