// ovraTransformerFcTopk kernel choice: which family runs for which weight
// type, cluster limit, mode and arch; the windows of the families; the launch
// policies' dimensions; the arguments each kernel receives; the union-8
// instance choice; and refused launches.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/gen_case/gen_case.h"
#include "kernels/transformer_fc_topk/transformer_fc_topk_softmax_union8.h"
#include "tests/kernels/transformer_fc_topk/fc_topk_test_util.h"

namespace {

using decoding_test::Descriptor;
using decoding_test::Tensor;
using fc_test::Args;

// Builds the whole text the library logs for a failed check, including its trailing ". ", so that
// tests can compare complete lines.
std::string check(const std::string& expression) { return "ovraTransformerFctopk check failed: " + expression + ". "; }
// This is the caller's line, logged after the rule that failed inside the union-1 parameter check.
// Windows rows expect it as the second line.
const std::string kCallU1 = check(
    "OVRA_STATUS_SUCCESS == checkParamForU1FcTopkSoftmaxKernel( union_number, batch_num, beam_size, k, hidden_size, "
    "dict_len, batch_topk_flag, fc_type, input_type, weight_type, output_value_type, output_index_type)");
const std::string kCallX = check(
    "OVRA_STATUS_SUCCESS == checkParamFor370SoftmaxFcTopkKernel( union_number, batch_num, beam_size, k, hidden_size, "
    "dict_len, batch_topk_flag, fc_type, input_type, weight_type, output_value_type, output_index_type)");
const std::string kCall8 = check(
    "OVRA_STATUS_SUCCESS == checkParamFor370FcTopkSoftmaxKernel( union_number, batch_num, beam_size, k, hidden_size, "
    "dict_len, batch_topk_flag, fc_type, input_type, weight_type, output_value_type, output_index_type)");
// The policy lines follow kNoKernel when a launch policy finds no task shape for the cluster
// limit.
const std::string kPolicySmall =
    check("OVRA_STATUS_SUCCESS == policyFuncFor370SoftmaxTopkSmallBatch(handle, &dim, &type)");
const std::string kPolicyLarge = check("OVRA_STATUS_SUCCESS == policyFuncFor370SoftmaxTopk(handle, &dim, &type)");
const std::string kPolicyFloatU1 =
    check("OVRA_STATUS_SUCCESS == policyFuncForFloatU1TopkSoftmax(handle, &dim, &type, batch_num)");
const std::string kNoKernel = "ovraTransformerFctopk: failed to choose kernel to launch. ";

// A call described by shapes only: descriptors of any size over small
// buffers (dry launches check only that pointers lie in live blocks).
struct Shaped {
  // Value and index types can be set apart from input, so the windows table can break the
  // output-type rules.
  struct Spec {
    int batch = 2, beam = 4, hidden = 128, dict = 256, k = 8;
    ovraDataType_t input = OVRA_DTYPE_FLOAT, weight = OVRA_DTYPE_FLOAT, fc = OVRA_DTYPE_FLOAT;
    ovraDataType_t value = OVRA_DTYPE_FLOAT, index = OVRA_DTYPE_FLOAT;
    ovraTransformerFcTopkMode_t mode = OVRA_TRANSFORMER_BEAM_TOPK_SOFTMAX;
    bool layer_norm = false;
  };
  // The return statuses are ignored, so shapes the library will refuse (hidden 0, dict 90001)
  // still reach the call and produce its check lines.
  explicit Shaped(const Spec& s)
      : shape(s),
        input(s.input, {s.batch, s.beam, s.hidden}),
        weight(s.weight, {s.dict, s.hidden}),
        value(s.value, {s.batch, s.beam, s.k}),
        index(s.index, {s.batch, s.beam, s.k}),
        norm(s.input, {s.hidden}) {
    ovraCreateTransformerFcTopkDescriptor(&desc);
    ovraSetTransformerFcTopkDescriptor_v2(desc, s.layer_norm, s.fc, s.mode, OVRA_TRANSFORMER_SOFTMAX);
    ovraGetTransformerFcTopkWorkspaceSize(desc, input.desc, weight.desc, &workspace_size);
  }
  ~Shaped() { ovraDestroyTransformerFcTopkDescriptor(desc); }
  // The buffers map as follows: 0 is input, 1 weight, 2 workspace, 3 value, 4 index, 5 scale and 6
  // norm bias. Bias and logits are always null. Scale and norm bias share the norm descriptor but
  // have distinct buffers. Workspace is 16 bytes, whatever workspace_size the query gave.
  Args args(ovraHandle_t handle) {
    return {handle, desc, input.desc, buffers[0].ptr, weight.desc, buffers[1].ptr, nullptr, nullptr, nullptr, nullptr,
            norm.desc, buffers[5].ptr, norm.desc, buffers[6].ptr, buffers[2].ptr, workspace_size, value.desc,
            buffers[3].ptr, index.desc, buffers[4].ptr};
  }
  Spec shape;
  Descriptor input, weight, value, index, norm;
  Tensor buffers[7] = {{OVRA_DTYPE_FLOAT, {4}}, {OVRA_DTYPE_FLOAT, {4}}, {OVRA_DTYPE_FLOAT, {4}},
                       {OVRA_DTYPE_FLOAT, {4}}, {OVRA_DTYPE_FLOAT, {4}}, {OVRA_DTYPE_FLOAT, {4}},
                       {OVRA_DTYPE_FLOAT, {4}}};
  ovraTransformerFcTopkDescriptor_t desc = nullptr;
  size_t workspace_size = 0;
};

class FcTopkPathsTest : public decoding_test::DryDeviceTest {
 protected:
  void SetUp() override {
    DryDeviceTest::SetUp();
    useModel("QDX370");
  }
  // Runs shape on `model` with `clusters`; returns the status, the log and the launches.
  struct Outcome {
    ovraStatus_t status;
    std::string log;
    std::vector<emu::LaunchRecord> launches;
  };
  // The log is drained after Shaped is built, so lines from descriptor setup or the workspace
  // query do not count. The launch log is cleared so that only this call's launches are returned.
  Outcome run(const Shaped::Spec& shape, const std::string& model, int clusters) {
    useModel(model);
    decoding_test::setClusterLimit(clusters);
    Shaped s(shape);
    takeLog();
    emu::clearLaunchLog();
    const ovraStatus_t status = s.args(handle).run();
    return {status, takeLog(), emu::launchLog()};
  }
};

// Sets only input, weight and fc; value and index stay float.
Shaped::Spec half(Shaped::Spec s) {
  s.input = s.weight = s.fc = OVRA_DTYPE_HALF;
  return s;
}
Shaped::Spec batchMode(Shaped::Spec s) {
  s.mode = OVRA_TRANSFORMER_SOFTMAX_BATCH_TOPK;
  return s;
}
// The hidden size is 512 because union-8 accepts only 512, 768 or 1024, as the windows rows show.
Shaped::Spec union8Spec() {
  Shaped::Spec s = half({});
  s.hidden = 512;
  return s;
}

// The path table: weight type first, then the cluster limit for half weights,
// then the mode; each path's arch test.
TEST_F(FcTopkPathsTest, PathChoiceAndArchGates) {
  // Lines are the expected error lines in order. An empty kernel means the call must launch
  // nothing.
  struct Row {
    const char* name;
    Shaped::Spec shape;
    std::string model;
    int clusters;
    ovraStatus_t status;
    std::vector<std::string> lines;
    std::string kernel;  // launched, when the call succeeds
  };
  // The three half batch rows at 2 and 4 clusters show the order of checks. On QDX370 at 2
  // clusters the mode rule fails. On QDX590 at 2 clusters the arch rule is reported instead, so
  // arch comes first for that path. At 4 clusters the half batch call runs union-X. Float batch at
  // 2 clusters passes the arch gate but fails union_number >= 4 inside the union-X check. Nine
  // clusters passes that check, and then the union-1 policy finds no shape.
  const Row rows[] = {
      {"float beam on 372", {}, "QDX370", 8, OVRA_STATUS_SUCCESS, {}, fc_test::kUnion1},
      {"float batch on 372", batchMode({}), "QDX370", 8, OVRA_STATUS_SUCCESS, {}, fc_test::kUnionx},
      {"float batch on 592", batchMode({}), "QDX590", 8, OVRA_STATUS_SUCCESS, {}, fc_test::kUnionx},
      {"half union-8", union8Spec(), "QDX370", 4, OVRA_STATUS_SUCCESS, {}, fc_test::union8Name(0, 0)},
      {"half batch", batchMode(half({})), "QDX370", 4, OVRA_STATUS_SUCCESS, {}, fc_test::kUnionx},
      {"half union-1", half({}), "QDX370", 2, OVRA_STATUS_SUCCESS, {}, fc_test::kUnion1},
      {"float beam on 592", {}, "QDX590", 8, OVRA_STATUS_BAD_PARAM, {check("arch == OVRA_QDX370")}, ""},
      {"half union-8 on 592", union8Spec(), "QDX590", 4, OVRA_STATUS_BAD_PARAM, {check("arch == OVRA_QDX370")}, ""},
      {"float batch on 290", batchMode({}), "QDX290", 8, OVRA_STATUS_MISMATCH,
       {"ovraTransformerFctopk arch check failed: Only support OVRA_QDX370, OVRA_QDX500 series"}, ""},
      {"half batch below 4 clusters", batchMode(half({})), "QDX370", 2, OVRA_STATUS_BAD_PARAM,
       {check("fctopk_mode == OVRA_TRANSFORMER_BEAM_TOPK_SOFTMAX")}, ""},
      {"half batch below 4 clusters on 592", batchMode(half({})), "QDX590", 2, OVRA_STATUS_BAD_PARAM,
       {check("arch == OVRA_QDX370")}, ""},
      {"float batch below 4 clusters", batchMode({}), "QDX370", 2, OVRA_STATUS_BAD_PARAM,
       {check("union_number >= 4"), kCallX}, ""},
      {"float beam, 9 clusters", {}, "QDX370", 9, OVRA_STATUS_BAD_PARAM, {kNoKernel, kPolicyFloatU1}, ""},
      {"float beam, no clusters", {}, "QDX370", 0, OVRA_STATUS_BAD_PARAM, {check("union_number >= 1"), kCallU1}, ""},
      {"half beam, no clusters", half({}), "QDX370", 0, OVRA_STATUS_BAD_PARAM, {check("union_number >= 1"), kCallU1}, ""},
      {"batch mode, 5 clusters", batchMode({}), "QDX370", 5, OVRA_STATUS_BAD_PARAM, {kNoKernel, kPolicySmall}, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Outcome o = run(row.shape, row.model, row.clusters);
    EXPECT_EQ(o.status, row.status);
    // errorLines formats the expected list, so an empty list means the log must be empty.
    EXPECT_EQ(o.log, decoding_test::errorLines(row.lines));
    // Failed rows must launch nothing. Successful rows must launch exactly one kernel, with no
    // launch error.
    if (row.kernel.empty()) {
      EXPECT_TRUE(o.launches.empty());
    } else {
      ASSERT_EQ(o.launches.size(), 1u);
      EXPECT_EQ(o.launches[0].kernel, row.kernel);
      EXPECT_EQ(o.launches[0].error, vuskSuccess) << emu::lastErrorDetail();
    }
  }
}

// The windows of the three families, each bound on both sides; only the
// first broken rule is reported, then the caller's line.
TEST_F(FcTopkPathsTest, KernelWindows) {
  struct Row {
    const char* name;
    Shaped::Spec shape;
    int clusters;
    std::string line;  // empty: passes
    // Points at the caller-line constant. It is null on passing rows, which the pass branch never
    // reads.
    const std::string* caller;
  };
  // Copies the spec and applies one change, so each row stays a single expression.
  auto with = [](Shaped::Spec s, auto change) {
    change(s);
    return s;
  };
  // By default u1 is float beam mode and runs union-1, ux is float batch mode and runs union-X,
  // and u8 is half with hidden 512 and runs union-8 at 4 clusters.
  const Shaped::Spec u1{}, ux = batchMode({}), u8 = union8Spec();
  // Union-1 bounds the product batch x beam to 1..32, so 1 x 32 passes and 8 x 5 = 40 fails.
  // Union-X bounds beam alone, and union-8 bounds batch and beam separately. ux hidden 2112 is 33
  // x 64, so only the range rule fires. Hidden 130 is in range but not a multiple of 64. With no
  // clusters and a half value type, the cluster rule is reported, so it is checked before the
  // types.
  const Row rows[] = {
      {"u1 batch 1 x beam 32", with(u1, [](auto& s) { s.batch = 1, s.beam = 32; }), 8, "", nullptr},
      {"u1 batch 32 x beam 1", with(u1, [](auto& s) { s.batch = 32, s.beam = 1; }), 8, "", nullptr},
      {"u1 batch 8 x beam 5", with(u1, [](auto& s) { s.batch = 8, s.beam = 5; }), 8,
       check("(batch * beam >= 1 && batch * beam <= 32)"), &kCallU1},
      {"u1 batch 33 x beam 1", with(u1, [](auto& s) { s.batch = 33, s.beam = 1; }), 8,
       check("(batch * beam >= 1 && batch * beam <= 32)"), &kCallU1},
      {"u1 k 12", with(u1, [](auto& s) { s.k = 12; }), 8, "", nullptr},
      {"u1 k 13", with(u1, [](auto& s) { s.k = 13; }), 8, check("(k >= 2 && k <= 12)"), &kCallU1},
      {"u1 k 1", with(u1, [](auto& s) { s.k = 1; }), 8, check("(k >= 2 && k <= 12)"), &kCallU1},
      {"u1 dict 18000", with(u1, [](auto& s) { s.dict = 18000; }), 8, "", nullptr},
      {"u1 dict 18001", with(u1, [](auto& s) { s.dict = 18001; }), 8, check("(dictlen >= 64 && dictlen <= 18000)"), &kCallU1},
      {"u1 dict 255", with(u1, [](auto& s) { s.dict = 255; }), 8, "", nullptr},
      {"u1 hidden 1536", with(u1, [](auto& s) { s.hidden = 1536; }), 8, "", nullptr},
      {"u1 hidden 1537", with(u1, [](auto& s) { s.hidden = 1537; }), 8, check("(hidden > 0 && hidden <= 1536)"), &kCallU1},
      {"u1 hidden 0", with(u1, [](auto& s) { s.hidden = 0; }), 8, check("(hidden > 0 && hidden <= 1536)"), &kCallU1},
      {"u1 float weight, half input", with(u1, [](auto& s) { s.input = OVRA_DTYPE_HALF; }), 8,
       check("filter_dtype == input_dtype"), &kCallU1},
      {"u1 half value", with(u1, [](auto& s) { s.value = OVRA_DTYPE_HALF; }), 8,
       check("output_value_type == OVRA_DTYPE_FLOAT"), &kCallU1},
      {"u1 int32 index", with(u1, [](auto& s) { s.index = OVRA_DTYPE_INT32; }), 8,
       check("output_index_type == OVRA_DTYPE_FLOAT"), &kCallU1},
      {"u1 half input and weight, float fc", with(half(u1), [](auto& s) { s.fc = OVRA_DTYPE_FLOAT; }), 2, "", nullptr},
      {"ux k 16", with(ux, [](auto& s) { s.k = 16; }), 8, "", nullptr},
      {"ux k 17", with(ux, [](auto& s) { s.k = 17; }), 8, check("(k >= 2 && k <= 16)"), &kCallX},
      {"ux k 1", with(ux, [](auto& s) { s.k = 1; }), 8, check("(k >= 2 && k <= 16)"), &kCallX},
      {"ux beam 16", with(ux, [](auto& s) { s.beam = 16; }), 8, "", nullptr},
      {"ux beam 17", with(ux, [](auto& s) { s.beam = 17; }), 8, check("(beam >= 1 && beam <= 16)"), &kCallX},
      {"ux dict 90000", with(ux, [](auto& s) { s.dict = 90000; }), 8, "", nullptr},
      {"ux dict 90001", with(ux, [](auto& s) { s.dict = 90001; }), 8, check("(dictlen >= 256 && dictlen <= 90000)"), &kCallX},
      {"ux dict 255", with(ux, [](auto& s) { s.dict = 255; }), 8, check("(dictlen >= 256 && dictlen <= 90000)"), &kCallX},
      {"ux hidden 2048", with(ux, [](auto& s) { s.hidden = 2048; }), 8, "", nullptr},
      {"ux hidden 2112", with(ux, [](auto& s) { s.hidden = 2112; }), 8, check("(hidden >= 128 && hidden <= 2048)"), &kCallX},
      {"ux hidden 130", with(ux, [](auto& s) { s.hidden = 130; }), 8, check("hidden % 64 == 0"), &kCallX},
      {"ux half input, float fc", with(batchMode(half({})), [](auto& s) { s.fc = OVRA_DTYPE_FLOAT; }), 8, "", nullptr},
      {"ux float input, half fc", with(ux, [](auto& s) { s.fc = OVRA_DTYPE_HALF; }), 8, check("fc_dtype == OVRA_DTYPE_FLOAT"), &kCallX},
      {"ux no clusters before a bad type", with(ux, [](auto& s) { s.value = OVRA_DTYPE_HALF; }), 0,
       check("union_number >= 4"), &kCallX},
      {"u8 hidden 640", with(u8, [](auto& s) { s.hidden = 640; }), 4,
       check("(hidden == 512 || hidden == 768 || hidden == 1024)"), &kCall8},
      {"u8 hidden 768, float fc", with(u8, [](auto& s) { s.hidden = 768, s.fc = OVRA_DTYPE_FLOAT; }), 4,
       check("fc_dtype == OVRA_DTYPE_HALF"), &kCall8},
      {"u8 batch 64", with(u8, [](auto& s) { s.batch = 64; }), 4, "", nullptr},
      {"u8 batch 65", with(u8, [](auto& s) { s.batch = 65; }), 4, check("(batch >= 1 && batch <= 64)"), &kCall8},
      {"u8 beam 13", with(u8, [](auto& s) { s.beam = 13; }), 4, check("(beam >= 1 && beam <= 12)"), &kCall8},
      {"u8 dict 90000", with(u8, [](auto& s) { s.dict = 90000; }), 4, "", nullptr},
      {"u8 dict 90001", with(u8, [](auto& s) { s.dict = 90001; }), 4, check("(dictlen >= 256 && dictlen <= 90000)"), &kCall8},
      {"u8 k 13", with(u8, [](auto& s) { s.k = 13; }), 4, check("(k >= 2 && k <= 12)"), &kCall8},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Every window row runs on QDX370, so the arch gates never fire here.
    const Outcome o = run(row.shape, "QDX370", row.clusters);
    if (row.line.empty()) {
      EXPECT_EQ(o.status, OVRA_STATUS_SUCCESS);
      EXPECT_EQ(o.log, "");
      EXPECT_EQ(o.launches.size(), 1u);
    } else {
      EXPECT_EQ(o.status, OVRA_STATUS_BAD_PARAM);
      // A failure logs exactly two lines: the first broken rule, then the caller's line.
      EXPECT_EQ(o.log, decoding_test::errorLines({row.line, *row.caller}));
      EXPECT_TRUE(o.launches.empty());
    }
  }
}

// Union-X: the two policies differ only at twelve clusters; batch 8 and 13
// to 16 take the small-batch one.
TEST_F(FcTopkPathsTest, UnionxPolicies) {
  struct Row {
    int clusters, batch;
    vuskFunctionType_t type;
    // These are the expected x and y task dimensions; z is always checked as 1.
    uint32_t x, y;
  };
  // At 4 and 6 clusters the launch is UNION4 16 x 1, at 8 and 10 it is UNION8 32 x 1, and at 16 it
  // is UNION16 64 x 1. At 12 clusters, batch 8 and 13..16 get UNION8 32 x 1, while batch 9, 10 and
  // 17 get UNION4 16 x 3.
  const Row rows[] = {{4, 2, VUSK_FUNC_TYPE_UNION4, 16, 1},   {6, 10, VUSK_FUNC_TYPE_UNION4, 16, 1},
                      {8, 2, VUSK_FUNC_TYPE_UNION8, 32, 1},   {10, 10, VUSK_FUNC_TYPE_UNION8, 32, 1},
                      {12, 10, VUSK_FUNC_TYPE_UNION4, 16, 3}, {12, 8, VUSK_FUNC_TYPE_UNION8, 32, 1},
                      {12, 13, VUSK_FUNC_TYPE_UNION8, 32, 1}, {12, 16, VUSK_FUNC_TYPE_UNION8, 32, 1},
                      {12, 17, VUSK_FUNC_TYPE_UNION4, 16, 3}, {12, 9, VUSK_FUNC_TYPE_UNION4, 16, 3},
                      {16, 2, VUSK_FUNC_TYPE_UNION16, 64, 1}, {16, 12, VUSK_FUNC_TYPE_UNION16, 64, 1}};
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.clusters) + " clusters, batch " + std::to_string(row.batch));
    Shaped::Spec shape = batchMode({});
    shape.batch = row.batch;
    const Outcome o = run(shape, "QDX370", row.clusters);
    EXPECT_EQ(o.status, OVRA_STATUS_SUCCESS);
    ASSERT_EQ(o.launches.size(), 1u);
    seq_test::expectDims(o.launches[0], row.type, row.x, row.y, 1);
  }
  // Three clusters fails the union-X parameter check itself. The other limits pass that check but
  // no policy has a shape for them. The caller line then names the small-batch policy for batch 2
  // and the large one for batch 10.
  for (int clusters : {3, 5, 7, 9, 11, 13, 14, 15, 17}) {
    for (int batch : {2, 10}) {
      SCOPED_TRACE(std::to_string(clusters) + " clusters, batch " + std::to_string(batch));
      Shaped::Spec shape = batchMode({});
      shape.batch = batch;
      const Outcome o = run(shape, "QDX370", clusters);
      EXPECT_EQ(o.status, OVRA_STATUS_BAD_PARAM);
      const std::string& caller = clusters == 3 ? kCallX : (batch == 2 ? kPolicySmall : kPolicyLarge);
      const std::string first = clusters == 3 ? check("union_number >= 4") : kNoKernel;
      EXPECT_EQ(o.log, decoding_test::errorLines({first, caller}));
    }
  }
}

