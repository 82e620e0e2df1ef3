// The launch policy of the arch-270/370 encoder (task type and dims by head
// size, head count, types, lengths and the cluster limit) and the per-call
// quantisation record with its requantisation factors.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>

#include "self_attn_test_util.h"

namespace {

using namespace sa_test;
using ovra_extra::self_attn::fillSelfAttnQuantParam;
using ovra_extra::self_attn::policyFuncEncoderAttn;

// What the policy reads, with the defaults of its edge cases: head size 64,
// half input, weights and compute, arch 372.
struct Problem {
  // Each row starts from these defaults and changes only the fields it names, so each expectation
  // is read against eight clusters, two sequences of 32 tokens and eight heads of size 64.
  const char* model = "QDX370";
  int clusters = 8;
  ovraDataType_t in = H, w = H, compute = H;
  int heads = 8, head_size = 64, batch = 2, seq = 32;
  // mode is cast to the layer-norm residual structure and mask to the mask mode when the
  // descriptor is built; max_seq_len stays 0 unless a packed-mode row sets it.
  int mode = 0, mask = OVRA_TRANSFORMER_SELF_ATTN_ENCODER_MASK;
  bool value_output = false, hp = false;
  int max_seq_len = 0;
};

// On success the policy must return `type` with dims (type's integer value, tasks, 1) and log
// nothing; on a REFUSED row it must fail, log exactly `line` and leave both outputs as seeded.
struct Row {
  const char* name;
  std::function<void(Problem&)> change;
  vuskFunctionType_t type;  // BLOCK: a refusal with `line`
  uint32_t tasks;
  std::string line;
};

// The two refusal texts differ only in the trailing full stop, and each is compared as a whole
// logged line, so the 12- and 16-head refusals on three clusters need the form without it.
const std::string kNoKernel = "ovraTransformerSelfAttn: failed to choose kernel to launch.";
const std::string kNoKernelPlain = "ovraTransformerSelfAttn: failed to choose kernel to launch";
// BLOCK is never expected as a result here; the table uses it only to mark rows where the policy
// must refuse.
constexpr vuskFunctionType_t U1 = VUSK_FUNC_TYPE_UNION1, U4 = VUSK_FUNC_TYPE_UNION4, U8 = VUSK_FUNC_TYPE_UNION8,
                             REFUSED = VUSK_FUNC_TYPE_BLOCK;

class SelfAttnEncoderPolicy : public SelfAttnTest {};

TEST_F(SelfAttnEncoderPolicy, Tables) {
  // In this table every U1 row expects as many tasks as the cluster limit (1, 2, 4, 6 or 8), while
  // U4 rows expect 2 tasks with eight clusters and 1 with four or six.
  const std::vector<Row> rows = {
      // Integer weights (no arch test).
      {"int8, 12 heads, outside residual, 8 clusters",
       [](Problem& p) {
         p.w = I8;
         p.heads = 12;
         p.mode = 5;
       },
       U8, 1, ""},
      {"int8, 12 heads, outside residual, mix mask",
       [](Problem& p) {
         p.w = I8;
         p.heads = 12;
         p.mode = 5;
         // The mix mask alone moves the outside-residual layer from U8 with one task to U4 with
         // two.
         p.mask = OVRA_TRANSFORMER_SELF_ATTN_MIX_MASK;
       },
       U4, 2, ""},
      {"int8, 12 heads, inside residual",
       [](Problem& p) {
         p.w = I8;
         p.heads = 12;
         p.mode = 4;
       },
       U4, 2, ""},
      {"int8, 6 clusters",
       [](Problem& p) {
         p.w = I8;
         p.clusters = 6;
       },
       U4, 1, ""},
      {"int8, 2 clusters",
       [](Problem& p) {
         p.w = I8;
         // Two clusters are refused for int8 weights, while four (on arch 270), six and eight are
         // accepted.
         p.clusters = 2;
       },
       REFUSED, 0, kNoKernel},
      {"int8 on arch 270",
       [](Problem& p) {
         p.w = I8;
         // Compare the half row below: the same model and cluster limit refuse half weights but
         // accept int8.
         p.model = "QDX270";
         p.clusters = 4;
       },
       U4, 1, ""},
      {"int16", [](Problem& p) { p.w = I16; }, REFUSED, 0, "ovraTransformerSelfAttn: not support int16 weight_type."},
      // Arch and the float input with half weights.
      {"half on arch 270",
       [](Problem& p) {
         p.model = "QDX270";
         p.clusters = 4;
       },
       REFUSED, 0, "Check failed: QDX270 don't support weight_type of half or float"},
      {"float input, half weights on arch 270",
       [](Problem& p) {
         p.model = "QDX270";
         p.clusters = 4;
         p.in = F;
         // Float input and compute on the same model pass where half input with half weights is
         // refused, as U1 over four tasks.
         p.compute = F;
       },
       U1, 4, ""},
      // Two clusters, any head count.
      {"2 clusters, 4 heads",
       [](Problem& p) {
         p.clusters = 2;
         p.heads = 4;
       },
       U1, 2, ""},
      {"2 clusters, 12 heads",
       [](Problem& p) {
         p.clusters = 2;
         p.heads = 12;
       },
       U1, 2, ""},
      {"2 clusters, 16 heads",
       [](Problem& p) {
         p.clusters = 2;
         p.heads = 16;
       },
       U1, 2, ""},
      {"2 clusters, 6 heads",
       [](Problem& p) {
         p.clusters = 2;
         p.heads = 6;
       },
       U1, 2, ""},
      // Eight heads.
      {"8 heads, batch 1, seq 63",
       [](Problem& p) {
         p.batch = 1;
         // Seq 63 and 64 bracket a threshold for one sequence of eight heads: below 64 tokens the
         // policy takes U4 with two tasks, at 64 it takes U8.
         p.seq = 63;
       },
       U4, 2, ""},
      {"8 heads, batch 1, seq 64",
       [](Problem& p) {
         p.batch = 1;
         p.seq = 64;
       },
       U8, 1, ""},
      {"8 heads, batch 1, seq 10, outside",
       [](Problem& p) {
         p.batch = 1;
         p.seq = 10;
         // The outside-residual mode (5) takes U8 even at 10 tokens, below the 64 that the plain
         // mode needs.
         p.mode = 5;
       },
       U8, 1, ""},
      {"8 heads, batch 2",
       [](Problem& p) {
         p.batch = 2;
         // Two sequences of 64 tokens give the same U4 with two tasks as one sequence of 63.
         p.seq = 64;
       },
       U4, 2, ""},
      {"8 heads, 6 clusters", [](Problem& p) { p.clusters = 6; }, U4, 1, ""},
      {"8 heads, 3 clusters", [](Problem& p) { p.clusters = 3; }, REFUSED, 0, kNoKernel},
      // Twelve heads.
      {"12 heads, float, seq 384",
       [](Problem& p) {
         p.heads = 12;
         p.in = p.w = p.compute = F;
         p.clusters = 4;
         // Float twelve-head layers keep U4 up to 384 tokens and switch to U1 with one task per
         // cluster at 385, while the half row below stays U4 at 1000 tokens.
         p.seq = 384;
       },
       U4, 1, ""},
      {"12 heads, float, seq 385",
       [](Problem& p) {
         p.heads = 12;
         p.in = p.w = p.compute = F;
         p.clusters = 4;
         p.seq = 385;
       },
       U1, 4, ""},
      {"12 heads, half, long",
       [](Problem& p) {
         p.heads = 12;
         p.clusters = 4;
         p.seq = 1000;
       },
       U4, 1, ""},
      {"12 heads, packed maximum 385",
       [](Problem& p) {
         p.heads = 12;
         p.in = p.w = p.compute = F;
         p.clusters = 4;
         p.seq = 10;
         // In pack mode the policy judges length by max_seq_len, not the input's 10 tokens: 385
         // lands on the same U1 result as the unpacked 385-token row.
         p.mask = OVRA_TRANSFORMER_SELF_ATTN_PACK_MODE;
         p.max_seq_len = 385;
       },
       U1, 4, ""},
      {"12 heads, 3 clusters",
       [](Problem& p) {
         p.heads = 12;
         // Three clusters are refused for 12 and 16 heads with the text lacking the full stop, and
         // for 8 and 4 heads with kNoKernel.
         p.clusters = 3;
       },
       REFUSED, 0, kNoKernelPlain},
      // Sixteen heads.
      {"16 heads, half, 8 clusters",
       [](Problem& p) {
         p.heads = 16;
         // Half sixteen-head layers keep U8 even at 2000 tokens; float ones keep U8 only up to
         // 384.
         p.seq = 2000;
       },
       U8, 1, ""},
      {"16 heads, float, seq 384",
       [](Problem& p) {
         p.heads = 16;
         p.in = p.w = p.compute = F;
         p.seq = 384;
       },
       U8, 1, ""},
      {"16 heads, float, seq 385",
       [](Problem& p) {
         p.heads = 16;
         p.in = p.w = p.compute = F;
         p.seq = 385;
       },
       U1, 8, ""},
      {"16 heads, 3 clusters",
       [](Problem& p) {
         p.heads = 16;
         p.clusters = 3;
       },
       REFUSED, 0, kNoKernelPlain},
      {"16 heads, 6 clusters, hp, seq 320",
       [](Problem& p) {
         p.heads = 16;
         p.clusters = 6;
         // use_hp_active with six clusters sets the threshold at 320: U4 up to 320 tokens, U1 over
         // six tasks from 321.
         p.hp = true;
         p.seq = 320;
       },
       U4, 1, ""},
      {"16 heads, 6 clusters, hp, seq 321",
       [](Problem& p) {
         p.heads = 16;
         p.clusters = 6;
         p.hp = true;
         p.seq = 321;
       },
       U1, 6, ""},
      // Four heads.
      {"4 heads, batch 8",
       [](Problem& p) {
         p.heads = 4;
         // Four heads over eight sequences go to U1 with eight tasks; use_value_output in a later
         // row moves the same shape to U8 with one task.
         p.batch = 8;
       },
       U1, 8, ""},
      {"4 heads, batch 3, seq 16",
       [](Problem& p) {
         p.heads = 4;
         p.batch = 3;
         // Three sequences of four heads pin another threshold: 16 tokens give U8, 15 fall back to
         // U1.
         p.seq = 16;
       },
       U8, 1, ""},
      {"4 heads, batch 3, seq 15",
       [](Problem& p) {
         p.heads = 4;
         p.batch = 3;
         p.seq = 15;
       },
       U1, 8, ""},
      {"4 heads, value output",
       [](Problem& p) {
         p.heads = 4;
         p.batch = 8;
         p.value_output = true;
       },
       U8, 1, ""},
      {"4 heads, value output, 4 clusters",
       [](Problem& p) {
         p.heads = 4;
         p.clusters = 4;
         p.value_output = true;
       },
       U4, 1, ""},
      {"4 heads, 4 clusters",
       [](Problem& p) {
         p.heads = 4;
         p.clusters = 4;
       },
       U1, 4, ""},
      {"4 heads, 1 cluster",
       [](Problem& p) {
         p.heads = 4;
         // A single cluster still runs four heads, as U1 with one task.
         p.clusters = 1;
       },
       U1, 1, ""},
      {"4 heads, float compute",
       [](Problem& p) {
         p.heads = 4;
         p.compute = F;
         p.in = F;
         p.w = F;
       },
       U1, 8, ""},
      {"4 heads, 3 clusters",
       [](Problem& p) {
         p.heads = 4;
         p.clusters = 3;
       },
       REFUSED, 0, kNoKernel},
      // Head sizes other than 64.
      {"head size 80, pre-norm, 8 clusters",
       [](Problem& p) {
         p.heads = 4;
         p.head_size = 80;
         // Head size 80 with mode 2 is accepted on eight clusters but refused on one, while mode 0
         // with the same head size accepts one cluster.
         p.mode = 2;
       },
       U4, 2, ""},
      {"head size 80, pre-norm, 1 cluster",
       [](Problem& p) {
         p.heads = 4;
         p.head_size = 80;
         p.mode = 2;
         p.clusters = 1;
       },
       REFUSED, 0, kNoKernel},
      {"head size 80, no norm, 1 cluster",
       [](Problem& p) {
         p.heads = 4;
         p.head_size = 80;
         p.clusters = 1;
       },
       U1, 1, ""},
      {"head size 32, 12 heads, 6 clusters",
       [](Problem& p) {
         p.heads = 12;
         p.head_size = 32;
         p.clusters = 6;
       },
       U4, 1, ""},
      {"head size 32, 12 heads, hp",
       [](Problem& p) {
         p.heads = 12;
         p.head_size = 32;
         p.clusters = 6;
         // For twelve heads of size 32 on six clusters, use_hp_active turns U4 with one task into
         // U1 with six.
         p.hp = true;
       },
       U1, 6, ""},
      {"head size 128, int16",
       [](Problem& p) {
         p.head_size = 128;
         // Int16 weights are refused at the default head size 64 yet accepted at 128, as U1 over
         // eight tasks.
         p.w = I16;
       },
       U1, 8, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // A fresh Problem per row keeps one row's changes from leaking into the next.
    Problem p;
    r.change(p);
    useModel(p.model);
    // Every row sets the limit explicitly, so a limit from a previous row cannot carry over.
    ASSERT_TRUE(emu::setClusterLimit(0, p.clusters));
    ovraTransformerSelfAttnStruct d;
    // Zeroing leaves every field the row does not copy from Problem at 0, so only those copied
    // fields steer the policy.
    std::memset(&d, 0, sizeof d);
    d.head_num = p.heads;
    d.head_size_qk = d.head_size_v = p.head_size;
    d.compute_dtype = p.compute;
    d.layernorm_res_mode = static_cast<ovraTransformerLayernormResidualStructure_t>(p.mode);
    d.mask_mode = static_cast<ovraTransformerSelfAttnMaskMode_t>(p.mask);
    d.use_value_output = p.value_output;
    d.use_hp_active = p.hp;
    d.max_seq_len = p.max_seq_len;
    selfAttnTensorParams tp;
    std::memset(&tp, 0, sizeof tp);
    tp.input_tensor.tensor_type = p.in;
    tp.input_tensor.tensor_dim[0] = p.batch;
    tp.input_tensor.tensor_dim[1] = p.seq;
    tp.qweight_tensor.tensor_type = p.w;
    // 7, 7, 7 and UNION16 are values no row expects, so a refusal that wrote either output is
    // caught below.
    vuskDim3_t dim{7, 7, 7};
    vuskFunctionType_t type = VUSK_FUNC_TYPE_UNION16;
    // Drops any log left by setup so the comparisons see only the policy's own messages.
    takeLog();
    const ovraStatus_t st = policyFuncEncoderAttn(handle, tp, &d, &dim, &type);
    if (r.type == REFUSED) {
      EXPECT_NE(st, OVRA_STATUS_SUCCESS);
      EXPECT_EQ(takeLog(), ovra_test::errorLine(r.line));
      EXPECT_EQ(type, VUSK_FUNC_TYPE_UNION16);  // untouched
      EXPECT_EQ(dim.x, 7u);
    } else {
      ASSERT_EQ(st, OVRA_STATUS_SUCCESS) << takeLog();
      EXPECT_EQ(type, r.type);
      // The x dimension must equal the task type's integer value, with the row's task count in y.
      EXPECT_EQ(dim.x, static_cast<uint32_t>(r.type));
      EXPECT_EQ(dim.y, r.tasks);
      EXPECT_EQ(dim.z, 1u);
      EXPECT_EQ(takeLog(), "");
    }
  }
}

TEST_F(SelfAttnEncoderPolicy, SixteenClustersReachTheUnion1Rows) {
  // Both the device attribute and the cluster limit of device 0 are raised to 16 before any call.
  ASSERT_TRUE(emu::setDeviceAttribute(0, 517, 16));
  ASSERT_TRUE(emu::setClusterLimit(0, 16));
  struct Case {
    int heads;
    ovraDataType_t in, w, compute;
  };
  // Each combination must reach U1 with sixteen tasks, the same one-task-per-cluster rule the
  // table shows.
  const Case cases[] = {{8, F, H, F}, {6, H, H, H}, {4, F, F, F}, {12, H, H, OVRA_DTYPE_INT8}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.heads);
    ovraTransformerSelfAttnStruct d;
    std::memset(&d, 0, sizeof d);
    d.head_num = c.heads;
    d.head_size_qk = 64;
    d.compute_dtype = c.compute;
    selfAttnTensorParams tp;
    std::memset(&tp, 0, sizeof tp);
    tp.input_tensor.tensor_type = c.in;
    tp.input_tensor.tensor_dim[0] = 2;
    tp.input_tensor.tensor_dim[1] = 8;
    tp.qweight_tensor.tensor_type = c.w;
    // dim and type start uninitialised, so the expectations hold only because a successful call
    // writes both.
    vuskDim3_t dim;
    vuskFunctionType_t type;
    ASSERT_EQ(policyFuncEncoderAttn(handle, tp, &d, &dim, &type), OVRA_STATUS_SUCCESS) << takeLog();
    EXPECT_EQ(type, U1);
    EXPECT_EQ(dim.y, 16u);
  }
}

// ---- quantisation record -------------------------------------------------------------------------

class SelfAttnQuantRecord : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(ovraCreateTransformerSelfAttnDescriptor(&desc), OVRA_STATUS_SUCCESS);
    // Five one-dimensional float tensors of four elements, in the order given below, are passed to
    // fillSelfAttnQuantParam on each fill.
    for (auto& t : tensors) ovraCreateTensorDescriptor(&t);
    const int dims[1] = {4};
    for (auto& t : tensors) ovraSetTensorDescriptor(t, OVRA_LAYOUT_ARRAY, OVRA_DTYPE_FLOAT, 1, dims);
  }
  void TearDown() override {
    for (auto& t : tensors) ovraDestroyTensorDescriptor(t);
    ovraDestroyTransformerSelfAttnDescriptor(desc);
  }
  selfAttnQuantParam fill() {
    selfAttnQuantParam q;
    // Prefilling with 0x5a makes any byte the fill leaves alone show that pattern rather than
    // zero.
    std::memset(&q, 0x5a, sizeof q);  // every byte is written
    fillSelfAttnQuantParam(&q, desc, tensors[0], tensors[1], tensors[2], tensors[3], tensors[4]);
    return q;
  }
  ovraTransformerSelfAttnDescriptor_t desc = nullptr;
  ovraTensorDescriptor_t tensors[5] = {};  // input, q, k, v, o weights
};

