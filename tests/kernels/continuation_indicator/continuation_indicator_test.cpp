// ovraContinuationIndicator: checks in order with their exact lines, the
// zero-element exit, the launch policy's cluster-limit gate, the launch
// (kernel, dims, argument order), the values against a reference, failed
// launches, the recorded case, the verbose line and the profiler's view.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/gen_case/gen_case.h"
#include "kernels/pad2pack/seqpack_test_util.h"
#include "support/child_process.h"

namespace {

using seq_test::Descriptor;
using seq_test::Tensor;

constexpr const char* kKernel = "_Z30QDXKernelContinuationIndicatorPvii14ovraDataType_t";

std::string checkLine(const std::string& expression) {
  return ovra_test::errorLine("[ovraContinuationIndicator] check failed: " + expression + ". ");
}

using ContinuationIndicatorTest = seq_test::DryDeviceTest;

TEST_F(ContinuationIndicatorTest, ChecksInOrder) {
  Tensor buffer(OVRA_DTYPE_FLOAT, {4});
  struct Row {
    const char* name;
    ovraDataType_t dtype;
    std::vector<int64_t> dims;
    bool null_handle, null_desc, null_data;
    std::string line;  // without the time head
  };
  const std::string element_count =
      "[ovraContinuationIndicator] check failed: ovraGetTensorElementNum(output_data_desc)< 2147483648";
  const Row rows[] = {
      {"null handle", OVRA_DTYPE_FLOAT, {2, 2}, true, true, true, "handle != NULL"},
      {"null descriptor", OVRA_DTYPE_FLOAT, {2, 2}, false, true, true, "output_data_desc != NULL"},
      {"null data", OVRA_DTYPE_INT8, {2, 2}, false, false, true, "output_data != NULL"},
      {"rank 1", OVRA_DTYPE_FLOAT, {5}, false, false, false, "output_dim == 2"},
      {"rank 3 with a zero", OVRA_DTYPE_FLOAT, {2, 0, 3}, false, false, false, "output_dim == 2"},
      {"rank 3 before the type", OVRA_DTYPE_INT8, {1, 1, 1}, false, false, false, "output_dim == 2"},
      {"2^31 elements", OVRA_DTYPE_FLOAT, {65536, 32768}, false, false, false, element_count},
      {"2^31 elements before the type", OVRA_DTYPE_INT8, {32768, 65536}, false, false, false, element_count},
      // A dimension beyond int is read as INT_MAX: still 2^31 elements or more.
      {"dimension beyond int", OVRA_DTYPE_FLOAT, {int64_t{1} << 31, 1}, false, false, false, element_count},
      {"int8", OVRA_DTYPE_INT8, {2, 2}, false, false, false,
       "data_type == OVRA_DTYPE_HALF || data_type == OVRA_DTYPE_FLOAT"},
      {"bfloat16", OVRA_DTYPE_BFLOAT16, {2, 2}, false, false, false,
       "data_type == OVRA_DTYPE_HALF || data_type == OVRA_DTYPE_FLOAT"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Descriptor d(row.dtype, row.dims);
    takeLog();
    emu::clearLaunchLog();
    EXPECT_EQ(ovraContinuationIndicator(row.null_handle ? nullptr : handle, row.null_desc ? nullptr : d.desc,
                                        row.null_data ? nullptr : buffer.ptr),
              OVRA_STATUS_BAD_PARAM);
    const std::string want = row.line.rfind("[ovra", 0) == 0 ? ovra_test::errorLine(row.line) : checkLine(row.line);
    EXPECT_EQ(takeLog(), want);
    EXPECT_EQ(emu::launchCount(), 0u);
  }
}

// The zero test precedes the sign and size tests: any zero dimension of a
// rank-2 output is an early success with nothing launched or logged.
TEST_F(ContinuationIndicatorTest, ZeroElementsSucceedWithoutLaunch) {
  Tensor buffer(OVRA_DTYPE_FLOAT, {4});
  for (const std::vector<int64_t>& dims : {std::vector<int64_t>{0, 5}, {5, 0}, {0, 0}}) {
    for (ovraDataType_t dtype : {OVRA_DTYPE_FLOAT, OVRA_DTYPE_INT8}) {  // before the data-type check too
      Descriptor d(dtype, dims);
      EXPECT_EQ(ovraContinuationIndicator(handle, d.desc, buffer.ptr), OVRA_STATUS_SUCCESS);
    }
  }
  EXPECT_EQ(emu::launchCount(), 0u);
  EXPECT_EQ(takeLog(), "");
}

TEST_F(ContinuationIndicatorTest, ElementCountBoundaries) {
  Tensor buffer(OVRA_DTYPE_HALF, {4});
  for (const std::vector<int64_t>& dims : {std::vector<int64_t>{65536, 32767}, {1, 2147483647}, {2147483647, 1}}) {
    Descriptor d(OVRA_DTYPE_HALF, dims);
    emu::clearLaunchLog();
    EXPECT_EQ(ovraContinuationIndicator(handle, d.desc, buffer.ptr), OVRA_STATUS_SUCCESS) << dims[0];
    EXPECT_EQ(emu::launchCount(), 1u);
  }
  EXPECT_EQ(takeLog(), "");
}

// The policy gates on the cluster limit only; the launch is the same one
// Block task whichever limit it accepted.
TEST_F(ContinuationIndicatorTest, ClusterLimitGate) {
  Tensor out(OVRA_DTYPE_FLOAT, {3, 7});
  for (int limit : {1, 2, 4, 6, 8, 10, 12, 16}) {
    SCOPED_TRACE(limit);
    ASSERT_TRUE(emu::setClusterLimit(0, limit));
    emu::clearLaunchLog();
    EXPECT_EQ(ovraContinuationIndicator(handle, out.desc, out.ptr), OVRA_STATUS_SUCCESS);
    const std::vector<emu::LaunchRecord> log = emu::launchLog();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].kernel, kKernel);
    seq_test::expectDims(log[0], VUSK_FUNC_TYPE_BLOCK, 1, 1, 1);
    EXPECT_EQ(log[0].error, vuskSuccess);
  }
  EXPECT_EQ(takeLog(), "");
  for (int limit : {3, 5, 7, 9, 11, 13, 14, 15, 17, 32, -1}) {
    SCOPED_TRACE(limit);
    ASSERT_TRUE(emu::setClusterLimit(0, limit));
    emu::clearLaunchLog();
    EXPECT_EQ(ovraContinuationIndicator(handle, out.desc, out.ptr), OVRA_STATUS_BAD_PARAM);
    EXPECT_EQ(takeLog(), ovra_test::errorLine("[policyFunc]: Failed to choose kernel to launch") +
                             checkLine("OVRA_STATUS_SUCCESS == policyFunc(handle, &k_dim, &k_type, output_data_desc)"));
    EXPECT_EQ(emu::launchCount(), 0u);
  }
}

