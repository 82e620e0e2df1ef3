// Region proposals: host time per call in dry mode (checks, device facts,
// recording off, launch validated and logged, nothing runs), and the
// emulated kernels' throughput on realistic shapes:
//   single level: a 600 x 1000 image, stride-16 map 38 x 63 with 9 anchors
//     (21546 anchors), batch 2, top 6000 before and 300 after NMS at 0.7;
//   pyramid: an 800 x 1344 image, five levels (strides 4 to 64) with 3
//     anchors (241605 anchors), batch 1, 1000 per level and 1000 written;
//   SiamRPN: 8 targets, 5 anchors on a 25 x 25 map.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "emu_control.h"
#include "ovra.h"
#include "ovra_extra.h"

namespace {

// Builds a FLOAT descriptor of the given dims and layout; the caller must destroy it, which
// Resources::keep arranges.
ovraTensorDescriptor_t tensor(std::vector<int> dims, ovraTensorLayout_t layout = OVRA_LAYOUT_ARRAY) {
  ovraTensorDescriptor_t d = nullptr;
  ovraCreateTensorDescriptor(&d);
  ovraSetTensorDescriptor(d, layout, OVRA_DTYPE_FLOAT, static_cast<int>(dims.size()), dims.data());
  return d;
}

void* upload(const std::vector<float>& v) {
  void* p = nullptr;
  // The byte count is floored at 4 so an empty vector, such as a workspace size of 0, still gets a
  // real allocation, while the copy below moves only v.size() * 4 bytes.
  vuskMalloc(&p, std::max<size_t>(v.size() * sizeof(float), 4));
  vuskMemcpy(p, v.data(), v.size() * sizeof(float), VUSK_MEM_TRANS_DIR_HOST2DEV);
  return p;
}

// Fixed seeds fill the same values on every run, so results compare across runs.
std::vector<float> uniform(size_t n, float lo, float hi, uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(lo, hi);
  std::vector<float> v(n);
  for (float& x : v) x = dist(gen);
  return v;
}

// Anchor a (three sizes, three ratios) at (h, w) of a map with this stride.
void gridAnchor(int h, int w, int a, float stride, float* out) {
  const float sizes[3] = {8, 16, 32}, ratios[3] = {0.5f, 1, 2};
  // a % 3 picks the size and (a / 3) % 3 the ratio. The width divides and the height multiplies by
  // the ratio's square root, so the area stays (stride * size)^2. For example, a = 0 at stride 16
  // gives 128 / sqrt(0.5) ≈ 181 wide and 128 * sqrt(0.5) ≈ 90.5 high.
  const float aw = stride * sizes[a % 3] / std::sqrt(ratios[(a / 3) % 3]);
  const float ah = stride * sizes[a % 3] * std::sqrt(ratios[(a / 3) % 3]);
  // Centres sit in the middle of each cell: w = 0 at stride 16 gives cx = 8, so the a = 0 anchor
  // there spans x from about -82.5 to 98.5.
  const float cx = (w + 0.5f) * stride, cy = (h + 0.5f) * stride;
  out[0] = cx - aw / 2, out[1] = cy - ah / 2, out[2] = cx + aw / 2, out[3] = cy + ah / 2;
}

// Owns the device buffers and tensor descriptors registered through keep and releases them all on
// destruction; keep returns its argument so a value can be allocated and registered in one
// expression.
class Resources {
 public:
  // Buffers are freed before descriptors; the handle is not touched here, and its owner destroys
  // it separately.
  ~Resources() {
    for (void* p : ptrs_) vuskFree(p);
    for (ovraTensorDescriptor_t d : descs_) ovraDestroyTensorDescriptor(d);
  }
  void* keep(void* p) { return ptrs_.push_back(p), p; }
  ovraTensorDescriptor_t keep(ovraTensorDescriptor_t d) { return descs_.push_back(d), d; }

