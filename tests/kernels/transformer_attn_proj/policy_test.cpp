// The main-kernel search of attention projection on the worked examples of
// its definition and its edge cases, and the type columns.
#include <gtest/gtest.h>

#include "kernels/transformer_attn_proj/transformer_attn_proj.h"

namespace {

using namespace ovra_extra::attn_proj;  // NOLINT

// The worked example: HALF everywhere, K = H = 1024, three projections with
// bias, 4096 rows, arch 592 with 8 clusters and the QDX590 memories.
MainKernelProblem example() {
  MainKernelProblem p;
  p.input_size = p.hidden_size = p.head_num = 1024;
  p.head_size = 1;
  p.rows = 4096;
  p.filter_count = 3;
  p.in_sz = p.w_sz = p.c_sz = p.out_sz = p.ew_sz = 2;
  p.has_bias = true;
  p.arch = 592;
  p.cluster_limit = 8;
  p.pram = 1048576;
  p.lram = 786432;
  p.sram = 4194304;
  return p;
}

void expectChoice(const AttnProjMainChoice& c, int family, unsigned x, unsigned y, int tile_m, int tile_n,
                  bool throughput) {
  EXPECT_EQ(c.family, family);
  EXPECT_EQ(static_cast<unsigned>(c.task_type), x);
  EXPECT_EQ(c.dim.x, x);
  EXPECT_EQ(c.dim.y, y);
  EXPECT_EQ(c.dim.z, 1u);
  EXPECT_EQ(c.tile_m, tile_m);
  EXPECT_EQ(c.tile_n, tile_n);
  EXPECT_EQ(c.throughput, throughput);
}

TEST(AttnProjMainSearch, WorkedExamples) {
  // Every candidate passes only the Main test; UNION2 (the last of the short list) is cheapest.
  expectChoice(chooseAttnProjMainKernel(example()), kFamilyMain, 8, 4, 972, 256, true);

  MainKernelProblem few_rows = example();
  few_rows.rows = 16;
  expectChoice(chooseAttnProjMainKernel(few_rows), kFamilyFastLt, 32, 1, 0, 0, false);

  MainKernelProblem one = example();
  one.cluster_limit = 2;
  one.filter_count = 1;
  expectChoice(chooseAttnProjMainKernel(one), kFamilyFast, 8, 1, 488, 512, false);

  MainKernelProblem staged = example();
  staged.pre_layernorm = true;
  expectChoice(chooseAttnProjMainKernel(staged), kFamilyMain, 8, 4, 964, 256, true);
}

TEST(AttnProjMainSearch, CandidateLists) {
  // One cluster: only UNION1 has a task.
  MainKernelProblem p = example();
  p.cluster_limit = 1;
  p.input_size = 512;
  p.rows = 64;
  AttnProjMainChoice c = chooseAttnProjMainKernel(p);
  EXPECT_EQ(c.task_type, VUSK_FUNC_TYPE_UNION1);
  EXPECT_EQ(c.dim.y, 1u);
  EXPECT_TRUE(c.throughput);

  // Four clusters, K = 1024: the list ends at UNION2 (rows over all clusters),
  // and UNION8 has no task.
  p = example();
  p.cluster_limit = 4;
  c = chooseAttnProjMainKernel(p);
  EXPECT_NE(c.task_type, VUSK_FUNC_TYPE_UNION8);
  EXPECT_NE(c.task_type, VUSK_FUNC_TYPE_UNION1);
  if (c.task_type == VUSK_FUNC_TYPE_UNION2) {
    EXPECT_EQ(c.dim.y, 2u);
    EXPECT_TRUE(c.throughput);
  } else {
    EXPECT_EQ(c.dim.x, 16u);
    EXPECT_EQ(c.dim.y, 1u);
    EXPECT_FALSE(c.throughput);
  }
}

TEST(AttnProjMainSearch, FallsBackToTheFusedGemmPath) {
  // input_size above 2048, or INT8 weights with hidden_size above 2048.
  MainKernelProblem wide = example();
  wide.input_size = 2560;
  EXPECT_EQ(chooseAttnProjMainKernel(wide).family, kFamilyFusedGemm);
  MainKernelProblem int8 = example();
  int8.w_int8 = true;
  int8.w_sz = 1;
  int8.hidden_size = int8.head_num = 2049;
  EXPECT_EQ(chooseAttnProjMainKernel(int8).family, kFamilyFusedGemm);
  // On-chip memory holding no row of a tile: no candidate fits (never a zero tile).
  MainKernelProblem tiny = example();
  tiny.lram = 33000;
  EXPECT_EQ(chooseAttnProjMainKernel(tiny).family, kFamilyFusedGemm);
  MainKernelProblem none = example();
  none.pram = 0;
  EXPECT_EQ(chooseAttnProjMainKernel(none).family, kFamilyFusedGemm);
  // No cluster, no size: nothing to choose.
  MainKernelProblem no_cluster = example();
  no_cluster.cluster_limit = 0;
  EXPECT_EQ(chooseAttnProjMainKernel(no_cluster).family, kFamilyFusedGemm);
}

TEST(AttnProjMainSearch, ARejectedLargerUnionAfterTheCheapest) {
  // Pre-layernorm with M x K of 12 x 2^20: the last candidate (UNION1) keeps
  // no normalised rows on chip, the larger unions do. An LRAM with room for
  // one row of the first but none of the others: UNION1 is accepted as the
  // cheapest, UNION2 is then rejected and nothing cheaper follows.
  MainKernelProblem p = example();
  p.input_size = 2048;
  p.hidden_size = p.head_num = 64;
  p.rows = 6144;
  p.filter_count = 1;
  p.has_bias = false;
  p.pre_layernorm = true;
  p.lram = 32768 + 10000;
  EXPECT_EQ(chooseAttnProjMainKernel(p).family, kFamilyFusedGemm);
  p.lram = 786432;
  const AttnProjMainChoice c = chooseAttnProjMainKernel(p);
  EXPECT_EQ(c.family, kFamilyFast);
  EXPECT_GT(c.tile_m, 0);
}

TEST(AttnProjMainSearch, Columns) {
  constexpr ovraDataType_t F = OVRA_DTYPE_FLOAT, H = OVRA_DTYPE_HALF, I8 = OVRA_DTYPE_INT8, B = OVRA_DTYPE_BFLOAT16;
  const struct {
    ovraDataType_t in, w, math, out;
    int column;
  } rows[] = {
      {F, F, F, F, 0},
      {H, H, H, H, 1},
      {H, H, F, H, 2},
      {F, I8, F, F, 3},
      {H, I8, H, H, 4},
      {H, I8, F, H, 5},
      {F, I8, F, I8, 6},
      {H, I8, H, I8, 7},
      {H, I8, F, I8, 8},
      {I8, I8, F, F, 9},
      {I8, I8, H, H, 10},
      {I8, I8, F, H, 11},
      {B, B, F, B, 12},
      // Accepted by the checks, but no kernel.
      {I8, I8, H, F, -1},
      {H, I8, H, OVRA_DTYPE_INT32, -1},
      {B, B, H, B, -1},
  };
  for (const auto& r : rows) EXPECT_EQ(getAttnProjMainKernelColumn(r.in, r.w, r.math, r.out), r.column);
  // Fast, HALF data and weights, FLOAT compute: index 15; Main, bfloat16: 38.
  EXPECT_EQ(kFamilyFast * kMainColumns + getAttnProjMainKernelColumn(H, H, F, H), 15);
  EXPECT_EQ(kFamilyMain * kMainColumns + getAttnProjMainKernelColumn(B, B, F, B), 38);
  EXPECT_EQ(postLayerNormSlot(F), 0);
  EXPECT_EQ(postLayerNormSlot(H), 2);
  EXPECT_EQ(postLayerNormSlot(I8), -1);
}

}  // namespace
