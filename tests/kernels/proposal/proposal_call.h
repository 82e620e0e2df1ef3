/*
 * Builds ready-to-run ovraProposal_v2 and ovraProposalFpn calls from plain parameter structs, and
 * computes their expected outputs in double precision. Each call class sizes its device tensors
 * from its parameters, creates and owns a descriptor, writes the parameters into it with apply(),
 * queries the workspace size and allocates that many bytes. It then copies every descriptor and
 * pointer into public fields, which run() passes on unchanged, so a test can swap any single
 * argument before calling run(). fill() must run before reference(): it uploads grid anchors and
 * random deltas and scores, and keeps the host copies that reference() decodes, clips, filters by
 * size and ranks with refTopNms.
 */
#ifndef TESTS_KERNELS_PROPOSAL_PROPOSAL_CALL_H_
#define TESTS_KERNELS_PROPOSAL_PROPOSAL_CALL_H_
// One ovraProposal_v2 call and one ovraProposalFpn call built from plain
// parameters: device tensors, a workspace of the query's size, the
// arguments as passed (tests replace them), realistic data (anchors on a
// grid, small deltas, scores in [0, 1)) and the double-precision references
// written from docs/kernels.md.
#include <array>
#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "kernels/proposal/proposal_test_util.h"

namespace proposal_test {

// Anchor (x1, y1, x2, y2) a of the position (h, w) of a map with the given stride.
inline std::array<double, 4> gridAnchor(int h, int w, int a, double stride) {
  // Anchor a takes its size from a % 3 and its ratio from (a / 3) % 3. For example, with stride
  // 16, a = 4 and (h, w) = (0, 0): aw = 64, ah = 32 and the centre is (8, 8), which gives (-24,
  // -8, 40, 24).
  const double sizes[3] = {2.0, 4.0, 8.0}, ratios[3] = {1.0, 0.5, 2.0};
  const double aw = stride * sizes[a % 3], ah = aw * ratios[(a / 3) % 3];
  const double cx = w * stride + stride / 2, cy = h * stride + stride / 2;
  return {cx - aw / 2, cy - ah / 2, cx + aw / 2, cy + ah / 2};
}

// Multiplies in int64 before the cast to size_t. The result serves both as an element count and as
// a flat index.
inline size_t size(int64_t a, int64_t b = 1, int64_t c = 1, int64_t d = 1) { return static_cast<size_t>(a * b * c * d); }

// ---- ovraProposal_v2 -----------------------------------------------------------------

struct ProposalParams {
  // The defaults make a call that passes every check: n = 4 * 5 * 3 = 60 anchors per element, and
  // nms_num 8 is no larger than top_thresh 20.
  ovraDataType_t dtype = OVRA_DTYPE_FLOAT;
  int batch_size = 2, height = 4, width = 5, anchor_num = 3, nms_num = 8, top_thresh = 20;
  float im_min_h = 4, im_min_w = 4, nms_scale = 1, stride = 16, nms_thresh = 0.6f, im_h = 64, im_w = 80, scale = 1;
  int is_fix8 = 0;
  // Computed in 64 bits, so products of large int fields such as INT_MAX do not overflow int.
  int64_t hwa() const { return int64_t{height} * width * anchor_num; }
};

class ProposalCall {
 public:
  // apply() has to precede the workspace query, because the queried size depends on height, width
  // and anchor_num in the descriptor.
  ProposalCall(ovraHandle_t h, const ProposalParams& params) : handle(h), p(params) {
    const int64_t n = p.hwa(), b = p.batch_size;
    bbox = std::make_unique<Tensor>(p.dtype, std::vector<int64_t>{b, 4, 1, n});
    scores = std::make_unique<Tensor>(p.dtype, std::vector<int64_t>{b, 2, 1, n});
    anchors = std::make_unique<Tensor>(p.dtype, std::vector<int64_t>{1, 4, 1, n});
    new_box = std::make_unique<Tensor>(p.dtype, std::vector<int64_t>{b, 5, 1, int64_t{p.nms_num}});
    EXPECT_EQ(ovraCreateProposalDescriptor(&owned_desc), OVRA_STATUS_SUCCESS);
    apply();
    size_t ws = 0;
    EXPECT_EQ(ovraGetProposalWorkspaceSize(owned_desc, &ws), OVRA_STATUS_SUCCESS);
    workspace = std::make_unique<Tensor>(OVRA_DTYPE_UINT8, std::vector<int64_t>{static_cast<int64_t>(ws)});
    // Starts as owned_desc, but tests may null or replace it; the destructor always destroys
    // owned_desc and never this field.
    proposal_desc = owned_desc;
    bbox_desc = bbox->desc, bbox_ptr = bbox->ptr;
    scores_desc = scores->desc, scores_ptr = scores->ptr;
    anchors_desc = anchors->desc, anchors_ptr = anchors->ptr;
    new_box_desc = new_box->desc, new_box_ptr = new_box->ptr;
    workspace_ptr = workspace->ptr, workspace_size = ws;
  }
  ~ProposalCall() { ovraDestroyProposalDescriptor(owned_desc); }
  ProposalCall(const ProposalCall&) = delete;
  ProposalCall& operator=(const ProposalCall&) = delete;

