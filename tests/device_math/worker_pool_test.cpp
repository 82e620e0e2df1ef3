// The device's workers as kernels meet them through parallelFor: concurrent
// launches from several host threads, nested calls, failures carried back,
// and the pool's size.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/device_code.h"
#include "kesh_device_math.h"

namespace {

using ovra_extra::device::parallelFor;
using ovra_extra::device::tryParallelFor;

TEST(WorkerPool, SizedToTheMachineAndUsesItsThreads) {
  const int hw = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  EXPECT_EQ(keshWorkerCount(), hw);
  std::mutex mu;
  std::set<std::thread::id> ids;
  std::atomic<int> calls{0};
  int64_t largest = 0;
  parallelFor(int64_t{1} << 20, 1, [&](int64_t b, int64_t e) {
    calls++;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // every chunk overlaps the others
    std::lock_guard<std::mutex> lock(mu);
    ids.insert(std::this_thread::get_id());
    largest = std::max(largest, e - b);
  });
  EXPECT_EQ(calls.load(), hw) << "one contiguous chunk per hardware thread";
  EXPECT_EQ(largest, ((int64_t{1} << 20) + hw - 1) / hw);
  EXPECT_LE(static_cast<int>(ids.size()), hw);
  if (hw > 1) {
    EXPECT_GE(ids.size(), 2u) << "chunks ran on more than one thread";
  }
}

// Several host threads launch at once (queues of different handles): every
// call covers its range exactly once and none waits on another forever.
TEST(WorkerPool, ConcurrentCallersEachCoverTheirRange) {
  constexpr int kCallers = 6;
  constexpr int kRounds = 300;
  std::atomic<int> failures{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < kCallers; ++t) {
    callers.emplace_back([&failures, t] {
      for (int round = 0; round < kRounds; ++round) {
        const int64_t n = 1 + (round * 37 + t * 101) % 5000;
        std::vector<std::atomic<int>> hits(static_cast<size_t>(n));
        parallelFor(n, 4, [&](int64_t b, int64_t e) {
          for (int64_t i = b; i < e; ++i) hits[static_cast<size_t>(i)]++;
        });
        for (auto& h : hits)
          if (h.load() != 1) failures++;
      }
    });
  }
  for (auto& c : callers) c.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST(WorkerPool, NestedCallsRunInlineWithoutDeadlock) {
  std::atomic<int64_t> inner_total{0};
  std::atomic<int> foreign{0};
  parallelFor(64, 1, [&](int64_t b, int64_t e) {
    for (int64_t i = b; i < e; ++i) {
      const std::thread::id outer = std::this_thread::get_id();
      parallelFor(10000, 1, [&](int64_t ib, int64_t ie) {
        if (std::this_thread::get_id() != outer) foreign++;
        inner_total += ie - ib;
      });
    }
  });
  EXPECT_EQ(inner_total.load(), 64 * 10000);
  EXPECT_EQ(foreign.load(), 0) << "a nested call left its worker";
}

TEST(WorkerPool, FailuresReachTheCallerAfterEveryChunk) {
  // parallelFor rethrows the first failure once all chunks are done; the pool
  // stays usable afterwards.
  std::atomic<int64_t> covered{0};
  EXPECT_THROW(parallelFor(1 << 16, 1,
                           [&](int64_t b, int64_t e) {
                             covered += e - b;
                             if (b == 0) throw std::runtime_error("chunk failed");
                           }),
               std::runtime_error);
  EXPECT_EQ(covered.load(), 1 << 16);
  EXPECT_FALSE(tryParallelFor(1 << 16, 1, [](int64_t b, int64_t) {
    if (b > 0) throw std::bad_alloc();
  }));
  EXPECT_TRUE(tryParallelFor(1 << 16, 1, [](int64_t, int64_t) {}));

  // The C entry point itself never lets an exception through.
  auto throwing = [](void*, int64_t, int64_t) { throw 1; };
  EXPECT_EQ(keshParallelFor(1 << 16, 1, throwing, nullptr), 1);
  EXPECT_EQ(keshParallelFor(3, 100, throwing, nullptr), 1);
  EXPECT_EQ(keshParallelFor(0, 1, throwing, nullptr), 0);
}

}  // namespace