 private:
  std::vector<void*> ptrs_;
  std::vector<ovraTensorDescriptor_t> descs_;
};

struct SingleLevel {
  // kN = 38 * 63 * 9 = 21546 anchors per image.
  static constexpr int kBatch = 2, kH = 38, kW = 63, kA = 9, kN = kH * kW * kA;
  explicit SingleLevel(ovraHandle_t h) : handle(h) {
    std::vector<float> anchors(4 * kN), one(4);
    // The loop variable h shadows the constructor parameter only inside these loops; the member
    // handle is already set by then.
    for (int h = 0; h < kH; ++h)
      for (int w = 0; w < kW; ++w)
        for (int a = 0; a < kA; ++a) {
          const int i = (h * kW + w) * kA + a;
          gridAnchor(h, w, a, 16, one.data());
          // Anchors are stored planar: coordinate k of anchor i sits at k * kN + i, matching the
          // {1, 4, 1, kN} descriptor below. Within i the anchor runs fastest, then the column,
          // then the row.
          for (int k = 0; k < 4; ++k) anchors[k * kN + i] = one[k];
        }
    anchors_ = r.keep(upload(anchors));
    // The distinct seeds 1 and 2 keep the box values and the scores from repeating each other.
    bbox_ = r.keep(upload(uniform(4 * kBatch * kN, -0.3f, 0.3f, 1)));
    scores_ = r.keep(upload(uniform(2 * kBatch * kN, 0, 1, 2)));
    // Holds 300 rows of 5 values per image, zeroed, matching new_box_desc.
    new_box_ = r.keep(upload(std::vector<float>(5 * kBatch * 300)));
    bbox_desc = r.keep(tensor({kBatch, 4, 1, kN}));
    scores_desc = r.keep(tensor({kBatch, 2, 1, kN}));
    anchors_desc = r.keep(tensor({1, 4, 1, kN}));
    new_box_desc = r.keep(tensor({kBatch, 5, 1, 300}));
    ovraCreateProposalDescriptor(&desc);
    ovraSetProposalDescriptor(desc, kBatch, kH, kW, kA, 300, 6000, 16, 16, 1, 16, 0.7f, 600, 1000, 1, 0);
    // The workspace size is queried only after the descriptor is set, so it reflects the values
    // passed just above; the buffer is a zeroed vector of workspace_size / 4 floats.
    ovraGetProposalWorkspaceSize(desc, &workspace_size);
    workspace_ = r.keep(upload(std::vector<float>(workspace_size / 4)));
  }
  // Only the proposal descriptor is destroyed here; the buffers and tensor descriptors go with r
  // after this body runs.
  ~SingleLevel() { ovraDestroyProposalDescriptor(desc); }
  ovraStatus_t run() {
    return ovraProposal_v2(handle, desc, bbox_desc, bbox_, scores_desc, scores_, anchors_desc, anchors_, workspace_,
                           workspace_size, new_box_desc, new_box_);
  }
  // Candidates per call for the anchors/s counter: 2 * 21546 = 43092.
  double anchors() const { return double(kBatch) * kN; }

  ovraHandle_t handle;
  // Because r is declared after handle, it is destroyed before it; the handle itself is released
  // by the benchmark function, not here.
  Resources r;
  ovraProposalStruct* desc = nullptr;
  ovraTensorDescriptor_t bbox_desc, scores_desc, anchors_desc, new_box_desc;
  void *bbox_, *scores_, *anchors_, *new_box_, *workspace_;
  size_t workspace_size = 0;
};

struct Pyramid {
  static constexpr int kA = 3, kTop = 1000;
  // Map sizes run from stride 4 (200 x 336) down to stride 64 (13 x 21). As non-static members
  // they are set before the constructor body reads them.
  const int H[5] = {200, 100, 50, 25, 13}, W[5] = {336, 168, 84, 42, 21};
  explicit Pyramid(ovraHandle_t h) : handle(h) {
    std::vector<float> anchors;
    float one[4];
    for (int l = 0; l < 5; ++l) {
      for (int h = 0; h < H[l]; ++h)
        for (int w = 0; w < W[l]; ++w)
          for (int a = 0; a < kA; ++a) {
            // Index a * 3 + 1 keeps a % 3 = 1 (size 16) and uses ratio index a for a = 0, 1, 2.
            // The stride 4 << l runs 4, 8, 16, 32 and 64. Levels are appended one after another,
            // with four interleaved coordinates per anchor.
            gridAnchor(h, w, a * 3 + 1, float(4 << l), one);  // one size, three ratios
            anchors.insert(anchors.end(), one, one + 4);
          }
      const size_t count = size_t(H[l]) * W[l] * kA;
      // Level 0 adds 200 * 336 * 3 = 201600 to the total reported as anchors per call.
      total += double(count);
      // Seeds 10 + l and 20 + l differ per level and from those of the other problems.
      bbox[l] = r.keep(upload(uniform(4 * count, -0.3f, 0.3f, 10 + l)));
      scores[l] = r.keep(upload(uniform(count, 0, 1, 20 + l)));
      bbox_desc[l] = r.keep(tensor({1, H[l], W[l], kA, 4}));
      scores_desc[l] = r.keep(tensor({1, H[l], W[l], kA, 1}));
    }
    anchors_ = r.keep(upload(anchors));
    // One row of four per anchor across all five levels, in the order they were appended.
    anchors_desc = r.keep(tensor({static_cast<int>(anchors.size() / 4), 4}));
    new_box = r.keep(upload(std::vector<float>(kTop * 4)));
    new_score = r.keep(upload(std::vector<float>(kTop)));
    new_box_desc = r.keep(tensor({1, kTop, 4}));
    new_score_desc = r.keep(tensor({1, kTop, 1}));
    ovraCreateProposalFpnDescriptor(&desc);
    ovraSetProposalFpnDescriptor(desc, kTop, kTop, 0, 0, 1, 0.7f, 1, 800, 1344, 5, false);
    ovraGetProposalFpnWorkspaceSize(desc, &workspace_size);
    // As in SingleLevel, the workspace is sized after the descriptor is set.
    workspace = r.keep(upload(std::vector<float>(workspace_size / 4)));
  }
  ~Pyramid() { ovraDestroyProposalFpnDescriptor(desc); }
  ovraStatus_t run() {
    // The per-level arguments go from level 0 to level 4, all boxes first and then all scores.
    return ovraProposalFpn(handle, desc, new_box_desc, new_box, new_score_desc, new_score, bbox_desc[0], bbox[0],
                           bbox_desc[1], bbox[1], bbox_desc[2], bbox[2], bbox_desc[3], bbox[3], bbox_desc[4], bbox[4],
                           scores_desc[0], scores[0], scores_desc[1], scores[1], scores_desc[2], scores[2],
                           scores_desc[3], scores[3], scores_desc[4], scores[4], anchors_desc, anchors_, workspace,
                           workspace_size);
  }
  double anchors() const { return total; }

