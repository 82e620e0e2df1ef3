// Encoder-decoder attention and encoder output: host time per call in dry
// mode (checks, device facts, policy, recording off, launches validated and
// logged, no device code) on an older arch (the cached kernel, the single
// encoder-output kernel) and on arch 592 (the compositions from attention
// projection and transformer attention), and the emulated kernels'
// throughput on the shapes of a mid-sized translation model: batch 8 of one
// new token, 8 heads of 64 (hidden 512), encoder length 128, 6 decoder layers.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "emu_control.h"
#include "kesh_types.h"
#include "ovra.h"
#include "ovra_extra.h"

namespace {

// kHidden works out to 8 × 64 = 512, and kDecSeq of 1 means a single new token per batch entry.
constexpr int kBatch = 8, kDecSeq = 1, kHeads = 8, kHeadSize = 64, kHidden = kHeads * kHeadSize, kEncLen = 128;
constexpr int kLayers = 6;

// A device tensor of random values in [-r, r) with its descriptor.
struct DeviceArray {
  // Half tensors are uploaded as 16-bit patterns and every other type as 4-byte floats; only the
  // vector matching t is sized to n.
  DeviceArray(ovraDataType_t t, std::vector<int> dims, float r, uint32_t seed) {
    ovraCreateTensorDescriptor(&desc);
    ovraSetTensorDescriptor(desc, OVRA_LAYOUT_ARRAY, t, static_cast<int>(dims.size()), dims.data());
    const size_t n = ovraGetTensorElementNum(desc);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-r, r);
    std::vector<uint16_t> halves(t == OVRA_DTYPE_HALF ? n : 0);
    std::vector<float> floats(t == OVRA_DTYPE_HALF ? 0 : n);
    for (size_t i = 0; i < n; ++i) {
      if (t == OVRA_DTYPE_HALF) {
        halves[i] = kesh::floatToHalfBits(u(rng));
      } else {
        floats[i] = u(rng);
      }
    }
    // The size follows the same two-way split as the upload, either 2 or 4 bytes per element.
    const size_t bytes = t == OVRA_DTYPE_HALF ? n * 2 : n * 4;
    vuskMalloc(&ptr, bytes > 0 ? bytes : 1);
    vuskMemcpy(ptr, t == OVRA_DTYPE_HALF ? static_cast<const void*>(halves.data()) : floats.data(), bytes,
               VUSK_MEM_TRANS_DIR_HOST2DEV);
  }
  ~DeviceArray() {
    vuskFree(ptr);
    ovraDestroyTensorDescriptor(desc);
  }
  ovraTensorDescriptor_t desc = nullptr;
  void* ptr = nullptr;
};

// Blocks on the handle's queue and turns any queue failure into an execution-failed status.
ovraStatus_t sync(ovraHandle_t h) {
  vuskQueue_t q = nullptr;
  ovraGetQueue(h, &q);
  return vuskQueueSync(q) == vuskSuccess ? OVRA_STATUS_SUCCESS : OVRA_STATUS_EXECUTION_FAILED;
}

// One cross-attention layer, structure 4 (pre-layernorm, residual), with bias.
class CrossAttention {
 public:
  explicit CrossAttention(ovraDataType_t t)
      : input_(t, {kBatch, kDecSeq, kHidden}, 1.f, 1),
        wq_(t, {kHidden, kHidden}, 0.05f, 2),
        bq_(t, {kHidden}, 0.05f, 3),
        key_(t, {kBatch, kHeads, kEncLen, kHeadSize}, 1.f, 4),
        value_(t, {kBatch, kHeads, kEncLen, kHeadSize}, 1.f, 5),
        mask_(t, {kBatch, kEncLen}, 0.f, 6),
        wo_(t, {kHidden, kHidden}, 0.05f, 7),
        bo_(t, {kHidden}, 0.05f, 8),
        gamma_(t, {kHidden}, 1.f, 9),
        beta_(t, {kHidden}, 0.5f, 10),
        out_(t, {kBatch, kDecSeq, kHidden}, 0.f, 11) {
    ovraCreateTransformerEncDecAttnDescriptor(&desc_);
    // The 0.125 equals 1 / √kHeadSize (1 / √64).
    ovraSetTransformerEncDecAttnDescriptor_v2(desc_, kHeads, kHeadSize, kHeadSize, kEncLen, 0.125f,
                                              OVRA_TRANSFORMER_PRE_LAYERNORM_INSIDE_RESIDUAL, true);
    int reserved = 0;
    // The workspace is sized from the descriptor and input, then allocated once for every run; the
    // reserved size is read but not used.
    ovraGetTransformerEncDecAttnWorkspaceSize(desc_, input_.desc, &reserved, &workspace_size_);
    vuskMalloc(&workspace_, workspace_size_);
  }
  ~CrossAttention() {
    vuskFree(workspace_);
    ovraDestroyTransformerEncDecAttnDescriptor(desc_);
  }
  ovraStatus_t run(ovraHandle_t h) {
    return ovraTransformerEncDecAttn(h, desc_, input_.desc, input_.ptr, wq_.desc, wq_.ptr, bq_.desc, bq_.ptr,
                                     key_.desc, key_.ptr, value_.desc, value_.ptr, mask_.desc, mask_.ptr, wo_.desc,
                                     wo_.ptr, bo_.desc, bo_.ptr, gamma_.desc, gamma_.ptr, beta_.desc, beta_.ptr,
                                     workspace_, workspace_size_, out_.desc, out_.ptr);
  }
  // Floating-point operations of one call: two projections and the attention.
  static double flops() {
    const double rows = kBatch * kDecSeq;
    // With 8 rows, the two 512 × 512 projections give 8,388,608 operations and the attention gives
    // 2,097,152, for 10,485,760 per call.
    return 2 * (2.0 * rows * kHidden * kHidden) + 2 * (2.0 * rows * kHeads * kEncLen * kHeadSize);
  }

