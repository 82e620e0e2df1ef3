// Device code of proposalKernelFpn: region proposals over up to five pyramid
// levels, suppressed level by level and merged by score. What it computes:
// docs/kernels.md, "Feature-pyramid proposals".
#include <algorithm>
#include <cstdint>
#include <new>
#include <vector>

#include "kernels/proposal/proposal_device_common.h"

namespace {

using namespace proposal_device;

constexpr int kLevels = ovra_extra::proposal::kMaxFpnLevels;
// Concurrent images at most (one workspace slot each).
constexpr int64_t kMaxSlots = 8;

// One pyramid level of a call. Per image, the deltas hold positions * anchor_num records of four
// values and the scores hold one value per anchor.
template <typename T>
struct Level {
  const T* deltas;
  const T* scores;
  int64_t positions;   // H * W
  int64_t first_row;   // of the level's anchors in the anchor table
};

// Call parameters filled in by fpnTyped; only the first levels_used entries of levels are set.
// image() keeps its state in local vectors and in the slot it is given.
template <typename T>
struct FpnJob {
  Level<T> levels[kLevels];
  int levels_used;
  const T* anchors;
  T* new_box;
  T* new_score;
  int64_t anchor_num, nms_num, topk_num;
  float im_min_h, im_min_w, nms_thresh, offset, im_h, im_w;

