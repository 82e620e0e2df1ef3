// The self-attention descriptor: create, destroy, the setters with their
// refusals and derived fields, and the workspace query.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "self_attn_test_util.h"

namespace {

using namespace sa_test;
using ovra_test::errorLine;

// Fixture giving each test a freshly created descriptor and a captured log, so a test can compare
// the exact text a call logs with logText(); the descriptor is destroyed before the base class
// tears the capture down.
class SelfAttnDescriptor : public ovra_test::CapturedLogTest {
 protected:
  void SetUp() override {
    CapturedLogTest::SetUp();
    // ASSERT_EQ ends the test here if creation fails, leaving desc null.
    ASSERT_EQ(ovraCreateTransformerSelfAttnDescriptor(&desc), OVRA_STATUS_SUCCESS);
  }
  void TearDown() override {
    ovraDestroyTransformerSelfAttnDescriptor(desc);
    CapturedLogTest::TearDown();
  }
  // Fixed-shape call to the v2 setter: heads heads of 64, hidden size heads * 64, scale 0.125,
  // then four position/scale pairs (1, 2), (3, 4), (5, 6), (7, 8). The int mode is cast unchecked,
  // so callers can pass structures the setter must refuse, such as 6 or -1.
  ovraStatus_t setV2(int mode, int heads = 12) {
    return ovraSetTransformerSelfAttnDescriptor_v2(desc, heads, 64, 64, heads * 64, 0.125f, 1, 2.f, 3, 4.f, 5, 6.f, 7,
                                                   8.f, static_cast<ovraTransformerLayernormResidualStructure_t>(mode),
                                                   OVRA_TRANSFORMER_SELF_ATTN_ENCODER_MASK, true, true);
  }
  // Calls the QAT setter with fixed shape values (8 heads, 32, 32, hidden size 256, eps 1e-5) and
  // exposes only the arguments the refusal rows vary: the qk and qkv after-GEMM flags, the compute
  // type, the per-tensor and local input flags, and the structure, cast unchecked.
  ovraStatus_t setQat(bool qk, bool qkv, ovraDataType_t compute, bool per_tensor, bool local, int mode) {
    return ovraSetTransformerSelfAttnQATParameters(desc, 8, 32, 32, 256, 0.5f, 1e-5f, true, true, local, true, true,
                                                   false, true, qk, qkv, true, per_tensor, true, false, true, compute,
                                                   static_cast<ovraTransformerLayernormResidualStructure_t>(mode),
                                                   OVRA_TRANSFORMER_SELF_ATTN_MIX_MASK);
  }
  // Stays null until SetUp creates it; TearDown passes it to destroy in every case.
  ovraTransformerSelfAttnDescriptor_t desc = nullptr;
};

// Expected log of a refused structure: one formatted error line per fragment, concatenated. Seven
// structures are named and 6 is not among them, which is why both setters refuse 6.
const std::string kEightLines = errorLines(
    {"Check failed: layernorm_res_mode must be", "OVRA_TRANSFORMER_NO_LAYERNORM_NO_RESIDUAL or",
     "OVRA_TRANSFORMER_NO_LAYERNORM_WITH_RESIDUAL or", "OVRA_TRANSFORMER_PRE_LAYERNORM_NO_RESIDUAL or",
     "OVRA_TRANSFORMER_POST_LAYERNORM_NO_RESIDUAL or", "OVRA_TRANSFORMER_PRE_LAYERNORM_INSIDE_RESIDUAL or",
     "OVRA_TRANSFORMER_PRE_LAYERNORM_OUTSIDE_RESIDUAL or", "OVRA_TRANSFORMER_POST_LAYERNORM_OUTSIDE_RESIDUAL"});

// Create must zero the whole struct, padding included, because the compare is byte-wise. Since it
// passes, the two enum checks also pin OVRA_DTYPE_INVALID and OVRA_TRANSFORMER_SELF_ATTN_NO_MASK
// as the zero values of their enums.
TEST_F(SelfAttnDescriptor, FreshDescriptorIsZero) {
  ovraTransformerSelfAttnStruct zero;
  std::memset(&zero, 0, sizeof zero);
  EXPECT_EQ(std::memcmp(desc, &zero, sizeof zero), 0);
  EXPECT_EQ(desc->compute_dtype, OVRA_DTYPE_INVALID);
  EXPECT_EQ(desc->mask_mode, OVRA_TRANSFORMER_SELF_ATTN_NO_MASK);
}

// Each entry point given a null descriptor returns BAD_PARAM and logs exactly one line. The QAT,
// quantify, factor-position and compute-type setters report under the v2 setter's message.
TEST_F(SelfAttnDescriptor, NullDescriptorOfEveryFunction) {
  const std::string v2 = "ovraSetTransformerSelfAttnDescriptor: parameter descriptor is null.";
  struct Row {
    std::function<ovraStatus_t()> call;
    std::string line;
  };
  // Sentinel that would change if any refused workspace query wrote through its size pointer.
  size_t size = 7;
  // The workspace rows fix the check order: a null descriptor is reported first; with a
  // descriptor, a null size pointer is reported before a null input descriptor. Only these rows
  // capture desc and size, hence [&].
  const Row rows[] = {
      {[] { return ovraCreateTransformerSelfAttnDescriptor(nullptr); },
       "ovraCreateTransformerSelfAttnDescriptor check failed: desc != NULL. "},
      {[] { return ovraDestroyTransformerSelfAttnDescriptor(nullptr); },
       "ovraDestroyTransformerSelfAttnDescriptor fail. Passing NULL ptr to this API."},
      {[] {
         return ovraSetTransformerSelfAttnDescriptor_v2(nullptr, 1, 1, 1, 1, 1.f, 0, 1.f, 0, 1.f, 0, 1.f, 0, 1.f,
                                                        OVRA_TRANSFORMER_NO_LAYERNORM_NO_RESIDUAL,
                                                        OVRA_TRANSFORMER_SELF_ATTN_NO_MASK, false, false);
       },
       v2},
      {[] {
         return ovraSetTransformerSelfAttnQATParameters(
             nullptr, 1, 1, 1, 1, 1.f, 0.f, false, false, false, false, false, false, false, false, false, false, true,
             false, false, false, OVRA_DTYPE_HALF, OVRA_TRANSFORMER_NO_LAYERNORM_NO_RESIDUAL,
             OVRA_TRANSFORMER_SELF_ATTN_NO_MASK);
       },
       v2},
      {[] {
         return ovraSetTransformerSelfAttnQATQuantifyParams(
             nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
             nullptr, 0, 1.f, 0, 0, 1.f, 0, 0, 1.f, 0, 0, 1.f, 0, 0, 1.f, 0, 0, 1.f, 0, 0, 1.f, 0, 0, 1.f, 0, 0, 1.f, 0,
             0, 1.f, 0, 0, 1.f, 0, 0, 1.f, 0);
       },
       v2},
      {[] { return ovraSetTransformerSelfAttnSoftmaxOutPosAndScale(nullptr, 1, 1.f); },
       "ovraSetTransformerSelfAttnSoftmaxOutPosAndScale check failed: desc != NULL. "},
      {[] { return ovraSetTransformerSelfAttnPackModeMaxToken(nullptr, 1); },
       "ovraSetTransformerSelfAttnPackModeMaxToken check failed: desc != NULL. "},
      {[] { return ovraSetTransformerSelfAttnEncoderKeyValueOutputMode(nullptr, true, true); },
       "ovraSetTransformerSelfAttnEncoderKeyValueOutputMode check failed: desc != NULL. "},
      {[] { return ovraSetTransformerSelfAttnFactorPosition(nullptr, true); }, v2},
      {[] { return ovraSetTransformerSelfAttnComputeType(nullptr, true, OVRA_DTYPE_HALF); }, v2},
      {[&] { return ovraGetTransformerSelfAttnWorkspaceSize(nullptr, nullptr, nullptr); },
       "ovraGetTransformerSelfAttnWorkspaceSize: parameter descriptor is null..."},
      {[&] { return ovraGetTransformerSelfAttnWorkspaceSize(desc, nullptr, nullptr); },
       "ovraGetTransformerSelfAttnWorkspaceSize check failed: size != NULL. "},
      {[&] { return ovraGetTransformerSelfAttnWorkspaceSize(desc, nullptr, &size); },
       "ovraGetTransformerSelfAttnWorkspaceSize check failed: input_desc != NULL. "},
  };
  // Tracks how much log text earlier rows produced, so each row is compared only with the text it
  // added; this proves one line per refusal rather than a matching tail.
  size_t seen = 0;
  for (const Row& r : rows) {
    EXPECT_EQ(r.call(), OVRA_STATUS_BAD_PARAM) << r.line;
    const std::string text = logText();
    EXPECT_EQ(text.substr(seen), errorLine(r.line));
    seen = text.size();
  }
  EXPECT_EQ(size, 7u);  // never written on a refusal
}

// Each row sets a valid structure and checks the three fields v2 derives from it. Only structure 5
// sets pre_layernorm_outside_residual, and 7 is the one post-layernorm structure with a residual.
TEST_F(SelfAttnDescriptor, V2DerivesFromTheStructure) {
  struct Row {
    int mode;
    ovraTransformerLayernormMode_t ln;
    bool residual, outside;
  };
  const Row rows[] = {
      {0, OVRA_TRANSFORMER_NO_LAYERNORM, false, false},  {1, OVRA_TRANSFORMER_NO_LAYERNORM, true, false},
      {2, OVRA_TRANSFORMER_PRE_LAYERNORM, false, false}, {3, OVRA_TRANSFORMER_POST_LAYERNORM, false, false},
      {4, OVRA_TRANSFORMER_PRE_LAYERNORM, true, false},  {5, OVRA_TRANSFORMER_PRE_LAYERNORM, true, true},
      {7, OVRA_TRANSFORMER_POST_LAYERNORM, true, false}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.mode);
    // These three setters run before v2 on every row so that v2's clearing of their fields is
    // observable and is not just the zero left by create.
    ovraSetTransformerSelfAttnEncoderKeyValueOutputMode(desc, true, true);
    ovraSetTransformerSelfAttnFactorPosition(desc, true);
    ovraSetTransformerSelfAttnComputeType(desc, true, OVRA_DTYPE_HALF);
    ASSERT_EQ(setV2(r.mode), OVRA_STATUS_SUCCESS);
    EXPECT_EQ(desc->layernorm_mode, r.ln);
    EXPECT_EQ(desc->use_residual, r.residual);
    EXPECT_EQ(desc->pre_layernorm_outside_residual, r.outside);
    // The setter clears these, keeps the high-precision flag.
    EXPECT_FALSE(desc->use_key_output || desc->use_value_output || desc->after_qk_factor);
    // compute_dtype was HALF a moment earlier; v2 resets it to INVALID while use_hp_active, set by
    // the same call, stays true.
    EXPECT_EQ(desc->compute_dtype, OVRA_DTYPE_INVALID);
    EXPECT_TRUE(desc->use_hp_active);
    // The four pairs passed to setV2 land in slots 0, 1, 2 and 4; slot 3, the softmax-output
    // record, is left zero. For example, the fourth pair (7, 8.f) is read back from
    // quant_pairs[4].
    const SelfAttnQuantPair pairs[] = {{1, 2.f}, {3, 4.f}, {5, 6.f}, {0, 0.f}, {7, 8.f}};
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(desc->quant_pairs[i].position, pairs[i].position);
      EXPECT_EQ(desc->quant_pairs[i].scale, pairs[i].scale);
    }
  }
  // No successful v2 call logs anything.
  EXPECT_EQ(logText(), "");
}

