// Sequence packing and KV cache: host time per call in dry mode (checks,
// policy, recording off, launches validated and logged, no device code), and
// the emulated kernels' throughput on realistic shapes: packing and unpacking
// a batch of 32 sequences of up to 512 steps of 1024 half values, and
// appending 64 new tokens of 32 layers x 32 heads x 128 to a beam-4 cache.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "emu_control.h"
#include "ovra.h"
#include "ovra_extra.h"

namespace {

// A device buffer with its descriptor.
struct Buffer {
  Buffer(ovraDataType_t dtype, std::vector<int64_t> dims, ovraTensorLayout_t layout = OVRA_LAYOUT_ARRAY) {
    ovraCreateTensorDescriptor(&desc);
    ovraSetTensorDescriptor_v2(desc, layout, dtype, static_cast<int>(dims.size()), dims.data());
    size_t n = 1, size = 0;
    for (int64_t d : dims) n *= static_cast<size_t>(d);
    ovraGetSizeOfDataType(dtype, &size);
    bytes = n * size;
    vuskMalloc(&ptr, bytes > 0 ? bytes : 1);
    vuskMemset(ptr, 0, bytes);
  }
  ~Buffer() {
    vuskFree(ptr);
    ovraDestroyTensorDescriptor(desc);
  }
  void ints(const std::vector<int>& v) { vuskMemcpy(ptr, v.data(), v.size() * 4, VUSK_MEM_TRANS_DIR_HOST2DEV); }
  ovraTensorDescriptor_t desc = nullptr;
  void* ptr = nullptr;
  size_t bytes = 0;
};

constexpr int kBatch = 32, kSteps = 512, kChannels = 1024;

// Lengths 512, 496, ... (mean 264 steps), in batch order or sorted.
std::vector<int> lengths() {
  std::vector<int> v;
  for (int b = 0; b < kBatch; ++b) v.push_back(kSteps - 16 * b);
  return v;
}
int64_t validRows() {
  int64_t n = 0;
  for (int l : lengths()) n += l;
  return n;
}

// Both conversions of one batch, in either mode.
class Sequences {
 public:
  explicit Sequences(bool sorted)
      : sorted_(sorted),
        padded_(OVRA_DTYPE_HALF, {kBatch, kSteps, kChannels}, OVRA_LAYOUT_NTC),
        packed_(OVRA_DTYPE_HALF, sorted ? std::vector<int64_t>{validRows(), 1, kChannels}
                                        : std::vector<int64_t>{1, validRows(), kChannels},
                sorted ? OVRA_LAYOUT_TNC : OVRA_LAYOUT_NTC),
        lengths_(OVRA_DTYPE_INT32, {kBatch}),
        pad_(OVRA_DTYPE_HALF, {1}),
        batch_sizes_(OVRA_DTYPE_INT32, {kSteps}),
        sorted_indices_(OVRA_DTYPE_INT32, {kBatch}),
        unsorted_indices_(OVRA_DTYPE_INT32, {kBatch}) {
    ovraCreate(&handle);
    ovraGetQueue(handle, &queue);
    ovraCreatePackPaddedSequenceDescriptor(&pack_desc_);
    ovraCreatePadPackedSequenceDescriptor(&pad_desc_);
    if (sorted) {
      ovraSetSortedPackPaddedSequenceDescriptor(&pack_desc_, false);
      ovraSetSortedPadPackedSequenceDescriptor(&pad_desc_, false);
    }
    lengths_.ints(lengths());
  }
  ~Sequences() {
    ovraDestroyPackPaddedSequenceDescriptor(pack_desc_);
    ovraDestroyPadPackedSequenceDescriptor(pad_desc_);
    ovraDestroy(handle);
  }
  ovraStatus_t pack() {
    if (sorted_) lengths_.ints(lengths());  // sorted in place by the previous call
    return ovraPackPaddedSequence(handle, pack_desc_, padded_.desc, padded_.ptr, lengths_.desc, lengths_.ptr,
                                  packed_.desc, packed_.ptr, sorted_ ? batch_sizes_.desc : nullptr,
                                  sorted_ ? batch_sizes_.ptr : nullptr, sorted_ ? sorted_indices_.desc : nullptr,
                                  sorted_ ? sorted_indices_.ptr : nullptr, sorted_ ? unsorted_indices_.desc : nullptr,
                                  sorted_ ? unsorted_indices_.ptr : nullptr, nullptr, 0);
  }
  ovraStatus_t unpack() {
    return ovraPadPackedSequence(handle, pad_desc_, packed_.desc, packed_.ptr, pad_.desc, pad_.ptr, lengths_.desc,
                                 lengths_.ptr, sorted_ ? batch_sizes_.desc : nullptr,
                                 sorted_ ? batch_sizes_.ptr : nullptr, sorted_ ? unsorted_indices_.desc : nullptr,
                                 sorted_ ? unsorted_indices_.ptr : nullptr, padded_.desc, padded_.ptr, nullptr, 0);
  }
  // Bytes one conversion moves: the valid rows read and written (unpacking
  // also writes the padding).
  double bytes(bool unpack) const {
    const double row = 2.0 * kChannels;
    return validRows() * row * 2 + (unpack ? (double(kBatch) * kSteps - validRows()) * row : 0.0);
  }
  ovraHandle_t handle = nullptr;
  vuskQueue_t queue = nullptr;

