// Argument checks of the fused normalisation functions: one row per check,
// in the order the functions make them, with the exact Error line and status;
// the arch gates; nothing is launched by a failing call.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "emu_control.h"
#include "kernels/fuse_layernorm/norm_test_util.h"
#include "support/log_lines.h"

namespace {

using norm_test::NormCall;
using norm_test::NormTensors;

// One failing case: a change to the default valid call, made before the tensors exist, after, or
// both, with the exact Error text and status it must yield.
struct CheckRow {
  const char* fault;
  // Runs before NormTensors is built, so changed sizes or types reach every tensor alike.
  std::function<void(NormCall&)> on_call;     // before the tensors are made
  // Runs on the finished tensors to break a single descriptor, pointer or flag while the rest stay
  // valid.
  std::function<void(NormTensors&)> on_args;  // after
  std::string line;                           // the Error line's text
  ovraStatus_t status;
};

// Fixture owning one handle, the current log capture and every descriptor made through desc();
// rows run one after another inside a test.
class ChecksTest : public ::testing::Test {
 protected:
  // Each test starts from a reset emulator, a new handle and a fixed log clock, so Error lines
  // compare exactly against errorLine.
  void SetUp() override {
    // Reset comes before ovraCreate, so the handle is created on a clean emulator.
    emu::reset();
    ASSERT_EQ(ovraCreate(&handle_), OVRA_STATUS_SUCCESS);
    quill_extra::setClockForTesting(ovra_test::fixedClock);
    restartLog();
  }
  void TearDown() override {
    // Ends the capture first, then restores the clock, destroys the descriptors made by desc() and
    // the handle, and resets the emulator for the next test.
    log_.reset();
    quill_extra::setClockForTesting(nullptr);
    for (ovraTensorDescriptor_t d : descs_) ovraDestroyTensorDescriptor(d);
    ovraDestroy(handle_);
    emu::reset();
  }
  // Captures this thread's log lines from now on, dropping earlier ones.
  void restartLog() {
    // Ending the old capture before building the new one keeps at most one capture alive.
    log_.reset();
    log_ = std::make_unique<quill_extra::ScopedLogCapture>();
  }
  // Valid only after restartLog has run, which SetUp ensures.
  std::string logText() const { return log_->text(); }

  // A descriptor without data, owned by the test.
  ovraTensorDescriptor_t desc(ovraDataType_t dtype, std::vector<int64_t> dims) {
    ovraTensorDescriptor_t d = nullptr;
    EXPECT_EQ(ovraCreateTensorDescriptor(&d), OVRA_STATUS_SUCCESS);
    // EXPECT rather than ASSERT because gtest's fatal assertions need a void function; the array
    // layout with any rank lets rows build malformed shapes.
    EXPECT_EQ(ovraSetTensorDescriptor_v2(d, OVRA_LAYOUT_ARRAY, dtype, static_cast<int>(dims.size()), dims.data()),
              OVRA_STATUS_SUCCESS);
    // Kept for TearDown, so rows can swap in descriptors without leaking them.
    descs_.push_back(d);
    return d;
  }

  // Runs every row against a fresh valid call; each fails with its own line,
  // its status, and launches nothing.
  void runRows(const std::vector<CheckRow>& rows, bool layer_norm_operator) {
    // Each row runs: default call, on_call, tensors, on_args, then a fresh log and launch log, so
    // only this call's lines and launches are counted.
    for (const CheckRow& row : rows) {
      SCOPED_TRACE(row.fault);
      NormCall c;
      if (row.on_call) row.on_call(c);
      NormTensors t(c);
      if (row.on_args) row.on_args(t);
      // Restarted after the tensors are built, so their set-up calls cannot add lines.
      restartLog();
      emu::clearLaunchLog();
      // null_handle_ is only ever set by a row's on_args, so it must be read after that runs.
      const ovraHandle_t h = null_handle_ ? nullptr : handle_;
      const ovraStatus_t st =
          layer_norm_operator ? norm_test::runFuseLayerNorm(h, c, t) : norm_test::runFuseNorm(h, c, t);
      EXPECT_EQ(st, row.status);
      // Comparing the whole text demands exactly one Error line and nothing else, such as a
      // deprecation warning.
      EXPECT_EQ(logText(), ovra_test::errorLine(row.line));
      // A failing check must stop before any kernel launch.
      EXPECT_EQ(emu::launchCount(), 0u);
      // Cleared after each row, so a null handle affects only the row that asked for it.
      null_handle_ = false;
    }
  }

