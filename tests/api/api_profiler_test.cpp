// Profiler scenarios. Each case runs in a fresh child process, so each one
// meets the library's one-time hook initialisation afresh: a case sets up the
// driver's profiling block and, where it needs one, loads the stand-in
// profiler before its first API call.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/api_impl.h"
#include "core/logging.h"
#include "kelm_hooklib.h"
#include "ovra_extra.h"
#include "support/child_process.h"

namespace {

constexpr int32_t kDomain = 5;
constexpr int32_t kIdSupportDevice = 183;
constexpr int32_t kIdGenCaseMode = 193;
constexpr int32_t kIdLibVersion = 226;
constexpr int32_t kIdSupportCluster = 237;

// ---- what the callbacks saw -------------------------------------------------

struct Report {
  int slot;  // -1 legacy or single callback, else subscriber slot
  int32_t domain;
  int32_t id;
  int32_t phase;
  const char* api_name;
  std::vector<unsigned char> params;
  uint64_t params_size;
  bool has_result;
  uint64_t correlation_id;
  bool user_word_address_ok;
  uint64_t user_word;
  uint32_t single_in_flight;  // header counters while the callback ran
  uint64_t lanes_in_flight;
};

std::mutex g_mutex;
std::vector<Report> g_reports;

// Optional actions of a callback.
std::atomic<int32_t*> g_disable_on_enter{nullptr};  // write 0 here during an enter report
std::atomic<int> g_result_override{-1};             // write this through the result at exit
std::atomic<bool> g_scribble_params{false};         // overwrite the argument copy at enter
std::atomic<uint64_t> g_user_word_to_store{0};      // stored in the user word at enter

unsigned char* block() { return static_cast<unsigned char*>(jxEmuHooklibBlock()); }
HookSharedBlock prefix() {
  HookSharedBlock p;
  std::memcpy(&p, block(), sizeof(p));
  return p;
}
HookSharedHeader* header() { return reinterpret_cast<HookSharedHeader*>(block() + prefix().header_offset); }
unsigned char* entry(int domain) {
  const HookSharedBlock p = prefix();
  return block() + p.header_offset + p.header_size + size_t(domain) * p.entry_size;
}

void record(int slot, int32_t domain, int32_t id, ApiCallbackRecord* r) {
  Report rep;
  rep.slot = slot;
  rep.domain = domain;
  rep.id = id;
  rep.phase = r->phase;
  rep.api_name = r->api_name;
  rep.params.assign(static_cast<unsigned char*>(r->params), static_cast<unsigned char*>(r->params) + r->params_size);
  rep.params_size = r->params_size;
  rep.has_result = r->result != nullptr;
  rep.correlation_id = r->correlation_id;
  rep.user_word_address_ok = r->user_word_address == &r->user_word;
  rep.user_word = r->user_word;
  rep.single_in_flight = __atomic_load_n(&header()->single_in_flight, __ATOMIC_SEQ_CST);
  rep.lanes_in_flight = __atomic_load_n(&header()->in_flight_lanes, __ATOMIC_SEQ_CST);
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_reports.push_back(rep);
  }
  if (r->phase == 0) {
    if (int32_t* w = g_disable_on_enter.load()) *w = 0;
    if (g_scribble_params.load()) std::memset(r->params, 0x5a, r->params_size);
    if (const uint64_t v = g_user_word_to_store.load()) r->user_word = v;
  } else if (r->phase == 1 && r->result != nullptr && g_result_override.load() >= 0) {
    if (std::strcmp(r->api_name, "ovraextraGetSupportCluster") == 0) {
      *static_cast<bool*>(r->result) = g_result_override.load() != 0;
    } else {
      *static_cast<int32_t*>(r->result) = g_result_override.load();
    }
  }
}

void legacyCallback(int32_t d, int32_t id, ApiCallbackRecord* r) { record(-1, d, id, r); }
void otherLegacyCallback(int32_t d, int32_t id, ApiCallbackRecord* r) { record(-2, d, id, r); }
void slot0(int32_t d, int32_t id, ApiCallbackRecord* r) { record(0, d, id, r); }
void slot1(int32_t d, int32_t id, ApiCallbackRecord* r) { record(1, d, id, r); }
void slot2(int32_t d, int32_t id, ApiCallbackRecord* r) { record(2, d, id, r); }
void slot3(int32_t d, int32_t id, ApiCallbackRecord* r) { record(3, d, id, r); }

