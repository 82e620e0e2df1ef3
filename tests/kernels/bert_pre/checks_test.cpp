// Argument checks of ovraBertPre_v2 and its descriptor functions: one row per
// check, in the order the function makes them, with the exact Error line and
// status; the arch gate, the zero-element skip and the policy refusal.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/gen_case/gen_case.h"
#include "emu_control.h"
#include "kernels/bert_pre/bert_pre_call.h"
#include "support/log_lines.h"

namespace {

using bert_pre_test::PreArgs;
using bert_pre_test::PreCall;

// Checks every way ovraBertPre_v2 and its descriptor functions refuse their arguments, in dry mode
// and with a fixed log clock so error lines compare exactly. Each CheckRow changes a default
// PreCall before its tensors are built, or changes the built PreArgs afterwards. runRows then
// expects the row's status, exactly its one Error line, no launch, and no recording level left
// open. Rows within a test follow the order in which the function makes its checks, so each fault
// is the first one hit. The later tests cover the arch gate, the zero-element skip, hidden-size
// edges, the launch policy's refusal and the descriptor functions.
constexpr ovraDataType_t F = OVRA_DTYPE_FLOAT, H = OVRA_DTYPE_HALF, I32 = OVRA_DTYPE_INT32;
constexpr ovraStatus_t kBad = OVRA_STATUS_BAD_PARAM;

// fault names the row in the trace. on_call shapes the description, so tensors are built to match
// it. on_args swaps descriptors or pointers afterwards, taking new descriptors from the pool. line
// is the text wrapped by errorLine. status defaults to OVRA_STATUS_BAD_PARAM.
struct CheckRow {
  const char* fault;
  std::function<void(PreCall&)> on_call;                        // before the tensors are made
  std::function<void(PreArgs&, bert_test::DescPool&)> on_args;  // after
  std::string line;
  ovraStatus_t status = kBad;
};

// SetUp turns on dry mode and a fixed test clock. TearDown clears the clock before the base
// teardown, so later tests log with the real clock.
class BertPreChecks : public norm_test::DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    emu::setDryMode(true);
    quill_extra::setClockForTesting(ovra_test::fixedClock);
  }
  void TearDown() override {
    quill_extra::setClockForTesting(nullptr);
    DeviceTest::TearDown();
  }

  // Every row against a fresh valid call: its own line, its status, nothing
  // launched, no recording level left open.
  void runRows(const std::vector<CheckRow>& rows) {
    // Every row starts from a fresh default call: batch 2, seq_len 4, hidden 64, three tables of
    // 10, 6 and 5 rows, with tables 1 and 3 gathered by index. The pool is declared after the
    // args, so its descriptors live through run. Clearing the launch log and opening the capture
    // just before run means only this call's lines and launches are counted.
    for (const CheckRow& row : rows) {
      SCOPED_TRACE(row.fault);
      PreCall c;
      if (row.on_call) row.on_call(c);
      PreArgs a(c);
      bert_test::DescPool pool;
      if (row.on_args) row.on_args(a, pool);
      emu::clearLaunchLog();
      quill_extra::ScopedLogCapture log;
      // The handle is replaced by nullptr only for a row whose on_args set null_handle_.
      EXPECT_EQ(a.run(null_handle_ ? nullptr : handle, c), row.status);
      EXPECT_EQ(log.text(), ovra_test::errorLine(row.line));
      EXPECT_EQ(emu::launchCount(), 0u);
      EXPECT_EQ(ovra_extra::gen_case::detail::threadOpenLevels(), 0);
      // Reset after each row, since only the null-handle row sets it and the flag would otherwise
      // carry into the next row.
      null_handle_ = false;
    }
  }
  bool null_handle_ = false;
};

// Builds the check-style message with its trailing space: pre("handle != NULL") gives "ovraBertPre
// check failed: handle != NULL. ".
std::string pre(const std::string& expression) { return "ovraBertPre check failed: " + expression + ". "; }

