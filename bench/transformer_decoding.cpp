// Decoding utilities: host time per call in dry mode (checks, device facts,
// policy, recording off, launch validated and logged, no device code) for
// each operator, and the emulated kernels' throughput on the shapes of one
// decoding step of a mid-sized translation model (batch 8, beam 4, hidden
// 512, dictionary 30000, 6 layers of 8 heads of 64, up to 256 steps).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "emu_control.h"
#include "handle.h"
#include "kesh_types.h"
#include "ovra.h"
#include "ovra_extra.h"

namespace {

// A device tensor with its descriptor, filled by fill() (or zero).
struct Buffer {
  // Builds the descriptor first because the element count comes from it, and sets bytes to
  // elements times the element size; an INT32 tensor of dims {8, 4, 256} gives 8192 elements and
  // 32768 bytes.
  Buffer(ovraDataType_t dtype, std::vector<int> dims) : type(dtype) {
    ovraCreateTensorDescriptor(&desc);
    ovraSetTensorDescriptor(desc, OVRA_LAYOUT_ARRAY, dtype, static_cast<int>(dims.size()), dims.data());
    size_t size = 0;
    ovraGetSizeOfDataType(dtype, &size);
    elements = ovraGetTensorElementNum(desc);
    bytes = elements * size;
    // Asks for at least one byte, so a zero-element tensor still gets a pointer for the destructor
    // to free.
    vuskMalloc(&ptr, bytes > 0 ? bytes : 1);
    // Zeroing matters because several inputs are never filled; Embedding's weight and position
    // tables and the caches in BeamRearrange stay all zero.
    vuskMemset(ptr, 0, bytes);
  }
  ~Buffer() {
    vuskFree(ptr);
    ovraDestroyTensorDescriptor(desc);
  }
  // Uniform values in [lo, hi) (integers for integer types).
  void fill(double lo, double hi, uint32_t seed) {
    // Reseeding on every call makes the same seed give the same contents on every run.
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(lo, hi);
    // Values are built in a host byte buffer and sent to the device with one copy at the end.
    std::vector<unsigned char> raw(bytes);
    for (size_t i = 0; i < elements; ++i) {
      const double v = u(rng);
      if (type == OVRA_DTYPE_FLOAT) {
        reinterpret_cast<float*>(raw.data())[i] = static_cast<float>(v);
      } else if (type == OVRA_DTYPE_HALF) {
        reinterpret_cast<uint16_t*>(raw.data())[i] = kesh::floatToHalfBits(static_cast<float>(v));
      } else if (type == OVRA_DTYPE_INT32) {
        // The cast truncates toward zero, so fill(0, n) yields whole numbers from 0 to n - 1;
        // fill(0, 30000) yields token ids 0 to 29999.
        reinterpret_cast<int32_t*>(raw.data())[i] = static_cast<int32_t>(v);
      } else {
        // Every type not matched above is written as one byte per element, so INT8 beam indices
        // from fill(0, 4) come out as 0 to 3.
        reinterpret_cast<int8_t*>(raw.data())[i] = static_cast<int8_t>(v);
      }
    }
    vuskMemcpy(ptr, raw.data(), bytes, VUSK_MEM_TRANS_DIR_HOST2DEV);
  }
  // Writes a single int32 at the start of the buffer, which suits the one-element step counters.
  void set(int32_t v) { vuskMemcpy(ptr, &v, sizeof v, VUSK_MEM_TRANS_DIR_HOST2DEV); }
  ovraDataType_t type;
  ovraTensorDescriptor_t desc = nullptr;
  void* ptr = nullptr;
  size_t elements = 0, bytes = 0;
};

// One problem per operator: run() makes one call; work() what one call does
// (floating-point operations or bytes moved), with its counter's name.
// Half weights, beam top-k: the union-8 kernels on a QDX370.
class FcTopk {
 public:
  // The FLOP count is two operations per multiply-add of the projection onto the dictionary; the
  // kernel shape 8, 4, 512, 30000 gives 2 × 32 × 512 × 30000 = 983,040,000 per call.
  FcTopk(int batch, int beam, int hidden, int dict, int k)
      : input_(OVRA_DTYPE_HALF, {batch, beam, hidden}),
        weight_(OVRA_DTYPE_HALF, {dict, hidden}),
        bias_(OVRA_DTYPE_HALF, {dict}),
        value_(OVRA_DTYPE_FLOAT, {batch, beam, k}),
        index_(OVRA_DTYPE_FLOAT, {batch, beam, k}),
        flops_(2.0 * batch * beam * hidden * dict) {
    input_.fill(-1, 1, 1);
    weight_.fill(-0.1, 0.1, 2);
    bias_.fill(-0.5, 0.5, 3);
    ovraCreateTransformerFcTopkDescriptor(&desc_);
    ovraSetTransformerFcTopkDescriptor_v2(desc_, false, OVRA_DTYPE_HALF, OVRA_TRANSFORMER_BEAM_TOPK_SOFTMAX,
                                          OVRA_TRANSFORMER_LOG_SOFTMAX);
    // The workspace size depends on the input and weight descriptors, so it is queried after they
    // exist; it is allocated once and reused by every run.
    ovraGetTransformerFcTopkWorkspaceSize(desc_, input_.desc, weight_.desc, &ws_size_);
    vuskMalloc(&ws_, ws_size_);
  }
  ~FcTopk() {
    vuskFree(ws_);
    ovraDestroyTransformerFcTopkDescriptor(desc_);
  }
  ovraStatus_t run(ovraHandle_t h) {
    return ovraTransformerFcTopk(h, desc_, input_.desc, input_.ptr, weight_.desc, weight_.ptr, bias_.desc, bias_.ptr,
                                 nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, ws_, ws_size_, value_.desc,
                                 value_.ptr, index_.desc, index_.ptr);
  }
  // The count ignores k and the top-k pass and covers only the projection.
  double work() const { return flops_; }
  static const char* unit() { return "GFLOP/s"; }

