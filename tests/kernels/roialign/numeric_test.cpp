// RoI align on the emulated device against the double-precision reference
// of docs/kernels.md: the plain mode (both score layouts, rois as rows and as
// columns, fixed and adaptive sampling), the FPN mode (level scales inferred
// from the level sizes, the FPN level mapper) and the multi-level mode
// (finest-scale mapper, aligned boxes, roi rescale, batch indices), in FLOAT
// and HALF; output rows past the rois stay untouched; a kernel whose rois
// buffer is too short writes nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "kernels/roialign/roialign_call.h"

namespace {

using namespace roi_test;

constexpr double kSentinel = 7.0;

using RoialignNumericTest = DeviceTest;

// Random values in every level; returns them as stored.
std::vector<std::vector<double>> fillLevels(RoialignCall& c) {
  std::vector<std::vector<double>> maps;
  for (size_t l = 0; l < c.levels.size(); ++l) maps.push_back(c.levels[l]->fillUniform(11 + l, -1.0, 1.0));
  return maps;
}



// Boxes (x1, y1, x2, y2) over an image of w x h: inside, across the border,
// outside, tiny and inverted ones.
std::vector<std::vector<double>> boxes(uint32_t seed, size_t n, double w, double h) {
  const std::vector<double> u = uniform(seed, 4 * n, 0.0, 1.0);
  std::vector<std::vector<double>> out;
  for (size_t j = 0; j < n; ++j) {
    const double x1 = (u[4 * j] * 1.3 - 0.2) * w, y1 = (u[4 * j + 1] * 1.3 - 0.2) * h;
    const double bw = u[4 * j + 2] * 0.8 * w, bh = u[4 * j + 3] * 0.8 * h;
    out.push_back({x1, y1, x1 + bw, y1 + bh});
  }
  if (n > 2) out[1] = {w * 0.5, h * 0.5, w * 0.5 + 0.3, h * 0.5 + 0.2};  // smaller than a pixel
  if (n > 3) out[2] = {w * 1.5, h * 1.5, w * 2.0, h * 2.0};              // outside the map
  if (n > 4) out[3] = {w * 0.6, h * 0.6, w * 0.2, h * 0.3};              // inverted
  return out;
}

TEST_F(RoialignNumericTest, PlainModeMatchesReference) {
  struct Row {
    ovraDataType_t dtype;
    ovraRoiLayoutType_t type;
    ovraTensorLayout_t rois_layout;
    int ratio;
  };
  const Row rows[] = {
      {F, OVRA_ROI_CORNER_SCORE, NCHW, 2}, {F, OVRA_ROI_SCORE_CORNER, NHWC, 0}, {F, OVRA_ROI_CORNER_SCORE, NCHW, -1},
      {H, OVRA_ROI_CORNER_SCORE, NHWC, 2}, {H, OVRA_ROI_SCORE_CORNER, NCHW, 0},
  };
  const int64_t N = 2, Hm = 12, Wm = 10, C = 24, PH = 3, PW = 2;
  const std::vector<int64_t> counts = {6, 5};
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(getNameOfDataType(row.dtype)) + " type " + std::to_string(row.type) + " ratio " +
                 std::to_string(row.ratio) + (row.rois_layout == NCHW ? " rows" : " columns"));
    RoialignCall c = plainCall();
    c.dtype = row.dtype;
    c.rois_type = row.type;
    c.sampling_ratio = row.ratio;
    c.spatial_scale = 0.5f;
    c.level_dims = {{N, Hm, Wm, C}};
    c.rois_layouts = {row.rois_layout, row.rois_layout};
    c.rois_dims.clear();
    for (int64_t n : counts) c.rois_dims.push_back(row.rois_layout == NCHW ? std::vector<int64_t>{n, 5}
                                                                            : std::vector<int64_t>{5, n});
    c.out_dims = {13, PH, PW, C};  // two rows more than rois
    c.make(handle);
    const std::vector<double> map = fillLevels(c)[0];
    std::vector<double> want;
    for (size_t b = 0; b < counts.size(); ++b) {
      std::vector<std::vector<double>> rois;
      for (const auto& box : boxes(100 + b, static_cast<size_t>(counts[b]), 2.0 * Wm, 2.0 * Hm)) {
        std::vector<double> r = box;
        if (row.type == OVRA_ROI_CORNER_SCORE) r.push_back(0.9); else r.insert(r.begin(), 0.9);
        rois.push_back(r);
      }
      const bool per_row = row.rois_layout == NCHW;
      const std::vector<double> stored = storeRois(*c.rois[b], rois, per_row);
      const RefMap m{map.data() + b * Hm * Wm * C, Hm, Wm, C};
      for (int64_t j = 0; j < counts[b]; ++j) {
        const std::vector<double> block =
            refAlign(m, refBox(stored, counts[b], 5, per_row, row.type, j), 0.5, PH, PW, row.ratio, false);
        want.insert(want.end(), block.begin(), block.end());
      }
    }
    expectOutput(runOnDevice(c, kSentinel), want, row.dtype, kSentinel);
  }
}

