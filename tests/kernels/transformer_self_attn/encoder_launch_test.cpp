// The encoder launchers: the integer-weight launcher's rules and its four
// kernels, the float launcher's families by task type and shape, their
// instances, the arguments the host passes, and the launch lines.
#include <gtest/gtest.h>

#include <functional>

#include "self_attn_test_util.h"
#include "support/child_process.h"

namespace {

using namespace sa_test;
using ovra_test::errorLine;

// Same log format as the check tests: the fixed prefix, the expression and the trailing ". ".
std::string failed(const std::string& expression) {
  return errorLine("ovraTransformerSelfAttn check failed: " + expression + ". ");
}

// Half input, int8 weights, head size 64 and the encoder mask. Hidden size is heads × 64, for
// example 512 for 8 heads and 1024 for 16.
Layer int8Layer(int heads, int seq) {
  Layer l;
  l.random = false;
  l.in = H;
  l.w = I8;
  l.heads = heads;
  l.head_size = 64;
  l.seq = seq;
  l.mask = OVRA_TRANSFORMER_SELF_ATTN_ENCODER_MASK;
  return l;
}

class SelfAttnEncoderLaunch : public DrySelfAttnTest {
 protected:
  // The launcher's status after the checks have filled the records.
  ovraStatus_t launch(EncoderCall& c, bool integer, vuskFunctionType_t type, vuskDim3_t dim) {
    // EXPECT rather than ASSERT: a failing check is reported, but the launcher still runs on
    // whatever records were filled.
    EncoderSteps steps;
    EXPECT_EQ(steps.check(handle, c), OVRA_STATUS_SUCCESS) << takeLog();
    takeLog();
    // Clears earlier launch records so that launchCount and onlyLaunch see this call alone.
    emu::clearLaunchLog();
    return integer ? steps.intLauncher(handle, c, type, dim) : steps.floatLauncher(handle, c, type, dim);
  }
};

TEST_F(SelfAttnEncoderLaunch, IntegerLauncherRules) {
  const std::string mask8 =
      errorLines({"Check failed: when head_num = 8, mask_mode must be", "OVRA_TRANSFORMER_SELF_ATTN_NO_MASK,",
                  "OVRA_TRANSFORMER_SELF_ATTN_DECODER_MASK,", "OVRA_TRANSFORMER_SELF_ATTN_ENCODER_MASK"});
  struct Row {
    const char* name;
    Layer layer;
    std::function<void(EncoderCall&)> on_call;
    vuskFunctionType_t type;
    std::string lines;
    ovraStatus_t status;
  };
  // Returns a modified copy, so rows can vary a shared base layer without touching it.
  auto with = [](Layer l, std::function<void(Layer&)> f) {
    f(l);
    return l;
  };
  const ovraStatus_t B = OVRA_STATUS_BAD_PARAM;
  // These descriptors live on the stack for the whole table. Rows keep only their raw handles.
  ovra_test::Descriptor half_weight(H, {512, 512}), int16_weight(I16, {512, 512}), int8_weight(I8, {512, 512});
  // Expected when all weights are integer but not all of the query weight's type.
  const std::string mixed_types = failed(
      "tensor_params.kweight_tensor.tensor_type == weight_type && "
      "tensor_params.vweight_tensor.tensor_type == weight_type && "
      "tensor_params.oweight_tensor.tensor_type == weight_type");
  // 256 rows, and width 256, against hidden size 512 for 8 heads of 64.
  ovra_test::Descriptor narrow_rows(I8, {256, 512}), narrow_output(H, {2, 8, 256});
  const std::vector<Row> rows = {
      {"pack mode first",
       with(int8Layer(4, 8),
            [](Layer& l) {
              // Pack mode with 4 heads of size 32: the pack rule is reported before the head-size
              // and head-count rules.
              l.head_size = 32;
              l.mask = 5;
            }),
       nullptr, VUSK_FUNC_TYPE_UNION4,
       errorLines({"Check failed: Only support QDX370-X4 and weight_type == OVRA_DTYPE_INT8",
                   "when mask_mode is OVRA_TRANSFORMER_SELF_ATTN_PACK_MODE",
                   "head_num must be 12, max seq_len must be less 385",
                   "layernorm_res_mode must OVRA_TRANSFORMER_PRE_LAYERNORM_OUTSIDE_RESIDUAL"}),
       B},
      {"head size 32", with(int8Layer(8, 8), [](Layer& l) { l.head_size = 32; }), nullptr, VUSK_FUNC_TYPE_UNION4,
       errorLines({"Check failed: Only QDX370 support this mode.",
                   "If you want use head_size is [32, 64), the following rules should be met:",
                   "head_num is 8/12/16, input_type = weight_type = fp16, seq_len less 513."}),
       B},
      {"head count", int8Layer(4, 8), nullptr, VUSK_FUNC_TYPE_UNION4,
       failed("(head_num == 8 || head_num == 12 || head_num == 16)"), B},
      {"output weight not integer", int8Layer(8, 8), [&](EncoderCall& c) { c.desc_weight[3] = half_weight.desc; },
       VUSK_FUNC_TYPE_UNION4,
       failed("(tensor_params.qweight_tensor.tensor_type == OVRA_DTYPE_INT16 || "
              "tensor_params.qweight_tensor.tensor_type == OVRA_DTYPE_INT8) && "
              "(tensor_params.kweight_tensor.tensor_type == OVRA_DTYPE_INT16 || "
              "tensor_params.kweight_tensor.tensor_type == OVRA_DTYPE_INT8) && "
              "(tensor_params.vweight_tensor.tensor_type == OVRA_DTYPE_INT16 || "
              "tensor_params.vweight_tensor.tensor_type == OVRA_DTYPE_INT8) && "
              "(tensor_params.oweight_tensor.tensor_type == OVRA_DTYPE_INT16 || "
              "tensor_params.oweight_tensor.tensor_type == OVRA_DTYPE_INT8)"),
       B},
      // The kernels read every weight as the query weight's type.
      {"int8 weights with an int16 output weight", int8Layer(8, 8),
       [&](EncoderCall& c) { c.desc_weight[3] = int16_weight.desc; }, VUSK_FUNC_TYPE_UNION4, mixed_types, B},
      {"int16 weights with an int8 output weight", with(int8Layer(8, 8), [](Layer& l) { l.w = I16; }),
       [&](EncoderCall& c) { c.desc_weight[3] = int8_weight.desc; }, VUSK_FUNC_TYPE_UNION4, mixed_types, B},
      {"outside residual", with(int8Layer(8, 8), [](Layer& l) { l.mode = 5; }), nullptr, VUSK_FUNC_TYPE_UNION4,
       errorLines({"Check failed: layernorm_res_mode must be", "OVRA_TRANSFORMER_NO_LAYERNORM_NO_RESIDUAL or",
                   "OVRA_TRANSFORMER_NO_LAYERNORM_WITH_RESIDUAL or", "OVRA_TRANSFORMER_PRE_LAYERNORM_NO_RESIDUAL or",
                   "OVRA_TRANSFORMER_POST_LAYERNORM_NO_RESIDUAL or",
                   "OVRA_TRANSFORMER_PRE_LAYERNORM_INSIDE_RESIDUAL or",
                   "OVRA_TRANSFORMER_POST_LAYERNORM_OUTSIDE_RESIDUAL", "", "If you want use QAT mode or PACK mode,",
                   "The following conditions need to be met:", "Use QDX370-X4 and weight_type = OVRA_DTYPE_INT8",
                   "mask_mode must be OVRA_TRANSFORMER_SELF_ATTN_PACK_MODE or",
                   "OVRA_TRANSFORMER_SELF_ATTN_ENCODER_MASK,", "head_num must be 12, max seq_len must be less 385",
                   "layernorm_res_mode must be OVRA_TRANSFORMER_PRE_LAYERNORM_OUTSIDE_RESIDUAL"}),
       B},
      {"8 heads, mix mask", with(int8Layer(8, 8), [](Layer& l) { l.mask = 3; }), nullptr, VUSK_FUNC_TYPE_UNION4, mask8,
       B},
      {"12 heads, decoder mask", with(int8Layer(12, 8), [](Layer& l) { l.mask = 1; }), nullptr, VUSK_FUNC_TYPE_UNION4,
       errorLines({"Check failed: when head_num = 12, mask_mode must be", "OVRA_TRANSFORMER_SELF_ATTN_NO_MASK,",
                   "OVRA_TRANSFORMER_SELF_ATTN_ENCODER_MASK,", "OVRA_TRANSFORMER_SELF_ATTN_MIX_MASK"}),
       B},
      {"16 heads, mix mask", with(int8Layer(16, 8), [](Layer& l) { l.mask = 3; }), nullptr, VUSK_FUNC_TYPE_UNION4,
       errorLines({"Check failed: when head_num = 16, mask_mode must be", "OVRA_TRANSFORMER_SELF_ATTN_NO_MASK,",
                   "OVRA_TRANSFORMER_SELF_ATTN_ENCODER_MASK"}),
       B},
      {"8 heads, seq_len 513", with(int8Layer(8, 513), [](Layer& l) { l.batch = 1; }), nullptr, VUSK_FUNC_TYPE_UNION4,
       failed("seq_len < 513"), B},
      {"12 heads, seq_len 129", int8Layer(12, 129), nullptr, VUSK_FUNC_TYPE_UNION4, failed("seq_len < 129"), B},
      {"16 heads, hidden 768", with(int8Layer(16, 8), [](Layer& l) { l.bias = false; }),
       [](EncoderCall& c) { c.desc->hidden_size = 768; }, VUSK_FUNC_TYPE_UNION4, failed("hidden_size == 1024"), B},
      {"8 heads, hidden 768", with(int8Layer(12, 8), [](Layer& l) { l.mask = 0; }),
       [](EncoderCall& c) { c.desc->head_num = 8; }, VUSK_FUNC_TYPE_UNION4, failed("hidden_size == 512"), B},
      {"value head size", int8Layer(8, 8), [](EncoderCall& c) { c.desc->head_size_v = 32; }, VUSK_FUNC_TYPE_UNION4,
       failed("hidden_size == head_num * head_size_v"), B},
      {"width",
       with(int8Layer(8, 8),
            [](Layer& l) {
              // Input width 256 while hidden size stays 8 × 64 = 512. Bias is off so that bias
              // tensors do not enter the checks.
              l.width = 256;
              l.bias = false;
            }),
       nullptr, VUSK_FUNC_TYPE_UNION4, failed("hidden_size == tensor_params.input_tensor.tensor_dim[2]"), B},
      {"eight-cluster task", int8Layer(8, 8), nullptr, VUSK_FUNC_TYPE_UNION8,
       errorLine("ovraTransformerSelfAttn: failed to choose kernel to launch"), OVRA_STATUS_MISMATCH},
      // What the kernel would read or write past the caller's tensors.
      {"key weight of fewer rows than the hidden size", int8Layer(8, 8),
       [&](EncoderCall& c) { c.desc_weight[1] = narrow_rows.desc; }, VUSK_FUNC_TYPE_UNION4,
       failed("tensor_params.kweight_tensor.tensor_dim[0] == hidden_size"), B},
      {"output narrower than the input", with(int8Layer(8, 8), [](Layer& l) { l.bias = false; }),
       [&](EncoderCall& c) {
         // Output width 256 with a {256, 512} output weight passes the checks' output-weight rule.
         // That leaves the launcher's width rule to refuse.
         c.desc_output = narrow_output.desc;
         c.desc_weight[3] = narrow_rows.desc;
       },
       VUSK_FUNC_TYPE_UNION4,
       failed("tensor_params.output_tensor.tensor_dim[2] == tensor_params.input_tensor.tensor_dim[2]"), B},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EncoderCall c(r.layer);
    if (r.on_call) r.on_call(c);
    // Every row uses the integer launcher with dims {16, 1, 1}. Only the task type varies.
    EXPECT_EQ(launch(c, true, r.type, {16, 1, 1}), r.status);
    EXPECT_EQ(takeLog(), r.lines);
    // Every refusal happens before anything is launched.
    EXPECT_EQ(emu::launchCount(), 0u);
  }
}

TEST_F(SelfAttnEncoderLaunch, IntegerKernels) {
  struct Row {
    int heads, seq, mask;
    const char* kernel;
  };
  const Row rows[] = {
      {8, 128, 2, "_Z25qdxUnion4KernelencAttn128"},     {8, 129, 2, "_Z25qdxUnion4KernelencAttn512"},
      {8, 512, 1, "_Z25qdxUnion4KernelencAttn512"},     {12, 128, 3, "_Z28qdxUnion4KernelencAttn12_128"},
      {16, 128, 2, "_Z28qdxUnion4KernelencAttn16_128"}, {16, 8, 0, "_Z28qdxUnion4KernelencAttn16_128"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.kernel) + " " + std::to_string(r.seq));
    Layer l = int8Layer(r.heads, r.seq);
    l.mask = r.mask;
    // Batch 1 for the sequences over 128, and 2 otherwise.
    l.batch = r.seq > 128 ? 1 : 2;
    EncoderCall c(l);
    ASSERT_EQ(launch(c, true, VUSK_FUNC_TYPE_UNION4, {16, 2, 1}), OVRA_STATUS_SUCCESS) << takeLog();
    const emu::LaunchRecord rec = ovra_test::onlyLaunch();
    // rfind at position 0 tests a prefix: the mangled name must start with the row's kernel.
    EXPECT_EQ(rec.kernel.rfind(r.kernel, 0), 0u) << rec.kernel;
    EXPECT_EQ(rec.type, VUSK_FUNC_TYPE_UNION4);
    EXPECT_EQ(rec.dim.y, 2u);  // the policy's dims unchanged
    const bool wide = r.heads != 8;
    // Index where the integer arguments begin. It is 15 for the 12- and 16-head kernels and 14 for
    // 8 heads, so fields are read at offsets that differ by kernel.
    const size_t ints = wide ? 15 : 14;
    EXPECT_EQ(rec.args[1].ptr, c.input);
    EXPECT_EQ(rec.args[ints + 1].i, l.batch);
    EXPECT_EQ(rec.args[ints + 2].i, r.seq);
    EXPECT_EQ(rec.args[ints + (wide ? 5 : 4)].i, 64);
    EXPECT_EQ(rec.args[ints + (wide ? 7 : 6)].i, r.heads);
    if (r.heads == 12) {
      // With 12 heads the input pointer appears at both index 1 and index 3, and the workspace
      // sits between them at 2.
      EXPECT_EQ(rec.args[3].ptr, c.input);  // the input twice
      EXPECT_EQ(rec.args[2].ptr, c.workspace);
    }
    if (r.heads == 16) {
      // With 16 heads the order swaps: input at 2, workspace at 3.
      EXPECT_EQ(rec.args[2].ptr, c.input);
      EXPECT_EQ(rec.args[3].ptr, c.workspace);
      EXPECT_EQ(rec.args[42].i, r.mask != 0);  // masked or not
    }
  }
}

