/*
 * Computes position-sensitive RoI pooling for both kernels. psRoipoolDevice checks the shapes, the
 * row layout and the type, then runs psRoipool for float or half. psRoipool checks the input, rois
 * and output extents and walks every roi through forRois. It reads each box and zeroes the block
 * of a box that is non-finite or out of batch range. psBlock splits the scaled box into G x G bins
 * and writes each bin's mean over output_dim channels, using the single accumulator acc of
 * output_dim floats that forRois provides.
 */
#ifndef OVRA_EXTRA_KERNELS_ROIPOOL_PS_ROIPOOL_DEVICE_COMMON_H_
#define OVRA_EXTRA_KERNELS_ROIPOOL_PS_ROIPOOL_DEVICE_COMMON_H_
// Position-sensitive RoI pooling on the emulated device, shared by the
// general and the arch-372 kernel (which give the same output). What it
// computes: docs/kernels.md. Device code only.
#include <algorithm>
#include <cmath>
#include <vector>

#include "kernels/roialign/roi_device_common.h"

namespace ps_roipool_device {

using namespace roi_device;

// The mean-pooled block of one box: G x G cells of output_dim channels.
template <typename T>
void psBlock(const Map<T>& m, const Box& box, double s, int64_t G, int64_t od, float* acc, T* out) {
  // Corners are rounded to whole pixels before scaling, and the end gets +1, so x1 = x2 still
  // spans one pixel. For example, x1 = x2 = 4 with s = 0.5 gives sx = 2 and ex = 2.5.
  const double sx = std::round(box.x1) * s, sy = std::round(box.y1) * s;
  const double ex = (std::round(box.x2) + 1) * s, ey = (std::round(box.y2) + 1) * s;
  // The 0.1 floor keeps bin sizes positive when the box is empty or inverted after scaling.
  const double rw = std::max(ex - sx, 0.1), rh = std::max(ey - sy, 0.1);
  const double bw = rw / static_cast<double>(G), bh = rh / static_cast<double>(G);
  // The clip bounds to [0, extent]; an index equal to the extent works as an exclusive end.
  const auto clip = [](double v, int64_t extent) {
    return static_cast<int64_t>(std::min(std::max(v, 0.0), static_cast<double>(extent)));
  };
  for (int64_t i = 0; i < G; ++i) {
    // Bin starts are floored and ends are ceiled, so neighbouring bins can share a row. With bh =
    // 1.5, sy = 1 and i = 1 the rows run from 2 to 4.
    const int64_t h0 = clip(std::floor(static_cast<double>(i) * bh + sy), m.H);
    const int64_t h1 = clip(std::ceil(static_cast<double>(i + 1) * bh + sy), m.H);
    for (int64_t j = 0; j < G; ++j) {
      const int64_t w0 = clip(std::floor(static_cast<double>(j) * bw + sx), m.W);
      const int64_t w1 = clip(std::ceil(static_cast<double>(j + 1) * bw + sx), m.W);
      T* cell = out + (i * G + j) * od;
      // A bin clipped to nothing is written as zeros instead of being divided by a zero count.
      if (h1 <= h0 || w1 <= w0) {
        zeroBlock(cell, od);
        continue;
      }
      std::fill(acc, acc + od, 0.0f);
      // Bin (i, j) reads channel c * G * G + i * G + j of each pixel. With G = 3 and bin (1, 2),
      // that gives channels 5, 14, 23 and so on.
      const int64_t first = i * G + j, stride = G * G;  // channel of (c, i, j): c * G * G + i * G + j
      for (int64_t y = h0; y < h1; ++y) {
        for (int64_t x = w0; x < w1; ++x) {
          const T* v = m.data + (y * m.W + x) * m.C + first;
          for (int64_t c = 0; c < od; ++c) acc[c] += loadAs(v, c * stride);
        }
      }
      // The mean divides by the bin's pixel count; the reciprocal is taken in double and applied
      // as float.
      const float inv = static_cast<float>(1.0 / static_cast<double>((h1 - h0) * (w1 - w0)));
      for (int64_t c = 0; c < od; ++c) storeFrom(cell, c, acc[c] * inv);
    }
  }
}

template <typename T>
int psRoipool(void* input, void* rois, void* output, int channels, int height, int width, int group_size,
              int rois_sum, int output_dim, int rois_offset, float spatial_scale, int batch,
              ovraRoiLayoutType_t rois_type, ovraTensorLayout_t rois_layout) {
  // The sizes are widened to 64 bits so that the G * G * od and H * W * C products cannot wrap.
  const int64_t G = group_size, od = output_dim, C = channels;
  const int64_t block = G * G * od;
  // No rois or an empty block returns success with nothing written, before any pointer is checked.
  if (rois_sum == 0 || block == 0) return kKernelOk;
  const int64_t image = int64_t{height} * width * C;
  if (!extentOk<T>(input, image * batch) || !extentOk<T>(rois, int64_t{rois_sum} * rois_offset) ||
      !extentOk<T>(output, int64_t{rois_sum} * block))
    return kKernelRefused;
  const T* in = static_cast<const T*>(input);
  T* out = static_cast<T*>(output);
  // Rois of an NCHW tensor are read one per row, with rois_offset values each.
  const RoiRows<T> rows{static_cast<const T*>(rois), rois_sum, rois_offset, rois_layout == OVRA_LAYOUT_NCHW};
  return forRois(rois_sum, block, od, [&](int64_t r, float* acc, std::vector<Tap>&, std::vector<Tap>&) {
    Box box;
    readBox(rows, r, rois_type, &box);
    T* dst = out + r * block;
    // A batch id outside [0, batch) zeroes the roi's block instead of reading beyond the input.
    if (!box.finite || box.batch < 0 || box.batch >= batch) return zeroBlock(dst, block);
    const Map<T> map{in + box.batch * image, height, width, C};
    psBlock(map, box, static_cast<double>(spatial_scale), G, od, acc, dst);
  });
}

// The checks and the element type of both kernels.
inline int psRoipoolDevice(void* input, void* rois, void* output, int channels, int height, int width,
                           int pooled_height, int pooled_width, int rois_sum, int output_dim, int group_size,
                           int rois_offset, float spatial_scale, int batch, ovraRoiLayoutType_t rois_type,
                           ovraTensorLayout_t rois_layout, ovraDataType_t dtype) {
  if (height < 0 || width < 0 || rois_sum < 0 || output_dim < 0 || group_size < 0 || batch < 0) return kKernelRefused;
  // The bins are always square, with group_size on each side.
  if (pooled_height != group_size || pooled_width != group_size) return kKernelRefused;
  // The product is taken in 64 bits so that a wrapped product cannot match a small channel count.
  if (int64_t{channels} != int64_t{group_size} * group_size * output_dim) return kKernelRefused;
  // A row must hold at least the five values readBox takes.
  if (rois_offset < 5 || (rois_layout != OVRA_LAYOUT_NHWC && rois_layout != OVRA_LAYOUT_NCHW)) return kKernelRefused;
  if (rois_type != OVRA_ROI_CORNER_BATCHID && rois_type != OVRA_ROI_BATCHID_CORNER) return kKernelRefused;
  if (dtype == OVRA_DTYPE_FLOAT)
    return psRoipool<float>(input, rois, output, channels, height, width, group_size, rois_sum, output_dim,
                            rois_offset, spatial_scale, batch, rois_type, rois_layout);
  if (dtype == OVRA_DTYPE_HALF)
    return psRoipool<half>(input, rois, output, channels, height, width, group_size, rois_sum, output_dim,
                           rois_offset, spatial_scale, batch, rois_type, rois_layout);
  return kKernelRefused;
}

}  // namespace ps_roipool_device

#endif  // OVRA_EXTRA_KERNELS_ROIPOOL_PS_ROIPOOL_DEVICE_COMMON_H_
