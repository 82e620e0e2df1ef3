#ifndef OVRA_EXTRA_CORE_CHECK_H_
#define OVRA_EXTRA_CORE_CHECK_H_
// Check macros of every operator: one line per check. A check that holds
// costs one branch; the message is built only when it fails. Each failure
// logs one Error line and returns a status from the calling function.
//
//   OP_CHECK("[ovraFoo]", x > 0);
//       "[ovraFoo] check failed: x > 0. "                       BAD_PARAM
//   OP_CHECK_STATUS("[ovraFoo]", arch == 592, OVRA_STATUS_MISMATCH);
//   OP_CHECK_NOTE("ovraFoo", n < 4, "only small n");
//       "ovraFoo check failed: n < 4. \"only small n\""          BAD_PARAM
//   OP_CHECK_MSG(cond, status, "free " << text);                 any text
//   PLAIN_CHECK(p != NULL);  "Check failed: p != NULL. "         BAD_PARAM
//   OVRA_RETURN_IF_FAILED(checkShapes(...));   a helper's own failure status
//   RUNTIME_CALL_CHECK(vuskMemcpy(...));                         EXECUTION_FAILED
//   RUNTIME_CALL_CHECK_STATUS(vuskMalloc(...), OVRA_STATUS_ALLOC_FAILED);
//       "[kernels/x/x.cpp:42] VUSK error, code=N(text) \"vuskMemcpy(...)\" "
//
// The prefix is written as given: "[name]", "name", "[name]:" or "[name]: "
// give the four spellings the operators use. The expression is printed as
// written at the call site (macros such as NULL are not expanded).
#include "logging.h"
#include "ovra.h"
#include "vusk.h"

#define OVRA_LIKELY(x) __builtin_expect(!!(x), 1)
#define OVRA_UNLIKELY(x) __builtin_expect(!!(x), 0)

// Logs the streamed message as one Error line and returns status when cond is false.
#define OP_CHECK_MSG(cond, status, ...) \
  do {                                  \
    if (OVRA_UNLIKELY(!(cond))) {       \
      LOG_ERROR << __VA_ARGS__;         \
      return (status);                  \
    }                                   \
  } while (0)

#define OP_CHECK(prefix, cond) OP_CHECK_MSG(cond, OVRA_STATUS_BAD_PARAM, prefix << " check failed: " #cond ". ")
#define OP_CHECK_STATUS(prefix, cond, status) OP_CHECK_MSG(cond, status, prefix << " check failed: " #cond ". ")
#define OP_CHECK_NOTE(prefix, cond, note) \
  OP_CHECK_MSG(cond, OVRA_STATUS_BAD_PARAM, prefix << " check failed: " #cond ". \"" << note << "\"")
#define PLAIN_CHECK(cond) OP_CHECK_MSG(cond, OVRA_STATUS_BAD_PARAM, "Check failed: " #cond ". ")

// A helper that runs checks of its own: its failure ends the caller with the
// same status (the helper has already logged its line).
#define OVRA_RETURN_IF_FAILED(call)                                               \
  do {                                                                            \
    const ovraStatus_t ovra_return_status_ = (call);                              \
    if (OVRA_UNLIKELY(ovra_return_status_ != OVRA_STATUS_SUCCESS)) return ovra_return_status_; \
  } while (0)

// A runtime call on a host path: a non-zero result logs one Error line and
// returns the status (never ends the process).
#define OVRA_RUNTIME_CALL_CHECK_IMPL_(call, text, status)                                              \
  do {                                                                                                 \
    const vuskError_t ovra_runtime_rc_ = (call);                                                       \
    if (OVRA_UNLIKELY(ovra_runtime_rc_ != vuskSuccess)) {                                              \
      ::ovra_extra::internal::logRuntimeCallFailure(__FILE__, __LINE__, ovra_runtime_rc_,              \
                                                    vuskGetErrorStr(ovra_runtime_rc_), text);          \
      return (status);                                                                                 \
    }                                                                                                  \
  } while (0)
#define RUNTIME_CALL_CHECK(call) OVRA_RUNTIME_CALL_CHECK_IMPL_(call, #call, OVRA_STATUS_EXECUTION_FAILED)
#define RUNTIME_CALL_CHECK_STATUS(call, status) OVRA_RUNTIME_CALL_CHECK_IMPL_(call, #call, status)

namespace ovra_extra {
namespace internal {

// The Error line of a failed runtime call:
// "[<file>:<line>] VUSK error, code=<code>(<error_text>) \"<call_text>\" ".
void logRuntimeCallFailure(const char* file, int line, int code, const char* error_text, const char* call_text);

// A source path relative to the project root ("kernels/foo/foo.cpp"); other
// paths unchanged.
const char* sourcePath(const char* file);

}  // namespace internal
}  // namespace ovra_extra

#endif  // OVRA_EXTRA_CORE_CHECK_H_