// Union-1: {4, min(cluster limit, batch), 1} Union1 tasks, and the 25
// arguments in order (positions and scales of the descriptors, the SRAM size).
TEST_F(FcTopkPathsTest, Union1LaunchAndArguments) {
  // With batch 3 the task y is min(clusters, batch): 3 at 8 clusters and 2 at 2 clusters.
  for (int clusters : {8, 2}) {
    SCOPED_TRACE(clusters);
    useModel("QDX370");
    decoding_test::setClusterLimit(clusters);
    Shaped::Spec shape;
    shape.batch = 3;
    Shaped s(shape);
    // Positions and scales are set after construction, and the descriptor is reset to layer norm,
    // half fc and log-softmax. Only the launch arguments can show these values.
    ovraSetTensorDescriptorPositionAndScale(s.input.desc, 3, 0.5f);
    ovraSetTensorDescriptorPositionAndScale(s.weight.desc, -2, 4.0f);
    ovraSetTransformerFcTopkDescriptor_v2(s.desc, true, OVRA_DTYPE_HALF, OVRA_TRANSFORMER_BEAM_TOPK_SOFTMAX,
                                          OVRA_TRANSFORMER_LOG_SOFTMAX);
    emu::clearLaunchLog();
    const Args a = s.args(handle);
    ASSERT_EQ(a.run(), OVRA_STATUS_SUCCESS);
    const emu::LaunchRecord r = decoding_test::onlyLaunch();
    EXPECT_EQ(r.kernel, fc_test::kUnion1);
    seq_test::expectDims(r, VUSK_FUNC_TYPE_UNION1, 4, clusters == 8 ? 3 : 2, 1);
    ASSERT_EQ(r.args.size(), 25u);
    // Norm bias comes before scale in the kernel's order, while the call passes scale first. The
    // two nulls are the absent bias and logits.
    const void* ptrs[] = {a.value, a.index, a.workspace, a.input, a.weight, nullptr, nullptr, a.norm_bias, a.scale};
    for (int i = 0; i < 9; ++i) EXPECT_EQ(r.args[i].ptr, ptrs[i]) << i;
    // These are arguments 9..15: batch 3, beam 4, hidden 128, dict 256, k 8, then the input
    // position 3 and the weight position -2.
    const int64_t ints[] = {3, 4, 128, 256, 8, 3, -2};
    for (int i = 0; i < 7; ++i) EXPECT_EQ(r.args[9 + i].i, ints[i]) << i;
    EXPECT_EQ(r.args[16].f, 0.5);
    EXPECT_EQ(r.args[17].f, 4.0);
    EXPECT_EQ(r.args[18].i, 1);  // layer norm
    EXPECT_EQ(r.args[19].i, 0);  // beam top-k
    EXPECT_EQ(r.args[20].i, 1);  // log-softmax
    EXPECT_EQ(r.args[21].u, 4194304u);  // the QDX370's SRAM
    // The descriptor's half fc type comes first, followed by two float types that match the float
    // input and weight.
    EXPECT_EQ(r.args[22].i, OVRA_DTYPE_HALF);
    EXPECT_EQ(r.args[23].i, OVRA_DTYPE_FLOAT);
    EXPECT_EQ(r.args[24].i, OVRA_DTYPE_FLOAT);
  }
}

