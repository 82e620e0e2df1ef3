// How ovraCtcGreedyDecoder launches: the exported policy (tasks from cores,
// cluster limit and batch; kernel version by arch), the arguments in stub
// order, refused launches, registration, the launch-trace line and the
// recorded test case.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/gen_case/gen_case.h"
#include "kernels/ctc_greedy_decoder/ctc_call.h"
#include "kernels/ctc_greedy_decoder/ctc_greedy_decoder_kernels.h"
#include "support/child_process.h"

namespace {

using ctc_test::CtcArgs;

const char* const kV1 = "_Z24QDXBlockCtcGreedyDecoderPviiibS_";
const char* const kV2 = "_Z27QDXBlockCtcGreedyDecoder_V2PviiibS_";

class CtcLaunch : public speech_test::DryDeviceTest {};

// Block tasks {1, min(cores x cluster limit, num_batch), 1}.
TEST_F(CtcLaunch, TasksFollowCoresClusterLimitAndBatch) {
  useModel("QDX290");  // 16 clusters of 4 cores
  struct Row {
    int cluster_limit, batch;
    uint32_t tasks;
  };
  const Row rows[] = {{4, 10, 10}, {4, 100, 16}, {4, 1, 1}, {1, 3, 3}, {16, 100, 64}, {2, 8, 8}, {6, 30, 24}};
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "limit " << row.cluster_limit << " batch " << row.batch);
    ASSERT_TRUE(emu::setClusterLimit(0, row.cluster_limit));
    CtcArgs a(row.batch, 3, 5);
    emu::clearLaunchLog();
    ASSERT_EQ(a.run(handle), OVRA_STATUS_SUCCESS);
    const emu::LaunchRecord r = speech_test::onlyLaunch();
    EXPECT_EQ(r.type, VUSK_FUNC_TYPE_BLOCK);
    EXPECT_EQ(r.dim.x, 1u);
    EXPECT_EQ(r.dim.y, row.tasks);
    EXPECT_EQ(r.dim.z, 1u);
    EXPECT_EQ(r.error, vuskSuccess);
  }
}

// The exported policy itself: a cluster limit of 0 gives one task, a device
// without cores one task too; limits outside the set fail with MISMATCH.
TEST_F(CtcLaunch, ExportedPolicy) {
  vuskDim3_t dim{};
  vuskFunctionType_t type{};
  int use_v2 = -1;
  ASSERT_TRUE(emu::setClusterLimit(0, 0));
  EXPECT_EQ(CtcGreedyDecoderPolicyFunc(handle, &dim, &type, &use_v2, 50), OVRA_STATUS_SUCCESS);
  EXPECT_EQ(dim.x, 1u);
  EXPECT_EQ(dim.y, 1u);
  EXPECT_EQ(dim.z, 1u);
  EXPECT_EQ(type, VUSK_FUNC_TYPE_BLOCK);
  EXPECT_EQ(use_v2, 1);  // QDX590

  ASSERT_TRUE(emu::setClusterLimit(0, 8));
  ASSERT_TRUE(emu::setDeviceAttribute(0, 518, 0));
  EXPECT_EQ(CtcGreedyDecoderPolicyFunc(handle, &dim, &type, &use_v2, 50), OVRA_STATUS_SUCCESS);
  EXPECT_EQ(dim.y, 1u);
  ASSERT_TRUE(emu::setDeviceAttribute(0, 518, 4));

  for (int limit : {3, 5, 32, -1}) {
    SCOPED_TRACE(limit);
    ASSERT_TRUE(emu::setClusterLimit(0, limit));
    quill_extra::ScopedLogCapture log;
    EXPECT_EQ(CtcGreedyDecoderPolicyFunc(handle, &dim, &type, &use_v2, 50), OVRA_STATUS_MISMATCH);
    EXPECT_EQ(log.text(), ovra_test::errorLine("ovraCtcGreedyDecoder: failed to choose kernel to launch."));
  }

  const struct {
    bool null_handle, null_dim, null_type, null_v2;
    const char* line;
  } nulls[] = {{true, false, false, false, "ovraCtcGreedyDecoder check failed: handle != NULL. "},
               {false, true, false, false, "ovraCtcGreedyDecoder check failed: k_dim != NULL. "},
               {false, false, true, false, "ovraCtcGreedyDecoder check failed: f_type != NULL. "},
               {false, false, false, true, "ovraCtcGreedyDecoder check failed: use_v2 != NULL. "}};
  for (const auto& n : nulls) {
    quill_extra::ScopedLogCapture log;
    EXPECT_EQ(CtcGreedyDecoderPolicyFunc(n.null_handle ? nullptr : handle, n.null_dim ? nullptr : &dim,
                                         n.null_type ? nullptr : &type, n.null_v2 ? nullptr : &use_v2, 5),
              OVRA_STATUS_BAD_PARAM);
    EXPECT_EQ(log.text(), ovra_test::errorLine(n.line));
  }
}

// A cluster limit outside the set fails the call with MISMATCH, after the
// policy's line; nothing is launched.
TEST_F(CtcLaunch, RefusedClusterLimit) {
  for (int limit : {3, 5, 32}) {
    SCOPED_TRACE(limit);
    ASSERT_TRUE(emu::setClusterLimit(0, limit));
    CtcArgs a(4, 10, 6);
    emu::clearLaunchLog();
    quill_extra::ScopedLogCapture log;
    EXPECT_EQ(a.run(handle), OVRA_STATUS_MISMATCH);
    EXPECT_EQ(log.text(), ovra_test::errorLine("ovraCtcGreedyDecoder: failed to choose kernel to launch."));
    EXPECT_EQ(emu::launchCount(), 0u);
  }
}

