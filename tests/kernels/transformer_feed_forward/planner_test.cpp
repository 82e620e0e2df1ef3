// The planning services: the fuse-GEMM tile planner, the mode selection, the
// throughput tile and the launch policy.
#include <gtest/gtest.h>

#include "kernels/transformer_feed_forward/ff_test_util.h"
#include "kernels/transformer_feed_forward/transformer_feed_forward.h"

namespace ff_test {
namespace {

// A record of the planner's worked example: arch 372, 768 KiB LRAM, 4 MiB
// SRAM, 1 MiB PRAM, 32 rows, hidden 1024, filter 4096, 8 clusters, 2-byte
// elements, residual.
FeedForwardTile example() {
  // Every field the planner reads is set here, so each test starts from the same state. Tests that
  // change fields call example() again to reset, because plan() and the prepare calls write into
  // the tile.
  FeedForwardTile t;
  t.total_seq = 32;
  t.hidden_size = 1024;
  t.filter_size = 4096;
  t.input_dsize = t.filter_dsize = t.compute_dsize = 2;
  t.act_dsize = 0;
  t.quant_bit_size = 8;
  t.cluster_number = 8;
  t.has_residual = true;
  // Each budget is the memory size less a 32 KiB reserve: LRAM 786432 - 32768 = 753664 bytes, SRAM
  // 4194304 - 32768 = 4161536 bytes (4064 KiB). PRAM is passed whole.
  t.lram_budget = 768 * 1024 - 32768;
  t.sram_budget = 4 * 1024 * 1024 - 32768;
  t.pram_size = 1024 * 1024;
  t.arch = 372;
  // The per-arch K limit is 4096 for arch 372 and 2048 for arch 592, the same values mode() uses.
  t.max_k = 4096;
  return t;
}

// The three planner outputs that expectPlan compares.
struct Plan {
  int tile_k, tile_n, method;
};
// For fc1, K is the hidden size and N the filter size; for fc2 the two are swapped. The tile is
// changed in place, so a later call on the same tile starts from the fields this one left.
Plan plan(FeedForwardTile& t, int k, int n, bool fc1) {
  if (fc1) {
    t.hidden_size = k;
    t.filter_size = n;
    t.prepareFc1();
  } else {
    t.filter_size = k;
    t.hidden_size = n;
    t.prepareFc2();
  }
  t.generatorTileNK();
  // Every plan made in this file is expected to finish with try_count back at zero.
  EXPECT_EQ(t.try_count, 0);
  return {t.tile_k, t.tile_n, t.fc_method};
}

void expectPlan(const Plan& p, int tile_k, int tile_n, int method) {
  EXPECT_EQ(p.tile_k, tile_k);
  EXPECT_EQ(p.tile_n, tile_n);
  EXPECT_EQ(p.method, method);
}

TEST(FfTilePlanner, WorkedExample) {
  FeedForwardTile t = example();
  t.prepareFc1();
  // n_per_cluster is the filter size spread over the clusters: 4096 / 8 = 512. out_bytes is 32
  // rows x 512 columns x 2 bytes = 32768. in_bytes is 32 rows x 1024 hidden x 2 bytes = 65536.
  EXPECT_EQ(t.n_per_cluster, 512);
  EXPECT_EQ(t.out_bytes, 32768);
  EXPECT_EQ(t.in_bytes, 65536);
  t.generatorTileNK();
  // The numbers match the SRAM budget less both buffers: 4064 KiB - 64 KiB - 32 KiB = 3968 KiB.
  EXPECT_EQ(t.sram_rest, 3968 * 1024);
  // fc1 keeps the whole K of 1024 and half of the 512 columns per cluster, under method 1.
  expectPlan({t.tile_k, t.tile_n, t.fc_method}, 1024, 256, 1);
  // prepareFc2 reuses this tile, which already holds fc1's plan. hidden and filter are not swapped
  // here, so fc2 sees K 4096 and N 1024.
  t.prepareFc2();
  // 1024 / 8 clusters = 128 columns per cluster.
  EXPECT_EQ(t.n_per_cluster, 128);
  t.generatorTileNK();
  // The same budget less 256 KiB of input (32 x 4096 x 2) and 8 KiB of output (32 x 128 x 2) gives
  // 4064 - 264 = 3800 KiB.
  EXPECT_EQ(t.sram_rest, 3800 * 1024);
  expectPlan({t.tile_k, t.tile_n, t.fc_method}, 4096, 128, 0);
  EXPECT_TRUE(t.ramCheck());
}

// One-byte filters with K 5120. Arch 592 is capped by its max_k of 2048. Arch 372 takes half of K,
// 2560. Both use method 2.
TEST(FfTilePlanner, OneByteFiltersStepThroughK) {
  for (int arch : {592, 372}) {
    FeedForwardTile t = example();
    t.arch = arch;
    t.max_k = arch == 592 ? 2048 : 4096;
    t.filter_dsize = 1;
    // gemm_n 10240 skips the preset of arch 372.
    expectPlan(plan(t, 5120, 10240, true), arch == 592 ? 2048 : 2560, 256, 2);
  }
}

// The same shape on 8 clusters gets the preset 2048/320 under method 2. On 6 clusters it keeps the
// whole K of 2560 under method 0.
TEST(FfTilePlanner, Arch372Presets) {
  FeedForwardTile t = example();
  t.filter_dsize = 1;
  expectPlan(plan(t, 2560, 4096, true), 2048, 320, 2);
  // plan() left hidden and filter sizes on t, so the tile is rebuilt before changing clusters.
  t = example();
  t.filter_dsize = 1;
  t.cluster_number = 6;
  expectPlan(plan(t, 2560, 4096, true), 2560, 256, 0);
  // Four-bit filters of K 8192 on four clusters.
  t = example();
  t.filter_dsize = 1;
  t.quant_bit_size = 4;
  t.cluster_number = 4;
  t.total_seq = 16;
  expectPlan(plan(t, 8192, 4096, true), 2048, 512, 2);
  // t is reused here. Only total_seq changes, from 16 to 15, and that alone moves the plan from
  // 2048/512 to 4096/192.
  t.total_seq = 15;
  expectPlan(plan(t, 8192, 4096, true), 4096, 192, 2);
}

TEST(FfTilePlanner, Arch592HalfFilters) {
  // K 8192 with a PRAM bound between 768 and 1024: tile_k 768, kept by the
  // divisor refinement.
  FeedForwardTile t = example();
  t.arch = 592;
  t.max_k = 2048;
  t.total_seq = 16;
  // An 8 MiB SRAM budget with no reserve subtracted, larger than the default of the example.
  t.sram_budget = 8 * 1024 * 1024;
  expectPlan(plan(t, 8192, 10240, true), 768, 1280, 2);
  // n_per_cluster 256 with K 1536: the small-N case takes tile_k 1024; with
  // 512 columns per cluster K 1536 is halved to 768 instead.
  t = example();
  t.arch = 592;
  t.max_k = 2048;
  EXPECT_EQ(plan(t, 1536, 2048, true).tile_k, 1024);
  // Each of the two shapes starts from a fresh example, so the only difference between them is the
  // filter size: 2048 / 8 = 256 columns per cluster against 4096 / 8 = 512.
  t = example();
  t.arch = 592;
  t.max_k = 2048;
  EXPECT_EQ(plan(t, 1536, 4096, true).tile_k, 768);
}

TEST(FfTilePlanner, UnfitPlansHalveTileKAndStepThroughK) {
  FeedForwardTile t = example();
  // With a one-byte LRAM budget no tile fits, so the planner keeps halving tile_k. Starting from K
  // 1024, ten halvings reach 1, and the plan ends in method 2.
  t.lram_budget = 1;  // nothing fits
  const Plan p = plan(t, 1024, 4096, true);
  EXPECT_EQ(p.method, 2);
  EXPECT_EQ(p.tile_k, 1);  // halved until it reached 1
  EXPECT_EQ(t.try_count, 0);
}

TEST(FfTilePlanner, GatedInt8Fc1RaisesMinMForTheSecondPlan) {
  FeedForwardTile t = example();
  t.filter_dsize = 1;
  t.gated = true;
  t.total_seq = 20;
  t.prepareFc1();
  t.generatorTileNK();
  // Twenty rows yield a min_m of 24 after the gated one-byte fc1 plan.
  EXPECT_EQ(t.min_m, 24);
  // fc2 is planned on the same tile. min_m must still read 24 afterwards, so the second plan keeps
  // the raised value instead of starting again from total_seq.
  t.prepareFc2();
  t.generatorTileNK();
  EXPECT_NE(t.fc_method, 1);
  EXPECT_EQ(t.min_m, 24);
}

TEST(FfTilePlanner, ZeroClustersOrElementSizesDoNotFail) {
  FeedForwardTile t = example();
  // Zero clusters, a zero input element size and zero PRAM must not crash either projection.
  // Whatever plan results, fc_method stays within 0 to 2.
  t.cluster_number = 0;
  t.input_dsize = 0;
  t.pram_size = 0;
  t.prepareFc1();
  t.generatorTileNK();
  t.prepareFc2();
  t.generatorTileNK();
  EXPECT_GE(t.fc_method, 0);
  EXPECT_LE(t.fc_method, 2);
}

// ---- mode selection ------------------------------------------------------------------

class FfModeTest : public DryFfTest {
 protected:
  // The tile mirrors example() with the caller's rows, sizes, element sizes and arch, and is
  // passed only when with_tile is set. The flag 4 * h == f tells the selection whether the filter
  // size is exactly four times the hidden size. For example, 1024/4096 passes true and 2048/2048
  // passes false.
  int mode(int m, int nc, int h, int f, ovraDataType_t in, ovraDataType_t w, bool gated, bool tf32, bool with_tile,
           bool ptq = false, ovraDataType_t compute = H) {
    FeedForwardTile t;
    const int arch = arch_;
    t.total_seq = m;
    t.hidden_size = h;
    t.filter_size = f;
    t.input_dsize = ovra_test::sizeOf(in);
    t.filter_dsize = ovra_test::sizeOf(w);
    t.compute_dsize = ovra_test::sizeOf(compute);
    t.quant_bit_size = 8;
    t.cluster_number = nc;
    t.gated = gated;
    t.has_residual = true;
    t.lram_budget = 768 * 1024 - 32768;
    t.sram_budget = 4 * 1024 * 1024 - 32768;
    t.pram_size = 1024 * 1024;
    t.arch = arch;
    t.max_k = arch == 592 ? 2048 : 4096;
    return transformerModeSelect_v2(handle, nullptr, nullptr, m, nc, h, f, 8, arch, in, w, compute, 4 * h == f,
                                    gated, tf32, ptq, false, with_tile ? &t : nullptr);
  }
  // Switches the emulated device model and the arch passed to both the tile and the selection.
  // Until a test calls it, arch 592 is used.
  void model(const char* name, int arch) {
    useModel(name);
    arch_ = arch;
  }
  int arch_ = 592;
};

TEST_F(FfModeTest, WithoutTileLargeHiddenAnswersGemmLarge) {
  EXPECT_EQ(mode(512, 8, 2048, 8192, F, F, false, true, false), 5);
  EXPECT_EQ(mode(512, 8, 2048, 8192, F, F, false, true, true), 1);  // with a tile the TF32 step answers
  // With a tile, half-precision-free FLOAT inputs of hidden 1024 answer 0 up to 127 rows and 1
  // from 128 rows on.
  EXPECT_EQ(mode(127, 8, 1024, 4096, F, F, false, true, true), 0);
  EXPECT_EQ(mode(128, 8, 1024, 4096, F, F, false, true, true), 1);
}

TEST_F(FfModeTest, SquareHalfAndFuseGemm) {
  // Square half shapes (2048/2048) answer 0 up to 32 rows and 4 from 33 on.
  EXPECT_EQ(mode(32, 8, 2048, 2048, H, H, false, false, true), 0);
  EXPECT_EQ(mode(33, 8, 2048, 2048, H, H, false, false, true), 4);
  // FLOAT input never fuses.
  EXPECT_EQ(mode(33, 8, 2048, 2048, F, F, false, false, true), 5);
}

TEST_F(FfModeTest, GatedHalfInputs) {
  // Gated half inputs answer 0 up to 200 rows and 1 from 201 on.
  EXPECT_EQ(mode(200, 8, 1024, 4096, H, H, true, false, true), 0);
  EXPECT_EQ(mode(201, 8, 1024, 4096, H, H, true, false, true), 1);
  EXPECT_EQ(mode(1000, 4, 1536, 4096, H, H, true, false, true), 5);  // no mid preference on 592
  model("QDX370", 372);
  // On arch 372 the same 1000-row gated shape answers 1 on 8 clusters but 5 on 6.
  EXPECT_EQ(mode(1000, 8, 1536, 4096, H, H, true, false, true), 1);
  EXPECT_EQ(mode(1000, 6, 1536, 4096, H, H, true, false, true), 5);
}

TEST_F(FfModeTest, RooflineThresholds) {
  // PRAM large against hidden: 139 (3 groups of four for 10 clusters, 2 for 8).
  EXPECT_EQ(mode(416, 10, 256, 512, H, H, false, false, false), 0);
  EXPECT_EQ(mode(417, 10, 256, 512, H, H, false, false, false), 1);
  EXPECT_EQ(mode(277, 8, 256, 512, H, H, false, false, false), 0);
  EXPECT_EQ(mode(278, 8, 256, 512, H, H, false, false, false), 1);
  // Fewer than four clusters: every row count is throughput.
  EXPECT_EQ(mode(1, 2, 256, 512, H, H, false, false, false), 1);
  // PRAM small against hidden: 363 * clusters / 4.
  emu::setDeviceAttribute(0, 771, 65536);
  // 363 x 8 / 4 = 726, so 725 rows stay 0 and 726 answer 1. With twelve clusters, 363 x 12 / 4 =
  // 1089.
  EXPECT_EQ(mode(725, 8, 512, 1024, H, H, false, false, false), 0);
  EXPECT_EQ(mode(726, 8, 512, 1024, H, H, false, false, false), 1);
  EXPECT_EQ(mode(1088, 12, 512, 1024, H, H, false, false, false), 0);
  EXPECT_EQ(mode(1089, 12, 512, 1024, H, H, false, false, false), 1);
}

TEST_F(FfModeTest, Int8Filters) {
  // Quantised input: the roofline branch whatever the hidden size, tile or not.
  EXPECT_EQ(mode(8, 8, 4096, 4096, H, I8, false, false, false), 0);
  // Two clusters are fewer than four, so even eight rows answer 1.
  EXPECT_EQ(mode(8, 2, 4096, 4096, H, I8, false, false, true), 1);
  // Weight-only: like 16-bit filters.
  EXPECT_EQ(mode(8, 8, 4096, 4096, H, I8, false, false, false, true), 5);
  // The weight-only shape with a tile may answer either 4 or 5, so the test accepts both.
  const int with_tile = mode(64, 8, 4096, 4096, H, I8, false, false, true, true);
  EXPECT_TRUE(with_tile == 4 || with_tile == 5) << with_tile;
}

// ---- throughput tile --------------------------------------------------------------------

struct TileOut {
  // Outputs of throughputModeInit. The compute type is passed by reference and may be promoted.
  ovraDataType_t compute;
  int hp, filter_tile, rows_per_core, rows_per_cluster, stage2_rows;
  bool stage2_split;
};

TileOut throughput(ovraActivationPreference_t prefer, int structure, ovraDataType_t in, ovraDataType_t compute,
                   int batch, int seq, int h, int f, unsigned lram = 768 * 1024 - 32768,
                   unsigned sram = 4 * 1024 * 1024 - 32768, unsigned pram = 1024 * 1024, int clusters = 8) {
  // The outputs start at sentinels: -1, -7, and true for the split flag. This shows which of them
  // the call writes; the -7 values are expected to survive when no tile is found.
  TileOut o{compute, -1, -1, -1, -7, -7, true};
  // The padded hidden and filter sizes are the real ones rounded up to a multiple of 64, for
  // example 1000 becomes 1024 and 256 stays 256. The same element type is passed as both input and
  // filter type.
  throughputModeInit(prefer, static_cast<ovraTransformerLayernormResidualStructure_t>(structure), in, in, o.compute,
                     false, false, OVRA_ACTIVATION_RELU, lram, sram, pram, clusters, 4, batch, seq, h,
                     (h + 63) / 64 * 64, f, (f + 63) / 64 * 64, o.hp, o.filter_tile, o.rows_per_core,
                     o.rows_per_cluster, o.stage2_rows, o.stage2_split);
  return o;
}

TEST(FfThroughputTile, PreferenceCodeAndPromotion) {
  EXPECT_EQ(throughput(OVRA_ACTIVATION_FAST, 5, H, H, 1, 64, 256, 1024).hp, 2);
  // A 10-byte LRAM leaves no tile. hp is still written, here 0 for the high-precision preference.
  const TileOut none = throughput(OVRA_ACTIVATION_HIGH_PRECISION, 5, H, H, 1, 64, 256, 1024, 10);
  EXPECT_EQ(none.hp, 0);  // written even without a tile
  EXPECT_LE(none.rows_per_core, 0);
  EXPECT_EQ(none.rows_per_cluster, -7);  // the caller's presets stay
  EXPECT_EQ(none.compute, H);
  // Structure 3 raises half compute to float. Structure 5 keeps half, and float stays float.
  const TileOut post = throughput(OVRA_ACTIVATION_FAST, 3, H, H, 1, 64, 256, 1024);
  ASSERT_GT(post.rows_per_core, 0);
  EXPECT_EQ(post.compute, F);
  EXPECT_EQ(throughput(OVRA_ACTIVATION_FAST, 5, F, F, 1, 64, 256, 1024).compute, F);
  EXPECT_EQ(throughput(OVRA_ACTIVATION_FAST, 5, H, H, 1, 64, 256, 1024).compute, H);
}

TEST(FfThroughputTile, FilterTileAndRows) {
  // 64 MiB of PRAM.
  const TileOut t = throughput(OVRA_ACTIVATION_FAST, 0, H, H, 1, 8, 256, 1024, 768 * 1024, 4 * 1024 * 1024,
                               64 * 1024 * 1024);
  EXPECT_EQ(t.filter_tile, 256);  // 512 / 2 bytes
  ASSERT_GT(t.rows_per_core, 0);
  // Each cluster holds four times the rows of one core.
  EXPECT_EQ(t.rows_per_cluster, t.rows_per_core * 4);
  // Rows that already fit skip the roofline balance; more rows spread evenly.
  const TileOut many = throughput(OVRA_ACTIVATION_FAST, 0, H, H, 1, 8 * 4 * 520, 256, 1024);
  ASSERT_GT(many.rows_per_core, 0);
  EXPECT_EQ(many.rows_per_cluster % 4, 0);
  // stage2_split is set exactly when a core's rows exceed stage2_rows.
  EXPECT_EQ(many.stage2_split, many.rows_per_core > many.stage2_rows);
}

TEST(FfThroughputTile, DegenerateInputsGiveNoTile) {
  // A zero hidden size, a 16-byte LRAM, zero SRAM and zero clusters all leave rows_per_core at or
  // below zero.
  EXPECT_EQ(throughput(OVRA_ACTIVATION_FAST, 0, H, H, 1, 8, 0, 1024).rows_per_core, 0);
  EXPECT_LE(throughput(OVRA_ACTIVATION_FAST, 0, H, H, 1, 8, 256, 1024, 16).rows_per_core, 0);  // LRAM too small
  EXPECT_EQ(throughput(OVRA_ACTIVATION_FAST, 0, H, H, 1, 8, 256, 1024, 768 * 1024, 0).rows_per_core, 0);
  EXPECT_EQ(throughput(OVRA_ACTIVATION_FAST, 0, H, H, 1, 8, 256, 1024, 768 * 1024, 4 << 20, 1 << 20, 0)
                .rows_per_core,
            0);
}

// ---- launch policy ------------------------------------------------------------------------

struct PolicyRow {
  // Inputs to policyFunc, followed by the expected grid x, grid y and function type.
  int m, clusters, cores, hidden, mode;
  ovraDataType_t data, filter;
  bool ptq;
  unsigned x, y;
  vuskFunctionType_t type;
};

TEST(FfPolicy, LaunchConfigurations) {
  const auto U1 = VUSK_FUNC_TYPE_UNION1, U2 = VUSK_FUNC_TYPE_UNION2, U4 = VUSK_FUNC_TYPE_UNION4,
             U8 = VUSK_FUNC_TYPE_UNION8;
  // In every row x is 4 cores times the union width: U1 gives 4, U2 gives 8, U4 gives 16, U8 gives
  // 32. y times the union width never exceeds the clusters. For example, 16 clusters at U4 give y
  // 3, which uses 12 of them.
  const PolicyRow rows[] = {
      {64, 1, 4, 1024, 0, H, H, false, 4, 1, U1},     {64, 2, 4, 1024, 1, H, H, false, 8, 1, U2},
      {64, 16, 4, 1024, 1, H, H, false, 8, 8, U2},    {64, 6, 4, 1024, 1, H, H, false, 8, 3, U2},
      {64, 8, 4, 1024, 0, H, H, false, 32, 1, U8},    {65, 8, 4, 1024, 0, H, H, false, 16, 2, U4},
      {64, 8, 4, 768, 0, H, H, false, 16, 2, U4},     {4, 8, 4, 768, 0, H, H, false, 16, 1, U4},
      {257, 10, 4, 1024, 0, H, H, false, 8, 5, U2},   {257, 8, 4, 1024, 0, H, H, false, 16, 2, U4},
      {257, 16, 4, 1024, 0, F, F, false, 16, 3, U4},  {4, 8, 4, 1024, 0, H, I8, false, 32, 1, U8},
      {256, 8, 4, 1024, 0, H, I8, false, 16, 2, U4},  {256, 8, 4, 1024, 0, F, I8, false, 8, 4, U2},
      {300, 8, 4, 1024, 0, H, I8, false, 8, 4, U2},   {64, 6, 4, 4096, 5, H, I8, true, 16, 1, U4},
      {64, 12, 4, 4096, 4, H, I8, true, 32, 1, U8},
  };
  for (const PolicyRow& r : rows) {
    // dim and type start at values that the call must overwrite. z must come back as 1.
    vuskDim3_t dim{0, 0, 0};
    vuskFunctionType_t type = VUSK_FUNC_TYPE_BLOCK;
    ASSERT_EQ(ovra_extra::feed_forward::policyFunc(nullptr, r.m, r.clusters, r.cores, r.hidden, r.mode, r.data,
                                                   r.filter, &dim, &type, r.ptq),
              OVRA_STATUS_SUCCESS)
        << r.m << " " << r.clusters;
    EXPECT_EQ(dim.x, r.x) << r.m << " " << r.clusters;
    EXPECT_EQ(dim.y, r.y) << r.m << " " << r.clusters;
    EXPECT_EQ(dim.z, 1u);
    EXPECT_EQ(type, r.type) << r.m << " " << r.clusters;
  }
}

}  // namespace
}  // namespace ff_test
