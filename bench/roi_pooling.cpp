// RoI pooling: host time per call in dry mode (checks, record filling,
// device facts, recording off, launches validated and logged, nothing runs)
// for every RoI-align mode and both RoI-pool algorithms, and the emulated
// kernels' throughput on detection-sized problems: 512 rois of 7 x 7 from a
// [2, 50, 68, 256] map (plain RoI align, RoI max pooling), 1000 rois over a
// four-level pyramid of an 800 x 1216 image (multi-level RoI align, HALF),
// and 300 rois of 7 x 7 x 21 (position-sensitive pooling).
#include <benchmark/benchmark.h>

#include <cmath>
#include <ctime>
#include <random>
#include <vector>

#include "emu_control.h"
#include "kernel_rate.h"
#include "ovra.h"
#include "ovra_extra.h"

namespace {

// Builds a descriptor of the given type, layout and dims; Problem::keep registers each one for
// destruction.
ovraTensorDescriptor_t tensor(ovraDataType_t dtype, ovraTensorLayout_t layout, std::vector<int> dims) {
  ovraTensorDescriptor_t d = nullptr;
  ovraCreateTensorDescriptor(&d);
  ovraSetTensorDescriptor(d, layout, dtype, static_cast<int>(dims.size()), dims.data());
  return d;
}

// A device buffer of `count` elements filled with values in [lo, hi).
void* buffer(ovraDataType_t dtype, size_t count, float lo, float hi, uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(lo, hi);
  std::vector<float> f(count);
  for (float& v : f) v = dist(gen);
  void* p = nullptr;
  // Every type other than FLOAT is taken as two bytes and filled by converting the floats to
  // FLOAT16; the callers here pass only FLOAT or HALF.
  const size_t elem = dtype == OVRA_DTYPE_FLOAT ? 4 : 2;
  vuskMalloc(&p, count * elem);
  if (dtype == OVRA_DTYPE_FLOAT) {
    vuskMemcpy(p, f.data(), count * 4, VUSK_MEM_TRANS_DIR_HOST2DEV);
  } else {
    std::vector<uint16_t> h(count);
    // The conversion happens on the host before the copy, so the device receives ready 16-bit
    // values.
    vuskCastDataType(f.data(), VUSK_FLOAT32, h.data(), VUSK_FLOAT16, static_cast<int>(count), nullptr);
    vuskMemcpy(p, h.data(), count * 2, VUSK_MEM_TRANS_DIR_HOST2DEV);
  }
  return p;
}

// Rois as rows: corners over a w x h image (boxes of 16 to 400 pixels) with
// the batch index first (batch_at 0) or last (4), a score last (-1), or
// nothing else (any other value).
std::vector<float> roiRows(size_t n, float w, float h, int batch_at, int images, uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> u(0.f, 1.f);
  std::vector<float> v;
  for (size_t j = 0; j < n; ++j) {
    // side = 16 * 25^u with u in [0, 1) spans 16 to 400 pixels (u = 0.5 gives 80). x and y are
    // drawn within w - side and h - side, so each box stays inside the image.
    const float side = 16.f * std::pow(25.f, u(gen)), x = u(gen) * (w - side), y = u(gen) * (h - side);
    // Rois cycle through the images; with images = 1, as every caller here passes, every index is
    // 0.
    const float b = static_cast<float>(j % static_cast<size_t>(images));
    if (batch_at == 0) v.push_back(b);
    for (float c : {x, y, x + side, y + side}) v.push_back(c);
    if (batch_at == 4) v.push_back(b);
    // A row has 5 values with a batch index or a score and 4 otherwise; batch_at 1 in fpnAlign
    // yields bare corners.
    if (batch_at < 0) v.push_back(0.9f);  // score
  }
  return v;
}

// Same conversion as buffer, but from the given values instead of random ones.
void* upload(ovraDataType_t dtype, const std::vector<float>& values) {
  void* p = nullptr;
  const size_t n = values.size();
  vuskMalloc(&p, n * (dtype == OVRA_DTYPE_FLOAT ? 4 : 2));
  if (dtype == OVRA_DTYPE_FLOAT) {
    vuskMemcpy(p, values.data(), n * 4, VUSK_MEM_TRANS_DIR_HOST2DEV);
  } else {
    std::vector<uint16_t> h(n);
    vuskCastDataType(values.data(), VUSK_FLOAT32, h.data(), VUSK_FLOAT16, static_cast<int>(n), nullptr);
    vuskMemcpy(p, h.data(), n * 2, VUSK_MEM_TRANS_DIR_HOST2DEV);
  }
  return p;
}

// Everything one benchmarked call needs; released at the end.
class Problem {
 public:
  // The handle, the queue and a 65536-byte workspace are created before the chosen case builds its
  // tensors; any argument above 3 builds position-sensitive pooling.
  explicit Problem(int which) {
    ovraCreate(&handle);
    ovraGetQueue(handle, &queue);
    vuskMalloc(&workspace, 1 << 16);
    switch (which) {
      case 0:
        plainAlign();
        break;
      case 1:
        fpnAlign();
        break;
      case 2:
        multiLevelAlign();
        break;
      case 3:
        maxPool();
        break;
      default:
        psPool();
        break;
    }
  }
  // Everything registered with keep is freed here, including inputs, rois and the output. The
  // workspace is freed separately, then the descriptors, and the handle last.
  ~Problem() {
    for (void* p : buffers_) vuskFree(p);
    vuskFree(workspace);
    for (ovraTensorDescriptor_t d : descs_) ovraDestroyTensorDescriptor(d);
    if (align_desc_) ovraDestroyRoialignDescriptor(align_desc_);
    if (pool_desc_) ovraDestroyRoipoolDescriptor(pool_desc_);
    ovraDestroy(handle);
  }
  ovraStatus_t run() const {
    // A non-null align descriptor (cases 0 to 2) selects RoI align with the full 65536-byte size;
    // the pool cases pass their own size. The vectors go in as arrays, one entry per level or roi
    // tensor.
    if (align_desc_)
      return ovraRoialign(handle, align_desc_, in_desc_.data(), in_.data(), rois_desc_.data(), rois_.data(), workspace,
                          1 << 16, out_desc_, out_);
    return ovraRoipool(handle, pool_desc_, in_desc_.data(), in_.data(), rois_desc_.data(), rois_.data(), workspace,
                       pool_workspace_size_, out_desc_, out_);
  }
  // Rois per call, which the kernel benchmark uses as its per-call count.
  size_t rois = 0;
  ovraHandle_t handle = nullptr;
  vuskQueue_t queue = nullptr;
  void* workspace = nullptr;

