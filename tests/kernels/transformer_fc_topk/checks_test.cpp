// ovraTransformerFcTopk host side: the descriptor functions and the
// workspace query, every check of the compute function in order with its
// exact lines and status, and the arch gates of the kernel families.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/gen_case/gen_case.h"
#include "kernels/transformer_fc_topk/transformer_fc_topk.h"
#include "tests/kernels/transformer_fc_topk/fc_topk_test_util.h"

namespace {

using decoding_test::CheckRow;
using decoding_test::Descriptor;
using decoding_test::Tensor;
using fc_test::Args;
using fc_test::Problem;

// Builds the body of one compute or query check-failure line: the fixed prefix, the failed
// expression, then a full stop and a space. errorLines turns a list of these bodies into the exact
// log text a call must produce.
std::string check(const std::string& expression) { return "ovraTransformerFctopk check failed: " + expression + ". "; }

// The three bodies logged, in this order, when fctopk_mode is refused. The setter logs them for
// modes 1 and 2, and the compute function logs them for modes 1 and 5. They are one group because
// a refused mode always produces all three lines.
const std::vector<std::string> kModeLines = {"Fctopk Check failed: fctopk_mode must be :",
                                             "OVRA_TRANSFORMER_BEAM_TOPK_SOFTMAX",
                                             "OVRA_TRANSFORMER_SOFTMAX_BATCH_TOPK"};
// The bodies the compute function logs for a refused softmax_mode. The setter accepts softmax 2,
// so only the compute function can produce these lines.
const std::vector<std::string> kSoftmaxLines = {"Fctopk Check failed: softmax_mode must be :",
                                                "OVRA_TRANSFORMER_SOFTMAX", "OVRA_TRANSFORMER_LOG_SOFTMAX"};

// The dry device validates and logs launches without running kernels, so these tests see only
// statuses, log text and launch counts.
class FcTopkChecksTest : public decoding_test::DryDeviceTest {
 protected:
  void SetUp() override {
    DryDeviceTest::SetUp();
    // Every test starts on QDX370 so the arch gate passes. ArchGate switches the device name to
    // reach the 7R refusal.
    useModel("QDX370");
  }
};

// ---- descriptor and workspace query ----------------------------------------------

TEST_F(FcTopkChecksTest, SetChecksModeThenTypeAndStoresOnlyWhenBothPass) {
  ovraTransformerFcTopkDescriptor_t desc = nullptr;
  ASSERT_EQ(ovraCreateTransformerFcTopkDescriptor(&desc), OVRA_STATUS_SUCCESS);
  // A new descriptor reads as zero: no type and no layer norm. The "descriptor never set" row of
  // the compute table relies on this.
  EXPECT_EQ(desc->fc_type, OVRA_DTYPE_INVALID);  // created zero
  EXPECT_FALSE(desc->layer_norm);
  struct Row {
    const char* name;
    bool layer_norm;
    int fc_type, mode, softmax;
    ovraStatus_t status;
    std::vector<std::string> lines;
  };
  // The setter checks the mode before the type. With mode 1 and type 7, only the mode lines
  // appear. Modes 5 and -1 and softmax 2 get past the setter here; the compute function refuses
  // mode 5 and softmax 2 later.
  const Row rows[] = {
      {"mode 1 and type 7: the mode lines only", false, 7, 1, 0, OVRA_STATUS_BAD_PARAM, kModeLines},
      {"mode 2", true, 2, 2, 0, OVRA_STATUS_BAD_PARAM, kModeLines},
      {"type 7", false, 7, 0, 0, OVRA_STATUS_BAD_PARAM, {check("(fc_type == OVRA_DTYPE_FLOAT || fc_type == OVRA_DTYPE_HALF)")}},
      {"mode 5 passes the setter", false, 1, 5, 0, OVRA_STATUS_SUCCESS, {}},
      {"mode -1 passes the setter", false, 2, -1, 0, OVRA_STATUS_SUCCESS, {}},
      {"softmax 2 passes the setter", false, 2, 0, 2, OVRA_STATUS_SUCCESS, {}},
      {"all set", true, 2, 3, 1, OVRA_STATUS_SUCCESS, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    takeLog();
    // A copy taken before each call, so that a refused set can be compared byte for byte with the
    // descriptor after it.
    const ovraTransformerFcTopkStruct before = *desc;
    EXPECT_EQ(ovraSetTransformerFcTopkDescriptor_v2(desc, row.layer_norm, static_cast<ovraDataType_t>(row.fc_type),
                                                    static_cast<ovraTransformerFcTopkMode_t>(row.mode),
                                                    static_cast<ovraTransformerSoftmaxMode_t>(row.softmax)),
              row.status);
    // An empty list of lines means the call must log nothing at all.
    EXPECT_EQ(takeLog(), decoding_test::errorLines(row.lines));
    if (row.status != OVRA_STATUS_SUCCESS) {
      // A refused set changes nothing.
      EXPECT_EQ(std::memcmp(&before, desc, sizeof before), 0);
      continue;
    }
    EXPECT_EQ(desc->layer_norm, row.layer_norm);
    EXPECT_EQ(desc->fc_type, row.fc_type);
    EXPECT_EQ(desc->fctopk_mode, row.mode);
    EXPECT_EQ(desc->softmax_mode, row.softmax);
  }
  // A null descriptor is refused with the setter's own message rather than the check() format.
  EXPECT_EQ(ovraSetTransformerFcTopkDescriptor_v2(nullptr, false, OVRA_DTYPE_FLOAT,
                                                  OVRA_TRANSFORMER_BEAM_TOPK_SOFTMAX, OVRA_TRANSFORMER_SOFTMAX),
            OVRA_STATUS_BAD_PARAM);
  EXPECT_EQ(takeLog(), ovra_test::errorLine("Fctopk ovraSetCreateDescriptor: parameter descriptor is null."));
  EXPECT_EQ(ovraDestroyTransformerFcTopkDescriptor(desc), OVRA_STATUS_SUCCESS);
  // Destroying a null descriptor is refused, and it logs a line of its own.
  EXPECT_EQ(ovraDestroyTransformerFcTopkDescriptor(nullptr), OVRA_STATUS_BAD_PARAM);
  EXPECT_EQ(takeLog(), ovra_test::errorLine("Fctopk ovraDestroyDescriptor fail. Passing NULL ptr to this API."));
  // A null out-pointer for creation goes through the check() style, under the create function's
  // name.
  EXPECT_EQ(ovraCreateTransformerFcTopkDescriptor(nullptr), OVRA_STATUS_BAD_PARAM);
  EXPECT_EQ(takeLog(), ovra_test::errorLine("ovraCreateTransformerFcTopkDescriptor check failed: desc != NULL. "));
}

TEST_F(FcTopkChecksTest, WorkspaceQuery) {
  ovraTransformerFcTopkDescriptor_t desc = nullptr;
  ASSERT_EQ(ovraCreateTransformerFcTopkDescriptor(&desc), OVRA_STATUS_SUCCESS);  // contents are not read
  struct Row {
    const char* name;
    std::vector<int64_t> input, weight;
    ovraStatus_t status;
    size_t size;
    std::vector<std::string> lines;
  };
  // Size = 4 × B × W × (W × H + D), where B, W and H are the input's last three dims and D is the
  // weight's second-to-last dim. Example: {2, 4, 512} with {30000, 512} gives 4 × 2 × 4 × (2048 +
  // 30000) = 1025536. With {1, 1, 1} and {0, 1}, the empty dictionary leaves 4 × 1 × 1 × 1 = 4.
  const Row rows[] = {
      {"the documented example", {2, 4, 512}, {30000, 512}, OVRA_STATUS_SUCCESS, 1025536, {}},
      {"leading dimensions do not count", {3, 2, 4, 512}, {7, 30000, 512}, OVRA_STATUS_SUCCESS, 1025536, {}},
      {"an empty dictionary", {1, 1, 1}, {0, 1}, OVRA_STATUS_SUCCESS, 4, {}},
      {"no batch", {0, 4, 512}, {30000, 512}, OVRA_STATUS_BAD_PARAM, 0, {"Check failed: *size > 0. "}},
      // Missing dimensions count as 0 (the compute function refuses such ranks first).
      {"input of rank 2", {4, 512}, {30000, 512}, OVRA_STATUS_BAD_PARAM, 0, {"Check failed: *size > 0. "}},
      // Products beyond 32 bits are answered in full, never wrapped.
      {"beyond 32 bits", {65536, 16, 2048}, {90000, 2048}, OVRA_STATUS_SUCCESS,
       size_t{4} * 65536 * 16 * (16 * 2048 + 90000), {}},
      // Beyond 64 bits: refused, not wrapped into a plausible size.
      {"beyond 64 bits", {int64_t{1} << 20, int64_t{1} << 20, int64_t{1} << 20}, {int64_t{1} << 20, int64_t{1} << 20},
       OVRA_STATUS_BAD_PARAM, 0, {"Check failed: *size > 0. "}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Descriptor in(OVRA_DTYPE_FLOAT, row.input), w(OVRA_DTYPE_FLOAT, row.weight);
    // Starts at 99 so each row shows what the query writes: the size on success, 0 on refusal.
    size_t size = 99;
    takeLog();
    EXPECT_EQ(ovraGetTransformerFcTopkWorkspaceSize(desc, in.desc, w.desc, &size), row.status);
    EXPECT_EQ(size, row.size);
    EXPECT_EQ(takeLog(), decoding_test::errorLines(row.lines));
  }
  Descriptor in(OVRA_DTYPE_FLOAT, {2, 4, 512}), w(OVRA_DTYPE_FLOAT, {30000, 512});
  size_t size = 0;
  // Null arguments are checked in argument order: descriptor, then size, then input, then weight.
  // Each row nulls everything from its target onward, so the row's own check must fire first. A
  // null descriptor logs the setter's message with three dots.
  const std::vector<CheckRow> nulls = {
      {"null desc before null size", [&] { return ovraGetTransformerFcTopkWorkspaceSize(nullptr, nullptr, nullptr, nullptr); },
       OVRA_STATUS_BAD_PARAM, {"Fctopk ovraSetCreateDescriptor: parameter descriptor is null..."}},
      {"null size before null input", [&] { return ovraGetTransformerFcTopkWorkspaceSize(desc, nullptr, nullptr, nullptr); },
       OVRA_STATUS_BAD_PARAM, {check("size != NULL")}},
      {"null input", [&] { return ovraGetTransformerFcTopkWorkspaceSize(desc, nullptr, nullptr, &size); },
       OVRA_STATUS_BAD_PARAM, {check("input_desc != NULL")}},
      {"null weight", [&] { return ovraGetTransformerFcTopkWorkspaceSize(desc, in.desc, nullptr, &size); },
       OVRA_STATUS_BAD_PARAM, {check("weight_desc != NULL")}},
  };
  // runCheckRows also requires that no launch happened for any row.
  decoding_test::runCheckRows(nulls, [&] { return takeLog(); });
  ovraDestroyTransformerFcTopkDescriptor(desc);
}

// ---- compute: checks before the kernel choice --------------------------------------

TEST_F(FcTopkChecksTest, ComputeChecksInOrder) {
  // The default problem, as the descriptors below mirror it: input {2, 4, 128} (batch 2, beam 4,
  // hidden 128), weight {256, 128} (dictionary 256), and outputs {2, 4, 8} (k 8). Logits hold 8 =
  // 2 × 4 elements.
  const Problem p({}, {}, {});
  const Problem ln({}, {}, {true, true, true, false});  // layer norm, bias and accumulated logits
  // Four descriptors in states the compute function must refuse. unset has no type. mode1 has its
  // mode written straight into the field. mode5 and softmax2 carry values the setter lets through.
  ovraTransformerFcTopkDescriptor_t unset = nullptr, mode1 = nullptr, mode5 = nullptr, softmax2 = nullptr;
  ASSERT_EQ(ovraCreateTransformerFcTopkDescriptor(&unset), OVRA_STATUS_SUCCESS);
  for (ovraTransformerFcTopkDescriptor_t* d : {&mode1, &mode5, &softmax2})
    ASSERT_EQ(ovraCreateTransformerFcTopkDescriptor(d), OVRA_STATUS_SUCCESS);
  // The setter refuses mode 1; a caller can still write the public field.
  ASSERT_EQ(ovraSetTransformerFcTopkDescriptor_v2(mode1, false, OVRA_DTYPE_FLOAT, OVRA_TRANSFORMER_BEAM_TOPK_SOFTMAX,
                                                  OVRA_TRANSFORMER_SOFTMAX),
            OVRA_STATUS_SUCCESS);
  // Writing the field skips the setter's mode check, so only the compute function stands between
  // mode 1 and the kernel.
  mode1->fctopk_mode = static_cast<ovraTransformerFcTopkMode_t>(1);
  // Return values are left unchecked here; the setter table already shows that mode 5 and softmax
  // 2 are accepted.
  ovraSetTransformerFcTopkDescriptor_v2(mode5, false, OVRA_DTYPE_FLOAT, static_cast<ovraTransformerFcTopkMode_t>(5),
                                        OVRA_TRANSFORMER_SOFTMAX);
  ovraSetTransformerFcTopkDescriptor_v2(softmax2, false, OVRA_DTYPE_FLOAT, OVRA_TRANSFORMER_BEAM_TOPK_SOFTMAX,
                                        static_cast<ovraTransformerSoftmaxMode_t>(2));
  // Each descriptor differs from its slot in the default problem in exactly one property: rank, a
  // dim, dtype, element count or layout.
  const Descriptor rank2(OVRA_DTYPE_FLOAT, {4, 128}), rank1(OVRA_DTYPE_FLOAT, {8});
  const Descriptor narrow(OVRA_DTYPE_FLOAT, {2, 4, 64}), k6(OVRA_DTYPE_FLOAT, {2, 4, 6}), sq(OVRA_DTYPE_FLOAT, {8, 8});
  const Descriptor nchw(OVRA_DTYPE_FLOAT, {2, 4, 8}, OVRA_LAYOUT_NCHW), w_nchw(OVRA_DTYPE_FLOAT, {256, 128}, OVRA_LAYOUT_NCHW);
  const Descriptor half_h(OVRA_DTYPE_HALF, {128}), float64(OVRA_DTYPE_FLOAT, {64}), h_nchw(OVRA_DTYPE_FLOAT, {128}, OVRA_LAYOUT_NCHW);
  const Descriptor half_dict(OVRA_DTYPE_HALF, {256}), dict255(OVRA_DTYPE_FLOAT, {255}), d_nchw(OVRA_DTYPE_FLOAT, {256}, OVRA_LAYOUT_NCHW);
  const Descriptor half8(OVRA_DTYPE_HALF, {8}), nine(OVRA_DTYPE_FLOAT, {9}), rank2_8(OVRA_DTYPE_FLOAT, {2, 4}),
      l_nchw(OVRA_DTYPE_FLOAT, {8}, OVRA_LAYOUT_NCHW);
  const Descriptor out1(OVRA_DTYPE_FLOAT, {1, 4, 8}), index4d(OVRA_DTYPE_FLOAT, {3, 2, 4, 8});
  // Builds a deferred call: fresh arguments for q on the fixture's handle, one change, then run. q
  // is captured by reference, so p and ln must outlive the rows, which they do as locals.
  auto with = [&](const Problem& q, auto change) {
    return [&q, change, this] {
      Args a = q.args(handle);
      change(a);
      return a.run();
    };
  };
  // The rows follow the compute function's check order. Each row breaks one condition, or two
  // where the row shows which condition is checked first, so the expected line is the only line
  // logged. Nulls come before ranks, ranks before dims, then the descriptor type, layouts,
  // optional tensors, output counts, workspace size and finally the modes.
  const std::vector<CheckRow> rows = {
      {"null handle", with(p, [](Args& a) { a.handle = nullptr; }), OVRA_STATUS_BAD_PARAM, {check("handle != NULL")}},
      {"null desc", with(p, [](Args& a) { a.desc = nullptr; }), OVRA_STATUS_BAD_PARAM, {check("desc != NULL")}},
      {"descriptors before data", with(p, [](Args& a) { a.input_desc = nullptr, a.input = nullptr; }),
       OVRA_STATUS_BAD_PARAM, {check("input_desc != NULL")}},
      {"null weight_desc", with(p, [](Args& a) { a.weight_desc = nullptr; }), OVRA_STATUS_BAD_PARAM, {check("weight_desc != NULL")}},
      {"null value desc", with(p, [](Args& a) { a.value_desc = nullptr; }), OVRA_STATUS_BAD_PARAM, {check("output_value_desc != NULL")}},
      {"null index desc", with(p, [](Args& a) { a.index_desc = nullptr; }), OVRA_STATUS_BAD_PARAM, {check("output_index_desc != NULL")}},
      {"null input", with(p, [](Args& a) { a.input = nullptr; }), OVRA_STATUS_BAD_PARAM, {check("input != NULL")}},
      {"null weight", with(p, [](Args& a) { a.weight = nullptr; }), OVRA_STATUS_BAD_PARAM, {check("weight != NULL")}},
      {"null value", with(p, [](Args& a) { a.value = nullptr; }), OVRA_STATUS_BAD_PARAM, {check("output_value != NULL")}},
      {"null index", with(p, [](Args& a) { a.index = nullptr; }), OVRA_STATUS_BAD_PARAM, {check("output_index != NULL")}},
      {"null workspace", with(p, [](Args& a) { a.workspace = nullptr; }), OVRA_STATUS_BAD_PARAM, {check("workspace != NULL")}},
      {"zero workspace size", with(p, [](Args& a) { a.workspace_size = 0; }), OVRA_STATUS_BAD_PARAM, {check("workspace_size > 0")}},
      {"value is the input", with(p, [](Args& a) { a.value = const_cast<void*>(a.input); }), OVRA_STATUS_BAD_PARAM,
       {check("input != output_value")}},
      {"index is the input", with(p, [](Args& a) { a.index = const_cast<void*>(a.input); }), OVRA_STATUS_BAD_PARAM,
       {check("input != output_index")}},
      {"input rank 2 before the weight rank", with(p, [&](Args& a) { a.input_desc = rank2.desc, a.weight_desc = rank1.desc; }),
       OVRA_STATUS_BAD_PARAM, {check("input_num_dim >= 3")}},
      {"weight rank 1", with(p, [&](Args& a) { a.weight_desc = rank1.desc; }), OVRA_STATUS_BAD_PARAM, {check("weight_num_dim >= 2")}},
      {"value rank 1", with(p, [&](Args& a) { a.value_desc = rank1.desc; }), OVRA_STATUS_BAD_PARAM,
       {check("output_value_num_dim >= 2")}},
      {"index rank 1", with(p, [&](Args& a) { a.index_desc = rank1.desc; }), OVRA_STATUS_BAD_PARAM,
       {check("output_index_num_dim >= 2")}},
      {"hidden sizes differ", with(p, [&](Args& a) { a.input_desc = narrow.desc; }), OVRA_STATUS_BAD_PARAM,
       {check("(hidden_size == input_dim[input_num_dim - 1])")}},
      {"k differs", with(p, [&](Args& a) { a.index_desc = k6.desc; }), OVRA_STATUS_BAD_PARAM,
       {check("(k == output_value_dim[output_value_num_dim - 1])")}},
      {"value beam differs", with(p, [&](Args& a) { a.value_desc = sq.desc; }), OVRA_STATUS_BAD_PARAM,
       {check("beam_size == output_value_dim[output_value_num_dim - 2]")}},
      {"index beam differs", with(p, [&](Args& a) { a.index_desc = sq.desc; }), OVRA_STATUS_BAD_PARAM,
       {check("beam_size == output_index_dim[output_index_num_dim - 2]")}},
      {"descriptor never set", with(p, [&](Args& a) { a.desc = unset; }), OVRA_STATUS_BAD_PARAM,
       {check("(fc_type == OVRA_DTYPE_FLOAT || fc_type == OVRA_DTYPE_HALF)")}},
      {"weight layout", with(p, [&](Args& a) { a.weight_desc = w_nchw.desc; }), OVRA_STATUS_BAD_PARAM,
       {check("weight_layout == OVRA_LAYOUT_ARRAY")}},
      {"value layout", with(p, [&](Args& a) { a.value_desc = nchw.desc; }), OVRA_STATUS_BAD_PARAM,
       {check("output_value_layout == OVRA_LAYOUT_ARRAY")}},
      {"index layout", with(p, [&](Args& a) { a.index_desc = nchw.desc; }), OVRA_STATUS_BAD_PARAM,
       {check("output_index_layout == OVRA_LAYOUT_ARRAY")}},
      {"null norm scale desc", with(ln, [](Args& a) { a.scale_desc = nullptr; }), OVRA_STATUS_BAD_PARAM, {check("norm_scale_desc != NULL")}},
      {"null norm scale", with(ln, [](Args& a) { a.scale = nullptr; }), OVRA_STATUS_BAD_PARAM, {check("norm_scale != NULL")}},
      {"null norm bias desc", with(ln, [](Args& a) { a.norm_bias_desc = nullptr; }), OVRA_STATUS_BAD_PARAM, {check("norm_bias_desc != NULL")}},
      {"null norm bias", with(ln, [](Args& a) { a.norm_bias = nullptr; }), OVRA_STATUS_BAD_PARAM, {check("norm_bias != NULL")}},
      {"half norm scale", with(ln, [&](Args& a) { a.scale_desc = half_h.desc; }), OVRA_STATUS_BAD_PARAM,
       {check("norm_scale_dtype == input_type")}},
      {"half norm bias", with(ln, [&](Args& a) { a.norm_bias_desc = half_h.desc; }), OVRA_STATUS_BAD_PARAM,
       {check("norm_bias_dtype == input_type")}},
      {"short norm scale", with(ln, [&](Args& a) { a.scale_desc = float64.desc; }), OVRA_STATUS_BAD_PARAM,
       {check("ovraGetTensorElementNum(norm_scale_desc) == hidden_size")}},
      {"short norm bias", with(ln, [&](Args& a) { a.norm_bias_desc = float64.desc; }), OVRA_STATUS_BAD_PARAM,
       {check("ovraGetTensorElementNum(norm_bias_desc) == hidden_size")}},
      {"norm bias layout", with(ln, [&](Args& a) { a.norm_bias_desc = h_nchw.desc; }), OVRA_STATUS_BAD_PARAM,
       {check("norm_bias_layout == OVRA_LAYOUT_ARRAY")}},
      {"norm scale layout", with(ln, [&](Args& a) { a.scale_desc = h_nchw.desc; }), OVRA_STATUS_BAD_PARAM,
       {check("norm_scale_layout == OVRA_LAYOUT_ARRAY")}},
      {"bias without its desc", with(ln, [](Args& a) { a.bias_desc = nullptr; }), OVRA_STATUS_BAD_PARAM, {check("bias_desc != NULL")}},
      {"half bias", with(ln, [&](Args& a) { a.bias_desc = half_dict.desc; }), OVRA_STATUS_BAD_PARAM, {check("bias_type == fc_type")}},
      {"short bias", with(ln, [&](Args& a) { a.bias_desc = dict255.desc; }), OVRA_STATUS_BAD_PARAM,
       {check("ovraGetTensorElementNum(bias_desc) == dict_len")}},
      {"bias layout", with(ln, [&](Args& a) { a.bias_desc = d_nchw.desc; }), OVRA_STATUS_BAD_PARAM, {check("bias_layout == OVRA_LAYOUT_ARRAY")}},
      {"logits without their desc", with(ln, [](Args& a) { a.logits_desc = nullptr; }), OVRA_STATUS_BAD_PARAM,
       {check("accumulated_logits_desc != NULL")}},
      {"half logits", with(ln, [&](Args& a) { a.logits_desc = half8.desc; }), OVRA_STATUS_BAD_PARAM, {check("logits_type == fc_type")}},
      {"nine logits", with(ln, [&](Args& a) { a.logits_desc = nine.desc; }), OVRA_STATUS_BAD_PARAM,
       {check("ovraGetTensorElementNum(accumulated_logits_desc) == batch_num * beam_size")}},
      {"logits layout", with(ln, [&](Args& a) { a.logits_desc = l_nchw.desc; }), OVRA_STATUS_BAD_PARAM,
       {check("accumulated_logits_layout == OVRA_LAYOUT_ARRAY")}},
      {"outputs of one batch entry", with(p, [&](Args& a) { a.value_desc = out1.desc, a.index_desc = out1.desc; }),
       OVRA_STATUS_BAD_PARAM, {check("ovraGetTensorElementNum(output_value_desc) == batch_num * beam_size * k")}},
      {"index larger than value", with(p, [&](Args& a) { a.index_desc = index4d.desc; }), OVRA_STATUS_BAD_PARAM,
       {check("ovraGetTensorElementNum(output_index_desc) == batch_num * beam_size * k")}},
      {"workspace 4 bytes larger", with(p, [](Args& a) { a.workspace_size += 4; }), OVRA_STATUS_BAD_PARAM,
       {check("temp_size == workspace_size")}},
      {"workspace 4 bytes smaller", with(p, [](Args& a) { a.workspace_size -= 4; }), OVRA_STATUS_BAD_PARAM,
       {check("temp_size == workspace_size")}},
      {"mode 1 written into the descriptor", with(p, [&](Args& a) { a.desc = mode1; }), OVRA_STATUS_BAD_PARAM, kModeLines},
      {"mode 5", with(p, [&](Args& a) { a.desc = mode5; }), OVRA_STATUS_BAD_PARAM, kModeLines},
      {"softmax mode 2", with(p, [&](Args& a) { a.desc = softmax2; }), OVRA_STATUS_BAD_PARAM, kSoftmaxLines},
  };
  // Runs each row with a fresh log and requires that nothing launched.
  decoding_test::runCheckRows(rows, [&] { return takeLog(); });
  // Layout of the input is compared after its shape: a wrong layout alone.
  const Descriptor in_nchw(OVRA_DTYPE_FLOAT, {2, 4, 128}, OVRA_LAYOUT_NCHW);
  decoding_test::runCheckRows({{"input layout alone", with(p, [&](Args& a) { a.input_desc = in_nchw.desc; }),
                                OVRA_STATUS_BAD_PARAM, {check("input_layout == OVRA_LAYOUT_ARRAY")}}},
                              [&] { return takeLog(); });
  // All four descriptors are destroyed; their destroy statuses are not checked.
  for (auto d : {unset, mode1, mode5, softmax2}) ovraDestroyTransformerFcTopkDescriptor(d);
}

// Rows times k past 64 bits: no output has that many elements, so the
// count check refuses them with its line and nothing launches. Wrapped, the
// product met outputs of 2^34 or 0 elements (2^30 + 1 or 2^30 rows of 16
// beams, k = 2^30), and the call went on to the kernel choice.
TEST_F(FcTopkChecksTest, OutputCountsPast64BitsAreRefused) {
  const Problem p({}, {}, {});
  // Dims near 2^31 and 2^30 make batch × beam × k exceed what 64 bits hold for the first four
  // cases. In the last case the product simply differs from the outputs' count.
  const int64_t kMax = INT32_MAX;
  struct Row {
    const char* name;
    std::vector<int64_t> input, outputs;
  } cases[] = {
      {"INT32_MAX x 1024 rows, k 2^23", {kMax, 1024, 1}, {1024, 1 << 23}},
      {"2^30 + 1 x 16 rows, k 2^30, one batch entry out", {(1 << 30) + 1, 16, 1}, {1, 16, 1 << 30}},
      {"the same, rank-2 outputs", {(1 << 30) + 1, 16, 1}, {16, 1 << 30}},
      {"2^30 x 16 rows, k 2^30, empty outputs", {1 << 30, 16, 1}, {0, 16, 1 << 30}},
      {"INT32_MAX x 2 rows, k INT32_MAX", {kMax, 2, 1}, {2, kMax}},
  };
  // A hidden size of 1 matches every input's last dim, so the hidden-size check passes and only
  // the count check can fail.
  const Descriptor weight(OVRA_DTYPE_FLOAT, {256, 1});
  // Each descriptor is held on the heap so its address stays fixed while the vector grows; the row
  // lambdas keep references to them.
  std::vector<std::unique_ptr<Descriptor>> keep;
  std::vector<CheckRow> rows;
  for (const Row& r : cases) {
    keep.push_back(std::make_unique<Descriptor>(OVRA_DTYPE_FLOAT, r.input));
    const Descriptor& input = *keep.back();
    keep.push_back(std::make_unique<Descriptor>(OVRA_DTYPE_FLOAT, r.outputs));
    const Descriptor& outputs = *keep.back();
    size_t ws = 0;
    // Each workspace query succeeds because its product fits. For example, INT32_MAX × 1024 rows
    // with 1024 × 1 + 256 gives about 2^53. Passing the exact size means the workspace check
    // cannot be the one that refuses.
    ASSERT_EQ(ovraGetTransformerFcTopkWorkspaceSize(p.desc, input.desc, weight.desc, &ws), OVRA_STATUS_SUCCESS)
        << r.name;
    rows.push_back({r.name,
                    [&, ws] {
                      Args a = p.args(handle);
                      a.input_desc = input.desc, a.weight_desc = weight.desc;
                      a.value_desc = outputs.desc, a.index_desc = outputs.desc;
                      a.workspace_size = ws;
                      return a.run();
                    },
                    OVRA_STATUS_BAD_PARAM,
                    {check("ovraGetTensorElementNum(output_value_desc) == batch_num * beam_size * k")}});
  }
  decoding_test::runCheckRows(rows, [&] { return takeLog(); });
}

// What passes: optional tensors absent (descriptors not looked at), logits of
// any rank with the right count, the value output shared with the index.
TEST_F(FcTopkChecksTest, OptionalTensorsAndSharedOutputsPass) {
  // The first three flags are layer norm off, bias on and accumulated logits on, following the ln
  // problem's pattern.
  const Problem p({}, {}, {false, true, true, false});
  const Descriptor logits2d(OVRA_DTYPE_FLOAT, {2, 4}), junk(OVRA_DTYPE_INT8, {1});
  Args a = p.args(handle);
  // Logits of rank 2 pass because only their element count, 2 × 4 = 8 = batch × beam, is compared.
  a.logits_desc = logits2d.desc;
  EXPECT_EQ(a.run(), OVRA_STATUS_SUCCESS);
  a = p.args(handle);
  // When the data pointers are null, the INT8 descriptors of one element are never examined;
  // otherwise the type and count checks would refuse them.
  a.bias = nullptr, a.bias_desc = junk.desc, a.logits = nullptr, a.logits_desc = junk.desc;
  a.scale_desc = junk.desc, a.norm_bias = nullptr;  // layer norm off: not looked at
  EXPECT_EQ(a.run(), OVRA_STATUS_SUCCESS);
  a = p.args(handle);
  // Only the outputs' aliasing with the input is refused; value and index sharing one buffer
  // passes.
  a.index = a.value;
  EXPECT_EQ(a.run(), OVRA_STATUS_SUCCESS);
  EXPECT_EQ(takeLog(), "");
  // One launch per run; none of the three calls was refused.
  EXPECT_EQ(emu::launchCount(), 3u);
}

// No batch: the query's line, then the caller's, two lines in all.
TEST_F(FcTopkChecksTest, EmptyBatchEndsAtTheWorkspace) {
  // The first entry is 0, so there is no batch: the workspace query the compute function makes
  // internally fails with a size of 0.
  const Problem p({0, 4, 128, 256, 8}, {}, {});
  takeLog();
  Args a = p.args(handle);
  // A nonzero size passes the workspace_size > 0 check and reaches the size comparison. The
  // query's own line is logged first, and its size of 0 is unequal to 64.
  a.workspace_size = 64;
  EXPECT_EQ(a.run(), OVRA_STATUS_BAD_PARAM);
  EXPECT_EQ(takeLog(), decoding_test::errorLines({"Check failed: *size > 0. ", check("temp_size == workspace_size")}));
}

// The arch gate comes right after the handle: even a null descriptor is
// reported as the arch failure on a 7R device.
TEST_F(FcTopkChecksTest, ArchGate) {
  const Problem p({}, {}, {});
  // A 7R-series device name is what trips the arch gate.
  ASSERT_TRUE(emu::setDeviceName(0, "7R1000"));
  Args a = p.args(handle);
  a.desc = nullptr;
  // The gate comes before the descriptor check, so the null descriptor goes unreported and the
  // status is MISMATCH.
  EXPECT_EQ(a.run(), OVRA_STATUS_MISMATCH);
  EXPECT_EQ(takeLog(), ovra_test::errorLine("ovraTransformerFctopk arch check failed: Unsupport OVRA_7R series"));
  // The handle check comes before the arch gate, so a null handle is reported even on the 7R
  // device.
  a.handle = nullptr;
  EXPECT_EQ(a.run(), OVRA_STATUS_BAD_PARAM);
  EXPECT_EQ(takeLog(), ovra_test::errorLine(check("handle != NULL")));
}

}  // namespace