  // Writes p into the descriptor.
  void apply() {
    // Tests call this again after editing p. The tensors keep the shapes they were given at
    // construction, so a change to height, width, anchor_num, batch_size or nms_num also needs new
    // tensor descriptors.
    EXPECT_EQ(ovraSetProposalDescriptor(owned_desc, p.batch_size, p.height, p.width, p.anchor_num, p.nms_num,
                                        p.top_thresh, p.im_min_h, p.im_min_w, p.nms_scale, p.stride, p.nms_thresh,
                                        p.im_h, p.im_w, p.scale, p.is_fix8),
              OVRA_STATUS_SUCCESS);
  }
  // Reads only the public fields and never the owned tensors, so any argument a test has
  // substituted reaches the operator.
  ovraStatus_t run() const {
    return ovraProposal_v2(handle, proposal_desc, bbox_desc, bbox_ptr, scores_desc, scores_ptr, anchors_desc,
                           anchors_ptr, workspace_ptr, workspace_size, new_box_desc, new_box_ptr);
  }

  // Anchors on the map's grid (stride 16), deltas in [-0.3, 0.3), scores in [0, 1).
  void fill(uint32_t seed) {
    // The layout is channel-major, to match the [1, 4, 1, n] tensor: coordinate k of anchor i sits
    // at k * n + i, with i = (h * width + w) * anchor_num + a.
    const int64_t n = p.hwa();
    anchor_v.assign(size(4, n), 0.0);
    for (int h = 0; h < p.height; ++h)
      for (int w = 0; w < p.width; ++w)
        for (int a = 0; a < p.anchor_num; ++a) {
          const int64_t i = (int64_t{h} * p.width + w) * p.anchor_num + a;
          const std::array<double, 4> box = gridAnchor(h, w, a, 16.0);
          for (int k = 0; k < 4; ++k) anchor_v[size(k, n) + size(i)] = box[k];
        }
    anchors->upload(anchor_v);
    // Reads the anchors back so the host copy holds exactly the values the tensor stores in its
    // data type.
    anchor_v = anchors->download();
    // Different seeds make deltas and scores independent streams. The returned vectors are what
    // reference() reads as the tensors' contents.
    bbox_v = bbox->fillUniform(seed, -0.3, 0.3);
    scores_v = scores->fillUniform(seed + 1, 0.0, 1.0);
  }

