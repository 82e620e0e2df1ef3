// Cost of the exported wrapper with no profiler attached: the wrapper against
// a direct call of its implementation (trelk__), on the cheapest APIs, so the
// difference is the entry layer's own overhead per call.
#include <benchmark/benchmark.h>

#include "api/api_impl.h"

namespace {

void BM_LibVersion_Wrapper(benchmark::State& state) {
  int major = 0, minor = 0, patch = 0;
  for (auto _ : state) {
    ovraExtraGetLibVersion(&major, &minor, &patch);
    benchmark::DoNotOptimize(major);
  }
}
BENCHMARK(BM_LibVersion_Wrapper);

void BM_LibVersion_Direct(benchmark::State& state) {
  int major = 0, minor = 0, patch = 0;
  for (auto _ : state) {
    trelk__ovraExtraGetLibVersion(&major, &minor, &patch);
    benchmark::DoNotOptimize(major);
  }
}
BENCHMARK(BM_LibVersion_Direct);

void BM_SupportDevice_Wrapper(benchmark::State& state) {
  int masks[12];
  for (auto _ : state) {
    benchmark::DoNotOptimize(ovraextraGetSupportDevice(18, masks, 12));
  }
}
BENCHMARK(BM_SupportDevice_Wrapper);

void BM_SupportDevice_Direct(benchmark::State& state) {
  int masks[12];
  for (auto _ : state) {
    benchmark::DoNotOptimize(trelk__ovraextraGetSupportDevice(18, masks, 12));
  }
}
BENCHMARK(BM_SupportDevice_Direct);

}  // namespace

BENCHMARK_MAIN();
