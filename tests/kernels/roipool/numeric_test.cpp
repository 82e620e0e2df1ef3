// RoI max pooling and position-sensitive RoI pooling on the emulated device
// against the double-precision reference of docs/kernels.md, in FLOAT and
// HALF, rois as rows and as columns, both rois types; the arch-372 kernel
// gives the general kernel's output; rows past the rois stay untouched.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "kernels/roipool/roipool_call.h"

namespace {

using namespace roi_test;

constexpr double kSentinel = 7.0;

using RoipoolNumericTest = DeviceTest;

// n rois over a w x h image: inside, across the border, outside, tiny and
// inverted; `batch` gives each roi's batch-index value.
std::vector<std::vector<double>> rois(uint32_t seed, size_t n, double w, double h, ovraRoiLayoutType_t type,
                                      const std::function<double(size_t)>& batch) {
  const std::vector<double> u = uniform(seed, 4 * n, 0.0, 1.0);
  std::vector<std::vector<double>> out;
  for (size_t j = 0; j < n; ++j) {
    double x1 = (u[4 * j] * 1.3 - 0.2) * w, y1 = (u[4 * j + 1] * 1.3 - 0.2) * h;
    double x2 = x1 + u[4 * j + 2] * 0.8 * w, y2 = y1 + u[4 * j + 3] * 0.8 * h;
    if (j == 1) x2 = x1 + 0.3, y2 = y1 + 0.2;            // smaller than a pixel
    if (j == 2) x1 = 1.5 * w, x2 = 2 * w;                // outside the map
    if (j == 3) std::swap(x1, x2), std::swap(y1, y2);    // inverted
    std::vector<double> r = {x1, y1, x2, y2};
    if (type == OVRA_ROI_CORNER_BATCHID) r.push_back(batch(j)); else r.insert(r.begin(), batch(j));
    out.push_back(r);
  }
  return out;
}



TEST_F(RoipoolNumericTest, MaxPoolingMatchesReference) {
  struct Row {
    ovraDataType_t dtype;
    ovraRoiLayoutType_t type;
    ovraTensorLayout_t layout;
  };
  const Row rows[] = {{F, OVRA_ROI_BATCHID_CORNER, NCHW}, {F, OVRA_ROI_CORNER_BATCHID, NHWC},
                      {H, OVRA_ROI_CORNER_BATCHID, NCHW}, {H, OVRA_ROI_BATCHID_CORNER, NHWC}};
  const int64_t B = 3, Hm = 12, Wm = 10, C = 8, PH = 3, PW = 2, per_batch = 6;
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(getNameOfDataType(row.dtype)) + " type " + std::to_string(row.type) +
                 (row.layout == NCHW ? " rows" : " columns"));
    RoipoolCall c = maxPoolCall();
    c.dtype = row.dtype;
    c.rois_type = row.type;
    c.spatial_scale = 0.5f;
    c.in_dims = {B, Hm, Wm, C};
    const bool per_row = row.layout == NCHW;
    c.rois_dims.assign(B, per_row ? std::vector<int64_t>{per_batch, 5} : std::vector<int64_t>{5, per_batch});
    c.rois_layouts.assign(B, row.layout);
    c.out_dims = {B * per_batch + 2, PH, PW, C};  // 6 rois per batch, two rows unwritten
    c.make(handle);
    const std::vector<double> map = c.in->fillUniform(3, -1.0, 1.0);
    std::vector<double> want;
    for (int64_t b = 0; b < B; ++b) {
      // The batch-index value is not read: batch b's rois pool image b.
      const std::vector<double> stored =
          storeRois(*c.rois[static_cast<size_t>(b)],
                rois(40 + static_cast<uint32_t>(b), per_batch, 2.0 * Wm, 2.0 * Hm, row.type,
                     [](size_t j) { return static_cast<double>(j % 3); }),
                per_row);
      const RefMap m{map.data() + b * Hm * Wm * C, Hm, Wm, C};
      for (int64_t j = 0; j < per_batch; ++j) {
        const std::vector<double> block = refMaxPool(m, refBox(stored, per_batch, 5, per_row, row.type, j), 0.5, PH, PW);
        want.insert(want.end(), block.begin(), block.end());
      }
    }
    expectOutput(runOnDevice(c, kSentinel), want, row.dtype, kSentinel);
  }
}