// A limit of 0 passes the gate; the runtime then refuses a task that needs
// one cluster, and the call says so instead of succeeding with nothing written.
TEST_F(ContinuationIndicatorTest, ClusterLimitZeroEndsInAStatus) {
  Tensor out(OVRA_DTYPE_FLOAT, {2, 2});
  ASSERT_TRUE(emu::setClusterLimit(0, 0));
  EXPECT_EQ(ovraContinuationIndicator(handle, out.desc, out.ptr), OVRA_STATUS_EXECUTION_FAILED);
  const std::vector<emu::LaunchRecord> log = emu::launchLog();
  ASSERT_EQ(log.size(), 1u);
  seq_test::expectDims(log[0], VUSK_FUNC_TYPE_BLOCK, 1, 1, 1);
  EXPECT_NE(log[0].error, vuskSuccess);
  const std::string text = takeLog();
  EXPECT_EQ(text.rfind(ovra_test::fixedHead() + "[OVRA] [Error]: Check failed: Found ", 0), 0u) << text;
  EXPECT_NE(text.find("after invoke kernel (QDXKernelContinuationIndicator<<<k_dim, k_type, queue>>>(output_data, "
                      "batch_size, time_step, data_type))"),
            std::string::npos)
      << text;
}

// batch_size goes before time_step: a [3, 7] output launches with 7, then 3.
TEST_F(ContinuationIndicatorTest, ArgumentsInKernelOrder) {
  for (ovraDataType_t dtype : {OVRA_DTYPE_FLOAT, OVRA_DTYPE_HALF}) {
    Tensor out(dtype, {3, 7});
    emu::clearLaunchLog();
    ASSERT_EQ(ovraContinuationIndicator(handle, out.desc, out.ptr), OVRA_STATUS_SUCCESS);
    const emu::LaunchRecord r = emu::launchLog().at(0);
    ASSERT_EQ(r.args.size(), 4u);
    EXPECT_EQ(r.args[0].ptr, out.ptr);
    EXPECT_EQ(r.args[1].i, 7);
    EXPECT_EQ(r.args[2].i, 3);
    EXPECT_EQ(r.args[3].i, dtype);
  }
  seq_test::expectRegistered({kKernel}, 4);
}