// ---- float launcher --------------------------------------------------------------------------------

Layer floatLayer(ovraDataType_t in, ovraDataType_t w, ovraDataType_t compute, int heads, int hs) {
  // Sets the three data types, the head count and size, and the encoder mask. Other fields keep
  // Layer's defaults.
  Layer l;
  l.random = false;
  l.in = in;
  l.w = w;
  l.compute = compute;
  l.heads = heads;
  l.head_size = hs;
  l.mask = OVRA_TRANSFORMER_SELF_ATTN_ENCODER_MASK;
  return l;
}

// One expected choice of the float launcher: a layer and a task type, mapped to a kernel.
struct FamilyRow {
  const char* name;
  Layer layer;
  vuskFunctionType_t type;
  const char* kernel;  // prefix of the mangled name (through the template arguments)
};

TEST_F(SelfAttnEncoderLaunch, FloatFamilies) {
  auto with = [](Layer l, std::function<void(Layer&)> f) {
    f(l);
    return l;
  };
  // 8 heads of 64 with seq 96 and batch 10 gives 960 tokens. The token-count rows below vary batch
  // and mode around this base.
  const Layer h8 = with(floatLayer(H, H, H, 8, 64), [](Layer& l) {
    l.mode = 4;
    l.seq = 96;
    l.batch = 10;
  });
  const Layer h12 = floatLayer(H, H, H, 12, 64);
  const Layer h16 = floatLayer(H, H, H, 16, 64);
  const std::vector<FamilyRow> rows = {
      {"union1, float input, half weights", floatLayer(F, H, F, 2, 96), VUSK_FUNC_TYPE_UNION1,
       "_Z24qdxUnion1xKernelselfAttnIfDhE"},
      {"union1, 4 heads, half", floatLayer(H, H, H, 4, 64), VUSK_FUNC_TYPE_UNION1,
       "_Z24qdxUnion4xKernelselfAttnIDhDhDhLb0EE"},
      {"union1, 4 heads, high precision", with(floatLayer(H, H, H, 4, 64), [](Layer& l) { l.hp = true; }),
       VUSK_FUNC_TYPE_UNION1, "_Z24qdxUnion1xKernelselfAttnIDhDhE"},
      {"union1, head size 65, mix mask", with(floatLayer(H, H, H, 2, 65), [](Layer& l) { l.mask = 3; }),
       VUSK_FUNC_TYPE_UNION1, "_Z24qdxUnion1xKernelselfAttnIDhDhE"},
      {"union1, block task", floatLayer(F, F, F, 2, 32), VUSK_FUNC_TYPE_BLOCK, "_Z24qdxUnion1xKernelselfAttnIffE"},
      {"union4, 8 heads, 960 tokens, pre-norm", h8, VUSK_FUNC_TYPE_UNION4, "_Z24qdxUnion4KernelencAttnh8"},
      {"union4, 8 heads, 1056 tokens, pre-norm", with(h8, [](Layer& l) { l.batch = 11; }), VUSK_FUNC_TYPE_UNION4,
       "_Z24qdxUnion4xKernelselfAttnIDhDhDhLb0EE"},
      {"union4, 8 heads, 1056 tokens, no norm",
       with(h8,
            [](Layer& l) {
              // At 1056 tokens (96 × 11), pre-norm leaves encAttnh8 but no-norm keeps it, so the
              // token limit depends on the layer norm mode.
              l.batch = 11;
              l.mode = 1;
            }),
       VUSK_FUNC_TYPE_UNION4, "_Z24qdxUnion4KernelencAttnh8"},
      {"union4, 8 heads, 1824 tokens, no norm",
       with(h8,
            [](Layer& l) {
              // 1824 tokens (96 × 19) exceeds the limit even without norm.
              l.batch = 19;
              l.mode = 1;
            }),
       VUSK_FUNC_TYPE_UNION4, "_Z24qdxUnion4xKernelselfAttnIDhDhDhLb0EE"},
      {"union4, 8 heads, seq_len 97",
       with(h8,
            [](Layer& l) {
              // seq 97 leaves encAttnh8 even though the total is only 194 tokens.
              l.seq = 97;
              l.batch = 2;
            }),
       VUSK_FUNC_TYPE_UNION4, "_Z24qdxUnion4xKernelselfAttnIDhDhDhLb0EE"},
      {"union4, 8 heads, lengths", with(h8, [](Layer& l) { l.mask = 4; }), VUSK_FUNC_TYPE_UNION4,
       "_Z24qdxUnion4xKernelselfAttnIDhDhDhLb0EE"},
      {"union4, 8 heads, float compute", with(h8, [](Layer& l) { l.compute = F; }), VUSK_FUNC_TYPE_UNION4,
       "_Z24qdxUnion4xKernelselfAttnIDhDhfLb0EE"},
      {"union4, 8 heads, outside residual", with(h8, [](Layer& l) { l.mode = 5; }), VUSK_FUNC_TYPE_UNION4,
       "_Z24qdxUnion4xKernelselfAttnIDhDhDhLb0EE"},
      {"union4, head size 80",
       with(floatLayer(H, H, H, 4, 80),
            [](Layer& l) {
              // Head size 80 with width 880, which is not 4 × 80, selects the family named after
              // head size 128.
              l.mode = 2;
              l.width = 880;
              l.bias = false;
            }),
       VUSK_FUNC_TYPE_UNION4, "_Z31qdxUnion4xKernelselfAttnH4Hs128IDhDhE"},
      {"union8, 16 heads, batch 2", with(h16, [](Layer& l) { l.seq = 128; }), VUSK_FUNC_TYPE_UNION8,
       "_Z27qdxUnion8KernelencAttnH16B1"},
      {"union8, 16 heads, batch 3",
       with(h16,
            [](Layer& l) {
              // Batch 3 at seq 128 moves from the B1 kernel to the B16 one.
              l.seq = 128;
              l.batch = 3;
            }),
       VUSK_FUNC_TYPE_UNION8, "_Z28qdxUnion8KernelencAttnH16B16"},
      {"union8, 16 heads, seq_len 129", with(h16, [](Layer& l) { l.seq = 129; }), VUSK_FUNC_TYPE_UNION8,
       "_Z24qdxUnion4xKernelselfAttnIDhDhDhLb0EE"},
      {"union8, 16 heads, float", floatLayer(F, F, F, 16, 64), VUSK_FUNC_TYPE_UNION8,
       "_Z24qdxUnion4xKernelselfAttnIfffLb0EE"},
      {"union8, 12 heads, batch 2", h12, VUSK_FUNC_TYPE_UNION8, "_Z27qdxUnion8KernelencAttnH12B1IDhDhDhE"},
      {"union8, 12 heads, batch 3", with(h12, [](Layer& l) { l.batch = 3; }), VUSK_FUNC_TYPE_UNION8,
       "_Z28qdxUnion8KernelencAttnH12B16IDhDhDhE"},
      {"union8, 12 heads, float", floatLayer(F, F, F, 12, 64), VUSK_FUNC_TYPE_UNION8,
       "_Z24qdxUnion4xKernelselfAttnIfffLb0EE"},
      {"union8, 8 heads", floatLayer(H, H, H, 8, 64), VUSK_FUNC_TYPE_UNION8,
       "_Z24qdxUnion4xKernelselfAttnIDhDhDhLb0EE"},
  };
  for (const FamilyRow& r : rows) {
    SCOPED_TRACE(r.name);
    EncoderCall c(r.layer);
    // Block tasks launch with x = 1. Union tasks use the type's own enum value as x.
    const vuskDim3_t dim{static_cast<uint32_t>(r.type == VUSK_FUNC_TYPE_BLOCK ? 1 : r.type), 1, 1};
    ASSERT_EQ(launch(c, false, r.type, dim), OVRA_STATUS_SUCCESS) << takeLog();
    const emu::LaunchRecord rec = ovra_test::onlyLaunch();
    EXPECT_EQ(rec.kernel.rfind(r.kernel, 0), 0u) << rec.kernel;
    EXPECT_EQ(rec.type, r.type);
  }
}

