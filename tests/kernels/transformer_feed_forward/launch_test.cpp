// What each road launches: kernel, task type, dims and arguments from the
// launch log (dry mode), the verbose launch lines, and refused launches.
#include <gtest/gtest.h>

#include <cstring>

#include "kernels/transformer_feed_forward/ff_test_util.h"
#include "kernels/transformer_feed_forward/transformer_feed_forward.h"
#include "support/child_process.h"

namespace ff_test {
namespace {

using ovra_test::errorLine;
using ovra_test::expectLaunch;

// An index past the recorded arguments gives null, -999 or -999.0, so a missing argument fails the
// comparison without reading out of range.
const void* ptrArg(const emu::LaunchRecord& r, size_t i) { return i < r.args.size() ? r.args[i].ptr : nullptr; }
int64_t intArg(const emu::LaunchRecord& r, size_t i) { return i < r.args.size() ? r.args[i].i : -999; }
double floatArg(const emu::LaunchRecord& r, size_t i) { return i < r.args.size() ? r.args[i].f : -999.0; }
template <typename S>
S structArg(const emu::LaunchRecord& r, size_t i) {
  S s{};
  // Copies only when the recorded bytes are exactly sizeof(S); otherwise the value-initialised S
  // is returned.
  if (i < r.args.size() && r.args[i].bytes.size() == sizeof(S)) std::memcpy(&s, r.args[i].bytes.data(), sizeof(S));
  return s;
}

// The index of a launch in the fuse-GEMM projection table (-1: none).
int fcProjIndex(const emu::LaunchRecord& r) {
  // Scans 30 table entries for the stub matching the launch key; the tests compare the index
  // modulo 10.
  for (int i = 0; i < 30; ++i)
    if (r.key == reinterpret_cast<const void*>(kFeedForwardFcProjKernels[i].stub)) return i;
  return -1;
}

class FfLaunchTest : public DryFfTest {
 protected:
  // A device with 16 clusters named as the 500 series.
  void sixteenClusters(int limit) {
    emu::setDevices({"QDX290"});
    emu::setDeviceName(0, "QDX590");
    emu::setDeviceAttribute(0, 771, 1024 * 1024);
    emu::setDeviceAttribute(0, 774, 4 * 1024 * 1024);
    emu::setDeviceAttribute(0, 770, 768 * 1024);
    emu::setClusterLimit(0, limit);
  }
};

// A default-structure case with 64 rows: one latency launch, UNION8 over 32 by 1, with each FfArgs
// field at its position.
TEST_F(FfLaunchTest, LatencyPlainAndGated) {
  FfCase c;
  c.random_data = false;
  c.batch = 4, c.seq = 16, c.hidden = 1024, c.filter_size = 4096, c.structure = 5;
  c.post_scale = 0.5f, c.residual_scale = 2.f, c.coef = 0.25f;
  // Passing the handle makes the constructor query and allocate the workspace that arguments 7 and
  // 8 must carry.
  FfArgs a(c, handle);
  ASSERT_EQ(a.run(handle), OVRA_STATUS_SUCCESS) << logText();
  emu::LaunchRecord r = ovra_test::onlyLaunch();
  expectLaunch(r, r.kernel, VUSK_FUNC_TYPE_UNION8, 32, 1);
  EXPECT_EQ(r.key, ovra_test::stubOf(&QDXTransformerFeedForward<half, half, half>));
  ASSERT_EQ(r.args.size(), 22u);
  EXPECT_EQ(ptrArg(r, 0), a.input);
  EXPECT_EQ(ptrArg(r, 1), a.fc1);
  EXPECT_EQ(ptrArg(r, 2), a.fc1_bias);
  EXPECT_EQ(ptrArg(r, 3), a.fc2);
  EXPECT_EQ(ptrArg(r, 4), a.fc2_bias);
  EXPECT_EQ(ptrArg(r, 5), a.ln_scale);
  EXPECT_EQ(ptrArg(r, 6), a.ln_bias);
  EXPECT_EQ(ptrArg(r, 7), a.workspace);
  EXPECT_EQ(r.args[8].u, a.workspace_size);
  EXPECT_EQ(ptrArg(r, 9), a.output);
  EXPECT_EQ(intArg(r, 10), 64);
  EXPECT_EQ(intArg(r, 11), 1024);
  EXPECT_EQ(intArg(r, 12), 4096);
  EXPECT_EQ(intArg(r, 13), OVRA_ACTIVATION_HIGH_PRECISION);
  EXPECT_EQ(floatArg(r, 14), 0.5);
  EXPECT_EQ(floatArg(r, 15), 2.0);
  EXPECT_EQ(floatArg(r, 16), 0.25);
  EXPECT_FLOAT_EQ(floatArg(r, 17), 1e-5f);
  EXPECT_EQ(intArg(r, 18), OVRA_ACTIVATION_GELU);
  EXPECT_EQ(intArg(r, 19), 5);
  EXPECT_EQ(intArg(r, 20), 0);
  EXPECT_EQ(intArg(r, 21), OVRA_TRANSFORMER_LAYERNORM);

  // Gate filters and gate bias go in at arguments 3 and 4, moving the later ones by two: fc2 from
  // 3 to 5, and rows from 10 to 12.
  c.gated = true;
  FfArgs g(c, handle);
  // The first run's launch is still logged, and onlyLaunch must see just this run's launch.
  emu::clearLaunchLog();
  ASSERT_EQ(g.run(handle), OVRA_STATUS_SUCCESS);
  r = ovra_test::onlyLaunch();
  EXPECT_EQ(r.key, ovra_test::stubOf(&QDXTransformerFeedForwardGated<half, half, half>));
  ASSERT_EQ(r.args.size(), 24u);
  EXPECT_EQ(ptrArg(r, 3), g.desc->gate_filters);
  EXPECT_EQ(ptrArg(r, 4), g.desc->gate_bias);
  EXPECT_EQ(ptrArg(r, 5), g.fc2);
  EXPECT_EQ(intArg(r, 12), 64);
}

TEST_F(FfLaunchTest, LatencyInstancesAndTheSwishPreference) {
  // Each data and compute pair maps to the latency instance expected for it.
  const struct {
    ovraDataType_t data, compute;
    const void* stub;
  } rows[] = {{H, F, ovra_test::stubOf(&QDXTransformerFeedForward<half, half, float>)},
              {F, F, ovra_test::stubOf(&QDXTransformerFeedForward<float, float, float>)},
              {B, F, ovra_test::stubOf(&QDXTransformerFeedForward<__kesh_bfloat16, __kesh_bfloat16, float>)}};
  for (const auto& row : rows) {
    FfCase c;
    c.random_data = false;
    c.data = row.data;
    c.compute = row.compute;
    FfArgs a(c, handle);
    emu::clearLaunchLog();
    ASSERT_EQ(a.run(handle), OVRA_STATUS_SUCCESS);
    EXPECT_EQ(ovra_test::onlyLaunch().key, row.stub);
  }
  // Swish with HIGH_PRECISION and half compute: the kernel gets FAST.
  FfCase c;
  c.random_data = false;
  c.act = OVRA_ACTIVATION_SWISH;
  FfArgs a(c, handle);
  emu::clearLaunchLog();
  ASSERT_EQ(a.run(handle), OVRA_STATUS_SUCCESS);
  EXPECT_EQ(intArg(ovra_test::onlyLaunch(), 13), OVRA_ACTIVATION_FAST);
}

// 4096 rows on a 16-cluster device take the throughput kernel, UNION2 over 8 by 8.
TEST_F(FfLaunchTest, ThroughputArguments) {
  sixteenClusters(16);
  FfCase c;
  c.random_data = false;
  c.batch = 64, c.seq = 64, c.hidden = 256, c.filter_size = 1024, c.structure = 3;  // post norm: FLOAT compute
  FfArgs a(c, handle);
  ASSERT_EQ(a.run(handle), OVRA_STATUS_SUCCESS) << logText();
  const emu::LaunchRecord r = ovra_test::onlyLaunch();
  expectLaunch(r, r.kernel, VUSK_FUNC_TYPE_UNION2, 8, 8);
  EXPECT_EQ(r.key, ovra_test::stubOf(&QDXTransformerFFNThroughputUnion2<half, half, float>));
  ASSERT_EQ(r.args.size(), 55u);
  EXPECT_EQ(ptrArg(r, 0), a.workspace);
  EXPECT_EQ(ptrArg(r, 1), a.output);
  EXPECT_EQ(ptrArg(r, 2), a.input);
  EXPECT_EQ(ptrArg(r, 5), nullptr);  // not gated
  EXPECT_EQ(ptrArg(r, 6), nullptr);
  // Arguments 11 to 26 are zero when no quantisation is in use.
  for (int i = 11; i < 27; ++i) EXPECT_EQ(r.args[i].u, 0u) << i;
  EXPECT_EQ(intArg(r, 27), 64);
  EXPECT_EQ(intArg(r, 28), 64);
  EXPECT_EQ(intArg(r, 29), 256);
  EXPECT_EQ(intArg(r, 30), 256);  // hidden rounded up to 64
  EXPECT_EQ(intArg(r, 31), 1024);
  EXPECT_EQ(intArg(r, 32), 1024);
  EXPECT_EQ(intArg(r, 34), 3);
  // The tile: the outputs of throughputModeInit for the same call.
  ovraDataType_t compute = H;
  int hp = 0, filter_tile = 0, rows_per_core = 0, rows_per_cluster = 0, stage2_rows = 0;
  bool stage2_split = false;
  // Calls throughputModeInit with the launch's shapes and the device sizes less 32768 to get the
  // expected tile. compute is passed by reference and comes back as FLOAT for post norm.
  throughputModeInit(OVRA_ACTIVATION_HIGH_PRECISION, OVRA_TRANSFORMER_POST_LAYERNORM_NO_RESIDUAL, H, H, compute,
                     false, false, OVRA_ACTIVATION_GELU, 768 * 1024 - 32768, 4 * 1024 * 1024 - 32768, 1024 * 1024, 16,
                     4, 64, 64, 256, 256, 1024, 1024, hp, filter_tile, rows_per_core, rows_per_cluster, stage2_rows,
                     stage2_split);
  EXPECT_EQ(compute, F);
  EXPECT_EQ(r.args[38].u, 768u * 1024 - 32768);
  EXPECT_EQ(r.args[39].u, 4u * 1024 * 1024 - 32768);
  EXPECT_EQ(r.args[40].u, 1024u * 1024);
  EXPECT_EQ(intArg(r, 41), filter_tile);
  EXPECT_EQ(intArg(r, 42), rows_per_cluster);
  EXPECT_EQ(intArg(r, 43), rows_per_core);
  EXPECT_EQ(intArg(r, 44), stage2_split);
  EXPECT_EQ(intArg(r, 45), stage2_rows);
  EXPECT_EQ(intArg(r, 46), hp);
  // Arguments 48 to 50 are zero for this unquantised, ungated call.
  for (int i = 48; i < 51; ++i) EXPECT_EQ(intArg(r, i), 0) << i;
  EXPECT_EQ(intArg(r, 54), 0);  // not gated
}

// The default case under a 1- or 2-cluster limit takes the throughput kernel, UNION1 over 4 or
// UNION2 over 8.
TEST_F(FfLaunchTest, ClusterLimitsOfOneAndTwo) {
  for (int limit : {1, 2}) {
    emu::setClusterLimit(0, limit);
    FfCase c;
    c.random_data = false;
    FfArgs a(c, handle);
    emu::clearLaunchLog();
    ASSERT_EQ(a.run(handle), OVRA_STATUS_SUCCESS);
    const emu::LaunchRecord r = ovra_test::onlyLaunch();
    EXPECT_EQ(r.key, ovra_test::stubOf(&QDXTransformerFFNThroughputUnion2<half, half, half>));
    expectLaunch(r, r.kernel, limit == 1 ? VUSK_FUNC_TYPE_UNION1 : VUSK_FUNC_TYPE_UNION2, 4 * limit, 1);
  }
}

// A throughput answer without a tile runs in the latency mode with the
// descriptor's compute type.
TEST_F(FfLaunchTest, NoThroughputTileFallsBackToLatency) {
  // With throughput chosen but no tile fitting, the result is a single latency launch on both
  // clusters.
  emu::setClusterLimit(0, 2);
  emu::setDeviceAttribute(0, 770, 33000);  // LRAM too small for a row
  FfCase c;
  c.random_data = false;
  c.structure = 3;
  FfArgs a(c, handle);
  emu::clearLaunchLog();
  ASSERT_EQ(a.run(handle), OVRA_STATUS_SUCCESS);
  const emu::LaunchRecord r = ovra_test::onlyLaunch();
  EXPECT_EQ(r.key, ovra_test::stubOf(&QDXTransformerFeedForward<half, half, half>));
  expectLaunch(r, r.kernel, VUSK_FUNC_TYPE_UNION2, 8, 1);
}

// The deprecated setter reads filter positions from the tensor descriptors. With after_gemm the
// GEMM position is -5 + 2 - 4 = -7 and its scale ag1_scale 8; without it they are out1_pos -3 and
// scale 1.
TEST_F(FfLaunchTest, QuantisedRecordsFromTheFilterTensors) {
  for (bool after : {false, true}) {
    FfCase c;
    c.random_data = false;
    c.filter = I8;
    c.use_quant = true;
    c.compute = F;
    c.quant.deprecated = true;
    c.quant.input_pos = 2, c.quant.input_scale = 2.f;
    c.quant.filter_pos = -5, c.quant.filter_scale = 0.5f;
    c.quant.after_gemm = after;
    c.quant.ag1_pos = 4, c.quant.ag1_scale = 8.f;
    c.quant.out1_pos = -3, c.quant.out1_scale = 1.5f;
    c.quant.fc2_filter_pos = -6, c.quant.fc2_filter_scale = 0.25f;
    FfArgs a(c, handle);
    emu::clearLaunchLog();
    ASSERT_EQ(a.run(handle), OVRA_STATUS_SUCCESS) << logText();
    EXPECT_EQ(a.quant->fc1_filters_quant_param.position_, -5);
    EXPECT_EQ(a.quant->fc1_filters_quant_param.scale_, 0.5f);
    EXPECT_EQ(a.quant->fc2_filters_quant_param.position_, -6);
    const emu::LaunchRecord r = ovra_test::onlyLaunch();
    EXPECT_EQ(r.key, ovra_test::stubOf(&QDXTransformerFeedForwardQAT<half, signed char, float>));
    expectLaunch(r, r.kernel, VUSK_FUNC_TYPE_UNION4, 16, 2);
    ASSERT_EQ(r.args.size(), 23u);
    const fc1QATParam_t p1 = structArg<fc1QATParam_t>(r, 20);
    const fc2QATParam_t p2 = structArg<fc2QATParam_t>(r, 21);
    EXPECT_EQ(p1.filter_position, -5);
    EXPECT_EQ(p1.input_position, 2);
    EXPECT_EQ(p1.input_scale, 2.f);
    EXPECT_EQ(p1.use_after_gemm_quant, after);
    EXPECT_EQ(p1.gemm_position, after ? -7 : -3);
    EXPECT_EQ(p1.gemm_scale, after ? 8.f : 1.f);
    EXPECT_EQ(p2.input_position, -3);  // the fc1 output record
    EXPECT_EQ(p2.input_scale, 1.5f);
    EXPECT_EQ(p2.filter_position, -6);
    // The residual fields carry the input record's position 2 and scale 2.
    EXPECT_EQ(p2.residual_input_position, 2);
    EXPECT_EQ(p2.residual_input_scale, 2.f);
    EXPECT_EQ(intArg(r, 22), OVRA_TRANSFORMER_LAYERNORM);
  }
}

// after_gemm stays false, yet arguments 21 and 22 carry -7 and 8 from the after-GEMM values, while
// the flag at argument 49 is 0.
TEST_F(FfLaunchTest, QuantisedThroughputAlwaysUsesTheAfterGemmRecords) {
  emu::setClusterLimit(0, 2);
  FfCase c;
  c.random_data = false;
  c.filter = I8;
  c.use_quant = true;
  c.quant.deprecated = true;
  c.quant.input_pos = 2, c.quant.input_scale = 2.f;
  c.quant.filter_pos = -5, c.quant.filter_scale = 0.5f;
  c.quant.ag1_pos = 4, c.quant.ag1_scale = 8.f;
  FfArgs a(c, handle);
  emu::clearLaunchLog();
  ASSERT_EQ(a.run(handle), OVRA_STATUS_SUCCESS) << logText();
  const emu::LaunchRecord r = ovra_test::onlyLaunch();
  EXPECT_EQ(r.key, ovra_test::stubOf(&QDXTransformerFFNThroughputUnion2<half, signed char, half>));
  EXPECT_EQ(intArg(r, 11), 2);
  EXPECT_EQ(floatArg(r, 12), 2.0);
  EXPECT_EQ(intArg(r, 13), -5);
  EXPECT_EQ(floatArg(r, 14), 0.5);
  EXPECT_EQ(intArg(r, 21), -7);
  EXPECT_EQ(floatArg(r, 22), 8.0);
  EXPECT_EQ(intArg(r, 49), 0);  // use_fc1_after_gemm_quant false
}

TEST_F(FfLaunchTest, FuseGemmLayernormPlacementAndArguments) {
  const struct {
    int rows, hidden;
    bool fused;
  } cases[] = {{100, 4096, true}, {128, 2048, false}, {16, 8192, true}, {20, 8192, false}};
  for (const auto& k : cases) {
    SCOPED_TRACE(std::to_string(k.rows) + " rows, hidden " + std::to_string(k.hidden));
    FfCase c;
    c.random_data = false;
    c.batch = k.rows, c.seq = 1, c.two_d = true;
    c.hidden = k.hidden;
    c.filter_size = 512;
    c.coef = 0.5f;
    FfArgs a(c, handle);
    emu::clearLaunchLog();
    ASSERT_EQ(a.run(handle), OVRA_STATUS_SUCCESS) << logText();
    const std::vector<emu::LaunchRecord> log = emu::launchLog();
    ASSERT_EQ(log.size(), k.fused ? 2u : 3u);
    // The normalised rows sit after rows * 512 half values in the workspace, e.g. 100 rows gives
    // an offset of 102400 bytes.
    const char* area = static_cast<const char*>(a.workspace) + int64_t{k.rows} * 512 * 2;
    size_t i = 0;
    // When unfused, a separate layer-norm launch writes the normalised rows to the area and fc1
    // reads them from there.
    if (!k.fused) {
      EXPECT_NE(log[0].kernel.find("QDXaddBiasResidualLayerNormV2"), std::string::npos);
      expectLaunch(log[0], log[0].kernel, VUSK_FUNC_TYPE_UNION1, 4, 8);
      EXPECT_EQ(ptrArg(log[0], 0), area);
      i = 1;
    }
    const emu::LaunchRecord& fc1 = log[i];
    const emu::LaunchRecord& fc2 = log[i + 1];
    expectLaunch(fc1, fc1.kernel, VUSK_FUNC_TYPE_UNION1, 4, 8);
    // fc1 and fc2 entries sit at offsets 0 and 5 of their group of ten.
    EXPECT_EQ(fcProjIndex(fc1) % 10, 0);
    EXPECT_EQ(fcProjIndex(fc2) % 10, 5);
    EXPECT_EQ(ptrArg(fc1, 0), k.fused ? a.input : area);
    EXPECT_EQ(ptrArg(fc1, 8), k.fused ? area : nullptr);  // structure 5: the fused norm stores its rows
    EXPECT_EQ(ptrArg(fc1, 9), a.workspace);
    EXPECT_EQ(intArg(fc1, 22), k.fused);
    EXPECT_EQ(intArg(fc1, 23), 1);
    EXPECT_EQ(ptrArg(fc2, 0), a.workspace);
    EXPECT_EQ(ptrArg(fc2, 1), area);  // the normalised rows are the residual
    EXPECT_EQ(ptrArg(fc2, 9), a.output);
    EXPECT_EQ(intArg(fc2, 15), OVRA_ACTIVATION_LEAKYRELU);
    EXPECT_EQ(floatArg(fc2, 17), c.coef);  // carried; the second projection applies no activation
    const QuantParams q = structArg<QuantParams>(fc1, 27);
    EXPECT_EQ(q.bit_size, 8);
    // Without quantisation the first true-scale slot is zero.
    EXPECT_EQ(q.slot_true_scale[0], 0.f);
  }
}

TEST_F(FfLaunchTest, FuseGemmWeightOnlyTableAndRecords) {
  FfCase c;
  c.random_data = false;
  c.filter = I8;
  c.use_quant = true;
  c.quant.ptq = true;
  c.quant.filter_pos = 3, c.quant.filter_scale = 2.f;
  c.quant.gate_pos = -2, c.quant.gate_scale = 0.5f;
  c.quant.fc2_filter_pos = 0, c.quant.fc2_filter_scale = 1.f;
  c.gated = true;
  c.hidden = 2048, c.filter_size = 256;
  // HALF compute selects table offsets 1 and 6, FLOAT 3 and 8.
  for (ovraDataType_t compute : {H, F}) {
    c.compute = compute;
    FfArgs a(c, handle);
    emu::clearLaunchLog();
    ASSERT_EQ(a.run(handle), OVRA_STATUS_SUCCESS) << logText();
    const std::vector<emu::LaunchRecord> log = launchesOf("FcProj");
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(fcProjIndex(log[0]) % 10, compute == H ? 1 : 3);
    EXPECT_EQ(fcProjIndex(log[1]) % 10, compute == H ? 6 : 8);
    const QuantParams q1 = structArg<QuantParams>(log[0], 27);
    EXPECT_EQ(q1.slot_true_scale[0], 0.5f);  // the gate record: 2^-2 / 0.5
    EXPECT_EQ(q1.slot_true_scale[1], 4.f);   // fc1: 2^3 / 2
    EXPECT_EQ(q1.filter_layout, OVRA_QUANTIZE_PER_TENSOR);
    EXPECT_EQ(structArg<QuantParams>(log[1], 27).slot_true_scale[0], 1.f);
    EXPECT_EQ(ptrArg(log[0], 3), a.desc->gate_filters);
  }
}

// With 10 clusters the fc launches use 8 in y for 16 rows and all 10 for 130 rows; only the latter
// adds a separate layer norm.
TEST_F(FfLaunchTest, FuseGemmOnTenClustersUsesEightForTheTile) {
  sixteenClusters(10);
  for (int rows : {16, 130}) {  // the second runs the pre-norm separately
    FfCase c;
    c.random_data = false;
    c.batch = rows, c.seq = 1, c.two_d = true;
    c.hidden = 2048, c.filter_size = 10240;
    FfArgs a(c, handle);
    emu::clearLaunchLog();
    ASSERT_EQ(a.run(handle), OVRA_STATUS_SUCCESS) << logText();
    const std::vector<emu::LaunchRecord> fc = launchesOf("FcProj");
    ASSERT_EQ(fc.size(), 2u);
    EXPECT_EQ(fc[0].dim.y, rows == 16 ? 8u : 10u);
    EXPECT_EQ(fc[1].dim.y, rows == 16 ? 8u : 10u);
    EXPECT_EQ(launchesOf("LayerNormV2").size(), rows == 16 ? 0u : 1u);
  }
}

TEST_F(FfLaunchTest, FuseGemmPostNorm) {
  FfCase c;
  c.random_data = false;
  c.hidden = 2048, c.filter_size = 512, c.structure = 3;
  FfArgs a(c, handle);
  emu::clearLaunchLog();
  ASSERT_EQ(a.run(handle), OVRA_STATUS_SUCCESS) << logText();
  const std::vector<emu::LaunchRecord> log = emu::launchLog();
  ASSERT_EQ(log.size(), 3u);
  // The default case has 2 * 8 = 16 rows, so the area starts after 16 * 512 half values.
  const char* area = static_cast<const char*>(a.workspace) + 16 * 512 * 2;
  // Under post norm fc2 adds no residual and writes to the area; the layer norm then reads the
  // area and writes the output.
  EXPECT_EQ(ptrArg(log[1], 1), nullptr);  // no residual
  EXPECT_EQ(ptrArg(log[1], 9), area);
  EXPECT_NE(log[2].kernel.find("QDXaddBiasResidualLayerNormV2"), std::string::npos);
  EXPECT_EQ(ptrArg(log[2], 2), area);
  EXPECT_EQ(ptrArg(log[2], 0), a.output);
}

TEST_F(FfLaunchTest, GemmLargeRoadsByStructure) {
  const struct {
    int structure;
    size_t launches;
  } cases[] = {{0, 2}, {5, 3}, {4, 3}, {7, 3}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.structure);
    FfCase c;
    c.random_data = false;
    c.data = c.compute = F;
    c.hidden = 2048, c.filter_size = 256, c.structure = k.structure;
    if (k.structure == 0) c.ln_scale = c.ln_bias = false;
    c.prefer = OVRA_ACTIVATION_FAST;
    FfArgs a(c, handle);
    emu::clearLaunchLog();
    ASSERT_EQ(a.run(handle), OVRA_STATUS_SUCCESS) << logText();
    const std::vector<emu::LaunchRecord> log = emu::launchLog();
    ASSERT_EQ(log.size(), k.launches);
    const char* ws = static_cast<const char*>(a.workspace);
    // Normed structures put the fc1 result after 16 * 2048 floats (131072 bytes) of normalised
    // rows; structure 0 puts it at the workspace start.
    const char* mid = k.structure >= 2 ? ws + 16 * 2048 * 4 : ws;
    const std::vector<emu::LaunchRecord> lg = launchesOf("QDXFFNFuseGemmLg");
    ASSERT_EQ(lg.size(), 2u);
    EXPECT_EQ(ptrArg(lg[0], 6), mid);
    EXPECT_EQ(intArg(lg[0], 21), 2);  // FAST
    EXPECT_EQ(ptrArg(lg[1], 0), mid);
    // Structure 5 adds the normalised rows at the workspace start, 0 adds no residual, and the
    // others add the input.
    const void* residual = k.structure == 5 ? static_cast<const void*>(ws)
                           : k.structure == 0 ? nullptr
                                              : a.input;
    EXPECT_EQ(ptrArg(lg[1], 3), residual);
    EXPECT_EQ(intArg(lg[1], 11), residual != nullptr);
    // Structure 7 writes fc2 into the workspace; its last launch then writes the output.
    EXPECT_EQ(ptrArg(lg[1], 6), k.structure == 7 ? static_cast<const void*>(ws) : a.output);
    EXPECT_EQ(floatArg(lg[1], 19), 1.0);  // the second projection: slope 1
    if (k.structure == 5) {
      EXPECT_EQ(ptrArg(lg[0], 0), ws);
    }
    if (k.structure == 7) {
      EXPECT_EQ(ptrArg(log[2], 0), a.output);
    }
  }
}

TEST_F(FfLaunchTest, GemmLargeGatedWeightOnlyValues) {
  FfCase c;
  c.random_data = false;
  c.data = c.compute = F;
  c.filter = I8;
  c.use_quant = true;
  c.quant.ptq = true;
  c.quant.per_channel = true;
  c.quant.gate_pos = -3, c.quant.gate_scale = 0.75f;
  c.gated = true;
  c.hidden = 2048, c.filter_size = 128;
  FfArgs a(c, handle);
  emu::clearLaunchLog();
  ASSERT_EQ(a.run(handle), OVRA_STATUS_SUCCESS) << logText();
  const std::vector<emu::LaunchRecord> lg = launchesOf("QDXFFNFuseGemmLg");
  // Gated weight-only runs three GEMM-large launches: gate, fc1, fc2.
  ASSERT_EQ(lg.size(), 3u);
  EXPECT_EQ(ptrArg(lg[0], 1), a.desc->gate_filters);
  EXPECT_EQ(ptrArg(lg[0], 3), nullptr);
  // The per-channel arrays built for the gate (index 1) and fc2 (index 2) reach the kernel as they
  // are.
  EXPECT_EQ(ptrArg(lg[0], 4), a.t_ch_pos[1]->ptr);
  EXPECT_EQ(ptrArg(lg[0], 5), a.t_ch_scale[1]->ptr);
  EXPECT_EQ(intArg(lg[0], 15), -3);
  EXPECT_EQ(floatArg(lg[0], 16), 0.75);
  EXPECT_EQ(intArg(lg[0], 17), 1);  // per channel
  EXPECT_EQ(intArg(lg[0], 20), OVRA_ACTIVATION_LEAKYRELU);
  EXPECT_EQ(intArg(lg[1], 12), 1);  // fc1 multiplies by the gate product
  EXPECT_EQ(ptrArg(lg[1], 3), ptrArg(lg[1], 6));
  EXPECT_EQ(ptrArg(lg[2], 4), a.t_ch_pos[2]->ptr);
}

TEST_F(FfLaunchTest, GemmLargeWithoutQuantizeDescriptor) {
  FfCase c;
  c.random_data = false;
  c.data = c.compute = F;
  c.hidden = 2048, c.filter_size = 256;
  FfArgs a(c, handle);
  emu::clearLaunchLog();
  ASSERT_EQ(a.run(handle), OVRA_STATUS_SUCCESS);
  // Without a quantize descriptor each launch gets null per-channel arrays, position 0, scale 1
  // and preference 0.
  for (const emu::LaunchRecord& r : launchesOf("QDXFFNFuseGemmLg")) {
    EXPECT_EQ(ptrArg(r, 4), nullptr);
    EXPECT_EQ(ptrArg(r, 5), nullptr);
    EXPECT_EQ(intArg(r, 15), 0);
    EXPECT_EQ(floatArg(r, 16), 1.0);
    EXPECT_EQ(intArg(r, 21), 0);  // HIGH_PRECISION
  }
}

// Every road ends with a status: a refused configuration or launch is
// EXECUTION_FAILED, and the kernels after it are not launched.
TEST_F(FfLaunchTest, RefusedLaunchesAreReported) {
  struct Road {
    std::string what, text;
    std::function<void(FfCase&)> edit;
    size_t before;  // launches accepted before the refused one
  };
  const std::vector<Road> roads = {
      {"latency", "(QDXTransformerFeedForward<half, half, half>)", [](FfCase&) {}, 0},
      {"fuse-GEMM", "QDXTransformerFeedForwardFcProj<half, half, half, 0, true>",
       [](FfCase& c) { c.hidden = 2048, c.filter_size = 512, c.structure = 0; }, 0},
      {"GEMM-large", "QDXaddBiasResidualLayerNormV2",
       [](FfCase& c) { c.data = c.compute = F, c.hidden = 2048, c.filter_size = 256; }, 0},
  };
  // Each road is faulted once at configuration push and once at launch. At most the refused launch
  // itself may appear after the ones accepted before it.
  for (emu::FaultSite site : {emu::FaultSite::PushConfiguration, emu::FaultSite::Launch}) {
    for (const Road& road : roads) {
      SCOPED_TRACE(road.what);
      FfCase c;
      c.random_data = false;
      road.edit(c);
      FfArgs a(c, handle);
      emu::clearLaunchLog();
      // Discards earlier log text so the check below sees only this run's lines.
      takeLog();
      emu::injectFault(site, vuskErrorUnknown);
      EXPECT_EQ(a.run(handle), OVRA_STATUS_EXECUTION_FAILED);
      const std::string log = takeLog();
      EXPECT_NE(log.find("[Error]"), std::string::npos) << log;
      EXPECT_LE(emu::launchLog().size(), road.before + 1);
      // Faults are cleared so the next road runs without one.
      emu::clearFaults();
    }
  }
  // The exact line of the latency road.
  FfCase c;
  c.random_data = false;
  FfArgs a(c, handle);
  takeLog();
  emu::injectFault(emu::FaultSite::PushConfiguration, vuskErrorUnknown);
  EXPECT_EQ(a.run(handle), OVRA_STATUS_EXECUTION_FAILED);
  // The whole logged text of the faulted latency run must be exactly the failed-launch line.
  EXPECT_EQ(takeLog(), ovra_test::failedLaunchLine(emu::FaultSite::PushConfiguration,
                                                   "(QDXTransformerFeedForward<half, half, half>)"));
}

TEST_F(FfLaunchTest, LayernormLauncher) {
  vuskQueue_t queue = nullptr;
  ovraGetQueue(handle, &queue);
  DeviceTensor in(F, {4, 64}), out(F, {4, 64}), scale(F, {64}), bias(F, {64});
  vuskFunctionType_t type = VUSK_FUNC_TYPE_BLOCK;
  vuskDim3_t dim{1, 1, 1};
  // No instance for FLOAT data with HALF compute: no launch, the configuration still written.
  EXPECT_EQ(launchLayernormKernel(queue, in.ptr, scale.ptr, bias.ptr, out.ptr, 4, 64, 1e-5f, F, H,
                                  OVRA_TRANSFORMER_LAYERNORM, type, dim),
            OVRA_STATUS_NOT_SUPPORTED);
  EXPECT_EQ(type, VUSK_FUNC_TYPE_UNION1);
  EXPECT_EQ(dim.x, 4u);
  EXPECT_EQ(dim.y, 8u);
  EXPECT_TRUE(emu::launchLog().empty());
  // Scale norm never applies a bias; a NULL scale is not applied.
  EXPECT_EQ(launchLayernormKernel(queue, in.ptr, nullptr, bias.ptr, out.ptr, 4, 64, 1e-5f, F, F,
                                  OVRA_TRANSFORMER_SCALENORM, type, dim),
            OVRA_STATUS_SUCCESS);
  const emu::LaunchRecord r = ovra_test::onlyLaunch();
  expectLaunch(r, r.kernel, VUSK_FUNC_TYPE_UNION1, 4, 8);
  EXPECT_EQ(intArg(r, 11), 0);  // has_norm_scale
  EXPECT_EQ(intArg(r, 12), 0);  // has_norm_bias
  EXPECT_FLOAT_EQ(floatArg(r, 10), 1.0);
}

// ---- verbose lines ------------------------------------------------------------------------

CHILD_TEST(FfLaunchChild, LatencyCall) {
  // Runs only as the child started by ParameterLogAndLaunchLine, whose environment enables verbose
  // logging for the feed-forward module.
  emu::setDryMode(true);
  ovraHandle_t handle = nullptr;
  ASSERT_EQ(ovraCreate(&handle), OVRA_STATUS_SUCCESS);
  FfCase c;
  c.random_data = false;
  c.batch = 4, c.seq = 16, c.hidden = 1024, c.filter_size = 4096;
  FfArgs a(c, handle);
  ASSERT_EQ(a.run(handle), OVRA_STATUS_SUCCESS);
  ovraDestroy(handle);
}

TEST(FfLaunchVerbose, ParameterLogAndLaunchLine) {
  // The child's exit code and output come back to the parent, which checks the verbose lines.
  const ovra_test::ChildResult r =
      ovra_test::runInChild("FfLaunchChild.LatencyCall", {{"OVRA_CPP_VMODULE", "transformer_feed_forward=5"}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::vector<std::string> want = {
      "[Vlog]: [ovraTransformerFeedForward] allow_tf32: 0",
      "[Vlog]: [ovraTransformerFeedForward] case: 64_1024_4096 feedforward_mode 0 is_ptq: 0",
      "[Vlog]: [ovraTransformerFeedForward] input_dtype: 1",
      "[Vlog]: [ovraTransformerFeedForward] filter_dtype: 1",
      "[Vlog]: [ovraTransformerFeedForward] compute_dtype: 1",
      "[Vlog]: [ovraTransformerFeedForward] post_scale: 1",
      "[Vlog]: [ovraTransformerFeedForward] residual_scale: 1",
      "[Vlog]: [ovraTransformerFeedForward] layernorm_structure: 5",
      "[Vlog]: [ovraTransformerFeedForward] layernorm_eps: 1e-05",
      "[Vlog]: [ovraTransformerFeedForward] norm_type: 0",
      "[Vlog]: [ovraTransformerFeedForward] active_preference: 1",
      "[Vlog]: [ovraTransformerFeedForward] active_mode: 8",
      "[Vlog]: [ovraTransformerFeedForward] active_coef: 1",
      "[Vlog]: [ovraTransformerFeedForward] is_gated_active: 0",
      "[Vlog]: [ovraTransformerFeedForward]: (QDXTransformerFeedForward<half, half, half>)<<<32, 1, 1>>>",
  };
  std::vector<std::string> got;
  // Workspace-size query lines are dropped; the rest must match want exactly and in order.
  for (const std::string& l : ovra_test::logBodies(r.out))
    if (l.find("ovraGetTransformerFeedForwardWorkspaceSize_v2") == std::string::npos) got.push_back(l);
  EXPECT_EQ(got, want);
}

CHILD_TEST(FfLaunchChild, FuseGemmAndGemmLarge) {
  emu::setDryMode(true);
  ovraHandle_t handle = nullptr;
  ASSERT_EQ(ovraCreate(&handle), OVRA_STATUS_SUCCESS);
  FfCase c;
  c.random_data = false;
  c.hidden = 2048, c.filter_size = 512, c.structure = 0;
  FfArgs fuse(c, handle);
  ASSERT_EQ(fuse.run(handle), OVRA_STATUS_SUCCESS);
  // Reuses c, so the second call is gated with new shapes: 4 * 128 = 512 rows, which the
  // GEMM-large line reports as M.
  c.gated = true;  // a gated half block of hidden 1280 takes the GEMM-large mode
  c.batch = 4, c.seq = 128, c.hidden = 1280, c.filter_size = 5120;
  FfArgs large(c, handle);
  ASSERT_EQ(large.run(handle), OVRA_STATUS_SUCCESS);
  ovraDestroy(handle);
}

TEST(FfLaunchVerbose, GemmModeLines) {
  const ovra_test::ChildResult r = ovra_test::runInChild(
      "FfLaunchChild.FuseGemmAndGemmLarge", {{"OVRA_CPP_VMODULE", "transformer_feed_forward_kernel_launch=5"}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::vector<std::string> lines = ovra_test::logBodies(r.out);
  ASSERT_GE(lines.size(), 4u) << r.out;
  // The first three lines come from the fuse-GEMM call: tiles, then the FC1 and FC2 launches.
  EXPECT_EQ(lines[0].rfind("[Vlog]: [ovraTransformerFeedForward] fc1_tile: [", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find("] fc2_tile: ["), std::string::npos);
  EXPECT_EQ(lines[1].rfind("[Vlog]: [QDXTransformerFeedForward] Fusegemm FC1[", 0), 0u) << lines[1];
  EXPECT_NE(lines[1].find("]<<<4, 8, 1>>>"), std::string::npos);
  EXPECT_EQ(lines[2].rfind("[Vlog]: [QDXTransformerFeedForward] Fusegemm FC2[", 0), 0u) << lines[2];
  // The GEMM-large gate projection.
  bool found = false;
  for (const std::string& l : lines)
    found = found || l == "[Vlog]:  launch kernel: QDXFFNFuseGemmLg <<<8U1>>> M: 512, K: 1280, N: 5120";
  EXPECT_TRUE(found) << r.out;
}

}  // namespace
}  // namespace ff_test
