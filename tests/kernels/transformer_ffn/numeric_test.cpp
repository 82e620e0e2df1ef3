// ovraTransformerFFN on the emulated device against the double-precision
// reference of docs/kernels.md ("Transformer FFN"): every model-specific
// kernel family, both data types, the structures, activations, the inner
// layer norm and the quantised kernels, on weights reformatted through the
// public functions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ffn_test_util.h"
#include "support/launch_checks.h"

namespace {

using namespace ffn_test;  // NOLINT

class FfnNumeric : public FfnTest {
 protected:
  // Runs the call, expects `kernel` to be the one launch, compares with the reference.
  void check(const FfnSpec& s, const std::string& kernel, double tol, const std::string& model = "QDX370",
             int clusters = 8) {
    device(model, clusters);
    FfnCall c(s);
    emu::clearLaunchLog();
    ASSERT_EQ(c.run(handle), OVRA_STATUS_SUCCESS);
    sync();
    const std::vector<emu::LaunchRecord> log = emu::launchLog();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(shortName(log[0]), kernel);
    EXPECT_TRUE(log[0].executed);
    expectClose(c.output(), reference(c), tol, kernel);
  }
};

TEST_F(FfnNumeric, GenericHalfAndFloat) {
  for (ovraDataType_t t : {H, F}) {
    for (int structure : {0, 1, 2, 3, 4, 5, 7}) {
      FfnSpec s;
      s.in = s.w = t;
      s.structure = structure;
      check(s, "QDXTransformerFFN", t == H ? 3e-3 : 1e-5);
      TearDown();
      SetUp();
    }
  }
}

// The model-shape kernels on their own shapes (few rows: the reference is exact double).
TEST_F(FfnNumeric, ModelShapeKernels) {
  const struct {
    const char* kernel;
    int hidden, filter, batch, seq, clusters, structure;
    ovraDataType_t t;
  } rows[] = {
      {"QDXTransformerFFN_BERT_LATENCY", 768, 3072, 1, 16, 8, 5, H},
      {"QDXTransformerFFN_BERT_THROUGHPUT", 768, 3072, 1, 130, 8, 4, F},
      {"QDXTransformerFFN_TRANSBASE_LATENCY", 512, 2048, 2, 8, 8, 2, H},
      {"QDXTransformerFFN_TRANSBASE_THROUGHPUT", 512, 2048, 1, 130, 8, 1, F},
      {"QDXTransformerFFNScamaSpecialUnion4", 320, 1280, 1, 24, 8, 4, H},
      {"QDXTransformerFFNScamaSpecialUnion4", 320, 1280, 1, 24, 4, 7, F},
      {"QDXTransformerFFNScamaUnion1", 256, 1024, 1, 8, 1, 4, H},
      {"QDXTransformerFFNNFWexaLatency", 1024, 8192, 1, 4, 6, 4, H},
      {"QDXTransformerFFNThroughputUnion2", 64, 256, 2, 8, 2, 5, H},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.kernel) + " " + std::to_string(row.clusters));
    FfnSpec s;
    s.hidden = row.hidden, s.filter = row.filter, s.batch = row.batch, s.seq = row.seq, s.structure = row.structure;
    s.in = s.w = row.t;
    check(s, row.kernel, row.t == H ? 4e-3 : 1e-5, "QDX370", row.clusters);
    TearDown();
    SetUp();
  }
}

TEST_F(FfnNumeric, InnerLayerNormScama) {
  for (ovraDataType_t t : {H, F}) {
    FfnSpec s;
    s.in = s.w = t;
    s.inner_ln = true;
    s.structure = 2;
    check(s, "QDXTransformerFFNScamaUnion4", t == H ? 4e-3 : 1e-5);
    TearDown();
    SetUp();
  }
}

TEST_F(FfnNumeric, FeedForwardKernelsOnArch592) {
  for (ovraDataType_t t : {H, F}) {
    FfnSpec s;
    s.in = s.w = t;
    s.structure = 5;
    s.act = OVRA_ACTIVATION_RELU;
    check(s, "QDXTransformerFeedForward", t == H ? 4e-3 : 1e-5, "QDX590", 8);
    TearDown();
    SetUp();
  }
}

// SiLU, sigmoid and tanh on the feed-forward kernels, which serve every
// arch-592 call and arch-372 calls with an RMS or scale norm or a large
// layer: the block is computed and written, not refused at the next sync.
TEST_F(FfnNumeric, FeedForwardRouteActivations) {
  const struct {
    const char* route;
    const char* model;
    int batch, seq;
    ovraTransformerNormType_t norm;
    const char* kernel;
  } routes[] = {
      {"arch 592", "QDX590", 2, 8, OVRA_TRANSFORMER_LAYERNORM, "QDXTransformerFeedForward"},
      {"arch 592, many rows", "QDX590", 2, 1000, OVRA_TRANSFORMER_LAYERNORM, "QDXTransformerFFNThroughputUnion2"},
      {"arch 372, RMS norm", "QDX370", 2, 8, OVRA_TRANSFORMER_RMSNORM, "QDXTransformerFeedForward"},
  };
  for (const auto& route : routes) {
    for (ovraActivationMode_t act : {OVRA_ACTIVATION_SILU, OVRA_ACTIVATION_SIGMOID, OVRA_ACTIVATION_TANH}) {
      for (ovraDataType_t t : {H, F}) {
        SCOPED_TRACE(std::string(route.route) + ", activation " + std::to_string(act) + ", " +
                     getNameOfDataType(t));
        FfnSpec s;
        s.in = s.w = t;
        s.batch = route.batch, s.seq = route.seq;
        s.structure = 5;
        s.norm = route.norm;
        s.act = act;
        check(s, route.kernel, t == H ? 4e-3 : 1e-5, route.model, 8);
        TearDown();
        SetUp();
      }
    }
  }
}

TEST_F(FfnNumeric, QuantisedKernels) {
  {
    SCOPED_TRACE("int16");
    FfnSpec s;
    s.w = I16;
    s.quant = true;
    s.q.weights_pos = -11;
    check(s, "QDXTransformerFFNQuantify", 3e-2);
  }
  TearDown();
  SetUp();
  {
    SCOPED_TRACE("int8, older route");
    FfnSpec s;
    s.hidden = 768, s.filter = 3072, s.batch = 1, s.seq = 8, s.structure = 5, s.w = I8, s.quant = true;
    check(s, "QDXTransformerFFN_QAT_KORVA", 3e-2);
  }
  TearDown();
  SetUp();
  {
    SCOPED_TRACE("int8, QAT interface");
    FfnSpec s;
    s.hidden = 768, s.filter = 3072, s.batch = 1, s.seq = 8, s.structure = 5, s.w = I8, s.quant = true;
    s.q.qat = true;
    check(s, "QDXTransformerFFN_QAT", 3e-2);
  }
}

}  // namespace
