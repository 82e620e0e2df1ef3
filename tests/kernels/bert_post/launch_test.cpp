// How the BERT heads launch: the kernel per weight type and arch, the launch
// dimensions per cluster limit, the argument lists, failures of the launch
// itself, load-time registration, the verbose lines and the recorded cases.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/gen_case/gen_case.h"
#include "emu_control.h"
#include "kernels/bert_post/bert_post_call.h"
#include "kernels/bert_post/bert_post_kernels.h"
#include "support/child_process.h"
#include "support/log_lines.h"

namespace {

using bert_post_test::BaseArgs;
using bert_post_test::BaseCall;
using bert_post_test::PostArgs;
using bert_post_test::PostCall;

// The kernel names as the launch records and the kernel registry report them; the tests compare
// them as whole strings.
const char* const kProcess = "_Z18QDXBertPostProcessPvS_S_S_S_S_S_14ovraDataType_tS0_ifififiiiiib";
const char* const kQuantify = "_Z26QDXBertPostProcessQuantifyPvS_S_S_S_S_S_14ovraDataType_tS0_ifififiiiiib";
const char* const kLayerNorm = "_Z20QDXBertPostLayerNormPvS_S_S_S_S_S_14ovraDataType_tS0_iiii";

class BertPostLaunch : public norm_test::DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    useModel("QDX370");
    emu::setDryMode(true);
  }
};

// Every BERT head launch is expected as UNION4 with the given x and y, z of 1 and no launch error.
void expectDims(const emu::LaunchRecord& r, uint32_t x, uint32_t y) {
  EXPECT_EQ(r.type, VUSK_FUNC_TYPE_UNION4);
  EXPECT_EQ(r.dim.x, x);
  EXPECT_EQ(r.dim.y, y);
  EXPECT_EQ(r.dim.z, 1u);
  EXPECT_EQ(r.error, vuskSuccess);
}

TEST_F(BertPostLaunch, PostKernelPerArchAndWeightType) {
  struct Row {
    const char* model;
    ovraDataType_t input, weight;
    const char* kernel;
  };
  // HALF weights select kProcess and INT8 or INT16 weights select kQuantify, for FLOAT or HALF
  // input alike. QDX270 rows use only quantised weights because HALF weights are refused there.
  const Row rows[] = {
      {"QDX370", OVRA_DTYPE_FLOAT, OVRA_DTYPE_HALF, kProcess},
      {"QDX370", OVRA_DTYPE_HALF, OVRA_DTYPE_HALF, kProcess},
      {"QDX370", OVRA_DTYPE_FLOAT, OVRA_DTYPE_INT8, kQuantify},
      {"QDX370", OVRA_DTYPE_HALF, OVRA_DTYPE_INT16, kQuantify},
      {"QDX270", OVRA_DTYPE_FLOAT, OVRA_DTYPE_INT8, kQuantify},
      {"QDX270", OVRA_DTYPE_HALF, OVRA_DTYPE_INT16, kQuantify},
  };
  // Each row must give exactly one launch of 16 by 1 on the default cluster limit.
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.model) + " " + std::to_string(row.input) + " " + std::to_string(row.weight));
    useModel(row.model);
    PostCall c;
    c.input_dtype = row.input;
    c.weight_dtype = row.weight;
    PostArgs a(c);
    emu::clearLaunchLog();
    ASSERT_EQ(a.run(handle, c), OVRA_STATUS_SUCCESS);
    const emu::LaunchRecord r = bert_test::onlyLaunch();
    EXPECT_EQ(r.kernel, row.kernel);
    expectDims(r, 16, 1);
  }
}