TEST_F(SelfAttnQuantRecord, FreshDescriptor) {
  const selfAttnQuantParam q = fill();
  // A fresh descriptor yields output scales of 1, an after-gemm scale and factors of 0, and both
  // flags off.
  EXPECT_EQ(q.query_out_scale, 1.f);
  EXPECT_EQ(q.softmax_out_scale, 1.f);
  EXPECT_EQ(q.qkv_out_scale, 1.f);
  EXPECT_EQ(q.query_aftergemm_scale, 0.f);
  for (float f : {q.query_aftergemm_factor, q.key_aftergemm_factor, q.value_aftergemm_factor, q.qk_aftergemm_factor,
                  q.qkv_aftergemm_factor, q.out_aftergemm_factor})
    EXPECT_EQ(f, 0.f);
  EXPECT_EQ(q.reserved, 0);
  EXPECT_FALSE(q.use_query_aftergemm_quant || q.residual_input_quant);
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&q);
  // The first eight bytes must come out zero, overwriting the 0x5a prefill.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(bytes[i], 0) << i;
}

TEST_F(SelfAttnQuantRecord, PositionsScalesFlagsAndFactors) {
  // Input gets position 2 and scale 1.5, q weights -3 and 0.5, o weights 1 and 4; k and v weights
  // keep their created values.
  ovraSetTensorDescriptorPositionAndScale(tensors[0], 2, 1.5f);
  ovraSetTensorDescriptorPositionAndScale(tensors[1], -3, 0.5f);
  ovraSetTensorDescriptorPositionAndScale(tensors[4], 1, 4.f);
  desc->use_quantify_scale = true;
  // Pairs 0 to 4 feed the five output positions and scales checked below (pair 1 gives
  // key_out_scale 0.25, pair 3 softmax_out_pos -2); pairs 6, 10 and 11 act as targets of the
  // query, qkv and out factors.
  desc->quant_pairs[0] = {-3, 2.f};
  desc->quant_pairs[1] = {4, 0.25f};
  desc->quant_pairs[2] = {1, 3.f};
  desc->quant_pairs[3] = {-2, 6.f};
  desc->quant_pairs[4] = {5, 0.5f};
  desc->quant_pairs[5] = {99, 99.f};  // not carried
  desc->quant_pairs[6] = {1, 3.f};
  desc->quant_pairs[10] = {0, 7.f};
  desc->quant_pairs[11] = {2, 0.f};
  desc->use_key_aftergemm_quant = true;
  desc->residual_input_quant = true;
  const selfAttnQuantParam q = fill();
  EXPECT_EQ(q.input_pos, 2);
  // qweight_scale comes from the q-weight tensor's scale, input_pos from the input tensor's
  // position.
  EXPECT_EQ(q.qweight_scale, 0.5f);
  EXPECT_EQ(q.query_out_pos, -3);  // sign-extended
  EXPECT_EQ(q.key_out_scale, 0.25f);
  EXPECT_EQ(q.softmax_out_pos, -2);
  EXPECT_EQ(q.qkv_out_pos, 5);
  EXPECT_TRUE(q.use_key_aftergemm_quant && q.residual_input_quant && !q.use_query_aftergemm_quant);
  // 2^(2 - 3 - 1) * ((3 / 1.5) / 0.5) = 1.
  EXPECT_EQ(q.query_aftergemm_factor, 1.f);
  // The softmax scale divides first: 2^(-2 + 1 - 0) * ((7 / 6) / 3).
  EXPECT_EQ(q.qkv_aftergemm_factor, static_cast<float>(0.5 * static_cast<double>((7.f / 6.f) / 3.f)));
  EXPECT_EQ(q.out_aftergemm_factor, 0.f);  // a zero target scale
  // Without use_quantify_scale the five pair scales read 1.0 before the factors.
  desc->use_quantify_scale = false;
  const selfAttnQuantParam u = fill();
  EXPECT_EQ(u.key_out_scale, 1.f);
  // Only the pair scales fall to 1; pair 10's scale 7 and all positions still count, so the factor
  // becomes 2^-1 * 7 = 3.5.
  EXPECT_EQ(u.qkv_aftergemm_factor, static_cast<float>(0.5 * static_cast<double>((7.f / 1.f) / 1.f)));
}

TEST_F(SelfAttnQuantRecord, ZeroScalesFollowTheFloatRules) {
  desc->use_quantify_scale = true;  // pair scales 0.0 as created
  // Only pair 9 gets a scale, so the qk factor divides by pair scales still at 0.0; float division
  // then gives an infinity or NaN, both accepted.
  desc->quant_pairs[9] = {0, 1.f};
  const selfAttnQuantParam q = fill();
  EXPECT_TRUE(std::isinf(q.qk_aftergemm_factor) || std::isnan(q.qk_aftergemm_factor));
}

}  // namespace