  std::unique_ptr<quill_extra::ScopedLogCapture> log_;
  ovraHandle_t handle_ = nullptr;
  bool null_handle_ = false;
  std::vector<ovraTensorDescriptor_t> descs_;
};

// Both helpers give the exact check text, including the trailing period and space.
std::string fn(const std::string& expression) { return "[ovraFuseNorm] check failed: " + expression + ". "; }
std::string fln(const std::string& expression) { return "[ovraFuseLayerNorm] check failed: " + expression + ". "; }

constexpr ovraStatus_t kBad = OVRA_STATUS_BAD_PARAM;

TEST_F(ChecksTest, FuseNormChecksInOrder) {
  const ovraDataType_t F = OVRA_DTYPE_FLOAT, H = OVRA_DTYPE_HALF, B = OVRA_DTYPE_BFLOAT16;
  // Builds an on_call that sets input type and compute type together, for the type-pair rows.
  const auto dtype = [](ovraDataType_t d, ovraDataType_t m) {
    return [d, m](NormCall& c) { c.dtype = d, c.math_pre = m; };
  };
  // The default call is batch 4 and ci 64 in FLOAT, so each replacement below breaks a single
  // rank, size or type against it.
  const std::vector<CheckRow> rows = {
      {"null handle", nullptr, [&](NormTensors&) { null_handle_ = true; }, fn("handle != NULL"), kBad},
      {"null descriptor", nullptr, [](NormTensors& t) { t.null_op_desc = true; }, fn("fuse_norm_desc != NULL"), kBad},
      {"null input_desc", nullptr, [](NormTensors& t) { t.input_desc = nullptr; }, fn("input_desc != NULL"), kBad},
      {"3-D input", nullptr,
       [&](NormTensors& t) {
         t.input_desc = desc(F, {4, 64, 1});
       },
       fn("input_dim == 2"), kBad},
      {"input beyond int", nullptr,
       [&](NormTensors& t) {
         // 2^31 rows is one more than the int maximum, so the check fires although the descriptor
         // itself holds int64 dimensions.
         t.input_desc = desc(F, {int64_t{1} << 31, 64});
       },
       fn("input_dims_fit_int"), kBad},
      {"INT32 input", nullptr,
       [&](NormTensors& t) {
         // INT32 is outside the three accepted input types.
         t.input_desc = desc(OVRA_DTYPE_INT32, {4, 64});
       },
       fn("input_dtype == OVRA_DTYPE_FLOAT || input_dtype == OVRA_DTYPE_HALF || input_dtype == OVRA_DTYPE_BFLOAT16"),
       kBad},
      {"FLOAT input, HALF compute", dtype(F, H), nullptr, fn("input_dtype == math_pre"), kBad},
      {"HALF input, BFLOAT16 compute", dtype(H, B), nullptr,
       fn("math_pre == OVRA_DTYPE_FLOAT || math_pre == OVRA_DTYPE_HALF"), kBad},
      {"BFLOAT16 input, HALF compute", dtype(B, H), nullptr,
       fn("math_pre == OVRA_DTYPE_BFLOAT16 || math_pre == OVRA_DTYPE_FLOAT") +
           "\"Compute data type must be float32 or bfloat16 when data type is bfloat16.\"",
       kBad},
      {"null norm_scale_desc", nullptr, [](NormTensors& t) { t.norm_scale_desc = nullptr; },
       fn("norm_scale_desc != NULL"), kBad},
      {"2-D norm scale", nullptr,
       [&](NormTensors& t) {
         // Same 64 elements as a valid scale, but the rank check rejects the extra dimension.
         t.norm_scale_desc = desc(F, {1, 64});
       },
       fn("norm_scale_desc_dim == 1"), kBad},
      {"short norm scale", nullptr, [&](NormTensors& t) { t.norm_scale_desc = desc(F, {63}); },
       fn("norm_scale_desc_dims[0] == ci"), kBad},
      {"HALF norm scale", nullptr, [&](NormTensors& t) { t.norm_scale_desc = desc(H, {64}); },
       fn("input_dtype == norm_scale_desc_dtype"), kBad},
      {"null norm_bias_desc", nullptr, [](NormTensors& t) { t.norm_bias_desc = nullptr; }, fn("norm_bias_desc != NULL"),
       kBad},
      {"2-D norm bias", nullptr,
       [&](NormTensors& t) {
         // Bias [64, 1]: right count, wrong rank.
         t.norm_bias_desc = desc(F, {64, 1});
       },
       fn("norm_bias_desc_dim == 1"), kBad},
      {"long norm bias", nullptr, [&](NormTensors& t) { t.norm_bias_desc = desc(F, {65}); },
       fn("norm_bias_desc_dims[0] == ci"), kBad},
      {"HALF norm bias", nullptr, [&](NormTensors& t) { t.norm_bias_desc = desc(H, {64}); },
       fn("input_dtype == norm_bias_desc_dtype"), kBad},
      {"null residual_desc", nullptr, [](NormTensors& t) { t.residual_desc = nullptr; }, fn("residual_desc != NULL"),
       kBad},
      {"1-D residual", nullptr, [&](NormTensors& t) { t.residual_desc = desc(F, {64}); }, fn("residual_dim == 2"),
       kBad},
      {"residual rows", nullptr,
       [&](NormTensors& t) {
         t.residual_desc = desc(F, {5, 64});
       },
       fn("residual_dims[0] == batch"), kBad},
      {"residual columns", nullptr,
       [&](NormTensors& t) {
         t.residual_desc = desc(F, {4, 65});
       },
       fn("residual_dims[1] == ci"), kBad},
      {"HALF residual", nullptr,
       [&](NormTensors& t) {
         t.residual_desc = desc(H, {4, 64});
       },
       fn("input_dtype == residual_dtype"), kBad},
      {"null bias_desc", nullptr, [](NormTensors& t) { t.bias_desc = nullptr; }, fn("bias_desc != NULL"), kBad},
      {"bias [1, ci]", nullptr,
       [&](NormTensors& t) {
         // A [1, ci] bias holds ci values but is still refused: the bias must be 1-D.
         t.bias_desc = desc(F, {1, 64});
       },
       fn("bias_dim == 1"), kBad},
      {"bias length", nullptr, [&](NormTensors& t) { t.bias_desc = desc(F, {32}); }, fn("bias_dims[0] == ci"), kBad},
      {"HALF bias", nullptr, [&](NormTensors& t) { t.bias_desc = desc(H, {64}); }, fn("input_dtype == bias_dtype"),
       kBad},
      {"null output_before_norm_desc", nullptr, [](NormTensors& t) { t.output_before_norm_desc = nullptr; },
       fn("output_before_norm_desc != NULL"), kBad},
      {"3-D output_before_norm", nullptr,
       [&](NormTensors& t) {
         t.output_before_norm_desc = desc(F, {4, 64, 1});
       },
       fn("output_before_norm_dim == 2"), kBad},
      {"output_before_norm rows", nullptr,
       [&](NormTensors& t) {
         t.output_before_norm_desc = desc(F, {3, 64});
       },
       fn("output_before_norm_dims[0] == batch"), kBad},
      {"output_before_norm columns", nullptr,
       [&](NormTensors& t) {
         t.output_before_norm_desc = desc(F, {4, 32});
       },
       fn("output_before_norm_dims[1] == ci"), kBad},
      {"BFLOAT16 output_before_norm", nullptr,
       [&](NormTensors& t) {
         // BFLOAT16 is an accepted input type, yet this output must still match the FLOAT input.
         t.output_before_norm_desc = desc(B, {4, 64});
       },
       fn("input_dtype == output_before_norm_dtype"), kBad},
      {"null output_desc", nullptr, [](NormTensors& t) { t.output_desc = nullptr; }, fn("output_desc != NULL"), kBad},
      {"1-D output", nullptr, [&](NormTensors& t) { t.output_desc = desc(F, {256}); }, fn("output_dim == 2"), kBad},
      {"output rows", nullptr,
       [&](NormTensors& t) {
         t.output_desc = desc(F, {8, 64});
       },
       fn("output_dims[0] == batch"), kBad},
      {"output columns", nullptr,
       [&](NormTensors& t) {
         t.output_desc = desc(F, {4, 16});
       },
       fn("output_dims[1] == ci"), kBad},
      {"HALF output", nullptr,
       [&](NormTensors& t) {
         t.output_desc = desc(H, {4, 64});
       },
       fn("input_dtype == output_dtype"), kBad},
      {"ci 16385", [](NormCall& c) { c.batch = 1, c.ci = 16385; }, nullptr, fn("ci <= 16384"), kBad},
      {"null input", nullptr, [](NormTensors& t) { t.input_ptr = nullptr; }, fn("input != NULL"), kBad},
      {"null norm_scale", nullptr, [](NormTensors& t) { t.norm_scale_ptr = nullptr; }, fn("norm_scale != NULL"), kBad},
      {"null norm_bias", nullptr, [](NormTensors& t) { t.norm_bias_ptr = nullptr; }, fn("norm_bias != NULL"), kBad},
      {"null residual", nullptr, [](NormTensors& t) { t.residual_ptr = nullptr; }, fn("residual != NULL"), kBad},
      {"null bias", nullptr, [](NormTensors& t) { t.bias_ptr = nullptr; }, fn("bias != NULL"), kBad},
      {"null output_before_norm", nullptr, [](NormTensors& t) { t.output_before_norm_ptr = nullptr; },
       fn("output_before_norm != NULL"), kBad},
      {"null output", nullptr, [](NormTensors& t) { t.output_ptr = nullptr; }, fn("output != NULL"), kBad},
      {"null workspace of 64 bytes", nullptr, [](NormTensors& t) { t.workspace_size = 64; }, fn("workspace != NULL"),
       kBad},
  };
  // false runs every row through ovraFuseNorm.
  runRows(rows, false);
}

TEST_F(ChecksTest, FuseLayerNormChecksInOrder) {
  // Consumes the once-per-process deprecation warning, so it cannot add a line to the first row's
  // expected single Error line.
  norm_test::takeDeprecationWarning();
  const ovraDataType_t F = OVRA_DTYPE_FLOAT, H = OVRA_DTYPE_HALF;
  // These rows list layer norm's checks in another order than FuseNorm's. Null scale and bias
  // descriptors precede the input rank, and the input type comes after the scale and bias shapes.
  // BFLOAT16 input is refused outright, and ci stops at 12800 instead of 16384.
  const std::vector<CheckRow> rows = {
      {"null handle", nullptr, [&](NormTensors&) { null_handle_ = true; }, fln("handle != NULL"), kBad},
      {"null descriptor", nullptr, [](NormTensors& t) { t.null_op_desc = true; }, fln("fuse_layernorm_desc != NULL"),
       kBad},
      {"null input_desc", nullptr, [](NormTensors& t) { t.input_desc = nullptr; }, fln("input_desc != NULL"), kBad},
      {"null layernorm_scale_desc", nullptr, [](NormTensors& t) { t.norm_scale_desc = nullptr; },
       fln("layernorm_scale_desc != NULL"), kBad},
      {"null layernorm_bias_desc", nullptr, [](NormTensors& t) { t.norm_bias_desc = nullptr; },
       fln("layernorm_bias_desc != NULL"), kBad},
      {"3-D input", nullptr,
       [&](NormTensors& t) {
         t.input_desc = desc(F, {4, 64, 1});
       },
       fln("input_dim == 2"), kBad},
      {"input beyond int", nullptr,
       [&](NormTensors& t) {
         t.input_desc = desc(F, {int64_t{1} << 31, 64});
       },
       fln("input_dims_fit_int"), kBad},
      {"2-D scale", nullptr,
       [&](NormTensors& t) {
         // Same [1, 64] rank case as FuseNorm, reported under the layernorm_scale name.
         t.norm_scale_desc = desc(F, {1, 64});
       },
       fln("layernorm_scale_desc_dim == 1"), kBad},
      {"2-D bias (checked after a 1-D scale)", nullptr,
       [&](NormTensors& t) {
         // The scale is left valid, so its rank check passes and the bias's own rank check
         // reports.
         t.norm_bias_desc = desc(F, {1, 64});
       },
       fln("layernorm_bias_desc_dim == 1"), kBad},
      {"short scale", nullptr, [&](NormTensors& t) { t.norm_scale_desc = desc(F, {63}); },
       fln("layernorm_scale_desc_dims[0] == ci"), kBad},
      {"short bias", nullptr, [&](NormTensors& t) { t.norm_bias_desc = desc(F, {63}); },
       fln("layernorm_bias_desc_dims[0] == ci"), kBad},
      {"BFLOAT16 input", [](NormCall& c) { c.dtype = c.math_pre = OVRA_DTYPE_BFLOAT16; }, nullptr,
       fln("input_dtype == OVRA_DTYPE_FLOAT || input_dtype == OVRA_DTYPE_HALF"), kBad},
      {"HALF scale", nullptr, [&](NormTensors& t) { t.norm_scale_desc = desc(H, {64}); },
       fln("input_dtype == layernorm_scale_desc_dtype"), kBad},
      {"HALF bias", nullptr, [&](NormTensors& t) { t.norm_bias_desc = desc(H, {64}); },
       fln("input_dtype == layernorm_bias_desc_dtype"), kBad},
      {"FLOAT input, HALF compute", [](NormCall& c) { c.math_pre = OVRA_DTYPE_HALF; }, nullptr,
       fln("input_dtype == math_pre"), kBad},
      {"HALF input, INVALID compute (descriptor never set)",
       [](NormCall& c) { c.dtype = OVRA_DTYPE_HALF, c.math_pre = OVRA_DTYPE_INVALID; }, nullptr,
       fln("math_pre == OVRA_DTYPE_FLOAT || math_pre == OVRA_DTYPE_HALF"), kBad},
      {"null residual_desc", nullptr, [](NormTensors& t) { t.residual_desc = nullptr; }, fln("residual_desc != NULL"),
       kBad},
      {"residual [batch, ci + 1]", nullptr,
       [&](NormTensors& t) {
         t.residual_desc = desc(F, {4, 65});
       },
       fln("residual_dims[1] == ci"), kBad},
      {"FLOAT bias with HALF input", [](NormCall& c) { c.dtype = OVRA_DTYPE_HALF, c.math_pre = OVRA_DTYPE_FLOAT; },
       [&](NormTensors& t) { t.bias_desc = desc(F, {64}); }, fln("input_dtype == bias_dtype"), kBad},
      {"bias [1, ci]", nullptr,
       [&](NormTensors& t) {
         t.bias_desc = desc(F, {1, 64});
       },
       fln("bias_dim == 1"), kBad},
      {"null output_before_layernorm_desc", nullptr, [](NormTensors& t) { t.output_before_norm_desc = nullptr; },
       fln("output_before_layernorm_desc != NULL"), kBad},
      {"output_before_layernorm rows", nullptr,
       [&](NormTensors& t) {
         t.output_before_norm_desc = desc(F, {3, 64});
       },
       fln("output_before_layernorm_dims[0] == batch"), kBad},
      {"null output_desc", nullptr, [](NormTensors& t) { t.output_desc = nullptr; }, fln("output_desc != NULL"), kBad},
      {"HALF output", nullptr,
       [&](NormTensors& t) {
         t.output_desc = desc(H, {4, 64});
       },
       fln("input_dtype == output_dtype"), kBad},
      {"ci 12801", [](NormCall& c) { c.batch = 1, c.ci = 12801; }, nullptr, fln("ci <= 12800"), kBad},
      {"null input", nullptr, [](NormTensors& t) { t.input_ptr = nullptr; }, fln("input != NULL"), kBad},
      {"null layernorm_scale", nullptr, [](NormTensors& t) { t.norm_scale_ptr = nullptr; },
       fln("layernorm_scale != NULL"), kBad},
      {"null layernorm_bias", nullptr, [](NormTensors& t) { t.norm_bias_ptr = nullptr; }, fln("layernorm_bias != NULL"),
       kBad},
      {"null residual", nullptr, [](NormTensors& t) { t.residual_ptr = nullptr; }, fln("residual != NULL"), kBad},
      {"null bias", nullptr, [](NormTensors& t) { t.bias_ptr = nullptr; }, fln("bias != NULL"), kBad},
      {"null output_before_layernorm", nullptr, [](NormTensors& t) { t.output_before_norm_ptr = nullptr; },
       fln("output_before_layernorm != NULL"), kBad},
      {"null output", nullptr, [](NormTensors& t) { t.output_ptr = nullptr; }, fln("output != NULL"), kBad},
      {"null workspace of 64 bytes", nullptr, [](NormTensors& t) { t.workspace_size = 64; }, fln("workspace != NULL"),
       kBad},
  };
  // true runs every row through ovraFuseLayerNorm.
  runRows(rows, true);
}

// Optional pieces that are switched off are never looked at.
TEST_F(ChecksTest, SwitchedOffPiecesAreNotExamined) {
  // With bias, residual and store off, their descriptors and pointers may be NULL for both
  // operators and the call still succeeds.
  for (bool layer_norm_operator : {false, true}) {
    NormCall c;
    c.has_bias = c.has_residual = c.store = false;
    c.mode = OVRA_TRANSFORMER_LAYERNORM;
    NormTensors t(c);
    t.residual_desc = t.bias_desc = t.output_before_norm_desc = nullptr;
    t.residual_ptr = t.bias_ptr = nullptr;
    t.output_before_norm_ptr = nullptr;
    EXPECT_EQ(layer_norm_operator ? norm_test::runFuseLayerNorm(handle_, c, t) : norm_test::runFuseNorm(handle_, c, t),
              OVRA_STATUS_SUCCESS);
  }
  // Scale norm neither checks nor reads the norm scale, whatever its flag says.
  NormCall c;
  // Scale norm mode with the norm bias off; the scale descriptor is then replaced by an INT8 [3,
  // 3] one with a NULL pointer, which the call never inspects.
  c.mode = OVRA_TRANSFORMER_SCALENORM;
  c.has_norm_bias = false;
  NormTensors t(c);
  t.norm_scale_desc = desc(OVRA_DTYPE_INT8, {3, 3});
  t.norm_scale_ptr = nullptr;
  // The norm bias is off, so its descriptor and pointer may be NULL too.
  t.norm_bias_desc = nullptr;
  t.norm_bias_ptr = nullptr;
  EXPECT_EQ(norm_test::runFuseNorm(handle_, c, t), OVRA_STATUS_SUCCESS);
  // Success alone is not enough: no Error line may have been logged either.
  EXPECT_EQ(logText().find("[Error]"), std::string::npos) << logText();
}

// ci at the limit passes; the limit is the operator's, batch has none.
TEST_F(ChecksTest, RowLengthLimits) {
  emu::setDryMode(true);
  for (bool layer_norm_operator : {false, true}) {
    NormCall c;
    c.batch = 2;
    // The largest ci each operator accepts; the ci rows above add one and fail.
    c.ci = layer_norm_operator ? 12800 : 16384;
    NormTensors t(c);
    EXPECT_EQ(layer_norm_operator ? norm_test::runFuseLayerNorm(handle_, c, t) : norm_test::runFuseNorm(handle_, c, t),
              OVRA_STATUS_SUCCESS);
  }
}

// Expected status of each operator on one model and data type.
struct ArchRow {
  const char* model;
  ovraDataType_t dtype;
  ovraStatus_t fuse_norm, fuse_layernorm;
};

// Arch 372 and 592 run both operators; older devices get MISMATCH even for an
// empty input; bfloat16 needs arch 592.
TEST_F(ChecksTest, ArchGates) {
  // The BFLOAT16 rows show the operators diverge: FuseNorm accepts it on the newest arch only,
  // layer norm on none.
  const ArchRow rows[] = {
      {"QDX590", OVRA_DTYPE_FLOAT, OVRA_STATUS_SUCCESS, OVRA_STATUS_SUCCESS},
      {"QDX370", OVRA_DTYPE_FLOAT, OVRA_STATUS_SUCCESS, OVRA_STATUS_SUCCESS},
      {"QDX365-D2", OVRA_DTYPE_HALF, OVRA_STATUS_SUCCESS, OVRA_STATUS_SUCCESS},
      {"QDX590", OVRA_DTYPE_BFLOAT16, OVRA_STATUS_SUCCESS, OVRA_STATUS_BAD_PARAM},
      {"QDX370", OVRA_DTYPE_BFLOAT16, OVRA_STATUS_BAD_PARAM, OVRA_STATUS_BAD_PARAM},
      {"QDX290", OVRA_DTYPE_FLOAT, OVRA_STATUS_MISMATCH, OVRA_STATUS_MISMATCH},
      {"QDX270", OVRA_DTYPE_FLOAT, OVRA_STATUS_MISMATCH, OVRA_STATUS_MISMATCH},
      {"QDX220", OVRA_DTYPE_HALF, OVRA_STATUS_MISMATCH, OVRA_STATUS_MISMATCH},
      {"7R2100", OVRA_DTYPE_FLOAT, OVRA_STATUS_MISMATCH, OVRA_STATUS_MISMATCH},
  };
  // Spends the layer norm warning up front, so the mismatch check compares a single Error line.
  norm_test::takeDeprecationWarning();
  for (const ArchRow& row : rows) {
    // Batch 0 as well, because the arch check must fire even when the input is empty.
    for (int batch : {4, 0}) {
      SCOPED_TRACE(std::string(row.model) + " " + getNameOfDataType(row.dtype) + " batch " + std::to_string(batch));
      // Switches device 0 to the row's model before the tensors are built.
      ASSERT_TRUE(emu::setDeviceModel(0, row.model));
      NormCall c;
      // Input and compute types are equal, so only the arch gate or the BFLOAT16 rule can fail.
      c.dtype = c.math_pre = row.dtype;
      c.batch = batch;
      NormTensors t(c);
      restartLog();
      EXPECT_EQ(norm_test::runFuseNorm(handle_, c, t), row.fuse_norm);
      // MISMATCH always carries the arch line, for batch 4 and 0 alike.
      if (row.fuse_norm == OVRA_STATUS_MISMATCH) {
        EXPECT_EQ(logText(), ovra_test::errorLine(
                                 "[ovraFuseNorm] arch check failed: Only support OVRA_QDX500, OVRA_QDX370 series"));
      } else if (row.fuse_norm == OVRA_STATUS_BAD_PARAM) {
        // Only FuseNorm's BFLOAT16 refusal on an older arch is checked by text; layer norm's
        // BAD_PARAM comes from its input type rule.
        EXPECT_EQ(logText(),
                  ovra_test::errorLine(fn("arch == OVRA_QDX500") + "\"BFLOAT16 is only supported on QDX500 series.\""));
      }
      restartLog();
      EXPECT_EQ(norm_test::runFuseLayerNorm(handle_, c, t), row.fuse_layernorm);
      // The two operators list the accepted series in opposite order, so each has its own expected
      // text.
      if (row.fuse_layernorm == OVRA_STATUS_MISMATCH) {
        EXPECT_EQ(logText(),
                  ovra_test::errorLine(
                      "[ovraFuseLayerNorm] arch check failed: Only support OVRA_QDX370, OVRA_QDX500 series"));
      }
    }
  }
}

// An empty input passes after the shape, limit and arch checks, with every
// data pointer NULL: nothing is looked at, launched or recorded.
TEST_F(ChecksTest, ZeroElementsSkipBeforePointerChecks) {
  // Batch 0 with every data pointer NULL and a 64-byte NULL workspace still succeeds without a
  // launch, so the empty-input return comes before the pointer and workspace checks.
  for (bool layer_norm_operator : {false, true}) {
    NormCall c;
    c.batch = 0;
    NormTensors t(c);
    t.input_ptr = t.norm_scale_ptr = t.norm_bias_ptr = t.residual_ptr = t.bias_ptr = nullptr;
    t.output_ptr = t.output_before_norm_ptr = nullptr;
    t.workspace_size = 64;
    emu::clearLaunchLog();
    EXPECT_EQ(layer_norm_operator ? norm_test::runFuseLayerNorm(handle_, c, t) : norm_test::runFuseNorm(handle_, c, t),
              OVRA_STATUS_SUCCESS);
    EXPECT_EQ(emu::launchCount(), 0u);
  }
}

TEST_F(ChecksTest, FuseNormDescriptor) {
  ovraFuseNormDescriptor_t d = nullptr;
  const std::string set = "[ovraSetFuseNormDescriptor] check failed: ";
  struct SetRow {
    float eps, scale;
    bool norm_scale, norm_bias;
    int mode;
    std::string line;  // "" when the set succeeds
  };
  // Modes 3 and -1 fall outside the accepted set; mode 0 demands both flags, mode 2 forbids the
  // bias flag, and mode 1 accepts every combination.
  const SetRow rows[] = {
      {1e-5f, 1.f, true, true, 3,
       set + "mode == OVRA_TRANSFORMER_LAYERNORM || mode == OVRA_TRANSFORMER_RMSNORM || "
             "mode == OVRA_TRANSFORMER_SCALENORM. "},
      {1e-5f, 1.f, true, true, -1,
       set + "mode == OVRA_TRANSFORMER_LAYERNORM || mode == OVRA_TRANSFORMER_RMSNORM || "
             "mode == OVRA_TRANSFORMER_SCALENORM. "},
      {1e-5f, 1.f, true, false, 0, set + "has_norm_scale && has_norm_bias. "},
      {1e-5f, 1.f, false, true, 0, set + "has_norm_scale && has_norm_bias. "},
      {1e-5f, 1.f, false, true, 2, set + "has_norm_bias == false. "},
      {1e-5f, 1.f, true, false, 2, ""},
      {1e-5f, 1.f, false, false, 2, ""},
      {1e-5f, 1.f, false, true, 1, ""},  // RMS norm takes any flags
      {1e-5f, 1.f, false, false, 1, ""},
      {0.f, -2.f, true, true, 0, ""},  // eps and scale are not validated
      {-1.f, 0.f, true, true, 0, ""},
  };
  // One descriptor serves every row, so failing sets follow successful ones on it.
  ASSERT_EQ(ovraCreateFuseNormDescriptor(&d), OVRA_STATUS_SUCCESS);
  for (const SetRow& r : rows) {
    SCOPED_TRACE(r.line.empty() ? "valid set, mode " + std::to_string(r.mode) : r.line);
    restartLog();
    // The compute type is INVALID in every row, and the set still succeeds when the mode and flags
    // pass.
    const ovraStatus_t st =
        ovraSetFuseNormDescriptor(d, r.eps, r.scale, r.norm_scale, r.norm_bias, false, false, false, OVRA_DTYPE_INVALID,
                                  static_cast<ovraTransformerNormType_t>(r.mode));
    // An empty line in a row means the set must succeed.
    EXPECT_EQ(st, r.line.empty() ? OVRA_STATUS_SUCCESS : kBad);
    // A successful set logs nothing.
    EXPECT_EQ(logText(), r.line.empty() ? "" : ovra_test::errorLine(r.line));
  }
  EXPECT_EQ(ovraDestroyFuseNormDescriptor(d), OVRA_STATUS_SUCCESS);
}

// A failed set leaves the descriptor as it was: the call still runs with the
// values of the last successful set.
TEST_F(ChecksTest, FailedSetKeepsTheDescriptor) {
  NormCall c;
  c.mode = OVRA_TRANSFORMER_RMSNORM;
  // RMS norm with nothing optional, the combination the first set below stores.
  c.has_norm_scale = c.has_norm_bias = c.has_bias = c.has_residual = c.store = false;
  NormTensors t(c);
  ovraFuseNormDescriptor_t d = nullptr;
  ASSERT_EQ(ovraCreateFuseNormDescriptor(&d), OVRA_STATUS_SUCCESS);
  ASSERT_EQ(ovraSetFuseNormDescriptor(d, 1e-5f, 1.f, false, false, false, false, false, OVRA_DTYPE_FLOAT,
                                      OVRA_TRANSFORMER_RMSNORM),
            OVRA_STATUS_SUCCESS);
  // Layer norm mode with only the scale flag fails, leaving RMS mode and FLOAT compute in place.
  ASSERT_EQ(ovraSetFuseNormDescriptor(d, 1e-5f, 1.f, true, false, true, true, true, OVRA_DTYPE_HALF,
                                      OVRA_TRANSFORMER_LAYERNORM),
            kBad);
  // Passes with every optional argument NULL and no workspace, under the settings of the
  // successful set.
  EXPECT_EQ(ovraFuseNorm(handle_, d, t.input_desc, t.input_ptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                         nullptr, nullptr, nullptr, 0, t.output_desc, t.output_ptr, nullptr, nullptr),
            OVRA_STATUS_SUCCESS);
  // A created, never set descriptor has an INVALID compute type.
  ovraFuseNormDescriptor_t fresh = nullptr;
  ASSERT_EQ(ovraCreateFuseNormDescriptor(&fresh), OVRA_STATUS_SUCCESS);
  restartLog();
  // The fresh descriptor's INVALID compute type differs from the FLOAT input, so the type-pair
  // check fails.
  EXPECT_EQ(ovraFuseNorm(handle_, fresh, t.input_desc, t.input_ptr, t.norm_scale_desc, t.norm_scale_ptr,
                         t.norm_bias_desc, t.norm_bias_ptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0,
                         t.output_desc, t.output_ptr, nullptr, nullptr),
            kBad);
  EXPECT_EQ(logText(), ovra_test::errorLine(fn("input_dtype == math_pre")));
  ovraDestroyFuseNormDescriptor(fresh);
  ovraDestroyFuseNormDescriptor(d);
}

// A null-argument case: the expected Error text and a call that produces it.
struct NullRow {
  const char* line;
  std::function<ovraStatus_t()> call;
};

// The descriptor functions and workspace queries of both operators: each
// null argument in turn, and the size both queries answer.
TEST_F(ChecksTest, DescriptorFunctionsAndWorkspaceQueries) {
  ovraFuseNormDescriptor_t nd = nullptr;
  ovraFuseLayerNormDescriptor_t ld = nullptr;
  ASSERT_EQ(ovraCreateFuseNormDescriptor(&nd), OVRA_STATUS_SUCCESS);
  ASSERT_EQ(ovraCreateFuseLayerNormDescriptor(&ld), OVRA_STATUS_SUCCESS);
  // A valid [4, 64] FLOAT descriptor used by the query rows.
  ovraTensorDescriptor_t in = desc(OVRA_DTYPE_FLOAT, {4, 64});
  // Sentinel: it must still be 77 after every failing query below.
  size_t size = 77;
  const ovraHandle_t h = handle_;
  // Each row passes exactly one NULL argument, with the others valid.
  const std::vector<NullRow> rows = {
      {"[ovraCreateFuseNormDescriptor] check failed: fuse_norm_desc != NULL. ",
       [] { return ovraCreateFuseNormDescriptor(nullptr); }},
      {"[ovraSetFuseNormDescriptor] check failed: fuse_norm_desc != NULL. ",
       [] {
         return ovraSetFuseNormDescriptor(nullptr, 0.f, 1.f, true, true, false, false, false, OVRA_DTYPE_FLOAT,
                                          OVRA_TRANSFORMER_LAYERNORM);
       }},
      {"[ovraDestroyFuseNormDescriptor] check failed: fuse_norm_desc != NULL. ",
       [] { return ovraDestroyFuseNormDescriptor(nullptr); }},
      {"[ovraGetFuseNormWorkspaceSize] check failed: handle != NULL. ",
       [&] { return ovraGetFuseNormWorkspaceSize(nullptr, nd, in, &size); }},
      {"[ovraGetFuseNormWorkspaceSize] check failed: fuse_norm_desc != NULL. ",
       [&] { return ovraGetFuseNormWorkspaceSize(h, nullptr, in, &size); }},
      {"[ovraGetFuseNormWorkspaceSize] check failed: input_desc != NULL. ",
       [&] { return ovraGetFuseNormWorkspaceSize(h, nd, nullptr, &size); }},
      {"[ovraGetFuseNormWorkspaceSize] check failed: workspace_size != NULL. ",
       [&] { return ovraGetFuseNormWorkspaceSize(h, nd, in, nullptr); }},
      {"[ovraCreateFuseLayerNormDescriptor] check failed: fuse_layernorm_desc != NULL. ",
       [] { return ovraCreateFuseLayerNormDescriptor(nullptr); }},
      {"[ovraSetFuseLayerNormDescriptor] check failed: fuse_layernorm_desc != NULL. ",
       [] { return ovraSetFuseLayerNormDescriptor(nullptr, 0.f, false, false, false, OVRA_DTYPE_FLOAT); }},
      {"[ovraDestroyFuseLayerNormDescriptor] check failed: fuse_layernorm_desc != NULL. ",
       [] { return ovraDestroyFuseLayerNormDescriptor(nullptr); }},
      {"[ovraGetFuseLayerNormWorkspaceSize] check failed: handle != NULL. ",
       [&] { return ovraGetFuseLayerNormWorkspaceSize(nullptr, ld, in, &size); }},
      {"[ovraGetFuseLayerNormWorkspaceSize] check failed: fuse_layernorm_desc != NULL. ",
       [&] { return ovraGetFuseLayerNormWorkspaceSize(h, nullptr, in, &size); }},
      {"[ovraGetFuseLayerNormWorkspaceSize] check failed: input_desc != NULL. ",
       [&] { return ovraGetFuseLayerNormWorkspaceSize(h, ld, nullptr, &size); }},
      // Never a write through a null size pointer.
      {"[ovraGetFuseLayerNormWorkspaceSize] check failed: workspace_size != NULL. ",
       [&] { return ovraGetFuseLayerNormWorkspaceSize(h, ld, in, nullptr); }},
  };
  for (const NullRow& row : rows) {
    SCOPED_TRACE(row.line);
    restartLog();
    // Every null argument yields BAD_PARAM with exactly its own Error line.
    EXPECT_EQ(row.call(), kBad);
    EXPECT_EQ(logText(), ovra_test::errorLine(row.line));
  }
  // No failing query wrote through the size pointer.
  EXPECT_EQ(size, 77u);
  // Both answer 0, even for descriptors never set.
  EXPECT_EQ(ovraGetFuseNormWorkspaceSize(h, nd, in, &size), OVRA_STATUS_SUCCESS);
  EXPECT_EQ(size, 0u);
  // Re-arms the sentinel, so the next 0 is the layer norm query's own.
  size = 77;
  EXPECT_EQ(ovraGetFuseLayerNormWorkspaceSize(h, ld, in, &size), OVRA_STATUS_SUCCESS);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(ovraDestroyFuseNormDescriptor(nd), OVRA_STATUS_SUCCESS);
  EXPECT_EQ(ovraDestroyFuseLayerNormDescriptor(ld), OVRA_STATUS_SUCCESS);
}

}  // namespace
