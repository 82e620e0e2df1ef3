// A stand-in profiler for the entry-layer tests: exports the init function a
// profiler offers in the process, answers the hand-shake as configured and
// records what it was sent.
#include <atomic>
#include <cstring>

#include "ovra_extra/profiling.h"

namespace {

struct Answer {
  ApiCallbackFunc callback = nullptr;
  int32_t level = 0;
  int32_t* enable = nullptr;
};

Answer g_answer;
void (*g_during_init)() = nullptr;
std::atomic<int> g_init_calls{0};
HookInitRecord g_seen{};

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void fakeProfilerConfigure(ApiCallbackFunc callback, int32_t level,
                                                                  int32_t* enable) {
  g_answer.callback = callback;
  g_answer.level = level;
  g_answer.enable = enable;
}

// Runs inside the init function, before it answers.
__attribute__((visibility("default"))) void fakeProfilerDuringInit(void (*fn)()) { g_during_init = fn; }

__attribute__((visibility("default"))) int fakeProfilerInitCalls() { return g_init_calls.load(); }

__attribute__((visibility("default"))) void fakeProfilerLastRecord(HookInitRecord* out) {
  std::memcpy(out, &g_seen, sizeof(g_seen));
}

__attribute__((visibility("default"))) void trelkHooklibInitInternal(HookInitRecord* record) {
  g_init_calls.fetch_add(1);
  std::memcpy(&g_seen, record, sizeof(g_seen));
  if (g_during_init != nullptr) g_during_init();
  record->callback = g_answer.callback;
  record->level = g_answer.level;
  record->enable = g_answer.enable;
}

}  // extern "C"
