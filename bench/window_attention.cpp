// Window and relative-position attention: host time per call in dry mode
// (checks, policy, kernel choice, recording off, launch validated and
// logged, nothing runs), and the emulated kernels' throughput on realistic
// shapes: the first stage of a shifted-window vision transformer (8 images
// of 64 windows of 7 x 7 tokens, 3 heads of 32, 64 shift patterns) and a
// speech encoder layer (8 utterances of 256 frames, 4 heads of 64).
#include <benchmark/benchmark.h>

#include <ctime>
#include <vector>

#include "emu_control.h"
#include "kernel_rate.h"
#include "ovra.h"
#include "ovra_extra.h"

namespace {

ovraTensorDescriptor_t tensor(ovraDataType_t dtype, std::vector<int> dims) {
  ovraTensorDescriptor_t d = nullptr;
  ovraCreateTensorDescriptor(&d);
  ovraSetTensorDescriptor(d, OVRA_LAYOUT_ARRAY, dtype, static_cast<int>(dims.size()), dims.data());
  return d;
}

// Device memory for one tensor, filled with small values of its type.
void* buffer(ovraDataType_t dtype, size_t elements) {
  void* p = nullptr;
  const size_t elem = dtype == OVRA_DTYPE_FLOAT ? 4 : 2;
  vuskMalloc(&p, elements * elem);
  if (elem == 2) {
    std::vector<uint16_t> v(elements);
    for (size_t i = 0; i < elements; ++i) v[i] = static_cast<uint16_t>(0x3000 + (i * 2654435761u) % 0x0c00);
    vuskMemcpy(p, v.data(), elements * 2, VUSK_MEM_TRANS_DIR_HOST2DEV);
  } else {
    std::vector<float> v(elements);
    for (size_t i = 0; i < elements; ++i) v[i] = static_cast<float>((i * 2654435761u) % 1000) * 1e-3f - 0.5f;
    vuskMemcpy(p, v.data(), elements * 4, VUSK_MEM_TRANS_DIR_HOST2DEV);
  }
  return p;
}

// Owns the handle, descriptors and buffers of one benchmark problem.
class Resources {
 public:
  Resources() {
    ovraCreate(&handle);
    ovraGetQueue(handle, &queue);
  }
  ~Resources() {
    for (void* p : buffers_) vuskFree(p);
    for (ovraTensorDescriptor_t d : descs_) ovraDestroyTensorDescriptor(d);
    ovraDestroy(handle);
  }
  ovraTensorDescriptor_t desc(ovraDataType_t dtype, std::vector<int> dims) {
    descs_.push_back(tensor(dtype, dims));
    return descs_.back();
  }
  void* data(ovraDataType_t dtype, std::vector<int> dims) {
    size_t n = 1;
    for (int d : dims) n *= static_cast<size_t>(d);
    buffers_.push_back(buffer(dtype, n));
    return buffers_.back();
  }
  ovraHandle_t handle = nullptr;
  vuskQueue_t queue = nullptr;

 private:
  std::vector<void*> buffers_;
  std::vector<ovraTensorDescriptor_t> descs_;
};

// Windowed attention of the first stage: [512, 3, 49, 32], 64 mask patterns.
class WindowProblem : public Resources {
 public:
  static constexpr int kB = 512, kH = 3, kS = 49, kD = 32, kPats = 64;
  explicit WindowProblem(ovraDataType_t dtype) {
    ovraCreateWindowAttentionDescriptor(&desc_);
    ovraSetWindowAttentionDescriptor(desc_, OVRA_DTYPE_INVALID, OVRA_ACTIVATION_HIGH_PRECISION, 0.17677669f, false);
    q_desc_ = desc(dtype, {kB, kH, kS, kD});
    pos_desc_ = desc(dtype, {1, kH, kS, kS});
    mask_desc_ = desc(dtype, {1, kPats, 1, kS, kS});
    out_desc_ = desc(dtype, {kB, kS, kH, kD});
    q_ = data(dtype, {kB, kH, kS, kD});
    k_ = data(dtype, {kB, kH, kS, kD});
    v_ = data(dtype, {kB, kH, kS, kD});
    pos_ = data(dtype, {kH, kS, kS});
    mask_ = data(dtype, {kPats, kS, kS});
    out_ = data(dtype, {kB, kS, kH, kD});
  }
  ~WindowProblem() { ovraDestroyWindowAttentionDescriptor(desc_); }
  ovraStatus_t run() {
    return ovraWindowAttention(handle, desc_, nullptr, q_desc_, q_, q_desc_, k_, q_desc_, v_, pos_desc_, pos_,
                               mask_desc_, mask_, nullptr, 0, nullptr, nullptr, out_desc_, out_);
  }
  // Multiply-adds of the two products.
  static double flops() { return 4.0 * kB * kH * kS * kS * kD; }

