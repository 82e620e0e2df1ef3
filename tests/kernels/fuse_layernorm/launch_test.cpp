// How the fused normalisation operators and the V2 launcher launch: kernel
// instance per (data type, compute type), launch dimensions from the device
// facts, the 19 arguments in order, failures of the launch itself, load-time
// registration, the verbose lines, the deprecation warning and the recorded
// test case.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/gen_case/gen_case.h"
#include "emu_control.h"
#include "kernels/fuse_layernorm/fuse_norm_common.h"
#include "kernels/fuse_layernorm/norm_test_util.h"
#include "support/child_process.h"
#include "support/files.h"
#include "support/log_lines.h"

namespace {

using norm_test::NormCall;
using norm_test::NormTensors;

// Tests how the fused norm operators and the V2 row-norm launcher pick a kernel, size the launch,
// pass arguments and report failures, by reading back the emulated device's launch log,
// registration table and captured log text. The mangled strings are compared verbatim with the
// kernel names the emulator reports, so any change to a kernel's template parameters or signature
// has to be mirrored here. In-process tests derive from DeviceTest and clear the launch log before
// each call, so onlyLaunch sees one record. The environment tests rerun a CHILD_TEST in a fresh
// process with variables set, because the verbose level, case recording and the once-only warning
// depend on environment and per-process state.
const char* const kLayerNormFF =
    "_Z27QDXaddBiasResidualLayerNormIffEvPvS0_PKvS2_S2_S2_S2_iiffbbbbbmS0_25ovraTransformerNormType_t";
const char* const kLayerNormHF =
    "_Z27QDXaddBiasResidualLayerNormIDhfEvPvS0_PKvS2_S2_S2_S2_iiffbbbbbmS0_25ovraTransformerNormType_t";
const char* const kLayerNormHH =
    "_Z27QDXaddBiasResidualLayerNormIDhDhEvPvS0_PKvS2_S2_S2_S2_iiffbbbbbmS0_25ovraTransformerNormType_t";
const char* const kLayerNormBF =
    "_Z27QDXaddBiasResidualLayerNormI15__kesh_bfloat16fEvPvS1_PKvS3_S3_S3_S3_iiffbbbbbmS1_25ovraTransformerNormType_t";
// The name is split over two adjacent literals, which the compiler joins into one string.
const char* const kLayerNormBB =
    "_Z27QDXaddBiasResidualLayerNormI15__kesh_bfloat16S0_EvPvS1_PKvS3_S3_S3_S3_iiffbbbbbmS1_25ovraTransformerNormType_"
    "t";
// The V2 set has four instances and no bfloat16 / bfloat16 one;
// V2LauncherRefusesPairsWithoutKernel relies on that gap.
const char* const kV2FF =
    "_Z29QDXaddBiasResidualLayerNormV2IffEvPvS0_PKvS2_S2_S2_S2_iiffbbbbbmS0_25ovraTransformerNormType_t";
const char* const kV2HF =
    "_Z29QDXaddBiasResidualLayerNormV2IDhfEvPvS0_PKvS2_S2_S2_S2_iiffbbbbbmS0_25ovraTransformerNormType_t";
const char* const kV2HH =
    "_Z29QDXaddBiasResidualLayerNormV2IDhDhEvPvS0_PKvS2_S2_S2_S2_iiffbbbbbmS0_25ovraTransformerNormType_t";
const char* const kV2BF =
    "_Z29QDXaddBiasResidualLayerNormV2I15__kesh_bfloat16fEvPvS1_PKvS3_S3_S3_S3_iiffbbbbbmS1_25ovraTransformerNormType_"
    "t";

class LaunchTest : public norm_test::DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    // Set after the base set-up, so every test in the fixture runs with dry mode on.
    emu::setDryMode(true);
  }
  // The one launch the call made.
  emu::LaunchRecord onlyLaunch() {
    // Only an EXPECT, so a wrong count is reported but a record is still returned; an empty log
    // yields a default record so the caller's comparisons fail instead of indexing an empty
    // vector, and with several launches the first is returned.
    const std::vector<emu::LaunchRecord> log = emu::launchLog();
    EXPECT_EQ(log.size(), 1u);
    return log.empty() ? emu::LaunchRecord() : log.front();
  }
};

