#ifndef TESTS_PLATFORM_RAW_KERNELS_H_
#define TESTS_PLATFORM_RAW_KERNELS_H_
// Test kernels registered through the raw device-image format, without the
// library's launch macros: the platform's own contract under test.
#include <atomic>
#include <cstdint>

#include "kesh_runtime.h"

// Hidden: the raw names below are not the stubs' symbols, and the runtime
// compares the two for every exported stub.
namespace rawk __attribute__((visibility("hidden"))) {

// Host stubs (the key of each kernel is the stub's address).
void fill(float* out, int n, float value);                 // out[i] = value, i < n
void copyOptional(const float* in, float* out, int n);     // out = in, or zeros when in is NULL
void failWith(int code);                                   // the kernel fails when code != 0
void append(int* log, int value);                          // log[1 + log[0]++] = value
void nineteen(void* a0, void* a1, const void* a2, const void* a3, const void* a4, const void* a5, const void* a6,
              int a7, int a8, float a9, float a10, bool a11, bool a12, bool a13, bool a14, bool a15,
              unsigned long a16, void* a17, int a18);
void unregistered(int x);                                  // a stub whose kernel is not registered
// p[offset + i] = value for i < count: a kernel that trusts whatever extent it is given.
void poke(char* p, long offset, int count, int value);
// out[i] = p[offset + i] for i < count: the reading twin of poke.
void peek(const char* p, long offset, int count, char* out);
// p[offset] = 1, written by one of the device's pool workers rather than the
// launching thread (which waits meanwhile, at most `ms` milliseconds).
void pokeOnWorker(char* p, long offset, int ms);
// Sets g_hold_started, waits `ms` milliseconds, writes p[0] = 1, sets g_hold_finished.
void hold(char* p, int ms);
// Sets g_gate_waiting, waits until g_gate_open is set (at most 10 s), then
// out[0] = p[offset].
void peekWhenOpen(const char* p, long offset, char* out);

// What the last nineteen() launch delivered to the device side: the number of
// argument addresses and the values behind arguments 7 and 9.
extern int g_nineteen_count;
extern int g_nineteen_a7;
extern float g_nineteen_a9;
extern std::atomic<bool> g_hold_started;
extern std::atomic<bool> g_hold_finished;
extern std::atomic<bool> g_gate_waiting;
extern std::atomic<bool> g_gate_open;

}  // namespace rawk

#endif  // TESTS_PLATFORM_RAW_KERNELS_H_
