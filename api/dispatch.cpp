// Profiling dispatcher: delivers a call record to the legacy callback, to the
// profiling block's single callback, or to the block's subscribers.
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <string_view>
#include <unordered_map>

#include "api/api_log.h"
#include "api/hook.h"
#include "kelm_hooklib.h"

namespace ovra_extra {
namespace api {

namespace {

constexpr int kSubscriberSlots = 4;
constexpr uint16_t kSubscriberHeaderVersion = 6;

// Profiler's API index per row of the name table (-1: the profiler does not
// know the API). Built once, on the first dispatch on the subscriber road
// that finds the profiler's name list; never rebuilt.
std::atomic<const int32_t*> g_profiler_index_map{nullptr};
std::mutex g_profiler_index_map_mutex;

template <class T>
T loadUnaligned(const unsigned char* p) noexcept {
  T value;
  std::memcpy(&value, p, sizeof(value));
  return value;
}

uint64_t load64(const unsigned char* p) noexcept {
  return __atomic_load_n(reinterpret_cast<const uint64_t*>(p), __ATOMIC_RELAXED);
}

void invokeCallback(void* callback, int32_t domain, int32_t id, ApiCallbackRecord* record) noexcept {
  try {
    reinterpret_cast<ApiCallbackFunc>(callback)(domain, id, record);
  } catch (...) {
    // A profiler callback must not take the caller's API call down with it.
    logApiError("profiler callback failed with an exception");
  }
}

const int32_t* profilerIndexMap(const unsigned char* entry) noexcept {
  const int32_t* map = g_profiler_index_map.load(std::memory_order_acquire);
  if (map != nullptr) return map;
  std::lock_guard<std::mutex> lock(g_profiler_index_map_mutex);
  map = g_profiler_index_map.load(std::memory_order_relaxed);
  if (map != nullptr) return map;
  // Without its name list the profiler has no subscriber for any API yet;
  // the map is built once the list is there.
  const auto names = loadUnaligned<const char* const*>(entry + JX_HOOKLIB_ENTRY_PROFILER_NAMES);
  if (names == nullptr) return nullptr;
  try {
    std::unordered_map<std::string_view, int32_t> position;
    for (int32_t i = 0; names[i] != nullptr; ++i) position.emplace(names[i], i);  // first occurrence wins
    const char* const* table = nullptr;
    uint64_t count = 0;
    trelkHooklibGetOVRA_EXTRANames(&table, &count);
    auto* built = new int32_t[count];
    for (uint64_t row = 0; row < count; ++row) {
      const auto it = position.find(table[row]);
      built[row] = it == position.end() ? -1 : it->second;
    }
    g_profiler_index_map.store(built, std::memory_order_release);
    return built;
  } catch (const std::bad_alloc&) {
    logApiError("profiler index map: host allocation failed; this report is dropped");
    return nullptr;
  }
}

void dispatchSingle(unsigned char* header, int32_t domain, int32_t id, ApiCallbackRecord* record) noexcept {
  auto* in_flight = reinterpret_cast<uint32_t*>(header + JX_HOOKLIB_HDR_SINGLE_IN_FLIGHT);
  __atomic_fetch_add(in_flight, 1u, __ATOMIC_SEQ_CST);
  void* callback = headerSingleCallback(header);
  if (callback != nullptr) invokeCallback(callback, domain, id, record);
  __atomic_fetch_sub(in_flight, 1u, __ATOMIC_SEQ_CST);
}

void dispatchSubscribers(unsigned char* header, int32_t domain, int32_t id, ApiCallbackRecord* record) noexcept {
  if (domain != kHookDomain || id < 0 || id >= OVRA_EXTRA_API_NAME_COUNT) return;
  const unsigned char* entry = g_hook.domainEntry.load(std::memory_order_relaxed);
  const int32_t* index_map = profilerIndexMap(entry);
  if (index_map == nullptr) return;
  const int32_t p = index_map[id];
  if (p == -1) return;
  const auto masks = loadUnaligned<const uint8_t*>(entry + JX_HOOKLIB_ENTRY_API_MASKS);
  if (masks == nullptr) return;  // no subscriber for any API
  const uint8_t mask = __atomic_load_n(masks + p, __ATOMIC_RELAXED);
  const uint64_t lanes = load64(header + JX_HOOKLIB_HDR_ENABLE_LANES);
  if (mask == 0 || lanes == 0) return;

  auto* in_flight = reinterpret_cast<uint64_t*>(header + JX_HOOKLIB_HDR_IN_FLIGHT_LANES);
  __atomic_fetch_add(in_flight, lanes, __ATOMIC_SEQ_CST);
  const uint64_t enabled = load64(header + JX_HOOKLIB_HDR_ENABLE_LANES);
  if (enabled != 0) {
    const bool enter = record->phase == 0;
    if (enter) {
      auto* counter = reinterpret_cast<uint64_t*>(header + JX_HOOKLIB_HDR_CORRELATION);
      record->correlation_id = __atomic_fetch_add(counter, uint64_t{1}, __ATOMIC_SEQ_CST) + 1;
      record->user_word_address = &record->user_word;
    }
    for (int i = 0; i < kSubscriberSlots; ++i) {
      const int slot = enter ? i : kSubscriberSlots - 1 - i;
      if (((enabled >> (16 * slot)) & 1u) == 0 || ((mask >> slot) & 1u) == 0) continue;
      void* callback = __atomic_load_n(reinterpret_cast<void* const*>(header + JX_HOOKLIB_HDR_SUBSCRIBERS + 8 * slot),
                                       __ATOMIC_RELAXED);
      if (callback != nullptr) invokeCallback(callback, domain, p, record);
    }
  }
  __atomic_fetch_sub(in_flight, lanes, __ATOMIC_SEQ_CST);
}

}  // namespace

void dispatchApiCallback(int32_t domain, int32_t id, ApiCallbackRecord* record) noexcept {
  if (g_hook.hookInitialised.load(std::memory_order_acquire) == 0 && !initApiHookOnce()) return;

  if (g_hook.useLegacyCallback.load(std::memory_order_relaxed) != 0) {
    ApiCallbackFunc callback = g_hook.legacyCallback.load(std::memory_order_relaxed);
    if (g_hook.callbackRegistered.load(std::memory_order_relaxed) == 0 || callback == nullptr) return;
    const int32_t* enable = g_hook.enableFlag.load(std::memory_order_relaxed);
    if (enable != nullptr && __atomic_load_n(enable, __ATOMIC_RELAXED) == 0) return;
    invokeCallback(reinterpret_cast<void*>(callback), domain, id, record);
    return;
  }

  unsigned char* header = g_hook.sharedHeader.load(std::memory_order_acquire);
  if (header == nullptr || headerSingleCallback(header) == nullptr) return;
  const uint16_t version = __atomic_load_n(reinterpret_cast<const uint16_t*>(header), __ATOMIC_RELAXED);
  // The subscriber road reads the whole header and entry; a block that
  // declares them smaller keeps to the single callback.
  if (version >= kSubscriberHeaderVersion && g_hook.subscriberLayout.load(std::memory_order_relaxed) != 0) {
    dispatchSubscribers(header, domain, id, record);
  } else {
    dispatchSingle(header, domain, id, record);
  }
}

}  // namespace api
}  // namespace ovra_extra
