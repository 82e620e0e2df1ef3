// The recorder's links to the rest of the library: log lines, clock, the
// data-type size check.
#include <atomic>

#include "core/env_time.h"
#include "core/gen_case/gen_case_internal.h"
#include "core/logging.h"
#include "core/util.h"

namespace ovra_extra {
namespace gen_case {
namespace detail {

void logInfo(const std::string& text) { LOG_INFO << text; }
void logWarning(const std::string& text) { LOG_WARNING << text; }
void logError(const std::string& text) { LOG_ERROR << text; }

namespace {
// A null clock_for_test means nowMicros reads the default system clock.
std::atomic<uint64_t (*)()> clock_for_test{nullptr};
std::atomic<uint64_t> last_name_stamp{0};
}  // namespace

void setClockForTest(uint64_t (*now_micros)()) {
  clock_for_test.store(now_micros);
  // Resetting the last stamp lets name stamps follow a test clock that restarts below earlier
  // values.
  last_name_stamp.store(0);
}

uint64_t nowMicros() {
  uint64_t (*clock)() = clock_for_test.load();
  return clock ? clock() : platform::EnvTime::Default()->NowMicros();
}

uint64_t nameStamp() {
  uint64_t now = nowMicros();
  uint64_t last = last_name_stamp.load();
  for (;;) {
    // The loop retries until the swap wins, and a failed swap reloads last. For example, with last
    // at 100, a now of 150 gives 150, while a now of 100 or 90 gives 101.
    const uint64_t stamp = now > last ? now : last + 1;
    if (last_name_stamp.compare_exchange_weak(last, stamp)) return stamp;
  }
}

size_t elementSize(ovraDataType_t dtype) {
  size_t dtype_size = 0;
  ovraCheck(ovraGetSizeOfDataType(dtype, &dtype_size), "ovraGetSizeOfDataType(dtype, &dtype_size)", __FILE__,
            __LINE__);
  return dtype_size;
}

}  // namespace detail
}  // namespace gen_case
}  // namespace ovra_extra
