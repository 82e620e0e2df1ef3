#ifndef OVRA_BENCH_KERNEL_RATE_H_
#define OVRA_BENCH_KERNEL_RATE_H_
// Throughput of an emulated kernel: each iteration makes one call and waits
// for the queue. Sets two counters: `unit` per wall-clock second, and
// `unit`_per_core per second of CPU time summed over the kernel's threads
// (what one emulated core achieves).
//
//   measureKernel(state, queue, [&] { return p.run(); }, p.flops() * 1e-9, "GFLOP/s");
#include <benchmark/benchmark.h>

#include <ctime>
#include <string>

#include "ovra.h"
#include "vusk.h"

inline double processCpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

// work: units of `unit` one call does (bytes, flops, elements, ...).
template <typename Call>
void measureKernel(benchmark::State& state, vuskQueue_t queue, Call call, double work, const std::string& unit) {
  const double cpu_start = processCpuSeconds();
  for (auto _ : state) {
    if (call() != OVRA_STATUS_SUCCESS || vuskQueueSync(queue) != vuskSuccess) state.SkipWithError("call failed");
  }
  const double cpu = processCpuSeconds() - cpu_start;
  state.counters[unit] = benchmark::Counter(work, benchmark::Counter::kIsIterationInvariantRate);
  state.counters[unit + "_per_core"] = work * static_cast<double>(state.iterations()) / cpu;
}

#endif  // OVRA_BENCH_KERNEL_RATE_H_
