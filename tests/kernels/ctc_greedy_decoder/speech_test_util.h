#ifndef TESTS_KERNELS_CTC_GREEDY_DECODER_SPEECH_TEST_UTIL_H_
#define TESTS_KERNELS_CTC_GREEDY_DECODER_SPEECH_TEST_UTIL_H_
// Pieces the tests of the four speech and recommendation operators (CTC
// greedy decoder, DLRM interaction, FSMN, Tacotron2 decoder) share, header
// only. The launch log, failed-launch lines and golden case files come from
// the BERT test helpers (each folder's test.cmake links the fused-norm test
// sources and names its golden folder BERT_GOLDEN_DIR); device tensors,
// error measures and the device fixture from tests/support.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "emu_control.h"
#include "kernels/bert_pre/bert_test_util.h"
#include "ovra.h"
#include "ovra_extra.h"
#include "core/gen_case/gen_case.h"
#include "support/child_process.h"
#include "support/device_tensor.h"
#include "support/log_lines.h"

namespace speech_test {

using bert_test::caseFiles;
using bert_test::expectOneCase;
using bert_test::failedLaunchLine;
using bert_test::onlyLaunch;
using bert_test::readAll;
using ovra_test::DeviceTensor;

// Descriptors without data (64-bit dims, so shapes beyond int too), alive
// until the pool goes.
class DescPool {
 public:
  ovraTensorDescriptor_t make(ovraDataType_t dtype, std::vector<int64_t> dims,
                              ovraTensorLayout_t layout = OVRA_LAYOUT_ARRAY) {
    descs_.push_back(std::make_unique<ovra_test::Descriptor>(dtype, std::move(dims), layout));
    return descs_.back()->desc;
  }