// Union-X gets positions 0 and scales 0.0, and the batch top-k flag.
TEST_F(FcTopkPathsTest, UnionxArguments) {
  // The input position 3 and scale 0.5 are set, yet arguments 14..17 come out as zero.
  Shaped s(batchMode(half({})));
  ovraSetTensorDescriptorPositionAndScale(s.input.desc, 3, 0.5f);
  const Args a = s.args(handle);
  ASSERT_EQ(a.run(), OVRA_STATUS_SUCCESS);
  const emu::LaunchRecord r = decoding_test::onlyLaunch();
  ASSERT_EQ(r.args.size(), 24u);
  EXPECT_EQ(r.args[14].i, 0);
  EXPECT_EQ(r.args[15].i, 0);
  EXPECT_EQ(r.args[16].f, 0.0);
  EXPECT_EQ(r.args[17].f, 0.0);
  EXPECT_EQ(r.args[19].i, 1);
  // All three types are half because half() sets input, weight and fc.
  EXPECT_EQ(r.args[21].i, OVRA_DTYPE_HALF);
  EXPECT_EQ(r.args[22].i, OVRA_DTYPE_HALF);
  EXPECT_EQ(r.args[23].i, OVRA_DTYPE_HALF);
}

// Union-8: the task type from the cluster limit; the instance from the input
// size and the SRAM budget, its class as the first float; no instance for a
// cluster limit other than 4, 6 or 8 (a status, not a silent success).
TEST_F(FcTopkPathsTest, Union8LaunchAndInstances) {
  struct Row {
    const char* name;
    int clusters, batch, beam, hidden, dict;
    bool layer_norm;
    int sram;  // 0: the model's
    // These are the expected template arguments, variant then size class. b is also read back from
    // float argument 16.
    int a, b;
    vuskFunctionType_t type;
  };
  // With 16 cores, 39 rows are 3 per core; dict 257 pads to 320: 3840 bytes.
  const int kBudget3840 = 262144 + 8 * 3840;
  // 32 x 8 rows x 1024 hidden x 2 bytes = 524288 is exactly 512 KiB and gives (2, 0). Batch 33
  // goes above that and gives (3, 2) with layer norm, or (0, 2) without. The same budget on 8
  // clusters, UNION8, gives (1, 0), where 4 clusters gives (2, 1).
  const Row rows[] = {
      {"4 clusters", 4, 2, 4, 512, 256, false, 0, 0, 0, VUSK_FUNC_TYPE_UNION4},
      {"6 clusters", 6, 2, 4, 512, 256, false, 0, 0, 0, VUSK_FUNC_TYPE_UNION4},
      {"8 clusters", 8, 2, 4, 512, 256, false, 0, 0, 0, VUSK_FUNC_TYPE_UNION8},
      {"exactly 512 KiB of input", 4, 32, 8, 1024, 256, true, 0, 2, 0, VUSK_FUNC_TYPE_UNION4},
      {"above 512 KiB", 4, 33, 8, 1024, 256, true, 0, 3, 2, VUSK_FUNC_TYPE_UNION4},
      {"above 512 KiB, no layer norm", 4, 33, 8, 1024, 256, false, 0, 0, 2, VUSK_FUNC_TYPE_UNION4},
      {"39 rows, small", 4, 13, 3, 512, 257, true, kBudget3840 + 8, 1, 0, VUSK_FUNC_TYPE_UNION4},
      {"40 rows, small", 4, 10, 4, 512, 256, true, 0, 2, 0, VUSK_FUNC_TYPE_UNION4},
      {"need equal to the budget", 4, 13, 3, 512, 257, true, kBudget3840, 2, 1, VUSK_FUNC_TYPE_UNION4},
      {"need equal to the budget, no layer norm", 4, 13, 3, 512, 257, false, kBudget3840, 0, 1, VUSK_FUNC_TYPE_UNION4},
      {"the same shape on 32 cores", 8, 13, 3, 512, 257, true, kBudget3840, 1, 0, VUSK_FUNC_TYPE_UNION8},
      {"17 rows on 16 cores are 2 per core", 4, 17, 1, 512, 256, false, 262144 + 8 * 2048, 0, 1,
       VUSK_FUNC_TYPE_UNION4},
      // An SRAM below the reserve leaves no budget: medium, never a wrapped budget.
      {"no SRAM", 4, 2, 4, 512, 256, true, 1, 2, 1, VUSK_FUNC_TYPE_UNION4},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    useModel("QDX370");
    decoding_test::setClusterLimit(row.clusters);
    if (row.sram) {
      // A row sram of 1 writes 0 to the attribute; any other nonzero value is written as given.
      ASSERT_TRUE(emu::setDeviceAttribute(0, 774, row.sram == 1 ? 0 : row.sram));
    }
    Shaped::Spec shape = union8Spec();
    shape.batch = row.batch, shape.beam = row.beam, shape.hidden = row.hidden, shape.dict = row.dict;
    shape.layer_norm = row.layer_norm;
    Shaped s(shape);
    emu::clearLaunchLog();
    ASSERT_EQ(s.args(handle).run(), OVRA_STATUS_SUCCESS);
    const emu::LaunchRecord r = decoding_test::onlyLaunch();
    EXPECT_EQ(r.kernel, fc_test::union8Name(row.a, row.b));
    // x must equal the numeric value of the task type, and y and z must be 1.
    seq_test::expectDims(r, row.type, static_cast<uint32_t>(row.type), 1, 1);
    ASSERT_EQ(r.args.size(), 24u);
    EXPECT_EQ(r.args[16].f, static_cast<double>(row.b));
    EXPECT_EQ(r.args[18].i, row.layer_norm ? 1 : 0);
  }
  // None of the successful union-8 rows logs a line.
  EXPECT_EQ(takeLog(), "");
  // Limits other than 4, 6 and 8 log one line and no caller line.
  for (int clusters : {5, 7, 10, 12, 16}) {
    SCOPED_TRACE(clusters);
    const Outcome o = run(union8Spec(), "QDX370", clusters);
    EXPECT_EQ(o.status, OVRA_STATUS_BAD_PARAM);
    EXPECT_EQ(o.log, ovra_test::errorLine("ovraTransformerFctopk: failed to choose kernel to launch for half type weight"));
    EXPECT_TRUE(o.launches.empty());
  }
}

