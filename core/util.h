#ifndef OVRA_EXTRA_CORE_UTIL_H_
#define OVRA_EXTRA_CORE_UTIL_H_
// Status texts, the check helper for calls whose failure an operator does
// not handle itself, and small arithmetic helpers.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "ovra.h"

namespace ovra_extra {

// "OVRA_STATUS_SUCCESS" ... "OVRA_STATUS_NUMERICAL_OVERFLOW"; any other value
// "OVRA_STATUS_UNKNOWN" (a negative one also logs an Error line).
const char* ovraGetErrorString(ovraStatus_t status);

// Thrown by ovraCheck. Carries the failed status so that the exception
// barrier at the exported functions can return it.
class StatusError : public std::runtime_error {
 public:
  StatusError(ovraStatus_t status, const std::string& message) : std::runtime_error(message), status_(status) {}
  ovraStatus_t status() const noexcept { return status_; }

 private:
  ovraStatus_t status_;
};

// On a status other than success: logs "\"<STATUS> in <expression>\"" as an
// Error line and throws StatusError with that text. file and line are unused.
void ovraCheck(ovraStatus_t status, const char* expression, const char* file, int line);

// 2^exponent in double for any 64-bit exponent (quantize positions are any
// int32, so their sums must not wrap); past +-2100 it is inf or 0 already.
inline double powerOfTwo(int64_t exponent) {
  return std::ldexp(1.0, static_cast<int>(std::max<int64_t>(-2100, std::min<int64_t>(2100, exponent))));
}

// The address `offset` bytes into a caller's workspace. Offsets follow the
// workspace_size the caller gives, which the host cannot hold to the block:
// formed as an address, a size past the block reaches the launch validation
// instead of overflowing a pointer.
inline void* workspaceSlice(void* workspace, uint64_t offset) {
  return reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(workspace) + offset);
}

}  // namespace ovra_extra

#endif  // OVRA_EXTRA_CORE_UTIL_H_
