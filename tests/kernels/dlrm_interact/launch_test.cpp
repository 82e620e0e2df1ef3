// How ovraDlrmInteract launches: Union1 tasks {4, cluster limit, 1}, the
// arguments, the policy's refusals, refused launches, registration, the
// verbose lines and the recorded test cases.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/gen_case/gen_case.h"
#include "kernels/dlrm_interact/dlrm_call.h"
#include "kernels/dlrm_interact/dlrm_interact_kernels.h"
#include "support/child_process.h"

namespace {

using dlrm_test::DlrmArgs;
using dlrm_test::DlrmCall;

const char* const kKernel = "_Z21qdxDlrmInteractUnion1PvS_S_iii14ovraDataType_t20dlrmInteractParams_t";

class DlrmLaunch : public speech_test::DryDeviceTest {};

TEST_F(DlrmLaunch, OneUnion1LaunchOnEveryCluster) {
  for (int limit : {1, 3, 8}) {
    SCOPED_TRACE(limit);
    ASSERT_TRUE(emu::setClusterLimit(0, limit));
    DlrmCall c;
    c.dtype = OVRA_DTYPE_HALF;
    DlrmArgs a(c);
    a.workspace = a.x.ptr;  // passed on unchanged, size 0
    emu::clearLaunchLog();
    ASSERT_EQ(a.run(handle), OVRA_STATUS_SUCCESS);
    const emu::LaunchRecord r = speech_test::onlyLaunch();
    EXPECT_EQ(r.kernel, kKernel);
    EXPECT_EQ(r.type, VUSK_FUNC_TYPE_UNION1);
    EXPECT_EQ(r.dim.x, 4u);
    EXPECT_EQ(r.dim.y, static_cast<uint32_t>(limit));
    EXPECT_EQ(r.dim.z, 1u);
    EXPECT_EQ(r.error, vuskSuccess);
    // The record (1032 bytes) is beyond what the launch log keeps; what it
    // carries is shown by the results (numeric tests).
    ASSERT_GE(r.args.size(), 7u);
    EXPECT_EQ(r.args[0].ptr, a.x.ptr);
    EXPECT_EQ(r.args[1].ptr, a.output.ptr);
    EXPECT_EQ(r.args[2].ptr, a.x.ptr);
    EXPECT_EQ(r.args[3].i, 4);   // batch_size
    EXPECT_EQ(r.args[4].i, 3);   // ly_num
    EXPECT_EQ(r.args[5].i, 16);  // embedding_size
    EXPECT_EQ(r.args[6].i, OVRA_DTYPE_HALF);
  }
}

TEST_F(DlrmLaunch, WorkspaceMayBeNull) {
  DlrmArgs a(DlrmCall{});
  emu::clearLaunchLog();
  ASSERT_EQ(a.run(handle), OVRA_STATUS_SUCCESS);
  EXPECT_EQ(speech_test::onlyLaunch().args[0].ptr, nullptr);
  EXPECT_EQ(speech_test::onlyLaunch().error, vuskSuccess);
}

// Clusters without exactly four cores, or a cluster limit of 0: the policy's
// line, then the check's, BAD_PARAM, nothing launched.
TEST_F(DlrmLaunch, PolicyRefusals) {
  const struct {
    int cores, limit;
  } rows[] = {{3, 8}, {8, 8}, {0, 8}, {4, 0}};
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::Message() << row.cores << " cores, limit " << row.limit);
    ASSERT_TRUE(emu::setDeviceAttribute(0, 518, row.cores));
    ASSERT_TRUE(emu::setClusterLimit(0, row.limit));
    DlrmArgs a(DlrmCall{});
    emu::clearLaunchLog();
    quill_extra::ScopedLogCapture log;
    EXPECT_EQ(a.run(handle), OVRA_STATUS_BAD_PARAM);
    EXPECT_EQ(log.text(),
              ovra_test::errorLine("[ovraDlrmInteract]: failed to choose kernel to launch.") +
                  ovra_test::errorLine(
                      "[ovraDlrmInteract] check failed: OVRA_STATUS_SUCCESS == policyFunc(handle, &kDim, &kType). "));
    EXPECT_EQ(emu::launchCount(), 0u);
  }
}

TEST_F(DlrmLaunch, RefusedLaunchIsReported) {
  DlrmArgs a(DlrmCall{});
  speech_test::expectRefusedLaunchesReported([&] { return a.run(handle); }, "qdxDlrmInteractUnion1");
}

