// BERT pre- and post-processing: host time per call in dry mode (checks,
// device facts, policy, recording off, launch validated and logged, no device
// code), and the emulated kernels' throughput on BERT-base shapes
// (hidden 768, sequences of 128 tokens).
#include <benchmark/benchmark.h>

#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "emu_control.h"
#include "ovra.h"
#include "ovra_extra.h"

namespace {

// Device tensors with descriptors, freed together.
class Tensors {
 public:
  ~Tensors() {
    for (void* p : ptrs_) vuskFree(p);
    for (ovraTensorDescriptor_t d : descs_) ovraDestroyTensorDescriptor(d);
  }
  // A tensor of dtype and dims filled with a small repeating pattern (or,
  // for INT32, row numbers below `rows`).
  std::pair<ovraTensorDescriptor_t, void*> make(ovraDataType_t dtype, std::vector<int> dims, int rows = 0) {
    ovraTensorDescriptor_t d = nullptr;
    ovraCreateTensorDescriptor(&d);
    ovraSetTensorDescriptor(d, OVRA_LAYOUT_ARRAY, dtype, static_cast<int>(dims.size()), dims.data());
    size_t n = 1, elem = 0;
    for (int v : dims) n *= static_cast<size_t>(v);
    ovraGetSizeOfDataType(dtype, &elem);
    void* p = nullptr;
    vuskMalloc(&p, n * elem);
    std::vector<unsigned char> host(n * elem);
    for (size_t i = 0; i < n; ++i) {
      if (dtype == OVRA_DTYPE_INT32) {
        const int32_t v = static_cast<int32_t>(i * 7919 % static_cast<size_t>(rows));
        std::memcpy(&host[i * 4], &v, 4);
      } else if (dtype == OVRA_DTYPE_FLOAT) {
        const float v = static_cast<float>(i % 97) * 0.01f - 0.5f;
        std::memcpy(&host[i * 4], &v, 4);
      } else {
        const uint16_t v = static_cast<uint16_t>(0x3000 + i % 512);  // half values in [0.125, 0.25)
        std::memcpy(&host[i * 2], &v, 2);
      }
    }
    vuskMemcpy(p, host.data(), host.size(), VUSK_MEM_TRANS_DIR_HOST2DEV);
    descs_.push_back(d);
    ptrs_.push_back(p);
    return {d, p};
  }

