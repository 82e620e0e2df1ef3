// Profiling gate: one-time attachment to the driver's profiling block, the
// hand-shake with a profiler, and the two registration exports.
#include "api/hook.h"

#include <dlfcn.h>

#include <cstdint>
#include <cstring>
#include <mutex>

#include "api/api_log.h"
#include "kelm.h"
#include "kelm_hooklib.h"

// Exported data symbols kept for profilers that look them up; nothing in the
// library reads or writes them.
extern "C" {
__attribute__((visibility("default"))) uint64_t cbid_map = 0;
__attribute__((visibility("default"))) int32_t once_flag = 0;
}

namespace ovra_extra {
namespace api {

HookState g_hook;

namespace {

constexpr const char* kDriverLibrary = "libkelm.so";
constexpr const char* kProfilerInitName = "trelkHooklibInitInternal";
constexpr int32_t kEntryVersion = 6;
constexpr uint8_t kMinLayoutVersion = 6;
// What attaching writes and the gate reads: the entry's bytes 0 to 19 and
// header bytes 0 to 15.
constexpr uint16_t kMinEntryForAttach = JX_HOOKLIB_ENTRY_API_MASKS;
constexpr uint16_t kMinHeaderForAttach = JX_HOOKLIB_HDR_IN_FLIGHT_LANES;
constexpr uint16_t kPrefixSize = sizeof(HookSharedBlock);

std::mutex g_init_mutex;

HookInitFunc findProfilerInit() noexcept {
  return reinterpret_cast<HookInitFunc>(dlsym(RTLD_DEFAULT, kProfilerInitName));
}

void profilerHandshake(HookInitFunc init) noexcept {
  g_hook.callbackRegistered.store(1);
  HookInitRecord record;
  std::memset(&record, 0, sizeof(record));
  record.version = g_hook.sharedHeader.load() != nullptr ? 6 : 3;
  record.domain = kHookDomain;
  try {
    init(&record);
  } catch (...) {
    // A profiler whose init throws answers nothing.
    std::memset(&record, 0, sizeof(record));
    logApiError("profiler init function failed with an exception; no callback registered");
  }
  g_hook.legacyCallback.store(record.callback);
  if (record.level <= 1) return;
  g_hook.hookLevel.store(record.level);
  g_hook.enableFlag.store(record.enable);
  if (record.level >= 4) g_hook.useLegacyCallback.store(0);
}

void initApiHook() noexcept {
  attachSharedBlock();
  // An explicit registration made before the first API call stands: the
  // one-time initialisation only adds the block attachment to it.
  if (g_hook.explicitRegistration.load() != 0) return;
  HookInitFunc init = findProfilerInit();
  if (init == nullptr) {
    g_hook.useLegacyCallback.store(0);
    return;
  }
  profilerHandshake(init);
}

}  // namespace

void attachSharedBlock() noexcept {
  void* driver = dlopen(kDriverLibrary, RTLD_NOW);  // kept open for the process's life
  if (driver == nullptr) return;
  auto get_export = reinterpret_cast<JXresult (*)(const char*, void**)>(dlsym(driver, "jxGetExportFunction"));
  if (get_export == nullptr) return;
  void* accessor = nullptr;
  get_export(JX_HOOKLIB_SHARED_DATA_EXPORT, &accessor);
  if (accessor == nullptr) return;
  void* block_address = nullptr;
  reinterpret_cast<JXhooklibGetSharedDataFn>(accessor)(&block_address);
  if (block_address == nullptr) return;

  auto* block = static_cast<unsigned char*>(block_address);
  HookSharedBlock prefix;
  std::memcpy(&prefix, block, sizeof(prefix));
  if (prefix.layout_version < kMinLayoutVersion) return;
  unsigned char* header = block + prefix.header_offset;
  // Write nothing into a block whose declared sizes cannot hold what the
  // library writes and reads, and never into an unaligned header (its
  // counters are updated atomically).
  if (prefix.header_offset < kPrefixSize || prefix.header_size < kMinHeaderForAttach ||
      prefix.entry_size < kMinEntryForAttach || reinterpret_cast<uintptr_t>(header) % 8 != 0) {
    logApiWarning("profiling block ignored: header offset, header size or entry size too small or misaligned");
    return;
  }
  unsigned char* entry = header + prefix.header_size + size_t{kHookDomain} * prefix.entry_size;

  const char* const* table = nullptr;
  uint64_t count = 0;
  trelkHooklibGetOVRA_EXTRANames(&table, &count);
  const uint16_t version = kEntryVersion;
  const uint8_t present = 1;
  std::memcpy(entry + JX_HOOKLIB_ENTRY_VERSION, &version, sizeof(version));
  std::memcpy(entry + JX_HOOKLIB_ENTRY_NAMES, &table, sizeof(table));
  std::memcpy(entry + JX_HOOKLIB_ENTRY_PRESENT, &present, sizeof(present));
  std::memcpy(entry + JX_HOOKLIB_ENTRY_NAME_COUNT, &count, sizeof(count));

  const bool subscriber_layout =
      prefix.header_size >= JX_HOOKLIB_HDR_FULL_SIZE && prefix.entry_size >= JX_HOOKLIB_ENTRY_FULL_SIZE;
  g_hook.subscriberLayout.store(subscriber_layout ? 1 : 0);
  g_hook.domainEntry.store(entry);
  g_hook.sharedBlock.store(block);
  g_hook.sharedHeader.store(header, std::memory_order_release);
}

bool initApiHookOnce() noexcept {
  // Set while this thread runs the initialisation, so that an API call made
  // from inside the profiler's init function does not wait for itself.
  static thread_local bool t_initialising = false;
  if (t_initialising) return false;
  std::lock_guard<std::mutex> lock(g_init_mutex);
  if (g_hook.hookInitialised.load(std::memory_order_acquire) != 0) return true;
  t_initialising = true;
  initApiHook();
  t_initialising = false;
  g_hook.hookInitialised.store(1, std::memory_order_release);
  return true;
}

int32_t getApiHookLevel() noexcept { return g_hook.hookLevel.load(std::memory_order_relaxed); }

bool isApiHookLevelBelow3() noexcept { return getApiHookLevel() < 3; }

}  // namespace api
}  // namespace ovra_extra

using ovra_extra::api::g_hook;

extern "C" int32_t trelk_hooklib_registerCallback_OVRA_EXTRA(ApiCallbackFunc callback) {
  g_hook.explicitRegistration.store(1);
  g_hook.callbackRegistered.store(1);
  g_hook.legacyCallback.store(callback);
  return 0;
}

extern "C" int32_t trelk_hooklib_registerCallback_v2_OVRA_EXTRA(HookInitFunc init) {
  g_hook.explicitRegistration.store(1);
  g_hook.callbackRegistered.store(1);
  ovra_extra::api::attachSharedBlock();
  if (init == nullptr) init = ovra_extra::api::findProfilerInit();
  if (init == nullptr) {
    g_hook.useLegacyCallback.store(0);
    return 0;
  }
  ovra_extra::api::profilerHandshake(init);
  return 0;
}