TEST_F(DlrmLaunch, KernelRegistered) {
  speech_test::expectRegistered(kKernel, 8, reinterpret_cast<const void*>(&qdxDlrmInteractUnion1));
  static_assert(sizeof(dlrmInteractParams_t) == 1032, "128 addresses, the mode and the flag");
}

// ---- environment cases (fresh process) -------------------------------------

CHILD_TEST(DlrmEnvChild, VerboseLines) {
  quill_extra::setClockForTesting(ovra_test::fixedClock);
  speech_test::ChildHandle h;
  DlrmCall c;
  c.dtype = OVRA_DTYPE_HALF;
  DlrmArgs a(c);
  a.workspace = a.x.ptr;
  a.workspace_size = 64;
  ASSERT_EQ(a.run(h.handle), OVRA_STATUS_SUCCESS);
}

TEST(DlrmEnv, VerboseLinesKeyedByFileStem) {
  const std::string expected = ovra_test::vlogLine("ovraDlrmInteract launch in arch=592") +
                               ovra_test::vlogLine("batch_size: 4") + ovra_test::vlogLine("embedding_size: 16") +
                               ovra_test::vlogLine("cz: 22") + ovra_test::vlogLine("ly_num: 3") +
                               ovra_test::vlogLine("type: 1") + ovra_test::vlogLine("workspace_size: 64") +
                               ovra_test::vlogLine("Launch Kernel qdxDlrmInteractUnion1 <<< Union1, 4, 8, 1>>>");
  speech_test::expectVerboseLines("DlrmEnvChild.VerboseLines", "dlrm_interact", expected);
}

// Dot mode with FLOAT (DIFF1 and DIFF2 at 1e-5) and HALF (3e-3) data,
// concatenation (DIFF3 at 0); a refused policy still leaves its case and
// closes the level; failing checks record nothing.
CHILD_TEST(DlrmEnvChild, RecordedCases) {
  speech_test::ChildHandle h;
  const ovraHandle_t handle = h.handle;
  const std::string folder = "gen_case/dlrm_interact";
  DlrmCall c;
  c.ly_num = 2;
  c.self = true;
  {
    DlrmArgs a(c);
    speech_test::expectCaseEvenWhenPolicyRefuses([&] { return a.run(handle); }, folder,
                                                 "dlrm_interact_dot_float.prototxt", 0, OVRA_STATUS_BAD_PARAM);
    a.output_ptr = nullptr;
    EXPECT_EQ(a.run(handle), OVRA_STATUS_BAD_PARAM);
    EXPECT_TRUE(speech_test::caseFiles(folder).empty());
  }
  c.dtype = OVRA_DTYPE_HALF;
  {
    DlrmArgs a(c);
    ASSERT_EQ(a.run(handle), OVRA_STATUS_SUCCESS);
    speech_test::expectOneCase(folder, "dlrm_interact_dot_half.prototxt");
  }
  c.mode = OVRA_DLRM_INTERACT_CAT;
  {
    DlrmArgs a(c);
    ASSERT_EQ(a.run(handle), OVRA_STATUS_SUCCESS);
    speech_test::expectOneCase(folder, "dlrm_interact_cat.prototxt");
  }
}

TEST(DlrmEnv, RecordedCasesMatchGoldenFiles) {
  const ovra_test::ChildResult r = ovra_test::runInChild("DlrmEnvChild.RecordedCases", {{"OVRA_GEN_CASE", "1"}});
  EXPECT_EQ(r.exit_code, 0) << r.err << r.out;
}

// With recording on, the record's verbose line comes after the six size lines.
CHILD_TEST(DlrmEnvChild, GenCaseLine) {
  speech_test::ChildHandle h;
  DlrmArgs a(DlrmCall{});
  ASSERT_EQ(a.run(h.handle), OVRA_STATUS_SUCCESS);
}

TEST(DlrmEnv, GenCaseLine) {
  const ovra_test::ChildResult r = ovra_test::runInChild(
      "DlrmEnvChild.GenCaseLine", {{"OVRA_GEN_CASE", "1"}, {"OVRA_CPP_VMODULE", "dlrm_interact=5"}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::vector<std::string> lines = ovra_test::logBodies(r.out);
  ASSERT_GE(lines.size(), 9u) << r.out;
  EXPECT_EQ(lines[6], "[Vlog]: workspace_size: 0");
  EXPECT_EQ(lines[7], "[Vlog]: gen case.");
  EXPECT_EQ(lines.back(), "[Vlog]: Launch Kernel qdxDlrmInteractUnion1 <<< Union1, 4, 8, 1>>>");
}

}  // namespace
