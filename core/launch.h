#ifndef OVRA_EXTRA_CORE_LAUNCH_H_
#define OVRA_EXTRA_CORE_LAUNCH_H_
// The one way operators launch a kernel, after their launch policy has chosen
// the dimensions and the task type:
//
//   const ovra_extra::LaunchConfig cfg{k_dim, k_type, queue};
//   // checked: clears the last runtime error, pushes, calls the stub, peeks
//   CHECK_KERNEL_LAUNCH(cfg, "(QDXFoo<<<k_dim, k_type, queue>>>( out, n))", QDXFoo, out, n);
//   // unchecked: pushes and calls the stub (the runtime's error is not read)
//   OVRA_LAUNCH_KERNEL(cfg, "QDXFoo", QDXFoo, out, n);
//   // through a kernel table: a null slot is an Error and NOT_SUPPORTED
//   CHECK_KERNEL_LAUNCH(cfg, "(kTable[i]<<<k_dim, k_type, queue>>>( out, n))", kTable[i].stub, out, n);
//
// Both macros return from the calling function on failure; the recording
// bracket is RAII, so every return closes it. ovra_extra::launchKernel is the
// same as a function returning the status. Failures:
//   - runtime error after a checked launch: Error line "Check failed: Found "
//     + vuskGetErrorStr(code) + " after invoke kernel " + text,
//     OVRA_STATUS_EXECUTION_FAILED;
//   - the runtime refuses the configuration (__keshPushCallConfiguration
//     non-zero): the stub is not called, Error line, OVRA_STATUS_EXECUTION_FAILED
//     (never success with nothing launched);
//   - null stub (empty kernel-table slot): Error line, OVRA_STATUS_NOT_SUPPORTED.
// The text is the launch statement as the operator's definition spells it.
#include <utility>

#include "launch_stub.h"
#include "ovra.h"
#include "vusk.h"

namespace ovra_extra {

struct LaunchConfig {
  vuskDim3_t dim;
  vuskFunctionType_t type;
  vuskQueue_t queue;
};

enum class LaunchCheck { kUnchecked, kChecked };

namespace internal {
// Cold paths: one Error line each, and the status to return.
ovraStatus_t reportMissingKernel(const char* text);
ovraStatus_t reportRefusedConfiguration(int code, const char* text);
ovraStatus_t reportLaunchError(vuskError_t code, const char* text);
}  // namespace internal

template <typename... P, typename... A>
inline ovraStatus_t launchKernel(const LaunchConfig& cfg, LaunchCheck check, const char* text, void (*stub)(P...),
                                 A&&... args) {
  if (__builtin_expect(stub == nullptr, 0)) return internal::reportMissingKernel(text);
  if (check == LaunchCheck::kChecked) vuskGetLastError();  // an older error is not this launch's
  const int pushed = __keshPushCallConfiguration(cfg.dim, cfg.type, cfg.queue);
  if (__builtin_expect(pushed != 0, 0)) return internal::reportRefusedConfiguration(pushed, text);
  stub(std::forward<A>(args)...);
  if (check == LaunchCheck::kChecked) {
    const vuskError_t error = vuskPeekAtLastError();
    if (__builtin_expect(error != vuskSuccess, 0)) return internal::reportLaunchError(error, text);
  }
  return OVRA_STATUS_SUCCESS;
}

}  // namespace ovra_extra

#define OVRA_LAUNCH_KERNEL_IMPL_(check, cfg, text, ...)                                                 \
  do {                                                                                                 \
    const ovraStatus_t ovra_launch_status_ = ::ovra_extra::launchKernel((cfg), (check), (text), __VA_ARGS__); \
    if (__builtin_expect(ovra_launch_status_ != OVRA_STATUS_SUCCESS, 0)) return ovra_launch_status_;  \
  } while (0)

#define CHECK_KERNEL_LAUNCH(cfg, text, ...) \
  OVRA_LAUNCH_KERNEL_IMPL_(::ovra_extra::LaunchCheck::kChecked, cfg, text, __VA_ARGS__)
#define OVRA_LAUNCH_KERNEL(cfg, text, ...) \
  OVRA_LAUNCH_KERNEL_IMPL_(::ovra_extra::LaunchCheck::kUnchecked, cfg, text, __VA_ARGS__)

#endif  // OVRA_EXTRA_CORE_LAUNCH_H_
