// The device's workers as kernels meet them through parallelFor: concurrent
// launches from several host threads, nested calls, failures carried back,
// and the pool's size (the CPUs the process may run on, VUSK_WORKERS, or a
// test's count).
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/device_code.h"
#include "device/emu.h"
#include "emu_control.h"
#include "kesh_device_math.h"
#include "support/child_process.h"
#include "support/worker_counts.h"

namespace {

using ovra_extra::device::parallelFor;
using ovra_extra::device::tryParallelFor;

// At any size of the pool a call is cut into one contiguous chunk per worker,
// and the chunks run side by side.
TEST(WorkerPool, OneChunkPerWorkerRunningSideBySide) {
  ovra_test::atEachWorkerCount([](int workers) {
    EXPECT_EQ(keshWorkerCount(), workers);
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
    EXPECT_EQ(calls.load(), workers);
    EXPECT_EQ(largest, ((int64_t{1} << 20) + workers - 1) / workers);
    EXPECT_LE(static_cast<int>(ids.size()), workers);
    if (workers > 1) {
      EXPECT_GE(ids.size(), 2u) << "chunks ran on more than one thread";
    }
  });
}

TEST(WorkerPool, SetWorkerCountRefusesWhatIsNoCount) {
  const int configured = keshWorkerCount();
  EXPECT_FALSE(emu::setWorkerCount(-1));
  EXPECT_FALSE(emu::setWorkerCount(1025));
  EXPECT_EQ(keshWorkerCount(), configured);
  ASSERT_TRUE(emu::setWorkerCount(1024));
  EXPECT_EQ(keshWorkerCount(), 1024);
  ASSERT_TRUE(emu::setWorkerCount(0));
  EXPECT_EQ(keshWorkerCount(), configured) << "0 restores the configured count";
}

// Restricts this thread to the first `cpus` CPUs of its mask while alive.
class PinnedTo {
 public:
  explicit PinnedTo(int cpus) {
    if (sched_getaffinity(0, sizeof(saved_), &saved_) != 0) return;
    cpu_set_t narrow;
    CPU_ZERO(&narrow);
    for (int cpu = 0, kept = 0; cpu < CPU_SETSIZE && kept < cpus; ++cpu)
      if (CPU_ISSET(cpu, &saved_)) {
        CPU_SET(cpu, &narrow);
        ++kept;
      }
    pinned_ = sched_setaffinity(0, sizeof(narrow), &narrow) == 0;
  }
  ~PinnedTo() {
    if (pinned_) sched_setaffinity(0, sizeof(saved_), &saved_);
  }
  bool pinned() const { return pinned_; }