// The structure is checked before anything is stored: a refused call leaves
// the earlier set whole.
TEST_F(SelfAttnDescriptor, RefusedStructureStoresNothing) {
  // Structure 1 with 8 heads is the state every refused call below must leave intact, even though
  // those calls pass 16 heads.
  ASSERT_EQ(setV2(1, 8), OVRA_STATUS_SUCCESS);
  // 6 is a gap among the accepted values; 8 and -1 lie outside them.
  for (int mode : {6, 8, -1}) {
    SCOPED_TRACE(mode);
    const size_t before = logText().size();
    EXPECT_EQ(setV2(mode, 16), OVRA_STATUS_BAD_PARAM);
    EXPECT_EQ(logText().substr(before), kEightLines);
    EXPECT_EQ(desc->head_num, 8);
    EXPECT_EQ(desc->layernorm_res_mode, OVRA_TRANSFORMER_NO_LAYERNORM_WITH_RESIDUAL);
    EXPECT_TRUE(desc->use_residual);  // from the earlier structure 1
    EXPECT_EQ(desc->layernorm_mode, OVRA_TRANSFORMER_NO_LAYERNORM);
  }
}

// Seeds slot 9 and max_seq_len, which the QAT setter never receives, to show at the end that a
// successful call keeps them.
TEST_F(SelfAttnDescriptor, QatParametersRefusalsAndStores) {
  desc->quant_pairs[9] = {3, 2.f};
  desc->max_seq_len = 99;
  // The after-GEMM refusal stores nothing.
  EXPECT_EQ(setQat(true, false, OVRA_DTYPE_HALF, true, false, 2), OVRA_STATUS_BAD_PARAM);
  // Either after-GEMM flag alone is enough for the refusal, and each refusal logs the same single
  // line.
  EXPECT_EQ(setQat(false, true, OVRA_DTYPE_HALF, true, false, 2), OVRA_STATUS_BAD_PARAM);
  // Still the zero from create, because neither refused call stored the 8 heads.
  EXPECT_EQ(desc->head_num, 0);
  const std::string after =
      "Check failed: The current version does not support use_qk_aftergemm_quant and use_qkv_aftergemm_quant being "
      "true.";
  EXPECT_EQ(logText(), errorLines({after, after}));
  struct Row {
    ovraDataType_t compute;
    bool per_tensor, local;
    int mode;
    std::string lines;
  };
  // Each row breaks exactly one check and logs only that check's message: an INT8 compute type,
  // per-tensor quantisation off, local input quantisation on, or structure 6.
  const Row rows[] = {
      {OVRA_DTYPE_INT8, true, false, 2, errorLine("Check failed: Compute_dtype only support fp16 or fp32.")},
      {OVRA_DTYPE_FLOAT, false, false, 2,
       errorLine("ovraTransformerSelfAttn check failed: quant_per_tensor == true. ")},
      {OVRA_DTYPE_FLOAT, true, true, 2,
       errorLine("ovraTransformerSelfAttn check failed: loacl_input_quant == false. ")},
      {OVRA_DTYPE_HALF, true, false, 6, kEightLines},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.lines);
    const size_t before = logText().size();
    desc->use_residual = true;  // derived fields keep what they had
    EXPECT_EQ(setQat(false, false, r.compute, r.per_tensor, r.local, r.mode), OVRA_STATUS_BAD_PARAM);
    EXPECT_EQ(logText().substr(before), r.lines);
    EXPECT_EQ(desc->head_num, 0);  // every check comes before the first store
    EXPECT_EQ(desc->compute_dtype, OVRA_DTYPE_INVALID);
    EXPECT_TRUE(desc->use_residual);
  }
  // Turns value output on so the next call can show that a successful QAT set clears it.
  ovraSetTransformerSelfAttnEncoderKeyValueOutputMode(desc, true, true);
  // Structure 5 derives residual and outside-residual exactly as it does through v2.
  ASSERT_EQ(setQat(false, false, OVRA_DTYPE_HALF, true, false, 5), OVRA_STATUS_SUCCESS);
  EXPECT_EQ(desc->layernorm_eps, 1e-5f);
  EXPECT_TRUE(desc->online_quant[0] && desc->online_quant[1] && desc->online_quant[2]);
  EXPECT_TRUE(desc->use_query_aftergemm_quant && !desc->use_key_aftergemm_quant && desc->use_value_aftergemm_quant);
  EXPECT_TRUE(desc->use_residual && desc->pre_layernorm_outside_residual);
  EXPECT_FALSE(desc->use_value_output);
  EXPECT_EQ(desc->mask_mode, OVRA_TRANSFORMER_SELF_ATTN_MIX_MASK);
  // Pairs and the packed maximum survive.
  EXPECT_EQ(desc->quant_pairs[9].position, 3);
  EXPECT_EQ(desc->max_seq_len, 99);
}

