#ifndef OVRA_EXTRA_KERNELS_ROIALIGN_ROI_DEVICE_COMMON_H_
#define OVRA_EXTRA_KERNELS_ROIALIGN_ROI_DEVICE_COMMON_H_
// Device code shared by the RoI kernels (RoI align, RoI max pooling and
// position-sensitive RoI pooling): reading one RoI row, the RoI-align block
// of one box, extents of device buffers, and the per-roi thread loop. What
// they compute: docs/kernels.md (RoI pooling). Device code only.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "core/device_code.h"
#include "core/device/number_formats.h"
#include "ovra.h"
#include "ovra_extra/roi_pooling.h"

namespace roi_device {

using ovra_extra::device::loadAs;
using ovra_extra::device::storeFrom;

using ovra_extra::device::kKernelFailed;
using ovra_extra::device::kKernelOk;
using ovra_extra::device::kKernelRefused;

// [p, p + elements) of T lies inside one live device block; an empty extent
// holds nothing to check.
template <typename T>
bool extentOk(const void* p, int64_t elements) {
  return elements >= 0 && ovra_extra::device::bytesOk(p, static_cast<uint64_t>(elements) * sizeof(T));
}

// Where each rois tensor's rois start among all rois of a launch.
class RoiIndex {
 public:
  // False for a negative count.
  bool build(const int32_t* counts, int tensors) {
    first_.assign(static_cast<size_t>(tensors) + 1, 0);
    for (int b = 0; b < tensors; ++b) {
      if (counts[b] < 0) return false;
      first_[static_cast<size_t>(b) + 1] = first_[static_cast<size_t>(b)] + counts[b];
    }
    return true;
  }
  int64_t total() const { return first_.back(); }
  // The tensor that holds roi r of the launch, and r's row in it.
  int64_t tensorOf(int64_t r) const { return std::upper_bound(first_.begin(), first_.end(), r) - first_.begin() - 1; }
  int64_t rowOf(int64_t r, int64_t tensor) const { return r - first_[static_cast<size_t>(tensor)]; }

 private:
  std::vector<int64_t> first_;
};

// One RoI as the kernels use it: corners in image pixels and the batch index
// the row names (-1 when it names none or the row carries none).
struct Box {
  double x1, y1, x2, y2;
  int64_t batch;
  bool finite;  // every corner is a finite number
};

// The rois of one tensor: n rois of `width` values, one roi per row ([n,
// width]) or per column ([width, n]).
template <typename T>
struct RoiRows {
  const T* data;
  int64_t n;
  int width;
  bool per_row;

