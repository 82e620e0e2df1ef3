// Argument checks of ovraGetBertPostWorkspaceSize, ovraBertPost and
// ovraBertBaseCasedPost: one row per check, in the order the functions make
// them, with the exact Error line and status; arch gates and launch policies.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/gen_case/gen_case.h"
#include "emu_control.h"
#include "kernels/bert_post/bert_post_call.h"
#include "support/log_lines.h"

namespace {

using bert_post_test::BaseArgs;
using bert_post_test::BaseCall;
using bert_post_test::PostArgs;
using bert_post_test::PostCall;
using bert_test::DescPool;

// Short aliases for the four data types the rows build descriptors from; nearly every refused call
// below is expected to return kBad.
constexpr ovraDataType_t F = OVRA_DTYPE_FLOAT, H = OVRA_DTYPE_HALF, I8 = OVRA_DTYPE_INT8, I16 = OVRA_DTYPE_INT16;
constexpr ovraStatus_t kBad = OVRA_STATUS_BAD_PARAM;

// One refused call. Call holds the sizes and types the valid call is built from; Args holds the
// descriptors and pointers built from it; status defaults to BAD_PARAM, and only the policy rows
// add a second line.
template <typename Call, typename Args>
struct CheckRow {
  // Passed to SCOPED_TRACE, so a failing expectation names the row.
  const char* fault;
  // Edits the Call before Args is constructed, so every descriptor Args builds already carries the
  // changed size or type.
  std::function<void(Call&)> on_call;             // before the tensors are made
  // Replaces or nulls members of the already built Args; descriptors it makes come from the row's
  // own DescPool.
  std::function<void(Args&, DescPool&)> on_args;  // after
  // Each text is wrapped by ovra_test::errorLine and concatenated in order, so the capture must
  // hold exactly these Error lines and nothing else.
  std::vector<std::string> lines;                 // the Error lines' texts
  ovraStatus_t status = kBad;
};

// Each test starts on the QDX370 model with a fixed log clock; the arch-gate tests switch models
// inside their loops.
class BertPostChecks : public norm_test::DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    useModel("QDX370");
    emu::setDryMode(true);
    // The clock stays fixed for the whole test so captured lines can be compared with the text
    // ovra_test::errorLine builds, and TearDown resets it to nullptr so it does not outlive the
    // fixture.
    quill_extra::setClockForTesting(ovra_test::fixedClock);
  }
  void TearDown() override {
    quill_extra::setClockForTesting(nullptr);
    DeviceTest::TearDown();
  }

  // Every row against a fresh valid call: its own lines, its status, nothing
  // launched, no recording level left open.
  template <typename Call, typename Args>
  void runRows(const std::vector<CheckRow<Call, Args>>& rows) {
    // Rows run in sequence on one fixture, so any state a row sets on the fixture has to be reset
    // before the next row.
    for (const auto& row : rows) {
      SCOPED_TRACE(row.fault);
      // A default Call is a call that passes every check, so a row changes only the one value it
      // tests.
      Call c;
      if (row.on_call) row.on_call(c);
      Args a(c);
      DescPool pool;
      // The "null handle" rows set null_handle_ from here, which is why run reads the flag only
      // after on_args.
      if (row.on_args) row.on_args(a, pool);
      // Cleared just before the call, so launchCount below counts only this row's launches.
      emu::clearLaunchLog();
      // Started after the tensors are made, so only lines written by the call under test are
      // captured.
      quill_extra::ScopedLogCapture log;
      // The status must match and the log must hold exactly the expected lines; because every row
      // expects a single check line, the functions are expected to stop at the first failed check.
      EXPECT_EQ(a.run(null_handle_ ? nullptr : handle, c), row.status);
      std::string want;
      for (const std::string& line : row.lines) want += ovra_test::errorLine(line);
      EXPECT_EQ(log.text(), want);
      EXPECT_EQ(emu::launchCount(), 0u);
      // Even refused calls must leave no case-recording level open on this thread.
      EXPECT_EQ(ovra_extra::gen_case::detail::threadOpenLevels(), 0);
      // Reset after every row, so only the row that set the flag runs without a handle.
      null_handle_ = false;
    }
  }
  // Set by a row's on_args lambda, which captures the fixture by reference.
  bool null_handle_ = false;
};

