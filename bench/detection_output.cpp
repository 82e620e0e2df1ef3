// Detection output: host time per call in dry mode (checks, workspace query,
// policy, recording off, launch validated and logged, nothing runs), and
// the emulated kernels' throughput on realistic shapes:
//   SSD300 on VOC: 8732 priors, 21 classes, top 400 per class, keep 200;
//   YOLOv3 at 416 x 416: maps 52, 26 and 13 with 3 anchors, 80 classes
//     (10647 boxes), keep 100; union kernel and the one-image block pipeline;
//   YOLOv5 at 640 x 640: maps 80, 40 and 20 with 3 anchors, 80 classes
//     (25200 boxes), keep 100;
//   RetinaNet at 640 x 640 (levels 80 x 80 to 5 x 5), top 1000 per level,
//     100 detections.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "emu_control.h"
#include "ovra.h"
#include "ovra_extra.h"

namespace {

// Each call builds its own generator from the seed, so a given seed and size always produce the
// same values, and benchmark inputs repeat exactly from run to run.
std::vector<float> uniform(size_t n, float lo, float hi, uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(lo, hi);
  std::vector<float> v(n);
  for (float& x : v) x = dist(gen);
  return v;
}

// Descriptors and device buffers of one call, released with it.
class Resources {
 public:
  // Frees every buffer and destroys every descriptor this object handed out. A Call's buffers
  // therefore live exactly as long as the Call.
  ~Resources() {
    for (void* p : ptrs_) vuskFree(p);
    for (ovraTensorDescriptor_t d : descs_) ovraDestroyTensorDescriptor(d);
  }
  ovraTensorDescriptor_t tensor(std::vector<int> dims, ovraDataType_t dtype = OVRA_DTYPE_FLOAT,
                                ovraTensorLayout_t layout = OVRA_LAYOUT_ARRAY) {
    ovraTensorDescriptor_t d = nullptr;
    ovraCreateTensorDescriptor(&d);
    ovraSetTensorDescriptor(d, layout, dtype, static_cast<int>(dims.size()), dims.data());
    descs_.push_back(d);
    return d;
  }
  void* upload(const std::vector<float>& v) {
    void* p = alloc(v.size() * sizeof(float));
    vuskMemcpy(p, v.data(), v.size() * sizeof(float), VUSK_MEM_TRANS_DIR_HOST2DEV);
    return p;
  }
  void* alloc(size_t bytes) {
    void* p = nullptr;
    // A zero-byte request still gets a 4-byte allocation. This covers a workspace query that
    // returns 0, so the call always receives a real pointer.
    vuskMalloc(&p, std::max<size_t>(bytes, 4));
    ptrs_.push_back(p);
    return p;
  }

 private:
  std::vector<void*> ptrs_;
  std::vector<ovraTensorDescriptor_t> descs_;
};

// One compute call of any family with its workspace.
struct Call {
  ovraHandle_t handle = nullptr;
  ovraDetectionOutputStruct* desc = nullptr;
  // Members are destroyed in reverse order after ~Call's body runs. The detection descriptor goes
  // first, then the input vectors, then r, which releases the tensors and buffers.
  Resources r;
  std::vector<ovraTensorDescriptor_t> input_desc;
  std::vector<void*> input;
  ovraTensorDescriptor_t bias_desc = nullptr, output_desc = nullptr, output_size_desc = nullptr;
  void *bias = nullptr, *output = nullptr, *output_size = nullptr, *workspace = nullptr;
  size_t workspace_size = 0;

