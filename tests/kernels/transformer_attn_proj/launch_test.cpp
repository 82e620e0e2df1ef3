// How attention projection launches: the path decision, the main kernel's
// family, dims, arguments and tile, the post-layernorm launch, the fused-GEMM
// path (latency attempt, throughput launches with their tiles, the
// pre-layernorm launch), refused launches, and the verbose lines.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/gen_case/gen_case.h"
#include "emu_control.h"
#include "core/fuse_gemm_policy.h"
#include "kernels/transformer_attn_proj/attn_proj_test_util.h"
#include "kernels/transformer_attn_proj/transformer_attn_proj.h"
#include "support/child_process.h"
#include "support/launch_checks.h"
#include "support/log_lines.h"

namespace {

using namespace attn_proj_test;  // NOLINT

// Reads the by-value struct passed in argument slot i of a recorded launch by copying its bytes
// into a value-initialised T; the size check fails the test when the recorded argument does not
// have the size of T.
template <typename T>
T structArg(const emu::LaunchRecord& r, size_t i) {
  T v{};
  EXPECT_EQ(r.args.at(i).bytes.size(), sizeof(T));
  std::memcpy(&v, r.args.at(i).bytes.data(), sizeof(T));
  return v;
}

// Makes exactly one projection present: p 0 keeps only q, 1 only k, 2 only v; any other p leaves
// all three off.
void one(AttnProjCall& c, int p) {
  c.q = p == 0;
  c.k = p == 1;
  c.v = p == 2;
}

class AttnProjLaunch : public DeviceTest {
 protected:
  // Dry mode is switched on after the base setup for every test of this fixture, so the tests
  // check what the call would launch through emu's launch log.
  void SetUp() override {
    DeviceTest::SetUp();
    emu::setDryMode(true);
  }
  // Runs c (zero data) and returns the launch log.
  std::vector<emu::LaunchRecord> launches(const AttnProjCall& call, ovraStatus_t status = OVRA_STATUS_SUCCESS,
                                          const std::function<void(AttnProjArgs&)>& change = nullptr) {
    // Works on a copy so the caller's call stays unchanged; random_data is forced off here for
    // every call made through this helper.
    AttnProjCall c = call;
    c.random_data = false;
    // The argument set is kept in the fixture so a test can compare recorded pointers with its
    // buffers after this returns; each call replaces it, so buffers of an earlier call are
    // released.
    args_ = std::make_unique<AttnProjArgs>(c);
    // The hook runs after the buffers and descriptors are built and before the run, so a test can
    // swap a pointer or descriptor the builder chose.
    if (change) change(*args_);
    // Cleared just before the run, so the returned log holds this call's launches only.
    emu::clearLaunchLog();
    EXPECT_EQ(args_->run(handle), status);
    return emu::launchLog();
  }
  // Reduces a launch log to the short kernel names, in launch order, for comparing whole launch
  // sequences.
  std::vector<std::string> names(const std::vector<emu::LaunchRecord>& log) {
    std::vector<std::string> out;
    for (const emu::LaunchRecord& r : log) out.push_back(shortName(r));
    return out;
  }
  // Owns the buffers of the latest call made through launches().
  std::unique_ptr<AttnProjArgs> args_;
};

// The worked example of the search, through the operator: Main on UNION2.
AttnProjCall mainExample() {
  AttnProjCall c;
  // 4 × 1024 = 4096 rows, each of 1024 input values, projected to 1024 outputs for each of q, k
  // and v.
  c.batch = 4, c.seq = 1024, c.input_size = 1024, c.hidden = 1024;
  return c;
}

TEST_F(AttnProjLaunch, MainKernelArguments) {
  // The main-kernel path issues a single launch for all three projections.
  const std::vector<emu::LaunchRecord> log = launches(mainExample());
  ASSERT_EQ(log.size(), 1u);
  const emu::LaunchRecord& r = log[0];
  EXPECT_EQ(r.kernel,
            "_Z15QDXAttnProjMainIDhDhDhfDhEvPKvS1_S1_S1_S1_S1_S1_S1_S1_S1_S1_PvS2_S2_S2_S2_iiiiiifffbbbbbb"
            "43ovraTransformerLayernormResidualStructure_tbbb14ovraDataType_tS4_25ovraTransformerNormType_t"
            "37ovraTransformerAttnProjQuantizeStruct12TileAttnProj");
  EXPECT_EQ(r.error, vuskSuccess);
  EXPECT_EQ(r.type, VUSK_FUNC_TYPE_UNION2);
  EXPECT_EQ(r.dim.x, 8u);
  EXPECT_EQ(r.dim.y, 4u);
  EXPECT_EQ(r.dim.z, 1u);
  // The expected arguments are read back from the buffers this call allocated.
  const AttnProjArgs& a = *args_;
  ASSERT_EQ(r.args.size(), 40u);
  // The first 16 slots are pointers; slots the call fills with nothing must be null, and the three
  // filters, biases and outputs keep q, k, v order.
  const void* pointers[16] = {a.input, nullptr, a.filter[0], a.filter[1], a.filter[2], a.bias[0], a.bias[1], a.bias[2],
                              nullptr, nullptr, nullptr,     a.out[0],    a.out[1],    a.out[2],  nullptr,   nullptr};
  for (int i = 0; i < 16; ++i) EXPECT_EQ(r.args[i].ptr, pointers[i]) << i;
  // With the defaults head count equals hidden size, so 1024 heads of size 1 give the hidden size
  // 1024.
  const int64_t ints[6] = {4, 1024, 1024, 1024, 1, 1024};  // batch, seq, input, heads, head size, hidden
  for (int i = 0; i < 6; ++i) EXPECT_EQ(r.args[16 + i].i, ints[i]) << i;
  EXPECT_EQ(r.args[22].f, 1.0);
  EXPECT_EQ(r.args[23].f, 1.0);
  EXPECT_FLOAT_EQ(static_cast<float>(r.args[24].f), 1e-5f);
  // All three projections and the bias are present by default; pack and head-major output are off.
  const bool flags[6] = {false, false, true, true, true, true};  // pack, trans_out, q, k, v, bias
  for (int i = 0; i < 6; ++i) EXPECT_EQ(r.args[25 + i].i != 0, flags[i]) << i;
  EXPECT_EQ(r.args[31].i, 0);  // structure
  EXPECT_EQ(r.args[32].i, 0);  // store
  EXPECT_EQ(r.args[33].i, 1);  // throughput: the last candidate won
  EXPECT_EQ(r.args[34].i, 0);  // TensorFloat-32
  EXPECT_EQ(r.args[35].i, 0);  // no stored layer norm
  EXPECT_EQ(r.args[36].i, 0);  // no residual
  EXPECT_EQ(r.args[37].i, OVRA_TRANSFORMER_LAYERNORM);
  // Without a quantize descriptor: the record of a fresh one.
  const auto quant = structArg<ovraTransformerAttnProjQuantizeStruct>(r, 38);
  const ovraTransformerAttnProjQuantizeStruct fresh = ovra_extra::attn_proj::freshQuantizeRecord();
  EXPECT_EQ(std::memcmp(&quant, &fresh, sizeof fresh), 0);
  // The tile is passed by value in the last slot; both reserved fields must be zero.
  const TileAttnProj tile = structArg<TileAttnProj>(r, 39);
  EXPECT_EQ(tile.reserved0, 0);
  EXPECT_EQ(tile.reserved1, 0);
  EXPECT_EQ(tile.tile_m, 972);
  EXPECT_EQ(tile.tile_n, 256);
}

// The cluster limit of the device decides the main kernel's family and its cluster count; each row
// also checks that the launch's function type, read as a number, equals dim.x.
TEST_F(AttnProjLaunch, MainFamiliesAndColumns) {
  struct Row {
    const char* what;
    std::function<void(AttnProjCall&)> set;
    int cluster_limit;
    std::string kernel;
    unsigned x, y;
  };
  // Rows run with limits 8, 2 and 1; the last row leaves the call at its defaults.
  const std::vector<Row> rows = {
      {"few rows: FastLt on UNION8", [](AttnProjCall& c) { c = mainExample(), c.batch = 1, c.seq = 16; }, 8,
       "QDXAttnProjMainFastLt", 32, 1},
      {"one projection, two clusters: Fast on UNION2", [](AttnProjCall& c) { c = mainExample(), one(c, 0); }, 2,
       "QDXAttnProjMainFast", 8, 1},
      {"one cluster", [](AttnProjCall&) {}, 1, "QDXAttnProjMainFastLt", 4, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // The limit set here stays in force for the next row and after the loop, which is why it is
    // set again below.
    ASSERT_TRUE(emu::setClusterLimit(0, row.cluster_limit));
    AttnProjCall c;
    row.set(c);
    const std::vector<emu::LaunchRecord> log = launches(c);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(shortName(log[0]), row.kernel);
    EXPECT_EQ(log[0].dim.x, row.x);
    EXPECT_EQ(log[0].dim.y, row.y);
    EXPECT_EQ(static_cast<unsigned>(log[0].type), row.x);
  }
  // FastLt carries no tile.
  ASSERT_TRUE(emu::setClusterLimit(0, 8));
  AttnProjCall c = mainExample();
  c.batch = 1, c.seq = 16;
  // Same shape as the first row: FastLt, whose tile slot must come out all zero.
  const TileAttnProj tile = structArg<TileAttnProj>(launches(c).at(0), 39);
  EXPECT_EQ(tile.tile_m, 0);
  EXPECT_EQ(tile.tile_n, 0);
}

// Modes 3, 6 and 7 each add a post-layernorm launch after the main projection; every row uses pack
// mode with 3 sequences of 12 rows and one projection.
TEST_F(AttnProjLaunch, PostLayernormLaunch) {
  struct Row {
    int mode;
    ovraDataType_t dtype;
    int projection;
    std::string instance;  // the template part of the name
    bool inside;
  };
  // Only mode 6 sets the inside-residual flag; the float row instantiates the kernel with two
  // float types, the half rows with half and float.
  const std::vector<Row> rows = {
      {3, F, 0, "ff", false},
      {6, H, 1, "Dhf", true},
      {7, H, 2, "Dhf", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.mode);
    AttnProjCall c;
    c.mode = row.mode;
    one(c, row.projection);
    c.in = c.w = c.out = row.dtype;
    // Half data computes in half, float data in float.
    c.math = row.dtype == H ? H : F;
    c.pack = true, c.seq = 12, c.sequences = 3, c.beta = 0.5f;
    const std::vector<emu::LaunchRecord> log = launches(c);
    // The main kernel comes first, then the normalisation that reads its output.
    ASSERT_EQ(log.size(), 2u);
    // rfind with position 0 is a prefix test: any main-kernel family passes.
    EXPECT_EQ(shortName(log[0]).rfind("QDXAttnProjMain", 0), 0u);
    const emu::LaunchRecord& r = log[1];
    EXPECT_EQ(r.kernel, "_Z16QDXPostLayerNormI" + row.instance +
                            "EvPKvS1_S1_S1_Pviiffb14ovraDataType_t25ovraTransformerNormType_t"
                            "37ovraTransformerAttnProjQuantizeStruct");
    EXPECT_EQ(r.type, VUSK_FUNC_TYPE_UNION1);
    // The post layernorm always launches on UNION1 with dims 4 × 8.
    EXPECT_EQ(r.dim.x, 4u);
    EXPECT_EQ(r.dim.y, 8u);
    const AttnProjArgs& a = *args_;
    // Input and output slots are the same buffer: the projection's output is normalised in place.
    EXPECT_EQ(r.args[0].ptr, a.out[row.projection]);
    EXPECT_EQ(r.args[4].ptr, a.out[row.projection]);
    EXPECT_EQ(r.args[1].ptr, a.residual);
    EXPECT_EQ(r.args[2].ptr, a.ln_bias);
    EXPECT_EQ(r.args[3].ptr, a.ln_scale);
    EXPECT_EQ(r.args[5].i, 12);  // pack mode: the rows are the sequence
    EXPECT_EQ(r.args[6].i, 64);
    EXPECT_FLOAT_EQ(static_cast<float>(r.args[8].f), 0.5f);
    EXPECT_EQ(r.args[9].i != 0, row.inside);
    // The float mode-3 row expects 0 in this slot; the half rows expect the half data type's
    // value.
    EXPECT_EQ(r.args[10].i, row.mode == 3 ? 0 : row.dtype);
    // The main kernel of a pack-mode call gets the number of sequences.
    EXPECT_EQ(log[0].args[16].i, 3);
  }
}

// The first post-layernorm call of a process warns once; bfloat16 has no
// post-layernorm kernel: the projection is enqueued, then the call is refused.
CHILD_TEST(AttnProjLaunchChild, PostLayernormNoticeAndBfloat16) {
  // A fixed clock makes the child's log lines comparable with the expected text.
  quill_extra::setClockForTesting(ovra_test::fixedClock);
  emu::setDryMode(true);
  ovraHandle_t handle = nullptr;
  ASSERT_EQ(ovraCreate(&handle), OVRA_STATUS_SUCCESS);
  AttnProjCall c;
  c.random_data = false;
  // Mode 3 with bfloat16 data on the query projection only.
  c.mode = 3;
  one(c, 0);
  c.in = c.w = c.out = B, c.math = F;
  {
    AttnProjArgs a(c);
    // Gen-case mode is on around the refused call; afterwards no gen-case level may be left open
    // on this thread.
    ovra_extra::gen_case::genCaseModeSet(1);
    EXPECT_EQ(a.run(handle), OVRA_STATUS_BAD_PARAM);
    ovra_extra::gen_case::genCaseModeSet(0);
    EXPECT_EQ(ovra_extra::gen_case::detail::threadOpenLevels(), 0);
    const std::vector<emu::LaunchRecord> log = emu::launchLog();
    // Exactly one launch, the main projection, is enqueued before the bfloat16 check refuses the
    // call.
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(shortName(log[0]).rfind("QDXAttnProjMain", 0), 0u);
  }
  // A second, valid post-layernorm call in the same process must succeed without writing the
  // notice again.
  c.in = c.w = c.out = H, c.math = H;
  AttnProjArgs a(c);
  EXPECT_EQ(a.run(handle), OVRA_STATUS_SUCCESS);
  ovraDestroy(handle);
}

TEST(AttnProjLaunchOnce, PostLayernormNoticeAndBfloat16) {
  // The child test is started by its full name and must exit with code 0; its stdout and stderr
  // are shown on failure.
  const ovra_test::ChildResult r = ovra_test::runInChild("AttnProjLaunchChild.PostLayernormNoticeAndBfloat16");
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  // The recorder's own Info lines aside.
  std::string lines;
  std::istringstream in(r.out);
  // Drops every line containing the recorder's Info tag, keeping warnings and errors.
  for (std::string line; std::getline(in, line);)
    if (line.find("[Info]: ") == std::string::npos) lines += line + "\n";
  // Exactly one warning, from the first call, then the one error of the refusal; the successful
  // second call adds no line.
  EXPECT_EQ(lines,
            ovra_test::warningLine(
                "[ovraTransformerAttnProj]: The post layernorm ability (i.e. layernorm_structure = "
                "OVRA_TRANSFORMER_POST_LAYERNORM_NO_RESIDUAL or OVRA_TRANSFORMER_POST_LAYERNORM_INSIDE_RESIDUAL or "
                "OVRA_TRANSFORMER_POST_LAYERNORM_OUTSIDE_RESIDUAL) in this interface is deprecated and will be "
                "removed in the future release. Please use [ovraFuseNorm] to process post layernorm instead.") +
                ovra_test::errorLine("ovraTransformerAttnProj check failed: (input_dtype != OVRA_DTYPE_BFLOAT16). "
                                     "\"Bfloat16 data type is not supported in post layernorm.\""));
}

// ---- path decision ------------------------------------------------------------------------

AttnProjCall window() {
  AttnProjCall c;
  // 128 rows × 3584 inputs = 458752, which the row below treats as exactly the bound for trying
  // the latency kernel.
  c.batch = 1, c.seq = 128, c.input_size = 3584, c.hidden = 1024;
  return c;
}

// Each row starts from the window shape and changes one thing; the expected names show which path
// was taken and how many launches followed.
TEST_F(AttnProjLaunch, PathDecision) {
  struct Row {
    const char* what;
    std::function<void(AttnProjCall&)> set;
    std::vector<std::string> kernels;
  };
  // The throughput path issues one GEMM launch per present projection; all three are present by
  // default.
  const std::vector<std::string> lg3 = {"QDXAttnProjGemmLg", "QDXAttnProjGemmLg", "QDXAttnProjGemmLg"};
  const std::vector<Row> rows = {
      // 3584 x 128 rows is exactly the bound: the latency kernel is tried.
      {"on the bound", [](AttnProjCall&) {}, {"QDXAttnProjGemmLt"}},
      // Over the bound: the search runs, K above 2048 hands over to the throughput kernels.
      {"over the bound", [](AttnProjCall& c) { c.input_size = 4096; }, lg3},
      {"129 rows", [](AttnProjCall& c) { c.seq = 129, c.input_size = 2560; }, lg3},
      {"hidden 319",
       [](AttnProjCall& c) { c.input_size = 2048, c.hidden = 319, c.seq = 16; },
       {"QDXAttnProjMainFastLt"}},
      {"head-major output", [](AttnProjCall& c) { c.trans_out = true, c.heads = 16; }, lg3},
      {"pack mode", [](AttnProjCall& c) { c.pack = true; }, lg3},
      {"float data", [](AttnProjCall& c) { c.in = c.w = c.out = c.math = F; }, lg3},
      {"int8 filters with half input quantisation off",
       [](AttnProjCall& c) { c.w = I8, c.use_quant = true, c.math = F; },
       {"QDXAttnProjGemmLt"}},
      {"second window, one filter",
       [](AttnProjCall& c) { c.seq = 16, c.input_size = 320, c.hidden = 2049, one(c, 0); },
       {"QDXAttnProjMainFasterLt"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Starting each row from the window keeps the rows independent of one another.
    AttnProjCall c = window();
    row.set(c);
    EXPECT_EQ(names(launches(c)), row.kernels);
  }
  // A filter pointer passed for an absent projection counts: two filters
  // leave the second window.
  AttnProjCall c = window();
  c.seq = 16, c.input_size = 320, c.hidden = 2049;
  one(c, 0);
  const std::vector<std::string> kernels =
      names(launches(c, OVRA_STATUS_SUCCESS, [](AttnProjArgs& a) { a.filter[1] = a.filter[0]; }));
  ASSERT_EQ(kernels.size(), 1u);
  EXPECT_EQ(kernels[0].rfind("QDXAttnProjMain", 0), 0u);
  // It still takes a main-kernel family, just not the one for a single filter.
  EXPECT_NE(kernels[0], "QDXAttnProjMainFasterLt");
}

// No rows (batch 0): an empty call succeeds and launches nothing, whichever
// path its shape would take.
TEST_F(AttnProjLaunch, ZeroRowsLaunchNothing) {
  struct Row {
    const char* what;
    AttnProjCall call;
    std::function<void(AttnProjCall&)> set;
  };
  const std::vector<Row> rows = {
      {"fused-GEMM window", window(), nullptr},
      {"fused-GEMM window, pre-layernorm", window(), [](AttnProjCall& c) { c.mode = 2; }},
      {"main kernel", mainExample(), nullptr},
      {"main kernel, float, residual", mainExample(),
       [](AttnProjCall& c) {
         c.in = c.w = c.out = c.math = F;
         c.mode = 1;
         one(c, 0);
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    AttnProjCall c = row.call;
    if (row.set) row.set(c);
    // Batch 0 is set after the row's change, so no row can undo it.
    c.batch = 0;
    // An empty log: neither a normalisation nor any projection is launched.
    EXPECT_TRUE(launches(c).empty());
  }
}

TEST_F(AttnProjLaunch, LatencyOnlyUpToHidden43008) {
  // Shapes only: descriptors of the large hidden size over small buffers.
  std::vector<std::unique_ptr<Descriptor>> keep;
  // Builds a hook that gives the query projection filter, bias and output descriptors of a given
  // hidden size while the buffers stay small; the call reaches no data in dry mode.
  const auto widen = [&](int hidden) {
    // The descriptors are kept in keep until the test ends, since the argument set holds only
    // their handles.
    return [&keep, hidden](AttnProjArgs& a) {
      // The filter's second dimension, 2048, matches the call's input size.
      keep.push_back(std::make_unique<Descriptor>(H, std::vector<int64_t>{hidden, 2048}));
      a.filter_desc[0] = keep.back()->desc;
      keep.push_back(std::make_unique<Descriptor>(H, std::vector<int64_t>{hidden}));
      a.bias_desc[0] = keep.back()->desc;
      keep.push_back(std::make_unique<Descriptor>(H, std::vector<int64_t>{1, 1, hidden}));
      a.out_desc[0] = keep.back()->desc;
    };
  };
  AttnProjCall c;
  // One row and one projection, so only the hidden size changes between the two runs below.
  c.batch = c.seq = 1, c.input_size = 2048, c.hidden = 64;
  one(c, 0);
  // The bound is inclusive: 43008 still takes the latency kernel, 43009 falls to the throughput
  // kernel.
  EXPECT_EQ(names(launches(c, OVRA_STATUS_SUCCESS, widen(43008))), std::vector<std::string>{"QDXAttnProjGemmLt"});
  EXPECT_EQ(names(launches(c, OVRA_STATUS_SUCCESS, widen(43009))), std::vector<std::string>{"QDXAttnProjGemmLg"});
}

// ---- fused-GEMM launches --------------------------------------------------------------------

TEST_F(AttnProjLaunch, ThroughputLaunchArguments) {
  AttnProjCall c;
  // An input size of 2560, above 2048, sends the call to the throughput kernel.
  c.input_size = 2560, c.hidden = 48;
  one(c, 1);
  // Int8 filters with per-channel 4-bit quantisation on the key projection.
  c.w = I8, c.math = F, c.use_quant = true, c.quant.per_channel = true, c.quant.bits = 4;
  // Mode 1 adds a residual; alpha and beta are non-default so their slots can be told apart.
  c.mode = 1, c.alpha = 0.25f, c.beta = 3.f;
  // The key filter's position and scale are set so slots 19 and 20 can be checked against them.
  const std::vector<emu::LaunchRecord> log = launches(c, OVRA_STATUS_SUCCESS, [](AttnProjArgs& a) {
    a.quant_desc->k_filter_quant_param.position_ = -3;
    a.quant_desc->k_filter_quant_param.scale_ = 1.5f;
  });
  // The existing comment applies: with only k present there is one GEMM launch.
  ASSERT_EQ(log.size(), 1u);  // only k: one policy call, one launch
  const emu::LaunchRecord& r = log[0];
  EXPECT_EQ(r.kernel,
            "_Z17QDXAttnProjGemmLgIDhafEvPKvS1_S1_S1_S1_S1_S1_Pviiiiiibbbffifbbbbf20ovraActivationMode_ti8TileInfo");
  const AttnProjArgs& a = *args_;
  EXPECT_EQ(r.args[0].ptr, a.input);
  // Only key slots are filled: filter, bias, channel position, channel scale and output all come
  // from projection 1.
  EXPECT_EQ(r.args[1].ptr, a.filter[1]);
  EXPECT_EQ(r.args[2].ptr, a.bias[1]);
  EXPECT_EQ(r.args[3].ptr, a.residual);
  EXPECT_EQ(r.args[4].ptr, a.t_channel_pos[1]->ptr);
  EXPECT_EQ(r.args[5].ptr, a.t_channel_scale[1]->ptr);
  EXPECT_EQ(r.args[6].ptr, nullptr);
  EXPECT_EQ(r.args[7].ptr, a.out[1]);
  // The default shape has batch 2 and sequence 8, so the GEMM has 2 × 8 = 16 rows, the M passed to
  // the policy below.
  const int64_t sizes[6] = {2, 8, 2560, 48, 48, 1};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(r.args[8 + i].i, sizes[i]) << i;
  EXPECT_EQ(r.args[14].i, 1);  // bias
  EXPECT_EQ(r.args[15].i, 1);  // residual: structure 1
  EXPECT_EQ(r.args[16].i, 0);  // head-major output
  EXPECT_FLOAT_EQ(static_cast<float>(r.args[17].f), 0.25f);
  EXPECT_FLOAT_EQ(static_cast<float>(r.args[18].f), 3.f);
  EXPECT_EQ(r.args[19].i, -3);
  EXPECT_FLOAT_EQ(static_cast<float>(r.args[20].f), 1.5f);
  EXPECT_EQ(r.args[21].i, 1);  // per channel
  EXPECT_EQ(r.args[22].i, 1);  // 4-bit
  EXPECT_EQ(r.args[23].i, 0);
  EXPECT_EQ(r.args[24].i, 0);
  EXPECT_EQ(r.args[25].f, 1.0);
  EXPECT_EQ(r.args[26].i, 6);
  EXPECT_EQ(r.args[27].i, 0);
  // The tile is what the throughput policy answers for this GEMM.
  TileInfo want{};
  vuskFunctionType_t type = VUSK_FUNC_TYPE_BLOCK;
  vuskDim3_t dim{0, 0, 0};
  ASSERT_EQ(GemmLgKernelPolicy::setGemmLgPolicy(handle, want, type, dim, 16, 2560, 48, H, I8, F, 0, 2, false, 512),
            OVRA_STATUS_SUCCESS);
  const TileInfo got = structArg<TileInfo>(r, 28);
  // Compared byte for byte, so every field of the tile, padding included, must match.
  EXPECT_EQ(std::memcmp(&got, &want, sizeof want), 0);
  EXPECT_EQ(r.dim.x, dim.x);
  EXPECT_EQ(r.dim.y, dim.y);
  EXPECT_EQ(r.type, type);
}

// Each row picks a layernorm structure or output layout and checks what the throughput GEMMs read
// and which flags they get.
TEST_F(AttnProjLaunch, ThroughputStructures) {
  struct Row {
    const char* what;
    std::function<void(AttnProjCall&)> set;
    std::vector<std::string> kernels;
    bool residual_flag, trans_out_flag;
    int gemm_input;  // 0 input, 1 workspace, 2 stored layer norm
  };
  const std::vector<Row> rows = {
      {"post layernorm, residual outside",
       [](AttnProjCall& c) { c.mode = 7, one(c, 0); },
       {"QDXAttnProjGemmLg", "QDXPostLayerNorm"},
       true,
       false,
       0},
      {"post layernorm, residual inside",
       [](AttnProjCall& c) { c.mode = 6, one(c, 0); },
       {"QDXAttnProjGemmLg", "QDXPostLayerNorm"},
       false,
       false,
       0},
      {"head-major",
       [](AttnProjCall& c) { c.trans_out = true, c.heads = 4; },
       {"QDXAttnProjGemmLg", "QDXAttnProjGemmLg", "QDXAttnProjGemmLg"},
       false,
       true,
       0},
      {"pre layernorm into the workspace",
       [](AttnProjCall& c) { c.mode = 2; },
       {"QDXaddBiasResidualLayerNormV2", "QDXAttnProjGemmLg", "QDXAttnProjGemmLg", "QDXAttnProjGemmLg"},
       false,
       false,
       1},
      {"pre layernorm, stored",
       [](AttnProjCall& c) { c.mode = 2, c.store_ln = true; },
       {"QDXaddBiasResidualLayerNormV2", "QDXAttnProjGemmLg", "QDXAttnProjGemmLg", "QDXAttnProjGemmLg"},
       false,
       false,
       2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    AttnProjCall c;
    c.input_size = 2560;
    row.set(c);
    const std::vector<emu::LaunchRecord> log = launches(c);
    EXPECT_EQ(names(log), row.kernels);
    const AttnProjArgs& a = *args_;
    // Indexed by gemm_input: the call's input, the workspace, or the stored layer-norm output.
    const void* inputs[3] = {a.input, a.workspace, a.ln_out};
    for (const emu::LaunchRecord& r : log) {
      // Every GEMM reads from the expected source; the residual flag is set only when the residual
      // is added outside the normalisation, as in mode 7.
      if (shortName(r) == "QDXAttnProjGemmLg") {
        EXPECT_EQ(r.args[0].ptr, inputs[row.gemm_input]);
        EXPECT_EQ(r.args[15].i != 0, row.residual_flag);
        EXPECT_EQ(r.args[16].i != 0, row.trans_out_flag);
      } else if (shortName(r) == "QDXaddBiasResidualLayerNormV2") {
        EXPECT_EQ(r.args[0].ptr, inputs[row.gemm_input]);
        EXPECT_EQ(r.args[2].ptr, a.input);
        EXPECT_EQ(r.args[7].i, 16);    // rows
        EXPECT_EQ(r.args[8].i, 2560);  // row length
        EXPECT_EQ(r.dim.x, 4u);
        EXPECT_EQ(r.dim.y, 8u);
      }
    }
  }
}

TEST_F(AttnProjLaunch, LatencyKernels) {
  // On-chip kernel: every present projection in one launch over 8 clusters.
  AttnProjCall c;
  // 16 rows, 2048 inputs and 320 outputs per projection stay within the latency window.
  c.batch = 1, c.seq = 16, c.input_size = 2048, c.hidden = 320;
  std::vector<emu::LaunchRecord> log = launches(c);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(shortName(log[0]), "QDXAttnProjMainFasterLt");
  EXPECT_EQ(log[0].dim.x, 4u);
  EXPECT_EQ(log[0].dim.y, 8u);
  EXPECT_EQ(log[0].args.size(), 32u);
  // 320 columns over 8 clusters gives 40 columns per cluster for the 16 rows.
  EXPECT_EQ(log[0].args[29].i, 1);     // row split: 40 columns per cluster, 16 rows

  // Tiled kernel: absent projections reach it as NULL, QuantParams slots hold
  // the present filters only.
  c.math = F, c.w = I8, c.use_quant = true;
  // q stays absent while k and v are present.
  one(c, 2);
  c.k = true;
  log = launches(c, OVRA_STATUS_SUCCESS, [](AttnProjArgs& a) {
    a.quant_desc->k_filter_quant_param.position_ = 3;
    a.quant_desc->k_filter_quant_param.scale_ = 2.f;
    a.quant_desc->v_filter_quant_param.quant_bit_size_ = 8;
    a.quant_desc->v_filter_quant_param.layout_ = OVRA_QUANTIZE_PER_TENSOR;
    // A filter pointer of the absent query projection is not passed on.
    a.filter[0] = a.filter[1];
  });
  ASSERT_EQ(log.size(), 1u);
  const emu::LaunchRecord& r = log[0];
  EXPECT_EQ(shortName(r), "QDXAttnProjGemmLt");
  const AttnProjArgs& a = *args_;
  // Query's filter slot is null even though the hook set a pointer for it.
  EXPECT_EQ(r.args[3].ptr, nullptr);
  // Key and value filters keep their own slots.
  EXPECT_EQ(r.args[4].ptr, a.filter[1]);
  EXPECT_EQ(r.args[5].ptr, a.filter[2]);
  EXPECT_EQ(r.args[10].ptr, nullptr);
  const QuantParams q = structArg<QuantParams>(r, 25);
  EXPECT_FLOAT_EQ(q.slot_true_scale[0], 4.f);  // key: 2^3 / 2
  // Slot 1 is the value filter, since slots are filled for present filters only and the query has
  // none.
  EXPECT_FLOAT_EQ(q.slot_true_scale[1], 1.f / 128);
  EXPECT_EQ(q.filter_layout, OVRA_QUANTIZE_PER_TENSOR);
  EXPECT_EQ(q.bit_size, 8);
  // The tile must be one the latency policy accepts, with its true flag set.
  const TileInfoLt tile = structArg<TileInfoLt>(r, 26);
  EXPECT_TRUE(GemmLtPolicy::ltTileUsable(tile));
  EXPECT_TRUE(tile.true_flag);
}

// Refused launches end the call with EXECUTION_FAILED and one line; a refused
// normalisation launches no GEMM that would read its rows.
TEST_F(AttnProjLaunch, RefusedLaunches) {
  // Fixed clock so the captured failure line matches the expected text exactly.
  quill_extra::setClockForTesting(ovra_test::fixedClock);
  struct Row {
    const char* what;
    std::function<void(AttnProjCall&)> set;
    emu::FaultSite site;
    std::string text;  // the launch statement
    // Launches recorded before the call ended: a refused launch still counts, a fault while
    // pushing the configuration leaves none.
    size_t launches;
  };
  const std::vector<Row> rows = {
      {"main kernel refused", [](AttnProjCall&) {}, emu::FaultSite::Launch, "QDXAttnProjMainFastLt", 1},
      {"main kernel configuration", [](AttnProjCall&) {}, emu::FaultSite::PushConfiguration,
       "QDXAttnProjMainFastLt", 0},
      {"throughput GEMM", [](AttnProjCall& c) { c.input_size = 2560; }, emu::FaultSite::Launch,
       "QDXAttnProjGemmLg", 1},
      {"pre layernorm", [](AttnProjCall& c) { c.input_size = 2560, c.mode = 2; }, emu::FaultSite::Launch,
       "QDXaddBiasResidualLayerNormV2<half, half>", 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    AttnProjCall c;
    row.set(c);
    c.random_data = false;
    AttnProjArgs a(c);
    emu::clearLaunchLog();
    // The fault is armed before the run and cleared at the end of each row, so it cannot reach the
    // next row.
    emu::injectFault(row.site, vuskErrorUnknown);
    // The capture holds only this row's log lines; it must hold exactly the one failure line.
    quill_extra::ScopedLogCapture log;
    EXPECT_EQ(a.run(handle), OVRA_STATUS_EXECUTION_FAILED);
    EXPECT_EQ(log.text(), ovra_test::failedLaunchLine(row.site, row.text));
    EXPECT_EQ(emu::launchCount(), row.launches);
    // A failed call must not leave a gen-case level open on this thread.
    EXPECT_EQ(ovra_extra::gen_case::detail::threadOpenLevels(), 0);
    emu::clearFaults();
  }
  // Restores the real clock for the tests that follow.
  quill_extra::setClockForTesting(nullptr);
}

// ---- verbose lines -----------------------------------------------------------------------------

CHILD_TEST(AttnProjLaunchChild, VerboseCall) {
  emu::setDryMode(true);
  const std::string which = std::getenv("ATTN_PROJ_CALL");
  ovraHandle_t handle = nullptr;
  ASSERT_EQ(ovraCreate(&handle), OVRA_STATUS_SUCCESS);
  AttnProjCall c;
  c.random_data = false;
  // mainExample returns a call with random data on, so it is switched off again.
  if (which == "main") c = mainExample(), c.random_data = false;
  if (which == "faster") c.batch = 1, c.seq = 16, c.input_size = 2048, c.hidden = 320;
  // 80 rows with float math and one projection: the latency attempt declines and the throughput
  // kernel runs.
  if (which == "declined") c.batch = 1, c.seq = 80, c.input_size = 2048, c.hidden = 320, c.math = F, one(c, 0);
  // Mode 2 adds a pre-layernorm launch before the latency kernel.
  if (which == "prenorm") c.batch = 1, c.seq = 16, c.input_size = 2048, c.hidden = 320, c.math = F, c.mode = 2;
  AttnProjArgs a(c);
  EXPECT_EQ(a.run(handle), OVRA_STATUS_SUCCESS);
  ovraDestroy(handle);
}

// Runs the child with the chosen shape and verbose setting and returns the bodies of its log
// lines.
std::vector<std::string> verbose(const std::string& which, const std::string& vmodule) {
  const ovra_test::ChildResult r = ovra_test::runInChild("AttnProjLaunchChild.VerboseCall",
                                                         {{"ATTN_PROJ_CALL", which}, {"OVRA_CPP_VMODULE", vmodule}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::vector<std::string> lines = ovra_test::logBodies(r.out);
  return lines;
}

TEST(AttnProjVerbose, ParameterDumpAndKernelLines) {
  // Level 5 for this module gives the full parameter dump followed by the chosen kernel and its
  // launch dims.
  const std::vector<std::string> lines = verbose("main", "transformer_attn_proj=5");
  const std::vector<std::string> want = {"   input_dtype  : OVRA_DTYPE_HALF",
                                         "  weight_dtype  : OVRA_DTYPE_HALF",
                                         "      math_pre  : OVRA_DTYPE_HALF",
                                         "  output_dtype  : OVRA_DTYPE_HALF",
                                         "  ln_out_dtype  : OVRA_DTYPE_INVALID",
                                         "residual_dtype  : OVRA_DTYPE_INVALID",
                                         "    batch_size  : 4",
                                         "       seq_len  : 1024",
                                         "    input_size  : 1024",
                                         "      head_num  : 1024",
                                         "     head_size  : 1",
                                         "   hidden_size  : 1024",
                                         "   q_has_value  : 1",
                                         "   k_has_value  : 1",
                                         "   v_has_value  : 1",
                                         "      has_bias  : 1",
                                         "     trans_out  : 0",
                                         "       ln_mode  : 0",
                                         "      store_ln  : 0",
                                         "         alpha  : 1",
                                         "          beta  : 1",
                                         "           eps  : 1e-05",
                                         "    throughput  : 1",
                                         "  is_pack_mode  : 0",
                                         "    allow_tf32  : 0",
                                         "       ln_type  : 0",
                                         "quant_bit_size  : 8",
                                         "is_per_channel  : 0",
                                         "        tile_m  : 972",
                                         "        tile_n  : 256",
                                         "   kernel_name  : QDXAttnProjMain",
                                         "  kernel_index  : 27",
                                         " launch kernel  : <<8, 4, 1>>"};
  ASSERT_EQ(lines.size(), want.size());
  // Each body carries the Vlog tag, and the lines keep the order of the dump.
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(lines[i], "[Vlog]: " + want[i]) << i;
}

TEST(AttnProjVerbose, LatencyAttemptReplayed) {
  // Launched: the captured lines are replayed as they were written.
  EXPECT_EQ(verbose("faster", "transformer_attn_proj_gemm_host=5"),
            (std::vector<std::string>{"[Vlog]: Try launch latency version.",
                                      "[Vlog]:    launch kernel: QDXAttnProjFasterLt<<4, 8, 1>>"}));
  // Declined with verbose lines on: the notice first, then the attempt's lines, then the fall-back.
  EXPECT_EQ(verbose("declined", "transformer_attn_proj_gemm_host=5"),
            (std::vector<std::string>{"[Vlog]: Try launch latency version.", "[Vlog]: Not suitable for latency mode. ",
                                      "[Vlog]: Launch throughput version.",
                                      "[Vlog]: launch kernel: QDXAttnProjGemmLg <<<8U1>>> M: 80, K: 2048, N: 320"}));
  // Declined with verbose lines off: nothing of the attempt.
  EXPECT_EQ(verbose("declined", "fuse_gemm_policy=5"), std::vector<std::string>{});
  // Launched with this file's lines off: the attempt's lines of other files are still replayed, once.
  const std::vector<std::string> lines = verbose("prenorm", "fuse_gemm_policy=6");
  // Only the layernorm timing line from another module is left, and it appears once, not once when
  // captured and again when replayed.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("[Vlog]: Advance layernorm time is: ", 0), 0u);
}

}  // namespace
