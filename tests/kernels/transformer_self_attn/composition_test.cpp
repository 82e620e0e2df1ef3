// The arch-592 compositions: their own checks, what they leave to the inner
// operators, the workspace they lay out, pack mode and the int8 mode.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "self_attn_test_util.h"

namespace {

using namespace sa_test;
using ovra_test::errorLine;

class SelfAttnComposition : public SelfAttnTest {
 protected:
  void SetUp() override {
    SelfAttnTest::SetUp();
    useModel("QDX590");
  }

  // The call is refused, nothing launched, because a projection result does
  // not fit its slice of the workspace.
  void expectSliceRefusal(EncoderCall& c) {
    takeLog();
    emu::clearLaunchLog();
    EXPECT_EQ(c.run(handle), OVRA_STATUS_BAD_PARAM);
    EXPECT_EQ(takeLog(), errorLine("ovraTransformerSelfAttn: head_num * head_size_qk values per token do not fit the "
                                   "workspace slices of this input."));
    EXPECT_EQ(emu::launchCount(), 0u);
  }
};

Layer layer(int mask = OVRA_TRANSFORMER_SELF_ATTN_ENCODER_MASK) {
  Layer l;
  l.mask = mask;
  l.mode = 4;
  return l;
}

// The check that each projection result fits its slice of the workspace
// forms batch x heads x seq_len x head_size_qk x element size in checked 64
// bits: a product past 64 bits does not fit (it wrapped to 0 and passed). A
// float input [batch, 2^16, 1] with a workspace of its 20 n bytes; nothing is
// launched.
TEST_F(SelfAttnComposition, ProjectionSlicesPast64BitsAreRefused) {
  struct Row {
    const char* what;
    int64_t batch;
    int heads, head_size;
  };
  const std::vector<Row> rows = {
      {"2^14 heads of 2^15: 2^63 bytes", 1 << 16, 1 << 14, 1 << 15},
      {"2^15 heads of 2^15: 2^64 bytes, wrapped to 0", 1 << 16, 1 << 15, 1 << 15},
      {"2^15 heads of 2^16 - 1: wrapped", 1 << 16, 1 << 15, (1 << 16) - 1},
      {"a batch of 2^20: 2^66 values, no projection descriptor", 1 << 20, 1 << 15, 1 << 15},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Layer l = layer();
    l.mode = 0;
    EncoderCall c(l);
    ovra_test::Descriptor input(OVRA_DTYPE_FLOAT, {row.batch, 1 << 16, 1});
    c.desc_input = input.desc;
    c.desc->head_num = row.heads;
    c.desc->head_size_qk = row.head_size;
    c.workspace_size = 20 * static_cast<size_t>(row.batch) << 16;  // 20 n bytes, no projection workspace (structure 0)
    expectSliceRefusal(c);
  }
}

TEST_F(SelfAttnComposition, OwnChecks) {
  {
    Layer l = layer();
    l.value_output = true;
    EncoderCall c(l);
    c.desc_input = nullptr;  // the key/value refusal comes first
    takeLog();
    EXPECT_EQ(c.run(handle), OVRA_STATUS_NOT_SUPPORTED);
    EXPECT_EQ(takeLog(), errorLine("ovraTransformerSelfAttn: key or value output is not supported on QDX500 series."));
  }
  {
    EncoderCall c(layer());
    c.desc_input = nullptr;
    takeLog();
    EXPECT_EQ(c.run(handle), OVRA_STATUS_BAD_PARAM);
    EXPECT_EQ(takeLog(), errorLine("Check failed: desc_input != NULL. "));
    c.desc_input = c.t_input->desc;
    c.desc_weight[0] = nullptr;
    EXPECT_EQ(c.run(handle), OVRA_STATUS_BAD_PARAM);
    EXPECT_EQ(takeLog(), errorLine("Check failed: desc_qweight != NULL. "));
    // Float weights: a missing key weight is attention projection's to report.
    c.desc_weight[0] = c.t_weight[0]->desc;
    c.desc_weight[1] = nullptr;
    emu::clearLaunchLog();
    EXPECT_EQ(c.run(handle), OVRA_STATUS_BAD_PARAM);
    EXPECT_EQ(takeLog(), errorLine("ovraTransformerAttnProj check failed: (k_filter_desc) != (__null). "));
    EXPECT_EQ(emu::launchCount(), 0u);
  }
  {
    DecoderLayer l;
    l.head_major = true;
    DecoderCall c(l);
    c.desc_input = nullptr;
    takeLog();
    EXPECT_EQ(c.run(handle), OVRA_STATUS_BAD_PARAM);
    EXPECT_EQ(takeLog(), errorLine("Check failed: desc_input != NULL. "));
  }
}

TEST_F(SelfAttnComposition, MaskModesTheAttentionRefuses) {
  {
    EncoderCall c(layer(OVRA_TRANSFORMER_SELF_ATTN_DECODER_MASK));
    takeLog();
    emu::clearLaunchLog();
    EXPECT_EQ(c.run(handle), OVRA_STATUS_BAD_PARAM);
    EXPECT_EQ(takeLog(),
              errorLine("ovraSetTransformerAttentionDescriptor check failed: mask_mode == OVRA_ATTN_MASK_NONE || "
                        "mask_mode == OVRA_ATTN_MASK_N || mask_mode == OVRA_ATTN_MASK_NT || mask_mode == "
                        "OVRA_ATTN_MASK_NTT || mask_mode == OVRA_ATTN_MASK_NHTT || mask_mode == "
                        "OVRA_ATTN_MASK_CAUSAL. "));
    EXPECT_EQ(emu::launchCount(), 0u);  // refused before the QKV projection
  }
  struct Row {
    int mask;
    std::string line;
  };
  const Row rows[] = {
      {OVRA_TRANSFORMER_SELF_ATTN_ENCODER_MASK, "ovraTransformerAttention check failed: mask_desc != nullptr. "},
      {OVRA_TRANSFORMER_SELF_ATTN_PACK_MODE, "ovraTransformerAttention check failed: mask_desc != nullptr. "},
      {OVRA_TRANSFORMER_SELF_ATTN_DECODER_MASK,
       "ovraSetTransformerAttentionDescriptor check failed: mask_mode == OVRA_ATTN_MASK_NONE || mask_mode == "
       "OVRA_ATTN_MASK_N || mask_mode == OVRA_ATTN_MASK_NT || mask_mode == OVRA_ATTN_MASK_NTT || mask_mode == "
       "OVRA_ATTN_MASK_NHTT || mask_mode == OVRA_ATTN_MASK_CAUSAL. "},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.mask);
    DecoderLayer l;
    l.head_major = true;
    DecoderCall c(l);
    c.desc->mask_mode = static_cast<ovraTransformerSelfAttnMaskMode_t>(r.mask);
    const std::vector<double> before = c.logicalCache(false);
    takeLog();
    emu::clearLaunchLog();
    EXPECT_EQ(c.run(handle), OVRA_STATUS_BAD_PARAM);
    EXPECT_EQ(takeLog(), errorLine(r.line));
    if (r.mask == OVRA_TRANSFORMER_SELF_ATTN_DECODER_MASK) {
      EXPECT_EQ(emu::launchCount(), 0u);  // refused before the QKV projection
    }
    sync();
    EXPECT_EQ(c.logicalCache(false), before);  // the caches are not written
  }
}