// Version 2 on arch numbers above 300, version 1 on the rest (an unknown
// device included); num_classes travels before seq_len.
TEST_F(CtcLaunch, KernelVersionByArchAndArguments) {
  const struct {
    const char* model;
    const char* kernel;
  } rows[] = {{"QDX370", kV2}, {"7R2100", kV2}, {"QDX590", kV2}, {"QDX290", kV1}, {"QDX270", kV1}, {"QDX220", kV1}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.model);
    useModel(row.model);
    CtcArgs a(4, 10, 6, true);
    emu::clearLaunchLog();
    ASSERT_EQ(a.run(handle), OVRA_STATUS_SUCCESS);
    const emu::LaunchRecord r = speech_test::onlyLaunch();
    EXPECT_EQ(r.kernel, row.kernel);
    ASSERT_EQ(r.args.size(), 6u);
    EXPECT_EQ(r.args[0].ptr, a.input.ptr);
    EXPECT_EQ(r.args[1].i, 4);   // num_batch
    EXPECT_EQ(r.args[2].i, 6);   // num_classes
    EXPECT_EQ(r.args[3].i, 10);  // seq_len
    EXPECT_EQ(r.args[4].i, 1);   // merge_repeated
    EXPECT_EQ(r.args[5].ptr, a.output.ptr);
    vuskQueue_t queue = nullptr;
    ovraGetQueue(handle, &queue);
    EXPECT_EQ(r.queue, queue);
  }
  useModel("QDX370");
  ASSERT_TRUE(emu::setDeviceName(0, "ABCDEFGH"));  // no row of the device table: arch 0
  CtcArgs a(4, 10, 6);
  emu::clearLaunchLog();
  quill_extra::ScopedLogCapture log;
  ASSERT_EQ(a.run(handle), OVRA_STATUS_SUCCESS);
  EXPECT_EQ(speech_test::onlyLaunch().kernel, kV1);
  EXPECT_EQ(speech_test::onlyLaunch().args[4].i, 0);  // a descriptor never set
}

// A launch the runtime refuses, or a configuration it does not take (a
// cluster limit of 0 leaves no cluster for the one task), is an Error line
// and EXECUTION_FAILED, never success with nothing launched.
TEST_F(CtcLaunch, RefusedLaunchIsReported) {
  CtcArgs a(4, 10, 6);
  speech_test::expectRefusedLaunchesReported([&] { return a.run(handle); }, "QDXBlockCtcGreedyDecoder_V2");
  ASSERT_TRUE(emu::setClusterLimit(0, 0));
  emu::clearLaunchLog();
  quill_extra::ScopedLogCapture log;
  EXPECT_EQ(a.run(handle), OVRA_STATUS_EXECUTION_FAILED);
  const emu::LaunchRecord r = speech_test::onlyLaunch();
  EXPECT_EQ(r.dim.y, 1u);
  EXPECT_NE(r.error, vuskSuccess);
  EXPECT_NE(log.text().find("after invoke kernel QDXBlockCtcGreedyDecoder_V2"), std::string::npos) << log.text();
}

TEST_F(CtcLaunch, BothKernelsRegistered) {
  speech_test::expectRegistered(kV1, 6, reinterpret_cast<const void*>(&QDXBlockCtcGreedyDecoder));
  speech_test::expectRegistered(kV2, 6, reinterpret_cast<const void*>(&QDXBlockCtcGreedyDecoder_V2));
}

// ---- environment cases (fresh process) -------------------------------------

CHILD_TEST(CtcEnvChild, TraceLine) {
  quill_extra::setClockForTesting(ovra_test::fixedClock);
  speech_test::ChildHandle h;
  CtcArgs a(8, 10, 6);
  ASSERT_EQ(a.run(h.handle), OVRA_STATUS_SUCCESS);
}

// The one verbose line, keyed by the host file's stem: the same text for
// either version, the task type divided by 4 ("Block0").
TEST(CtcEnv, TraceLineKeyedByFileStem) {
  speech_test::expectVerboseLines(
      "CtcEnvChild.TraceLine", "ctc_greedy_decoder",
      ovra_test::vlogLine("Launch Kernel QDXBlockCtcGreedyDecoder <<<Block0, 1, 8, 1>>>"));
}

// The recorded case against its golden file; a refused cluster limit still
// leaves its case and closes the level; failing checks and empty inputs
// record nothing.
CHILD_TEST(CtcEnvChild, RecordedCases) {
  speech_test::ChildHandle h;
  const ovraHandle_t handle = h.handle;
  const std::string folder = "gen_case/ctc_greedy_decoder";
  {
    CtcArgs a(4, 10, 6, true);
    speech_test::expectCaseEvenWhenPolicyRefuses([&] { return a.run(handle); }, folder,
                                                 "ctc_greedy_decoder.prototxt", 3, OVRA_STATUS_MISMATCH);

    a.output_ptr = nullptr;
    EXPECT_EQ(a.run(handle), OVRA_STATUS_BAD_PARAM);
  }
  CtcArgs empty(2, 0, 5);
  EXPECT_EQ(empty.run(handle), OVRA_STATUS_SUCCESS);
  EXPECT_TRUE(speech_test::caseFiles(folder).empty());
}

TEST(CtcEnv, RecordedCasesMatchGoldenFiles) {
  const ovra_test::ChildResult r = ovra_test::runInChild("CtcEnvChild.RecordedCases", {{"OVRA_GEN_CASE", "1"}});
  EXPECT_EQ(r.exit_code, 0) << r.err << r.out;
}

}  // namespace
