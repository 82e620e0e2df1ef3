// Flash attention: host time per call in dry mode (checks, window, policy,
// cluster split, recording off, launches validated and logged, no device
// code) for the forward and the backward, and the emulated kernels'
// throughput on one training shape (one call and a queue wait per iteration;
// GFLOP/s counts 4 * head_size flops per visible query-key pair and head for
// the forward, 10 for the backward's five products).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "emu_control.h"
#include "handle.h"
#include "ovra.h"
#include "ovra_extra.h"

namespace {

// A device tensor (zero-filled, or filled with a small pattern) with its descriptor.
struct Buffer {
  Buffer(ovraDataType_t dtype, std::vector<int> dims) {
    ovraCreateTensorDescriptor(&desc);
    ovraSetTensorDescriptor(desc, OVRA_LAYOUT_ARRAY, dtype, static_cast<int>(dims.size()), dims.data());
    size_t size = 0;
    ovraGetSizeOfDataType(dtype, &size);
    bytes = ovraGetTensorElementNum(desc) * size;
    vuskMalloc(&ptr, bytes > 0 ? bytes : 1);
    vuskMemset(ptr, 0, bytes);
  }
  ~Buffer() {
    vuskFree(ptr);
    ovraDestroyTensorDescriptor(desc);
  }
  // Half values in [-1, 1) from a fixed pattern.
  void fillHalf() {
    std::vector<uint16_t> v(bytes / 2);
    for (size_t i = 0; i < v.size(); ++i)
      v[i] = static_cast<uint16_t>(0x3000 + (i * 2654435761u) % 0x0c00) | ((i & 1) << 15);
    vuskMemcpy(ptr, v.data(), bytes, VUSK_MEM_TRANS_DIR_HOST2DEV);
  }
  ovraTensorDescriptor_t desc = nullptr;
  void* ptr = nullptr;
  size_t bytes = 0;
};

// Causal attention over `batch` sequences of `seq` tokens, half data, grouped
// heads, dropout 0.1; the forward once, then forward or backward per run().
class Attention {
 public:
  Attention(ovraHandle_t h, int batch, int seq, int heads, int kv_heads, int head_size)
      : seq_(seq),
        batch_(batch),
        heads_(heads),
        head_size_(head_size),
        q_(OVRA_DTYPE_HALF, {batch * seq, heads, head_size}),
        k_(OVRA_DTYPE_HALF, {batch * seq, kv_heads, head_size}),
        v_(OVRA_DTYPE_HALF, {batch * seq, kv_heads, head_size}),
        out_(OVRA_DTYPE_HALF, {batch * seq, heads, head_size}),
        dout_(OVRA_DTYPE_HALF, {batch * seq, heads, head_size}),
        dq_(OVRA_DTYPE_HALF, {batch * seq, heads, head_size}),
        dk_(OVRA_DTYPE_HALF, {batch * seq, kv_heads, head_size}),
        dv_(OVRA_DTYPE_HALF, {batch * seq, kv_heads, head_size}),
        lse_(OVRA_DTYPE_FLOAT, {heads, batch * seq}),
        offsets_(OVRA_DTYPE_INT32, {batch + 1}) {
    for (Buffer* b : {&q_, &k_, &v_, &dout_}) b->fillHalf();
    std::vector<int> off(batch + 1);
    for (int b = 0; b <= batch; ++b) off[b] = b * seq;
    vuskMemcpy(offsets_.ptr, off.data(), off.size() * sizeof(int), VUSK_MEM_TRANS_DIR_HOST2DEV);
    ovraCreateFlashAttentionDescriptor(&fwd_);
    ovraSetFlashAttentionDescriptor(fwd_, OVRA_DTYPE_FLOAT, OVRA_ACTIVATION_HIGH_PRECISION, OVRA_ATTN_MASK_CAUSAL, true,
                                    false, false, seq, seq, 0.1f, 0.125f);
    ovraCreateFlashAttentionDescriptor(&bwd_);
    ovraSetFlashAttentionBackwardDescriptor(bwd_, OVRA_DTYPE_FLOAT, OVRA_ACTIVATION_HIGH_PRECISION,
                                            OVRA_ATTN_MASK_CAUSAL, true, false, false, seq, seq, 0.1f, 0.125f);
    ovraGetFlashAttentionBackwardWorkspaceSize(h, bwd_, q_.desc, k_.desc, v_.desc, &ws_size_);
    vuskMalloc(&ws_, ws_size_);
  }
  ~Attention() {
    vuskFree(ws_);
    ovraDestroyFlashAttentionDescriptor(fwd_);
    ovraDestroyFlashAttentionDescriptor(bwd_);
  }
  ovraStatus_t forward(ovraHandle_t h) {
    return ovraFlashAttentionForward(h, fwd_, q_.desc, q_.ptr, k_.desc, k_.ptr, v_.desc, v_.ptr, offsets_.desc,
                                     offsets_.ptr, offsets_.desc, offsets_.ptr, rng_, nullptr, 0, nullptr, nullptr,
                                     lse_.desc, lse_.ptr, out_.desc, out_.ptr);
  }
  ovraStatus_t backward(ovraHandle_t h) {
    return ovraFlashAttentionBackward(h, bwd_, dout_.desc, dout_.ptr, q_.desc, q_.ptr, k_.desc, k_.ptr, v_.desc, v_.ptr,
                                      out_.desc, out_.ptr, lse_.desc, lse_.ptr, offsets_.desc, offsets_.ptr,
                                      offsets_.desc, offsets_.ptr, rng_, ws_, ws_size_, dq_.desc, dq_.ptr, dk_.desc,
                                      dk_.ptr, dv_.desc, dv_.ptr, nullptr, nullptr, nullptr, nullptr);
  }
  // Flops of one pass at `per_pair` flops per head-size element of a visible pair.
  double flops(double per_pair) const {
    const double pairs = static_cast<double>(seq_) * (seq_ + 1) / 2 * batch_ * heads_;
    return pairs * head_size_ * per_pair;
  }