// Positions of the 16-bit softmax-output record: its two ends are stored; one
// step beyond either is refused and leaves the record as it was.
TEST_F(SelfAttnDescriptor, SoftmaxOutPositionRange) {
  // The record is quant_pairs[3]. The rows run in order: -7 is the last accepted position, so each
  // later refused row expects -7 and scale 3 to remain even though it passes scale 9.
  const struct {
    int pos;
    ovraStatus_t status;
    int16_t stored;
  } positions[] = {
      {-32768, OVRA_STATUS_SUCCESS, -32768}, {32767, OVRA_STATUS_SUCCESS, 32767}, {-7, OVRA_STATUS_SUCCESS, -7},
      {32768, OVRA_STATUS_BAD_PARAM, -7},    {70000, OVRA_STATUS_BAD_PARAM, -7},  {-32769, OVRA_STATUS_BAD_PARAM, -7},
  };
  for (const auto& p : positions) {
    SCOPED_TRACE(p.pos);
    const std::string before = logText();
    EXPECT_EQ(ovraSetTransformerSelfAttnSoftmaxOutPosAndScale(desc, p.pos, p.status == OVRA_STATUS_SUCCESS ? 3.f : 9.f),
              p.status);
    EXPECT_EQ(desc->quant_pairs[3].position, p.stored);
    EXPECT_EQ(desc->quant_pairs[3].scale, 3.f);
    EXPECT_EQ(logText().substr(before.size()),
              p.status == OVRA_STATUS_SUCCESS
                  ? std::string()
                  : errorLine("ovraSetTransformerSelfAttnSoftmaxOutPosAndScale check failed: softmax_out_pos >= "
                              "INT16_MIN && softmax_out_pos <= INT16_MAX. "));
  }
}