// Both modes index translation tables. mask_mode is stored unchecked by the
// setters and any descriptor field may be written directly: a value outside
// a table is refused before anything is enqueued.
TEST_F(SelfAttnComposition, ModesOutsideTheTablesAreRefusedFirst) {
  const std::string mask_line =
      "ovraTransformerSelfAttn check failed: mask_mode >= OVRA_TRANSFORMER_SELF_ATTN_NO_MASK && mask_mode <= "
      "OVRA_TRANSFORMER_SELF_ATTN_PACK_MODE. ";
  const std::string structure_line =
      "ovraTransformerSelfAttn check failed: layernorm_res_mode >= OVRA_TRANSFORMER_NO_LAYERNORM_NO_RESIDUAL && "
      "layernorm_res_mode <= OVRA_TRANSFORMER_POST_LAYERNORM_OUTSIDE_RESIDUAL. ";
  struct Row {
    bool structure;  // else mask_mode
    int value;
  };
  const Row rows[] = {{false, 6}, {false, 7}, {false, -1}, {false, 1000}, {false, INT32_MIN},
                      {true, 8},  {true, -1}, {true, 1000}};
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.structure ? "layernorm_res_mode " : "mask_mode ") + std::to_string(r.value));
    const std::string& line = r.structure ? structure_line : mask_line;
    {
      // The mask mode through the setter, which stores it as given.
      EncoderCall c(layer(r.structure ? OVRA_TRANSFORMER_SELF_ATTN_ENCODER_MASK : r.value));
      if (r.structure) c.desc->layernorm_res_mode = static_cast<ovraTransformerLayernormResidualStructure_t>(r.value);
      takeLog();
      emu::clearLaunchLog();
      EXPECT_EQ(c.run(handle), OVRA_STATUS_BAD_PARAM);
      EXPECT_EQ(takeLog(), errorLine(line));
      EXPECT_EQ(emu::launchCount(), 0u);
    }
    {
      DecoderLayer l;
      l.head_major = true;
      DecoderCall c(l);
      if (r.structure) {
        c.desc->layernorm_res_mode = static_cast<ovraTransformerLayernormResidualStructure_t>(r.value);
      } else {
        c.desc->mask_mode = static_cast<ovraTransformerSelfAttnMaskMode_t>(r.value);
      }
      takeLog();
      emu::clearLaunchLog();
      EXPECT_EQ(c.run(handle), OVRA_STATUS_BAD_PARAM);
      EXPECT_EQ(takeLog(), errorLine(line));
      EXPECT_EQ(emu::launchCount(), 0u);
    }
  }
}

