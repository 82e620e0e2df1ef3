// ovraFlashAttentionBackward's checks in their order (plain, bracketed and
// value-reporting lines, checkTensorShape's lines), the arch and bfloat16
// gates, the empty-problem rule, the caller's workspace against the query,
// the workspace query itself, and the launch policy function.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kernels/flash_attention_backward/flash_attention_backward_kernel.h"
#include "kernels/flash_attention_forward/flash_test_util.h"

namespace {

using flash_test::BackwardCall;
using flash_test::ForwardCall;
using flash_test::Problem;

// Builds the expected text of a plain check failure: the fixed prefix, the checked expression,
// then a period and a trailing space. Expected lines are compared whole, so that trailing space
// must stay.
std::string chk(const std::string& expr) { return "ovraFlashAttentionBackward check failed: " + expr + ". "; }
// Builds the bracketed form that the value-reporting checks use. The caller's text carries the
// values and the closing period.
std::string fail(const std::string& text) { return "[ovraFlashAttentionBackward] fail. " + text; }

// Every row is written as name, problem edit, call edit, expected line and status. An empty edit
// keeps the default problem or call.
class FlashBackwardChecks : public flash_test::ChecksTest {
 protected:
  using Row = flash_test::CheckRow<BackwardCall>;
};

// Each row moves the default problem or call away from a passing state in one respect. Rows are
// appended in the order the checks are expected to fire, so a row placed out of order names a line
// the library does not reach first.
TEST_F(FlashBackwardChecks, EveryCheckInOrder) {
  // Shorthands for the two 16-bit types used by the descriptor edits below.
  const ovraDataType_t H = OVRA_DTYPE_HALF, B = OVRA_DTYPE_BFLOAT16;
  using Call = std::function<void(BackwardCall&)>;
  using Prob = std::function<void(Problem&)>;
  // The handle and descriptor rows come first. The null handle row sets the fixture's null_handle_
  // through the reference capture, and the others edit one field of the attention descriptor.
  std::vector<Row> rows = {
      {"null handle",
       {},
       Call([&](BackwardCall&) { null_handle_ = true; }),
       chk("handle != NULL"),
       OVRA_STATUS_BAD_PARAM},
      {"null descriptor",
       {},
       Call([](BackwardCall& b) { b.a_desc = nullptr; }),
       chk("flash_attention_backward_desc != NULL"),
       OVRA_STATUS_BAD_PARAM},
      {"descriptor never set",
       {},
       Call([](BackwardCall& b) { b.a_desc->compute_dtype = OVRA_DTYPE_INVALID; }),
       chk("data_type == OVRA_DTYPE_FLOAT"),
       OVRA_STATUS_BAD_PARAM},
      {"act_pref",
       {},
       Call([](BackwardCall& b) { b.a_desc->act_pref = OVRA_ACTIVATION_FAST; }),
       chk("act_pref == OVRA_ACTIVATION_HIGH_PRECISION"),
       OVRA_STATUS_BAD_PARAM},
      {"mask mode 1",
       {},
       Call([](BackwardCall& b) { b.a_desc->mask_mode = OVRA_ATTN_MASK_NT; }),
       fail("mask_mode can only be OVRA_ATTN_MASK_NONE or OVRA_ATTN_MASK_CAUSAL, but got 1."),
       OVRA_STATUS_BAD_PARAM},
      {"not packed",
       {},
       Call([](BackwardCall& b) { b.a_desc->is_pack_mode = false; }),
       chk("is_pack_mode == true"),
       OVRA_STATUS_BAD_PARAM},
      {"is_out_zero",
       {},
       Call([](BackwardCall& b) { b.a_desc->is_out_zero = true; }),
       chk("is_out_zero == false"),
       OVRA_STATUS_BAD_PARAM},
      {"is_store_softmax_d",
       {},
       Call([](BackwardCall& b) { b.a_desc->is_store_softmax_d = true; }),
       chk("is_store_softmax_d == false"),
       OVRA_STATUS_BAD_PARAM},
      {"p_dropout 1.5",
       {},
       Call([](BackwardCall& b) { b.a_desc->p_dropout = 1.5f; }),
       fail("p_dropout must be within the range [0, 1], but got: 1.5."),
       OVRA_STATUS_BAD_PARAM},
      {"p_dropout NaN",
       {},
       Call([](BackwardCall& b) { b.a_desc->p_dropout = NAN; }),
       fail("p_dropout must be within the range [0, 1], but got: nan."),
       OVRA_STATUS_BAD_PARAM},
      {"qk_scale 0",
       {},
       Call([](BackwardCall& b) { b.a_desc->qk_scale = 0.0f; }),
       fail("qk_scale must be within the range (0, 1], but got: 0."),
       OVRA_STATUS_BAD_PARAM},
      {"qk_scale 2",
       {},
       Call([](BackwardCall& b) { b.a_desc->qk_scale = 2.0f; }),
       fail("qk_scale must be within the range (0, 1], but got: 2."),
       OVRA_STATUS_BAD_PARAM},
      {"negative max_seq_kv",
       {},
       Call([](BackwardCall& b) { b.a_desc->max_seq_kv = -1; }),
       fail("max_seq_q and max_seq_kv can not be negative, but got 5 and -1."),
       OVRA_STATUS_BAD_PARAM},
  };
  // The pointer checks, in order.
  const char* names[] = {
      "diff_out_desc",     "diff_out",     "query_desc",         "query",         "key_desc",         "key",
      "value_desc",        "value",        "fwd_out_desc",       "fwd_out",       "softmax_lse_desc", "softmax_lse",
      "seq_offset_q_desc", "seq_offset_q", "seq_offset_kv_desc", "seq_offset_kv", "diff_q_desc",      "diff_q",
      "diff_k_desc",       "diff_k",       "diff_v_desc",        "diff_v"};
  // Twenty-two pointer rows, two per tensor: the descriptor first, then its data pointer. Each row
  // expects "<name> != NULL".
  for (int i = 0; i < 22; ++i) {
    rows.push_back({names[i],
                    {},
                    Call([i](BackwardCall& b) {
                      // The order of descs matches the even entries of names. consts matches the
                      // odd entries of the first sixteen, and outs the last three odd entries.
                      ovraTensorDescriptor_t* descs[11] = {
                          &b.diff_out_desc, &b.query_desc,       &b.key_desc,          &b.value_desc,
                          &b.fwd_out_desc,  &b.softmax_lse_desc, &b.seq_offset_q_desc, &b.seq_offset_kv_desc,
                          &b.diff_q_desc,   &b.diff_k_desc,      &b.diff_v_desc};
                      const void** consts[8] = {&b.diff_out, &b.query,       &b.key,          &b.value,
                                                &b.fwd_out,  &b.softmax_lse, &b.seq_offset_q, &b.seq_offset_kv};
                      void** outs[3] = {&b.diff_q, &b.diff_k, &b.diff_v};
                      // Even i nulls descriptor i/2. Odd i nulls an input pointer while i/2 < 8,
                      // otherwise an output. For example, i = 17 ("diff_q") gives i/2 = 8, so
                      // outs[0], b.diff_q, is nulled. i = 16 nulls descs[8], b.diff_q_desc.
                      if (i % 2 == 0)
                        *descs[i / 2] = nullptr;
                      else if (i / 2 < 8)
                        *consts[i / 2] = nullptr;
                      else
                        *outs[i / 2 - 8] = nullptr;
                    }),
                    chk(std::string(names[i]) + " != NULL"),
                    OVRA_STATUS_BAD_PARAM});
  }
  // These rows follow the pointer rows. They cover the dropout mask and the rng state, then
  // workspace presence, the query group's rank, dtype and shape, the key group's, head rules,
  // offsets, lse, the int range and the workspace size. The second mask row supplies a descriptor
  // so the following pointer check fires.
  const std::vector<Row> more = {
      {"mask mode 0 without mask descriptor",
       Prob([](Problem& p) { p.dropout_mask_mode = 0; }),
       {},
       chk("dropout_mask_desc != NULL"),
       OVRA_STATUS_BAD_PARAM},
      {"mask mode 0 without mask", Prob([](Problem& p) { p.dropout_mask_mode = 0; }),
       Call([&](BackwardCall& b) { b.dropout_mask_desc = desc(OVRA_DTYPE_UINT8, {4}); }), chk("dropout_mask != NULL"),
       OVRA_STATUS_BAD_PARAM},
      {"no stream state, no dropout",
       {},
       Call([](BackwardCall& b) { b.rng_state = nullptr; }),
       chk("rng_state != NULL"),
       OVRA_STATUS_BAD_PARAM},
      {"size without workspace",
       {},
       Call([](BackwardCall& b) { b.workspace = nullptr; }),
       chk("workspace != NULL"),
       OVRA_STATUS_BAD_PARAM},
      {"2-D diff_out",
       {},
       Call([&](BackwardCall& b) {
         // The rows' shapes show the default problem: 8 rows, 2 query heads, 1 key/value head,
         // head size 16. Here only diff_out's rank is wrong.
         b.diff_out_desc = desc(H, {8, 32});
       }),
       chk("diff_out_.dim == 3"),
       OVRA_STATUS_BAD_PARAM},
      {"float diff_out",
       {},
       Call([&](BackwardCall& b) {
         // diff_out's own dtype is checked first. Then fwd_out, query and diff_q are each compared
         // with it, in that order, in the next three rows.
         b.diff_out_desc = desc(OVRA_DTYPE_FLOAT, {8, 2, 16});
       }),
       chk("diff_out_desc_dtype == OVRA_DTYPE_HALF || diff_out_desc_dtype == OVRA_DTYPE_BFLOAT16"),
       OVRA_STATUS_BAD_PARAM},
      {"bfloat16 fwd_out",
       {},
       Call([&](BackwardCall& b) {
         b.fwd_out_desc = desc(B, {8, 2, 16});
       }),
       chk("diff_out_desc_dtype == fwd_out_desc_dtype"),
       OVRA_STATUS_BAD_PARAM},
      {"bfloat16 query",
       {},
       Call([&](BackwardCall& b) {
         b.query_desc = desc(B, {8, 2, 16});
       }),
       chk("diff_out_desc_dtype == query_desc_dtype"),
       OVRA_STATUS_BAD_PARAM},
      {"bfloat16 diff_q",
       {},
       Call([&](BackwardCall& b) {
         b.diff_q_desc = desc(B, {8, 2, 16});
       }),
       chk("diff_out_desc_dtype == diff_q_desc_dtype"),
       OVRA_STATUS_BAD_PARAM},
      {"fwd_out of head size 64 against 128", Prob([](Problem& p) { p.head_size = 128; }), Call([&](BackwardCall& b) {
         // With head size 128, diff_out's dim[2] is 128. The 64-wide fwd_out is reported with its
         // own value first: "64 and 128".
         b.fwd_out_desc = desc(H, {8, 2, 64});
       }),
       fail("fwd_out's dim[2] must be equal to diff_out's dim[2], but now got: 64 and 128 respectively."),
       OVRA_STATUS_BAD_PARAM},
      {"4-D query",
       {},
       Call([&](BackwardCall& b) {
         // A rank mismatch is reported before any single dimension is compared.
         b.query_desc = desc(H, {8, 2, 16, 1});
       }),
       fail("query's dim number must be equal to diff_out's dim number, but now got: 4 and 3 respectively."),
       OVRA_STATUS_BAD_PARAM},
      {"diff_q of 9 rows",
       {},
       Call([&](BackwardCall& b) {
         // A dimension mismatch names the offending tensor and then diff_out, giving "9 and 8".
         b.diff_q_desc = desc(H, {9, 2, 16});
       }),
       fail("diff_q's dim[0] must be equal to diff_out's dim[0], but now got: 9 and 8 respectively."),
       OVRA_STATUS_BAD_PARAM},
      {"head size 257",
       Prob([](Problem& p) { p.head_size = 257; }),
       {},
       chk("head_size <= 256"),
       OVRA_STATUS_BAD_PARAM},
      {"2-D key",
       {},
       Call([&](BackwardCall& b) {
         // The key group repeats the query group's pattern with key as the reference. Its rank,
         // dtype and agreement checks come after the head size limit row above.
         b.key_desc = desc(H, {8, 16});
       }),
       chk("key_.dim == 3"),
       OVRA_STATUS_BAD_PARAM},
      {"float key",
       {},
       Call([&](BackwardCall& b) {
         b.key_desc = desc(OVRA_DTYPE_FLOAT, {8, 1, 16});
       }),
       chk("key_desc_dtype == OVRA_DTYPE_HALF || key_desc_dtype == OVRA_DTYPE_BFLOAT16"),
       OVRA_STATUS_BAD_PARAM},
      {"bfloat16 value",
       {},
       Call([&](BackwardCall& b) {
         b.value_desc = desc(B, {8, 1, 16});
       }),
       chk("key_desc_dtype == value_desc_dtype"),
       OVRA_STATUS_BAD_PARAM},
      {"bfloat16 diff_k",
       {},
       Call([&](BackwardCall& b) {
         b.diff_k_desc = desc(B, {8, 1, 16});
       }),
       chk("key_desc_dtype == diff_k_desc_dtype"),
       OVRA_STATUS_BAD_PARAM},
      {"bfloat16 diff_v",
       {},
       Call([&](BackwardCall& b) {
         b.diff_v_desc = desc(B, {8, 1, 16});
       }),
       chk("key_desc_dtype == diff_v_desc_dtype"),
       OVRA_STATUS_BAD_PARAM},
      {"bfloat16 key group, half query group",
       {},
       Call([&](BackwardCall& b) {
         // All four key-group tensors agree with each other in bfloat16. Only the cross-group
         // comparison with diff_out's half type is left to fail.
         b.key_desc = b.value_desc = b.diff_k_desc = b.diff_v_desc = desc(B, {8, 1, 16});
       }),
       chk("key_desc_dtype == diff_out_desc_dtype"),
       OVRA_STATUS_BAD_PARAM},
      {"value with 2 heads",
       {},
       Call([&](BackwardCall& b) {
         // value's 2 heads against key's 1.
         b.value_desc = desc(H, {8, 2, 16});
       }),
       fail("value's dim[1] must be equal to key's dim[1], but now got: 2 and 1 respectively."),
       OVRA_STATUS_BAD_PARAM},
      {"diff_k of 4 rows",
       {},
       Call([&](BackwardCall& b) {
         // diff_k's 4 rows against key's 8.
         b.diff_k_desc = desc(H, {4, 1, 16});
       }),
       fail("diff_k's dim[0] must be equal to key's dim[0], but now got: 4 and 8 respectively."),
       OVRA_STATUS_BAD_PARAM},
      {"2-D diff_v",
       {},
       Call([&](BackwardCall& b) {
         // A rank mismatch inside the key group is reported with the value-reporting line, "2 and
         // 3".
         b.diff_v_desc = desc(H, {8, 16});
       }),
       fail("diff_v's dim number must be equal to key's dim number, but now got: 2 and 3 respectively."),
       OVRA_STATUS_BAD_PARAM},
      {"8 query heads over 3",
       Prob([](Problem& p) { p.heads_q = 8, p.heads_kv = 3; }),
       {},
       chk("head_num_q % head_num_k == 0"),
       OVRA_STATUS_BAD_PARAM},
      {"key group without heads",
       {},
       Call([&](BackwardCall& b) {
         // Zero key heads produce the same divisibility line as 8 query heads over 3.
         b.key_desc = b.value_desc = b.diff_k_desc = b.diff_v_desc = desc(H, {8, 0, 16});
       }),
       chk("head_num_q % head_num_k == 0"),
       OVRA_STATUS_BAD_PARAM},
      {"key group of head size 8",
       {},
       Call([&](BackwardCall& b) {
         // The key group agrees with itself at head size 8. Only the comparison with the query's
         // 16 fails.
         b.key_desc = b.value_desc = b.diff_k_desc = b.diff_v_desc = desc(H, {8, 1, 8});
       }),
       chk("head_size_q == head_size_k"),
       OVRA_STATUS_BAD_PARAM},
      {"int64 seq_offset_q",
       {},
       Call([&](BackwardCall& b) { b.seq_offset_q_desc = desc(OVRA_DTYPE_INT64, {3}); }),
       chk("seq_offset_q_desc_dtype == OVRA_DTYPE_INT32"),
       OVRA_STATUS_BAD_PARAM},
      {"float seq_offset_kv",
       {},
       Call([&](BackwardCall& b) { b.seq_offset_kv_desc = desc(OVRA_DTYPE_FLOAT, {3}); }),
       chk("seq_offset_kv_desc_dtype == OVRA_DTYPE_INT32"),
       OVRA_STATUS_BAD_PARAM},
      {"seq_offset_kv of 4",
       {},
       Call([&](BackwardCall& b) { b.seq_offset_kv_desc = desc(OVRA_DTYPE_INT32, {4}); }),
       fail("seq_offset_kv's dim[0] must be equal to seq_offset_q's dim[0], but now got: 4 and 3 respectively."),
       OVRA_STATUS_BAD_PARAM},
      {"half lse",
       {},
       Call([&](BackwardCall& b) {
         // The lse must be FLOAT and laid out as {heads_q, total_q}, which is {2, 8} by default.
         b.softmax_lse_desc = desc(H, {2, 8});
       }),
       chk("softmax_lse_desc_dtype == OVRA_DTYPE_FLOAT"),
       OVRA_STATUS_BAD_PARAM},
      {"1-D lse",
       {},
       Call([&](BackwardCall& b) { b.softmax_lse_desc = desc(OVRA_DTYPE_FLOAT, {16}); }),
       chk("softmax_lse_.dim == 2"),
       OVRA_STATUS_BAD_PARAM},
      {"lse as [total_q, heads]",
       {},
       Call([&](BackwardCall& b) {
         // Swapping the lse to {8, 2} trips the heads check on dims[0] first.
         b.softmax_lse_desc = desc(OVRA_DTYPE_FLOAT, {8, 2});
       }),
       chk("softmax_lse_.dims[0] == head_num_q"),
       OVRA_STATUS_BAD_PARAM},
      {"lse of 9 rows",
       {},
       Call([&](BackwardCall& b) {
         // Nine columns against total_q 8 trips the dims[1] check.
         b.softmax_lse_desc = desc(OVRA_DTYPE_FLOAT, {2, 9});
       }),
       chk("softmax_lse_.dims[1] == total_q"),
       OVRA_STATUS_BAD_PARAM},
      {"offsets without dimensions",
       {},
       Call([&](BackwardCall& b) { b.seq_offset_q_desc = b.seq_offset_kv_desc = desc(OVRA_DTYPE_INT32, {}); }),
       chk("seq_offset_q_.dim >= 1"),
       OVRA_STATUS_BAD_PARAM},
      {"offsets without entries",
       {},
       Call([&](BackwardCall& b) { b.seq_offset_q_desc = b.seq_offset_kv_desc = desc(OVRA_DTYPE_INT32, {0}); }),
       chk("seq_offset_q_.dims[seq_offset_q_.dim - 1] >= 1 && seq_offset_q_.dims[seq_offset_q_.dim - 1] - 1 <= "
           "INT32_MAX"),
       OVRA_STATUS_BAD_PARAM},
      {"more query heads than an int",
       {},
       Call([&](BackwardCall& b) {
         // 2^31 is one more than INT32_MAX. All query-group descriptors change together so their
         // agreement checks pass.
         const int64_t heads = int64_t{1} << 31;
         b.diff_out_desc = b.query_desc = b.fwd_out_desc = b.diff_q_desc = desc(H, {8, heads, 16});
         // The lse follows the head count so its dims[0] check passes too. Only the int range line
         // is left.
         b.softmax_lse_desc = desc(OVRA_DTYPE_FLOAT, {heads, 8});
       }),
       chk("head_num_q <= INT32_MAX"),
       OVRA_STATUS_BAD_PARAM},
      {"workspace one byte short",
       {},
       Call([](BackwardCall& b) { b.workspace_size -= 1; }),
       fail("workspace_size must be at least 25283712 bytes (ovraGetFlashAttentionBackwardWorkspaceSize), but got "
            "25283711."),
       OVRA_STATUS_BAD_PARAM},
      {"no workspace",
       {},
       Call([](BackwardCall& b) { b.workspace = nullptr, b.workspace_size = 0; }),
       fail("workspace_size must be at least 25283712 bytes (ovraGetFlashAttentionBackwardWorkspaceSize), but got 0."),
       OVRA_STATUS_BAD_PARAM},
  };
  // The remaining rows are appended after the pointer rows, so the order is handle and descriptor,
  // then pointers, then these, then strides.
  rows.insert(rows.end(), more.begin(), more.end());
  // The innermost strides, each after the ones before it have passed.
  const char* stride_names[] = {"diff_out_", "query_", "key_", "value_", "fwd_out_", "diff_q_", "diff_k_", "diff_v_"};
  // Stride rows come last. Each one replaces a single descriptor with a layout whose innermost
  // stride is 2.
  for (int i = 0; i < 8; ++i) {
    rows.push_back({stride_names[i],
                    {},
                    Call([&, i](BackwardCall& b) {
                      ovraTensorDescriptor_t* slots[8] = {&b.diff_out_desc, &b.query_desc,   &b.key_desc,
                                                          &b.value_desc,    &b.fwd_out_desc, &b.diff_q_desc,
                                                          &b.diff_k_desc,   &b.diff_v_desc};
                      // Key, value, diff_k and diff_v (i = 2, 3, 6, 7) have 1 head, and the others
                      // have 2. This keeps every shape check passing. The strides {64, 32, 2}
                      // place element (r, h, e) at r*64 + h*32 + e*2, so only strides[2] == 1
                      // fails.
                      const int heads = i == 2 || i == 3 || i >= 6 ? 1 : 2;
                      *slots[i] = strided(H, {8, heads, 16}, {64, 32, 2});
                    }),
                    chk(std::string(stride_names[i]) + ".strides[2] == 1"),
                    OVRA_STATUS_BAD_PARAM});
  }
  // Runs every collected row against the fixture's default call.
  runRows(rows);
}

// The arch gate comes before the descriptor's null check; bfloat16 data is
// for the 500 series only, checked after diff_out's rank.
TEST_F(FlashBackwardChecks, ArchAndBfloat16Gates) {
  // The expected line for models outside the two supported series.
  const std::string arch_line =
      "[ovraFlashAttentionBackward] arch check failed: Only support OVRA_QDX370, OVRA_QDX500 series";
  // The descriptor is nulled on these models. If the arch gate ran later, the null descriptor line
  // would appear instead, so seeing the arch line with MISMATCH shows the gate runs first.
  for (const char* model : {"QDX220", "QDX270", "QDX290"}) {
    useModel(model);
    ForwardCall f{Problem{}};
    BackwardCall b(f, handle);
    b.a_desc = nullptr;
    restartLog();
    EXPECT_EQ(b.run(handle), OVRA_STATUS_MISMATCH) << model;
    EXPECT_EQ(logText(), ovra_test::errorLine(arch_line)) << model;
  }
  // On QDX370, bfloat16 data is refused with MISMATCH and nothing is launched. On QDX590 the call
  // succeeds with three launches.
  for (const char* model : {"QDX370", "QDX590"}) {
    SCOPED_TRACE(model);
    useModel(model);
    const bool arch372 = std::string(model) == "QDX370";
    Problem p;
    p.dtype = OVRA_DTYPE_BFLOAT16;
    ForwardCall f(p);
    BackwardCall b(f, handle);
    restartLog();
    emu::clearLaunchLog();
    EXPECT_EQ(b.run(handle), arch372 ? OVRA_STATUS_MISMATCH : OVRA_STATUS_SUCCESS);
    EXPECT_EQ(logText(), arch372 ? ovra_test::errorLine("[ovraFlashAttentionBackward] OVRA_DTYPE_BFLOAT16 is only "
                                                        "supported on QDX500 series")
                                 : "");
    EXPECT_EQ(emu::launchCount(), arch372 ? 0u : 3u);  // grouped heads: Reduce too
    // With a 2-D bfloat16 diff_out, both models report the rank line and not the bfloat16 line.
    // This shows the bfloat16 gate comes after diff_out's rank check.
    ovra_test::Descriptor flat(OVRA_DTYPE_BFLOAT16, {8, 32});
    b.diff_out_desc = flat.desc;
    restartLog();
    EXPECT_EQ(b.run(handle), OVRA_STATUS_BAD_PARAM);
    EXPECT_EQ(logText(), ovra_test::errorLine(chk("diff_out_.dim == 3")));
  }
}

// batch 0 or head size 0: success with nothing launched or recorded; rows
// (total_q 0) alone do not make a problem empty.
TEST_F(FlashBackwardChecks, EmptyProblem) {
  // Row 0 removes every sequence, so batch is 0, and sets both maxima to 4 so they are not zero.
  // Row 1 sets head size 0. Row 2 keeps two sequences of length 0, which gives total_q 0 but batch
  // 2.
  for (int row = 0; row < 3; ++row) {
    Problem p;
    if (row == 0) p.lens_q = p.lens_k = {}, p.max_seq_q = p.max_seq_kv = 4;
    if (row == 1) p.head_size = 0;
    if (row == 2) p.lens_q = {0, 0};
    ForwardCall f(p);
    BackwardCall b(f, handle);
    // Rows 0 and 1 still succeed silently with no workspace and size 0. The empty-problem exit
    // therefore comes before the workspace checks.
    if (row < 2) b.workspace = nullptr, b.workspace_size = 0;  // not looked at
    restartLog();
    emu::clearLaunchLog();
    EXPECT_EQ(b.run(handle), OVRA_STATUS_SUCCESS) << row;
    EXPECT_EQ(logText(), "") << row;
    // Row 2 is not empty. It runs with its real workspace and launches three kernels.
    EXPECT_EQ(emu::launchCount(), row < 2 ? 0u : 3u) << row;
  }
}

// Rank is compared first, then each dimension. The message names the second tensor before the
// first, so "4 and 8" means second then first.
TEST_F(FlashBackwardChecks, CheckTensorShape) {
  Tensor a, b;
  a.dim = b.dim = 3;
  a.dims[0] = b.dims[0] = 6;
  a.dims[1] = 8, b.dims[1] = 4;
  EXPECT_EQ(checkTensorShape(a, "first", b, "second"), OVRA_STATUS_BAD_PARAM);
  EXPECT_EQ(logText(), ovra_test::errorLine(fail("second's dim[1] must be equal to first's dim[1], but now got: 4 "
                                                 "and 8 respectively.")));
  b.dims[1] = 8;
  b.strides[0] = 99;  // strides are not compared
  restartLog();
  EXPECT_EQ(checkTensorShape(a, "first", b, "second"), OVRA_STATUS_SUCCESS);
  // At rank 0 no dimension is compared, so two rank-0 tensors always match.
  a.dim = b.dim = 0;
  EXPECT_EQ(checkTensorShape(a, "first", b, "second"), OVRA_STATUS_SUCCESS);
  EXPECT_EQ(logText(), "");
}

// Each of the four pointer arguments is nulled in turn. The last argument is the number of
// clusters wanted.
TEST_F(FlashBackwardChecks, PolicyFunction) {
  vuskDim3_t dim{0, 0, 0};
  vuskFunctionType_t type = VUSK_FUNC_TYPE_BLOCK;
  unsigned avail = 0;
  struct NullRow {
    int which;
    const char* expr;
  };
  for (const NullRow& r : {NullRow{0, "handle != NULL"}, NullRow{1, "k_dim != NULL"}, NullRow{2, "f_type != NULL"},
                           NullRow{3, "avail_cluster_num != NULL"}}) {
    restartLog();
    EXPECT_EQ(FlashAttentionBackwardPolicyFunc(r.which == 0 ? nullptr : handle, r.which == 1 ? nullptr : &dim,
                                               r.which == 2 ? nullptr : &type, r.which == 3 ? nullptr : &avail, 4),
              OVRA_STATUS_BAD_PARAM);
    EXPECT_EQ(logText(), ovra_test::errorLine(chk(r.expr)));
  }
  struct Grant {
    int limit, wanted;
    uint32_t y;
  };
  // In these rows, dim.y is the wanted count capped at the limit, and -1 gives the limit: (8,3)
  // gives 3, (8,20) gives 8, (5,-1) gives 5. avail always receives the limit.
  for (const Grant& g : {Grant{8, 3, 3}, Grant{8, 20, 8}, Grant{5, -1, 5}, Grant{1, 1, 1}}) {
    ASSERT_TRUE(emu::setClusterLimit(0, g.limit));
    EXPECT_EQ(FlashAttentionBackwardPolicyFunc(handle, &dim, &type, &avail, g.wanted), OVRA_STATUS_SUCCESS);
    EXPECT_EQ(avail, static_cast<unsigned>(g.limit));
    EXPECT_EQ(dim.x, 4u);
    EXPECT_EQ(dim.y, g.y);
    EXPECT_EQ(dim.z, 1u);
    EXPECT_EQ(type, VUSK_FUNC_TYPE_UNION1);
  }
  // With a zero cluster limit the function returns MISMATCH. avail is written as 0, but dim keeps
  // the 7s it was given.
  ASSERT_TRUE(emu::setClusterLimit(0, 0));
  dim = {7, 7, 7};
  restartLog();
  EXPECT_EQ(FlashAttentionBackwardPolicyFunc(handle, &dim, &type, &avail, 4), OVRA_STATUS_MISMATCH);
  EXPECT_EQ(logText(), ovra_test::errorLine("[ovraFlashAttentionBackward] failed to choose kernel to launch.At least "
                                            "one cluster is needed."));
  EXPECT_EQ(avail, 0u);
  EXPECT_EQ(dim.x, 7u);
}

// ---- workspace query ------------------------------------------------------------------

class FlashBackwardWorkspace : public FlashBackwardChecks {
 protected:
  // Without a descriptor, desc_.d is used and max_seq_q is set on it. A passed descriptor is used
  // as is, and the max_seq_q argument is ignored. All three tensors are half.
  ovraStatus_t query(std::vector<int64_t> q, std::vector<int64_t> k, std::vector<int64_t> v, int max_seq_q,
                     size_t* size, ovraFlashAttentionDescriptor_t d = nullptr) {
    if (d == nullptr) {
      d = desc_.d;
      d->max_seq_q = max_seq_q;
    }
    return ovraGetFlashAttentionBackwardWorkspaceSize(handle, d, desc(OVRA_DTYPE_HALF, q), desc(OVRA_DTYPE_HALF, k),
                                                      desc(OVRA_DTYPE_HALF, v), size);
  }
  // Owns the attention descriptor that query edits. Its fields carry over between calls in one
  // test.
  flash_test::FlashDesc desc_;
};

TEST_F(FlashBackwardWorkspace, Sizes) {
  struct Row {
    std::vector<int64_t> q, k;
    int max_seq_q;
    uint64_t size;
  };
  // Each size is the listed parts plus 25266176. Row 1: 6400 + 614400 + 491520 = 1112320, and
  // 1112320 + 25266176 = 26378496. With equal head counts the 491520 drops (row 2). With max_seq_q
  // 0 the 614400 drops (row 3).
  const Row rows[] = {
      {{100, 8, 64}, {120, 2, 64}, 50, 26378496},  // d 6400, dq 614400, dkv 491520
      {{100, 8, 64}, {120, 8, 64}, 50, 25886976},  // no head reduction
      {{100, 8, 64}, {120, 2, 64}, 0, 6400 + 491520 + 25266176},
      {{0, 1, 256}, {0, 1, 256}, 1, 256 * 192 + 25266176},
  };
  for (const Row& r : rows) {
    size_t size = 0;
    EXPECT_EQ(query(r.q, r.k, r.k, r.max_seq_q, &size), OVRA_STATUS_SUCCESS);
    EXPECT_EQ(size, r.size) << r.q[0] << " " << r.k[1] << " " << r.max_seq_q;
  }
  // Masks and windows do not enter it.
  desc_.d->mask_mode = OVRA_ATTN_MASK_CAUSAL;
  desc_.d->left_size = 4;
  size_t size = 0;
  EXPECT_EQ(query({100, 8, 64}, {120, 2, 64}, {120, 2, 64}, 50, &size), OVRA_STATUS_SUCCESS);
  // A causal mask and a left window leave the size at row 1's 26378496.
  EXPECT_EQ(size, 26378496u);
  EXPECT_EQ(logText(), "");
}

// Every failing query returns BAD_PARAM, logs exactly one line and leaves *size at 77. The rows
// follow check order: rank, key/value agreement, key against query head size, head size limit,
// head multiple, negative max_seq_q, then 64-bit overflow.
TEST_F(FlashBackwardWorkspace, Checks) {
  const std::string plain = "ovraGetFlashAttentionBackwardWorkspaceSize check failed: ";
  const std::string bracket = "[ovraGetFlashAttentionBackwardWorkspaceSize] fail. ";
  struct Row {
    std::vector<int64_t> q, k, v;
    int max_seq_q;
    std::string line;
  };
  const Row rows[] = {
      {{8, 2, 16},
       {8, 1, 16},
       {8, 1, 1, 16},
       4,
       bracket + "Dim numberof query/key/value can only be 3, but got 3, 3, and 4"},
      {{8, 2, 16}, {8, 1, 16}, {9, 1, 16}, 4, plain + "key_.dims[0] == value_.dims[0]. "},
      {{8, 2, 16}, {8, 1, 16}, {8, 2, 16}, 4, plain + "key_.dims[1] == value_.dims[1]. "},
      {{8, 2, 16}, {8, 1, 16}, {8, 1, 8}, 4, plain + "key_.dims[2] == value_.dims[2]. "},
      {{8, 2, 128}, {8, 1, 64}, {8, 1, 64}, 4, plain + "key_.dims[2] == query_.dims[2]. "},
      {{8, 2, 257},
       {8, 1, 257},
       {8, 1, 257},
       4,
       bracket + "Head size of query can be no larger than 256, but got 257."},
      {{8, 2, 16},
       {8, 8, 16},
       {8, 8, 16},
       4,
       bracket + "Head num of query must be a multiple of that of key/value, but got 2 and 8."},
      {{8, 8, 16},
       {8, 0, 16},
       {8, 0, 16},
       4,
       bracket + "Head num of query must be a multiple of that of key/value, but got 8 and 0."},
      {{8, 2, 16}, {8, 1, 16}, {8, 1, 16}, -3, bracket + "max_seq_q can not be negative, but got -3."},
      {{int64_t{1} << 56, 64, 1},
       {8, 1, 1},
       {8, 1, 1},
       4,
       bracket + "The workspace size of these shapes overflows 64 bits."},
  };
  for (const Row& r : rows) {
    size_t size = 77;
    restartLog();
    EXPECT_EQ(query(r.q, r.k, r.v, r.max_seq_q, &size), OVRA_STATUS_BAD_PARAM);
    EXPECT_EQ(logText(), ovra_test::errorLine(r.line));
    EXPECT_EQ(size, 77u);
  }
  const char* nulls[] = {"handle", "desc", "query_desc", "key_desc", "value_desc", "size"};
  // Nulls each argument in parameter order. Each one gets the plain "<name> != NULL. " line.
  for (int which = 0; which < 6; ++which) {
    size_t size = 77;
    restartLog();
    EXPECT_EQ(ovraGetFlashAttentionBackwardWorkspaceSize(which == 0 ? nullptr : handle, which == 1 ? nullptr : desc_.d,
                                                         which == 2 ? nullptr : desc(OVRA_DTYPE_HALF, {8, 2, 16}),
                                                         which == 3 ? nullptr : desc(OVRA_DTYPE_HALF, {8, 1, 16}),
                                                         which == 4 ? nullptr : desc(OVRA_DTYPE_HALF, {8, 1, 16}),
                                                         which == 5 ? nullptr : &size),
              OVRA_STATUS_BAD_PARAM);
    EXPECT_EQ(logText(), ovra_test::errorLine(plain + nulls[which] + " != NULL. "));
  }
}

}  // namespace