// Replaces argument k's descriptor (index or table, 0-based k) with a new one.
std::function<void(PreArgs&, bert_test::DescPool&)> tableDesc(int k, ovraDataType_t d, std::vector<int> dims,
                                                              ovraTensorLayout_t layout = OVRA_LAYOUT_ARRAY) {
  // k, d, dims and layout are captured by value, so the lambda stays usable after this helper
  // returns. The new descriptor is owned by the row's pool.
  return [=](PreArgs& a, bert_test::DescPool& p) { a.table_desc[k] = p.make(d, dims, layout); };
}
std::function<void(PreArgs&, bert_test::DescPool&)> indexDesc(int k, ovraDataType_t d, std::vector<int> dims,
                                                              ovraTensorLayout_t layout = OVRA_LAYOUT_ARRAY) {
  return [=](PreArgs& a, bert_test::DescPool& p) { a.index_desc[k] = p.make(d, dims, layout); };
}

TEST_F(BertPreChecks, HandleDescriptorAndFirstTensors) {
  // This row captures the fixture by reference so it can set null_handle_ on it.
  runRows({
      {"null handle", nullptr, [&](PreArgs&, bert_test::DescPool&) { null_handle_ = true; }, pre("handle != NULL")},
      {"null descriptor", nullptr, [](PreArgs& a, bert_test::DescPool&) { a.null_op_desc = true; },
       pre("desc != NULL")},
      {"null output_desc", nullptr, [](PreArgs& a, bert_test::DescPool&) { a.output_desc = nullptr; },
       pre("output_desc != NULL")},
      {"null table1_desc", nullptr, [](PreArgs& a, bert_test::DescPool&) { a.table_desc[0] = nullptr; },
       pre("table1_desc != NULL")},
      {"null output", nullptr, [](PreArgs& a, bert_test::DescPool&) { a.output_ptr = nullptr; }, pre("output != NULL")},
      {"null table1", nullptr, [](PreArgs& a, bert_test::DescPool&) { a.table_ptr[0] = nullptr; },
       pre("table1 != NULL")},
  });
}

TEST_F(BertPreChecks, ShapesTypesAndLayoutsOfOutputAndTable1) {
  const auto output = [](ovraDataType_t d, std::vector<int> dims, ovraTensorLayout_t layout = OVRA_LAYOUT_ARRAY) {
    return [=](PreArgs& a, bert_test::DescPool& p) { a.output_desc = p.make(d, dims, layout); };
  };
  // hidden 4160 is 65 × 64, so it passes the multiple-of-64 test but exceeds 4096. For hidden 100,
  // 100 % 64 is 36, which fails before width and rank are looked at. The type rows show that FLOAT
  // data refuses HALF for both the addition and the layer-norm type, with a line of its own
  // instead of a check expression.
  runRows({
      // A rank-2 output has no hidden size: the size check fires before the rank check.
      {"rank-2 output", nullptr, output(F, {2, 4}), pre("hidden_size > 0")},
      {"hidden 4160", nullptr, output(F, {2, 4, 4160}), pre("hidden_size <= 4096")},
      {"hidden 100", nullptr, output(F, {2, 4, 100}), pre("hidden_size % 64 <= 0")},
      {"table1 of another width", nullptr, tableDesc(0, F, {10, 128}), pre("table1_desc_dims[1] == hidden_size")},
      {"rank-4 output", nullptr, output(F, {2, 4, 64, 1}), pre("output_desc_dim == 3")},
      {"rank-3 table1", nullptr, tableDesc(0, F, {10, 64, 1}), pre("table1_desc_dim == 2")},
      {"table1 not an array", nullptr, tableDesc(0, F, {10, 64}, OVRA_LAYOUT_NCHW),
       pre("table1_desc_layout == OVRA_LAYOUT_ARRAY")},
      {"HALF addition, FLOAT data", [](PreCall& c) { c.addition_dt = H; }, nullptr,
       "ovraBertPre: embedding addition data type does not support OVRA_DTYPE_HALF when dtype is OVRA_DTYPE_FLOAT."},
      {"HALF layer norm, FLOAT data", [](PreCall& c) { c.layernorm_dt = H; }, nullptr,
       "ovraBertPre: layernorm compute data type does not support OVRA_DTYPE_HALF when dtype is OVRA_DTYPE_FLOAT."},
      {"INT8 table1", nullptr, tableDesc(0, OVRA_DTYPE_INT8, {10, 64}),
       "ovraBertPre: the data type of table1 must be OVRA_DTYPE_HALF and OVRA_DTYPE_FLOAT."},
      {"output not an array", nullptr, output(F, {2, 4, 64}, OVRA_LAYOUT_NHWC),
       pre("output_desc_layout == OVRA_LAYOUT_ARRAY")},
      {"INT32 output", nullptr, output(I32, {2, 4, 64}),
       "ovraBertPre: the data type of output must be OVRA_DTYPE_HALF or OVRA_DTYPE_FLOAT."},
      {"HALF table1, FLOAT output", nullptr, tableDesc(0, H, {10, 64}), pre("table1_desc_dtype == output_desc_dtype")},
  });
}

