#ifndef OVRA_EXTRA_KERNELS_DETECTION_OUTPUT_DETECTION_DEVICE_H_
#define OVRA_EXTRA_KERNELS_DETECTION_OUTPUT_DETECTION_DEVICE_H_
// Device pieces every detection-output kernel shares, on top of the boxes,
// ranking and greedy NMS of core/device/boxes.h: element
// conversion, the activations of the grid decoders, the per-class
// suppression variants (IoU, DIoU, adaptive threshold), the ranking of
// detections across classes and the output rows. What they compute:
// docs/kernels.md, "Detection output". Device code only.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <cstddef>
#include <initializer_list>
#include <vector>

#include "core/device_code.h"
#include "core/device/boxes.h"
#include "core/device/extent_product.h"

namespace detection_device {

namespace dev = ovra_extra::device;
namespace bx = ovra_extra::device::boxes;
using dev::kKernelFailed;
using dev::kKernelOk;
using dev::kKernelRefused;
using ovra_extra::device::extentOk;

// ---- elements -------------------------------------------------------------------------

template <typename T>
inline float load(const T* p, int64_t i) {
  return dev::toFloat(p[i]);
}
// The value v takes when stored as T (identity for float).
template <typename T>
inline float asStored(float v) {
  return dev::toFloat(dev::fromFloat<T>(v));
}
template <typename T>
inline bx::Box asStored(const bx::Box& b) {
  return {asStored<T>(b.x1), asStored<T>(b.y1), asStored<T>(b.x2), asStored<T>(b.y2)};
}

inline float sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }
// exp with the shared decoder's clamp (log(1000 / 16)) on its argument.
inline float clampedExp(float x) { return std::exp(std::min(x, bx::kDeltaClamp)); }

// A box from its centre and size.
inline bx::Box centred(float cx, float cy, float w, float h) {
  return {cx - 0.5f * w, cy - 0.5f * h, cx + 0.5f * w, cy + 0.5f * h};
}

// ---- detections, suppression, ranking --------------------------------------------------

// One detection: its box, score and class (src: where it came from, for
// kernels that write more of it; not part of its order).
struct Det {
  bx::Box box;
  float score;
  int cls;
  int64_t src = -1;
};

// A float as an integer of the same order; every NaN above every number.
inline int64_t orderKey(float v) {
  if (std::isnan(v)) return INT64_MAX;
  int32_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  // Negative floats count down from the sign bit; -0 and +0 are equal.
  return bits < 0 ? -static_cast<int64_t>(bits & 0x7fffffff) : static_cast<int64_t>(bits);
}

// The order of detections everywhere: score descending, then class, then
// the box (x1, y1, x2, y2) ascending. It depends only on what a detection
// holds, so every split of the work (blocks, pipeline stages, threads)
// ranks alike; detections equal in all of it are interchangeable.
inline bool detBefore(const Det& a, const Det& b) {
  if (a.score != b.score) return a.score > b.score;
  if (a.cls != b.cls) return a.cls < b.cls;
  const int64_t ka[4] = {orderKey(a.box.x1), orderKey(a.box.y1), orderKey(a.box.x2), orderKey(a.box.y2)};
  const int64_t kb[4] = {orderKey(b.box.x1), orderKey(b.box.y1), orderKey(b.box.x2), orderKey(b.box.y2)};
  return std::lexicographical_compare(ka, ka + 4, kb, kb + 4);
}

// How a class's candidates suppress each other. IoU: a candidate is dropped
// when its IoU with a kept box exceeds the threshold. DIoU: IoU minus
// (d^2 / c^2)^beta (d: distance of the centres, c: diagonal of the enclosing
// box). eta < 1: after each kept box a threshold above 0.5 is multiplied by
// eta, but not below min_thresh.
// offset: the pixel offset of the IoU (0, or 1 under the legacy "+1").
struct Suppression {
  bool diou = false;
  float thresh = 0.0f;
  float beta = 1.0f;
  float eta = 1.0f;
  float min_thresh = 0.0f;
  float offset = 0.0f;
};

inline float diouOverlap(const bx::Box& a, const bx::Box& b, float beta, float offset) {
  const float iou = bx::iou(a, b, offset);
  const float dx = 0.5f * (a.x1 + a.x2) - 0.5f * (b.x1 + b.x2), dy = 0.5f * (a.y1 + a.y2) - 0.5f * (b.y1 + b.y2);
  const float cw = std::max(a.x2, b.x2) - std::min(a.x1, b.x1), ch = std::max(a.y2, b.y2) - std::min(a.y1, b.y1);
  const float c2 = cw * cw + ch * ch;
  if (!(c2 > 0.0f)) return iou;
  return iou - std::pow((dx * dx + dy * dy) / c2, beta);
}

