// Cost of the recording bracket per operator call.
#include <benchmark/benchmark.h>

#include "core/gen_case/gen_case.h"

namespace gc = ovra_extra::gen_case;

namespace {

// Recording off (the default): what every operator call pays.
void BM_ScopeOff(benchmark::State& state) {
  gc::gen_case_mode_ = 0;
  for (auto _ : state) {
    gc::GenCaseScope rec("bench_op", "BENCH_OP");
    if (rec) rec.param("k", 1).serialize();
    benchmark::DoNotOptimize(rec.node());
  }
}
BENCHMARK(BM_ScopeOff);

// The same with the plain functions.
void BM_ModeGetEndOff(benchmark::State& state) {
  gc::gen_case_mode_ = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(gc::genCaseModeGet(true));
    gc::genCaseEnd();
  }
}
BENCHMARK(BM_ModeGetEndOff);

// Recording on, the operator filtered out: lock, thread id and node work,
// but no file.
void BM_ScopeOnFiltered(benchmark::State& state) {
  gc::gen_case_mode_ = 1;
  gc::op_name_ = "-bench_op";
  for (auto _ : state) {
    gc::GenCaseScope rec("bench_op", "BENCH_OP");
    if (rec) rec.param("k", 1).serialize();
    benchmark::DoNotOptimize(rec.node());
  }
  gc::gen_case_mode_ = 0;
  gc::op_name_ = "all";
}
BENCHMARK(BM_ScopeOnFiltered);

}  // namespace

BENCHMARK_MAIN();