// These setters store their values without range checks: a negative maximum token count and an
// INT8 compute type, which the QAT setter would refuse, are both accepted.
TEST_F(SelfAttnDescriptor, SmallSetters) {
  EXPECT_EQ(ovraSetTransformerSelfAttnPackModeMaxToken(desc, -5), OVRA_STATUS_SUCCESS);
  EXPECT_EQ(desc->max_seq_len, -5);
  EXPECT_EQ(ovraSetTransformerSelfAttnComputeType(desc, false, OVRA_DTYPE_INT8), OVRA_STATUS_SUCCESS);
  EXPECT_EQ(desc->compute_dtype, OVRA_DTYPE_INT8);
  EXPECT_EQ(ovraSetTransformerSelfAttnEncoderKeyValueOutputMode(desc, true, false), OVRA_STATUS_SUCCESS);
  EXPECT_TRUE(desc->use_key_output && !desc->use_value_output);
  EXPECT_EQ(ovraSetTransformerSelfAttnFactorPosition(desc, true), OVRA_STATUS_SUCCESS);
  EXPECT_TRUE(desc->after_qk_factor);
  // Distinct positions 0, -1, …, -11 and scales 1 to 12 show each of the twelve pairs landing in
  // its own slot, in argument order.
  int16_t pos[12];
  float scale[12];
  for (int i = 0; i < 12; ++i) {
    pos[i] = static_cast<int16_t>(-i);
    scale[i] = 1.f + i;
  }
  // Twelve null pointers, then twelve position, scale, 9 triples; only the position and scale of
  // each triple are read back here.
  EXPECT_EQ(ovraSetTransformerSelfAttnQATQuantifyParams(
                desc, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                nullptr, pos[0], scale[0], 9, pos[1], scale[1], 9, pos[2], scale[2], 9, pos[3], scale[3], 9, pos[4],
                scale[4], 9, pos[5], scale[5], 9, pos[6], scale[6], 9, pos[7], scale[7], 9, pos[8], scale[8], 9, pos[9],
                scale[9], 9, pos[10], scale[10], 9, pos[11], scale[11], 9),
            OVRA_STATUS_SUCCESS);
  for (int i = 0; i < 12; ++i) {
    EXPECT_EQ(desc->quant_pairs[i].position, -i);
    EXPECT_EQ(desc->quant_pairs[i].scale, 1.f + i);
  }
  // Negative shapes are the compute paths' to refuse.
  EXPECT_EQ(ovraSetTransformerSelfAttnDescriptor_v2(desc, -1, -2, -3, -4, 1.f, 0, 1.f, 0, 1.f, 0, 1.f, 0, 1.f,
                                                    OVRA_TRANSFORMER_NO_LAYERNORM_NO_RESIDUAL,
                                                    OVRA_TRANSFORMER_SELF_ATTN_NO_MASK, false, false),
            OVRA_STATUS_SUCCESS);
  EXPECT_EQ(logText(), "");
}

