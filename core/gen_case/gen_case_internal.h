#ifndef CORE_GEN_CASE_GEN_CASE_INTERNAL_H_
#define CORE_GEN_CASE_GEN_CASE_INTERNAL_H_
// Pieces shared by the recorder's source files; not for operators.
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "core/gen_case/gen_case.h"

namespace ovra_extra {
namespace gen_case {

// Guards every thread's mode stack and node list, and case-folder creation.
extern std::mutex stacks_mutex_;

namespace detail {

void logInfo(const std::string& text);
void logWarning(const std::string& text);
void logError(const std::string& text);

// Kernel thread id of the calling thread.
long currentTid();
// Wall-clock microseconds since the epoch (replaceable by tests).
uint64_t nowMicros();
// Time stamp for a case-file name: the clock, raised where needed so that no two
// names of this process share one microsecond.
uint64_t nameStamp();
// Element size of a data type; a failed query throws through ovraCheck.
size_t elementSize(ovraDataType_t dtype);

// Layout, data type, dims and strides of a descriptor; zeros where a query leaves nothing.
struct DescShape {
  ovraTensorLayout_t layout = OVRA_LAYOUT_NCHW;
  ovraDataType_t dtype = OVRA_DTYPE_INVALID;
  std::vector<int64_t> dims;
  std::vector<int64_t> strides;
};
DescShape readShape(ovraTensorStruct* desc);
// True when the strides are not the dense row-major ones.
bool isStrided(const DescShape& shape);

}  // namespace detail
}  // namespace gen_case
}  // namespace ovra_extra

#endif  // CORE_GEN_CASE_GEN_CASE_INTERNAL_H_
