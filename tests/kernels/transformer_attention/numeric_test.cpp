// What ovraTransformerAttention computes on the emulated device, against the
// double-precision references of attention_test_util (docs/kernels.md,
// "Transformer attention"): every data type and compute type, both layouts,
// every mask, grouped heads, every kernel family, packed sequences, int8,
// position embeddings, the split latency kernel and the decoder step.
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "attention_test_util.h"

namespace {

using namespace attn_test;

class AttentionNumericTest : public AttentionTest {
 protected:
  // Runs the call, checks it ran the family `launch_type` (or any when -1)
  // and matches the reference.
  void expectMatches(EncoderCall& c, const std::string& what, int launch_type = -1) {
    SCOPED_TRACE(what);
    c.make(handle);
    ASSERT_EQ(c.run(), OVRA_STATUS_SUCCESS);
    ASSERT_EQ(vuskQueueSync(queue()), vuskSuccess) << emu::lastErrorDetail();
    if (launch_type >= 0) {
      ASSERT_NE(c.desc.d->kernel_name, nullptr);
      EXPECT_EQ(kFamilies[launch_type], std::string(c.desc.d->kernel_name).substr(0, kFamilies[launch_type].size()));
    }
    const std::vector<double> got = c.out->download(), want = c.reference();
    // A result worth comparing: not constant (nor saturated everywhere).
    ASSERT_GT(std::set<double>(want.begin(), want.end()).size(), 10u);
    if (c.isQuant()) {
      // Float compute: within one unit of the int8 output. Half compute rounds
      // scores and probabilities to half first, which moves a few quantised
      // probabilities by a unit each.
      double worst = 0;
      for (size_t i = 0; i < got.size(); ++i) worst = std::max(worst, std::fabs(got[i] - want[i]));
      if (c.compute == F16) {
        EXPECT_LE(diff1(got, want), 2e-2);
        EXPECT_LE(worst, 8.0);
      } else {
        EXPECT_LE(worst, 1.0);
      }
      return;
    }
    const ovraDataType_t compute = c.compute == OVRA_DTYPE_INVALID ? c.dtype : c.compute;
    const double tol = tolerance(c.dtype, compute, c.allow_tf32 == 1 && c.dtype == F32);
    EXPECT_LE(diff1(got, want), tol);
    EXPECT_LE(diff2(got, want), tol);
  }
  vuskQueue_t queue() { return queueOf(handle); }
  const std::vector<std::string> kFamilies = {"QDXUnionxAttention", "QDXUnionxEncoderAttention",
                                              "QDXUnionxAttentionDefault", "QDXUnionxFlashAttention"};
};

struct TypeRow {
  ovraDataType_t dtype, compute;
};
const TypeRow kTypes[] = {{F32, F32}, {F16, F32}, {F16, F16}, {BF16, F32}};

std::string typeName(const TypeRow& t) {
  return std::string(getNameOfDataType(t.dtype)) + "/" + getNameOfDataType(t.compute);
}

// Every data type through the three unquantised families a problem can take:
// throughput (short sequences), latency (one pass) and flash (long query).
TEST_F(AttentionNumericTest, DataTypesAndFamilies) {
  struct Shape {
    int seq_q, seq_kv, launch_type;
  };
  const Shape shapes[] = {{80, 96, 0}, {16, 40, 1}, {600, 70, 3}};
  for (const TypeRow& t : kTypes) {
    for (const Shape& s : shapes) {
      EncoderCall c;
      c.dtype = t.dtype;
      c.compute = t.compute;
      c.batch = 1;
      c.heads_q = c.heads_kv = 2;
      c.seq_q = s.seq_q;
      c.seq_kv = s.seq_kv;
      expectMatches(c, typeName(t) + " seq_q " + std::to_string(s.seq_q), s.launch_type);
    }
  }
}

// Masks, both layouts, grouped heads and the factor on either side of the product.
TEST_F(AttentionNumericTest, MasksLayoutsAndGroupedHeads) {
  const ovraAttentionMaskMode_t modes[] = {OVRA_ATTN_MASK_NONE, OVRA_ATTN_MASK_NT,   OVRA_ATTN_MASK_NTT,
                                           OVRA_ATTN_MASK_N,    OVRA_ATTN_MASK_NHTT, OVRA_ATTN_MASK_CAUSAL};
  for (ovraAttentionMaskMode_t mode : modes) {
    for (ovraSeqDataLayout_t layout : {OVRA_SEQDATA_NBTC, OVRA_SEQDATA_NTBC}) {
      for (bool after : {false, true}) {
        EncoderCall c;
        c.mask_mode = mode;
        c.layout = layout;
        c.after_qk = after;
        c.heads_q = 8;
        c.heads_kv = 2;
        c.seq_q = 12;
        c.seq_kv = 20;
        c.lens = {13, 3};  // N mask: valid keys per batch entry
        expectMatches(c, "mask " + std::to_string(mode) + " layout " + std::to_string(layout) + " after " +
                             std::to_string(after));
      }
    }
  }
}

// Every family gives the same values: a problem run through each of them by
// the requested-kernel mask and the workspace.
TEST_F(AttentionNumericTest, FamiliesAgreeBitForBit) {
  std::vector<std::vector<double>> results;
  for (int requested : {4, 8, 0}) {
    EncoderCall c;
    c.dtype = F16;
    c.compute = F16;
    c.seq_q = 40;
    c.seq_kv = 64;
    c.mask_mode = OVRA_ATTN_MASK_NTT;
    c.requested_mask = requested;
    expectMatches(c, "requested " + std::to_string(requested));
    results.push_back(c.out->download());
  }
  EXPECT_EQ(results[0], results[1]);
  EXPECT_EQ(results[0], results[2]);
}

// The split latency kernel and its reduction pass, with a workspace of the
// size the workspace query answers.
TEST_F(AttentionNumericTest, SplitLatencyKernel) {
  for (const TypeRow& t : kTypes) {
    auto setUp = [&](EncoderCall& c) {
      c.dtype = t.dtype;
      c.compute = t.compute;
      c.mask_mode = OVRA_ATTN_MASK_CAUSAL;
      c.splitShape();
    };
    EncoderCall query;
    setUp(query);
    query.make(handle);
    size_t size = 0;
    ASSERT_EQ(ovraGetTransformerAttentionWorkspaceSize_v2(handle, query.desc.d, nullptr, query.q_desc, query.k_desc,
                                                          query.v_desc, nullptr, query.out_desc, &size),
              OVRA_STATUS_SUCCESS);
    ASSERT_GT(size, 0u);
    EncoderCall split;
    setUp(split);
    split.workspace_bytes = size;
    emu::clearLaunchLog();
    expectMatches(split, "split " + typeName(t), 1);
    EXPECT_EQ(launchesOf("PostReduce").size(), 1u);
  }
}

TEST_F(AttentionNumericTest, PackedSequences) {
  for (const TypeRow& t : kTypes) {
    for (ovraAttentionMaskMode_t mode : {OVRA_ATTN_MASK_N, OVRA_ATTN_MASK_CAUSAL}) {
      for (bool two_d : {true, false}) {
        EncoderCall c;
        c.dtype = t.dtype;
        c.compute = t.compute;
        c.pack = true;
        c.pack_2d = two_d;
        c.mask_mode = mode;
        c.batch = 3;
        c.lens = {5, 0, 9};
        c.packed_max = 12;
        c.heads_q = 4;
        c.heads_kv = 2;
        expectMatches(c, "packed " + typeName(t) + " mode " + std::to_string(mode) + (two_d ? " 2-D" : " 3-D"));
      }
    }
  }
}

TEST_F(AttentionNumericTest, PackedUnderSequenceFirstLayout) {
  EncoderCall c;
  c.pack = true;
  c.pack_2d = false;
  c.layout = OVRA_SEQDATA_NTBC;
  c.mask_mode = OVRA_ATTN_MASK_N;
  c.batch = 2;
  c.lens = {7, 4};
  expectMatches(c, "packed NTBC");
}

// Int8 query, key and value: throughput and default families, masks in half
// or float, every round mode, packed too. Head size 128 with values near
// +-100 gives raw integer dot products far beyond half's range, while the
// scaled scores stay small: half compute must scale before it rounds.
TEST_F(AttentionNumericTest, Int8) {
  struct Row {
    ovraDataType_t mask_dtype, compute;
    ovraAttentionMaskMode_t mode;
    int seq_q;
    bool pack;
    ovraQuantizeRoundMode_t round;
    int launch_type;
    int head_size;
  };
  const Row rows[] = {
      {F32, F32, OVRA_ATTN_MASK_NT, 16, false, OVRA_ROUND_HALF_TO_EVEN, 0, 32},
      {F16, F16, OVRA_ATTN_MASK_NTT, 16, false, OVRA_ROUND_HALF_UP, 0, 32},
      {F16, F32, OVRA_ATTN_MASK_NHTT, 700, false, OVRA_ROUND_HALF_OFF_ZERO, 2, 32},
      {I32, F32, OVRA_ATTN_MASK_N, 16, false, OVRA_ROUND_HALF_TO_EVEN, 0, 32},
      {I32, F32, OVRA_ATTN_MASK_N, 10, true, OVRA_ROUND_HALF_TO_EVEN, 0, 32},
      {F16, F16, OVRA_ATTN_MASK_NT, 16, false, OVRA_ROUND_HALF_TO_EVEN, 0, 128},
      {F32, F32, OVRA_ATTN_MASK_NT, 16, false, OVRA_ROUND_HALF_TO_EVEN, 0, 128},
      {I32, F16, OVRA_ATTN_MASK_N, 10, true, OVRA_ROUND_HALF_TO_EVEN, 0, 128},
  };
  for (const Row& r : rows) {
    EncoderCall c;
    c.dtype = I8;
    c.compute = r.compute;
    c.mask_dtype = r.mask_dtype;
    c.mask_mode = r.mode;
    c.seq_q = c.seq_kv = r.seq_q;
    c.pack = r.pack;
    if (r.pack) c.lens = {10, 6};
    c.round_mode = r.round;
    c.batch = 2;
    c.heads_q = c.heads_kv = 2;
    c.head_size = r.head_size;
    // Round modes differ only on exact halves: probabilities and outputs that
    // land on them are rare, so a few rows of each mode are checked in full.
    expectMatches(c,
                  "int8 mask " + std::to_string(r.mode) + " round " + std::to_string(r.round) + " compute " +
                      getNameOfDataType(r.compute) + " head size " + std::to_string(r.head_size),
                  r.launch_type);
  }
}

// TF32 products on arch 592 for FLOAT data.
TEST_F(AttentionNumericTest, Tf32) {
  EncoderCall c;
  c.allow_tf32 = 1;
  c.seq_q = 33;
  c.seq_kv = 65;
  expectMatches(c, "tf32");
  // And the result is not the full-float one: TF32 rounding shows.
  EncoderCall plain;
  plain.seq_q = 33;
  plain.seq_kv = 65;
  expectMatches(plain, "float");
  EXPECT_NE(c.out->download(), plain.out->download());
}

TEST_F(AttentionNumericTest, PositionEmbeddings) {
  struct Row {
    int type;
    int rotary_dim;
    bool offsets_2d;
  };
  const Row rows[] = {{1, 0, false}, {1, 8, true}, {2, 16, false}, {2, 0, true},
                      {5, 0, false}, {6, 0, false}, {3, 0, false}, {4, 0, false}};
  for (const TypeRow& t : {kTypes[0], kTypes[2], kTypes[3]}) {
    for (const Row& r : rows) {
      for (ovraSeqDataLayout_t layout : {OVRA_SEQDATA_NBTC, OVRA_SEQDATA_NTBC}) {
        EncoderCall c;
        c.dtype = t.dtype;
        c.compute = t.compute;
        c.layout = layout;
        c.pe_type = r.type;
        c.rotary_dim = r.rotary_dim;
        c.token_offset_2d = r.offsets_2d;
        c.seq_q = 6;
        c.seq_kv = 9;
        c.heads_q = 4;
        c.heads_kv = 2;
        expectMatches(c, "pe " + std::to_string(r.type) + " rd " + std::to_string(r.rotary_dim) + " " + typeName(t) +
                             " layout " + std::to_string(layout));
      }
    }
  }
}

// ---- decoder --------------------------------------------------------------------------------

class DecoderNumericTest : public AttentionNumericTest {
 protected:
  void expectStep(DecoderCall& c, const std::string& what) {
    SCOPED_TRACE(what);
    c.make(handle);
    ASSERT_EQ(c.run(), OVRA_STATUS_SUCCESS);
    ASSERT_EQ(vuskQueueSync(queue()), vuskSuccess) << emu::lastErrorDetail();
    std::vector<double> want_k, want_v;
    const std::vector<double> want = c.reference(&want_k, &want_v);
    const std::vector<double> got = c.out->download();
    const double tol = c.quantCache() ? 1e-4 : tolerance(c.dtype, c.dtype, false);
    EXPECT_LE(diff1(got, want), std::max(tol, 1e-6));
    EXPECT_LE(diff2(got, want), std::max(tol, 1e-6));
    // The caches hold the new token at its step (a requantised rotated key may
    // differ by one unit).
    const std::vector<double> kc = c.kc->download(), vc = c.vc->download();
    double worst_k = 0;
    for (size_t i = 0; i < kc.size(); ++i) worst_k = std::max(worst_k, std::fabs(kc[i] - want_k[i]));
    EXPECT_LE(worst_k, c.quantCache() ? 1.0 : 1e-6);
    EXPECT_EQ(vc, want_v);
  }
};

TEST_F(DecoderNumericTest, TypesCachesAndSteps) {
  struct Row {
    ovraDataType_t dtype, cache;
    std::vector<int> steps;
    int heads_q, heads_kv;
    ovraSeqDataLayout_t layout;
  };
  const Row rows[] = {
      {F32, F32, {5}, 4, 4, OVRA_SEQDATA_NBTC},      {F32, F32, {0, 15}, 8, 2, OVRA_SEQDATA_NTBC},
      {F16, F16, {7}, 4, 1, OVRA_SEQDATA_NBTC},      {BF16, BF16, {3, 9}, 4, 4, OVRA_SEQDATA_NTBC},
      {F32, I8, {6, 2}, 4, 2, OVRA_SEQDATA_NBTC},    {F16, I8, {11}, 4, 4, OVRA_SEQDATA_NBTC},
      {BF16, I8, {1, 4}, 2, 2, OVRA_SEQDATA_NTBC},
  };
  for (const Row& r : rows) {
    DecoderCall c;
    c.dtype = r.dtype;
    c.cache_dtype = r.cache;
    c.steps = r.steps;
    c.heads_q = r.heads_q;
    c.heads_kv = r.heads_kv;
    c.layout = r.layout;
    expectStep(c, std::string(getNameOfDataType(r.dtype)) + " cache " + getNameOfDataType(r.cache) + " steps " +
                      std::to_string(r.steps.size()));
  }
}

TEST_F(DecoderNumericTest, BestBeamsAndFiveDimensionalCaches) {
  for (bool five_d : {false, true}) {
    DecoderCall c;
    c.batch = 6;
    c.beam = 3;
    c.ngroup = 4;
    c.max_len = 16;
    c.steps = {13, 4, 15, 0, 9, 8};
    c.five_d_cache = five_d;
    expectStep(c, five_d ? "5-D" : "4-D");
  }
}

TEST_F(DecoderNumericTest, PositionEmbeddings) {
  for (int type : {1, 2, 3, 4, 5, 6}) {
    for (ovraDataType_t cache : {F32, I8}) {
      for (bool per_batch : {true, false}) {
        DecoderCall c;
        c.pe_type = type;
        c.cache_dtype = cache;
        c.offsets_per_batch = per_batch;
        c.steps = {4, 10};
        c.after_qk = type % 2 == 0;
        expectStep(c, "pe " + std::to_string(type) + " cache " + getNameOfDataType(cache) +
                          (per_batch ? " per batch" : " shared"));
      }
    }
  }
}

}  // namespace

