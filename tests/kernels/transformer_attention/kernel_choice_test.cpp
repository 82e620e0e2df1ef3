// The kernel choice of transformer attention: the family (findBestKernel),
// the throughput feasibility tests, the flash tile search and the workspace
// queries.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "attention_test_util.h"

namespace {

using namespace attn_test;
using ovra_test::errorLine;

// Adds to the dry fixture a builder for plain FLOAT problems and a wrapper that collects
// findBestKernel's three results in one record.
class KernelChoiceTest : public DryTest {
 protected:
  // A plain FLOAT problem {batch, heads, seq_q, seq_kv, head_size}.
  static AttentionParameterStruct problem(int batch, int heads, int seq_q, int seq_kv, int head_size = 64) {
    // Value-initialised, so every field not set below, such as pe_type, is_pack_mode, is_quant and
    // pack_max_seq, starts as zero or false.
    AttentionParameterStruct p{};
    p.batch = batch;
    p.head_num_q = p.head_num_kv = heads;
    p.seq_q = seq_q;
    p.seq_kv = seq_kv;
    p.head_size = head_size;
    p.mask_mode = OVRA_ATTN_MASK_NONE;
    p.neg_limit = -60000.0f;
    p.query_factor = 1.0f;
    p.pack_total_seq = -1;
    p.qkv_dtype = p.compute_dtype = F32;
    p.mask_dtype = F16;
    p.act_pref = OVRA_ACTIVATION_HIGH_PRECISION;
    return p;
  }
  struct Choice {
    int launch_type, mask;
    bool one_pass;
  };
  // The mask starts at -1 so that a row expecting a value catches a mask that findBestKernel never
  // wrote.
  Choice choose(const AttentionParameterStruct& p, int requested = 0) {
    Choice c{-1, -1, false};
    c.launch_type = findBestKernel(handle, p, p.pe_type, &c.mask, requested, c.one_pass);
    return c;
  }
};

TEST_F(KernelChoiceTest, LatencyShapeAndMemory) {
  struct Row {
    int batch, heads, seq_q, seq_kv;
    int launch_type;
    bool one_pass;
    int mask;
  };
  // Mask 1 | 4 | 8 comes with type 1 and one_pass, 1 | 8 with type 0, and 1 alone with types 1 or
  // 3 without one_pass. At seq_q 64, 16 heads give type 0 and 17 give type 1.
  const Row rows[] = {
      {1, 1, 63, 128, 1, true, 1 | 4 | 8},  // latency in one pass
      {1, 16, 64, 128, 0, false, 1 | 8},    // seq_q 64 needs more than 16 heads x batch
      {1, 17, 64, 128, 1, true, 1 | 4 | 8},
      {4, 16, 100, 128, 0, false, 1 | 8},   // 65..120: never latency
      {4, 16, 200, 128, 0, false, 1 | 8},
      {1, 1023, 150, 150, 0, false, 1 | 8},  // 121..160 needs 1024 heads x batch
      {8, 128, 150, 150, 1, true, 1 | 4 | 8},
      {1, 2, 8, 3000, 1, false, 1},          // memory fails, the split form fits
      {1, 2, 63, 3000, 3, false, 1},         // neither: flash
      {1, 2, 512, 64, 3, false, 1},          // plain problems from 512 on never take throughput
  };
  for (const Row& r : rows) {
    const Choice c = choose(problem(r.batch, r.heads, r.seq_q, r.seq_kv));
    EXPECT_EQ(c.launch_type, r.launch_type) << r.batch << "x" << r.heads << " " << r.seq_q << "/" << r.seq_kv;
    EXPECT_EQ(c.one_pass, r.one_pass) << r.seq_q << "/" << r.seq_kv;
    EXPECT_EQ(c.mask, r.mask) << r.seq_q << "/" << r.seq_kv;
  }
}

TEST_F(KernelChoiceTest, CausalPackedAndQuantised) {
  AttentionParameterStruct p = problem(2, 4, 100, 100);
  p.mask_mode = OVRA_ATTN_MASK_CAUSAL;
  EXPECT_EQ(choose(p).launch_type, 3);  // never throughput under a causal mask
  // At seq_q 8 the same causal problem leaves type 3 for type 1.
  p.seq_q = 8;
  EXPECT_EQ(choose(p).launch_type, 1);

  AttentionParameterStruct packed = problem(2, 4, 8, 8);
  packed.is_pack_mode = true;
  // A packed problem at length 8 passes the throughput tests and takes type 0 without one_pass.
  packed.pack_max_seq = 8;
  packed.mask_mode = OVRA_ATTN_MASK_N;
  const Choice pc = choose(packed);
  EXPECT_EQ(pc.launch_type, 0);  // packed: never latency
  EXPECT_FALSE(pc.one_pass);
  packed.pack_max_seq = 4096;  // fails the throughput memory check
  EXPECT_EQ(choose(packed).launch_type, 3);

  AttentionParameterStruct quant = problem(2, 4, 8, 8);
  quant.is_quant = true;
  // Quantisation is signalled by both is_quant and I8 activations. At 8 x 8 this still takes type
  // 0.
  quant.qkv_dtype = I8;
  EXPECT_EQ(choose(quant).launch_type, 0);
  quant.seq_q = quant.seq_kv = 1024;
  EXPECT_EQ(choose(quant).launch_type, 2);  // quantised problems fall back to the default family
}

// The request narrows the latency and throughput families but not the split
// form, and the reported mask and one_pass keep the unnarrowed tests.
TEST_F(KernelChoiceTest, RequestedMask) {
  const AttentionParameterStruct p = problem(1, 1, 63, 128);
  // Requesting 8 alone moves this one-pass problem from type 1 to type 0, yet one_pass and the
  // mask still report the unnarrowed result.
  Choice c = choose(p, 8);
  EXPECT_EQ(c.launch_type, 0);
  EXPECT_TRUE(c.one_pass);
  EXPECT_EQ(c.mask, 1 | 4 | 8);
  // Requesting 4 leaves type 1, the same choice as with no request.
  c = choose(p, 4);
  EXPECT_EQ(c.launch_type, 1);
  const AttentionParameterStruct split = problem(1, 2, 8, 3000);
  c = choose(split, 8);
  EXPECT_EQ(c.launch_type, 1);  // the split form is not narrowed
  EXPECT_FALSE(c.one_pass);
}

TEST_F(KernelChoiceTest, Bfloat16OnArch372ChargesItsBuffer) {
  useModel("QDX370");
  ASSERT_TRUE(emu::setDeviceAttribute(0, 770, 65536));  // three eighths: 24576 bytes
  AttentionParameterStruct p = problem(1, 1, 63, 64, 128);
  p.qkv_dtype = F16;
  // With F16 activations, bit 4 stays set in the mask for this problem.
  EXPECT_EQ(choose(p).mask & 4, 4);
  p.qkv_dtype = BF16;  // 4 * 64 * 128 = 32768 extra bytes
  EXPECT_EQ(choose(p).mask & 4, 0);
}

TEST_F(KernelChoiceTest, ThroughputDivideTask) {
  int lram = -1, sram = -1, pram = -1;
  // On success all three values are written, giving 2048, 466 and 63 here. They start at -1 so
  // that an unwritten value would show.
  EXPECT_TRUE(throughputDivideTask(lram, sram, pram, 2, 0, 0, 4, 786432, 4194304, 1048576, 8192, 128, 128, 64, 0, 4,
                                   false, false, false, true, false, true));
  EXPECT_EQ(pram, 2048);
  EXPECT_EQ(lram, 466);
  EXPECT_EQ(sram, 63);
  // No SRAM room for the causal scores of a long sequence.
  EXPECT_FALSE(throughputDivideTask(lram, sram, pram, 2, 0, 0, 4, 786432, 4194304, 1048576, 8192, 1024, 1024, 64, 0,
                                    4, false, false, false, true, true, true));
  EXPECT_LT(sram, 1);
  // Sizes that would divide by zero answer "does not fit".
  EXPECT_FALSE(throughputDivideTask(lram, sram, pram, 0, 0, 0, 4, 786432, 4194304, 1048576, 8192, 0, 0, 0, 0, 4, false,
                                    false, false, false, false, false));
}

TEST_F(KernelChoiceTest, ThroughputMemoryCheck) {
  AttentionParameterStruct p = problem(2, 4, 8, 8);
  p.is_pack_mode = true;
  p.pack_max_seq = 128;
  EXPECT_TRUE(mha_throughput::checkRamUsage(p, 2, 4, 786432, 4194304, 1048576));
  EXPECT_FALSE(mha_throughput::checkRamUsage(p, 2, 4, 786432, 4194304, 32768));  // PRAM too small
  // The same sizes that fit at pack_max_seq 128 no longer fit at 2048.
  p.pack_max_seq = 2048;
  EXPECT_FALSE(mha_throughput::checkRamUsage(p, 2, 4, 786432, 4194304, 1048576));
}

TEST_F(KernelChoiceTest, FlashTiles) {
  struct Row {
    int head_size;
    ovraDataType_t dtype;
    ovraAttentionMaskMode_t mask;
    ovraActivationPreference_t pref;
    int pe;
    int tile_q, tile_k;
  };
  const Row rows[] = {
      {64, F32, OVRA_ATTN_MASK_NONE, OVRA_ACTIVATION_HIGH_PRECISION, 0, 128, 640},
      {64, F32, OVRA_ATTN_MASK_NONE, OVRA_ACTIVATION_FAST, 0, 128, 448},
      {128, F16, OVRA_ATTN_MASK_CAUSAL, OVRA_ACTIVATION_FAST, 0, 64, 640},
      {256, F16, OVRA_ATTN_MASK_NT, OVRA_ACTIVATION_HIGH_PRECISION, 3, 64, 384},
      {32, F32, OVRA_ATTN_MASK_N, OVRA_ACTIVATION_FAST, 0, 64, 960},
  };
  for (const Row& r : rows) {
    // The record starts at -1 so that a row catches a tile that was never written.
    AttnTileInfo tile{-1, -1};
    searchTile(handle, tile, r.head_size, r.mask, r.pref, r.dtype,
               static_cast<ovraTransformerAttentionPositionEmbeddingType_t>(r.pe));
    EXPECT_EQ(tile.tile_q, r.tile_q) << r.head_size;
    EXPECT_EQ(tile.tile_k, r.tile_k) << r.head_size;
  }
  // High precision never gets a smaller tile than fast.
  for (int hs = 16; hs <= 256; hs += 16) {
    AttnTileInfo fast{0, 0}, hp{0, 0};
    searchTile(handle, fast, hs, OVRA_ATTN_MASK_NHTT, OVRA_ACTIVATION_FAST, F16, OVRA_ATTN_NO_POSITION_EMBEDDING);
    searchTile(handle, hp, hs, OVRA_ATTN_MASK_NHTT, OVRA_ACTIVATION_HIGH_PRECISION, F16,
               OVRA_ATTN_NO_POSITION_EMBEDDING);
    EXPECT_GE(hp.tile_k, fast.tile_k) << hs;
  }
  // Nothing fits: the record is left as it was.
  ASSERT_TRUE(emu::setDeviceAttribute(0, 770, 100000));
  AttnTileInfo tile{7, 9};
  searchTile(handle, tile, 64, OVRA_ATTN_MASK_NONE, OVRA_ACTIVATION_HIGH_PRECISION, F32,
             OVRA_ATTN_NO_POSITION_EMBEDDING);
  EXPECT_EQ(tile.tile_q, 7);
  EXPECT_EQ(tile.tile_k, 9);
}

// ---- workspace queries ---------------------------------------------------------------------------

TEST_F(KernelChoiceTest, WorkspaceQueryChecks) {
  // EncoderCall holds the descriptors for one call. NT is set so that the mask descriptor is part
  // of the problem.
  EncoderCall c;
  c.mask_mode = OVRA_ATTN_MASK_NT;
  c.make(handle);
  const std::string p = "ovraGetTransformerAttentionWorkspaceSize check failed: ";
  // 99 is a sentinel that no refused call may overwrite.
  size_t size = 99;
  struct Row {
    int missing;  // 0 handle, 1 desc, 2 query, 3 key, 4 value, 5 mask, 6 output, 7 size
    std::string msg;
    // v1 marks the checks that the older call shares. That call takes no mask or output argument,
    // so rows 5 and 6 apply only to _v2.
    bool v1;
  };
  const Row rows[] = {{0, "handle != NULL. ", true},    {1, "desc != NULL. ", true},  {2, "query_desc != NULL. ", true},
                      {3, "key_desc != NULL. ", true},  {4, "value_desc != NULL. ", true},
                      {5, "mask_desc != NULL. ", false}, {6, "output_desc != NULL. ", false},
                      {7, "size != NULL. ", true}};
  for (const Row& r : rows) {
    // Replaces argument i with a null of its own type, so each row nulls exactly one argument
    // while the rest stay valid.
    auto pick = [&](int i, auto value) { return r.missing == i ? decltype(value)(nullptr) : value; };
    EXPECT_EQ(logOf([&] {
                EXPECT_EQ(ovraGetTransformerAttentionWorkspaceSize_v2(
                              pick(0, handle), pick(1, c.desc.d), nullptr, pick(2, c.q_desc), pick(3, c.k_desc),
                              pick(4, c.v_desc), pick(5, c.mask_desc), pick(6, c.out_desc), pick(7, &size)),
                          OVRA_STATUS_BAD_PARAM);
              }),
              errorLine(p + r.msg));
    if (r.v1) {
      EXPECT_EQ(logOf([&] {
                  EXPECT_EQ(ovraGetTransformerAttentionWorkspaceSize(pick(0, handle), pick(1, c.desc.d), nullptr,
                                                                     pick(2, c.q_desc), pick(3, c.k_desc),
                                                                     pick(4, c.v_desc), pick(7, &size)),
                            OVRA_STATUS_BAD_PARAM);
                }),
                errorLine(p + r.msg));
    }
    EXPECT_EQ(size, 99u);
  }
  // With every argument present, the older call succeeds and reports no workspace for this
  // problem.
  EXPECT_EQ(ovraGetTransformerAttentionWorkspaceSize(handle, c.desc.d, nullptr, c.q_desc, c.k_desc, c.v_desc, &size),
            OVRA_STATUS_SUCCESS);
  EXPECT_EQ(size, 0u);
}

TEST_F(KernelChoiceTest, WorkspaceQueryAnswers) {
  struct Row {
    ovraDataType_t dtype;
    ovraAttentionMaskMode_t mask;
    bool pack;
    int seq_q, seq_kv;
    size_t size;
    int usable;
  };
  const Row rows[] = {
      // 4 * seq_q 8 * clusters 8 * (64 + 2) * heads 2 * batch 1 * one key block
      {F32, OVRA_ATTN_MASK_CAUSAL, false, 8, 3000, 33792, 1},
      {F32, OVRA_ATTN_MASK_NONE, false, 8, 40, 0, 1 | 4 | 8},  // one pass
      {I8, OVRA_ATTN_MASK_NONE, false, 8, 1000, 0, 1 | 8},     // quantised: never latency
      {F16, OVRA_ATTN_MASK_CAUSAL, true, 8, 8, 0, 1 | 8},      // packed: never latency
  };
  for (const Row& r : rows) {
    // Each row builds a batch-1, two-head, head-size-64 problem, so only dtype, mask, pack and
    // sequence lengths vary.
    EncoderCall c;
    c.dtype = r.dtype;
    c.mask_mode = r.mask;
    c.pack = r.pack;
    c.batch = 1;
    c.heads_q = c.heads_kv = 2;
    c.seq_q = r.seq_q;
    c.seq_kv = r.seq_kv;
    c.head_size = 64;
    c.make(handle);
    size_t size = 99;
    // Mask modes NONE and CAUSAL need no mask descriptor.
    ASSERT_EQ(ovraGetTransformerAttentionWorkspaceSize_v2(handle, c.desc.d, nullptr, c.q_desc, c.k_desc, c.v_desc,
                                                          r.pack ? c.mask_desc : nullptr, c.out_desc, &size),
              OVRA_STATUS_SUCCESS);
    // Only the first row, with usable mask 1, asks for a workspace; the others report 0.
    EXPECT_EQ(size, r.size) << r.seq_q << "/" << r.seq_kv;
    // The query also stores the usable mask on the descriptor, so it can be read back without
    // choosing a kernel.
    EXPECT_EQ(c.desc.d->usable_kernel_mask, r.usable);
  }
}

// Sizes nothing checks before the choice: answered without a fault.
TEST_F(KernelChoiceTest, WorkspaceQueryOfDegenerateShapes) {
  // Zero sizes and an invalid dtype are not checked before the kernel choice, and both return
  // SUCCESS.
  AttnDesc a;
  Descriptor q(F32, {1, 1, 0, 0}), k(F32, {1, 1, 0, 0}), o(F32, {1, 0, 1, 0});
  size_t size = 99;
  EXPECT_EQ(ovraGetTransformerAttentionWorkspaceSize_v2(handle, a.d, nullptr, q.desc, k.desc, k.desc, nullptr, o.desc,
                                                        &size),
            OVRA_STATUS_SUCCESS);
  EXPECT_EQ(size, 0u);
  Descriptor bad(OVRA_DTYPE_INVALID, {2});
  EXPECT_EQ(ovraGetTransformerAttentionWorkspaceSize_v2(handle, a.d, nullptr, bad.desc, bad.desc, bad.desc, nullptr,
                                                        bad.desc, &size),
            OVRA_STATUS_SUCCESS);
  // A split workspace beyond 64 bits is refused.
  Descriptor big_q(F32, {1 << 30, 128, 8, 64}), big_k(F32, {1, 1, 1 << 30, 64}), big_o(F32, {1, 1, 1, 64});
  // Batch 2^30 with 128 heads and 2^30 keys gives a workspace size beyond 64 bits. This is
  // reported under workspace_size_fits rather than as a shape check.
  EXPECT_EQ(logOf([&] {
              EXPECT_EQ(ovraGetTransformerAttentionWorkspaceSize_v2(handle, a.d, nullptr, big_q.desc, big_k.desc,
                                                                    big_k.desc, nullptr, big_o.desc, &size),
                        OVRA_STATUS_BAD_PARAM);
            }),
            errorLine("ovraGetTransformerAttentionWorkspaceSize check failed: workspace_size_fits. "));
}

}  // namespace
