// How ovraTacotron2Decoder launches: Union4 tasks from the cores and the
// cluster limit, the 36 arguments in kernel order, the policy's refusals,
// refused launches, registration, the verbose lines and the recorded cases.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/gen_case/gen_case.h"
#include "kernels/tacotron2_decoder/taco_call.h"
#include "kernels/tacotron2_decoder/tacotron2_decoder_kernels.h"
#include "support/child_process.h"

namespace {

using speech_test::DescPool;
using taco_test::Shape;
using taco_test::TacoArgs;
using taco_test::TacoTensors;

const char* const kKernel =
    "_Z19QDXTacotron2DecoderPKvS0_PvS1_S1_S1_S1_S1_S1_S1_S1_S1_S1_S1_S1_S1_S1_S1_S1_S1_S1_S1_S1_S1_S1_S1_S1_S1_S1_"
    "14ovraDataType_tS2_iiifi";

// The call with every tensor described for batch sequences (the buffers stay
// small: a dry launch checks only that each pointer is a live block).
void describeBatch(TacoArgs& a, DescPool& pool, int64_t batch) {
  Shape s;
  s.batch = batch;
  for (int row = 0; row < taco_test::kTensors; ++row)
    a.desc[row] = pool.make(taco_test::dtypeOf(row, s), taco_test::dimsOf(row, s));
}

class TacoLaunch : public speech_test::DryDeviceTest {
 protected:
  void SetUp() override {
    DryDeviceTest::SetUp();
    useModel("QDX370");
    tensors_ = std::make_unique<TacoTensors>(Shape{}, false);
  }
  void TearDown() override {
    tensors_.reset();
    DryDeviceTest::TearDown();
  }
  std::unique_ptr<TacoTensors> tensors_;
};

// One union of four clusters up to 16 sequences, every union the cluster
// limit allows beyond.
TEST_F(TacoLaunch, DimsFromCoresClusterLimitAndBatch) {
  const struct {
    int cluster_limit;
    int64_t batch;
    uint32_t y;
  } rows[] = {{8, 2, 1}, {8, 16, 1}, {8, 17, 2}, {6, 17, 1}, {4, 32, 1}, {7, 40, 1}, {8, 32, 2}};
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::Message() << "limit " << row.cluster_limit << " batch " << row.batch);
    ASSERT_TRUE(emu::setClusterLimit(0, row.cluster_limit));
    TacoArgs a(*tensors_);
    DescPool pool;
    describeBatch(a, pool, row.batch);
    emu::clearLaunchLog();
    ASSERT_EQ(a.run(handle), OVRA_STATUS_SUCCESS);
    const emu::LaunchRecord r = speech_test::onlyLaunch();
    EXPECT_EQ(r.kernel, kKernel);
    EXPECT_EQ(r.type, VUSK_FUNC_TYPE_UNION4);
    EXPECT_EQ(r.dim.x, 16u);
    EXPECT_EQ(r.dim.y, row.y);
    EXPECT_EQ(r.dim.z, 1u);
    EXPECT_EQ(r.error, vuskSuccess);
  }
}

// memory and mask first, then the attention state, decoder_input, the LSTM
// states and processed_memory, then the weights and outputs in table order;
// the types, sizes and the descriptor's values unchanged.
TEST_F(TacoLaunch, ArgumentsInKernelOrder) {
  TacoArgs a(*tensors_);
  ASSERT_EQ(ovraSetTacotron2DecoderDescriptor(a.op, 7, -0.25f), OVRA_STATUS_SUCCESS);
  emu::clearLaunchLog();
  ASSERT_EQ(a.run(handle), OVRA_STATUS_SUCCESS);
  const emu::LaunchRecord r = speech_test::onlyLaunch();
  ASSERT_EQ(r.args.size(), 36u);
  using namespace taco_test;  // NOLINT: the row names
  const int order[29] = {kMemory,    kMask,       kAttention,  kAttentionCum, kAttentionContext, kDecoderInput,
                         kLstm1Hidden, kLstm1Cell, kLstm2Hidden, kLstm2Cell,  kProcessedMemory,  kPrenet0,
                         kPrenet1,   kLstm1Ih,    kLstm1Hh,    kLstm1Bias,    kLstm2Ih,          kLstm2Hh,
                         kLstm2Bias, kQuery,      kConv,       kFull,         kEnergy,           kMel,
                         kMelBias,   kGate,       kGateBias,   kOutputMel,    kOutputLengths};
  for (int i = 0; i < 29; ++i) EXPECT_EQ(r.args[i].ptr, a.ptr[order[i]]) << "argument " << i;
  EXPECT_EQ(r.args[29].i, OVRA_DTYPE_FLOAT);
  EXPECT_EQ(r.args[30].i, OVRA_DTYPE_HALF);
  EXPECT_EQ(r.args[31].i, 2);  // batch
  EXPECT_EQ(r.args[32].i, 6);  // seq_len
  EXPECT_EQ(r.args[33].i, 3);  // frames
  EXPECT_EQ(static_cast<float>(r.args[34].f), -0.25f);
  EXPECT_EQ(r.args[35].i, 7);

  // A descriptor as created: dropout 0.5, no automatic stop.
  TacoArgs fresh(*tensors_);
  emu::clearLaunchLog();
  ASSERT_EQ(fresh.run(handle), OVRA_STATUS_SUCCESS);
  EXPECT_EQ(static_cast<float>(speech_test::onlyLaunch().args[34].f), 0.5f);
  EXPECT_EQ(speech_test::onlyLaunch().args[35].i, 0);
}

