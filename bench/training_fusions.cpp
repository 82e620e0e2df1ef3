// Training element-wise fusions: host time per call in dry mode (checks,
// device facts, tiling, recording off, launch validated and logged, no device
// code) for each operator, and the emulated kernels' throughput on realistic
// shapes (one call and a queue wait per iteration; GB/s counts the bytes the
// kernels read and write).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "emu_control.h"
#include "handle.h"
#include "ovra.h"
#include "ovra_extra.h"

namespace {

// A device tensor (zero-filled) with its descriptor; strides optional.
struct Buffer {
  // The byte count comes from the descriptor's element count times the type size, so bytes matches
  // the shape as the library counts it.
  Buffer(ovraDataType_t dtype, std::vector<int> dims) {
    ovraCreateTensorDescriptor(&desc);
    ovraSetTensorDescriptor(desc, OVRA_LAYOUT_ARRAY, dtype, static_cast<int>(dims.size()), dims.data());
    size_t size = 0;
    ovraGetSizeOfDataType(dtype, &size);
    bytes = ovraGetTensorElementNum(desc) * size;
    // A zero-element shape still gets a one-byte allocation so ptr is a real device pointer; bytes
    // stays 0 and the memset below clears nothing.
    vuskMalloc(&ptr, bytes > 0 ? bytes : 1);
    // Zero-filling gives every input defined contents before the first timed call.
    vuskMemset(ptr, 0, bytes);
  }
  ~Buffer() {
    vuskFree(ptr);
    ovraDestroyTensorDescriptor(desc);
  }
  ovraTensorDescriptor_t desc = nullptr;
  void* ptr = nullptr;
  size_t bytes = 0;
};

// One problem per operator: run() makes one call; bytes() what its kernels move.
class GluForward {
 public:
  // Input and bias are 2 * d wide and the output d wide; with tokens = 4096 and d = 2816 in HALF,
  // bytes() sums 46,137,344 + 11,264 + 23,068,672 = 69,217,280.
  GluForward(int tokens, int d, ovraDataType_t dtype)
      : in_(dtype, {tokens, 2 * d}), bias_(dtype, {2 * d}), out_(dtype, {tokens, d}) {
    ovraCreateActivationDescriptor(&act_);
    ovraSetActivationDescriptor(act_, OVRA_ACTIVATION_GELU, OVRA_ACTIVATION_HIGH_PRECISION, OVRA_NOT_PROPAGATE_NAN, 0.f,
                                0, 0.f, 0.f, false, false);
  }
  // Only the activation descriptor is released here; the Buffer members free their own memory
  // after this body runs.
  ~GluForward() { ovraDestroyActivationDescriptor(act_); }
  ovraStatus_t run(ovraHandle_t h) {
    return ovraBiasActivationGluForward(h, act_, in_.desc, in_.ptr, bias_.desc, bias_.ptr, out_.desc, out_.ptr);
  }
  // Counts each tensor once, whether read or written, as the GB/s counter in kernel() uses it.
  double bytes() const { return static_cast<double>(in_.bytes + bias_.bytes + out_.bytes); }

 private:
  Buffer in_, bias_, out_;
  ovraActivationDescriptor_t act_ = nullptr;
};

class GluBackward {
 public:
  // The initializers follow the declaration order below, which is the order C++ constructs the
  // members in.
  GluBackward(int tokens, int d, ovraDataType_t dtype)
      : in_(dtype, {tokens, 2 * d}),
        go_(dtype, {tokens, d}),
        gi_(dtype, {tokens, 2 * d}),
        bias_(dtype, {2 * d}),
        gb_(dtype, {2 * d}) {
    ovraCreateActivationDescriptor(&act_);
    ovraSetActivationDescriptor(act_, OVRA_ACTIVATION_SILU, OVRA_ACTIVATION_HIGH_PRECISION, OVRA_NOT_PROPAGATE_NAN, 0.f,
                                0, 0.f, 0.f, false, false);
  }
  ~GluBackward() { ovraDestroyActivationDescriptor(act_); }
  ovraStatus_t run(ovraHandle_t h) {
    return ovraBiasActivationGluBackward(h, act_, in_.desc, in_.ptr, go_.desc, go_.ptr, bias_.desc, bias_.ptr, nullptr,
                                         0, gi_.desc, gi_.ptr, gb_.desc, gb_.ptr);
  }
  double bytes() const { return static_cast<double>(in_.bytes + go_.bytes + gi_.bytes + bias_.bytes + gb_.bytes); }