std::vector<Report> reports() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_reports;
}
void clearReports() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_reports.clear();
}

// ---- the stand-in profiler ---------------------------------------------------

struct FakeProfiler {
  void (*configure)(ApiCallbackFunc, int32_t, int32_t*) = nullptr;
  void (*during_init)(void (*)()) = nullptr;
  int (*init_calls)() = nullptr;
  void (*last_record)(HookInitRecord*) = nullptr;
  HookInitFunc init = nullptr;

  HookInitRecord lastRecord() const {
    HookInitRecord r;
    last_record(&r);
    return r;
  }
};

// Loads the profiler so that its init function is found by name in the process.
FakeProfiler loadProfiler(ApiCallbackFunc callback, int32_t level, int32_t* enable) {
  void* so = dlopen(OVRA_FAKE_PROFILER_PATH, RTLD_NOW | RTLD_GLOBAL);
  EXPECT_NE(so, nullptr) << dlerror();
  FakeProfiler p;
  p.configure = reinterpret_cast<decltype(p.configure)>(dlsym(so, "fakeProfilerConfigure"));
  p.during_init = reinterpret_cast<decltype(p.during_init)>(dlsym(so, "fakeProfilerDuringInit"));
  p.init_calls = reinterpret_cast<decltype(p.init_calls)>(dlsym(so, "fakeProfilerInitCalls"));
  p.last_record = reinterpret_cast<decltype(p.last_record)>(dlsym(so, "fakeProfilerLastRecord"));
  p.init = reinterpret_cast<HookInitFunc>(dlsym(so, "trelkHooklibInitInternal"));
  p.configure(callback, level, enable);
  return p;
}

// ---- API calls used by the scenarios -----------------------------------------

ovraStatus_t supportDevice(int op, int* masks, int length) { return ovraextraGetSupportDevice(op, masks, length); }
bool supportCluster(int op, int device, int clusters) { return ovraextraGetSupportCluster(op, device, clusters, 0); }
void libVersion() {
  int major = 0, minor = 0, patch = 0;
  ovraExtraGetLibVersion(&major, &minor, &patch);
  EXPECT_EQ(major * 10000 + minor * 100 + patch, 10601);
}

struct SupportDeviceParams {  // expected argument copy of ovraextraGetSupportDevice
  int32_t op;
  int32_t pad;
  int* masks;
  int32_t length;
  int32_t pad2;
};

// What a shared-block profiler writes: the header's single callback, and the
// mask array and name list of the library's entry.
void setSingleCallback(ApiCallbackFunc cb) {
  __atomic_store_n(&header()->single_callback, reinterpret_cast<void*>(cb), __ATOMIC_SEQ_CST);
}

void setEntryPointers(const uint8_t* masks, const char* const* names) {
  std::memcpy(entry(kDomain) + JX_HOOKLIB_ENTRY_API_MASKS, &masks, sizeof(masks));
  std::memcpy(entry(kDomain) + JX_HOOKLIB_ENTRY_PROFILER_NAMES, &names, sizeof(names));
}

// Every scenario runs in a fresh process of its own.
class ApiProfiling : public testing::Test {};
using ApiProfilingChild = ovra_test::ChildOnly<ApiProfiling>;

// ---- no profiler -------------------------------------------------------------