// One data type / compute type pair with the kernel each operator is expected to launch for it.
struct SlotRow {
  ovraDataType_t dtype, math_pre;
  const char* fuse_norm;       // kernel ovraFuseNorm launches
  const char* fuse_layernorm;  // kernel ovraFuseLayerNorm launches, nullptr: refused by its checks
};

// ovraFuseNorm is checked for all five pairs; ovraFuseLayerNorm only for the three pairs whose row
// names a kernel.
TEST_F(LaunchTest, KernelInstancePerDataAndComputeType) {
  const SlotRow rows[] = {
      {OVRA_DTYPE_FLOAT, OVRA_DTYPE_FLOAT, kLayerNormFF, kLayerNormFF},
      {OVRA_DTYPE_HALF, OVRA_DTYPE_FLOAT, kLayerNormHF, kLayerNormHF},
      {OVRA_DTYPE_HALF, OVRA_DTYPE_HALF, kLayerNormHH, kLayerNormHH},
      {OVRA_DTYPE_BFLOAT16, OVRA_DTYPE_FLOAT, kLayerNormBF, nullptr},
      {OVRA_DTYPE_BFLOAT16, OVRA_DTYPE_BFLOAT16, kLayerNormBB, nullptr},
  };
  for (const SlotRow& row : rows) {
    SCOPED_TRACE(std::string(getNameOfDataType(row.dtype)) + " / " + getNameOfDataType(row.math_pre));
    NormCall c;
    c.dtype = row.dtype;
    c.math_pre = row.math_pre;
    NormTensors t(c);
    // Cleared before each call so onlyLaunch counts only this call's launch.
    emu::clearLaunchLog();
    ASSERT_EQ(norm_test::runFuseNorm(handle, c, t), OVRA_STATUS_SUCCESS);
    EXPECT_EQ(onlyLaunch().kernel, row.fuse_norm);
    if (row.fuse_layernorm) {
      emu::clearLaunchLog();
      ASSERT_EQ(norm_test::runFuseLayerNorm(handle, c, t), OVRA_STATUS_SUCCESS);
      EXPECT_EQ(onlyLaunch().kernel, row.fuse_layernorm);
    }
  }
}

// One device model, an optional cluster limit and the launch dimensions expected for it.
struct DimRow {
  const char* model;
  int cluster_limit;  // 0: the device's default
  vuskDim3_t dim;
};

// Union1 tasks on {cores per cluster, cluster limit of the context, 1}.
TEST_F(LaunchTest, LaunchDimsFollowTheDevice) {
  // Worked case: QDX590 gives {4, 8, 1} by default and {4, 2, 1} with a limit of 2, so only y
  // follows the limit while x stays 4 on every model listed.
  const DimRow rows[] = {
      {"QDX590", 0, {4, 8, 1}},    {"QDX590", 2, {4, 2, 1}},    {"QDX570", 0, {4, 4, 1}},
      {"QDX370-X4", 0, {4, 4, 1}}, {"QDX365-D2", 1, {4, 1, 1}},
  };
  for (const DimRow& row : rows) {
    SCOPED_TRACE(std::string(row.model) + " limit " + std::to_string(row.cluster_limit));
    useModel(row.model);
    if (row.cluster_limit > 0) {
      // The limit is applied to device 0 after the model is chosen.
      ASSERT_TRUE(emu::setClusterLimit(0, row.cluster_limit));
    }
    NormCall c;
    NormTensors t(c);
    // Both operators run with the same descriptor and tensors and must produce the same
    // dimensions.
    for (bool layer_norm_operator : {false, true}) {
      emu::clearLaunchLog();
      ASSERT_EQ(layer_norm_operator ? norm_test::runFuseLayerNorm(handle, c, t) : norm_test::runFuseNorm(handle, c, t),
                OVRA_STATUS_SUCCESS);
      const emu::LaunchRecord r = onlyLaunch();
      EXPECT_EQ(r.type, VUSK_FUNC_TYPE_UNION1);
      EXPECT_EQ(r.dim.x, row.dim.x);
      EXPECT_EQ(r.dim.y, row.dim.y);
      EXPECT_EQ(r.dim.z, row.dim.z);
      // A success error field shows the runtime accepted these dimensions.
      EXPECT_EQ(r.error, vuskSuccess);
    }
  }
}