TEST_F(BertPreChecks, Index1) {
  // The default index1 descriptor is {2, 4}: {3, 4} breaks the batch match and {2, 5} the length
  // match. Dropping only the descriptor while data remains is reported as "index1 == NULL". The
  // last row reads table1 by position with 3 rows, fewer than seq_len 4.
  runRows({
      {"null index1", nullptr, [](PreArgs& a, bert_test::DescPool&) { a.index_ptr[0] = nullptr; },
       pre("index1 != NULL")},
      {"rank-3 index1", nullptr, indexDesc(0, I32, {2, 4, 1}), pre("index1_desc_dim == 2")},
      {"index1 of another batch", nullptr, indexDesc(0, I32, {3, 4}),
       pre("index1_desc_dims[0] == output_desc_dims[0]")},
      {"index1 of another length", nullptr, indexDesc(0, I32, {2, 5}),
       pre("index1_desc_dims[1] == output_desc_dims[1]")},
      {"index1 not an array", nullptr, indexDesc(0, I32, {2, 4}, OVRA_LAYOUT_NC),
       pre("index1_desc_layout == OVRA_LAYOUT_ARRAY")},
      {"INT16 index1", nullptr, indexDesc(0, OVRA_DTYPE_INT16, {2, 4}), pre("index1_desc_dtype == OVRA_DTYPE_INT32")},
      {"index1 data without descriptor", nullptr, [](PreArgs& a, bert_test::DescPool&) { a.index_desc[0] = nullptr; },
       pre("index1 == NULL")},
      {"table1 shorter than the sequence", [](PreCall& c) { c.by_index[0] = false, c.rows[0] = 3; }, nullptr,
       pre("table1_size >= seq_len")},
  });
}

TEST_F(BertPreChecks, LayerNormVectors) {
  const auto scale = [](ovraDataType_t d, std::vector<int> dims, ovraTensorLayout_t layout = OVRA_LAYOUT_ARRAY) {
    return [=](PreArgs& a, bert_test::DescPool& p) { a.scale_desc = p.make(d, dims, layout); };
  };
  const auto bias = [](ovraDataType_t d, std::vector<int> dims, ovraTensorLayout_t layout = OVRA_LAYOUT_ARRAY) {
    return [=](PreArgs& a, bert_test::DescPool& p) { a.bias_desc = p.make(d, dims, layout); };
  };
  // With no layer norm no scale or bias is built. The next two rows point scale or bias at the
  // output buffer, giving data without a descriptor.
  const auto no_norm = [](PreCall& c) { c.layernorm = false; };
  // The default scale and bias are FLOAT {64}. A {128} scale differs from the bias, so the
  // agreement check fires before the width check.
  runRows({
      {"scale data without descriptors", no_norm, [](PreArgs& a, bert_test::DescPool&) { a.scale_ptr = a.output_ptr; },
       pre("layernorm_scale == NULL")},
      {"bias data without descriptors", no_norm, [](PreArgs& a, bert_test::DescPool&) { a.bias_ptr = a.output_ptr; },
       pre("layernorm_bias == NULL")},
      {"only the scale descriptor", nullptr, [](PreArgs& a, bert_test::DescPool&) { a.bias_desc = nullptr; },
       "ovraBertPre: layernorm scale and bias must be all NULL or not."},
      {"only the bias descriptor", nullptr, [](PreArgs& a, bert_test::DescPool&) { a.scale_desc = nullptr; },
       "ovraBertPre: layernorm scale and bias must be all NULL or not."},
      {"null scale", nullptr, [](PreArgs& a, bert_test::DescPool&) { a.scale_ptr = nullptr; },
       pre("layernorm_scale != NULL")},
      {"null bias", nullptr, [](PreArgs& a, bert_test::DescPool&) { a.bias_ptr = nullptr; },
       pre("layernorm_bias != NULL")},
      {"rank-2 scale", nullptr, scale(F, {1, 64}), pre("layernorm_scale_desc_dim == 1")},
      {"rank-2 bias", nullptr, bias(F, {1, 64}), pre("layernorm_bias_desc_dim == 1")},
      {"scale and bias differ", nullptr, scale(F, {128}),
       pre("layernorm_scale_desc_dims[0] == layernorm_bias_desc_dims[0]")},
      {"both of another width", nullptr,
       [](PreArgs& a, bert_test::DescPool& p) {
         // Both are changed to 128, so they agree with each other and the failure moves on to the
         // comparison with hidden_size.
         a.scale_desc = p.make(F, {128});
         a.bias_desc = p.make(F, {128});
       },
       pre("layernorm_scale_desc_dims[0] == hidden_size")},
      {"scale not an array", nullptr, scale(F, {64}, OVRA_LAYOUT_NC),
       pre("layernorm_scale_desc_layout == OVRA_LAYOUT_ARRAY")},
      {"bias not an array", nullptr, bias(F, {64}, OVRA_LAYOUT_NC),
       pre("layernorm_bias_desc_layout == OVRA_LAYOUT_ARRAY")},
      {"HALF scale", nullptr, scale(H, {64}), pre("layernorm_scale_desc_dtype == table1_desc_dtype")},
      {"HALF bias", nullptr, bias(H, {64}), pre("layernorm_bias_desc_dtype == table1_desc_dtype")},
  });
}