  // new_box as docs/kernels.md defines it, rounded to the data type.
  std::vector<double> reference() const {
    // For each element, decodes all n anchors with offset 0, clips them to im_h x im_w, drops
    // boxes under the scaled minimum size and takes the score from channel 1. refTopNms then keeps
    // up to top_thresh candidates, suppresses at nms_thresh and stops at N; unfilled records stay
    // 0 as padding.
    const int64_t n = p.hwa(), N = p.nms_num;
    std::vector<double> out(size(p.batch_size, 5, N), 0.0);
    // For example, im_min_w 10 with scale 2 gives 20, so a box 19 wide is dropped.
    const double min_h = double(p.im_min_h) * p.scale, min_w = double(p.im_min_w) * p.scale;
    for (int64_t b = 0; b < p.batch_size; ++b) {
      std::vector<RefCand> cand;
      for (int64_t i = 0; i < n; ++i) {
        const RefBox anchor{anchor_v[size(i)], anchor_v[size(n + i)], anchor_v[size(2 * n + i)],
                            anchor_v[size(3 * n + i)]};
        // Channel c of anchor i for element b sits at (b * 4 + c) * n + i.
        const double* d = &bbox_v[size(b * 4 * n)];
        const RefBox box = refClip(refDecode(anchor, d[i], d[n + i], d[2 * n + i], d[3 * n + i], 0.0), p.im_h, p.im_w, 0);
        if (box.x2 - box.x1 < min_w || box.y2 - box.y1 < min_h) continue;
        // The anchor index i is passed as the candidate's key.
        cand.push_back({box, scores_v[size((b * 2 + 1) * n + i)], i});
      }
      const std::vector<RefCand> kept = refTopNms(cand, size(p.top_thresh), p.nms_thresh, 0.0, size(N));
      for (size_t j = 0; j < kept.size(); ++j) {
        const double v[5] = {kept[j].box.x1, kept[j].box.y1, kept[j].box.x2, kept[j].box.y2, kept[j].score};
        // Value k of record j sits at (b * 5 + k) * N + j; channel 4 holds the score.
        for (int k = 0; k < 5; ++k) out[size((b * 5 + k) * N) + j] = roundTo(p.dtype, v[k]);
      }
    }
    return out;
  }

  ovraHandle_t handle;
  ProposalParams p;
  std::unique_ptr<Tensor> bbox, scores, anchors, new_box, workspace;
  std::vector<double> bbox_v, scores_v, anchor_v;

  ovraProposalStruct* proposal_desc = nullptr;
  ovraTensorDescriptor_t bbox_desc = nullptr, scores_desc = nullptr, anchors_desc = nullptr, new_box_desc = nullptr;
  void *bbox_ptr = nullptr, *scores_ptr = nullptr, *anchors_ptr = nullptr, *new_box_ptr = nullptr;
  void* workspace_ptr = nullptr;
  size_t workspace_size = 0;

