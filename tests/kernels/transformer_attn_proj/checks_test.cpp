// Argument checks of ovraTransformerAttnProj: one row per check in the
// order the operator makes them, each with its exact Error line and status,
// nothing launched and no recording level left open; the arch gates, the
// device gate and the combinations without a kernel.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "core/gen_case/gen_case.h"
#include "emu_control.h"
#include "kernels/transformer_attn_proj/attn_proj_test_util.h"
#include "kernels/window_attention/attention_test_util.h"
#include "support/log_lines.h"

namespace {

using namespace attn_proj_test;  // NOLINT

// Descriptors of any shape for a row, alive until the row ends.
using Pool = attn_test::DescPool;

// One entry of a check table. `fault` names the row for `SCOPED_TRACE`. `on_call` edits the plain
// description before `AttnProjArgs` builds its tensors, so shape, type and mode changes reach
// every descriptor at once. `on_args` edits the built descriptors, pointers or operation
// descriptor afterwards, using the row's `Pool` for replacements. `line` is the Error text the
// operator must log. `status` is what `run` must return.
struct Row {
  // Shown by `SCOPED_TRACE`, so a failed expectation names the row it came from.
  const char* fault;
  std::function<void(AttnProjCall&)> on_call;         // before the tensors are made
  std::function<void(AttnProjArgs&, Pool&)> on_args;  // after
  std::string line;                                   // the Error line's text
  // Argument checks return `BAD_PARAM`; rows for the device gate and for combinations without a
  // kernel set `MISMATCH` or `NOT_SUPPORTED` instead.
  ovraStatus_t status = OVRA_STATUS_BAD_PARAM;
};

// Builds the text of a failed check: the operator's prefix, the check expression as the operator
// prints it, then ". ". For example, `failed("(input) != (__null)")` gives
// "ovraTransformerAttnProj check failed: (input) != (__null). ".
std::string failed(const std::string& expression) {
  return "ovraTransformerAttnProj check failed: " + expression + ". ";
}
// Appends the check's note in double quotes after the trailing ". ". For example,
// `failed("(blocks) == (1)", "Residual only supports one filter.")` ends in `(blocks) == (1).
// "Residual only supports one filter."`.
std::string failed(const std::string& expression, const std::string& note) {
  return failed(expression) + "\"" + note + "\"";
}

// Dry mode and the fixed clock of exact lines.
class AttnProjChecks : public attn_test::ChecksTest {
 protected:
  // Runs each row against a call that passes every check, with exactly one thing broken. Because
  // each row must fail at its own check and no earlier one, the table's order mirrors the order in
  // which the operator makes its checks.
  void runRows(const std::vector<Row>& rows) {
    for (const Row& row : rows) {
      // Every expectation inside this iteration is reported with the row's fault text.
      SCOPED_TRACE(row.fault);
      AttnProjCall c;
      // The checks fail before anything runs, so the values don't matter. The tensors still exist,
      // which keeps their pointers non-null for the pointer checks.
      c.random_data = false;
      if (row.on_call) row.on_call(c);
      // `on_call` must run before this constructor, because the constructor makes tensors and
      // descriptors from the call.
      AttnProjArgs a(c);
      // A fresh pool per row keeps replacement descriptors alive through `run` and frees them when
      // the row ends.
      Pool pool;
      // Cleared on each row, because only the null-handle row sets it and it would otherwise carry
      // into every later row.
      null_handle_ = false;
      if (row.on_args) row.on_args(a, pool);
      // The lambda defers the call so `expectFailure` can run it and compare both the returned
      // status and the logged Error line with the row's.
      expectFailure([&] { return a.run(null_handle_ ? nullptr : handle); }, row.status,
                    ovra_test::errorLine(row.line));
      // Rows may change the device; the next starts from the defaults.
      emu::reset();
      // Dry mode is switched on again after the reset, so every row runs under the same dry mode
      // as the first.
      emu::setDryMode(true);
    }
  }
  // Set only by the null-handle row's `on_args`; `runRows` reads it to pass `nullptr` in place of
  // the fixture's handle.
  bool null_handle_ = false;
};

// Field setters for the rows.
void one(AttnProjCall& c, int p) {
  // Keeps exactly one projection: 0 keeps q, 1 keeps k, 2 keeps v, and any other value keeps none.
  // Residual and post-layernorm structures accept one filter, so their rows use this helper.
  c.q = p == 0;
  c.k = p == 1;
  c.v = p == 2;
}
// Makes the filters INT8 with a quantize descriptor on the default HALF input.
void quantHalf(AttnProjCall& c, bool follow) {
  c.w = I8;
  c.use_quant = true;
  c.quant.follow = follow;
  // With `follow` the input is quantised too. The outputs become INT8 and the bias is dropped.
  // Rows that then set a HALF output reach the `outputs[0].dtype == quant_dtype` check.
  if (follow) c.out = I8, c.bias = false;
}

// Null handle and descriptors, structure modes, and the combinations the operator rejects by
// structure. The single-projection rows make sure the "one filter" checks pass, so the mode or
// trans-out check is the one reached.
TEST_F(AttnProjChecks, HandleDescriptorsAndStructure) {
  // The "structure 3 without descriptor" row fails at the null `layernorm_out_desc` check before
  // the pre-layernorm check. This shows the null checks come first.
  const std::vector<Row> rows = {
      {"null handle", nullptr, [&](AttnProjArgs&, Pool&) { null_handle_ = true; }, failed("(handle) != (__null)")},
      {"null descriptor", nullptr, [](AttnProjArgs& a, Pool&) { a.pass_desc = false; },
       failed("(attn_proj_desc) != (__null)")},
      {"null input descriptor", nullptr, [](AttnProjArgs& a, Pool&) { a.input_desc = nullptr; },
       failed("(input_desc) != (__null)")},
      {"structure 4", [](AttnProjCall& c) { c.mode = 4, one(c, 0); }, nullptr,
       failed("(!unAcceptedLnResMode(attn_proj_desc->layernorm_residual_mode))")},
      {"structure 5", [](AttnProjCall& c) { c.mode = 5, one(c, 0); }, nullptr,
       failed("(!unAcceptedLnResMode(attn_proj_desc->layernorm_residual_mode))")},
      {"no projection", nullptr,
       [](AttnProjArgs& a, Pool&) { a.desc->q_has_value = a.desc->k_has_value = a.desc->v_has_value = false; },
       failed("(q_has_value || k_has_value || v_has_value)")},
      {"no q filter descriptor", nullptr, [](AttnProjArgs& a, Pool&) { a.filter_desc[0] = nullptr; },
       failed("(q_filter_desc) != (__null)")},
      {"no q output descriptor", nullptr, [](AttnProjArgs& a, Pool&) { a.out_desc[0] = nullptr; },
       failed("(q_out_desc) != (__null)")},
      {"no q bias descriptor", nullptr, [](AttnProjArgs& a, Pool&) { a.bias_desc[0] = nullptr; },
       failed("(q_bias_desc) != (__null)")},
      {"no k filter descriptor", nullptr, [](AttnProjArgs& a, Pool&) { a.filter_desc[1] = nullptr; },
       failed("(k_filter_desc) != (__null)")},
      {"no v bias descriptor", nullptr, [](AttnProjArgs& a, Pool&) { a.bias_desc[2] = nullptr; },
       failed("(v_bias_desc) != (__null)")},
      {"no residual descriptor", [](AttnProjCall& c) { c.mode = 1, one(c, 0); },
       [](AttnProjArgs& a, Pool&) { a.residual_desc = nullptr; }, failed("(residual_desc) != (__null)")},
      {"no layernorm scale descriptor", [](AttnProjCall& c) { c.mode = 2; },
       [](AttnProjArgs& a, Pool&) { a.ln_scale_desc = nullptr; }, failed("(layernorm_scale_desc) != (__null)")},
      {"no layernorm bias descriptor", [](AttnProjCall& c) { c.mode = 2; },
       [](AttnProjArgs& a, Pool&) { a.ln_bias_desc = nullptr; }, failed("(layernorm_bias_desc) != (__null)")},
      {"no stored layernorm descriptor", [](AttnProjCall& c) { c.mode = 2, c.store_ln = true; },
       [](AttnProjArgs& a, Pool&) { a.ln_out_desc = nullptr; }, failed("(layernorm_out_desc) != (__null)")},
      {"stored layernorm of structure 3 without descriptor", [](AttnProjCall& c) { c.mode = 3, one(c, 0); },
       [](AttnProjArgs& a, Pool&) { a.desc->store_layernorm_result = true; },
       failed("(layernorm_out_desc) != (__null)")},
      {"pack mode without valid tokens", [](AttnProjCall& c) { c.pack = true; },
       [](AttnProjArgs& a, Pool&) { a.valid_token_desc = nullptr; }, failed("(valid_token_desc) != (__null)")},
      {"pack mode without valid-token data", [](AttnProjCall& c) { c.pack = true; },
       [](AttnProjArgs& a, Pool&) { a.valid_token = nullptr; }, failed("(valid_token) != (__null)")},
      {"valid-token descriptor outside pack mode", nullptr,
       [](AttnProjArgs& a, Pool& p) { a.valid_token_desc = p.make(I32, {2}); },
       failed("(valid_token_desc) == (__null)")},
      {"valid tokens alone outside pack mode", nullptr, [](AttnProjArgs& a, Pool&) { a.valid_token = a.input; },
       failed("(valid_token) == (__null)")},
      {"post layernorm with two projections", [](AttnProjCall& c) { c.mode = 6, c.v = false; }, nullptr,
       failed("(blocks) == (1)", "Post layernorm only supports one filter.")},
      {"residual with three projections", [](AttnProjCall& c) { c.mode = 1; }, nullptr,
       failed("(blocks) == (1)", "Residual only supports one filter.")},
      {"stored layernorm without layernorm", [](AttnProjCall& c) { c.store_ln = true; }, nullptr,
       failed("(has_layernorm && pre_layernorm)", "Store layernorm only supports pre layernorm.")},
      {"stored post layernorm", [](AttnProjCall& c) { c.mode = 7, one(c, 0); },
       [](AttnProjArgs& a, Pool& p) {
         // Set on the operation descriptor directly, because structure 7 with `store_ln` in the
         // call would not build a stored-layernorm tensor.
         a.desc->store_layernorm_result = true;
         // A valid stored-layernorm descriptor gets past the null check. That leaves "Store
         // layernorm only supports pre layernorm" as the failure.
         a.ln_out_desc = p.make(H, {2, 8, 64});
       },
       failed("(has_layernorm && pre_layernorm)", "Store layernorm only supports pre layernorm.")},
      {"head-major post layernorm", [](AttnProjCall& c) { c.mode = 3, one(c, 1), c.trans_out = true; }, nullptr,
       failed("(!post_layernorm)", "Trans out does not support post layernorm.")},
      {"head-major residual", [](AttnProjCall& c) { c.mode = 1, one(c, 1), c.trans_out = true; }, nullptr,
       failed("(!has_residual)", "Trans out does not support residual.")},
  };
  // Modes 4 and 5 are refused, while mode 9 passes in `EdgesThatPass` as no layernorm and no
  // residual.
  runRows(rows);
}

// Shape and type checks of the input, filters, biases and outputs. Filters are `[hidden,
// input_size]`, biases are `[hidden]`, outputs are `[batch, seq, hidden]`, and head-major outputs
// are `[batch, heads, seq, head_size]`. With the defaults, a head-major output is `[2, 4, 8, 16]`.
TEST_F(AttnProjChecks, InputAndProjectionShapes) {
  const std::vector<Row> rows = {
      {"rank-2 input", nullptr,
       [](AttnProjArgs& a, Pool& p) {
         // Holds the same 2 × 8 = 16 tokens of 64, so only the rank differs.
         a.input_desc = p.make(H, {16, 64});
       },
       failed("(input_desc.dim) == (3)")},
      {"int32 input", nullptr,
       [](AttnProjArgs& a, Pool& p) {
         // Right shape with a type outside FLOAT, HALF, INT8 and BFLOAT16.
         a.input_desc = p.make(I32, {2, 8, 64});
       },
       failed("(input_dtype == OVRA_DTYPE_FLOAT || input_dtype == OVRA_DTYPE_HALF || input_dtype == OVRA_DTYPE_INT8 "
              "|| input_dtype == OVRA_DTYPE_BFLOAT16)")},
      {"int8 compute", [](AttnProjCall& c) { c.math = I8; }, nullptr,
       failed("(attn_proj_desc->math_pre == OVRA_DTYPE_FLOAT || attn_proj_desc->math_pre == OVRA_DTYPE_HALF)")},
      {"TensorFloat-32 on half", [](AttnProjCall& c) { c.allow_tf32 = true; }, nullptr,
       failed("(input_dtype == OVRA_DTYPE_FLOAT)", "Input data type must be float32 when allow_tf32 is true.")},
      {"TensorFloat-32 with half compute", [](AttnProjCall& c) { c.allow_tf32 = true, c.in = c.w = c.out = F; },
       nullptr,
       failed("(attn_proj_desc->math_pre == OVRA_DTYPE_FLOAT)",
              "Compute data type must be float32 when allow_tf32 is true.")},
      {"bfloat16 with half compute", [](AttnProjCall& c) { c.in = c.w = c.out = B; }, nullptr,
       failed("(attn_proj_desc->math_pre == OVRA_DTYPE_FLOAT)",
              "Compute data type must be float32 when data type is bfloat16.")},
      {"filters of two types", nullptr,
       [](AttnProjArgs& a, Pool& p) {
         // Every filter is compared with the first (q) filter, so a FLOAT k filter beside a HALF q
         // filter fails as `filters[i]` against `filters[0]`.
         a.filter_desc[1] = p.make(F, {64, 64});
       },
       failed("(filters[i].dtype) == (filters[0].dtype)")},
      {"rank-3 filter", nullptr,
       [](AttnProjArgs& a, Pool& p) {
         // Same element count as `[64, 64]`; only the rank differs.
         a.filter_desc[0] = p.make(H, {64, 64, 1});
       },
       failed("(filters[i].dim) == (2)")},
      {"k filter of another hidden size", nullptr,
       [](AttnProjArgs& a, Pool& p) {
         // A hidden size of 32 against q's 64; the first dimension is compared with q's.
         a.filter_desc[1] = p.make(H, {32, 64});
       },
       failed("(filters[i].dims[0]) == (filters[0].dims[0])")},
      {"filter of another input size", nullptr,
       [](AttnProjArgs& a, Pool& p) {
         // One short of the input's 64.
         a.filter_desc[2] = p.make(H, {64, 63});
       },
       failed("(filters[i].dims[1]) == (input_size)")},
      {"4-bit filter of full width", [](AttnProjCall& c) { quantHalf(c, false), c.quant.bits = 4; },
       [](AttnProjArgs& a, Pool& p) {
         // Four-bit filters pack two values per byte, so a 64-wide input needs a filter second
         // dimension of 64 / 2 = 32. The full 64 is refused.
         a.filter_desc[0] = p.make(I8, {64, 64});
       },
       failed("(filters[i].dims[1]) == (input_size / 2)")},
      {"biases of two types", nullptr, [](AttnProjArgs& a, Pool& p) { a.bias_desc[1] = p.make(F, {64}); },
       failed("(biass[i].dtype) == (biass[0].dtype)")},
      {"rank-2 bias", nullptr,
       [](AttnProjArgs& a, Pool& p) {
         // Same 64 values, but biases must be rank 1.
         a.bias_desc[0] = p.make(H, {1, 64});
       },
       failed("(biass[i].dim) == (1)")},
      {"bias of another length", nullptr, [](AttnProjArgs& a, Pool& p) { a.bias_desc[2] = p.make(H, {63}); },
       failed("(biass[i].dims[0]) == (filters[0].dims[0])")},
      {"v output of another type (the third projection)", nullptr,
       [](AttnProjArgs& a, Pool& p) {
         // Outputs are compared with the q output's type; the row label notes this is the third
         // projection.
         a.out_desc[2] = p.make(F, {2, 8, 64});
       },
       failed("(outputs[i].dtype) == (outputs[0].dtype)")},
      {"head-major rank 3", [](AttnProjCall& c) { c.trans_out = true; },
       [](AttnProjArgs& a, Pool& p) {
         // With `trans_out`, a rank-3 output is refused even though its shape fits the rank-3
         // layout.
         a.out_desc[0] = p.make(H, {2, 8, 64});
       },
       failed("(outputs[i].dim) == (4)")},
      {"head-major batch", [](AttnProjCall& c) { c.trans_out = true; },
       [](AttnProjArgs& a, Pool& p) {
         // Batch 3 against the input's 2.
         a.out_desc[1] = p.make(H, {3, 4, 8, 16});
       },
       failed("(outputs[i].dims[0]) == (batch_size)")},
      {"head-major heads", [](AttnProjCall& c) { c.trans_out = true; },
       [](AttnProjArgs& a, Pool& p) {
         // 2 × 32 = 64 still equals hidden, so only the head count, compared with q's 4, differs.
         a.out_desc[1] = p.make(H, {2, 2, 8, 32});
       },
       failed("(outputs[i].dims[1]) == (outputs[0].dims[1])")},
      {"head-major sequence", [](AttnProjCall& c) { c.trans_out = true; },
       [](AttnProjArgs& a, Pool& p) {
         // Sequence 7 against the input's 8.
         a.out_desc[1] = p.make(H, {2, 4, 7, 16});
       },
       failed("(outputs[i].dims[2]) == (seq_len)")},
      {"head-major head size", [](AttnProjCall& c) { c.trans_out = true; },
       [](AttnProjArgs& a, Pool& p) {
         // Head size 17 against q's 16.
         a.out_desc[1] = p.make(H, {2, 4, 8, 17});
       },
       failed("(outputs[i].dims[3]) == (outputs[0].dims[3])")},
      {"heads times head size", [](AttnProjCall& c) { c.trans_out = true, one(c, 0); },
       [](AttnProjArgs& a, Pool& p) {
         // With q alone there is no other output to differ from, so the heads × head-size product
         // is what fails: 4 × 12 = 48, not 64.
         a.out_desc[0] = p.make(H, {2, 4, 8, 12});
       },
       failed("(filters[0].dims[0]) == (outputs[i].dims[1] * outputs[i].dims[3])")},
      {"rank-4 output", nullptr,
       [](AttnProjArgs& a, Pool& p) {
         // Rank 4 without `trans_out`.
         a.out_desc[0] = p.make(H, {2, 8, 64, 1});
       },
       failed("(outputs[i].dim) == (3)")},
      {"output batch", nullptr,
       [](AttnProjArgs& a, Pool& p) {
         // Batch 1 against 2.
         a.out_desc[0] = p.make(H, {1, 8, 64});
       },
       failed("(outputs[i].dims[0]) == (batch_size)")},
      {"output sequence", nullptr,
       [](AttnProjArgs& a, Pool& p) {
         // Sequence 9 against 8.
         a.out_desc[0] = p.make(H, {2, 9, 64});
       },
       failed("(outputs[i].dims[1]) == (seq_len)")},
      {"output width", nullptr,
       [](AttnProjArgs& a, Pool& p) {
         // Width 65 against the filter's hidden size of 64.
         a.out_desc[0] = p.make(H, {2, 8, 65});
       },
       failed("(outputs[i].dims[2]) == (filters[0].dims[0])")},
  };
  runRows(rows);
}

// Data-type pairings, with and without quantisation. Quantised rows start from `quantHalf`, and
// each changes one further setting.
TEST_F(AttnProjChecks, DataTypesAndQuantisation) {
  const std::vector<Row> rows = {
      {"int32 filters", [](AttnProjCall& c) { c.w = I32; }, nullptr,
       failed("(filters[0].dtype == OVRA_DTYPE_FLOAT || filters[0].dtype == OVRA_DTYPE_HALF || filters[0].dtype == "
              "quant_dtype || filters[0].dtype == OVRA_DTYPE_BFLOAT16)")},
      {"int8 filters, bfloat16 output", [](AttnProjCall& c) { c.w = I8, c.out = B, c.math = F; }, nullptr,
       failed("(input_dtype != OVRA_DTYPE_BFLOAT16 && outputs[0].dtype != OVRA_DTYPE_BFLOAT16)",
              "Bfloat16 data type is not supported in quant mode.")},
      {"4-bit filters, odd input", [](AttnProjCall& c) { quantHalf(c, false), c.quant.bits = 4, c.input_size = 767; },
       nullptr, failed("(input_size % 2) == (0)")},
      {"float input, half compute", [](AttnProjCall& c) { c.in = c.w = c.out = F; }, nullptr,
       failed("(attn_proj_desc->math_pre) == (OVRA_DTYPE_FLOAT)")},
      {"quantised input, per-channel filters", [](AttnProjCall& c) { quantHalf(c, true), c.quant.per_channel = true; },
       nullptr,
       failed("(attn_proj_quant_desc->quant_per_tensor == true)", "bert qat is not supported in perchannel mode.")},
      {"quantised input, half output", [](AttnProjCall& c) { quantHalf(c, true), c.out = H; }, nullptr,
       failed("(outputs[0].dtype) == (quant_dtype)")},
      {"quantised input, post layernorm", [](AttnProjCall& c) { quantHalf(c, true), c.mode = 3, one(c, 0); }, nullptr,
       failed("(post_layernorm == false)")},
      {"quantised input, residual", [](AttnProjCall& c) { quantHalf(c, true), c.mode = 1, one(c, 0); }, nullptr,
       failed("(has_residual == false)")},
      {"quantised input, alpha 0.5", [](AttnProjCall& c) { quantHalf(c, true), c.alpha = 0.5f; }, nullptr,
       failed("(attn_proj_desc->alpha) == (1.0f)")},
      {"quantised input, beta NaN", [](AttnProjCall& c) { quantHalf(c, true), c.beta = std::nanf(""); }, nullptr,
       failed("(attn_proj_desc->beta) == (1.0f)")},
      {"int8 input, pre layernorm", [](AttnProjCall& c) { quantHalf(c, true), c.in = I8, c.out = H, c.mode = 2; },
       nullptr, failed("(pre_layernorm == false)")},
      {"int8 input, int8 output", [](AttnProjCall& c) { quantHalf(c, true), c.in = I8; }, nullptr,
       failed("(outputs[0].dtype == OVRA_DTYPE_FLOAT || outputs[0].dtype == OVRA_DTYPE_HALF)")},
      {"filter-only quantisation, quantised residual",
       [](AttnProjCall& c) { quantHalf(c, false), c.quant.residual_quant = true; }, nullptr,
       failed("(attn_proj_quant_desc->residual_input_quant == false)")},
      {"filter-only quantisation, query factor",
       [](AttnProjCall& c) { quantHalf(c, false), c.quant.after_query_factor = true; }, nullptr,
       failed("(attn_proj_quant_desc->after_query_factor == false)")},
      {"filter-only quantisation, int8 input", [](AttnProjCall& c) { quantHalf(c, false), c.in = I8, c.math = F; },
       nullptr, failed("(input_dtype == OVRA_DTYPE_FLOAT || input_dtype == OVRA_DTYPE_HALF)")},
      {"filter-only quantisation, float output", [](AttnProjCall& c) { quantHalf(c, false), c.out = F; }, nullptr,
       failed("(outputs[0].dtype) == (input_dtype)")},
      {"float filters on half input", [](AttnProjCall& c) { c.w = F; }, nullptr,
       failed("(filters[0].dtype) == (input_dtype)")},
      {"float output of half input", [](AttnProjCall& c) { c.out = F; }, nullptr,
       failed("(outputs[0].dtype) == (input_dtype)")},
      {"int8 filters without quantize descriptor, with bias", [](AttnProjCall& c) { c.w = I8; }, nullptr,
       failed("(biass[0].dtype) == (fpx_dtype)")},
      {"float bias of half call", nullptr,
       [](AttnProjArgs& a, Pool& p) { a.bias_desc[0] = a.bias_desc[1] = a.bias_desc[2] = p.make(F, {64}); },
       failed("(biass[0].dtype) == (fpx_dtype)")},
      {"half residual of a quantised residual",
       [](AttnProjCall& c) {
         // The residual type follows the input, or for an INT8 input it follows the output (HALF
         // here). A quantised residual needs the quant type, so HALF fails.
         quantHalf(c, true), c.in = I8, c.out = H, c.mode = 1, one(c, 0), c.quant.residual_quant = true;
       },
       nullptr, failed("(residual_desc.dtype) == (quant_dtype)")},
      {"float residual", [](AttnProjCall& c) { c.mode = 1, one(c, 0), c.residual_dtype = F; }, nullptr,
       failed("(residual_desc.dtype) == (fpx_dtype)")},
      {"rank-2 residual", [](AttnProjCall& c) { c.mode = 1, one(c, 0); },
       [](AttnProjArgs& a, Pool& p) {
         // The same 16 × 64 values as `[2, 8, 64]`, but the residual must have the output's rank.
         a.residual_desc = p.make(H, {16, 64});
       },
       failed("(residual_desc.dim) == (outputs[0].dim)")},
      {"residual of one token", [](AttnProjCall& c) { c.mode = 1, one(c, 0); },
       [](AttnProjArgs& a, Pool& p) {
         // Rank matches, so the per-dimension comparison with the output fails at the sequence
         // length.
         a.residual_desc = p.make(H, {2, 1, 64});
       },
       failed("(residual_desc.dims[i]) == (outputs[0].dims[i])")},
      {"quantised input above 2048", [](AttnProjCall& c) { quantHalf(c, true), c.input_size = 2560; }, nullptr,
       failed("(is_quant_mode == false)",
              "Quant_mode (input and filter quant together) is not supported when input_size > 2048.")},
      {"TensorFloat-32 with hidden 2049",
       [](AttnProjCall& c) {
         // All four types are FLOAT, so the earlier TF32 type checks pass; the row reaches the
         // TF32 limit with hidden 2049 while the input stays at 1024.
         c.allow_tf32 = true, c.in = c.w = c.out = c.math = F, c.hidden = 2049, c.input_size = 1024;
       },
       nullptr,
       failed("(attn_proj_desc->allow_tf32 == false)", "TensorFloat-32 is not supported when input_size > 2048.")},
  };
  // Each row is checked for its own status and Error line.
  runRows(rows);
}

// Layernorm parameter shapes and types for the three norm types, the stored layernorm output, and
// the pack-mode valid-token tensor.
TEST_F(AttnProjChecks, LayernormParametersAndPackMode) {
  // Mode 2 is pre layernorm: its scale and bias have length `input_size` (64).
  const auto pre = [](AttnProjCall& c) { c.mode = 2; };
  // Post layernorm with one projection. Hidden 48 differs from the input's 64, so a length-64
  // parameter, correct for pre layernorm, fails the `hidden_size` check here.
  const auto post = [](AttnProjCall& c) { c.mode = 3, one(c, 0), c.hidden = 48; };
  // RMS norm still checks any scale and bias descriptors it is given.
  const auto rms = [](AttnProjCall& c) { c.mode = 2, c.ln_type = OVRA_TRANSFORMER_RMSNORM; };
  // Scale norm takes a one-element scale.
  const auto scale = [](AttnProjCall& c) { c.mode = 2, c.ln_type = OVRA_TRANSFORMER_SCALENORM; };
  const std::vector<Row> rows = {
      {"rank-2 layernorm scale", pre,
       [](AttnProjArgs& a, Pool& p) {
         // Rank 2 with the right 64 values.
         a.ln_scale_desc = p.make(H, {1, 64});
       },
       failed("(layernorm_scale_tensor.dim) == (1)")},
      {"rank-2 layernorm bias", pre,
       [](AttnProjArgs& a, Pool& p) {
         // Same check for the bias.
         a.ln_bias_desc = p.make(H, {1, 64});
       },
       failed("(layernorm_bias_tensor.dim) == (1)")},
      {"float layernorm scale", pre, [](AttnProjArgs& a, Pool& p) { a.ln_scale_desc = p.make(F, {64}); },
       failed("(layernorm_scale_tensor.dtype) == (fpx_dtype)")},
      {"float layernorm bias", pre, [](AttnProjArgs& a, Pool& p) { a.ln_bias_desc = p.make(F, {64}); },
       failed("(layernorm_bias_tensor.dtype) == (fpx_dtype)")},
      {"RMS norm, rank-2 scale", rms,
       [](AttnProjArgs& a, Pool& p) {
         // RMS norm checks the scale's rank like layer norm does.
         a.ln_scale_desc = p.make(H, {1, 64});
       },
       failed("(layernorm_scale_tensor.dim) == (1)")},
      {"RMS norm, float bias", rms, [](AttnProjArgs& a, Pool& p) { a.ln_bias_desc = p.make(F, {64}); },
       failed("(layernorm_bias_tensor.dtype) == (fpx_dtype)")},
      {"RMS norm with quantised input",
       [](AttnProjCall& c) { c.mode = 2, c.ln_type = OVRA_TRANSFORMER_RMSNORM, quantHalf(c, true); }, nullptr,
       failed("(attn_proj_quant_desc->follow_filter_dtype == false)",
              "RMSNORM is not supported in quant_mode (input and filter quant together).")},
      {"scale norm, float scale", scale, [](AttnProjArgs& a, Pool& p) { a.ln_scale_desc = p.make(F, {1}); },
       failed("(layernorm_scale_tensor.dtype) == (fpx_dtype)")},
      {"scale norm, rank-2 scale", scale,
       [](AttnProjArgs& a, Pool& p) {
         // One value, but rank 2; a scale-norm scale must be `[1]`.
         a.ln_scale_desc = p.make(H, {1, 1});
       },
       failed("(layernorm_scale_tensor.dim) == (1)")},
      {"scale norm with quantised input",
       [](AttnProjCall& c) { c.mode = 2, c.ln_type = OVRA_TRANSFORMER_SCALENORM, quantHalf(c, true); }, nullptr,
       failed("(attn_proj_quant_desc->follow_filter_dtype == false)",
              "SCALENORM is not supported in quant_mode (input and filter quant together).")},
      {"pre layernorm bias length (before the scale)", pre,
       [](AttnProjArgs& a, Pool& p) { a.ln_bias_desc = a.ln_scale_desc = p.make(H, {63}); },
       failed("(layernorm_bias_tensor.dims[0]) == (input_size)")},
      {"pre layernorm scale length", pre, [](AttnProjArgs& a, Pool& p) { a.ln_scale_desc = p.make(H, {63}); },
       failed("(layernorm_scale_tensor.dims[0]) == (input_size)")},
      {"pre RMS scale length", rms, [](AttnProjArgs& a, Pool& p) { a.ln_scale_desc = p.make(H, {63}); },
       failed("(layernorm_scale_tensor.dims[0]) == (input_size)")},
      {"pre RMS bias length", rms, [](AttnProjArgs& a, Pool& p) { a.ln_bias_desc = p.make(H, {63}); },
       failed("(layernorm_bias_tensor.dims[0]) == (input_size)")},
      {"pre scale norm of a vector", scale, [](AttnProjArgs& a, Pool& p) { a.ln_scale_desc = p.make(H, {64}); },
       failed("(layernorm_scale_tensor.dims[0]) == (1)")},
      {"post layernorm bias length", post, [](AttnProjArgs& a, Pool& p) { a.ln_bias_desc = p.make(H, {64}); },
       failed("(layernorm_bias_tensor.dims[0]) == (hidden_size)")},
      {"post layernorm scale length", post, [](AttnProjArgs& a, Pool& p) { a.ln_scale_desc = p.make(H, {64}); },
       failed("(layernorm_scale_tensor.dims[0]) == (hidden_size)")},
      {"post RMS scale length", [&](AttnProjCall& c) { post(c), c.ln_type = OVRA_TRANSFORMER_RMSNORM; },
       [](AttnProjArgs& a, Pool& p) { a.ln_scale_desc = p.make(H, {64}); },
       failed("(layernorm_scale_tensor.dims[0]) == (hidden_size)")},
      {"post scale norm of a vector", [&](AttnProjCall& c) { post(c), c.ln_type = OVRA_TRANSFORMER_SCALENORM; },
       [](AttnProjArgs& a, Pool& p) { a.ln_scale_desc = p.make(H, {48}); },
       failed("(layernorm_scale_tensor.dims[0]) == (1)")},
      {"stored layernorm of a quantised residual",
       [](AttnProjCall& c) { c.mode = 2, c.store_ln = true, quantHalf(c, true), c.quant.residual_quant = true; },
       nullptr, failed("(layernorm_out_desc.dtype) == (quant_dtype)")},
      {"float stored layernorm", [](AttnProjCall& c) { c.mode = 2, c.store_ln = true, c.ln_out_dtype = F; }, nullptr,
       failed("(layernorm_out_desc.dtype) == (fpx_dtype)")},
      {"rank-2 stored layernorm", [](AttnProjCall& c) { c.mode = 2, c.store_ln = true; },
       [](AttnProjArgs& a, Pool& p) {
         // The stored layernorm must be `[batch, seq, input_size]`: here `[2, 8, 64]`.
         a.ln_out_desc = p.make(H, {16, 64});
       },
       failed("(layernorm_out_desc.dim) == (3)")},
      {"stored layernorm batch", [](AttnProjCall& c) { c.mode = 2, c.store_ln = true; },
       [](AttnProjArgs& a, Pool& p) {
         // Batch 1 against 2.
         a.ln_out_desc = p.make(H, {1, 8, 64});
       },
       failed("(layernorm_out_desc.dims[0]) == (batch_size)")},
      {"stored layernorm sequence", [](AttnProjCall& c) { c.mode = 2, c.store_ln = true; },
       [](AttnProjArgs& a, Pool& p) {
         // Sequence 7 against 8.
         a.ln_out_desc = p.make(H, {2, 7, 64});
       },
       failed("(layernorm_out_desc.dims[1]) == (seq_len)")},
      {"stored layernorm width", [](AttnProjCall& c) { c.mode = 2, c.store_ln = true; },
       [](AttnProjArgs& a, Pool& p) {
         // Width 63 against `input_size` 64.
         a.ln_out_desc = p.make(H, {2, 8, 63});
       },
       failed("(layernorm_out_desc.dims[2]) == (input_size)")},
      {"pack mode of two batches", [](AttnProjCall& c) { c.pack = true; },
       [](AttnProjArgs& a, Pool& p) {
         // Pack mode needs batch 1. The input and all three outputs are replaced together so the
         // output-shape checks still agree and only `(1) == (batch_size)` fails.
         a.input_desc = p.make(H, {2, 8, 64});
         // A separate descriptor for each output.
         for (auto& o : a.out_desc) o = p.make(H, {2, 8, 64});
       },
       failed("(1) == (batch_size)")},
      {"float valid tokens", [](AttnProjCall& c) { c.pack = true; },
       [](AttnProjArgs& a, Pool& p) { a.valid_token_desc = p.make(F, {3}); },
       failed("(valid_token_desc.dtype) == (OVRA_DTYPE_INT32)")},
      {"rank-2 valid tokens", [](AttnProjCall& c) { c.pack = true; },
       [](AttnProjArgs& a, Pool& p) {
         // Three counts as rank 2.
         a.valid_token_desc = p.make(I32, {1, 3});
       },
       failed("(valid_token_desc.dim) == (1)")},
      {"no valid tokens", [](AttnProjCall& c) { c.pack = true; },
       [](AttnProjArgs& a, Pool& p) { a.valid_token_desc = p.make(I32, {0}); },
       failed("(valid_token_desc.dims[0]) > (0)")},
  };
  // The last row uses a zero-length valid-token vector, which fails `dims[0] > 0`.
  runRows(rows);
}

// Query-factor limits, null and aliased pointers, and size limits. The size rows read only
// descriptors, so huge shapes need no device memory.
TEST_F(AttnProjChecks, PointersAndSizes) {
  // Replaces the input descriptor and all three filter, output and bias descriptors with HALF ones
  // of the given shapes. The pointers stay those of the small default tensors, so no tensor of the
  // declared size is made.
  const auto desc_only = [](std::vector<int64_t> in, std::vector<int64_t> filter, std::vector<int64_t> out) {
    return [=](AttnProjArgs& a, Pool& p) {
      a.input_desc = p.make(H, in);
      for (int i = 0; i < 3; ++i) {
        a.filter_desc[i] = p.make(H, filter);
        a.out_desc[i] = p.make(H, out);
        // The bias length is the filter's first dimension, its hidden size.
        a.bias_desc[i] = p.make(H, {filter[0]});
      }
    };
  };
  // Size rows by element count. 150000 × 14336 = 2,150,400,000 input elements exceed
  // 2,147,483,647. In the output row, 200000 × 16384 = 3,276,800,000 output elements exceed it
  // while the input (3,200,000) does not. In the filter row, the output is exactly 2,147,483,647
  // and passes, and the filter's 2,147,483,647 × 16 exceeds the limit.
  const std::vector<Row> rows = {
      {"query factor with two projections",
       [](AttnProjCall& c) { quantHalf(c, true), c.v = false, c.quant.after_query_factor = true; }, nullptr,
       failed("(attn_proj_quant_desc->after_query_factor) == (false)")},
      {"query factor with int8 input",
       [](AttnProjCall& c) { quantHalf(c, true), c.in = I8, c.out = H, c.quant.after_query_factor = true; }, nullptr,
       failed("(attn_proj_quant_desc->after_query_factor) == (false)")},
      {"workspace size without workspace", nullptr, [](AttnProjArgs& a, Pool&) { a.workspace_size = 16; },
       failed("(workspace) != (__null)")},
      {"no input", nullptr, [](AttnProjArgs& a, Pool&) { a.input = nullptr; }, failed("(input) != (__null)")},
      {"no residual", [](AttnProjCall& c) { c.mode = 1, one(c, 0); },
       [](AttnProjArgs& a, Pool&) { a.residual = nullptr; }, failed("(residual) != (__null)")},
      {"q filter descriptor of an absent projection, no filter", [](AttnProjCall& c) { one(c, 1); },
       [](AttnProjArgs& a, Pool& p) {
         // With only k computed, a q filter descriptor without data is still refused: a given
         // descriptor needs its pointer.
         a.filter_desc[0] = p.make(H, {64, 64});
       },
       failed("(q_filter) != (__null)")},
      {"no k filter", nullptr, [](AttnProjArgs& a, Pool&) { a.filter[1] = nullptr; }, failed("(k_filter) != (__null)")},
      {"no v filter", nullptr, [](AttnProjArgs& a, Pool&) { a.filter[2] = nullptr; }, failed("(v_filter) != (__null)")},
      {"no q bias", nullptr, [](AttnProjArgs& a, Pool&) { a.bias[0] = nullptr; }, failed("(q_bias) != (__null)")},
      {"no v bias", nullptr, [](AttnProjArgs& a, Pool&) { a.bias[2] = nullptr; }, failed("(v_bias) != (__null)")},
      {"no layernorm scale", [](AttnProjCall& c) { c.mode = 2; }, [](AttnProjArgs& a, Pool&) { a.ln_scale = nullptr; },
       failed("(layernorm_scale) != (__null)")},
      {"no layernorm bias", [](AttnProjCall& c) { c.mode = 2; }, [](AttnProjArgs& a, Pool&) { a.ln_bias = nullptr; },
       failed("(layernorm_bias) != (__null)")},
      {"RMS norm scale descriptor without data",
       [](AttnProjCall& c) { c.mode = 2, c.ln_type = OVRA_TRANSFORMER_RMSNORM; },
       [](AttnProjArgs& a, Pool&) { a.ln_scale = nullptr; },
       failed("((layernorm_scale == __null && layernorm_scale_desc == __null) || (layernorm_scale != __null && "
              "layernorm_scale_desc != __null))",
              "Layernorm_scale and layernorm_scale_desc should be NULL or\" \"!NULL simultaneously when ln_type is "
              "RMSNORM")},
      {"RMS norm bias without descriptor", [](AttnProjCall& c) { c.mode = 2, c.ln_type = OVRA_TRANSFORMER_RMSNORM; },
       [](AttnProjArgs& a, Pool&) { a.ln_bias_desc = nullptr; },
       failed("((layernorm_bias == __null && layernorm_bias_desc == __null) || (layernorm_bias != __null && "
              "layernorm_bias_desc != __null))",
              "Layernorm_bias and layernorm_bias_desc should be NULL or !NULL simultaneously\" \"when ln_type is "
              "RMSNORM")},
      {"scale norm without scale", [](AttnProjCall& c) { c.mode = 2, c.ln_type = OVRA_TRANSFORMER_SCALENORM; },
       [](AttnProjArgs& a, Pool&) { a.ln_scale = nullptr; }, failed("(layernorm_scale) != (__null)")},
      {"no q output", nullptr, [](AttnProjArgs& a, Pool&) { a.out[0] = nullptr; }, failed("(q_out) != (__null)")},
      {"q output is the input", nullptr, [](AttnProjArgs& a, Pool&) { a.out[0] = const_cast<void*>(a.input); },
       failed("(input) != (q_out)")},
      {"k output descriptor of an absent projection, no output", [](AttnProjCall& c) { one(c, 0); },
       [](AttnProjArgs& a, Pool& p) {
         // Likewise for an output descriptor of a projection that is not computed.
         a.out_desc[1] = p.make(H, {2, 8, 64});
       },
       failed("(k_out) != (__null)")},
      {"v output is the input", nullptr, [](AttnProjArgs& a, Pool&) { a.out[2] = const_cast<void*>(a.input); },
       failed("(input) != (v_out)")},
      {"no stored layernorm", [](AttnProjCall& c) { c.mode = 2, c.store_ln = true; },
       [](AttnProjArgs& a, Pool&) { a.ln_out = nullptr; }, failed("(layernorm_out) != (__null)")},
      {"stored layernorm is the input", [](AttnProjCall& c) { c.mode = 2, c.store_ln = true; },
       [](AttnProjArgs& a, Pool&) { a.ln_out = const_cast<void*>(a.input); }, failed("(input) != (layernorm_out)")},
      {"input size 15", [](AttnProjCall& c) { c.input_size = 15; }, nullptr, failed("(input_size) >= (16)")},
      {"hidden size 15", [](AttnProjCall& c) { c.hidden = 15; }, nullptr, failed("(hidden_size) >= (16)")},
      {"pre layernorm of 14337",
       [](AttnProjCall& c) { c.mode = 2, c.input_size = 14337, c.batch = 1, c.seq = 1, c.hidden = 16; }, nullptr,
       failed("(input_size) <= (14336)")},
      {"post layernorm of hidden 14337",
       [](AttnProjCall& c) { c.mode = 3, one(c, 0), c.hidden = 14337, c.batch = 1, c.seq = 1, c.input_size = 16; },
       nullptr, failed("(hidden_size) <= (14336)")},
      {"129 heads",
       [](AttnProjCall& c) { c.trans_out = true, c.heads = 129, c.hidden = 129 * 16, c.batch = 1, c.seq = 1; }, nullptr,
       failed("(head_num) <= (128)")},
      {"head-major input of 14337",
       [](AttnProjCall& c) {
         // Head-major calls apply the 14336 input limit too; one head of 16 keeps the head checks
         // passing.
         c.trans_out = true, c.heads = 1, c.hidden = 16, c.input_size = 14337, c.batch = 1, c.seq = 1;
       },
       nullptr, failed("(input_size) <= (14336)")},
      {"head size 257", [](AttnProjCall& c) { c.trans_out = true, c.heads = 1, c.hidden = 257; }, nullptr,
       failed("(head_size) <= (256)")},
      {"head size 15", [](AttnProjCall& c) { c.trans_out = true, c.heads = 2, c.hidden = 30; }, nullptr,
       failed("(head_size) >= (16)")},
      {"input of 14337", [](AttnProjCall& c) { c.input_size = 14337, c.batch = 1, c.seq = 1, c.hidden = 16; }, nullptr,
       failed("(input_size) <= (14336)")},
      {"input of more than 2^31 - 1 elements", nullptr, desc_only({1, 150000, 14336}, {16, 14336}, {1, 150000, 16}),
       failed("(input_total_size) <= ((2147483647))")},
      {"output of more than 2^31 - 1 elements", nullptr, desc_only({1, 200000, 16}, {16384, 16}, {1, 200000, 16384}),
       failed("(output_total_size) <= ((2147483647))")},
      // An output of exactly 2^31 - 1 elements passes (then the filter is too large).
      {"filter of more than 2^31 - 1 elements", nullptr, desc_only({1, 1, 16}, {2147483647, 16}, {1, 1, 2147483647}),
       failed("(weight_total_size) <= ((2147483647))")},
  };
  // Rows run in the order the operator checks them.
  runRows(rows);
}

// The architecture gate, the TF32 and BFLOAT16 gates on QDX370, and the layernorm epsilon range
// `[0, 1e-4]`.
TEST_F(AttnProjChecks, DeviceGenerationAndEpsilon) {
  // `ASSERT_TRUE` inside the lambda ends only the lambda, but its failure still fails the test.
  const auto model = [](const char* name) { return [=](AttnProjCall&) { ASSERT_TRUE(emu::setDeviceModel(0, name)); }; };
  // The same gate text for every model that is refused.
  const std::string arch = failed("(arch == OVRA_QDX370 || arch == OVRA_QDX500)");
  std::vector<Row> rows;
  // Each of these four models is refused by the same check; `runRows` resets the device between
  // them.
  for (const char* m : {"QDX220", "QDX270", "QDX290", "7R2100"}) rows.push_back({m, model(m), nullptr, arch});
  rows.push_back({"TensorFloat-32 on 372",
                  [](AttnProjCall& c) {
                    // QDX370 passes the architecture gate, so the TF32 gate is the one reached.
                    ASSERT_TRUE(emu::setDeviceModel(0, "QDX370"));
                    c.allow_tf32 = true, c.in = c.w = c.out = c.math = F;
                  },
                  nullptr, failed("(arch == OVRA_QDX500)", "TensorFloat-32 is only supported on QDX500 series")});
  rows.push_back({"bfloat16 on 372",
                  [](AttnProjCall& c) {
                    // Likewise for BFLOAT16, with FLOAT compute so the compute-type check passes.
                    ASSERT_TRUE(emu::setDeviceModel(0, "QDX370"));
                    c.in = c.w = c.out = B, c.math = F;
                  },
                  nullptr, failed("(arch == OVRA_QDX500)", "BFLOAT16 is only supported on QDX500 series")});
  // 2e-4 is above the 1e-4 limit.
  rows.push_back({"eps 2e-4", [](AttnProjCall& c) { c.eps = 2e-4f; }, nullptr,
                  failed("(attn_proj_desc->layernorm_eps) <= (1.0e-4)")});
  // NaN fails `<= 1e-4` because every ordered comparison with NaN is false.
  rows.push_back({"eps NaN", [](AttnProjCall& c) { c.eps = std::nanf(""); }, nullptr,
                  failed("(attn_proj_desc->layernorm_eps) <= (1.0e-4)")});
  // Negative eps fails `>= 0`; -0.0 compares equal to 0 and passes in `EdgesThatPass`.
  rows.push_back({"negative eps", [](AttnProjCall& c) { c.eps = -1e-7f; }, nullptr,
                  failed("(attn_proj_desc->layernorm_eps) >= (0.0f)")});
  // The device changes made by these rows are undone by `runRows` after each row.
  runRows(rows);
}

// What passes: the limits themselves, and settings the checks leave alone.
TEST_F(AttnProjChecks, EdgesThatPass) {
  // The exact limits: eps 1e-4, eps -0.0, sizes 16, 256 head size, 128 heads and TF32 at input
  // 2048. It also covers mode 9, RMS norm with no scale or bias, post layernorm with one filter,
  // head-major with pre layernorm, and no bias.
  const std::vector<std::function<void(AttnProjCall&)>> passing = {
      [](AttnProjCall& c) { c.eps = 1.0e-4f; },
      [](AttnProjCall& c) { c.eps = -0.0f; },
      [](AttnProjCall& c) { c.input_size = c.hidden = 16; },
      [](AttnProjCall& c) { c.mode = 9; },  // outside 0 to 7: no layer norm, no residual
      [](AttnProjCall& c) { c.mode = 2, c.ln_type = OVRA_TRANSFORMER_RMSNORM, c.ln_scale = c.ln_bias = false; },
      [](AttnProjCall& c) { c.mode = 6, one(c, 0); },
      [](AttnProjCall& c) { c.trans_out = true, c.heads = 4, c.mode = 2; },
      [](AttnProjCall& c) { c.trans_out = true, c.heads = 1, c.hidden = 256; },
      [](AttnProjCall& c) { c.trans_out = true, c.heads = 128, c.hidden = 128 * 16, c.batch = 1, c.seq = 1; },
      [](AttnProjCall& c) { c.bias = false; },
      [](AttnProjCall& c) { c.allow_tf32 = true, c.in = c.w = c.out = c.math = F, c.input_size = 2048; },
  };
  // Each setting is run on its own call.
  for (size_t i = 0; i < passing.size(); ++i) {
    // The index names the failing setting.
    SCOPED_TRACE(i);
    AttnProjCall c;
    c.random_data = false;
    // Applied before the arguments are built, as a row's `on_call` is.
    passing[i](c);
    AttnProjArgs a(c);
    // Captures the log so the test can check that no check printed an Error.
    quill_extra::ScopedLogCapture log;
    // The handle is the fixture's, and the run succeeds under dry mode.
    EXPECT_EQ(a.run(handle), OVRA_STATUS_SUCCESS);
    // Nothing but the once-per-process notice of the post-layernorm structures.
    for (const std::string& line : ovra_test::logBodies(log.text()))
      EXPECT_EQ(line.rfind("[Warning]: [ovraTransformerAttnProj]: The post layernorm ability ", 0), 0u) << line;
  }
  // has_bias false: bias descriptors and pointers are never looked at.
  AttnProjCall c;
  // With no bias, a malformed bias descriptor and a null bias pointer both pass.
  c.bias = false;
  c.random_data = false;
  AttnProjArgs a(c);
  Pool p;
  // An INT32 `[3, 3]` descriptor would fail every bias check if it were read.
  a.bias_desc[0] = p.make(I32, {3, 3});
  // The null pointer would fail the `v_bias`-style pointer check if it were read.
  a.bias[1] = nullptr;
  // Success shows neither was looked at.
  EXPECT_EQ(a.run(handle), OVRA_STATUS_SUCCESS);
}

// The device gate and the combinations that have no kernel end before
// anything is recorded or launched.
TEST_F(AttnProjChecks, RefusedBeforeAnythingRuns) {
  // Failures after the argument checks: the device gate, the workspace size against the workspace
  // query, and combinations with no kernel. These return `MISMATCH` or `NOT_SUPPORTED`, or
  // `BAD_PARAM` for the workspace and absent-descriptor type rows.
  const std::vector<Row> rows = {
      {"two cores per cluster", [](AttnProjCall&) { ASSERT_TRUE(emu::setDeviceAttribute(0, 518, 2)); }, nullptr,
       "[ovraTransformerAttnProj]: only support one cluster with 4 cores.", OVRA_STATUS_MISMATCH},
      {"no cluster", [](AttnProjCall&) { ASSERT_TRUE(emu::setClusterLimit(0, 0)); }, nullptr,
       "[ovraTransformerAttnProj]: failed to choose kernel to launch: the context allows no cluster.",
       OVRA_STATUS_MISMATCH},
      {"workspace below the query", [](AttnProjCall& c) { c.mode = 2; },
       [](AttnProjArgs& a, Pool&) { a.workspace_size -= 2; },
       failed("(workspace_size) >= (required_workspace_size)",
              "The workspace holds 2046 bytes; ovraGetTransformerAttnProjWorkspaceSize asks for 2048.")},
      {"int8 filters without descriptor, int32 output", [](AttnProjCall& c) { c.w = I8, c.out = I32, c.bias = false; },
       nullptr,
       "[ovraTransformerAttnProj]: no kernel for input OVRA_DTYPE_HALF, filter OVRA_DTYPE_INT8, compute "
       "OVRA_DTYPE_HALF, output OVRA_DTYPE_INT32.",
       OVRA_STATUS_NOT_SUPPORTED},
      {"int8 input on the fused-GEMM path",
       [](AttnProjCall& c) { c.in = c.w = I8, c.math = F, c.out = F, c.bias = false, c.input_size = 2560; }, nullptr,
       "[ovraTransformerAttnProj]: no fused GEMM kernel for input OVRA_DTYPE_INT8, filter OVRA_DTYPE_INT8, compute "
       "OVRA_DTYPE_FLOAT, output OVRA_DTYPE_FLOAT.",
       OVRA_STATUS_NOT_SUPPORTED},
      {"int8 output on the fused-GEMM path",
       [](AttnProjCall& c) { c.w = I8, c.out = I8, c.bias = false, c.input_size = 2560; }, nullptr,
       "[ovraTransformerAttnProj]: no fused GEMM kernel for input OVRA_DTYPE_HALF, filter OVRA_DTYPE_INT8, compute "
       "OVRA_DTYPE_HALF, output OVRA_DTYPE_INT8.",
       OVRA_STATUS_NOT_SUPPORTED},
      {"post layernorm of an int8 output",
       [](AttnProjCall& c) {
         // INT8 output with post layernorm on one projection. RMS norm lets the scale and bias be
         // absent.
         c.w = I8, c.out = I8, c.bias = false, c.mode = 3, one(c, 0), c.ln_type = OVRA_TRANSFORMER_RMSNORM;
         // No layernorm tensors are made, which RMS norm accepts.
         c.ln_scale = c.ln_bias = false;
       },
       nullptr, "[ovraTransformerAttnProj]: no post layernorm kernel for output OVRA_DTYPE_INT8.",
       OVRA_STATUS_NOT_SUPPORTED},
      // The first given descriptor picks the kernel instance: an INT8 one of a
      // projection not computed would make the kernel read the HALF k filter
      // as bytes, or write the HALF k output as floats.
      {"filter descriptor of an absent projection of another type", [](AttnProjCall& c) { one(c, 1); },
       [](AttnProjArgs& a, Pool& p) {
         // The INT8 descriptor belongs to q, which is not computed. It borrows k's filter pointer
         // so the null check passes and the type check is reached.
         a.filter_desc[0] = p.make(I8, {64, 64});
         // A non-null pointer for the absent q filter.
         a.filter[0] = a.filter[1];
       },
       failed("(weight_dtype) == (filters[0].dtype)",
              "A filter descriptor of a projection that is not computed must have the data type of the computed "
              "filters.")},
      {"output descriptor of an absent projection of another type", [](AttnProjCall& c) { one(c, 2); },
       [](AttnProjArgs& a, Pool& p) {
         // Only v is computed; a FLOAT descriptor for absent k differs from v's HALF.
         a.out_desc[1] = p.make(F, {2, 8, 64});
         // Borrows v's output so k's pointer check passes.
         a.out[1] = a.out[2];
       },
       failed("(output_dtype) == (outputs[0].dtype)",
              "An output descriptor of a projection that is not computed must have the data type of the computed "
              "outputs.")},
  };
  // Each of these ends before any launch, as the test's comment states.
  runRows(rows);
}

// Descriptors of projections that are not computed, of the computed type,
// change nothing.
TEST_F(AttnProjChecks, AbsentProjectionDescriptorsOfTheComputedType) {
  // Descriptors for absent projections that match the computed type are accepted.
  AttnProjCall c;
  // Zeros are enough; the test only checks the status.
  c.random_data = false;
  // Only k is computed.
  one(c, 1);
  AttnProjArgs a(c);
  Pool p;
  // HALF like k, borrowing k's filter so its pointer is non-null.
  a.filter_desc[0] = p.make(H, {64, 64});
  a.filter[0] = a.filter[1];
  // HALF like k's output, borrowing k's output pointer.
  a.out_desc[2] = p.make(H, {2, 8, 64});
  a.out[2] = a.out[1];
  // Success shows the absent descriptors change nothing when their types match.
  EXPECT_EQ(a.run(handle), OVRA_STATUS_SUCCESS);
}

}  // namespace
