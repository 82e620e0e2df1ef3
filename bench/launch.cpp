// Host cost of one emulated launch in dry mode: the launch helper's clear and
// push, the host stub (slots, pop, vuskInvokeKernel), the runtime's validation
// (kernel key, limits, dimensions, pointer arguments) and the launch log, then
// the helper's peek. No device code runs, except in BM_ExecutedLaunch, which
// adds what an executed launch costs around an empty kernel (the queue, and
// the memory checks after it).
#include <benchmark/benchmark.h>

#include <thread>

#include "core/device_code.h"
#include "core/launch.h"
#include "emu_control.h"

// A kernel of typical shape: four device pointers (one nullable) and scalars.
void QDXBenchKernel(float* out, const float* in, const float* bias, void* workspace, int rows, int cols, float eps,
                    bool flag);

namespace {
void benchKernelDevice(float*, const float*, const float*, void*, int, int, float, bool) {}
}  // namespace

OVRA_KERNEL_STUB(QDXBenchKernel,
                 (float* out, const float* in, const float* bias, void* workspace, int rows, int cols, float eps,
                  bool flag),
                 out, in, bias, workspace, rows, cols, eps, flag)

#define BENCH_KERNELS(K) K("_Z14QDXBenchKernelPfPKfS1_Pviifb", QDXBenchKernel, benchKernelDevice, 2)
OVRA_DEVICE_IMAGE(BENCH_KERNELS)

namespace {

struct Fixture {
  void* dev = nullptr;
  void* other = nullptr;
  vuskQueue_t queue = nullptr;
  Fixture(bool log, bool dry) {
    emu::reset();
    emu::setDryMode(dry);
    emu::setLaunchLogCapacity(log ? 4096 : 0);
    vuskMalloc(&dev, 1 << 20);
    for (int i = 0; i < 1000; ++i) vuskMalloc(&other, 256);  // a realistic number of live blocks
    vuskQueueCreate(&queue);
  }
};

void launchLoop(benchmark::State& state, ovra_extra::LaunchCheck check, bool log, bool dry = true) {
  static Fixture* fx_log = nullptr;
  static Fixture* fx_nolog = nullptr;
  if (state.thread_index() == 0) {
    Fixture*& fx = log ? fx_log : fx_nolog;
    if (!fx) fx = new Fixture(log, dry);
    emu::setLaunchLogCapacity(log ? 4096 : 0);
    emu::setDryMode(dry);
  }
  Fixture* fx = log ? fx_log : fx_nolog;
  while (!fx) fx = log ? fx_log : fx_nolog;  // other threads wait for thread 0's set-up
  const ovra_extra::LaunchConfig cfg{{4, 8, 1}, VUSK_FUNC_TYPE_UNION1, fx->queue};
  float* out = static_cast<float*>(fx->dev);
  const float* in = out + 1024;
  for (auto _ : state) {
    ovraStatus_t s = ovra_extra::launchKernel(cfg, check, "(QDXBenchKernel<<<k_dim, k_type, queue>>>(...))",
                                              QDXBenchKernel, out, in, nullptr, out + 4096, 128, 768, 1e-5f, true);
    if (s != OVRA_STATUS_SUCCESS) {
      state.SkipWithError("launch refused");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_CheckedLaunch(benchmark::State& state) { launchLoop(state, ovra_extra::LaunchCheck::kChecked, true); }
void BM_UncheckedLaunch(benchmark::State& state) { launchLoop(state, ovra_extra::LaunchCheck::kUnchecked, true); }
void BM_CheckedLaunchNoLog(benchmark::State& state) { launchLoop(state, ovra_extra::LaunchCheck::kChecked, false); }
void BM_ExecutedLaunch(benchmark::State& state) { launchLoop(state, ovra_extra::LaunchCheck::kChecked, true, false); }

}  // namespace

BENCHMARK(BM_CheckedLaunch);
BENCHMARK(BM_UncheckedLaunch);
BENCHMARK(BM_CheckedLaunchNoLog);
BENCHMARK(BM_CheckedLaunch)->Threads(4)->UseRealTime();
BENCHMARK(BM_ExecutedLaunch);

BENCHMARK_MAIN();
