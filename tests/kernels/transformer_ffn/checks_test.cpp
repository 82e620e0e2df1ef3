// ovraTransformerFFN's checks in the order the operator runs them: one row
// per check with its exact lines and status, nothing launched and no
// recording level left open; the arch gates, the zero-element returns, the
// TF32 notices and the edge cases the checks settle.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "core/gen_case/gen_case.h"
#include "ffn_test_util.h"
#include "kernels/transformer_ffn/transformer_ffn.h"
#include "support/launch_checks.h"

namespace {

using namespace ffn_test;  // NOLINT
using ovra_test::errorLine;
using ovra_test::warningLine;

// Drives the operator's argument checks table by table: each Row names a spec edit, a call edit,
// the expected status and the exact log text. runRows builds the call, drains the log, runs the
// call, and then compares the status, the log, the launch count and the open recording levels.
// Descriptors that a row substitutes come from make and are owned by a per-row pool, so they
// outlive the run. Separate tests cover calls that must pass, the large-tensor edge, the TF32
// warnings, zero-element returns, and a zero filter size whose output byte count overflows 64
// bits. kOp and kOpColon are the two prefixes the checks print; they differ only in a colon after
// the operator name.
const std::string kOp = "ovraTransformerFFN check failed: ";
const std::string kOpColon = "ovraTransformerFFN: check failed: ";

// One expected outcome of a call. setup edits the spec before FfnCall is built, call edits the
// built call, and lines must equal the logged text exactly, with an empty string meaning nothing
// was logged.
struct Row {
  std::string name;
  std::function<void(FfnSpec&)> setup;
  // The pool is passed in so that a row can make replacement descriptors that stay alive until its
  // run has returned.
  std::function<void(FfnCall&, std::vector<std::unique_ptr<Descriptor>>&)> call;
  ovraStatus_t status;
  std::string lines;  // exact log text (Error and Warning lines)
  // The device model and cluster count given to device() before the row runs. Rows that leave them
  // unset get QDX370 with 8 clusters, the arch the comments call 372.
  std::string model = "QDX370";
  int clusters = 8;
  // When true, the row runs with a null handle instead of the fixture's handle. Only the first
  // Pointers row sets it.
  bool null_handle = false;
};

// No-op setup and call, for rows that keep the default spec or the default call.
void none(FfnSpec&) {}
void keep(FfnCall&, std::vector<std::unique_ptr<Descriptor>>&) {}
// A line as logged: line feeds inside a message become blanks.
std::string err(std::string body) {
  // Messages logged across several lines, such as qat_message, are compared as one line, with each
  // line feed turned into a blank.
  for (char& ch : body)
    if (ch == '\n') ch = ' ';
  return errorLine(body);
}

// A descriptor of another shape or type for a row, kept alive by the pool.
ovraTensorDescriptor_t make(std::vector<std::unique_ptr<Descriptor>>& pool, ovraDataType_t t,
                            std::vector<int64_t> dims, ovraTensorLayout_t layout = OVRA_LAYOUT_ARRAY) {
  // The descriptor is owned by the pool, so the raw handle returned stays valid as long as the
  // caller's pool. runRows keeps that pool until after the run.
  pool.push_back(std::make_unique<Descriptor>(t, std::move(dims), layout));
  return pool.back()->desc;
}

class FfnChecks : public DryFfnTest {
 protected:
  // Each row starts from a fresh device and a fresh spec with s.data and s.alloc_weights cleared,
  // then applies its own setup. A row therefore states only what differs from the default call.
  void runRows(const std::vector<Row>& rows) {
    for (const Row& r : rows) {
      SCOPED_TRACE(r.name);
      device(r.model, r.clusters);
      FfnSpec s;
      s.data = false;
      s.alloc_weights = false;
      // Setup runs before FfnCall is built, so spec fields shape the descriptors the call makes.
      // The call edit runs afterwards and replaces or nulls single members.
      r.setup(s);
      std::vector<std::unique_ptr<Descriptor>> pool;
      FfnCall c(s);
      r.call(c, pool);
      // Drains whatever building the call logged, and clearLaunchLog resets the launch count. The
      // expectations below then see only this run's log and launches.
      take();
      emu::clearLaunchLog();
      EXPECT_EQ(c.run(r.null_handle ? nullptr : handle), r.status);
      // take() returns the text logged since the last drain. The comparison is exact, so an extra
      // message or a missing warning fails the row.
      EXPECT_EQ(take(), r.lines);
      EXPECT_EQ(emu::launchCount(), 0u);
      // Every early return from the checks must close each recording level it opened. A return
      // that skips the close leaves this count above zero.
      EXPECT_EQ(ovra_extra::gen_case::detail::threadOpenLevels(), 0);
    }
  }
};

// Pointers (step 1), in order.
TEST_F(FfnChecks, Pointers) {
  using C = FfnCall;
  using P = std::vector<std::unique_ptr<Descriptor>>;
  // Each row nulls one pointer of an otherwise valid call, listed in the order the operator tests
  // them. The pair row nulls two pointers to show that desc is reported before output_desc. A
  // workspace size of 1 with the call's null workspace is refused, while CallsThatPass shows that
  // a null workspace with size 0 passes.
  std::vector<Row> rows = {
      {"handle", none, keep, OVRA_STATUS_BAD_PARAM, err(kOp + "handle != NULL. ")},
      {"desc", none, [](C& c, P&) { c.desc = nullptr; }, OVRA_STATUS_BAD_PARAM, err(kOp + "desc != NULL. ")},
      {"desc before output_desc", none, [](C& c, P&) { c.desc = nullptr, c.output_desc = nullptr; },
       OVRA_STATUS_BAD_PARAM, err(kOp + "desc != NULL. ")},
      {"output_desc", none, [](C& c, P&) { c.output_desc = nullptr; }, OVRA_STATUS_BAD_PARAM,
       err(kOp + "output_desc != NULL. ")},
      {"input_desc", none, [](C& c, P&) { c.input_desc = nullptr; }, OVRA_STATUS_BAD_PARAM,
       err(kOp + "input_desc != NULL. ")},
      {"inner_weights_desc", none, [](C& c, P&) { c.inner_desc = nullptr; }, OVRA_STATUS_BAD_PARAM,
       err(kOp + "inner_weights_desc != NULL. ")},
      {"outer_weights_desc", none, [](C& c, P&) { c.outer_desc = nullptr; }, OVRA_STATUS_BAD_PARAM,
       err(kOp + "outer_weights_desc != NULL. ")},
      {"output", none, [](C& c, P&) { c.output_ptr = nullptr; }, OVRA_STATUS_BAD_PARAM, err(kOp + "output != NULL. ")},
      {"input", none, [](C& c, P&) { c.input = nullptr; }, OVRA_STATUS_BAD_PARAM, err(kOp + "input != NULL. ")},
      {"inner_weights", none, [](C& c, P&) { c.inner = nullptr; }, OVRA_STATUS_BAD_PARAM,
       err(kOp + "inner_weights != NULL. ")},
      {"outer_weights", none, [](C& c, P&) { c.outer = nullptr; }, OVRA_STATUS_BAD_PARAM,
       err(kOp + "outer_weights != NULL. ")},
      {"workspace with a size", none, [](C& c, P&) { c.workspace_size = 1; }, OVRA_STATUS_BAD_PARAM,
       err(kOp + "workspace != NULL. ")},
  };
  // Set after the list because the aggregate initializers leave null_handle at false. Row 0 keeps
  // every pointer and fails on the null handle alone.
  rows[0].null_handle = true;
  runRows(rows);
}

// Shapes, types and layouts (steps 3 and 4).
TEST_F(FfnChecks, ShapesTypesAndLayouts) {
  using C = FfnCall;
  using P = std::vector<std::unique_ptr<Descriptor>>;
  // Builders that return a call edit swapping in a new input or output descriptor. The default
  // call is 3-D {2, 8, 64}, so {2, 8, 32}, {3, 8, 64} and {2, 9, 64} each break exactly one
  // dimension.
  auto input = [](ovraDataType_t t, std::vector<int64_t> d, ovraTensorLayout_t l = OVRA_LAYOUT_ARRAY) {
    return [=](C& c, P& p) { c.input_desc = make(p, t, d, l); };
  };
  auto output = [](ovraDataType_t t, std::vector<int64_t> d, ovraTensorLayout_t l = OVRA_LAYOUT_ARRAY) {
    return [=](C& c, P& p) { c.output_desc = make(p, t, d, l); };
  };
  // rank2 makes the default call 2-D with 16 rows and hidden 64. As a result, {17, 64} mismatches
  // the rows and {16, 65} mismatches the hidden size.
  auto rank2 = [](FfnSpec& s) { s.rank2 = true; };
  const std::vector<Row> rows = {
      {"ranks differ", none, output(H, {16, 64}), OVRA_STATUS_BAD_PARAM,
       err(kOp + "output_desc_dim == input_desc_dim. ")},
      {"3-D output hidden", none, output(H, {2, 8, 32}), OVRA_STATUS_BAD_PARAM,
       err(kOp + "output_desc_dims[2] == desc->hidden_size. ")},
      {"3-D input hidden", none, input(H, {2, 8, 32}), OVRA_STATUS_BAD_PARAM,
       err(kOp + "input_desc_dims[2] == desc->hidden_size. ")},
      {"3-D batch", none, input(H, {3, 8, 64}), OVRA_STATUS_BAD_PARAM,
       err(kOp + "input_desc_dims[0] == output_desc_dims[0]. ")},
      {"3-D sequence", none, input(H, {2, 9, 64}), OVRA_STATUS_BAD_PARAM,
       err(kOp + "input_desc_dims[1] == output_desc_dims[1]. ")},
      {"2-D output hidden", rank2, output(H, {16, 65}), OVRA_STATUS_BAD_PARAM,
       err(kOp + "output_desc_dims[1] == desc->hidden_size. ")},
      {"2-D input hidden", rank2, input(H, {16, 65}), OVRA_STATUS_BAD_PARAM,
       err(kOp + "input_desc_dims[1] == desc->hidden_size. ")},
      {"2-D rows", rank2, input(H, {17, 64}), OVRA_STATUS_BAD_PARAM,
       err(kOp + "input_desc_dims[0] == output_desc_dims[0]. ")},
      {"4-D", none,
       [](C& c, P& p) {
         // Matching 4-D input and output pass the rank-equality check and reach the dim-count
         // check, which logs its own message without the check-failed prefix.
         c.input_desc = make(p, H, {1, 2, 8, 64});
         c.output_desc = make(p, H, {1, 2, 8, 64});
       },
       OVRA_STATUS_BAD_PARAM, err("ovraTransformerFFN: input and output descriptor dim error")},
      {"input type", none, input(OVRA_DTYPE_INT8, {2, 8, 64}), OVRA_STATUS_BAD_PARAM,
       err(kOp + "(input_desc_dtype == OVRA_DTYPE_HALF || input_desc_dtype == OVRA_DTYPE_FLOAT). ")},
      {"output type", none, output(OVRA_DTYPE_BFLOAT16, {2, 8, 64}), OVRA_STATUS_BAD_PARAM,
       err(kOp + "(output_desc_dtype == OVRA_DTYPE_HALF || output_desc_dtype == OVRA_DTYPE_FLOAT). ")},
      {"types differ", none, output(F, {2, 8, 64}), OVRA_STATUS_BAD_PARAM,
       err(kOp + "input_desc_dtype == output_desc_dtype. ")},
      {"input layout", none, input(H, {2, 8, 64}, OVRA_LAYOUT_NHWC), OVRA_STATUS_BAD_PARAM,
       err(kOp + "input_desc_layout == OVRA_LAYOUT_ARRAY. ")},
      {"output layout", none, output(H, {2, 8, 64}, OVRA_LAYOUT_NTC), OVRA_STATUS_BAD_PARAM,
       err(kOp + "output_desc_layout == OVRA_LAYOUT_ARRAY. ")},
      {"inner weights rank", none, [](C& c, P& p) { c.inner_desc = make(p, H, {256, 64}); }, OVRA_STATUS_BAD_PARAM,
       err(kOp + "inner_weights_desc_dim == 1. ")},
      {"outer weights rank", none, [](C& c, P& p) { c.outer_desc = make(p, H, {64, 256}); }, OVRA_STATUS_BAD_PARAM,
       err(kOp + "outer_weights_desc_dim == 1. ")},
  };
  runRows(rows);
}

// The device query and the arch gates (steps 5 and 6).
TEST_F(FfnChecks, DeviceAndArchGates) {
  using C = FfnCall;
  using P = std::vector<std::unique_ptr<Descriptor>>;
  // weights sets the weights type through the spec. eps writes layernorm_eps into the built call's
  // descriptor, overriding whatever the spec gave it.
  auto weights = [](ovraDataType_t t) { return [=](FfnSpec& s) { s.w = t; }; };
  auto eps = [](float e) {
    return [=](C& c, P&) {
      c.desc->layernorm_eps = e;
    };
  };
  // Gate rows by arch, each breaking one rule. Model 7R2100 returns MISMATCH rather than
  // BAD_PARAM. QDX290 accepts only INT16 or INT8 weights, so its outer-weights row makes the inner
  // weights INT8 to leave the outer descriptor as the only fault. The default 372 also takes HALF
  // and FLOAT weights. QDX590 refuses INT16 and bounds eps, the sizes and two features. The eps
  // value 2e-4 passes >= 0 and fails <= 1e-4, while NaN fails >= 0 because every comparison with
  // NaN is false.
  std::vector<Row> rows = {
      {"7R", none, keep, OVRA_STATUS_MISMATCH, err("ovraTransformerFFN: Unsupported device type."), "7R2100", 2},
      {"290 half weights", none, keep, OVRA_STATUS_BAD_PARAM,
       err(kOp + "(inner_weights_desc_dtype == OVRA_DTYPE_INT16 || inner_weights_desc_dtype == OVRA_DTYPE_INT8). "),
       "QDX290", 16},
      {"290 outer weights", weights(I8), [](C& c, P& p) { c.outer_desc = make(p, H, {100}); }, OVRA_STATUS_BAD_PARAM,
       err(kOp + "(outer_weights_desc_dtype == OVRA_DTYPE_INT16 || outer_weights_desc_dtype == OVRA_DTYPE_INT8). "),
       "QDX290", 16},
      {"372 weights type", weights(OVRA_DTYPE_INT32), keep, OVRA_STATUS_BAD_PARAM,
       err(kOp + "inner_weights_desc_dtype == OVRA_DTYPE_INT16 || inner_weights_desc_dtype == OVRA_DTYPE_INT8 || "
                 "inner_weights_desc_dtype == OVRA_DTYPE_HALF || inner_weights_desc_dtype == OVRA_DTYPE_FLOAT. ")},
      {"372 outer type", none, [](C& c, P& p) { c.outer_desc = make(p, OVRA_DTYPE_BFLOAT16, {100}); },
       OVRA_STATUS_BAD_PARAM,
       err(kOp + "outer_weights_desc_dtype == OVRA_DTYPE_INT16 || outer_weights_desc_dtype == OVRA_DTYPE_INT8 || "
                 "outer_weights_desc_dtype == OVRA_DTYPE_HALF || outer_weights_desc_dtype == OVRA_DTYPE_FLOAT. ")},
      {"592 int16 weights", weights(I16), keep, OVRA_STATUS_BAD_PARAM,
       err(kOp + "(inner_weights_desc_dtype == OVRA_DTYPE_FLOAT || inner_weights_desc_dtype == OVRA_DTYPE_HALF || "
                 "inner_weights_desc_dtype == OVRA_DTYPE_INT8). "),
       "QDX590", 8},
      {"592 outer int16", none, [](C& c, P& p) { c.outer_desc = make(p, I16, {100}); }, OVRA_STATUS_BAD_PARAM,
       err(kOp + "(outer_weights_desc_dtype == OVRA_DTYPE_FLOAT || outer_weights_desc_dtype == OVRA_DTYPE_HALF || "
                 "outer_weights_desc_dtype == OVRA_DTYPE_INT8). "),
       "QDX590", 8},
      {"592 eps above", none, eps(2e-4f), OVRA_STATUS_BAD_PARAM, err(kOpColon + "desc->layernorm_eps <= 1e-4. "),
       "QDX590", 8},
      {"592 eps negative", none, eps(-1e-9f), OVRA_STATUS_BAD_PARAM, err(kOpColon + "desc->layernorm_eps >= 0. "),
       "QDX590", 8},
      {"592 eps NaN", none, eps(std::nanf("")), OVRA_STATUS_BAD_PARAM, err(kOpColon + "desc->layernorm_eps >= 0. "),
       "QDX590", 8},
      {"592 hidden 15", [](FfnSpec& s) { s.hidden = 15; }, keep, OVRA_STATUS_BAD_PARAM,
       err(kOpColon + "desc->hidden_size >= 16. "), "QDX590", 8},
      {"592 filter 15", [](FfnSpec& s) { s.filter = 15; }, keep, OVRA_STATUS_BAD_PARAM,
       err(kOpColon + "desc->filter_size >= 16. "), "QDX590", 8},
      {"592 inner layer norm", [](FfnSpec& s) { s.inner_ln = true; }, keep, OVRA_STATUS_BAD_PARAM,
       err(kOp + "desc->enable_inner_layernormal == false. "), "QDX590", 8},
      {"592 online quantify", [](FfnSpec& s) { s.q.online = true; }, keep, OVRA_STATUS_BAD_PARAM,
       err(kOp + "desc->enable_online_quantify == false. "), "QDX590", 8},
  };
  runRows(rows);
}

// Size limits, TF32 notices and the weights (steps 7 to 9).
TEST_F(FfnChecks, SizeLimitsAndWeights) {
  using C = FfnCall;
  using P = std::vector<std::unique_ptr<Descriptor>>;
  // shape fixes batch and sequence at 1, so only hidden and filter size the tensors.
  auto shape = [](int h, int f) { return [=](FfnSpec& s) { s.hidden = h, s.filter = f, s.seq = 1, s.batch = 1; }; };
  // Hidden 14337 is one past the 14336 that CallsThatPass accepts on QDX590. Hidden 2600 is not a
  // multiple of 512 (5 × 512 = 2560 passes with filter 4096). Hidden 1000 passes with filter 8192
  // but fails with 8193, so a filter past 8192 also demands the multiple of 512. With FLOAT
  // weights and hidden 4096, filter 131073 exceeds large_tensor_limit / hidden_size. Structure 6
  // is refused on both arch 372 and QDX590.
  const std::vector<Row> rows = {
      {"hidden 14337", shape(14337, 64), keep, OVRA_STATUS_BAD_PARAM, err(kOpColon + "desc->hidden_size <= 14336. ")},
      {"large hidden not a multiple of 512", shape(2600, 64), keep, OVRA_STATUS_BAD_PARAM,
       err(kOpColon + "desc->hidden_size % 512 == 0. ")},
      {"large filter, hidden not a multiple of 512", shape(1000, 8193), keep, OVRA_STATUS_BAD_PARAM,
       err(kOpColon + "desc->hidden_size % 512 == 0. ")},
      {"large tensor", [](FfnSpec& s) { s.hidden = 4096, s.filter = 131073, s.w = s.in = F, s.seq = s.batch = 1; },
       keep, OVRA_STATUS_BAD_PARAM,
       err(kOpColon + "desc->filter_size <= large_tensor_limit / desc->hidden_size. ")},
      {"structure 6", [](FfnSpec& s) { s.structure = 6; }, keep, OVRA_STATUS_BAD_PARAM,
       err(kOpColon + "desc->layernorm_structure != OVRA_TRANSFORMER_POST_LAYERNORM_INSIDE_RESIDUAL. ")},
      {"structure 6 on 592", [](FfnSpec& s) { s.structure = 6; }, keep, OVRA_STATUS_BAD_PARAM,
       err(kOpColon + "desc->layernorm_structure != OVRA_TRANSFORMER_POST_LAYERNORM_INSIDE_RESIDUAL. "), "QDX590",
       8},
      {"weights types differ", none, [](C& c, P& p) { c.outer_desc = make(p, F, {100}); }, OVRA_STATUS_BAD_PARAM,
       err(kOp + "inner_weights_desc_dtype == outer_weights_desc_dtype. ")},
      {"inner weights layout", none, [](C& c, P& p) { c.inner_desc = make(p, H, {100}, OVRA_LAYOUT_NHWC); },
       OVRA_STATUS_BAD_PARAM, err(kOp + "inner_weights_desc_layout == OVRA_LAYOUT_ARRAY. ")},
      {"outer weights layout", none, [](C& c, P& p) { c.outer_desc = make(p, H, {100}, OVRA_LAYOUT_NCHW); },
       OVRA_STATUS_BAD_PARAM, err(kOp + "outer_weights_desc_layout == OVRA_LAYOUT_ARRAY. ")},
      {"372 weights of another type than the input", [](FfnSpec& s) { s.w = F; }, keep, OVRA_STATUS_BAD_PARAM,
       err(kOp + "inner_weights_desc_dtype == input_desc_dtype. ")},
      // A negative inner width never reaches the kernel choice.
      {"negative filter", none, [](C& c, P&) { c.desc->filter_size = -4; }, OVRA_STATUS_BAD_PARAM,
       err(kOpColon + "desc->filter_size >= 0. ")},
  };
  runRows(rows);
}

// Compute type, device facts, norm operands, sizes and scale (steps 11 to 14).
TEST_F(FfnChecks, ComputeTypeNormOperandsAndScale) {
  using C = FfnCall;
  using P = std::vector<std::unique_ptr<Descriptor>>;
  // RMS norm rows run on arch 290 (arch 372 takes the feed-forward kernels for it): int16 weights.
  auto structure = [](int st, ovraTransformerNormType_t norm = OVRA_TRANSFORMER_LAYERNORM) {
    // Sets layernorm_structure and the norm type. RMS norm also switches to INT16 weights so that
    // the row can run on QDX290.
    return [=](FfnSpec& s) {
      s.structure = st, s.norm = norm;
      if (norm == OVRA_TRANSFORMER_RMSNORM) s.w = I16;
    };
  };
  // Writes post_scale into the built call's descriptor.
  auto post = [](float v) {
    return [=](C& c, P&) {
      c.desc->post_scale = v;
    };
  };
  // Rows with structures 2 to 5 each drop one norm operand and fail that operand's != NULL check.
  // RMS norm accepts a scale or a bias only as a matching descriptor-and-pointer pair, and scale
  // norm refuses a scale of hidden size. Inner layer norm wants a scale and bias of hidden +
  // filter elements, so 64 alone fails. Both 0.f and -0.f compare equal to 0 and fail post_scale
  // != 0. The two-cluster 372 rows show that inner layer norm and INT16 weights are refused there.
  const std::vector<Row> rows = {
      {"float weights, half compute", [](FfnSpec& s) { s.in = s.w = F, s.precision = true, s.compute = H; }, keep,
       OVRA_STATUS_BAD_PARAM,
       err("ovraTransformerFFN: compute data type must be float when the data type of filters is float.")},
      {"372 two clusters, inner layer norm", [](FfnSpec& s) { s.inner_ln = true; }, keep, OVRA_STATUS_BAD_PARAM,
       err(kOp + "desc->enable_inner_layernormal == false. "), "QDX370", 2},
      {"372 two clusters, int16", [](FfnSpec& s) { s.w = I16; }, keep, OVRA_STATUS_BAD_PARAM,
       err(kOp + "weights_dt != OVRA_DTYPE_INT16. "), "QDX370", 2},
      {"layer norm scale desc", structure(2), [](C& c, P&) { c.ln_scale_desc = nullptr; }, OVRA_STATUS_BAD_PARAM,
       err(kOpColon + "layernorm_scale_desc != NULL. ")},
      {"layer norm bias desc", structure(3), [](C& c, P&) { c.ln_bias_desc = nullptr; }, OVRA_STATUS_BAD_PARAM,
       err(kOpColon + "layernorm_bias_desc != NULL. ")},
      {"layer norm scale", structure(4), [](C& c, P&) { c.ln_scale = nullptr; }, OVRA_STATUS_BAD_PARAM,
       err(kOp + "layernorm_scale != NULL. ")},
      {"layer norm bias", structure(5), [](C& c, P&) { c.ln_bias = nullptr; }, OVRA_STATUS_BAD_PARAM,
       err(kOp + "layernorm_bias != NULL. ")},
      {"rms scale pair", structure(5, OVRA_TRANSFORMER_RMSNORM), [](C& c, P&) { c.ln_scale = nullptr; },
       OVRA_STATUS_BAD_PARAM,
       err(kOpColon + "(layernorm_scale_desc == NULL && layernorm_scale == NULL) || (layernorm_scale_desc != NULL && "
                      "layernorm_scale != NULL). "),
       "QDX290", 16},
      {"rms bias pair", structure(5, OVRA_TRANSFORMER_RMSNORM), [](C& c, P&) { c.ln_bias_desc = nullptr; },
       OVRA_STATUS_BAD_PARAM,
       err(kOpColon + "(layernorm_bias_desc == NULL && layernorm_bias == NULL) || (layernorm_bias_desc != NULL && "
                      "layernorm_bias != NULL). "),
       "QDX290", 16},
      {"scale norm scale desc", structure(2, OVRA_TRANSFORMER_SCALENORM), [](C& c, P&) { c.ln_scale_desc = nullptr; },
       OVRA_STATUS_BAD_PARAM, err(kOpColon + "layernorm_scale_desc != NULL. ")},
      {"scale norm scale", structure(2, OVRA_TRANSFORMER_SCALENORM), [](C& c, P&) { c.ln_scale = nullptr; },
       OVRA_STATUS_BAD_PARAM, err(kOp + "layernorm_scale != NULL. ")},
      {"layer norm scale rank", structure(2), [](C& c, P& p) { c.ln_scale_desc = make(p, H, {1, 64}); },
       OVRA_STATUS_BAD_PARAM, err(kOp + "layernorm_scale_desc_dim == 1. ")},
      {"layer norm scale size", structure(2), [](C& c, P& p) { c.ln_scale_desc = make(p, H, {65}); },
       OVRA_STATUS_BAD_PARAM, err(kOp + "layernorm_scale_desc_dims[0] == desc->hidden_size. ")},
      {"layer norm bias rank", structure(2), [](C& c, P& p) { c.ln_bias_desc = make(p, H, {64, 1}); },
       OVRA_STATUS_BAD_PARAM, err(kOp + "layernorm_bias_desc_dim == 1. ")},
      {"layer norm bias size", structure(2), [](C& c, P& p) { c.ln_bias_desc = make(p, H, {32}); },
       OVRA_STATUS_BAD_PARAM, err(kOp + "layernorm_bias_desc_dims[0] == desc->hidden_size. ")},
      {"rms bias size", structure(2, OVRA_TRANSFORMER_RMSNORM), [](C& c, P& p) { c.ln_bias_desc = make(p, H, {32}); },
       OVRA_STATUS_BAD_PARAM, err(kOp + "layernorm_bias_desc_dims[0] == desc->hidden_size. "), "QDX290", 16},
      {"scale norm of hidden size", structure(2, OVRA_TRANSFORMER_SCALENORM),
       [](C& c, P& p) { c.ln_scale_desc = make(p, H, {64}); }, OVRA_STATUS_BAD_PARAM,
       err(kOp + "layernorm_scale_desc_dims[0] == 1. ")},
      {"inner layer norm scale size", [](FfnSpec& s) { s.inner_ln = true; },
       [](C& c, P& p) { c.ln_scale_desc = make(p, H, {64}); }, OVRA_STATUS_BAD_PARAM,
       err(kOp + "layernorm_scale_desc_dims[0] == desc->hidden_size + desc->filter_size. ")},
      {"inner layer norm bias", [](FfnSpec& s) { s.inner_ln = true; },
       [](C& c, P& p) { c.ln_bias_desc = make(p, H, {64}); }, OVRA_STATUS_BAD_PARAM,
       err(kOp + "layernorm_bias_desc_dims[0] == desc->hidden_size + desc->filter_size. ")},
      {"post scale 0", none, post(0.f), OVRA_STATUS_BAD_PARAM, err(kOp + "post_scale != 0. ")},
      {"post scale -0", none, post(-0.f), OVRA_STATUS_BAD_PARAM, err(kOp + "post_scale != 0. ")},
  };
  runRows(rows);
}

// Route, QAT weights, int8 rules and precision (steps 15 to 19), and the
// weights tensors that must hold one plain matrix.
TEST_F(FfnChecks, RouteInt8AndPrecision) {
  using C = FfnCall;
  using P = std::vector<std::unique_ptr<Descriptor>>;
  // The QAT rule text exactly as the operator logs it, line feeds included. err turns each line
  // feed into a blank before the comparison.
  const std::string qat_message =
      "ovraTransformerFFN: When use the QAT interface, the following conditions must be met: \n(1) input data type "
      "must be float or half.\n(2) enable_online_quantify == false.\n(3) active_mode != OVRA_ACTIVATION_SWISH.\n(4) "
      "layernorm_structure must be \nOVRA_TRANSFORMER_PRE_LAYERNORM_OUTSIDE_RESIDUAL "
      "orOVRA_TRANSFORMER_PRE_LAYERNORM_INSIDE_RESIDUAL(5) local_input_quant == false.\n(6) quant_per_tensor == "
      "true.\n(7) use_fc1_aftergemm_quant_params and use_fc2_aftergemm_quant_params \nmust be both true or "
      "false\n(8) compute_dtype == OVRA_DTYPE_FLOAT or OVRA_DTYPE_HALF(9) use_quantify_scale == true && "
      "use_quantify_offset == false.\n";
  // Sets INT8 weights, quantization, the QAT flag and a norm structure in one step. The swish row
  // applies this first and then changes the activation.
  auto int8 = [](int structure, bool qat) {
    return [=](FfnSpec& s) { s.w = I8, s.quant = true, s.q.qat = qat, s.structure = structure; };
  };
  // Returns its argument unchanged as a std::function, so every bias lambda takes the Row's call
  // type.
  auto bias = [](std::function<void(C&, P&)> f) { return f; };
  // Inner layer norm requires weights, input and output of one type, and its padded weights must
  // fit within 4 × pram_total. Hidden 2048 and filter 1280 are already multiples of 256, so HALF
  // weights need 2048 × 1280 × 2 = 5,242,880 bytes, which the row expects to be refused. The
  // default inner bias is [256] (the filter size) and the outer bias is [64] (the hidden size). A
  // FLOAT bias with HALF input fails the type check, while a HALF bias with FLOAT input passes it
  // and fails the equality check. On QDX590, INT8 allows only layer norm, hidden up to 2048 and
  // filter up to 8192. An inner weights descriptor of 16383 elements is one short of 64 × 256.
  const std::vector<Row> rows = {
      {"inner route weights", [](FfnSpec& s) { s.inner_ln = true, s.w = I16; }, keep, OVRA_STATUS_BAD_PARAM,
       err(kOp + "weights_dt == input_dt && output_dt == input_dt. ")},
      {"inner route PRAM", [](FfnSpec& s) { s.inner_ln = true, s.hidden = 2048, s.filter = 1280, s.seq = 1; }, keep,
       OVRA_STATUS_BAD_PARAM,
       err(kOp + "PAD_UP(hidden_size, 256) * PAD_UP(filter_size, 256) * weights_dt_size <= 4 * pram_total. ")},
      {"inner bias desc", none, bias([](C& c, P&) { c.inner_bias_desc = nullptr; }), OVRA_STATUS_BAD_PARAM,
       err(kOp + "inner_bias_desc != NULL. ")},
      {"outer bias desc", none, bias([](C& c, P&) { c.outer_bias_desc = nullptr; }), OVRA_STATUS_BAD_PARAM,
       err(kOp + "outer_bias_desc != NULL. ")},
      {"inner bias", none, bias([](C& c, P&) { c.inner_bias = nullptr; }), OVRA_STATUS_BAD_PARAM,
       err(kOp + "inner_bias != NULL. ")},
      {"outer bias", none, bias([](C& c, P&) { c.outer_bias = nullptr; }), OVRA_STATUS_BAD_PARAM,
       err(kOp + "outer_bias != NULL. ")},
      {"inner bias rank", none, bias([](C& c, P& p) { c.inner_bias_desc = make(p, H, {1, 256}); }),
       OVRA_STATUS_BAD_PARAM, err(kOp + "inner_bias_desc_dim == 1. ")},
      {"inner bias size", none, bias([](C& c, P& p) { c.inner_bias_desc = make(p, H, {64}); }), OVRA_STATUS_BAD_PARAM,
       err(kOp + "inner_bias_desc_dims[0] == desc->filter_size. ")},
      {"outer bias rank", none, bias([](C& c, P& p) { c.outer_bias_desc = make(p, H, {64, 1}); }),
       OVRA_STATUS_BAD_PARAM, err(kOp + "outer_bias_desc_dim == 1. ")},
      {"outer bias size", none, bias([](C& c, P& p) { c.outer_bias_desc = make(p, H, {256}); }), OVRA_STATUS_BAD_PARAM,
       err(kOp + "outer_bias_desc_dims[0] == desc->hidden_size. ")},
      {"inner bias type", none, bias([](C& c, P& p) { c.inner_bias_desc = make(p, F, {256}); }), OVRA_STATUS_BAD_PARAM,
       err(kOp + "(inner_bias_desc_dtype == OVRA_DTYPE_HALF || input_desc_dtype == OVRA_DTYPE_FLOAT). ")},
      {"outer bias type", none, bias([](C& c, P& p) { c.outer_bias_desc = make(p, F, {64}); }), OVRA_STATUS_BAD_PARAM,
       err(kOp + "(outer_bias_desc_dtype == OVRA_DTYPE_HALF || input_desc_dtype == OVRA_DTYPE_FLOAT). ")},
      {"float input, half inner bias", [](FfnSpec& s) { s.in = s.w = F; },
       bias([](C& c, P& p) { c.inner_bias_desc = make(p, H, {256}); }), OVRA_STATUS_BAD_PARAM,
       err(kOp + "input_desc_dtype == inner_bias_desc_dtype. ")},
      {"float input, half outer bias", [](FfnSpec& s) { s.in = s.w = F; },
       bias([](C& c, P& p) { c.outer_bias_desc = make(p, H, {64}); }), OVRA_STATUS_BAD_PARAM,
       err(kOp + "input_desc_dtype == outer_bias_desc_dtype. ")},
      {"inner bias layout", none, bias([](C& c, P& p) { c.inner_bias_desc = make(p, H, {256}, OVRA_LAYOUT_NC); }),
       OVRA_STATUS_BAD_PARAM, err(kOp + "inner_bias_desc_layout == OVRA_LAYOUT_ARRAY. ")},
      {"outer bias layout", none, bias([](C& c, P& p) { c.outer_bias_desc = make(p, H, {64}, OVRA_LAYOUT_NC); }),
       OVRA_STATUS_BAD_PARAM, err(kOp + "outer_bias_desc_layout == OVRA_LAYOUT_ARRAY. ")},
      {"QAT interface, half weights",
       [](FfnSpec& s) { s.quant = true, s.q.qat = true, s.structure = 5; }, keep, OVRA_STATUS_BAD_PARAM,
       err("ovraTransformerFFN: When use QAT interface, the weights datatype must be OVRA_DTYPE_INT8.")},
      {"592 int8, rms norm", [](FfnSpec& s) { s.w = I8, s.quant = true, s.structure = 5, s.norm = OVRA_TRANSFORMER_RMSNORM; },
       keep, OVRA_STATUS_BAD_PARAM, err(kOp + "desc->norm_type == OVRA_TRANSFORMER_LAYERNORM. "), "QDX590", 8},
      {"592 int8, wide hidden", [](FfnSpec& s) { s.w = I8, s.quant = true, s.structure = 5, s.hidden = 2560, s.seq = 1; },
       keep, OVRA_STATUS_BAD_PARAM, err(kOp + "hidden_size <= 2048. "), "QDX590", 8},
      {"592 int8, wide filter",
       [](FfnSpec& s) { s.w = I8, s.quant = true, s.structure = 5, s.hidden = 512, s.filter = 8704, s.seq = 1; }, keep,
       OVRA_STATUS_BAD_PARAM, err(kOp + "filter_size <= 8192. "), "QDX590", 8},
      {"QAT int8, structure 0", int8(0, true), keep, OVRA_STATUS_BAD_PARAM, err(qat_message)},
      {"QAT int8, swish", [=](FfnSpec& s) { int8(5, true)(s), s.act = OVRA_ACTIVATION_SWISH; }, keep,
       OVRA_STATUS_BAD_PARAM, err(qat_message)},
      {"int8, structure 2", int8(2, false), keep, OVRA_STATUS_BAD_PARAM,
       err("ovraTransformerFFN: When weights data type is int8, input data type must be half of float, "
           "enable_online_quantify == false, layernorm_structure == OVRA_TRANSFORMER_PRE_LAYERNORM_OUTSIDE_RESIDUAL "
           "or OVRA_TRANSFORMER_PRE_LAYERNORM_INSIDE_RESIDUALactive_mode != OVRA_ACTIVATION_SWISH ")},
      {"precision call, int16 weights", [](FfnSpec& s) { s.w = I16, s.precision = true, s.compute = F; }, keep,
       OVRA_STATUS_BAD_PARAM,
       err("ovraTransformerFFN: The data type of filters must be half or float when call "
           "ovraSetTransformerFFNPrecisionMode interface.")},
      {"half compute and post layer norm", [](FfnSpec& s) { s.precision = true, s.compute = H, s.structure = 7; },
       keep, OVRA_STATUS_BAD_PARAM,
       err("ovraTransformerFFN: not allow to use post layernorm when input data type and compute data type is both "
           "half.")},
      {"inner weights shorter than one matrix", none, [](C& c, P& p) { c.inner_desc = make(p, H, {16383}); },
       OVRA_STATUS_BAD_PARAM, err(kOp + "inner_weights_elements >= (int64_t)desc->hidden_size * desc->filter_size. ")},
      {"outer weights shorter than one matrix", none, [](C& c, P& p) { c.outer_desc = make(p, H, {100}); },
       OVRA_STATUS_BAD_PARAM, err(kOp + "outer_weights_elements >= (int64_t)desc->hidden_size * desc->filter_size. ")},
  };
  runRows(rows);
}

// Calls that pass where a stricter reading might refuse them.
TEST_F(FfnChecks, CallsThatPass) {
  // Pass rows carry no status or log text, because each one must return SUCCESS with nothing
  // logged.
  struct Pass {
    std::string name;
    std::function<void(FfnSpec&)> setup;
    std::function<void(FfnCall&)> call;
    std::string model;
    int clusters;
  };
  // A null workspace with size 0, missing operands for structure 1, RMS norm without a scale,
  // scale norm without a bias, and a NaN post_scale (NaN != 0 holds) all pass. So do the size
  // edges 14336, 2560 × 4096 and 1000 × 8192 on QDX590. FLOAT weights pass without the precision
  // call, and HALF compute passes with structure 5, unlike structure 7 in RouteInt8AndPrecision.
  const std::vector<Pass> rows = {
      {"workspace NULL with size 0", [](FfnSpec&) {}, [](FfnCall&) {}, "QDX370", 8},
      {"structure 1 without norm operands", [](FfnSpec& s) { s.structure = 1; },
       [](FfnCall& c) { c.ln_scale_desc = c.ln_bias_desc = nullptr, c.ln_scale = c.ln_bias = nullptr; }, "QDX370", 8},
      {"rms norm without scale", [](FfnSpec& s) { s.structure = 2, s.norm = OVRA_TRANSFORMER_RMSNORM; },
       [](FfnCall& c) { c.ln_scale_desc = nullptr, c.ln_scale = nullptr; }, "QDX370", 8},
      {"scale norm of [1] without bias", [](FfnSpec& s) { s.structure = 2, s.norm = OVRA_TRANSFORMER_SCALENORM; },
       [](FfnCall& c) { c.ln_bias_desc = nullptr, c.ln_bias = nullptr; }, "QDX370", 8},
      {"post scale NaN", [](FfnSpec&) {}, [](FfnCall& c) { c.desc->post_scale = std::nanf(""); }, "QDX370",
       8},
      {"hidden 14336", [](FfnSpec& s) { s.hidden = 14336, s.filter = 64, s.seq = 1, s.batch = 1; }, [](FfnCall&) {},
       "QDX590", 8},
      {"float weights, 4096 x 131072", [](FfnSpec& s) { s.hidden = 4096, s.filter = 131072, s.in = s.w = F; },
       [](FfnCall& c) { c.workspace = nullptr; }, "none", 0},
      {"float weights without the precision call", [](FfnSpec& s) { s.in = s.w = F; }, [](FfnCall&) {}, "QDX370", 8},
      {"half compute, structure 5", [](FfnSpec& s) { s.precision = true, s.compute = H, s.structure = 5; },
       [](FfnCall&) {}, "QDX370", 8},
      {"hidden 2560 x 4096", [](FfnSpec& s) { s.hidden = 2560, s.filter = 4096, s.seq = 1, s.batch = 1; },
       [](FfnCall&) {}, "QDX590", 8},
      {"hidden 1000 x 8192", [](FfnSpec& s) { s.hidden = 1000, s.filter = 8192, s.seq = 1, s.batch = 1; },
       [](FfnCall&) {}, "QDX590", 8},
  };
  // Unlike runRows, this loop leaves s.alloc_weights at the spec's default and counts no launches,
  // since these calls go past the checks.
  for (const Pass& r : rows) {
    if (r.model == "none") continue;  // the size alone is settled by the large-tensor row below
    SCOPED_TRACE(r.name);
    device(r.model, r.clusters);
    FfnSpec s;
    s.data = false;
    r.setup(s);
    FfnCall c(s);
    r.call(c);
    take();
    EXPECT_EQ(c.run(handle), OVRA_STATUS_SUCCESS);
    EXPECT_EQ(take(), "");
  }
}

// The large-tensor limit at its edge: FLOAT weights, hidden 4096, filter
// 131072 passes (checked up to the weights, which the call does not own).
TEST_F(FfnChecks, LargeTensorLimitEdge) {
  // Reaching the plain-matrix message, instead of the large-tensor one that filter 131073 draws,
  // shows that 4096 × 131072 = 536,870,912 elements meets the limit. In other words,
  // large_tensor_limit / 4096 is at least 131072.
  device("QDX590", 8);
  FfnSpec s;
  s.data = false;
  s.alloc_weights = false;
  s.hidden = 4096, s.filter = 131072, s.in = s.w = F, s.batch = s.seq = 1;
  FfnCall c(s);
  take();
  std::vector<std::unique_ptr<Descriptor>> pool;
  c.inner_desc = make(pool, F, {100});  // short: the call ends at the plain-matrix check, after the limits
  EXPECT_EQ(c.run(handle), OVRA_STATUS_BAD_PARAM);
  EXPECT_EQ(take(), err(kOp + "inner_weights_elements >= (int64_t)desc->hidden_size * desc->filter_size. "));
}

TEST_F(FfnChecks, Tf32Notices) {
  // Asking for TF32 on QDX370 with FLOAT input and weights still succeeds. The run logs exactly
  // two warnings in this order and launches once.
  device("QDX370", 8);
  FfnSpec s;
  s.data = false;
  s.in = s.w = F, s.allow_tf32 = 1;
  FfnCall c(s);
  take();
  EXPECT_EQ(c.run(handle), OVRA_STATUS_SUCCESS);
  // On arch 372, and the descriptor's compute_dtype still reads HALF.
  EXPECT_EQ(take(), warningLine("ovraTransformerFFN: Allow_tf32 only supports QDX500 series. ") +
                        warningLine("ovraTransformerFFN: Allow_tf32 only support compute_dtype and filter_dtype is "
                                    "OVRA_DTYPE_FLOAT "));
  EXPECT_EQ(emu::launchCount(), 1u);
}

// Zero elements: nothing launched; a zero filter size zeroes the output.
TEST_F(FfnChecks, ZeroElements) {
  // Sequence 0 leaves the input with no elements. The call therefore returns SUCCESS without
  // logging or launching, and never reads the biases nulled below.
  device("QDX590", 8);
  {
    FfnSpec s;
    s.data = false;
    s.hidden = 1024, s.filter = 4096, s.seq = 0;
    FfnCall c(s);
    c.inner_bias = c.outer_bias = nullptr;  // never looked at
    take();
    EXPECT_EQ(c.run(handle), OVRA_STATUS_SUCCESS);
    EXPECT_EQ(take(), "");
    EXPECT_EQ(emu::launchCount(), 0u);
  }
  // Dry mode is turned off so that the output can be read back. With filter 0, all 2 × 64 × 1024 =
  // 131072 output values read 0, yet the launch count stays 0, so the zeroing is done without a
  // kernel launch.
  emu::setDryMode(false);
  device("QDX370", 8);
  FfnSpec s;
  s.hidden = 1024, s.filter = 0, s.batch = 2, s.seq = 64, s.alloc_weights = false;
  FfnCall c(s);
  // Syncing before the run and again before reading keeps the read ordered after the run's device
  // work.
  sync();
  EXPECT_EQ(c.run(handle), OVRA_STATUS_SUCCESS);
  sync();
  const std::vector<double> out = c.output();
  EXPECT_EQ(out.size(), 131072u);
  EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](double v) { return v == 0.0; }));
  EXPECT_EQ(emu::launchCount(), 0u);
}