FRESH_PROCESS_TEST_F(ApiProfiling, NoProfilerCallsGoStraightAndTheTableIsRegistered) {
  int masks[12] = {};
  EXPECT_EQ(supportDevice(18, masks, 12), OVRA_STATUS_SUCCESS);
  const int want[12] = {0, 0, 0, 0, 7, 7, 7, 7, 0, 0, 39, 39};
  for (int i = 0; i < 12; ++i) EXPECT_EQ(masks[i], want[i]) << i;
  EXPECT_EQ(supportDevice(21, masks, 12), OVRA_STATUS_BAD_PARAM);
  EXPECT_TRUE(supportCluster(4, 5, 16));
  EXPECT_FALSE(supportCluster(4, 5, 12));
  libVersion();

  // The first call registered the name table in the driver's block.
  const unsigned char* e = entry(kDomain);
  uint16_t version;
  std::memcpy(&version, e, 2);
  const char* const* names;
  std::memcpy(&names, e + JX_HOOKLIB_ENTRY_NAMES, sizeof(names));
  uint64_t count;
  std::memcpy(&count, e + JX_HOOKLIB_ENTRY_NAME_COUNT, sizeof(count));
  const char* const* table;
  uint64_t table_count;
  trelkHooklibGetOVRA_EXTRANames(&table, &table_count);
  EXPECT_EQ(version, 6);
  EXPECT_EQ(e[2], 1);
  EXPECT_EQ(names, table);
  EXPECT_EQ(count, 284u);

  // A profiler that fills the single callback later is served from then on.
  setSingleCallback(legacyCallback);
  libVersion();
  ASSERT_EQ(reports().size(), 2u);
  EXPECT_EQ(reports()[0].id, kIdLibVersion);
}

FRESH_PROCESS_TEST_F(ApiProfiling, NoDriverBlockAndNoProfiler) {
  jxEmuHooklibSetOffered(0, 1);
  libVersion();
  EXPECT_TRUE(supportCluster(16, 10, 1));
  const unsigned char* e = entry(kDomain);
  for (int i = 0; i < JX_HOOKLIB_ENTRY_FULL_SIZE; ++i) EXPECT_EQ(e[i], 0) << i;
  // Even a single callback in the block is not seen: nothing is attached.
  setSingleCallback(legacyCallback);
  libVersion();
  EXPECT_TRUE(reports().empty());
}

// ---- legacy protocol -----------------------------------------------------------

FRESH_PROCESS_TEST_F(ApiProfiling, LegacyLevel1ReportsEveryCall) {
  FakeProfiler profiler = loadProfiler(legacyCallback, 1, nullptr);
  int masks[12] = {};
  EXPECT_EQ(supportDevice(18, masks, 12), OVRA_STATUS_SUCCESS);
  EXPECT_EQ(masks[10], 39);
  EXPECT_EQ(profiler.init_calls(), 1);
  const HookInitRecord seen = profiler.lastRecord();
  EXPECT_EQ(seen.version, 6);  // the library registered in the block first
  EXPECT_EQ(seen.domain, 5);

  const char* const* table;
  uint64_t count;
  trelkHooklibGetOVRA_EXTRANames(&table, &count);
  const std::vector<Report> r = reports();
  ASSERT_EQ(r.size(), 2u);
  for (int phase = 0; phase < 2; ++phase) {
    SCOPED_TRACE(phase);
    EXPECT_EQ(r[phase].slot, -1);
    EXPECT_EQ(r[phase].domain, kDomain);
    EXPECT_EQ(r[phase].id, kIdSupportDevice);
    EXPECT_EQ(r[phase].phase, phase);
    EXPECT_EQ(r[phase].api_name, table[kIdSupportDevice]);  // the table's own string
    EXPECT_EQ(r[phase].params_size, 24u);
    EXPECT_EQ(r[phase].correlation_id, 0u);
    ASSERT_EQ(r[phase].params.size(), sizeof(SupportDeviceParams));
    SupportDeviceParams copy;
    std::memcpy(&copy, r[phase].params.data(), sizeof(copy));
    EXPECT_EQ(copy.op, 18);
    EXPECT_EQ(copy.pad, 0);  // padding cleared
    EXPECT_EQ(copy.masks, masks);
    EXPECT_EQ(copy.length, 12);
    EXPECT_EQ(copy.pad2, 0);
  }
  EXPECT_FALSE(r[0].has_result);
  EXPECT_TRUE(r[1].has_result);

  // Void and bool APIs: null result at both reports for void ones.
  clearReports();
  libVersion();
  EXPECT_TRUE(supportCluster(4, 5, 16));
  ovraExtraSetGenCaseMode(0);
  const std::vector<Report> r2 = reports();
  ASSERT_EQ(r2.size(), 6u);
  struct Expect {
    int32_t id;
    uint64_t params_size;
    bool exit_result;
  };
  const Expect expect[3] = {{kIdLibVersion, 24, false}, {kIdSupportCluster, 16, true}, {kIdGenCaseMode, 4, false}};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(expect[i].id);
    EXPECT_EQ(r2[2 * i].id, expect[i].id);
    EXPECT_EQ(r2[2 * i + 1].id, expect[i].id);
    EXPECT_EQ(r2[2 * i].params_size, expect[i].params_size);
    EXPECT_FALSE(r2[2 * i].has_result);
    EXPECT_EQ(r2[2 * i + 1].has_result, expect[i].exit_result);
  }

  // A direct call of the implementation is never reported.
  clearReports();
  EXPECT_EQ(trelk__ovraextraGetSupportDevice(18, masks, 12), OVRA_STATUS_SUCCESS);
  EXPECT_TRUE(reports().empty());

  // A null legacy callback registered afterwards silences the gate.
  EXPECT_EQ(trelk_hooklib_registerCallback_OVRA_EXTRA(nullptr), 0);
  libVersion();
  EXPECT_TRUE(reports().empty());
}