// The 21 arguments, the fixed-point parameters read from the descriptors.
TEST_F(BertPostLaunch, PostArguments) {
  // The values are all distinct, so each position in the argument list can be told apart.
  PostCall c;
  c.weight_dtype = OVRA_DTYPE_INT8;
  c.batch = 3;
  c.seq_len = 7;
  c.hidden = 768;
  c.inner = 1024;
  c.outer = 9;
  c.softmax = true;
  // position[0] and scale[0] are expected at arguments 11 and 12, and position[1] and scale[1] at
  // 13 and 14.
  c.position[0] = -8, c.scale[0] = 1.25f;
  c.position[1] = -7, c.scale[1] = 0.5f;
  PostArgs a(c);
  // The input descriptor's fixed-point position 3 and scale 2.5 are expected as arguments 9 and
  // 10.
  ASSERT_EQ(ovraSetTensorDescriptorPositionAndScale(a.input_desc, 3, 2.5f), OVRA_STATUS_SUCCESS);
  ASSERT_EQ(a.run(handle, c), OVRA_STATUS_SUCCESS);
  const emu::LaunchRecord r = bert_test::onlyLaunch();
  ASSERT_EQ(r.args.size(), 21u);
  // Pointer order: output, input, inner weight, inner bias, outer weight, outer bias, workspace.
  const void* ptrs[] = {a.output_ptr,       a.input_ptr,      a.inner_weight_ptr, a.inner_bias_ptr,
                        a.outer_weight_ptr, a.outer_bias_ptr, a.workspace_ptr};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(r.args[i].ptr, ptrs[i]) << "argument " << i;
  EXPECT_EQ(r.args[7].i, OVRA_DTYPE_FLOAT);
  EXPECT_EQ(r.args[8].i, OVRA_DTYPE_INT8);
  EXPECT_EQ(r.args[9].i, 3);
  // 2.5, 1.25 and 0.5 are exact in float, so exact equality after widening to double is sound.
  EXPECT_EQ(r.args[10].f, 2.5);
  EXPECT_EQ(r.args[11].i, -8);
  EXPECT_EQ(r.args[12].f, 1.25);
  EXPECT_EQ(r.args[13].i, -7);
  EXPECT_EQ(r.args[14].f, 0.5);
  // Arguments 15 to 19 are batch, sequence, hidden, inner and outer; argument 20 is the softmax
  // flag as 1.
  const int sizes[] = {3, 7, 768, 1024, 9};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(r.args[15 + i].i, sizes[i]) << "argument " << 15 + i;
  EXPECT_EQ(r.args[20].i, 1);
}

TEST_F(BertPostLaunch, PostDimsForEveryUsableClusterLimit) {
  // Every limit the policy accepts gives the same 16 by 1 launch for ovraBertPost.
  for (int limit : {4, 6, 8, 16}) {
    SCOPED_TRACE(limit);
    ASSERT_TRUE(emu::setClusterLimit(0, limit));
    PostCall c;
    PostArgs a(c);
    emu::clearLaunchLog();
    ASSERT_EQ(a.run(handle, c), OVRA_STATUS_SUCCESS);
    expectDims(bert_test::onlyLaunch(), 16, 1);
  }
}

// HALF weights on arch 270: refused after the record (the level is closed).
TEST_F(BertPostLaunch, HalfWeightsOnArch270AreRefused) {
  // A default call uses HALF weights, which this model refuses with its own Error line rather than
  // a check line.
  useModel("QDX270");
  // This fixture does not fix the clock in SetUp, so the test sets it here and clears it at the
  // end.
  quill_extra::setClockForTesting(ovra_test::fixedClock);
  PostCall c;
  PostArgs a(c);
  quill_extra::ScopedLogCapture log;
  EXPECT_EQ(a.run(handle, c), OVRA_STATUS_BAD_PARAM);
  EXPECT_EQ(log.text(), ovra_test::errorLine("[ovraBertPost]: weight_data_dtype is not OVRA_DTYPE_INT16 or "
                                             "OVRA_DTYPE_INT8 just matches QDX370 serials."));
  EXPECT_EQ(emu::launchCount(), 0u);
  EXPECT_EQ(ovra_extra::gen_case::detail::threadOpenLevels(), 0);
  quill_extra::setClockForTesting(nullptr);
}

TEST_F(BertPostLaunch, BaseCasedDimsAndArguments) {
  struct Row {
    int limit;
    uint32_t y;
  };
  // Limit 8 is expected to give y of 2; 4, 6 and 16 give 1. Each limit is run with and without a
  // bias.
  for (const Row& row : {Row{4, 1}, Row{6, 1}, Row{8, 2}, Row{16, 1}}) {
    for (bool bias : {true, false}) {
      SCOPED_TRACE(std::to_string(row.limit) + (bias ? " with bias" : " without bias"));
      ASSERT_TRUE(emu::setClusterLimit(0, row.limit));
      BaseCall c;
      c.dtype = OVRA_DTYPE_HALF;
      c.bias = bias;
      c.outer = 1024;
      BaseArgs a(c);
      emu::clearLaunchLog();
      ASSERT_EQ(a.run(handle, c), OVRA_STATUS_SUCCESS);
      const emu::LaunchRecord r = bert_test::onlyLaunch();
      EXPECT_EQ(r.kernel, kLayerNorm);
      expectDims(r, 16, row.y);
      ASSERT_EQ(r.args.size(), 13u);
      // Without a bias, argument 4 is expected to be null.
      const void* ptrs[] = {a.output_ptr, a.normalised_ptr, a.input_ptr, a.weight_ptr, bias ? a.bias_ptr : nullptr,
                            a.scale_ptr,  a.shift_ptr};
      for (int i = 0; i < 7; ++i) EXPECT_EQ(r.args[i].ptr, ptrs[i]) << "argument " << i;
      EXPECT_EQ(r.args[7].i, OVRA_DTYPE_HALF);
      EXPECT_EQ(r.args[8].i, OVRA_DTYPE_HALF);
      // Arguments 7 and 8 carry HALF for both types; 9 to 12 are batch 2, sequence 3, hidden 512
      // and outer 1024.
      const int sizes[] = {2, 3, 512, 1024};
      for (int i = 0; i < 4; ++i) EXPECT_EQ(r.args[9 + i].i, sizes[i]) << "argument " << 9 + i;
    }
  }
}

