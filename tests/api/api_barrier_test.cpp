// The exception barrier of the exported wrappers: an exception that leaves an
// implementation becomes a status (or false, or nothing) with one Error line,
// on the plain path and on the reported path, whose exit report is still made.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <string>

#include "api/wrapper.h"
#include "core/util.h"
#include "ovra_extra.h"

// Allocation failure on demand: the next allocation made in this process
// after armAllocationFailure() throws std::bad_alloc.
namespace {
std::atomic<int> g_fail_next_allocation{0};
void armAllocationFailure() { g_fail_next_allocation = 1; }
}  // namespace

// Only operator new is replaced; the standard operator delete frees what
// malloc gave.
void* operator new(std::size_t size) {
  if (g_fail_next_allocation.exchange(0) != 0) throw std::bad_alloc();
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

namespace {

size_t countOf(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST(ApiBarrier, ExceptionKindsBecomeStatuses) {
  struct Case {
    void (*raise)();
    ovraStatus_t status;
    const char* line;
  };
  const Case cases[] = {
      {[] { throw std::bad_alloc(); }, OVRA_STATUS_ALLOC_FAILED, "[Error]: [ovraSomething] host allocation failed"},
      {[] { throw ovra_extra::StatusError(OVRA_STATUS_MISMATCH, "\"OVRA_STATUS_MISMATCH in f(x)\""); },
       OVRA_STATUS_MISMATCH, "[Error]: [ovraSomething] failed: \"OVRA_STATUS_MISMATCH in f(x)\""},
      {[] { throw std::out_of_range("map::at"); }, OVRA_STATUS_INTERNAL_ERROR,
       "[Error]: [ovraSomething] internal error: map::at"},
      {[] { throw 7; }, OVRA_STATUS_INTERNAL_ERROR, "[Error]: [ovraSomething] internal error: unknown exception"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    testing::internal::CaptureStdout();
    ovraStatus_t status = OVRA_STATUS_SUCCESS;
    try {
      c.raise();
    } catch (...) {
      status = ovra_extra::api::statusOfCurrentException("ovraSomething");
    }
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(countOf(log, "[Error]: "), 1u) << log;
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
  }
}

TEST(ApiBarrier, AllocationFailureInAnImplementation) {
  ovraQuantizeStruct* q = nullptr;
  ASSERT_EQ(ovraCreateQuantizeDescriptor(&q), OVRA_STATUS_SUCCESS);  // gate and logger set up
  ASSERT_EQ(ovraDestroyQuantizeDescriptor(q), OVRA_STATUS_SUCCESS);

  q = nullptr;
  testing::internal::CaptureStdout();
  armAllocationFailure();
  EXPECT_EQ(ovraCreateQuantizeDescriptor(&q), OVRA_STATUS_ALLOC_FAILED);
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_EQ(q, nullptr);
  EXPECT_EQ(countOf(log, "[Error]: "), 1u) << log;
  EXPECT_NE(log.find("[ovraCreateQuantizeDescriptor] host allocation failed"), std::string::npos) << log;

  // The bool API answers false; its one-time table is built on a later call.
  testing::internal::CaptureStdout();
  armAllocationFailure();
  const bool failed = ovraextraGetSupportCluster(static_cast<ovraextraSupportOps_t>(4),
                                                 static_cast<ovraextraSupportDevices_t>(5), 16,
                                                 static_cast<ovraextraJobType_t>(0));
  const std::string log2 = testing::internal::GetCapturedStdout();
  EXPECT_FALSE(failed);
  EXPECT_NE(log2.find("[ovraextraGetSupportCluster] host allocation failed"), std::string::npos) << log2;
  EXPECT_TRUE(ovraextraGetSupportCluster(static_cast<ovraextraSupportOps_t>(4),
                                         static_cast<ovraextraSupportDevices_t>(5), 16,
                                         static_cast<ovraextraJobType_t>(0)));
}

// With a profiler attached the exit report is still made, and carries the
// status the caller receives.
std::atomic<int> g_reports{0};
std::atomic<int> g_exit_status{-1};
void exitWatcher(int32_t, int32_t, ApiCallbackRecord* r) {
  g_reports.fetch_add(1);
  if (r->phase == 1 && r->result != nullptr) g_exit_status = *static_cast<int32_t*>(r->result);
}

TEST(ApiBarrier, ExitReportMadeAfterAnException) {
  EXPECT_EQ(trelk_hooklib_registerCallback_OVRA_EXTRA(exitWatcher), 0);
  int major, minor, patch;
  ovraExtraGetLibVersion(&major, &minor, &patch);  // the gate's set-up
  g_reports = 0;
  ovraQuantizeStruct* q = nullptr;
  testing::internal::CaptureStdout();
  armAllocationFailure();
  EXPECT_EQ(ovraCreateQuantizeDescriptor(&q), OVRA_STATUS_ALLOC_FAILED);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(g_reports.load(), 2);
  EXPECT_EQ(g_exit_status.load(), OVRA_STATUS_ALLOC_FAILED);
}

}  // namespace