TEST_F(SelfAttnEncoderLaunch, FloatArguments) {
  {
    // Float input, half weights, float compute: the type arguments are two floats followed by the
    // half weight type.
    EncoderCall c(floatLayer(F, H, F, 2, 96));
    ASSERT_EQ(launch(c, false, VUSK_FUNC_TYPE_UNION1, {4, 8, 1}), OVRA_STATUS_SUCCESS) << takeLog();
    const emu::LaunchRecord r = ovra_test::onlyLaunch();
    EXPECT_EQ(r.args[33].i, F);
    EXPECT_EQ(r.args[34].i, F);
    EXPECT_EQ(r.args[35].i, H);
  }
  {
    Layer l = floatLayer(H, H, H, 4, 80);
    l.mode = 2;
    // Width 560 differs from hidden size 4 × 80 = 320, and both are passed as separate arguments.
    l.width = 560;
    l.bias = false;
    EncoderCall c(l);
    ASSERT_EQ(launch(c, false, VUSK_FUNC_TYPE_UNION4, {16, 1, 1}), OVRA_STATUS_SUCCESS) << takeLog();
    const emu::LaunchRecord r = ovra_test::onlyLaunch();
    EXPECT_EQ(r.args[19].i, 560);  // input width
    EXPECT_EQ(r.args[20].i, 320);  // hidden size
    EXPECT_EQ(r.args[21].i, 80);
  }
  {
    Layer l = floatLayer(H, H, H, 8, 64);
    l.seq = 16;
    EncoderCall c(l);
    c.workspace_size = (uint64_t{1} << 32) + 77;  // only the low 32 bits travel
    EncoderSteps steps;
    ASSERT_EQ(steps.check(handle, c), OVRA_STATUS_SUCCESS) << takeLog();
    emu::clearLaunchLog();
    ASSERT_EQ(steps.floatLauncher(handle, c, VUSK_FUNC_TYPE_UNION4, {16, 1, 1}), OVRA_STATUS_SUCCESS) << takeLog();
    const emu::LaunchRecord r = ovra_test::onlyLaunch();
    EXPECT_EQ(r.kernel.rfind("_Z24qdxUnion4KernelencAttnh8", 0), 0u);
    // (2^32 + 77) truncated to 32 bits is 77.
    EXPECT_EQ(r.args[21].i, 77);
  }
  {
    // 12 heads on eight clusters: the head size literal, the head count, no INT8 flag.
    EncoderCall c(floatLayer(H, H, H, 12, 64));
    ASSERT_EQ(launch(c, false, VUSK_FUNC_TYPE_UNION8, {32, 1, 1}), OVRA_STATUS_SUCCESS) << takeLog();
    const emu::LaunchRecord r = ovra_test::onlyLaunch();
    EXPECT_EQ(r.args[20].i, 64);
    EXPECT_EQ(r.args[21].i, 12);
    // With half weights, the INT8 flag at index 28 is 0.
    EXPECT_EQ(r.args[28].i, 0);
  }
}