// Values: 0 at the first step of every sequence, 1 at every later step, exact.
TEST_F(ContinuationIndicatorTest, ValuesMatchTheReference) {
  emu::setDryMode(false);
  struct Shape {
    int64_t steps, batch;
  };
  for (ovraDataType_t dtype : {OVRA_DTYPE_FLOAT, OVRA_DTYPE_HALF}) {
    for (const Shape s : {Shape{1, 1}, Shape{1, 9}, Shape{5, 3}, Shape{300, 700}, Shape{4096, 1}}) {
      SCOPED_TRACE(std::to_string(s.steps) + "x" + std::to_string(s.batch));
      Tensor out(dtype, {s.steps, s.batch});
      out.upload(std::vector<double>(out.elements(), -7.0));
      ASSERT_EQ(ovraContinuationIndicator(handle, out.desc, out.ptr), OVRA_STATUS_SUCCESS);
      sync();
      const std::vector<double> got = out.download();
      size_t wrong = 0;
      for (int64_t t = 0; t < s.steps; ++t)
        for (int64_t b = 0; b < s.batch; ++b) wrong += got[t * s.batch + b] != (t == 0 ? 0.0 : 1.0);
      EXPECT_EQ(wrong, 0u);
    }
  }
}

// A buffer shorter than the tensor: the kernel refuses it and writes nothing.
TEST_F(ContinuationIndicatorTest, KernelRefusesShortBuffer) {
  emu::setDryMode(false);
  Tensor small(OVRA_DTYPE_FLOAT, {2});
  small.upload({-3.0, -4.0});
  Descriptor d(OVRA_DTYPE_FLOAT, {2, 2});
  ASSERT_EQ(ovraContinuationIndicator(handle, d.desc, small.ptr), OVRA_STATUS_SUCCESS);
  EXPECT_NE(syncStatus(), vuskSuccess);
  EXPECT_EQ(small.download(), (std::vector<double>{-3.0, -4.0}));
}

// Refused launches end in EXECUTION_FAILED with one Error line, and the
// recording bracket stays balanced.
TEST_F(ContinuationIndicatorTest, RefusedLaunchIsReported) {
  Tensor out(OVRA_DTYPE_FLOAT, {2, 2});
  for (emu::FaultSite site : {emu::FaultSite::Launch, emu::FaultSite::PushConfiguration}) {
    emu::injectFault(site, vuskErrorUnknown);
    takeLog();
    EXPECT_EQ(ovraContinuationIndicator(handle, out.desc, out.ptr), OVRA_STATUS_EXECUTION_FAILED);
    const std::string text = takeLog();
    EXPECT_EQ(text.rfind(ovra_test::fixedHead() + "[OVRA] [Error]: Check failed: ", 0), 0u) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    EXPECT_EQ(ovra_extra::gen_case::detail::threadOpenLevels(), 0);
    emu::clearFaults();
  }
}

// ---- the profiler's view ------------------------------------------------------------

struct Seen {
  int32_t id = -1;
  uint64_t params_size = 0;
  int reports = 0;
};
Seen g_seen;
void recordCall(int32_t /*domain*/, int32_t id, ApiCallbackRecord* record) {
  g_seen.id = id;
  g_seen.params_size = record->params_size;
  ++g_seen.reports;
}

