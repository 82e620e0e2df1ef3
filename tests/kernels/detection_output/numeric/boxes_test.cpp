// The prior-box, two-stage and pyramid families and the standalone NMS and
// top-k on the emulated device against the double-precision reference:
// SSD (every code type, shared and per-class locations, merged counts),
// RefineDet, FasterRCNN, RetinaNet (union, and blocks with the NMS step),
// QDXKernelNMS and QDXKernelTOPK.
#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "core/launch.h"
#include "kernels/detection_output/detection_output_kernels.h"
#include "kernels/detection_output/detection_test_util.h"
#include "kernels/detection_output/numeric/reference.h"
#include "kernels/detection_output/public_module/nms_module/nms_detection_v2/nms_wrapper.h"

namespace {

using det_ref::RBox;
using det_ref::RDet;
using det_test::Call;
using det_test::Tensor;

// FLOAT results must match the double reference within 1e-5, and any other type (HALF here) within
// 3e-3. The value is the bound handed to RowCheck::expectClose by both row checkers.
double tolerance(ovraDataType_t t) { return t == OVRA_DTYPE_FLOAT ? 1e-5 : 3e-3; }

// The fixture adds one helper, sync(). Every test calls it after launching and before downloading,
// so it never reads buffers that queued device work is still writing.
class DetectionBoxes : public ovra_test::DeviceTest {
 protected:
  void sync() {
    vuskQueue_t queue = nullptr;
    ovraGetQueue(handle, &queue);
    // This is a fatal assertion inside a helper, so a failed sync returns only from sync(). The
    // calling test goes on to compare whatever is in the buffers.
    ASSERT_EQ(vuskQueueSync(queue), vuskSuccess);
  }
};

// Boxes inside [0, 1]: x1, y1 in [0, 0.7), sizes in [0.1, 0.3).
std::vector<double> unitBoxes(size_t n, uint32_t seed) {
  // Four uniforms are drawn per box and written as planes: all x1, then all y1, all x2 and all y2.
  // For example, u = (0.5, 0.2, 0.5, 0) gives x1 = 0.35, y1 = 0.14, x2 = 0.55 and y2 = 0.24. The
  // largest x2 is below 0.7 + 0.3, so each box stays inside the unit square.
  const std::vector<double> u = det_ref::uniform(4 * n, seed, 0, 1);
  std::vector<double> planes(4 * n);
  for (size_t p = 0; p < n; ++p) {
    planes[p] = 0.7 * u[4 * p], planes[n + p] = 0.7 * u[4 * p + 1];
    planes[2 * n + p] = planes[p] + 0.1 + 0.2 * u[4 * p + 2];
    planes[3 * n + p] = planes[n + p] + 0.1 + 0.2 * u[4 * p + 3];
  }
  return planes;
}

// ---- SSD and RefineDet --------------------------------------------------------------------

struct PriorData {
  // These are host copies of the uploaded inputs. arm_loc and arm_conf are filled only for
  // RefineDet. priors holds eight planes of num_box values: four corner planes, then four variance
  // planes.
  std::vector<double> loc, conf, priors, arm_loc, arm_conf;
};

// Code 0 adds the variance-scaled offsets to the corners. Code 1 passes the scaled offsets to
// decodeAnchor. Any other code scales the offsets by the prior's width or height. For example,
// with code 2, prior (0, 0, 0.2, 0.4), v[0] = 0.1 and l[0] = 1, x1 becomes 0 + 0.1 * 1 * 0.2 =
// 0.02.
RBox decodePrior(const RBox& p, const double v[4], const double l[4], int code) {
  if (code == 0) return {p.x1 + v[0] * l[0], p.y1 + v[1] * l[1], p.x2 + v[2] * l[2], p.y2 + v[3] * l[3]};
  if (code == 1) return det_ref::decodeAnchor(p, v[0] * l[0], v[1] * l[1], v[2] * l[2], v[3] * l[3]);
  const double pw = p.x2 - p.x1, ph = p.y2 - p.y1;
  return {p.x1 + v[0] * l[0] * pw, p.y1 + v[1] * l[1] * ph, p.x2 + v[2] * l[2] * pw, p.y2 + v[3] * l[3] * ph};
}

// For each image and each non-background class, a prior becomes a candidate only if its score is
// strictly above thresh_confidence. For RefineDet it must also pass the objectness gate. Each
// class's candidates are cut to num_topk and put through NMS, which uses eta and the minimum
// threshold. The survivors of all classes are then cut to num_keep.
std::vector<std::vector<RDet>> priorReference(const det_test::SsdShape& s, const PriorData& d, bool refinedet) {
  const int N = s.num_batch, C = s.num_class, B = s.num_box;
  std::vector<std::vector<RDet>> out;
  for (int b = 0; b < N; ++b) {
    std::vector<RDet> kept;
    for (int c = 0; c < C; ++c) {
      if (c == s.background_label_id) continue;
      std::vector<RDet> cand;
      for (int p = 0; p < B; ++p) {
        // arm_conf has two planes per image, and only the second (index b * 2 + 1) is compared
        // with object_score.
        if (refinedet && !(d.arm_conf[(b * 2 + 1) * B + p] >= s.object_score)) continue;
        const double score = d.conf[(size_t(b) * C + c) * B + p];
        if (!(score > s.thresh_confidence)) continue;
        double v[4], l[4];
        // With variance_encoded_in_target every variance is 1. Otherwise the variances come from
        // prior planes 4 to 7.
        for (int k = 0; k < 4; ++k) v[k] = s.variance_encoded_in_target ? 1.0 : d.priors[(4 + k) * B + p];
        // Shared locations use four rows per image. Per-class locations use four rows per image
        // and class. For example, with b = 1, c = 2 and C = 4, row0 = (4 + 2) * 4 = 24.
        const int row0 = s.share_location ? b * 4 : (b * C + c) * 4;
        RBox box{d.priors[p], d.priors[B + p], d.priors[2 * B + p], d.priors[3 * B + p]};
        // RefineDet decodes twice with the same variances and code type: first the prior with
        // arm_loc, then the refined box with loc.
        if (refinedet) {
          for (int k = 0; k < 4; ++k) l[k] = d.arm_loc[size_t(row0 + k) * B + p];
          box = decodePrior(box, v, l, s.code_type);
        }
        for (int k = 0; k < 4; ++k) l[k] = d.loc[size_t(row0 + k) * B + p];
        box = decodePrior(box, v, l, s.code_type);
        if (s.clip) box = det_ref::clip(box);
        cand.push_back({box, score, c});
      }
      const std::vector<RDet> k = det_ref::nms(det_ref::top(cand, size_t(s.num_topk)),
                                               {s.thresh_nms, false, 1, s.eta, s.min_thresh_nms}, 1u << 30);
      kept.insert(kept.end(), k.begin(), k.end());
    }
    out.push_back(det_ref::top(kept, size_t(s.num_keep)));
  }
  return out;
}

// Each input gets its own seed offset: loc uses seed, conf seed + 1, the arm tensors seed + 2 and
// + 3, and the prior corners seed + 4.
PriorData fillPriors(Call* c, const det_test::SsdShape& s, bool refinedet, uint32_t seed) {
  PriorData d;
  d.loc = c->inputs[0]->fillUniform(seed, -1, 1);
  d.conf = c->inputs[1]->fillUniform(seed + 1, 0, 1);
  if (refinedet) {
    d.arm_loc = c->inputs[2]->fillUniform(seed + 2, -1, 1);
    d.arm_conf = c->inputs[3]->fillUniform(seed + 3, 0, 1);
  }
  std::vector<double> priors = unitBoxes(size_t(s.num_box), seed + 4);
  const std::vector<double> var = {0.1, 0.1, 0.2, 0.2};
  // Four constant variance planes are appended, each num_box long, giving 8 * num_box values in
  // the bias.
  for (int k = 0; k < 4; ++k) priors.insert(priors.end(), size_t(s.num_box), var[k]);
  c->bias->upload(priors);
  // The priors are read back after upload, so the reference decodes exactly the values the device
  // holds.
  d.priors = c->bias->download();
  return d;
}

// Without merging, image b owns a block of ssdRows(s) rows of 7 values and its own count. With
// merging, the rows of all images follow each other and counts[0] holds the total. For example,
// with reference sizes 3 and 5, image 1 starts at row 3 merged and at row M unmerged.
void expectPriorRows(const det_test::SsdShape& s, const Call& c, const std::vector<std::vector<RDet>>& ref,
                     bool merged) {
  const std::vector<double> out = c.output->download(), counts = c.output_size->download();
  const size_t M = size_t(det_test::ssdRows(s));
  det_ref::RowCheck check;
  size_t next = 0, total = 0;
  for (int b = 0; b < s.num_batch; ++b) {
    if (!merged) {
      ASSERT_EQ(counts[b], double(ref[b].size())) << "image " << b;
    }
    std::vector<std::vector<double>> rows;
    for (const RDet& d : ref[b]) rows.push_back(det_ref::row7(b, d));
    check.add(out, (merged ? next : b * M) * 7, 7, rows);
    next += ref[b].size(), total += ref[b].size();
  }
  if (merged) {
    EXPECT_EQ(counts[0], double(total));
  }
  // This stops a case with no detection anywhere from passing by comparing nothing.
  EXPECT_GT(total, 0u);
  check.expectClose(tolerance(s.dtype));
}

TEST_F(DetectionBoxes, SsdAgainstTheReference) {
  struct Row {
    const char* what;
    ovraDataType_t dtype;
    int share_location, code_type, variance_encoded, clip;
    float eta;
    std::vector<int64_t> counts;
  };
  // The counts column becomes output_size_dims. Only {1} is checked as merged; {-1} and {} are
  // checked per image.
  const Row rows[] = {
      {"centre-size, shared", OVRA_DTYPE_FLOAT, 1, 1, 0, 1, 1.0f, {-1}},
      {"corner, per class, adaptive", OVRA_DTYPE_FLOAT, 0, 0, 0, 0, 0.7f, {-1}},
      {"corner-size, variances in the target", OVRA_DTYPE_FLOAT, 1, 2, 1, 1, 1.0f, {-1}},
      {"merged counts", OVRA_DTYPE_FLOAT, 1, 1, 0, 1, 1.0f, {1}},
      {"no count descriptor", OVRA_DTYPE_FLOAT, 1, 1, 0, 1, 1.0f, {}},
      {"HALF", OVRA_DTYPE_HALF, 0, 1, 0, 1, 1.0f, {-1}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    det_test::SsdShape s;
    // Class 1 is the background label, so the reference skips it. Each case has 3 images and 40
    // priors.
    s.dtype = row.dtype, s.num_batch = 3, s.num_class = 4, s.num_box = 40, s.num_topk = 12, s.num_keep = 25;
    s.share_location = row.share_location, s.code_type = row.code_type;
    s.variance_encoded_in_target = row.variance_encoded, s.clip = row.clip, s.eta = row.eta, s.min_thresh_nms = 0.3f;
    s.thresh_nms = 0.6f, s.background_label_id = 1, s.output_size_dims = row.counts;
    Call c;
    det_test::priorBoxCall(&c, s, false);
    const PriorData d = fillPriors(&c, s, false, 31);
    c.sizeWorkspace(handle);
    ASSERT_EQ(c.run(handle), OVRA_STATUS_SUCCESS);
    sync();
    expectPriorRows(s, c, priorReference(s, d, false), row.counts == std::vector<int64_t>{1});
  }
}

// A top-0 reaches the kernel only when launched directly (the host refuses
// it): each class keeps nothing, so no image has a detection, and nothing
// before the first score is read.
TEST_F(DetectionBoxes, SsdKernelWithTopZeroKeepsNothing) {
  // Because the confidence threshold is 0, any positive score would qualify. Only the top-0 can
  // leave an image empty.
  det_test::SsdShape s;
  s.num_batch = 2, s.num_class = 3, s.num_box = 16, s.num_keep = 10, s.thresh_confidence = 0.0f;
  Call c;
  det_test::priorBoxCall(&c, s, false);
  fillPriors(&c, s, false, 5);
  c.sizeWorkspace(handle);
  // The counts are preset to 7, so reading zeros afterwards shows that the kernel wrote them.
  c.output_size->upload(std::vector<double>(2, 7.0));
  vuskQueue_t queue = nullptr;
  ovraGetQueue(handle, &queue);
  // The library's own stub, as registered (a test-side instance would be another address).
  using SsdStub = void(*) OVRA_SSD_PARAMS(float);
  SsdStub stub = nullptr;
  // The stub is looked up among the registered kernels by its exact registered name. A missing
  // entry fails the assertion below instead of launching null.
  for (const emu::RegisteredKernel& k : emu::registeredKernels())
    if (k.name == "_Z33QDXUnionXKernelSsdDetectionOutputIfEvPT_S1_S1_S1_PvS1_iiiiiiiiiiiiffffib")
      stub = reinterpret_cast<SsdStub>(const_cast<void*>(k.stub));
  ASSERT_NE(stub, nullptr);
  // Four units are launched as one UNION1 job on the handle's queue. The literal 0 after s.clip is
  // the top-k that the host would refuse.
  const ovra_extra::LaunchConfig cfg{{4, 1, 1}, VUSK_FUNC_TYPE_UNION1, queue};
  float* in0 = static_cast<float*>(c.input[0]);
  float* in1 = static_cast<float*>(c.input[1]);
  ASSERT_EQ(ovra_extra::launchKernel(cfg, ovra_extra::LaunchCheck::kChecked, "QDXUnionXKernelSsdDetectionOutput", stub,
                                     in0, in1,
                                     static_cast<float*>(c.bias_ptr), static_cast<float*>(c.output_ptr),
                                     c.output_size_ptr, static_cast<float*>(c.workspace), s.num_batch, s.num_box,
                                     s.num_class, s.share_location, s.background_label_id, s.code_type,
                                     s.variance_encoded_in_target, s.clip, 0, s.num_keep, 64, 64,
                                     s.thresh_confidence, s.thresh_nms, s.eta, s.min_thresh_nms, 1, false),
            OVRA_STATUS_SUCCESS);
  sync();
  EXPECT_EQ(c.output_size->download(), std::vector<double>(2, 0.0));
}

TEST_F(DetectionBoxes, SsdMergedOnArch592AndLowLatencyOn520) {
  det_test::SsdShape s;
  s.num_batch = 4, s.num_box = 30, s.output_size_dims = {1};
  Call c;
  det_test::priorBoxCall(&c, s, false);
  const PriorData d = fillPriors(&c, s, false, 41);
  c.sizeWorkspace(handle);
  // This case uses merged counts over four images.
  ASSERT_EQ(c.run(handle), OVRA_STATUS_SUCCESS);  // main kernel and the copy step
  sync();
  expectPriorRows(s, c, priorReference(s, d, false), true);

  // The model is switched before the second call, which uses one image and per-image counts.
  useModel("7R2100");
  s.num_batch = 1, s.output_size_dims = {-1};
  Call one;
  det_test::priorBoxCall(&one, s, false);
  const PriorData d1 = fillPriors(&one, s, false, 43);
  one.sizeWorkspace(handle);
  ASSERT_EQ(one.run(handle), OVRA_STATUS_SUCCESS);
  sync();
  expectPriorRows(s, one, priorReference(s, d1, false), false);
}

TEST_F(DetectionBoxes, RefinedetAgainstTheReference) {
  // Shared locations are checked first, then per-class locations. An object_score of 0.4 drops
  // each prior whose second arm_conf plane is below it.
  for (const int share : {1, 0}) {
    SCOPED_TRACE(share);
    det_test::SsdShape s;
    s.num_batch = 2, s.num_class = 3, s.num_box = 40, s.num_topk = 10, s.num_keep = 20, s.share_location = share;
    s.object_score = 0.4f;
    Call c;
    det_test::priorBoxCall(&c, s, true);
    const PriorData d = fillPriors(&c, s, true, 51);
    c.sizeWorkspace(handle);
    ASSERT_EQ(c.run(handle), OVRA_STATUS_SUCCESS);
    sync();
    expectPriorRows(s, c, priorReference(s, d, true), false);
  }
}

// ---- FasterRCNN --------------------------------------------------------------------------------

TEST_F(DetectionBoxes, FasterRcnnAgainstTheReference) {
  for (const ovraDataType_t dtype : {OVRA_DTYPE_FLOAT, OVRA_DTYPE_HALF}) {
    SCOPED_TRACE(dtype);
    det_test::RcnnShape s;
    s.dtype = dtype, s.num_box = 30, s.num_class = 4, s.scale = 1.5f, s.thresh_confidence = 0.4f;
    Call c;
    det_test::fasterRcnnCall(&c, s);
    const int N = s.num_batch, B = s.num_box, C = s.num_class;
    const std::vector<double> deltas = c.inputs[0]->fillUniform(61, -0.5, 0.5);
    const std::vector<double> scores = c.inputs[1]->fillUniform(62, 0, 1);
    std::vector<double> proposals;
    // Each image's proposals are five planes: the batch index repeated B times, then x1, y1, x2
    // and y2. Even planes are scaled by the image width and odd planes by the height.
    for (int b = 0; b < N; ++b) {
      const std::vector<double> unit = unitBoxes(size_t(B), 63 + b);
      proposals.insert(proposals.end(), size_t(B), double(b));
      for (int k = 0; k < 4; ++k)
        for (int p = 0; p < B; ++p) proposals.push_back(unit[k * B + p] * (k % 2 == 0 ? s.width_image : s.height_image));
    }
    c.inputs[2]->upload(proposals);
    // The proposals are read back so the reference uses the values as stored.
    proposals = c.inputs[2]->download();
    c.sizeWorkspace(handle);
    ASSERT_EQ(c.run(handle), OVRA_STATUS_SUCCESS);
    sync();
    const std::vector<double> out = c.output->download(), counts = c.output_size->download();
    det_ref::RowCheck check;
    for (int b = 0; b < N; ++b) {
      std::vector<RDet> kept;
      // Class 0 is never decoded. Deltas are laid out as [image][class][4][box], and the decoded
      // box is clipped to the image before being divided by scale. For example, x1 = 30 becomes 20
      // at scale 1.5.
      for (int cls = 1; cls < C; ++cls) {
        std::vector<RDet> cand;
        for (int p = 0; p < B; ++p) {
          const double score = scores[(size_t(b) * C + cls) * B + p];
          if (!(score > s.thresh_confidence)) continue;
          const auto prop = [&](int k) { return proposals[(size_t(b) * 5 + k) * B + p]; };
          const auto delta = [&](int k) { return deltas[((size_t(b) * C + cls) * 4 + k) * B + p]; };
          RBox box = det_ref::clip(det_ref::decodeAnchor({prop(1), prop(2), prop(3), prop(4)}, delta(0), delta(1),
                                                         delta(2), delta(3)),
                                   s.height_image, s.width_image);
          box = {box.x1 / s.scale, box.y1 / s.scale, box.x2 / s.scale, box.y2 / s.scale};
          cand.push_back({box, score, cls});
        }
        const std::vector<RDet> k = det_ref::nms(cand, {s.thresh_nms}, 1u << 30);
        kept.insert(kept.end(), k.begin(), k.end());
      }
      // Cutting to kept.size() removes nothing here; it only puts the merged classes in top()'s
      // order.
      kept = det_ref::top(kept, kept.size());
      ASSERT_EQ(counts[b], double(kept.size()));
      std::vector<std::vector<double>> rows;
      for (const RDet& d : kept) rows.push_back({double(d.cls), d.score, d.b.x1, d.b.y1, d.b.x2, d.b.y2});
      // Each image owns B * C rows of 6 values: class, score and four corners.
      check.add(out, size_t(b) * B * C * 6, 6, rows);
    }
    EXPECT_FALSE(check.got.empty());
    check.expectClose(dtype == OVRA_DTYPE_FLOAT ? 1e-5 : 3e-3);
  }
}

// ---- RetinaNet ---------------------------------------------------------------------------------

struct RetinaData {
  // maps holds ten tensors: five levels of class logits, then five levels of box deltas. anchors
  // holds 5 levels times 9 anchors of 4 corners each.
  std::vector<std::vector<double>> maps;
  std::vector<double> anchors;
};

RetinaData fillRetina(Call* c, uint32_t seed) {
  RetinaData d;
  for (int i = 0; i < 10; ++i)
    d.maps.push_back(i < 5 ? c->inputs[i]->fillUniform(seed + i, -7, 1) : c->inputs[i]->fillUniform(seed + i, -0.5, 0.5));
  std::vector<double> anchors;
  const std::vector<double> u = det_ref::uniform(45 * 2, seed + 20, 0, 1);
  for (int l = 0; l < 5; ++l)
    for (int a = 0; a < 9; ++a) {
      // Each anchor is centred on the origin. Its width is (32 << l) times a factor in [0.5, 1.5),
      // and its height is the width times an aspect in [0.5, 1.5). Level 2, for example, starts
      // from 128.
      const double size = (32 << l) * (0.5 + u[2 * (l * 9 + a)]), aspect = 0.5 + u[2 * (l * 9 + a) + 1];
      anchors.insert(anchors.end(), {-size / 2, -size * aspect / 2, size / 2, size * aspect / 2});
    }
  c->bias->upload(anchors);
  d.anchors = c->bias->download();
  return d;
}

std::vector<std::vector<RDet>> retinaReference(const det_test::RetinaShape& s, const RetinaData& d) {
  const int A = 9, C = 80;
  std::vector<std::vector<RDet>> out;
  for (int b = 0; b < s.num_batch; ++b) {
    std::vector<RDet> cand;
    for (int l = 0; l < 5; ++l) {
      // Each level halves the previous height and width. With level0 = {16, 32}, level 4 is 1 by
      // 2.
      const int H = s.level0.first >> l, W = s.level0.second >> l;
      struct Pick {
        double score;
        int64_t index;
      };
      std::vector<Pick> picks;
      for (int h = 0; h < H; ++h)
        for (int w = 0; w < W; ++w)
          for (int a = 0; a < A; ++a)
            for (int c = 0; c < C; ++c) {
              const double logit = d.maps[l][((size_t(b) * A * C + a * C + c) * H + h) * W + w];
              // Scores are rounded to the tested type before the threshold test and the sort, so
              // HALF ties and cutoffs fall where the device's do.
              const double score = ovra_test::roundTo(s.dtype, det_ref::sigmoid(logit));
              if (score > s.thresh_confidence) picks.push_back({score, ((int64_t(h) * W + w) * A + a) * C + c});
            }
      // Equal scores keep the lower flat index first. Only the num_topk best picks of each level
      // are decoded.
      std::stable_sort(picks.begin(), picks.end(), [](const Pick& x, const Pick& y) {
        return x.score != y.score ? x.score > y.score : x.index < y.index;
      });
      if (picks.size() > size_t(s.num_topk)) picks.resize(size_t(s.num_topk));
      const double stride = double(8 << l);
      for (const Pick& p : picks) {
        // The flat index is unpacked into class, anchor and position. For example, with C = 80 and
        // A = 9, index 1000 gives c = 40, a = 3 and pos = 1. At W = 32 and level 0 that shifts the
        // anchor by (8, 0).
        const int c = int(p.index % C), a = int(p.index / C % A), pos = int(p.index / (C * A));
        const double sx = (pos % W) * stride, sy = (pos / W) * stride;
        const double* an = &d.anchors[(size_t(l) * A + a) * 4];
        // Deltas are laid out as [image][anchor * 4 + k][h][w], so pos = h * W + w addresses one
        // cell within a plane.
        const auto delta = [&](int k) { return d.maps[5 + l][((size_t(b) * A * 4 + a * 4 + k) * H) * W + pos]; };
        const RBox box = det_ref::decodeAnchor({an[0] + sx, an[1] + sy, an[2] + sx, an[3] + sy}, delta(0), delta(1),
                                               delta(2), delta(3));
        cand.push_back({det_ref::stored(s.dtype, box), p.score, c});
      }
    }
    // All levels' candidates go through per-class NMS over the 80 classes and are cut to
    // num_detection.
    out.push_back(det_ref::perClass(cand, C, {s.thresh_nms}, size_t(s.num_detection), size_t(s.num_detection)));
  }
  return out;
}

// Rows of every image one after another from row 0, zeros after them.
void expectRetinaRows(const det_test::RetinaShape& s, const Call& c, const std::vector<std::vector<RDet>>& ref) {
  const std::vector<double> out = c.output->download(), counts = c.output_size->download();
  std::vector<std::vector<double>> rows;
  for (int b = 0; b < s.num_batch; ++b) {
    ASSERT_EQ(counts[b], double(ref[b].size())) << "image " << b;
    for (const RDet& d : ref[b]) rows.push_back(det_ref::row7(b, d));
  }
  ASSERT_FALSE(rows.empty());
  det_ref::RowCheck check;
  check.add(out, 0, 7, rows);
  check.expectClose(tolerance(s.dtype));
  // Every value after the last expected row must be exactly zero.
  for (size_t v = rows.size() * 7; v < out.size(); ++v) ASSERT_EQ(out[v], 0.0) << v;
}

TEST_F(DetectionBoxes, RetinaUnionAndBlocksWithTheNmsStep) {
  for (const ovraDataType_t dtype : {OVRA_DTYPE_FLOAT, OVRA_DTYPE_HALF})
    for (const bool blocks : {false, true}) {
      SCOPED_TRACE(std::to_string(dtype) + (blocks ? " blocks" : " union"));
      // Each case starts from emu::reset(). Only block cases then limit the job and cluster
      // counts.
      emu::reset();
      if (blocks) {
        ASSERT_TRUE(emu::setJobLimit(0, 1));
        ASSERT_TRUE(emu::setClusterLimit(0, 2));  // three images: the last one through RetinaNMS
      }
      det_test::RetinaShape s;
      s.dtype = dtype, s.num_batch = 3, s.level0 = {16, 32}, s.num_topk = 40, s.num_detection = 25;
      s.thresh_confidence = 0.3f, s.thresh_nms = 0.4f;
      Call c;
      det_test::retinaCall(&c, s);
      const RetinaData d = fillRetina(&c, 71);
      c.sizeWorkspace(handle);
      ASSERT_EQ(c.run(handle), OVRA_STATUS_SUCCESS);
      sync();
      expectRetinaRows(s, c, retinaReference(s, d));
    }
}

// ---- standalone NMS and top-k ------------------------------------------------------------------

TEST_F(DetectionBoxes, StandaloneNms) {
  const uint32_t sets = 2, n = 30, max_out = 12, classes = 3;
  Tensor boxes(OVRA_DTYPE_FLOAT, {sets, 4, n}), scores(OVRA_DTYPE_FLOAT, {sets, n}), cls(OVRA_DTYPE_FLOAT, {sets, n});
  std::vector<double> b;
  for (uint32_t s = 0; s < sets; ++s) {
    const std::vector<double> u = unitBoxes(n, 80 + s);
    b.insert(b.end(), u.begin(), u.end());
  }
  boxes.upload(b);
  const std::vector<double> sc = scores.fillUniform(82, 0, 1);
  // Class ids are floored uniforms in [0, 3), so they are the whole numbers 0, 1 and 2 stored as
  // floats.
  std::vector<double> k = det_ref::uniform(sets * n, 83, 0, classes);
  for (double& x : k) x = std::floor(x);
  cls.upload(k);
  Tensor out(OVRA_DTYPE_FLOAT, {sets, 7, max_out}), count(OVRA_DTYPE_INT32, {sets});
  // The output is preset to 9.0, so the zero check on unused rows shows the kernel cleared them.
  out.upload(std::vector<double>(sets * 7 * max_out, 9.0));
  const ovraStatus_t st =
      nmsWrapper(handle, static_cast<uint32_t*>(count.ptr), out.ptr, boxes.ptr, scores.ptr, cls.ptr, nullptr, nullptr,
                 nullptr, nullptr, nullptr, nullptr, n, max_out, sets, 0.3f, 0.2f, SAVE_DETECTION, OVRA_DIOU_NMS, 0.0f,
                 0.9f, 1.0f, false, false, 1.0f, 1.0f, true, classes, DATA_VALUE_MAJOR, DATA_VALUE_MAJOR,
                 OVRA_DTYPE_FLOAT);
  ASSERT_EQ(st, OVRA_STATUS_SUCCESS);
  sync();
  const std::vector<double> got = out.download(), counts = count.download();
  for (uint32_t s = 0; s < sets; ++s) {
    std::vector<RDet> cand;
    for (uint32_t i = 0; i < n; ++i) {
      // The reference mirrors the call: a score must exceed 0.2 to be a candidate, and per-class
      // NMS uses 0.3 with the {true, 0.9} options.
      if (!(sc[s * n + i] > 0.2)) continue;
      const auto v = [&](int c) { return b[(s * 4 + c) * n + i]; };
      cand.push_back({{v(0), v(1), v(2), v(3)}, sc[s * n + i], int(k[s * n + i])});
    }
    const std::vector<RDet> kept = det_ref::perClass(cand, int(classes), {0.3, true, 0.9}, max_out, max_out);
    ASSERT_EQ(counts[s], double(kept.size()));
    for (uint32_t r = 0; r < max_out; ++r) {
      const std::vector<double> want = r < kept.size() ? det_ref::row7(int(s), kept[r]) : std::vector<double>(7, 0.0);
      // The output is planar per set, so value c of row r sits at (s * 7 + c) * max_out + r.
      for (int c = 0; c < 7; ++c) EXPECT_NEAR(got[(s * 7 + c) * max_out + r], want[c], 1e-6) << s << "/" << r;
    }
  }
}

TEST_F(DetectionBoxes, StandaloneTopk) {
  const uint32_t rows = 3, cols = 10, k = 4;
  Tensor in(OVRA_DTYPE_FLOAT, {rows, cols}), out(OVRA_DTYPE_FLOAT, {rows, 2 * k});
  std::vector<double> v = in.fillUniform(90, -1, 1);
  // This makes one tie, at columns 2 and 5 of row 0.
  v[5] = v[2];  // equal values go to the lower column
  in.upload(v);
  // The output is preset to 5.0 so that empty slots must be written as 0 values and -1 indices.
  out.upload(std::vector<double>(rows * 2 * k, 5.0));
  ASSERT_EQ(topkWrapper(handle, TOPK_VALUE_AND_INDEX, false, in.ptr, out.ptr, nullptr, nullptr, rows, cols, k, 0, 0, 0,
                        0.5f, 100, 1, true, true, true, OVRA_DTYPE_FLOAT),
            OVRA_STATUS_SUCCESS);
  sync();
  const std::vector<double> got = out.download();
  for (uint32_t r = 0; r < rows; ++r) {
    std::vector<uint32_t> idx;
    // The reference skips column 0, keeps values below 0.5 and sorts them in ascending order.
    // Stable sorting keeps tied columns in column order. Each index is expected with 100 added.
    for (uint32_t c = 1; c < cols; ++c)
      if (v[r * cols + c] < 0.5) idx.push_back(c);
    std::stable_sort(idx.begin(), idx.end(), [&](uint32_t a, uint32_t b) { return v[r * cols + a] < v[r * cols + b]; });
    for (uint32_t j = 0; j < k; ++j) {
      const bool real = j < idx.size();
      EXPECT_EQ(got[r * 2 * k + j], real ? v[r * cols + idx[j]] : 0.0) << r << "/" << j;
      EXPECT_EQ(got[r * 2 * k + k + j], real ? idx[j] + 100.0 : -1.0) << r << "/" << j;
    }
  }
}

}  // namespace
