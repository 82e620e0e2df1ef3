#ifndef TESTS_KERNELS_DETECTION_OUTPUT_NUMERIC_REFERENCE_H_
#define TESTS_KERNELS_DETECTION_OUTPUT_NUMERIC_REFERENCE_H_
// Double-precision references of the detection-output kernels, written from
// docs/kernels.md ("Detection output") independently of the device code:
// decoders, suppression variants, the order of detections and the rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "kernels/window_attention/attention_test_util.h"
#include "ovra.h"
#include "support/device_tensor.h"

namespace det_ref {

struct RBox {
  double x1, y1, x2, y2;
};
struct RDet {
  RBox b;
  double score;
  int cls;
  int src = -1;  // which record it came from (PP-YOLO's scores)
};

inline double sigmoid(double x) { return 1.0 / (1.0 + std::exp(-x)); }
inline double clampedExp(double x) { return std::exp(std::min(x, std::log(1000.0 / 16.0))); }

inline double iou(const RBox& a, const RBox& b, double o = 0) {
  const double iw = std::max(0.0, std::min(a.x2, b.x2) - std::max(a.x1, b.x1) + o);
  const double ih = std::max(0.0, std::min(a.y2, b.y2) - std::max(a.y1, b.y1) + o);
  const double inter = iw * ih;
  const double uni = (a.x2 - a.x1 + o) * (a.y2 - a.y1 + o) + (b.x2 - b.x1 + o) * (b.y2 - b.y1 + o) - inter;
  return uni > 0 ? inter / uni : 0.0;
}

inline double diou(const RBox& a, const RBox& b, double beta) {
  const double dx = (a.x1 + a.x2) / 2 - (b.x1 + b.x2) / 2, dy = (a.y1 + a.y2) / 2 - (b.y1 + b.y2) / 2;
  const double cw = std::max(a.x2, b.x2) - std::min(a.x1, b.x1), ch = std::max(a.y2, b.y2) - std::min(a.y1, b.y1);
  const double c2 = cw * cw + ch * ch;
  return c2 > 0 ? iou(a, b) - std::pow((dx * dx + dy * dy) / c2, beta) : iou(a, b);
}

// Score descending, class, then the box ascending.
inline bool before(const RDet& a, const RDet& b) {
  if (a.score != b.score) return a.score > b.score;
  if (a.cls != b.cls) return a.cls < b.cls;
  const double ka[4] = {a.b.x1, a.b.y1, a.b.x2, a.b.y2}, kb[4] = {b.b.x1, b.b.y1, b.b.x2, b.b.y2};
  return std::lexicographical_compare(ka, ka + 4, kb, kb + 4);
}

inline std::vector<RDet> top(std::vector<RDet> d, size_t n) {
  std::stable_sort(d.begin(), d.end(), before);
  if (d.size() > n) d.resize(n);
  return d;
}

struct RSuppression {
  double thresh;
  bool diou = false;
  double beta = 1, eta = 1, min_thresh = 0;
};

// One class's candidates: ranked, greedy, at most cap kept.
inline std::vector<RDet> nms(std::vector<RDet> cand, const RSuppression& s, size_t cap) {
  std::stable_sort(cand.begin(), cand.end(), before);
  std::vector<RDet> kept;
  double t = s.thresh;
  for (const RDet& d : cand) {
    if (kept.size() >= cap) break;
    bool keep = true;
    for (const RDet& k : kept) keep = keep && !((s.diou ? diou(d.b, k.b, s.beta) : iou(d.b, k.b)) > t);
    if (!keep) continue;
    kept.push_back(d);
    if (s.eta < 1 && t > 0.5) t = std::max(t * s.eta, s.min_thresh);
  }
  return kept;
}

// Per-class suppression of detections of classes [0, classes), then the best n.
inline std::vector<RDet> perClass(const std::vector<RDet>& cand, int classes, const RSuppression& s, size_t cap,
                                  size_t n) {
  std::vector<RDet> kept;
  for (int c = 0; c < classes; ++c) {
    std::vector<RDet> one;
    for (const RDet& d : cand)
      if (d.cls == c) one.push_back(d);
    const std::vector<RDet> k = nms(one, s, cap);
    kept.insert(kept.end(), k.begin(), k.end());
  }
  return top(kept, n);
}

// The shared anchor decoder (offset 0, dw and dh clamped).
inline RBox decodeAnchor(const RBox& a, double dx, double dy, double dw, double dh) {
  const double aw = a.x2 - a.x1, ah = a.y2 - a.y1, cx = a.x1 + aw / 2 + dx * aw, cy = a.y1 + ah / 2 + dy * ah;
  const double w = clampedExp(dw) * aw, h = clampedExp(dh) * ah;
  return {cx - w / 2, cy - h / 2, cx + w / 2, cy + h / 2};
}

inline RBox centred(double cx, double cy, double w, double h) { return {cx - w / 2, cy - h / 2, cx + w / 2, cy + h / 2}; }
inline double clamp01(double v, double hi = 1) { return std::min(std::max(v, 0.0), hi); }
inline RBox clip(const RBox& b, double h = 1, double w = 1) {
  return {clamp01(b.x1, w), clamp01(b.y1, h), clamp01(b.x2, w), clamp01(b.y2, h)};
}
inline RBox stored(ovraDataType_t t, const RBox& b) {
  return {ovra_test::roundTo(t, b.x1), ovra_test::roundTo(t, b.y1), ovra_test::roundTo(t, b.x2),
          ovra_test::roundTo(t, b.y2)};
}

// The kernel's rows of one image against the reference: the same count,
// the same classes in order, and values within tol (DIFF1 and DIFF2 over
// every compared value).
struct RowCheck {
  std::vector<double> got, want;
  void add(const std::vector<double>& out, size_t first, size_t width, const std::vector<std::vector<double>>& rows) {
    for (size_t r = 0; r < rows.size(); ++r)
      for (size_t k = 0; k < width; ++k) {
        got.push_back(out[first + r * width + k]);
        want.push_back(rows[r][k]);
      }
  }
  void expectClose(double tol) const {
    ASSERT_EQ(got.size(), want.size());
    if (got.empty()) return;
    EXPECT_LT(ovra_test::diff1(got, want), tol);
    EXPECT_LT(ovra_test::diff2(got, want), tol);
  }
};

inline std::vector<double> row7(int image, const RDet& d, double sx = 1, double sy = 1) {
  return {double(image), double(d.cls), d.score, d.b.x1 * sx, d.b.y1 * sy, d.b.x2 * sx, d.b.y2 * sy};
}

using attn_test::uniform;

}  // namespace det_ref

#endif  // TESTS_KERNELS_DETECTION_OUTPUT_NUMERIC_REFERENCE_H_