 private:
  DeviceArray input_, wq_, bq_, key_, value_, mask_, wo_, bo_, gamma_, beta_, out_;
  ovraTransformerEncDecAttnDescriptor_t desc_ = nullptr;
  void* workspace_ = nullptr;
  size_t workspace_size_ = 0;
};

// The key and value caches of every decoder layer from a [batch, encoder
// length, hidden] encoder output, pre-layernorm, with bias.
class EncoderOutput {
 public:
  explicit EncoderOutput(ovraDataType_t t)
      : input_(t, {kBatch, kEncLen, kHidden}, 1.f, 20), gamma_(t, {kHidden}, 1.f, 21), beta_(t, {kHidden}, 0.5f, 22) {
    // Each of the 2 × kLayers entries gets its own seed, so no two weights are equal.
    for (int i = 0; i < 2 * kLayers; ++i) {
      weights_.push_back(std::make_unique<DeviceArray>(t, std::vector<int>{kHidden, kHidden}, 0.05f, 30 + i));
      biases_.push_back(std::make_unique<DeviceArray>(t, std::vector<int>{kHidden}, 0.05f, 60 + i));
      outputs_.push_back(
          std::make_unique<DeviceArray>(t, std::vector<int>{kBatch, kHeads, kEncLen, kHeadSize}, 0.f, 90 + i));
    }
    // Array 0 takes the even entries and array 1 the odd ones; for layer 2, array 0 points at
    // weights_[4] and array 1 at weights_[5].
    for (int kv = 0; kv < 2; ++kv)
      for (int i = 0; i < kLayers; ++i) {
        const int at = 2 * i + kv;
        // These raw descriptors and pointers stay valid because the unique_ptrs keep each
        // DeviceArray at a fixed address while the vectors grow.
        w_desc_[kv].push_back(weights_[at]->desc), w_[kv].push_back(weights_[at]->ptr);
        b_desc_[kv].push_back(biases_[at]->desc), b_[kv].push_back(biases_[at]->ptr);
        o_desc_[kv].push_back(outputs_[at]->desc), o_[kv].push_back(outputs_[at]->ptr);
      }
    ovraCreateTransformerEncoderOutputDescriptor(&desc_);
    ovraSetTransformerEncoderOutputDescriptor_v2(desc_, OVRA_TRANSFORMER_PRE_LAYERNORM, true, kLayers, kHeads,
                                                 kHeadSize);
  }
  ~EncoderOutput() {
    vuskFree(workspace_);
    ovraDestroyTransformerEncoderOutputDescriptor(desc_);
  }
  ovraStatus_t run(ovraHandle_t h) {
    // The size query needs the handle, which the constructor lacks, so the first run sizes and
    // allocates the workspace, and that cost lands in the first timed iteration.
    if (workspace_ == nullptr) {
      ovraGetTransformerEncoderOutputWorkspaceSize_v2(h, desc_, input_.desc, &workspace_size_);
      vuskMalloc(&workspace_, workspace_size_);
    }
    return ovraTransformerEncoderOutput_v2(h, desc_, input_.desc, input_.ptr, w_desc_[0].data(), w_[0].data(),
                                           w_desc_[1].data(), w_[1].data(), b_desc_[0].data(), b_[0].data(),
                                           b_desc_[1].data(), b_[1].data(), gamma_.desc, gamma_.ptr, beta_.desc,
                                           beta_.ptr, o_desc_[0].data(), o_[0].data(), o_desc_[1].data(),
                                           o_[1].data(), workspace_, workspace_size_);
  }
  // Twelve 512 × 512 projections over 8 × 128 rows give 12 × 536,870,912 = 6,442,450,944
  // operations per call.
  static double flops() { return 2.0 * kLayers * 2.0 * kBatch * kEncLen * kHidden * kHidden; }