 private:
  void level(ovraDataType_t dtype, std::vector<int> dims, uint32_t seed) {
    in_desc_.push_back(keep(tensor(dtype, OVRA_LAYOUT_NHWC, dims)));
    // The element count is the product of the four NHWC dims, e.g. 2 * 50 * 68 * 256 = 1740800 for
    // the plain map.
    in_.push_back(keep(buffer(dtype, static_cast<size_t>(dims[0]) * dims[1] * dims[2] * dims[3], -1.f, 1.f, seed)));
  }
  void roiTensor(ovraDataType_t dtype, ovraTensorLayout_t layout, std::vector<int> dims, const std::vector<float>& v) {
    rois_desc_.push_back(keep(tensor(dtype, layout, dims)));
    rois_.push_back(keep(upload(dtype, v)));
  }
  void output(ovraDataType_t dtype, std::vector<int> dims) {
    out_desc_ = keep(tensor(dtype, OVRA_LAYOUT_NHWC, dims));
    // The output is zeroed so each run starts from the same contents; keep(out_) adds it to
    // buffers_ for release.
    const size_t bytes =
        static_cast<size_t>(dims[0]) * dims[1] * dims[2] * dims[3] * (dtype == OVRA_DTYPE_FLOAT ? 4 : 2);
    vuskMalloc(&out_, bytes);
    vuskMemset(out_, 0, bytes);
    keep(out_);
  }
  void plainAlign() {
    ovraCreateRoialignDescriptor(&align_desc_);
    // The 1088 x 800 rois fit the 68 x 50 map at scale 1/16 (68 * 16 = 1088, 50 * 16 = 800).
    ovraSetRoialignDescriptorV2(align_desc_, 2, OVRA_POOLING_AVERAGE_COUNT_EXCLUDE_PADDING, OVRA_ROI_CORNER_SCORE, 1.f / 16);
    level(OVRA_DTYPE_FLOAT, {2, 50, 68, 256}, 1);
    // Two roi tensors of 256 rows each, with corners and then a score per row. Seeds 0 and 1 give
    // them different boxes, and together they fill the 512 output rows.
    for (int b = 0; b < 2; ++b)
      roiTensor(OVRA_DTYPE_FLOAT, OVRA_LAYOUT_NCHW, {256, 5}, roiRows(256, 1088, 800, -1, 1, b));
    output(OVRA_DTYPE_FLOAT, {512, 7, 7, 256});
    rois = 512;
  }
  void fpnAlign() {
    ovraCreateRoialignDescriptor(&align_desc_);
    ovraSetRoialignDescriptor(align_desc_, 4, 7, 7, 2, 224, 4, 800, 1216, OVRA_POOLING_AVERAGE_COUNT_EXCLUDE_PADDING,
                              OVRA_ROI_CENTER);
    // Levels halve from 200 x 304 to 25 x 38; level 0 is the 800 x 1216 image at stride 4.
    for (int l = 0; l < 4; ++l) level(OVRA_DTYPE_FLOAT, {1, 200 >> l, 304 >> l, 256}, 10 + l);
    std::vector<float> centre;
    const std::vector<float> corner = roiRows(1000, 1216, 800, 1, 1, 3);  // corners only
    for (size_t j = 0; j < 1000; ++j) {
      const float* r = &corner[4 * j];
      // Corners become centre and size: (10, 20, 90, 100) turns into (50, 60, 80, 80).
      centre.insert(centre.end(), {(r[0] + r[2]) / 2, (r[1] + r[3]) / 2, r[2] - r[0], r[3] - r[1]});
    }
    roiTensor(OVRA_DTYPE_FLOAT, OVRA_LAYOUT_ARRAY, {1000, 4}, centre);
    output(OVRA_DTYPE_FLOAT, {1000, 7, 7, 256});
    rois = 1000;
  }
  void multiLevelAlign() {
    const float strides[4] = {4, 8, 16, 32};
    ovraCreateRoialignDescriptor(&align_desc_);
    // The strides 4 to 32 match the four levels built below, each half the size of the one before.
    ovraSetMultiLevelRoialignDescriptor(align_desc_, 4, 2, 56, true, OVRA_POOLING_AVERAGE_COUNT_EXCLUDE_PADDING, 0.f, OVRA_ROI_BATCHID_CORNER, OVRA_DTYPE_FLOAT, strides);
    for (int l = 0; l < 4; ++l) level(OVRA_DTYPE_HALF, {1, 200 >> l, 304 >> l, 256}, 20 + l);
    // Each row carries the batch index first and then the corners, matching
    // OVRA_ROI_BATCHID_CORNER.
    roiTensor(OVRA_DTYPE_HALF, OVRA_LAYOUT_NCHW, {1000, 5}, roiRows(1000, 1216, 800, 0, 1, 4));
    output(OVRA_DTYPE_HALF, {1000, 7, 7, 256});
    rois = 1000;
  }
  void maxPool() {
    ovraCreateRoipoolDescriptor(&pool_desc_);
    ovraSetRoipoolDescriptor(pool_desc_, OVRA_ROIPOOL, 1.f / 16, OVRA_ROI_BATCHID_CORNER);
    level(OVRA_DTYPE_FLOAT, {2, 50, 68, 256}, 5);
    for (int b = 0; b < 2; ++b)
      roiTensor(OVRA_DTYPE_FLOAT, OVRA_LAYOUT_NCHW, {256, 5}, roiRows(256, 1088, 800, 0, 1, b));
    output(OVRA_DTYPE_FLOAT, {512, 7, 7, 256});
    // run passes this as the workspace size for this case; the buffer itself is 65536 bytes.
    pool_workspace_size_ = 40;
    rois = 512;
  }
  void psPool() {
    ovraCreateRoipoolDescriptor(&pool_desc_);
    ovraSetPsRoipoolDescriptor(pool_desc_, OVRA_PSROIPOOL, 21, 7, 1.f / 16, OVRA_ROI_BATCHID_CORNER);
    // 7 * 7 * 21 = 1029 channels: the pooled size squared times the 21 output channels.
    level(OVRA_DTYPE_FLOAT, {1, 38, 63, 7 * 7 * 21}, 6);
    // The 1000 x 600 rois sit over a 63 x 38 map at scale 1/16 (63 * 16 = 1008, 38 * 16 = 608).
    roiTensor(OVRA_DTYPE_FLOAT, OVRA_LAYOUT_NCHW, {300, 5}, roiRows(300, 1000, 600, 0, 1, 7));
    output(OVRA_DTYPE_FLOAT, {300, 7, 7, 21});
    pool_workspace_size_ = 84;
    rois = 300;
  }
  // Records descriptors and buffers for the destructor; returning the argument lets creation and
  // registration share one line.
  ovraTensorDescriptor_t keep(ovraTensorDescriptor_t d) {
    descs_.push_back(d);
    return d;
  }
  void* keep(void* p) {
    buffers_.push_back(p);
    return p;
  }
  ovraRoialignDescriptor_t align_desc_ = nullptr;
  ovraRoipoolDescriptor_t pool_desc_ = nullptr;
  // in_ and rois_ hold one entry per level or roi tensor and are passed to run as arrays; descs_
  // and buffers_ list everything to release, so each input appears in both.
  std::vector<ovraTensorDescriptor_t> in_desc_, rois_desc_, descs_;
  std::vector<void*> in_, rois_, buffers_;
  ovraTensorDescriptor_t out_desc_ = nullptr;
  void* out_ = nullptr;
  size_t pool_workspace_size_ = 0;
};

// Indexed by the benchmark argument, so its order must match the cases of Problem's constructor.
const char* const kNames[] = {"roialign_plain", "roialign_fpn", "roialign_multi_level_half", "roipool_max",
                              "roipool_position_sensitive"};

void BM_RoiHostDry(benchmark::State& state) {
  // Resetting on both sides keeps dry mode and the log setting from reaching other benchmarks.
  emu::reset();
  emu::setDryMode(true);
  emu::setLaunchLogCapacity(0);
  {
    // The scope destroys the Problem before the final reset.
    Problem p(static_cast<int>(state.range(0)));
    state.SetLabel(kNames[state.range(0)]);
    // Only the extra call after the loop has its status checked.
    for (auto _ : state) benchmark::DoNotOptimize(p.run());
    if (p.run() != OVRA_STATUS_SUCCESS) state.SkipWithError("call failed");
  }
  emu::reset();
}
BENCHMARK(BM_RoiHostDry)->DenseRange(0, 4)->ArgName("call");

// The emulated kernel, one call and a queue wait per iteration: rois per
// wall-clock second, and per second of CPU time summed over its threads.
void BM_RoiKernel(benchmark::State& state) {
  emu::reset();
  {
    Problem p(static_cast<int>(state.range(0)));
    state.SetLabel(kNames[state.range(0)]);
    // p.rois is the per-call count, e.g. 512 for the plain align case.
    measureKernel(state, p.queue, [&] { return p.run(); }, static_cast<double>(p.rois), "rois/s");
  }
  emu::reset();
}
// Arguments 0 to 4, one per entry of kNames.
BENCHMARK(BM_RoiKernel)->DenseRange(0, 4)->ArgName("call")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
