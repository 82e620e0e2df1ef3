// Transformer self-attention: host time per call in dry mode (checks, launch
// policy, mode rules and the launch, recording off; launches validated and
// not run) with the heap allocations the library makes per call, and the
// emulated layer's throughput on realistic shapes: a BERT-base encoder layer
// (batch 8, 128 tokens, 12 heads of 64, half, pre-layernorm with residual,
// key-padding mask) on a QDX370 (own kernels) and on a QDX590 (attention
// projection and transformer attention composed), and one decoding step
// (batch 4, beam 4, 8 heads of 64, cache of 256, step 128) on a QDX370.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "allocation_counter.h"
#include "emu_control.h"
#include "ovra_extra.h"

namespace {

constexpr int kHeadSize = 64;

// A device buffer with its descriptor; half values around 0.1 (or zeros).
struct Buffer {
  Buffer(ovraDataType_t t, std::vector<int> dims, bool zero = false) {
    ovraCreateTensorDescriptor(&desc);
    ovraSetTensorDescriptor(desc, OVRA_LAYOUT_ARRAY, t, static_cast<int>(dims.size()), dims.data());
    size_t n = 1;
    for (int d : dims) n *= static_cast<size_t>(d);
    const size_t es = t == OVRA_DTYPE_FLOAT || t == OVRA_DTYPE_INT32 ? 4 : t == OVRA_DTYPE_INT8 ? 1 : 2;
    bytes = n * es;
    vuskMalloc(&ptr, bytes);
    std::vector<uint16_t> fill((bytes + 1) / 2, 0);
    if (!zero)
      for (size_t i = 0; i < fill.size(); ++i) fill[i] = static_cast<uint16_t>(0x2c00 + (i * 2654435761u) % 0x0c00);
    vuskMemcpy(ptr, fill.data(), bytes, VUSK_MEM_TRANS_DIR_HOST2DEV);
  }
  ~Buffer() {
    vuskFree(ptr);
    ovraDestroyTensorDescriptor(desc);
  }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  ovraTensorDescriptor_t desc = nullptr;
  void* ptr = nullptr;
  size_t bytes = 0;
};

// One self-attention call, encoder or decoding step, on the current device.
struct Layer {
  Layer(bool decoder, int heads, int batch, int seq_or_beam, int max_len = 0, int step = 0)
      : kHidden(heads * kHeadSize),
        rows(batch * seq_or_beam),
        input(OVRA_DTYPE_HALF, {batch, seq_or_beam, kHidden}),
        weight{{OVRA_DTYPE_HALF, {kHidden, kHidden}},
               {OVRA_DTYPE_HALF, {kHidden, kHidden}},
               {OVRA_DTYPE_HALF, {kHidden, kHidden}},
               {OVRA_DTYPE_HALF, {kHidden, kHidden}}},
        bias{{OVRA_DTYPE_HALF, {kHidden}},
             {OVRA_DTYPE_HALF, {kHidden}},
             {OVRA_DTYPE_HALF, {kHidden}},
             {OVRA_DTYPE_HALF, {kHidden}}},
        norm_scale(OVRA_DTYPE_HALF, {kHidden}),
        norm_bias(OVRA_DTYPE_HALF, {kHidden}),
        mask(OVRA_DTYPE_HALF, {batch, seq_or_beam}, true),
        output(OVRA_DTYPE_HALF, {batch, seq_or_beam, kHidden}, true) {
    ovraCreate(&handle);
    ovraGetQueue(handle, &queue);
    ovraCreateTransformerSelfAttnDescriptor(&desc);
    ovraSetTransformerSelfAttnDescriptor_v2(
        desc, heads, kHeadSize, kHeadSize, kHidden, 0.125f, 0, 1.f, 0, 1.f, 0, 1.f, 0, 1.f,
        OVRA_TRANSFORMER_PRE_LAYERNORM_INSIDE_RESIDUAL,
        decoder ? OVRA_TRANSFORMER_SELF_ATTN_NO_MASK : OVRA_TRANSFORMER_SELF_ATTN_ENCODER_MASK, false, true);
    ovraSetTransformerSelfAttnComputeType(desc, false, OVRA_DTYPE_HALF);
    ovraGetTransformerSelfAttnWorkspaceSize(desc, input.desc, &workspace_size);
    if (decoder) {
      const int beam = seq_or_beam;
      curr_idx.reset(new Buffer(OVRA_DTYPE_INT32, {1}, true));
      vuskMemcpy(curr_idx->ptr, &step, 4, VUSK_MEM_TRANS_DIR_HOST2DEV);
      key_cache.reset(new Buffer(OVRA_DTYPE_HALF, {batch, beam, max_len, kHidden}));
      value_cache.reset(new Buffer(OVRA_DTYPE_HALF, {batch, beam, max_len, kHidden}));
      best_beams.reset(new Buffer(OVRA_DTYPE_INT8, {batch, 1, beam}, true));
      // A decoding step also keeps its projections in the workspace.
      workspace_size += 20 * static_cast<size_t>(rows) * kHidden;
      work = 4.0 * rows * kHidden * kHidden * 2 + 4.0 * rows * (step + 1.0) * kHidden;
    } else {
      const double tokens = static_cast<double>(rows);
      work = 2.0 * tokens * kHidden * kHidden * 4 + 4.0 * tokens * seq_or_beam * kHidden;
    }
    if (workspace_size > 0) vuskMalloc(&workspace, workspace_size);
  }
  ~Layer() {
    if (workspace != nullptr) vuskFree(workspace);
    ovraDestroyTransformerSelfAttnDescriptor(desc);
    ovraDestroy(handle);
  }
  ovraStatus_t run() {
    const bool dec = curr_idx != nullptr;
    return ovraTransformerSelfAttn(
        handle, desc, input.desc, input.ptr, weight[0].desc, weight[0].ptr, weight[1].desc, weight[1].ptr,
        weight[2].desc, weight[2].ptr, bias[0].desc, bias[0].ptr, bias[1].desc, bias[1].ptr, bias[2].desc, bias[2].ptr,
        weight[3].desc, weight[3].ptr, bias[3].desc, bias[3].ptr, dec ? nullptr : mask.desc, dec ? nullptr : mask.ptr,
        nullptr, nullptr, norm_scale.desc, norm_scale.ptr, norm_bias.desc, norm_bias.ptr,
        dec ? curr_idx->desc : nullptr, dec ? curr_idx->ptr : nullptr, dec ? key_cache->desc : nullptr,
        dec ? key_cache->ptr : nullptr, dec ? value_cache->desc : nullptr, dec ? value_cache->ptr : nullptr,
        dec ? best_beams->desc : nullptr, dec ? best_beams->ptr : nullptr, workspace, workspace_size, output.desc,
        output.ptr);
  }
  std::string kernel() const {
    const std::vector<emu::LaunchRecord> log = emu::launchLog();
    return log.empty() ? std::string("none") : log.back().kernel.substr(0, 40);
  }
  int kHidden;
  int rows;
  Buffer input, weight[4], bias[4], norm_scale, norm_bias, mask, output;
  std::unique_ptr<Buffer> curr_idx, key_cache, value_cache, best_beams;
  ovraHandle_t handle = nullptr;
  vuskQueue_t queue = nullptr;
  ovraTransformerSelfAttnDescriptor_t desc = nullptr;
  void* workspace = nullptr;
  size_t workspace_size = 0;
  double work = 0;  // floating-point operations of one call
};

const char* const kModels[] = {"QDX370", "QDX590"};

// Host path per call: 0 encoder on a QDX370, 1 encoder on a QDX590 (three
// nested operators), 2 decoding step on a QDX370.
void BM_SelfAttnHostDry(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  emu::reset();
  emu::setDevices({kModels[which == 1 ? 1 : 0]});
  emu::setDryMode(true);
  {
    Layer l(which == 2, which == 2 ? 8 : 12, which == 2 ? 4 : 8, which == 2 ? 4 : 128, 256, 128);
    const ovraStatus_t first = l.run();
    state.SetLabel(std::string(which == 0 ? "encoder370 " : which == 1 ? "encoder590 " : "decoder370 ") + l.kernel());
    emu::setLaunchLogCapacity(0);
    if (first != OVRA_STATUS_SUCCESS) state.SkipWithError("call failed");
    const long before = g_allocations.load();
    for (auto _ : state) benchmark::DoNotOptimize(l.run());
    state.counters["allocs/call"] = static_cast<double>(g_allocations.load() - before) /
                                    static_cast<double>(std::max<int64_t>(1, state.iterations()));
  }
  emu::reset();
}
BENCHMARK(BM_SelfAttnHostDry)->DenseRange(0, 2)->ArgName("call");

// The emulated layer, one call and a queue wait per iteration.
void BM_SelfAttnKernel(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  emu::reset();
  emu::setDevices({kModels[which == 1 ? 1 : 0]});
  {
    Layer l(which == 2, which == 2 ? 8 : 12, which == 2 ? 4 : 8, which == 2 ? 4 : 128, 256, 128);
    state.SetLabel(which == 0 ? "encoder370" : which == 1 ? "encoder590" : "decoder370");
    for (auto _ : state) {
      if (l.run() != OVRA_STATUS_SUCCESS || vuskQueueSync(l.queue) != vuskSuccess) state.SkipWithError("call failed");
    }
    state.counters["FLOP/s"] = benchmark::Counter(l.work, benchmark::Counter::kIsIterationInvariantRate);
  }
  emu::reset();
}
BENCHMARK(BM_SelfAttnKernel)->DenseRange(0, 2)->ArgName("call")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