// The instance choice as a function, and the exported launcher's own call.
TEST_F(FcTopkPathsTest, Union8ChoiceAndExportedLauncher) {
  using ovra_extra::fc_topk::chooseUnion8;
  // These are the inputs of the "need equal to the budget" row: 13 x 3 rows, hidden 512, dict 257,
  // layer norm, 16 cores. The result matches that row's (2, 1). With 32 cores the class drops to
  // 0.
  const ovra_extra::fc_topk::Union8Choice c = chooseUnion8(13, 3, 512, 257, true, 16, 262144 + 8 * 3840);
  EXPECT_EQ(c.variant, 2);
  EXPECT_EQ(c.size_class, 1);
  EXPECT_EQ(chooseUnion8(13, 3, 512, 257, true, 32, 262144 + 8 * 3840).size_class, 0);
  useModel("QDX370");
  decoding_test::setClusterLimit(8);
  Shaped s(union8Spec());
  const Args a = s.args(handle);
  emu::clearLaunchLog();
  // The launcher is called directly with an input scale of 7.5 and cluster limit 8. The union-8
  // (0, 0) kernel still launches.
  launchUnion8FcTopkSoftmax(handle, a.value, a.index, a.workspace, const_cast<void*>(a.input),
                            const_cast<void*>(a.weight), nullptr, nullptr, nullptr, nullptr, 2, 4, 512, 256, 8, 0, 0,
                            7.5f, 1.0f, false, false, false, OVRA_DTYPE_HALF, OVRA_DTYPE_HALF, OVRA_DTYPE_HALF);
  const emu::LaunchRecord r = decoding_test::onlyLaunch();
  EXPECT_EQ(r.kernel, fc_test::union8Name(0, 0));
  EXPECT_EQ(r.args[16].f, 0.0);  // the class, not the input scale
  // At 12 clusters the exported launcher refuses by itself: it launches nothing and logs the
  // half-weight line.
  decoding_test::setClusterLimit(12);
  emu::clearLaunchLog();
  takeLog();
  launchUnion8FcTopkSoftmax(handle, a.value, a.index, a.workspace, const_cast<void*>(a.input),
                            const_cast<void*>(a.weight), nullptr, nullptr, nullptr, nullptr, 2, 4, 512, 256, 8, 0, 0,
                            7.5f, 1.0f, false, false, false, OVRA_DTYPE_HALF, OVRA_DTYPE_HALF, OVRA_DTYPE_HALF);
  EXPECT_EQ(emu::launchCount(), 0u);
  EXPECT_EQ(takeLog(), ovra_test::errorLine("ovraTransformerFctopk: failed to choose kernel to launch for half type weight"));
}