// In a fresh process: the registration comes before the library's first call.
CHILD_TEST(ContinuationIndicatorChild, ProfilerView) {
  static_assert(sizeof(ovraContinuationIndicator_params) == 24, "three 8-byte arguments");
  ASSERT_EQ(trelk_hooklib_registerCallback_OVRA_EXTRA(recordCall), 0);
  seq_test::ChildHandle child;
  ovraHandle_t handle = child.handle;
  {
    Tensor out(OVRA_DTYPE_FLOAT, {2, 2});
    EXPECT_EQ(ovraContinuationIndicator(handle, out.desc, out.ptr), OVRA_STATUS_SUCCESS);
  }
  EXPECT_EQ(g_seen.reports, 2);
  EXPECT_EQ(g_seen.id, 66);
  EXPECT_EQ(g_seen.params_size, 24u);
}

TEST(ContinuationIndicatorEnv, ProfilerSeesCallbackId66And24ByteArguments) {
  const ovra_test::ChildResult r = ovra_test::runInChild("ContinuationIndicatorChild.ProfilerView");
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

// ---- environment cases (fresh process) --------------------------------------------

CHILD_TEST(ContinuationIndicatorChild, RecordedCase) {
  seq_test::ChildHandle child;
  ovraHandle_t handle = child.handle;
  {
    Tensor out(OVRA_DTYPE_HALF, {3, 7}), empty(OVRA_DTYPE_HALF, {0, 5});
    ASSERT_EQ(ovraContinuationIndicator(handle, out.desc, out.ptr), OVRA_STATUS_SUCCESS);
    seq_test::expectOneCase("continuation_indicator", __FILE__, "continuation_indicator.prototxt");
    // Nothing for an empty output, a failing check or a refused cluster limit.
    ASSERT_EQ(ovraContinuationIndicator(handle, empty.desc, empty.ptr), OVRA_STATUS_SUCCESS);
    ASSERT_EQ(ovraContinuationIndicator(handle, out.desc, nullptr), OVRA_STATUS_BAD_PARAM);
    emu::setClusterLimit(0, 3);
    ASSERT_EQ(ovraContinuationIndicator(handle, out.desc, out.ptr), OVRA_STATUS_BAD_PARAM);
    EXPECT_TRUE(seq_test::caseFiles("continuation_indicator").empty());
    EXPECT_EQ(ovra_extra::gen_case::detail::threadOpenLevels(), 0);
  }
}

CHILD_TEST(ContinuationIndicatorChild, VerboseZeroElementLine) {
  seq_test::ChildHandle child;
  Tensor empty(OVRA_DTYPE_FLOAT, {5, 0});
  ASSERT_EQ(ovraContinuationIndicator(child.handle, empty.desc, empty.ptr), OVRA_STATUS_SUCCESS);
}

TEST(ContinuationIndicatorEnv, RecordedCaseMatchesGoldenFile) {
  const ovra_test::ChildResult r =
      ovra_test::runInChild("ContinuationIndicatorChild.RecordedCase", {{"OVRA_GEN_CASE", "1"}});
  EXPECT_EQ(r.exit_code, 0) << r.err << r.out;
}

// The zero-element line appears only with the gate of this source file open
// at level 5 or above.
TEST(ContinuationIndicatorEnv, VerboseZeroElementLine) {
  const std::vector<std::string> line = {"[Vlog]: ovraContinuationIndicator skip zero element output tensor"};
  struct Row {
    std::vector<std::pair<std::string, std::string>> env;
    bool shown;
  };
  const Row rows[] = {{{{"OVRA_MIN_VLOG_LEVEL", "5"}}, true},
                      {{{"OVRA_CPP_VMODULE", "continuation_indicator=5"}}, true},
                      {{{"OVRA_CPP_VMODULE", "continuation_indicator=4"}}, false},
                      {{{"OVRA_CPP_VMODULE", "concate_cache=5"}}, false},
                      {{}, false}};
  for (const Row& row : rows) {
    const ovra_test::ChildResult r = ovra_test::runInChild("ContinuationIndicatorChild.VerboseZeroElementLine", row.env);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(ovra_test::logBodies(r.out), row.shown ? line : std::vector<std::string>{}) << r.out;
  }
}

}  // namespace