using PostRow = CheckRow<PostCall, PostArgs>;
using BaseRow = CheckRow<BaseCall, BaseArgs>;

// Builds the text of one ovraBertPost check line: the failed expression, then a full stop and a
// trailing space.
std::string post(const std::string& expression) { return "ovraBertPost check failed: " + expression + ". "; }
std::string base(const std::string& expression) { return "ovraBertBaseCasedPost check failed: " + expression + ". "; }

// The workspace size depends only on the last dimension: {2,128,768} gives 3072, just as a
// 768-wide single token would. The rows fit four bytes per element rounded up to a multiple of
// 512, e.g. 129 * 4 = 516 becomes 1024, and 100 * 4 = 400 becomes 512.
TEST_F(BertPostChecks, WorkspaceQuery) {
  DescPool pool;
  struct Row {
    std::vector<int> dims;
    size_t bytes;
  };
  for (const Row& row : std::vector<Row>{
           {{2, 128, 768}, 3072}, {{1, 1, 100}, 512}, {{1, 1, 129}, 1024}, {{1, 1, 512}, 2048}, {{4, 8, 1024}, 4096}}) {
    size_t size = 0;
    EXPECT_EQ(ovraGetBertPostWorkspaceSize(pool.make(F, row.dims), &size), OVRA_STATUS_SUCCESS);
    EXPECT_EQ(size, row.bytes) << row.dims[2];
  }
  quill_extra::ScopedLogCapture log;
  size_t size = 0;
  // With both arguments null, only the descriptor line is logged, so the descriptor is checked
  // before the size pointer.
  EXPECT_EQ(ovraGetBertPostWorkspaceSize(nullptr, nullptr), kBad);
  EXPECT_EQ(ovraGetBertPostWorkspaceSize(pool.make(F, {2, 128, 768}), nullptr), kBad);
  // A rank-2 descriptor is refused with the hidden_size line.
  EXPECT_EQ(ovraGetBertPostWorkspaceSize(pool.make(F, {2, 768}), &size), kBad);
  // All three refusals are logged in call order, one Error line each.
  EXPECT_EQ(log.text(), ovra_test::errorLine("ovraGetBertPostWorkspaceSize check failed: input_desc != NULL. ") +
                            ovra_test::errorLine("ovraGetBertPostWorkspaceSize check failed: size != NULL. ") +
                            ovra_test::errorLine("ovraGetBertPostWorkspaceSize check failed: hidden_size > 0. "));
}