FRESH_PROCESS_TEST_F(ApiProfiling, LegacyLevel3FollowsTheEnableWord) {
  static int32_t enable = 0;
  FakeProfiler profiler = loadProfiler(legacyCallback, 3, &enable);
  libVersion();
  EXPECT_TRUE(reports().empty());
  enable = 1;  // no further registration needed
  libVersion();
  EXPECT_EQ(reports().size(), 2u);

  // The enable word drops to 0 between enter and exit: the exit is not delivered.
  clearReports();
  g_disable_on_enter = &enable;
  libVersion();
  g_disable_on_enter = nullptr;
  const std::vector<Report> r = reports();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].phase, 0);
  EXPECT_EQ(profiler.init_calls(), 1);
}

FRESH_PROCESS_TEST_F(ApiProfiling, LegacyLevel2WithoutEnableWordAndOldBlockLayout) {
  ASSERT_EQ(jxEmuHooklibReset(8, 72, 36, 5), 0);  // layout version 5: not attached
  FakeProfiler profiler = loadProfiler(legacyCallback, 2, nullptr);
  libVersion();
  EXPECT_EQ(profiler.lastRecord().version, 3);
  EXPECT_EQ(reports().size(), 2u);
  // Nothing was written into the block beyond its prefix.
  for (size_t i = sizeof(HookSharedBlock); i < 1024; ++i) ASSERT_EQ(block()[i], 0) << i;
}

// ---- shared-block protocol, single callback -----------------------------------

FRESH_PROCESS_TEST_F(ApiProfiling, Level4SingleCallbackRoad) {
  FakeProfiler profiler = loadProfiler(otherLegacyCallback, 4, nullptr);
  header()->version = 5;  // old header: single callback only
  libVersion();
  EXPECT_TRUE(reports().empty());  // the handshake's callback is not used
  setSingleCallback(legacyCallback);
  int masks[12];
  EXPECT_EQ(supportDevice(0, masks, 12), OVRA_STATUS_SUCCESS);
  const std::vector<Report> r = reports();
  ASSERT_EQ(r.size(), 2u);
  for (const Report& rep : r) {
    EXPECT_EQ(rep.slot, -1);
    EXPECT_EQ(rep.id, kIdSupportDevice);  // the library's own id
    EXPECT_EQ(rep.correlation_id, 0u);
    EXPECT_FALSE(rep.user_word_address_ok);
    EXPECT_EQ(rep.single_in_flight, 1u);
  }
  EXPECT_EQ(header()->single_in_flight, 0u);

  // A later handshake at level 2 keeps the shared-block protocol.
  profiler.configure(otherLegacyCallback, 2, nullptr);
  EXPECT_EQ(trelk_hooklib_registerCallback_v2_OVRA_EXTRA(profiler.init), 0);
  clearReports();
  libVersion();
  ASSERT_EQ(reports().size(), 2u);
  EXPECT_EQ(reports()[0].slot, -1);
  setSingleCallback(nullptr);
  libVersion();
  EXPECT_EQ(reports().size(), 2u);
}