  ovraHandle_t handle;
  Resources r;
  double total = 0;
  ovraProposalFpnStruct* desc = nullptr;
  ovraTensorDescriptor_t bbox_desc[5], scores_desc[5], anchors_desc, new_box_desc, new_score_desc;
  void *bbox[5], *scores[5], *anchors_, *new_box, *new_score, *workspace;
  size_t workspace_size = 0;
};

struct Siam {
  static constexpr int kB = 8, kA = 5, kH = 25, kW = 25, kP = kH * kW;
  explicit Siam(ovraHandle_t h) : handle(h) {
    std::vector<float> anchor = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 111, 91, 64, 45, 37, 37, 45, 64, 91, 111};
    std::vector<float> hc, wc, win;
    for (int h = 0; h < kH; ++h)
      for (int w = 0; w < kW; ++w) {
        // Offsets from the map centre: kH / 2 = 12, so rows and columns run from -12 to 12.
        hc.push_back(float(h - kH / 2));
        wc.push_back(float(w - kW / 2));
        const double pi = std::acos(-1.0);
        // Product of two raised-cosine windows: 0 on the border (h = 0 gives cos 0 = 1) and 1 at
        // the centre (h = 12 gives cos pi = -1).
        win.push_back(float((0.5 - 0.5 * std::cos(2 * pi * h / (kH - 1))) * (0.5 - 0.5 * std::cos(2 * pi * w / (kW - 1)))));
      }
    std::vector<float> target;
    // Two values per target, 100 and 1.0 rising by 0.1 per target, matching the {kB, 2}
    // descriptor.
    for (int b = 0; b < kB; ++b) target.push_back(100), target.push_back(1.0f + 0.1f * b);
    // The slots of ptrs and descs follow the argument order of run: the 2 * kA and 4 * kA channel
    // maps, the targets, the anchors, the two offset maps, the window and the output.
    ptrs[0] = r.keep(upload(uniform(size_t(kB) * 2 * kA * kP, -2, 2, 3)));
    ptrs[1] = r.keep(upload(uniform(size_t(kB) * 4 * kA * kP, -0.3f, 0.3f, 4)));
    ptrs[2] = r.keep(upload(target));
    ptrs[3] = r.keep(upload(anchor));
    ptrs[4] = r.keep(upload(hc));
    ptrs[5] = r.keep(upload(wc));
    ptrs[6] = r.keep(upload(win));
    // Output of six floats per target, zeroed.
    ptrs[7] = r.keep(upload(std::vector<float>(kB * 6)));
    descs[0] = r.keep(tensor({kB, 2 * kA, kH, kW}, OVRA_LAYOUT_NCHW));
    descs[1] = r.keep(tensor({kB, 4 * kA, kH, kW}, OVRA_LAYOUT_NCHW));
    descs[2] = r.keep(tensor({kB, 2}));
    descs[3] = r.keep(tensor({4, kA}));
    for (int i = 4; i < 7; ++i) descs[i] = r.keep(tensor({kH, kW}));
    descs[7] = r.keep(tensor({kB, 6}));
    ovraCreateSiamRPNPostDescriptor(&desc);
    ovraSetSiamRPNPostDescriptor(desc, 8, 0.04f, 0.44f, 0.4f);
  }
  ~Siam() { ovraDestroySiamRPNPostDescriptor(desc); }
  ovraStatus_t run() {
    return ovraSiamRPNPost(handle, desc, descs[0], ptrs[0], descs[1], ptrs[1], descs[2], ptrs[2], descs[3], ptrs[3],
                           descs[4], ptrs[4], descs[5], ptrs[5], descs[6], ptrs[6], nullptr, 0, descs[7], ptrs[7]);
  }
  // 8 * 5 * 625 = 25000 candidates per call.
  double anchors() const { return double(kB) * kA * kP; }