// ---- workspace query ------------------------------------------------------------------------------

class SelfAttnWorkspace : public SelfAttnDescriptor {
 protected:
  // Sets one head of 64 with the given hidden size and structure, builds an input of the given
  // dims and type (float by default), and returns the size. On failure the log is printed with the
  // expectation.
  size_t query(std::vector<int64_t> dims, int mode = 0, int hidden = 64, ovraDataType_t dtype = F) {
    ovraSetTransformerSelfAttnDescriptor_v2(desc, 1, 64, 64, hidden, 1.f, 0, 1.f, 0, 1.f, 0, 1.f, 0, 1.f,
                                            static_cast<ovraTransformerLayernormResidualStructure_t>(mode),
                                            OVRA_TRANSFORMER_SELF_ATTN_NO_MASK, false, true);
    ovra_test::Descriptor in(dtype, dims);
    size_t size = 0;
    EXPECT_EQ(ovraGetTransformerSelfAttnWorkspaceSize(desc, in.desc, &size), OVRA_STATUS_SUCCESS) << logText();
    return size;
  }
};

// Heads that form no tensor of the compositions (the setter stores them
// unchecked) are refused under the query's own name, the size left as it was.
TEST_F(SelfAttnWorkspace, HeadsThatFormNoTensorAreRefused) {
  // kBadHeads pairs each head count and head size with the check text the query logs for it.
  ovra_test::Descriptor in(F, {2, 8, 64});
  for (const BadHeads& r : kBadHeads) {
    SCOPED_TRACE(std::to_string(r.head_num) + " heads of " + std::to_string(r.head_size_qk));
    ASSERT_EQ(ovraSetTransformerSelfAttnDescriptor_v2(desc, r.head_num, r.head_size_qk, 64, 64, 1.f, 0, 1.f, 0, 1.f,
                                                      0, 1.f, 0, 1.f, OVRA_TRANSFORMER_NO_LAYERNORM_NO_RESIDUAL,
                                                      OVRA_TRANSFORMER_SELF_ATTN_NO_MASK, false, true),
              OVRA_STATUS_SUCCESS);
    const size_t seen = logText().size();
    // Sentinel showing the refused query writes nothing through size.
    size_t size = 7;
    EXPECT_EQ(ovraGetTransformerSelfAttnWorkspaceSize(desc, in.desc, &size), OVRA_STATUS_BAD_PARAM);
    EXPECT_EQ(size, 7u);
    EXPECT_EQ(logText().substr(seen),
              errorLine(std::string("ovraGetTransformerSelfAttnWorkspaceSize check failed: ") + r.failed + ". "));
  }
}