 private:
  ovraProposalStruct* owned_desc = nullptr;
};

// ---- ovraProposalFpn -----------------------------------------------------------------

struct FpnParams {
  ovraDataType_t dtype = OVRA_DTYPE_FLOAT;
  // levels counts the levels given tensors (at most 5). level is the count written into the
  // descriptor, and reference() uses the smaller of the two.
  int batch = 2, anchor_num = 3, levels = 3;  // levels given tensors
  std::array<int, 5> H = {8, 4, 2, 1, 1}, W = {10, 5, 3, 2, 1};
  int nms_num = 50, topk_num = 40;
  float im_min_h = 2, im_min_w = 2, nms_scale = 1, nms_thresh = 0.6f, to_remove = 1;
  int im_h = 128, im_w = 160, level = 3;
  // With the defaults and 3 levels this is 80 + 20 + 6 = 106 positions, or 318 anchor rows.
  int64_t positions() const {
    int64_t s = 0;
    for (int l = 0; l < levels; ++l) s += int64_t{H[l]} * W[l];
    return s;
  }
};

class FpnCall {
 public:
  // Only levels below `levels` get tensors. The other slots of bbox_desc, bbox_ptr, scores_desc
  // and scores_ptr stay null and are passed as null.
  FpnCall(ovraHandle_t h, const FpnParams& params) : handle(h), p(params) {
    const int64_t B = p.batch, A = p.anchor_num;
    for (int l = 0; l < p.levels; ++l) {
      bbox[l] = std::make_unique<Tensor>(p.dtype, std::vector<int64_t>{B, p.H[l], p.W[l], A, 4});
      scores[l] = std::make_unique<Tensor>(p.dtype, std::vector<int64_t>{B, p.H[l], p.W[l], A, 1});
      bbox_desc[l] = bbox[l]->desc, bbox_ptr[l] = bbox[l]->ptr;
      scores_desc[l] = scores[l]->desc, scores_ptr[l] = scores[l]->ptr;
    }
    anchors = std::make_unique<Tensor>(p.dtype, std::vector<int64_t>{p.positions() * A, 4});
    new_box = std::make_unique<Tensor>(p.dtype, std::vector<int64_t>{B, p.topk_num, 4});
    new_score = std::make_unique<Tensor>(p.dtype, std::vector<int64_t>{B, p.topk_num, 1});
    EXPECT_EQ(ovraCreateProposalFpnDescriptor(&owned_desc), OVRA_STATUS_SUCCESS);
    apply();
    size_t ws = 0;
    EXPECT_EQ(ovraGetProposalFpnWorkspaceSize(owned_desc, &ws), OVRA_STATUS_SUCCESS);
    workspace = std::make_unique<Tensor>(OVRA_DTYPE_UINT8, std::vector<int64_t>{static_cast<int64_t>(ws)});
    fpn_desc = owned_desc;
    anchors_desc = anchors->desc, anchors_ptr = anchors->ptr;
    new_box_desc = new_box->desc, new_box_ptr = new_box->ptr;
    new_score_desc = new_score->desc, new_score_ptr = new_score->ptr;
    workspace_ptr = workspace->ptr, workspace_size = ws;
  }
  ~FpnCall() { ovraDestroyProposalFpnDescriptor(owned_desc); }
  FpnCall(const FpnCall&) = delete;
  FpnCall& operator=(const FpnCall&) = delete;

  void apply() {
    EXPECT_EQ(ovraSetProposalFpnDescriptor(owned_desc, p.nms_num, p.topk_num, p.im_min_h, p.im_min_w, p.nms_scale,
                                           p.nms_thresh, p.to_remove, p.im_h, p.im_w, p.level, false),
              OVRA_STATUS_SUCCESS);
  }
  ovraStatus_t run() const {
    // Passes all five level slots, including the null ones past `levels`.
    return ovraProposalFpn(handle, fpn_desc, new_box_desc, new_box_ptr, new_score_desc, new_score_ptr, bbox_desc[0],
                           bbox_ptr[0], bbox_desc[1], bbox_ptr[1], bbox_desc[2], bbox_ptr[2], bbox_desc[3],
                           bbox_ptr[3], bbox_desc[4], bbox_ptr[4], scores_desc[0], scores_ptr[0], scores_desc[1],
                           scores_ptr[1], scores_desc[2], scores_ptr[2], scores_desc[3], scores_ptr[3],
                           scores_desc[4], scores_ptr[4], anchors_desc, anchors_ptr, workspace_ptr, workspace_size);
  }

  // Level l's anchors on its grid (stride 16 * 2^l), deltas in [-0.3, 0.3), scores in [0, 1).
  void fill(uint32_t seed) {
    // Anchors are row-major, four values per row, with the levels concatenated in order. Level l
    // uses stride 16 * 2^l, so level 2 has stride 64. Seeds seed + 2l and seed + 2l + 1 differ for
    // each level and each tensor.
    anchor_v.clear();
    for (int l = 0; l < p.levels; ++l) {
      for (int h = 0; h < p.H[l]; ++h)
        for (int w = 0; w < p.W[l]; ++w)
          for (int a = 0; a < p.anchor_num; ++a) {
            const std::array<double, 4> box = gridAnchor(h, w, a, 16.0 * (1 << l));
            anchor_v.insert(anchor_v.end(), box.begin(), box.end());
          }
      bbox_v[l] = bbox[l]->fillUniform(seed + 2 * l, -0.3, 0.3);
      scores_v[l] = scores[l]->fillUniform(seed + 2 * l + 1, 0.0, 1.0);
    }
    anchors->upload(anchor_v);
    anchor_v = anchors->download();
  }

