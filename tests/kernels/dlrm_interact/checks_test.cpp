// Argument checks of ovraDlrmInteract, its workspace query and descriptor
// functions: one row per check, in the order the function makes them, with
// the exact line; every failure is BAD_PARAM and launches nothing.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/gen_case/gen_case.h"
#include "kernels/dlrm_interact/dlrm_call.h"

namespace {

using dlrm_test::DlrmArgs;
using dlrm_test::DlrmCall;
using speech_test::DescPool;

// Short names for the two element types that the rows below use in their descriptors.
constexpr ovraDataType_t F = OVRA_DTYPE_FLOAT, H = OVRA_DTYPE_HALF;

// Builds the exact text of a failed check: dlrm("x != NULL") gives "[ovraDlrmInteract] check
// failed: x != NULL. ", with the trailing space kept.
std::string dlrm(const std::string& expression) { return "[ovraDlrmInteract] check failed: " + expression + ". "; }
// The line for an unsupported architecture. ArchGate looks for it anywhere in the log, not as the
// whole log.
const std::string kArchLine =
    "This QDX does not support ovraDlrmInteract OP, ovraDlrmInteract just matches QDX370 and QDX500 series.";

using Row = speech_test::CheckRow<DlrmCall, DlrmArgs>;

// Each Row names a change to the DlrmCall before the arguments are built, a change to the built
// DlrmArgs, and the expected line; runRows passes the fixture's handle to the shared row runner.
class DlrmChecks : public speech_test::DryDeviceTest {
 protected:
  void runRows(const std::vector<Row>& rows) { speech_test::runCheckRows(handle, rows); }
};

// Each of these helpers captures the dims by value and returns an edit that swaps one descriptor
// for a fresh one from the pool; the buffers stay as they are.
std::function<void(DlrmArgs&, DescPool&)> xDesc(ovraDataType_t d, std::vector<int64_t> dims) {
  return [=](DlrmArgs& a, DescPool& p) { a.x_desc = p.make(d, dims); };
}
std::function<void(DlrmArgs&, DescPool&)> lyDesc(ovraDataType_t d, std::vector<int64_t> dims) {
  return [=](DlrmArgs& a, DescPool& p) { a.ly_desc = p.make(d, dims); };
}
std::function<void(DlrmArgs&, DescPool&)> outDesc(ovraDataType_t d, std::vector<int64_t> dims) {
  return [=](DlrmArgs& a, DescPool& p) { a.output_desc = p.make(d, dims); };
}
// x, the embeddings and the output described with batch rows of E values
// (cz output columns), the buffers staying as they are.
std::function<void(DlrmArgs&, DescPool&)> allDescs(ovraDataType_t d, int64_t batch, int64_t E, int64_t cz) {
  // Sets all three descriptors together, so a row can change the sizes without first failing the
  // checks that compare ly and output against x.
  return [=](DlrmArgs& a, DescPool& p) {
    a.x_desc = p.make(d, {batch, E});
    a.ly_desc = p.make(d, {batch, E});
    a.output_desc = p.make(d, {batch, cz});
  };
}

// The default call: FLOAT x [4, 16], three embeddings, dot mode: cz = 6 + 16.
TEST_F(DlrmChecks, EveryCheckInOrder) {
  // Each row breaks one thing in a valid call, so the logged line is the first check that fails.
  // Default width: 3 * 4 / 2 pair products + 16 = 22. The last row gives 4194304 * 512 = 2^31 x
  // elements, with output width 512 + 6 so that every earlier check passes.
  runRows({
      {"valid call", nullptr, nullptr, ""},
      {"null handle", nullptr, nullptr, dlrm("handle != NULL"), OVRA_STATUS_BAD_PARAM, true},
      {"null descriptor", nullptr, [](DlrmArgs& a, DescPool&) { a.pass_desc = false; }, dlrm("interact_desc != NULL")},
      {"null x_desc", nullptr, [](DlrmArgs& a, DescPool&) { a.x_desc = nullptr; }, dlrm("x_desc != NULL")},
      {"null x", nullptr, [](DlrmArgs& a, DescPool&) { a.x_ptr = nullptr; }, dlrm("x != NULL")},
      {"x rank 3", nullptr, xDesc(F, {4, 16, 1}), dlrm("x_dim == 2")},
      {"empty batch", nullptr, xDesc(F, {0, 16}), dlrm("(batch_size > 0 && batch_size <= INT32_MAX)")},
      {"embedding 0", nullptr, xDesc(F, {4, 0}), dlrm("(embedding_size > 0 && embedding_size <= 512)")},
      {"embedding 513", nullptr, xDesc(F, {4, 513}), dlrm("(embedding_size > 0 && embedding_size <= 512)")},
      {"bfloat16 x", nullptr, xDesc(OVRA_DTYPE_BFLOAT16, {4, 16}),
       dlrm("(x_dtype == OVRA_DTYPE_HALF || x_dtype == OVRA_DTYPE_FLOAT)")},
      {"null ly_desc", nullptr, [](DlrmArgs& a, DescPool&) { a.ly_desc = nullptr; }, dlrm("ly_desc != NULL")},
      {"null lys", nullptr, [](DlrmArgs& a, DescPool&) { a.lys_ptr = nullptr; }, dlrm("lys != NULL")},
      {"ly_num 0", nullptr, [](DlrmArgs& a, DescPool&) { a.ly_num = 0; }, dlrm("(ly_num > 0 && ly_num <= MAX_LY_NUM)")},
      {"ly_num 129", nullptr, [](DlrmArgs& a, DescPool&) { a.ly_num = 129; },
       dlrm("(ly_num > 0 && ly_num <= MAX_LY_NUM)")},
      {"null lys[1]", nullptr, [](DlrmArgs& a, DescPool&) { a.lys[1] = nullptr; }, dlrm("lys[i] != NULL")},
      {"ly rank 1", nullptr, lyDesc(F, {64}), dlrm("ly_dim == 2")},
      {"ly batch", nullptr, lyDesc(F, {5, 16}), dlrm("ly_dims[0] == batch_size")},
      {"ly embedding", nullptr, lyDesc(F, {4, 8}), dlrm("ly_dims[1] == embedding_size")},
      {"ly half", nullptr, lyDesc(H, {4, 16}), dlrm("ly_dtype == x_dtype")},
      {"null workspace of 1 byte", nullptr, [](DlrmArgs& a, DescPool&) { a.workspace_size = 1; },
       dlrm("workspace != NULL")},
      {"null output_desc", nullptr, [](DlrmArgs& a, DescPool&) { a.output_desc = nullptr; },
       dlrm("output_desc != NULL")},
      {"null output", nullptr, [](DlrmArgs& a, DescPool&) { a.output_ptr = nullptr; }, dlrm("output != NULL")},
      {"output rank 3", nullptr, outDesc(F, {4, 22, 1}), dlrm("output_dim == 2")},
      {"output batch", nullptr, outDesc(F, {3, 22}), dlrm("output_dims[0] == batch_size")},
      {"output width", nullptr, outDesc(F, {4, 23}), "output_dims[1] is supposed to be 22 , but got 23"},
      {"output half", nullptr, outDesc(H, {4, 22}), dlrm("output_dtype == x_dtype")},
      {"x of 2^31 elements", nullptr, allDescs(F, 4194304, 512, 512 + 6), dlrm("input_data_num <= INT32_MAX")},
  });
}

// Output of 2^31 elements from an x of 2^30: concatenation of x and one
// embedding tensor.
TEST_F(DlrmChecks, OutputElementCount) {
  // Concatenation of x and one embedding gives a width of 2 * 256 = 512. x holds 4194304 * 256 =
  // 2^30 elements and passes its count check, while the output holds 4194304 * 512 = 2^31 and
  // fails.
  runRows({{"output of 2^31 elements",
            [](DlrmCall& c) {
              c.mode = OVRA_DLRM_INTERACT_CAT;
              c.ly_num = 1;
            },
            allDescs(F, 4194304, 256, 512), dlrm("output_data_num <= INT32_MAX")}});
}

// Accepted edges: 128 embeddings, 512 values, a workspace given or not with
// size 0, entries of lys beyond ly_num never read.
TEST_F(DlrmChecks, AcceptedEdges) {
  // 128 embeddings is the largest ly_num accepted (129 is refused above), and 512 is the largest
  // embedding size. A workspace pointer with size 0 is accepted, while a null pointer with size 1
  // is refused above. In the last row lys[2] is null, but ly_num 2 stops the read first; the width
  // is 2 * 3 / 2 + 16 = 19.
  runRows({
      {"128 embeddings", [](DlrmCall& c) { c.ly_num = 128; }, nullptr, ""},
      {"512 values", [](DlrmCall& c) { c.E = 512; }, nullptr, ""},
      {"workspace with size 0", nullptr, [](DlrmArgs& a, DescPool&) { a.workspace = a.x.ptr; }, ""},
      {"null beyond ly_num", nullptr,
       [](DlrmArgs& a, DescPool& p) {
         a.lys[2] = nullptr;
         a.ly_num = 2;
         a.output_desc = p.make(F, {4, 3 + 16});
       },
       ""},
  });
}

// The widths of the descriptor's modes (ly_num 1 with 4 values: 5, 7, 8; ly_num
// 2 with 3 values: 6, 9, 9), a descriptor never set being dot without self
// interaction; any mode other than 0 concatenates.
TEST_F(DlrmChecks, OutputWidthPerMode) {
  // Widths follow width(): dot is pairs plus E and concatenation is (ly_num + 1) * E. For example
  // ly_num 2, E 3 gives 3 + 3 = 6, 6 + 3 = 9 with self, and 3 * 3 = 9 for concatenation. Mode 7
  // takes the concatenation path and gives 2 * 4 = 8. The unset row expects 6 even though it asks
  // for concatenation with self.
  const struct {
    int ly_num, E;
    ovraDlrmInteractMode_t mode;
    bool self, set;
    int cz;
  } rows[] = {{1, 4, OVRA_DLRM_INTERACT_DOT, false, true, 5},
              {1, 4, OVRA_DLRM_INTERACT_DOT, true, true, 7},
              {1, 4, OVRA_DLRM_INTERACT_CAT, true, true, 8},
              {1, 4, static_cast<ovraDlrmInteractMode_t>(7), false, true, 8},
              {2, 3, OVRA_DLRM_INTERACT_DOT, false, true, 6},
              {2, 3, OVRA_DLRM_INTERACT_DOT, true, true, 9},
              {2, 3, OVRA_DLRM_INTERACT_CAT, false, true, 9},
              {2, 3, OVRA_DLRM_INTERACT_CAT, true, false, 6}};
  // Each row must pass with the exact width and fail with width + 1.
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::Message() << row.ly_num << " " << row.E << " " << row.mode << " " << row.self);
    DlrmCall c;
    c.ly_num = row.ly_num;
    c.E = row.E;
    c.mode = row.mode;
    c.self = row.self;
    c.set_desc = row.set;
    DlrmArgs a(c);
    DescPool pool;
    a.output_desc = pool.make(F, {4, row.cz});
    EXPECT_EQ(a.run(handle), OVRA_STATUS_SUCCESS);
    a.output_desc = pool.make(F, {4, row.cz + 1});
    // The capture starts after the successful run, so the log holds only the mismatch line from
    // the second run.
    quill_extra::ScopedLogCapture log;
    EXPECT_EQ(a.run(handle), OVRA_STATUS_BAD_PARAM);
    EXPECT_EQ(log.text(), ovra_test::errorLine("output_dims[1] is supposed to be " + std::to_string(row.cz) +
                                               " , but got " + std::to_string(row.cz + 1)));
  }
}

