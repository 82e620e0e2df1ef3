// Argument checks of ovraTransformerFeedForward: one row per check with its
// exact line and status, in the operator's order; the arch gates; the zero-row
// exit; the policy refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "core/gen_case/gen_case.h"
#include "kernels/transformer_feed_forward/ff_test_util.h"

namespace ff_test {
namespace {

using ovra_test::errorLine;

// Prefix of every error body that reports a failed check expression; errorLine wraps each body
// into a full log line before the comparison.
const std::string P = "[ovraTransformerFeedForward]: check failed: ";
// Prefix of the free-text error and warning bodies, which carry a message instead of a check
// expression.
const std::string M = "[ovraTransformerFeedForward]: ";

// Descriptors without data that a row puts in place of an argument.
struct Keep {
  // Owns each descriptor a row creates. The vector holds unique_ptrs, so each Descriptor keeps its
  // address when the vector grows and the handles already handed out stay valid.
  std::vector<std::unique_ptr<Descriptor>> d;
  // Builds a descriptor with the given dtype, dims and layout, keeps ownership and returns its
  // handle. The handle is only valid while this Keep lives, and the default layout is ARRAY, which
  // every default-case tensor is checked against.
  ovraTensorDescriptor_t make(ovraDataType_t t, std::vector<int64_t> dims, ovraTensorLayout_t l = OVRA_LAYOUT_ARRAY) {
    d.push_back(std::make_unique<Descriptor>(t, std::move(dims), l));
    return d.back()->desc;
  }
};

// One negative case: a label for the trace, edits to the case and to the built arguments, the
// exact error bodies in order, the expected status, an optional device model to switch to, and
// whether the handle is passed as null.
struct Row {
  std::string what;
  // Runs before FfArgs is built, so shapes and flags set here shape every tensor FfArgs creates. A
  // null function leaves the default case.
  std::function<void(FfCase&)> on_case;
  // Runs after FfArgs is built and overwrites single arguments. Replacement descriptors come from
  // the Keep, so they outlive the call.
  std::function<void(FfArgs&, Keep&)> on_args;
  std::vector<std::string> lines;  // Error line bodies
  // Most checks report BAD_PARAM; only the arch row overrides this with MISMATCH.
  ovraStatus_t status = OVRA_STATUS_BAD_PARAM;
  // When set, the row runs on this model and the fixture switches back to QDX590 afterwards.
  const char* model = nullptr;
  bool null_handle = false;
};

// Table-driven tests of the operator's argument checks on the dry emulator fixture. Each expected
// log is compared whole, so both the text and the order of the checks are pinned.
class FfChecksTest : public DryFfTest {
 protected:
  // For each row, builds a fresh case and arguments, applies the row's edits, makes exactly one
  // call and requires the row's status, exactly the listed error lines and nothing else, no kernel
  // launch, and no gen_case level left open by the failed call.
  void runRows(const std::vector<Row>& rows) {
    for (const Row& row : rows) {
      // Labels every failure inside this iteration with the row name, because all rows share one
      // test body.
      SCOPED_TRACE(row.what);
      // Switches the model before FfArgs is built, so the arguments and the call both see the
      // row's device.
      if (row.model) useModel(row.model);
      FfCase c;
      c.random_data = false;
      if (row.on_case) row.on_case(c);
      // Declared outside the inner block so the replacement descriptors are destroyed only after
      // FfArgs, which may still hold their handles.
      Keep keep;
      {
        FfArgs a(c, handle);
        if (row.on_args) row.on_args(a, keep);
        // Clears the launch log and drains the text log before the call, so leftovers from
        // building the arguments or from earlier rows cannot match or spoil the expectations.
        emu::clearLaunchLog();
        takeLog();
        // With null_handle the call gets nullptr while FfArgs was still built with the real
        // handle.
        EXPECT_EQ(a.run(row.null_handle ? nullptr : handle), row.status);
        std::string want;
        // Concatenates the wrapped lines in row order. An extra, missing or reordered line fails
        // the exact comparison below.
        for (const std::string& l : row.lines) want += errorLine(l);
        EXPECT_EQ(takeLog(), want);
        EXPECT_TRUE(emu::launchLog().empty());
        // A call that fails after opening gen_case levels must close them all again; a non-zero
        // count would leak into the next row.
        EXPECT_EQ(ovra_extra::gen_case::detail::threadOpenLevels(), 0);
      }
      // Restores QDX590 so the next row does not inherit this row's model.
      if (row.model) useModel("QDX590");
    }
  }
};

// Turns a default case into an int8-filter quantised case. With ptq false the input is quantised
// too; with ptq true the call is weight-only. Hidden 2048 is the lowest size the weight-only rule
// accepts, and filter 64 keeps the filter size small.
void quantised(FfCase& c, bool ptq = false) {
  c.filter = I8;
  c.use_quant = true;
  c.quant.ptq = ptq;
  if (ptq) {
    c.hidden = 2048;
    c.filter_size = 64;
  }
}

// Each row breaks exactly one argument of an otherwise valid half-precision case, and the rows
// follow the operator's check order. Null pointers and descriptors are checked first, then ranks,
// types, layouts and sizes, then arch, eps, structure, activation and compute type, then data
// pointers. For the bias and gate pointer/descriptor pairs, the expected body names the partner
// that is still set. NaN eps fails the >= 0 test because every comparison with NaN is false.
TEST_F(FfChecksTest, EveryArgumentCheckInOrder) {
  runRows({
      {"handle", nullptr, nullptr, {P + "handle != NULL. "}, OVRA_STATUS_BAD_PARAM, nullptr, true},
      {"desc", nullptr, [](FfArgs& a, Keep&) { a.a_desc = nullptr; }, {P + "desc != NULL. "}},
      {"fc1 bias pointer", nullptr, [](FfArgs& a, Keep&) { a.fc1_bias = nullptr; }, {P + "fc1_bias_desc == NULL. "}},
      {"fc1 bias descriptor", nullptr, [](FfArgs& a, Keep&) { a.fc1_bias_desc = nullptr; },
       {P + "fc1_bias == NULL. "}},
      {"fc2 bias pointer", nullptr, [](FfArgs& a, Keep&) { a.fc2_bias = nullptr; }, {P + "fc2_bias_desc == NULL. "}},
      {"fc2 bias descriptor", nullptr, [](FfArgs& a, Keep&) { a.fc2_bias_desc = nullptr; },
       {P + "fc2_bias == NULL. "}},
      {"gate bias pointer", [](FfCase& c) { c.gated = true; }, [](FfArgs& a, Keep&) { a.desc->gate_bias = nullptr; },
       {P + "desc->gate_bias_desc == NULL. "}},
      {"gate bias descriptor", [](FfCase& c) { c.gated = true; },
       [](FfArgs& a, Keep&) { a.desc->gate_bias_desc = nullptr; }, {P + "desc->gate_bias == NULL. "}},
      {"gate filters pointer", [](FfCase& c) { c.gated = true; },
       [](FfArgs& a, Keep&) { a.desc->gate_filters = nullptr; }, {P + "desc->gate_filters_desc == NULL. "}},
      {"gate filters descriptor", [](FfCase& c) { c.gated = true; },
       [](FfArgs& a, Keep&) { a.desc->gate_filters_desc = nullptr; }, {P + "desc->gate_filters == NULL. "}},
      {"activation", nullptr, [](FfArgs& a, Keep&) { a.a_act = nullptr; }, {P + "activation_desc != NULL. "}},
      {"input desc", nullptr, [](FfArgs& a, Keep&) { a.input_desc = nullptr; }, {P + "input_desc != NULL. "}},
      {"fc1 desc", nullptr, [](FfArgs& a, Keep&) { a.fc1_desc = nullptr; }, {P + "fc1_filters_desc != NULL. "}},
      {"fc2 desc", nullptr, [](FfArgs& a, Keep&) { a.fc2_desc = nullptr; }, {P + "fc2_filters_desc != NULL. "}},
      {"norm type", nullptr,
       [](FfArgs& a, Keep&) { a.desc->norm_type = static_cast<ovraTransformerNormType_t>(3); },
       {P + "norm_type == OVRA_TRANSFORMER_LAYERNORM || norm_type == OVRA_TRANSFORMER_SCALENORM || norm_type == "
            "OVRA_TRANSFORMER_RMSNORM. "}},
      {"layernorm scale desc", nullptr, [](FfArgs& a, Keep&) { a.ln_scale_desc = nullptr; },
       {P + "layernorm_scale_desc != NULL. "}},
      {"layernorm bias desc", nullptr, [](FfArgs& a, Keep&) { a.ln_bias_desc = nullptr; },
       {P + "layernorm_bias_desc != NULL. "}},
      {"scale norm scale desc", [](FfCase& c) { c.norm = OVRA_TRANSFORMER_SCALENORM; },
       [](FfArgs& a, Keep&) { a.ln_scale_desc = nullptr; }, {P + "layernorm_scale_desc != NULL. "}},
      {"rms norm scale pair", [](FfCase& c) { c.norm = OVRA_TRANSFORMER_RMSNORM; },
       [](FfArgs& a, Keep&) { a.ln_scale = nullptr; },
       {P + "(layernorm_scale_desc == NULL && layernorm_scale == NULL) || (layernorm_scale_desc != NULL && "
            "layernorm_scale != NULL). "}},
      {"rms norm bias pair", [](FfCase& c) { c.norm = OVRA_TRANSFORMER_RMSNORM; },
       [](FfArgs& a, Keep&) { a.ln_bias_desc = nullptr; },
       {P + "(layernorm_bias_desc == NULL && layernorm_bias == NULL) || (layernorm_bias_desc != NULL && "
            "layernorm_bias != NULL). "}},
      {"output desc", nullptr, [](FfArgs& a, Keep&) { a.output_desc = nullptr; }, {P + "output_desc != NULL. "}},
      {"input rank", nullptr, [](FfArgs& a, Keep& k) { a.input_desc = k.make(H, {1, 2, 8, 64}); },
       {P + "bad input dim 4"}},
      {"input layout", nullptr, [](FfArgs& a, Keep& k) { a.input_desc = k.make(H, {2, 8, 64}, OVRA_LAYOUT_TNC); },
       {P + "bad input layout 6"}},
      {"input type", nullptr, [](FfArgs& a, Keep& k) { a.input_desc = k.make(OVRA_DTYPE_INT16, {2, 8, 64}); },
       {M + "The data dtype of input should be half or float."}},
      {"fc1 rank", nullptr, [](FfArgs& a, Keep& k) { a.fc1_desc = k.make(H, {256, 64, 1}); },
       {P + "dim_fc1_filters_desc == 2. "}},
      {"fc1 type", nullptr, [](FfArgs& a, Keep& k) { a.fc1_desc = k.make(I32, {256, 64}); },
       {M + "The filter type should be half, float or int8."}},
      {"bfloat16 with int8 filters", [](FfCase& c) { c.data = B, c.compute = F; },
       [](FfArgs& a, Keep& k) { a.fc1_desc = k.make(I8, {256, 64}); },
       {M + "When the data type of input is bfloat16, the data type of filters not support int8 yet."}},
      {"hidden below 16", [](FfCase& c) { c.hidden = 8; }, nullptr, {P + "hidden_size >= 16. "}},
      {"filter below 16", [](FfCase& c) { c.filter_size = 8; }, nullptr, {P + "filter_size >= 16. "}},
      {"hidden above 14336", nullptr,
       [](FfArgs& a, Keep& k) {
         // 14848 is 29 × 512, so the multiple-of-512 rule holds and only the upper bound of 14336
         // fails. The fc1 width is changed to match, so the width check cannot fire first.
         a.input_desc = k.make(H, {2, 8, 14848});
         a.fc1_desc = k.make(H, {256, 14848});
       },
       {P + "hidden_size <= 14336. "}},
      {"hidden not a multiple of 512", [](FfCase& c) { c.hidden = 1000, c.filter_size = 8200; }, nullptr,
       {P + "hidden_size % 512 == 0. "}},
      {"filter elements", nullptr,
       [](FfArgs& a, Keep& k) {
         // Hidden 14336 is the largest size accepted, so only the element count of the 149796 ×
         // 14336 fc1 filter is left to fail, and fc1's width still matches the input.
         a.input_desc = k.make(H, {2, 8, 14336});
         a.fc1_desc = k.make(H, {149796, 14336});
       },
       {M + "Filter tensor must have fewer than 2G number of elements"}},
      {"input elements", nullptr,
       [](FfArgs& a, Keep& k) {
         // 2^20 × 2^10 × 64 is 2^36 input elements, far above 2G, while the 256 × 64 fc1 filter
         // stays small so the filter limit passes first.
         a.input_desc = k.make(H, {1 << 20, 1 << 10, 64});
         a.fc1_desc = k.make(H, {256, 64});
       },
       {M + "Input tensor must have fewer than 2G number of elements"}},
      {"large inner dim off the 500 series", nullptr,
       [](FfArgs& a, Keep& k) {
         // These element counts are 2^25 for the input and 2^24 for fc1, both far below 2G, so the
         // earlier limits pass and only the QDX370 large-tensor rule fails.
         a.input_desc = k.make(H, {65536, 512});
         a.fc1_desc = k.make(H, {32768, 512});
       },
       {M + "Large tensor with inner dim is only supported on QDX500 series"}, OVRA_STATUS_BAD_PARAM, "QDX370"},
      {"fc1 type against data", nullptr, [](FfArgs& a, Keep& k) { a.fc1_desc = k.make(F, {256, 64}); },
       {P + "dtype_fc1_filters_desc == data_type. "}},
      {"fc1 width", nullptr, [](FfArgs& a, Keep& k) { a.fc1_desc = k.make(H, {256, 32}); },
       {P + "dims_fc1_filters_desc[1] == hidden_size. "}},
      {"fc1 layout", nullptr, [](FfArgs& a, Keep& k) { a.fc1_desc = k.make(H, {256, 64}, OVRA_LAYOUT_NTC); },
       {P + "layout_fc1_filters_desc == OVRA_LAYOUT_ARRAY. "}},
      {"fc1 bias rank", nullptr, [](FfArgs& a, Keep& k) { a.fc1_bias_desc = k.make(H, {1, 256}); },
       {P + "dim_fc1_bias_desc == 1. "}},
      {"fc1 bias length", nullptr, [](FfArgs& a, Keep& k) { a.fc1_bias_desc = k.make(H, {255}); },
       {P + "dims_fc1_bias_desc[0] == filter_size. "}},
      {"fc1 bias type", nullptr, [](FfArgs& a, Keep& k) { a.fc1_bias_desc = k.make(F, {256}); },
       {P + "dtype_fc1_bias_desc == data_type. "}},
      {"fc1 bias layout", nullptr, [](FfArgs& a, Keep& k) { a.fc1_bias_desc = k.make(H, {256}, OVRA_LAYOUT_NTC); },
       {P + "layout_fc1_bias_desc == OVRA_LAYOUT_ARRAY. "}},
      {"fc2 rank", nullptr, [](FfArgs& a, Keep& k) { a.fc2_desc = k.make(H, {64}); },
       {P + "dim_fc2_filters_desc == 2. "}},
      {"fc2 rows", nullptr, [](FfArgs& a, Keep& k) { a.fc2_desc = k.make(H, {32, 256}); },
       {P + "dims_fc2_filters_desc[0] == hidden_size. "}},
      {"fc2 width", nullptr, [](FfArgs& a, Keep& k) { a.fc2_desc = k.make(H, {64, 128}); },
       {P + "dims_fc2_filters_desc[1] == filter_size. "}},
      {"fc2 type", nullptr, [](FfArgs& a, Keep& k) { a.fc2_desc = k.make(F, {64, 256}); },
       {P + "dtype_fc2_filters_desc == filter_type. "}},
      {"fc2 layout", nullptr, [](FfArgs& a, Keep& k) { a.fc2_desc = k.make(H, {64, 256}, OVRA_LAYOUT_NTC); },
       {P + "layout_fc2_filters_desc == OVRA_LAYOUT_ARRAY. "}},
      {"fc2 bias rank", nullptr, [](FfArgs& a, Keep& k) { a.fc2_bias_desc = k.make(H, {1, 64}); },
       {P + "dim_fc2_bias_desc == 1. "}},
      {"fc2 bias length", nullptr, [](FfArgs& a, Keep& k) { a.fc2_bias_desc = k.make(H, {256}); },
       {P + "dims_fc2_bias_desc[0] == hidden_size. "}},
      {"fc2 bias type", nullptr, [](FfArgs& a, Keep& k) { a.fc2_bias_desc = k.make(B, {64}); },
       {P + "dtype_fc2_bias_desc == data_type. "}},
      {"fc2 bias layout", nullptr, [](FfArgs& a, Keep& k) { a.fc2_bias_desc = k.make(H, {64}, OVRA_LAYOUT_NTC); },
       {P + "layout_fc2_bias_desc == OVRA_LAYOUT_ARRAY. "}},
      {"gate rank", [](FfCase& c) { c.gated = true; },
       [](FfArgs& a, Keep& k) { a.desc->gate_filters_desc = k.make(H, {256}); }, {P + "dim_gate_filters_desc == 2. "}},
      {"gate rows", [](FfCase& c) { c.gated = true; },
       [](FfArgs& a, Keep& k) { a.desc->gate_filters_desc = k.make(H, {128, 64}); },
       {P + "dims_gate_filters_desc[0] == filter_size. "}},
      {"gate width", [](FfCase& c) { c.gated = true; },
       [](FfArgs& a, Keep& k) { a.desc->gate_filters_desc = k.make(H, {256, 32}); },
       {P + "dims_gate_filters_desc[1] == hidden_size. "}},
      {"gate type", [](FfCase& c) { c.gated = true; },
       [](FfArgs& a, Keep& k) { a.desc->gate_filters_desc = k.make(F, {256, 64}); },
       {P + "dtype_gate_filters_desc == filter_type. "}},
      {"gate layout", [](FfCase& c) { c.gated = true; },
       [](FfArgs& a, Keep& k) { a.desc->gate_filters_desc = k.make(H, {256, 64}, OVRA_LAYOUT_NTC); },
       {P + "layout_gate_filters_desc == OVRA_LAYOUT_ARRAY. "}},
      {"gate bias rank", [](FfCase& c) { c.gated = true; },
       [](FfArgs& a, Keep& k) { a.desc->gate_bias_desc = k.make(H, {1, 256}); }, {P + "dim_gate_bias_desc == 1. "}},
      {"gate bias length", [](FfCase& c) { c.gated = true; },
       [](FfArgs& a, Keep& k) { a.desc->gate_bias_desc = k.make(H, {64}); },
       {P + "dims_gate_bias_desc[0] == filter_size. "}},
      {"gate bias type", [](FfCase& c) { c.gated = true; },
       [](FfArgs& a, Keep& k) { a.desc->gate_bias_desc = k.make(F, {256}); },
       {P + "dtype_gate_bias_desc == data_type. "}},
      {"gate bias layout", [](FfCase& c) { c.gated = true; },
       [](FfArgs& a, Keep& k) { a.desc->gate_bias_desc = k.make(H, {256}, OVRA_LAYOUT_NTC); },
       {P + "layout_gate_bias_desc == OVRA_LAYOUT_ARRAY. "}},
      {"layernorm scale rank", nullptr, [](FfArgs& a, Keep& k) { a.ln_scale_desc = k.make(H, {1, 64}); },
       {P + "dim_layernorm_scale_desc == 1. "}},
      {"layernorm scale length", nullptr, [](FfArgs& a, Keep& k) { a.ln_scale_desc = k.make(H, {32}); },
       {P + "dims_layernorm_scale_desc[0] == hidden_size. "}},
      {"scale norm scale length", [](FfCase& c) { c.norm = OVRA_TRANSFORMER_SCALENORM; },
       [](FfArgs& a, Keep& k) { a.ln_scale_desc = k.make(H, {64}); }, {P + "dims_layernorm_scale_desc[0] == 1. "}},
      {"layernorm scale type", nullptr, [](FfArgs& a, Keep& k) { a.ln_scale_desc = k.make(F, {64}); },
       {P + "dtype_layernorm_scale_desc == data_type. "}},
      {"layernorm scale layout", nullptr,
       [](FfArgs& a, Keep& k) { a.ln_scale_desc = k.make(H, {64}, OVRA_LAYOUT_NTC); },
       {P + "layout_layernorm_scale_desc == OVRA_LAYOUT_ARRAY. "}},
      {"layernorm bias rank", nullptr, [](FfArgs& a, Keep& k) { a.ln_bias_desc = k.make(H, {1, 64}); },
       {P + "dim_layernorm_bias_desc == 1. "}},
      {"layernorm bias length", nullptr, [](FfArgs& a, Keep& k) { a.ln_bias_desc = k.make(H, {32}); },
       {P + "dims_layernorm_bias_desc[0] == hidden_size. "}},
      {"rms norm bias type", [](FfCase& c) { c.norm = OVRA_TRANSFORMER_RMSNORM; },
       [](FfArgs& a, Keep& k) { a.ln_bias_desc = k.make(F, {64}); }, {P + "dtype_layernorm_bias_desc == data_type. "}},
      {"layernorm bias layout", nullptr,
       [](FfArgs& a, Keep& k) { a.ln_bias_desc = k.make(H, {64}, OVRA_LAYOUT_NTC); },
       {P + "layout_layernorm_bias_desc == OVRA_LAYOUT_ARRAY. "}},
      {"output rank", nullptr, [](FfArgs& a, Keep& k) { a.output_desc = k.make(H, {16, 64}); },
       {P + "dim_output_desc == dim_input_desc. "}},
      {"output batch", nullptr, [](FfArgs& a, Keep& k) { a.output_desc = k.make(H, {3, 8, 64}); },
       {P + "dims_output_desc[0] == batch. "}},
      {"output sequence", nullptr, [](FfArgs& a, Keep& k) { a.output_desc = k.make(H, {2, 4, 64}); },
       {P + "dims_output_desc[1] == seq_len. "}},
      {"output hidden", nullptr, [](FfArgs& a, Keep& k) { a.output_desc = k.make(H, {2, 8, 32}); },
       {P + "dims_output_desc[2] == hidden_size. "}},
      {"2-D output hidden", [](FfCase& c) { c.two_d = true; },
       [](FfArgs& a, Keep& k) { a.output_desc = k.make(H, {2, 32}); }, {P + "dims_output_desc[1] == hidden_size. "}},
      {"output type", nullptr, [](FfArgs& a, Keep& k) { a.output_desc = k.make(F, {2, 8, 64}); },
       {P + "dtype_output_desc == data_type. "}},
      {"output layout", nullptr,
       [](FfArgs& a, Keep& k) { a.output_desc = k.make(H, {2, 8, 64}, OVRA_LAYOUT_NHWC); },
       {P + "bad output layout 1"}},
      {"arch", nullptr, nullptr,
       {"[ovraTransformerFeedForward] arch check failed: Only support OVRA_QDX370, OVRA_QDX500 series"},
       OVRA_STATUS_MISMATCH, "QDX290"},
      {"bfloat16 on QDX370", [](FfCase& c) { c.data = B, c.compute = F; }, nullptr,
       {M + "BFLOAT16 is only supported on QDX500 series."}, OVRA_STATUS_BAD_PARAM, "QDX370"},
      {"negative eps", [](FfCase& c) { c.eps = -1e-6f; }, nullptr, {P + "desc->layernorm_eps >= 0. "}},
      {"NaN eps", [](FfCase& c) { c.eps = std::numeric_limits<float>::quiet_NaN(); }, nullptr,
       {P + "desc->layernorm_eps >= 0. "}},
      {"eps above 1e-4", [](FfCase& c) { c.eps = 2e-4f; }, nullptr, {P + "desc->layernorm_eps <= 1e-4. "}},
      {"post layernorm inside residual", [](FfCase& c) { c.structure = 6; }, nullptr,
       {P + "desc->layernorm_structure != OVRA_TRANSFORMER_POST_LAYERNORM_INSIDE_RESIDUAL. "}},
      {"unknown structure", [](FfCase& c) { c.structure = 9; }, nullptr,
       {P + "desc->layernorm_structure <= OVRA_TRANSFORMER_POST_LAYERNORM_OUTSIDE_RESIDUAL. "}},
      {"activation SILU", [](FfCase& c) { c.act = OVRA_ACTIVATION_SILU; }, nullptr,
       {M + "The active mode does not support yet."}},
      {"compute type", [](FfCase& c) { c.data = F; },
       [](FfArgs& a, Keep&) { a.desc->compute_dtype = OVRA_DTYPE_INT8; },
       {P + "desc->compute_dtype == OVRA_DTYPE_FLOAT || desc->compute_dtype == OVRA_DTYPE_HALF. "}},
      {"float data with half compute", [](FfCase& c) { c.data = F; }, nullptr,
       {M + "When the input data type is OVRA_DTYPE_FLOAT, compute dtype could only be OVRA_DTYPE_FLOAT."}},
      {"bfloat16 data with half compute", [](FfCase& c) { c.data = B; }, nullptr,
       {M + "When the input data type is OVRA_DTYPE_BFLOAT16, the compute data type can only be OVRA_DTYPE_FLOAT."}},
      {"workspace", nullptr, [](FfArgs& a, Keep&) { a.workspace = nullptr, a.workspace_size = 1; },
       {P + "workspace != NULL. "}},
      {"input", nullptr, [](FfArgs& a, Keep&) { a.input = nullptr; }, {P + "input != NULL. "}},
      {"fc1 filters", nullptr, [](FfArgs& a, Keep&) { a.fc1 = nullptr; }, {P + "fc1_filters != NULL. "}},
      {"fc2 filters", nullptr, [](FfArgs& a, Keep&) { a.fc2 = nullptr; }, {P + "fc2_filters != NULL. "}},
      {"layernorm scale", nullptr, [](FfArgs& a, Keep&) { a.ln_scale = nullptr; }, {P + "layernorm_scale != NULL. "}},
      {"layernorm bias", nullptr, [](FfArgs& a, Keep&) { a.ln_bias = nullptr; }, {P + "layernorm_bias != NULL. "}},
      {"scale norm scale", [](FfCase& c) { c.norm = OVRA_TRANSFORMER_SCALENORM; },
       [](FfArgs& a, Keep&) { a.ln_scale = nullptr; }, {P + "layernorm_scale != NULL. "}},
      {"output", nullptr, [](FfArgs& a, Keep&) { a.output = nullptr; }, {P + "output != NULL. "}},
  });
}

// Checks that only apply with int8 filters and a quantisation descriptor, again one broken field
// per row and in the operator's order.
TEST_F(FfChecksTest, QuantizedCallChecks) {
  const auto ptq = [](FfCase& c) { quantised(c, true); };
  runRows({
      {"quantize descriptor", [](FfCase& c) { quantised(c); }, [](FfArgs& a, Keep&) { a.a_quant = nullptr; },
       {P + "quantize_desc != NULL. "}},
      {"bit width", [](FfCase& c) { quantised(c); },
       [](FfArgs& a, Keep&) { a.quant->fc1_filters_quant_param.quant_bit_size_ = 16; },
       {P + "quant_bit_size == 4 || quant_bit_size == 8. "}},
      {"fc2 bit width", [](FfCase& c) { quantised(c); },
       [](FfArgs& a, Keep&) { a.quant->fc2_filters_quant_param.quant_bit_size_ = 4; },
       {P + "quantize_desc->fc1_filters_quant_param.quant_bit_size_ == "
            "quantize_desc->fc2_filters_quant_param.quant_bit_size_. "}},
      {"packed fc1 width", [](FfCase& c) { quantised(c); },
       [](FfArgs& a, Keep& k) { a.fc1_desc = k.make(I8, {256, 32}); },
       {P + "dims_fc1_filters_desc[1] == hidden_size *quant_bit_size / 8. "}},
      {"weight-only hidden", [](FfCase& c) { quantised(c, true), c.hidden = 1024; }, nullptr,
       {P + "hidden_size >= 2048. "}},
      {"quantised-input hidden", [](FfCase& c) { quantised(c), c.hidden = 4096, c.filter_size = 64; }, nullptr,
       {P + "hidden_size <= 2048. "}},
      {"quantised-input filter", [](FfCase& c) { quantised(c), c.hidden = 512, c.filter_size = 8704; }, nullptr,
       {P + "filter_size <= 8192. "}},
      {"packed fc2 width", [](FfCase& c) { quantised(c); },
       [](FfArgs& a, Keep& k) { a.fc2_desc = k.make(I8, {64, 128}); },
       {P + "dims_fc2_filters_desc[1] == filter_size *quant_bit_size / 8. "}},
      {"odd filter size with 4-bit filters", [](FfCase& c) { quantised(c, true), c.quant.bits = 4; },
       [](FfArgs& a, Keep& k) {
         // 4-bit packing halves the stored widths. fc1 width 1024 = 2048 × 4 / 8, and fc2 width 8
         // = 17 × 4 / 8 with integer division (68 / 8). Both packed-width checks therefore pass
         // and only the odd filter size of 17 fails.
         a.fc1_desc = k.make(I8, {17, 1024});
         a.fc1_bias_desc = k.make(H, {17});
         a.fc2_desc = k.make(I8, {2048, 8});
       },
       {P + "quant_bit_size != 4 || filter_size % 2 == 0. "}},
      {"packed gate width", [](FfCase& c) { quantised(c), c.gated = true; },
       [](FfArgs& a, Keep& k) { a.desc->gate_filters_desc = k.make(I8, {256, 32}); },
       {P + "dims_gate_filters_desc[1] == hidden_size *gate_quant_bit_size / 8. "}},
      {"gate bit width", [](FfCase& c) { quantised(c), c.gated = true; },
       [](FfArgs& a, Keep& k) {
         // A 2-bit gate with width 16 = 64 × 2 / 8 satisfies the packed-width check, so the
         // failure comes from the allowed bit sizes of 4 or 8.
         a.quant->gate_filters_quant_param.quant_bit_size_ = 2;
         a.desc->gate_filters_desc = k.make(I8, {256, 16});
       },
       {P + "gate_quant_bit_size == 4 || gate_quant_bit_size == 8. "}},
      {"gate bit width against fc1", [](FfCase& c) { quantised(c), c.gated = true; },
       [](FfArgs& a, Keep& k) {
         // Width 32 = 64 × 4 / 8 matches a 4-bit gate and 4 is an allowed size. Only the
         // comparison with fc1's bit size fails, because fc1 is not 4-bit here, as the fc2 bit
         // width row shows.
         a.quant->gate_filters_quant_param.quant_bit_size_ = 4;
         a.desc->gate_filters_desc = k.make(I8, {256, 32});
       },
       {P + "quantize_desc->fc1_filters_quant_param.quant_bit_size_ == gate_quant_bit_size. "}},
      {"input layout per token", [](FfCase& c) { quantised(c); },
       [](FfArgs& a, Keep&) { a.quant->fc1_input_quant_param.layout_ = OVRA_QUANTIZE_PER_TOKEN; },
       {M + "The input quantization layout only supports OVRA_QUANTIZE_PER_TENSOR and OVRA_QUANTIZE_NONE."}},
      {"filter layout none", [](FfCase& c) { quantised(c); },
       [](FfArgs& a, Keep&) { a.quant->fc2_filters_quant_param.layout_ = OVRA_QUANTIZE_NONE; },
       {M + "The filter quantization layout must be OVRA_QUANTIZE_PER_TENSOR or OVRA_QUANTIZE_PER_CHANNEL when the "
            "filter dtype is int8."}},
      {"filter mode", [](FfCase& c) { quantised(c); },
       [](FfArgs& a, Keep&) { a.quant->fc1_filters_quant_param.mode_ = static_cast<ovraQuantizeMode_t>(0); },
       {M + "The filter quantization mode only supports OVRA_QUANTIZE_POSITION_SCALE."}},
      {"weight-only gate record", [](FfCase& c) { quantised(c, true), c.gated = true; },
       [](FfArgs& a, Keep&) { a.quant->gate_filters_quant_param.layout_ = OVRA_QUANTIZE_NONE; },
       {M + "The gate filter quantization layout and mode must equal those of the fc1 filters."}},
      {"per channel with quantised input", [](FfCase& c) { quantised(c); },
       [](FfArgs& a, Keep&) { a.quant->fc1_filters_quant_param.layout_ = OVRA_QUANTIZE_PER_CHANNEL; },
       {M + "In quant input and filter mode, quant per channel / axis is not supported yet."}},
      {"4 bits with quantised input", [](FfCase& c) { quantised(c), c.quant.bits = 4; }, nullptr,
       {M + "In quant input and filter mode, 4 bit quant is not supported yet."}},
      {"norm type", [](FfCase& c) { quantised(c), c.norm = OVRA_TRANSFORMER_RMSNORM; }, nullptr,
       {P + "desc->norm_type == OVRA_TRANSFORMER_LAYERNORM. "}},
      {"swish", [](FfCase& c) { quantised(c), c.act = OVRA_ACTIVATION_SWISH; }, nullptr,
       {M + "The active mode does not support swish in QAT/PTQ mode."}},
      {"after-GEMM flags", [](FfCase& c) { quantised(c); },
       [](FfArgs& a, Keep&) { a.quant->use_fc1_after_gemm_quant_params = true; },
       {M + "The use_after_gemm of fc1 and fc2 must be the same in QAT mode."}},
      {"post scale", [](FfCase& c) { quantised(c), c.post_scale = 0.5f; }, nullptr,
       {M + "In QAT/PTQ mode, post_scale must be 1.0f"}},
      {"structure", [](FfCase& c) { quantised(c), c.structure = 1; }, nullptr,
       {M + "In QAT/PTQ mode, the layernorm_structure must be OVRA_TRANSFORMER_PRE_LAYERNORM_INSIDE_RESIDUAL or "
            "OVRA_TRANSFORMER_PRE_LAYERNORM_OUTSIDE_RESIDUAL"}},
  });
  (void)ptq;
}

// Weight-only calls keep the unquantised rules: swish, any post scale and
// structure pass.
TEST_F(FfChecksTest, WeightOnlyCallsSkipTheQuantisedInputRules) {
  // Each edit breaks one rule that the quantised-input rows reject (swish, post scale 0.5,
  // structure 1, 4-bit per-channel filters), and each is applied to a weight-only case that must
  // still succeed.
  for (const auto& edit : std::vector<std::function<void(FfCase&)>>{
           [](FfCase& c) { c.act = OVRA_ACTIVATION_SWISH; }, [](FfCase& c) { c.post_scale = 0.5f; },
           [](FfCase& c) { c.structure = 1; }, [](FfCase& c) { c.quant.per_channel = true, c.quant.bits = 4; }}) {
    FfCase c;
    c.random_data = false;
    quantised(c, true);
    edit(c);
    FfArgs a(c, handle);
    takeLog();
    // Streams the drained log into the failure message, so a refused edit shows the check that
    // refused it.
    EXPECT_EQ(a.run(handle), OVRA_STATUS_SUCCESS) << takeLog();
  }
}

// A descriptor only created: the call writes PER_TENSOR into the three
// records and runs with quantised input.
TEST_F(FfChecksTest, CreatedQuantizeDescriptorBecomesPerTensor) {
  // The case keeps int8 filters but does not set use_quant; the test attaches its own freshly
  // created descriptor below.
  FfCase c;
  c.random_data = false;
  c.filter = I8;
  FfArgs a(c, handle);
  ovraTransformerFeedForwardQuantizeDescriptor_t q = nullptr;
  ASSERT_EQ(ovraCreateTransformerFeedForwardQuantizeDescriptor(&q), OVRA_STATUS_SUCCESS);
  // Replaces the argument with a descriptor on which no field was set after creation.
  a.a_quant = q;
  EXPECT_EQ(a.run(handle), OVRA_STATUS_SUCCESS) << logText();
  // The successful call writes PER_TENSOR into the input, fc1 and fc2 records of the caller's
  // descriptor, so those layouts can be read back after the call.
  EXPECT_EQ(q->fc1_input_quant_param.layout_, OVRA_QUANTIZE_PER_TENSOR);
  EXPECT_EQ(q->fc1_filters_quant_param.layout_, OVRA_QUANTIZE_PER_TENSOR);
  EXPECT_EQ(q->fc2_filters_quant_param.layout_, OVRA_QUANTIZE_PER_TENSOR);
  // The case is not gated, and the gate record stays NONE.
  EXPECT_EQ(q->gate_filters_quant_param.layout_, OVRA_QUANTIZE_NONE);
  // Exactly one launch of the QAT kernel confirms the call ran the quantised-input path with the
  // written layouts.
  ASSERT_EQ(launchesOf("QDXTransformerFeedForwardQAT").size(), 1u);
  // Destroyed only after its fields have been read above.
  ovraDestroyTransformerFeedForwardQuantizeDescriptor(q);
}

// A batch of zero must return SUCCESS before any data pointer is examined, with no log line, no
// launch and no gen_case mode left pushed.
TEST_F(FfChecksTest, ZeroRowsEndAtOnceWithoutPointers) {
  FfCase c;
  c.random_data = false;
  FfArgs a(c, handle);
  Keep k;
  // The leading dimension of 0 gives zero rows. The output is shaped to match so the shape checks
  // still pass.
  a.input_desc = k.make(H, {0, 8, 64});
  a.output_desc = k.make(H, {0, 8, 64});
  // Nulls every data pointer the non-zero path would reject, so any pointer check reached before
  // the zero-row exit would fail the test.
  a.input = a.fc1 = a.fc2 = nullptr;
  a.output = nullptr;
  EXPECT_EQ(a.run(handle), OVRA_STATUS_SUCCESS);
  EXPECT_EQ(logText(), "");
  EXPECT_TRUE(emu::launchLog().empty());
  EXPECT_TRUE(ovra_extra::gen_case::detail::threadModeStack().empty());
  // The output descriptor is still required.
  a.output_desc = nullptr;
  // BAD_PARAM rather than SUCCESS shows that the null-descriptor check runs before the zero-row
  // exit.
  EXPECT_EQ(a.run(handle), OVRA_STATUS_BAD_PARAM);
}

TEST_F(FfChecksTest, EdgesThatPass) {
  // Boundary values that must pass. Hidden 1000 with filter 8192 passes while the row with filter
  // 8200 fails the multiple-of-512 rule, so that rule also depends on filter_size. Filter 16 is
  // the lower bound. Eps -0.0 passes >= 0 because negative zero compares equal to zero, and 1e-4
  // is the inclusive upper bound. RMS norm may omit both scale and bias as a pair. Half data may
  // compute in float.
  const std::vector<std::function<void(FfCase&)>> edits = {
      [](FfCase& c) { c.hidden = 1000, c.filter_size = 8192; },
      [](FfCase& c) { c.hidden = 2560, c.filter_size = 16; },
      [](FfCase& c) { c.eps = 0.f; },
      [](FfCase& c) { c.eps = -0.f; },
      [](FfCase& c) { c.eps = 1e-4f; },
      [](FfCase& c) { c.norm = OVRA_TRANSFORMER_RMSNORM, c.ln_scale = false, c.ln_bias = false; },
      [](FfCase& c) { c.data = H, c.compute = F; },
      [](FfCase& c) { c.two_d = true; },
  };
  // Each edit starts from a fresh default case, so edits never combine.
  for (const auto& edit : edits) {
    FfCase c;
    c.random_data = false;
    edit(c);
    FfArgs a(c, handle);
    takeLog();
    EXPECT_EQ(a.run(handle), OVRA_STATUS_SUCCESS) << takeLog();
  }
}

// A gate bias without gate filters is not examined and the block is not gated.
TEST_F(FfChecksTest, GateBiasAloneIsIgnored) {
  // The gate is only taken from gate filters, so a gate bias set alone must neither be validated
  // nor make the block gated.
  FfCase c;
  c.random_data = false;
  FfArgs a(c, handle);
  Keep k;
  a.desc->gate_bias_desc = k.make(H, {3});  // a wrong shape: never read
  // Any non-null pointer works here; the input buffer is reused so the pair is not half-null.
  a.desc->gate_bias = a.input;
  EXPECT_EQ(a.run(handle), OVRA_STATUS_SUCCESS) << logText();
  // No launch recorded under "Gated" shows the ungated kernel ran.
  EXPECT_EQ(launchesOf("Gated").size(), 0u);
}

// allow_tf32 on QDX370 logs two warnings but still returns SUCCESS. The second warning appears
// because the default case uses half data, not float compute and float filters.
TEST_F(FfChecksTest, Tf32WarningsNeverFailTheCall) {
  useModel("QDX370");
  FfCase c;
  c.random_data = false;
  c.allow_tf32 = 1;
  FfArgs a(c, handle);
  takeLog();
  EXPECT_EQ(a.run(handle), OVRA_STATUS_SUCCESS);
  EXPECT_EQ(takeLog(), ovra_test::warningLine(M + "Allow_tf32 only supports QDX500 series. ") +
                           ovra_test::warningLine(M + "Allow_tf32 only support compute_dtype and filter_dtype is "
                                                      "OVRA_DTYPE_FLOAT "));
}

TEST_F(FfChecksTest, PolicyRefusesFewCoresAndOddClusterCounts) {
  // The policy call is itself checked, so each refusal logs the policy's specific reason followed
  // by this line.
  const std::string check =
      "Check failed: OVRA_STATUS_SUCCESS == policyFunc(handle, total_seq, cluster_number, core_number_per_cluster, "
      "hidden_size, feedforward_mode, data_type, filter_type, &k_dim, &k_type, quant_filter_only). ";
  // The attribute value set below is echoed in the expected log as the core number; 3 and 0 are
  // both refused.
  for (int cores : {3, 0}) {
    // Reset clears the emulator state, so dry mode and the attribute are set again for each value.
    emu::reset();
    emu::setDryMode(true);
    emu::setDeviceAttribute(0, 518, cores);
    FfCase c;
    c.random_data = false;
    FfArgs a(c, handle);
    takeLog();
    EXPECT_EQ(a.run(handle), OVRA_STATUS_BAD_PARAM);
    EXPECT_EQ(takeLog(), errorLine(M + "Core num not supported  " + std::to_string(cores)) + errorLine(check));
    EXPECT_TRUE(emu::launchLog().empty());
    EXPECT_EQ(ovra_extra::gen_case::detail::threadOpenLevels(), 0);
  }
  // Cluster limits the policy refuses: the odd counts from 3 to 15 and also 14.
  for (int clusters : {3, 5, 7, 9, 11, 13, 14, 15}) {
    emu::reset();
    emu::setDryMode(true);
    emu::setDevices({"QDX290"});  // 16 clusters: any limit up to 16
    emu::setDeviceName(0, "QDX590");
    // Caps the cluster count the device reports, which the expected message echoes as
    // cluster_number.
    emu::setClusterLimit(0, clusters);
    FfCase c;
    c.random_data = false;
    FfArgs a(c, handle);
    takeLog();
    // Streams the cluster count into the failure message, so a failing iteration names its value.
    EXPECT_EQ(a.run(handle), OVRA_STATUS_BAD_PARAM) << clusters;
    EXPECT_EQ(takeLog(), errorLine(M + "Unsupported cluster_number:" + std::to_string(clusters)) + errorLine(check));
  }
}

// A gated int8 block with a quantised input has a kernel only in the
// throughput mode: the latency mode refuses instead of dropping the gate.
TEST_F(FfChecksTest, GatedQuantisedInputOutsideThroughputHasNoKernel) {
  // A gated quantised-input case with batch 1 and seq 4 selects feedforward_mode 0. The call must
  // refuse with NOT_SUPPORTED and launch nothing, rather than run without the gate.
  FfCase c;
  c.random_data = false;
  quantised(c);
  c.gated = true;
  c.batch = 1, c.seq = 4;  // latency mode
  FfArgs a(c, handle);
  takeLog();
  // NOT_SUPPORTED, not BAD_PARAM: the arguments are valid but no kernel exists for this mode.
  EXPECT_EQ(a.run(handle), OVRA_STATUS_NOT_SUPPORTED);
  EXPECT_EQ(takeLog(), errorLine(M + "A gated block with int8 filters and a quantized input runs only in the "
                                     "throughput mode, which this call does not take (feedforward_mode 0)."));
  EXPECT_TRUE(emu::launchLog().empty());
}

}  // namespace
}  // namespace ff_test