// The FPN level of a box (docs/kernels.md), with the level scales inferred
// from the level sizes.
int fpnLevel(const RefBox& b, const std::vector<double>& scales) {
  const double area = (b.x2 - b.x1) * (b.y2 - b.y1);
  if (!(area > 0)) return 0;
  const double k = std::floor(4 + std::log2(std::sqrt(area) / 224) + 1e-6);
  const double k_min = -std::log2(scales[0]);
  return static_cast<int>(std::min(std::max(k - k_min, 0.0), static_cast<double>(scales.size() - 1)));
}

TEST_F(RoialignNumericTest, FpnModeMatchesReference) {
  struct Row {
    ovraDataType_t dtype;
    int img_h, img_w;
    std::vector<std::vector<int64_t>> levels;
  };
  // 1333 x 800 images give level sides 334 ... that round to the powers of two.
  const Row rows[] = {
      {F, 512, 512, {{1, 128, 128, 16}, {1, 64, 64, 16}, {1, 32, 32, 16}, {1, 16, 16, 16}}},
      {H, 512, 512, {{1, 128, 128, 16}, {1, 64, 64, 16}, {1, 32, 32, 16}, {1, 16, 16, 16}}},
      {F, 200, 333, {{1, 50, 84, 8}, {1, 25, 42, 8}, {1, 13, 21, 8}}},
  };
  const int64_t PH = 3, PW = 4, R = 24;
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(getNameOfDataType(row.dtype)) + " image " + std::to_string(row.img_w));
    RoialignCall c = fpnCall();
    c.dtype = row.dtype;
    c.img_h = row.img_h;
    c.img_w = row.img_w;
    c.pooled_height = static_cast<int>(PH);
    c.pooled_width = static_cast<int>(PW);
    c.level_dims = row.levels;
    const int64_t C = row.levels[0][3];
    c.rois_dims = {{R, 4}};
    c.out_dims = {R + 1, PH, PW, C};
    c.make(handle);
    const std::vector<std::vector<double>> maps = fillLevels(c);
    // Centres over the image, sides from 8 to 600 pixels: every level is chosen.
    const std::vector<double> u = uniform(7, 4 * R, 0.0, 1.0);
    std::vector<std::vector<double>> rois;
    for (int64_t j = 0; j < R; ++j) {
      const double side = 8 * std::pow(75.0, static_cast<double>(j) / (R - 1));
      rois.push_back({u[4 * j] * row.img_w, u[4 * j + 1] * row.img_h, side * (0.6 + u[4 * j + 2]),
                      side * (0.6 + u[4 * j + 3])});
    }
    const std::vector<double> stored = storeRois(*c.rois[0], rois, true);
    const int img = std::max(row.img_h, row.img_w);
    std::vector<double> scales;
    for (const auto& d : row.levels)
      scales.push_back(std::exp2(std::round(std::log2(static_cast<double>(std::max(d[1], d[2])) / img))));
    std::vector<double> want;
    std::vector<int> used(row.levels.size(), 0);
    for (int64_t j = 0; j < R; ++j) {
      const RefBox b = refBox(stored, R, 4, true, OVRA_ROI_CENTER, j);
      const int l = fpnLevel(b, scales);
      ++used[static_cast<size_t>(l)];
      const RefMap m{maps[static_cast<size_t>(l)].data(), row.levels[l][1], row.levels[l][2], C};
      const std::vector<double> block = refAlign(m, b, scales[static_cast<size_t>(l)], PH, PW, 2, false);
      want.insert(want.end(), block.begin(), block.end());
    }
    for (size_t l = 0; l < used.size(); ++l) EXPECT_GT(used[l], 0) << "level " << l << " never chosen";
    expectOutput(runOnDevice(c, kSentinel), want, row.dtype, kSentinel);
  }
}