 private:
  Buffer in_, go_, gi_, bias_, gb_;
  ovraActivationDescriptor_t act_ = nullptr;
};

class DropoutForward {
 public:
  // At seq 512, batch 8, hidden 1024 in HALF each [seq, batch, hidden] tensor holds 4,194,304
  // elements: 8,388,608 bytes for in, res and out, 4,194,304 for the UINT8 mask and 2,048 for
  // bias, 29,362,176 bytes in all.
  DropoutForward(int seq, int batch, int hidden, ovraDataType_t dtype)
      : in_(dtype, {seq, batch, hidden}),
        bias_(dtype, {hidden}),
        res_(dtype, {seq, batch, hidden}),
        mask_(OVRA_DTYPE_UINT8, {seq, batch, hidden}),
        out_(dtype, {seq, batch, hidden}) {
    ovraCreateBiasDropoutAddFusedTrainDescriptor(&op_);
    ovraSetBiasDropoutAddFusedTrainDescriptor(op_, 0.1f, OVRA_DTYPE_FLOAT);
    // The generator is owned by this problem, passed to every call and destroyed with the
    // descriptor.
    ovraRandCreateGenerator(&gen_, OVRA_RAND_RNG_PHILOX);
    ovraRandSetSeed(gen_, 1234);
  }
  ~DropoutForward() {
    ovraDestroyBiasDropoutAddFusedTrainDescriptor(op_);
    ovraRandDestroyGenerator(gen_);
  }
  ovraStatus_t run(ovraHandle_t h) {
    return ovraBiasDropoutAddFusedTrain(h, op_, gen_, in_.desc, in_.ptr, bias_.desc, bias_.ptr, res_.desc, res_.ptr,
                                        nullptr, 0, mask_.desc, mask_.ptr, out_.desc, out_.ptr);
  }
  double bytes() const { return static_cast<double>(in_.bytes + bias_.bytes + res_.bytes + mask_.bytes + out_.bytes); }

 private:
  Buffer in_, bias_, res_, mask_, out_;
  ovraBiasDropoutAddFusedTrainDescriptor_t op_ = nullptr;
  ovraRandGenerator_t gen_ = nullptr;
};

class DropoutBackward {
 public:
  // Takes the handle, unlike the other problems, because the workspace size is queried from the
  // library at construction.
  DropoutBackward(ovraHandle_t h, int seq, int batch, int hidden, ovraDataType_t dtype)
      : dy_(dtype, {seq, batch, hidden}),
        mask_(OVRA_DTYPE_UINT8, {seq, batch, hidden}),
        di_(dtype, {seq, batch, hidden}),
        dr_(dtype, {seq, batch, hidden}),
        db_(dtype, {hidden}) {
    ovraCreateBiasDropoutAddFusedTrainBackwardDescriptor(&op_);
    ovraSetBiasDropoutAddFusedTrainBackwardDescriptor(op_, 0.1f, OVRA_DTYPE_FLOAT);
    // ws_size_ stays 0 if the query does not set it, and the allocation below then falls back to
    // one byte.
    ovraGetBiasDropoutAddFusedTrainBackwardWorkspaceSize(h, op_, dy_.desc, db_.desc, &ws_size_);
    vuskMalloc(&ws_, ws_size_ > 0 ? ws_size_ : 1);
  }
  ~DropoutBackward() {
    vuskFree(ws_);
    ovraDestroyBiasDropoutAddFusedTrainBackwardDescriptor(op_);
  }
  ovraStatus_t run(ovraHandle_t h) {
    // Passes ws_size_ as queried, not the one-byte allocation made for a zero size.
    return ovraBiasDropoutAddFusedTrainBackward(h, op_, dy_.desc, dy_.ptr, mask_.desc, mask_.ptr, ws_, ws_size_,
                                                di_.desc, di_.ptr, dr_.desc, dr_.ptr, db_.desc, db_.ptr);
  }
  double bytes() const { return static_cast<double>(dy_.bytes + mask_.bytes + di_.bytes + dr_.bytes + db_.bytes); }

