// Device code of QDXKernelRoialign (RoI align, plain mode), its host launch
// stub and the unit's device image. What it computes: docs/kernels.md.
#pragma GCC optimize("tree-vectorize", "vect-cost-model=dynamic", "no-trapping-math")

#include <algorithm>
#include <vector>

#include "core/device_code.h"
#include "kernels/roialign/roi_device_common.h"
#include "kernels/roialign/roialign_kernels.h"

namespace {

using namespace roi_device;

// Runs plain-mode RoI align for one element type T. It builds the roi index over the per-image
// rois counts and checks the feature map, output and every rois tensor against their device
// extents before any write. Each roi r then reads its box from tensor b = index.tensorOf(r) and
// samples image b of the input. The image is chosen by the tensor the roi sits in, because the two
// accepted row types carry scores, not a batch id.
template <typename T>
int plainRoialign(const RoialignInputPtrs& ptrs, float spatial_scale, int channels, int height, int width,
                  int pooled_height, int pooled_width, int sampling_ratio, int batch_size, int roi_per_row,
                  ovraRoiLayoutType_t rois_type, void* output) {
  // Only the two score-carrying row types are read here; the batch-id types are refused.
  if (rois_type != OVRA_ROI_CORNER_SCORE && rois_type != OVRA_ROI_SCORE_CORNER) return kKernelRefused;
  if (roi_per_row != 0 && roi_per_row != 1) return kKernelRefused;
  RoiIndex index;
  // A failed index build refuses the launch before any extent is checked.
  if (!index.build(ptrs.rois_count, batch_size)) return kKernelRefused;
  const int64_t total = index.total();
  const AlignParams p{pooled_height, pooled_width, channels, sampling_ratio, false};
  const int64_t block = p.PH * p.PW * p.C;
  // Nothing is written when there are no rois or the pooled block is empty, and the call still
  // succeeds.
  if (total == 0 || block == 0) return kKernelOk;
  // The image size is computed in 64 bits, so H * W * C above 2^31 does not wrap before the extent
  // check.
  const int64_t image = int64_t{height} * width * channels;
  // The input must span batch_size whole images and the output one block per roi, counted over all
  // tensors.
  if (!extentOk<T>(ptrs.input_ptr, image * batch_size) || !extentOk<T>(output, total * block)) return kKernelRefused;
  for (int b = 0; b < batch_size; ++b)
    if (!extentOk<T>(ptrs.rois_ptr[b], int64_t{ptrs.rois_count[b]} * 5)) return kKernelRefused;

  const T* input = static_cast<const T*>(ptrs.input_ptr);
  T* out = static_cast<T*>(output);
  return forRois(total, block * 4, p.C, [&](int64_t r, float* acc, std::vector<Tap>& yt, std::vector<Tap>& xt) {
    const int64_t b = index.tensorOf(r);
    // Rows are read one roi per row only for roi_per_row 1. Otherwise the tensor is read by
    // columns, as in the header's [5, n] case.
    const RoiRows<T> rows{static_cast<const T*>(ptrs.rois_ptr[b]), ptrs.rois_count[b], 5, roi_per_row == 1};
    Box box;
    readBox(rows, index.rowOf(r, b), rois_type, &box);
    // A box with a non-finite coordinate gets a zeroed block, so every roi's slot is written.
    if (!box.finite) return zeroBlock(out + r * block, block);
    const Map<T> map{input + b * image, height, width, channels};
    alignBlock(map, box, static_cast<double>(spatial_scale), p, acc, yt, xt, out + r * block);
  });
}

// Checks the pool mode and the non-negative sizes, then runs the float or half instantiation. Any
// other dtype is refused. The batch bound keeps the loop over rois_ptr within the record's arrays.
int roialignDevice OVRA_ROIALIGN_PARAMS {
  if (pool_mode != OVRA_POOLING_AVERAGE_COUNT_EXCLUDE_PADDING) return kKernelRefused;
  if (channels < 0 || height < 0 || width < 0 || pooled_height < 0 || pooled_width < 0) return kKernelRefused;
  if (batch_size < 0 || batch_size > ROIALIGN_MAX_ROIS_TENSORS) return kKernelRefused;
  if (dtype == OVRA_DTYPE_FLOAT)
    return plainRoialign<float>(ptrs, spatial_scale, channels, height, width, pooled_height, pooled_width,
                                sampling_ratio, batch_size, roi_per_row, rois_type, output);
  if (dtype == OVRA_DTYPE_HALF)
    return plainRoialign<half>(ptrs, spatial_scale, channels, height, width, pooled_height, pooled_width,
                               sampling_ratio, batch_size, roi_per_row, rois_type, output);
  return kKernelRefused;
}

}  // namespace

OVRA_KERNEL_STUB(QDXKernelRoialign, OVRA_ROIALIGN_PARAMS, OVRA_ROIALIGN_ARGS)

#define ROIALIGN_KERNELS(K)                                                                                        \
  K("_Z17QDXKernelRoialign17RoialignInputPtrsfiiiiiiii17ovraPoolingMode_t19ovraRoiLayoutType_t14ovraDataType_tPv", \
    QDXKernelRoialign, roialignDevice)
OVRA_DEVICE_IMAGE(ROIALIGN_KERNELS)
