#ifndef TESTS_KERNELS_TRANSFORMER_FC_TOPK_DECODING_TEST_UTIL_H_
#define TESTS_KERNELS_TRANSFORMER_FC_TOPK_DECODING_TEST_UTIL_H_
// Shared pieces of the decoding-utility tests (FC top-k, beam search, beam
// rearrangement, embedding, position encoding), on top of the sequence-packing
// test helpers: device tensors, fixtures with the captured log, launch-log
// checks, recorded cases; plus check tables, cluster settings and the
// rounding the references need.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "core/gen_case/gen_case.h"
#include "emu_control.h"
#include "kernels/bias_activation_glu_forward/training_test_util.h"
#include "kernels/pad2pack/seqpack_test_util.h"
#include "ovra_extra.h"
#include "support/child_process.h"
#include "support/log_lines.h"

namespace decoding_test {

using seq_test::ChildHandle;
using seq_test::Descriptor;
using seq_test::Tensor;

// The one new case file of gen_case/<op> equals golden/<name> beside the
// calling test (GEN_CASE_UPDATE_GOLDEN=1 rewrites it); the file is removed.
using training_test::expectOneCase;

// Fixtures: a handle on device 0 with this thread's log captured under the
// fixed clock (takeLog()); the dry one validates and logs launches only.
using DeviceTest = seq_test::DeviceTest;
using DryDeviceTest = seq_test::DryDeviceTest;

// The context's cluster limit, on a device with room for a Union16 task
// (16 clusters, job limit Union16), so that every mapped limit can launch.
inline void setClusterLimit(int limit) {
  ASSERT_TRUE(emu::setDeviceAttribute(0, 517, 16));
  ASSERT_TRUE(emu::setJobLimit(0, VUSK_FUNC_TYPE_UNION16));
  ASSERT_TRUE(emu::setClusterLimit(0, limit));
}

// Error lines from their bodies, in order.
inline std::string errorLines(const std::vector<std::string>& bodies) {
  std::string text;
  for (const std::string& b : bodies) text += ovra_test::errorLine(b);
  return text;
}

// One row of a check table: a call, the status it must return and the
// bodies of the Error lines it must log (exactly these, nothing launched).
struct CheckRow {
  std::string name;
  std::function<ovraStatus_t()> call;
  ovraStatus_t status;
  std::vector<std::string> lines;
};

// Runs the rows with `take` giving the log since the last call.
template <typename TakeLog>
void runCheckRows(const std::vector<CheckRow>& rows, TakeLog&& take) {
  for (const CheckRow& row : rows) {
    SCOPED_TRACE(row.name);
    take();
    emu::clearLaunchLog();
    EXPECT_EQ(row.call(), row.status);
    EXPECT_EQ(take(), errorLines(row.lines));
    EXPECT_EQ(emu::launchCount(), 0u);
  }
}

// A tensor's dims and type in one value (the check tables describe tensors so).
struct Shape {
  ovraDataType_t dtype;
  std::vector<int64_t> dims;
};

// d rounded once to half (ties to even), written without the library's
// helpers: 11 significant bits, subnormal step 2^-24, infinity from 65520.
inline double halfOf(double d) {
  if (std::isnan(d) || std::isinf(d) || d == 0.0) return d;
  if (std::fabs(d) >= 65520.0) return std::copysign(std::numeric_limits<double>::infinity(), d);
  int e = 0;
  std::frexp(d, &e);  // |d| = m * 2^e, m in [0.5, 1)
  const double ulp = std::ldexp(1.0, std::max(e - 11, -24));
  return std::nearbyint(d / ulp) * ulp;
}

// d rounded once to the storage type (FLOAT or HALF).
inline double storeAs(ovraDataType_t t, double d) {
  return t == OVRA_DTYPE_HALF ? halfOf(d) : static_cast<double>(static_cast<float>(d));
}

// The one launch the call made (checks it was accepted).
inline emu::LaunchRecord onlyLaunch() {
  const std::vector<emu::LaunchRecord> log = emu::launchLog();
  EXPECT_EQ(log.size(), 1u);
  if (log.empty()) return emu::LaunchRecord();
  EXPECT_EQ(log[0].error, vuskSuccess) << emu::lastErrorDetail();
  return log[0];
}

// Waits for the handle's queue.
inline vuskError_t syncHandle(ovraHandle_t handle) {
  vuskQueue_t queue = nullptr;
  ovraGetQueue(handle, &queue);
  return vuskQueueSync(queue);
}

// The one Error line of a launch the runtime refused (the configuration or
// the invocation), whose launch text begins with `kernel`.
inline bool isFailedLaunchLine(const std::string& text, const std::string& kernel) {
  const std::string head = ovra_test::fixedHead() + "[OVRA] [Error]: Check failed: ";
  return text.rfind(head, 0) == 0 && text.find("invoke kernel " + kernel) != std::string::npos &&
         text.find('\n') == text.size() - 1;
}

// One row of the union mapping of the decoding operators' policies.
struct MappingRow {
  int clusters;
  vuskFunctionType_t type;
  uint32_t x, y;
};
// Every mapped cluster limit; twelve clusters as one Union8 task or as three
// Union4 tasks.
inline std::vector<MappingRow> unionMappingRows(bool twelve_as_one_union8) {
  return {{1, VUSK_FUNC_TYPE_UNION1, 4, 1},
          {2, VUSK_FUNC_TYPE_UNION2, 8, 1},
          {4, VUSK_FUNC_TYPE_UNION4, 16, 1},
          {6, VUSK_FUNC_TYPE_UNION4, 16, 1},
          {8, VUSK_FUNC_TYPE_UNION8, 32, 1},
          {10, VUSK_FUNC_TYPE_UNION8, 32, 1},
          twelve_as_one_union8 ? MappingRow{12, VUSK_FUNC_TYPE_UNION8, 32, 1} : MappingRow{12, VUSK_FUNC_TYPE_UNION4, 16, 3},
          {16, VUSK_FUNC_TYPE_UNION16, 64, 1}};
}

// A launch the runtime refuses (its configuration, then the invocation)
// ends the call in EXECUTION_FAILED with one failed-launch line naming
// `kernel`, and leaves no recording level open.
template <typename Call, typename TakeLog>
void expectRefusedLaunches(Call&& call, TakeLog&& take, const std::string& kernel) {
  for (emu::FaultSite site : {emu::FaultSite::PushConfiguration, emu::FaultSite::Launch}) {
    SCOPED_TRACE(site == emu::FaultSite::Launch ? "refused invocation" : "refused configuration");
    emu::injectFault(site, vuskErrorUnknown);
    take();
    EXPECT_EQ(call(), OVRA_STATUS_EXECUTION_FAILED);
    EXPECT_TRUE(isFailedLaunchLine(take(), kernel));
    EXPECT_EQ(ovra_extra::gen_case::detail::threadOpenLevels(), 0);
    emu::clearFaults();
  }
}

}  // namespace decoding_test

#endif  // TESTS_KERNELS_TRANSFORMER_FC_TOPK_DECODING_TEST_UTIL_H_