// Values of the 19 arguments as decoded from the launch log.
struct Args19 {
  // Fields follow launch order: seven pointers at 0 to 6, batch and ci at 7 and 8, eps and scale
  // at 9 and 10, five flags at 11 to 15, then workspace size, workspace and norm type at 16 to 18.
  const void *output, *output_before_norm, *input, *norm_scale, *norm_bias, *residual, *bias;
  int batch, ci;
  // Held as double but compared with EXPECT_FLOAT_EQ, so a literal such as 1e-3 matches the
  // kernel's 1e-3f.
  double eps, scale;
  bool has_norm_scale, has_norm_bias, has_bias, has_residual, store;
  uint64_t workspace_size;
  const void* workspace;
  int norm_type;
};

void expectArgs(const emu::LaunchRecord& r, const Args19& a) {
  // A failed ASSERT here only leaves this helper; the calling test goes on running.
  ASSERT_EQ(r.args.size(), 19u);
  const void* ptrs[] = {a.output, a.output_before_norm, a.input, a.norm_scale, a.norm_bias, a.residual, a.bias};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(r.args[i].ptr, ptrs[i]) << "argument " << i;
  EXPECT_EQ(r.args[7].i, a.batch);
  EXPECT_EQ(r.args[8].i, a.ci);
  EXPECT_FLOAT_EQ(r.args[9].f, a.eps);
  EXPECT_FLOAT_EQ(r.args[10].f, a.scale);
  const bool flags[] = {a.has_norm_scale, a.has_norm_bias, a.has_bias, a.has_residual, a.store};
  // Flags travel as integers, so true must arrive as exactly 1 and false as 0.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(r.args[11 + i].i, flags[i] ? 1 : 0) << "argument " << 11 + i;
  EXPECT_EQ(r.args[16].u, a.workspace_size);
  EXPECT_EQ(r.args[17].ptr, a.workspace);
  EXPECT_EQ(r.args[18].i, a.norm_type);
}

// Every descriptor value reaches the kernel unchanged: the norm bias pointer is passed although
// has_norm_bias is off, and RMS norm, eps 0.25 and scale 3 arrive as set.
TEST_F(LaunchTest, FuseNormPassesTheDescriptorAsStored) {
  NormCall c;
  c.mode = OVRA_TRANSFORMER_RMSNORM;
  c.eps = 0.25f;
  c.scale = 3.0f;
  c.has_norm_scale = true;
  c.has_norm_bias = false;
  c.has_bias = true;
  c.has_residual = false;
  c.store = true;
  c.batch = 5;
  c.ci = 48;
  NormTensors t(c);
  t.residual_ptr = nullptr;  // switched off: passed as given
  void* ws = nullptr;
  // A real 256-byte workspace lets arguments 16 and 17 be checked against a known size and
  // pointer.
  ASSERT_EQ(vuskMalloc(&ws, 256), vuskSuccess);
  t.workspace = ws;
  t.workspace_size = 256;
  ASSERT_EQ(norm_test::runFuseNorm(handle, c, t), OVRA_STATUS_SUCCESS);
  expectArgs(onlyLaunch(),
             {t.output->ptr, t.output_before_norm->ptr, t.input->ptr, t.norm_scale->ptr, t.norm_bias->ptr, nullptr,
              t.bias->ptr, 5, 48, 0.25, 3.0, true, false, true, false, true, 256, ws, OVRA_TRANSFORMER_RMSNORM});
  vuskFree(ws);
}

