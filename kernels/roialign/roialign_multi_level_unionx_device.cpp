// Device code of QDXKernelRoialignMultiLevel<half> and <float> (RoI align
// over levels with caller-given strides), their host launch stubs and the
// unit's device image. What they compute, the finest-scale level mapper and
// the roi rescale: docs/kernels.md.
#pragma GCC optimize("tree-vectorize", "vect-cost-model=dynamic", "no-trapping-math")

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/device_code.h"
#include "kernels/roialign/roi_device_common.h"
#include "kernels/roialign/roialign_kernels.h"

namespace {

using namespace roi_device;

// The level the finest-scale mapper gives a box.
int levelOf(const Box& box, double finest_scale, int levels) {
  const double area = (box.x2 - box.x1) * (box.y2 - box.y1);
  if (!(area > 0)) return 0;
  const double l = std::floor(std::log2(std::sqrt(area) / finest_scale + 1e-6));
  return static_cast<int>(std::min(std::max(l, 0.0), static_cast<double>(levels - 1)));
}

// Width and height times factor about the centre; a factor of 0 leaves the box.
Box rescaled(const Box& box, double factor) {
  if (!(factor > 0)) return box;
  const double cx = (box.x1 + box.x2) / 2, cy = (box.y1 + box.y2) / 2;
  const double w = (box.x2 - box.x1) * factor, h = (box.y2 - box.y1) * factor;
  return {cx - w / 2, cy - h / 2, cx + w / 2, cy + h / 2, box.batch, box.finite};
}

template <typename T>
int multiLevelDevice OVRA_ROIALIGN_MULTI_LEVEL_PARAMS(T) {
  if (pool_mode != OVRA_POOLING_AVERAGE_COUNT_EXCLUDE_PADDING || rois_type != OVRA_ROI_BATCHID_CORNER)
    return kKernelRefused;
  if (compute_dtype != OVRA_DTYPE_HALF && compute_dtype != OVRA_DTYPE_FLOAT) return kKernelRefused;
  if (channels < 0 || pooled_height < 0 || pooled_width < 0 || finest_scale <= 0 || !(roi_scale_factor >= 0))
    return kKernelRefused;
  if (num_level < 1 || num_level > MAX_FEATMAP_LEVEL) return kKernelRefused;
  if (batch_size < 0 || batch_size > ROIALIGN_MAX_ROIS_TENSORS) return kKernelRefused;
  for (int l = 0; l < num_level; ++l) {
    if (ptrs.input_hw[l].height <= 0 || ptrs.input_hw[l].width <= 0) return kKernelRefused;
    if (!(ptrs.featmap_strides[l] > 0) || !std::isfinite(ptrs.featmap_strides[l])) return kKernelRefused;
  }
  RoiIndex index;
  if (!index.build(ptrs.rois_count, batch_size)) return kKernelRefused;
  const int64_t total = index.total();
  const AlignParams p{pooled_height, pooled_width, channels, sampling_ratio, aligned};
  const int64_t block = p.PH * p.PW * p.C;
  if (total == 0 || block == 0) return kKernelOk;
  for (int b = 0; b < batch_size; ++b)
    if (!extentOk<T>(ptrs.rois_ptr[b], int64_t{ptrs.rois_count[b]} * 5)) return kKernelRefused;
  if (!extentOk<T>(output, total * block)) return kKernelRefused;

  // The kernel does not know how many images a level holds: an image is read
  // only when it lies inside the level's device block.
  return forRois(total, block * 4, p.C, [&](int64_t r, float* acc, std::vector<Tap>& yt, std::vector<Tap>& xt) {
    const int64_t b = index.tensorOf(r);
    const RoiRows<T> rows{static_cast<const T*>(ptrs.rois_ptr[b]), ptrs.rois_count[b], 5, true};
    Box box;
    readBox(rows, index.rowOf(r, b), OVRA_ROI_BATCHID_CORNER, &box);
    T* dst = output + r * block;
    if (!box.finite || box.batch < 0) return zeroBlock(dst, block);
    const int l = levelOf(box, static_cast<double>(finest_scale), num_level);
    const RoialignLevelHw hw = ptrs.input_hw[l];
    const int64_t image = int64_t{hw.height} * hw.width * channels;
    const T* data = static_cast<const T*>(ptrs.input_ptr[l]);
    // From the level's start through image `batch` in one block: the image
    // belongs to this level's buffer, not to whatever block follows it.
    if (data == nullptr || !extentOk<T>(data, (box.batch + 1) * image)) return zeroBlock(dst, block);
    const Map<T> map{data + box.batch * image, hw.height, hw.width, channels};
    alignBlock(map, rescaled(box, static_cast<double>(roi_scale_factor)),
               1.0 / static_cast<double>(ptrs.featmap_strides[l]), p, acc, yt, xt, dst);
  });
}

}  // namespace

template <typename T>
OVRA_KERNEL_STUB_TEMPLATE(QDXKernelRoialignMultiLevel, (T), OVRA_ROIALIGN_MULTI_LEVEL_PARAMS(T),
                          OVRA_ROIALIGN_MULTI_LEVEL_ARGS)

#define ROIALIGN_MULTI_LEVEL_KERNEL(K, T, CODE)                                                               \
  K("_Z27QDXKernelRoialignMultiLevelI" CODE "EvPT_27RoialignMultiLevelInputPtrsiiiiiiibf17ovraPoolingMode_t"    \
    "19ovraRoiLayoutType_t14ovraDataType_t",                                                                   \
    (QDXKernelRoialignMultiLevel<T>), (multiLevelDevice<T>))
#define ROIALIGN_MULTI_LEVEL_KERNELS(K) \
  ROIALIGN_MULTI_LEVEL_KERNEL(K, half, "Dh") ROIALIGN_MULTI_LEVEL_KERNEL(K, float, "f")
OVRA_DEVICE_IMAGE(ROIALIGN_MULTI_LEVEL_KERNELS)
