#ifndef OVRA_EXTRA_CORE_DEVICE_BOXES_H_
#define OVRA_EXTRA_CORE_DEVICE_BOXES_H_
// Device-side boxes for every kernel that decodes, filters, ranks or
// suppresses boxes (region proposals, detection outputs): anchor decoding,
// clipping, the minimum-size test, the total ranking order, IoU and greedy
// NMS, exactly as docs/kernels.md ("Boxes, ranking and suppression")
// defines them. Header only; standard library only.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace ovra_extra {
namespace device {
namespace boxes {

// Corners in image pixels: x along the width, y along the height.
struct Box {
  float x1, y1, x2, y2;
};

// dw and dh are clamped from above before exp: log(1000 / 16).
constexpr float kDeltaClamp = 4.13516655674235575f;

// The pixel offset o is 0, or 1 under the legacy "+1" convention.
inline float width(const Box& b, float offset) { return b.x2 - b.x1 + offset; }
inline float height(const Box& b, float offset) { return b.y2 - b.y1 + offset; }

// Anchor plus deltas (dx, dy, dw, dh); NaN deltas give NaN coordinates.
inline Box decode(const Box& anchor, float dx, float dy, float dw, float dh, float offset) {
  const float aw = width(anchor, offset), ah = height(anchor, offset);
  const float acx = anchor.x1 + 0.5f * aw, acy = anchor.y1 + 0.5f * ah;
  // std::min(NaN, c) is NaN: the clamp keeps a NaN delta NaN.
  const float w = std::exp(std::min(dw, kDeltaClamp)) * aw, h = std::exp(std::min(dh, kDeltaClamp)) * ah;
  const float cx = dx * aw + acx, cy = dy * ah + acy;
  return {cx - 0.5f * w, cy - 0.5f * h, cx + 0.5f * w - offset, cy + 0.5f * h - offset};
}

// v into [0, hi]; NaN stays NaN (std::max(NaN, 0) and std::min(NaN, hi) return NaN).
inline float clamp0(float v, float hi) { return std::min(std::max(v, 0.0f), hi); }

inline Box clip(const Box& b, float im_h, float im_w, float offset) {
  const float xmax = im_w - offset, ymax = im_h - offset;
  return {clamp0(b.x1, xmax), clamp0(b.y1, ymax), clamp0(b.x2, xmax), clamp0(b.y2, ymax)};
}

// Width >= min_w and height >= min_h; false for any NaN.
inline bool bigEnough(const Box& b, float min_h, float min_w, float offset) {
  return width(b, offset) >= min_w && height(b, offset) >= min_h;
}

inline float iou(const Box& a, const Box& b, float offset) {
  const float iw = std::max(0.0f, std::min(a.x2, b.x2) - std::max(a.x1, b.x1) + offset);
  const float ih = std::max(0.0f, std::min(a.y2, b.y2) - std::max(a.y1, b.y1) + offset);
  const float inter = iw * ih;
  const float uni = width(a, offset) * height(a, offset) + width(b, offset) * height(b, offset) - inter;
  return uni > 0.0f ? inter / uni : 0.0f;
}

// A candidate of a ranking: its score and its index (any key that orders
// equal scores; smaller first).
struct Scored {
  float score;
  int64_t index;
};

// Score descending, NaN below every number, equal scores by the lower index:
// a total order, so every split of the work ranks alike.
inline bool ranksBefore(const Scored& a, const Scored& b) {
  const bool a_nan = std::isnan(a.score), b_nan = std::isnan(b.score);
  if (a_nan != b_nan) return b_nan;
  if (!a_nan && a.score != b.score) return a.score > b.score;
  return a.index < b.index;
}

// Keeps the first n candidates of the ranking, in rank order.
inline void rankTop(std::vector<Scored>* c, size_t n) {
  if (n < c->size()) {
    std::nth_element(c->begin(), c->begin() + static_cast<std::ptrdiff_t>(n), c->end(), ranksBefore);
    c->resize(n);
  }
  std::sort(c->begin(), c->end(), ranksBefore);
}

// Greedy NMS over ranked candidates; box_at(index) gives a candidate's box.
// Appends the kept candidates (rank order) to *kept, at most max_keep; a
// candidate whose IoU with a kept box exceeds thresh is suppressed.
template <typename BoxAt>
void greedyNms(const std::vector<Scored>& ranked, BoxAt&& box_at, float thresh, float offset, size_t max_keep,
               std::vector<Scored>* kept) {
  std::vector<Box> kept_boxes;
  kept_boxes.reserve(std::min(max_keep, ranked.size()));
  for (const Scored& c : ranked) {
    if (kept_boxes.size() >= max_keep) break;
    const Box b = box_at(c.index);
    bool keep = true;
    for (const Box& k : kept_boxes) {
      if (iou(b, k, offset) > thresh) {
        keep = false;
        break;
      }
    }
    if (keep) {
      kept_boxes.push_back(b);
      kept->push_back(c);
    }
  }
}

}  // namespace boxes
}  // namespace device
}  // namespace ovra_extra

#endif  // OVRA_EXTRA_CORE_DEVICE_BOXES_H_