// Whatever scale and norm-scale/bias flags the descriptor holds, this operator passes both norm
// flags on, scale 1.0, layer norm type, and a workspace of size 0 and null.
TEST_F(LaunchTest, FuseLayerNormAlwaysAppliesScaleAndBias) {
  NormCall c;
  c.eps = 1e-3f;
  c.has_bias = false;
  c.has_residual = true;
  c.store = false;
  c.batch = 3;
  c.ci = 40;
  NormTensors t(c);
  // With bias off, the null pointer must reach argument 6 as given.
  t.bias_ptr = nullptr;
  ASSERT_EQ(norm_test::runFuseLayerNorm(handle, c, t), OVRA_STATUS_SUCCESS);
  expectArgs(onlyLaunch(), {t.output->ptr, t.output_before_norm->ptr, t.input->ptr, t.norm_scale->ptr, t.norm_bias->ptr,
                            t.residual->ptr, nullptr, 3, 40, 1e-3, 1.0, true, true, false, true, false, 0, nullptr,
                            OVRA_TRANSFORMER_LAYERNORM});
}

// A launch the runtime refuses, or a configuration it does not take, is an
// Error line and EXECUTION_FAILED, never success with nothing launched; the
// recorder's nesting stays balanced.
TEST_F(LaunchTest, FailedLaunchIsReported) {
  // A fault site of the emulated runtime and the start expected of the single Error line it
  // causes.
  struct FaultRow {
    emu::FaultSite site;
    const char* line_start;
  };
  const FaultRow rows[] = {
      {emu::FaultSite::Launch, "Check failed: Found "},
      {emu::FaultSite::PushConfiguration, "Check failed: launch configuration refused"},
  };
  // A fixed clock makes the time head predictable, so the whole line start can be matched.
  quill_extra::setClockForTesting(ovra_test::fixedClock);
  for (const FaultRow& row : rows) {
    for (bool layer_norm_operator : {false, true}) {
      SCOPED_TRACE(row.line_start + std::string(layer_norm_operator ? " (ovraFuseLayerNorm)" : " (ovraFuseNorm)"));
      NormCall c;
      NormTensors t(c);
      // Called before the capture begins, so whatever it prints stays out of the one-line count
      // below.
      norm_test::takeDeprecationWarning();
      // The fault is armed before each call and cleared at the end of its iteration, so it cannot
      // reach the next row.
      emu::injectFault(row.site, vuskErrorUnknown);
      quill_extra::ScopedLogCapture capture;
      EXPECT_EQ(layer_norm_operator ? norm_test::runFuseLayerNorm(handle, c, t) : norm_test::runFuseNorm(handle, c, t),
                OVRA_STATUS_EXECUTION_FAILED);
      const std::string text = capture.text();
      const std::string head = ovra_test::fixedHead() + "[OVRA] [Error]: ";
      // rfind with position 0 is a starts-with test: the captured text must begin with the fixed
      // head, the Error tag and the row's text.
      EXPECT_EQ(text.rfind(head + row.line_start, 0), 0u) << text;
      // The default call is float / float, so both operators name that instance in their message.
      EXPECT_NE(text.find("QDXaddBiasResidualLayerNorm<float, float>"), std::string::npos) << text;
      EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
      // Zero open levels shows the recorder closed everything it opened on the failure path too.
      EXPECT_EQ(ovra_extra::gen_case::detail::threadOpenLevels(), 0);
      emu::clearFaults();
    }
  }
  // Restores the real clock for later tests.
  quill_extra::setClockForTesting(nullptr);
}

// A device that reports no cores per cluster gives a launch the runtime
// refuses: a status, never success with nothing launched.
TEST_F(LaunchTest, ZeroCoresPerClusterEndInAStatus) {
  // With this attribute of device 0 set to 0, the launch still reaches the runtime with x of 0 and
  // is refused and not executed; each operator then returns EXECUTION_FAILED.
  ASSERT_TRUE(emu::setDeviceAttribute(0, 518, 0));
  NormCall c;
  NormTensors t(c);
  for (bool layer_norm_operator : {false, true}) {
    emu::clearLaunchLog();
    EXPECT_EQ(layer_norm_operator ? norm_test::runFuseLayerNorm(handle, c, t) : norm_test::runFuseNorm(handle, c, t),
              OVRA_STATUS_EXECUTION_FAILED);
    const emu::LaunchRecord r = onlyLaunch();
    EXPECT_EQ(r.dim.x, 0u);
    EXPECT_NE(r.error, vuskSuccess);
    EXPECT_FALSE(r.executed);
  }
}

