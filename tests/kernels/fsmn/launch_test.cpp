// How ovraFSMN launches: Union1 tasks {4, cluster limit, 1}, the 13 arguments
// (NULL residual and mask when absent), empty tensors, refused launches,
// registration, the deprecation warning, the verbose lines and the recorded
// test cases.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "core/gen_case/gen_case.h"
#include "kernels/fsmn/fsmn_call.h"
#include "kernels/fsmn/fsmn_kernels.h"
#include "support/child_process.h"

namespace {

using fsmn_test::FsmnArgs;
using fsmn_test::FsmnCall;

// The symbol each launch record and the registration must carry, compared as plain text.
const char* const kKernel = "_Z13qdxFSMNUnion1PvS_S_S_S_iiiiiii14ovraDataType_t";

class FsmnLaunch : public speech_test::DryDeviceTest {
 protected:
  // Selects the model, then spends the process's single deprecation warning inside a capture that
  // ends with SetUp, so later log checks in these tests never see it.
  void SetUp() override {
    DryDeviceTest::SetUp();
    useModel("QDX370");
    quill_extra::ScopedLogCapture first;  // the process's deprecation warning
    // An all-null call fails its handle check yet still counts as the first call.
    ovraFSMN(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  }
};

TEST_F(FsmnLaunch, ArgumentsAndDims) {
  struct Row {
    bool residual, mask;
    int cluster_limit;
  };
  // Each row changes residual, mask and cluster limit together; the limit must come back as the
  // launch's y dimension.
  for (const Row row : {Row{true, true, 8}, Row{false, false, 3}, Row{true, false, 1}, Row{false, true, 8}}) {
    SCOPED_TRACE(testing::Message() << row.residual << row.mask << row.cluster_limit);
    ASSERT_TRUE(emu::setClusterLimit(0, row.cluster_limit));
    FsmnCall c;
    c.dtype = OVRA_DTYPE_HALF;
    c.use_residual = row.residual;
    c.use_mask = row.mask;
    // Values unlike the defaults, so each integer argument can be told apart.
    c.out_seq_len = 9;
    c.filter_size = 7;
    c.look_back = 4;
    c.look_ahead = 1;
    FsmnArgs a(c);
    // Cleared after the tensors are made, so onlyLaunch sees just the run's launch.
    emu::clearLaunchLog();
    ASSERT_EQ(a.run(handle), OVRA_STATUS_SUCCESS);
    const emu::LaunchRecord r = speech_test::onlyLaunch();
    EXPECT_EQ(r.kernel, kKernel);
    EXPECT_EQ(r.type, VUSK_FUNC_TYPE_UNION1);
    EXPECT_EQ(r.dim.x, 4u);
    EXPECT_EQ(r.dim.y, static_cast<uint32_t>(row.cluster_limit));
    EXPECT_EQ(r.dim.z, 1u);
    EXPECT_EQ(r.error, vuskSuccess);
    ASSERT_EQ(r.args.size(), 13u);
    // Argument order: output, input, filter, residual, mask, seven integers, then the data type;
    // an absent residual or mask goes as NULL.
    EXPECT_EQ(r.args[0].ptr, a.output.ptr);
    EXPECT_EQ(r.args[1].ptr, a.input.ptr);
    EXPECT_EQ(r.args[2].ptr, a.filter.ptr);
    EXPECT_EQ(r.args[3].ptr, row.residual ? a.residual->ptr : nullptr);
    EXPECT_EQ(r.args[4].ptr, row.mask ? a.mask->ptr : nullptr);
    // batch, seq_len, out_seq_len, hidden, filter_size, look_back, look_ahead, in that order.
    const int64_t ints[] = {2, 12, 9, 64, 7, 4, 1};
    for (int i = 0; i < 7; ++i) EXPECT_EQ(r.args[5 + i].i, ints[i]) << "argument " << 5 + i;
    EXPECT_EQ(r.args[12].i, OVRA_DTYPE_HALF);
  }
}

// Empty tensors have no early exit: the kernel is launched.
TEST_F(FsmnLaunch, EmptyTensorsStillLaunch) {
  speech_test::DescPool pool;
  for (const std::vector<int64_t>& in : {std::vector<int64_t>{0, 12, 64}, {2, 0, 64}}) {
    FsmnCall c;
    c.use_residual = false;
    FsmnArgs a(c);
    // Only descriptors are swapped; the pointers still refer to the full-size buffers from
    // FsmnArgs, and the output keeps the input's batch.
    a.input_desc = pool.make(OVRA_DTYPE_FLOAT, in);
    a.output_desc = pool.make(OVRA_DTYPE_FLOAT, {in[0], 12, 64});
    emu::clearLaunchLog();
    EXPECT_EQ(a.run(handle), OVRA_STATUS_SUCCESS);
    EXPECT_EQ(speech_test::onlyLaunch().error, vuskSuccess);
  }
}

TEST_F(FsmnLaunch, RefusedLaunchIsReported) {
  FsmnArgs a(FsmnCall{});
  speech_test::expectRefusedLaunchesReported([&] { return a.run(handle); }, "qdxFSMNUnion1");
}

TEST_F(FsmnLaunch, KernelRegistered) {
  // 13 arguments, matching the launch record, and the host entry qdxFSMNUnion1.
  speech_test::expectRegistered(kKernel, 13, reinterpret_cast<const void*>(&qdxFSMNUnion1));
}

// ---- environment cases (fresh process) -------------------------------------

// The first call of the process warns, even when it fails; no later call does.
CHILD_TEST(FsmnEnvChild, DeprecationWarningOnce) {
  quill_extra::setClockForTesting(ovra_test::fixedClock);
  speech_test::ChildHandle h("QDX370");
  FsmnArgs a(FsmnCall{});
  // Null handle with otherwise valid arguments: it fails, but as the child's first call it still
  // produces the warning.
  EXPECT_EQ(ovraFSMN(nullptr, a.desc, a.input_desc, a.input_ptr, a.filter_desc, a.filter_ptr, a.residual_desc,
                     a.residual_ptr, a.output_desc, a.output_ptr),
            OVRA_STATUS_BAD_PARAM);
  // A successful call adds no line, so the expected output is the warning followed by two handle
  // errors.
  EXPECT_EQ(a.run(h.handle), OVRA_STATUS_SUCCESS);
  EXPECT_EQ(ovraFSMN(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
            OVRA_STATUS_BAD_PARAM);
}

TEST(FsmnEnv, DeprecationWarningOnce) {
  const ovra_test::ChildResult r = ovra_test::runInChild("FsmnEnvChild.DeprecationWarningOnce");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string handle_line = ovra_test::errorLine("[ovraFSMN] check failed: handle != NULL. ");
  EXPECT_EQ(r.out, ovra_test::warningLine("[ovraFSMN] is deprecated and will be removed in the future release.") +
                       handle_line + handle_line);
}

// Racing first calls: exactly one warning.
CHILD_TEST(FsmnEnvChild, RacingFirstCalls) {
  std::vector<std::thread> threads;
  // Eight first calls race; each one fails its handle check.
  for (int i = 0; i < 8; ++i)
    threads.emplace_back(
        [] { ovraFSMN(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr); });
  for (std::thread& t : threads) t.join();
}

TEST(FsmnEnv, RacingFirstCallsWarnOnce) {
  const ovra_test::ChildResult r = ovra_test::runInChild("FsmnEnvChild.RacingFirstCalls");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::vector<std::string> lines = ovra_test::logBodies(r.out);
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "[Warning]: [ovraFSMN] is deprecated and will be removed in the future release."),
            1);
  // Eight handle errors plus the single warning make nine lines.
  EXPECT_EQ(lines.size(), 9u);
}

CHILD_TEST(FsmnEnvChild, VerboseLines) {
  quill_extra::setClockForTesting(ovra_test::fixedClock);
  speech_test::ChildHandle h("QDX370");
  FsmnCall c;
  // Same window as ArgumentsAndDims, so the logged sizes can be matched against the expected lines
  // below.
  c.out_seq_len = 9;
  c.filter_size = 7;
  c.look_back = 4;
  c.look_ahead = 1;
  FsmnArgs a(c);
  ASSERT_EQ(a.run(h.handle), OVRA_STATUS_SUCCESS);
}

TEST(FsmnEnv, VerboseLinesKeyedByFileStem) {
  const std::string warning =
      ovra_test::warningLine("[ovraFSMN] is deprecated and will be removed in the future release.");
  // One line per size as the call sees it, then the launch line; its y value 8 is the child
  // device's cluster limit, since ArgumentsAndDims shows dim.y follows that limit.
  const std::string expected =
      warning + ovra_test::vlogLine("batch_size: 2") + ovra_test::vlogLine("seq_len: 12") +
      ovra_test::vlogLine("output_seq_len: 9") + ovra_test::vlogLine("hidden_size: 64") +
      ovra_test::vlogLine("filter_size: 7") + ovra_test::vlogLine("look_back_step: 4") +
      ovra_test::vlogLine("look_ahead_step: 1") + ovra_test::vlogLine("Launch Kernel qdxFSMNUnion1 <<< Union1, 4, 8, 1>>>");
  speech_test::expectVerboseLines("FsmnEnvChild.VerboseLines", "fsmn", expected, warning);
}

// With a residual and a mask (described like the input without its last
// dimension), and without either; a refused policy still leaves its case and
// closes the level; failing checks record nothing.
CHILD_TEST(FsmnEnvChild, RecordedCases) {
  speech_test::ChildHandle h("QDX370");
  const ovraHandle_t handle = h.handle;
  const std::string folder = "gen_case/fsmn";
  FsmnCall c;
  c.dtype = OVRA_DTYPE_HALF;
  // The first case carries a mask and a residual in HALF.
  c.use_mask = true;
  {
    FsmnArgs a(c);
    speech_test::expectCaseEvenWhenPolicyRefuses([&] { return a.run(handle); }, folder, "fsmn_residual_mask.prototxt",
                                                 0, OVRA_STATUS_BAD_PARAM);
    // A null output fails a check; the assertion after the run shows that this records no case
    // file.
    a.output_ptr = nullptr;
    EXPECT_EQ(a.run(handle), OVRA_STATUS_BAD_PARAM);
    EXPECT_TRUE(speech_test::caseFiles(folder).empty());
  }
  c.dtype = OVRA_DTYPE_FLOAT;
  // The second case has neither residual nor mask.
  c.use_mask = false;
  c.use_residual = false;
  {
    FsmnArgs a(c);
    ASSERT_EQ(a.run(handle), OVRA_STATUS_SUCCESS);
    speech_test::expectOneCase(folder, "fsmn_plain.prototxt");
  }
}

TEST(FsmnEnv, RecordedCasesMatchGoldenFiles) {
  // OVRA_GEN_CASE is set for the child only, so recording stays off in this process.
  const ovra_test::ChildResult r = ovra_test::runInChild("FsmnEnvChild.RecordedCases", {{"OVRA_GEN_CASE", "1"}});
  EXPECT_EQ(r.exit_code, 0) << r.err << r.out;
}

}  // namespace
