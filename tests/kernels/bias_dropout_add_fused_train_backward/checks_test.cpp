// Checks of the backward bias-dropout-add functions: descriptor functions,
// the workspace query and its sizes, the compute function's checks in order
// with their exact lines and statuses, the zero-element rule, the arch gate
// and the workspace a bias gradient needs. A failing call launches nothing.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kernels/bias_dropout_add_fused_train/dropout_test_util.h"
#include "kernels/bias_dropout_add_fused_train_backward/dropout_backward_test_util.h"

namespace {

using dropout_backward_test::BackArgs;
using dropout_backward_test::BackCall;
using training_test::Desc;

// These are short names that keep the check rows to a readable width.
constexpr ovraStatus_t kBad = OVRA_STATUS_BAD_PARAM;
constexpr ovraDataType_t F = OVRA_DTYPE_FLOAT, H = OVRA_DTYPE_HALF, U8 = OVRA_DTYPE_UINT8;

// This builds the text a failed check prints, the function tag followed by the expression. Rows
// wrap it in errorLine for comparison with the log.
std::string chk(const std::string& expression) {
  return "[ovraBiasDropoutAddFusedTrainBackward] check failed: " + expression + ". ";
}

using Row = training_test::CheckRow<BackCall, BackArgs>;

class DropoutBackwardChecks : public training_test::ChecksTest {
 protected:
  // Every row gets a fresh BackArgs built on the fixture's handle, so an edit made for one row
  // cannot carry into the next.
  void runRows(const std::vector<Row>& rows) {
    ChecksTest::runRows(rows, [this](const BackCall& c) { return std::make_unique<BackArgs>(handle, c); });
  }
  // This spells out the allowed-type expression exactly as the type checks print it, for any
  // argument name.
  static std::string types(const std::string& name) {
    return name + " == OVRA_DTYPE_FLOAT || " + name + " == OVRA_DTYPE_HALF || " + name + " == OVRA_DTYPE_BFLOAT16";
  }
};

// Each row breaks one argument of an otherwise valid call, and the rows follow the order of the
// compute function's checks. Matching each expected line therefore also shows that every earlier
// check passed with that argument broken.
TEST_F(DropoutBackwardChecks, ComputeChecksInOrder) {
  // A descriptor that is created but never set fails the math precision check. It is created
  // before the rows and destroyed after them.
  ovraBiasDropoutAddFusedTrainBackwardDescriptor_t unset = nullptr;
  ASSERT_EQ(ovraCreateBiasDropoutAddFusedTrainBackwardDescriptor(&unset), OVRA_STATUS_SUCCESS);
  const std::vector<Row> rows = {
      {"null handle", nullptr, [&](BackArgs&) { null_handle_ = true; }, chk("handle != NULL"), kBad},
      {"null diff_y_desc", nullptr, [](BackArgs& a) { a.diff_y_desc = nullptr; }, chk("diff_y_desc != NULL"), kBad},
      {"null mask_desc", nullptr, [](BackArgs& a) { a.mask_desc = nullptr; }, chk("mask_desc != NULL"), kBad},
      {"null diff_input_desc", nullptr, [](BackArgs& a) { a.diff_input_desc = nullptr; },
       chk("diff_input_desc != NULL"), kBad},
      {"null diff_residual_desc", nullptr, [](BackArgs& a) { a.diff_residual_desc = nullptr; },
       chk("diff_residual_desc != NULL"), kBad},
      {"null descriptor", nullptr, [](BackArgs& a) { a.op_desc = nullptr; },
       chk("bias_dropout_add_fused_train_backward_desc != NULL"), kBad},
      {"descriptor never set", nullptr, [&](BackArgs& a) { a.op_desc = unset; }, chk("math_pre == OVRA_DTYPE_FLOAT"),
       kBad},
      {"null diff_y", nullptr, [](BackArgs& a) { a.diff_y_ptr = nullptr; }, chk("diff_y != NULL"), kBad},
      {"2-D diff_y", nullptr,
       [&](BackArgs& a) {
         a.diff_y_desc = desc(F, {6, 8});
       },
       chk("diff_y_dim == 3"), kBad},
      {"hidden 24001", nullptr,
       [&](BackArgs& a) {
         // 24001 is one past the largest hidden size the check takes, 24000.
         a.diff_y_desc = desc(F, {1, 1, 24001});
       },
       chk("hidden_size <= 24000"), kBad},
      {"int32 diff_y", nullptr,
       [&](BackArgs& a) {
         a.diff_y_desc = desc(OVRA_DTYPE_INT32, {2, 3, 8});
       },
       chk(types("diff_y_dtype")), kBad},
      {"null mask", nullptr, [](BackArgs& a) { a.mask_ptr = nullptr; }, chk("mask != NULL"), kBad},
      {"4-D mask", nullptr,
       [&](BackArgs& a) {
         a.mask_desc = desc(U8, {2, 3, 8, 1});
       },
       chk("mask_dim == 3"), kBad},
      {"empty mask beside a full diff_y", nullptr,
       [&](BackArgs& a) {
         // A mask with no rows beside a full diff_y is reported as a size mismatch, not handled by
         // the zero-element rule.
         a.mask_desc = desc(U8, {0, 3, 8});
       },
       chk("mask_dims[0] == seq_len"), kBad},
      {"mask batch", nullptr,
       [&](BackArgs& a) {
         a.mask_desc = desc(U8, {2, 1, 8});
       },
       chk("mask_dims[1] == batch"), kBad},
      {"mask hidden", nullptr,
       [&](BackArgs& a) {
         a.mask_desc = desc(U8, {2, 3, 7});
       },
       chk("mask_dims[2] == hidden_size"), kBad},
      {"float mask", nullptr,
       [&](BackArgs& a) {
         a.mask_desc = desc(F, {2, 3, 8});
       },
       chk("mask_dtype == OVRA_DTYPE_UINT8 || mask_dtype == OVRA_DTYPE_BOOL"), kBad},
      {"null workspace of 16 bytes", nullptr,
       [](BackArgs& a) {
         // A nonzero size with a null pointer is refused.
         a.workspace = nullptr;
         a.workspace_size = 16;
       },
       chk("workspace != NULL"), kBad},
      {"null diff_input", nullptr, [](BackArgs& a) { a.diff_input_ptr = nullptr; }, chk("diff_input != NULL"), kBad},
      {"2-D diff_input", nullptr,
       [&](BackArgs& a) {
         a.diff_input_desc = desc(F, {6, 8});
       },
       chk("diff_input_dim == 3"), kBad},
      {"diff_input seq", nullptr,
       [&](BackArgs& a) {
         a.diff_input_desc = desc(F, {3, 3, 8});
       },
       chk("diff_input_dims[0] == seq_len"), kBad},
      {"diff_input batch", nullptr,
       [&](BackArgs& a) {
         a.diff_input_desc = desc(F, {2, 4, 8});
       },
       chk("diff_input_dims[1] == batch"), kBad},
      {"diff_input hidden", nullptr,
       [&](BackArgs& a) {
         a.diff_input_desc = desc(F, {2, 3, 9});
       },
       chk("diff_input_dims[2] == hidden_size"), kBad},
      {"int8 diff_input", nullptr,
       [&](BackArgs& a) {
         a.diff_input_desc = desc(OVRA_DTYPE_INT8, {2, 3, 8});
       },
       chk(types("diff_input_dtype")), kBad},
      {"half diff_input beside float diff_y", nullptr,
       [&](BackArgs& a) {
         // The expected line for this check carries a different tag from chk's, so it is written
         // out in full.
         a.diff_input_desc = desc(H, {2, 3, 8});
       },
       "[ovraBiasDropoutAddFusedTrain] check failed: diff_input_dtype == diff_y_dtype. ", kBad},
      {"null diff_residual", nullptr, [](BackArgs& a) { a.diff_residual_ptr = nullptr; }, chk("diff_residual != NULL"),
       kBad},
      {"2-D diff_residual", nullptr,
       [&](BackArgs& a) {
         a.diff_residual_desc = desc(F, {6, 8});
       },
       chk("diff_residual_dim == 3"), kBad},
      {"diff_residual seq", nullptr,
       [&](BackArgs& a) {
         a.diff_residual_desc = desc(F, {1, 3, 8});
       },
       chk("diff_residual_dims[0] == seq_len"), kBad},
      {"diff_residual batch", nullptr,
       [&](BackArgs& a) {
         a.diff_residual_desc = desc(F, {2, 2, 8});
       },
       chk("diff_residual_dims[1] == batch"), kBad},
      {"diff_residual hidden", nullptr,
       [&](BackArgs& a) {
         a.diff_residual_desc = desc(F, {2, 3, 1});
       },
       chk("diff_residual_dims[2] == hidden_size"), kBad},
      {"int8 diff_residual", nullptr,
       [&](BackArgs& a) {
         a.diff_residual_desc = desc(OVRA_DTYPE_INT8, {2, 3, 8});
       },
       chk(types("diff_residual_dtype")), kBad},
      {"bfloat16 diff_residual", nullptr,
       [&](BackArgs& a) {
         a.diff_residual_desc = desc(OVRA_DTYPE_BFLOAT16, {2, 3, 8});
       },
       "[ovraBiasDropoutAddFusedTrain] check failed: diff_residual_dtype == diff_y_dtype. ", kBad},
      {"diff_bias descriptor without data", nullptr, [](BackArgs& a) { a.diff_bias_ptr = nullptr; },
       chk("diff_bias != NULL"), kBad},
      {"2-D diff_bias", nullptr,
       [&](BackArgs& a) {
         a.diff_bias_desc = desc(F, {1, 8});
       },
       chk("diff_bias_dim == 1"), kBad},
      {"short diff_bias", nullptr, [&](BackArgs& a) { a.diff_bias_desc = desc(F, {7}); },
       "[ovraBiasDropoutAddFusedTrainBackwrad] check failed: diff_bias_dims[0] == hidden_size. ", kBad},
      {"uint8 diff_bias", nullptr, [&](BackArgs& a) { a.diff_bias_desc = desc(U8, {8}); },
       chk(types("diff_bias_dtype")), kBad},
      {"half diff_bias", nullptr, [&](BackArgs& a) { a.diff_bias_desc = desc(H, {8}); },
       chk("diff_bias_dtype == diff_y_dtype"), kBad},
      {"diff_bias data without descriptor", nullptr, [](BackArgs& a) { a.diff_bias_desc = nullptr; },
       chk("diff_bias == NULL"), kBad},
  };
  // Each row is run and checked against its own line and status.
  runRows(rows);
  ovraDestroyBiasDropoutAddFusedTrainBackwardDescriptor(unset);
}

// A bias gradient needs the partial rows in the workspace: a missing or
// short workspace, or a size past int64_t, is refused before anything is
// recorded or launched.
TEST_F(DropoutBackwardChecks, BiasGradientNeedsItsWorkspace) {
  emu::setDryMode(true);
  BackArgs a(handle, BackCall{});
  // On the default 2 x 3 x 8 call there are 32 tasks but only 6 rows (s, b). That gives min(32, 6)
  // = 6 rows x 8 hidden x 4 bytes = 192.
  ASSERT_EQ(a.workspace_size, 4u * 8 * 6);
  const auto line = [](size_t have) {
    return ovra_test::errorLine("[ovraBiasDropoutAddFusedTrainBackward] workspace of " + std::to_string(have) +
                                " bytes is smaller than the 192 bytes the bias gradient needs "
                                "(ovraGetBiasDropoutAddFusedTrainBackwardWorkspaceSize).");
  };
  // Two cases are tried: 0 bytes with a null pointer, and 191 bytes on the owned buffer, one byte
  // short.
  for (size_t have : {size_t{0}, size_t{191}}) {
    a.workspace_size = have;
    a.workspace = have ? a.own_workspace : nullptr;
    restartLog();
    emu::clearLaunchLog();
    EXPECT_EQ(a.run(handle), kBad);
    EXPECT_EQ(logText(), line(have));
    // A refused workspace means no kernel is launched.
    EXPECT_EQ(emu::launchCount(), 0u);
  }
  // Without a bias gradient no workspace is needed.
  BackCall c;
  c.has_bias = false;
  BackArgs b(handle, c);
  // Without a bias gradient, BackArgs leaves the workspace null and the call still succeeds.
  EXPECT_EQ(b.workspace, nullptr);
  EXPECT_EQ(b.run(handle), OVRA_STATUS_SUCCESS);
  // 4 x 2^14 hidden x 2^48 rows = 2^64 bytes for the 2^24 x 2^24 tasks of a
  // device reporting that many: refused, not wrapped to a size of 0 that
  // every workspace passes. Nothing reads the small buffers behind the call.
  ASSERT_TRUE(emu::setDeviceAttribute(0, 518, 1 << 24));
  ASSERT_TRUE(emu::setClusterLimit(0, 1 << 24));
  // 2^24 x 2^24 gives 2^48 rows (s, b), one for each of the 2^48 tasks, with 2^14 hidden.
  const std::vector<int64_t> dims = {int64_t{1} << 24, int64_t{1} << 24, int64_t{1} << 14};
  Desc dy(F, dims), mask(U8, dims), di(F, dims), dr(F, dims), db(F, {dims[2]});
  a.diff_y_desc = dy.desc, a.mask_desc = mask.desc, a.diff_bias_desc = db.desc;
  a.diff_input_desc = di.desc, a.diff_residual_desc = dr.desc;
  a.workspace = nullptr, a.workspace_size = 0;
  restartLog();
  emu::clearLaunchLog();
  EXPECT_EQ(a.run(handle), kBad);
  // The refusal comes from the checked byte count, before any workspace comparison.
  EXPECT_EQ(logText(), ovra_test::errorLine(chk("bytes.fits() && bytes.value() >= 0")));
  EXPECT_EQ(emu::launchCount(), 0u);
}

// No rows: nothing runs, and a requested bias gradient is the sum over no
// rows, zero; the bias arguments are still checked.
TEST_F(DropoutBackwardChecks, ZeroElementRule) {
  // Each row is a zero-element case with an optional edit, the expected status and log, and the
  // value diff_bias must hold afterwards.
  struct ZeroRow {
    const char* name;
    ovraDataType_t dtype;
    std::vector<int> dims;
    bool has_bias;
    std::function<void(BackArgs&)> edit;
    ovraStatus_t status;
    std::string log;
    double bias_after;  // every diff_bias element after the call
  };
  const std::vector<ZeroRow> rows = {
      {"no batch, float", F, {2, 0, 8}, true, nullptr, OVRA_STATUS_SUCCESS, "", 0.0},
      {"no sequence, half", H, {0, 3, 8}, true, nullptr, OVRA_STATUS_SUCCESS, "", 0.0},
      {"no sequence, bfloat16", OVRA_DTYPE_BFLOAT16, {0, 0, 5}, true, nullptr, OVRA_STATUS_SUCCESS, "", 0.0},
      {"no bias gradient asked", F, {2, 0, 8}, false, nullptr, OVRA_STATUS_SUCCESS, "", 1.0},
      {"null diff_bias", F, {2, 0, 8}, true, [](BackArgs& a) { a.diff_bias_ptr = nullptr; }, kBad,
       ovra_test::errorLine(chk("diff_bias != NULL")), 1.0},
      {"diff_bias shorter than hidden", F, {2, 0, 8}, true,
       [&](BackArgs& a) { a.diff_bias_desc = desc(F, {4}); }, kBad,
       ovra_test::errorLine("[ovraBiasDropoutAddFusedTrainBackwrad] check failed: diff_bias_dims[0] == hidden_size. "),
       1.0},
      {"half diff_bias beside float diff_y", F, {2, 0, 8}, true,
       [&](BackArgs& a) { a.diff_bias_desc = desc(H, {8}); }, kBad,
       ovra_test::errorLine(chk("diff_bias_dtype == diff_y_dtype")), 1.0},
  };
  for (const ZeroRow& r : rows) {
    SCOPED_TRACE(r.name);
    emu::reset();
    BackCall c;
    c.dtype = r.dtype;
    c.dims = r.dims;
    c.has_bias = r.has_bias;
    BackArgs a(handle, c);
    // Every data pointer and the workspace are nulled. The success rows show that these are not
    // required when there are no elements.
    a.diff_y_ptr = a.mask_ptr = nullptr;
    a.diff_input_ptr = a.diff_residual_ptr = nullptr;
    a.workspace = nullptr;
    a.workspace_size = 0;
    const size_t hidden = static_cast<size_t>(r.dims[2]);
    // diff_bias starts at 1.0, so a successful bias gradient shows as zeros and a refused or
    // skipped one leaves the 1.0.
    a.diff_bias->upload(std::vector<double>(hidden, 1.0));
    if (r.edit) r.edit(a);
    restartLog();
    EXPECT_EQ(a.run(handle), r.status);
    EXPECT_EQ(logText(), r.log);
    // Zero elements never launch a kernel, whatever the status.
    EXPECT_EQ(emu::launchCount(), 0u);
    EXPECT_EQ(a.diff_bias->download(), std::vector<double>(hidden, r.bias_after));
  }
}

TEST_F(DropoutBackwardChecks, ArchGate) {
  emu::setDryMode(true);
  // Only QDX370 and QDX590 are expected to pass. Every other name must fail with MISMATCH and the
  // arch line.
  for (const char* name : {"QDX220", "QDX270", "QDX290", "7R2100", "QDX370", "QDX590"}) {
    SCOPED_TRACE(name);
    emu::reset();
    emu::setDryMode(true);
    // The name starting with '7' is set directly as the device name, while the others go through
    // useModel.
    if (name[0] == '7') {
      ASSERT_TRUE(emu::setDeviceName(0, name));
    } else {
      useModel(name);
    }
    BackArgs a(handle, BackCall{});
    restartLog();
    const bool ok = std::string(name) == "QDX370" || std::string(name) == "QDX590";
    EXPECT_EQ(a.run(handle), ok ? OVRA_STATUS_SUCCESS : OVRA_STATUS_MISMATCH);
    if (!ok) {
      EXPECT_EQ(logText(), ovra_test::errorLine("[ovraBiasDropoutAddFusedTrainBackward] arch check failed: Only "
                                                "support OVRA_QDX370, OVRA_QDX500 series"));
    }
  }
}

TEST_F(DropoutBackwardChecks, DescriptorFunctions) {
  // The helper runs the create, set and destroy checks and returns a descriptor that is still
  // alive for the launch below.
  ovraBiasDropoutAddFusedTrainBackwardDescriptor_t d =
      dropout_test::expectDescriptorChecks<ovraBiasDropoutAddFusedTrainBackwardDescriptor_t>(
          {ovraCreateBiasDropoutAddFusedTrainBackwardDescriptor, ovraSetBiasDropoutAddFusedTrainBackwardDescriptor,
           ovraDestroyBiasDropoutAddFusedTrainBackwardDescriptor,
           "[ovraCreateBiasDropoutAddFusedTrainBackwardDescriptor]",
           "[ovraSetBiasDropoutAddFusedTrainBackwardDescriptor]", "bias_dropout_add_fused_train_backward_desc"},
          [&] { restartLog(); }, [&] { return logText(); });
  // p stayed 0.25: the kernel's scale is 1 / 0.75.
  emu::setDryMode(true);
  BackArgs a(handle, BackCall{});
  a.op_desc = d;
  ASSERT_EQ(a.run(handle), OVRA_STATUS_SUCCESS);
  // Argument 6 of the backward launch is the scale 1 / (1 - p).
  EXPECT_FLOAT_EQ(emu::launchLog().front().args[6].f, 1.0f / 0.75f);
  EXPECT_EQ(ovraDestroyBiasDropoutAddFusedTrainBackwardDescriptor(d), OVRA_STATUS_SUCCESS);
}

TEST_F(DropoutBackwardChecks, WorkspaceQuery) {
  BackArgs a(handle, BackCall{});
  const std::string q = "[ovraGetBiasDropoutAddFusedTrainBackwardWorkspaceSize] check failed: ";
  // 5 is a marker: a refused query must leave it unchanged.
  size_t size = 5;
  struct QueryRow {
    ovraHandle_t h;
    ovraBiasDropoutAddFusedTrainBackwardDescriptor_t d;
    ovraTensorDescriptor_t dy;
    size_t* out;
    std::string line;
  };
  const QueryRow rows[] = {
      {nullptr, a.op, a.diff_y_desc, &size, q + "handle != NULL. "},
      {handle, nullptr, a.diff_y_desc, &size, q + "bias_dropout_add_fused_train_backward_desc != NULL. "},
      {handle, a.op, nullptr, &size, q + "diff_y_desc != NULL. "},
      {handle, a.op, a.diff_y_desc, nullptr, q + "workspace_size != NULL. "},
  };
  for (const QueryRow& row : rows) {
    restartLog();
    // Each row nulls one argument and expects its check line and BAD_PARAM.
    EXPECT_EQ(ovraGetBiasDropoutAddFusedTrainBackwardWorkspaceSize(row.h, row.d, row.dy, a.diff_bias_desc, row.out),
              kBad);
    EXPECT_EQ(logText(), ovra_test::errorLine(row.line));
  }
  // One float row of hidden_size per task (4 x 8 on the default device), at
  // most one per row (s, b); none without a bias gradient. A size past
  // int64_t is refused with the query's line, the size left alone.
  struct SizeRow {
    std::vector<int64_t> dims;
    bool bias;
    int cluster_limit;
    size_t bytes;
    bool refused = false;
  };
  const int64_t two_56 = int64_t{1} << 56;
  // Worked sizes follow. {2,3,1024} at limit 8 has 32 tasks and 6 rows, so 6 x 1024 x 4 = 24576.
  // {100,100,1024} is capped at 32 tasks, so 32 x 1024 x 4 = 131072. With limit 2 there are 8
  // tasks, so 8 x 16 x 4 = 512. Without a bias the size is 0.
  const SizeRow sizes[] = {
      {{2, 3, 1024}, true, 8, 24576},
      {{100, 100, 1024}, true, 8, 131072},
      {{100, 100, 1024}, false, 8, 0},
      {{100, 100, 16}, true, 2, 512},
      {{5}, true, 8, 0},
      // 4 x 32 x (2^56 - 1) = 2^63 - 128 is answered; 4 x 32 x 2^56 = 2^63 and
      // 4 x 32 x 2^57 = 2^64 (which wrapped to 0) are not.
      {{1, 32, two_56 - 1}, true, 8, size_t{128} * static_cast<size_t>(two_56 - 1)},
      {{1, 32, two_56}, true, 8, 0, true},
      {{32, 1, 2 * two_56}, true, 8, 0, true},
      {{1, 32, 2 * two_56}, false, 8, 0},
  };
  for (const SizeRow& s : sizes) {
    // The cluster limit sets the task count to 4 x limit, which caps the number of rows.
    ASSERT_TRUE(emu::setClusterLimit(0, s.cluster_limit));
    Desc dy(F, s.dims);
    // The marker is reset for each row, so a refused row can be told apart.
    size = 5;
    restartLog();
    EXPECT_EQ(ovraGetBiasDropoutAddFusedTrainBackwardWorkspaceSize(handle, a.op, dy.desc,
                                                                   s.bias ? a.diff_bias_desc : nullptr, &size),
              s.refused ? kBad : OVRA_STATUS_SUCCESS);
    EXPECT_EQ(size, s.refused ? 5u : s.bytes);
    EXPECT_EQ(logText(), s.refused ? ovra_test::errorLine(q + "bytes.fits() && bytes.value() >= 0. ") : "");
  }
}

}  // namespace