// The V2 launcher of the attention-projection and feed-forward operators:
// {4, cluster limit, 1}, only input, output and the optional affine step.
TEST_F(LaunchTest, V2LauncherInstancesAndArguments) {
  vuskQueue_t queue = nullptr;
  // The V2 launcher takes a queue, not a handle, so the handle's queue is fetched first.
  ASSERT_EQ(ovraGetQueue(handle, &queue), OVRA_STATUS_SUCCESS);
  // A limit of 6 should appear as y while x stays 4.
  ASSERT_TRUE(emu::setClusterLimit(0, 6));
  struct V2Row {
    ovraDataType_t dtype, compute;
    const char* kernel;
  };
  // The compute type goes straight to the launcher; NormCall gets only the data type, which sizes
  // the tensors.
  const V2Row rows[] = {{OVRA_DTYPE_FLOAT, OVRA_DTYPE_FLOAT, kV2FF},
                        {OVRA_DTYPE_HALF, OVRA_DTYPE_FLOAT, kV2HF},
                        {OVRA_DTYPE_HALF, OVRA_DTYPE_HALF, kV2HH},
                        {OVRA_DTYPE_BFLOAT16, OVRA_DTYPE_FLOAT, kV2BF}};
  for (const V2Row& row : rows) {
    for (bool with_bias : {true, false}) {
      NormCall c;
      c.dtype = row.dtype;
      NormTensors t(c);
      emu::clearLaunchLog();
      // Passing null as the norm bias is how the affine bias is switched off; has_norm_bias in
      // argument 12 follows it.
      ASSERT_EQ(ovra_extra::fuse_norm::launchRowNormV2(queue, row.dtype, row.compute, t.output->ptr, t.input->ptr,
                                                       t.norm_scale->ptr, with_bias ? t.norm_bias->ptr : nullptr,
                                                       c.batch, c.ci, 1e-6f, OVRA_TRANSFORMER_SCALENORM),
                OVRA_STATUS_SUCCESS);
      const emu::LaunchRecord r = onlyLaunch();
      EXPECT_EQ(r.kernel, row.kernel);
      EXPECT_EQ(r.type, VUSK_FUNC_TYPE_UNION1);
      EXPECT_EQ(r.dim.x, 4u);
      EXPECT_EQ(r.dim.y, 6u);
      EXPECT_EQ(r.dim.z, 1u);
      // V2 always passes has_norm_scale on, scale 1.0, and null or zero for the stored sum,
      // residual, bias and workspace.
      expectArgs(r, {t.output->ptr, nullptr, t.input->ptr, t.norm_scale->ptr, with_bias ? t.norm_bias->ptr : nullptr,
                     nullptr, nullptr, c.batch, c.ci, 1e-6, 1.0, true, with_bias, false, false, false, 0, nullptr,
                     OVRA_TRANSFORMER_SCALENORM});
    }
  }
}

