// Softmax family: host time per call in dry mode (checks, mask
// classification, device facts, recording off, launches validated and
// logged, nothing runs), and the emulated kernels' throughput on an
// attention-sized [batch 4, heads 16, 512, 512] HALF tensor.
#include <benchmark/benchmark.h>

#include <ctime>
#include <vector>

#include "emu_control.h"
#include "kernel_rate.h"
#include "ovra.h"
#include "ovra_extra.h"

namespace {

// Device buffers and descriptors of one softmax problem [b, h, f, t]: x, y
// (also y and diff_y of the backward passes), a BOOL mask [b, 1, f, t], a
// UINT8 dropout mask and diff_x.
class Problem {
 public:
  Problem(int b, int h, int f, int t, ovraDataType_t dtype) : elements_(static_cast<size_t>(b) * h * f * t) {
    ovraCreate(&handle);
    ovraGetQueue(handle, &queue);
    const int full[4] = {b, h, f, t}, heads1[4] = {b, 1, f, t};
    x_desc = tensor(dtype, full);
    mask_desc = tensor(OVRA_DTYPE_BOOL, heads1);
    dropout_desc = tensor(OVRA_DTYPE_UINT8, full);
    const size_t elem = dtype == OVRA_DTYPE_FLOAT ? 4 : 2;
    vuskMalloc(&x, elements_ * elem);
    vuskMalloc(&y, elements_ * elem);
    vuskMalloc(&diff_x, elements_ * elem);
    vuskMalloc(&mask, elements_ / h);
    vuskMalloc(&dropout, elements_);
    // Inputs in a softmax's usual range; a causal-looking mask; every element kept.
    std::vector<uint16_t> values(elements_);
    for (size_t i = 0; i < elements_; ++i) values[i] = static_cast<uint16_t>(0x3000 + (i * 2654435761u) % 0x0c00);
    if (elem == 2) {
      vuskMemcpy(x, values.data(), elements_ * 2, VUSK_MEM_TRANS_DIR_HOST2DEV);
      vuskMemcpy(y, values.data(), elements_ * 2, VUSK_MEM_TRANS_DIR_HOST2DEV);
    }
    std::vector<uint8_t> flags(elements_ / h);
    for (size_t i = 0; i < flags.size(); ++i) flags[i] = (i % t) > ((i / t) % f) ? 1 : 0;
    vuskMemcpy(mask, flags.data(), flags.size(), VUSK_MEM_TRANS_DIR_HOST2DEV);
    vuskMemset(dropout, 1, elements_);
  }
  ~Problem() {
    for (void* p : {x, y, diff_x, mask, dropout}) vuskFree(p);
    for (ovraTensorDescriptor_t d : {x_desc, mask_desc, dropout_desc}) ovraDestroyTensorDescriptor(d);
    ovraDestroy(handle);
  }

  ovraStatus_t forward() {
    return ovraMaskedSoftmax(handle, OVRA_MASKED_SOFTMAX_MASKED_FILL_NEG_INF, -1, 0.125f, x_desc, x, mask_desc, mask,
                             x_desc, y);
  }
  ovraStatus_t causal() {
    return ovraMaskedSoftmax(handle, OVRA_MASKED_SOFTMAX_UPPER_TRIANGLE_MASK_NEG_INF, -1, 0.125f, x_desc, x, nullptr,
                             nullptr, x_desc, y);
  }
  ovraStatus_t scaledBackward() {
    return ovraScaledMaskedSoftmaxBackward(handle, -1, 0.125f, x_desc, y, x_desc, x, x_desc, diff_x);
  }
  ovraStatus_t maskedScaleBackward() {
    return ovraMaskedScaleSoftmaxBackward(handle, -1, 0.125f, x_desc, y, x_desc, x, dropout_desc, dropout, 0.1f,
                                          x_desc, diff_x);
  }
  size_t elements() const { return elements_; }

  ovraHandle_t handle = nullptr;
  vuskQueue_t queue = nullptr;

 private:
  ovraTensorDescriptor_t tensor(ovraDataType_t dtype, const int* dims) {
    ovraTensorDescriptor_t d = nullptr;
    ovraCreateTensorDescriptor(&d);
    ovraSetTensorDescriptor(d, OVRA_LAYOUT_ARRAY, dtype, 4, dims);
    return d;
  }
  size_t elements_;
  ovraTensorDescriptor_t x_desc = nullptr, mask_desc = nullptr, dropout_desc = nullptr;
  void *x = nullptr, *y = nullptr, *diff_x = nullptr, *mask = nullptr, *dropout = nullptr;
};

using Call = ovraStatus_t (Problem::*)();
const Call kCalls[] = {&Problem::forward, &Problem::causal, &Problem::scaledBackward, &Problem::maskedScaleBackward};
const char* const kCallNames[] = {"masked_fill_neg_inf", "upper_triangle_neg_inf", "scaled_masked_backward",
                                  "masked_scale_backward"};

// Host path per call.
void BM_SoftmaxHostDry(benchmark::State& state) {
  emu::reset();
  emu::setDryMode(true);
  emu::setLaunchLogCapacity(0);
  {
    Problem p(4, 16, 512, 512, OVRA_DTYPE_HALF);
    const Call call = kCalls[state.range(0)];
    state.SetLabel(kCallNames[state.range(0)]);
    for (auto _ : state) benchmark::DoNotOptimize((p.*call)());
    if ((p.*call)() != OVRA_STATUS_SUCCESS) state.SkipWithError("call failed");
  }
  emu::reset();
}
BENCHMARK(BM_SoftmaxHostDry)->DenseRange(0, 3)->ArgName("call");

// The emulated kernel, one call and a queue wait per iteration. Elements/s
// counts softmax elements per wall-clock second; per_core per second of CPU
// time summed over the kernel's threads.
void BM_SoftmaxKernel(benchmark::State& state) {
  emu::reset();
  {
    Problem p(4, 16, 512, 512, OVRA_DTYPE_HALF);
    const Call call = kCalls[state.range(0)];
    state.SetLabel(kCallNames[state.range(0)]);
    measureKernel(state, p.queue, [&] { return (p.*call)(); }, static_cast<double>(p.elements()), "elements/s");
  }
  emu::reset();
}
BENCHMARK(BM_SoftmaxKernel)->DenseRange(0, 3)->ArgName("call")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
