#ifndef OVRA_EXTRA_KERNELS_DETECTION_OUTPUT_SSD_DEVICE_H_
#define OVRA_EXTRA_KERNELS_DETECTION_OUTPUT_SSD_DEVICE_H_
// Device body of the prior-box families (SSD, and RefineDet with its
// anchor-refinement stage): decode against the priors and their variances,
// per-class top-k, adaptive greedy NMS, keep-top-k, rows of 7. What it
// computes: docs/kernels.md, "Detection output". Device code only.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "kernels/detection_output/detection_device.h"
#include "kernels/detection_output/detection_output_kernels.h"

namespace detection_device {

// Box of a prior (plane 0 of the priors, [2, 4, num_box]) after the
// regression l with variances v (plane 1, or 1 when encoded in the target).
inline bx::Box decodePrior(const bx::Box& p, const float v[4], const float l[4], int code_type) {
  if (code_type == 0) return {p.x1 + v[0] * l[0], p.y1 + v[1] * l[1], p.x2 + v[2] * l[2], p.y2 + v[3] * l[3]};
  if (code_type == 1) return bx::decode(p, v[0] * l[0], v[1] * l[1], v[2] * l[2], v[3] * l[3], 0.0f);
  const float pw = p.x2 - p.x1, ph = p.y2 - p.y1;
  return {p.x1 + v[0] * l[0] * pw, p.y1 + v[1] * l[1] * ph, p.x2 + v[2] * l[2] * pw, p.y2 + v[3] * l[3] * ph};
}

template <typename T>
struct PriorBoxJob {
  const T* loc;       // [N, 4, B] shared, or [N, 4 * C, B] (same memory as [N, C, 4, B])
  const T* conf;      // [N, C, B]
  const T* priors;    // [2, 4, B]
  const T* arm_loc;   // RefineDet first stage, in loc's form; null for SSD
  const T* arm_conf;  // RefineDet [N, 2, B]: plane 1 is the objectness
  T* output;
  int32_t* output_size;
  int64_t num_batch, num_box, num_class;
  bool share_location;
  int64_t background_label_id;
  int code_type;
  bool variance_encoded_in_target, clip;
  int64_t num_topk, num_keep;
  float thresh_confidence, thresh_nms, eta, min_thresh_nms, object_score;
  bool merge_result;

  int64_t rowsPerImage() const { return std::min(num_keep, num_box * num_class); }

  bool buffersOk() const {
    const uint64_t N = static_cast<uint64_t>(num_batch), B = static_cast<uint64_t>(num_box);
    const uint64_t C = static_cast<uint64_t>(num_class), es = sizeof(T);
    const uint64_t loc_rows = share_location ? 4 : 4 * C;
    const uint64_t rows = N * static_cast<uint64_t>(rowsPerImage());
    return extentOk(loc, {N, loc_rows, B, es}) && extentOk(conf, {N, C, B, es}) && extentOk(priors, {8, B, es}) &&
           (arm_loc == nullptr || extentOk(arm_loc, {N, loc_rows, B, es})) &&
           (arm_conf == nullptr || extentOk(arm_conf, {N, 2, B, es})) && extentOk(output, {rows, 7, es}) &&
           extentOk(output_size, {merge_result ? 1 : N, 4});
  }

  bx::Box prior(int64_t p) const {
    return {load(priors, p), load(priors, num_box + p), load(priors, 2 * num_box + p), load(priors, 3 * num_box + p)};
  }
  void variances(int64_t p, float v[4]) const {
    for (int k = 0; k < 4; ++k) v[k] = variance_encoded_in_target ? 1.0f : load(priors, (4 + k) * num_box + p);
  }
  // Regression values of prior p for class c (the shared ones when locations are shared).
  void regression(const T* base, int64_t b, int64_t c, int64_t p, float l[4]) const {
    const int64_t row0 = share_location ? b * 4 : (b * num_class + c) * 4;
    for (int k = 0; k < 4; ++k) l[k] = load(base, (row0 + k) * num_box + p);
  }

  bx::Box box(int64_t b, int64_t c, int64_t p) const {
    float v[4], l[4];
    variances(p, v);
    bx::Box anchor = prior(p);
    if (arm_loc != nullptr) {
      regression(arm_loc, b, c, p, l);
      anchor = decodePrior(anchor, v, l, code_type);
    }
    regression(loc, b, c, p, l);
    const bx::Box out = decodePrior(anchor, v, l, code_type);
    return clip ? bx::clip(out, 1.0f, 1.0f, 0.0f) : out;
  }