// The twelve-head pack configuration with INT8 weights, by task type.
TEST_F(SelfAttnEncoderLaunch, PackRows) {
  struct Row {
    const char* name;
    std::vector<int> lengths;
    int max_seq_len;
    ovraDataType_t w, compute;
    vuskFunctionType_t type;
    const char* kernel;
  };
  // Sequence count and longest length move the eight-cluster choice between encAttnH12B1,
  // encAttnH12B16 and the FpxInt8 pack kernel. Half weights fall to the generic instance with the
  // true flag.
  const Row rows[] = {
      {"union4, maximum 384",
       {200, 184},
       384,
       I8,
       F,
       VUSK_FUNC_TYPE_UNION4,
       "_Z35qdxUnion4xFpxInt8PackKernelselfAttnIDhafE"},
      {"one sequence of 320", {320}, 320, I8, H, VUSK_FUNC_TYPE_UNION8, "_Z27qdxUnion8KernelencAttnH12B1IDhaDhE"},
      {"two of at most 128", {128, 100}, 128, I8, H, VUSK_FUNC_TYPE_UNION8, "_Z27qdxUnion8KernelencAttnH12B1IDhaDhE"},
      {"eight, 256 tokens",
       {32, 32, 32, 32, 32, 32, 32, 32},
       32,
       I8,
       H,
       VUSK_FUNC_TYPE_UNION8,
       "_Z27qdxUnion8KernelencAttnH12B1IDhaDhE"},
      {"nine of at most 128",
       {128, 128, 128, 128, 128, 128, 128, 128, 128},
       128,
       I8,
       H,
       VUSK_FUNC_TYPE_UNION8,
       "_Z28qdxUnion8KernelencAttnH12B16IDhaDhE"},
      {"nine, one of 129",
       {129, 128, 128, 128, 128, 128, 128, 128, 128},
       129,
       I8,
       H,
       VUSK_FUNC_TYPE_UNION8,
       "_Z35qdxUnion4xFpxInt8PackKernelselfAttnIDhaDhE"},
      {"half weights, too many tokens",
       {129, 128, 128, 128, 128, 128, 128, 128, 128},
       129,
       H,
       H,
       VUSK_FUNC_TYPE_UNION8,
       "_Z24qdxUnion4xKernelselfAttnIDhDhDhLb1EE"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Layer l = floatLayer(H, r.w, r.compute, 12, 64);
    // Mode 5 is the outside-residual layer mode that the pack rule names, and pack mode takes
    // per-sequence lengths.
    l.mode = 5;
    l.mask = OVRA_TRANSFORMER_SELF_ATTN_PACK_MODE;
    l.lengths = r.lengths;
    l.max_seq_len = r.max_seq_len;
    // seq is the total token count. For example, {200, 184} gives 384.
    l.seq = 0;
    for (int n : r.lengths) l.seq += n;
    EncoderCall c(l);
    ASSERT_EQ(launch(c, false, r.type, {static_cast<uint32_t>(r.type), 1, 1}), OVRA_STATUS_SUCCESS) << takeLog();
    const emu::LaunchRecord rec = ovra_test::onlyLaunch();
    EXPECT_EQ(rec.kernel.rfind(r.kernel, 0), 0u) << rec.kernel;
    const bool sixteen = rec.kernel.find("KernelselfAttn") != std::string::npos;  // the sixteen-pointer families
    const size_t ints = sixteen ? 16 : 15;
    // The batch argument is the number of sequences, not the token count.
    EXPECT_EQ(rec.args[ints + 1].i, static_cast<int64_t>(r.lengths.size()));  // batch: the sequences
    EXPECT_EQ(rec.args[ints + 6].i, 12);
    if (r.type == VUSK_FUNC_TYPE_UNION4) {
      // In the four-cluster pack kernel, the layernorm mode is passed as a literal 1.
      EXPECT_EQ(rec.args[ints].i, 1);  // layernorm mode literal
    }
    if (r.type == VUSK_FUNC_TYPE_UNION8) {
      // The mask mode literal follows the record and the factor (and the factor flag).
      const bool fpx = rec.kernel.find("FpxInt8") != std::string::npos;
      // For example, 15 + 7 + 2 = 24 for the encAttnH12 kernels, and 16 + 7 + 3 = 26 for FpxInt8.
      EXPECT_EQ(rec.args[ints + 7 + (fpx ? 3 : 2)].i, 5);
    }
  }
}

TEST_F(SelfAttnEncoderLaunch, FailuresOfTheFloatLauncher) {
  // Neither two- nor sixteen-cluster tasks have a family, so the launcher refuses before
  // launching.
  for (vuskFunctionType_t t : {VUSK_FUNC_TYPE_UNION2, VUSK_FUNC_TYPE_UNION16}) {
    EncoderCall c(floatLayer(H, H, H, 4, 64));
    EXPECT_EQ(launch(c, false, t, {static_cast<uint32_t>(t), 1, 1}), OVRA_STATUS_MISMATCH);
    EXPECT_EQ(takeLog(), errorLine("ovraTransformerSelfAttn: failed to choose kernel to launch"));
    EXPECT_EQ(emu::launchCount(), 0u);
  }
  // A family without an instance for the types launches nothing and says so.
  Layer l = floatLayer(F, H, F, 2, 64);
  l.mask = OVRA_TRANSFORMER_SELF_ATTN_MIX_MASK;
  EncoderCall c(l);
  EXPECT_EQ(launch(c, false, VUSK_FUNC_TYPE_UNION1, {4, 8, 1}), OVRA_STATUS_MISMATCH);
  EXPECT_EQ(takeLog(), errorLine("ovraTransformerSelfAttn: failed to choose kernel to launch"));
  EXPECT_EQ(emu::launchCount(), 0u);
  // A refused configuration or launch is a failure too.
  for (emu::FaultSite site : {emu::FaultSite::PushConfiguration, emu::FaultSite::Launch}) {
    EncoderCall f(floatLayer(H, H, H, 4, 64));
    EncoderSteps steps;
    ASSERT_EQ(steps.check(handle, f), OVRA_STATUS_SUCCESS);
    takeLog();
    // Each fault site turns the call into EXECUTION_FAILED and logs a line naming the full
    // template instance.
    emu::injectFault(site, vuskErrorUnknown);
    EXPECT_EQ(steps.floatLauncher(handle, f, VUSK_FUNC_TYPE_UNION1, {4, 8, 1}), OVRA_STATUS_EXECUTION_FAILED);
    EXPECT_EQ(takeLog(), ovra_test::failedLaunchLine(site, "qdxUnion4xKernelselfAttn<half, half, half, false>"));
    emu::clearFaults();
  }
}

// ---- launch lines ------------------------------------------------------------------------------------

CHILD_TEST(SelfAttnEncoderVlogChild, LaunchLines) {
  // Runs only in the child process started below, which has the verbosity variable set. Dry mode
  // on a single QDX370 device.
  emu::reset();
  emu::setDryMode(true);
  emu::setDevices({"QDX370"});
  ovraHandle_t handle = nullptr;
  ovraCreate(&handle);
  auto go = [&](const Layer& l, bool integer, vuskFunctionType_t t, vuskDim3_t dim) {
    EncoderCall c(l);
    EncoderSteps steps;
    // Statuses are ignored here: only the printed launch lines are compared.
    steps.check(handle, c);
    integer ? steps.intLauncher(handle, c, t, dim) : steps.floatLauncher(handle, c, t, dim);
  };
  go(floatLayer(F, F, F, 2, 32), false, VUSK_FUNC_TYPE_UNION1, {4, 4, 1});
  go(floatLayer(F, F, F, 2, 32), false, VUSK_FUNC_TYPE_BLOCK, {1, 4, 1});
  go(int8Layer(8, 8), true, VUSK_FUNC_TYPE_UNION4, {16, 2, 1});
  go(floatLayer(H, H, H, 8, 64), false, VUSK_FUNC_TYPE_UNION8, {32, 1, 1});
  ovraDestroy(handle);
}

// Verbosity 5 for the encoder host module makes each launch print one line, and the lines are
// compared in call order.
TEST(SelfAttnEncoderVlog, LaunchLines) {
  const ovra_test::ChildResult r = ovra_test::runInChild(
      "SelfAttnEncoderVlogChild.LaunchLines", {{"OVRA_CPP_VMODULE", "transformer_self_attn_host_encoder_370=5"}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Kernel names print without template arguments, and the block task prints as Union0 with its
  // dims unchanged.
  EXPECT_EQ(ovra_test::logBodies(r.out),
            (std::vector<std::string>{"[Vlog]: Launch Kernel qdxUnion1xKernelselfAttn <<<Union1, 4, 4, 1>>>",
                                      "[Vlog]: Launch Kernel qdxUnion1xKernelselfAttn <<<Union0, 1, 4, 1>>>",
                                      "[Vlog]: Launch Kernel qdxUnion4KernelencAttn128 <<<Union4, 16, 2, 1>>>",
                                      "[Vlog]: Launch Kernel qdxUnion4xKernelselfAttn <<<Union8, 32, 1, 1>>>"}));
}

}  // namespace