// Tables 2 and 3 and their indices: the same checks under their own names
// (table3's data-type line lacks the "of").
TEST_F(BertPreChecks, Tables2And3) {
  // Reading by position with 3 rows is one short of seq_len 4.
  const auto index_by_position = [](int k) { return [k](PreCall& c) { c.by_index[k] = false, c.rows[k] = 3; }; };
  // By default table2 is read by position and so has no index tensor. The index2 rows therefore
  // set by_index[1] first, so there is a descriptor to replace. Rows with c.tables = 1 or 2 leave
  // later tables unbuilt and then hand in only a data pointer. Clearing table2 while table3 or
  // index3 remains is refused with a single line, whatever else is still set.
  runRows({
      {"table2 data without descriptor", [](PreCall& c) { c.tables = 1; },
       [](PreArgs& a, bert_test::DescPool&) { a.table_ptr[1] = a.output_ptr; }, pre("table2 == NULL")},
      // The kernel would sum only the first table: a later one is refused, not dropped.
      {"table3 and index3 without table2", nullptr,
       [](PreArgs& a, bert_test::DescPool&) { a.table_desc[1] = nullptr, a.table_ptr[1] = nullptr; },
       "ovraBertPre: table3 and index3 must be NULL when table2 is NULL."},
      {"table3 alone without table2", nullptr,
       [](PreArgs& a, bert_test::DescPool&) {
         a.table_desc[1] = a.index_desc[1] = a.index_desc[2] = nullptr;
         a.table_ptr[1] = a.index_ptr[1] = a.index_ptr[2] = nullptr;
       },
       "ovraBertPre: table3 and index3 must be NULL when table2 is NULL."},
      {"index3 data alone without table2", [](PreCall& c) { c.tables = 1; },
       [](PreArgs& a, bert_test::DescPool&) { a.index_ptr[2] = a.output_ptr; },
       "ovraBertPre: table3 and index3 must be NULL when table2 is NULL."},
      {"null table2", nullptr, [](PreArgs& a, bert_test::DescPool&) { a.table_ptr[1] = nullptr; },
       pre("table2 != NULL")},
      {"table2 without rows", nullptr, tableDesc(1, F, {0, 64}), pre("table2_size > 0")},
      {"table2 of another width", nullptr, tableDesc(1, F, {6, 128}), pre("table2_desc_dims[1] == hidden_size")},
      {"table2 not an array", nullptr, tableDesc(1, F, {6, 64}, OVRA_LAYOUT_NC),
       pre("table2_desc_layout == OVRA_LAYOUT_ARRAY")},
      {"INT8 table2", nullptr, tableDesc(1, OVRA_DTYPE_INT8, {6, 64}),
       "ovraBertPre: the data type of table2 must be OVRA_DTYPE_HALF and OVRA_DTYPE_FLOAT."},
      {"HALF table2", nullptr, tableDesc(1, H, {6, 64}), pre("table2_desc_dtype == table1_desc_dtype")},
      {"index2 data without descriptor", nullptr,
       [](PreArgs& a, bert_test::DescPool&) { a.index_ptr[1] = a.output_ptr; }, pre("index2 == NULL")},
      {"table2 shorter than the sequence", index_by_position(1), nullptr, pre("table2_size >= seq_len")},
      {"null index2", [](PreCall& c) { c.by_index[1] = true; },
       [](PreArgs& a, bert_test::DescPool&) { a.index_ptr[1] = nullptr; }, pre("index2 != NULL")},
      {"rank-1 index2", [](PreCall& c) { c.by_index[1] = true; }, indexDesc(1, I32, {8}), pre("index2_desc_dim == 2")},
      {"index2 of another batch", [](PreCall& c) { c.by_index[1] = true; }, indexDesc(1, I32, {1, 4}),
       pre("index2_desc_dims[0] == output_desc_dims[0]")},
      {"index2 of another length", [](PreCall& c) { c.by_index[1] = true; }, indexDesc(1, I32, {2, 8}),
       pre("index2_desc_dims[1] == output_desc_dims[1]")},
      {"index2 not an array", [](PreCall& c) { c.by_index[1] = true; }, indexDesc(1, I32, {2, 4}, OVRA_LAYOUT_NC),
       pre("index2_desc_layout == OVRA_LAYOUT_ARRAY")},
      {"FLOAT index2", [](PreCall& c) { c.by_index[1] = true; }, indexDesc(1, F, {2, 4}),
       pre("index2_desc_dtype == OVRA_DTYPE_INT32")},
      {"table3 data without descriptor", [](PreCall& c) { c.tables = 2; },
       [](PreArgs& a, bert_test::DescPool&) { a.table_ptr[2] = a.output_ptr; }, pre("table3 == NULL")},
      {"null table3", nullptr, [](PreArgs& a, bert_test::DescPool&) { a.table_ptr[2] = nullptr; },
       pre("table3 != NULL")},
      {"table3 without rows", nullptr, tableDesc(2, F, {0, 64}), pre("table3_size > 0")},
      {"table3 of another width", nullptr, tableDesc(2, F, {5, 32}), pre("table3_desc_dims[1] == hidden_size")},
      {"table3 not an array", nullptr, tableDesc(2, F, {5, 64}, OVRA_LAYOUT_TNC),
       pre("table3_desc_layout == OVRA_LAYOUT_ARRAY")},
      {"INT16 table3", nullptr, tableDesc(2, OVRA_DTYPE_INT16, {5, 64}),
       "ovraBertPre: the data type table3 must be OVRA_DTYPE_HALF and OVRA_DTYPE_FLOAT."},
      {"HALF table3", nullptr, tableDesc(2, H, {5, 64}), pre("table3_desc_dtype == table1_desc_dtype")},
      {"null index3", nullptr, [](PreArgs& a, bert_test::DescPool&) { a.index_ptr[2] = nullptr; },
       pre("index3 != NULL")},
      {"rank-3 index3", nullptr, indexDesc(2, I32, {2, 4, 1}), pre("index3_desc_dim == 2")},
      {"index3 of another batch", nullptr, indexDesc(2, I32, {4, 4}),
       pre("index3_desc_dims[0] == output_desc_dims[0]")},
      {"index3 of another length", nullptr, indexDesc(2, I32, {2, 2}),
       pre("index3_desc_dims[1] == output_desc_dims[1]")},
      {"index3 not an array", nullptr, indexDesc(2, I32, {2, 4}, OVRA_LAYOUT_NCHW),
       pre("index3_desc_layout == OVRA_LAYOUT_ARRAY")},
      {"UINT8 index3", nullptr, indexDesc(2, OVRA_DTYPE_UINT8, {2, 4}), pre("index3_desc_dtype == OVRA_DTYPE_INT32")},
      {"index3 data without descriptor", nullptr, [](PreArgs& a, bert_test::DescPool&) { a.index_desc[2] = nullptr; },
       pre("index3 == NULL")},
      {"table3 shorter than the sequence", index_by_position(2), nullptr, pre("table3_size >= seq_len")},
  });
}

