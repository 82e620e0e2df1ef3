// The checks of both relative-position attention forms in their order, each
// with its exact line (both forms write under the token-major form's name),
// and the edges they accept.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "kernels/rel_pos_attention/rel_pos_test_util.h"

namespace {

using rel_pos_test::RelPosCall;

// The short names keep each shape row on one line.
constexpr ovraDataType_t F = OVRA_DTYPE_FLOAT, H = OVRA_DTYPE_HALF;

// Each row pairs one expected message with the edits that make exactly that check fail. expectRows
// appends the message to the fixed prefix and then ". ", so the text must match the library's own
// wording exactly.
struct CheckRow {
  const char* message;                      // after "ovraRelPositionMultiHeadAttention check failed: "
  std::function<void(RelPosCall&)> before;  // the description, before the tensors are made
  std::function<void(RelPosCall&)> after;   // the arguments, after
};

// This no-op edit fills the stage a row does not need. A row may break its call before the tensors
// exist, after, or both.
const std::function<void(RelPosCall&)> kNone = [](RelPosCall&) {};

// The fixture inherits handle, descs and expectFailure from attn_test::ChecksTest, and adds only
// descriptor helpers and the shared row lists.
class RelPosChecksTest : public attn_test::ChecksTest {
 protected:
  // This builds a descriptor of any type and dims through the fixture's descs member. Rows use it
  // to swap in one wrong shape or type after make.
  ovraTensorDescriptor_t desc(ovraDataType_t dtype, std::vector<int64_t> dims) {
    return descs.make(dtype, std::move(dims));
  }
  // Each row gets a fresh RelPosCall, so no edit leaks into the next row. before runs ahead of
  // make, so sizes and data types shape every tensor and descriptor that make builds. after runs
  // on the finished call, so it can null or replace a single pointer or descriptor while
  // everything else stays valid.
  void expectRows(bool head_major, const std::vector<CheckRow>& rows) {
    for (const CheckRow& row : rows) {
      // The trace puts the row's message into any gtest failure, which identifies the row that
      // broke.
      SCOPED_TRACE(row.message);
      RelPosCall c;
      c.head_major = head_major;
      row.before(c);
      c.make(handle);
      row.after(c);
      // The status must be BAD_PARAM and the captured log must be exactly one error line carrying
      // this row's message. A check that fires earlier than expected therefore shows up as a
      // different line, and that is how each list proves the order of the checks.
      expectFailure([&] { return c.run(); }, OVRA_STATUS_BAD_PARAM,
                    ovra_test::errorLine(std::string("ovraRelPositionMultiHeadAttention check failed: ") + row.message +
                                         ". "));
    }
  }
  // The rows both forms share up to the data types: handle, descriptor,
  // workspace, each pointer and descriptor, the pairing rule and the types.
  std::vector<CheckRow> presenceAndTypes(bool head_major) {
    // The list keeps the order in which the checks fire, because each row breaks one thing and an
    // earlier check would log its own message instead. A nonzero workspace size with no pointer
    // fails the first workspace check, and a pointer with no size fails the second. The first
    // pairing row sets the value position pointer without its descriptor and also nulls the mask.
    // It still logs the pairing message, which shows that the pairing check runs before the mask's
    // presence check.
    std::vector<CheckRow> rows = {
        {"handle != NULL", kNone, [](RelPosCall& c) { c.handle = nullptr; }},
        {"op_desc != NULL", kNone, [](RelPosCall& c) { c.op_desc = nullptr; }},
        {"workspace != NULL", kNone, [](RelPosCall& c) { c.workspace_size = 64; }},
        {"workspace == NULL", kNone, [](RelPosCall& c) { c.workspace = c.output; }},
        // Both NULL: the pointer's message.
        {"query != NULL", kNone, [](RelPosCall& c) { c.query = nullptr, c.query_desc = nullptr; }},
        {"query_desc != NULL", kNone, [](RelPosCall& c) { c.query_desc = nullptr; }},
        {"key != NULL", kNone, [](RelPosCall& c) { c.key = nullptr; }},
        {"key_desc != NULL", kNone, [](RelPosCall& c) { c.key_desc = nullptr; }},
        {"value != NULL", kNone, [](RelPosCall& c) { c.value = nullptr; }},
        {"value_desc != NULL", kNone, [](RelPosCall& c) { c.value_desc = nullptr; }},
        {"key_relative_position != NULL", kNone, [](RelPosCall& c) { c.krp = nullptr; }},
        {"key_relative_position_desc != NULL", kNone, [](RelPosCall& c) { c.krp_desc = nullptr; }},
        {"(value_relative_position == NULL && value_relative_position_desc == NULL) || (value_relative_position != "
         "NULL && value_relative_position_desc != NULL)",
         kNone, [](RelPosCall& c) { c.vrp = c.krp, c.mask = nullptr; }},
        {"(value_relative_position == NULL && value_relative_position_desc == NULL) || (value_relative_position != "
         "NULL && value_relative_position_desc != NULL)",
         kNone, [](RelPosCall& c) { c.vrp_desc = c.krp_desc; }},
        {"mask != NULL", kNone, [](RelPosCall& c) { c.mask = nullptr; }},
        {"mask_desc != NULL", kNone, [](RelPosCall& c) { c.mask_desc = nullptr; }},
        {"position_bias_u != NULL", kNone, [](RelPosCall& c) { c.u = nullptr; }},
        {"position_bias_u_desc != NULL", kNone, [](RelPosCall& c) { c.u_desc = nullptr; }},
        {"position_bias_v != NULL", kNone, [](RelPosCall& c) { c.v_bias = nullptr; }},
        {"position_bias_v_desc != NULL", kNone, [](RelPosCall& c) { c.v_desc = nullptr; }},
    };
    // Only the token-major form takes the output weight and bias. The head-major list therefore
    // goes straight from position_bias_v to output.
    if (!head_major) {
      rows.push_back({"out_weight != NULL", kNone, [](RelPosCall& c) { c.weight = nullptr; }});
      rows.push_back({"out_weight_desc != NULL", kNone, [](RelPosCall& c) { c.weight_desc = nullptr; }});
      rows.push_back({"out_bias != NULL", kNone, [](RelPosCall& c) { c.bias = nullptr; }});
      rows.push_back({"out_bias_desc != NULL", kNone, [](RelPosCall& c) { c.bias_desc = nullptr; }});
    }
    // INT8 and BFLOAT16 are set before make, so every tensor shares the type and only the query's
    // allowed-type check can fail. Each equality row then replaces one descriptor after make,
    // leaving the others FLOAT. The mask is replaced with BOOL, so it must still equal the query's
    // type. The value position row turns on with_pv first, so that a pv tensor exists to retype.
    const std::vector<CheckRow> tail = {
        {"output != NULL", kNone, [](RelPosCall& c) { c.output = nullptr; }},
        {"output_desc != NULL", kNone, [](RelPosCall& c) { c.output_desc = nullptr; }},
        // The query's type before the equalities.
        {"query_desc_dtype == OVRA_DTYPE_HALF || query_desc_dtype == OVRA_DTYPE_FLOAT",
         [](RelPosCall& c) { c.dtype = OVRA_DTYPE_INT8; }, kNone},
        {"query_desc_dtype == OVRA_DTYPE_HALF || query_desc_dtype == OVRA_DTYPE_FLOAT",
         [](RelPosCall& c) { c.dtype = OVRA_DTYPE_BFLOAT16; }, kNone},
        {"query_desc_dtype == key_desc_dtype", kNone, [this](RelPosCall& c) { c.key_desc = retyped(c.k->dims); }},
        {"query_desc_dtype == value_desc_dtype", kNone,
         [this](RelPosCall& c) { c.value_desc = retyped(c.v->dims); }},
        {"query_desc_dtype == key_relative_position_desc_dtype", kNone,
         [this](RelPosCall& c) { c.krp_desc = retyped(c.pk->dims); }},
        {"query_desc_dtype == value_relative_position_desc_dtype", [](RelPosCall& c) { c.with_pv = true; },
         [this](RelPosCall& c) { c.vrp_desc = retyped(c.pv->dims); }},
        {"query_desc_dtype == mask_desc_dtype", kNone,
         [this](RelPosCall& c) { c.mask_desc = desc(OVRA_DTYPE_BOOL, c.m->dims); }},
        {"query_desc_dtype == position_bias_u_desc_dtype", kNone,
         [this](RelPosCall& c) { c.u_desc = retyped(c.bu->dims); }},
        {"query_desc_dtype == position_bias_v_desc_dtype", kNone,
         [this](RelPosCall& c) { c.v_desc = retyped(c.bv->dims); }},
    };
    // The combined order is: the presence rows, the type checks up to position_bias_v, then the
    // weight and bias types for the token-major form, and the output type last.
    rows.insert(rows.end(), tail.begin(), tail.end());
    if (!head_major) {
      rows.push_back({"query_desc_dtype == out_weight_desc_dtype", kNone,
                      [this](RelPosCall& c) { c.weight_desc = retyped(c.w->dims); }});
      rows.push_back({"query_desc_dtype == out_bias_desc_dtype", kNone,
                      [this](RelPosCall& c) { c.bias_desc = retyped(c.b->dims); }});
    }
    rows.push_back({"query_desc_dtype == output_desc_dtype", kNone,
                    [this](RelPosCall& c) { c.output_desc = retyped(c.out->dims); }});
    return rows;
  }
  // A HALF descriptor of the dims (the calls are FLOAT).
  ovraTensorDescriptor_t retyped(const std::vector<int64_t>& dims) { return desc(H, dims); }
};

// The returned edit sets all five sizes before make. Most rows pass 2, 6, 10, 4, 16 and change a
// single value, so only one range is out of bounds.
const std::function<void(RelPosCall&)> sizes(int batch, int seq_q, int seq_kv, int heads, int head_size) {
  return [=](RelPosCall& c) {
    c.batch = batch, c.seq_q = seq_q, c.seq_kv = seq_kv, c.heads = heads, c.head_size = head_size;
  };
}

// The last range checks, the same in both forms.
std::vector<CheckRow> sizeRanges() {
  // Each pair brackets a range from just outside. The values 0 and 65 fail head_size, whose range
  // is 1 to 64. The values 0 and 513 fail each sequence length, whose range is 1 to 512.
  // AcceptedEdges runs 64 and 512 and expects success.
  return {
      {"head_size > 0", sizes(2, 6, 10, 4, 0), kNone},
      {"head_size <= 64", sizes(2, 6, 10, 4, 65), kNone},
      {"seq_len_q > 0", sizes(2, 0, 10, 4, 16), kNone},
      {"seq_len_q <= 512", sizes(2, 513, 10, 4, 16), kNone},
      {"seq_len_kv > 0", sizes(2, 6, 0, 4, 16), kNone},
      {"seq_len_kv <= 512", sizes(2, 6, 513, 4, 16), kNone},
  };
}

// The token-major order is: presence and types, the eleven shapes, head_num membership, batch,
// then the shared ranges.
TEST_F(RelPosChecksTest, TokenMajorInOrder) {
  std::vector<CheckRow> rows = presenceAndTypes(false);
  // Each shape row breaks one dimension or the rank, with hidden_size 4 × 16 = 64 unless the sizes
  // are changed. The query has three dims, the value has head size 8, and the key positions have
  // their first two dims swapped. The mask swaps 6 and 10. The u bias is [4, 16] instead of flat
  // [64], and the v bias is 65. The bias is 32 instead of 64. The output swaps seq_len_q and
  // head_num. A head count of 6 is outside {4, 8, 12, 16}.
  const std::vector<CheckRow> rest = {
      {"CHECK_SHAPE(query_desc, {batch, seq_len_q, head_num, head_size})", kNone,
       [this](RelPosCall& c) { c.query_desc = desc(F, {2, 6, 4}); }},
      // seq_len_kv comes from the value.
      {"CHECK_SHAPE(key_desc, {batch, seq_len_kv, head_num, head_size})", kNone,
       [this](RelPosCall& c) { c.value_desc = desc(F, {2, 12, 4, 16}); }},
      {"CHECK_SHAPE(value_desc, {batch, seq_len_kv, head_num, head_size})", kNone,
       [this](RelPosCall& c) { c.value_desc = desc(F, {2, 10, 4, 8}); }},
      {"CHECK_SHAPE(key_relative_position_desc, {seq_len_kv, head_num, head_size})", kNone,
       [this](RelPosCall& c) { c.krp_desc = desc(F, {4, 10, 16}); }},
      {"CHECK_SHAPE_OPTIONAL(value_relative_position_desc, {seq_len_kv, head_num, head_size})",
       [](RelPosCall& c) { c.with_pv = true; }, [this](RelPosCall& c) { c.vrp_desc = desc(F, {10, 4, 8}); }},
      {"CHECK_SHAPE(mask_desc, {batch, seq_len_q, seq_len_kv})", kNone,
       [this](RelPosCall& c) { c.mask_desc = desc(F, {2, 10, 6}); }},
      {"CHECK_SHAPE(position_bias_u_desc, {hidden_size})", kNone,
       [this](RelPosCall& c) { c.u_desc = desc(F, {4, 16}); }},
      {"CHECK_SHAPE(position_bias_v_desc, {hidden_size})", kNone, [this](RelPosCall& c) { c.v_desc = desc(F, {65}); }},
      // head_num 8 and head_size 32: a [256, 32] weight.
      {"CHECK_SHAPE(out_weight_desc, {hidden_size, hidden_size})", sizes(2, 6, 10, 8, 32),
       [this](RelPosCall& c) { c.weight_desc = desc(F, {256, 32}); }},
      {"CHECK_SHAPE(out_bias_desc, {hidden_size})", kNone, [this](RelPosCall& c) { c.bias_desc = desc(F, {32}); }},
      {"CHECK_SHAPE(output_desc, {batch, seq_len_q, head_num, head_size})", kNone,
       [this](RelPosCall& c) { c.output_desc = desc(F, {2, 4, 6, 16}); }},
      {"head_num == 4 || head_num == 8 || head_num == 12 || head_num == 16", sizes(2, 6, 10, 6, 16), kNone},
      {"batch > 0", sizes(0, 8, 8, 4, 16), kNone},
  };
  // The shape rows follow the presence and type rows, and the shared size ranges come last.
  rows.insert(rows.end(), rest.begin(), rest.end());
  const std::vector<CheckRow> ranges = sizeRanges();
  rows.insert(rows.end(), ranges.begin(), ranges.end());
  expectRows(false, rows);
}

// The head-major form uses head-first shapes and bounds head_num by range rather than a fixed set.
// It runs 0 and 17 here, and AcceptedEdges accepts 3.
TEST_F(RelPosChecksTest, HeadMajorInOrder) {
  std::vector<CheckRow> rows = presenceAndTypes(true);
  // The query row gives five dims. The key row changes the value's sequence to 12. The output row
  // passes [2, 4, 6, 16], but the expected message names {batch, seq_len_q, head_num, head_size},
  // which is the shape this form checks. batch is checked before both head_num rows.
  const std::vector<CheckRow> rest = {
      {"CHECK_SHAPE(query_desc, {batch, head_num, seq_len_q, head_size})", kNone,
       [this](RelPosCall& c) { c.query_desc = desc(F, {2, 4, 6, 16, 1}); }},
      {"CHECK_SHAPE(key_desc, {batch, head_num, seq_len_kv, head_size})", kNone,
       [this](RelPosCall& c) { c.value_desc = desc(F, {2, 4, 12, 16}); }},
      {"CHECK_SHAPE(value_desc, {batch, head_num, seq_len_kv, head_size})", kNone,
       [this](RelPosCall& c) { c.value_desc = desc(F, {2, 4, 10, 8}); }},
      // Token-major position vectors in the head-major form.
      {"CHECK_SHAPE(key_relative_position_desc, {head_num, seq_len_kv, head_size})", kNone,
       [this](RelPosCall& c) { c.krp_desc = desc(F, {10, 4, 16}); }},
      {"CHECK_SHAPE_OPTIONAL(value_relative_position_desc, {head_num, seq_len_kv, head_size})",
       [](RelPosCall& c) { c.with_pv = true; }, [this](RelPosCall& c) { c.vrp_desc = desc(F, {10, 4, 16}); }},
      {"CHECK_SHAPE(mask_desc, {batch, seq_len_q, seq_len_kv})", kNone,
       [this](RelPosCall& c) { c.mask_desc = desc(F, {2, 4, 6, 10}); }},
      {"CHECK_SHAPE(position_bias_u_desc, {hidden_size})", kNone,
       [this](RelPosCall& c) { c.u_desc = desc(F, {4, 16}); }},
      {"CHECK_SHAPE(position_bias_v_desc, {hidden_size})", kNone,
       [this](RelPosCall& c) { c.v_desc = desc(F, {4, 16}); }},
      // A head-major output.
      {"CHECK_SHAPE(output_desc, {batch, seq_len_q, head_num, head_size})", kNone,
       [this](RelPosCall& c) { c.output_desc = desc(F, {2, 4, 6, 16}); }},
      {"batch > 0", sizes(0, 8, 8, 4, 16), kNone},
      {"head_num > 0", sizes(2, 6, 10, 0, 16), kNone},
      {"head_num <= 16", sizes(2, 6, 10, 17, 16), kNone},
  };
  rows.insert(rows.end(), rest.begin(), rest.end());
  const std::vector<CheckRow> ranges = sizeRanges();
  rows.insert(rows.end(), ranges.begin(), ranges.end());
  // These rows run with head_major set, so make builds head-major tensors before each edit.
  expectRows(true, rows);
}

// Accepted: a workspace with its size (never read), the largest sizes, any
// head count up to 16 in the head-major form, a descriptor never set, value
// position vectors or none.
TEST_F(RelPosChecksTest, AcceptedEdges) {
  // An accepted row has no message, only a label for the trace and the form to use.
  struct Row {
    const char* what;
    bool head_major;
    std::function<void(RelPosCall&)> before, after;
  };
  // The workspace row reuses the output as a 16-byte workspace. The third row's 3 heads would fail
  // the token-major membership check. The size rows sit exactly on the upper bounds of the ranges.
  const std::vector<Row> rows = {
      {"workspace with a size", false, kNone, [](RelPosCall& c) { c.workspace = c.output, c.workspace_size = 16; }},
      {"head size 64, sequences 512", false, sizes(1, 512, 512, 16, 64), kNone},
      {"head-major, 3 heads", true, sizes(2, 6, 10, 3, 16), kNone},
      {"head-major, 16 heads, sequences 512", true, sizes(1, 512, 512, 16, 64), kNone},
      {"descriptor never set", true, [](RelPosCall& c) { c.set_desc = false; }, kNone},
      {"value position vectors", false, [](RelPosCall& c) { c.with_pv = true; }, kNone},
      {"value position vectors, head-major", true, [](RelPosCall& c) { c.with_pv = true; }, kNone},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    RelPosCall c;
    c.head_major = row.head_major;
    row.before(c);
    c.make(handle);
    row.after(c);
    // A success must log nothing at all, not even a warning, so the log is captured around run
    // alone.
    quill_extra::ScopedLogCapture log;
    EXPECT_EQ(c.run(), OVRA_STATUS_SUCCESS);
    EXPECT_EQ(log.text(), "");
  }
}

}  // namespace
