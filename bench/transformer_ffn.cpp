// Transformer FFN: host time per call in dry mode (checks, policy, kernel
// choice, recording off, launch validated and logged, no device code), and
// the emulated kernel's throughput on a BERT-base layer of 128 tokens.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <ctime>
#include <vector>

#include "emu_control.h"
#include "kernel_rate.h"
#include "ovra.h"
#include "ovra_extra.h"

namespace {

// One HALF [batch, seq, hidden] layer on the emulated QDX370 (8 clusters),
// weights reformatted on the host and copied to the device.
class Layer {
 public:
  Layer(int batch, int seq, int hidden, int filter, int structure)
      : batch_(batch), seq_(seq), hidden_(hidden), filter_(filter) {
    const ovraDataType_t t = OVRA_DTYPE_HALF;
    ovraCreate(&handle);
    ovraCreateTransformerFFNDescriptor(&desc);
    ovraSetTransformerFFNDescriptor_v2(desc, OVRA_ACTIVATION_GELU,
                                       static_cast<ovraTransformerLayernormResidualStructure_t>(structure), false,
                                       false, false, 0, 0.f, hidden, filter, 1.f, 1.f);
    const int io[3] = {batch, seq, hidden}, w1[2] = {filter, hidden}, w2[2] = {hidden, filter}, b1[1] = {filter},
              b2[1] = {hidden};
    for (ovraTensorDescriptor_t* d : {&io_desc, &raw1, &raw2, &inner_desc, &outer_desc, &b1_desc, &b2_desc})
      ovraCreateTensorDescriptor(d);
    ovraSetTensorDescriptor(io_desc, OVRA_LAYOUT_ARRAY, t, 3, io);
    ovraSetTensorDescriptor(raw1, OVRA_LAYOUT_ARRAY, t, 2, w1);
    ovraSetTensorDescriptor(raw2, OVRA_LAYOUT_ARRAY, t, 2, w2);
    ovraSetTensorDescriptor(b1_desc, OVRA_LAYOUT_ARRAY, t, 1, b1);
    ovraSetTensorDescriptor(b2_desc, OVRA_LAYOUT_ARRAY, t, 1, b2);
    ovraGetTransformerFFNFilterDescriptor(5, raw1, 1, raw2, 1, inner_desc, outer_desc);
    const size_t n1 = ovraGetTensorElementNum(inner_desc), n2 = ovraGetTensorElementNum(outer_desc);
    const size_t hf = static_cast<size_t>(hidden) * filter;
    // Small half values (about 1/256, alternating sign).
    std::vector<uint16_t> src(hf);
    for (size_t i = 0; i < hf; ++i) src[i] = static_cast<uint16_t>(0x1C00 | ((i & 1) << 15) | (i % 7));
    std::vector<uint16_t> out1(n1), out2(n2);
    reformat_ok = ovraReformatTransformerFFNFilter(5, raw1, 1, src.data(), raw2, 1, src.data(), out1.data(),
                                                   out2.data()) == OVRA_STATUS_SUCCESS;
    vuskMalloc(&inner, n1 * 2);
    vuskMalloc(&outer, n2 * 2);
    vuskMemcpy(inner, out1.data(), n1 * 2, VUSK_MEM_TRANS_DIR_HOST2DEV);
    vuskMemcpy(outer, out2.data(), n2 * 2, VUSK_MEM_TRANS_DIR_HOST2DEV);
    const size_t rows = static_cast<size_t>(batch) * seq;
    std::vector<uint16_t> x(rows * hidden);
    for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<uint16_t>(0x3000 | ((i & 1) << 15) | (i % 31));
    vuskMalloc(&input, x.size() * 2);
    vuskMalloc(&output, x.size() * 2);
    vuskMemcpy(input, x.data(), x.size() * 2, VUSK_MEM_TRANS_DIR_HOST2DEV);
    vuskMalloc(&bias1, static_cast<size_t>(filter) * 2);
    vuskMalloc(&bias2, static_cast<size_t>(hidden) * 2);
    vuskMemset(bias1, 0, static_cast<size_t>(filter) * 2);
    vuskMemset(bias2, 0, static_cast<size_t>(hidden) * 2);
    ovraGetTransformerFFNWorkspaceSize(handle, desc, io_desc, io_desc, inner_desc, outer_desc, &workspace_size);
    vuskMalloc(&workspace, workspace_size);
  }
  ~Layer() {
    for (void* p : {inner, outer, input, output, bias1, bias2, workspace}) vuskFree(p);
    for (ovraTensorDescriptor_t d : {io_desc, raw1, raw2, inner_desc, outer_desc, b1_desc, b2_desc})
      ovraDestroyTensorDescriptor(d);
    ovraDestroyTransformerFFNDescriptor(desc);
    ovraDestroy(handle);
  }
  ovraStatus_t run() {
    return ovraTransformerFFN(handle, desc, io_desc, input, inner_desc, inner, b1_desc, bias1, outer_desc, outer,
                              b2_desc, bias2, nullptr, nullptr, nullptr, nullptr, workspace, workspace_size, io_desc,
                              output);
  }
  // Multiply-adds of both layers, counted as two operations each.
  double flops() const { return 4.0 * batch_ * seq_ * static_cast<double>(hidden_) * filter_; }

  ovraHandle_t handle = nullptr;
  ovraTransformerFFNDescriptor_t desc = nullptr;
  ovraTensorDescriptor_t io_desc = nullptr, raw1 = nullptr, raw2 = nullptr, inner_desc = nullptr,
                         outer_desc = nullptr, b1_desc = nullptr, b2_desc = nullptr;
  void *inner = nullptr, *outer = nullptr, *input = nullptr, *output = nullptr, *bias1 = nullptr, *bias2 = nullptr,
       *workspace = nullptr;
  size_t workspace_size = 0;
  bool reformat_ok = false;

 private:
  int batch_, seq_, hidden_, filter_;
};

void useQdx370() {
  emu::reset();
  emu::setDeviceModel(0, "QDX370");
}

// Host path per call: checks, device facts, policy, kernel choice, recording
// bracket (off), launch validated by the runtime and logged, nothing executed.
void BM_TransformerFFNHostDry(benchmark::State& state) {
  useQdx370();
  emu::setDryMode(true);
  Layer l(2, 64, 768, 3072, 1);
  if (!l.reformat_ok || l.run() != OVRA_STATUS_SUCCESS) state.SkipWithError("call failed");
  for (auto _ : state) benchmark::DoNotOptimize(l.run());
  emu::reset();
}
BENCHMARK(BM_TransformerFFNHostDry);

// The emulated BERT-base latency kernel on 128 tokens: one call and a queue
// wait per iteration. GFLOP/s per wall-clock second; GFLOP/s_per_core per
// second of CPU time summed over the kernel's threads.
void BM_TransformerFFNKernel(benchmark::State& state) {
  useQdx370();
  Layer l(2, 64, 768, 3072, 1);
  if (!l.reformat_ok) state.SkipWithError("reformat failed");
  vuskQueue_t queue = nullptr;
  ovraGetQueue(l.handle, &queue);
  measureKernel(state, queue, [&] { return l.run(); }, l.flops() * 1e-9, "GFLOP/s");
  emu::reset();
}
BENCHMARK(BM_TransformerFFNKernel)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