// Header version 6 with a header of exactly 40 bytes, or of 56 bytes (too
// small for the subscriber words): the single callback serves, and nothing
// beyond the header's first 16 bytes is touched.
void smallHeaderUsesTheSingleCallback(uint16_t header_size) {
  ASSERT_EQ(jxEmuHooklibReset(8, header_size, 36, 6), 0);
  loadProfiler(nullptr, 4, nullptr);
  header()->version = 6;
  setSingleCallback(legacyCallback);
  unsigned char* beyond = block() + 8 + 16;
  std::memset(beyond, 0x11, header_size - 16);  // whatever the owner keeps there
  libVersion();
  const std::vector<Report> r = reports();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].id, kIdLibVersion);
  EXPECT_EQ(r[0].single_in_flight, 1u);
  EXPECT_EQ(r[0].correlation_id, 0u);
  EXPECT_FALSE(r[0].user_word_address_ok);
  for (int i = 0; i < header_size - 16; ++i) EXPECT_EQ(beyond[i], 0x11) << i;
}

FRESH_PROCESS_TEST_F(ApiProfiling, SmallHeaderOf40BytesUsesTheSingleCallback) {
  smallHeaderUsesTheSingleCallback(40);
}
FRESH_PROCESS_TEST_F(ApiProfiling, SmallHeaderOf56BytesUsesTheSingleCallback) {
  smallHeaderUsesTheSingleCallback(56);
}

// ---- shared-block protocol, subscribers ---------------------------------------

struct SubscriberBlock {
  // Profiler's own API list: lib version at 3 and again at 9 (first wins),
  // support cluster at 1; support device is absent.
  const char* names[12] = {"x", "ovraextraGetSupportCluster",
                           "y", "ovraExtraGetLibVersion",
                           "z", "w",
                           "v", "u",
                           "t", "ovraExtraGetLibVersion",
                           "s", nullptr};
  uint8_t masks[12] = {0, 0xf, 0, 0x5, 0, 0, 0, 0, 0, 0, 0, 0};

  void install() {
    loadProfiler(nullptr, 4, nullptr);
    header()->version = 6;
    setSingleCallback(legacyCallback);  // non-zero: the gate answers
    header()->subscribers[0] = reinterpret_cast<void*>(&slot0);
    header()->subscribers[1] = reinterpret_cast<void*>(&slot1);
    header()->subscribers[2] = reinterpret_cast<void*>(&slot2);
    header()->subscribers[3] = reinterpret_cast<void*>(&slot3);         // lane and masks leave it out
    header()->enable_lanes = (uint64_t{1} << 0) | (uint64_t{1} << 32);  // slots 0 and 2
  }
};

FRESH_PROCESS_TEST_F(ApiProfiling, SubscribersLanesMasksAndCorrelation) {
  SubscriberBlock sb;
  sb.install();
  libVersion();  // attaches; entry pointers are set after the first call
  clearReports();
  setEntryPointers(sb.masks, sb.names);
  header()->correlation = 41;

  libVersion();
  std::vector<Report> r = reports();
  ASSERT_EQ(r.size(), 4u);
  const int order[4] = {0, 2, 2, 0};
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(r[i].slot, order[i]);
    EXPECT_EQ(r[i].phase, i < 2 ? 0 : 1);
    EXPECT_EQ(r[i].domain, kDomain);
    EXPECT_EQ(r[i].id, 3);  // the profiler's index, first occurrence
    EXPECT_EQ(r[i].correlation_id, 42u);
    EXPECT_TRUE(r[i].user_word_address_ok);
    EXPECT_EQ(r[i].lanes_in_flight, (uint64_t{1} << 0) | (uint64_t{1} << 32));
  }
  EXPECT_EQ(header()->correlation, 42u);
  EXPECT_EQ(header()->in_flight_lanes, 0u);

  // Mask 0xf, slot 1 callback present but its lane disabled; slot 3 has none.
  clearReports();
  EXPECT_TRUE(supportCluster(4, 5, 16));
  r = reports();
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0].id, 1);
  EXPECT_EQ(r[0].correlation_id, 43u);

  // An API the profiler does not list: no delivery, no id used.
  clearReports();
  int masks[12];
  EXPECT_EQ(supportDevice(0, masks, 12), OVRA_STATUS_SUCCESS);
  EXPECT_TRUE(reports().empty());
  EXPECT_EQ(header()->correlation, 43u);

  // Mask 0, then lanes 0: nothing counted, no id used.
  sb.masks[3] = 0;
  libVersion();
  sb.masks[3] = 0x5;
  header()->enable_lanes = 0;
  libVersion();
  EXPECT_TRUE(reports().empty());
  EXPECT_EQ(header()->correlation, 43u);
  EXPECT_EQ(header()->in_flight_lanes, 0u);
}

