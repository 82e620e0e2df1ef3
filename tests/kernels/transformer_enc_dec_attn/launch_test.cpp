// ovraTransformerEncDecAttn launches (dry mode): the cached path's policy and
// family limits, the kernel chosen and its 27 arguments, refused launches,
// the arch-592 road and the fallback of arch 372 with the captured log, and
// the registration of the cached kernels.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/gen_case/gen_case.h"
#include "kernels/transformer_enc_dec_attn/transformer_enc_dec_attn_kernels.h"
#include "support/launch_checks.h"
#include "tests/kernels/transformer_enc_dec_attn/enc_dec_test_util.h"

namespace {

using encdec_test::Args;
using encdec_test::Call;
using encdec_test::Layer;
using ovra_test::errorLine;

// Prefixes an expression with the text this operator logs when a check fails, so the rows can give
// just the expression. errorLine then wraps the result wherever a whole logged line is compared.
std::string check(const std::string& expression) {
  return "transformer_enc_dec_attn check failed: " + expression + ". ";
}
// This heading opens the cached path's failure lines. Every expected cached-path log below starts
// or ends with it, and the lines that path logged follow it.
const std::string kFollowing = errorLine("Following error occurred while launching 270/370 version kernel: ");
// This is the line for a failed policy query. It closes the cluster-count refusals in
// PolicyRefusals and the arch-372 tail of Arch592Road.
const std::string kPolicyLine =
    errorLine(check("OVRA_STATUS_SUCCESS == policyFuncCached(handle, &k_dim, &k_type, data_type)"));

// Shared ending of the four templated cached-kernel symbols. The launch record's kernel name is
// compared against these texts. kU1 differs after the name, so it is written out in full.
const std::string kTail = "EvPvS0_S0_S0_S0_S0_S0_S0_iiffS0_S0_S0_S0_iiiiii14ovraDataType_tS1_S1_"
                          "43ovraTransformerLayernormResidualStructure_tf";
const std::string kU1 = "_Z32qdxTransformerEncDecAttnCachedU1PvS_S_S_S_S_S_S_iiffS_S_S_S_iiiiii14ovraDataType_tS0_S0_"
                        "43ovraTransformerLayernormResidualStructure_tf";
// U8 and H4 each come in a half and a float instantiation, and all five symbols recur in the table
// of CachedKernelsRegistered.
const std::string kU8Half = "_Z32qdxTransformerEncDecAttnCachedU8IDhDhf" + kTail;
const std::string kU8Float = "_Z32qdxTransformerEncDecAttnCachedU8Ifff" + kTail;
const std::string kH4Half = "_Z32qdxTransformerEncDecAttnCachedH4IDhDhf" + kTail;
const std::string kH4Float = "_Z32qdxTransformerEncDecAttnCachedH4Ifff" + kTail;

// A layer every cached family accepts: half, four heads of 64, structure 4.
Layer u1Layer() {
  Layer l;
  // The single-cluster limits want half data and half weights, so this base passes them;
  // SingleClusterLimits breaks one field at a time from here.
  l.dtype = l.wtype = OVRA_DTYPE_HALF;
  // Four heads of 64 give a hidden size of 256, one of the three sizes (256, 512, 768) the
  // single-cluster check accepts.
  l.heads = 4;
  l.head_size = 64;
  // An encoder length of 40 stays under the single-cluster bound of 512 that the "encoder length
  // 513" row crosses.
  l.enc_len = 40;
  l.ln_res_mode = OVRA_TRANSFORMER_PRE_LAYERNORM_INSIDE_RESIDUAL;
  return l;
}

// other_ is created in Arch592Road to carry structure 8 and destroyed at that test's end. It stays
// nullptr in every other test.
class EncDecAttnLaunchTest : public encdec_test::DryTest {
 protected:
  ovraTransformerEncDecAttnDescriptor_t other_ = nullptr;
};

// On QDX370, 1 to 3 clusters choose U1 (Union1, 4 by 1). Four and six clusters choose U8 half on
// Union4 with 16 by 1, and eight clusters double y to 2. The counts 5, 7 and 9 are refused in
// PolicyRefusals.
TEST_F(EncDecAttnLaunchTest, PolicyByClusterLimit) {
  const Call call(u1Layer());
  struct Row {
    int clusters;
    vuskFunctionType_t type;
    uint32_t x, y;
    const std::string* kernel;
  };
  const Row rows[] = {{1, VUSK_FUNC_TYPE_UNION1, 4, 1, &kU1},    {2, VUSK_FUNC_TYPE_UNION1, 4, 1, &kU1},
                      {3, VUSK_FUNC_TYPE_UNION1, 4, 1, &kU1},    {4, VUSK_FUNC_TYPE_UNION4, 16, 1, &kU8Half},
                      {6, VUSK_FUNC_TYPE_UNION4, 16, 1, &kU8Half}, {8, VUSK_FUNC_TYPE_UNION4, 16, 2, &kU8Half}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.clusters);
    encdec_test::useDevice("QDX370", row.clusters);
    // Clearing first lets onlyLaunch see just this call's single launch, not the one from the
    // previous cluster count.
    emu::clearLaunchLog();
    EXPECT_EQ(call.with(handle).run(), OVRA_STATUS_SUCCESS);
    // A chosen and launched kernel logs nothing at all, not even the heading.
    EXPECT_EQ(takeLog(), "");
    ovra_test::expectLaunch(decoding_test::onlyLaunch(), *row.kernel, row.type, row.x, row.y);
  }
}