// A launch the runtime refuses ends in EXECUTION_FAILED with its line, on
// every family; the recording level stays balanced.
TEST_F(FcTopkPathsTest, RefusedLaunchIsReported) {
  struct Row {
    const char* name;
    Shaped::Spec shape;
    int clusters;
    // This is the readable kernel name that the refusal line is expected to contain.
    std::string kernel_text;
  };
  const Row rows[] = {{"union-1", {}, 8, "union1FcTopkSoftmax"},
                      {"union-X", batchMode({}), 8, "unionxFcSoftmaxTopk"},
                      {"union-8", union8Spec(), 4, "union8FcTopkSoftmax<0, 0>"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    useModel("QDX370");
    decoding_test::setClusterLimit(row.clusters);
    Shaped s(row.shape);
    decoding_test::expectRefusedLaunches([&] { return s.args(handle).run(); }, [&] { return takeLog(); },
                                         row.kernel_text);
  }
}

TEST_F(FcTopkPathsTest, KernelsAreRegistered) {
  // The argument counts are 24 for union-X and union-8 and 25 for union-1. The seven union-8 pairs
  // cover every (variant, class) that the launch rows above expect.
  seq_test::expectRegistered({fc_test::kUnionx}, 24);
  seq_test::expectRegistered({fc_test::kUnion1}, 25);
  std::vector<std::string> names;
  const std::vector<std::pair<int, int>> instances = {{0, 0}, {1, 0}, {2, 0}, {0, 1}, {2, 1}, {0, 2}, {3, 2}};
  for (const auto& ab : instances)
    names.push_back(fc_test::union8Name(ab.first, ab.second));
  seq_test::expectRegistered(names, 24);
}

}  // namespace
