#ifndef OVRA_BENCH_ALLOCATION_COUNTER_H_
#define OVRA_BENCH_ALLOCATION_COUNTER_H_
// Counts every heap allocation of the benchmark process, so a benchmark can
// report the allocations the library makes per call:
//
//   const long before = g_allocations.load();
//   ... calls ...
//   state.counters["allocs/call"] = double(g_allocations.load() - before) / calls;
//
// Include it from exactly one file of a program: it replaces the global
// operator new and delete.
#include <atomic>
#include <cstdlib>
#include <new>

inline std::atomic<long> g_allocations{0};

// operator new below takes its memory from malloc, so free is its match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

#endif  // OVRA_BENCH_ALLOCATION_COUNTER_H_
