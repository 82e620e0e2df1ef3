// Speech and recommendation operators: host time per call in dry mode
// (checks, device facts, policy, recording off, launch validated and logged,
// no device code), and the emulated kernels' throughput on realistic shapes:
// a Tacotron 2 decoder of 4 sequences over 128 encoder positions for 10
// frames, CTC greedy decoding of 64 utterances of 200 steps over 29 classes,
// the DLRM interaction of 2048 samples with 26 embeddings of 128 values, and
// an FSMN memory block over 16 x 384 frames of 512 channels with 20 taps.
#include <benchmark/benchmark.h>

#include <cstring>
#include <functional>
#include <vector>

#include "emu_control.h"
#include "ovra.h"
#include "ovra_extra.h"

namespace {

// Device tensors with descriptors, freed together.
class Tensors {
 public:
  // Frees every device buffer and then every descriptor that make() recorded. A call built from
  // these tensors must not run after this, so runOp keeps the call inside the scope of its
  // Tensors.
  ~Tensors() {
    for (void* p : ptrs_) vuskFree(p);
    for (ovraTensorDescriptor_t d : descs_) ovraDestroyTensorDescriptor(d);
  }
  // A tensor filled with a small repeating pattern (BOOL and INT8: ones).
  std::pair<ovraTensorDescriptor_t, void*> make(ovraDataType_t dtype, std::vector<int> dims) {
    ovraTensorDescriptor_t d = nullptr;
    ovraCreateTensorDescriptor(&d);
    ovraSetTensorDescriptor(d, OVRA_LAYOUT_ARRAY, dtype, static_cast<int>(dims.size()), dims.data());
    // elem stays 0 if the size query leaves it unset, which makes n * elem zero and the allocation
    // and copy below empty.
    size_t n = 1, elem = 0;
    for (int v : dims) n *= static_cast<size_t>(v);
    ovraGetSizeOfDataType(dtype, &elem);
    void* p = nullptr;
    vuskMalloc(&p, n * elem);
    std::vector<unsigned char> host(n * elem);
    // Only FLOAT, HALF and one-byte types get a pattern. Other widths, such as the INT32 tensor of
    // the decoder, keep the zeros the host vector was built with.
    for (size_t i = 0; i < n; ++i) {
      if (dtype == OVRA_DTYPE_FLOAT) {
        // i % 97 * 0.002 - 0.1 runs from -0.1 at i = 0 to 0.092 at i = 96, then repeats.
        const float v = static_cast<float>(i % 97) * 0.002f - 0.1f;
        std::memcpy(&host[i * 4], &v, 4);
      } else if (dtype == OVRA_DTYPE_HALF) {
        // Even indices take the 0x2000 base and odd ones the 0xA000 base, so signs alternate from
        // one element to the next.
        const uint16_t v = static_cast<uint16_t>((i % 2 ? 0xA000 : 0x2000) + i % 512);  // +-[0.008, 0.016)
        std::memcpy(&host[i * 2], &v, 2);
      } else if (elem == 1) {
        host[i] = 1;
      }
    }
    vuskMemcpy(p, host.data(), host.size(), VUSK_MEM_TRANS_DIR_HOST2DEV);
    // Recording both here is what lets the destructor release them; the returned pair is only a
    // view of them.
    descs_.push_back(d);
    ptrs_.push_back(p);
    return {d, p};
  }
  std::vector<void*> ptrs_;