 private:
  // Members are constructed in this order, so the buffers exist before the constructor body fills
  // them and sets up the descriptor.
  Buffer input_, weight_, bias_, value_, index_;
  ovraTransformerFcTopkDescriptor_t desc_ = nullptr;
  void* ws_ = nullptr;
  size_t ws_size_ = 0;
  double flops_;
};

class BeamSearch {
 public:
  BeamSearch(int batch, int beam, int len)
      : indices_(OVRA_DTYPE_FLOAT, {batch, beam, 2}),
        log_probs_(OVRA_DTYPE_FLOAT, {batch, beam, 2}),
        nframe_(OVRA_DTYPE_INT32, {1}),
        alive_seq_(OVRA_DTYPE_INT32, {batch, beam, len}),
        alive_lp_(OVRA_DTYPE_FLOAT, {batch, beam}),
        finished_seq_(OVRA_DTYPE_INT32, {batch, beam, len}),
        scores_(OVRA_DTYPE_FLOAT, {batch, beam}),
        flags_(OVRA_DTYPE_BOOL, {batch, beam}),
        best_(OVRA_DTYPE_INT8, {batch, beam}),
        latest_(OVRA_DTYPE_INT32, {batch, beam}),
        cont_(OVRA_DTYPE_BOOL, {batch}) {
    ovraCreateTransformerBeamSearchDescriptor(&desc_);
    // The 30000 here matches the range the token ids are drawn from below.
    ovraSetTransformerBeamSearchDescriptor_v2(desc_, 2, 0.6f, 2, 30000, 0, 0);
    // Token ids are whole numbers held as floats.
    std::vector<float> tokens(indices_.elements);
    std::mt19937 rng(4);
    // Token ids stay below 2^24, so each one is exact as a float.
    for (float& t : tokens) t = static_cast<float>(rng() % 30000);
    vuskMemcpy(indices_.ptr, tokens.data(), indices_.bytes, VUSK_MEM_TRANS_DIR_HOST2DEV);
    log_probs_.fill(-5, 0, 5);
    alive_lp_.fill(-10, 0, 6);
    // For the kernel shape 8, 4, 256, each INT32 sequence tensor holds 32768 bytes, so bytes_ is 2
    // × 65536 = 131072.
    bytes_ = 2.0 * (alive_seq_.bytes + finished_seq_.bytes);  // every row read and written
  }
  // Only the descriptor needs freeing here; each Buffer member frees its own device memory.
  ~BeamSearch() { ovraDestroyTransformerBeamSearchDescriptor(desc_); }
  ovraStatus_t run(ovraHandle_t h) {
    // The step is written before every call so each iteration sees step 100 whatever the buffer
    // held, and 100 stays below both lengths used (128 and 256).
    nframe_.set(100);  // the same step every time
    return ovraTransformerBeamSearch(h, desc_, indices_.desc, indices_.ptr, log_probs_.desc, log_probs_.ptr,
                                     nframe_.desc, nframe_.ptr, alive_seq_.desc, alive_seq_.ptr, alive_lp_.desc,
                                     alive_lp_.ptr, finished_seq_.desc, finished_seq_.ptr, scores_.desc, scores_.ptr,
                                     flags_.desc, flags_.ptr, best_.desc, best_.ptr, latest_.desc, latest_.ptr,
                                     cont_.desc, cont_.ptr);
  }
  double work() const { return bytes_; }
  static const char* unit() { return "GB/s"; }

