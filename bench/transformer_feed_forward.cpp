// Transformer feed-forward: host time per call in dry mode (checks, mode
// choice, tile planning, recording off, launches validated and logged, no
// device code), and the emulated layer's throughput on a BERT-base shape
// (hidden 768, filter 3072, half, pre-layernorm with the outside residual,
// GELU) on the default QDX590 and on a QDX370.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "emu_control.h"
#include "kernel_rate.h"
#include "ovra.h"
#include "ovra_extra.h"

namespace {

// One HALF [batch, seq, hidden] layer with small weights on the device.
class Layer {
 public:
  Layer(int batch, int seq, int hidden, int filter) : rows_(int64_t{batch} * seq), hidden_(hidden), filter_(filter) {
    const ovraDataType_t t = OVRA_DTYPE_HALF;
    ovraCreate(&handle_);
    ovraCreateTransformerFeedForwardDescriptor(&desc_);
    ovraSetTransformerFeedForwardDescriptor_v2(desc_, 1e-5f, 1.f, 1.f, t,
                                               OVRA_TRANSFORMER_PRE_LAYERNORM_OUTSIDE_RESIDUAL);
    ovraCreateActivationDescriptor(&act_);
    ovraSetActivationDescriptor(act_, OVRA_ACTIVATION_GELU, OVRA_ACTIVATION_HIGH_PRECISION,
                                static_cast<ovraNanPropagation_t>(0), 1.f, 0, 0.f, 1.f, false, false);
    const int io[3] = {batch, seq, hidden}, w1[2] = {filter, hidden}, w2[2] = {hidden, filter};
    io_ = tensor(t, 3, io, &input_);
    tensor(t, 3, io, &output_, &out_desc_);
    fc1_ = tensor(t, 2, w1, &fc1_ptr_);
    fc2_ = tensor(t, 2, w2, &fc2_ptr_);
    b1_ = tensor(t, 1, &filter, &b1_ptr_);
    b2_ = tensor(t, 1, &hidden, &b2_ptr_);
    ln_scale_ = tensor(t, 1, &hidden, &ln_scale_ptr_);
    ln_bias_ = tensor(t, 1, &hidden, &ln_bias_ptr_);
    ok_ = ovraGetTransformerFeedForwardWorkspaceSize_v2(handle_, desc_, io_, fc1_, nullptr, act_, &ws_size_) ==
              OVRA_STATUS_SUCCESS &&
          (ws_size_ == 0 || vuskMalloc(&ws_, ws_size_) == vuskSuccess);
  }
  ~Layer() {
    for (void* p : buffers_) vuskFree(p);
    if (ws_ != nullptr) vuskFree(ws_);
    for (ovraTensorDescriptor_t d : descs_) ovraDestroyTensorDescriptor(d);
    ovraDestroyActivationDescriptor(act_);
    ovraDestroyTransformerFeedForwardDescriptor(desc_);
    ovraDestroy(handle_);
  }
  bool ok() const { return ok_; }
  ovraHandle_t handle() const { return handle_; }
  ovraStatus_t run() {
    return ovraTransformerFeedForward(handle_, desc_, act_, nullptr, io_, input_, fc1_, fc1_ptr_, b1_, b1_ptr_, fc2_,
                                      fc2_ptr_, b2_, b2_ptr_, ln_scale_, ln_scale_ptr_, ln_bias_, ln_bias_ptr_, ws_,
                                      ws_size_, out_desc_, output_);
  }
  // Multiply-adds of both projections, counted as two operations each.
  double flops() const { return 4.0 * static_cast<double>(rows_) * hidden_ * filter_; }

 private:
  // A descriptor and a device buffer of small half values (about 1/64, alternating sign).
  ovraTensorDescriptor_t tensor(ovraDataType_t t, int rank, const int* dims, void** ptr,
                                ovraTensorDescriptor_t* out = nullptr) {
    ovraTensorDescriptor_t d = nullptr;
    ovraCreateTensorDescriptor(&d);
    ovraSetTensorDescriptor(d, OVRA_LAYOUT_ARRAY, t, rank, dims);
    descs_.push_back(d);
    const size_t n = ovraGetTensorElementNum(d);
    std::vector<uint16_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint16_t>(0x2400 | ((i & 1) << 15) | (i % 13));
    vuskMalloc(ptr, n * 2);
    vuskMemcpy(*ptr, v.data(), n * 2, VUSK_MEM_TRANS_DIR_HOST2DEV);
    buffers_.push_back(*ptr);
    if (out != nullptr) *out = d;
    return d;
  }

  int64_t rows_;
  int hidden_, filter_;
  bool ok_ = false;
  ovraHandle_t handle_ = nullptr;
  ovraTransformerFeedForwardDescriptor_t desc_ = nullptr;
  ovraActivationDescriptor_t act_ = nullptr;
  ovraTensorDescriptor_t io_ = nullptr, out_desc_ = nullptr, fc1_ = nullptr, fc2_ = nullptr, b1_ = nullptr,
                         b2_ = nullptr, ln_scale_ = nullptr, ln_bias_ = nullptr;
  void *input_ = nullptr, *output_ = nullptr, *fc1_ptr_ = nullptr, *fc2_ptr_ = nullptr, *b1_ptr_ = nullptr,
       *b2_ptr_ = nullptr, *ln_scale_ptr_ = nullptr, *ln_bias_ptr_ = nullptr, *ws_ = nullptr;
  size_t ws_size_ = 0;
  std::vector<void*> buffers_;
  std::vector<ovraTensorDescriptor_t> descs_;
};

const char* const kModels[] = {"QDX590", "QDX370"};

// Host path per call on 128 tokens.
void BM_FeedForwardHostDry(benchmark::State& state) {
  emu::reset();
  emu::setDeviceModel(0, kModels[state.range(0)]);
  emu::setDryMode(true);
  {
    Layer l(2, 64, 768, 3072);
    if (!l.ok() || l.run() != OVRA_STATUS_SUCCESS) state.SkipWithError("call failed");
    for (auto _ : state) benchmark::DoNotOptimize(l.run());
  }
  state.SetLabel(kModels[state.range(0)]);
  emu::reset();
}
BENCHMARK(BM_FeedForwardHostDry)->Arg(0)->Arg(1);

// The emulated layer on 128 tokens: one call and a queue wait per iteration.
// GFLOP/s per wall-clock second; GFLOP/s_per_core per second of CPU time
// summed over the kernels' threads.
void BM_FeedForwardKernel(benchmark::State& state) {
  emu::reset();
  emu::setDeviceModel(0, kModels[state.range(0)]);
  {
    Layer l(2, 64, 768, 3072);
    if (!l.ok()) state.SkipWithError("set-up failed");
    vuskQueue_t queue = nullptr;
    ovraGetQueue(l.handle(), &queue);
    measureKernel(state, queue, [&] { return l.run(); }, l.flops() * 1e-9, "GFLOP/s");
  }
  state.SetLabel(kModels[state.range(0)]);
  emu::reset();
}
BENCHMARK(BM_FeedForwardKernel)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