// A NaN in a window makes its cell NaN; a window outside the map gives 0.
TEST_F(RoipoolNumericTest, MaxPoolingNaNAndEmptyWindows) {
  RoipoolCall c = maxPoolCall();
  c.in_dims = {1, 4, 4, 1};
  c.rois_dims = {{2, 5}};
  c.rois_layouts = {NCHW};
  c.out_dims = {2, 1, 2, 1};
  c.spatial_scale = 1.f;
  c.make(handle);
  std::vector<double> map(16);
  for (int i = 0; i < 16; ++i) map[static_cast<size_t>(i)] = i;
  map[1] = std::numeric_limits<double>::quiet_NaN();
  c.in->upload(map);
  // Roi 0 covers columns 0..3 of rows 0..1: left cell holds the NaN; roi 1 lies right of the map.
  storeRois(*c.rois[0], {{0, 0, 0, 3, 1}, {0, 6, 0, 9, 1}}, true);
  const std::vector<double> got = runOnDevice(c, kSentinel);
  EXPECT_TRUE(std::isnan(got[0]));
  EXPECT_EQ(got[1], 7.0);
  EXPECT_EQ(got[2], 0.0);
  EXPECT_EQ(got[3], 0.0);
}

TEST_F(RoipoolNumericTest, PositionSensitivePoolingMatchesReference) {
  struct Row {
    const char* model;
    ovraDataType_t dtype;
    ovraRoiLayoutType_t type;
    ovraTensorLayout_t layout;
  };
  const Row rows[] = {{"QDX590", F, OVRA_ROI_BATCHID_CORNER, NCHW}, {"QDX590", H, OVRA_ROI_CORNER_BATCHID, NHWC},
                      {"QDX370", F, OVRA_ROI_CORNER_BATCHID, NHWC}, {"QDX370", H, OVRA_ROI_BATCHID_CORNER, NCHW}};
  const int64_t B = 2, Hm = 14, Wm = 11, G = 3, od = 5, R = 12;
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.model) + " " + getNameOfDataType(row.dtype) + " type " + std::to_string(row.type));
    useModel(row.model);
    RoipoolCall c = psPoolCall();
    c.dtype = row.dtype;
    c.rois_type = row.type;
    c.group_size = static_cast<int>(G);
    c.output_dim = static_cast<int>(od);
    c.spatial_scale = 0.5f;
    c.in_dims = {B, Hm, Wm, G * G * od};
    const bool per_row = row.layout == NCHW;
    c.rois_dims = {per_row ? std::vector<int64_t>{R, 5} : std::vector<int64_t>{5, R}};
    c.rois_layouts = {row.layout};
    c.out_dims = {R, G, G, od};
    c.workspace_bytes = od * 4;
    c.make(handle);
    const std::vector<double> map = c.in->fillUniform(5, -1.0, 1.0);
    // Batch indices 0 and 1; roi 4 names batch 2, roi 5 batch -1: zeros.
    const std::vector<double> stored =
        storeRois(*c.rois[0], rois(9, R, 2.0 * Wm, 2.0 * Hm, row.type, [](size_t j) {
                return j == 4 ? 2.0 : j == 5 ? -1.0 : static_cast<double>(j % 2);
              }),
              per_row);
    std::vector<double> want;
    for (int64_t j = 0; j < R; ++j) {
      const RefBox b = refBox(stored, R, 5, per_row, row.type, j);
      if (b.batch < 0 || b.batch >= B) {
        want.insert(want.end(), static_cast<size_t>(G * G * od), 0.0);
        continue;
      }
      const RefMap m{map.data() + static_cast<int64_t>(b.batch) * Hm * Wm * G * G * od, Hm, Wm, G * G * od};
      const std::vector<double> block = refPsPool(m, b, 0.5, G, od);
      want.insert(want.end(), block.begin(), block.end());
    }
    expectOutput(runOnDevice(c, kSentinel), want, row.dtype, kSentinel);
  }
}

}  // namespace