// Rows are listed in the order ovraBertPost makes its checks; each row breaks only the check it
// names. The default call has batch 2, sequence 3, hidden 512, inner 512, outer 4, FLOAT data,
// HALF weights and FLOAT biases.
TEST_F(BertPostChecks, PostChecksInOrder) {
  // Builds an on_args step that replaces one descriptor member, chosen by pointer to member, with
  // a new descriptor of the given type and dims.
  const auto desc = [](ovraTensorDescriptor_t PostArgs::*member, ovraDataType_t d, std::vector<int> dims) {
    return [=](PostArgs& a, DescPool& p) { a.*member = p.make(d, dims); };
  };
  // Generic over the member type, so the same helper nulls descriptor members and data pointer
  // members alike.
  const auto null = [](auto member) { return [=](PostArgs& a, DescPool&) { a.*member = nullptr; }; };
  const auto input = [&](std::vector<int> dims) { return desc(&PostArgs::input_desc, F, dims); };
  // Sizes are checked before shapes are matched to them: "inner and hidden 640" reports only
  // inner. Outer must lie in 2..64. A null workspace is refused only when its size is nonzero,
  // since with size 0 the "no workspace" row reaches the size check. That check needs 2048 bytes,
  // four times the 512 hidden width, so 2047 is one byte short.
  const std::vector<PostRow> rows = {
      {"null handle", nullptr, [&](PostArgs&, DescPool&) { null_handle_ = true; }, {post("handle != NULL")}},
      {"null output_desc", nullptr, null(&PostArgs::output_desc), {post("output_desc != NULL")}},
      {"null input_desc", nullptr, null(&PostArgs::input_desc), {post("input_desc != NULL")}},
      {"null inner_weight_desc", nullptr, null(&PostArgs::inner_weight_desc), {post("inner_weight_desc != NULL")}},
      {"null outer_weight_desc", nullptr, null(&PostArgs::outer_weight_desc), {post("outer_weight_desc != NULL")}},
      {"null inner_bias", nullptr, null(&PostArgs::inner_bias_ptr), {post("inner_bias != NULL")}},
      {"null outer_bias", nullptr, null(&PostArgs::outer_bias_ptr), {post("outer_bias != NULL")}},
      {"null input", nullptr, null(&PostArgs::input_ptr), {post("input != NULL")}},
      {"null output", nullptr, null(&PostArgs::output_ptr), {post("output != NULL")}},
      {"null inner_weight", nullptr, null(&PostArgs::inner_weight_ptr), {post("inner_weight != NULL")}},
      {"null outer_weight", nullptr, null(&PostArgs::outer_weight_ptr), {post("outer_weight != NULL")}},
      {"null inner_bias_desc", nullptr, null(&PostArgs::inner_bias_desc), {post("inner_bias_desc != NULL")}},
      {"null outer_bias_desc", nullptr, null(&PostArgs::outer_bias_desc), {post("outer_bias_desc != NULL")}},
      {"null workspace of one byte",
       nullptr,
       [](PostArgs& a, DescPool&) { a.workspace_ptr = nullptr, a.workspace_size = 1; },
       {post("workspace != NULL")}},
      {"rank-4 input", nullptr, input({2, 3, 512, 1}), {post("input_dim == 3")}},
      {"rank-3 output", nullptr, desc(&PostArgs::output_desc, F, {2, 4, 1}), {post("output_dim == 2")}},
      {"rank-1 inner weight", nullptr, desc(&PostArgs::inner_weight_desc, H, {512}), {post("inner_weight_dim == 2")}},
      {"rank-3 outer weight",
       nullptr,
       desc(&PostArgs::outer_weight_desc, H, {4, 512, 1}),
       {post("outer_weight_dim == 2")}},
      {"rank-2 inner bias", nullptr, desc(&PostArgs::inner_bias_desc, F, {1, 512}), {post("inner_bias_dim == 1")}},
      {"rank-2 outer bias", nullptr, desc(&PostArgs::outer_bias_desc, F, {1, 4}), {post("outer_bias_dim == 1")}},
      {"empty batch", [](PostCall& c) { c.batch = 0; }, nullptr, {post("batch_size > 0")}},
      {"empty sequence", [](PostCall& c) { c.seq_len = 0; }, nullptr, {post("seq_len > 0")}},
      {"inner 640",
       [](PostCall& c) { c.inner = 640; },
       nullptr,
       {post("inner_size == 512 || inner_size == 768 || inner_size == 1024")}},
      {"inner and hidden 640",
       [](PostCall& c) { c.inner = c.hidden = 640; },
       nullptr,
       {post("inner_size == 512 || inner_size == 768 || inner_size == 1024")}},
      {"hidden 640",
       [](PostCall& c) { c.hidden = 640; },
       nullptr,
       {post("hidden_size == 512 || hidden_size == 768 || hidden_size == 1024")}},
      {"outer 1", [](PostCall& c) { c.outer = 1; }, nullptr, {post("outer_size <= 64 && outer_size >= 2")}},
      {"outer 65", [](PostCall& c) { c.outer = 65; }, nullptr, {post("outer_size <= 64 && outer_size >= 2")}},
      {"output of another batch",
       nullptr,
       desc(&PostArgs::output_desc, F, {3, 4}),
       {post("output_dims[0] == batch_size")}},
      {"output of another width",
       nullptr,
       desc(&PostArgs::output_desc, F, {2, 5}),
       {post("output_dims[1] == outer_size")}},
      {"inner weight of another width",
       nullptr,
       desc(&PostArgs::inner_weight_desc, H, {512, 768}),
       {post("inner_weight_dims[1] == hidden_size")}},
      {"outer weight of another width",
       nullptr,
       desc(&PostArgs::outer_weight_desc, H, {4, 768}),
       {post("outer_weight_dims[1] == inner_size")}},
      {"inner bias of another size",
       nullptr,
       desc(&PostArgs::inner_bias_desc, F, {768}),
       {post("inner_bias_dims[0] == inner_size")}},
      {"outer bias of another size",
       nullptr,
       desc(&PostArgs::outer_bias_desc, F, {5}),
       {post("outer_bias_dims[0] == outer_size")}},
      {"INT8 input",
       nullptr,
       desc(&PostArgs::input_desc, I8, {2, 3, 512}),
       {post("input_data_type == OVRA_DTYPE_FLOAT || input_data_type == OVRA_DTYPE_HALF")}},
      {"FLOAT inner bias, HALF outer bias",
       nullptr,
       desc(&PostArgs::outer_bias_desc, H, {4}),
       {post("inner_bias_dtype == outer_bias_dtype")}},
      {"HALF input, FLOAT biases",
       [](PostCall& c) { c.input_dtype = H; },
       [](PostArgs& a, DescPool& p) {
         // Setting input_dtype to HALF makes the other tensors HALF, so both biases are remade as
         // FLOAT. They then agree with each other, pass the bias-pair check, and fail only against
         // the input type.
         a.inner_bias_desc = p.make(F, {512});
         a.outer_bias_desc = p.make(F, {4});
       },
       {post("inner_bias_dtype == input_data_type")}},
      {"HALF output", nullptr, desc(&PostArgs::output_desc, H, {2, 4}), {post("output_data_dtype == input_data_type")}},
      {"INT8 inner, INT16 outer weights",
       [](PostCall& c) { c.weight_dtype = I8; },
       desc(&PostArgs::outer_weight_desc, I16, {4, 512}),
       {post("outer_weight_dtype == weight_data_dtype")}},
      {"FLOAT weights",
       nullptr,
       [](PostArgs& a, DescPool& p) {
         // Both weights are remade so they agree with each other; only the weight type check can
         // then fail.
         a.inner_weight_desc = p.make(F, {512, 512});
         a.outer_weight_desc = p.make(F, {4, 512});
       },
       {post("weight_data_dtype == OVRA_DTYPE_INT16 || weight_data_dtype == OVRA_DTYPE_INT8 || weight_data_dtype == "
             "OVRA_DTYPE_HALF")}},
      {"no workspace",
       nullptr,
       [](PostArgs& a, DescPool&) { a.workspace_ptr = nullptr, a.workspace_size = 0; },
       {post("workspace_size >= workspace_size_needed") +
        "\"the workspace needs 2048 bytes (ovraGetBertPostWorkspaceSize), 0 given.\""}},
      {"short workspace",
       nullptr,
       [](PostArgs& a, DescPool&) { a.workspace_size = 2047; },
       {post("workspace_size >= workspace_size_needed") +
        "\"the workspace needs 2048 bytes (ovraGetBertPostWorkspaceSize), 2047 given.\""}},
      {"input beyond int",
       nullptr,
       [](PostArgs& a, DescPool& p) {
         // 4096 * 1024 * 512 = 2^31, one more than INT32_MAX. The output is widened to the same
         // batch so the output_dims[0] check, which comes first, still passes.
         a.input_desc = p.make(F, {1 << 12, 1 << 10, 512});
         a.output_desc = p.make(F, {1 << 12, 4});
       },
       {post("int64_t{batch_size} * seq_len * hidden_size <= INT32_MAX")}},
  };
  // Each row gets a fresh call, its own log capture and a zero launch count.
  runRows(rows);
}

