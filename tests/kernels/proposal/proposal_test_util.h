#ifndef TESTS_KERNELS_PROPOSAL_PROPOSAL_TEST_UTIL_H_
#define TESTS_KERNELS_PROPOSAL_PROPOSAL_TEST_UTIL_H_
// Pieces the region-proposal and SiamRPN tests share (header only): a fixture
// for host-behaviour tests (dry mode, fixed clock, descriptors that live
// until the test ends), the one launch of a call, the Error line of a failed
// launch, recorded case files against golden files, and the ranking and IoU
// of the double-precision references (written from docs/kernels.md).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/gen_case/gen_case.h"
#include "core/logging.h"
#include "emu_control.h"
#include "ovra.h"
#include "ovra_extra.h"
#include "support/launch_checks.h"
#include "support/device_tensor.h"
#include "support/files.h"
#include "support/log_lines.h"

namespace proposal_test {

using ovra_test::Descriptor;
using ovra_test::DeviceTest;
using ovra_test::diff1;
using ovra_test::diff2;
using ovra_test::roundTo;
using Tensor = ovra_test::DeviceTensor;

// Host-behaviour tests: dry mode and the fixed clock of exact log lines.
class HostTest : public DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    emu::setDryMode(true);
    quill_extra::setClockForTesting(ovra_test::fixedClock);
  }
  void TearDown() override {
    quill_extra::setClockForTesting(nullptr);
    DeviceTest::TearDown();
  }
  // A descriptor without data, alive until the test ends.
  ovraTensorDescriptor_t desc(ovraDataType_t dtype, std::vector<int64_t> dims,
                              ovraTensorLayout_t layout = OVRA_LAYOUT_ARRAY) {
    descs_.push_back(std::make_unique<Descriptor>(dtype, std::move(dims), layout));
    return descs_.back()->desc;
  }
  // Runs a call: its status and exactly these log lines; a failure has no
  // launch the runtime took, and no call leaves a recording level open.
  template <typename Run>
  void expectCall(const Run& run, ovraStatus_t status, const std::string& log_text) {
    emu::clearLaunchLog();
    quill_extra::ScopedLogCapture log;
    EXPECT_EQ(run(), status);
    EXPECT_EQ(log.text(), log_text);
    if (status != OVRA_STATUS_SUCCESS) {
      for (const emu::LaunchRecord& r : emu::launchLog()) EXPECT_NE(r.error, vuskSuccess) << r.kernel << " ran";
    }
    EXPECT_EQ(ovra_extra::gen_case::detail::threadOpenLevels(), 0);
  }
  std::vector<std::unique_ptr<Descriptor>> descs_;
};

// The one launch of a call.
using ovra_test::onlyLaunch;

using ovra_test::expectLaunch;

// The Error line of a launch the runtime refused (fault site Launch) or
// whose configuration it did not take (PushConfiguration), fixed clock.
using ovra_test::failedLaunchLine;

// A kernel must refuse a buffer shorter than the call describes: place(p)
// points one of the call's buffers at 8 floats of 7; the call is enqueued,
// the queue reports the kernel's failure and the buffer stays untouched.
template <typename Place, typename Run>
void expectKernelRefuses(ovraHandle_t handle, Place&& place, Run&& run) {
  Tensor small(OVRA_DTYPE_FLOAT, {8});
  small.upload(std::vector<double>(8, 7.0));
  place(small.ptr);
  ASSERT_EQ(run(), OVRA_STATUS_SUCCESS);
  vuskQueue_t queue = nullptr;
  ovraGetQueue(handle, &queue);
  EXPECT_NE(vuskQueueSync(queue), vuskSuccess);
  EXPECT_EQ(small.download(), std::vector<double>(8, 7.0));
}

// Exactly one case file in gen_case/<op>, equal to the golden file `golden`
// in golden/ beside test_file (rewritten instead when GEN_CASE_UPDATE_GOLDEN
// is set); removes it.
inline void expectOneCase(const std::string& op, const std::string& test_file, const std::string& golden) {
  ovra_test::expectOneCase("gen_case/" + op, ovra_test::goldenPath(test_file, golden));
}

// ---- reference pieces (double precision) ------------------------------------------

struct RefBox {
  double x1, y1, x2, y2;
};

// Anchor plus deltas with the pixel offset o; dw and dh clamped at log(1000/16).
inline RefBox refDecode(const RefBox& a, double dx, double dy, double dw, double dh, double o) {
  const double aw = a.x2 - a.x1 + o, ah = a.y2 - a.y1 + o;
  const double cx = a.x1 + aw / 2 + dx * aw, cy = a.y1 + ah / 2 + dy * ah;
  const double clamp = std::log(1000.0 / 16.0);
  const double w = std::exp(std::min(dw, clamp)) * aw, h = std::exp(std::min(dh, clamp)) * ah;
  return {cx - w / 2, cy - h / 2, cx + w / 2 - o, cy + h / 2 - o};
}

inline RefBox refClip(const RefBox& b, double im_h, double im_w, double o) {
  const auto c = [](double v, double hi) { return std::min(std::max(v, 0.0), hi); };
  return {c(b.x1, im_w - o), c(b.y1, im_h - o), c(b.x2, im_w - o), c(b.y2, im_h - o)};
}

inline double refIou(const RefBox& a, const RefBox& b, double o) {
  const double iw = std::max(0.0, std::min(a.x2, b.x2) - std::max(a.x1, b.x1) + o);
  const double ih = std::max(0.0, std::min(a.y2, b.y2) - std::max(a.y1, b.y1) + o);
  const double inter = iw * ih;
  const double uni = (a.x2 - a.x1 + o) * (a.y2 - a.y1 + o) + (b.x2 - b.x1 + o) * (b.y2 - b.y1 + o) - inter;
  return uni > 0 ? inter / uni : 0.0;
}

struct RefCand {
  RefBox box;
  double score;
  int64_t key;  // orders equal scores
};

// Score descending, equal scores by key; the first n; then greedy NMS keeping
// at most max_keep.
inline std::vector<RefCand> refTopNms(std::vector<RefCand> c, size_t n, double thresh, double o, size_t max_keep) {
  std::stable_sort(c.begin(), c.end(), [](const RefCand& a, const RefCand& b) {
    return a.score != b.score ? a.score > b.score : a.key < b.key;
  });
  if (c.size() > n) c.resize(n);
  std::vector<RefCand> kept;
  for (const RefCand& x : c) {
    if (kept.size() >= max_keep) break;
    bool keep = true;
    for (const RefCand& k : kept) keep = keep && refIou(x.box, k.box, o) <= thresh;
    if (keep) kept.push_back(x);
  }
  return kept;
}

}  // namespace proposal_test

#endif  // TESTS_KERNELS_PROPOSAL_PROPOSAL_TEST_UTIL_H_
