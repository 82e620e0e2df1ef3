/*
 * Shared helpers for the RoI tests. They make device tensors and descriptors, run the check
 * fixture in dry mode with a fixed clock, read the launch log, build expected error lines, store
 * rois as rows or columns, and compare outputs while requiring the tail past the expected values
 * to keep its sentinel. The double-precision references follow: refBox reads one roi from stored
 * values into a RefBox, and refAlign, refMaxPool and refPsPool turn that box and an NHWC RefMap
 * into one output block in the device's (bin, channel) order.
 */
#include "kernels/roialign/roi_test_util.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>

#include "support/files.h"

namespace roi_test {

std::unique_ptr<ovra_test::DeviceTensor> makeTensor(ovraDataType_t dtype, std::vector<int64_t> dims,
                                                    ovraTensorLayout_t layout) {
  auto t = std::make_unique<ovra_test::DeviceTensor>(dtype, dims);
  // A failing descriptor call is recorded by EXPECT_EQ, but the tensor is still returned so the
  // test can go on.
  EXPECT_EQ(ovraSetTensorDescriptor_v2(t->desc, layout, dtype, static_cast<int>(dims.size()), dims.data()),
            OVRA_STATUS_SUCCESS);
  return t;
}

void ChecksTest::SetUp() {
  DeviceTest::SetUp();
  // Every check test runs without real launches and with a fixed log clock, so runRows and
  // expectFailure can compare log text exactly.
  emu::setDryMode(true);
  quill_extra::setClockForTesting(ovra_test::fixedClock);
}

void ChecksTest::TearDown() {
  // Undone in reverse order of SetUp: the clock is reset and the descriptors are released before
  // the base fixture's teardown runs.
  quill_extra::setClockForTesting(nullptr);
  descs_.clear();
  DeviceTest::TearDown();
}

ovraTensorDescriptor_t ChecksTest::desc(ovraDataType_t dtype, std::vector<int64_t> dims, ovraTensorLayout_t layout) {
  // descs_ owns the Descriptor, so the returned handle stays valid until TearDown clears the
  // vector.
  descs_.push_back(std::make_unique<Descriptor>(dtype, std::move(dims), layout));
  return descs_.back()->desc;
}

emu::LaunchRecord onlyLaunch() {
  const std::vector<emu::LaunchRecord> log = emu::launchLog();
  EXPECT_EQ(log.size(), 1u);
  // An empty log yields a default record so the test can continue after the failed count check;
  // with several launches, the first is returned.
  return log.empty() ? emu::LaunchRecord() : log.front();
}

// A refusal at Launch is reported after the kernel with the error string; a refusal at any other
// site is reported before it with the numeric code.
std::string failedLaunchLine(emu::FaultSite site, const std::string& text) {
  return ovra_test::errorLine(
      site == emu::FaultSite::Launch
          ? "Check failed: Found " + std::string(vuskGetErrorStr(vuskErrorUnknown)) + " after invoke kernel " + text
          : "Check failed: launch configuration refused (code " + std::to_string(static_cast<int>(vuskErrorUnknown)) +
                ") before invoke kernel " + text);
}

std::vector<double> storeRois(ovra_test::DeviceTensor& t, const std::vector<std::vector<double>>& rows, bool per_row) {
  // The width comes from the first row, so every row must have the same length.
  const size_t n = rows.size(), width = rows.empty() ? 0 : rows[0].size();
  std::vector<double> v(n * width);
  for (size_t j = 0; j < n; ++j)
    for (size_t k = 0; k < width; ++k) v[per_row ? j * width + k : k * n + j] = rows[j][k];
  t.upload(v);
  // The values are downloaded back so the references use what the tensor actually holds rather
  // than the doubles that were passed in.
  return t.download();
}

void expectOutput(const std::vector<double>& got, const std::vector<double>& want, ovraDataType_t dtype,
                  double untouched) {
  // A short output aborts the test before the head is cut.
  ASSERT_LE(want.size(), got.size());
  const std::vector<double> head(got.begin(), got.begin() + static_cast<long>(want.size()));
  EXPECT_LE(diff1(head, want), tolerance(dtype));
  EXPECT_LE(diff2(head, want), tolerance(dtype));
  // Outputs past the reference must be bit-equal to the sentinel, which shows the kernel wrote
  // nothing there.
  for (size_t i = want.size(); i < got.size(); ++i) ASSERT_EQ(got[i], untouched) << "element " << i;
}

std::vector<std::string> caseFiles(const std::string& folder) { return ovra_test::caseFiles(folder); }

void expectOneCase(const std::string& folder, const std::string& golden_dir, const std::string& golden) {
  ovra_test::expectOneCase(folder, golden_dir + "/" + golden);
}

// ---- references -----------------------------------------------------------------------------

RefBox refBox(const std::vector<double>& values, int64_t n, int width, bool per_row, ovraRoiLayoutType_t type,
              int64_t j) {
  // Reads value k of roi j with the same row or column indexing as storeRois.
  const auto v = [&](int k) { return values[static_cast<size_t>(per_row ? j * width + k : k * n + j)]; };
  // Layouts without a batch index get NaN in batch.
  const double none = std::numeric_limits<double>::quiet_NaN();
  switch (type) {
    case OVRA_ROI_CORNER_BATCHID: return {v(0), v(1), v(2), v(3), v(4)};
    case OVRA_ROI_BATCHID_CORNER: return {v(1), v(2), v(3), v(4), v(0)};
    case OVRA_ROI_CORNER_SCORE: return {v(0), v(1), v(2), v(3), none};
    case OVRA_ROI_SCORE_CORNER: return {v(1), v(2), v(3), v(4), none};
    // A centre layout holds (cx, cy, w, h); (10, 20, 4, 6) becomes the corners (8, 17, 12, 23).
    case OVRA_ROI_CENTER: return {v(0) - v(2) / 2, v(1) - v(3) / 2, v(0) + v(2) / 2, v(1) + v(3) / 2, none};
    default: return {none, none, none, none, none};
  }
}

namespace {

// The bilinear value of channel c at (y, x); false for a sample in the padding.
bool bilinear(const RefMap& m, double y, double x, int64_t c, double* value) {
  // A sample more than one pixel outside the map is padding and is not counted; a sample in [-1,
  // 0) is clamped to the first row or column.
  if (y < -1.0 || y > static_cast<double>(m.H) || x < -1.0 || x > static_cast<double>(m.W)) return false;
  y = std::max(y, 0.0);
  x = std::max(x, 0.0);
  int64_t y0 = static_cast<int64_t>(std::floor(y)), x0 = static_cast<int64_t>(std::floor(x)), y1, x1;
  // At or past the last row, both taps are the last row and ly becomes 0; with H = 4 and y = 3.5,
  // only row 3 is read.
  if (y0 >= m.H - 1) {
    y0 = y1 = m.H - 1;
    y = static_cast<double>(y0);
  } else {
    y1 = y0 + 1;
  }
  if (x0 >= m.W - 1) {
    x0 = x1 = m.W - 1;
    x = static_cast<double>(x0);
  } else {
    x1 = x0 + 1;
  }
  const double ly = y - static_cast<double>(y0), lx = x - static_cast<double>(x0);
  const auto at = [&](int64_t yy, int64_t xx) { return m.data[(yy * m.W + xx) * m.C + c]; };
  *value = (1 - ly) * (1 - lx) * at(y0, x0) + (1 - ly) * lx * at(y0, x1) + ly * (1 - lx) * at(y1, x0) +
           ly * lx * at(y1, x1);
  return true;
}

}  // namespace

std::vector<double> refAlign(const RefMap& m, const RefBox& b, double s, int64_t PH, int64_t PW, int ratio,
                             bool aligned) {
  // Aligned mode shifts the box by half a pixel and keeps its true size, so an inverted box gives
  // a negative size; unaligned mode raises each side to at least one pixel.
  const double o = aligned ? 0.5 : 0.0;
  const double sx = b.x1 * s - o, sy = b.y1 * s - o;
  double rw = b.x2 * s - o - sx, rh = b.y2 * s - o - sy;
  if (!aligned) {
    rw = std::max(rw, 1.0);
    rh = std::max(rh, 1.0);
  }
  const double bw = rw / static_cast<double>(PW), bh = rh / static_cast<double>(PH);
  // An adaptive grid uses ceil(size / bins), so rh = 7 and PH = 3 give 3 rows per bin; a negative
  // aligned size gives 0 samples, and every bin becomes 0.
  const int64_t gh = ratio > 0 ? ratio : std::max<int64_t>(0, static_cast<int64_t>(std::ceil(rh / static_cast<double>(PH))));
  const int64_t gw = ratio > 0 ? ratio : std::max<int64_t>(0, static_cast<int64_t>(std::ceil(rw / static_cast<double>(PW))));
  std::vector<double> out(static_cast<size_t>(PH * PW * m.C), 0.0);
  for (int64_t ph = 0; ph < PH; ++ph) {
    for (int64_t pw = 0; pw < PW; ++pw) {
      for (int64_t c = 0; c < m.C; ++c) {
        double sum = 0;
        int64_t count = 0;
        for (int64_t iy = 0; iy < gh; ++iy) {
          // Samples sit at the centres of a gh x gw grid inside each bin.
          const double y = sy + static_cast<double>(ph) * bh + (static_cast<double>(iy) + 0.5) * bh / static_cast<double>(gh);
          for (int64_t ix = 0; ix < gw; ++ix) {
            const double x = sx + static_cast<double>(pw) * bw + (static_cast<double>(ix) + 0.5) * bw / static_cast<double>(gw);
            double v = 0;
            if (bilinear(m, y, x, c, &v)) {
              sum += v;
              ++count;
            }
          }
        }
        // The mean covers only the samples that lie inside the map, which is why a bin with every
        // sample in the padding is 0.
        out[static_cast<size_t>((ph * PW + pw) * m.C + c)] = count > 0 ? sum / static_cast<double>(count) : 0.0;
      }
    }
  }
  return out;
}

std::vector<double> refMaxPool(const RefMap& m, const RefBox& b, double s, int64_t PH, int64_t PW) {
  // Max pooling rounds the scaled corners and counts the end pixel, so the sides are at least 1.
  const double sx = std::round(b.x1 * s), sy = std::round(b.y1 * s);
  const double rw = std::max(std::round(b.x2 * s) - sx + 1, 1.0), rh = std::max(std::round(b.y2 * s) - sy + 1, 1.0);
  const double bw = rw / static_cast<double>(PW), bh = rh / static_cast<double>(PH);
  const auto clip = [](double v, int64_t n) { return static_cast<int64_t>(std::min(std::max(v, 0.0), double(n))); };
  std::vector<double> out(static_cast<size_t>(PH * PW * m.C), 0.0);
  for (int64_t ph = 0; ph < PH; ++ph) {
    // Bin edges are floored and ceiled, so neighbouring bins can share a row: with rh = 5 and PH =
    // 2, bin 0 spans rows 0..3 and bin 1 spans rows 2..5. Edges are clipped to [0, H].
    const int64_t h0 = clip(std::floor(static_cast<double>(ph) * bh) + sy, m.H);
    const int64_t h1 = clip(std::ceil(static_cast<double>(ph + 1) * bh) + sy, m.H);
    for (int64_t pw = 0; pw < PW; ++pw) {
      const int64_t w0 = clip(std::floor(static_cast<double>(pw) * bw) + sx, m.W);
      const int64_t w1 = clip(std::ceil(static_cast<double>(pw + 1) * bw) + sx, m.W);
      for (int64_t c = 0; c < m.C; ++c) {
        double best = -std::numeric_limits<double>::infinity();
        for (int64_t y = h0; y < h1; ++y)
          for (int64_t x = w0; x < w1; ++x) best = std::max(best, m.data[(y * m.W + x) * m.C + c]);
        // A bin clipped to nothing gives 0 instead of minus infinity.
        out[static_cast<size_t>((ph * PW + pw) * m.C + c)] = h1 > h0 && w1 > w0 ? best : 0.0;
      }
    }
  }
  return out;
}

std::vector<double> refPsPool(const RefMap& m, const RefBox& b, double s, int64_t G, int64_t od) {
  // Position-sensitive pooling rounds the unscaled corners before scaling, and each side is at
  // least 0.1.
  const double sx = std::round(b.x1) * s, sy = std::round(b.y1) * s;
  const double rw = std::max((std::round(b.x2) + 1) * s - sx, 0.1), rh = std::max((std::round(b.y2) + 1) * s - sy, 0.1);
  const double bw = rw / static_cast<double>(G), bh = rh / static_cast<double>(G);
  const auto clip = [](double v, int64_t n) { return static_cast<int64_t>(std::min(std::max(v, 0.0), double(n))); };
  std::vector<double> out(static_cast<size_t>(G * G * od), 0.0);
  for (int64_t i = 0; i < G; ++i) {
    const int64_t h0 = clip(std::floor(static_cast<double>(i) * bh + sy), m.H);
    const int64_t h1 = clip(std::ceil(static_cast<double>(i + 1) * bh + sy), m.H);
    for (int64_t j = 0; j < G; ++j) {
      const int64_t w0 = clip(std::floor(static_cast<double>(j) * bw + sx), m.W);
      const int64_t w1 = clip(std::ceil(static_cast<double>(j + 1) * bw + sx), m.W);
      for (int64_t c = 0; c < od; ++c) {
        // Output channel c of bin (i, j) reads input channel (c * G + i) * G + j; with G = 3, c =
        // 1, i = 2 and j = 0, that is 15.
        const int64_t channel = (c * G + i) * G + j;
        double sum = 0;
        for (int64_t y = h0; y < h1; ++y)
          for (int64_t x = w0; x < w1; ++x) sum += m.data[(y * m.W + x) * m.C + channel];
        const int64_t area = (h1 - h0) * (w1 - w0);
        // The sum is averaged over the clipped pixel area, and an empty bin gives 0.
        out[static_cast<size_t>((i * G + j) * od + c)] = area > 0 ? sum / static_cast<double>(area) : 0.0;
      }
    }
  }
  return out;
}

std::vector<double> uniform(uint32_t seed, size_t n, double lo, double hi) {
  // std::mt19937's sequence is fixed by the standard, so the same seed gives the same values on
  // every platform.
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> dist(lo, hi);
  std::vector<double> v(n);
  for (double& x : v) x = dist(gen);
  return v;
}

}  // namespace roi_test