// Ranks one class's candidates (detBefore) and appends what the suppression
// keeps, at most max_keep, in rank order.
inline void suppressClass(std::vector<Det> cand, const Suppression& s, size_t max_keep, std::vector<Det>* kept) {
  std::sort(cand.begin(), cand.end(), detBefore);
  if (!s.diou && s.eta >= 1.0f) {
    // Plain greedy NMS: the shared one, on the ranked positions.
    std::vector<bx::Scored> ranked(cand.size());
    for (size_t i = 0; i < cand.size(); ++i) ranked[i] = {cand[i].score, static_cast<int64_t>(i)};
    std::vector<bx::Scored> keep;
    bx::greedyNms(ranked, [&](int64_t i) { return cand[static_cast<size_t>(i)].box; }, s.thresh, s.offset, max_keep,
                  &keep);
    for (const bx::Scored& k : keep) kept->push_back(cand[static_cast<size_t>(k.index)]);
    return;
  }
  float thresh = s.thresh;
  const size_t first = kept->size();
  for (const Det& d : cand) {
    if (kept->size() - first >= max_keep) break;
    bool keep = true;
    for (size_t j = first; j < kept->size() && keep; ++j) {
      const float overlap =
          s.diou ? diouOverlap(d.box, (*kept)[j].box, s.beta, s.offset) : bx::iou(d.box, (*kept)[j].box, s.offset);
      keep = !(overlap > thresh);
    }
    if (!keep) continue;
    kept->push_back(d);
    if (s.eta < 1.0f && thresh > 0.5f) thresh = std::max(thresh * s.eta, s.min_thresh);
  }
}

// The first n detections in detBefore order.
inline std::vector<Det> topDetections(std::vector<Det> dets, size_t n) {
  if (n < dets.size()) {
    std::nth_element(dets.begin(), dets.begin() + static_cast<std::ptrdiff_t>(n), dets.end(), detBefore);
    dets.resize(n);
  }
  std::sort(dets.begin(), dets.end(), detBefore);
  return dets;
}

// ---- output rows ----------------------------------------------------------------------

// A row of 7 values (image, class, score, x1, y1, x2, y2) with the box
// scaled by (sx, sy), rounded once to T.
template <typename T>
inline void writeRow7(T* row, int64_t image, const Det& d, float sx = 1.0f, float sy = 1.0f) {
  row[0] = dev::fromFloat<T>(static_cast<float>(image));
  row[1] = dev::fromFloat<T>(static_cast<float>(d.cls));
  row[2] = dev::fromFloat<T>(d.score);
  row[3] = dev::fromFloat<T>(d.box.x1 * sx);
  row[4] = dev::fromFloat<T>(d.box.y1 * sy);
  row[5] = dev::fromFloat<T>(d.box.x2 * sx);
  row[6] = dev::fromFloat<T>(d.box.y2 * sy);
}

// A row of 7 as a Det again (image dropped).
template <typename T>
inline Det readRow7(const T* row) {
  return {{load(row, 3), load(row, 4), load(row, 5), load(row, 6)}, load(row, 2), static_cast<int>(load(row, 1))};
}

// fn(float{}) for FLOAT, fn(half{}) for HALF, a refusal for any other type:
// the element type of the kernels that take it as an argument.
template <typename Fn>
inline int withElement(ovraDataType_t dtype, Fn&& fn) {
  if (dtype == OVRA_DTYPE_FLOAT) return fn(float{});
  if (dtype == OVRA_DTYPE_HALF) return fn(half{});
  return kKernelRefused;
}
// The same from a FLOAT flag (1 FLOAT, 0 HALF).
template <typename Fn>
inline int withFloatFlag(int is_float, Fn&& fn) {
  return is_float == 1 ? fn(float{}) : is_float == 0 ? fn(half{}) : kKernelRefused;
}

// Runs fn(i) for i in [0, n) on host threads; false when a worker failed
// (host memory of the emulation exhausted).
template <typename Fn>
inline bool forEach(int64_t n, Fn&& fn) {
  return dev::tryParallelFor(n, 1, [&](int64_t b, int64_t e) {
    for (int64_t i = b; i < e; ++i) fn(i);
  });
}

}  // namespace detection_device

#endif  // OVRA_EXTRA_KERNELS_DETECTION_OUTPUT_DETECTION_DEVICE_H_