  explicit Call(ovraHandle_t h) : handle(h) { ovraCreateDetectionOutputDescriptor(&desc); }
  ~Call() { ovraDestroyDetectionOutputDescriptor(desc); }
  void addInput(std::vector<int> dims, float lo, float hi, ovraTensorLayout_t layout = OVRA_LAYOUT_ARRAY) {
    size_t n = 1;
    for (int d : dims) n *= static_cast<size_t>(d);
    input_desc.push_back(r.tensor(dims, OVRA_DTYPE_FLOAT, layout));
    // The seed is the input's position plus one: 1 for the first input, 2 for the second. Each
    // input gets different but repeatable data.
    input.push_back(r.upload(uniform(n, lo, hi, static_cast<uint32_t>(input.size() + 1))));
  }
  void outputs(std::vector<int> dims, int batch) {
    size_t n = 1;
    for (int d : dims) n *= static_cast<size_t>(d);
    output_desc = r.tensor(dims);
    output = r.alloc(n * sizeof(float));
    output_size_desc = r.tensor({batch}, OVRA_DTYPE_INT32);
    // Holds one 4-byte int32 count per image of the batch.
    output_size = r.alloc(static_cast<size_t>(batch) * 4);
  }
  void finish() {
    // The query reads input_desc and desc->algo. Call finish only after the setter and every
    // addInput, or the workspace is sized for the wrong inputs.
    ovraGetDetectionOutputWorkspaceSize(handle, desc, input_desc.data(), desc->algo, &workspace_size);
    workspace = r.alloc(workspace_size);
  }
  // Returns once the work is queued. Timing device work needs sync afterwards.
  ovraStatus_t run() {
    return ovraDetectionOutput_v2(handle, desc, input_desc.data(), input.data(), bias_desc, bias, workspace,
                                  workspace_size, output_desc, output, output_size_desc, output_size);
  }
  void sync() {
    vuskQueue_t q = nullptr;
    ovraGetQueue(handle, &q);
    vuskQueueSync(q);
  }
};

void ssd300(Call* c) {
  const int N = 1, C = 21, B = 8732;
  ovraSetSsdDetectionOutputDescriptor_v2(c->desc, OVRA_DETECTION_OUTPUT_SSD, 2, N, C, B, 1, 0, 1, 0, 1, 400, 200,
                                         0.01f, 0.45f, 1.0f, 0.0f);
  c->addInput({N, 4, B}, -1, 1);
  c->addInput({N, C, B}, 0, 0.1f);
  // The eight rows of B floats fill the {2, 4, B} bias tensor. Rows 2 and 3 are rebuilt from rows
  // 0 and 1 plus 0.05 to 0.25, so each is larger than its partner. For example, 0.3 with a draw of
  // 0.5 gives 0.3 + 0.05 + 0.1 = 0.45.
  std::vector<float> priors = uniform(8 * B, 0, 1, 9);
  for (int p = 0; p < B; ++p) {
    priors[2 * B + p] = priors[p] + 0.05f + 0.2f * priors[2 * B + p];
    priors[3 * B + p] = priors[B + p] + 0.05f + 0.2f * priors[3 * B + p];
  }
  // Rows 4 and 5 become all 0.1 and rows 6 and 7 all 0.2.
  for (int k = 0; k < 4; ++k) std::fill(priors.begin() + (4 + k) * B, priors.begin() + (5 + k) * B, k < 2 ? 0.1f : 0.2f);
  c->bias_desc = c->r.tensor({2, 4, B});
  c->bias = c->r.upload(priors);
  c->outputs({N, 200, 7}, N);
  c->finish();
}

void yolo(Call* c, ovraDetectionOutputMode_t mode, std::vector<int> grids, int image) {
  const int N = 1, A = 3, C = 80, I = static_cast<int>(grids.size());
  if (mode == OVRA_DETECTION_OUTPUT_YOLOV3)
    ovraSetYolov3DetectionOutputDescriptor_v2(c->desc, mode, N, I, A, C, 5, 100, image, image, 1, 1.0f, 1.0f, 1.0f,
                                              0.5f, 0.45f);
  else
    ovraSetYolov5DetectionOutputDescriptor(c->desc, mode, N, I, A, C, 5, 100, image, image, 0.5f, 0.45f);
  // One NHWC map per grid, with A * (5 + C) = 255 channels and values drawn in [-4, 2).
  for (int g : grids) c->addInput({N, g, g, A * (5 + C)}, -4, 2);
  c->bias_desc = c->r.tensor({2 * I * A});
  // Supplies 2 * I * A = 18 values in [10, 200) with seed 7, matching the one-dimensional bias
  // tensor.
  c->bias = c->r.upload(uniform(static_cast<size_t>(2 * I * A), 10, 200, 7));
  c->outputs({N, 100, 7}, N);
  c->finish();
}

void retina(Call* c) {
  const int N = 1;
  ovraSetRetinaDetectionOutputDescriptor(c->desc, OVRA_DETECTION_OUTPUT_RETINANET, 10, 80, 9, 1000, 0.05f, 0.5f, 100);
  for (int kind = 0; kind < 2; ++kind)
    for (int l = 0; l < 5; ++l) c->addInput({N, kind == 0 ? 720 : 36, 80 >> l, 80 >> l}, kind == 0 ? -8 : -0.3f,
                                            kind == 0 ? 0 : 0.3f);
  std::vector<float> anchors;
  for (int l = 0; l < 5; ++l)
    for (int a = 0; a < 9; ++a) {
      // Doubles the base size per level, and a % 3 cycles three scales per level. For example, l =
      // 0 and a = 2 give 32 × 1.5 = 48, so the box is (-24, -24, 24, 24).
      const float s = static_cast<float>(32 << l) * (1.0f + 0.25f * static_cast<float>(a % 3));
      anchors.insert(anchors.end(), {-s / 2, -s / 2, s / 2, s / 2});
    }
  // 5 levels × 9 anchors × 4 coordinates = 180 floats, the size of anchors.
  c->bias_desc = c->r.tensor({5, 9, 4});
  c->bias = c->r.upload(anchors);
  c->outputs({N, 100, 7}, N);
  c->finish();
}

enum Shape { kSsd300, kYolov3, kYolov5, kRetina };

// Any value other than the first three builds RetinaNet.
void build(Call* c, int shape) {
  switch (shape) {
    case kSsd300: return ssd300(c);
    case kYolov3: return yolo(c, OVRA_DETECTION_OUTPUT_YOLOV3, {52, 26, 13}, 416);
    case kYolov5: return yolo(c, OVRA_DETECTION_OUTPUT_YOLOV5, {80, 40, 20}, 640);
    default: return retina(c);
  }
}

const char* const kNames[] = {"ssd300", "yolov3_416", "yolov5_640", "retinanet_640"};

// Host path per call: nothing runs on the device.
void BM_HostPerCall(benchmark::State& state) {
  emu::reset();
  emu::setDryMode(true);
  emu::setLaunchLogCapacity(0);
  ovraHandle_t handle = nullptr;
  ovraCreate(&handle);
  {
    Call c(handle);
    build(&c, static_cast<int>(state.range(0)));
    // A refused first call marks the benchmark as skipped, and the timed loop then runs no
    // iterations.
    if (c.run() != OVRA_STATUS_SUCCESS) state.SkipWithError("the call was refused");
    for (auto _ : state) benchmark::DoNotOptimize(c.run());
  }
  state.SetLabel(kNames[state.range(0)]);
  ovraDestroy(handle);
  emu::reset();
}
// Registers arguments 0 to 3, one per Shape and kNames entry.
BENCHMARK(BM_HostPerCall)->DenseRange(0, 3);

// Emulated kernels, whole call to the end of the queue; items are the
// candidate boxes (priors, grid boxes, anchors) of the call. Range 1 selects
// the one-image block pipeline (job limit 1, four blocks) where a family has one.
void BM_EmulatedKernels(benchmark::State& state) {
  emu::reset();
  // Only range 1 narrows the emulator; range 0 keeps the limits that reset leaves.
  if (state.range(1) == 1) {
    emu::setJobLimit(0, 1);
    emu::setClusterLimit(0, 4);
  }
  ovraHandle_t handle = nullptr;
  ovraCreate(&handle);
  const int shape = static_cast<int>(state.range(0));
  // Indexed by shape, and never read for RetinaNet. For example, 10647 = 3 × (52² + 26² + 13²) = 3
  // × 3549, and 25200 = 3 × (80² + 40² + 20²).
  const int64_t boxes[] = {8732, 10647, 25200};
  {
    Call c(handle);
    build(&c, shape);
    if (c.run() != OVRA_STATUS_SUCCESS) state.SkipWithError("the call was refused");
    for (auto _ : state) {
      c.run();
      // Waiting on the queue inside the loop makes each iteration include the emulated kernels'
      // full run, not just the enqueue.
      c.sync();
    }
  }
  int64_t retina_anchors = 0;
  // Sums 9 × (6400 + 1600 + 400 + 100 + 25) = 76725 anchors.
  for (int l = 0; l < 5; ++l) retina_anchors += int64_t{80 >> l} * (80 >> l) * 9;
  state.SetItemsProcessed(state.iterations() * (shape == kRetina ? retina_anchors : boxes[shape]));
  state.SetLabel(std::string(kNames[shape]) + (state.range(1) == 1 ? " block pipeline" : " union"));
  ovraDestroy(handle);
  // Restores emulator state so limits set here do not leak into the next benchmark.
  emu::reset();
}
// Only the YOLO shapes are also registered with range 1, the block pipeline.
BENCHMARK(BM_EmulatedKernels)
    ->Args({kSsd300, 0})
    ->Args({kYolov3, 0})
    ->Args({kYolov3, 1})
    ->Args({kYolov5, 0})
    ->Args({kYolov5, 1})
    ->Args({kRetina, 0})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