// A pair without a V2 kernel launches nothing and says so.
TEST_F(LaunchTest, V2LauncherRefusesPairsWithoutKernel) {
  // Fixed clock so errorLine can build the exact expected line.
  quill_extra::setClockForTesting(ovra_test::fixedClock);
  NormCall c;
  NormTensors t(c);
  struct Row {
    ovraDataType_t dtype, compute;
    std::string line;
  };
  // Pairs outside the instance table get the bracketed "no kernel for data type" line, while
  // bfloat16 / bfloat16 gets a Check-failed line; both end in NOT_SUPPORTED.
  const Row rows[] = {
      {OVRA_DTYPE_FLOAT, OVRA_DTYPE_HALF,
       "[QDXaddBiasResidualLayerNormV2] no kernel for data type OVRA_DTYPE_FLOAT with compute type OVRA_DTYPE_HALF."},
      {OVRA_DTYPE_BFLOAT16, OVRA_DTYPE_BFLOAT16,
       "Check failed: no kernel to launch for QDXaddBiasResidualLayerNormV2<__kesh_bfloat16, __kesh_bfloat16>"},
      {OVRA_DTYPE_INT8, OVRA_DTYPE_FLOAT,
       "[QDXaddBiasResidualLayerNormV2] no kernel for data type OVRA_DTYPE_INT8 with compute type OVRA_DTYPE_FLOAT."},
  };
  for (const Row& row : rows) {
    quill_extra::ScopedLogCapture capture;
    emu::clearLaunchLog();
    // A null queue and null norm scale are enough here, since the pair is refused before any
    // launch, as the zero launch count confirms.
    EXPECT_EQ(
        ovra_extra::fuse_norm::launchRowNormV2(nullptr, row.dtype, row.compute, t.output->ptr, t.input->ptr, nullptr,
                                               nullptr, c.batch, c.ci, 1e-5f, OVRA_TRANSFORMER_LAYERNORM),
        OVRA_STATUS_NOT_SUPPORTED);
    EXPECT_EQ(capture.text(), ovra_test::errorLine(row.line));
    EXPECT_EQ(emu::launchCount(), 0u);
  }
  quill_extra::setClockForTesting(nullptr);
}

// All nine instances are registered from the one image, each under its own
// stub, and the runtime found nothing wrong with them.
TEST_F(LaunchTest, NineKernelsRegistered) {
  // The nine names: five layer-norm instances and four V2 instances.
  const char* const names[] = {kLayerNormFF, kLayerNormHF, kLayerNormHH, kLayerNormBF, kLayerNormBB,
                               kV2FF,        kV2HF,        kV2HH,        kV2BF};
  const std::vector<emu::RegisteredKernel> kernels = emu::registeredKernels();
  std::vector<const void*> stubs;
  for (const char* name : names) {
    const auto it =
        std::find_if(kernels.begin(), kernels.end(), [&](const emu::RegisteredKernel& k) { return k.name == name; });
    ASSERT_NE(it, kernels.end()) << name;
    // The V2 kernels share the 19-argument signature.
    EXPECT_EQ(it->nargs, 19) << name;
    stubs.push_back(it->stub);
  }
  std::sort(stubs.begin(), stubs.end());
  // After sorting, unique returns end only when no two stubs are equal, so every instance has a
  // distinct stub.
  EXPECT_EQ(std::unique(stubs.begin(), stubs.end()), stubs.end());
  // Only problems naming these kernels fail the test; other registration problems are ignored.
  for (const std::string& problem : emu::registrationProblems())
    EXPECT_EQ(problem.find("QDXaddBiasResidualLayerNorm"), std::string::npos) << problem;
}

// ---- environment cases (fresh process) -------------------------------------

// Every line of the text with the time head removed.
std::vector<std::string> bodies(const std::string& text) {
  // Empty text gives an empty vector, and lines lacking the marker are kept whole.
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    const size_t at = line.find("] [OVRA] ");
    // The marker is 9 characters long, so "...] [OVRA] [Vlog]: eps: 0.5" becomes "[Vlog]: eps:
    // 0.5".
    out.push_back(at == std::string::npos ? line : line.substr(at + 9));
  }
  return out;
}