// The sizes fit batch × ceil(seq_len/64) × ceil(hidden/64) × 20 × 4096 bytes, with seq_len taken
// from dims[1]. For example, {1, 65, 64} gives 1 × 2 × 1 × 81920 = 163840, and {512, 2048, 16}
// with hidden 2048 gives 512 × 32 × 32 × 81920. The input's width does not enter.
TEST_F(SelfAttnWorkspace, IntermediateTerm) {
  EXPECT_EQ(query({1, 64, 64}), 81920u);
  EXPECT_EQ(query({1, 65, 64}), 163840u);
  EXPECT_EQ(query({3, 1, 64}, 0, 65), 3u * 20 * 2 * 4096);
  EXPECT_EQ(query({64}), 0u);              // rank 1: seq_len reads 0
  EXPECT_EQ(query({2, 8, 64}, 0, 0), 0u);  // hidden size never set
  EXPECT_EQ(query({512, 2048, 16}, 0, 2048), 42949672960u);
}

// Only structures 2, 4 and 5 add the normalised input, batch × seq_len × width × element size. For
// {2, 8, 64} that adds 4096 bytes for a float input and 2048 for a half input on top of base = 2 ×
// 81920.
TEST_F(SelfAttnWorkspace, PreLayernormStructuresAddTheNormalisedInput) {
  const size_t base = query({2, 8, 64});
  for (int mode : {0, 1, 3, 7}) EXPECT_EQ(query({2, 8, 64}, mode), base) << mode;
  for (int mode : {2, 4, 5}) {
    EXPECT_EQ(query({2, 8, 64}, mode), base + 2 * 8 * 64 * 4) << mode;
    EXPECT_EQ(query({2, 8, 64}, mode, 64, H), base + 2 * 8 * 64 * 2) << mode;  // math type: the input's
  }
  // The structure is written straight into the field, because calling v2 again would reset the
  // compute type just set back to INVALID.
  ovraSetTransformerSelfAttnComputeType(desc, false, OVRA_DTYPE_FLOAT);
  ovra_test::Descriptor half_input(H, {2, 8, 64});
  size_t size = 0;
  desc->layernorm_res_mode = OVRA_TRANSFORMER_PRE_LAYERNORM_NO_RESIDUAL;
  ASSERT_EQ(ovraGetTransformerSelfAttnWorkspaceSize(desc, half_input.desc, &size), OVRA_STATUS_SUCCESS);
  EXPECT_EQ(size, base + 2 * 8 * 64 * 4);  // an explicit compute type decides
}

