// Device code of QDXKernelRoialignFpn (RoI align over the feature pyramid of
// one image), its host launch stub and the unit's device image. What it
// computes, the level scales and the level mapper: docs/kernels.md.
#pragma GCC optimize("tree-vectorize", "vect-cost-model=dynamic", "no-trapping-math")

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/device_code.h"
#include "kernels/roialign/roi_device_common.h"
#include "kernels/roialign/roialign_kernels.h"

namespace {

using namespace roi_device;

// The pyramid: each level's scale inferred from its size, and the mapper's
// parameters.
struct Pyramid {
  // Count of pyramid levels; levelOf never returns an index above levels - 1.
  int levels;
  // Entry l is the power of two nearest to the level's larger side divided by img_size, rounded in
  // log2. For example, a 200x152 level with img_size 800 gives a ratio of 0.25 and a scale of
  // 0.25.
  double scale[MAX_FEATMAP_LEVEL];
  // The mapper level that matches level 0, taken as -log2(scale[0]). A scale of 0.25 gives 2, so
  // mapper level 3 becomes index 1.
  double k_min;
  double canonical_scale, canonical_level;

  // The level the FPN level mapper gives a box.
  int levelOf(const Box& box) const {
    const double area = (box.x2 - box.x1) * (box.y2 - box.y1);
    // Written as !(area > 0) so that a zero, negative or NaN area all go to level 0.
    if (!(area > 0)) return 0;
    // Example: a 112x112 box with canonical_scale 224 and canonical_level 4 gives floor(4 +
    // log2(0.5) + 1e-6) = 3. The 1e-6 keeps an exact power of two from dropping a level through
    // log2 rounding.
    const double k = std::floor(canonical_level + std::log2(std::sqrt(area) / canonical_scale) + 1e-6);
    // Shifts by k_min and clamps to [0, levels - 1], so small boxes use level 0 and large boxes
    // use the last level.
    return static_cast<int>(std::min(std::max(k - k_min, 0.0), static_cast<double>(levels - 1)));
  }
};

template <typename T>
int fpnRoialign(const RoialignMultiScaleInputPtrs& ptrs, int channels, int pooled_height, int pooled_width,
                int sampling_ratio, int batch_size, int canonical_scale, int canonical_level, int num_level,
                int img_size, void* output) {
  Pyramid pyr{num_level, {}, 0.0, static_cast<double>(canonical_scale), static_cast<double>(canonical_level)};
  for (int l = 0; l < num_level; ++l) {
    const RoialignLevelHw hw = ptrs.input_hw[l];
    // A non-positive side is refused here, before log2 of a zero ratio could yield -inf.
    if (hw.height <= 0 || hw.width <= 0) return kKernelRefused;
    const double ratio = static_cast<double>(std::max(hw.height, hw.width)) / static_cast<double>(img_size);
    pyr.scale[l] = std::exp2(std::round(std::log2(ratio)));
  }
  pyr.k_min = -std::log2(pyr.scale[0]);

  RoiIndex index;
  // Refused when build fails; otherwise the index maps each flat RoI number to its tensor and row.
  if (!index.build(ptrs.rois_count, batch_size)) return kKernelRefused;
  const int64_t total = index.total();
  const AlignParams p{pooled_height, pooled_width, channels, sampling_ratio, false};
  const int64_t block = p.PH * p.PW * p.C;
  // Returns before any extent checks, so inputs with no RoIs or an empty block are not checked.
  if (total == 0 || block == 0) return kKernelOk;
  for (int l = 0; l < num_level; ++l) {
    // Widened to 64 bits before multiplying, so height*width*channels cannot overflow int.
    const int64_t level = int64_t{ptrs.input_hw[l].height} * ptrs.input_hw[l].width * channels;
    if (!extentOk<T>(ptrs.input_ptr[l], level)) return kKernelRefused;
  }
  for (int b = 0; b < batch_size; ++b)
    if (!extentOk<T>(ptrs.rois_ptr[b], int64_t{ptrs.rois_count[b]} * 4)) return kKernelRefused;
  // The output holds one block of PH*PW*C values for each of the total RoIs, in flat order.
  if (!extentOk<T>(output, total * block)) return kKernelRefused;

  T* out = static_cast<T*>(output);
  return forRois(total, block * 4, p.C, [&](int64_t r, float* acc, std::vector<Tap>& yt, std::vector<Tap>& xt) {
    const int64_t b = index.tensorOf(r);
    // Each RoI is a row of 4 values.
    const RoiRows<T> rows{static_cast<const T*>(ptrs.rois_ptr[b]), ptrs.rois_count[b], 4, true};
    Box box;
    readBox(rows, index.rowOf(r, b), OVRA_ROI_CENTER, &box);
    // A box with any non-finite coordinate yields an all-zero block instead of sampling.
    if (!box.finite) return zeroBlock(out + r * block, block);
    const int l = pyr.levelOf(box);
    const Map<T> map{static_cast<const T*>(ptrs.input_ptr[l]), ptrs.input_hw[l].height, ptrs.input_hw[l].width,
                     channels};
    // Samples only the chosen level, with box coordinates scaled by that level's scale.
    alignBlock(map, box, pyr.scale[l], p, acc, yt, xt, out + r * block);
  });
}

// Only average pooling that excludes padding, the centre RoI layout and float or half data are
// accepted; anything else is refused.
int roialignFpnDevice OVRA_ROIALIGN_FPN_PARAMS {
  if (pool_mode != OVRA_POOLING_AVERAGE_COUNT_EXCLUDE_PADDING || rois_type != OVRA_ROI_CENTER) return kKernelRefused;
  if (channels < 0 || pooled_height < 0 || pooled_width < 0 || img_size <= 0 || canonical_scale <= 0)
    return kKernelRefused;
  if (num_level < 1 || num_level > MAX_FEATMAP_LEVEL) return kKernelRefused;
  if (batch_size < 0 || batch_size > ROIALIGN_MAX_ROIS_TENSORS) return kKernelRefused;
  if (dtype == OVRA_DTYPE_FLOAT)
    return fpnRoialign<float>(ptrs, channels, pooled_height, pooled_width, sampling_ratio, batch_size,
                              canonical_scale, canonical_level, num_level, img_size, output);
  if (dtype == OVRA_DTYPE_HALF)
    return fpnRoialign<half>(ptrs, channels, pooled_height, pooled_width, sampling_ratio, batch_size,
                             canonical_scale, canonical_level, num_level, img_size, output);
  return kKernelRefused;
}

}  // namespace

// The device image binds this mangled kernel name to roialignFpnDevice.
OVRA_KERNEL_STUB(QDXKernelRoialignFpn, OVRA_ROIALIGN_FPN_PARAMS, OVRA_ROIALIGN_FPN_ARGS)

#define ROIALIGN_FPN_KERNELS(K)                                                                                 \
  K("_Z20QDXKernelRoialignFpn27RoialignMultiScaleInputPtrsiiiiiiiii17ovraPoolingMode_t19ovraRoiLayoutType_t"      \
    "14ovraDataType_tPv",                                                                                         \
    QDXKernelRoialignFpn, roialignFpnDevice)
OVRA_DEVICE_IMAGE(ROIALIGN_FPN_KERNELS)