  ovraHandle_t handle;
  Resources r;
  ovraSiamRPNPostStruct* desc = nullptr;
  ovraTensorDescriptor_t descs[8];
  void* ptrs[8];
};

// Indexed by the benchmark argument, so its order must match the if chains that pick the problem
// type.
const char* const kNames[] = {"proposal_v2", "proposal_fpn", "siamrpn_post"};

template <typename Problem>
void hostDry(benchmark::State& state) {
  ovraHandle_t handle = nullptr;
  ovraCreate(&handle);
  {
    // The inner scope destroys the problem, and with it every buffer and descriptor, before the
    // handle is destroyed.
    Problem p(handle);
    // Inside the loop the status is only kept from being optimized away; one more call after the
    // loop checks it, so a failing set-up marks the run as an error instead of timing a quick
    // failure.
    for (auto _ : state) benchmark::DoNotOptimize(p.run());
    if (p.run() != OVRA_STATUS_SUCCESS) state.SkipWithError("call failed");
  }
  ovraDestroy(handle);
}

// Host path per call.
void BM_ProposalHostDry(benchmark::State& state) {
  // Resetting before and after keeps dry mode and the log setting from reaching other benchmarks
  // in the same binary.
  emu::reset();
  emu::setDryMode(true);
  emu::setLaunchLogCapacity(0);
  state.SetLabel(kNames[state.range(0)]);
  if (state.range(0) == 0) hostDry<SingleLevel>(state);
  if (state.range(0) == 1) hostDry<Pyramid>(state);
  if (state.range(0) == 2) hostDry<Siam>(state);
  emu::reset();
}
// DenseRange(0, 2) gives the arguments 0, 1 and 2, one per problem.
BENCHMARK(BM_ProposalHostDry)->DenseRange(0, 2)->ArgName("op");

template <typename Problem>
void kernel(benchmark::State& state) {
  ovraHandle_t handle = nullptr;
  ovraCreate(&handle);
  vuskQueue_t queue = nullptr;
  // The queue comes from the handle so that each iteration can wait for the work of its call.
  ovraGetQueue(handle, &queue);
  {
    Problem p(handle);
    for (auto _ : state)
      if (p.run() != OVRA_STATUS_SUCCESS || vuskQueueSync(queue) != vuskSuccess) state.SkipWithError("call failed");
    // kIsIterationInvariantRate multiplies the per-call count by the iterations and divides by the
    // elapsed time. For example, 43092 anchors per SingleLevel call at 10 ms a call gives about
    // 4.3 million anchors/s.
    state.counters["anchors/s"] = benchmark::Counter(p.anchors(), benchmark::Counter::kIsIterationInvariantRate);
  }
  ovraDestroy(handle);
}

// The emulated kernel, one call and a queue wait per iteration; anchors/s
// counts the anchors (candidates) of the call per wall-clock second.
void BM_ProposalKernel(benchmark::State& state) {
  emu::reset();
  state.SetLabel(kNames[state.range(0)]);
  if (state.range(0) == 0) kernel<SingleLevel>(state);
  if (state.range(0) == 1) kernel<Pyramid>(state);
  if (state.range(0) == 2) kernel<Siam>(state);
  emu::reset();
}
// Real time is used so the queue wait counts as wall-clock time, reported in milliseconds.
BENCHMARK(BM_ProposalKernel)->DenseRange(0, 2)->ArgName("op")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
