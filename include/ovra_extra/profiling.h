#ifndef OVRA_EXTRA_PROFILING_H_
#define OVRA_EXTRA_PROFILING_H_
// Profiling interface of libovra_extra: the call record every exported API
// function reports to an attached profiler, the hand-shake record, and the
// registration functions a profiler calls.
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// The library's domain in every report, hand-shake and profiling-block entry.
#define OVRA_EXTRA_HOOK_DOMAIN 5
// Rows of the API name table; a row number is the callback id of its API.
#define OVRA_EXTRA_API_NAME_COUNT 284

// One reported API call (72 bytes). The same record goes to the enter report
// (phase 0) and to the exit report (phase 1) of one call.
typedef struct ApiCallbackRecord {
  int32_t phase;                // 0 enter, 1 exit
  int32_t unused_;              // padding
  const char* api_name;         // the API's row string in the name table
  void* params;                 // the argument copy, an ovraXxx_params struct
  void* result;                 // null at enter; at exit the returned value (null for void APIs)
  uint64_t reserved;            // always 0
  uint64_t correlation_id;      // set by the subscriber road at enter
  uint64_t params_size;         // sizeof the argument copy
  uint64_t user_word;           // 0 before enter; a subscriber may keep a value here until exit
  uint64_t* user_word_address;  // set by the subscriber road at enter: &user_word
} ApiCallbackRecord;

typedef void (*ApiCallbackFunc)(int32_t domain, int32_t callback_id, ApiCallbackRecord* record);

// Hand-shake record (32 bytes) passed to the profiler's init function.
typedef struct HookInitRecord {
  int32_t version;           // 6 when the library is registered in a profiling block, else 3
  int32_t domain;            // 5
  ApiCallbackFunc callback;  // profiler: legacy callback or null
  int32_t level;             // profiler: 1 or less plain, 2-3 with enable word, 4+ profiling block
  int32_t unused_;           // padding
  int32_t* enable;           // profiler: address of its enable word, or null
} HookInitRecord;

typedef void (*HookInitFunc)(HookInitRecord* record);

// Sets the legacy callback (null accepted). Always returns 0.
int32_t trelk_hooklib_registerCallback_OVRA_EXTRA(ApiCallbackFunc callback);
// Attaches to the driver's profiling block and performs the hand-shake with
// init, or with "trelkHooklibInitInternal" found in the process when init is
// null. Always returns 0.
int32_t trelk_hooklib_registerCallback_v2_OVRA_EXTRA(HookInitFunc init);
// Gives the API name table (284 name addresses) and its length.
void trelkHooklibGetOVRA_EXTRANames(const char* const** table, uint64_t* count);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // OVRA_EXTRA_PROFILING_H_