 private:
  Buffer indices_, log_probs_, nframe_, alive_seq_, alive_lp_, finished_seq_, scores_, flags_, best_, latest_, cont_;
  ovraTransformerBeamSearchDescriptor_t desc_ = nullptr;
  double bytes_ = 0;
};

// The key and value caches of every layer in one tensor, half, grouped as
// the cache-strategy query advises (30 steps per group); step `frame`.
class BeamRearrange {
 public:
  // The map has one row per group of 30 steps, rounded up; len 256 gives (256 + 29) / 30 = 9
  // groups.
  BeamRearrange(int layers, int batch, int beam, int heads, int len, int head_size, int frame)
      : caches_(OVRA_DTYPE_HALF, {2 * layers, batch, beam, heads, len, head_size}),
        best_(OVRA_DTYPE_INT8, {batch, beam}),
        nframe_(OVRA_DTYPE_INT32, {1}),
        map_(OVRA_DTYPE_INT8, {batch, (len + 29) / 30, beam}) {
    // Truncation gives beam indices from 0 to beam - 1.
    best_.fill(0, beam, 7);
    nframe_.set(frame);
    // Group length is len divided by the group count, rounded up; 256 over 9 gives 264 / 9 = 29,
    // and 64 over 3 gives 22.
    const int group = (len + (len + 29) / 30 - 1) / ((len + 29) / 30);
    // The moving group's rows, read and written, per cache, batch entry, beam and head.
    bytes_ = 2.0 * 2 * layers * batch * beam * heads * (frame % group) * head_size * 2;
  }
  ovraStatus_t run(ovraHandle_t h) {
    return ovraTransformerBeamRearrange(h, best_.desc, best_.ptr, nframe_.desc, nframe_.ptr, caches_.desc,
                                        caches_.ptr, map_.desc, map_.ptr);
  }
  double work() const { return bytes_; }
  static const char* unit() { return "GB/s"; }

 private:
  Buffer caches_, best_, nframe_, map_;
  double bytes_ = 0;
};

class Embedding {
 public:
  Embedding(int vocab, int dim, int batch, int tokens)
      : weight_(OVRA_DTYPE_HALF, {vocab, dim}),
        indices_(OVRA_DTYPE_INT32, {batch, tokens}),
        position_(OVRA_DTYPE_HALF, {tokens, dim}),
        output_(OVRA_DTYPE_HALF, {batch, tokens, dim}) {
    indices_.fill(0, vocab, 8);
    // For the kernel shape, the output is 32 × 64 × 512 halves, or 2,097,152 bytes, so 6,291,456
    // bytes are counted.
    bytes_ = 3.0 * output_.bytes;  // token row and position row read, output written
  }
  ovraStatus_t run(ovraHandle_t h) {
    return ovraTransformerEmbedding(h, weight_.desc, weight_.ptr, indices_.desc, indices_.ptr, position_.desc,
                                    position_.ptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 22.6f,
                                    OVRA_EMBEDDING_TOKEN_UNUSED, OVRA_EMBEDDING_POSITION_UNCACHED, output_.desc,
                                    output_.ptr);
  }
  double work() const { return bytes_; }
  static const char* unit() { return "GB/s"; }

 private:
  Buffer weight_, indices_, position_, output_;
  double bytes_ = 0;
};

class PositionEncoding {
 public:
  PositionEncoding(int length, int width) : length_(length), width_(width), output_(OVRA_DTYPE_HALF, {length, width}) {}
  ovraStatus_t run(ovraHandle_t h) {
    return ovraTransformerPositionEncoding(h, length_, width_, 1.0f, 10000.0f, POSITION_ENCODING_CACHED,
                                           POSITION_ENCODING_CONTINUOUS, output_.desc, output_.ptr);
  }
  // Only the table written is counted; for 1024 × 512 halves that is 1,048,576 bytes.
  double work() const { return static_cast<double>(output_.bytes); }
  static const char* unit() { return "GB/s"; }