// The setters store any head count and size. Those that form no tensor of
// the composition are refused by self-attention itself before an inner
// descriptor is built: on QDX590, and on QDX370's retry after the own
// kernels failed. What the compositions do not read (head_size_v,
// hidden_size) stays unchecked.
TEST_F(SelfAttnComposition, HeadsThatFormNoTensorAreRefusedFirst) {
  const std::string following = errorLine("Following error occurred while launching 270/370 version kernel: ");
  for (const char* model : {"QDX590", "QDX370"}) {
    useModel(model);
    const bool retry = std::string(model) == "QDX370";
    for (const BadHeads& r : kBadHeads) {
      SCOPED_TRACE(std::string(model) + ": " + std::to_string(r.head_num) + " heads of " +
                   std::to_string(r.head_size_qk));
      const std::string line = errorLine(std::string("ovraTransformerSelfAttn check failed: ") + r.failed + ". ");
      auto refused = [&](auto& c) {
        c.desc->head_num = r.head_num;
        c.desc->head_size_qk = r.head_size_qk;
        takeLog();
        emu::clearLaunchLog();
        EXPECT_EQ(c.run(handle), OVRA_STATUS_BAD_PARAM);
        const std::string log = takeLog();
        if (retry) {
          EXPECT_EQ(log.rfind(line + following, 0), 0u) << log;  // the own attempt's lines follow
        } else {
          EXPECT_EQ(log, line);
        }
        EXPECT_EQ(emu::launchCount(), 0u);
      };
      EncoderCall encoder(layer());
      refused(encoder);
      DecoderLayer l;
      l.head_major = true;
      DecoderCall decoder(l);
      refused(decoder);
    }
  }
  useModel("QDX590");
  EncoderCall encoder(layer());
  DecoderLayer l;
  l.head_major = true;
  DecoderCall decoder(l);
  for (ovraTransformerSelfAttnDescriptor_t d : {encoder.desc, decoder.desc}) {
    d->head_size_v = -3;
    d->hidden_size = INT32_MIN;
  }
  takeLog();
  EXPECT_EQ(encoder.run(handle), OVRA_STATUS_SUCCESS) << takeLog();
  EXPECT_EQ(decoder.run(handle), OVRA_STATUS_SUCCESS) << takeLog();
  sync();
  expectClose(encoder.result(), encoderReference(encoder).output, 2e-5);
  expectClose(decoder.result(), decoderReference(decoder).output, 2e-5);
}