// Fewer than four clusters or four cores: the policy's line, then the plain
// check line, BAD_PARAM, nothing launched.
TEST_F(TacoLaunch, PolicyRefusals) {
  const std::string check = ovra_test::errorLine(
      "Check failed: OVRA_STATUS_SUCCESS == policyFunc(handle, batch, seq_len, data_type, &k_dim, &f_type). ");
  const struct {
    int cores, limit;
    std::string line;
  } rows[] = {{4, 2, "ovraTacotron2Decoder: Cluster num error 2"},
              {4, 0, "ovraTacotron2Decoder: Cluster num error 0"},
              {3, 8, "ovraTacotron2Decoder: Core num error 3"},
              {0, 8, "ovraTacotron2Decoder: Core num error 0"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.line);
    ASSERT_TRUE(emu::setDeviceAttribute(0, 518, row.cores));
    ASSERT_TRUE(emu::setClusterLimit(0, row.limit));
    TacoArgs a(*tensors_);
    emu::clearLaunchLog();
    quill_extra::ScopedLogCapture log;
    EXPECT_EQ(a.run(handle), OVRA_STATUS_BAD_PARAM);
    EXPECT_EQ(log.text(), ovra_test::errorLine(row.line) + check);
    EXPECT_EQ(emu::launchCount(), 0u);
    EXPECT_EQ(ovra_extra::gen_case::detail::threadOpenLevels(), 0);
  }
}

// A negative cluster limit passes the policy's unsigned comparison; the
// runtime then refuses the launch, which is reported, never success.
TEST_F(TacoLaunch, NegativeClusterLimitEndsInAStatus) {
  ASSERT_TRUE(emu::setClusterLimit(0, -1));
  TacoArgs a(*tensors_);
  quill_extra::ScopedLogCapture log;
  EXPECT_EQ(a.run(handle), OVRA_STATUS_EXECUTION_FAILED);
  EXPECT_NE(log.text().find("after invoke kernel QDXTacotron2Decoder"), std::string::npos) << log.text();
}

TEST_F(TacoLaunch, RefusedLaunchIsReported) {
  TacoArgs a(*tensors_);
  speech_test::expectRefusedLaunchesReported([&] { return a.run(handle); }, "QDXTacotron2Decoder");
}

TEST_F(TacoLaunch, KernelRegistered) {
  speech_test::expectRegistered(kKernel, 36, reinterpret_cast<const void*>(&QDXTacotron2Decoder));
}

// ---- environment cases (fresh process) -------------------------------------

CHILD_TEST(TacoEnvChild, VerboseLines) {
  quill_extra::setClockForTesting(ovra_test::fixedClock);
  speech_test::ChildHandle h("QDX370");
  TacoTensors t(Shape{}, false);
  TacoArgs a(t);
  DescPool pool;
  describeBatch(a, pool, 32);
  ASSERT_EQ(a.run(h.handle), OVRA_STATUS_SUCCESS);
}

// The policy's line and the launch trace, keyed by the host file's stem.
TEST(TacoEnv, VerboseLinesKeyedByFileStem) {
  const std::string expected = ovra_test::vlogLine("ovraTacotron2Decoder core each cluster 4, cluster max 8, U4 max 2") +
                               ovra_test::vlogLine("Launch Kernel QDXTacotron2Decoder <<<Union4, 16, 2, 1>>>");
  speech_test::expectVerboseLines("TacoEnvChild.VerboseLines", "tacotron2_decoder", expected);
}

// FLOAT (mask bounds 100 and 0) and HALF (100 and 1) cases against their
// golden files; a policy refusal still leaves its case and closes the level
// (the next call records normally); failing checks record nothing.
CHILD_TEST(TacoEnvChild, RecordedCases) {
  speech_test::ChildHandle h("QDX370");
  const ovraHandle_t handle = h.handle;
  const std::string folder = "gen_case/tacotron2_decoder";
  {
    TacoTensors t(Shape{}, false);
    TacoArgs a(t);
    ASSERT_EQ(ovraSetTacotron2DecoderDescriptor(a.op, 1, 0.25f), OVRA_STATUS_SUCCESS);
    speech_test::expectCaseEvenWhenPolicyRefuses([&] { return a.run(handle); }, folder,
                                                 "tacotron2_decoder_float.prototxt", 2, OVRA_STATUS_BAD_PARAM);
    ASSERT_EQ(a.run(handle), OVRA_STATUS_SUCCESS);
    speech_test::expectOneCase(folder, "tacotron2_decoder_float.prototxt");
    a.ptr[taco_test::kOutputLengths] = nullptr;
    EXPECT_EQ(a.run(handle), OVRA_STATUS_BAD_PARAM);
    EXPECT_TRUE(speech_test::caseFiles(folder).empty());
  }
  {
    Shape s;
    s.dtype = OVRA_DTYPE_HALF;
    s.mask_dtype = OVRA_DTYPE_INT8;
    TacoTensors t(s, false);
    TacoArgs a(t);
    ASSERT_EQ(a.run(handle), OVRA_STATUS_SUCCESS);
    speech_test::expectOneCase(folder, "tacotron2_decoder_half.prototxt");
  }
}

TEST(TacoEnv, RecordedCasesMatchGoldenFiles) {
  const ovra_test::ChildResult r = ovra_test::runInChild("TacoEnvChild.RecordedCases", {{"OVRA_GEN_CASE", "1"}});
  EXPECT_EQ(r.exit_code, 0) << r.err << r.out;
}

}  // namespace
