// Checks of the rotary-embedding functions: descriptor functions, and the
// compute function's checks of both layouts in order, with their exact lines
// and statuses; the arch and data-type gates; empty tensors. A failing call
// launches nothing.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "kernels/rotary_embedding/rotary_test_util.h"

namespace {

using rotary_test::RotArgs;
using rotary_test::RotCall;

// Runs rotary-embedding calls that pass every check except the one a row breaks, then compares the
// status and the exact error line. A Row gives a name, an optional change to the RotCall
// description before RotArgs is built from it, an optional change to the built RotArgs, and the
// expected line and status. Rows follow the function's check order, so each change must leave
// every earlier check passing; when two fields are broken, only the earlier check is reported.
// Separate tests cover the accepted edges, the arch and data-type gates, empty tensors and the
// descriptor functions.
constexpr ovraStatus_t kBad = OVRA_STATUS_BAD_PARAM;
constexpr ovraDataType_t F = OVRA_DTYPE_FLOAT, H = OVRA_DTYPE_HALF;

// Builds a failed-check line as the function logs it, ending in a period and a space; chk("x1 !=
// NULL") gives "[ovraRotaryEmbedding] check failed: x1 != NULL. ".
std::string chk(const std::string& expression) { return "[ovraRotaryEmbedding] check failed: " + expression + ". "; }

using Row = training_test::CheckRow<RotCall, RotArgs>;

// Adds a descriptor builder for the row lambdas and binds runRows to building RotArgs from each
// row's RotCall.
class RotaryChecks : public training_test::ChecksTest {
 protected:
  // A descriptor with explicit strides (dense when none are given).
  ovraTensorDescriptor_t desc(ovraDataType_t dtype, std::vector<int> dims, std::vector<int> strides = {}) {
    // Dense strides are built from the innermost dimension out: dims {2, 3, 2, 8} give {48, 16, 8,
    // 1}, and a 1-D dims keeps {1}.
    if (strides.empty()) {
      strides.assign(dims.size(), 1);
      for (int i = static_cast<int>(dims.size()) - 2; i >= 0; --i) strides[i] = strides[i + 1] * dims[i + 1];
    }
    return descEx(dtype, dims, strides);
  }
  void runRows(const std::vector<Row>& rows) {
    ChecksTest::runRows(rows, [](const RotCall& c) { return std::make_unique<RotArgs>(c); });
  }
};

// Sequence-first with dims {3, 2, 2, 8}: sequence 3 comes first, then batch 2, the reverse of the
// batch-first x {2, 3, 2, 8}.
const auto kSeqFirst = [](RotCall& c) {
  c.seq_first = true;
  c.dims = {3, 2, 2, 8};
};

TEST_F(RotaryChecks, CommonAndBatchFirstChecksInOrder) {
  const std::vector<int> x = {2, 3, 2, 8};
  const std::vector<Row> rows = {
      {"null handle", nullptr, [&](RotArgs&) { null_handle_ = true; }, chk("handle != NULL"), kBad},
      {"null descriptor", nullptr, [](RotArgs& a) { a.op_desc = nullptr; }, chk("rotary_embedding_desc != NULL"), kBad},
      {"layout NBTC", nullptr, [](RotArgs& a) { ovraSetRotaryEmbeddingDescriptor(a.op, false, OVRA_SEQDATA_NBTC); },
       "ovraRotaryEmbedding OP Descriptor only supports OVRA_SEQDATA_NTBC and OVRA_SEQDATA_TNBC", kBad},
      {"sequence-first conj, null x1", nullptr,
       [](RotArgs& a) {
         // x1 is also nulled, yet the conj line is expected: the layout and conj checks come
         // before the pointer checks.
         ovraSetRotaryEmbeddingDescriptor(a.op, true, OVRA_SEQDATA_TNBC);
         a.x1_ptr = nullptr;
       },
       "Now the OVRA_SEQDATA_TNBC method of ovraRotaryEmbedding OP only supports calculation of conj as false.", kBad},
      {"null x1_desc", nullptr, [](RotArgs& a) { a.x1_desc = nullptr; }, chk("x1_desc != NULL"), kBad},
      {"null cos_desc", nullptr, [](RotArgs& a) { a.cos_desc = nullptr; }, chk("cos_desc != NULL"), kBad},
      {"null sin_desc", nullptr, [](RotArgs& a) { a.sin_desc = nullptr; }, chk("sin_desc != NULL"), kBad},
      {"null out1_desc", nullptr, [](RotArgs& a) { a.out1_desc = nullptr; }, chk("out1_desc != NULL"), kBad},
      {"null x1", nullptr, [](RotArgs& a) { a.x1_ptr = nullptr; }, chk("x1 != NULL"), kBad},
      {"null cos", nullptr, [](RotArgs& a) { a.cos_ptr = nullptr; }, chk("cos != NULL"), kBad},
      {"null sin", nullptr, [](RotArgs& a) { a.sin_ptr = nullptr; }, chk("sin != NULL"), kBad},
      {"null out1", nullptr, [](RotArgs& a) { a.out1_ptr = nullptr; }, chk("out1 != NULL"), kBad},
      {"null x2_desc", nullptr, [](RotArgs& a) { a.x2_desc = nullptr; }, chk("x2_desc != NULL"), kBad},
      {"null out2_desc", nullptr, [](RotArgs& a) { a.out2_desc = nullptr; }, chk("out2_desc != NULL"), kBad},
      {"null x2", nullptr, [](RotArgs& a) { a.x2_ptr = nullptr; }, chk("x2 != NULL"), kBad},
      {"null out2", nullptr, [](RotArgs& a) { a.out2_ptr = nullptr; }, chk("out2 != NULL"), kBad},
      {"null workspace of 1 byte", nullptr, [](RotArgs& a) { a.workspace_size = 1; }, chk("workspace != NULL"), kBad},
      {"3-D x1", nullptr,
       [&](RotArgs& a) {
         a.x1_desc = desc(F, {2, 3, 16});
       },
       chk("x1_dim == 4"), kBad},
      {"cos and sin ranks", nullptr,
       [&](RotArgs& a) {
         // A 2-D sin beside the 3-D cos.
         a.sin_desc = desc(F, {3, 6});
       },
       chk("cos_dim == sin_dim"), kBad},
      {"3-D out1", nullptr,
       [&](RotArgs& a) {
         a.out1_desc = desc(F, {2, 3, 16});
       },
       chk("x1_dim == out1_dim"), kBad},
      {"half out1", nullptr, [&](RotArgs& a) { a.out1_desc = desc(H, x); }, chk("x1_dtype == out1_dtype"), kBad},
      {"out1 heads", nullptr,
       [&](RotArgs& a) {
         // One head against x1's 2.
         a.out1_desc = desc(F, {2, 3, 1, 8});
       },
       chk("x1_dims[2] == out1_dims[2]"), kBad},
      {"out1 strides", nullptr,
       [&](RotArgs& a) {
         // Differs from x1's dense {48, 16, 8, 1} only in stride[0].
         a.out1_desc = desc(F, x, {64, 16, 8, 1});
       },
       chk("x1_stride[0] == out1_stride[0]"), kBad},
      {"element stride 3",
       [](RotCall& c) {
         // x1's dense strides times 3, so only the element stride breaks its upper bound of 2.
         c.strides = {144, 48, 24, 3};
       },
       nullptr, chk("x1_stride[3] <= 2"), kBad},
      {"element stride 0",
       [](RotCall& c) {
         c.strides = {48, 16, 8, 0};
       },
       nullptr, chk("x1_stride[3] != 0"), kBad},
      {"cos and sin row strides", nullptr,
       [&](RotArgs& a) {
         // Row stride 7 against cos's dense {6, 6, 1}.
         a.sin_desc = desc(F, {3, 1, 6}, {7, 6, 1});
       },
       chk("cos_stride[0] == sin_stride[0]"), kBad},
      {"3-D x2", nullptr,
       [&](RotArgs& a) {
         a.x2_desc = desc(F, {2, 3, 16});
       },
       chk("x1_dim == x2_dim"), kBad},
      {"3-D out2", nullptr,
       [&](RotArgs& a) {
         a.out2_desc = desc(F, {2, 3, 16});
       },
       chk("out1_dim == out2_dim"), kBad},
      {"2-D tables", nullptr,
       [&](RotArgs& a) {
         // Both tables are 2-D, so their ranks agree, but batch-first needs rank 3.
         a.cos_desc = desc(F, {3, 6});
         a.sin_desc = desc(F, {3, 6});
       },
       chk("cos_dim == 3"), kBad},
      {"tables [seq, 2, w]", nullptr,
       [&](RotArgs& a) {
         // Middle dimension 2 where 1 is required; cos and sin are alike, so their cross checks
         // pass.
         a.cos_desc = desc(F, {3, 2, 6}, {6, 6, 1});
         a.sin_desc = desc(F, {3, 2, 6}, {6, 6, 1});
       },
       chk("cos_dims[1] == 1"), kBad},
      {"x2 seq", nullptr,
       [&](RotArgs& a) {
         // Sequence 4 against x1's 3.
         a.x2_desc = desc(F, {2, 4, 2, 8});
       },
       chk("x1_dims[1] == x2_dims[1]"), kBad},
      {"x2 strides", nullptr,
       [&](RotArgs& a) {
         // Element stride 2 is within x1's own bound but differs from x1's 1.
         a.x2_desc = desc(F, x, {48, 16, 8, 2});
       },
       chk("x1_stride[3] == x2_stride[3]"), kBad},
      {"out2 head size", nullptr,
       [&](RotArgs& a) {
         // Head size 7 against out1's 8.
         a.out2_desc = desc(F, {2, 3, 2, 7});
       },
       chk("out1_dims[3] == out2_dims[3]"), kBad},
      {"out2 strides", nullptr,
       [&](RotArgs& a) {
         // stride[2] is 9 against 8, while strides 0 and 1 match.
         a.out2_desc = desc(F, x, {48, 16, 9, 1});
       },
       chk("out1_stride[2] == out2_stride[2]"), kBad},
      {"sin width", nullptr,
       [&](RotArgs& a) {
         // Width 5 against cos's 6, with cos's strides, so only the width differs.
         a.sin_desc = desc(F, {3, 1, 5}, {6, 6, 1});
       },
       chk("cos_dims[2] == sin_dims[2]"), kBad},
      {"sin stride 1", nullptr,
       [&](RotArgs& a) {
         // Middle stride 5 against cos's 6.
         a.sin_desc = desc(F, {3, 1, 6}, {6, 5, 1});
       },
       chk("cos_stride[1] == sin_stride[1]"), kBad},
      {"sin stride 2", nullptr,
       [&](RotArgs& a) {
         // Element stride 2 against cos's 1.
         a.sin_desc = desc(F, {3, 1, 6}, {6, 6, 2});
       },
       chk("cos_stride[2] == sin_stride[2]"), kBad},
      {"table element stride", nullptr,
       [&](RotArgs& a) {
         // Both tables have element stride 2: they agree with each other, but the stride must be
         // 1.
         a.cos_desc = desc(F, {3, 1, 6}, {6, 6, 2});
         a.sin_desc = desc(F, {3, 1, 6}, {6, 6, 2});
       },
       chk("cos_stride[2] == 1"), kBad},
      {"table rows padded", nullptr,
       [&](RotArgs& a) {
         // Row stride 8 over rows of width 6: padded table rows are refused.
         a.cos_desc = desc(F, {3, 1, 6}, {8, 6, 1});
         a.sin_desc = desc(F, {3, 1, 6}, {8, 6, 1});
       },
       chk("cos_stride[0] == cos_dims[2]"), kBad},
      {"table rows", nullptr,
       [&](RotArgs& a) {
         // Four table rows against sequence 3.
         a.cos_desc = desc(F, {4, 1, 6});
         a.sin_desc = desc(F, {4, 1, 6});
       },
       chk("x1_dims[1] == cos_dims[0]"), kBad},
      {"width beyond head", [](RotCall& c) { c.width = 10; }, nullptr, chk("x1_dims[3] >= cos_dims[2]"), kBad},
      {"batch 2, sequence 1",
       [](RotCall& c) {
         // Sequence 1 shorter than batch 2 is refused in batch-first.
         c.dims = {2, 1, 2, 8};
       },
       nullptr, chk("x1_dims[1] >= x1_dims[0]"), kBad},
      {"width 1", [](RotCall& c) { c.width = 1; }, nullptr, chk("cos_dims[2] >= 2"), kBad},
      {"half x2", nullptr, [&](RotArgs& a) { a.x2_desc = desc(H, x); }, chk("x1_dtype == x2_dtype"), kBad},
      {"float cos beside half x1", [](RotCall& c) { c.dtype = H; },
       [&](RotArgs& a) {
         // The call is all HALF, then the tables are swapped for FLOAT ones.
         a.cos_desc = desc(F, {3, 1, 6});
         a.sin_desc = desc(F, {3, 1, 6});
       },
       chk("x1_dtype == cos_dtype"), kBad},
      {"half sin", nullptr,
       [&](RotArgs& a) {
         a.sin_desc = desc(H, {3, 1, 6});
       },
       chk("x1_dtype == sin_dtype"), kBad},
      {"half out2", nullptr, [&](RotArgs& a) { a.out2_desc = desc(H, x); }, chk("x1_dtype == out2_dtype"), kBad},
      {"sin rows", nullptr,
       [&](RotArgs& a) {
         // Four sin rows against cos's 3, with cos's strides.
         a.sin_desc = desc(F, {4, 1, 6}, {6, 6, 1});
       },
       chk("cos_dims[0] == sin_dims[0]"), kBad},
      {"int16 everywhere", [](RotCall& c) { c.dtype = OVRA_DTYPE_INT16; }, nullptr,
       chk("x1_dtype == OVRA_DTYPE_HALF || x1_dtype == OVRA_DTYPE_FLOAT || x1_dtype == OVRA_DTYPE_BFLOAT16"), kBad},
  };
  runRows(rows);
}

TEST_F(RotaryChecks, SequenceFirstChecksInOrder) {
  const std::vector<Row> rows = {
      {"3-D tables", kSeqFirst,
       [&](RotArgs& a) {
         // 3-D tables are the batch-first shape; sequence-first wants [sequence, width].
         a.cos_desc = desc(F, {3, 1, 6});
         a.sin_desc = desc(F, {3, 1, 6});
       },
       chk("cos_dim == 2"), kBad},
      {"table rows", kSeqFirst,
       [&](RotArgs& a) {
         // Four rows against sequence 3, which is x1_dims[0] in this layout.
         a.cos_desc = desc(F, {4, 6});
         a.sin_desc = desc(F, {4, 6});
       },
       chk("x1_dims[0] == cos_dims[0]"), kBad},
      {"width beyond head",
       [](RotCall& c) {
         kSeqFirst(c);
         c.width = 10;
       },
       nullptr, chk("x1_dims[3] >= cos_dims[1]"), kBad},
      {"sequence 1, batch 2",
       [](RotCall& c) {
         // Sequence 1 shorter than batch 2, now read from dims[0] and dims[1].
         c.seq_first = true, c.dims = {1, 2, 2, 8};
       },
       nullptr, chk("x1_dims[0] >= x1_dims[1]"), kBad},
      {"width 0",
       [](RotCall& c) {
         kSeqFirst(c);
         // Width 0 fails the lower bound before the even-width check.
         c.width = 0;
       },
       nullptr, chk("cos_dims[1] >= 2"), kBad},
      {"width 3",
       [](RotCall& c) {
         kSeqFirst(c);
         // Odd width 3 is refused in sequence-first but accepted in batch-first (see
         // AcceptedEdges).
         c.width = 3;
       },
       nullptr, chk("cos_dims[1] % 2 == 0"), kBad},
      {"half tables beside half x1",
       [](RotCall& c) {
         // x1 and the tables are all HALF: sequence-first tables must be FLOAT whatever x1's type.
         kSeqFirst(c);
         c.dtype = H;
       },
       [&](RotArgs& a) {
         a.cos_desc = desc(H, {3, 6});
         a.sin_desc = desc(H, {3, 6});
       },
       chk("cos_dtype == OVRA_DTYPE_FLOAT"), kBad},
      {"half sin", kSeqFirst,
       [&](RotArgs& a) {
         a.sin_desc = desc(H, {3, 6});
       },
       chk("sin_dtype == OVRA_DTYPE_FLOAT"), kBad},
      {"element stride 2",
       [](RotCall& c) {
         kSeqFirst(c);
         // Dense strides of {3, 2, 2, 8} times 2; batch-first accepts element stride 2, but
         // sequence-first needs 1.
         c.strides = {64, 32, 16, 2};
       },
       nullptr, chk("x1_stride[3] == 1"), kBad},
      {"table element stride", kSeqFirst,
       [&](RotArgs& a) {
         a.cos_desc = desc(F, {3, 6}, {6, 2});
         a.sin_desc = desc(F, {3, 6}, {6, 2});
       },
       chk("cos_stride[1] == 1"), kBad},
      {"sin element stride", kSeqFirst,
       [&](RotArgs& a) {
         // Only sin has element stride 2, so cos passes its own check and the pair differs.
         a.sin_desc = desc(F, {3, 6}, {6, 2});
       },
       chk("cos_stride[1] == sin_stride[1]"), kBad},
      {"table rows padded", kSeqFirst,
       [&](RotArgs& a) {
         // Row stride 8 over width 6.
         a.cos_desc = desc(F, {3, 6}, {8, 1});
         a.sin_desc = desc(F, {3, 6}, {8, 1});
       },
       chk("cos_stride[0] == cos_dims[1]"), kBad},
      // The kernel steps over the heads of a token from one batch row to the next.
      {"batch stride not over the heads",
       [](RotCall& c) {
         kSeqFirst(c);
         // Dense would be {32, 16, 8, 1}; here stride[1] is 40, while 2 heads * 8 = 16.
         c.strides = {80, 40, 8, 1};
       },
       nullptr, chk("x1_stride[1] == x1_dims[2] * x1_stride[2]"), kBad},
      {"sin rows", kSeqFirst,
       [&](RotArgs& a) {
         // Two sin rows against 3.
         a.sin_desc = desc(F, {2, 6}, {6, 1});
       },
       chk("cos_dims[0] == sin_dims[0]"), kBad},
      {"sin width", kSeqFirst,
       [&](RotArgs& a) {
         // Width 4 against 6, with the row stride kept at 6.
         a.sin_desc = desc(F, {3, 4}, {6, 1});
       },
       chk("cos_dims[1] == sin_dims[1]"), kBad},
  };
  runRows(rows);
}

// Sequence-first never looks at x2 and out2; batch 1 with sequence 1 and an
// odd batch-first width pass; a padded batch stride passes when batch is 1.
TEST_F(RotaryChecks, AcceptedEdges) {
  emu::setDryMode(true);
  std::vector<std::function<void(RotCall&)>> calls = {
      kSeqFirst,
      [](RotCall& c) {
        // Batch 1 with sequence 1: the sequence is not shorter than the batch.
        c.dims = {1, 1, 2, 8};
      },
      [](RotCall& c) {
        c.seq_first = true, c.dims = {1, 1, 2, 8};
      },
      [](RotCall& c) { c.width = 3; },
      [](RotCall& c) {
        // Dense strides doubled: element stride 2 is accepted in batch-first.
        c.strides = {96, 32, 16, 2};
      },
      [](RotCall& c) {
        // Batch stride 40 where 2 * 8 = 16 would be dense; it passes because batch is 1.
        c.seq_first = true, c.dims = {3, 1, 2, 8}, c.strides = {40, 40, 8, 1};
      },
  };
  for (size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(i);
    RotCall c;
    calls[i](c);
    RotArgs a(c);
    // Nulling x2 and out2 shows that sequence-first never reads them.
    if (c.seq_first) a.x2_desc = a.out2_desc = nullptr;
    // Both logs are cleared so each case is judged alone, with no line and exactly one launch.
    restartLog();
    emu::clearLaunchLog();
    EXPECT_EQ(a.run(handle), OVRA_STATUS_SUCCESS);
    EXPECT_EQ(logText(), "");
    EXPECT_EQ(emu::launchCount(), 1u);
  }
}

TEST_F(RotaryChecks, ArchAndDataTypeGates) {
  emu::setDryMode(true);
  struct GateRow {
    const char* device;
    ovraDataType_t dtype;
    ovraStatus_t status;
    std::string line;
  };
  const std::string arch =
      "This QDX does not support ovraRotaryEmbedding OP, ovraRotaryEmbedding just matches QDX370 "
      "and QDX500 series.";
  const GateRow rows[] = {
      {"7R2100", F, kBad, arch},
      {"QDX290", F, kBad, arch},
      {"QDX370", OVRA_DTYPE_BFLOAT16, OVRA_STATUS_MISMATCH,
       "[ovraRotaryEmbedding] OVRA_DTYPE_BFLOAT16 is only supported on QDX500 series"},
      {"QDX370", H, OVRA_STATUS_SUCCESS, ""},
      {"QDX590", OVRA_DTYPE_BFLOAT16, OVRA_STATUS_SUCCESS, ""},
  };
  for (const GateRow& row : rows) {
    SCOPED_TRACE(std::string(row.device) + " " + getNameOfDataType(row.dtype));
    // Each row starts from a reset emulator, with dry mode set again.
    emu::reset();
    emu::setDryMode(true);
    // Names starting with '7' are set as a device name, the others through useModel.
    if (row.device[0] == '7') {
      ASSERT_TRUE(emu::setDeviceName(0, row.device));
    } else {
      useModel(row.device);
    }
    // Each gate gives the same status and line in both layouts.
    for (bool seq_first : {false, true}) {
      RotCall c;
      c.dtype = row.dtype;
      if (seq_first) kSeqFirst(c);
      RotArgs a(c);
      restartLog();
      EXPECT_EQ(a.run(handle), row.status);
      // An empty expected line means nothing is logged.
      EXPECT_EQ(logText(), row.line.empty() ? "" : ovra_test::errorLine(row.line));
    }
  }
}

// All of x1, x2, cos and sin empty: success without a launch. An empty x1
// beside non-empty tables still launches, with a zero size.
TEST_F(RotaryChecks, EmptyTensors) {
  emu::setDryMode(true);
  RotCall c;
  c.dims = {0, 0, 2, 8};
  RotArgs a(c);
  restartLog();
  EXPECT_EQ(a.run(handle), OVRA_STATUS_SUCCESS);
  EXPECT_EQ(logText(), "");
  EXPECT_EQ(emu::launchCount(), 0u);

  RotCall s;
  s.seq_first = true;
  // Sequence 3 and batch 0: x1 is empty, while the tables keep their three rows and a launch still
  // happens.
  s.dims = {3, 0, 2, 8};
  RotArgs b(s);
  EXPECT_EQ(b.run(handle), OVRA_STATUS_SUCCESS);
  ASSERT_EQ(emu::launchCount(), 1u);
  EXPECT_EQ(emu::launchLog()[0].args[5].u, 0u);  // x1_bs_d
}

TEST_F(RotaryChecks, DescriptorFunctions) {
  EXPECT_EQ(ovraCreateRotaryEmbeddingDescriptor(nullptr), kBad);
  EXPECT_EQ(logText(), ovra_test::errorLine("[ovraCreateRotaryEmbeddingDescriptor] check failed: "
                                            "rotary_embedding_desc != NULL. "));
  restartLog();
  EXPECT_EQ(ovraDestroyRotaryEmbeddingDescriptor(nullptr), kBad);
  EXPECT_EQ(logText(), ovra_test::errorLine("[ovraCreateRotaryEmbeddingDescriptor] check failed: "
                                            "rotary_embedding_desc != NULL. "));
  restartLog();
  EXPECT_EQ(ovraSetRotaryEmbeddingDescriptor(nullptr, false, OVRA_SEQDATA_NTBC), kBad);
  EXPECT_EQ(logText(), ovra_test::errorLine("[ovraSetRotaryEmbeddingDescriptor] check failed: "
                                            "rotary_embedding_desc != NULL. "));
  // A fresh descriptor computes batch-first, plain rotation.
  emu::setDryMode(true);
  ovraRotaryEmbeddingDescriptor_t d = nullptr;
  ASSERT_EQ(ovraCreateRotaryEmbeddingDescriptor(&d), OVRA_STATUS_SUCCESS);
  // The call's own descriptor is replaced by the fresh one, left unset.
  RotArgs a(RotCall{});
  a.op_desc = d;
  emu::clearLaunchLog();
  ASSERT_EQ(a.run(handle), OVRA_STATUS_SUCCESS);
  const emu::LaunchRecord r = emu::launchLog()[0];
  EXPECT_EQ(r.args.size(), 17u);
  // Argument 16 is 0 for the fresh descriptor.
  EXPECT_EQ(r.args[16].i, 0);
  EXPECT_EQ(ovraDestroyRotaryEmbeddingDescriptor(d), OVRA_STATUS_SUCCESS);
}

}  // namespace