// Sizes at the edges of what is accepted.
TEST_F(BertPostChecks, PostAcceptedSizes) {
  // Each row takes the ends of the outer range 2 and 64, or 33 between them, and uses each of 512,
  // 768 and 1024 for hidden and inner.
  struct Row {
    int hidden, inner, outer;
  };
  for (const Row& row : {Row{768, 1024, 2}, Row{1024, 512, 64}, Row{512, 768, 33}}) {
    PostCall c;
    c.hidden = row.hidden, c.inner = row.inner, c.outer = row.outer;
    PostArgs a(c);
    EXPECT_EQ(a.run(handle, c), OVRA_STATUS_SUCCESS) << row.hidden << " " << row.inner << " " << row.outer;
  }
}

TEST_F(BertPostChecks, PostArchGate) {
  // None of these models is accepted. The gate's line is a bare Error line, not a "check failed"
  // line, and a default valid call reaches it.
  for (const char* model : {"QDX590", "QDX220", "QDX290", "7R2100"}) {
    SCOPED_TRACE(model);
    useModel(model);
    runRows(std::vector<PostRow>{
        {"arch",
         nullptr,
         nullptr,
         {"This QDX does not support ovraBertPost OP,ovraBertPost just matches QDX270/QDX370 series."}}});
  }
}