 private:
  Buffer dy_, mask_, di_, dr_, db_;
  ovraBiasDropoutAddFusedTrainBackwardDescriptor_t op_ = nullptr;
  void* ws_ = nullptr;
  size_t ws_size_ = 0;
};

// Sequence-first (the training layout [seq, batch, heads, head_size]) with
// float tables over the whole head.
class Rotary {
 public:
  // cos and sin are FLOAT [seq, head_size] whatever dtype x has; at seq 512 each is 512 * 64 * 4 =
  // 131,072 bytes, against 8,388,608 each for x and out in HALF.
  Rotary(int seq, int batch, int heads, int head_size, ovraDataType_t dtype)
      : x_(dtype, {seq, batch, heads, head_size}),
        out_(dtype, {seq, batch, heads, head_size}),
        cos_(OVRA_DTYPE_FLOAT, {seq, head_size}),
        sin_(OVRA_DTYPE_FLOAT, {seq, head_size}) {
    ovraCreateRotaryEmbeddingDescriptor(&op_);
    // OVRA_SEQDATA_TNBC selects the sequence-first layout that x_ and out_ are built with.
    ovraSetRotaryEmbeddingDescriptor(op_, false, OVRA_SEQDATA_TNBC);
  }
  ~Rotary() { ovraDestroyRotaryEmbeddingDescriptor(op_); }
  ovraStatus_t run(ovraHandle_t h) {
    return ovraRotaryEmbedding(h, op_, x_.desc, x_.ptr, nullptr, nullptr, cos_.desc, cos_.ptr, sin_.desc, sin_.ptr,
                               nullptr, 0, out_.desc, out_.ptr, nullptr, nullptr);
  }
  double bytes() const { return static_cast<double>(x_.bytes + out_.bytes + cos_.bytes + sin_.bytes); }

