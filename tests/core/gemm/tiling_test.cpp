// The fused-GEMM tiling shared by attention projection and feed-forward: the
// throughput launch policy and tile search (GemmLgKernelPolicy, Tiler), the
// latency tile policy (GemmLtPolicy) and the quantisation record
// (QuantParams), on the worked examples of their definitions.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "emu_control.h"
#include "core/fuse_gemm_policy.h"
#include "support/child_process.h"
#include "support/device_tensor.h"
#include "support/log_lines.h"

namespace {

constexpr ovraDataType_t F = OVRA_DTYPE_FLOAT, H = OVRA_DTYPE_HALF, I8 = OVRA_DTYPE_INT8;
constexpr int kSram = 4194304, kLram = 524288, kPram = 1048576;

std::vector<int> fields(const TileInfo& t) {
  return {t.split_m, t.split_n, t.tile_m, t.tile_n, t.tile_k, t.max_cap_m, t.cluster_split, t.split_mode};
}

// A search on the QDX370 sizes (arch 372 unless given).
Tiler search(int m, int k, int n, int cluster_dim, int task_dim, ovraDataType_t in = H, ovraDataType_t filter = H,
             int arch = 372, bool fix = false, int fixed = 512, bool pack = false, int batch = 0, int lram = kLram) {
  return Tiler(m, k, n, true, pack, batch, in, filter, kSram, lram, kPram, cluster_dim, task_dim, arch, fix, fixed);
}

TEST(Tiler, WorkedExampleOneClusterTasks) {
  const Tiler t = search(256, 1024, 3072, 1, 8);
  EXPECT_EQ(fields(t.tileInfo()), (std::vector<int>{1, 8, 256, 384, 1024, 350, 0, SPLIT_MODE_2X2}));
  EXPECT_FLOAT_EQ(t.result().cir, 84.48f);
  EXPECT_EQ(t.result().loop_m, 1);
  EXPECT_EQ(t.result().loop_n, 1);
  EXPECT_EQ(t.result().loop_k, 1);
  EXPECT_TRUE(t.found());
}

TEST(Tiler, WorkedExampleTwoClusterTasks) {
  const Tiler t = search(256, 1024, 3072, 2, 4);
  EXPECT_EQ(fields(t.tileInfo()), (std::vector<int>{1, 4, 128, 768, 1024, 248, 1, SPLIT_MODE_2X2}));
  EXPECT_FLOAT_EQ(t.result().cir, 105.6f);
}

TEST(Tiler, TileKCandidates) {
  // k = 100: only the appended k_align is searched.
  EXPECT_EQ(search(256, 100, 3072, 1, 8).tileInfo().tile_k, 100);
  // A fixed tile_k above k leaves nothing: the all-zero record.
  const Tiler none = search(256, 300, 3072, 1, 8, H, H, 372, true, 512);
  EXPECT_FALSE(none.found());
  EXPECT_EQ(fields(none.tileInfo()), (std::vector<int>{0, 0, 0, 0, 0, 0, 0, SPLIT_MODE_2X2}));
  // Sizes below 1 search nothing (no division by a zero size).
  EXPECT_FALSE(search(0, 1024, 3072, 1, 8).found());
  EXPECT_FALSE(search(256, 0, 3072, 1, 8).found());
  EXPECT_FALSE(search(256, 1024, 0, 1, 8).found());
  EXPECT_FALSE(search(256, 1024, 3072, 1, 0).found());
  // On-chip memory too small for one block.
  EXPECT_FALSE(Tiler(256, 1024, 3072, true, false, 0, H, H, 1000, 1000, 1000, 1, 8, 372, false, 512).found());
}

TEST(Tiler, SplitModeFollowsInt8FiltersOnShortInputs) {
  EXPECT_EQ(search(512, 1024, 3072, 1, 8, H, I8).tileInfo().split_mode, SPLIT_MODE_1X4);
  EXPECT_EQ(search(513, 1024, 3072, 1, 8, H, I8).tileInfo().split_mode, SPLIT_MODE_2X2);
  EXPECT_EQ(search(512, 1024, 3072, 1, 8, H, H).tileInfo().split_mode, SPLIT_MODE_2X2);
  // 1 x 4 blocks: tile_n is a multiple of 256.
  EXPECT_EQ(search(512, 1024, 3072, 1, 8, H, I8).tileInfo().tile_n % 256, 0);
}

TEST(Tiler, PackedSequenceReserve) {
  // 17 sequences hold back 128 bytes of LRAM, 16 hold back 64: the same as a
  // smaller LRAM without the reserve. The LRAM is made the binding budget.
  const int lram = 120000;
  const auto tile = [&](bool pack, int batch, int l) {
    return fields(search(2048, 1024, 1024, 1, 8, H, H, 372, false, 512, pack, batch, l).tileInfo());
  };
  EXPECT_EQ(tile(true, 17, lram), tile(false, 0, lram - 128));
  EXPECT_EQ(tile(true, 16, lram), tile(false, 0, lram - 64));
  EXPECT_NE(tile(false, 0, lram - 128), tile(false, 0, lram - 64 * 200));
}

class GemmLgPolicy : public ovra_test::DeviceTest {
 protected:
  ovraStatus_t policy(int m, int k, int n, ovraDataType_t in = H, bool fix = false, int fixed = 512) {
    func_type = VUSK_FUNC_TYPE_BLOCK;
    k_dim = {0, 0, 0};
    tile = TileInfo{-1, -1, -1, -1, -1, -1, -1, -1};
    return GemmLgKernelPolicy::setGemmLgPolicy(handle, tile, func_type, k_dim, m, k, n, in, H, in, 0, 0, fix, fixed);
  }
  void expectLaunch(vuskFunctionType_t type, unsigned x, unsigned y) {
    EXPECT_EQ(func_type, type);
    EXPECT_EQ(k_dim.x, x);
    EXPECT_EQ(k_dim.y, y);
    EXPECT_EQ(k_dim.z, 1u);
  }
  TileInfo tile{};
  vuskFunctionType_t func_type = VUSK_FUNC_TYPE_BLOCK;
  vuskDim3_t k_dim{0, 0, 0};
};

TEST_F(GemmLgPolicy, BoardNameDecidesTheUnionOn372) {
  useModel("QDX370");
  ASSERT_TRUE(emu::setDeviceName(0, "QDX370-X8"));
  ASSERT_EQ(policy(256, 1024, 3072), OVRA_STATUS_SUCCESS);
  expectLaunch(VUSK_FUNC_TYPE_UNION1, 4, 8);
  EXPECT_EQ(fields(tile), (std::vector<int>{1, 8, 256, 384, 1024, 350, 0, SPLIT_MODE_2X2}));

  ASSERT_TRUE(emu::setDeviceName(0, "QDX370"));
  ASSERT_EQ(policy(256, 1024, 3072), OVRA_STATUS_SUCCESS);
  expectLaunch(VUSK_FUNC_TYPE_UNION2, 8, 4);
  EXPECT_EQ(fields(tile), (std::vector<int>{1, 4, 128, 768, 1024, 248, 1, SPLIT_MODE_2X2}));

  // k >= 8192 overrides the board.
  ASSERT_TRUE(emu::setDeviceName(0, "QDX365-D2"));
  ASSERT_EQ(policy(256, 8192, 3072), OVRA_STATUS_SUCCESS);
  expectLaunch(VUSK_FUNC_TYPE_UNION2, 8, 4);
  ASSERT_EQ(policy(256, 8191, 3072), OVRA_STATUS_SUCCESS);
  expectLaunch(VUSK_FUNC_TYPE_UNION1, 4, 8);

  ASSERT_TRUE(emu::setClusterLimit(0, 1));
  ASSERT_TRUE(emu::setDeviceName(0, "QDX370"));
  ASSERT_EQ(policy(256, 1024, 3072), OVRA_STATUS_SUCCESS);
  expectLaunch(VUSK_FUNC_TYPE_UNION1, 4, 1);
}

TEST_F(GemmLgPolicy, Arch592IsAlwaysUnion1) {
  ASSERT_EQ(policy(256, 8192, 3072), OVRA_STATUS_SUCCESS);
  expectLaunch(VUSK_FUNC_TYPE_UNION1, 4, 8);
  EXPECT_GT(tile.tile_m, 0);
  EXPECT_EQ(tile.split_m * tile.split_n, 8);
}

class GemmLgPolicyLog : public GemmLgPolicy {
 protected:
  void SetUp() override {
    GemmLgPolicy::SetUp();
    quill_extra::setClockForTesting(ovra_test::fixedClock);
  }
  void TearDown() override {
    quill_extra::setClockForTesting(nullptr);
    GemmLgPolicy::TearDown();
  }
};

TEST_F(GemmLgPolicyLog, RefusalsLeaveTheOutputs) {
  struct Row {
    const char* what;
    int cores, clusters;
    ovraStatus_t status;
    std::string line;
  };
  const Row rows[] = {
      {"8 cores per cluster", 8, 8, OVRA_STATUS_MISMATCH,
       "[ovraTransformerAttnProj]: only support one cluster with 4 cores."},
      {"0 cores per cluster", 0, 8, OVRA_STATUS_MISMATCH,
       "[ovraTransformerAttnProj]: only support one cluster with 4 cores."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ASSERT_TRUE(emu::setDeviceAttribute(0, 518, row.cores));
    quill_extra::ScopedLogCapture log;
    EXPECT_EQ(policy(256, 1024, 3072), row.status);
    EXPECT_EQ(log.text(), ovra_test::errorLine(row.line));
    EXPECT_EQ(func_type, VUSK_FUNC_TYPE_BLOCK);
    EXPECT_EQ(k_dim.x, 0u);
    EXPECT_EQ(tile.tile_m, -1);
  }
}

// A search that finds no tile is a status, never a zero tile to launch on.
TEST_F(GemmLgPolicyLog, NoTileIsNotSupported) {
  quill_extra::ScopedLogCapture log;
  EXPECT_EQ(policy(256, 300, 3072, H, true, 512), OVRA_STATUS_NOT_SUPPORTED);
  EXPECT_EQ(log.text(), ovra_test::errorLine("[GemmLgKernelPolicy]: no GEMM tile fits the device for m = 256, "
                                             "k = 300, n = 3072."));
  EXPECT_EQ(tile.tile_m, -1);
  EXPECT_EQ(k_dim.x, 0u);
}

// The search's verbose lines name the tile_k candidates it tries (level 7)
// and the task divisions (level 8).
CHILD_TEST(TilerChild, CandidatesAndDivisions) {
  const int m = std::stoi(std::getenv("TILER_M")), k = std::stoi(std::getenv("TILER_K"));
  const int n = std::stoi(std::getenv("TILER_N"));
  const ovraDataType_t in = std::string(std::getenv("TILER_IN")) == "float" ? F : H;
  Tiler(m, k, n, true, false, 0, in, in, kSram, kLram, kPram, 1, 8, 372, false, 512);
}

std::vector<std::string> childLines(const std::string& m, const std::string& k, const std::string& n,
                                    const std::string& in, const std::string& prefix) {
  const ovra_test::ChildResult r = ovra_test::runInChild(
      "TilerChild.CandidatesAndDivisions",
      {{"OVRA_CPP_VMODULE", "fuse_gemm_policy=8"}, {"TILER_M", m}, {"TILER_K", k}, {"TILER_N", n}, {"TILER_IN", in}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::vector<std::string> out;
  for (const std::string& body : ovra_test::logBodies(r.out))
    if (body.rfind("[Vlog]: " + prefix, 0) == 0) out.push_back(body.substr(8 + prefix.size()));
  return out;
}

TEST(TilerLog, TileKCandidatesInOrder) {
  const auto tile_ks = [](const std::string& k, const std::string& in) {
    std::vector<std::string> out;
    for (const std::string& l : childLines("256", k, "3072", in, "====>Search result of tile_k = "))
      out.push_back(l.substr(0, l.find(',')));
    return out;
  };
  // k = 2046: k_align is 2048, not appended; 1024 and 2046 take the candidates up to 2048.
  EXPECT_EQ(tile_ks("2046", "half"), (std::vector<std::string>{"512", "768", "1024", "1280", "1536", "1792", "2048"}));
  // Float input halves every candidate: 256, 384, 512 and the appended 300 fit k = 600.
  EXPECT_EQ(tile_ks("600", "float"), (std::vector<std::string>{"256", "384", "512", "300"}));
  EXPECT_EQ(tile_ks("100", "half"), (std::vector<std::string>{"100"}));
}

TEST(TilerLog, NarrowShapesPruneCostlierDivisions) {
  // m = 64, n = 4096 on 8 tasks: 1 x 8 costs 4608, every other division more.
  const std::vector<std::string> ends = childLines("64", "512", "4096", "half", "==>Search End for ");
  ASSERT_FALSE(ends.empty());
  for (const std::string& e : ends) EXPECT_EQ(e.substr(0, e.find(',')), "1x8");
  // A wide shape tries every division of the 8 tasks.
  std::vector<std::string> wide;
  for (const std::string& e : childLines("256", "512", "4096", "half", "==>Search End for "))
    wide.push_back(e.substr(0, e.find(',')));
  wide.resize(4);  // the appended k_align 512 repeats the same divisions
  EXPECT_EQ(wide, (std::vector<std::string>{"1x8", "2x4", "4x2", "8x1"}));
}

// ---- latency tile policy --------------------------------------------------------------------

struct LtResult {
  TileInfoLt tile;
  GemmFuseOp op;
};
LtResult lt(int m, int n, int k, int proj, int arch, GemmFuseOp op = {0, 0, 0}, int quant_bit = 8,
            ovraDataType_t filter = H, bool pre = false) {
  LtResult r{TileInfoLt{}, op};
  GemmLtPolicy::searchTileLt(m, n, k, proj, quant_bit, arch, kLram, kPram, kSram, 8, 4, 409.6, 1.5, pre, H, filter, H,
                             r.tile, r.op);
  return r;
}

TEST(GemmLtPolicy, WorkedExamples) {
  const TileInfoLt a = lt(32, 3072, 1024, 3, 592, {1, 0, 0}).tile;
  EXPECT_TRUE(a.loopn);
  EXPECT_TRUE(a.pingpong);
  EXPECT_TRUE(a.true_flag);
  EXPECT_EQ(a.n_per_cluster, 384);
  EXPECT_EQ(a.rows, 32);
  EXPECT_EQ(a.tile_k, 1024);
  EXPECT_EQ(a.tile_n, 384);

  const TileInfoLt b = lt(64, 8192, 4096, 1, 592).tile;
  EXPECT_FALSE(b.loopn);
  EXPECT_EQ(b.tile_k, 1664);
  EXPECT_EQ(b.tile_n, 512);

  const TileInfoLt c = lt(64, 8192, 4096, 1, 372).tile;
  EXPECT_FALSE(c.loopn);
  EXPECT_EQ(c.tile_k, 1024);
  EXPECT_EQ(c.tile_n, 832);
}

TEST(GemmLtPolicy, WholeKDecision) {
  // Arch 372: up to 6144 only for at most 16 rows, and only while two input
  // rows of every row fit beside the reserve.
  EXPECT_TRUE(lt(16, 4096, 5000, 1, 372).tile.loopn);
  EXPECT_FALSE(lt(17, 4096, 5000, 1, 372).tile.loopn);
  EXPECT_TRUE(lt(8, 4096, 6144, 1, 372).tile.loopn);
  EXPECT_FALSE(lt(16, 4096, 6144, 1, 372).tile.loopn);
  EXPECT_FALSE(lt(8, 4096, 6145, 1, 372).tile.loopn);
  EXPECT_TRUE(lt(16, 4096, 1024, 1, 592).tile.loopn);
  EXPECT_FALSE(lt(16, 4096, 1025, 1, 592).tile.loopn);
  // Double buffering from 17 rows on.
  EXPECT_FALSE(lt(16, 4096, 1024, 1, 592).tile.pingpong);
  EXPECT_TRUE(lt(17, 4096, 1024, 1, 592).tile.pingpong);
}

TEST(GemmLtPolicy, Arch372StartsFromItsTable) {
  // k = 5120 starts at 2560, whose input rows leave no LRAM: halved to 1280.
  const TileInfoLt a = lt(64, 8192, 5120, 1, 372).tile;
  EXPECT_EQ(a.tile_k, 1280);
  EXPECT_EQ(a.tile_n, 640);
  // k = 8192 starts at 4096.
  const TileInfoLt b = lt(16, 8192, 8192, 1, 372).tile;
  EXPECT_EQ(b.tile_k, 4096);
  EXPECT_EQ(b.tile_n, 224);
}

TEST(GemmLtPolicy, NoCandidateIsNotUsable) {
  // k <= 512: tilePolicyDefault has no candidate below k.
  TileInfoLt a{1024, 64, 77, 77, false, true, true, false};
  GemmFuseOp none{0, 0, 0};
  GemmLtPolicy::tilePolicyDefault(64, 8192, 512, 1, 1, 8, 4, 2, 2, 2, 2, kLram - 24576, kPram, kSram - 24576, none, a);
  EXPECT_FALSE(GemmLtPolicy::ltTileUsable(a));
  EXPECT_TRUE(GemmLtPolicy::ltTileUsable(lt(64, 8192, 4096, 1, 592).tile));
  // tilePolicy300 halving below one filter element stops instead of dividing by zero.
  TileInfoLt t{};
  GemmFuseOp op{0, 0, 0};
  GemmLtPolicy::searchTileLt(64, 8192, 5120, 1, 8, 372, 2000, kPram, kSram, 8, 4, 409.6, 1.5, false, H, H, H, t, op);
  EXPECT_FALSE(GemmLtPolicy::ltTileUsable(t));
  // No cluster: nothing to tile.
  GemmLtPolicy::searchTileLt(64, 8192, 4096, 1, 8, 592, kLram, kPram, kSram, 0, 4, 409.6, 1.5, false, H, H, H, t, op);
  EXPECT_FALSE(GemmLtPolicy::ltTileUsable(t));
}

TEST(GemmLtPolicy, FourBitFilters) {
  // Two values per byte; tile_k of at least 2048 rounds down to a multiple of 2048.
  const TileInfoLt a = lt(16, 8192, 8192, 1, 592, {0, 0, 0}, 4, I8).tile;
  EXPECT_FALSE(a.loopn);
  EXPECT_GE(a.tile_k, 2048);
  EXPECT_EQ(a.tile_k % 2048, 0);
  const TileInfoLt b = lt(16, 8192, 8192, 1, 592, {0, 0, 0}, 8, I8).tile;
  EXPECT_EQ(b.tile_k % 1024, 0);
}

class AdvanceLayernorm : public ovra_test::DeviceTest {};

TEST_F(AdvanceLayernorm, OnlyForPreLayernorm) {
  quill_extra::setClockForTesting(ovra_test::fixedClock);
  quill_extra::ScopedLogCapture log;
  // No device query without a pre-layernorm: the injected failure stays unused.
  emu::injectFault(emu::FaultSite::GetDevice, vuskErrorUnknown);
  EXPECT_FALSE(lt(64, 8192, 4096, 1, 592, {0, 0, 0}, 8, H, false).tile.advance_ln);
  EXPECT_EQ(log.text(), "");
  EXPECT_FALSE(lt(64, 8192, 4096, 1, 592, {0, 0, 0}, 8, H, true).tile.advance_ln);
  EXPECT_EQ(log.text(), ovra_test::errorLine("Can not find QDX device!"));
  quill_extra::setClockForTesting(nullptr);
}

TEST_F(AdvanceLayernorm, TimesAndLram) {
  // Many rows: the fused norm costs more than a separate pass.
  EXPECT_TRUE(lt(2048, 3072, 1024, 3, 592, {0, 0, 0}, 8, H, true).tile.advance_ln);
  // Few rows: fused.
  EXPECT_FALSE(lt(8, 3072, 1024, 3, 592, {0, 0, 0}, 8, H, true).tile.advance_ln);
  // Arch 372, at most 64 rows and the norm's buffers within LRAM: fused whatever the times.
  EXPECT_FALSE(lt(64, 3072, 4096, 3, 372, {0, 0, 0}, 8, H, true).tile.advance_ln);
}

// ---- quantisation record ---------------------------------------------------------------------

TEST(QuantParams, LayoutAndSlots) {
  EXPECT_EQ(offsetof(QuantParams, slot_position), 8u);
  EXPECT_EQ(offsetof(QuantParams, slot_true_scale), 44u);
  EXPECT_EQ(offsetof(QuantParams, slot_dev_position), 96u);
  EXPECT_EQ(offsetof(QuantParams, slot_dev_scale), 120u);
  EXPECT_EQ(offsetof(QuantParams, flag), 144u);
  EXPECT_EQ(offsetof(QuantParams, input_layout), 148u);
  EXPECT_EQ(offsetof(QuantParams, filter_layout), 152u);
  EXPECT_EQ(offsetof(QuantParams, bit_size), 156u);
  EXPECT_EQ(offsetof(TileInfoLt, loopn), 16u);

  QuantParams p = ovra_extra::fuse_gemm::freshQuantParams();
  EXPECT_EQ(p.bit_size, 8);
  EXPECT_EQ(p.filter_layout, 0);
  EXPECT_FALSE(p.flag);
  int position_array = 0;
  float scale_array = 0.f;
  ovraQuantizeStruct r{};
  r.layout_ = OVRA_QUANTIZE_PER_CHANNEL;
  r.position_ = 3;
  r.scale_ = 2.0f;
  r.dev_position_ = &position_array;
  r.dev_scale_ = &scale_array;
  r.quant_bit_size_ = 4;
  ovra_extra::fuse_gemm::setQuantParamsSlot(p, 1, r);
  EXPECT_EQ(p.slot_position[1], 0);
  EXPECT_FLOAT_EQ(p.slot_true_scale[1], 4.0f);
  EXPECT_EQ(p.slot_dev_position[1], &position_array);
  EXPECT_EQ(p.slot_dev_scale[1], &scale_array);
  EXPECT_EQ(p.filter_layout, OVRA_QUANTIZE_PER_CHANNEL);
  EXPECT_EQ(p.bit_size, 4);
  EXPECT_FLOAT_EQ(ovra_extra::fuse_gemm::trueScale(-7, 0.5f), 1.0f / 64);
}

}  // namespace