 private:
  int length_, width_;
  Buffer output_;
};

// Every problem runs on a QDX370 (the FC top-k's union-8 kernels need one).
void useDevice() {
  // Resetting first keeps settings from the previous benchmark from carrying into this one.
  emu::reset();
  emu::setDevices({"QDX370"});
}

// Host path: the operator's whole call with the launch validated and logged.
template <typename Make>
void hostDry(benchmark::State& state, Make make) {
  useDevice();
  emu::setDryMode(true);
  emu::setLaunchLogCapacity(0);
  {
    Handle handle;
    auto problem = make();
    // Return values in the timed loop are kept only to stop the call being optimized away.
    for (auto _ : state) benchmark::DoNotOptimize(problem->run(handle.h));
    // A single checked call after the loop, outside timing, marks the run as an error when the
    // operator refuses it.
    if (problem->run(handle.h) != OVRA_STATUS_SUCCESS) state.SkipWithError("call failed");
  }
  emu::reset();
}

// Emulated kernels: one call and a queue wait per iteration.
template <typename Make>
void kernel(benchmark::State& state, Make make) {
  useDevice();
  {
    Handle handle;
    auto problem = make();
    using Problem = typename decltype(problem)::element_type;
    for (auto _ : state) {
      // Each iteration waits on the queue, so the timed span includes the emulated kernel's
      // completion.
      if (problem->run(handle.h) != OVRA_STATUS_SUCCESS || handle.sync() != OVRA_STATUS_SUCCESS)
        state.SkipWithError("call failed");
    }
    // The counter is scaled to giga-units per iteration; as an iteration-invariant rate, it is
    // multiplied by the iteration count and divided by elapsed time.
    state.counters[Problem::unit()] =
        benchmark::Counter(problem->work() * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
  }
  emu::reset();
}

void BM_FcTopkHostDry(benchmark::State& s) {
  // The host shapes are kept small because dry mode runs no device code; only the host path is
  // timed.
  hostDry(s, [] { return std::make_unique<FcTopk>(2, 4, 512, 256, 8); });
}
void BM_BeamSearchHostDry(benchmark::State& s) {
  hostDry(s, [] { return std::make_unique<BeamSearch>(2, 4, 128); });
}
void BM_BeamRearrangeHostDry(benchmark::State& s) {
  hostDry(s, [] { return std::make_unique<BeamRearrange>(1, 2, 4, 2, 64, 16, 10); });
}
void BM_EmbeddingHostDry(benchmark::State& s) {
  hostDry(s, [] { return std::make_unique<Embedding>(100, 64, 2, 4); });
}
void BM_PositionEncodingHostDry(benchmark::State& s) {
  hostDry(s, [] { return std::make_unique<PositionEncoding>(16, 64); });
}
BENCHMARK(BM_FcTopkHostDry);
BENCHMARK(BM_BeamSearchHostDry);
BENCHMARK(BM_BeamRearrangeHostDry);
BENCHMARK(BM_EmbeddingHostDry);
BENCHMARK(BM_PositionEncodingHostDry);

void BM_FcTopkKernel(benchmark::State& s) {
  kernel(s, [] { return std::make_unique<FcTopk>(8, 4, 512, 30000, 8); });
}
void BM_BeamSearchKernel(benchmark::State& s) {
  kernel(s, [] { return std::make_unique<BeamSearch>(8, 4, 256); });
}
void BM_BeamRearrangeKernel(benchmark::State& s) {
  kernel(s, [] { return std::make_unique<BeamRearrange>(6, 8, 4, 8, 256, 64, 119); });
}
void BM_EmbeddingKernel(benchmark::State& s) {
  kernel(s, [] { return std::make_unique<Embedding>(30000, 512, 32, 64); });
}
void BM_PositionEncodingKernel(benchmark::State& s) {
  kernel(s, [] { return std::make_unique<PositionEncoding>(1024, 512); });
}
// Real time is reported, so the wall-clock queue wait is counted.
BENCHMARK(BM_FcTopkKernel)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BeamSearchKernel)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BeamRearrangeKernel)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EmbeddingKernel)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PositionEncodingKernel)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