// Policy refusals and the single-cluster limits on an arch without fallback
// (the refusal is final, its lines are shown under the heading).
TEST_F(EncDecAttnLaunchTest, PolicyRefusals) {
  const Call call(u1Layer());
  struct Row {
    const char* name;
    int clusters;
    int cores;
    ovraStatus_t status;
    std::string lines;
  };
  // The cluster-count refusals (5, 7, 9) and the core-count refusals (2, 0) log differently worded
  // lines, one bracketed and one not, so each row spells its line out. The last row uses 2
  // clusters on QDX270, which is refused with MISMATCH and a single line, without the policy line.
  const Row rows[] = {
      {"5 clusters", 5, 4, OVRA_STATUS_BAD_PARAM,
       kFollowing + errorLine("ovraTransformerEncDecAttn failed to choose kernel to launch.") + kPolicyLine},
      {"7 clusters", 7, 4, OVRA_STATUS_BAD_PARAM,
       kFollowing + errorLine("ovraTransformerEncDecAttn failed to choose kernel to launch.") + kPolicyLine},
      {"9 clusters", 9, 4, OVRA_STATUS_BAD_PARAM,
       kFollowing + errorLine("ovraTransformerEncDecAttn failed to choose kernel to launch.") + kPolicyLine},
      {"two cores", 4, 2, OVRA_STATUS_BAD_PARAM,
       kFollowing + errorLine("[ovraTransformerEncDecAttn]: failed to choose kernel to launch.") + kPolicyLine},
      {"no cores", 4, 0, OVRA_STATUS_BAD_PARAM,
       kFollowing + errorLine("[ovraTransformerEncDecAttn]: failed to choose kernel to launch.") + kPolicyLine},
      {"one cluster off arch 372", 2, 4, OVRA_STATUS_MISMATCH,
       kFollowing + errorLine("ovraTransformerEncDecAttn only support QDX370 if cluster capacity is less than 4.")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    encdec_test::useDevice("QDX270", row.clusters);
    ASSERT_TRUE(emu::setDeviceAttribute(0, 518, row.cores));
    emu::clearLaunchLog();
    // This drains whatever the device setup logged, so the comparison below holds only this call's
    // lines.
    takeLog();
    EXPECT_EQ(call.with(handle).run(), row.status);
    EXPECT_EQ(takeLog(), row.lines);
    // A refusal comes before any launch, so the launch log stays empty.
    EXPECT_EQ(emu::launchCount(), 0u);
    // Even on these early returns the gen_case nesting must be back at level 0.
    EXPECT_EQ(ovra_extra::gen_case::detail::threadOpenLevels(), 0);
  }
}

// On arch 372 the single-cluster limits are tried first; with a mask the
// composition refuses as well, the cached path's line closes the log.
TEST_F(EncDecAttnLaunchTest, SingleClusterLimits) {
  // Two clusters is under the four that the cached families need, so only the single-cluster
  // limits decide here.
  encdec_test::useDevice("QDX370", 2);
  struct Row {
    const char* name;
    Layer layer;
    std::string line;
  };
  std::vector<Row> rows;
  // Each row copies the accepted base layer, applies one change and records the one expression
  // expected to fail, so every row breaks exactly one limit.
  auto row = [&](const char* name, auto change, const std::string& expression) {
    Layer l = u1Layer();
    change(l);
    rows.push_back({name, l, check(expression)});
  };
  row("float filters", [](Layer& l) { l.wtype = OVRA_DTYPE_FLOAT; }, "weight_type == OVRA_DTYPE_HALF");
  row("float data", [](Layer& l) { l.dtype = OVRA_DTYPE_FLOAT; }, "data_type == OVRA_DTYPE_HALF");
  row("eight heads", [](Layer& l) { l.heads = 8; }, "head_num == 4");
  row("encoder length 513", [](Layer& l) { l.enc_len = 513; }, "max_seq_len <= 512");
  row("decoder length 13", [](Layer& l) { l.dec_seq = 13; }, "dec_seq_len <= 12");
  // Four heads of 32 give 128, which is none of 256, 512 or 768.
  row("hidden 128", [](Layer& l) { l.head_size = 32; },
      "(hidden_size == 256 || hidden_size == 512 || hidden_size == 768)");
  row("no layernorm", [](Layer& l) { l.ln_res_mode = 0; },
      "ln_res_mode == OVRA_TRANSFORMER_PRE_LAYERNORM_INSIDE_RESIDUAL");
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const Call call(r.layer);
    Args a = call.with(handle);
    a.mask_desc = desc(r.layer.dtype, {r.layer.batch, 1, r.layer.enc_len});
    takeLog();
    // Only failure is required, because the status here comes from the composition's attention and
    // is not fixed by these rows.
    EXPECT_NE(a.run(), OVRA_STATUS_SUCCESS);
    const std::string log = takeLog();
    const std::string tail = kFollowing + errorLine(r.line);
    // The ASSERT stops the test before substr is given a start past the end when the log is
    // shorter than the tail.
    ASSERT_GE(log.size(), tail.size()) << log;
    // Only the ending is compared, because the composition's own lines come before the cached
    // path's heading and line.
    EXPECT_EQ(log.substr(log.size() - tail.size()), tail) << log;
  }
  // One cluster: the batch is bounded by the 32-bit size checks only
  // (hidden 768, encoder length 500 padded to 512, 12 decoder positions).
  Layer l = u1Layer();
  l.heads = 4;
  // Four heads of 192 make the hidden size 768.
  l.head_size = 192;
  l.enc_len = 500;
  l.dec_seq = 12;
  // Batch 1 keeps the Call's own tensors small. The loop swaps in descriptors of the batch under
  // test.
  l.batch = 1;
  const Call call(l);
  // Traced through the size check: 4 × batch × 512 × 768 = batch × 1572864. For 1365 that is
  // 2146959360, under 2^31 − 1 = 2147483647. For 1366 it is 2148532224, which is over.
  for (int batch : {1365, 1366}) {
    SCOPED_TRACE(batch);
    Args a = call.with(handle);
    a.input_desc = a.out_desc = desc(OVRA_DTYPE_HALF, {batch, 12, 768});
    a.key_desc = a.value_desc = desc(OVRA_DTYPE_HALF, {batch, 4, 500, 192});
    a.mask_desc = desc(OVRA_DTYPE_HALF, {batch, 1, 500});  // refused by the composition's attention
    // The workspace the road asks for (dry mode: the buffer is not touched).
    int reserved = 0;
    // The query uses the large input descriptor, so the workspace size matches the batch the
    // composition would be asked for.
    ASSERT_EQ(ovraGetTransformerEncDecAttnWorkspaceSize(call.desc, a.input_desc, &reserved, &a.workspace_size),
              OVRA_STATUS_SUCCESS);
    takeLog();
    emu::clearLaunchLog();
    const ovraStatus_t st = a.run();
    const std::string log = takeLog();
    // 1365 passes every size check and launches U1. 1366 fails exactly the 32-bit check, whose
    // line ends the log.
    if (batch == 1365) {
      EXPECT_EQ(st, OVRA_STATUS_SUCCESS) << log;
      ovra_test::expectLaunch(decoding_test::onlyLaunch(), kU1, VUSK_FUNC_TYPE_UNION1, 4, 1);
    } else {
      const std::string tail =
          kFollowing + errorLine(check("sizeof(float) * batch_size * max_seq_len_pad * hidden_size < pow(2, 31) - 1"));
      EXPECT_NE(st, OVRA_STATUS_SUCCESS);
      ASSERT_GE(log.size(), tail.size()) << log;
      EXPECT_EQ(log.substr(log.size() - tail.size()), tail) << log;
    }
  }
}