// A zero filter size zeroes the output's bytes, formed in checked 64 bits:
// an output past 64 bits (it wrapped to 0, nothing zeroed and SUCCESS), or
// past INT64_MAX (a memset of 2^63 bytes), is refused before anything is
// enqueued.
TEST_F(FfnChecks, ZeroFilterSizeOutputPast64Bits) {
  using C = FfnCall;
  using P = std::vector<std::unique_ptr<Descriptor>>;
  // Both descriptors hold 2^30 × 2^30 × 4 = 2^62 elements. At 4 bytes, FLOAT gives 2^64 bytes,
  // which wraps to 0 in 64 bits. At 2 bytes, HALF gives 2^63 bytes, one past INT64_MAX.
  auto huge = [](ovraDataType_t t) {
    return [=](C& c, P& p) {
      c.input_desc = make(p, t, {1 << 30, 1 << 30, 4});
      c.output_desc = make(p, t, {1 << 30, 1 << 30, 4});
    };
  };
  // Hidden 4 matches the last dimension of huge's descriptors, so the shape checks pass and the
  // zero filter leads straight to the byte count.
  auto zero_filter = [](ovraDataType_t t) {
    return [=](FfnSpec& s) { s.hidden = 4, s.filter = 0, s.in = s.w = t; };
  };
  // Both rows must fail on the checked byte count, and runRows also confirms that nothing was
  // launched.
  const std::vector<Row> rows = {
      {"float, 2^64 bytes: wrapped to 0", zero_filter(F), huge(F), OVRA_STATUS_BAD_PARAM,
       err(kOp + "bytes.fits() && bytes.value() >= 0. ")},
      {"half, 2^63 bytes", zero_filter(H), huge(H), OVRA_STATUS_BAD_PARAM,
       err(kOp + "bytes.fits() && bytes.value() >= 0. ")},
  };
  runRows(rows);
}

}  // namespace