TEST_F(RoialignNumericTest, MultiLevelModeMatchesReference) {
  struct Row {
    ovraDataType_t dtype, compute;
    bool aligned;
    float factor;
    int ratio;
  };
  const Row rows[] = {
      {F, F, true, 0.f, 2}, {F, F, false, 1.5f, 0}, {H, H, true, 0.f, 0}, {H, F, false, 0.5f, 2},
  };
  const int64_t PH = 2, PW = 3, C = 64, R = 20;
  const std::vector<std::vector<int64_t>> levels = {{2, 32, 32, C}, {2, 16, 16, C}, {3, 8, 8, C}};
  const std::vector<float> strides = {4, 8, 16};
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(getNameOfDataType(row.dtype)) + " aligned " + std::to_string(row.aligned) +
                 " factor " + std::to_string(row.factor) + " ratio " + std::to_string(row.ratio));
    RoialignCall c = multiLevelCall();
    c.dtype = row.dtype;
    c.compute_dtype = row.compute;
    c.aligned = row.aligned;
    c.roi_scale_factor = row.factor;
    c.sampling_ratio = row.ratio;
    c.finest_scale = 28;
    c.level_dims = levels;
    c.strides = strides;
    c.rois_dims = {{R, 5}};
    c.out_dims = {R, PH, PW, C};
    c.make(handle);
    const std::vector<std::vector<double>> maps = fillLevels(c);
    std::vector<std::vector<double>> rois;
    const std::vector<std::vector<double>> b = boxes(31, static_cast<size_t>(R), 128, 128);
    for (int64_t j = 0; j < R; ++j) {
      std::vector<double> r = b[static_cast<size_t>(j)];
      // Image 0 or 1; roi 5 names an image no level holds, roi 6 one only level 2 holds.
      r.insert(r.begin(), j == 5 ? 4.0 : j == 6 ? 2.0 : static_cast<double>(j % 2));
      rois.push_back(r);
    }
    rois[6] = {2.0, 5, 5, 125, 125};  // a large box: level 2
    const std::vector<double> stored = storeRois(*c.rois[0], rois, true);
    std::vector<double> want;
    for (int64_t j = 0; j < R; ++j) {
      RefBox box = refBox(stored, R, 5, true, OVRA_ROI_BATCHID_CORNER, j);
      const double area = (box.x2 - box.x1) * (box.y2 - box.y1);
      int l = 0;
      if (area > 0) {
        const double k = std::floor(std::log2(std::sqrt(area) / 28 + 1e-6));
        l = static_cast<int>(std::min(std::max(k, 0.0), 2.0));
      }
      const int64_t image = static_cast<int64_t>(box.batch);
      if (image < 0 || image >= levels[static_cast<size_t>(l)][0]) {
        want.insert(want.end(), static_cast<size_t>(PH * PW * C), 0.0);
        continue;
      }
      if (row.factor > 0) {
        const double cx = (box.x1 + box.x2) / 2, cy = (box.y1 + box.y2) / 2;
        const double w = (box.x2 - box.x1) * row.factor, h = (box.y2 - box.y1) * row.factor;
        box = {cx - w / 2, cy - h / 2, cx + w / 2, cy + h / 2, box.batch};
      }
      const int64_t Hl = levels[static_cast<size_t>(l)][1], Wl = levels[static_cast<size_t>(l)][2];
      const RefMap m{maps[static_cast<size_t>(l)].data() + image * Hl * Wl * C, Hl, Wl, C};
      const std::vector<double> block = refAlign(m, box, 1.0 / strides[static_cast<size_t>(l)], PH, PW, row.ratio,
                                                 row.aligned);
      want.insert(want.end(), block.begin(), block.end());
    }
    expectOutput(runOnDevice(c, kSentinel), want, row.dtype, kSentinel);
  }
}

// A box that leaves the map by more than a pixel contributes only the
// samples inside; a bin with none is 0 (exclude padding).
TEST_F(RoialignNumericTest, PaddingSamplesAreExcludedFromTheMean) {
  RoialignCall c = plainCall();
  c.level_dims = {{1, 4, 4, 1}};
  c.rois_dims = {{1, 5}};
  c.rois_layouts = {NCHW};
  c.out_dims = {1, 1, 2, 1};
  c.spatial_scale = 1.f;
  c.sampling_ratio = 2;
  c.make(handle);
  c.levels[0]->upload(std::vector<double>(16, 3.0));
  // x from 2 to 10: bin 0 covers x 2..6 (samples at 3 and 5, the second in
  // the padding), bin 1 covers 6..10 (every sample in the padding).
  storeRois(*c.rois[0], {{2, 0, 10, 2, 1}}, true);
  EXPECT_EQ(runOnDevice(c, kSentinel), (std::vector<double>{3.0, 0.0}));
}

// The kernel refuses rois that do not lie in a live device block: nothing is
// written and the queue reports the failure.
TEST_F(RoialignNumericTest, KernelRefusesShortRoisBuffer) {
  RoialignCall c = plainCall();
  c.make(handle);
  fillLevels(c);
  ovra_test::DeviceTensor short_rois(F, std::vector<int64_t>{2, 5});  // the descriptor says [3, 5]
  c.rois_ptr[0] = short_rois.ptr;
  c.out->upload(std::vector<double>(c.out->elements(), kSentinel));
  EXPECT_EQ(c.run(), OVRA_STATUS_SUCCESS);
  vuskQueue_t queue = nullptr;
  ovraGetQueue(handle, &queue);
  EXPECT_NE(vuskQueueSync(queue), vuskSuccess);
  for (double v : c.out->download()) ASSERT_EQ(v, kSentinel);
}

}  // namespace
