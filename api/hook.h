#ifndef OVRA_EXTRA_API_HOOK_H_
#define OVRA_EXTRA_API_HOOK_H_
// Profiling gate and dispatcher (internal). Every exported wrapper asks
// isApiHookActive() first; only when it answers non-zero does it build a call
// record and report through dispatchApiCallback().
#include <atomic>
#include <cstdint>

#include "ovra_extra/profiling.h"

#define OVRA_API_HIDDEN __attribute__((visibility("hidden")))
#define OVRA_API_LIKELY(x) __builtin_expect(!!(x), 1)
#define OVRA_API_UNLIKELY(x) __builtin_expect(!!(x), 0)

namespace ovra_extra {
namespace api {

constexpr int32_t kHookDomain = OVRA_EXTRA_HOOK_DOMAIN;

// Process-wide hook state. Every word is an atomic read and written whole, so
// the gate and the dispatcher read it without a lock.
struct HookState {
  std::atomic<int32_t> hookInitialised{0};
  std::atomic<int32_t> useLegacyCallback{1};   // only ever cleared
  std::atomic<int32_t> callbackRegistered{0};  // never cleared
  std::atomic<int32_t> explicitRegistration{0};
  std::atomic<ApiCallbackFunc> legacyCallback{nullptr};
  std::atomic<int32_t> hookLevel{0};
  std::atomic<int32_t*> enableFlag{nullptr};
  std::atomic<unsigned char*> sharedBlock{nullptr};
  std::atomic<unsigned char*> domainEntry{nullptr};
  // Whether the attached block's header and entry are large enough for the
  // subscriber road (full 72-byte header, full 36-byte entry).
  std::atomic<int32_t> subscriberLayout{0};
  // Published last: non-null means a block is attached.
  std::atomic<unsigned char*> sharedHeader{nullptr};
};

extern OVRA_API_HIDDEN HookState g_hook;

// Runs the one-time initialisation. Returns false only on the thread that is
// running it (a profiler init function that calls back into the API): that
// call is not reported, instead of waiting for itself.
OVRA_API_HIDDEN bool initApiHookOnce() noexcept;

// Shared-block protocol: the header's single-callback word.
inline void* headerSingleCallback(const unsigned char* header) noexcept {
  return __atomic_load_n(reinterpret_cast<void* const*>(header + 8), __ATOMIC_RELAXED);
}

// The gate's answer after initialisation; reads at most six words.
inline int32_t hookAnswer() noexcept {
  if (g_hook.useLegacyCallback.load(std::memory_order_relaxed) != 0) {
    if (g_hook.callbackRegistered.load(std::memory_order_relaxed) == 0 ||
        g_hook.legacyCallback.load(std::memory_order_relaxed) == nullptr) {
      return 0;
    }
    const int32_t* enable = g_hook.enableFlag.load(std::memory_order_relaxed);
    return enable == nullptr ? 1 : __atomic_load_n(enable, __ATOMIC_RELAXED);
  }
  const unsigned char* header = g_hook.sharedHeader.load(std::memory_order_acquire);
  if (header == nullptr) return 0;
  return headerSingleCallback(header) != nullptr ? 1 : 0;
}

// The gate: non-zero when this call is to be reported.
inline int32_t isApiHookActive() noexcept {
  if (OVRA_API_UNLIKELY(g_hook.hookInitialised.load(std::memory_order_acquire) == 0)) {
    if (!initApiHookOnce()) return 0;
  }
  return hookAnswer();
}

// Delivers one report (enter or exit) by the protocol in force.
OVRA_API_HIDDEN void dispatchApiCallback(int32_t domain, int32_t callback_id, ApiCallbackRecord* record) noexcept;

// Attaches to the driver's profiling block (registers the name table in it).
OVRA_API_HIDDEN void attachSharedBlock() noexcept;

// The handshake level and whether it is below 3 (kept for profilers' sake).
OVRA_API_HIDDEN int32_t getApiHookLevel() noexcept;
OVRA_API_HIDDEN bool isApiHookLevelBelow3() noexcept;

// The row string of the API name table at runtime (the table's own address).
OVRA_API_HIDDEN const char* apiNameOf(int32_t row) noexcept;

}  // namespace api
}  // namespace ovra_extra

#endif  // OVRA_EXTRA_API_HOOK_H_