// Arch 372 and 592 only; the arch line comes before every check on the
// descriptors and tensors.
TEST_F(DlrmChecks, ArchGate) {
  // The descriptor and x_desc are both null, yet the architecture line must still be logged. That
  // shows the architecture check comes before them. A device name that matches no model is refused
  // the same way.
  for (const char* model : {"QDX290", "QDX270", "QDX220", "7R2100", "unknown"}) {
    SCOPED_TRACE(model);
    if (std::string(model) == "unknown") {
      ASSERT_TRUE(emu::setDeviceName(0, "ZZZZZZZZ"));
    } else {
      useModel(model);
    }
    DlrmArgs a(DlrmCall{});
    a.pass_desc = false;
    a.x_desc = nullptr;
    quill_extra::ScopedLogCapture log;
    EXPECT_EQ(a.run(handle), OVRA_STATUS_BAD_PARAM);
    EXPECT_NE(log.text().find(ovra_test::errorLine(kArchLine)), std::string::npos) << log.text();
  }
  // The model is set back to QDX370 so that the default call is shown to succeed on a supported
  // architecture.
  useModel("QDX370");
  DlrmArgs a(DlrmCall{});
  EXPECT_EQ(a.run(handle), OVRA_STATUS_SUCCESS);
}

// size starts at 99, and every refusal must leave it there. Each row nulls one argument or puts
// ly_num out of range. The accepted query with 128 embeddings writes 0.
TEST_F(DlrmChecks, WorkspaceQuery) {
  DlrmArgs a(DlrmCall{});
  const std::string q = "ovraGetDlrmInteractWorkspaceSize check failed: ";
  size_t size = 99;
  const struct {
    bool null_desc, null_x, null_ly, null_size;
    int ly_num;
    std::string line;
  } rows[] = {{true, false, false, false, 3, q + "dlrm_interact_desc != NULL. "},
              {false, true, false, false, 3, q + "x_desc != NULL. "},
              {false, false, true, false, 3, q + "ly_desc != NULL. "},
              {false, false, false, true, 3, q + "size != NULL. "},
              {false, false, false, false, 0, q + "(ly_num > 0 && ly_num <= MAX_LY_NUM). "},
              {false, false, false, false, 129, q + "(ly_num > 0 && ly_num <= MAX_LY_NUM). "}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.line);
    quill_extra::ScopedLogCapture log;
    EXPECT_EQ(ovraGetDlrmInteractWorkspaceSize(row.null_desc ? nullptr : a.desc, row.null_x ? nullptr : a.x_desc,
                                               row.null_ly ? nullptr : a.ly_desc, row.ly_num,
                                               row.null_size ? nullptr : &size),
              OVRA_STATUS_BAD_PARAM);
    EXPECT_EQ(log.text(), ovra_test::errorLine(row.line));
    EXPECT_EQ(size, 99u);
  }
  EXPECT_EQ(ovraGetDlrmInteractWorkspaceSize(a.desc, a.x_desc, a.ly_desc, 128, &size), OVRA_STATUS_SUCCESS);
  EXPECT_EQ(size, 0u);
}

// All three null calls fail, but only create and set log a line; destroying a null descriptor adds
// nothing to the log.
TEST_F(DlrmChecks, DescriptorFunctions) {
  quill_extra::ScopedLogCapture log;
  EXPECT_EQ(ovraCreateDlrmInteractDescriptor(nullptr), OVRA_STATUS_BAD_PARAM);
  EXPECT_EQ(ovraSetDlrmInteractDescriptor(nullptr, OVRA_DLRM_INTERACT_CAT, true), OVRA_STATUS_BAD_PARAM);
  EXPECT_EQ(ovraDestroyDlrmInteractDescriptor(nullptr), OVRA_STATUS_BAD_PARAM);
  EXPECT_EQ(log.text(), ovra_test::errorLine("[ovraCreateDlrmInteractDescriptor]: parameter descriptor is null...") +
                            ovra_test::errorLine("[ovraSetDlrmInteractDescriptor]: parameter descriptor is null..."));
}

}  // namespace