// The four-cluster kernel by data type and head size.
TEST_F(EncDecAttnLaunchTest, KernelByTypeAndHeadSize) {
  // On QDX270 with 4 clusters, U8 is chosen in this table only for the two rows with head size 64.
  // The other head sizes (32, 96, 128, 16) get H4. All rows launch Union4 at 16 by 1.
  encdec_test::useDevice("QDX270", 4);
  struct Row {
    ovraDataType_t t;
    int heads, head_size, enc_len;
    const std::string* kernel;
  };
  const Row rows[] = {{OVRA_DTYPE_HALF, 4, 64, 24, &kU8Half},   {OVRA_DTYPE_HALF, 8, 32, 512, &kH4Half},
                      {OVRA_DTYPE_HALF, 4, 96, 128, &kH4Half},  {OVRA_DTYPE_FLOAT, 16, 64, 64, &kU8Float},
                      {OVRA_DTYPE_FLOAT, 4, 128, 20, &kH4Float}, {OVRA_DTYPE_FLOAT, 12, 16, 7, &kH4Float}};
  for (const Row& row : rows) {
    SCOPED_TRACE(*row.kernel + " " + std::to_string(row.head_size));
    Layer l;
    l.dtype = l.wtype = row.t;
    l.heads = row.heads;
    l.head_size = row.head_size;
    l.enc_len = row.enc_len;
    const Call call(l);
    emu::clearLaunchLog();
    // Streaming takeLog prints the refusal lines when the call fails.
    EXPECT_EQ(call.with(handle).run(), OVRA_STATUS_SUCCESS) << takeLog();
    ovra_test::expectLaunch(decoding_test::onlyLaunch(), *row.kernel, VUSK_FUNC_TYPE_UNION4, 16, 1);
  }
}