 private:
  int seq_, batch_, heads_, head_size_;
  Buffer q_, k_, v_, out_, dout_, dq_, dk_, dv_, lse_, offsets_;
  ovraFlashAttentionDescriptor_t fwd_ = nullptr, bwd_ = nullptr;
  uint64_t rng_[2] = {0x5eed, 0};
  void* ws_ = nullptr;
  size_t ws_size_ = 0;
};

// Host path: the whole call with the launches validated and logged.
void hostDry(benchmark::State& state, bool backward) {
  emu::reset();
  emu::setDryMode(true);
  emu::setLaunchLogCapacity(0);
  {
    Handle handle;
    Attention a(handle.h, 4, 64, 16, 4, 64);
    for (auto _ : state) benchmark::DoNotOptimize(backward ? a.backward(handle.h) : a.forward(handle.h));
    if ((backward ? a.backward(handle.h) : a.forward(handle.h)) != OVRA_STATUS_SUCCESS)
      state.SkipWithError("call failed");
  }
  emu::reset();
}

// Emulated kernels: 4 sequences of 512 tokens, 16 query heads over 4
// key/value heads of 64; one call and a queue wait per iteration.
void kernels(benchmark::State& state, bool backward) {
  emu::reset();
  {
    Handle handle;
    Attention a(handle.h, 4, 512, 16, 4, 64);
    if (a.forward(handle.h) != OVRA_STATUS_SUCCESS || handle.sync() != OVRA_STATUS_SUCCESS)
      state.SkipWithError("forward failed");
    for (auto _ : state) {
      if ((backward ? a.backward(handle.h) : a.forward(handle.h)) != OVRA_STATUS_SUCCESS ||
          handle.sync() != OVRA_STATUS_SUCCESS)
        state.SkipWithError("call failed");
    }
    state.counters["GFLOP/s"] =
        benchmark::Counter(a.flops(backward ? 10.0 : 4.0) * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
  }
  emu::reset();
}

void BM_FlashAttentionForwardHostDry(benchmark::State& s) { hostDry(s, false); }
void BM_FlashAttentionBackwardHostDry(benchmark::State& s) { hostDry(s, true); }
BENCHMARK(BM_FlashAttentionForwardHostDry);
BENCHMARK(BM_FlashAttentionBackwardHostDry);

void BM_FlashAttentionForwardKernel(benchmark::State& s) { kernels(s, false); }
void BM_FlashAttentionBackwardKernel(benchmark::State& s) { kernels(s, true); }
BENCHMARK(BM_FlashAttentionForwardKernel)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FlashAttentionBackwardKernel)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