 private:
  std::vector<ovraTensorDescriptor_t> descs_;
};

using Call = std::function<ovraStatus_t()>;
using T = std::pair<ovraTensorDescriptor_t, void*>;

// Builds 29 tensors in the order the call consumes them, v[0] to v[28]. Index 27 is the [frames,
// B, 80] tensor and 28 the INT32 [B, 1] one, so reordering shapes shifts every argument of the
// call below.
Call tacotronCall(ovraHandle_t handle, Tensors& t, ovraTacotron2DecoderDescriptor_t desc, int* units) {
  constexpr int B = 4, S = 128, frames = 10;
  const ovraDataType_t F = OVRA_DTYPE_FLOAT, H = OVRA_DTYPE_HALF;
  const std::vector<std::pair<ovraDataType_t, std::vector<int>>> shapes = {
      {F, {B, 80}},      {F, {B, 1024}},    {F, {B, 1024}},     {F, {B, 1024}},    {F, {B, 1024}},  {F, {B, S}},
      {F, {B, S}},       {F, {B, 512}},     {F, {B, S, 512}},   {F, {B, S, 128}},  {OVRA_DTYPE_BOOL, {B, S}},
      {H, {256, 80}},    {H, {256, 256}},   {H, {4096, 768}},   {H, {4096, 1024}}, {F, {8192}},     {H, {4096, 1536}},
      {H, {4096, 1024}}, {F, {8192}},       {H, {128, 1024}},   {H, {32, 31, 2}},  {H, {128, 32}},  {H, {1, 128}},
      {H, {80, 1536}},   {F, {80}},         {H, {1, 1536}},     {F, {1}},          {F, {frames, B, 80}},
      {OVRA_DTYPE_INT32, {B, 1}}};
  std::vector<T> v;
  for (const auto& s : shapes) v.push_back(t.make(s.first, s.second));
  ovraSetTacotron2DecoderDescriptor(desc, 0, 0.5f);
  *units = B * frames;
  // The lambda copies v, so it holds descriptors and device pointers but not the Tensors that owns
  // them.
  return [=] {
    return ovraTacotron2Decoder(handle, desc, v[0].first, v[0].second, v[1].first, v[1].second, v[2].first, v[2].second,
                                v[3].first, v[3].second, v[4].first, v[4].second, v[5].first, v[5].second, v[6].first,
                                v[6].second, v[7].first, v[7].second, v[8].first, v[8].second, v[9].first, v[9].second,
                                v[10].first, v[10].second, v[11].first, v[11].second, v[12].first, v[12].second,
                                v[13].first, v[13].second, v[14].first, v[14].second, v[15].first, v[15].second,
                                v[16].first, v[16].second, v[17].first, v[17].second, v[18].first, v[18].second,
                                v[19].first, v[19].second, v[20].first, v[20].second, v[21].first, v[21].second,
                                v[22].first, v[22].second, v[23].first, v[23].second, v[24].first, v[24].second,
                                v[25].first, v[25].second, v[26].first, v[26].second, nullptr, 0, v[27].first,
                                v[27].second, v[28].first, v[28].second);
  };
}

Call ctcCall(ovraHandle_t handle, Tensors& t, ovraCtcGreedyDecoderDescriptor_t desc, int* units) {
  constexpr int B = 64, steps = 200, classes = 29;
  const T in = t.make(OVRA_DTYPE_FLOAT, {B, steps, classes}), out = t.make(OVRA_DTYPE_FLOAT, {B, steps});
  ovraSetCtcGreedyDecoderDescriptor(desc, true);
  *units = B * steps;
  return [=] { return ovraCtcGreedyDecoder(handle, desc, in.first, in.second, out.first, out.second); };
}

Call dlrmCall(ovraHandle_t handle, Tensors& t, ovraDlrmInteractDescriptor_t desc, int* units) {
  // cz = 26 * 27 / 2 + 128 = 351 + 128 = 479 output columns per sample.
  constexpr int B = 2048, E = 128, ly_num = 26, cz = ly_num * (ly_num + 1) / 2 + E;
  const T x = t.make(OVRA_DTYPE_FLOAT, {B, E}), out = t.make(OVRA_DTYPE_FLOAT, {B, cz});
  // Ends up holding the last of the 26 identically shaped embeddings; its descriptor stands for
  // all of them in the call, while lys carries all 26 device pointers.
  T ly;
  std::vector<void*> lys;
  for (int k = 0; k < ly_num; ++k) {
    ly = t.make(OVRA_DTYPE_FLOAT, {B, E});
    lys.push_back(ly.second);
  }
  *units = B;
  // lys is copied into the lambda, so lys.data() points into the lambda's own vector and stays
  // valid after dlrmCall returns.
  return [=] {
    return ovraDlrmInteract(handle, desc, x.first, x.second, ly.first, lys.data(), ly_num, nullptr, 0, out.first,
                            out.second);
  };
}

Call fsmnCall(ovraHandle_t handle, Tensors& t, ovraFSMNDescriptor_t desc, int* units) {
  constexpr int B = 16, S = 384, H = 512, taps = 20;
  const T in = t.make(OVRA_DTYPE_HALF, {B, S, H}), filter = t.make(OVRA_DTYPE_HALF, {taps, H});
  const T res = t.make(OVRA_DTYPE_HALF, {B, S, H}), out = t.make(OVRA_DTYPE_HALF, {B, S, H});
  ovraSetFSMNDescriptor(desc, 10, 9, true, false, nullptr);
  *units = B * S;
  return [=] {
    return ovraFSMN(handle, desc, in.first, in.second, filter.first, filter.second, res.first, res.second, out.first,
                    out.second);
  };
}

// The values are the benchmark arguments and also index kLabels and kUnits, so the three must keep
// the same order.
enum Op { kTacotron = 0, kCtc = 1, kDlrm = 2, kFsmn = 3 };
const char* const kLabels[] = {"ovraTacotron2Decoder", "ovraCtcGreedyDecoder", "ovraDlrmInteract", "ovraFSMN"};
const char* const kUnits[] = {"frames/s", "steps/s", "samples/s", "frames/s"};

// Runs one operator: dry (host path only) or with the kernel and a queue wait
// per iteration.
void runOp(benchmark::State& state, bool dry) {
  // Clearing emulator state here and again at the end keeps one benchmark's settings from carrying
  // into the next.
  emu::reset();
  // The device list and dry mode are set before the handle is created below.
  emu::setDevices({"QDX370"});
  emu::setDryMode(dry);
  ovraHandle_t handle = nullptr;
  ovraCreate(&handle);
  vuskQueue_t queue = nullptr;
  ovraGetQueue(handle, &queue);
  ovraTacotron2DecoderDescriptor_t taco = nullptr;
  ovraCtcGreedyDecoderDescriptor_t ctc = nullptr;
  ovraDlrmInteractDescriptor_t dlrm = nullptr;
  ovraFSMNDescriptor_t fsmn = nullptr;
  // All four descriptors are created whatever op is chosen, and each is destroyed only after the
  // tensor scope closes.
  ovraCreateTacotron2DecoderDescriptor(&taco);
  ovraCreateCtcGreedyDecoderDescriptor(&ctc);
  ovraCreateDlrmInteractDescriptor(&dlrm);
  ovraCreateFSMNDescriptor(&fsmn);
  {
    // Tensors lives in an inner block so its buffers are freed before the descriptors and handle
    // are destroyed and before emu::reset.
    Tensors t;
    const Op op = static_cast<Op>(state.range(0));
    // Each builder overwrites this through its pointer argument.
    int units = 1;
    const Call call = op == kTacotron ? tacotronCall(handle, t, taco, &units)
                      : op == kCtc    ? ctcCall(handle, t, ctc, &units)
                      : op == kDlrm   ? dlrmCall(handle, t, dlrm, &units)
                                      : fsmnCall(handle, t, fsmn, &units);
    for (auto _ : state) {
      // In dry mode no kernel runs, so the queue wait is skipped; the || short-circuit means a
      // failed call never reaches the sync.
      if (call() != OVRA_STATUS_SUCCESS || (!dry && vuskQueueSync(queue) != vuskSuccess)) {
        state.SkipWithError("call failed");
        // Stops at the first failure so an erroring operator is not timed further.
        break;
      }
    }
    // kIsIterationInvariantRate multiplies units by the iteration count and divides by elapsed
    // time, e.g. 12800 steps at 100 iterations per second reports 1.28 million steps/s.
    state.counters[kUnits[op]] = benchmark::Counter(units, benchmark::Counter::kIsIterationInvariantRate);
    state.SetLabel(kLabels[op]);
  }
  ovraDestroyTacotron2DecoderDescriptor(taco);
  ovraDestroyCtcGreedyDecoderDescriptor(ctc);
  ovraDestroyDlrmInteractDescriptor(dlrm);
  ovraDestroyFSMNDescriptor(fsmn);
  ovraDestroy(handle);
  emu::reset();
}

void BM_SpeechRecsysHostDry(benchmark::State& state) { runOp(state, true); }
// Each Arg is an Op enumerator, read back through state.range(0).
BENCHMARK(BM_SpeechRecsysHostDry)->Arg(kTacotron)->Arg(kCtc)->Arg(kDlrm)->Arg(kFsmn)->ArgName("op");

void BM_SpeechRecsysKernel(benchmark::State& state) { runOp(state, false); }
// UseRealTime makes the rates use wall-clock time, which includes the queue wait.
BENCHMARK(BM_SpeechRecsysKernel)
    ->Arg(kTacotron)
    ->Arg(kCtc)
    ->Arg(kDlrm)
    ->Arg(kFsmn)
    ->ArgName("op")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