// Four calls in a fixed order: a normal and an empty ovraFuseNorm, then a normal and an empty
// ovraFuseLayerNorm; the parent expects lines in this order.
CHILD_TEST(FuseNormEnvChild, VerboseLines) {
  emu::setDryMode(true);
  ovraHandle_t handle = nullptr;
  ASSERT_EQ(ovraCreate(&handle), OVRA_STATUS_SUCCESS);
  NormCall c;
  c.eps = 0.5f;
  c.scale = 2.0f;
  c.mode = OVRA_TRANSFORMER_RMSNORM;
  c.has_norm_bias = false;
  c.has_residual = false;
  c.math_pre = OVRA_DTYPE_FLOAT;
  NormTensors t(c);
  ASSERT_EQ(norm_test::runFuseNorm(handle, c, t), OVRA_STATUS_SUCCESS);
  // A copy with batch 0 makes zero-element tensors that take the skip path.
  NormCall empty = c;
  empty.batch = 0;
  NormTensors e(empty);
  ASSERT_EQ(norm_test::runFuseNorm(handle, empty, e), OVRA_STATUS_SUCCESS);
  ASSERT_EQ(norm_test::runFuseLayerNorm(handle, c, t), OVRA_STATUS_SUCCESS);
  ASSERT_EQ(norm_test::runFuseLayerNorm(handle, empty, e), OVRA_STATUS_SUCCESS);
  ovraDestroy(handle);
}