  // Image b; slot holds levels_used * nms_num records of five floats.
  void image(int64_t b, float* slot) const {
    std::vector<bx::Scored> merged, cand, kept;
    std::vector<bx::Box> decoded;
    for (int l = 0; l < levels_used; ++l) {
      const Level<T>& lv = levels[l];
      // Images follow one another in the deltas and scores, while all images share the anchor
      // table, whose level part starts first_row records in.
      const int64_t count = lv.positions * anchor_num;
      const T* d = lv.deltas + b * count * 4;
      const T* s = lv.scores + b * count;
      const T* a = anchors + lv.first_row * 4;
      cand.clear();
      // decoded is indexed by anchor. Entries of anchors that fail the size test are not written,
      // and no candidate names them.
      decoded.resize(static_cast<size_t>(count));
      for (int64_t i = 0; i < count; ++i) {
        const bx::Box anchor{dev::toFloat(a[4 * i]), dev::toFloat(a[4 * i + 1]), dev::toFloat(a[4 * i + 2]),
                             dev::toFloat(a[4 * i + 3])};
        const bx::Box box = bx::clip(bx::decode(anchor, dev::toFloat(d[4 * i]), dev::toFloat(d[4 * i + 1]),
                                                dev::toFloat(d[4 * i + 2]), dev::toFloat(d[4 * i + 3]), offset),
                                     im_h, im_w, offset);
        if (!bx::bigEnough(box, im_min_h, im_min_w, offset)) continue;
        decoded[static_cast<size_t>(i)] = box;
        cand.push_back({dev::toFloat(s[i]), i});
      }
      // The pre-NMS cut also uses nms_num, so at most nms_num candidates of a level enter
      // suppression.
      bx::rankTop(&cand, static_cast<size_t>(nms_num));
      kept.clear();
      bx::greedyNms(
          cand, [&decoded](int64_t i) { return decoded[static_cast<size_t>(i)]; }, nms_thresh, offset,
          static_cast<size_t>(nms_num), &kept);
      // The level's survivors go to the workspace; the merge reads them back.
      for (size_t j = 0; j < kept.size(); ++j) {
        const bx::Box& box = decoded[static_cast<size_t>(kept[j].index)];
        // Level l's survivors occupy records from l * nms_num on, so levels never overlap inside
        // the slot.
        float* r = slot + (l * nms_num + static_cast<int64_t>(j)) * 5;
        r[0] = box.x1, r[1] = box.y1, r[2] = box.x2, r[3] = box.y2, r[4] = kept[j].score;
        // Equal scores: the lower level, then the lower candidate index.
        merged.push_back({kept[j].score, (int64_t{l} << 48) | static_cast<int64_t>(j)});
      }
    }
    // Within a level the survivors are in rank order, so j orders like the index.
    bx::rankTop(&merged, static_cast<size_t>(topk_num));
    // Per image, boxes go out as topk_num records of four values and scores as topk_num values,
    // with zeros past the merged count.
    T* box_out = new_box + b * topk_num * 4;
    T* score_out = new_score + b * topk_num;
    for (int64_t j = 0; j < topk_num; ++j) {
      const bool real = j < static_cast<int64_t>(merged.size());
      const int64_t key = real ? merged[static_cast<size_t>(j)].index : 0;
      // Unpacks the merge key. For level 2 and survivor 7, key >> 48 is 2 and the low 48 bits are
      // 7, so the record starts (2 * nms_num + 7) * 5 floats into the slot.
      const float* r = real ? slot + ((key >> 48) * nms_num + (key & ((int64_t{1} << 48) - 1))) * 5 : nullptr;
      for (int k = 0; k < 4; ++k) box_out[j * 4 + k] = dev::fromFloat<T>(real ? r[k] : 0.0f);
      score_out[j] = dev::fromFloat<T>(real ? r[4] : 0.0f);
    }
  }
};

template <typename T>
int fpnTyped(void* const* deltas, void* const* scores, const unsigned int* hs, const unsigned int* ws, void* anchors,
             void* new_box, void* new_score, void* workspace, int batch_num, int anchor_num, int nms_num, int topk_num,
             float im_min_h, float im_min_w, float nms_thresh, float to_remove, int im_h, int im_w, int level) {
  // A negative level counts as no levels; the entry refuses levels above kLevels.
  const int levels_used = std::max(level, 0);
  uint64_t words = 0;
  if (!ovra_extra::proposal::proposalFpnWords(nms_num, levels_used, &words)) return kKernelRefused;
  const uint64_t es = sizeof(T), batch = static_cast<uint64_t>(batch_num), A = static_cast<uint64_t>(anchor_num);
  if (!extentOk(workspace, {words, 4}) || !extentOk(new_box, {batch, static_cast<uint64_t>(topk_num), 4, es}) ||
      !extentOk(new_score, {batch, static_cast<uint64_t>(topk_num), es}))
    return kKernelRefused;
  FpnJob<T> job{};
  uint64_t rows = 0;
  for (int l = 0; l < levels_used; ++l) {
    // Height times width is formed in 64 bits, so two large 32-bit sizes cannot wrap.
    const uint64_t positions = uint64_t{hs[l]} * ws[l];
    if (!extentOk(deltas[l], {batch, positions, A, 4, es}) || !extentOk(scores[l], {batch, positions, A, es}))
      return kKernelRefused;
    // first_row is the running anchor count. With levels of 100 and 25 positions and 3 anchors,
    // level 1's anchors start at row 300.
    job.levels[l] = {static_cast<const T*>(deltas[l]), static_cast<const T*>(scores[l]),
                     static_cast<int64_t>(positions), static_cast<int64_t>(rows * A)};
    rows += positions;
  }
  // The anchor table must hold the anchors of every used level back to back. Slots from
  // levels_used on are never read, which is why they may be NULL.
  if (!extentOk(anchors, {rows, A, 4, es})) return kKernelRefused;
  // An empty batch or topk_num 0 succeeds only after every buffer has passed its extent check.
  if (batch == 0 || topk_num == 0) return kKernelOk;
  job.levels_used = levels_used;
  job.anchors = static_cast<const T*>(anchors);
  job.new_box = static_cast<T*>(new_box);
  job.new_score = static_cast<T*>(new_score);
  job.anchor_num = anchor_num;
  job.nms_num = nms_num;
  job.topk_num = topk_num;
  job.im_min_h = im_min_h;
  job.im_min_w = im_min_w;
  job.nms_thresh = nms_thresh;
  job.offset = to_remove;
  job.im_h = static_cast<float>(im_h);
  job.im_w = static_cast<float>(im_w);

  // As many images at once as slots of the workspace hold.
  const uint64_t slot_words = std::max<uint64_t>(1, uint64_t(levels_used) * uint64_t(nms_num) * 5);
  const int64_t slots = static_cast<int64_t>(
      std::max<uint64_t>(1, std::min<uint64_t>({batch, uint64_t(kMaxSlots), words / slot_words})));
  float* base = static_cast<float*>(workspace);
  try {
    dev::parallelFor(slots, 1, [&](int64_t s0, int64_t s1) {
      for (int64_t s = s0; s < s1; ++s)
        for (int64_t b = s; b < static_cast<int64_t>(batch); b += slots)
          job.image(b, base + static_cast<uint64_t>(s) * slot_words);
    });
  } catch (const std::bad_alloc&) {
    return kKernelFailed;
  }
  return kKernelOk;
}

// Refuses negative counts and more than kLevels levels, gathers the five level slots into arrays
// and dispatches on FLOAT or HALF, refusing any other type. to_remove becomes the box offset, and
// nms_scale is ignored.
int proposalFpnDevice OVRA_PROPOSAL_FPN_PARAMS {
  (void)nms_scale;
  if (batch_num < 0 || anchor_num < 0 || nms_num < 0 || topk_num < 0 || level > kLevels) return kKernelRefused;
  void* const deltas[kLevels] = {bbox_pred0, bbox_pred1, bbox_pred2, bbox_pred3, bbox_pred4};
  void* const scores[kLevels] = {scores0, scores1, scores2, scores3, scores4};
  const unsigned int hs[kLevels] = {h0, h1, h2, h3, h4}, ws[kLevels] = {w0, w1, w2, w3, w4};
  if (dtype == OVRA_DTYPE_FLOAT)
    return fpnTyped<float>(deltas, scores, hs, ws, anchors, new_box, new_score, workspace, batch_num, anchor_num,
                           nms_num, topk_num, im_min_h, im_min_w, nms_thresh, to_remove, im_h, im_w, level);
  if (dtype == OVRA_DTYPE_HALF)
    return fpnTyped<half>(deltas, scores, hs, ws, anchors, new_box, new_score, workspace, batch_num, anchor_num,
                          nms_num, topk_num, im_min_h, im_min_w, nms_thresh, to_remove, im_h, im_w, level);
  return kKernelRefused;
}

}  // namespace

OVRA_KERNEL_STUB(proposalKernelFpn, OVRA_PROPOSAL_FPN_PARAMS, OVRA_PROPOSAL_FPN_ARGS)

// The level slots the call leaves unused may carry NULL (positions 0 to 9).
#define PROPOSAL_FPN_KERNELS(K)                                                                                     \
  K("_Z17proposalKernelFpnPvS_S_S_S_S_S_S_S_S_S_S_S_S_jjjjjjjjjjiiiifffffiii14ovraDataType_t", proposalKernelFpn, \
    proposalFpnDevice, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9)
OVRA_DEVICE_IMAGE(PROPOSAL_FPN_KERNELS)