FRESH_PROCESS_TEST_F(ApiProfiling, SubscriberUserWordAndRowsOfMultipleThreads) {
  SubscriberBlock sb;
  sb.install();
  libVersion();
  setEntryPointers(sb.masks, sb.names);
  clearReports();
  g_user_word_to_store = 0xfeedu;
  libVersion();
  g_user_word_to_store = 0;
  std::vector<Report> r = reports();
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0].user_word, 0u);  // slot 0 sees it fresh at enter, then stores
  EXPECT_EQ(r[2].user_word, 0xfeedu);
  EXPECT_EQ(r[3].user_word, 0xfeedu);

  // Concurrent enter calls get distinct ids, and every lane returns to zero.
  clearReports();
  const uint64_t before = header()->correlation;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 50; ++i) libVersion();
    });
  }
  for (auto& t : threads) t.join();
  r = reports();
  ASSERT_EQ(r.size(), 8u * 50u * 4u);
  std::vector<uint64_t> ids;
  for (const Report& rep : r) {
    if (rep.phase == 0 && rep.slot == 0) ids.push_back(rep.correlation_id);
  }
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(std::unique(ids.begin(), ids.end()), ids.end());
  EXPECT_EQ(header()->correlation, before + 400);
  EXPECT_EQ(header()->in_flight_lanes, 0u);
}

// A profiler that enables a lane before filling its name list and masks: no
// subscriber is served and nothing crashes; once they are there, it works.
FRESH_PROCESS_TEST_F(ApiProfiling, SubscribersWithoutNameListOrMasks) {
  SubscriberBlock sb;
  sb.install();
  libVersion();
  setEntryPointers(nullptr, nullptr);
  libVersion();
  setEntryPointers(sb.masks, nullptr);
  libVersion();
  setEntryPointers(nullptr, sb.names);
  libVersion();  // builds the index map, then finds no masks
  EXPECT_TRUE(reports().empty());
  EXPECT_EQ(header()->correlation, 0u);
  EXPECT_EQ(header()->in_flight_lanes, 0u);
  setEntryPointers(sb.masks, sb.names);
  libVersion();
  EXPECT_EQ(reports().size(), 4u);
}

// ---- block geometry ------------------------------------------------------------

FRESH_PROCESS_TEST_F(ApiProfiling, EntryWrittenWhereTheGeometrySays) {
  ASSERT_EQ(jxEmuHooklibReset(16, 72, 40, 6), 0);
  std::vector<unsigned char> before(block(), block() + jxEmuHooklibCapacity());
  libVersion();
  std::vector<unsigned char> after(block(), block() + jxEmuHooklibCapacity());
  for (size_t i = 0; i < before.size(); ++i) {
    const bool written = (i >= 288 && i <= 290) || (i >= 292 && i <= 307);
    if (!written) {
      EXPECT_EQ(after[i], before[i]) << "byte " << i;
    }
  }
  uint16_t version;
  std::memcpy(&version, &after[288], 2);
  EXPECT_EQ(version, 6);
  EXPECT_EQ(after[290], 1);
}

FRESH_PROCESS_TEST_F(ApiProfiling, TooSmallBlockIsLeftAlone) {
  struct Geometry {
    uint16_t header_offset, header_size, entry_size;
  };
  for (const Geometry g : {Geometry{8, 72, 16}, Geometry{8, 8, 36}, Geometry{4, 72, 36}, Geometry{12, 72, 36}}) {
    SCOPED_TRACE(testing::Message() << g.header_offset << "/" << g.header_size << "/" << g.entry_size);
    ASSERT_EQ(jxEmuHooklibReset(g.header_offset, g.header_size, g.entry_size, 6), 0);
    std::vector<unsigned char> before(block(), block() + jxEmuHooklibCapacity());
    quill_extra::ScopedLogCapture log;
    EXPECT_EQ(trelk_hooklib_registerCallback_v2_OVRA_EXTRA(nullptr), 0);
    EXPECT_NE(log.text().find("[Warning]: profiling block ignored: header offset, header size or entry size too "
                              "small or misaligned\n"),
              std::string::npos)
        << log.text();
    std::vector<unsigned char> after(block(), block() + jxEmuHooklibCapacity());
    EXPECT_EQ(before, after);
  }
  libVersion();
  EXPECT_TRUE(reports().empty());
}