  // new_box and new_score as docs/kernels.md defines them, rounded to the data type.
  void reference(std::vector<double>* boxes, std::vector<double>* out_scores) const {
    // o (to_remove) is added in decode, in clip and in the size test: with o = 1, a box from x 10
    // to x 10 counts as 1 wide.
    const int64_t A = p.anchor_num, K = p.topk_num;
    const double o = p.to_remove;
    boxes->assign(size(p.batch, K, 4), 0.0);
    out_scores->assign(size(p.batch, K), 0.0);
    for (int64_t b = 0; b < p.batch; ++b) {
      std::vector<RefCand> merged;
      int64_t row0 = 0;
      // row0 is the first row of level l in the concatenated anchors. With level 0 the loop is
      // empty and every output stays 0.
      for (int l = 0; l < std::min(p.level, p.levels); ++l) {
        const int64_t count = int64_t{p.H[l]} * p.W[l] * A;
        std::vector<RefCand> cand;
        for (int64_t i = 0; i < count; ++i) {
          const double* an = &anchor_v[size(row0 + i, 4)];
          // Deltas for level l are [B, count, 4]: anchor i of element b starts at (b * count + i)
          // * 4.
          const double* d = &bbox_v[l][size(b * count + i, 4)];
          const RefBox box = refClip(refDecode({an[0], an[1], an[2], an[3]}, d[0], d[1], d[2], d[3], o), p.im_h,
                                     p.im_w, o);
          if (box.x2 - box.x1 + o < p.im_min_w || box.y2 - box.y1 + o < p.im_min_h) continue;
          cand.push_back({box, scores_v[l][size(b * count + i)], i});
        }
        for (RefCand& k : refTopNms(cand, size(p.nms_num), p.nms_thresh, o, size(p.nms_num))) {
          // Puts the level in the bits above 2^40, well above any index within a level, so keys
          // stay distinct across levels.
          k.key += int64_t{l} << 40;
          merged.push_back(k);
        }
        row0 += count;
      }
      // IoU never exceeds 1, so a threshold of 2 suppresses nothing and only the top K of the
      // merge is kept.
      const std::vector<RefCand> best = refTopNms(merged, size(K), 2.0, o, size(K));  // a rank, no suppression
      for (size_t j = 0; j < best.size(); ++j) {
        const double v[4] = {best[j].box.x1, best[j].box.y1, best[j].box.x2, best[j].box.y2};
        for (int k = 0; k < 4; ++k) (*boxes)[size(b * K + int64_t(j), 4) + k] = roundTo(p.dtype, v[k]);
        (*out_scores)[size(b * K) + j] = roundTo(p.dtype, best[j].score);
      }
    }
  }

  ovraHandle_t handle;
  FpnParams p;
  // Only the first `levels` entries of bbox and scores are allocated.
  std::unique_ptr<Tensor> bbox[5], scores[5], anchors, new_box, new_score, workspace;
  std::vector<double> bbox_v[5], scores_v[5], anchor_v;

  ovraProposalFpnStruct* fpn_desc = nullptr;
  ovraTensorDescriptor_t bbox_desc[5] = {}, scores_desc[5] = {}, anchors_desc = nullptr, new_box_desc = nullptr,
                         new_score_desc = nullptr;
  void *bbox_ptr[5] = {}, *scores_ptr[5] = {}, *anchors_ptr = nullptr, *new_box_ptr = nullptr,
       *new_score_ptr = nullptr, *workspace_ptr = nullptr;
  size_t workspace_size = 0;

 private:
  ovraProposalFpnStruct* owned_desc = nullptr;
};

}  // namespace proposal_test

#endif  // TESTS_KERNELS_PROPOSAL_PROPOSAL_CALL_H_
