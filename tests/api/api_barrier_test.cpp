// The exception barrier of the exported wrappers: an exception that leaves an
// implementation becomes a status (or false, or nothing) with one Error line,
// on the plain path and on the reported path, whose exit report is still made.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>

#include "api/wrapper.h"
#include "core/util.h"
#include "ovra_extra.h"
#include "support/child_process.h"
#include "support/log_lines.h"
#include "support/malloc_new.h"

// Allocation failure on demand: the next throwing allocation made in this
// process after armAllocationFailure() throws std::bad_alloc.
namespace {
std::atomic<int> g_fail_next_allocation{0};
void armAllocationFailure() { g_fail_next_allocation = 1; }
}  // namespace

bool ovra_test::allocationAllowed(bool nothrow) { return nothrow || g_fail_next_allocation.exchange(0) == 0; }

namespace {

class ApiBarrier : public ovra_test::CapturedLogTest {};
// The support-cluster table and the profiling gate are set up once per process.
using ApiBarrierChild = ovra_test::ChildOnly<ApiBarrier>;

TEST_F(ApiBarrier, ExceptionKindsBecomeStatuses) {
  struct Case {
    void (*raise)();
    ovraStatus_t status;
    const char* line;
  };
  const Case cases[] = {
      {[] { throw std::bad_alloc(); }, OVRA_STATUS_ALLOC_FAILED, "[ovraFoo] host allocation failed: std::bad_alloc"},
      {[] { throw ovra_extra::StatusError(OVRA_STATUS_MISMATCH, "\"OVRA_STATUS_MISMATCH in f(x)\""); },
       OVRA_STATUS_MISMATCH, "[ovraFoo] failed: \"OVRA_STATUS_MISMATCH in f(x)\""},
      {[] { throw std::out_of_range("map::at"); }, OVRA_STATUS_INTERNAL_ERROR, "[ovraFoo] internal error: map::at"},
      {[] { throw 7; }, OVRA_STATUS_INTERNAL_ERROR, "[ovraFoo] internal error: unknown exception"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    quill_extra::ScopedLogCapture log;
    ovraStatus_t status = OVRA_STATUS_SUCCESS;
    try {
      c.raise();
    } catch (...) {
      status = ovra_extra::api::statusOfCurrentException("ovraFoo");
    }
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(log.text(), ovra_test::errorLine(c.line));
  }
}

bool supportCluster() {
  return ovraextraGetSupportCluster(4, 5, 16, 0);  // true once its table is built
}

// The support-cluster query builds a table on its first call; an allocation
// failure there leaves the wrapper as false, and a later call builds it.
FRESH_PROCESS_TEST_F(ApiBarrier, BoolApiAnswersFalse) {
  int major, minor, patch;
  ovraExtraGetLibVersion(&major, &minor, &patch);  // the gate's set-up
  armAllocationFailure();
  EXPECT_FALSE(supportCluster());
  EXPECT_EQ(logText(), ovra_test::errorLine("[ovraextraGetSupportCluster] host allocation failed: std::bad_alloc"));
  EXPECT_TRUE(supportCluster());
}

// With a profiler attached the exit report is still made, and carries the
// value the caller receives.
std::atomic<int> g_reports{0};
std::atomic<int> g_exit_result{-1};
void exitWatcher(int32_t, int32_t, ApiCallbackRecord* r) {
  g_reports.fetch_add(1);
  if (r->phase == 1 && r->result != nullptr) g_exit_result = *static_cast<bool*>(r->result) ? 1 : 0;
}

FRESH_PROCESS_TEST_F(ApiBarrier, ExitReportMadeAfterAnException) {
  EXPECT_EQ(trelk_hooklib_registerCallback_OVRA_EXTRA(exitWatcher), 0);
  int major, minor, patch;
  ovraExtraGetLibVersion(&major, &minor, &patch);
  g_reports = 0;
  armAllocationFailure();
  EXPECT_FALSE(supportCluster());
  EXPECT_EQ(g_reports.load(), 2);
  EXPECT_EQ(g_exit_result.load(), 0);
  EXPECT_EQ(logText(), ovra_test::errorLine("[ovraextraGetSupportCluster] host allocation failed: std::bad_alloc"));
}

}  // namespace