TEST_F(SelfAttnWorkspace, SizesBeyond64BitsAreRefused) {
  // Structure 0 adds no normalised input, so only the intermediate term, 2e9 × ceil(2e9/64)² ×
  // 81920, overflows here.
  ovraSetTransformerSelfAttnDescriptor_v2(desc, 1, 64, 64, 2000000000, 1.f, 0, 1.f, 0, 1.f, 0, 1.f, 0, 1.f,
                                          OVRA_TRANSFORMER_NO_LAYERNORM_NO_RESIDUAL, OVRA_TRANSFORMER_SELF_ATTN_NO_MASK,
                                          false, false);
  ovra_test::Descriptor in(F, {2000000000, 2000000000, 1});
  size_t size = 5;
  EXPECT_EQ(ovraGetTransformerSelfAttnWorkspaceSize(desc, in.desc, &size), OVRA_STATUS_BAD_PARAM);
  EXPECT_EQ(size, 5u);
  EXPECT_EQ(logText(),
            errorLine("ovraGetTransformerSelfAttnWorkspaceSize: the workspace size does not fit in 64 bits."));
}

// The normalised input a pre-layernorm structure adds (4 bytes per element
// of a float input) is formed in checked 64 bits too: past INT64_MAX, or
// wrapped past 64 bits, it is refused under the query's line; just under,
// answered exactly. The intermediates read the descriptor's hidden size,
// not the input's width.
TEST_F(SelfAttnWorkspace, NormalisedInputBeyond64BitsIsRefused) {
  // For {1, 1, w} with hidden size 64 the intermediates are one block of each: 1 × 1 × 1 × 81920.
  const int64_t intermediates = 20 * 4096;  // one block of rows, one of hidden size
  // 4 × (2^61 - 1) = 2^63 - 4 still passes the normalised-input check; adding 81920 gives 2^63 +
  // 81916. The total may exceed INT64_MAX as long as it fits in 64 unsigned bits.
  EXPECT_EQ(query({1, 1, (int64_t{1} << 61) - 1}, 2), uint64_t{1} << 63 | uint64_t(intermediates - 4));
  // Structure 0 ignores the width, so even 2^62 columns cost only the intermediates.
  EXPECT_EQ(query({1, 1, int64_t{1} << 62}, 0), uint64_t(intermediates));  // no normalised input
  for (const auto& row : std::vector<std::pair<int, int64_t>>{{2, int64_t{1} << 61},    // 2^63
                                                              {4, int64_t{1} << 62},    // 2^64: wrapped to 0
                                                              {5, (int64_t{1} << 62) + 1}}) {  // wrapped to 4
    SCOPED_TRACE(row.first);
    // Each row sets its own pre-layernorm structure before building an input whose normalised term
    // is 2^63, 2^64 or 2^64 + 4 bytes.
    ovraSetTransformerSelfAttnDescriptor_v2(desc, 1, 64, 64, 64, 1.f, 0, 1.f, 0, 1.f, 0, 1.f, 0, 1.f,
                                            static_cast<ovraTransformerLayernormResidualStructure_t>(row.first),
                                            OVRA_TRANSFORMER_SELF_ATTN_NO_MASK, false, true);
    ovra_test::Descriptor in(F, {1, 1, row.second});
    const size_t seen = logText().size();
    size_t size = 5;
    EXPECT_EQ(ovraGetTransformerSelfAttnWorkspaceSize(desc, in.desc, &size), OVRA_STATUS_BAD_PARAM);
    EXPECT_EQ(size, 5u);
    EXPECT_EQ(logText().substr(seen),
              errorLine("ovraGetTransformerSelfAttnWorkspaceSize: the workspace size does not fit in 64 bits."));
  }
}

