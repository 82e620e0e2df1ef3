#ifndef OVRA_TESTS_SUPPORT_WORKER_COUNTS_H_
#define OVRA_TESTS_SUPPORT_WORKER_COUNTS_H_
// Runs a test body at several sizes of the emulated device's worker pool, for
// results that must come out the same bytes whatever the machine's CPUs; the
// pool returns to its configured size afterwards.
#include <string>

#include <gtest/gtest.h>

#include "emu_control.h"

namespace ovra_test {

// One worker, an odd count, a laptop's, and more than this machine has.
constexpr int kWorkerCounts[] = {1, 3, 8, 64};

// fn(workers) at each of kWorkerCounts, in that order.
template <typename Fn>
void atEachWorkerCount(Fn&& fn) {
  struct Restore {
    ~Restore() { emu::setWorkerCount(0); }
  } restore;
  for (int workers : kWorkerCounts) {
    ASSERT_TRUE(emu::setWorkerCount(workers));
    SCOPED_TRACE(std::to_string(workers) + " workers");
    fn(workers);
  }
}

}  // namespace ovra_test

#endif  // OVRA_TESTS_SUPPORT_WORKER_COUNTS_H_