// Sizes the kernel's int arithmetic cannot hold are refused after the other
// checks (descriptors only: nothing of that size is allocated).
TEST_F(BertPreChecks, ElementCountsBeyondInt) {
  // 1 << 25 rows times 64 is 2^31, one past INT32_MAX. Only the descriptor is made, so nothing of
  // that size is allocated.
  const auto big = [](int k) {
    return [k](PreArgs& a, bert_test::DescPool& p) { a.table_desc[k] = p.make(F, {1 << 25, 64}); };
  };
  runRows({
      {"output beyond int", [](PreCall& c) { c.tables = 1; },
       [](PreArgs& a, bert_test::DescPool& p) {
         // 2^15 × 2^11 × 64 = 2^32 elements. With one table, only index1 needs the matching {2^15,
         // 2^11} shape to reach the size check.
         a.output_desc = p.make(F, {1 << 15, 1 << 11, 64});
         a.index_desc[0] = p.make(I32, {1 << 15, 1 << 11});
       },
       pre("batch * seq_len * hidden_size <= INT32_MAX")},
      {"table1 beyond int", nullptr, big(0), pre("table1_size * hidden_size <= INT32_MAX")},
      {"table2 beyond int", nullptr, big(1), pre("table2_size * hidden_size <= INT32_MAX")},
      {"table3 beyond int", nullptr, big(2), pre("table3_size * hidden_size <= INT32_MAX")},
  });
}

