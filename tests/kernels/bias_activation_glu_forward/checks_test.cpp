// Argument checks of ovraBiasActivationGluForward: one row per check in the
// order the function makes them, with the exact Error line and status; the
// bfloat16 arch gate, the element limit and the empty input. A failing call
// launches nothing.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "kernels/bias_activation_glu_forward/glu_forward_test_util.h"

namespace {

using glu_forward_test::GluArgs;
using glu_forward_test::GluCall;
using training_test::Desc;

// Every row expects this status except the element-limit row, which expects NOT_SUPPORTED.
constexpr ovraStatus_t kBad = OVRA_STATUS_BAD_PARAM;
constexpr ovraDataType_t F = OVRA_DTYPE_FLOAT, H = OVRA_DTYPE_HALF, BF = OVRA_DTYPE_BFLOAT16;

// The expression goes into the line verbatim, followed by ". " with a trailing space, so each row
// must spell the checked expression exactly.
std::string chk(const std::string& expression) {
  return "ovraExtraBiasActivationGluForward check failed: " + expression + ". ";
}
// The bracketed form, for checks whose line is free text instead of an expression.
std::string msg(const std::string& text) { return "[ovraExtraBiasActivationGluForward]: " + text; }
const std::string kBf16Line = msg("bfloat16 is only supported on the 500 series devices and later.");

using Row = training_test::CheckRow<GluCall, GluArgs>;

// Binds the shared row runner to GluArgs, so each row gets a fresh valid call.
class GluForwardChecks : public training_test::ChecksTest {
 protected:
  void runRows(const std::vector<Row>& rows) {
    // The row's on_call edits are already in c, so tensors are made with the edited type and shape
    // before on_args replaces fields.
    ChecksTest::runRows(rows, [](const GluCall& c) { return std::make_unique<GluArgs>(c); });
  }
};

TEST_F(GluForwardChecks, ChecksInOrder) {
  // Sets input dims before the tensors exist, so buffers and the default output descriptor follow
  // the new shape.
  const auto in_dims = [](std::vector<int> d) { return [d](GluCall& c) { c.in_dims = d; }; };
  // Each row spoils one thing on a valid call, so its exact line shows that every earlier check
  // passed and that this check fires before the later ones.
  const std::vector<Row> rows = {
      {"null handle", nullptr, [&](GluArgs&) { null_handle_ = true; }, chk("handle != nullptr"), kBad},
      {"null activation", nullptr, [](GluArgs& a) { a.act_desc = nullptr; }, chk("activation_desc != nullptr"), kBad},
      {"null input_desc", nullptr, [](GluArgs& a) { a.input_desc = nullptr; }, chk("input_desc != nullptr"), kBad},
      {"null output_desc", nullptr, [](GluArgs& a) { a.output_desc = nullptr; }, chk("output_desc != nullptr"), kBad},
      {"rank-1 input", nullptr, [&](GluArgs& a) { a.input_desc = desc(F, {6}); }, chk("input_desc_dim >= 2"), kBad},
      {"rank-1 output", nullptr, [&](GluArgs& a) { a.output_desc = desc(F, {3}); }, chk("output_desc_dim >= 2"), kBad},
      {"ranks differ, same element count", in_dims({2, 3, 8}),
       [&](GluArgs& a) {
         // [6, 4] has the 24 elements of the valid output [2, 3, 4], so only the rank differs.
         a.output_desc = desc(F, {6, 4});
       },
       chk("input_desc_dim == output_desc_dim"), kBad},
      {"leading dimension differs", nullptr,
       [&](GluArgs& a) {
         // The last dimension 3 is still half of 6, so only the leading dimension (5 against 4)
         // fails.
         a.output_desc = desc(F, {5, 3});
       },
       chk("output_desc_dims[dim_index] == input_desc_dims[dim_index]"), kBad},
      {"middle dimension differs", in_dims({2, 3, 8}),
       [&](GluArgs& a) {
         // The last dimension 4 is half of 8, so only the middle dimension (4 against 3) fails.
         a.output_desc = desc(F, {2, 4, 4});
       },
       chk("output_desc_dims[dim_index] == input_desc_dims[dim_index]"), kBad},
      {"output last dimension not half", nullptr,
       [&](GluArgs& a) {
         // 4 * 2 = 8, not the input's 6.
         a.output_desc = desc(F, {4, 4});
       },
       msg("output.dims[-1] * 2 should equal to input.dims[-1]"), kBad},
      {"odd input last dimension", nullptr,
       [&](GluArgs& a) {
         // No output can halve 7; the default output [4, 3] gives 6 against 7 and fails the same
         // line.
         a.input_desc = desc(F, {4, 7});
       },
       msg("output.dims[-1] * 2 should equal to input.dims[-1]"), kBad},
      {"int8 input", nullptr,
       [&](GluArgs& a) {
         // Shapes stay consistent, so the dtype check is the first to fire.
         a.input_desc = desc(OVRA_DTYPE_INT8, {4, 6});
         a.output_desc = desc(OVRA_DTYPE_INT8, {4, 3});
       },
       chk("input_desc_dtype == OVRA_DTYPE_FLOAT || input_desc_dtype == OVRA_DTYPE_HALF || input_desc_dtype == "
           "OVRA_DTYPE_BFLOAT16"),
       kBad},
      {"half input, float output", [](GluCall& c) { c.dtype = H; },
       [&](GluArgs& a) {
         // The half type comes through on_call, so the tensors are half; only this descriptor is
         // float.
         a.output_desc = desc(F, {4, 3});
       },
       chk("output_desc_dtype == input_desc_dtype"), kBad},
      {"bias descriptor without data", nullptr, [](GluArgs& a) { a.bias_ptr = nullptr; },
       msg("bias_desc and bias are both nullptr or non-nullptr"), kBad},
      {"bias data without descriptor", nullptr, [](GluArgs& a) { a.bias_desc = nullptr; },
       msg("bias_desc and bias are both nullptr or non-nullptr"), kBad},
      {"bias [1, 2d]", nullptr,
       [&](GluArgs& a) {
         // Six elements, as the input's last dimension needs, but rank 2.
         a.bias_desc = desc(F, {1, 6});
       },
       chk("bias_desc_dim == 1"), kBad},
      {"bias [d]", nullptr, [&](GluArgs& a) { a.bias_desc = desc(F, {3}); },
       msg("bias.dims[-1] should equal to input.dims[-1]"), kBad},
      {"half bias", nullptr, [&](GluArgs& a) { a.bias_desc = desc(H, {6}); },
       chk("bias_desc_dtype == input_desc_dtype"), kBad},
      {"SWISH", [](GluCall& c) { c.mode = OVRA_ACTIVATION_SWISH; }, nullptr,
       chk("active_mode == OVRA_ACTIVATION_GELU || active_mode == OVRA_ACTIVATION_SILU"), kBad},
      {"2^31 input elements", nullptr,
       [&](GluArgs& a) {
         a.input_desc = desc(F, {2, int64_t{1} << 30});
         a.output_desc = desc(F, {2, int64_t{1} << 29});
         // 2 * 2^30 = 2^31 input elements, with output and bias shapes that match, so only the
         // element limit refuses. These are descriptors without data, so nothing of that size is
         // allocated.
         a.bias_desc = desc(F, {int64_t{1} << 30});
       },
       msg("unsupport LARGE_TENSOR_NUM."), OVRA_STATUS_NOT_SUPPORTED},
      // 2^31 - 2 elements pass the limit and reach the pointer checks.
      {"2^31 - 2 input elements", nullptr,
       [&](GluArgs& a) {
         // 2^31 - 2 = 2 * (2^30 - 1), one row with a valid half. Bias is dropped as a pair, and
         // the null input makes the first pointer check fire, which shows the limit let the call
         // through.
         a.input_desc = desc(F, {1, (int64_t{1} << 31) - 2});
         a.output_desc = desc(F, {1, (int64_t{1} << 30) - 1});
         a.bias_desc = nullptr;
         a.bias_ptr = nullptr;
         a.input_ptr = nullptr;
       },
       chk("input != nullptr"), kBad},
      {"null input", nullptr, [](GluArgs& a) { a.input_ptr = nullptr; }, chk("input != nullptr"), kBad},
      {"null output", nullptr, [](GluArgs& a) { a.output_ptr = nullptr; }, chk("output != nullptr"), kBad},
  };
  runRows(rows);
}

// An empty input succeeds at once, with null data, no line and no launch.
TEST_F(GluForwardChecks, EmptyInputSucceedsWithoutLaunch) {
  // Each shape has a zero dimension; the last dimension is halved as GluArgs does (6 to 3, 0 to 0,
  // 8 to 4).
  for (std::vector<int64_t> in : {std::vector<int64_t>{0, 6}, std::vector<int64_t>{4, 0}, {2, 0, 8}}) {
    std::vector<int64_t> out = in;
    out.back() /= 2;
    GluArgs a(GluCall{});
    a.input_desc = desc(F, in);
    a.output_desc = desc(F, out);
    // Every data pointer is null, yet the call succeeds, so the empty-input return comes before
    // the pointer checks.
    a.input_ptr = a.bias_ptr = nullptr;
    a.output_ptr = nullptr;
    a.bias_desc = nullptr;
    restartLog();
    emu::clearLaunchLog();
    EXPECT_EQ(a.run(handle), OVRA_STATUS_SUCCESS);
    EXPECT_EQ(logText(), "");
    EXPECT_EQ(emu::launchCount(), 0u);
  }
}

// Bfloat16 needs the 500 series; half and float run on every generation.
TEST_F(GluForwardChecks, Bfloat16ArchGate) {
  struct ArchRow {
    const char* name;
    ovraDataType_t dtype;
    ovraStatus_t status;
  };
  const ArchRow rows[] = {
      {"QDX370", BF, OVRA_STATUS_NOT_SUPPORTED}, {"QDX290", BF, OVRA_STATUS_NOT_SUPPORTED},
      {"QDX220", BF, OVRA_STATUS_NOT_SUPPORTED}, {"7R2100", BF, OVRA_STATUS_SUCCESS},
      {"QDX590", BF, OVRA_STATUS_SUCCESS},       {"QDX370", H, OVRA_STATUS_SUCCESS},
      {"QDX270", F, OVRA_STATUS_SUCCESS},        {"QDX220", H, OVRA_STATUS_SUCCESS},
  };
  emu::setDryMode(true);
  for (const ArchRow& row : rows) {
    SCOPED_TRACE(std::string(row.name) + " " + getNameOfDataType(row.dtype));
    // Each row starts from a fresh emulator, so one row's device setting cannot reach the next.
    emu::reset();
    emu::setDryMode(true);
    // 7R2100 is set as a raw device name instead of through useModel; its row shows that this name
    // passes the bfloat16 gate.
    if (std::string(row.name) == "7R2100") {
      ASSERT_TRUE(emu::setDeviceName(0, row.name));
    } else {
      useModel(row.name);
    }
    GluCall c;
    c.dtype = row.dtype;
    GluArgs a(c);
    restartLog();
    emu::clearLaunchLog();
    EXPECT_EQ(a.run(handle), row.status);
    // A passing row makes exactly one launch and logs nothing; a refused row logs only the
    // bfloat16 line and launches nothing.
    if (row.status == OVRA_STATUS_SUCCESS) {
      EXPECT_EQ(logText(), "");
      EXPECT_EQ(emu::launchCount(), 1u);
    } else {
      EXPECT_EQ(logText(), ovra_test::errorLine(kBf16Line));
      EXPECT_EQ(emu::launchCount(), 0u);
    }
  }
}

// A device name the table does not hold is arch 0: bfloat16 is refused after
// the lookup's own Error line.
TEST_F(GluForwardChecks, UnknownDeviceRefusesBfloat16) {
  ASSERT_TRUE(emu::setDeviceName(0, "ZZ9000"));
  GluCall c;
  c.dtype = BF;
  GluArgs a(c);
  restartLog();
  EXPECT_EQ(a.run(handle), OVRA_STATUS_NOT_SUPPORTED);
  // Two lines in this order: the failed name lookup, then the gate refusing bfloat16.
  EXPECT_EQ(logText(), ovra_test::errorLine("get device name failed. return unknown device. device name = ZZ9000 ") +
                           ovra_test::errorLine(kBf16Line));
}

}  // namespace