// Every argument of a launch; without use_bias the kernel gets no bias.
TEST_F(EncDecAttnLaunchTest, Arguments) {
  // With 8 clusters and the default layer in float, the launch is H4 float, as the check at
  // r.kernel expects.
  encdec_test::useDevice("QDX370", 8);
  for (bool use_bias : {true, false}) {
    SCOPED_TRACE(use_bias);
    Layer l;
    l.use_bias = use_bias;
    l.ln_res_mode = OVRA_TRANSFORMER_PRE_LAYERNORM_INSIDE_RESIDUAL;
    l.factor = 0.375f;
    const Call call(l);
    // The positions and scales set here come back as arguments 8 to 11. Values like 0.5, 2.25 and
    // 0.375 are exact binary fractions, so the float comparisons below can be exact.
    ASSERT_EQ(ovraSetTensorDescriptorPositionAndScale(call.q_filter.desc, -3, 0.5f), OVRA_STATUS_SUCCESS);
    ASSERT_EQ(ovraSetTensorDescriptorPositionAndScale(call.o_filter.desc, 5, 2.25f), OVRA_STATUS_SUCCESS);
    emu::clearLaunchLog();
    ASSERT_EQ(call.with(handle).run(), OVRA_STATUS_SUCCESS);
    const emu::LaunchRecord r = decoding_test::onlyLaunch();
    EXPECT_EQ(r.kernel, kH4Float);
    ASSERT_EQ(r.args.size(), 27u);
    const void* pointers[] = {call.out.ptr,
                              call.input.ptr,
                              call.key.ptr,
                              call.value.ptr,
                              call.q_filter.ptr,
                              call.o_filter.ptr,
                              use_bias ? call.q_bias.ptr : nullptr,
                              use_bias ? call.o_bias.ptr : nullptr};
    // The first eight arguments are pointers. Bias slots 6 and 7 hold the biases only with
    // use_bias and are null otherwise.
    for (int i = 0; i < 8; ++i) EXPECT_EQ(r.args[i].ptr, pointers[i]) << i;
    EXPECT_EQ(r.args[8].i, -3);
    EXPECT_EQ(r.args[9].i, 5);
    EXPECT_EQ(r.args[10].f, 0.5);
    EXPECT_EQ(r.args[11].f, 2.25);
    EXPECT_EQ(r.args[12].ptr, call.mask.ptr);
    EXPECT_EQ(r.args[13].ptr, call.gamma.ptr);
    EXPECT_EQ(r.args[14].ptr, call.beta.ptr);
    // Argument 15 is null on both passes of this loop.
    EXPECT_EQ(r.args[15].ptr, nullptr);
    // Arguments 16 to 25 are the batch, decoder length, heads, encoder length, head size and
    // hidden size, then the three data types (all float here), then the structure.
    const int64_t ints[] = {l.batch, l.dec_seq, l.heads, l.enc_len, l.head_size, l.hidden(), OVRA_DTYPE_FLOAT,
                            OVRA_DTYPE_FLOAT, OVRA_DTYPE_FLOAT, OVRA_TRANSFORMER_PRE_LAYERNORM_INSIDE_RESIDUAL};
    for (int i = 0; i < 10; ++i) EXPECT_EQ(r.args[16 + i].i, ints[i]) << 16 + i;
    // The last of the 27 arguments is the layer's factor.
    EXPECT_EQ(r.args[26].f, 0.375);
  }
}