 private:
  bool sorted_;
  Buffer padded_, packed_, lengths_, pad_, batch_sizes_, sorted_indices_, unsorted_indices_;
  ovraPackPaddedSequenceDescriptor_t pack_desc_ = nullptr;
  ovraPadPackedSequenceDescriptor_t pad_desc_ = nullptr;
};

// A beam-4 KV cache of 32 layers x 32 heads x 128, 256 steps, batch 4, and 64
// new context tokens per call (the counts are reset by a small copy each call).
class Cache {
 public:
  Cache()
      : context_(OVRA_DTYPE_HALF, {kLayers, kBatchItems, kHeads, kNew, kHeadSize}),
        cache_(OVRA_DTYPE_HALF, {kLayers, kBatchItems, kBeams, kHeads, kCacheSteps, kHeadSize}),
        context_n_(OVRA_DTYPE_INT32, {kBatchItems}),
        cache_n_(OVRA_DTYPE_INT32, {kBatchItems}) {
    ovraCreate(&handle);
    ovraGetQueue(handle, &queue);
    context_n_.ints(std::vector<int>(kBatchItems, kNew));
  }
  ~Cache() { ovraDestroy(handle); }
  ovraStatus_t run() {
    cache_n_.ints(std::vector<int>(kBatchItems, 0));
    return ovraConcateCache(handle, nullptr, nullptr, nullptr, nullptr, context_.desc, context_.ptr, context_n_.desc,
                            context_n_.ptr, cache_.desc, cache_.ptr, cache_n_.desc, cache_n_.ptr, true, nullptr, 0);
  }
  // Bytes per call: every new row read once and written to every beam.
  static double bytes() { return 2.0 * kLayers * kBatchItems * kHeads * kNew * kHeadSize * (1 + kBeams); }
  ovraHandle_t handle = nullptr;
  vuskQueue_t queue = nullptr;

 private:
  static constexpr int kLayers = 32, kBatchItems = 4, kBeams = 4, kHeads = 32, kHeadSize = 128;
  static constexpr int kNew = 64, kCacheSteps = 256;
  Buffer context_, cache_, context_n_, cache_n_;
};

// The measured loop of a host-path benchmark (dry mode): one call per iteration.
template <typename F>
void hostLoop(benchmark::State& state, F&& call) {
  for (auto _ : state) benchmark::DoNotOptimize(call());
  if (call() != OVRA_STATUS_SUCCESS) state.SkipWithError("call failed");
}

// The measured loop of a kernel benchmark: one call and a queue wait per
// iteration; GB/s counts the bytes one call moves per wall-clock second.
template <typename F>
void kernelLoop(benchmark::State& state, vuskQueue_t queue, double bytes, F&& call) {
  for (auto _ : state)
    if (call() != OVRA_STATUS_SUCCESS || vuskQueueSync(queue) != vuskSuccess) state.SkipWithError("call failed");
  state.counters["GB/s"] = benchmark::Counter(bytes * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}

// ---- host path per call (dry mode) ------------------------------------------------

void BM_ContinuationIndicatorHostDry(benchmark::State& state) {
  emu::reset();
  emu::setDryMode(true);
  ovraHandle_t handle = nullptr;
  ovraCreate(&handle);
  {
    Buffer out(OVRA_DTYPE_FLOAT, {512, 32});
    hostLoop(state, [&] { return ovraContinuationIndicator(handle, out.desc, out.ptr); });
  }
  ovraDestroy(handle);
  emu::reset();
}
BENCHMARK(BM_ContinuationIndicatorHostDry);

void BM_ConcateCacheHostDry(benchmark::State& state) {
  emu::reset();
  emu::setDryMode(true);
  {
    Cache c;
    hostLoop(state, [&] { return c.run(); });
  }
  emu::reset();
}
BENCHMARK(BM_ConcateCacheHostDry);

// Arg: 0 padding removal, 1 sorted (two sorts and the pack kernel).
void BM_PackPaddedSequenceHostDry(benchmark::State& state) {
  emu::reset();
  emu::setDryMode(true);
  {
    Sequences s(state.range(0) != 0);
    hostLoop(state, [&] { return s.pack(); });
  }
  emu::reset();
}
BENCHMARK(BM_PackPaddedSequenceHostDry)->Arg(0)->Arg(1)->ArgName("sorted");

void BM_PadPackedSequenceHostDry(benchmark::State& state) {
  emu::reset();
  emu::setDryMode(true);
  {
    Sequences s(state.range(0) != 0);
    hostLoop(state, [&] { return s.unpack(); });
  }
  emu::reset();
}
BENCHMARK(BM_PadPackedSequenceHostDry)->Arg(0)->Arg(1)->ArgName("sorted");

// ---- emulated kernels ---------------------------------------------------------------

void BM_PackPaddedSequenceKernel(benchmark::State& state) {
  emu::reset();
  {
    Sequences s(state.range(0) != 0);
    kernelLoop(state, s.queue, s.bytes(false), [&] { return s.pack(); });
  }
  emu::reset();
}
BENCHMARK(BM_PackPaddedSequenceKernel)->Arg(0)->Arg(1)->ArgName("sorted")->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PadPackedSequenceKernel(benchmark::State& state) {
  emu::reset();
  {
    Sequences s(state.range(0) != 0);
    if (s.pack() != OVRA_STATUS_SUCCESS || vuskQueueSync(s.queue) != vuskSuccess) state.SkipWithError("failed");
    kernelLoop(state, s.queue, s.bytes(true), [&] { return s.unpack(); });
  }
  emu::reset();
}
BENCHMARK(BM_PadPackedSequenceKernel)->Arg(0)->Arg(1)->ArgName("sorted")->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ConcateCacheKernel(benchmark::State& state) {
  emu::reset();
  {
    Cache c;
    kernelLoop(state, c.queue, Cache::bytes(), [&] { return c.run(); });
  }
  emu::reset();
}
BENCHMARK(BM_ConcateCacheKernel)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
