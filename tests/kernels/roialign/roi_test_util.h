#ifndef TESTS_KERNELS_ROIALIGN_ROI_TEST_UTIL_H_
#define TESTS_KERNELS_ROIALIGN_ROI_TEST_UTIL_H_
// Pieces the RoI-align and RoI-pool tests share: device tensors of any
// layout, bare descriptors, the check-test fixture, the launch log, recorded
// case files, and the double-precision references written from
// docs/kernels.md (RoI pooling), not from the device code. The RoI-pool test
// program compiles roi_test_util.cpp through its test.cmake.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/gen_case/gen_case.h"
#include "core/logging.h"
#include "emu_control.h"
#include "ovra.h"
#include "ovra_extra.h"
#include "support/device_tensor.h"
#include "support/log_lines.h"

namespace roi_test {

using ovra_test::Descriptor;
using ovra_test::DeviceTest;
using ovra_test::diff1;
using ovra_test::diff2;
using ovra_test::roundTo;

constexpr ovraDataType_t F = OVRA_DTYPE_FLOAT, H = OVRA_DTYPE_HALF;
constexpr ovraTensorLayout_t NCHW = OVRA_LAYOUT_NCHW, NHWC = OVRA_LAYOUT_NHWC, ARRAY = OVRA_LAYOUT_ARRAY;

// A device tensor whose descriptor has the given layout.
std::unique_ptr<ovra_test::DeviceTensor> makeTensor(ovraDataType_t dtype, std::vector<int64_t> dims,
                                                    ovraTensorLayout_t layout);

// Tolerance of DIFF1 and DIFF2 against the double reference (docs/kernels.md).
inline double tolerance(ovraDataType_t dtype) { return dtype == OVRA_DTYPE_FLOAT ? 1e-5 : 3e-3; }

// One row of a check table: how to make the call, what to change in its
// description before make() and in its arguments after, and how it must
// end: status, exactly these Error line bodies, this many launches.
template <typename Call>
struct CheckRow {
  std::string name;
  std::function<Call()> call;
  std::function<void(Call&)> before;
  std::function<void(Call&)> after;
  std::vector<std::string> lines;
  ovraStatus_t status = OVRA_STATUS_BAD_PARAM;
  size_t launches = 0;
};

// Check tests: dry mode and the fixed clock of exact log lines.
class ChecksTest : public DeviceTest {
 protected:
  void SetUp() override;
  void TearDown() override;
  // A descriptor without data that lives until the end of the test.
  ovraTensorDescriptor_t desc(ovraDataType_t dtype, std::vector<int64_t> dims, ovraTensorLayout_t layout = NHWC);
  // Runs every row; no row leaves a recording level open.
  template <typename Call>
  void runRows(const std::vector<CheckRow<Call>>& rows) {
    for (const CheckRow<Call>& row : rows) {
      SCOPED_TRACE(row.name);
      Call c = row.call();
      if (row.before) row.before(c);
      c.make(handle);
      if (row.after) row.after(c);
      std::string want;
      for (const std::string& l : row.lines) want += ovra_test::errorLine(l);
      emu::clearLaunchLog();
      quill_extra::ScopedLogCapture log;
      EXPECT_EQ(c.run(), row.status);
      EXPECT_EQ(log.text(), want);
      EXPECT_EQ(emu::launchCount(), row.launches);
      EXPECT_EQ(ovra_extra::gen_case::detail::threadOpenLevels(), 0);
    }
  }
  // Runs a failing call: its status, exactly these lines, no launch, no
  // recording level left open.
  template <typename Run>
  void expectFailure(const Run& run, ovraStatus_t status, const std::string& log_text) {
    emu::clearLaunchLog();
    quill_extra::ScopedLogCapture log;
    EXPECT_EQ(run(), status);
    EXPECT_EQ(log.text(), log_text);
    EXPECT_EQ(emu::launchCount(), 0u);
    EXPECT_EQ(ovra_extra::gen_case::detail::threadOpenLevels(), 0);
  }
  std::vector<std::unique_ptr<Descriptor>> descs_;
};

// The one launch since the log was last cleared.
emu::LaunchRecord onlyLaunch();

// The Error line (fixed clock) of a launch the runtime refused at `site`
// (Launch or PushConfiguration) with vuskErrorUnknown, for the launch text.
std::string failedLaunchLine(emu::FaultSite site, const std::string& text);

// Stores rois given as rows of values into t, as rows ([n, width]) or as
// columns ([width, n]); returns the values as stored, in the tensor's order.
std::vector<double> storeRois(ovra_test::DeviceTensor& t, const std::vector<std::vector<double>>& rows, bool per_row);

// The first want.size() outputs match want within the data type's
// tolerance; every later one still holds `untouched`.
void expectOutput(const std::vector<double>& got, const std::vector<double>& want, ovraDataType_t dtype,
                  double untouched);

// Runs the call on the device of its handle with every output element set
// to `untouched` first, waits for the queue and returns the output.
template <typename Call>
std::vector<double> runOnDevice(Call& c, double untouched) {
  c.out->upload(std::vector<double>(c.out->elements(), untouched));
  EXPECT_EQ(c.run(), OVRA_STATUS_SUCCESS);
  vuskQueue_t queue = nullptr;
  ovraGetQueue(c.handle, &queue);
  EXPECT_EQ(vuskQueueSync(queue), vuskSuccess);
  return c.out->download();
}

// Recorded case files: exactly one in folder, equal to golden_dir/golden
// (rewritten instead when GEN_CASE_UPDATE_GOLDEN is set); it is removed.
std::vector<std::string> caseFiles(const std::string& folder);
void expectOneCase(const std::string& folder, const std::string& golden_dir, const std::string& golden);

// ---- references -----------------------------------------------------------------------------

// One roi as docs/kernels.md reads it.
struct RefBox {
  double x1, y1, x2, y2;
  double batch;  // the row's batch-index value (NaN when the row has none)
};
// Roi j of `values`: n rois of `width` values, as rows ([n, width]) or columns ([width, n]).
RefBox refBox(const std::vector<double>& values, int64_t n, int width, bool per_row, ovraRoiLayoutType_t type,
              int64_t j);

// An NHWC image of H x W x C values.
struct RefMap {
  const double* data;
  int64_t H, W, C;
};

// The RoI-align block (PH * PW * C) of one box scaled by s.
std::vector<double> refAlign(const RefMap& m, const RefBox& b, double s, int64_t PH, int64_t PW, int ratio,
                             bool aligned);
// The RoI max-pooling block (PH * PW * C) of one box scaled by s.
std::vector<double> refMaxPool(const RefMap& m, const RefBox& b, double s, int64_t PH, int64_t PW);
// The position-sensitive block (G * G * od) of one box scaled by s.
std::vector<double> refPsPool(const RefMap& m, const RefBox& b, double s, int64_t G, int64_t od);

// Deterministic values in [lo, hi).
std::vector<double> uniform(uint32_t seed, size_t n, double lo, double hi);

}  // namespace roi_test

#endif  // TESTS_KERNELS_ROIALIGN_ROI_TEST_UTIL_H_