// A launch the runtime refuses: final on arch 270, tried again on the
// composition on arch 372.
TEST_F(EncDecAttnLaunchTest, RefusedLaunches) {
  // The default layer launches H4 float on QDX270, which is the kernel text the failed-launch line
  // names.
  const Call call(Layer{});
  const std::string text = "qdxTransformerEncDecAttnCachedH4<float, float, float><<<k_dim, k_type, queue>>>";
  for (emu::FaultSite site : {emu::FaultSite::PushConfiguration, emu::FaultSite::Launch}) {
    SCOPED_TRACE(site == emu::FaultSite::Launch ? "invocation" : "configuration");
    encdec_test::useDevice("QDX270", 4);
    emu::injectFault(site, vuskErrorUnknown);
    takeLog();
    // On QDX270 the refused launch is final: the status is EXECUTION_FAILED, and the log is the
    // heading followed by the failed-launch line.
    EXPECT_EQ(call.with(handle).run(), OVRA_STATUS_EXECUTION_FAILED);
    EXPECT_EQ(takeLog(), kFollowing + ovra_test::failedLaunchLine(site, text));
    EXPECT_EQ(ovra_extra::gen_case::detail::threadOpenLevels(), 0);
    // The fault is cleared before the device switch, so the arch-372 pass starts from its own
    // injection.
    emu::clearFaults();

    encdec_test::useDevice("QDX370", 8);
    emu::injectFault(site, vuskErrorUnknown);
    emu::clearLaunchLog();
    // On QDX370 the same fault is absorbed, because the composition runs after the refused cached
    // launch and succeeds without logging.
    EXPECT_EQ(call.with(handle).run(), OVRA_STATUS_SUCCESS);
    EXPECT_EQ(takeLog(), "");
    EXPECT_GE(emu::launchCount(), 3u);  // the refused one, then the composition's
    emu::clearFaults();
  }
}