TEST_F(SelfAttnComposition, WorkspaceAndShapesAreChecked) {
  {
    EncoderCall c(layer());
    c.workspace_size = 20 * c.t_input->elements();  // no room for the projection workspace
    takeLog();
    emu::clearLaunchLog();
    EXPECT_EQ(c.run(handle), OVRA_STATUS_BAD_PARAM);
    EXPECT_NE(takeLog().find("ovraTransformerSelfAttn: workspace_size " + std::to_string(c.workspace_size) +
                             " is smaller than the "),
              std::string::npos);
    EXPECT_EQ(emu::launchCount(), 0u);
  }
  {
    // A hidden size five times the input width (float): each projection
    // would overrun its slice of the workspace into the next one.
    Layer l = layer();
    l.mode = 0;
    l.width = 6;
    EncoderCall c(l);
    expectSliceRefusal(c);
  }
  {
    DecoderLayer l;
    l.head_major = true;
    DecoderCall c(l);
    c.workspace_size = 1000;
    takeLog();
    EXPECT_EQ(c.run(handle), OVRA_STATUS_BAD_PARAM);
    EXPECT_NE(takeLog().find("is smaller than the"), std::string::npos);
    c.workspace_size = c.t_workspace->bytes();
    c.desc->head_size_qk = 32;
    EXPECT_EQ(c.run(handle), OVRA_STATUS_BAD_PARAM);
    EXPECT_EQ(takeLog(), errorLine("ovraTransformerSelfAttn check failed: head_num * head_size_qk == input_dim[2]. "));
  }
  {
    DecoderLayer l;
    l.head_major = true;
    l.w = I8;
    DecoderCall c(l);
    takeLog();
    emu::clearLaunchLog();
    EXPECT_EQ(c.run(handle), OVRA_STATUS_NOT_SUPPORTED);
    EXPECT_EQ(takeLog(),
              errorLine("ovraTransformerSelfAttn: the decoder does not support integer weights on QDX500 series."));
    EXPECT_EQ(emu::launchCount(), 0u);
  }
}

TEST_F(SelfAttnComposition, PackedAndLengthMasks) {
  {
    Layer l = layer(OVRA_TRANSFORMER_SELF_ATTN_PACK_MODE);
    l.seq = 11;
    l.lengths = {4, 7};
    l.max_seq_len = 7;
    EncoderCall c(l);
    ASSERT_EQ(c.run(handle), OVRA_STATUS_SUCCESS) << takeLog();
    sync();
    expectClose(c.result(), encoderReference(c).output, 2e-5);
  }
  {
    Layer l = layer(OVRA_TRANSFORMER_SELF_ATTN_SELF_GEN_ENCODER_MASK);
    l.lengths = {3, 8};
    l.mode = 5;
    EncoderCall c(l);
    ASSERT_EQ(c.run(handle), OVRA_STATUS_SUCCESS) << takeLog();
    sync();
    expectClose(c.result(), encoderReference(c).output, 2e-5);
  }
}

// INT8 weights: the projections and the attention run quantised. The query
// factor is applied once whether it belongs to the query or to the product.
TEST_F(SelfAttnComposition, Int8ModeScalesTheQueryOnce) {
  Layer l = layer(OVRA_TRANSFORMER_SELF_ATTN_NO_MASK);
  l.mode = 0;
  l.w = I8;
  l.heads = 2;
  l.head_size = 32;
  l.query_factor = 0.25f;
  l.quant.weight_pos = -9;
  l.quant.input_pos = -6;
  l.quant.out_pos[0] = l.quant.out_pos[1] = l.quant.out_pos[2] = -5;
  l.quant.out_pos[3] = -6;
  std::vector<double> results[2];
  for (bool after : {false, true}) {
    l.after_qk = after;
    EncoderCall c(l);
    c.desc->use_quantify_scale = true;
    c.desc->quant_per_tensor = true;
    c.desc->quant_pairs[3] = {-7, 1.f};  // softmax output
    ovraSetTensorDescriptorPositionAndScale(c.desc_output, -6, 1.f);
    ASSERT_EQ(c.run(handle), OVRA_STATUS_SUCCESS) << takeLog();
    sync();
    results[after] = c.result();
  }
  // One application of the factor: both positions give the same layer.
  expectClose(results[0], results[1], 0.05, "factor on the query vs on the product");
}

}  // namespace