namespace {

// What the kernels refuse without writing (reported by the queue's
// synchronisation): buffers smaller than their descriptors say, packed
// lengths that do not add up, steps outside the caches, beam entries outside
// the beam.
class KernelRefusalTest : public AttentionNumericTest {
 protected:
  // The call succeeds on the host, the queue reports the kernel's failure and
  // the output keeps its contents.
  template <typename Call>
  void expectRefusedOnDevice(Call& c, const std::string& what) {
    SCOPED_TRACE(what);
    c.out->upload(std::vector<double>(c.out->elements(), 0.5));
    ASSERT_EQ(c.run(), OVRA_STATUS_SUCCESS);
    EXPECT_NE(vuskQueueSync(queue()), vuskSuccess);
    for (double x : c.out->download()) ASSERT_EQ(x, 0.5);
  }
};

TEST_F(KernelRefusalTest, EncoderBuffers) {
  {
    EncoderCall c;
    c.compute = F32;
    c.make(handle);
    Tensor small_key(F32, {2, 4, 4, 32});  // half the keys the descriptor names
    c.k_ptr = small_key.ptr;
    expectRefusedOnDevice(c, "key buffer");
  }
  {
    EncoderCall c;
    c.compute = F32;
    c.pack = true;
    c.mask_mode = OVRA_ATTN_MASK_N;
    c.lens = {3, 5};
    c.make(handle);
    c.mask->upload({3, 4});  // adds up to 7 of 8 tokens
    expectRefusedOnDevice(c, "packed lengths");
  }
}

TEST_F(KernelRefusalTest, DecoderSteps) {
  {
    DecoderCall c;
    c.steps = {16};  // beyond the caches' 16 positions
    c.make(handle);
    expectRefusedOnDevice(c, "step");
  }
  {
    DecoderCall c;
    c.batch = 4;
    c.beam = 2;
    c.ngroup = 2;
    c.steps = {9};
    c.make(handle);
    c.beams->upload({0, 1, 2, 0, 1, 1, 0, 1});  // entry 2 is not a beam
    expectRefusedOnDevice(c, "beam entry");
  }
}

}  // namespace
