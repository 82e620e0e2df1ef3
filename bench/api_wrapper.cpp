// Cost of the exported wrapper with no profiler attached: the wrapper against
// a direct call of its implementation (trelk__), on the cheapest APIs, so the
// difference is the entry layer's own overhead per call.
#include <benchmark/benchmark.h>

#include "api/api_impl.h"

namespace {

template <void (*GetLibVersion)(int*, int*, int*)>
void BM_LibVersion(benchmark::State& state) {
  int major = 0, minor = 0, patch = 0;
  for (auto _ : state) {
    GetLibVersion(&major, &minor, &patch);
    benchmark::DoNotOptimize(major);
  }
}
BENCHMARK_TEMPLATE(BM_LibVersion, ovraExtraGetLibVersion)->Name("LibVersion/wrapper");
BENCHMARK_TEMPLATE(BM_LibVersion, trelk__ovraExtraGetLibVersion)->Name("LibVersion/direct");

template <ovraStatus_t (*GetSupportDevice)(ovraextraSupportOps_t, int*, int)>
void BM_SupportDevice(benchmark::State& state) {
  int masks[OVRAEXTRA_DEVICE_COUNT];
  for (auto _ : state) benchmark::DoNotOptimize(GetSupportDevice(18, masks, OVRAEXTRA_DEVICE_COUNT));
}
BENCHMARK_TEMPLATE(BM_SupportDevice, ovraextraGetSupportDevice)->Name("SupportDevice/wrapper");
BENCHMARK_TEMPLATE(BM_SupportDevice, trelk__ovraextraGetSupportDevice)->Name("SupportDevice/direct");

}  // namespace

BENCHMARK_MAIN();