 private:
  cpu_set_t saved_;
  bool pinned_ = false;
};

CHILD_TEST(WorkerPoolChild, PrintCount) { std::printf("%d", keshWorkerCount()); }

// The worker count a fresh process starts with, under this thread's CPU mask
// (a child inherits it) and the given environment.
std::string childCount(const std::vector<std::pair<std::string, std::string>>& env, ovra_test::ChildResult* r = nullptr) {
  ovra_test::ChildResult child = ovra_test::runInChild("WorkerPoolChild.PrintCount", env);
  EXPECT_EQ(child.exit_code, 0) << child.err;
  const std::string out = child.out;
  if (r) *r = std::move(child);
  return out;
}

// As under taskset: the pool starts as many workers as the process may use
// CPUs, not as many as the machine has, and no more than its cgroups' quotas
// grant; VUSK_WORKERS overrides it.
TEST(WorkerPool, SizedFromTheCpusTheProcessMayRunOn) {
  cpu_set_t mask;
  ASSERT_EQ(sched_getaffinity(0, sizeof(mask), &mask), 0);
  const int allowed = CPU_COUNT(&mask);
  const int quota = vusk_emu::cgroupCpuLimit("");
  EXPECT_EQ(std::stoi(childCount({})), quota > 0 ? std::min(allowed, quota) : allowed);
  {
    PinnedTo one(1);
    ASSERT_TRUE(one.pinned());
    EXPECT_EQ(childCount({}), "1");
    EXPECT_EQ(childCount({{"VUSK_WORKERS", "6"}}), "6");
  }
  if (allowed >= 2) {
    PinnedTo two(2);
    ASSERT_TRUE(two.pinned());
    const int count = std::stoi(childCount({}));
    EXPECT_GE(count, 1);
    EXPECT_LE(count, 2);
  }
}

// Prints "<workers> <widest CPU mask a chunk ran under>" after a host thread
// pinned itself to one CPU and touched the pool first, running one chunk per
// worker: the main thread when FIRST_CALLER is "main", else another thread.
CHILD_TEST(WorkerPoolChild, FirstTouchFromAPinnedThread) {
  const auto touch = [] {
    PinnedTo one(1);
    ASSERT_TRUE(one.pinned());
    const int workers = keshWorkerCount();
    std::mutex mu;
    int widest = 0;
    parallelFor(workers, 1, [&](int64_t, int64_t) {
      cpu_set_t mask;
      const int cpus = sched_getaffinity(0, sizeof(mask), &mask) == 0 ? CPU_COUNT(&mask) : 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the chunks overlap: workers take some
      std::lock_guard<std::mutex> lock(mu);
      widest = std::max(widest, cpus);
    });
    std::printf("%d %d", workers, widest);
  };
  const char* first = std::getenv("FIRST_CALLER");
  if (first && std::string(first) == "main") touch();
  else std::thread(touch).join();
}

// The pool belongs to the process, not to the thread that happens to reach it
// first: a host thread that pinned itself to one CPU after the library was
// loaded neither shrinks the pool to one worker nor holds its workers to that
// CPU.
TEST(WorkerPool, APinnedThreadTouchingItFirstNeitherShrinksNorPinsIt) {
  cpu_set_t mask;
  ASSERT_EQ(sched_getaffinity(0, sizeof(mask), &mask), 0);
  const int allowed = CPU_COUNT(&mask);
  const int unpinned = std::stoi(childCount({}));
  if (unpinned < 2) GTEST_SKIP() << "the process may use one CPU: there is nothing to shrink";
  for (const char* first : {"main", "another"}) {
    SCOPED_TRACE(std::string("first caller: ") + first + " thread");
    const ovra_test::ChildResult r = ovra_test::runInChild("WorkerPoolChild.FirstTouchFromAPinnedThread",
                                                           {{"FIRST_CALLER", first}});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    int workers = 0, widest = 0;
    ASSERT_EQ(std::sscanf(r.out.c_str(), "%d %d", &workers, &widest), 2) << r.out;
    EXPECT_EQ(workers, unpinned);
    EXPECT_EQ(widest, allowed) << "the workers run where the process may, not where the first caller was pinned";
  }
}

// A host that loads the runtime late, from a thread pinned to one CPU (a
// plugin opened by a worker thread): the pool still gets the CPUs of the
// process's main thread.
TEST(WorkerPool, LoadedByAPinnedThreadItTakesTheMainThreadsCpus) {
  const std::string unpinned = childCount({});
  if (std::stoi(unpinned) < 2) GTEST_SKIP() << "the process may use one CPU: there is nothing to shrink";
  const std::string command = std::string("unset VUSK_WORKERS; exec '") + VUSK_LATE_LOADER + "' '" + VUSK_LIBRARY + "'";
  std::FILE* loader = popen(command.c_str(), "r");
  ASSERT_NE(loader, nullptr);
  char out[64] = {0};
  const size_t got = std::fread(out, 1, sizeof(out) - 1, loader);
  ASSERT_EQ(pclose(loader), 0) << std::string(out, got);
  EXPECT_EQ(std::string(out, got), unpinned);
}

// A value that is no count from 1 to 1024 is named on stderr and the pool
// keeps its own size.
TEST(WorkerPool, VuskWorkersTakesCountsAndNamesOtherValues) {
  const std::string fallback = childCount({});
  struct Case {
    const char* value;
    const char* count;  // nullptr: the pool's own size, with a line on stderr
  };
  const Case cases[] = {{"1", "1"},       {"5", "5"},         {"1024", "1024"}, {" 3 ", "3"},
                        {"0", nullptr},   {"-2", nullptr},    {"1025", nullptr}, {"abc", nullptr},
                        {"4x", nullptr},  {"2.5", nullptr},   {"99999999999999999999", nullptr},
                        {"", nullptr}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("VUSK_WORKERS=\"") + c.value + "\"");
    ovra_test::ChildResult r;
    const std::string count = childCount({{"VUSK_WORKERS", c.value}}, &r);
    if (c.count) {
      EXPECT_EQ(count, c.count);
      EXPECT_EQ(r.err, "");
    } else if (*c.value == '\0') {
      EXPECT_EQ(count, fallback) << "empty: as if unset";
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_EQ(count, fallback);
      EXPECT_EQ(r.err, std::string("vusk: VUSK_WORKERS is not a worker count from 1 to 1024: \"") + c.value +
                           "\"; using " + fallback + "\n");
    }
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
