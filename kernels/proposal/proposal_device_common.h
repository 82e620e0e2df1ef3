/*
 * Computes single-level region proposals for each batch element. Each anchor is decoded with its
 * four deltas, clipped to the image and dropped if too small. The survivors are ranked by
 * foreground score and cut to top_thresh, then greedy NMS keeps at most nms_num of them. The kept
 * boxes and scores are written zero-padded. proposalTyped checks the sizes and buffer extents,
 * builds one ProposalJob and spreads the batch over the launch's y rows. Each row reuses its own
 * workspace share for its elements one after another.
 */
#ifndef OVRA_EXTRA_KERNELS_PROPOSAL_PROPOSAL_DEVICE_COMMON_H_
#define OVRA_EXTRA_KERNELS_PROPOSAL_PROPOSAL_DEVICE_COMMON_H_
// Device body of the single-level proposal kernels, shared by the block and
// the union unit (they differ only in their launch). What it computes:
// docs/kernels.md, "Single-level proposals". Device code only.
#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <new>
#include <vector>

#include "core/device/extent_product.h"
#include "core/device_code.h"
#include "core/device/boxes.h"
#include "kernels/proposal/proposal_kernels.h"

namespace proposal_device {

namespace bx = ovra_extra::device::boxes;
namespace dev = ovra_extra::device;
using dev::extentOk;
using dev::kKernelFailed;
using dev::kKernelOk;
using dev::kKernelRefused;

// Holds one call's inputs and limits. element() keeps its working state in local vectors and the
// rec share it is given, so elements handled by different rows touch different workspace.
template <typename T>
struct ProposalJob {
  const T* bbox_pred;
  const T* scores;
  const T* anchors;
  T* new_box;
  int64_t n, nms_num, top_thresh;
  float min_h, min_w, nms_thresh, im_h, im_w;

