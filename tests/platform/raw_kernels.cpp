/*
 * Test kernels in the raw device-image format. Each entry function copies its arguments out of the
 * runtime's array of argument addresses and returns an int status. An image table placed in a
 * named section lists each kernel's name, entry and argument specs. A static Registration object
 * registers the fat binary and binds each host stub's address to a kernel name. Each host stub
 * packs the addresses of its own parameters and calls invoke, which uses the stub's address as the
 * kernel key. Globals record what some kernels saw or when they ran, so tests on other threads can
 * check argument delivery and timing.
 */
#include "raw_kernels.h"

#include <chrono>
#include <cstring>
#include <thread>

#include "kesh_device_math.h"

namespace rawk {

int g_nineteen_count = 0;
int g_nineteen_a7 = 0;
float g_nineteen_a9 = 0;
// These flags are atomic because kernels write them on runtime threads while tests read them.
// g_gate_open is the one flag the test writes and peekWhenOpenEntry reads.
std::atomic<bool> g_hold_started{false};
std::atomic<bool> g_hold_finished{false};
std::atomic<bool> g_gate_waiting{false};
std::atomic<bool> g_gate_open{false};

namespace {

// The array is taken by reference so any stub's fixed-size list binds. The launch dimensions, type
// and queue do not come from the stub; they are fetched through __keshPopCallConfiguration just
// before the launch.
template <size_t N>
void invoke(const void* key, void* (&args)[N]) {
  vuskDim3_t dim;
  vuskFunctionType_t type;
  JXqueue_st* queue;
  __keshPopCallConfiguration(&dim, &type, &queue);
  vuskInvokeKernel(key, dim, type, args, 0, queue);
}

// memcpy avoids assuming anything about the alignment of the runtime's argument storage. T must
// match the spec's size: for example, arg<long>(a, 1) in pokeEntry reads the 8 bytes declared by
// I8.
template <typename T>
T arg(void** args, int i) {
  T v;
  std::memcpy(&v, args[i], sizeof v);
  return v;
}

int fillEntry(void** a, const KeshLaunchInfo*) {
  float* out = arg<float*>(a, 0);
  const int n = arg<int>(a, 1);
  const float v = arg<float>(a, 2);
  for (int i = 0; i < n; ++i) out[i] = v;
  return 0;
}

// Only `in` may be null, since its spec is PN; the other pointers are declared P.
int copyOptionalEntry(void** a, const KeshLaunchInfo*) {
  const float* in = arg<const float*>(a, 0);
  float* out = arg<float*>(a, 1);
  const int n = arg<int>(a, 2);
  for (int i = 0; i < n; ++i) out[i] = in ? in[i] : 0.0f;
  return 0;
}

// The code the stub passed becomes the kernel's status, so any nonzero value reports a failed
// launch.
int failEntry(void** a, const KeshLaunchInfo*) { return arg<int>(a, 0); }

// log[0] holds the count and values start at log[1]. For example, appending 5 and then 9 to {0,
// ...} gives {2, 5, 9}.
int appendEntry(void** a, const KeshLaunchInfo*) {
  int* log = arg<int*>(a, 0);
  log[1 + log[0]] = arg<int>(a, 1);
  ++log[0];
  return 0;
}

int nineteenEntry(void** a, const KeshLaunchInfo*) {
  // The count is reset on each launch. The `< 19` test comes first, so a[19] is never read.
  g_nineteen_count = 0;
  while (g_nineteen_count < 19 && a[g_nineteen_count]) ++g_nineteen_count;
  g_nineteen_a7 = arg<int>(a, 7);
  g_nineteen_a9 = arg<float>(a, 9);
  return 0;
}

int pokeEntry(void** a, const KeshLaunchInfo*) {
  char* p = arg<char*>(a, 0);
  const long offset = arg<long>(a, 1);
  const int count = arg<int>(a, 2);
  const int value = arg<int>(a, 3);
  // Only the low byte of `value` is stored; for example, 0x141 writes 0x41.
  for (int i = 0; i < count; ++i) p[offset + i] = static_cast<char>(value);
  return 0;
}

int peekEntry(void** a, const KeshLaunchInfo*) {
  const char* p = arg<const char*>(a, 0);
  const long offset = arg<long>(a, 1);
  const int count = arg<int>(a, 2);
  char* out = arg<char*>(a, 3);
  for (int i = 0; i < count; ++i) out[i] = p[offset + i];
  return 0;
}

int pokeOnWorkerEntry(void** a, const KeshLaunchInfo*) {
  struct Ctx {
    char* p;
    long offset;
    int ms;
    std::thread::id launcher;
  } ctx{arg<char*>(a, 0), arg<long>(a, 1), arg<int>(a, 2), std::this_thread::get_id()};
  const int workers = keshWorkerCount();
  // The body ignores its range bounds. An invocation on the launcher thread only sleeps, so
  // p[offset] can be set only by another thread. keshParallelFor's result becomes this kernel's
  // status.
  return keshParallelFor(workers, 1, [](void* c, int64_t, int64_t) {
    const Ctx& x = *static_cast<const Ctx*>(c);
    if (std::this_thread::get_id() == x.launcher)
      std::this_thread::sleep_for(std::chrono::milliseconds(x.ms));
    else
      x.p[x.offset] = 1;
  }, &ctx);
}

int holdEntry(void** a, const KeshLaunchInfo*) {
  // The started flag is raised before the sleep and the finished flag after the write. A test can
  // therefore observe that the kernel is mid-run and later that p[0] was written.
  g_hold_started = true;
  std::this_thread::sleep_for(std::chrono::milliseconds(arg<int>(a, 1)));
  arg<char*>(a, 0)[0] = 1;
  g_hold_finished = true;
  return 0;
}

int peekWhenOpenEntry(void** a, const KeshLaunchInfo*) {
  g_gate_waiting = true;
  // The gate is polled every millisecond. After 10 seconds the read happens anyway, so a test that
  // never opens the gate still finishes. The byte is read only after the wait, which lets the test
  // change memory in between.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!g_gate_open && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  arg<char*>(a, 2)[0] = arg<const char*>(a, 0)[arg<long>(a, 1)];
  return 0;
}

// The fields are kind, flags and byte size. The sizes match the host parameter types the entry
// functions read back, and KESH_ARG_NULLABLE marks pointers allowed to be null.
constexpr KeshArgSpec P = {KESH_ARG_POINTER, 0, 8};
constexpr KeshArgSpec PN = {KESH_ARG_POINTER, KESH_ARG_NULLABLE, 8};
constexpr KeshArgSpec I = {KESH_ARG_INT, 0, 4};
constexpr KeshArgSpec F = {KESH_ARG_FLOAT, 0, 4};
constexpr KeshArgSpec B = {KESH_ARG_BOOL, 0, 1};
constexpr KeshArgSpec U8 = {KESH_ARG_UINT, 0, 8};
constexpr KeshArgSpec I8 = {KESH_ARG_INT, 0, 8};

// Each array's order and length must match the argument indices its entry function reads and the
// count given in g_image.
const KeshArgSpec kFill[] = {P, I, F};
const KeshArgSpec kCopyOptional[] = {PN, P, I};
const KeshArgSpec kFail[] = {I};
const KeshArgSpec kAppend[] = {P, I};
const KeshArgSpec kPoke[] = {P, I8, I, I};
const KeshArgSpec kHold[] = {P, I};
const KeshArgSpec kPeek[] = {P, I8, I, P};
const KeshArgSpec kPokeOnWorker[] = {P, I8, I};
const KeshArgSpec kPeekWhenOpen[] = {P, I8, P};
// The specs follow nineteen's parameters in order, with PN for the pointers that may be null and
// U8 for the unsigned long a16.
const KeshArgSpec kNineteen[] = {P, PN, P, PN, PN, PN, PN, I, I, F, F, B, B, B, B, B, U8, PN, I};

// The table opens with a KESH_IMAGE_MAGIC entry and ends at the first null name. The fourth field
// of each entry must equal the length of its spec array. `used` keeps the table in its section.
__attribute__((section(".jx_fatbin"), used)) KeshKernelEntry g_image[] = {
    {KESH_IMAGE_MAGIC, nullptr, nullptr, 0, 0},
    {"raw_fill", &fillEntry, kFill, 3, 0},
    {"raw_copy_optional", &copyOptionalEntry, kCopyOptional, 3, 0},
    {"raw_fail", &failEntry, kFail, 1, 0},
    {"raw_append", &appendEntry, kAppend, 2, 0},
    {"raw_nineteen", &nineteenEntry, kNineteen, 19, 0},
    {"raw_poke", &pokeEntry, kPoke, 4, 0},
    {"raw_hold", &holdEntry, kHold, 2, 0},
    {"raw_peek", &peekEntry, kPeek, 4, 0},
    {"raw_poke_on_worker", &pokeOnWorkerEntry, kPokeOnWorker, 3, 0},
    {"raw_peek_when_open", &peekWhenOpenEntry, kPeekWhenOpen, 3, 0},
    {nullptr, nullptr, nullptr, 0, 0},
};

__attribute__((section(".jxFatBinSegment"), used)) FatBinWrapper g_wrapper = {KESH_FATBIN_MAGIC, KESH_FATBIN_VERSION,
                                                                             g_image, nullptr};

void reg(void** h, const void* stub, const char* name) {
  // The API takes a non-const char*, hence the const_cast. The same name fills both name
  // parameters.
  __keshRegisterFunction(h, static_cast<const char*>(stub), const_cast<char*>(name), name, -1, nullptr, nullptr, nullptr);
}

// As a static object, this registers every kernel during static initialization, before main, and
// unregisters the binary at exit. The stub `unregistered` is deliberately left out.
struct Registration {
  void** handle;
  Registration() {
    handle = __keshRegisterFatBinary(&g_wrapper);
    reg(handle, reinterpret_cast<const void*>(&fill), "raw_fill");
    reg(handle, reinterpret_cast<const void*>(&copyOptional), "raw_copy_optional");
    reg(handle, reinterpret_cast<const void*>(&failWith), "raw_fail");
    reg(handle, reinterpret_cast<const void*>(&append), "raw_append");
    reg(handle, reinterpret_cast<const void*>(&nineteen), "raw_nineteen");
    reg(handle, reinterpret_cast<const void*>(&poke), "raw_poke");
    reg(handle, reinterpret_cast<const void*>(&hold), "raw_hold");
    reg(handle, reinterpret_cast<const void*>(&peek), "raw_peek");
    reg(handle, reinterpret_cast<const void*>(&pokeOnWorker), "raw_poke_on_worker");
    reg(handle, reinterpret_cast<const void*>(&peekWhenOpen), "raw_peek_when_open");
  }
  ~Registration() { __keshUnregisterFatBinary(handle); }
} g_registration;

}  // namespace

void fill(float* out, int n, float value) {
  // Argument addresses must follow the order of the matching spec array. The key is the stub's own
  // address, the same value passed to reg.
  void* args[] = {&out, &n, &value};
  invoke(reinterpret_cast<const void*>(&fill), args);
}
void copyOptional(const float* in, float* out, int n) {
  void* args[] = {&in, &out, &n};
  invoke(reinterpret_cast<const void*>(&copyOptional), args);
}
void failWith(int code) {
  void* args[] = {&code};
  invoke(reinterpret_cast<const void*>(&failWith), args);
}
void append(int* log, int value) {
  void* args[] = {&log, &value};
  invoke(reinterpret_cast<const void*>(&append), args);
}
void nineteen(void* a0, void* a1, const void* a2, const void* a3, const void* a4, const void* a5, const void* a6,
              int a7, int a8, float a9, float a10, bool a11, bool a12, bool a13, bool a14, bool a15,
              unsigned long a16, void* a17, int a18) {
  // The addresses follow declaration order, so index 7 is a7 and index 9 is a9, which
  // nineteenEntry records.
  void* args[] = {&a0, &a1, &a2, &a3, &a4, &a5, &a6, &a7, &a8, &a9, &a10, &a11, &a12, &a13, &a14, &a15, &a16, &a17, &a18};
  invoke(reinterpret_cast<const void*>(&nineteen), args);
}
void poke(char* p, long offset, int count, int value) {
  void* args[] = {&p, &offset, &count, &value};
  invoke(reinterpret_cast<const void*>(&poke), args);
}
void hold(char* p, int ms) {
  void* args[] = {&p, &ms};
  invoke(reinterpret_cast<const void*>(&hold), args);
}
void peek(const char* p, long offset, int count, char* out) {
  void* args[] = {&p, &offset, &count, &out};
  invoke(reinterpret_cast<const void*>(&peek), args);
}
void pokeOnWorker(char* p, long offset, int ms) {
  void* args[] = {&p, &offset, &ms};
  invoke(reinterpret_cast<const void*>(&pokeOnWorker), args);
}
void peekWhenOpen(const char* p, long offset, char* out) {
  void* args[] = {&p, &offset, &out};
  invoke(reinterpret_cast<const void*>(&peekWhenOpen), args);
}
void unregistered(int x) {
  void* args[] = {&x};
  // No reg call exists for this address, so a launch here tests how the runtime handles a key it
  // does not know.
  invoke(reinterpret_cast<const void*>(&unregistered), args);
}

}  // namespace rawk
