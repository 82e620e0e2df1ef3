#ifndef OVRA_EXTRA_KERNELS_DETECTION_OUTPUT_RETINA_DEVICE_H_
#define OVRA_EXTRA_KERNELS_DETECTION_OUTPUT_RETINA_DEVICE_H_
// Device bodies of the RetinaNet kernels: per-level top-k of sigmoid
// scores, anchor decoding on the pyramid, per-class NMS across levels,
// the NMS step the block kernel leaves for the last image of an odd batch,
// and the compaction of the rows. What they compute: docs/kernels.md,
// "Detection output". Device code only.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <queue>
#include <vector>

#include "kernels/detection_output/detection_device.h"
#include "kernels/detection_output/detection_output_kernels.h"

namespace detection_device {

// Candidates of one level a slot group holds: num_topk rounded up to a
// multiple of 32 (float) or 64 (half).
template <typename T>
inline uint64_t retinaSlots(uint64_t num_topk) {
  const uint64_t m = sizeof(T) == 4 ? 32 : 64;
  return (num_topk + m - 1) / m * m;
}

template <typename T>
struct RetinaJob {
  RetinaParam param;
  const T* anchors;  // [levels, num_anchor, 4]
  T* output;
  uint32_t* output_size;
  int64_t num_batch, levels, num_anchor, num_class, num_topk;
  float thresh_confidence, thresh_nms;
  int64_t num_detection;

  int64_t H(int64_t l) const { return param.input_h[l]; }
  int64_t W(int64_t l) const { return param.input_w[l]; }

  bool sane() const {
    if (num_batch < 0 || levels < 0 || levels > RETINA_FEATURE_MAP_NUM || num_anchor < 0 || num_class < 0 ||
        num_topk < 0 || num_detection < 0)
      return false;
    for (int64_t l = 0; l < levels; ++l)
      if (H(l) < 0 || W(l) < 0) return false;
    return true;
  }
  bool inputsOk() const {
    const uint64_t N = static_cast<uint64_t>(num_batch), A = static_cast<uint64_t>(num_anchor), es = sizeof(T);
    for (int64_t l = 0; l < levels; ++l) {
      const uint64_t HW = static_cast<uint64_t>(H(l) * W(l));
      if (!extentOk(reinterpret_cast<const void*>(param.input_ptr[l]),
                    {N, A, static_cast<uint64_t>(num_class), HW, es}) ||
          !extentOk(reinterpret_cast<const void*>(param.input_ptr[l + levels]), {N, A, 4, HW, es}))
        return false;
    }
    return extentOk(anchors, {static_cast<uint64_t>(levels), A, 4, es});
  }
  bool outputsOk() const {
    const uint64_t N = static_cast<uint64_t>(num_batch);
    return extentOk(output, {N, static_cast<uint64_t>(num_detection), 7, sizeof(T)}) &&
           extentOk(output_size, {N, 4});
  }

  // The best num_topk (anchor, class) pairs of level l in image b whose
  // sigmoid score (as stored in T) exceeds the threshold, best first (equal
  // scores: the lower index ((h * W + w) * A + a) * C + c), decoded.
  std::vector<Det> level(int64_t b, int64_t l) const {
    const T* score = reinterpret_cast<const T*>(param.input_ptr[l]);
    const T* delta = reinterpret_cast<const T*>(param.input_ptr[l + levels]);
    const int64_t Hl = H(l), Wl = W(l), A = num_anchor, C = num_class, HW = Hl * Wl;
    // Worst kept candidate on top.
    std::priority_queue<bx::Scored, std::vector<bx::Scored>, decltype(&bx::ranksBefore)> heap(&bx::ranksBefore);
    const size_t k = static_cast<size_t>(num_topk);
    // Logits well below the threshold's logit cannot pass: skip their sigmoid.
    const float cutoff = thresh_confidence > 0.0f && thresh_confidence < 1.0f
                             ? std::log(thresh_confidence / (1.0f - thresh_confidence)) - 0.05f
                             : -INFINITY;
    for (int64_t a = 0; a < A; ++a)
      for (int64_t c = 0; c < C; ++c) {
        const T* plane = score + ((b * A + a) * C + c) * HW;
        for (int64_t pos = 0; pos < HW; ++pos) {
          const float logit = load(plane, pos);
          if (logit <= cutoff) continue;
          const float s = asStored<T>(sigmoid(logit));
          if (!(s > thresh_confidence) || k == 0) continue;
          const bx::Scored cand{s, (pos * A + a) * C + c};
          if (heap.size() < k) {
            heap.push(cand);
          } else if (bx::ranksBefore(cand, heap.top())) {
            heap.pop();
            heap.push(cand);
          }
        }
      }
    std::vector<bx::Scored> best;
    best.reserve(heap.size());
    for (; !heap.empty(); heap.pop()) best.push_back(heap.top());
    std::reverse(best.begin(), best.end());
    const float stride = std::ldexp(1.0f, static_cast<int>(l) + 3);
    std::vector<Det> out;
    out.reserve(best.size());
    for (const bx::Scored& s : best) {
      const int64_t c = s.index % C, a = (s.index / C) % A, pos = s.index / (C * A);
      const float sx = static_cast<float>(pos % Wl) * stride, sy = static_cast<float>(pos / Wl) * stride;
      const T* base = anchors + (l * A + a) * 4;
      const bx::Box anchor{load(base, 0) + sx, load(base, 1) + sy, load(base, 2) + sx, load(base, 3) + sy};
      const T* d = delta + (b * A + a) * 4 * HW + pos;
      const bx::Box box = bx::decode(anchor, load(d, 0), load(d, HW), load(d, 2 * HW), load(d, 3 * HW), 0.0f);
      out.push_back({asStored<T>(box), s.score, static_cast<int>(c)});
    }
    return out;
  }