  double value(int64_t j, int k) const {
    return static_cast<double>(loadAs(data, per_row ? j * width + k : static_cast<int64_t>(k) * n + j));
  }
};

// Truncation toward zero of a batch-index value; -1 for NaN or values far
// outside any batch.
inline int64_t batchIndexOf(double v) {
  if (!(v > -1.0 && v < 2147483648.0)) return -1;
  return static_cast<int64_t>(v);
}

// Roi j of the rows, read by its layout type; false (and a box that is not
// finite) for a type the kernels do not know.
template <typename T>
bool readBox(const RoiRows<T>& rows, int64_t j, ovraRoiLayoutType_t type, Box* box) {
  *box = {0, 0, 0, 0, -1, false};
  double c[4];
  int64_t batch = -1;
  switch (type) {
    case OVRA_ROI_CORNER_BATCHID:
      for (int k = 0; k < 4; ++k) c[k] = rows.value(j, k);
      batch = batchIndexOf(rows.value(j, 4));
      break;
    case OVRA_ROI_BATCHID_CORNER:
      batch = batchIndexOf(rows.value(j, 0));
      for (int k = 0; k < 4; ++k) c[k] = rows.value(j, k + 1);
      break;
    case OVRA_ROI_CORNER_SCORE:
      for (int k = 0; k < 4; ++k) c[k] = rows.value(j, k);
      break;
    case OVRA_ROI_SCORE_CORNER:
      for (int k = 0; k < 4; ++k) c[k] = rows.value(j, k + 1);
      break;
    case OVRA_ROI_CENTER: {
      const double cx = rows.value(j, 0), cy = rows.value(j, 1), w = rows.value(j, 2), h = rows.value(j, 3);
      c[0] = cx - w / 2;
      c[1] = cy - h / 2;
      c[2] = cx + w / 2;
      c[3] = cy + h / 2;
      break;
    }
    default:
      return false;
  }
  *box = {c[0], c[1], c[2], c[3], batch, std::isfinite(c[0]) && std::isfinite(c[1]) && std::isfinite(c[2]) &&
                                             std::isfinite(c[3])};
  return true;
}

// An NHWC map of one image: H rows of W pixels of C channels.
template <typename T>
struct Map {
  const T* data;
  int64_t H, W, C;
};

// Pooled block sizes and the RoI-align parameters of one call.
struct AlignParams {
  int64_t PH, PW, C;
  int sampling_ratio;
  bool aligned;
};

// Samples per bin side beyond this count are not taken (a bin that long
// lies far outside any map the operators admit).
constexpr double kMaxSamplesPerSide = 8192;

// Bilinear taps of one coordinate: two rows (or columns) and their weights;
// inside false for a sample in the padding.
struct Tap {
  int64_t lo, hi;
  double w_lo, w_hi;
  bool inside;
};

inline Tap bilinearTap(double y, int64_t H) {
  Tap t{0, 0, 0, 0, false};
  if (y < -1.0 || y > static_cast<double>(H)) return t;
  y = std::max(y, 0.0);
  int64_t lo = static_cast<int64_t>(std::floor(y));
  int64_t hi;
  if (lo >= H - 1) {
    lo = hi = H - 1;
    y = static_cast<double>(lo);
  } else {
    hi = lo + 1;
  }
  const double l = y - static_cast<double>(lo);
  t = {lo, hi, 1.0 - l, l, true};
  return t;
}

// Sample count of a bin side: the ratio when positive, else the adaptive
// ceil(extent / bins); 0 when the extent leaves no sample.
inline int64_t samplesPerSide(int sampling_ratio, double extent, int64_t bins) {
  if (sampling_ratio > 0) return sampling_ratio;
  const double n = std::ceil(extent / static_cast<double>(bins));
  if (!(n > 0)) return 0;
  return static_cast<int64_t>(std::min(n, kMaxSamplesPerSide));
}

// The RoI-align block of one box scaled by s onto map m, written to out (PH
// * PW * C elements). acc holds C floats, taps room for the samples of one
// bin side per axis.
template <typename T>
void alignBlock(const Map<T>& m, const Box& box, double s, const AlignParams& p, float* acc,
                std::vector<Tap>& ytaps, std::vector<Tap>& xtaps, T* out) {
  const int64_t C = p.C;
  const double o = p.aligned ? 0.5 : 0.0;
  const double sx = box.x1 * s - o, sy = box.y1 * s - o;
  const double ex = box.x2 * s - o, ey = box.y2 * s - o;
  double rw = ex - sx, rh = ey - sy;
  if (!p.aligned) {
    rw = std::max(rw, 1.0);
    rh = std::max(rh, 1.0);
  }
  const double bw = rw / static_cast<double>(p.PW), bh = rh / static_cast<double>(p.PH);
  const int64_t gh = samplesPerSide(p.sampling_ratio, rh, p.PH);
  const int64_t gw = samplesPerSide(p.sampling_ratio, rw, p.PW);
  ytaps.resize(static_cast<size_t>(gh));
  xtaps.resize(static_cast<size_t>(gw));
  for (int64_t ph = 0; ph < p.PH; ++ph) {
    for (int64_t iy = 0; iy < gh; ++iy) {
      const double y = sy + static_cast<double>(ph) * bh + (static_cast<double>(iy) + 0.5) * bh / static_cast<double>(gh);
      ytaps[static_cast<size_t>(iy)] = bilinearTap(y, m.H);
    }
    for (int64_t pw = 0; pw < p.PW; ++pw) {
      for (int64_t ix = 0; ix < gw; ++ix) {
        const double x =
            sx + static_cast<double>(pw) * bw + (static_cast<double>(ix) + 0.5) * bw / static_cast<double>(gw);
        xtaps[static_cast<size_t>(ix)] = bilinearTap(x, m.W);
      }
      std::fill(acc, acc + C, 0.0f);
      int64_t count = 0;
      for (const Tap& ty : ytaps) {
        if (!ty.inside) continue;
        for (const Tap& tx : xtaps) {
          if (!tx.inside) continue;
          ++count;
          const int64_t rows[2] = {ty.lo, ty.hi}, cols[2] = {tx.lo, tx.hi};
          const double wy[2] = {ty.w_lo, ty.w_hi}, wx[2] = {tx.w_lo, tx.w_hi};
          for (int a = 0; a < 2; ++a) {
            for (int b = 0; b < 2; ++b) {
              const float w = static_cast<float>(wy[a] * wx[b]);
              const T* v = m.data + (rows[a] * m.W + cols[b]) * C;
              for (int64_t c = 0; c < C; ++c) acc[c] += w * loadAs(v, c);
            }
          }
        }
      }
      T* cell = out + (ph * p.PW + pw) * C;
      const float inv = count > 0 ? static_cast<float>(1.0 / static_cast<double>(count)) : 0.0f;
      for (int64_t c = 0; c < C; ++c) storeFrom(cell, c, acc[c] * inv);
    }
  }
}

// An all-zero block of n elements.
template <typename T>
void zeroBlock(T* out, int64_t n) {
  for (int64_t i = 0; i < n; ++i) storeFrom(out, i, 0.0f);
}

// Runs fn(roi, acc, ytaps, xtaps) for rois [0, n) on host threads, each with
// its own C-float buffer and tap lists; a failed allocation is kKernelFailed.
template <typename Fn>
int forRois(int64_t n, int64_t work_per_roi, int64_t C, Fn&& fn) {
  const int64_t grain = std::max<int64_t>(1, (int64_t{1} << 16) / std::max<int64_t>(work_per_roi, 1));
  const bool done = ovra_extra::device::tryParallelFor(n, grain, [&](int64_t begin, int64_t end) {
    std::vector<float> acc(static_cast<size_t>(std::max<int64_t>(C, 1)));
    std::vector<Tap> ytaps, xtaps;
    for (int64_t r = begin; r < end; ++r) fn(r, acc.data(), ytaps, xtaps);
  });
  return done ? kKernelOk : kKernelFailed;
}

}  // namespace roi_device

#endif  // OVRA_EXTRA_KERNELS_ROIALIGN_ROI_DEVICE_COMMON_H_