  // The kept detections of image b, best first.
  std::vector<Det> image(int64_t b) const {
    std::vector<Det> by_class;
    const Suppression s{false, thresh_nms, 1.0f, eta, min_thresh_nms};
    for (int64_t c = 0; c < num_class; ++c) {
      if (c == background_label_id) continue;
      std::vector<bx::Scored> scored;
      for (int64_t p = 0; p < num_box; ++p) {
        if (arm_conf != nullptr && !(load(arm_conf, (b * 2 + 1) * num_box + p) >= object_score)) continue;
        const float score = load(conf, (b * num_class + c) * num_box + p);
        if (score > thresh_confidence) scored.push_back({score, p});
      }
      // Only boxes that can reach the top num_topk are decoded: every score
      // above the num_topk-th, and those equal to it (their boxes decide).
      // A top-0 keeps nothing (the host refuses it; the kernel never reads before scored[0]).
      const size_t k = static_cast<size_t>(num_topk);
      if (k == 0) scored.clear();
      if (k < scored.size()) {
        std::nth_element(scored.begin(), scored.begin() + static_cast<std::ptrdiff_t>(k - 1), scored.end(),
                         [](const bx::Scored& x, const bx::Scored& y) { return x.score > y.score; });
        const float kth = scored[k - 1].score;
        scored.erase(std::remove_if(scored.begin(), scored.end(), [kth](const bx::Scored& x) { return x.score < kth; }),
                     scored.end());
      }
      std::vector<Det> cand;
      cand.reserve(scored.size());
      for (const bx::Scored& x : scored) cand.push_back({box(b, c, x.index), x.score, static_cast<int>(c)});
      std::vector<Det> dets = topDetections(std::move(cand), k);
      suppressClass(std::move(dets), s, SIZE_MAX, &by_class);
    }
    return topDetections(by_class, static_cast<size_t>(num_keep));
  }

  int run() const {
    if (!buffersOk()) return kKernelRefused;
    std::vector<std::vector<Det>> kept(static_cast<size_t>(num_batch));
    if (!forEach(num_batch, [&](int64_t b) { kept[static_cast<size_t>(b)] = image(b); })) return kKernelFailed;
    const int64_t M = rowsPerImage();
    int64_t next = 0, total = 0;
    for (int64_t b = 0; b < num_batch; ++b) {
      const std::vector<Det>& rows = kept[static_cast<size_t>(b)];
      // Merged: every image's rows one after another; else each image from row b * M.
      int64_t row = merge_result ? next : b * M;
      for (const Det& d : rows) writeRow7(output + 7 * row++, b, d);
      next = row;
      total += static_cast<int64_t>(rows.size());
      if (!merge_result) output_size[b] = static_cast<int32_t>(rows.size());
    }
    if (merge_result) output_size[0] = static_cast<int32_t>(total);
    return kKernelOk;
  }
};

// Scalars every prior-box kernel refuses: negative counts, flags out of
// range, a FLOAT flag that disagrees with the element type.
template <typename T>
inline bool priorBoxScalarsOk(int num_batch, int num_box, int num_class, int share_location, int code_type,
                              int variance_encoded_in_target, int clip, int num_topk, int num_keep, int is_float) {
  return num_batch >= 0 && num_box >= 0 && num_class >= 0 && (share_location == 0 || share_location == 1) &&
         code_type >= 0 && code_type <= 2 && (variance_encoded_in_target == 0 || variance_encoded_in_target == 1) &&
         (clip == 0 || clip == 1) && num_topk >= 0 && num_keep >= 0 &&
         is_float == (std::is_same<T, float>::value ? 1 : 0);
}

// The prior-box kernels' body: the scalars checked, then the job run.
// arm_loc and arm_conf are RefineDet's first stage (null for SSD).
template <typename T>
int priorBoxRun(const T* loc, const T* conf, const T* priors, const T* arm_loc, const T* arm_conf, T* output,
                void* output_size, int num_batch, int num_box, int num_class, int share_location,
                int background_label_id, int code_type, int variance_encoded_in_target, int clip, int num_topk,
                int num_keep, float thresh_confidence, float thresh_nms, float eta, float min_thresh_nms,
                float object_score, int is_float, bool merge_result) {
  if (!priorBoxScalarsOk<T>(num_batch, num_box, num_class, share_location, code_type, variance_encoded_in_target,
                            clip, num_topk, num_keep, is_float))
    return kKernelRefused;
  const PriorBoxJob<T> job{loc, conf, priors, arm_loc, arm_conf, output, static_cast<int32_t*>(output_size),
                           num_batch, num_box, num_class, share_location == 1, background_label_id, code_type,
                           variance_encoded_in_target == 1, clip == 1, num_topk, num_keep, thresh_confidence,
                           thresh_nms, eta, min_thresh_nms, object_score, merge_result};
  return job.run();
}

// The SSD kernel body, shared by the main and the low-latency units. The
// two work-split arguments (64, 64) and the workspace do not change the
// result.
template <typename T>
int ssdDevice OVRA_SSD_PARAMS(T) {
  (void)workspace, (void)core_boxes, (void)core_classes;
  return priorBoxRun<T>(input0, input1, bias, nullptr, nullptr, output, output_size, num_batch, num_box, num_class,
                        share_location, background_label_id, code_type, variance_encoded_in_target, clip, num_topk,
                        num_keep, thresh_confidence, thresh_nms, eta, min_thresh_nms, 0.0f, is_float, merge_result);
}

}  // namespace detection_device

#endif  // OVRA_EXTRA_KERNELS_DETECTION_OUTPUT_SSD_DEVICE_H_
