// The mode rules of the arch-270/370 encoder: every rule's lines in order
// (BAD_PARAM, nothing launched), the exact workspace, and which launcher
// a call reaches.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <memory>

#include "self_attn_test_util.h"

namespace {

using namespace sa_test;
using ovra_test::errorLine;

// Builds the exact log line for a failed check: the expression is framed by the entry's check
// prefix and a closing ". ", then passed through errorLine, so a row can compare the whole log
// text and not just a substring.
std::string failed(const std::string& expression) {
  return errorLine("ovraTransformerSelfAttn check failed: " + expression + ". ");
}
// The status-check line that follows a launcher's own refusal; it is appended in the two
// launcher-failure rows, and the Dispatch cases expect it at the end of the log.
const std::string kStatusLine = failed("check_status == OVRA_STATUS_SUCCESS");
// Launch dims handed to modeRules, always paired in the same way: UNION1 with {4, 8, 1}, UNION4
// with {16, 1, 1} and UNION8 with {32, 1, 1}.
constexpr vuskDim3_t kUnion1{4, 8, 1}, kUnion4{16, 1, 1}, kUnion8{32, 1, 1};

// One table entry: edits to the half4 baseline, edits to the built call, the function type and dim
// given to modeRules, and the full log text expected from it.
struct Row {
  const char* name;
  std::function<void(Layer&)> on_layer;
  std::function<void(EncoderCall&)> on_call;  // after the checks ran
  vuskFunctionType_t type;
  vuskDim3_t dim;
  std::string lines;  // empty: success with one launch
  // Only the arch-270 float-weight row overrides this default.
  const char* model = "QDX370";
};

// Baseline every row starts from: fp16 input, weight and compute, with 4 heads of size 64, so the
// checks' head product gives a hidden size of 4 × 64 = 256.
Layer half4() {
  Layer l;
  l.random = false;
  l.in = l.w = H;
  l.compute = H;
  l.heads = 4;
  l.head_size = 64;
  l.mask = OVRA_TRANSFORMER_SELF_ATTN_ENCODER_MASK;
  return l;
}

// Pack layer with int8 weights and 12 heads; the lengths 8 + 12 add up to the 20 tokens of seq,
// and only max_seq_len varies between callers (384 launches, 385 and 0 are refused).
Layer int8Pack(int max_seq_len) {
  Layer l = half4();
  l.w = I8;
  l.heads = 12;
  l.mode = 5;
  l.seq = 20;
  l.mask = OVRA_TRANSFORMER_SELF_ATTN_PACK_MODE;
  l.lengths = {8, 12};
  l.max_seq_len = max_seq_len;
  return l;
}

// The four-head, head-size-80 configuration on an input wider than its hidden
// size (no bias: the output bias would be as long as the hidden size).
void head80(Layer& l, int seq = 8) {
  l.head_size = 80;
  l.mode = 2;
  // The hidden size stays 4 × 80 = 320, so the input is wider than it; 880 is one of the
  // in_channel values that the value-output rule lists.
  l.width = 880;
  l.bias = false;
  l.seq = seq;
}

// Descriptors made through desc live as long as the fixture, so the handles stored in an
// EncoderCall stay valid through check and modeRules.
class SelfAttnEncoderModes : public DrySelfAttnTest {
 protected:
  // Returns the handle of the descriptor just added to pool_, which keeps ownership of it.
  ovraTensorDescriptor_t desc(ovraDataType_t t, std::vector<int64_t> dims) {
    pool_.push_back(std::make_unique<ovra_test::Descriptor>(t, std::move(dims)));
    return pool_.back()->desc;
  }
  // unique_ptr keeps each Descriptor at a fixed address when the vector grows, so earlier handles
  // are not moved.
  std::vector<std::unique_ptr<ovra_test::Descriptor>> pool_;
};

// Each row breaks one rule of the baseline. The call must still pass check, and then modeRules
// must either launch exactly once (empty lines) or return BAD_PARAM with exactly the expected log
// and no launch.
TEST_F(SelfAttnEncoderModes, EveryRule) {
  // Lets the row lambdas, which capture by reference, build descriptors owned by the fixture.
  auto d = [this](ovraDataType_t t, std::vector<int64_t> dims) { return desc(t, std::move(dims)); };
  // Expected log for the pack-mode row outside the pack configuration; the residual-quantisation
  // row spells its own copy of these lines.
  const std::string kPackRules =
      errorLines({"if you want to use pack mode, the following rules should be met:",
                  "On QDX370-X4, input_type = fp16/fp32, weight_type = fp16/fp32/int8,",
                  "On QDX370-S4/X8, input_type = fp16/fp32, weight_type = fp16/fp32,",
                  "head_num must be 12, max token must be less 385,",
                  "layernorm_res_mode must OVRA_TRANSFORMER_PRE_LAYERNORM_OUTSIDE_RESIDUAL"});
  // Shared by the four out-of-range head-size rows: fp16 allows [16, 129) and fp32 allows [16,
  // 65), so 65 on float, 129 on half, 15, and the lowest int32 are each refused.
  const std::string kRange = errorLines({"ovraTransformerSelfAttn: Only QDX370 support this mode.",
                                         "Compute_type = fp16, seq_len less 513, head_size support [16, 129).",
                                         "Compute_type = fp32, seq_len less 513, head_size support [16, 65)."});
  // Each row fails at one rule, so its expected text isolates that rule's lines.
  const std::vector<Row> rows = {
      {"residual width",
       [](Layer& l) {
         // The 512-wide input differs from the hidden size of 256, which the residual rule refuses
         // for mode 1.
         l.mode = 1;
         l.width = 512;
         l.bias = false;
       },
       nullptr, VUSK_FUNC_TYPE_UNION1, kUnion1,
       errorLine("ovraTransformerSelfAttn: when use_residual, input_dim[2] == hidden_size")},
      {"pack batch, integer weights too",
       [](Layer& l) {
         l = int8Pack(20);
         // I16 weights show that the batch rule applies to integer weights as well as int8.
         l.w = I16;
       },
       [&](EncoderCall& c) {
         // 2 × 10 = 20 tokens and a width of 768 = 12 × 64 still pass check; only batch 2 runs
         // against the pack rule's batch of 1.
         c.desc_input = c.desc_output = d(H, {2, 10, 768});
       },
       VUSK_FUNC_TYPE_UNION4, kUnion4,
       errorLines({"ovraTransformerSelfAttn: when use pack mode, batch_size must set 1,",
                   "please check input_dim and output_dim"})},
      {"integer launcher failure",
       [](Layer& l) {
         // Four heads with int8 weights pass the float rules and reach the integer launcher, which
         // accepts only 8, 12 or 16 heads; its refusal is followed by the status line.
         l.w = I8;
         l.heads = 4;
       },
       nullptr, VUSK_FUNC_TYPE_UNION4, kUnion4,
       failed("(head_num == 8 || head_num == 12 || head_num == 16)") + kStatusLine},
      {"17 heads",
       [](Layer& l) {
         // 17 × 16 = 272 keeps a consistent hidden size, so only the head cap of 16 fails.
         l.heads = 17;
         l.head_size = 16;
       },
       nullptr, VUSK_FUNC_TYPE_UNION1, kUnion1, failed("head_num <= 16")},
      {"float weights on arch 270", [](Layer&) {}, nullptr, VUSK_FUNC_TYPE_UNION1, kUnion1,
       failed("arch == OVRA_QDX370"), "QDX270"},
      {"residual input quantisation", [](Layer&) {}, [](EncoderCall& c) { c.desc->residual_input_quant = true; },
       VUSK_FUNC_TYPE_UNION1, kUnion1,
       errorLines({"ovraTransformerSelfAttn: only QAT mode supports residual_input_quant.",
                   "if you want to use pack mode, the following rules should be met:",
                   "On QDX370-X4, input_type = fp16/fp32, weight_type = fp16/fp32/int8 or",
                   "On QDX370-S4/X8, input_type = fp16/fp32, weight_type = fp16/fp32,",
                   "head_num must be 12, max token must be less 385,",
                   "layernorm_res_mode must OVRA_TRANSFORMER_PRE_LAYERNORM_OUTSIDE_RESIDUAL"})},
      {"head-80 configuration, value head size",
       [](Layer& l) { head80(l); }, [](EncoderCall& c) { c.desc->head_size_v = 64; }, VUSK_FUNC_TYPE_UNION4, kUnion4,
       failed("head_size_v == 80")},
      {"head size 65 with float compute",
       [](Layer& l) {
         // With fp32 compute the head-size range ends at 64, so 65 is just outside it.
         l.in = l.w = l.compute = F;
         l.head_size = 65;
       },
       nullptr, VUSK_FUNC_TYPE_UNION1, kUnion1, kRange},
      {"head size 129 with half compute", [](Layer& l) { l.head_size = 129; }, nullptr, VUSK_FUNC_TYPE_UNION1, kUnion1,
       kRange},
      {"head size 15", [](Layer& l) { l.head_size = 15; }, nullptr, VUSK_FUNC_TYPE_UNION1, kUnion1, kRange},
      {"head size of the lowest int", [](Layer&) {},
       [](EncoderCall& c) { c.desc->head_size_qk = std::numeric_limits<int32_t>::min(); }, VUSK_FUNC_TYPE_UNION1,
       kUnion1, kRange},
      {"mix mask with high precision",
       [](Layer& l) {
         // At 4 heads of size 64, the mix mask needs use_hp_active to be false.
         l.mask = OVRA_TRANSFORMER_SELF_ATTN_MIX_MASK;
         l.hp = true;
       },
       nullptr, VUSK_FUNC_TYPE_UNION1, kUnion1,
       errorLines({"ovraTransformerSelfAttn: Head_num is 4 and head_size_qk is 64:",
                   "mix_mask only support fp16 and use_hp_active is false."})},
      {"input width",
       [](Layer& l) {
         // A 128-wide input against the hidden size of 256; bias stays off so that only the
         // input-width rule fires.
         l.width = 128;
         l.bias = false;
       },
       nullptr, VUSK_FUNC_TYPE_UNION1, kUnion1, failed("tensor_params.input_tensor.tensor_dim[2] == hidden_size")},
      {"output width", [](Layer&) {},
       [&](EncoderCall& c) {
         // The output weight is resized along with the output but keeps 256 columns, so its own
         // column rule still passes and only the output width fails.
         c.desc_output = d(H, {2, 8, 128});
         c.desc_weight[3] = d(H, {128, 256});
       },
       VUSK_FUNC_TYPE_UNION1, kUnion1, failed("hidden_size == tensor_params.output_tensor.tensor_dim[2]")},
      {"value output with float compute",
       [](Layer& l) {
         // Value output needs fp16 compute at 4 heads of size 64, so fp32 fails with the whole
         // value-output text.
         l.in = l.w = l.compute = F;
         l.value_output = true;
       },
       nullptr, VUSK_FUNC_TYPE_UNION1, kUnion1,
       errorLines(
           {"ovraTransformerSelfAttn:", "if you want to use enable_value_output, the following rules should be met:",
            "mask is mix_mask or encoder_mask, ln_mode is pre_ln_inside or pre_ln_no_res.",
            "head_num is 4, head_size is 64, compute_type is fp16, seq_len less 512 or",
            "head_num is 4, head_size is 80, in_channel is 320/560/880, seq_len less 512."})},
      {"compute type int8", [](Layer&) {}, [](EncoderCall& c) { c.desc->compute_dtype = OVRA_DTYPE_INT8; },
       VUSK_FUNC_TYPE_UNION1, kUnion1, failed("compute_type == OVRA_DTYPE_FLOAT || compute_type == OVRA_DTYPE_HALF")},
      {"workspace one byte larger", [](Layer&) {}, [](EncoderCall& c) { c.workspace_size += 1; }, VUSK_FUNC_TYPE_UNION1,
       kUnion1, errorLine("ovraTransformerSelfAttn: workspace malloc size != workspace_size")},
      {"workspace one byte smaller", [](Layer&) {}, [](EncoderCall& c) { c.workspace_size -= 1; },
       VUSK_FUNC_TYPE_UNION1, kUnion1, errorLine("ovraTransformerSelfAttn: workspace malloc size != workspace_size")},
      {"4 heads, decoder mask", [](Layer& l) { l.mask = OVRA_TRANSFORMER_SELF_ATTN_DECODER_MASK; }, nullptr,
       VUSK_FUNC_TYPE_UNION1, kUnion1,
       errorLines({"Check failed: when head_num = 4, mask_mode must be", "OVRA_TRANSFORMER_SELF_ATTN_NO_MASK,",
                   "OVRA_TRANSFORMER_SELF_ATTN_ENCODER_MASK,", "OVRA_TRANSFORMER_SELF_ATTN_MIX_MASK,",
                   "OVRA_TRANSFORMER_SELF_ATTN_SELF_GEN_ENCODER_MASK."})},
      {"8 heads, mix mask",
       [](Layer& l) {
         l.heads = 8;
         l.mask = OVRA_TRANSFORMER_SELF_ATTN_MIX_MASK;
       },
       nullptr, VUSK_FUNC_TYPE_UNION4, kUnion4,
       errorLines({"Check failed: when head_num = 8 or 16, mask_mode must be", "OVRA_TRANSFORMER_SELF_ATTN_NO_MASK,",
                   "OVRA_TRANSFORMER_SELF_ATTN_ENCODER_MASK,", "OVRA_TRANSFORMER_SELF_ATTN_SELF_GEN_ENCODER_MASK"})},
      {"12 heads, mix mask",
       [](Layer& l) {
         l.heads = 12;
         l.mask = OVRA_TRANSFORMER_SELF_ATTN_MIX_MASK;
       },
       nullptr, VUSK_FUNC_TYPE_UNION4, kUnion4,
       errorLines({"Check failed: when head_num = 12, mask_mode must be", "OVRA_TRANSFORMER_SELF_ATTN_NO_MASK,",
                   "OVRA_TRANSFORMER_SELF_ATTN_ENCODER_MASK,", "OVRA_TRANSFORMER_SELF_ATTN_SELF_GEN_ENCODER_MASK,",
                   "OVRA_TRANSFORMER_SELF_ATTN_PACK_MODE"})},
      {"pack mode outside the pack configuration",
       [](Layer& l) {
         // Half weights satisfy the type rule; mode 0 replaces int8Pack's mode 5, which the pack
         // dispatch cases launch with, and this brings the full pack-rules text.
         l = int8Pack(20);
         l.w = H;
         l.mode = 0;
       },
       nullptr, VUSK_FUNC_TYPE_UNION4, kUnion4, kPackRules},
      {"6 heads, decoder mask",
       [](Layer& l) {
         // With 6 heads the general mask list applies, not the head-specific lists of the 4-,
         // 8/16- and 12-head rows.
         l.heads = 6;
         l.mask = OVRA_TRANSFORMER_SELF_ATTN_DECODER_MASK;
       },
       nullptr, VUSK_FUNC_TYPE_UNION1, kUnion1,
       errorLines({"Check failed: mask_mode must be", "OVRA_TRANSFORMER_SELF_ATTN_NO_MASK,",
                   "OVRA_TRANSFORMER_SELF_ATTN_ENCODER_MASK,", "OVRA_TRANSFORMER_SELF_ATTN_MIX_MASK,",
                   "OVRA_TRANSFORMER_SELF_ATTN_SELF_GEN_ENCODER_MASK,", "OVRA_TRANSFORMER_SELF_ATTN_PACK_MODE"})},
      {"head-80, seq_len 129", [](Layer& l) { head80(l, 129); }, nullptr, VUSK_FUNC_TYPE_UNION4, kUnion4,
       failed("seq_len < 129")},
      {"head-80, seq_len 128", [](Layer& l) { head80(l, 128); }, nullptr, VUSK_FUNC_TYPE_UNION4, kUnion4, ""},
      // An empty sequence has a workspace of 0 bytes, which the checks refuse: a
      // workspace given anyway stops at the exact-size rule.
      {"4 heads, seq_len 0", [](Layer& l) { l.seq = 0; }, [](EncoderCall& c) { c.workspace_size = 1; },
       VUSK_FUNC_TYPE_UNION1, kUnion1, errorLine("ovraTransformerSelfAttn: workspace malloc size != workspace_size")},
      {"12 heads, seq_len 513",
       [](Layer& l) {
         // 12 heads at 513 tokens, one past the seq_len < 513 bound; the next row at 512 launches
         // once.
         l.heads = 12;
         l.seq = 513;
         l.batch = 1;
       },
       nullptr, VUSK_FUNC_TYPE_UNION4, kUnion4, failed("seq_len < 513")},
      {"12 heads, seq_len 512",
       [](Layer& l) {
         l.heads = 12;
         l.seq = 512;
         l.batch = 1;
       },
       nullptr, VUSK_FUNC_TYPE_UNION4, kUnion4, ""},
      {"packed int8 on eight clusters, maximum 385", [](Layer& l) { l = int8Pack(385); }, nullptr,
       VUSK_FUNC_TYPE_UNION8, kUnion8, failed("max_seq_len < 385")},
      {"packed int8 on eight clusters, maximum 0", [](Layer& l) { l = int8Pack(0); }, nullptr, VUSK_FUNC_TYPE_UNION8,
       kUnion8, failed("max_seq_len != 0")},
      {"head product",
       [](Layer& l) {
         // 2 × 16 = 32, while the hidden size and width are both 40, so the head-product check
         // fails and no width check does.
         l.heads = 2;
         l.head_size = 16;
         l.width = 40;
         l.bias = false;
       },
       [](EncoderCall& c) { c.desc->hidden_size = 40; }, VUSK_FUNC_TYPE_UNION1, kUnion1,
       failed("hidden_size == head_size_qk * head_num")},
      // What the kernels would read or write past the caller's tensors.
      {"query weight of fewer rows than the hidden size", [](Layer&) {},
       [&](EncoderCall& c) { c.desc_weight[0] = d(H, {128, 256}); }, VUSK_FUNC_TYPE_UNION1, kUnion1,
       failed("tensor_params.qweight_tensor.tensor_dim[0] == hidden_size")},
      {"value weight of fewer rows than the hidden size", [](Layer&) {},
       [&](EncoderCall& c) { c.desc_weight[2] = d(H, {128, 256}); }, VUSK_FUNC_TYPE_UNION1, kUnion1,
       failed("tensor_params.vweight_tensor.tensor_dim[0] == hidden_size")},
      {"output weight of fewer columns than the hidden size", [](Layer&) {},
       [&](EncoderCall& c) { c.desc_weight[3] = d(H, {256, 128}); }, VUSK_FUNC_TYPE_UNION1, kUnion1,
       failed("tensor_params.oweight_tensor.tensor_dim[1] == hidden_size")},
      {"head-80, output narrower than the input",
       [](Layer& l) { head80(l); },
       [&](EncoderCall& c) {
         // The head80 input is 880 wide, and a 320-wide output with a matching 320 × 320 output
         // weight breaks only the rule that output and input widths are equal.
         c.desc_output = d(H, {2, 8, 320});
         c.desc_weight[3] = d(H, {320, 320});
       },
       VUSK_FUNC_TYPE_UNION4, kUnion4,
       failed("tensor_params.output_tensor.tensor_dim[2] == tensor_params.input_tensor.tensor_dim[2]")},
      {"head-80, output bias of the hidden size on a wider input",
       [](Layer& l) {
         head80(l);
         // Bias back on, with an output bias of the hidden size 320 on the 880 input, which the
         // bias rule allows only when hidden size equals input width.
         l.bias = true;
       },
       [&](EncoderCall& c) { c.desc_bias[3] = d(H, {320}); }, VUSK_FUNC_TYPE_UNION4, kUnion4,
       failed("!use_bias || hidden_size == tensor_params.input_tensor.tensor_dim[2]")},
      {"float launcher failure",
       [](Layer&) {},
       nullptr,
       VUSK_FUNC_TYPE_UNION16,
       {64, 1, 1},
       errorLine("ovraTransformerSelfAttn: failed to choose kernel to launch") + kStatusLine},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // The model is set before the call is built, so each row runs on its own arch.
    useModel(r.model);
    // A fresh baseline for every row, so edits never carry over between rows.
    Layer l = half4();
    r.on_layer(l);
    EncoderCall c(l);
    EncoderSteps steps;
    // Call edits are applied before check, which must still accept them.
    if (r.on_call) r.on_call(c);
    // check has to succeed, so any refusal below comes from modeRules; on failure the log is
    // printed.
    ASSERT_EQ(steps.check(handle, c), OVRA_STATUS_SUCCESS) << takeLog();
    // Drains check's output, so the log compared below holds only what modeRules wrote.
    takeLog();
    // Launch counts below then cover modeRules alone.
    emu::clearLaunchLog();
    const ovraStatus_t st = steps.modeRules(handle, c, r.type, r.dim);
    if (r.lines.empty()) {
      EXPECT_EQ(st, OVRA_STATUS_SUCCESS) << takeLog();
      EXPECT_EQ(emu::launchCount(), 1u);
    } else {
      EXPECT_EQ(st, OVRA_STATUS_BAD_PARAM);
      EXPECT_EQ(takeLog(), r.lines);
      EXPECT_EQ(emu::launchCount(), 0u);
    }
  }
}

// Which launcher the weights and the pack configuration choose.
TEST_F(SelfAttnEncoderModes, Dispatch) {
  // One dispatch case: a layer, the function type and dim passed to modeRules, and the kernel-name
  // prefix of the expected launch.
  struct Case {
    const char* name;
    Layer layer;
    vuskFunctionType_t type;
    vuskDim3_t dim;
    const char* kernel_prefix;  // empty: refused by the integer launcher's pack rule
    const char* model;
  };
  // I16 weights with mode 5 at 8 heads.
  Layer int16 = half4();
  int16.w = I16;
  int16.heads = 8;
  int16.mode = 5;  // refused by the integer launcher, never by the float rules
  // Int8 weights at 8 heads on QDX270, where the integer kernel still launches.
  Layer int8_270 = half4();
  int8_270.w = I8;
  int8_270.heads = 8;
  const Case cases[] = {
      {"int8 pack, maximum 384, Union4", int8Pack(384), VUSK_FUNC_TYPE_UNION4, kUnion4,
       "_Z35qdxUnion4xFpxInt8PackKernelselfAttn", "QDX370"},
      {"int8 pack, maximum 385, Union4", int8Pack(385), VUSK_FUNC_TYPE_UNION4, kUnion4, "", "QDX370"},
      {"int16 always the integer launcher", int16, VUSK_FUNC_TYPE_UNION4, kUnion4, "", "QDX370"},
      {"int8 on arch 270", int8_270, VUSK_FUNC_TYPE_UNION4, kUnion4, "_Z25qdxUnion4KernelencAttn128", "QDX270"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    useModel(k.model);
    EncoderCall c(k.layer);
    EncoderSteps steps;
    ASSERT_EQ(steps.check(handle, c), OVRA_STATUS_SUCCESS) << takeLog();
    takeLog();
    emu::clearLaunchLog();
    const ovraStatus_t st = steps.modeRules(handle, c, k.type, k.dim);
    // A non-empty prefix means the call must succeed with one launch.
    if (*k.kernel_prefix) {
      ASSERT_EQ(st, OVRA_STATUS_SUCCESS) << takeLog();
      // rfind at position 0 tests whether the kernel name starts with the prefix.
      EXPECT_EQ(ovra_test::onlyLaunch().kernel.rfind(k.kernel_prefix, 0), 0u) << ovra_test::onlyLaunch().kernel;
    } else {
      EXPECT_EQ(st, OVRA_STATUS_BAD_PARAM);
      const std::string log = takeLog();
      // The integer launcher's text varies by case, so only its "Check failed: " marker is looked
      // for.
      EXPECT_NE(log.find("Check failed: "), std::string::npos) << log;  // the integer launcher's refusal
      // The log must end with the status line that follows a launcher's refusal.
      EXPECT_EQ(log.substr(log.size() - kStatusLine.size()), kStatusLine);
    }
  }
}

}  // namespace