// Arch 520 is refused before the descriptor is looked at.
TEST_F(BertPreChecks, Arch520IsAMismatchEvenWithoutDescriptor) {
  // Both rows expect OVRA_STATUS_MISMATCH and the same arch line. Getting that line even with a
  // null descriptor shows the arch gate comes first.
  useModel("7R2100");
  runRows({
      {"arch 520", nullptr, nullptr, "ovraBertPre arch check failed: Unsupport OVRA_7R series", OVRA_STATUS_MISMATCH},
      {"arch 520, null descriptor", nullptr, [](PreArgs& a, bert_test::DescPool&) { a.null_op_desc = true; },
       "ovraBertPre arch check failed: Unsupport OVRA_7R series", OVRA_STATUS_MISMATCH},
  });
}

// Every other generation is accepted.
TEST_F(BertPreChecks, OtherGenerationsLaunch) {
  // Each model is switched in turn on the same fixture. Each default call must succeed with
  // exactly one launch recorded.
  for (const char* model : {"QDX220", "QDX270", "QDX290", "QDX370", "QDX590"}) {
    SCOPED_TRACE(model);
    useModel(model);
    PreCall c;
    PreArgs a(c);
    emu::clearLaunchLog();
    EXPECT_EQ(a.run(handle, c), OVRA_STATUS_SUCCESS);
    EXPECT_EQ(emu::launchCount(), 1u);
  }
}

// An empty table1 ends the call with success before any later check, even
// one that would fail; nothing is launched. An empty output is launched.
TEST_F(BertPreChecks, ZeroElementTable1SkipsEverything) {
  PreCall c;
  PreArgs a(c);
  bert_test::DescPool pool;
  // Zero rows in table1 end the call. Its success with an empty log and no launch, despite the
  // rank-2 output, shows this skip precedes every shape check.
  a.table_desc[0] = pool.make(F, {0, 64});
  a.output_desc = pool.make(F, {2, 4});  // rank 2: would fail "hidden_size > 0"
  emu::clearLaunchLog();
  quill_extra::ScopedLogCapture log;
  EXPECT_EQ(a.run(handle, c), OVRA_STATUS_SUCCESS);
  EXPECT_EQ(log.text(), "");
  EXPECT_EQ(emu::launchCount(), 0u);

  // An output with batch 0 is launched anyway. Both indexed tables (1 and 3) need {0, 4} indices
  // to pass the batch match, and launch argument 14 carries that zero batch.
  PreArgs b(c);
  b.output_desc = pool.make(F, {0, 4, 64});
  b.index_desc[0] = pool.make(I32, {0, 4});
  b.index_desc[2] = pool.make(I32, {0, 4});
  EXPECT_EQ(b.run(handle, c), OVRA_STATUS_SUCCESS);
  ASSERT_EQ(emu::launchCount(), 1u);
  EXPECT_EQ(bert_test::onlyLaunch().args[14].i, 0);  // batch
}

