// Argument checks of ovraBiasActivationGluBackward and its workspace query:
// one row per check in the order the function makes them, with the exact
// Error line and status; empty tensors; the bfloat16 arch gate. A failing
// call launches nothing.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kernels/bias_activation_glu_backward/glu_backward_test_util.h"

namespace {

using glu_backward_test::BwdArgs;
using glu_backward_test::BwdCall;

// Short names keep the row table below readable; kBad marks malformed arguments, and kNo marks
// well-formed requests the function declines (other activation modes, FAST preference, GELU
// approximate, more than 2^31 - 1 elements, bfloat16 before the 500 series).
constexpr ovraStatus_t kBad = OVRA_STATUS_BAD_PARAM;
constexpr ovraStatus_t kNo = OVRA_STATUS_NOT_SUPPORTED;
constexpr ovraDataType_t F = OVRA_DTYPE_FLOAT, H = OVRA_DTYPE_HALF;

// Expression check (two blanks after the bracket), with an optional hint.
std::string chk(const std::string& expression, const std::string& hint = "") {
  // Builds an expression line with two spaces after the bracket and a trailing ". ". For example,
  // chk("handle != NULL") gives "[ovraBiasActivationGluBackward]  check failed: handle != NULL. ".
  // A hint, when given, is appended in double quotes after that space.
  return "[ovraBiasActivationGluBackward]  check failed: " + expression + ". " +
         (hint.empty() ? "" : "\"" + hint + "\"");
}
// Free-text messages use a single space after the bracket, unlike the expression lines from chk.
std::string msg(const std::string& text) { return "[ovraBiasActivationGluBackward] " + text; }

using Row = training_test::CheckRow<BwdCall, BwdArgs>;

// Each Row pairs a change to the BwdCall, made before arguments are built, with a change to the
// built BwdArgs, then gives the expected line and status.
class GluBackwardChecks : public training_test::ChecksTest {
 protected:
  void runRows(const std::vector<Row>& rows) {
    // The factory builds fresh BwdArgs from each row's possibly altered call, so no row sees
    // another row's edits.
    ChecksTest::runRows(rows, [](const BwdCall& c) { return std::make_unique<BwdArgs>(c); });
  }
};

TEST_F(GluBackwardChecks, ChecksInOrder) {
  // Returns a call mutator that captures the dimensions by value, so each row keeps its own copy.
  const auto in_dims = [](std::vector<int> d) { return [d](BwdCall& c) { c.in_dims = d; }; };
  // Judging by the messages, the default call uses input {4, 8}, grad_output {4, 4}, grad_input
  // {4, 8} and bias {8}. Each row departs from that just far enough that its expected line is the
  // first check to fail.
  const std::vector<Row> rows = {
      {"null handle", nullptr, [&](BwdArgs&) { null_handle_ = true; }, chk("handle != NULL"), kBad},
      {"null activation", nullptr, [](BwdArgs& a) { a.act_desc = nullptr; }, chk("activation_desc != NULL"), kBad},
      {"null input_desc", nullptr, [](BwdArgs& a) { a.input_desc = nullptr; }, chk("input_desc != NULL"), kBad},
      {"null grad_output_desc", nullptr, [](BwdArgs& a) { a.grad_output_desc = nullptr; },
       chk("grad_output_desc != NULL"), kBad},
      {"null grad_input_desc", nullptr, [](BwdArgs& a) { a.grad_input_desc = nullptr; }, chk("grad_input_desc != NULL"),
       kBad},
      {"NCHW input", nullptr,
       [&](BwdArgs& a) {
         // The shape stays equal to the default input, so only the layout can fail.
         a.input_desc = desc(F, {4, 8}, OVRA_LAYOUT_NCHW);
       },
       chk("input_layout == OVRA_LAYOUT_ARRAY"), kBad},
      {"NHWC grad_output", nullptr,
       [&](BwdArgs& a) {
         a.grad_output_desc = desc(F, {4, 4}, OVRA_LAYOUT_NHWC);
       },
       chk("grad_output_layout == OVRA_LAYOUT_ARRAY"), kBad},
      {"NC grad_input", nullptr,
       [&](BwdArgs& a) {
         a.grad_input_desc = desc(F, {4, 8}, OVRA_LAYOUT_NC);
       },
       chk("grad_input_layout == OVRA_LAYOUT_ARRAY"), kBad},
      {"rank 1", in_dims({8}), nullptr, chk("input_dim > 1", "Input dimensions should be larger than 1."), kBad},
      {"rank 8", in_dims({1, 1, 1, 1, 1, 1, 2, 8}), nullptr,
       chk("input_dim < OVRA_DIM_MAX", "Input dimensions should be smaller than OVRA_DIM_MAX."), kBad},
      {"grad_output rank", nullptr,
       [&](BwdArgs& a) {
         // A rank-3 grad_output against a rank-2 input trips the rank comparison before any
         // dimension is compared.
         a.grad_output_desc = desc(F, {4, 1, 4});
       },
       chk("input_dim == grad_output_dim", "Input dimensions should be equal to grad_output."), kBad},
      {"grad_input rank", nullptr,
       [&](BwdArgs& a) {
         a.grad_input_desc = desc(F, {4, 1, 8});
       },
       chk("input_dim == grad_input_dim", "Input dimensions should be equal to grad_input."), kBad},
      {"input not twice grad_output", nullptr,
       [&](BwdArgs& a) {
         // The last dimension 8 is not 2 × 3 = 6, so the message reports both sizes.
         a.grad_output_desc = desc(F, {4, 3});
       },
       msg("input_desc->dims[1] should be 2x larger than grad_output_desc->dims[1]. But now input_desc->dims[1] is "
           "8, grad_output_desc->dims[1] is 3."),
       kBad},
      {"grad_input last 2N + 2", nullptr,
       [&](BwdArgs& a) {
         // 10 is not 2 × 4 = 8. This message names grad_output's dims[1] as the reference for
         // grad_input.
         a.grad_input_desc = desc(F, {4, 10});
       },
       msg("grad_input_desc->dims[1] should be 2x larger than grad_output_desc->dims[1]. But now "
           "grad_input_desc->dims[1] is 10, grad_output_desc->dims[1] is 4."),
       kBad},
      {"grad_output rows", in_dims({2, 3, 8}),
       [&](BwdArgs& a) {
         // The last dimensions pass, since 8 = 2 × 4. The middle dimensions 3 and 5 then differ,
         // and the message reports them under the label dims[1].
         a.grad_output_desc = desc(F, {2, 5, 4});
       },
       msg("input_desc->dims[1] should be equal to grad_output_desc->dims[1]. But now input_desc->dims[1] is 3, "
           "grad_output_desc->dims[1] is 5."),
       kBad},
      {"grad_input rows", nullptr,
       [&](BwdArgs& a) {
         // A leading dimension of 5 against the input's 4 fails the row-count check.
         a.grad_input_desc = desc(F, {5, 8});
       },
       msg("input_desc->dims[0] should be equal to grad_input_desc->dims[0]. But now input_desc->dims[0] is 4, "
           "grad_input_desc->dims[0] is 5."),
       kBad},
      {"half grad_output", nullptr,
       [&](BwdArgs& a) {
         // Data types are compared only after every shape check has passed.
         a.grad_output_desc = desc(H, {4, 4});
       },
       chk("input_dtype == grad_output_dtype", "Input dtype and grad_output dtype should be the same."), kBad},
      {"half grad_input", nullptr,
       [&](BwdArgs& a) {
         a.grad_input_desc = desc(H, {4, 8});
       },
       chk("input_dtype == grad_input_dtype", "Input dtype and grad_input dtype should be the same."), kBad},
      {"int32 tensors", [](BwdCall& c) { c.dtype = OVRA_DTYPE_INT32; }, nullptr,
       msg("Input dtype only support float, half or bfloat16,but now input dtype is OVRA_DTYPE_INT32."), kBad},
      {"bias without grad_bias", nullptr, [](BwdArgs& a) { a.grad_bias_desc = nullptr; },
       chk("(bias_desc != NULL && grad_bias_desc != NULL) || (bias_desc == NULL && grad_bias_desc == NULL)"), kBad},
      {"grad_bias without bias", nullptr, [](BwdArgs& a) { a.bias_desc = nullptr; },
       chk("(bias_desc != NULL && grad_bias_desc != NULL) || (bias_desc == NULL && grad_bias_desc == NULL)"), kBad},
      {"NCHW bias", nullptr, [&](BwdArgs& a) { a.bias_desc = desc(F, {8}, OVRA_LAYOUT_NCHW); },
       chk("bias_layout == OVRA_LAYOUT_ARRAY"), kBad},
      {"NCHW grad_bias", nullptr, [&](BwdArgs& a) { a.grad_bias_desc = desc(F, {8}, OVRA_LAYOUT_NCHW); },
       chk("grad_bias_layout == OVRA_LAYOUT_ARRAY"), kBad},
      {"bias rank 2", nullptr,
       [&](BwdArgs& a) {
         // The bias must be rank 1; {1, 8} has rank 2 even though it holds the right number of
         // elements.
         a.bias_desc = desc(F, {1, 8});
       },
       chk("bias_dim == 1", "Bias dimensions should be 1."), kBad},
      {"grad_bias rank 2", nullptr,
       [&](BwdArgs& a) {
         a.grad_bias_desc = desc(F, {1, 8});
       },
       chk("grad_bias_dim == 1", "Bias dimensions should be 1."), kBad},
      {"bias lengths differ", nullptr, [&](BwdArgs& a) { a.grad_bias_desc = desc(F, {6}); },
       chk("bias_dims[0] == grad_bias_dims[0]", "Bias dims[0] should be equal to grad_bias dims[0]."), kBad},
      {"bias not 2N", nullptr,
       [&](BwdArgs& a) {
         // Both bias descriptors get length 6, so the equal-length check passes and the comparison
         // with input dims[1] = 8 fails.
         a.bias_desc = desc(F, {6});
         a.grad_bias_desc = desc(F, {6});
       },
       msg("bias_desc->dims[0] should be equal to input_desc->dims[1]. But now bias->dims[0] is 6.input_desc->dims[1] "
           "is 8"),
       kBad},
      {"half bias", nullptr, [&](BwdArgs& a) { a.bias_desc = desc(H, {8}); },
       chk("bias_dtype == input_dtype", "Bias dtype and input dtype should be the same."), kBad},
      {"half grad_bias", nullptr, [&](BwdArgs& a) { a.grad_bias_desc = desc(H, {8}); },
       chk("bias_dtype == grad_bias_dtype", "Bias dtype and grad_bias dtype should be the same."), kBad},
      {"RELU", [](BwdCall& c) { c.mode = OVRA_ACTIVATION_RELU; }, nullptr,
       msg("Activation mode only support OVRA_ACTIVATION_GELU or OVRA_ACTIVATION_SILU currently."), kNo},
      {"GELU at FAST", [](BwdCall& c) { c.prefer = OVRA_ACTIVATION_FAST; }, nullptr,
       msg("Activation prefer mode only support OVRA_ACTIVATION_HIGH_PRECISION currently."), kNo},
      {"SILU at FAST",
       [](BwdCall& c) {
         // SILU at FAST is refused with the same message as GELU at FAST, so the preference check
         // holds for both modes.
         c.mode = OVRA_ACTIVATION_SILU;
         c.prefer = OVRA_ACTIVATION_FAST;
       },
       nullptr, msg("Activation prefer mode only support OVRA_ACTIVATION_HIGH_PRECISION currently."), kNo},
      {"GELU approximate", [](BwdCall& c) { c.approximate = true; }, nullptr,
       msg("When the activation mode is OVRA_ACTIVATION_GELU, the bool parameter approximate only support false "
           "currently."),
       kNo},
      // The kernel takes its sizes as int.
      {"2^31 input elements", nullptr,
       [&](BwdArgs& a) {
         // 2 × 2^30 = 2147483648 elements, one more than the int maximum. grad_output {2, 2^29}
         // keeps 2^30 = 2 × 2^29, and the bias of 2^30 matches input dims[1], so only the size
         // check fails.
         a.input_desc = a.grad_input_desc = desc(F, {2, 1 << 30});
         a.grad_output_desc = desc(F, {2, 1 << 29});
         a.bias_desc = a.grad_bias_desc = desc(F, {1 << 30});
       },
       msg("input holds 2147483648 elements; at most 2147483647 are supported."), kNo},
      {"null input", nullptr, [](BwdArgs& a) { a.input_ptr = nullptr; }, chk("input != NULL"), kBad},
      {"null grad_output", nullptr, [](BwdArgs& a) { a.grad_output_ptr = nullptr; }, chk("grad_output != NULL"), kBad},
      {"null grad_input", nullptr, [](BwdArgs& a) { a.grad_input_ptr = nullptr; }, chk("grad_input != NULL"), kBad},
      {"null bias", nullptr, [](BwdArgs& a) { a.bias_ptr = nullptr; },
       chk("(bias_desc != NULL && bias != NULL) || (bias_desc == NULL && bias == NULL)"), kBad},
      {"null grad_bias", nullptr, [](BwdArgs& a) { a.grad_bias_ptr = nullptr; },
       chk("(grad_bias_desc != NULL && grad_bias != NULL) || (grad_bias_desc == NULL && grad_bias == NULL)"), kBad},
      {"null workspace of 16 bytes", nullptr, [](BwdArgs& a) { a.workspace_size = 16; }, chk("workspace != NULL"),
       kBad},
  };
  // The rows go to ChecksTest::runRows together with the factory defined above.
  runRows(rows);
}

TEST_F(GluBackwardChecks, Bfloat16NeedsThe500Series) {
  BwdCall c;
  c.dtype = OVRA_DTYPE_BFLOAT16;
  emu::setDryMode(true);
  useModel("QDX370");
  {
    // The inner block ends this BwdArgs before useModel switches the device model.
    BwdArgs a(c);
    restartLog();
    EXPECT_EQ(a.run(handle), kNo);
    EXPECT_EQ(logText(), ovra_test::errorLine(msg("bfloat16 is only supported on the 500 series devices and later.")));
  }
  // On the 500-series model, the same bfloat16 call succeeds and records exactly one launch.
  useModel("QDX590");
  BwdArgs a(c);
  emu::clearLaunchLog();
  EXPECT_EQ(a.run(handle), OVRA_STATUS_SUCCESS);
  EXPECT_EQ(emu::launchCount(), 1u);
}

// Accepted edges: rank 7, SILU with approximate set, a null workspace of size 0.
TEST_F(GluBackwardChecks, AcceptedEdges) {
  emu::setDryMode(true);
  // Rank 7 is accepted, one below the rank 8 that the row table refuses.
  BwdCall rank7;
  rank7.in_dims = {1, 2, 1, 2, 1, 2, 8};
  BwdCall silu;
  silu.mode = OVRA_ACTIVATION_SILU;
  // approximate is refused only under GELU, so SILU with it set passes.
  silu.approximate = true;
  for (const BwdCall& c : {rank7, silu}) {
    BwdArgs a(c);
    restartLog();
    emu::clearLaunchLog();
    EXPECT_EQ(a.run(handle), OVRA_STATUS_SUCCESS);
    EXPECT_EQ(logText(), "");
    EXPECT_EQ(emu::launchCount(), 1u);
  }
}

// No elements and no bias: success before any pointer is looked at, with no
// line and no launch. No elements with a bias: only the bias pointers count.
TEST_F(GluBackwardChecks, EmptyTensors) {
  // A leading dimension of 0 makes the tensors empty; the data pointers are then nulled to show
  // they are not looked at.
  emu::setDryMode(true);
  BwdCall c;
  c.in_dims = {0, 8};
  c.has_bias = false;
  BwdArgs a(c);
  a.input_ptr = a.grad_output_ptr = nullptr;
  a.grad_input_ptr = nullptr;
  restartLog();
  EXPECT_EQ(a.run(handle), OVRA_STATUS_SUCCESS);
  EXPECT_EQ(logText(), "");
  EXPECT_EQ(emu::launchCount(), 0u);

  // Here only grad_bias is nulled while bias stays set. The grad_bias pairing check still fails,
  // so an empty input does not skip the bias checks.
  c.has_bias = true;
  BwdArgs b(c);
  b.input_ptr = b.grad_output_ptr = nullptr;
  b.grad_input_ptr = nullptr;
  b.grad_bias_ptr = nullptr;
  restartLog();
  EXPECT_EQ(b.run(handle), kBad);
  EXPECT_EQ(logText(),
            ovra_test::errorLine(
                chk("(grad_bias_desc != NULL && grad_bias != NULL) || (grad_bias_desc == NULL && grad_bias == NULL)")));
  EXPECT_EQ(emu::launchCount(), 0u);
}

TEST_F(GluBackwardChecks, WorkspaceQuery) {
  BwdArgs a(BwdCall{});
  // 99 is a sentinel to show that failed queries leave the output untouched.
  size_t size = 99;
  // Unlike chk, this prefix has one space after the bracket.
  const std::string q = "[ovraGetBiasActivationGluBackwardWorkspaceSize] check failed: ";
  struct QueryRow {
    ovraHandle_t h;
    ovraTensorDescriptor_t in, go;
    size_t* out;
    std::string line;
  };
  const QueryRow rows[] = {
      {nullptr, a.input_desc, a.grad_output_desc, &size, q + "handle != NULL. "},
      {handle, nullptr, a.grad_output_desc, &size, q + "input_desc != NULL. "},
      {handle, a.input_desc, nullptr, &size, q + "grad_output_desc != NULL. "},
      {handle, a.input_desc, a.grad_output_desc, nullptr, q + "workspace_size != NULL. "},
  };
  for (const QueryRow& row : rows) {
    restartLog();
    // Each row nulls one required argument; the fourth argument is always passed as nullptr here.
    EXPECT_EQ(ovraGetBiasActivationGluBackwardWorkspaceSize(row.h, row.in, row.go, nullptr, row.out), kBad);
    EXPECT_EQ(logText(), ovra_test::errorLine(row.line));
  }
  // The sentinel surviving all four rows shows that no failing query wrote to size.
  EXPECT_EQ(size, 99u);
  // With every argument valid, the query succeeds and writes 0 for the default call.
  EXPECT_EQ(ovraGetBiasActivationGluBackwardWorkspaceSize(handle, a.input_desc, a.grad_output_desc, &size, &size),
            OVRA_STATUS_SUCCESS);
  EXPECT_EQ(size, 0u);
}

}  // namespace
