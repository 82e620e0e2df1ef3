// Error reports of the launch helper (core/launch.h).
#include "launch.h"

#include "logging.h"

namespace ovra_extra {
namespace internal {

// The stub is null, so nothing was pushed or invoked, and the result is NOT_SUPPORTED rather than
// an execution failure.
ovraStatus_t reportMissingKernel(const char* text) {
  LOG_ERROR << "Check failed: no kernel to launch for " << text;
  return OVRA_STATUS_NOT_SUPPORTED;
}

// The stub was never called; code is the non-zero value the configuration push returned.
ovraStatus_t reportRefusedConfiguration(int code, const char* text) {
  LOG_ERROR << "Check failed: launch configuration refused (code " << code << ") before invoke kernel " << text;
  return OVRA_STATUS_EXECUTION_FAILED;
}

// Reached only after a checked launch; code is the error that was peeked.
ovraStatus_t reportLaunchError(vuskError_t code, const char* text) {
  LOG_ERROR << "Check failed: Found " << vuskGetErrorStr(code) << " after invoke kernel " << text;
  return OVRA_STATUS_EXECUTION_FAILED;
}

}  // namespace internal
}  // namespace ovra_extra