 private:
  DeviceArray input_, gamma_, beta_;
  std::vector<std::unique_ptr<DeviceArray>> weights_, biases_, outputs_;
  std::vector<ovraTensorDescriptor_t> w_desc_[2], b_desc_[2], o_desc_[2];
  std::vector<void*> w_[2], b_[2], o_[2];
  ovraTransformerEncoderOutputDescriptor_t desc_ = nullptr;
  void* workspace_ = nullptr;
  size_t workspace_size_ = 0;
};

// Device 0 as `model` with eight clusters; dry or executing.
void useDevice(const char* model, bool dry) {
  emu::reset();
  emu::setDeviceModel(0, model);
  // Capping device 0 at eight clusters gives both models the same cluster count.
  emu::setClusterLimit(0, 8);
  emu::setDryMode(dry);
  emu::setLaunchLogCapacity(0);
}

template <typename Op>
void runHost(benchmark::State& state, const char* model) {
  // Dry mode means each call is only checked and its launches logged, so the loop times the host
  // path alone.
  useDevice(model, true);
  ovraHandle_t h = nullptr;
  ovraCreate(&h);
  Op op(OVRA_DTYPE_HALF);
  for (auto _ : state) {
    // The loop stops at the first refusal, so a refused shape reports an error instead of timing
    // its failure path.
    if (op.run(h) != OVRA_STATUS_SUCCESS) {
      state.SkipWithError("the call was refused");
      break;
    }
  }
  // The handle is destroyed before the reset, while the emulated device is still configured.
  ovraDestroy(h);
  emu::reset();
}

template <typename Op>
void runKernel(benchmark::State& state, const char* model, ovraDataType_t t) {
  useDevice(model, false);
  ovraHandle_t h = nullptr;
  ovraCreate(&h);
  // The operator's buffers are built after the handle but before the loop, so set-up and uploads
  // are not timed.
  Op op(t);
  for (auto _ : state) {
    // Waiting on the queue after each call puts kernel completion inside the timed iteration.
    if (op.run(h) != OVRA_STATUS_SUCCESS || sync(h) != OVRA_STATUS_SUCCESS) {
      state.SkipWithError("the call failed");
      break;
    }
  }
  // The count is raw operations, not scaled to giga; as a rate it becomes operations per second of
  // elapsed time.
  state.counters["FLOP/s"] = benchmark::Counter(Op::flops(), benchmark::Counter::kIsIterationInvariantRate);
  ovraDestroy(h);
  emu::reset();
}

// The same operator runs on both models, so any timing gap comes from each model's path.
void BM_EncDecAttnHost_Cached370(benchmark::State& s) { runHost<CrossAttention>(s, "QDX370"); }
void BM_EncDecAttnHost_Composition590(benchmark::State& s) { runHost<CrossAttention>(s, "QDX590"); }
void BM_EncoderOutputHost_Kernel370(benchmark::State& s) { runHost<EncoderOutput>(s, "QDX370"); }
void BM_EncoderOutputHost_Projections590(benchmark::State& s) { runHost<EncoderOutput>(s, "QDX590"); }
BENCHMARK(BM_EncDecAttnHost_Cached370);
BENCHMARK(BM_EncDecAttnHost_Composition590);
BENCHMARK(BM_EncoderOutputHost_Kernel370);
BENCHMARK(BM_EncoderOutputHost_Projections590);

// Float and half on the same model compare the two data types at the same shape.
void BM_EncDecAttnKernel_U8Float(benchmark::State& s) { runKernel<CrossAttention>(s, "QDX370", OVRA_DTYPE_FLOAT); }
void BM_EncDecAttnKernel_U8Half(benchmark::State& s) { runKernel<CrossAttention>(s, "QDX370", OVRA_DTYPE_HALF); }
void BM_EncDecAttnComposition590_Half(benchmark::State& s) {
  runKernel<CrossAttention>(s, "QDX590", OVRA_DTYPE_HALF);
}
void BM_EncoderOutputKernel_U4Half(benchmark::State& s) { runKernel<EncoderOutput>(s, "QDX370", OVRA_DTYPE_HALF); }
void BM_EncoderOutputProjections590_Half(benchmark::State& s) {
  runKernel<EncoderOutput>(s, "QDX590", OVRA_DTYPE_HALF);
}
BENCHMARK(BM_EncDecAttnKernel_U8Float)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EncDecAttnKernel_U8Half)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EncDecAttnComposition590_Half)->Unit(benchmark::kMicrosecond);
// The encoder output does about 6.4 GFLOP per call against about 10.5 MFLOP for cross-attention,
// hence milliseconds here and microseconds above.
BENCHMARK(BM_EncoderOutputKernel_U4Half)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncoderOutputProjections590_Half)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