TEST_F(BertPreChecks, HiddenSizeEdges) {
  // 64 and 4096 are the smallest and largest accepted hidden sizes. batch 1 keeps the 4096 case
  // small.
  for (int hidden : {64, 4096}) {
    PreCall c;
    c.hidden = hidden;
    c.batch = 1;
    PreArgs a(c);
    EXPECT_EQ(a.run(handle, c), OVRA_STATUS_SUCCESS) << hidden;
  }
  // With rows equal to seq_len the table-size check passes at its boundary, 4 >= 4.
  PreCall c;
  c.by_index[0] = false;
  c.rows[0] = c.seq_len;  // exactly one row per position
  PreArgs a(c);
  EXPECT_EQ(a.run(handle, c), OVRA_STATUS_SUCCESS);
}

// The policy comes after the record: a refused cluster limit logs its own
// line and the check line, and launches nothing.
TEST_F(BertPreChecks, UnusableClusterLimitIsRefused) {
  // Each limit is set on device 0 before the call. The refusal logs the policy's own line first,
  // then the check line for policyFuncV2, with nothing launched. Limits 4 and 8 are run
  // successfully by the base-cased task-count test.
  for (int limit : {3, 5, 7, 9, 11, 13, 14, 15}) {
    SCOPED_TRACE(limit);
    ASSERT_TRUE(emu::setClusterLimit(0, limit));
    PreCall c;
    PreArgs a(c);
    emu::clearLaunchLog();
    quill_extra::ScopedLogCapture log;
    EXPECT_EQ(a.run(handle, c), OVRA_STATUS_BAD_PARAM);
    EXPECT_EQ(log.text(),
              ovra_test::errorLine("ovraBertPre: failed to choose kernel to launch.") +
                  ovra_test::errorLine(pre("OVRA_STATUS_SUCCESS == policyFuncV2(handle, &k_dim, &k_type)")));
    EXPECT_EQ(emu::launchCount(), 0u);
  }
}

// A device without cores gets the policy's refusal, not a launch the runtime
// would reject.
TEST_F(BertPreChecks, DeviceWithoutCoresIsRefusedByThePolicy) {
  // The device attribute change must lead to the same two lines and status as an unusable cluster
  // limit, with no launch.
  ASSERT_TRUE(emu::setDeviceAttribute(0, 518, 0));
  PreCall c;
  PreArgs a(c);
  emu::clearLaunchLog();
  quill_extra::ScopedLogCapture log;
  EXPECT_EQ(a.run(handle, c), OVRA_STATUS_BAD_PARAM);
  EXPECT_EQ(log.text(), ovra_test::errorLine("ovraBertPre: failed to choose kernel to launch.") +
                            ovra_test::errorLine(pre("OVRA_STATUS_SUCCESS == policyFuncV2(handle, &k_dim, &k_type)")));
  EXPECT_EQ(emu::launchCount(), 0u);
}

TEST_F(BertPreChecks, DescriptorFunctions) {
  // All three functions refuse null with OVRA_STATUS_BAD_PARAM. Create reports in the check
  // format, while Set and Destroy use the "passing NULL ptr" line; the capture must hold the three
  // lines in call order.
  quill_extra::ScopedLogCapture log;
  EXPECT_EQ(ovraCreateBertPreDescriptor(nullptr), kBad);
  EXPECT_EQ(ovraSetBertPreDescriptor(nullptr, F, F, 1e-5f), kBad);
  EXPECT_EQ(ovraDestroyBertPreDescriptor(nullptr), kBad);
  EXPECT_EQ(log.text(), ovra_test::errorLine("ovraCreateBertPreDescriptor check failed: desc != NULL. ") +
                            ovra_test::errorLine("ovraSetBertPreDescriptor: passing NULL ptr to this API.") +
                            ovra_test::errorLine("ovraDestroyBertPreDescriptor: passing NULL ptr to this API."));
}

}  // namespace
