// The grid families on the emulated device against the double-precision
// reference: YOLOv2, YOLOv3, YOLOv4 (every suppression variant), YOLOv5 and
// PP-YOLO, FLOAT and HALF; the block pipelines give the single kernels'
// rows bit for bit; kernels refuse buffers shorter than the call.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernels/detection_output/detection_test_util.h"
#include "kernels/detection_output/numeric/reference.h"

namespace {

using det_ref::RDet;
using det_test::Call;

// Downloaded results as doubles. counts has one entry per image, indexed counts[b], and output
// holds each image's rows at that image's fixed stride.
struct Result {
  std::vector<double> output, counts;
};

// Runs a call on the device with data drawn from seed: maps uniform in
// [-3, 3], anchors in [lo, hi). Returns the output and counts, and the
// stored inputs and anchors.
struct DeviceRun {
  // One vector per entry of c.inputs, in the same order. The references decode from these vectors
  // and from bias, not from freshly drawn data.
  std::vector<std::vector<double>> inputs;
  std::vector<double> bias;
  Result result;
};

// Input i is filled with seed + i and the anchors with seed + 100. Two calls with the same make
// and seed therefore see identical data, which the bit-for-bit pipeline comparisons rely on.
template <typename Make>
DeviceRun runOnDevice(ovraHandle_t handle, Make&& make, uint32_t seed, double lo, double hi) {
  Call c;
  make(&c);
  DeviceRun r;
  for (size_t i = 0; i < c.inputs.size(); ++i) r.inputs.push_back(c.inputs[i]->fillUniform(seed + i, -3, 3));
  r.bias = c.bias->fillUniform(seed + 100, lo, hi);
  c.sizeWorkspace(handle);
  EXPECT_EQ(c.run(handle), OVRA_STATUS_SUCCESS);
  // run only enqueues the work, so the queue is synced before downloading. A failed sync is
  // reported through EXPECT and the result is still downloaded.
  vuskQueue_t queue = nullptr;
  ovraGetQueue(handle, &queue);
  EXPECT_EQ(vuskQueueSync(queue), vuskSuccess);
  r.result = {c.output->download(), c.output_size->download()};
  return r;
}

class DetectionGrid : public ovra_test::DeviceTest {
 protected:
  // ASSERT inside a void helper returns only from the helper, so a failed limit does not stop the
  // calling test. The tests call emu::reset() before each baseline run and setBlocks before each
  // blocked run.
  void setBlocks(int blocks) {
    ASSERT_TRUE(emu::setJobLimit(0, 1));
    ASSERT_TRUE(emu::setClusterLimit(0, blocks));
  }
};

// The same bound applies to both DIFF1 and DIFF2 in RowCheck::expectClose. HALF gets the looser
// 3e-3 because inputs, boxes and scores are rounded to half.
double tolerance(ovraDataType_t t) { return t == OVRA_DTYPE_FLOAT ? 1e-5 : 3e-3; }

// ---- the reference of YOLOv3, YOLOv4, YOLOv5 and PP-YOLO --------------------------------

struct GridRef {
  std::vector<std::vector<RDet>> kept;             // per image, best first
  std::vector<std::vector<std::vector<double>>> scores;  // per image and record, the class scores
};

// For each image, the maps are walked in order, then rows, columns and anchors. This makes
// recs.size() the record index stored in src. Each record is decoded, scored, thresholded,
// suppressed per class and cut to the best num_keep.
GridRef gridReference(const det_test::YoloShape& s, const DeviceRun& run) {
  // Each anchor carries V values: four box terms, one objectness logit and C class logits.
  const int A = s.num_anchor, C = s.num_class, V = 5 + C;
  const bool v5 = s.mode == OVRA_DETECTION_OUTPUT_YOLOV5;
  const bool single = s.mode == OVRA_DETECTION_OUTPUT_YOLOV4 && s.nms_type == OVRA_DEFAULT_SINGLE_LABEL_NMS;
  // Clipping to [0, 1] happens only for YOLOv3 and PP-YOLO, and only when s.clip is set. YOLOv4
  // and YOLOv5 boxes may extend past the image.
  const bool clip = (s.mode == OVRA_DETECTION_OUTPUT_YOLOV3 || s.mode == OVRA_DETECTION_OUTPUT_PPYOLO) && s.clip;
  int64_t boxes = 0;
  // Total anchors over all maps, used below to cap per-class suppression for every mode except
  // YOLOv5.
  for (const auto& m : s.maps) boxes += int64_t{m.first} * m.second * A;
  GridRef ref;
  for (int b = 0; b < s.num_batch; ++b) {
    std::vector<RDet> cand;
    std::vector<std::vector<double>> recs;
    for (size_t i = 0; i < s.maps.size(); ++i) {
      const int H = s.maps[i].first, W = s.maps[i].second;
      // YOLOv4 with per-map scales uses scales[i]; every other case uses scale_x_y. With sc = 1.2
      // the cell offset sigmoid*1.2 - 0.1 spans (-0.1, 1.1), and sigmoid = 0.5 still gives the
      // cell centre.
      const double sc = s.mode == OVRA_DETECTION_OUTPUT_YOLOV4 && !s.scales.empty() ? s.scales[i] : s.scale_x_y;
      for (int h = 0; h < H; ++h)
        for (int w = 0; w < W; ++w)
          for (int a = 0; a < A; ++a) {
            // Layout of map i: image, row, column, anchor, then the V values innermost.
            const auto t = [&](int k) { return run.inputs[i][(((size_t(b) * H + h) * W + w) * A + a) * V + k]; };
            // Anchors are (width, height) pairs, with map i's A anchors starting at pair i*A.
            const double aw = run.bias[2 * (i * A + a)], ah = run.bias[2 * (i * A + a) + 1];
            double cx, cy, bw, bh;
            if (v5) {
              // The YOLOv5 offset 2*sigmoid - 0.5 spans (-0.5, 1.5), and the size factor
              // (2*sigmoid)^2 spans (0, 4). For t = 0 this gives cx = (w + 0.5)/W and bw =
              // aw/width_image.
              cx = (w + 2 * det_ref::sigmoid(t(0)) - 0.5) / W, cy = (h + 2 * det_ref::sigmoid(t(1)) - 0.5) / H;
              const double sw = 2 * det_ref::sigmoid(t(2)), sh = 2 * det_ref::sigmoid(t(3));
              bw = sw * sw * aw / s.width_image, bh = sh * sh * ah / s.height_image;
            } else {
              cx = (w + det_ref::sigmoid(t(0)) * sc - (sc - 1) / 2) / W;
              cy = (h + det_ref::sigmoid(t(1)) * sc - (sc - 1) / 2) / H;
              // clampedExp caps the exponent at log(1000/16), so a box grows to at most 62.5 times
              // its anchor.
              bw = det_ref::clampedExp(t(2)) * aw / s.width_image, bh = det_ref::clampedExp(t(3)) * ah / s.height_image;
            }
            // Corners are rounded to the data type before clipping and suppression, matching
            // values the device holds in that type.
            det_ref::RBox box = det_ref::stored(s.dtype, det_ref::centred(cx, cy, bw, bh));
            if (clip) box = det_ref::clip(box);
            std::vector<double> score(static_cast<size_t>(C));
            for (int c = 0; c < C; ++c)
              score[c] = ovra_test::roundTo(s.dtype, det_ref::sigmoid(t(4)) * det_ref::sigmoid(t(5 + c)));
            if (single) {
              // max_element returns the first maximum, so on a tie the lowest class keeps its
              // score.
              const size_t best = std::max_element(score.begin(), score.end()) - score.begin();
              for (size_t c = 0; c < score.size(); ++c)
                if (c != best) score[c] = 0;
            }
            for (int c = 0; c < C; ++c)
              if (score[c] > s.thresh_confidence) cand.push_back({box, score[c], c, int(recs.size())});
            // A record is pushed for every anchor, even one with no candidate, so src stays a
            // valid index into recs.
            recs.push_back(score);
          }
    }
    det_ref::RSuppression sup{s.thresh_nms};
    // Greedy NMS uses DIoU with a fixed beta of 0.6, and DIoU NMS uses s.beta. All other cases
    // suppress on plain IoU at thresh_nms.
    if (s.mode == OVRA_DETECTION_OUTPUT_YOLOV4 && (s.nms_type == OVRA_GREEDY_NMS || s.nms_type == OVRA_DIOU_NMS))
      sup.diou = true, sup.beta = s.nms_type == OVRA_GREEDY_NMS ? 0.6 : s.beta;
    // This caps the detections kept per class; perClass then keeps the best num_keep over all
    // classes. YOLOv5 caps at num_keep alone, while other modes also cap at the anchor count.
    const size_t cap = v5 ? size_t(s.num_keep) : size_t(std::min<int64_t>(s.num_keep, boxes));
    ref.kept.push_back(det_ref::perClass(cand, C, sup, cap, size_t(s.num_keep)));
    ref.scores.push_back(recs);
  }
  return ref;
}

// The rows of every image against the reference (rows of 7 + extra scores).
void expectGridRows(const det_test::YoloShape& s, const Result& got, const GridRef& ref) {
  const bool pp = s.mode == OVRA_DETECTION_OUTPUT_PPYOLO;
  const bool v5 = s.mode == OVRA_DETECTION_OUTPUT_YOLOV5;
  // Each image owns M output rows of width values, so image b starts at b*M*width. PP-YOLO rows
  // append all C class scores after the seven fields.
  const size_t width = pp ? 7 + s.num_class : 7, M = size_t(det_test::yoloRows(s));
  // YOLOv5 corners scale by the image size, YOLOv4 corners stay normalized, and YOLOv3 and PP-YOLO
  // corners use the unnormalize scales.
  const double sx = v5 ? s.width_image : s.mode == OVRA_DETECTION_OUTPUT_YOLOV4 ? 1 : s.unnormalize_scale_w;
  const double sy = v5 ? s.height_image : s.mode == OVRA_DETECTION_OUTPUT_YOLOV4 ? 1 : s.unnormalize_scale_h;
  det_ref::RowCheck check;
  size_t total = 0;
  for (int b = 0; b < s.num_batch; ++b) {
    const std::vector<RDet>& kept = ref.kept[b];
    // A count mismatch returns before any row comparison, since the rows would be misaligned.
    ASSERT_EQ(got.counts[b], double(kept.size())) << "image " << b;
    total += kept.size();
    std::vector<std::vector<double>> rows;
    for (size_t r = 0; r < kept.size(); ++r) {
      // The class is checked exactly row by row, because two swapped rows could still pass the
      // averaged tolerance.
      EXPECT_EQ(got.output[(b * M + r) * width + 1], kept[r].cls) << "image " << b << " row " << r;
      std::vector<double> row = det_ref::row7(b, kept[r], sx, sy);
      if (pp) {
        // src selects the full score vector of the source record, including scores of other
        // classes; in single-label mode the non-best ones are zero.
        const std::vector<double>& sc = ref.scores[b][kept[r].src];
        row.insert(row.end(), sc.begin(), sc.end());
      }
      rows.push_back(row);
    }
    check.add(got.output, b * M * width, width, rows);
  }
  // Without this, data that produce no detection would pass every comparison vacuously.
  EXPECT_GT(total, 0u) << "the data give no detection";
  check.expectClose(tolerance(s.dtype));
}

// The first count rows of every image, bit for bit.
void expectSameRows(const Result& a, const Result& b, size_t rows_per_image, size_t width) {
  // Only the first counts[img] rows of each image are compared. Rows past the count are not
  // checked.
  ASSERT_EQ(a.counts, b.counts);
  for (size_t img = 0; img < a.counts.size(); ++img)
    for (size_t v = 0; v < size_t(a.counts[img]) * width; ++v)
      EXPECT_EQ(a.output[img * rows_per_image * width + v], b.output[img * rows_per_image * width + v]) << v;
}

// Seven variants times two data types run on one shape with seed 11 and anchors in [8, 48).
TEST_F(DetectionGrid, FamiliesAgainstTheReference) {
  struct Row {
    const char* what;
    ovraDetectionOutputMode_t mode;
    ovraNmsType_t nms_type;
  };
  const Row rows[] = {
      {"YOLOv3", OVRA_DETECTION_OUTPUT_YOLOV3, OVRA_DEFAULT_NMS},
      {"PP-YOLO", OVRA_DETECTION_OUTPUT_PPYOLO, OVRA_DEFAULT_NMS},
      {"YOLOv4 IoU", OVRA_DETECTION_OUTPUT_YOLOV4, OVRA_DEFAULT_NMS},
      {"YOLOv4 greedy DIoU", OVRA_DETECTION_OUTPUT_YOLOV4, OVRA_GREEDY_NMS},
      {"YOLOv4 DIoU", OVRA_DETECTION_OUTPUT_YOLOV4, OVRA_DIOU_NMS},
      {"YOLOv4 single label", OVRA_DETECTION_OUTPUT_YOLOV4, OVRA_DEFAULT_SINGLE_LABEL_NMS},
      {"YOLOv5", OVRA_DETECTION_OUTPUT_YOLOV5, OVRA_DEFAULT_NMS},
  };
  for (const Row& row : rows)
    for (const ovraDataType_t dtype : {OVRA_DTYPE_FLOAT, OVRA_DTYPE_HALF}) {
      SCOPED_TRACE(std::string(row.what) + (dtype == OVRA_DTYPE_FLOAT ? " FLOAT" : " HALF"));
      det_test::YoloShape s;
      s.mode = row.mode, s.nms_type = row.nms_type, s.dtype = dtype;
      s.maps = {{6, 5}, {3, 3}}, s.num_class = 5, s.num_keep = 30;
      s.scale_x_y = 1.05f, s.scales = {1.05f, 1.2f}, s.beta = 0.8f;
      s.unnormalize_scale_w = 608, s.unnormalize_scale_h = 416;
      s.thresh_confidence = 0.35f, s.thresh_nms = 0.3f;
      const DeviceRun run = runOnDevice(handle, [&](Call* c) { det_test::gridCall(c, s); }, 11, 8, 48);
      expectGridRows(s, run.result, gridReference(s, run));
    }
}

// One image over four blocks: decode, NMS and top-k give the union kernel's
// rows exactly (and the single-block kernel for two images).
TEST_F(DetectionGrid, PipelinesGiveTheSingleKernelsRows) {
  for (const auto mode : {OVRA_DETECTION_OUTPUT_YOLOV3, OVRA_DETECTION_OUTPUT_YOLOV4, OVRA_DETECTION_OUTPUT_YOLOV5})
    for (const ovraDataType_t dtype : {OVRA_DTYPE_FLOAT, OVRA_DTYPE_HALF}) {
      // mode is an enum, so the trace shows its number rather than a name.
      SCOPED_TRACE(std::to_string(mode) + (dtype == OVRA_DTYPE_FLOAT ? " FLOAT" : " HALF"));
      det_test::YoloShape s;
      s.mode = mode, s.dtype = dtype, s.num_batch = 1, s.maps = {{7, 5}, {3, 4}}, s.num_class = 6;
      // With unnormalize_scale_w = 3, YOLOv3 x corners are scaled by 3. YOLOv4 and YOLOv5 ignore
      // this setting.
      s.num_keep = 12, s.nms_type = OVRA_DIOU_NMS, s.unnormalize_scale_w = 3, s.thresh_confidence = 0.3f;
      const auto make = [&](Call* c) { det_test::gridCall(c, s); };
      emu::reset();
      // The baseline runs after emu::reset(), and the piped run after setBlocks(4). Both use seed
      // 5, so any difference comes from the kernel split alone.
      const DeviceRun single = runOnDevice(handle, make, 5, 8, 48);
      setBlocks(4);
      const DeviceRun piped = runOnDevice(handle, make, 5, 8, 48);
      EXPECT_GT(single.result.counts[0], 0);
      expectSameRows(single.result, piped.result, size_t(det_test::yoloRows(s)), 7);
      // The piped rows are also checked against the reference, so agreeing but wrong outputs still
      // fail.
      expectGridRows(s, piped.result, gridReference(s, piped));
    }
  // Two images on blocks: the single-block kernel.
  det_test::YoloShape s;
  // Every other setting keeps the YoloShape defaults; only the maps change to a single 5 by 5 map.
  s.maps = {{5, 5}};
  emu::reset();
  const DeviceRun a = runOnDevice(handle, [&](Call* c) { det_test::gridCall(c, s); }, 9, 8, 48);
  setBlocks(3);
  const DeviceRun b = runOnDevice(handle, [&](Call* c) { det_test::gridCall(c, s); }, 9, 8, 48);
  expectSameRows(a.result, b.result, size_t(det_test::yoloRows(s)), 7);
}

// ---- YOLOv2 --------------------------------------------------------------------------------

std::vector<std::vector<RDet>> yolov2Reference(const det_test::Yolov2Shape& s, const DeviceRun& run) {
  // YOLOv2 uses a single square H by H grid and one input tensor.
  const int A = s.num_anchor, C = s.num_class, V = C + 5, H = s.grid;
  std::vector<std::vector<RDet>> out;
  for (int b = 0; b < s.num_batch; ++b) {
    std::vector<RDet> cand;
    for (int a = 0; a < A; ++a)
      for (int h = 0; h < H; ++h)
        for (int w = 0; w < H; ++w) {
          // Layout: per image, A*V channel planes of H by H, with value k of anchor a in channel
          // a*V + k.
          const auto t = [&](int k) { return run.inputs[0][((size_t(b) * A * V + a * V + k) * H + h) * H + w]; };
          const double cx = (w + det_ref::sigmoid(t(0))) / H, cy = (h + det_ref::sigmoid(t(1))) / H;
          // The anchor is divided by the grid size, so anchors are in cell units rather than
          // pixels.
          const double bw = det_ref::clampedExp(t(2)) * run.bias[2 * a] / H;
          const double bh = det_ref::clampedExp(t(3)) * run.bias[2 * a + 1] / H;
          const det_ref::RBox box = det_ref::stored(s.dtype, det_ref::centred(cx, cy, bw, bh));
          // Subtracting the top logit keeps the softmax exponents at or below zero. Starting at
          // -1e300 lets any finite logit replace it.
          double top = -1e300, sum = 0;
          for (int c = 0; c < C; ++c) top = std::max(top, t(5 + c));
          for (int c = 0; c < C; ++c) sum += std::exp(t(5 + c) - top);
          for (int c = 0; c < C; ++c) {
            const double score =
                ovra_test::roundTo(s.dtype, det_ref::sigmoid(t(4)) * std::exp(t(5 + c) - top) / sum);
            if (score > s.thresh_confidence) cand.push_back({box, score, c});
          }
        }
    // Both the per-class cap and the final count are 256, the number of rows in each output plane.
    out.push_back(det_ref::perClass(cand, C, {s.thresh_nms}, 256, 256));
  }
  return out;
}

void expectYolov2Rows(const det_test::Yolov2Shape& s, const Result& got, const std::vector<std::vector<RDet>>& ref) {
  det_ref::RowCheck check;
  for (int b = 0; b < s.num_batch; ++b) {
    ASSERT_EQ(got.counts[b], double(ref[b].size()));
    for (size_t r = 0; r < ref[b].size(); ++r) {
      const std::vector<double> want = det_ref::row7(b, ref[b][r]);
      for (int k = 0; k < 7; ++k) {
        // Image b stores value k of row r at (b*7 + k)*256 + r.
        check.got.push_back(got.output[(size_t(b) * 7 + k) * 256 + r]);  // 7 planes of 256 rows
        check.want.push_back(want[k]);
      }
      EXPECT_EQ(got.output[(size_t(b) * 7 + 1) * 256 + r], ref[b][r].cls);
    }
  }
  EXPECT_FALSE(check.got.empty());
  check.expectClose(tolerance(s.dtype));
}

// YOLOv2's 7 planes of 256 rows: the counted rows of every image, bit for bit.
void expectSamePlanes(const Result& a, const Result& b) {
  ASSERT_EQ(a.counts, b.counts);
  for (size_t img = 0; img < a.counts.size(); ++img)
    for (size_t k = 0; k < 7; ++k)
      for (size_t r = 0; r < size_t(a.counts[img]); ++r)
        EXPECT_EQ(a.output[(img * 7 + k) * 256 + r], b.output[(img * 7 + k) * 256 + r]);
}

TEST_F(DetectionGrid, Yolov2UnionAndBlocks) {
  for (const ovraDataType_t dtype : {OVRA_DTYPE_FLOAT, OVRA_DTYPE_HALF}) {
    SCOPED_TRACE(dtype);
    det_test::Yolov2Shape s;
    s.dtype = dtype, s.num_anchor = 3, s.num_class = 7, s.grid = 6, s.thresh_confidence = 0.1f, s.thresh_nms = 0.3f;
    emu::reset();
    // Anchors are drawn from [0.5, 3) because YOLOv2 anchors are in cell units.
    const DeviceRun u = runOnDevice(handle, [&](Call* c) { det_test::yolov2Call(c, s); }, 21, 0.5, 3);
    expectYolov2Rows(s, u.result, yolov2Reference(s, u));
    // Blocks: two images whole, then one image over three blocks and the top-k merge.
    setBlocks(3);
    const DeviceRun b = runOnDevice(handle, [&](Call* c) { det_test::yolov2Call(c, s); }, 21, 0.5, 3);
    // This run repeats seed 21 on three blocks and must match the previous run bit for bit.
    expectSamePlanes(u.result, b.result);
    // With one image, the work is split across three blocks, exercising the top-k merge.
    s.num_batch = 1;
    emu::reset();
    const DeviceRun one = runOnDevice(handle, [&](Call* c) { det_test::yolov2Call(c, s); }, 23, 0.5, 3);
    setBlocks(3);
    const DeviceRun split = runOnDevice(handle, [&](Call* c) { det_test::yolov2Call(c, s); }, 23, 0.5, 3);
    expectSamePlanes(one.result, split.result);
    expectYolov2Rows(s, split.result, yolov2Reference(s, split));
  }
}

// A kernel refuses an output shorter than the call describes and writes nothing.
TEST_F(DetectionGrid, KernelRefusesAShortOutput) {
  det_test::YoloShape s;
  Call c;
  det_test::gridCall(&c, s);
  for (size_t i = 0; i < c.inputs.size(); ++i) c.inputs[i]->fillUniform(3 + i, -3, 3);
  c.bias->fillUniform(4, 8, 48);
  c.sizeWorkspace(handle);
  // The buffer holds 8 FLOAT values prefilled with 7.0, far fewer than the rows the call
  // describes.
  det_test::Tensor small(OVRA_DTYPE_FLOAT, {8});
  small.upload(std::vector<double>(8, 7.0));
  c.output_ptr = small.ptr;
  // Enqueueing still succeeds; the refusal shows only as a failed queue sync.
  ASSERT_EQ(c.run(handle), OVRA_STATUS_SUCCESS);
  vuskQueue_t queue = nullptr;
  ovraGetQueue(handle, &queue);
  EXPECT_NE(vuskQueueSync(queue), vuskSuccess);
  // All eight values still read 7.0, so the kernel wrote nothing into the short buffer.
  EXPECT_EQ(small.download(), std::vector<double>(8, 7.0));
}

}  // namespace