// ---- results and arguments -----------------------------------------------------

FRESH_PROCESS_TEST_F(ApiProfiling, ResultOverwrittenAtExitAndArgumentsNotReadBack) {
  loadProfiler(legacyCallback, 1, nullptr);
  int masks[12] = {};
  g_result_override = OVRA_STATUS_NOT_SUPPORTED;
  EXPECT_EQ(supportDevice(18, masks, 12), OVRA_STATUS_NOT_SUPPORTED);
  EXPECT_EQ(masks[4], 7);  // the implementation ran and succeeded
  g_result_override = 0;   // false for the bool API
  EXPECT_FALSE(supportCluster(4, 5, 16));
  g_result_override = -1;
  EXPECT_TRUE(supportCluster(4, 5, 16));

  // A failing implementation is still reported at exit.
  clearReports();
  EXPECT_EQ(supportDevice(99, masks, 12), OVRA_STATUS_BAD_PARAM);
  ASSERT_EQ(reports().size(), 2u);

  // A profiler scribbling over the argument copy changes nothing for the call.
  g_scribble_params = true;
  int fresh[12] = {};
  EXPECT_EQ(supportDevice(18, fresh, 12), OVRA_STATUS_SUCCESS);
  EXPECT_EQ(fresh[11], 39);
  g_scribble_params = false;
}

// ---- registration ---------------------------------------------------------------

// A legacy callback registered before the first API call stays in force even
// though the process has no profiler init function.
FRESH_PROCESS_TEST_F(ApiProfiling, ExplicitRegistrationSurvivesFirstCall) {
  EXPECT_EQ(trelk_hooklib_registerCallback_OVRA_EXTRA(legacyCallback), 0);
  libVersion();
  EXPECT_EQ(reports().size(), 2u);
}

// A hand-shake through the v2 registration is not repeated by the first API call.
FRESH_PROCESS_TEST_F(ApiProfiling, RegistrationV2BeforeFirstCall) {
  FakeProfiler profiler = loadProfiler(legacyCallback, 1, nullptr);
  EXPECT_EQ(trelk_hooklib_registerCallback_v2_OVRA_EXTRA(profiler.init), 0);
  EXPECT_EQ(profiler.init_calls(), 1);
  EXPECT_EQ(profiler.lastRecord().version, 6);
  libVersion();
  EXPECT_EQ(profiler.init_calls(), 1);
  EXPECT_EQ(reports().size(), 2u);
}

FRESH_PROCESS_TEST_F(ApiProfiling, RegistrationV2WithoutAnyInitFunction) {
  EXPECT_EQ(trelk_hooklib_registerCallback_v2_OVRA_EXTRA(nullptr), 0);
  libVersion();
  EXPECT_TRUE(reports().empty());
  setSingleCallback(legacyCallback);  // the shared-block protocol holds
  libVersion();
  EXPECT_EQ(reports().size(), 2u);
}

// ---- initialisation ----------------------------------------------------------------

void callApiDuringInit() { libVersion(); }

FRESH_PROCESS_TEST_F(ApiProfiling, ProfilerInitMayCallTheApi) {
  FakeProfiler profiler = loadProfiler(legacyCallback, 1, nullptr);
  profiler.during_init(&callApiDuringInit);
  libVersion();  // would wait for itself if the nested call blocked
  EXPECT_EQ(profiler.init_calls(), 1);
  const std::vector<Report> r = reports();
  ASSERT_EQ(r.size(), 2u);  // the nested call was served unreported
  EXPECT_EQ(r[0].id, kIdLibVersion);
}

FRESH_PROCESS_TEST_F(ApiProfiling, FirstCallsFromManyThreadsInitialiseOnce) {
  FakeProfiler profiler = loadProfiler(legacyCallback, 1, nullptr);
  std::vector<std::thread> threads;
  std::atomic<bool> go{false};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&go] {
      while (!go.load()) {
      }
      libVersion();
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(profiler.init_calls(), 1);
  EXPECT_EQ(reports().size(), 16u);
}

}  // namespace