TEST(FuseNormEnv, VerboseLines) {
  const ovra_test::ChildResult r =
      ovra_test::runInChild("FuseNormEnvChild.VerboseLines", {{"OVRA_MIN_VLOG_LEVEL", "5"}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The ten parameter lines each ovraFuseNorm call prints, enum values as numbers, even for the
  // empty call; ovraFuseLayerNorm calls print none of them.
  const std::vector<std::string> call = {"[Vlog]: eps: 0.5",
                                         "[Vlog]: scale: 2",
                                         "[Vlog]: has_norm_scale: 1",
                                         "[Vlog]: has_norm_bias: 0",
                                         "[Vlog]: has_bias: 1",
                                         "[Vlog]: has_residual: 0",
                                         "[Vlog]: store_output_before_norm: 1",
                                         "[Vlog]: math_pre: 2",
                                         "[Vlog]: mode: 1",
                                         "[Vlog]: input_dtype: 2"};
  std::vector<std::string> want = call;
  // The normal call ends with its launch line, while the empty call prints the skip line instead.
  want.push_back("[Vlog]: [ovraFuseNorm]: Launch Kernel QDXaddBiasResidualLayerNorm<<<Union4, 4, 8, 1>>>");
  want.insert(want.end(), call.begin(), call.end());
  want.push_back("[Vlog]: ovraFuseNorm skip zero element tensor.");
  // The warning comes only before the first ovraFuseLayerNorm call, not before the second.
  want.push_back(
      "[Warning]: [ovraFuseLayerNorm] is deprecated and will be removed in the future release. Please use "
      "[ovraFuseNorm] instead.");
  want.push_back("[Vlog]: [ovraFuseLayerNorm]: Launch Kernel QDXaddBiasResidualLayerNorm<<<Union4, 4, 8, 1>>>");
  want.push_back("[Vlog]: ovraFuseLayerNorm skip zero element tensor.");
  EXPECT_EQ(bodies(r.out), want) << r.out;
}

// The deprecation warning: once per process, on the first call, even when
// that call fails its first check; concurrent first calls print it once.
void failingLayerNormCall() {
  // Null for every argument, so the call fails its first check, the handle, as the expected error
  // line shows.
  ovraFuseLayerNorm(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0);
}

// Two calls in one process: the warning once, then one error per call.
CHILD_TEST(FuseNormEnvChild, DeprecationWarningFirstCall) {
  failingLayerNormCall();
  failingLayerNormCall();
}

CHILD_TEST(FuseNormEnvChild, DeprecationWarningConcurrentFirstCalls) {
  std::vector<std::thread> threads;
  // Four threads make concurrent first calls, so the warning must still appear once.
  for (int i = 0; i < 4; ++i) threads.emplace_back(failingLayerNormCall);
  for (std::thread& t : threads) t.join();
}

TEST(FuseNormEnv, DeprecationWarningOnce) {
  const std::string warning =
      "[Warning]: [ovraFuseLayerNorm] is deprecated and will be removed in the future release. Please use "
      "[ovraFuseNorm] instead.";
  const std::string error = "[Error]: [ovraFuseLayerNorm] check failed: handle != NULL. ";
  const ovra_test::ChildResult first = ovra_test::runInChild("FuseNormEnvChild.DeprecationWarningFirstCall");
  ASSERT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(bodies(first.out), (std::vector<std::string>{warning, error, error})) << first.out;

  const ovra_test::ChildResult concurrent =
      ovra_test::runInChild("FuseNormEnvChild.DeprecationWarningConcurrentFirstCalls");
  ASSERT_EQ(concurrent.exit_code, 0) << concurrent.err;
  std::vector<std::string> lines = bodies(concurrent.out);
  // Sorting removes thread interleaving; "[Error]" sorts before "[Warning]", so the warning ends
  // up last.
  std::sort(lines.begin(), lines.end());  // the threads' lines interleave
  EXPECT_EQ(lines, (std::vector<std::string>{error, error, error, error, warning})) << concurrent.out;
}

// The recorded case of each operator (recording on through the environment),
// compared with its golden file; failing and empty calls record nothing.
CHILD_TEST(FuseNormEnvChild, RecordedCases) {
  // Runs only in a child whose environment turns recording on.
  emu::setDryMode(true);
  ovraHandle_t handle = nullptr;
  ASSERT_EQ(ovraCreate(&handle), OVRA_STATUS_SUCCESS);
  const std::string folder = "gen_case/fuse_layernorm";
  const auto caseFiles = [&] { return ovra_test::caseFiles(folder); };
  const auto expectOneNewCase = [&](const char* golden) {
    ovra_test::expectOneCase(folder, std::string(FUSE_NORM_GOLDEN_DIR) + "/" + golden);
  };

  // Layer norm through the fused norm with only the norm scale and bias.
  NormCall c;
  // Chained assignment turns bias, residual and the stored sum off in one step.
  c.has_bias = c.has_residual = c.store = false;
  c.batch = 2;
  c.ci = 8;
  NormTensors t(c);
  ASSERT_EQ(norm_test::runFuseNorm(handle, c, t), OVRA_STATUS_SUCCESS);
  expectOneNewCase("fuse_norm_layernorm.prototxt");

  // Scale norm of half data with bias, residual and the stored sum; the
  // norm scale flag is set but scale norm records no norm scale.
  NormCall s;
  // Half data with half compute for the scale-norm case.
  s.dtype = s.math_pre = OVRA_DTYPE_HALF;
  s.mode = OVRA_TRANSFORMER_SCALENORM;
  s.has_norm_bias = false;
  s.scale = 0.5f;
  s.batch = 3;
  s.ci = 5;
  NormTensors ts(s);
  ASSERT_EQ(norm_test::runFuseNorm(handle, s, ts), OVRA_STATUS_SUCCESS);
  expectOneNewCase("fuse_norm_scalenorm.prototxt");

  // The deprecated operator with everything on.
  NormCall l;
  l.batch = 2;
  l.ci = 4;
  NormTensors tl(l);
  ASSERT_EQ(norm_test::runFuseLayerNorm(handle, l, tl), OVRA_STATUS_SUCCESS);
  expectOneNewCase("fuse_layernorm.prototxt");

  // Nothing for a failing call or an empty input.
  t.output_ptr = nullptr;
  EXPECT_EQ(norm_test::runFuseNorm(handle, c, t), OVRA_STATUS_BAD_PARAM);
  NormCall empty = c;
  empty.batch = 0;
  NormTensors te(empty);
  EXPECT_EQ(norm_test::runFuseNorm(handle, empty, te), OVRA_STATUS_SUCCESS);
  // Neither the failing call nor the empty call may leave a case file in the folder.
  EXPECT_TRUE(caseFiles().empty());
  ovraDestroy(handle);
}

TEST(FuseNormEnv, RecordedCasesMatchGoldenFiles) {
  // OVRA_GEN_CASE=1 switches recording on; the parent checks only the exit code, since the child's
  // own expectations decide it.
  const ovra_test::ChildResult r = ovra_test::runInChild("FuseNormEnvChild.RecordedCases", {{"OVRA_GEN_CASE", "1"}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

}  // namespace