  // Per-class NMS across the levels' candidates, then the best num_detection.
  std::vector<Det> finish(const std::vector<Det>& candidates) const {
    std::vector<std::vector<Det>> by_class(static_cast<size_t>(num_class));
    for (const Det& d : candidates) by_class[static_cast<size_t>(d.cls)].push_back(d);
    std::vector<Det> kept;
    for (std::vector<Det>& cand : by_class)
      suppressClass(std::move(cand), Suppression{false, thresh_nms}, static_cast<size_t>(num_detection), &kept);
    return topDetections(std::move(kept), static_cast<size_t>(num_detection));
  }

  std::vector<Det> candidates(int64_t b) const {
    std::vector<Det> all;
    for (int64_t l = 0; l < levels; ++l) {
      const std::vector<Det> lv = level(b, l);
      all.insert(all.end(), lv.begin(), lv.end());
    }
    return all;
  }

  // Image b's rows from row b * num_detection, its count.
  void write(int64_t b, const std::vector<Det>& rows) const {
    T* out = output + static_cast<uint64_t>(b) * static_cast<uint64_t>(num_detection) * 7;
    for (size_t r = 0; r < rows.size(); ++r) writeRow7(out + 7 * r, b, rows[r]);
    output_size[b] = static_cast<uint32_t>(rows.size());
  }
};

// Where the block kernel leaves the last image of an odd batch on two
// blocks: at byte (48 or 54) * num_class * K of the workspace, levels * K
// records of 6 values (x1, y1, x2, y2, score, class; class -1: empty),
// level l's candidates from record l * K, K = retinaSlots(num_topk).
template <typename T>
inline uint64_t retinaLeftOffset(uint64_t num_class, uint64_t K) {
  return (sizeof(T) == 4 ? 48 : 54) * num_class * K;
}

template <typename T>
int retinaDetect(const RetinaJob<T>& job, T* workspace, bool leave_last) {
  if (!job.sane() || !job.inputsOk() || !job.outputsOk()) return kKernelRefused;
  const int64_t left = leave_last ? job.num_batch - 1 : -1;
  const uint64_t K = retinaSlots<T>(static_cast<uint64_t>(job.num_topk));
  const uint64_t offset = retinaLeftOffset<T>(static_cast<uint64_t>(job.num_class), K);
  const uint64_t slots = static_cast<uint64_t>(job.levels) * K;
  T* records = reinterpret_cast<T*>(reinterpret_cast<char*>(workspace) + offset);
  if (left >= 0 && !extentOk(workspace, {offset + slots * 6 * sizeof(T)})) return kKernelRefused;
  const bool ok = forEach(job.num_batch, [&](int64_t b) {
    if (b != left) {
      job.write(b, job.finish(job.candidates(b)));
      return;
    }
    for (uint64_t s = 0; s < slots * 6; ++s) records[s] = dev::fromFloat<T>(s % 6 == 5 ? -1.0f : 0.0f);
    for (int64_t l = 0; l < job.levels; ++l) {
      const std::vector<Det> lv = job.level(b, l);
      for (size_t j = 0; j < lv.size(); ++j) {
        T* r = records + (static_cast<uint64_t>(l) * K + j) * 6;
        const Det& d = lv[j];
        const float v[6] = {d.box.x1, d.box.y1, d.box.x2, d.box.y2, d.score, static_cast<float>(d.cls)};
        for (int k = 0; k < 6; ++k) r[k] = dev::fromFloat<T>(v[k]);
      }
    }
  });
  return ok ? kKernelOk : kKernelFailed;
}

}  // namespace detection_device

#endif  // OVRA_EXTRA_KERNELS_DETECTION_OUTPUT_RETINA_DEVICE_H_