 private:
  std::vector<std::unique_ptr<ovra_test::Descriptor>> descs_;
};

// A fresh emulated device in dry mode (launches validated and logged, no
// device code), with the fixed clock of support/log_lines.h.
class DryDeviceTest : public ovra_test::DeviceTest {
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
};

// The kernel is registered under its device name with nargs parameters and
// the stub's address, and nothing went wrong registering it.
inline void expectRegistered(const std::string& name, int nargs, const void* stub) {
  const std::vector<emu::RegisteredKernel> kernels = emu::registeredKernels();
  const auto it = std::find_if(kernels.begin(), kernels.end(),
                               [&](const emu::RegisteredKernel& k) { return k.name == name; });
  ASSERT_NE(it, kernels.end()) << name;
  EXPECT_EQ(it->nargs, nargs) << name;
  EXPECT_EQ(it->stub, stub) << name;
  for (const std::string& problem : emu::registrationProblems())
    EXPECT_EQ(problem.find(name), std::string::npos) << problem;
}

// Waits for the handle's queue.
inline vuskError_t sync(ovraHandle_t handle) {
  vuskQueue_t queue = nullptr;
  ovraGetQueue(handle, &queue);
  return vuskQueueSync(queue);
}

// What a check-table row expects of its call: with an empty want_log the
// call passes (no line, one launch); otherwise exactly want_log and
// want_status, nothing launched. No recording level stays open either way.
inline void expectCheckOutcome(ovraStatus_t st, const std::string& log, const std::string& want_log,
                               ovraStatus_t want_status = OVRA_STATUS_BAD_PARAM) {
  if (want_log.empty()) {
    EXPECT_EQ(st, OVRA_STATUS_SUCCESS);
    EXPECT_EQ(log, "");
    EXPECT_EQ(emu::launchCount(), 1u);
  } else {
    EXPECT_EQ(st, want_status);
    EXPECT_EQ(log, want_log);
    EXPECT_EQ(emu::launchCount(), 0u);
  }
  EXPECT_EQ(ovra_extra::gen_case::detail::threadOpenLevels(), 0);
}

// One row of a check table: what to change in a valid call (its plain
// description Call, then its arguments Args), and the Error line it must give.
template <class Call, class Args>
struct CheckRow {
  std::string fault;
  std::function<void(Call&)> on_call;
  std::function<void(Args&, DescPool&)> on_args;
  std::string line;  // body of the one Error line; empty: the call passes
  ovraStatus_t status = OVRA_STATUS_BAD_PARAM;
  bool null_handle = false;
};

// Every row against a fresh valid call, Args built from the row's Call.
template <class Call, class Args>
void runCheckRows(ovraHandle_t handle, const std::vector<CheckRow<Call, Args>>& rows) {
  for (const CheckRow<Call, Args>& row : rows) {
    SCOPED_TRACE(row.fault);
    Call c;
    if (row.on_call) row.on_call(c);
    Args a(c);
    DescPool pool;
    if (row.on_args) row.on_args(a, pool);
    emu::clearLaunchLog();
    quill_extra::ScopedLogCapture log;
    const ovraStatus_t st = a.run(row.null_handle ? nullptr : handle);
    expectCheckOutcome(st, log.text(), row.line.empty() ? "" : ovra_test::errorLine(row.line), row.status);
  }
}

// With recording on: the call writes exactly the golden case; with a cluster
// limit its policy refuses it writes the same case all the same, fails with
// refused_status and leaves no recording level open.
inline void expectCaseEvenWhenPolicyRefuses(const std::function<ovraStatus_t()>& call, const std::string& folder,
                                            const std::string& golden, int refusing_cluster_limit,
                                            ovraStatus_t refused_status) {
  ASSERT_EQ(call(), OVRA_STATUS_SUCCESS);
  expectOneCase(folder, golden);
  const int limit = emu::clusterLimit(0);
  ASSERT_TRUE(emu::setClusterLimit(0, refusing_cluster_limit));
  EXPECT_EQ(call(), refused_status);
  EXPECT_EQ(ovra_extra::gen_case::detail::threadOpenLevels(), 0);
  expectOneCase(folder, golden);
  ASSERT_TRUE(emu::setClusterLimit(0, limit));
}

// A configuration the runtime does not take and a launch it refuses each end
// the call with the launch helper's Error line (fixed clock) and
// EXECUTION_FAILED, never success with nothing launched; the level closes.
inline void expectRefusedLaunchesReported(const std::function<ovraStatus_t()>& call, const std::string& kernel) {
  for (emu::FaultSite site : {emu::FaultSite::PushConfiguration, emu::FaultSite::Launch}) {
    emu::injectFault(site, vuskErrorUnknown);
    quill_extra::ScopedLogCapture log;
    EXPECT_EQ(call(), OVRA_STATUS_EXECUTION_FAILED);
    EXPECT_EQ(log.text(), failedLaunchLine(site, kernel));
    EXPECT_EQ(ovra_extra::gen_case::detail::threadOpenLevels(), 0);
    emu::clearFaults();
  }
}

// Runs the child test with the verbose gate open for the host file's stem,
// by level and by module, expecting `on` on standard output; and with the
// module's level below 5, expecting `off`.
inline void expectVerboseLines(const std::string& child, const std::string& stem, const std::string& on,
                               const std::string& off = "") {
  for (const auto& env : std::vector<std::pair<std::string, std::string>>{{"OVRA_MIN_VLOG_LEVEL", "5"},
                                                                          {"OVRA_CPP_VMODULE", stem + "=5"}}) {
    const ovra_test::ChildResult r = ovra_test::runInChild(child, {env});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, on) << env.first;
  }
  const ovra_test::ChildResult r = ovra_test::runInChild(child, {{"OVRA_CPP_VMODULE", stem + "=4"}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, off);
}

// In a child process: the emulated device in dry mode (as the given model,
// if any) and a handle on it, destroyed with the object.
class ChildHandle {
 public:
  explicit ChildHandle(const char* model = nullptr) {
    emu::setDryMode(true);
    if (model != nullptr) {
      EXPECT_TRUE(emu::setDevices({model}));
    }
    EXPECT_EQ(ovraCreate(&handle), OVRA_STATUS_SUCCESS);
  }
  ~ChildHandle() { ovraDestroy(handle); }
  ChildHandle(const ChildHandle&) = delete;
  ChildHandle& operator=(const ChildHandle&) = delete;
  ovraHandle_t handle = nullptr;
};

}  // namespace speech_test

#endif  // TESTS_KERNELS_CTC_GREEDY_DECODER_SPEECH_TEST_UTIL_H_