  // Element b; rec is the row's workspace share (five floats per anchor).
  void element(int64_t b, float* rec) const {
    std::vector<bx::Scored> cand;
    cand.reserve(static_cast<size_t>(n));
    // Per element, the deltas are four planes of n values and the scores are two planes of n;
    // plane 1 is read as the foreground score.
    const T* d = bbox_pred + b * 4 * n;
    const T* fg = scores + (b * 2 + 1) * n;
    for (int64_t i = 0; i < n; ++i) {
      const bx::Box anchor{dev::toFloat(anchors[i]), dev::toFloat(anchors[n + i]), dev::toFloat(anchors[2 * n + i]),
                           dev::toFloat(anchors[3 * n + i])};
      const bx::Box box = bx::clip(bx::decode(anchor, dev::toFloat(d[i]), dev::toFloat(d[n + i]),
                                              dev::toFloat(d[2 * n + i]), dev::toFloat(d[3 * n + i]), 0.0f),
                                   im_h, im_w, 0.0f);
      if (!bx::bigEnough(box, min_h, min_w, 0.0f)) continue;
      const float score = dev::toFloat(fg[i]);
      // Records are indexed by anchor, not by candidate, so the NMS accessor and the output loop
      // find a box from its index alone. Only anchors that pass the size test get a record.
      float* r = rec + 5 * i;
      r[0] = box.x1, r[1] = box.y1, r[2] = box.x2, r[3] = box.y2, r[4] = score;
      cand.push_back({score, i});
    }
    bx::rankTop(&cand, static_cast<size_t>(top_thresh));
    std::vector<bx::Scored> kept;
    kept.reserve(static_cast<size_t>(std::min<int64_t>(nms_num, static_cast<int64_t>(cand.size()))));
    bx::greedyNms(
        cand, [rec](int64_t i) { return bx::Box{rec[5 * i], rec[5 * i + 1], rec[5 * i + 2], rec[5 * i + 3]}; },
        nms_thresh, 0.0f, static_cast<size_t>(nms_num), &kept);
    // The output per element is five planes (x1, y1, x2, y2, score) of nms_num entries, with zeros
    // past the kept count. For example, nms_num 4 with 2 kept gives the x1 plane x, x, 0, 0.
    T* out = new_box + b * 5 * nms_num;
    for (int64_t j = 0; j < nms_num; ++j) {
      const bool real = j < static_cast<int64_t>(kept.size());
      const float* r = real ? rec + 5 * kept[j].index : nullptr;
      for (int k = 0; k < 5; ++k) out[k * nms_num + j] = dev::fromFloat<T>(real ? r[k] : 0.0f);
    }
  }
};

template <typename T>
int proposalTyped(void* new_box, void* bbox_pred, void* scores, void* anchors, void* workspace, int batch_size,
                  int height, int width, int anchor_num, int nms_num, int top_thresh, float im_min_h, float im_min_w,
                  float nms_thresh, float im_h, float im_w, float scale) {
  uint64_t words = 0;
  // The same product H * W * anchor_num is checked for overflow inside proposalClusterWords, so n
  // on the next line fits in 64 bits.
  if (!ovra_extra::proposal::proposalClusterWords(height, width, anchor_num, &words)) return kKernelRefused;
  const int64_t n = int64_t{height} * width * anchor_num, batch = batch_size;
  // An empty batch or nms_num 0 leaves nothing to write, so the call succeeds before any buffer is
  // checked.
  if (batch == 0 || nms_num == 0) return kKernelOk;
  // Row r of the launch takes the elements r, r + rows, ... with its own share.
  const int64_t rows = std::min<int64_t>(batch, std::max<uint32_t>(1u, dev::currentLaunch().dim.y));
  const uint64_t es = sizeof(T);
  const uint64_t b64 = static_cast<uint64_t>(batch), n64 = static_cast<uint64_t>(n);
  if (!extentOk(new_box, {b64, 5, static_cast<uint64_t>(nms_num), es}) || !extentOk(bbox_pred, {b64, 4, n64, es}) ||
      !extentOk(scores, {b64, 2, n64, es}) || !extentOk(anchors, {4, n64, es}) ||
      !extentOk(workspace, {static_cast<uint64_t>(rows), words, 4}))
    return kKernelRefused;
  // The minimum height and width are multiplied by scale; every other value is passed as given.
  const ProposalJob<T> job{static_cast<const T*>(bbox_pred),
                           static_cast<const T*>(scores),
                           static_cast<const T*>(anchors),
                           static_cast<T*>(new_box),
                           n,
                           nms_num,
                           top_thresh,
                           im_min_h * scale,
                           im_min_w * scale,
                           nms_thresh,
                           im_h,
                           im_w};
  float* ws = static_cast<float*>(workspace);
  try {
    dev::parallelFor(rows, 1, [&](int64_t r0, int64_t r1) {
      for (int64_t r = r0; r < r1; ++r)
        for (int64_t b = r; b < batch; b += rows) job.element(b, ws + static_cast<uint64_t>(r) * words);
    });
  } catch (const std::bad_alloc&) {
    return kKernelFailed;
  }
  return kKernelOk;
}

// The kernels' body: refuses negative sizes and other data types without
// writing. stride, nms_scale and is_fix8 do not change the result.
inline int proposalDevice OVRA_PROPOSAL_PARAMS {
  (void)nms_scale, (void)stride, (void)is_fix8;
  if (batch_size < 0 || height < 0 || width < 0 || anchor_num < 0 || nms_num < 0 || top_thresh < 0)
    return kKernelRefused;
  if (dtype == OVRA_DTYPE_FLOAT)
    return proposalTyped<float>(new_box, bbox_pred, scores, anchors, workspace, batch_size, height, width, anchor_num,
                                nms_num, top_thresh, im_min_h, im_min_w, nms_thresh, im_h, im_w, scale);
  if (dtype == OVRA_DTYPE_HALF)
    return proposalTyped<half>(new_box, bbox_pred, scores, anchors, workspace, batch_size, height, width, anchor_num,
                               nms_num, top_thresh, im_min_h, im_min_w, nms_thresh, im_h, im_w, scale);
  return kKernelRefused;
}

}  // namespace proposal_device

#endif  // OVRA_EXTRA_KERNELS_PROPOSAL_PROPOSAL_DEVICE_COMMON_H_