// 4, 6, 8 and 16 clusters launch; any other limit is refused with the
// policy's line and the check line.
TEST_F(BertPostChecks, PostPolicyRefusals) {
  // Only limits 4, 6, 8 and 16 give a kernel choice; each limit listed here makes the policy fail.
  for (int limit : {1, 2, 3, 5, 7, 10, 12}) {
    SCOPED_TRACE(limit);
    // Applied to device 0; an ASSERT ends the test if the emulator will not take the limit.
    ASSERT_TRUE(emu::setClusterLimit(0, limit));
    runRows(std::vector<PostRow>{{"policy",
                                  nullptr,
                                  nullptr,
                                  {"ovraBertPost: failed to choose kernel to launch.",
                                   post("OVRA_STATUS_SUCCESS == policyFunc(handle, &kDim, &kType)")}}});
  }
}

// Rows follow ovraBertBaseCasedPost's check order. The default call has batch 2, sequence 3,
// hidden 512, outer 768, FLOAT data, HALF weight {768, 512} and a bias. Rank checks for bias,
// scale and shift come before every data pointer check.
TEST_F(BertPostChecks, BaseCasedChecksInOrder) {
  const auto desc = [](ovraTensorDescriptor_t BaseArgs::*member, ovraDataType_t d, std::vector<int> dims) {
    return [=](BaseArgs& a, DescPool& p) { a.*member = p.make(d, dims); };
  };
  const auto null = [](auto member) { return [=](BaseArgs& a, DescPool&) { a.*member = nullptr; }; };
  // Every tensor except the weight is rebuilt as INT8 with matching shapes, so all type-equality
  // checks agree and only the input type check fails.
  const auto all_int8 = [](BaseArgs& a, DescPool& p) {
    a.input_desc = p.make(I8, {2, 3, 512});
    a.bias_desc = p.make(I8, {768});
    a.scale_desc = p.make(I8, {512});
    a.shift_desc = p.make(I8, {512});
    a.output_desc = p.make(I8, {2, 768});
    a.normalised_desc = p.make(I8, {2, 3, 512});
  };
  // A bias descriptor and a bias pointer must be both given or both null. Outer size is checked
  // before hidden size, since "outer 2048 with hidden 640" reports only outer. Only PRE_LAYERNORM
  // mode is accepted.
  const std::vector<BaseRow> rows = {
      {"null handle", nullptr, [&](BaseArgs&, DescPool&) { null_handle_ = true; }, {base("handle != NULL")}},
      {"null output_desc", nullptr, null(&BaseArgs::output_desc), {base("output_desc != NULL")}},
      {"null input_desc", nullptr, null(&BaseArgs::input_desc), {base("input_desc != NULL")}},
      {"null weight_desc", nullptr, null(&BaseArgs::weight_desc), {base("weight_desc != NULL")}},
      {"null layernorm_output_desc",
       nullptr,
       null(&BaseArgs::normalised_desc),
       {base("layernorm_output_desc != NULL")}},
      {"null layernorm_scale_desc", nullptr, null(&BaseArgs::scale_desc), {base("layernorm_scale_desc != NULL")}},
      {"null layernorm_bias_desc", nullptr, null(&BaseArgs::shift_desc), {base("layernorm_bias_desc != NULL")}},
      {"rank-2 input", nullptr, desc(&BaseArgs::input_desc, F, {6, 512}), {base("input_dim == 3")}},
      {"rank-3 output", nullptr, desc(&BaseArgs::output_desc, F, {2, 768, 1}), {base("output_dim == 2")}},
      {"rank-3 weight", nullptr, desc(&BaseArgs::weight_desc, H, {768, 512, 1}), {base("weight_dim == 2")}},
      {"rank-2 normalised output",
       nullptr,
       desc(&BaseArgs::normalised_desc, F, {6, 512}),
       {base("layernorm_output_dim == 3")}},
      // Before any pointer check.
      {"rank-2 bias, null bias",
       nullptr,
       [](BaseArgs& a, DescPool& p) {
         // Nulling the pointer as well shows the bias rank check runs before the bias pointer
         // check.
         a.bias_desc = p.make(F, {1, 768});
         a.bias_ptr = nullptr;
       },
       {base("bias_dim == 1")}},
      {"rank-2 scale", nullptr, desc(&BaseArgs::scale_desc, F, {1, 512}), {base("layernorm_scale_dim == 1")}},
      {"rank-2 shift", nullptr, desc(&BaseArgs::shift_desc, F, {1, 512}), {base("layernorm_bias_dim == 1")}},
      {"null input", nullptr, null(&BaseArgs::input_ptr), {base("input != NULL")}},
      {"null weight", nullptr, null(&BaseArgs::weight_ptr), {base("weight != NULL")}},
      {"null output", nullptr, null(&BaseArgs::output_ptr), {base("output != NULL")}},
      {"null layernorm_output", nullptr, null(&BaseArgs::normalised_ptr), {base("layernorm_output != NULL")}},
      {"null layernorm_scale", nullptr, null(&BaseArgs::scale_ptr), {base("layernorm_scale != NULL")}},
      {"null layernorm_bias", nullptr, null(&BaseArgs::shift_ptr), {base("layernorm_bias != NULL")}},
      {"bias descriptor without data", nullptr, null(&BaseArgs::bias_ptr), {base("bias != NULL")}},
      {"bias data without descriptor", nullptr, null(&BaseArgs::bias_desc), {base("bias == NULL")}},
      {"empty batch", [](BaseCall& c) { c.batch = 0; }, nullptr, {base("batch_size > 0")}},
      {"empty sequence", [](BaseCall& c) { c.seq_len = 0; }, nullptr, {base("seq_len > 0")}},
      {"outer 2048 with hidden 640",
       [](BaseCall& c) { c.outer = 2048, c.hidden = 640; },
       nullptr,
       {base("outer_size == 512 || outer_size == 768 || outer_size == 1024")}},
      {"hidden 640",
       [](BaseCall& c) { c.hidden = 640; },
       nullptr,
       {base("hidden_size == 512 || hidden_size == 768 || hidden_size == 1024")}},
      {"output of another batch",
       nullptr,
       desc(&BaseArgs::output_desc, F, {3, 768}),
       {base("output_dims[0] == batch_size")}},
      {"output of another width",
       nullptr,
       desc(&BaseArgs::output_desc, F, {2, 512}),
       {base("output_dims[1] == outer_size")}},
      {"weight of another width",
       nullptr,
       desc(&BaseArgs::weight_desc, H, {768, 768}),
       {base("weight_dims[1] == hidden_size")}},
      {"normalised output of another batch",
       nullptr,
       desc(&BaseArgs::normalised_desc, F, {1, 3, 512}),
       {base("layernorm_output_dims[0] == batch_size")}},
      {"normalised output of another length",
       nullptr,
       desc(&BaseArgs::normalised_desc, F, {2, 4, 512}),
       {base("layernorm_output_dims[1] == seq_len")}},
      {"normalised output of another width",
       nullptr,
       desc(&BaseArgs::normalised_desc, F, {2, 3, 768}),
       {base("layernorm_output_dims[2] == hidden_size")}},
      {"scale of another size",
       nullptr,
       desc(&BaseArgs::scale_desc, F, {768}),
       {base("layernorm_scale_dims[0] == hidden_size")}},
      {"shift of another size",
       nullptr,
       desc(&BaseArgs::shift_desc, F, {768}),
       {base("layernorm_bias_dims[0] == hidden_size")}},
      {"HALF scale",
       nullptr,
       desc(&BaseArgs::scale_desc, H, {512}),
       {base("layernorm_scale_dtype == input_data_type")}},
      {"HALF shift", nullptr, desc(&BaseArgs::shift_desc, H, {512}), {base("layernorm_bias_dtype == input_data_type")}},
      {"HALF output", nullptr, desc(&BaseArgs::output_desc, H, {2, 768}), {base("output_dtype == input_data_type")}},
      {"HALF normalised output",
       nullptr,
       desc(&BaseArgs::normalised_desc, H, {2, 3, 512}),
       {base("layernorm_output_dtype == input_data_type")}},
      {"every tensor but the weight INT8",
       nullptr,
       all_int8,
       {base("input_data_type == OVRA_DTYPE_FLOAT || input_data_type == OVRA_DTYPE_HALF")}},
      {"HALF input, FLOAT weight",
       [](BaseCall& c) { c.dtype = H; },
       desc(&BaseArgs::weight_desc, F, {768, 512}),
       {base("weight_data_type == OVRA_DTYPE_HALF")}},
      {"bias of another size", nullptr, desc(&BaseArgs::bias_desc, F, {512}), {base("bias_dims[0] == outer_size")}},
      {"HALF bias", nullptr, desc(&BaseArgs::bias_desc, H, {768}), {base("bias_dtype == input_data_type")}},
      {"no layer norm",
       [](BaseCall& c) { c.mode = OVRA_TRANSFORMER_NO_LAYERNORM; },
       nullptr,
       {base("layernorm_mode == OVRA_TRANSFORMER_PRE_LAYERNORM")}},
      {"input beyond int",
       nullptr,
       [](BaseArgs& a, DescPool& p) {
         // 4096 * 1024 * 512 = 2^31 overflows INT32_MAX. The normalised output and the output are
         // remade with the same batch so their earlier dims[0] checks pass.
         a.input_desc = p.make(F, {1 << 12, 1 << 10, 512});
         a.normalised_desc = p.make(F, {1 << 12, 1 << 10, 512});
         a.output_desc = p.make(F, {1 << 12, 768});
       },
       {base("int64_t{batch_size} * seq_len * hidden_size <= INT32_MAX")}},
  };
  runRows(rows);
}

