// Device code of QDXKernelRoipool (RoI max pooling of one group of up to 128
// batches), its host launch stub and the unit's device image. What it
// computes: docs/kernels.md.
#pragma GCC optimize("tree-vectorize", "vect-cost-model=dynamic", "no-trapping-math")

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "core/device_code.h"
#include "kernels/roialign/roi_device_common.h"
#include "kernels/roipool/roipool_kernels.h"

namespace {

using namespace roi_device;

// A bin's rows (or columns) [begin, end) within [0, extent).
struct Span {
  int64_t begin, end;
};
// Example with bin_size 2.5, start 3 and extent 10: bin 0 gives [floor(0) + 3, ceil(2.5) + 3) =
// [3, 6) and bin 1 gives [5, 8), so neighbouring bins can share an edge row. Bin 3 gives [10, 13),
// which the clamp turns into the empty span [10, 10).
Span binSpan(int64_t bin, double bin_size, double start, int64_t extent) {
  const double lo = std::floor(static_cast<double>(bin) * bin_size) + start;
  const double hi = std::ceil(static_cast<double>(bin + 1) * bin_size) + start;
  const double top = static_cast<double>(extent);
  // Clamping both ends to [0, extent] keeps a span on the map; a span lying wholly off the map
  // ends with end <= begin.
  return {static_cast<int64_t>(std::min(std::max(lo, 0.0), top)), static_cast<int64_t>(std::min(std::max(hi, 0.0), top))};
}

// The max-pooled block of one box on map m.
template <typename T>
void maxBlock(const Map<T>& m, const Box& box, double s, int64_t PH, int64_t PW, float* best, T* out) {
  // The corners are scaled to map cells and rounded half away from zero. Example: x1 = 10, x2 = 29
  // and s = 0.25 give sx = round(2.5) = 3 and ex = round(7.25) = 7, so rw = 5 and, with PW = 2, bw
  // = 2.5.
  const double sx = std::round(box.x1 * s), sy = std::round(box.y1 * s);
  const double ex = std::round(box.x2 * s), ey = std::round(box.y2 * s);
  // The box size is inclusive and at least 1, so a reversed or one-point box still spreads over
  // the bins instead of giving zero or negative bin sizes.
  const double rw = std::max(ex - sx + 1, 1.0), rh = std::max(ey - sy + 1, 1.0);
  const double bw = rw / static_cast<double>(PW), bh = rh / static_cast<double>(PH);
  const int64_t C = m.C;
  for (int64_t ph = 0; ph < PH; ++ph) {
    const Span ys = binSpan(ph, bh, sy, m.H);
    for (int64_t pw = 0; pw < PW; ++pw) {
      const Span xs = binSpan(pw, bw, sx, m.W);
      T* cell = out + (ph * PW + pw) * C;
      // A bin clipped entirely off the map writes zeros rather than leaving -infinity in the
      // output.
      if (ys.end <= ys.begin || xs.end <= xs.begin) {
        zeroBlock(cell, C);
        continue;
      }
      // best is scratch space of C floats for each roi, reset for every bin before the maximum is
      // taken.
      std::fill(best, best + C, -std::numeric_limits<float>::infinity());
      for (int64_t y = ys.begin; y < ys.end; ++y) {
        for (int64_t x = xs.begin; x < xs.end; ++x) {
          // The map is channel-innermost, so v points at the C channels of cell (y, x).
          const T* v = m.data + (y * m.W + x) * C;
          for (int64_t c = 0; c < C; ++c) {
            const float a = loadAs(v, c);
            // a != a is true only for NaN, so a NaN replaces the running value; after that, a >
            // NaN is false for every later a.
            best[c] = (a > best[c] || a != a) ? a : best[c];  // NaN stays
          }
        }
      }
      for (int64_t c = 0; c < C; ++c) storeFrom(cell, c, best[c]);
    }
  }
}

// Output is [batch, rois_per_batch, PH, PW, C]: roi k of batch first + j lands at block (batch *
// rpb + k).
template <typename T>
int roipool(void* input, void* output, const InputPtrParam& param, int group, int channels, int height, int width,
            int pooled_height, int pooled_width, int rois_per_batch, int rois_offset, float spatial_scale,
            int batch_num, ovraRoiLayoutType_t rois_type, int rois_layout) {
  const int64_t first = int64_t{group} * ROIPOOL_BATCHES_PER_LAUNCH, rpb = rois_per_batch, C = channels;
  const int64_t block = int64_t{pooled_height} * pooled_width * C;
  // Empty work writes nothing and succeeds before any buffer is checked.
  if (batch_num == 0 || rpb == 0 || block == 0) return kKernelOk;
  const int64_t image = int64_t{height} * width * C;
  // Extents are counted from batch 0 up to the last batch of this group, because input and output
  // are the bases of whole tensors.
  if (!extentOk<T>(input, (first + batch_num) * image) || !extentOk<T>(output, (first + batch_num) * rpb * block))
    return kKernelRefused;
  for (int j = 0; j < batch_num; ++j) {
    // A batch holds at most rois-per-batch rois: more would overwrite the next batch's rows.
    if (param.rois_num[j] > static_cast<uint32_t>(rpb)) return kKernelRefused;
    // Each batch's rois tensor must hold rois_num * rois_offset elements.
    if (!extentOk<T>(param.rois[j], int64_t{param.rois_num[j]} * rois_offset)) return kKernelRefused;
  }
  const T* in = static_cast<const T*>(input);
  T* out = static_cast<T*>(output);
  // Work item r maps to slot j = r / rpb and roi k = r % rpb (rpb 4, r 9: j 2, k 1). Rows past
  // rois_num[j] are left unwritten.
  return forRois(int64_t{batch_num} * rpb, block, C, [&](int64_t r, float* best, std::vector<Tap>&, std::vector<Tap>&) {
    const int64_t j = r / rpb, k = r % rpb;
    if (k >= param.rois_num[j]) return;
    const int64_t batch = first + j;
    T* dst = out + (batch * rpb + k) * block;
    // The last field is true for layout 0, the [n, rois_offset] row order.
    const RoiRows<T> rows{static_cast<const T*>(param.rois[j]), param.rois_num[j], rois_offset, rois_layout == 0};
    Box box;
    readBox(rows, k, rois_type, &box);
    // A box whose coordinates are not finite gets an all-zero block.
    if (!box.finite) return zeroBlock(dst, block);
    const Map<T> map{in + batch * image, height, width, C};
    maxBlock(map, box, static_cast<double>(spatial_scale), pooled_height, pooled_width, best, dst);
  });
}

// All scalar arguments are validated before dispatching on dtype; only float and half have
// instantiations, and any other dtype is refused.
int roipoolDevice OVRA_ROIPOOL_PARAMS {
  if (group < 0 || batch_num < 0 || batch_num > ROIPOOL_BATCHES_PER_LAUNCH) return kKernelRefused;
  if (channels < 0 || height < 0 || width < 0 || pooled_height < 0 || pooled_width < 0 || rois_per_batch < 0)
    return kKernelRefused;
  if (rois_offset < 5 || (rois_layout != 0 && rois_layout != 1)) return kKernelRefused;
  if (rois_type != OVRA_ROI_CORNER_BATCHID && rois_type != OVRA_ROI_BATCHID_CORNER) return kKernelRefused;
  if (dtype == OVRA_DTYPE_FLOAT)
    return roipool<float>(input, output, param, group, channels, height, width, pooled_height, pooled_width,
                          rois_per_batch, rois_offset, spatial_scale, batch_num, rois_type, rois_layout);
  if (dtype == OVRA_DTYPE_HALF)
    return roipool<half>(input, output, param, group, channels, height, width, pooled_height, pooled_width,
                         rois_per_batch, rois_offset, spatial_scale, batch_num, rois_type, rois_layout);
  return kKernelRefused;
}

}  // namespace

OVRA_KERNEL_STUB(QDXKernelRoipool, OVRA_ROIPOOL_PARAMS, OVRA_ROIPOOL_ARGS)

#define ROIPOOL_KERNELS(K)                                                                                      \
  K("_Z16QDXKernelRoipoolPvS_13InputPtrParamiiiiiiiifi19ovraRoiLayoutType_t14ovraDataType_ti", QDXKernelRoipool, \
    roipoolDevice)
OVRA_DEVICE_IMAGE(ROIPOOL_KERNELS)