// A configuration the runtime does not take, or a launch it refuses, is an
// Error line and EXECUTION_FAILED for every head.
TEST_F(BertPostLaunch, FailedLaunchIsReported) {
  quill_extra::setClockForTesting(ovra_test::fixedClock);
  // Two fault sites times three kernels makes six cases. Each must return EXECUTION_FAILED, log
  // the line failedLaunchLine builds, and leave no recording level open.
  for (emu::FaultSite site : {emu::FaultSite::PushConfiguration, emu::FaultSite::Launch}) {
    for (const std::string kernel : {"QDXBertPostProcess", "QDXBertPostProcessQuantify", "QDXBertPostLayerNorm"}) {
      SCOPED_TRACE(kernel);
      PostCall pc;
      // INT16 weights select the Quantify kernel and HALF weights the Process kernel; the
      // layer-norm kernel is reached through the base-cased head.
      pc.weight_dtype = kernel == "QDXBertPostProcessQuantify" ? OVRA_DTYPE_INT16 : OVRA_DTYPE_HALF;
      PostArgs pa(pc);
      BaseCall bc;
      BaseArgs ba(bc);
      // The fault is injected only after both argument sets are built, and clearFaults removes it
      // before the next case.
      emu::injectFault(site, vuskErrorUnknown);
      quill_extra::ScopedLogCapture log;
      EXPECT_EQ(kernel == "QDXBertPostLayerNorm" ? ba.run(handle, bc) : pa.run(handle, pc),
                OVRA_STATUS_EXECUTION_FAILED);
      EXPECT_EQ(log.text(), bert_test::failedLaunchLine(site, kernel));
      EXPECT_EQ(ovra_extra::gen_case::detail::threadOpenLevels(), 0);
      emu::clearFaults();
    }
  }
  quill_extra::setClockForTesting(nullptr);
}

TEST_F(BertPostLaunch, ThreeKernelsRegistered) {
  const std::vector<emu::RegisteredKernel> kernels = emu::registeredKernels();
  // Arg counts of 21, 21 and 13 match the argument lists the launches record; each stub must be
  // the address of the kernel symbol linked into the test.
  const struct {
    const char* name;
    int nargs;
    const void* stub;
  } rows[] = {{kProcess, 21, reinterpret_cast<const void*>(&QDXBertPostProcess)},
              {kQuantify, 21, reinterpret_cast<const void*>(&QDXBertPostProcessQuantify)},
              {kLayerNorm, 13, reinterpret_cast<const void*>(&QDXBertPostLayerNorm)}};
  for (const auto& row : rows) {
    const auto it = std::find_if(kernels.begin(), kernels.end(),
                                 [&](const emu::RegisteredKernel& k) { return k.name == row.name; });
    ASSERT_NE(it, kernels.end()) << row.name;
    EXPECT_EQ(it->nargs, row.nargs);
    EXPECT_EQ(it->stub, row.stub);
  }
  // Registration problems may exist for other kernels, but none may name a QDXBertPost kernel.
  for (const std::string& problem : emu::registrationProblems())
    EXPECT_EQ(problem.find("QDXBertPost"), std::string::npos) << problem;
}

// ---- environment cases (fresh process) -------------------------------------

CHILD_TEST(BertPostEnvChild, VerboseLines) {
  // Runs in a child process so the verbose settings the parent passes as environment are read
  // fresh; the parent compares the child's output.
  quill_extra::setClockForTesting(ovra_test::fixedClock);
  emu::setDryMode(true);
  ASSERT_TRUE(emu::setDeviceModel(0, "QDX370"));
  ovraHandle_t handle = nullptr;
  ASSERT_EQ(ovraCreate(&handle), OVRA_STATUS_SUCCESS);
  PostCall c;
  PostArgs a(c);
  ASSERT_EQ(a.run(handle, c), OVRA_STATUS_SUCCESS);
  c.weight_dtype = OVRA_DTYPE_INT8;
  PostArgs q(c);
  ASSERT_EQ(q.run(handle, c), OVRA_STATUS_SUCCESS);
  BaseCall b;
  BaseArgs ba(b);
  ASSERT_EQ(ba.run(handle, b), OVRA_STATUS_SUCCESS);
  // The handle check comes before the device query, so no arch line precedes this Error line.
  ASSERT_EQ(ba.run(nullptr, b), OVRA_STATUS_BAD_PARAM);  // no device query, no arch line
  // On QDX590 the arch line (arch=592) is still logged before the gate refuses the call.
  ASSERT_TRUE(emu::setDeviceModel(0, "QDX590"));
  ASSERT_EQ(ba.run(handle, b), OVRA_STATUS_BAD_PARAM);
  ovraDestroy(handle);
}

