// Fused normalisation: host time per call in dry mode (checks, policy,
// recording off, launch validated and logged, no device code), and the
// emulated kernel's throughput on a realistic [tokens, hidden] shape.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <ctime>
#include <vector>

#include "emu_control.h"
#include "kernel_rate.h"
#include "ovra.h"
#include "ovra_extra.h"

namespace {

// One [batch, ci] problem with every optional tensor on the device.
class Problem {
 public:
  Problem(int batch, int ci, ovraDataType_t dtype) : batch_(batch), ci_(ci), dtype_(dtype) {
    ovraCreate(&handle);
    const int mat[2] = {batch, ci}, vec[1] = {ci};
    for (ovraTensorDescriptor_t* d : {&mat_desc, &vec_desc}) ovraCreateTensorDescriptor(d);
    ovraSetTensorDescriptor(mat_desc, OVRA_LAYOUT_ARRAY, dtype, 2, mat);
    ovraSetTensorDescriptor(vec_desc, OVRA_LAYOUT_ARRAY, dtype, 1, vec);
    const size_t elem = dtype == OVRA_DTYPE_FLOAT ? 4 : 2;
    for (void** p : {&input, &residual, &output, &pre}) vuskMalloc(p, elem * batch * ci);
    for (void** p : {&gamma, &beta, &bias}) vuskMalloc(p, elem * ci);
    std::vector<float> host(static_cast<size_t>(batch) * ci);
    for (size_t i = 0; i < host.size(); ++i) host[i] = static_cast<float>(i % 97) * 0.03f - 1.0f;
    if (dtype == OVRA_DTYPE_FLOAT) {
      vuskMemcpy(input, host.data(), host.size() * 4, VUSK_MEM_TRANS_DIR_HOST2DEV);
      vuskMemcpy(residual, host.data(), host.size() * 4, VUSK_MEM_TRANS_DIR_HOST2DEV);
    }
    vuskMemset(gamma, 0, elem * ci);
    vuskMemset(beta, 0, elem * ci);
    vuskMemset(bias, 0, elem * ci);
    ovraCreateFuseLayerNormDescriptor(&ln_desc);
  }
  ~Problem() {
    for (void* p : {input, residual, output, pre, gamma, beta, bias}) vuskFree(p);
    ovraDestroyTensorDescriptor(mat_desc);
    ovraDestroyTensorDescriptor(vec_desc);
    ovraDestroyFuseLayerNormDescriptor(ln_desc);
    ovraDestroy(handle);
  }

  void set(bool extras) {
    ovraSetFuseLayerNormDescriptor(ln_desc, 1e-5f, extras, extras, extras, OVRA_DTYPE_FLOAT);
    extras_ = extras;
  }
  ovraStatus_t run() {
    return ovraFuseLayerNorm(handle, ln_desc, mat_desc, input, vec_desc, gamma, vec_desc, beta, mat_desc, residual,
                             vec_desc, bias, mat_desc, output, mat_desc, pre, nullptr, 0);
  }
  // Bytes one call moves: rows read and written, plus the per-column vectors.
  double bytes() const {
    const double elem = dtype_ == OVRA_DTYPE_FLOAT ? 4 : 2;
    const double rows = static_cast<double>(batch_) * ci_ * elem;
    return rows * (extras_ ? 4 : 2) + ci_ * elem * (extras_ ? 3 : 2);
  }

  ovraHandle_t handle = nullptr;
  ovraFuseLayerNormDescriptor_t ln_desc = nullptr;
  ovraTensorDescriptor_t mat_desc = nullptr, vec_desc = nullptr;
  void *input = nullptr, *residual = nullptr, *output = nullptr, *pre = nullptr;
  void *gamma = nullptr, *beta = nullptr, *bias = nullptr;

 private:
  int batch_, ci_;
  ovraDataType_t dtype_;
  bool extras_ = false;
};

// Host path per call: argument checks, device facts, recording bracket (off),
// launch validated by the runtime and logged, nothing executed.
void BM_FuseLayerNormHostDry(benchmark::State& state) {
  emu::reset();
  emu::setDryMode(true);
  Problem p(4096, 1024, OVRA_DTYPE_FLOAT);
  p.set(state.range(0) != 0);
  for (auto _ : state) benchmark::DoNotOptimize(p.run());
  if (p.run() != OVRA_STATUS_SUCCESS) state.SkipWithError("call failed");
  emu::reset();
}
BENCHMARK(BM_FuseLayerNormHostDry)->Arg(0)->Arg(1)->ArgName("bias_residual");

// The emulated kernel on [4096, 1024] float: one call and a queue wait per
// iteration. GB/s counts the bytes read and written per wall-clock second;
// GB/s_per_core per second of CPU time summed over all the kernel's threads.
void BM_FuseLayerNormKernel(benchmark::State& state) {
  emu::reset();
  Problem p(4096, 1024, OVRA_DTYPE_FLOAT);
  p.set(state.range(0) != 0);
  vuskQueue_t queue = nullptr;
  ovraGetQueue(p.handle, &queue);
  measureKernel(state, queue, [&] { return p.run(); }, p.bytes() * 1e-9, "GB/s");
  emu::reset();
}
BENCHMARK(BM_FuseLayerNormKernel)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("bias_residual")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
