#ifndef TESTS_KERNELS_WINDOW_ATTENTION_ATTENTION_TEST_UTIL_H_
#define TESTS_KERNELS_WINDOW_ATTENTION_ATTENTION_TEST_UTIL_H_
// Pieces the window and relative-position attention tests share (header
// only, on top of tests/support): descriptors without data for check tables,
// a dry-mode check fixture with exact log lines, random data, the softmax of
// a row in double, failed-launch lines, the registration of kernels and
// recorded case files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/gen_case/gen_case.h"
#include "core/logging.h"
#include "emu_control.h"
#include "ovra.h"
#include "ovra_extra.h"
#include "support/device_tensor.h"
#include "support/files.h"
#include "support/log_lines.h"

namespace attn_test {

using ovra_test::Descriptor;
using ovra_test::DeviceTensor;
using ovra_test::DeviceTest;
using ovra_test::diff1;
using ovra_test::diff2;
using ovra_test::roundTo;

// Descriptors without data that live until the end of the test.
class DescPool {
 public:
  ovraTensorDescriptor_t make(ovraDataType_t dtype, std::vector<int64_t> dims) {
    descs_.push_back(std::make_unique<Descriptor>(dtype, std::move(dims)));
    return descs_.back()->desc;
  }

 private:
  std::vector<std::unique_ptr<Descriptor>> descs_;
};

// Check tests: dry mode and the fixed clock of exact log lines.
class ChecksTest : public DeviceTest {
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
  // Runs a failing call: its status, exactly these log lines, no launch and
  // no recording level left open.
  template <typename Run>
  void expectFailure(const Run& run, ovraStatus_t status, const std::string& log_text) {
    emu::clearLaunchLog();
    quill_extra::ScopedLogCapture log;
    EXPECT_EQ(run(), status);
    EXPECT_EQ(log.text(), log_text);
    EXPECT_EQ(emu::launchCount(), 0u);
    EXPECT_EQ(ovra_extra::gen_case::detail::threadOpenLevels(), 0);
  }
  DescPool descs;
};

// n values uniform in [lo, hi).
inline std::vector<double> uniform(size_t n, uint32_t seed, double lo, double hi) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> dist(lo, hi);
  std::vector<double> v(n);
  for (double& x : v) x = dist(gen);
  return v;
}

// The softmax of a row in double: exp(s - max) / sum; a row whose largest
// value is -infinity gives zeros, a row holding NaN or +infinity NaNs.
inline std::vector<double> softmaxRow(const std::vector<double>& s) {
  const double inf = std::numeric_limits<double>::infinity();
  if (std::any_of(s.begin(), s.end(), [inf](double v) { return std::isnan(v) || v == inf; }))
    return std::vector<double>(s.size(), std::numeric_limits<double>::quiet_NaN());
  const double top = *std::max_element(s.begin(), s.end());
  std::vector<double> p(s.size(), 0.0);
  if (top == -inf) return p;
  double sum = 0;
  for (size_t j = 0; j < s.size(); ++j) sum += p[j] = std::exp(s[j] - top);
  for (double& x : p) x /= sum;
  return p;
}

// DIFF1 and DIFF2 of got against want below tol.
inline void expectClose(const std::vector<double>& got, const std::vector<double>& want, double tol) {
  EXPECT_LT(diff1(got, want), tol);
  EXPECT_LT(diff2(got, want), tol);
}

// Waits for the handle's queue; the result of the kernels run on it.
inline vuskError_t syncQueue(ovraHandle_t handle) {
  vuskQueue_t queue = nullptr;
  ovraGetQueue(handle, &queue);
  return vuskQueueSync(queue);
}

// Every (mangled name, parameter count) registered at load, each under a
// stub of its own, and no registration problem naming `family`.
inline void expectRegistered(const std::vector<std::pair<std::string, int>>& names, const std::string& family) {
  const std::vector<emu::RegisteredKernel> kernels = emu::registeredKernels();
  std::vector<const void*> stubs;
  for (const auto& name : names) {
    const auto it = std::find_if(kernels.begin(), kernels.end(),
                                 [&](const emu::RegisteredKernel& k) { return k.name == name.first; });
    ASSERT_NE(it, kernels.end()) << name.first;
    EXPECT_EQ(it->nargs, name.second) << name.first;
    stubs.push_back(it->stub);
  }
  std::sort(stubs.begin(), stubs.end());
  EXPECT_EQ(std::unique(stubs.begin(), stubs.end()), stubs.end());
  for (const std::string& problem : emu::registrationProblems())
    EXPECT_EQ(problem.find(family), std::string::npos) << problem;
}

// The Error line of a launch the runtime refused at `site` (configuration
// or launch), with the fixed clock.
inline std::string failedLaunchLine(emu::FaultSite site, const std::string& text) {
  return ovra_test::errorLine(
      site == emu::FaultSite::Launch
          ? "Check failed: Found " + std::string(vuskGetErrorStr(vuskErrorUnknown)) + " after invoke kernel " + text
          : "Check failed: launch configuration refused (code " + std::to_string(static_cast<int>(vuskErrorUnknown)) +
                ") before invoke kernel " + text);
}

// Expects exactly one case file in folder, with the text `golden`
// (OVRA_GEN_CASE of tests/support/files.h), and removes it.
inline void expectOneCase(const std::string& folder, const std::string& golden) {
  const std::vector<std::string> names = ovra_test::listFiles(folder);
  ASSERT_EQ(names.size(), 1u) << folder;
  EXPECT_EQ(ovra_test::readText(folder + "/" + names[0]), golden);
  std::remove((folder + "/" + names[0]).c_str());
}

}  // namespace attn_test

#endif  // TESTS_KERNELS_WINDOW_ATTENTION_ATTENTION_TEST_UTIL_H_