 private:
  std::vector<ovraTensorDescriptor_t> descs_;
  std::vector<void*> ptrs_;
};

constexpr int kBatch = 8, kSeq = 128, kHidden = 768, kVocab = 8192;

// The embedding: word (gathered), position (by position), token type
// (gathered) tables, FLOAT, with the layer norm.
std::function<ovraStatus_t()> bertPreCall(ovraHandle_t handle, Tensors& t, ovraBertPreDescriptor_t desc) {
  const auto word = t.make(OVRA_DTYPE_FLOAT, {kVocab, kHidden});
  const auto position = t.make(OVRA_DTYPE_FLOAT, {512, kHidden});
  const auto type = t.make(OVRA_DTYPE_FLOAT, {2, kHidden});
  const auto word_index = t.make(OVRA_DTYPE_INT32, {kBatch, kSeq}, kVocab);
  const auto type_index = t.make(OVRA_DTYPE_INT32, {kBatch, kSeq}, 2);
  const auto gamma = t.make(OVRA_DTYPE_FLOAT, {kHidden});
  const auto beta = t.make(OVRA_DTYPE_FLOAT, {kHidden});
  const auto out = t.make(OVRA_DTYPE_FLOAT, {kBatch, kSeq, kHidden});
  ovraSetBertPreDescriptor(desc, OVRA_DTYPE_FLOAT, OVRA_DTYPE_FLOAT, 1e-12f);
  return [=] {
    return ovraBertPre_v2(handle, desc, word_index.first, word_index.second, word.first, word.second, nullptr, nullptr,
                          position.first, position.second, type_index.first, type_index.second, type.first, type.second,
                          gamma.first, gamma.second, beta.first, beta.second, out.first, out.second);
  };
}

// The pooler and a two-way classifier with HALF weights on FLOAT input.
std::function<ovraStatus_t()> bertPostCall(ovraHandle_t handle, Tensors& t) {
  const auto input = t.make(OVRA_DTYPE_FLOAT, {kBatch, kSeq, kHidden});
  const auto w1 = t.make(OVRA_DTYPE_HALF, {kHidden, kHidden});
  const auto w2 = t.make(OVRA_DTYPE_HALF, {2, kHidden});
  const auto b1 = t.make(OVRA_DTYPE_FLOAT, {kHidden});
  const auto b2 = t.make(OVRA_DTYPE_FLOAT, {2});
  const auto out = t.make(OVRA_DTYPE_FLOAT, {kBatch, 2});
  size_t ws_size = 0;
  ovraGetBertPostWorkspaceSize(input.first, &ws_size);
  const auto ws = t.make(OVRA_DTYPE_FLOAT, {static_cast<int>(ws_size / 4)});
  return [=] {
    return ovraBertPost(handle, input.first, input.second, w1.first, w1.second, w2.first, w2.second, b1.first,
                        b1.second, b2.first, b2.second, true, ws.second, ws_size, out.first, out.second);
  };
}

// The base-cased head: layer norm of every token, projection to 768.
std::function<ovraStatus_t()> baseCasedCall(ovraHandle_t handle, Tensors& t) {
  const auto input = t.make(OVRA_DTYPE_FLOAT, {kBatch, kSeq, kHidden});
  const auto w = t.make(OVRA_DTYPE_HALF, {kHidden, kHidden});
  const auto b = t.make(OVRA_DTYPE_FLOAT, {kHidden});
  const auto gamma = t.make(OVRA_DTYPE_FLOAT, {kHidden});
  const auto beta = t.make(OVRA_DTYPE_FLOAT, {kHidden});
  const auto out = t.make(OVRA_DTYPE_FLOAT, {kBatch, kHidden});
  const auto ln_out = t.make(OVRA_DTYPE_FLOAT, {kBatch, kSeq, kHidden});
  return [=] {
    return ovraBertBaseCasedPost(handle, input.first, input.second, w.first, w.second, b.first, b.second,
                                 OVRA_TRANSFORMER_PRE_LAYERNORM, gamma.first, gamma.second, beta.first, beta.second,
                                 out.first, out.second, ln_out.first, ln_out.second);
  };
}

enum Op { kPre = 0, kPost = 1, kBaseCased = 2 };

// Runs one operator: dry (host path only) or with the kernel and a queue wait
// per iteration. Counts tokens per second (items for the pooler).
void runOp(benchmark::State& state, bool dry) {
  emu::reset();
  emu::setDevices({"QDX370"});
  emu::setDryMode(dry);
  ovraHandle_t handle = nullptr;
  ovraCreate(&handle);
  vuskQueue_t queue = nullptr;
  ovraGetQueue(handle, &queue);
  ovraBertPreDescriptor_t desc = nullptr;
  ovraCreateBertPreDescriptor(&desc);
  {
    Tensors t;
    const Op op = static_cast<Op>(state.range(0));
    const std::function<ovraStatus_t()> call = op == kPre    ? bertPreCall(handle, t, desc)
                                               : op == kPost ? bertPostCall(handle, t)
                                                             : baseCasedCall(handle, t);
    for (auto _ : state) {
      if (call() != OVRA_STATUS_SUCCESS || (!dry && vuskQueueSync(queue) != vuskSuccess)) {
        state.SkipWithError("call failed");
        break;
      }
    }
    const double units = op == kPost ? kBatch : kBatch * kSeq;
    state.counters[op == kPost ? "items/s" : "tokens/s"] =
        benchmark::Counter(units, benchmark::Counter::kIsIterationInvariantRate);
    state.SetLabel(op == kPre ? "ovraBertPre_v2" : op == kPost ? "ovraBertPost" : "ovraBertBaseCasedPost");
  }
  ovraDestroyBertPreDescriptor(desc);
  ovraDestroy(handle);
  emu::reset();
}

void BM_BertHostDry(benchmark::State& state) { runOp(state, true); }
BENCHMARK(BM_BertHostDry)->Arg(kPre)->Arg(kPost)->Arg(kBaseCased)->ArgName("op");

void BM_BertKernel(benchmark::State& state) { runOp(state, false); }
BENCHMARK(BM_BertKernel)
    ->Arg(kPre)
    ->Arg(kPost)
    ->Arg(kBaseCased)
    ->ArgName("op")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