// hidden and outer sizes are independent; FLOAT data with HALF weights and
// no bias is accepted.
TEST_F(BertPostChecks, BaseCasedAcceptedVariants) {
  // The bias flag decides whether a bias descriptor and pointer are passed; hidden and outer vary
  // independently.
  struct Row {
    int hidden, outer;
    bool bias;
  };
  for (const Row& row : {Row{512, 1024, true}, Row{1024, 512, false}, Row{768, 768, true}}) {
    BaseCall c;
    c.hidden = row.hidden, c.outer = row.outer, c.bias = row.bias;
    BaseArgs a(c);
    EXPECT_EQ(a.run(handle, c), OVRA_STATUS_SUCCESS) << row.hidden << " " << row.outer;
  }
}

// QDX270 is refused here though ovraBertPost accepts it. Nulling input_desc still yields only the
// arch line, so the gate is checked before the descriptor checks.
TEST_F(BertPostChecks, BaseCasedArchGate) {
  for (const char* model : {"QDX590", "QDX270", "QDX220"}) {
    SCOPED_TRACE(model);
    useModel(model);
    runRows(std::vector<BaseRow>{{"arch",
                                  nullptr,
                                  [](BaseArgs& a, DescPool&) { a.input_desc = nullptr; },
                                  {"This QDX does not support ovraBertBaseCasedPost OP,ovraBertBaseCasedPost just "
                                   "matches QDX370 series."}}});
  }
}

TEST_F(BertPostChecks, BaseCasedPolicyRefusals) {
  // These limits leave the layer-norm policy without a kernel. Limits 4, 6, 8 and 16 launch in
  // launch_test.
  for (int limit : {1, 2, 10, 12, 14}) {
    SCOPED_TRACE(limit);
    ASSERT_TRUE(emu::setClusterLimit(0, limit));
    runRows(std::vector<BaseRow>{{"policy",
                                  nullptr,
                                  nullptr,
                                  {"ovraBertBaseCasedPost: failed to choose kernel to launch.",
                                   base("OVRA_STATUS_SUCCESS == policyFuncBasedCase(handle, &kDim, &kType)")}}});
  }
}

}  // namespace