// The query looks the structure up in the projection tables: a value
// outside them is refused before the lookup, the size left as it was.
TEST_F(SelfAttnWorkspace, StructureOutsideTheTablesIsRefused) {
  // Leaves the descriptor valid in every other respect, so only the structure written below can
  // cause the refusal.
  query({2, 8, 64});
  ovra_test::Descriptor in(F, {2, 8, 64});
  for (int mode : {8, 9, -1, 1000}) {
    SCOPED_TRACE(mode);
    // Written directly because the v2 setter would refuse 8 and -1 before storing them; 1000 is
    // far outside the range the query checks.
    desc->layernorm_res_mode = static_cast<ovraTransformerLayernormResidualStructure_t>(mode);
    const size_t seen = logText().size();
    size_t size = 7;
    EXPECT_EQ(ovraGetTransformerSelfAttnWorkspaceSize(desc, in.desc, &size), OVRA_STATUS_BAD_PARAM);
    EXPECT_EQ(size, 7u);
    EXPECT_EQ(logText().substr(seen),
              errorLine("ovraGetTransformerSelfAttnWorkspaceSize check failed: layernorm_res_mode >= "
                        "OVRA_TRANSFORMER_NO_LAYERNORM_NO_RESIDUAL && layernorm_res_mode <= "
                        "OVRA_TRANSFORMER_POST_LAYERNORM_OUTSIDE_RESIDUAL. "));
  }
}

}  // namespace