 private:
  Buffer x_, out_, cos_, sin_;
  ovraRotaryEmbeddingDescriptor_t op_ = nullptr;
};

// Host path: the operator's whole call with the launch validated and logged.
template <typename Make>
void hostDry(benchmark::State& state, Make make) {
  // Dry mode with a launch log capacity of 0 means the loop times host work only.
  emu::reset();
  emu::setDryMode(true);
  emu::setLaunchLogCapacity(0);
  {
    // handle is declared before problem, so problem is destroyed first while the handle still
    // exists.
    Handle handle;
    auto problem = make(handle.h);
    // Results are discarded inside the loop; the single call after it checks the status so a
    // failing operator is reported instead of timed as fast.
    for (auto _ : state) benchmark::DoNotOptimize(problem->run(handle.h));
    if (problem->run(handle.h) != OVRA_STATUS_SUCCESS) state.SkipWithError("call failed");
  }
  emu::reset();
}

// Emulated kernels: one call and a queue wait per iteration.
template <typename Make>
void kernel(benchmark::State& state, Make make) {
  emu::reset();
  {
    Handle handle;
    auto problem = make(handle.h);
    for (auto _ : state) {
      // Both the call and the queue wait are checked each iteration, and the kernel's work is
      // finished inside the timed region only once the wait returns.
      if (problem->run(handle.h) != OVRA_STATUS_SUCCESS || handle.sync() != OVRA_STATUS_SUCCESS)
        state.SkipWithError("call failed");
    }
    // bytes() * 1e-9 gigabytes per iteration divided by wall time, e.g. 0.0692 GB for the GLU
    // forward at 10 iterations per second reports about 0.69 GB/s.
    state.counters["GB/s"] = benchmark::Counter(problem->bytes() * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
  }
  emu::reset();
}

// Host-path shapes are small (dry mode runs no kernel); the kernel shapes are
// one layer of a mid-sized model: 4096 tokens, hidden 1024 (GLU 2 x 2816),
// 16 heads of 64.
auto gluForward(int tokens, ovraDataType_t dtype) {
  // Every factory takes a handle so hostDry and kernel can call make the same way; only
  // dropoutBackward uses it, for its workspace query.
  return [=](ovraHandle_t) { return std::make_unique<GluForward>(tokens, 2816, dtype); };
}
auto gluBackward(int tokens, ovraDataType_t dtype) {
  return [=](ovraHandle_t) { return std::make_unique<GluBackward>(tokens, 2816, dtype); };
}
auto dropoutForward(int seq, ovraDataType_t dtype) {
  // 8 and 1024 are batch and hidden, the hidden size named above.
  return [=](ovraHandle_t) { return std::make_unique<DropoutForward>(seq, 8, 1024, dtype); };
}
auto dropoutBackward(int seq, ovraDataType_t dtype) {
  return [=](ovraHandle_t h) { return std::make_unique<DropoutBackward>(h, seq, 8, 1024, dtype); };
}
auto rotary(int seq, ovraDataType_t dtype) {
  return [=](ovraHandle_t) { return std::make_unique<Rotary>(seq, 8, 16, 64, dtype); };
}

// Dry-mode shapes: 4 tokens or positions, 8 positions for rotary.
void BM_GluForwardHostDry(benchmark::State& s) { hostDry(s, gluForward(4, OVRA_DTYPE_HALF)); }
void BM_GluBackwardHostDry(benchmark::State& s) { hostDry(s, gluBackward(4, OVRA_DTYPE_HALF)); }
void BM_DropoutForwardHostDry(benchmark::State& s) { hostDry(s, dropoutForward(4, OVRA_DTYPE_HALF)); }
void BM_DropoutBackwardHostDry(benchmark::State& s) { hostDry(s, dropoutBackward(4, OVRA_DTYPE_HALF)); }
void BM_RotaryHostDry(benchmark::State& s) { hostDry(s, rotary(8, OVRA_DTYPE_HALF)); }
BENCHMARK(BM_GluForwardHostDry);
BENCHMARK(BM_GluBackwardHostDry);
BENCHMARK(BM_DropoutForwardHostDry);
BENCHMARK(BM_DropoutBackwardHostDry);
BENCHMARK(BM_RotaryHostDry);

// Kernel shapes: 4096 tokens for GLU, 512 positions of batch 8 for dropout and rotary.
void BM_GluForwardKernel(benchmark::State& s) { kernel(s, gluForward(4096, OVRA_DTYPE_HALF)); }
void BM_GluBackwardKernel(benchmark::State& s) { kernel(s, gluBackward(4096, OVRA_DTYPE_HALF)); }
void BM_DropoutForwardKernel(benchmark::State& s) { kernel(s, dropoutForward(512, OVRA_DTYPE_HALF)); }
void BM_DropoutBackwardKernel(benchmark::State& s) { kernel(s, dropoutBackward(512, OVRA_DTYPE_HALF)); }
void BM_RotaryKernel(benchmark::State& s) { kernel(s, rotary(512, OVRA_DTYPE_HALF)); }
BENCHMARK(BM_GluForwardKernel)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GluBackwardKernel)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DropoutForwardKernel)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DropoutBackwardKernel)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RotaryKernel)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