// The arch-592 road: its own refusals before any sub-operator, and the
// status of a refusing sub-operator.
TEST_F(EncDecAttnLaunchTest, Arch592Road) {
  Layer l;
  // The cached path refuses this structure, so on QDX370 the call goes on to the composition road,
  // as it does on QDX590.
  l.ln_res_mode = OVRA_TRANSFORMER_PRE_LAYERNORM_NO_RESIDUAL;
  const Call call(l);
  struct Row {
    const char* name;
    // std::function holds both the capturing lambdas and the plain ones in one row type.
    std::function<void(Args&)> spoil;
    ovraStatus_t status;
    std::string log;
  };
  const Row rows[] = {
      {"no workspace",
       [](Args& a) {
         a.workspace = nullptr;
         a.workspace_size = 0;
       },
       OVRA_STATUS_BAD_PARAM, errorLine(check("workspace != NULL"))},
      {"workspace smaller than the query", [](Args& a) { a.workspace_size -= 1; }, OVRA_STATUS_BAD_PARAM,
       errorLine(check("workspace_size >= required_workspace_size"))},
      // An input whose workspace passes 64 bits: the query refuses it (SIZE_MAX
      // stands for that answer), and so does the road, even against a
      // workspace_size of SIZE_MAX, which met the old >= check.
      {"workspace past 64 bits",
       [&](Args& a) {
         const int64_t rows = (int64_t{1} << 31) / l.hidden();  // about 2^61 elements: 12 x passes 2^64
         a.input_desc = desc(l.dtype, {1 << 30, rows, l.hidden()});
         a.out_desc = desc(l.dtype, {1 << 30, rows, l.hidden()});
         a.workspace_size = SIZE_MAX;
       },
       OVRA_STATUS_BAD_PARAM, errorLine(check("required_workspace_size < SIZE_MAX"))},
      {"structure 8",
       [&](Args& a) {
         // other_ carries structure 8, one past the accepted range 0 to 7.
         a.desc = other_;
       },
       OVRA_STATUS_BAD_PARAM,
       errorLine("[ovraTransformerEncDecAttn]: ln_res_mode 8 is no layernorm and residual structure (0 to 7).")},
  };
  // The descriptor is created after the table is built. The structure-8 lambda reads other_ only
  // when it runs, so it sees this descriptor.
  ASSERT_EQ(ovraCreateTransformerEncDecAttnDescriptor(&other_), OVRA_STATUS_SUCCESS);
  // The setter accepts structure 8; the refusal is only reached when the operation runs.
  ASSERT_EQ(ovraSetTransformerEncDecAttnDescriptor_v2(other_, l.heads, l.head_size, l.head_size, l.enc_len, l.factor,
                                                      static_cast<ovraTransformerLayernormResidualStructure_t>(8),
                                                      true),
            OVRA_STATUS_SUCCESS);
  for (const char* model : {"QDX590", "QDX370"}) {
    // On arch 372 the cached path refuses first (structure 2); its log stays
    // hidden when the road itself refuses.
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(model) + " " + row.name);
      // Each row switches the model again, so no state of the previous row's device carries over.
      useModel(model);
      Args a = call.with(handle);
      row.spoil(a);
      emu::clearLaunchLog();
      takeLog();
      EXPECT_EQ(a.run(), row.status);
      EXPECT_EQ(takeLog(), row.log);
      // These refusals all come before any sub-operator is enqueued.
      EXPECT_EQ(emu::launchCount(), 0u);
      EXPECT_EQ(ovra_extra::gen_case::detail::threadOpenLevels(), 0);
    }
  }
  // The attention refuses a mask of another type after the query projection
  // was enqueued: its status, without the output projection.
  useModel("QDX590");
  Args a = call.with(handle);
  // The default layer is float, so a half mask disagrees with the query's type.
  a.mask_desc = desc(OVRA_DTYPE_HALF, {l.batch, l.enc_len});
  emu::clearLaunchLog();
  takeLog();
  EXPECT_EQ(a.run(), OVRA_STATUS_BAD_PARAM);
  const std::string log = takeLog();
  EXPECT_NE(log.find("ovraTransformerAttention check failed: query_desc_dtype == mask_desc_dtype. "), std::string::npos)
      << log;
  // On QDX590 the cached path is never tried, so its heading is absent.
  EXPECT_EQ(log.find("Following error"), std::string::npos);
  // The query projection has been launched before the attention refuses.
  EXPECT_GE(emu::launchCount(), 1u);
  // On arch 372 the same refusal follows the cached one, whose lines then
  // close the log.
  encdec_test::useDevice("QDX370", 5);
  takeLog();
  EXPECT_EQ(a.run(), OVRA_STATUS_BAD_PARAM);
  const std::string fallback = takeLog();
  const std::string tail = kFollowing + errorLine("ovraTransformerEncDecAttn failed to choose kernel to launch.") +
                           kPolicyLine;
  ASSERT_GE(fallback.size(), tail.size()) << fallback;
  EXPECT_EQ(fallback.substr(fallback.size() - tail.size()), tail);
  // The composition's attention line is still in the log, placed before the cached lines.
  EXPECT_NE(fallback.find("query_desc_dtype == mask_desc_dtype"), std::string::npos);
  ovraDestroyTransformerEncDecAttnDescriptor(other_);
}

TEST_F(EncDecAttnLaunchTest, CachedKernelsRegistered) {
  // Each symbol is registered with 27 arguments (the count Arguments checks) and its host stub.
  // The prefix limits the comparison to the cached family.
  ovra_test::expectRegistered(
      {{kU1, 27, ovra_test::stubOf(&qdxTransformerEncDecAttnCachedU1)},
       {kU8Half, 27, ovra_test::stubOf(&qdxTransformerEncDecAttnCachedU8<half, half, float>)},
       {kU8Float, 27, ovra_test::stubOf(&qdxTransformerEncDecAttnCachedU8<float, float, float>)},
       {kH4Half, 27, ovra_test::stubOf(&qdxTransformerEncDecAttnCachedH4<half, half, float>)},
       {kH4Float, 27, ovra_test::stubOf(&qdxTransformerEncDecAttnCachedH4<float, float, float>)}},
      "qdxTransformerEncDecAttnCached");
}

}  // namespace