TEST(BertPostEnv, VerboseLinesKeyedByFileStem) {
  // Each successful head logs its arch line, then its Launch Kernel line, in call order.
  const std::string want =
      ovra_test::vlogLine("ovraBertPost launch in arch=372") + ovra_test::vlogLine("Launch Kernel QDXBertPostProcess") +
      ovra_test::vlogLine("ovraBertPost launch in arch=372") +
      ovra_test::vlogLine("Launch Kernel QDXBertPostProcessQuantify") +
      ovra_test::vlogLine("ovraBertBaseCasedPost launch in arch=372") +
      ovra_test::vlogLine("Launch Kernel QDXBertPostLayerNorm") +
      ovra_test::errorLine("ovraBertBaseCasedPost check failed: handle != NULL. ") +
      ovra_test::vlogLine("ovraBertBaseCasedPost launch in arch=592") +
      ovra_test::errorLine(
          "This QDX does not support ovraBertBaseCasedPost OP,ovraBertBaseCasedPost just matches QDX370 series.");
  // Both the global level and a per-module setting keyed by the file stem bert_post must produce
  // the same lines.
  for (const auto& env : std::vector<std::pair<std::string, std::string>>{{"OVRA_MIN_VLOG_LEVEL", "5"},
                                                                          {"OVRA_CPP_VMODULE", "bert_post=5"}}) {
    const ovra_test::ChildResult r = ovra_test::runInChild("BertPostEnvChild.VerboseLines", {env});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, want);
  }
}

// Recorded cases of both heads under the one op name, compared with golden
// files; the arch-270 refusal of HALF weights leaves its case, and the next
// call on the thread records again as an outermost call.
CHILD_TEST(BertPostEnvChild, RecordedCases) {
  // Each expectOneCase call checks the case recorded by the preceding call against a golden file
  // in the folder.
  emu::setDryMode(true);
  ASSERT_TRUE(emu::setDeviceModel(0, "QDX370"));
  ovraHandle_t handle = nullptr;
  ASSERT_EQ(ovraCreate(&handle), OVRA_STATUS_SUCCESS);
  const std::string folder = "gen_case/bert_post";
  PostCall c;
  c.weight_dtype = OVRA_DTYPE_INT8;
  PostArgs a(c);
  ASSERT_EQ(a.run(handle, c), OVRA_STATUS_SUCCESS);
  bert_test::expectOneCase(folder, "bert_post_int8.prototxt");

  BaseCall b;
  b.bias = false;
  BaseArgs ba(b);
  ASSERT_EQ(ba.run(handle, b), OVRA_STATUS_SUCCESS);
  bert_test::expectOneCase(folder, "bert_post_based_case_no_bias.prototxt");

  // QDX270 refuses the default HALF weights, yet the call still writes its case.
  ASSERT_TRUE(emu::setDeviceModel(0, "QDX270"));
  PostCall h;
  h.softmax = true;
  PostArgs ha(h);
  EXPECT_EQ(ha.run(handle, h), OVRA_STATUS_BAD_PARAM);
  bert_test::expectOneCase(folder, "bert_post_half_softmax.prototxt");
  EXPECT_EQ(ovra_extra::gen_case::detail::threadOpenLevels(), 0);
  // The same INT8 call then records its own single case again.
  ASSERT_EQ(a.run(handle, c), OVRA_STATUS_SUCCESS);
  bert_test::expectOneCase(folder, "bert_post_int8.prototxt");

  // Refusals before the record leave nothing.
  ASSERT_TRUE(emu::setDeviceModel(0, "QDX370"));
  // A limit of 2 makes both heads fail in the policy, and no case file is written.
  ASSERT_TRUE(emu::setClusterLimit(0, 2));
  EXPECT_EQ(a.run(handle, c), OVRA_STATUS_BAD_PARAM);
  EXPECT_EQ(ba.run(handle, b), OVRA_STATUS_BAD_PARAM);
  EXPECT_TRUE(bert_test::caseFiles(folder).empty());
  ovraDestroy(handle);
}

TEST(BertPostEnv, RecordedCasesMatchGoldenFiles) {
  // OVRA_GEN_CASE=1 switches case recording on in the child; the parent checks only its exit code.
  const ovra_test::ChildResult r = ovra_test::runInChild("BertPostEnvChild.RecordedCases", {{"OVRA_GEN_CASE", "1"}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

}  // namespace
