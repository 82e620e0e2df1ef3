// ovraFlashAttentionForward's checks in their order, each with its exact line
// and status and no launch; the arch gate, the element-count gate of arch
// 372, the zero-element skip, the launch policy's refusals, and the two
// forward queries.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kernels/flash_attention_forward/flash_test_util.h"

namespace {

using flash_test::ForwardCall;
using flash_test::Problem;

// Builds the exact text a failed forward check logs: the prefix, the checked expression, then ".
// ". For example, chk("handle != nullptr") gives "[ovraFlashAttentionForward] check failed: handle
// != nullptr. ".
std::string chk(const std::string& expr) { return "[ovraFlashAttentionForward] check failed: " + expr + ". "; }

// Each Row, as the tables below fill it, holds a name, a change to the Problem, a change to the
// ForwardCall, the expected log text and the expected status. An empty {} change leaves the
// default valid call as it is.
class FlashForwardChecks : public flash_test::ChecksTest {
 protected:
  using Row = flash_test::CheckRow<ForwardCall>;
};

// Each row spoils one input of an otherwise valid default call, so the expected line names the
// first check that fires. A few rows spoil two things at once to show which of two failing checks
// comes first, so moving a check inside the operator breaks this table.
TEST_F(FlashForwardChecks, EveryCheckInOrder) {
  // Short name for the half dtype the default tensors use, so replacement descriptors below differ
  // from the defaults only where a row means them to.
  const ovraDataType_t H = OVRA_DTYPE_HALF;
  // Wraps a lambda as std::function so every row's Problem change has one type inside the braced
  // table.
  auto problem = [](auto f) { return std::function<void(Problem&)>(f); };
  // The same wrapping for the ForwardCall change. Lambdas capturing by reference can call the
  // fixture's desc and strided helpers or set null_handle_.
  auto call = [](auto f) { return std::function<void(ForwardCall&)>(f); };
  const std::vector<Row> rows = {
      {"null handle",
       {},
       call([&](ForwardCall&) { null_handle_ = true; }),
       chk("handle != nullptr"),
       OVRA_STATUS_BAD_PARAM},
      {"null descriptor",
       {},
       call([](ForwardCall& c) { c.a_desc = nullptr; }),
       chk("flash_atten_desc != nullptr"),
       OVRA_STATUS_BAD_PARAM},
      {"null query_desc",
       {},
       call([](ForwardCall& c) { c.query_desc = nullptr; }),
       chk("query_desc != NULL"),
       OVRA_STATUS_BAD_PARAM},
      {"null key_desc",
       {},
       call([](ForwardCall& c) { c.key_desc = nullptr; }),
       chk("key_desc != NULL"),
       OVRA_STATUS_BAD_PARAM},
      {"null value_desc",
       {},
       call([](ForwardCall& c) { c.value_desc = nullptr; }),
       chk("value_desc != NULL"),
       OVRA_STATUS_BAD_PARAM},
      {"null seqlens_q_desc",
       {},
       call([](ForwardCall& c) { c.seqlens_q_desc = nullptr; }),
       chk("seqlens_q_desc != NULL"),
       OVRA_STATUS_BAD_PARAM},
      {"null seqlens_k_desc",
       {},
       call([](ForwardCall& c) { c.seqlens_k_desc = nullptr; }),
       chk("seqlens_k_desc != NULL"),
       OVRA_STATUS_BAD_PARAM},
      {"null output_desc",
       {},
       call([](ForwardCall& c) { c.output_desc = nullptr; }),
       chk("output_desc != NULL"),
       OVRA_STATUS_BAD_PARAM},
      {"descriptor never set",
       {},
       call([](ForwardCall& c) { c.a_desc->compute_dtype = OVRA_DTYPE_INVALID; }),
       chk("compute_dtype == OVRA_DTYPE_FLOAT"),
       OVRA_STATUS_BAD_PARAM},
      {"act_pref",
       {},
       call([](ForwardCall& c) { c.a_desc->act_pref = OVRA_ACTIVATION_FAST; }),
       chk("act_pref == OVRA_ACTIVATION_HIGH_PRECISION"),
       OVRA_STATUS_BAD_PARAM},
      {"mask mode 1",
       {},
       call([](ForwardCall& c) { c.a_desc->mask_mode = OVRA_ATTN_MASK_NT; }),
       chk("mask_mode == OVRA_ATTN_MASK_NONE || mask_mode == OVRA_ATTN_MASK_CAUSAL"),
       OVRA_STATUS_BAD_PARAM},
      {"not packed",
       {},
       call([](ForwardCall& c) { c.a_desc->is_pack_mode = false; }),
       chk("is_pack_mode == true"),
       OVRA_STATUS_BAD_PARAM},
      {"is_out_zero",
       {},
       call([](ForwardCall& c) { c.a_desc->is_out_zero = true; }),
       chk("is_out_zero == false"),
       OVRA_STATUS_BAD_PARAM},
      {"p_dropout 1",
       {},
       call([](ForwardCall& c) { c.a_desc->p_dropout = 1.0f; }),
       chk("p_dropout >= 0 && p_dropout < 1"),
       OVRA_STATUS_BAD_PARAM},
      {"p_dropout NaN",
       {},
       call([](ForwardCall& c) { c.a_desc->p_dropout = NAN; }),
       chk("p_dropout >= 0 && p_dropout < 1"),
       OVRA_STATUS_BAD_PARAM},
      {"return_softmax without dropout",
       {},
       call([](ForwardCall& c) { c.a_desc->return_softmax = true; }),
       chk("return_softmax == false"),
       OVRA_STATUS_BAD_PARAM},
      {"float query",
       {},
       call([&](ForwardCall& c) {
         // Same shape as the default query (8 rows, 2 heads, head size 16), so only the dtype
         // differs and the dtype check is the one that fails.
         c.query_desc = desc(OVRA_DTYPE_FLOAT, {8, 2, 16});
       }),
       chk("query_dtype == OVRA_DTYPE_BFLOAT16 || query_dtype == OVRA_DTYPE_HALF"),
       OVRA_STATUS_BAD_PARAM},
      {"bfloat16 key",
       {},
       call([&](ForwardCall& c) {
         // Query stays half, so the query dtype check passes and the key-to-query dtype comparison
         // is the first to fail.
         c.key_desc = desc(OVRA_DTYPE_BFLOAT16, {8, 1, 16});
       }),
       chk("query_dtype == key_dtype"),
       OVRA_STATUS_BAD_PARAM},
      {"bfloat16 value",
       {},
       call([&](ForwardCall& c) {
         // Key stays half here, so this row gets past the key comparison and fails on value's.
         c.value_desc = desc(OVRA_DTYPE_BFLOAT16, {8, 1, 16});
       }),
       chk("query_dtype == value_dtype"),
       OVRA_STATUS_BAD_PARAM},
      {"float output",
       {},
       call([&](ForwardCall& c) {
         // Output's dtype is compared with query's after key and value, so only this comparison
         // fails.
         c.output_desc = desc(OVRA_DTYPE_FLOAT, {8, 2, 16});
       }),
       chk("query_dtype == output_dtype"),
       OVRA_STATUS_BAD_PARAM},
      {"int64 seqlens_q",
       {},
       call([&](ForwardCall& c) { c.seqlens_q_desc = desc(OVRA_DTYPE_INT64, {3}); }),
       chk("seqlens_q_dtype == OVRA_DTYPE_INT32"),
       OVRA_STATUS_BAD_PARAM},
      {"uint32 seqlens_k",
       {},
       call([&](ForwardCall& c) { c.seqlens_k_desc = desc(OVRA_DTYPE_UINT32, {3}); }),
       chk("seqlens_k_dtype == OVRA_DTYPE_INT32"),
       OVRA_STATUS_BAD_PARAM},
      {"2-D query",
       {},
       call([&](ForwardCall& c) {
         // Holds the same 256 elements as {8, 2, 16} (8 x 32 = 8 x 2 x 16), so the rank check
         // fails before any per-axis size comparison could.
         c.query_desc = desc(H, {8, 32});
       }),
       chk("query_dim == 3 && query_layout == OVRA_LAYOUT_ARRAY"),
       OVRA_STATUS_BAD_PARAM},
      {"query layout NHWC",
       {},
       call([&](ForwardCall& c) {
         // Rank 3 is kept and only the layout changes, showing the combined rank-and-layout check
         // refuses either half alone.
         c.query_desc = desc(H, {8, 2, 16}, OVRA_LAYOUT_NHWC);
       }),
       chk("query_dim == 3 && query_layout == OVRA_LAYOUT_ARRAY"),
       OVRA_STATUS_BAD_PARAM},
      {"4-D key",
       {},
       call([&](ForwardCall& c) {
         // Four axes with the same 128 elements as the default {8, 1, 16}; key's rank must equal
         // query's, not merely hold its elements.
         c.key_desc = desc(H, {8, 1, 1, 16});
       }),
       chk("key_dim == query_dim && key_layout == query_layout"),
       OVRA_STATUS_BAD_PARAM},
      {"value layout NCHW",
       {},
       call([&](ForwardCall& c) {
         // Rank matches; only the layout differs from query's ARRAY layout.
         c.value_desc = desc(H, {8, 1, 16}, OVRA_LAYOUT_NCHW);
       }),
       chk("value_dim == query_dim && value_layout == query_layout"),
       OVRA_STATUS_BAD_PARAM},
      {"2-D output",
       {},
       call([&](ForwardCall& c) {
         // Output rank 2 against query's 3, checked after the key and value ranks pass.
         c.output_desc = desc(H, {8, 32});
       }),
       chk("output_dim == query_dim && output_layout == query_layout"),
       OVRA_STATUS_BAD_PARAM},
      {"2-D seqlens_q",
       {},
       call([&](ForwardCall& c) {
         // Still three entries, like the default seqlens {3}, but on two axes; offset tensors must
         // be rank 1.
         c.seqlens_q_desc = desc(OVRA_DTYPE_INT32, {1, 3});
       }),
       chk("seqlens_q_dim == 1 && seqlens_q_layout == OVRA_LAYOUT_ARRAY"),
       OVRA_STATUS_BAD_PARAM},
      {"seqlens_k layout NHWC",
       {},
       call([&](ForwardCall& c) { c.seqlens_k_desc = desc(OVRA_DTYPE_INT32, {3}, OVRA_LAYOUT_NHWC); }),
       chk("seqlens_k_dim == 1 && seqlens_k_layout == OVRA_LAYOUT_ARRAY"),
       OVRA_STATUS_BAD_PARAM},
      {"key head size 8",
       {},
       call([&](ForwardCall& c) {
         // Key head size 8 against query's 16. One check compares query's last axis with those of
         // key, value and output, so a mismatch in any of the three logs this same line.
         c.key_desc = desc(H, {8, 1, 8});
       }),
       chk("query_dims[query_dim - 1] == key_dims[key_dim - 1] && query_dims[query_dim - 1] == "
           "value_dims[value_dim - 1] && query_dims[query_dim - 1] == output_dims[output_dim - 1]"),
       OVRA_STATUS_BAD_PARAM},
      {"output with 1 head",
       {},
       call([&](ForwardCall& c) {
         // Axis query_dim - 2 is the head axis: output has 1 head while query has 2.
         c.output_desc = desc(H, {8, 1, 16});
       }),
       chk("query_dims[query_dim - 2] == output_dims[output_dim - 2]"),
       OVRA_STATUS_BAD_PARAM},
      {"value with 2 heads",
       {},
       call([&](ForwardCall& c) {
         // Value's 2 heads against key's 1. Key and value must share a head count, while query
         // only needs a multiple of it.
         c.value_desc = desc(H, {8, 2, 16});
       }),
       chk("key_dims[query_dim - 2] == value_dims[value_dim - 2]"),
       OVRA_STATUS_BAD_PARAM},
      {"8 query heads over 3",
       problem([](Problem& p) { p.heads_q = 8, p.heads_kv = 3; }),
       {},
       chk("head_num_q % head_num_k == 0"),
       OVRA_STATUS_BAD_PARAM},
      {"key and value without heads",
       {},
       call([&](ForwardCall& c) {
         // Zero heads on both key and value, so the key-to-value head comparison passes. A zero
         // key head count is then refused under the same divisibility line as 8 heads over 3 (8 %
         // 3 = 2).
         c.key_desc = desc(H, {8, 0, 16});
         c.value_desc = desc(H, {8, 0, 16});
       }),
       chk("head_num_q % head_num_k == 0"),
       OVRA_STATUS_BAD_PARAM},
      {"seqlens of other lengths",
       {},
       call([&](ForwardCall& c) { c.seqlens_k_desc = desc(OVRA_DTYPE_INT32, {4}); }),
       chk("seqlens_q_dims[0] == seqlens_k_dims[0]"),
       OVRA_STATUS_BAD_PARAM},
      {"key stride 2 inside heads",
       {},
       call([&](ForwardCall& c) {
         // Strides {32, 32, 2} give a row stride of 32 = 1 head x 16 x 2 and an element stride of
         // 2 inside a head. The innermost stride of query, key and value must each be 1.
         c.key_desc = strided(H, {8, 1, 16}, {32, 32, 2});
       }),
       chk("query_stride[2] == 1 && key_stride[2] == 1 && value_stride[2] == 1"),
       OVRA_STATUS_BAD_PARAM},
      {"output of other rows",
       {},
       call([&](ForwardCall& c) {
         // Output has 9 rows against query's 8; total query rows must match output rows.
         c.output_desc = desc(H, {9, 2, 16});
       }),
       chk("query_dims[0] == output_dims[0]"),
       OVRA_STATUS_BAD_PARAM},
      {"value of other rows",
       {},
       call([&](ForwardCall& c) {
         // Value has 7 rows against key's 8; key and value share the total key row count.
         c.value_desc = desc(H, {7, 1, 16});
       }),
       chk("key_dims[0] == value_dims[0]"),
       OVRA_STATUS_BAD_PARAM},
      {"dropout without stream state", problem([](Problem& p) { p.p_dropout = 0.1f; }),
       call([](ForwardCall& c) { c.rng_state = nullptr; }), chk("rng_state != nullptr"), OVRA_STATUS_BAD_PARAM},
      {"offsets without entries, return_softmax", problem([](Problem& p) { p.p_dropout = 0.1f, p.return_softmax = true; }),
       call([&](ForwardCall& c) {
         // Three offsets, the default, give batch 2; zero offsets give batch -1 (offsets minus
         // one, as the random-numbers rows show). With return_softmax on, the mask's first axis of
         // 2 is compared with -1, so the mask-shape check fires before the batch >= 0 check at the
         // table's end.
         c.seqlens_q_desc = desc(OVRA_DTYPE_INT32, {0});
         c.seqlens_k_desc = desc(OVRA_DTYPE_INT32, {0});
       }),
       chk("dropout_mask_dims[0] == batch && dropout_mask_dims[1] == head_num_q && dropout_mask_dims[2] == "
           "max_seq_q && dropout_mask_dims[3] == max_seq_kv"),
       OVRA_STATUS_BAD_PARAM},
      {"return_softmax without a mask", problem([](Problem& p) { p.p_dropout = 0.1f, p.return_softmax = true; }),
       call([](ForwardCall& c) { c.dropout_mask_desc = nullptr; }),
       chk("dropout_mask_dim == 4 && dropout_mask_layout == OVRA_LAYOUT_ARRAY"), OVRA_STATUS_BAD_PARAM},
      {"mask of another max_seq_kv", problem([](Problem& p) { p.p_dropout = 0.1f, p.return_softmax = true; }),
       call([&](ForwardCall& c) {
         // A four-axis uint8 mask whose first three axes pass; per the row name, only its last
         // axis is not max_seq_kv.
         c.dropout_mask_desc = desc(OVRA_DTYPE_UINT8, {2, 2, 5, 6});
       }),
       chk("dropout_mask_dims[0] == batch && dropout_mask_dims[1] == head_num_q && dropout_mask_dims[2] == "
           "max_seq_q && dropout_mask_dims[3] == max_seq_kv"),
       OVRA_STATUS_BAD_PARAM},
      {"half lse",
       {},
       call([&](ForwardCall& c) {
         // lse must be float whatever the query dtype; here it is half with an otherwise right
         // {heads, rows} shape.
         c.softmax_lse_desc = desc(H, {2, 8});
       }),
       chk("softmax_lse_dtype == OVRA_DTYPE_FLOAT"),
       OVRA_STATUS_BAD_PARAM},
      {"3-D lse",
       {},
       call([&](ForwardCall& c) {
         // The same two leading axes plus a trailing 1; lse must be rank 2.
         c.softmax_lse_desc = desc(OVRA_DTYPE_FLOAT, {2, 8, 1});
       }),
       chk("softmax_lse_dim == 2 && softmax_lse_layout == OVRA_LAYOUT_ARRAY"),
       OVRA_STATUS_BAD_PARAM},
      {"lse as [total_q, heads]",
       {},
       call([&](ForwardCall& c) {
         // The default lse is [heads, total_q] = {2, 8}. Transposed, its first axis of 8 is
         // compared with query's 2 heads and fails.
         c.softmax_lse_desc = desc(OVRA_DTYPE_FLOAT, {8, 2});
       }),
       chk("softmax_lse_dims[0] == query_dims[1]"),
       OVRA_STATUS_BAD_PARAM},
      {"lse of other rows",
       {},
       call([&](ForwardCall& c) {
         // Heads match, but 9 rows against query's 8.
         c.softmax_lse_desc = desc(OVRA_DTYPE_FLOAT, {2, 9});
       }),
       chk("softmax_lse_dims[1] == query_dims[0]"),
       OVRA_STATUS_BAD_PARAM},
      {"head size 257",
       problem([](Problem& p) { p.head_size = 257; }),
       {},
       chk("head_size > 0 && head_size <= 256"),
       OVRA_STATUS_BAD_PARAM},
      {"head size 0 before the zero-element skip",
       problem([](Problem& p) { p.head_size = 0; }),
       {},
       chk("head_size > 0 && head_size <= 256"),
       OVRA_STATUS_BAD_PARAM},
      {"workspace without size",
       {},
       call([](ForwardCall& c) { c.workspace = c.output; }),
       chk("(workspace_size == 0 && workspace == nullptr) || (workspace_size != 0 && workspace != nullptr)"),
       OVRA_STATUS_BAD_PARAM},
      {"size without workspace",
       {},
       call([](ForwardCall& c) { c.workspace_size = 64; }),
       chk("(workspace_size == 0 && workspace == nullptr) || (workspace_size != 0 && workspace != nullptr)"),
       OVRA_STATUS_BAD_PARAM},
      {"null query",
       {},
       call([](ForwardCall& c) { c.query = nullptr; }),
       chk("query != nullptr"),
       OVRA_STATUS_BAD_PARAM},
      {"null key", {}, call([](ForwardCall& c) { c.key = nullptr; }), chk("key != nullptr"), OVRA_STATUS_BAD_PARAM},
      {"null value",
       {},
       call([](ForwardCall& c) { c.value = nullptr; }),
       chk("value != nullptr"),
       OVRA_STATUS_BAD_PARAM},
      {"null seqlens_q",
       {},
       call([](ForwardCall& c) { c.seqlens_q = nullptr; }),
       chk("seqlens_q != nullptr"),
       OVRA_STATUS_BAD_PARAM},
      {"null seqlens_k",
       {},
       call([](ForwardCall& c) { c.seqlens_k = nullptr; }),
       chk("seqlens_k != nullptr"),
       OVRA_STATUS_BAD_PARAM},
      {"null output",
       {},
       call([](ForwardCall& c) { c.output = nullptr; }),
       chk("output != nullptr"),
       OVRA_STATUS_BAD_PARAM},
      {"mask descriptor without data (return_softmax off)",
       {},
       call([&](ForwardCall& c) { c.dropout_mask_desc = desc(OVRA_DTYPE_UINT8, {7}); }),
       chk("dropout_mask != nullptr"),
       OVRA_STATUS_BAD_PARAM},
      {"null lse",
       {},
       call([](ForwardCall& c) { c.softmax_lse = nullptr; }),
       chk("softmax_lse != nullptr"),
       OVRA_STATUS_BAD_PARAM},
      {"offsets without entries, after every other check",
       {},
       call([&](ForwardCall& c) {
         // Batch -1 together with a null lse pointer: the pointer line wins, so the batch check
         // runs after every pointer check.
         c.seqlens_q_desc = desc(OVRA_DTYPE_INT32, {0});
         c.seqlens_k_desc = desc(OVRA_DTYPE_INT32, {0});
         c.softmax_lse = nullptr;
       }),
       chk("softmax_lse != nullptr"),
       OVRA_STATUS_BAD_PARAM},
      {"offsets without entries",
       {},
       call([&](ForwardCall& c) {
         // Batch -1 alone reaches the last check in the order, batch >= 0.
         c.seqlens_q_desc = desc(OVRA_DTYPE_INT32, {0});
         c.seqlens_k_desc = desc(OVRA_DTYPE_INT32, {0});
       }),
       chk("batch >= 0"),
       OVRA_STATUS_BAD_PARAM},
  };
  runRows(rows);
}

// Only QDX370 and the 500 series; an unknown board name logs the device
// table's line before the gate's.
TEST_F(FlashForwardChecks, ArchGate) {
  // Boards outside QDX370 and the 500 series; each must be refused with MISMATCH, not BAD_PARAM.
  for (const char* model : {"QDX220", "QDX270", "QDX290"}) {
    SCOPED_TRACE(model);
    useModel(model);
    ForwardCall c{Problem{}};
    c.a_desc = nullptr;  // the gate comes first
    // Cleared after useModel so the comparison below sees only what run logs.
    restartLog();
    emu::clearLaunchLog();
    EXPECT_EQ(c.run(handle), OVRA_STATUS_MISMATCH);
    EXPECT_EQ(logText(), ovra_test::errorLine("[ovraFlashAttentionForward] arch check failed: Only support "
                                              "OVRA_QDX370, OVRA_QDX500 series"));
    // The gate stops the call before any kernel is launched.
    EXPECT_EQ(emu::launchCount(), 0u);
  }
  // Supported boards, including a suffixed 370 variant; the default problem must succeed with
  // exactly one launch on each.
  for (const char* model : {"QDX370", "QDX370-X4", "QDX570", "QDX590"}) {
    SCOPED_TRACE(model);
    useModel(model);
    ForwardCall c{Problem{}};
    emu::clearLaunchLog();
    EXPECT_EQ(c.run(handle), OVRA_STATUS_SUCCESS);
    EXPECT_EQ(emu::launchCount(), 1u);
  }
}

// On arch 372 each of query, key, value and output holds at most INT32_MAX
// elements; the 500 series takes more.
TEST_F(FlashForwardChecks, ElementCountGateOfArch372) {
  // The same oversized tensors on one arch-372 board and one 500-series board.
  for (const char* model : {"QDX370", "QDX590"}) {
    SCOPED_TRACE(model);
    useModel(model);
    ForwardCall c{Problem{}};
    // One more element than INT32_MAX holds.
    c.query_desc = desc(OVRA_DTYPE_HALF, {int64_t{1} << 26, 2, 16});  // 2^31 elements
    // Output grows with query, so the output-to-query row comparison still passes.
    c.output_desc = desc(OVRA_DTYPE_HALF, {int64_t{1} << 26, 2, 16});
    // The default lse shape is sized for 8 query rows, so dropping its descriptor keeps the lse
    // row check from failing instead.
    c.softmax_lse_desc = nullptr;
    restartLog();
    emu::clearLaunchLog();
    if (std::string(model) == "QDX370") {
      EXPECT_EQ(c.run(handle), OVRA_STATUS_BAD_PARAM);
      // Query's count is the one reported, so query is the first of the four tensors checked.
      EXPECT_EQ(logText(), ovra_test::errorLine(chk("ovraGetTensorElementNum(query_desc) <= INT32_MAX")));
    } else {
      // The 500 series accepts the same call without logging anything.
      EXPECT_EQ(c.run(handle), OVRA_STATUS_SUCCESS);
      EXPECT_EQ(logText(), "");
    }
  }
}

// No element in query or key: success before the data pointers are looked at,
// nothing recorded or launched.
TEST_F(FlashForwardChecks, ZeroElementSkip) {
  // which 0 empties the queries, which 1 the keys.
  for (int which = 0; which < 2; ++which) {
    Problem p;
    // Two batches, each of length 0, so query has no elements.
    if (which == 0) p.lens_q = {0, 0};
    if (which == 1) p.lens_k = {0, 0};
    ForwardCall c(p);
    // Every data pointer is null, so a success shows the skip runs before the pointer checks.
    c.query = c.key = c.value = c.seqlens_q = c.seqlens_k = nullptr;
    c.output = c.softmax_lse = nullptr;
    c.softmax_lse_desc = nullptr;
    emu::clearLaunchLog();
    EXPECT_EQ(c.run(handle), OVRA_STATUS_SUCCESS);
    // The skipped call launches nothing and logs no line.
    EXPECT_EQ(emu::launchCount(), 0u);
    EXPECT_EQ(logText(), "");
  }
}

// The policy wants 4 cores per cluster and a cluster limit above 0.
TEST_F(FlashForwardChecks, PolicyRefusals) {
  // This line has its colon after the bracket and no "check failed" part, unlike the check lines.
  const std::string line = "[ovraFlashAttentionForward]: failed to choose kernel to launch.";
  for (int row = 0; row < 2; ++row) {
    // Resets the emulator each row so the first row's cluster limit does not carry into the
    // second.
    emu::reset();
    emu::setDryMode(true);
    if (row == 0) {
      // Device 0 gets a cluster limit of 0.
      ASSERT_TRUE(emu::setClusterLimit(0, 0));
    } else {
      // Sets device 0's attribute 518 to 2; the launch policy refuses this the same way.
      ASSERT_TRUE(emu::setDeviceAttribute(0, 518, 2));
    }
    ForwardCall c{Problem{}};
    restartLog();
    emu::clearLaunchLog();
    // A refusal gives MISMATCH; streaming row shows which row failed.
    EXPECT_EQ(c.run(handle), OVRA_STATUS_MISMATCH) << row;
    EXPECT_EQ(logText(), ovra_test::errorLine(line)) << row;
    EXPECT_EQ(emu::launchCount(), 0u);
  }
}

// ---- queries -----------------------------------------------------------------------

TEST_F(FlashForwardChecks, WorkspaceQuery) {
  ForwardCall c{Problem{}};
  const std::string op = "[ovraGetFlashAttentionForwardWorkspaceSize] check failed: ";
  // 77 is a marker: a failed query must leave size untouched.
  size_t size = 77;
  struct NullRow {
    int which;
    const char* line;
  };
  // Row which nulls argument which and every argument after it, and the line names argument which,
  // so each row proves the earlier arguments are checked first. For which 3, handle, desc and
  // query_desc are valid while key, value and size are null, and key_desc is reported.
  for (const NullRow& r :
       {NullRow{0, "handle != NULL"}, NullRow{1, "desc != NULL"}, NullRow{2, "query_desc != NULL"},
        NullRow{3, "key_desc != NULL"}, NullRow{4, "value_desc != NULL"}, NullRow{5, "size != NULL"}}) {
    restartLog();
    EXPECT_EQ(
        ovraGetFlashAttentionForwardWorkspaceSize(
            r.which == 0 ? nullptr : handle, r.which <= 1 ? nullptr : c.a_desc, r.which <= 2 ? nullptr : c.query_desc,
            r.which <= 3 ? nullptr : c.key_desc, r.which <= 4 ? nullptr : c.value_desc, r.which <= 5 ? nullptr : &size),
        OVRA_STATUS_BAD_PARAM);
    EXPECT_EQ(logText(), ovra_test::errorLine(op + r.line + ". "));
    // A failed query writes nothing to size.
    EXPECT_EQ(size, 77u);
  }
  // A one-element float query descriptor, which the forward call would refuse, is accepted here,
  // and 0 bytes are reported.
  EXPECT_EQ(ovraGetFlashAttentionForwardWorkspaceSize(handle, c.a_desc, desc(OVRA_DTYPE_FLOAT, {1}), c.key_desc,
                                                      c.value_desc, &size),
            OVRA_STATUS_SUCCESS);
  EXPECT_EQ(size, 0u);
}

// With dropout the kernels index the random stream by its 64-bit position:
// maximum lengths whose grid of positions (heads x batch x rq x rk) passes
// 64 bits are refused as the random-numbers query refuses them, nothing
// launched. Wrapped, the call launched and the kernel's positions overflowed.
TEST_F(FlashForwardChecks, DropoutGridPast64BitsIsRefused) {
  // The message lists heads x batch x rounded query length x rounded key length.
  const std::string line = "[ovraFlashAttentionForward] fail. The number of generated random data overflows 64 bits: ";
  // Dropout 0.25 makes the random stream needed; the two maximum lengths vary by row.
  auto lengths = [](int q, int k) {
    return std::function<void(Problem&)>([q, k](Problem& p) {
      p.p_dropout = 0.25f;
      p.max_seq_q = q, p.max_seq_kv = k;
    });
  };
  // Query lengths round up to a multiple of 128: INT32_MAX becomes 2^31, and 2^30 + 1 becomes 2^30
  // + 128 = 1073741952. The products are 4 x 2^31 x 2^31 = 2^64, 4 x 2^31 x 2^30 = 2^63 and 4 x
  // (2^30 + 128) x 2^31 = 2^63 + 2^40; all are refused, so even exactly 2^63 is.
  const std::vector<Row> rows = {
      {"INT32_MAX both", lengths(INT32_MAX, INT32_MAX), {}, line + "2 x 2 x 2147483648 x 2147483648.",
       OVRA_STATUS_BAD_PARAM},
      {"INT32_MAX queries, 2^30 keys", lengths(INT32_MAX, 1 << 30), {}, line + "2 x 2 x 2147483648 x 1073741824.",
       OVRA_STATUS_BAD_PARAM},
      {"2^30 + 1 queries, INT32_MAX keys", lengths((1 << 30) + 1, INT32_MAX), {},
       line + "2 x 2 x 1073741952 x 2147483648.", OVRA_STATUS_BAD_PARAM},
  };
  runRows(rows);
}

TEST_F(FlashForwardChecks, GeneratedRandomNumbers) {
  const std::string op = "[ovraGetFlashAttentionGeneratedRandomNumbers]";
  // The lambda writes max_seq_q and max_seq_kv into this descriptor directly, without a setter.
  flash_test::FlashDesc d;
  // Marker left in count when a query fails.
  size_t count = 77;
  // Query has heads heads of head_size, the second tensor has one head, and offsets entries give
  // batch offsets - 1. count is heads x batch x rounded query length x rounded key length.
  auto query = [&](int heads, int head_size, int offsets, int max_q, int max_k) -> ovraStatus_t {
    d.d->max_seq_q = max_q;
    d.d->max_seq_kv = max_k;
    return ovraGetFlashAttentionGeneratedRandomNumbers(handle, d.d, desc(OVRA_DTYPE_HALF, {4, heads, head_size}),
                                                       desc(OVRA_DTYPE_HALF, {4, 1, head_size}),
                                                       desc(OVRA_DTYPE_INT32, {offsets}), &count);
  };
  struct CountRow {
    int heads, head_size, offsets, max_q, max_k;
    uint64_t count;
  };
  // Queries round up to 128; keys round to 256 while head size is at most 128, and to 128 above
  // it. Row one gives 8 x 2 x 256 x 512 = 2097152; the last gives 64 x 64 x 8192 x 8192 = 2^38,
  // past 32 bits.
  const CountRow rows[] = {
      {8, 64, 3, 200, 300, 2097152},                 // rq 256, rk 512
      {8, 192, 3, 200, 300, 1572864},                // key block 128: rk 384
      {1, 128, 2, 128, 300, 128 * 512},              // 128 still takes the 256 block
      {1, 129, 2, 129, 300, 256 * 384},              // 129 the 128 block; 129 rounds to 256
      {1, 64, 2, 1, 256, 128 * 256},                 // 256 stays 256
      {8, 64, 3, 0, 300, 0},                         // max_seq_q 0
      {8, 64, 1, 200, 300, 0},                       // batch 0
      {64, 128, 65, 8192, 8192, uint64_t{1} << 38},  // beyond 32 bits, exact
  };
  for (const CountRow& r : rows) {
    EXPECT_EQ(query(r.heads, r.head_size, r.offsets, r.max_q, r.max_k), OVRA_STATUS_SUCCESS);
    EXPECT_EQ(count, r.count) << r.heads << " " << r.head_size << " " << r.max_q;
  }
  EXPECT_EQ(logText(), "");  // the count line is a VLOG line
  struct BadRow {
    int offsets, max_q, max_k;
    std::string line;
  };
  // Negative maxima on either side share one line; zero offsets give batch -1.
  const BadRow bad[] = {
      {3, -1, 300, op + " check failed: max_seq_q >= 0 && max_seq_kv >= 0. "},
      {3, 10, -5, op + " check failed: max_seq_q >= 0 && max_seq_kv >= 0. "},
      {0, 10, 10, op + " check failed: batch >= 0. "},
  };
  for (const BadRow& r : bad) {
    // Reset for each row to show that a failure writes nothing.
    count = 77;
    restartLog();
    EXPECT_EQ(query(8, 64, r.offsets, r.max_q, r.max_k), OVRA_STATUS_BAD_PARAM);
    EXPECT_EQ(logText(), ovra_test::errorLine(r.line));
    EXPECT_EQ(count, 77u);
  }
  // Unlike the workspace query, each row here nulls exactly one argument, and the line names it.
  const char* nulls[] = {"handle", "desc", "query_desc", "value_desc", "seqlens_q_desc", "random_numbers"};
  for (int which = 0; which < 6; ++which) {
    restartLog();
    EXPECT_EQ(ovraGetFlashAttentionGeneratedRandomNumbers(which == 0 ? nullptr : handle, which == 1 ? nullptr : d.d,
                                                          which == 2 ? nullptr : desc(OVRA_DTYPE_HALF, {4, 1, 8}),
                                                          which == 3 ? nullptr : desc(OVRA_DTYPE_HALF, {4, 1, 8}),
                                                          which == 4 ? nullptr : desc(OVRA_DTYPE_INT32, {3}),
                                                          which == 5 ? nullptr : &count),
              OVRA_STATUS_BAD_PARAM);
    EXPECT_EQ(logText(), ovra_test::errorLine(op + " check failed: " + nulls[which] + " != NULL. "));
  }
}

}  // namespace
