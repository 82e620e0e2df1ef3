// Checks of the forward bias-dropout-add functions: descriptor functions,
// workspace query, and the compute function's checks in order with their
// exact lines and statuses; the zero-element rule, the arch and large-tensor
// gates. A failing call launches nothing.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "kernels/bias_dropout_add_fused_train/dropout_test_util.h"

namespace {

using dropout_test::DropArgs;
using dropout_test::DropCall;
using training_test::Desc;

constexpr ovraStatus_t kBad = OVRA_STATUS_BAD_PARAM;
constexpr ovraDataType_t F = OVRA_DTYPE_FLOAT, H = OVRA_DTYPE_HALF;

// Builds the exact text the compute function logs for a failed check; the trailing ". " is part of
// the logged line, so the expression must match the library's wording character for character, and
// errorLine wraps it further before comparison.
std::string chk(const std::string& expression) {
  return "[ovraBiasDropoutAddFusedTrain] check failed: " + expression + ". ";
}

using Row = training_test::CheckRow<DropCall, DropArgs>;

// runRows hands the shared row runner a factory that turns a DropCall into a DropArgs, whose
// default DropCall is the valid FLOAT [2, 3, 8] call with bias, p = 0.5, seed 42 and offset 0.
class DropoutChecks : public training_test::ChecksTest {
 protected:
  void runRows(const std::vector<Row>& rows) {
    ChecksTest::runRows(rows, [](const DropCall& c) { return std::make_unique<DropArgs>(c); });
  }
  // Created but never set, so its math precision is not FLOAT and the compute function rejects it
  // at the "math_pre == OVRA_DTYPE_FLOAT" check; it is destroyed after the rows run.
  ovraBiasDropoutAddFusedTrainDescriptor_t unset_ = nullptr;
  // An MTGP32 generator for the row that shows a non-Philox generator is refused at "rng_type ==
  // OVRA_RAND_RNG_PHILOX".
  std::unique_ptr<dropout_test::Generator> other_gen_;
};

// Rows are listed in the order the compute function checks its arguments, and each breaks one
// argument of the valid call, so the expected line names the first failing check, not just any
// failing one.
TEST_F(DropoutChecks, ComputeChecksInOrder) {
  ASSERT_EQ(ovraCreateBiasDropoutAddFusedTrainDescriptor(&unset_), OVRA_STATUS_SUCCESS);
  other_gen_ = std::make_unique<dropout_test::Generator>(1, 0, OVRA_RAND_RNG_MTGP32);
  const std::vector<Row> rows = {
      {"null handle", nullptr, [&](DropArgs&) { null_handle_ = true; }, chk("handle != NULL"), kBad},
      {"null descriptor", nullptr, [](DropArgs& a) { a.op_desc = nullptr; },
       chk("bias_dropout_add_fused_train_desc != NULL"), kBad},
      {"descriptor never set", nullptr, [&](DropArgs& a) { a.op_desc = unset_; }, chk("math_pre == OVRA_DTYPE_FLOAT"),
       kBad},
      {"null generator", nullptr, [](DropArgs& a) { a.gen = nullptr; }, chk("generator != NULL"), kBad},
      {"MTGP32 generator", nullptr, [&](DropArgs& a) { a.gen = other_gen_->gen; },
       chk("rng_type == OVRA_RAND_RNG_PHILOX"), kBad},
      {"null input_desc", nullptr, [](DropArgs& a) { a.input_desc = nullptr; }, chk("input_desc != NULL"), kBad},
      {"null input", nullptr, [](DropArgs& a) { a.input_ptr = nullptr; }, chk("input != NULL"), kBad},
      {"2-D input", nullptr,
       [&](DropArgs& a) {
         // [6, 8] holds the same 48 elements as [2, 3, 8], yet rank alone decides: input must be
         // 3-D.
         a.input_desc = desc(F, {6, 8});
       },
       chk("input_dim == 3"), kBad},
      {"4-D input", nullptr,
       [&](DropArgs& a) {
         // A trailing extent of 1 still makes the input 4-D and fails the rank check.
         a.input_desc = desc(F, {2, 3, 8, 1});
       },
       chk("input_dim == 3"), kBad},
      {"int8 input", nullptr,
       [&](DropArgs& a) {
         // Input must be FLOAT, HALF or BFLOAT16; INT8 falls outside that set.
         a.input_desc = desc(OVRA_DTYPE_INT8, {2, 3, 8});
       },
       chk("input_dtype == OVRA_DTYPE_FLOAT || input_dtype == OVRA_DTYPE_HALF || input_dtype == OVRA_DTYPE_BFLOAT16"),
       kBad},
      {"bias descriptor without data", nullptr, [](DropArgs& a) { a.bias_ptr = nullptr; },
       chk("(bias_desc != NULL && bias != NULL) || (bias_desc == NULL && bias == NULL)"), kBad},
      {"bias data without descriptor", nullptr, [](DropArgs& a) { a.bias_desc = nullptr; },
       chk("(bias_desc != NULL && bias != NULL) || (bias_desc == NULL && bias == NULL)"), kBad},
      {"2-D bias", nullptr,
       [&](DropArgs& a) {
         // [1, 8] has the right element count, but bias must be 1-D.
         a.bias_desc = desc(F, {1, 8});
       },
       chk("bias_dim == 1"), kBad},
      {"short bias", nullptr, [&](DropArgs& a) { a.bias_desc = desc(F, {7}); }, chk("bias_dims[0] == hidden_size"),
       kBad},
      {"half bias", nullptr, [&](DropArgs& a) { a.bias_desc = desc(H, {8}); }, chk("bias_dtype == input_dtype"), kBad},
      {"null workspace of 8 bytes", nullptr, [](DropArgs& a) { a.workspace_size = 8; }, chk("workspace != NULL"), kBad},
      {"null residual_desc", nullptr, [](DropArgs& a) { a.residual_desc = nullptr; }, chk("residual_desc != NULL"),
       kBad},
      {"null residual", nullptr, [](DropArgs& a) { a.residual_ptr = nullptr; }, chk("residual != NULL"), kBad},
      {"2-D residual", nullptr,
       [&](DropArgs& a) {
         a.residual_desc = desc(F, {6, 8});
       },
       chk("residual_dim == 3"), kBad},
      {"residual seq", nullptr,
       [&](DropArgs& a) {
         // Residual extents are compared one by one with input's [2, 3, 8]; here seq is 3 against
         // 2.
         a.residual_desc = desc(F, {3, 3, 8});
       },
       chk("residual_dims[0] == seq_len"), kBad},
      {"residual batch", nullptr,
       [&](DropArgs& a) {
         a.residual_desc = desc(F, {2, 2, 8});
       },
       chk("residual_dims[1] == batch"), kBad},
      {"residual hidden", nullptr,
       [&](DropArgs& a) {
         a.residual_desc = desc(F, {2, 3, 9});
       },
       chk("residual_dims[2] == hidden_size"), kBad},
      {"half residual", nullptr,
       [&](DropArgs& a) {
         a.residual_desc = desc(H, {2, 3, 8});
       },
       chk("residual_dtype == input_dtype"), kBad},
      {"null mask_desc", nullptr, [](DropArgs& a) { a.mask_desc = nullptr; }, chk("mask_desc != NULL"), kBad},
      {"null mask", nullptr, [](DropArgs& a) { a.mask_ptr = nullptr; }, chk("mask != NULL"), kBad},
      {"2-D mask", nullptr,
       [&](DropArgs& a) {
         a.mask_desc = desc(OVRA_DTYPE_UINT8, {6, 8});
       },
       chk("mask_dim == 3"), kBad},
      {"empty mask beside a full input", nullptr,
       [&](DropArgs& a) {
         // The mask is empty but input is not, so the zero-element rule does not apply and the
         // mask's seq extent 0 fails against seq_len 2.
         a.mask_desc = desc(OVRA_DTYPE_UINT8, {0, 3, 8});
       },
       chk("mask_dims[0] == seq_len"), kBad},
      {"mask batch", nullptr,
       [&](DropArgs& a) {
         a.mask_desc = desc(OVRA_DTYPE_UINT8, {2, 4, 8});
       },
       chk("mask_dims[1] == batch"), kBad},
      {"mask hidden", nullptr,
       [&](DropArgs& a) {
         a.mask_desc = desc(OVRA_DTYPE_UINT8, {2, 3, 4});
       },
       chk("mask_dims[2] == hidden_size"), kBad},
      {"int8 mask", nullptr,
       [&](DropArgs& a) {
         // The mask may be UINT8 or BOOL only; INT8 is refused even though it has the same width.
         a.mask_desc = desc(OVRA_DTYPE_INT8, {2, 3, 8});
       },
       chk("mask_dtype == OVRA_DTYPE_UINT8 || mask_dtype == OVRA_DTYPE_BOOL"), kBad},
      {"null output_desc", nullptr, [](DropArgs& a) { a.output_desc = nullptr; }, chk("output_desc != NULL"), kBad},
      {"null output", nullptr, [](DropArgs& a) { a.output_ptr = nullptr; }, chk("output != NULL"), kBad},
      {"4-D output", nullptr,
       [&](DropArgs& a) {
         a.output_desc = desc(F, {2, 3, 8, 1});
       },
       chk("output_dim == 3"), kBad},
      {"output seq", nullptr,
       [&](DropArgs& a) {
         a.output_desc = desc(F, {1, 3, 8});
       },
       chk("output_dims[0] == seq_len"), kBad},
      {"output batch", nullptr,
       [&](DropArgs& a) {
         a.output_desc = desc(F, {2, 1, 8});
       },
       chk("output_dims[1] == batch"), kBad},
      {"output hidden", nullptr,
       [&](DropArgs& a) {
         a.output_desc = desc(F, {2, 3, 1});
       },
       chk("output_dims[2] == hidden_size"), kBad},
      {"half output beside float input", nullptr,
       [&](DropArgs& a) {
         // Output dtype must equal input dtype; the shape [2, 3, 8] is valid, so only the dtype
         // check fails.
         a.output_desc = desc(H, {2, 3, 8});
       },
       chk("output_dtype == input_dtype"), kBad},
  };
  runRows(rows);
  // The unset descriptor is destroyed by the test, since DropArgs only destroys its own op.
  ovraDestroyBiasDropoutAddFusedTrainDescriptor(unset_);
}

// Nothing in any of the four tensors: success with no line, no launch, even
// with null data and workspace. A missing descriptor is not an empty tensor.
TEST_F(DropoutChecks, ZeroElementRule) {
  emu::setDryMode(true);
  DropCall c;
  // Batch 0 empties input, residual, mask and output ([4, 0, 8]); bias stays [8] from dims[2].
  c.dims = {4, 0, 8};
  DropArgs a(c);
  // Workspace is already null with size 0 from DropArgs' defaults, so every data pointer is null.
  a.input_ptr = a.bias_ptr = a.residual_ptr = nullptr;
  a.mask_ptr = a.output_ptr = nullptr;
  restartLog();
  EXPECT_EQ(a.run(handle), OVRA_STATUS_SUCCESS);
  EXPECT_EQ(logText(), "");
  EXPECT_EQ(emu::launchCount(), 0u);

  // The input descriptor is checked before the zero-element rule, so a null descriptor still fails
  // even though the tensors are empty.
  a.input_desc = nullptr;
  restartLog();
  EXPECT_EQ(a.run(handle), kBad);
  EXPECT_EQ(logText(), ovra_test::errorLine(chk("input_desc != NULL")));
}

TEST_F(DropoutChecks, ArchGate) {
  emu::setDryMode(true);
  struct ArchRow {
    const char* name;
    ovraDataType_t dtype;
    ovraStatus_t status;
  };
  // Four archs get MISMATCH with FLOAT input; QDX370 and QDX590 succeed, with BFLOAT16 and HALF,
  // so the supported archs are also run with the non-float dtypes.
  const ArchRow rows[] = {
      {"QDX220", F, OVRA_STATUS_MISMATCH},
      {"QDX270", F, OVRA_STATUS_MISMATCH},
      {"QDX290", F, OVRA_STATUS_MISMATCH},
      {"7R2100", F, OVRA_STATUS_MISMATCH},
      {"QDX370", OVRA_DTYPE_BFLOAT16, OVRA_STATUS_SUCCESS},
      {"QDX590", H, OVRA_STATUS_SUCCESS},
  };
  for (const ArchRow& row : rows) {
    SCOPED_TRACE(row.name);
    // The emulator is reset before each row and dry mode is set again, so a model or device name
    // set by an earlier row cannot carry over.
    emu::reset();
    emu::setDryMode(true);
    // A name starting with '7' is set directly as the device name of device 0 rather than through
    // useModel.
    if (row.name[0] == '7') {
      ASSERT_TRUE(emu::setDeviceName(0, row.name));
    } else {
      useModel(row.name);
    }
    DropCall c;
    c.dtype = row.dtype;
    DropArgs a(c);
    restartLog();
    // Clearing the launch log makes launchCount count only this row's call.
    emu::clearLaunchLog();
    EXPECT_EQ(a.run(handle), row.status);
    if (row.status == OVRA_STATUS_SUCCESS) {
      EXPECT_EQ(emu::launchCount(), 1u);
    } else {
      EXPECT_EQ(logText(), ovra_test::errorLine("[ovraBiasDropoutAddFusedTrain] arch check failed: Only support "
                                                "OVRA_QDX370, OVRA_QDX500 series"));
      EXPECT_EQ(emu::launchCount(), 0u);
    }
  }
}

// More than 2^31 - 1 elements: the 64-bit-index kernels on the 500 series,
// refused on arch 372.
TEST_F(DropoutChecks, LargeTensorGate) {
  emu::setDryMode(true);
  // 2 * 1024 * 2^20 = 2147483648 elements, one more than 2147483647, the largest count the 32-bit
  // path accepts.
  const std::vector<int64_t> big = {2, 1024, 1 << 20};  // 2^31 elements
  useModel("QDX370");
  DropArgs a(DropCall{});
  // The three data tensors share one descriptor of the large shape; the mask uses BOOL, one of the
  // two allowed mask dtypes.
  a.input_desc = a.residual_desc = a.output_desc = desc(F, big);
  a.mask_desc = desc(OVRA_DTYPE_BOOL, big);
  // The bias extent 2^20 equals the hidden size, so only the element count can fail.
  a.bias_desc = desc(F, {1 << 20});
  restartLog();
  // On QDX370 the count is refused with NOT_SUPPORTED and the overflow line, and nothing launches.
  EXPECT_EQ(a.run(handle), OVRA_STATUS_NOT_SUPPORTED);
  EXPECT_EQ(logText(), ovra_test::errorLine("[ovraBiasDropoutAddFusedTrain]: overflow max supported tensor num "
                                            "2147483647,  now tensor's total num is 2147483648."));
  EXPECT_EQ(emu::launchCount(), 0u);
  // The same arguments on QDX590 succeed with one launch of the kernel named below.
  useModel("QDX590");
  emu::clearLaunchLog();
  EXPECT_EQ(a.run(handle), OVRA_STATUS_SUCCESS);
  ASSERT_EQ(emu::launchCount(), 1u);
  EXPECT_EQ(emu::launchLog()[0].kernel,
            "_Z44QDXBlockKernelBiasDropoutAddFusedTrainPhiloxIfflEvPKvS1_S1_PvS2_S2_ffllljjjj");
}

TEST_F(DropoutChecks, DescriptorFunctions) {
  // Runs the null create and destroy calls, valid sets of p = 0, 1 and 0.25, then failing sets
  // (null descriptor, NaN, negative, just above 1, HALF precision), and returns the descriptor for
  // reading p through a launch.
  ovraBiasDropoutAddFusedTrainDescriptor_t d =
      dropout_test::expectDescriptorChecks<ovraBiasDropoutAddFusedTrainDescriptor_t>(
          {ovraCreateBiasDropoutAddFusedTrainDescriptor, ovraSetBiasDropoutAddFusedTrainDescriptor,
           ovraDestroyBiasDropoutAddFusedTrainDescriptor, "[ovraCreateBiasDropoutAddFusedTrainDescriptor]",
           "[ovraSetBiasDropoutAddFusedTrainDescriptor]", "bias_dropout_add_fused_train_desc"},
          [&] { restartLog(); }, [&] { return logText(); });
  // The failed sets left p = 0.25: the kernel's keep probability says so.
  emu::setDryMode(true);
  DropArgs a(DropCall{});
  a.op_desc = d;
  ASSERT_EQ(a.run(handle), OVRA_STATUS_SUCCESS);
  // Launch argument 7 holds the keep probability 1 - p; 0.75 shows p is still 0.25, so none of the
  // failed sets changed it.
  EXPECT_FLOAT_EQ(emu::launchLog().back().args[7].f, 0.75);
  EXPECT_EQ(ovraDestroyBiasDropoutAddFusedTrainDescriptor(d), OVRA_STATUS_SUCCESS);
}

TEST_F(DropoutChecks, WorkspaceQuery) {
  DropArgs a(DropCall{});
  const std::string q = "[ovraGetBiasDropoutAddFusedTrainWorkspaceSize] check failed: ";
  // Starting at 7 lets the success check show that the query wrote 0 rather than leaving size
  // unchanged.
  size_t size = 7;
  struct QueryRow {
    ovraHandle_t h;
    ovraBiasDropoutAddFusedTrainDescriptor_t d;
    ovraTensorDescriptor_t in;
    size_t* out;
    std::string line;
  };
  // Each row nulls one argument, in the order handle, descriptor, input descriptor, output
  // pointer, and expects the line of that check.
  const QueryRow rows[] = {
      {nullptr, a.op, a.input_desc, &size, q + "handle != NULL. "},
      {handle, nullptr, a.input_desc, &size, q + "bias_dropout_add_fused_train_desc != NULL. "},
      {handle, a.op, nullptr, &size, q + "input_desc != NULL. "},
      {handle, a.op, a.input_desc, nullptr, q + "workspace_size != NULL. "},
  };
  for (const QueryRow& row : rows) {
    restartLog();
    EXPECT_EQ(ovraGetBiasDropoutAddFusedTrainWorkspaceSize(row.h, row.d, row.in, row.out), kBad);
    EXPECT_EQ(logText(), ovra_test::errorLine(row.line));
  }
  // A valid query reports 0 bytes, consistent with the compute rows, where a null workspace with
  // size 0 passes but size 8 fails "workspace != NULL".
  EXPECT_EQ(ovraGetBiasDropoutAddFusedTrainWorkspaceSize(handle, a.op, a.input_desc, &size), OVRA_STATUS_SUCCESS);
  EXPECT_EQ(size, 0u);
}

}  // namespace