 private:
  ovraWindowAttentionDescriptor_t desc_ = nullptr;
  ovraTensorDescriptor_t q_desc_, pos_desc_, mask_desc_, out_desc_;
  void *q_, *k_, *v_, *pos_, *mask_, *out_;
};

// Relative-position attention of a speech encoder layer: batch 8, 256 frames,
// 4 heads of 64; token-major with the output projection, or head-major.
class RelPosProblem : public Resources {
 public:
  static constexpr int kB = 8, kS = 256, kH = 4, kD = 64, kHD = kH * kD;
  RelPosProblem(ovraDataType_t dtype, bool head_major) : head_major_(head_major) {
    ovraCreateRelPositionMultiHeadAttentionDescriptor(&desc_);
    ovraSetRelPositionMultiHeadAttentionDescriptor(desc_, -10000.f, OVRA_ATTN_MASK_NTT,
                                                   OVRA_REL_POS_ATTN_MASK_SOFTMAX_FILLZERO);
    const std::vector<int> qkv = head_major ? std::vector<int>{kB, kH, kS, kD} : std::vector<int>{kB, kS, kH, kD};
    const std::vector<int> pos = head_major ? std::vector<int>{kH, kS, kD} : std::vector<int>{kS, kH, kD};
    qkv_desc_ = desc(dtype, qkv);
    pos_desc_ = desc(dtype, pos);
    mask_desc_ = desc(dtype, {kB, kS, kS});
    bias_desc_ = desc(dtype, {kHD});
    weight_desc_ = desc(dtype, {kHD, kHD});
    out_desc_ = desc(dtype, {kB, kS, kH, kD});
    q_ = data(dtype, qkv);
    k_ = data(dtype, qkv);
    v_ = data(dtype, qkv);
    pos_ = data(dtype, pos);
    mask_ = data(dtype, {kB, kS, kS});
    u_ = data(dtype, {kHD});
    vb_ = data(dtype, {kHD});
    weight_ = data(dtype, {kHD, kHD});
    bias_ = data(dtype, {kHD});
    out_ = data(dtype, {kB, kS, kH, kD});
  }
  ~RelPosProblem() { ovraDestroyRelPositionMultiHeadAttentionDescriptor(desc_); }
  ovraStatus_t run() {
    if (head_major_) {
      return ovraRelPositionMultiHeadAttention_v2(handle, desc_, nullptr, 0, qkv_desc_, q_, qkv_desc_, k_, qkv_desc_, v_,
                                                  pos_desc_, pos_, nullptr, nullptr, mask_desc_, mask_, bias_desc_, u_,
                                                  bias_desc_, vb_, out_desc_, out_);
    }
    return ovraRelPositionMultiHeadAttention(handle, desc_, nullptr, 0, qkv_desc_, q_, qkv_desc_, k_, qkv_desc_, v_,
                                             pos_desc_, pos_, nullptr, nullptr, mask_desc_, mask_, bias_desc_, u_,
                                             bias_desc_, vb_, weight_desc_, weight_, bias_desc_, bias_, out_desc_,
                                             out_);
  }
  // Multiply-adds of the content, position and value products (and the projection).
  double flops() const {
    return 6.0 * kB * kH * kS * kS * kD + (head_major_ ? 0.0 : 2.0 * kB * kS * double(kHD) * kHD);
  }

 private:
  bool head_major_;
  ovraRelPositionMultiHeadAttentionDescriptor_t desc_ = nullptr;
  ovraTensorDescriptor_t qkv_desc_, pos_desc_, mask_desc_, bias_desc_, weight_desc_, out_desc_;
  void *q_, *k_, *v_, *pos_, *mask_, *u_, *vb_, *weight_, *bias_, *out_;
};

const char* const kCallNames[] = {"window_float", "window_half", "rel_pos_token_major", "rel_pos_head_major"};

// Runs the benchmark's call on a fresh problem.
template <typename Body>
void withProblem(int call, Body&& body) {
  const ovraDataType_t dtype = call == 0 ? OVRA_DTYPE_FLOAT : OVRA_DTYPE_HALF;
  if (call < 2) {
    WindowProblem p(dtype);
    body([&] { return p.run(); }, p.queue, WindowProblem::flops());
  } else {
    RelPosProblem p(OVRA_DTYPE_FLOAT, call == 3);
    body([&] { return p.run(); }, p.queue, p.flops());
  }
}

void BM_WindowAttentionHostDry(benchmark::State& state) {
  emu::reset();
  emu::setDryMode(true);
  emu::setLaunchLogCapacity(0);
  state.SetLabel(kCallNames[state.range(0)]);
  withProblem(static_cast<int>(state.range(0)), [&](auto run, vuskQueue_t, double) {
    for (auto _ : state) benchmark::DoNotOptimize(run());
    if (run() != OVRA_STATUS_SUCCESS) state.SkipWithError("call failed");
  });
  emu::reset();
}
BENCHMARK(BM_WindowAttentionHostDry)->DenseRange(0, 3)->ArgName("call");

// One call and a queue wait per iteration. flop/s counts the products'
// multiply-adds (two flops each) per wall-clock second; per_core per second
// of CPU time summed over the kernel's threads.
void BM_WindowAttentionKernel(benchmark::State& state) {
  emu::reset();
  state.SetLabel(kCallNames[state.range(0)]);
  withProblem(static_cast<int>(state.range(0)), [&](auto run, vuskQueue_t queue, double flops) {
    measureKernel(state, queue, run, flops, "flop/s");
  });
  emu::reset();
}
BENCHMARK(BM_WindowAttentionKernel)->DenseRange(0, 3)->ArgName("call")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
