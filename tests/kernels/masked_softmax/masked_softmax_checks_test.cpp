// Argument checks of ovraMaskedSoftmax: one row per check, in the order the
// operator makes them, with the exact Error lines (the check's own, then the
// entry's) and the public status; empty tensors and the accepted edges. A
// failing call launches nothing and records nothing.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/gen_case/gen_case.h"
#include "kernels/masked_softmax/softmax_test_util.h"
#include "support/log_lines.h"

namespace {

using softmax_test::Descriptor;
using softmax_test::MaskedSoftmaxCall;

// One-letter aliases for the four data types, so each table row fits on one line.
constexpr ovraDataType_t F = OVRA_DTYPE_FLOAT, H = OVRA_DTYPE_HALF, B = OVRA_DTYPE_BFLOAT16, BOOL = OVRA_DTYPE_BOOL;
// The names follow the "operation N" labels in the rows. The operator bounds operations between
// NO_MASK and MASKED_FILL_NEG_INF, so casts of 6 and -1 fall outside that range.
constexpr ovraMaskedSoftmaxOp_t kOp0 = OVRA_MASKED_SOFTMAX_NO_MASK, kOp1 = OVRA_MASKED_SOFTMAX_VALUE_MASK,
                                kOp2 = OVRA_MASKED_SOFTMAX_UPPER_TRIANGLE_MASK, kOp3 = OVRA_MASKED_SOFTMAX_MASKED_FILL,
                                kOp4 = OVRA_MASKED_SOFTMAX_UPPER_TRIANGLE_MASK_NEG_INF,
                                kOp5 = OVRA_MASKED_SOFTMAX_MASKED_FILL_NEG_INF;

// The entry point's own failure line. It follows the check's line whenever basicMaskedSoftmax
// fails, and ArchGate also expects it as the last line.
const char* const kEntryLine =
    "[ovraMaskedSoftmax] check failed: OVRA_STATUS_SUCCESS == basicMaskedSoftmax(handle, masked_softmax_op, axis, "
    "scale, x_desc, x, mask_desc, mask, y_desc, y). ";

// Builds the usual check line. For example, ms("x != NULL") gives "[ovraMaskedSoftmax] check
// failed: x != NULL. ", with the trailing period and space.
std::string ms(const std::string& expression) { return "[ovraMaskedSoftmax] check failed: " + expression + ". "; }

// One failing configuration, as a before hook, an after hook, the expected line and the expected
// status.
struct CheckRow {
  // Used only as the SCOPED_TRACE label, so a failed expectation names its row.
  const char* fault;
  std::function<void(MaskedSoftmaxCall&)> before;  // before the tensors are made
  std::function<void(MaskedSoftmaxCall&)> after;   // after
  std::string line;                                // the check's own Error line
  // ZeroCoresPerCluster overrides this with EXECUTION_FAILED. Every other row keeps BAD_PARAM.
  ovraStatus_t status = OVRA_STATUS_BAD_PARAM;     // what the public function returns
};

class MaskedSoftmaxChecksTest : public softmax_test::ChecksTest {
 protected:
  // Each row fails with its line, then the entry's line, with its status;
  // nothing is launched and no recording level stays open.
  void runRows(const std::vector<CheckRow>& rows) {
    // Each row gets a fresh call, so no fault carries over into the next row.
    for (const CheckRow& row : rows) {
      SCOPED_TRACE(row.fault);
      MaskedSoftmaxCall c;
      // The before hook changes inputs that make() reads, such as op, dims, data types, mask_dims,
      // axis and in_place.
      if (row.before) row.before(c);
      c.make(handle);
      // The after hook overwrites what make() produced, such as descriptors, pointers or the
      // handle. A null handle must be set here, because make() itself uses the handle.
      if (row.after) row.after(c);
      // The expected log is the row's line followed by the entry's line, each passed through
      // errorLine, and the call must return the row's status.
      expectFailure(c, row.status, ovra_test::errorLine(row.line) + ovra_test::errorLine(kEntryLine));
    }
  }
};

// A before hook that sets only the operation and leaves the default shape and types.
std::function<void(MaskedSoftmaxCall&)> op(ovraMaskedSoftmaxOp_t o) {
  return [o](MaskedSoftmaxCall& c) { c.op = o; };
}
// Sets the operation together with the (input, output) data type pair that the type checks
// examine.
std::function<void(MaskedSoftmaxCall&)> types(ovraMaskedSoftmaxOp_t o, ovraDataType_t in, ovraDataType_t out) {
  return [=](MaskedSoftmaxCall& c) {
    c.op = o;
    c.in_dtype = in;
    c.out_dtype = out;
  };
}
// Sets the operation and the mask shape that make() will build, for the broadcast and mask-form
// checks.
std::function<void(MaskedSoftmaxCall&)> maskShape(ovraMaskedSoftmaxOp_t o, std::vector<int64_t> dims) {
  return [=](MaskedSoftmaxCall& c) {
    c.op = o;
    c.mask_dims = dims;
  };
}

// The four pairs accepted for every operation but 4. For example, FLOAT -> HALF and BFLOAT16 ->
// FLOAT fail this check, while HALF -> FLOAT passes for operation 5 in AcceptedEdges.
const std::string kFourPairs =
    "(input_dtype == OVRA_DTYPE_HALF && output_dtype == OVRA_DTYPE_HALF) || (input_dtype == OVRA_DTYPE_BFLOAT16 && "
    "output_dtype == OVRA_DTYPE_BFLOAT16) || (input_dtype == OVRA_DTYPE_HALF && output_dtype == OVRA_DTYPE_FLOAT) || "
    "(input_dtype == OVRA_DTYPE_FLOAT && output_dtype == OVRA_DTYPE_FLOAT)";

// The rows follow the operator's check order. Rows with two faults show which check wins:
// operation 6 with FLOAT -> HALF reports the pair, a 5-D NCHW mask reports its rank before its
// layout, and operation 2 with a mask descriptor and a null y reports y first.
TEST_F(MaskedSoftmaxChecksTest, ChecksInOrder) {
  const std::vector<CheckRow> rows = {
      {"null handle", nullptr, [](MaskedSoftmaxCall& c) { c.handle = nullptr; }, ms("handle != NULL")},
      {"null x_desc", nullptr, [](MaskedSoftmaxCall& c) { c.x_desc = nullptr; }, ms("x_desc != NULL")},
      {"null y_desc", nullptr, [](MaskedSoftmaxCall& c) { c.y_desc = nullptr; }, ms("y_desc != NULL")},
      {"3-D x", [](MaskedSoftmaxCall& c) { c.dims = {4, 8, 16}; }, nullptr, ms("input_dim >= 4")},
      {"6-D x and y", [](MaskedSoftmaxCall& c) { c.dims = {1, 2, 1, 4, 8, 16}; }, nullptr, ms("output_dim <= 5")},
      {"4-D x, 5-D y", nullptr, [&](MaskedSoftmaxCall& c) { c.y_desc = desc(F, {1, 2, 4, 8, 16}); },
       ms("output_dim == input_dim")},
      {"y differs in F", nullptr, [&](MaskedSoftmaxCall& c) { c.y_desc = desc(F, {2, 4, 7, 16}); },
       ms("input_dims[i] == output_dims[i]")},
      {"operation 4 with HALF -> FLOAT", types(kOp4, H, F), nullptr,
       "[ovraMaksedSoftmax] check failed: (input_dtype == OVRA_DTYPE_HALF && output_dtype == OVRA_DTYPE_HALF) || "
       "(input_dtype == OVRA_DTYPE_BFLOAT16 && output_dtype == OVRA_DTYPE_BFLOAT16). "},
      {"operation 4 with FLOAT", types(kOp4, F, F), nullptr,
       "[ovraMaksedSoftmax] check failed: (input_dtype == OVRA_DTYPE_HALF && output_dtype == OVRA_DTYPE_HALF) || "
       "(input_dtype == OVRA_DTYPE_BFLOAT16 && output_dtype == OVRA_DTYPE_BFLOAT16). "},
      {"FLOAT -> HALF", types(kOp0, F, H), nullptr, ms(kFourPairs)},
      {"BFLOAT16 -> FLOAT", types(kOp5, B, F), nullptr, ms(kFourPairs)},
      {"operation 6 with a bad pair: the data types first", types(static_cast<ovraMaskedSoftmaxOp_t>(6), F, H),
       nullptr, ms(kFourPairs)},
      {"x layout NCHW", nullptr, [&](MaskedSoftmaxCall& c) { c.x_desc = desc(F, {2, 4, 8, 16}, OVRA_LAYOUT_NCHW); },
       ms("input_layout == OVRA_LAYOUT_ARRAY")},
      {"y layout NHWC", nullptr, [&](MaskedSoftmaxCall& c) { c.y_desc = desc(F, {2, 4, 8, 16}, OVRA_LAYOUT_NHWC); },
       ms("output_layout == OVRA_LAYOUT_ARRAY")},
      {"operation 6", op(static_cast<ovraMaskedSoftmaxOp_t>(6)), nullptr,
       ms("masked_softmax_op <= OVRA_MASKED_SOFTMAX_MASKED_FILL_NEG_INF")},
      {"operation -1", op(static_cast<ovraMaskedSoftmaxOp_t>(-1)), nullptr,
       ms("masked_softmax_op >= OVRA_MASKED_SOFTMAX_NO_MASK")},
      {"axis -2", [](MaskedSoftmaxCall& c) { c.axis = -2; }, nullptr, ms("axis == -1 || axis == input_dim - 1")},
      {"axis 0", [](MaskedSoftmaxCall& c) { c.axis = 0; }, nullptr, ms("axis == -1 || axis == input_dim - 1")},
      {"axis 3 of a 5-D x", [](MaskedSoftmaxCall& c) { c.dims = {1, 2, 4, 8, 16}, c.axis = 3; }, nullptr,
       ms("axis == -1 || axis == input_dim - 1")},
      {"operation 1 without mask_desc", op(kOp1), [](MaskedSoftmaxCall& c) { c.mask_desc = nullptr; },
       ms("mask_desc != NULL")},
      {"mask of more dimensions (and a bad layout)", op(kOp5),
       [&](MaskedSoftmaxCall& c) { c.mask_desc = desc(BOOL, {1, 2, 4, 8, 16}, OVRA_LAYOUT_NCHW); },
       ms("mask_dim <= input_dim")},
      {"mask layout", op(kOp3), [&](MaskedSoftmaxCall& c) { c.mask_desc = desc(BOOL, {2, 4, 8, 16}, OVRA_LAYOUT_NCHW); },
       ms("mask_layout == OVRA_LAYOUT_ARRAY")},
      {"operation 3 with a HALF mask", op(kOp3), [&](MaskedSoftmaxCall& c) { c.mask_desc = desc(H, {2, 4, 8, 16}); },
       ms("mask_dtype == OVRA_DTYPE_BOOL")},
      {"operation 1 with a HALF mask for FLOAT x", op(kOp1),
       [&](MaskedSoftmaxCall& c) { c.mask_desc = desc(H, {2, 4, 8, 16}); }, ms("mask_dtype == input_dtype")},
      {"operation 1, mask [3, 4, 8, 16]", maskShape(kOp1, {3, 4, 8, 16}), nullptr, ms("can_broadcast")},
      {"operation 3, mask [1, 4, 8, 16]", maskShape(kOp3, {1, 4, 8, 16}), nullptr, ms("can_broadcast")},
      {"operation 5, mask [1, 4, 8, 16]", maskShape(kOp5, {1, 4, 8, 16}), nullptr, ms("can_broadcast")},
      {"operation 5, mask [2, 4, 1, 16]", maskShape(kOp5, {2, 4, 1, 16}), nullptr, ms("can_broadcast")},
      {"operation 5 of a 5-D x, mask without its second dimension",
       [](MaskedSoftmaxCall& c) { c.op = kOp5, c.dims = {3, 2, 4, 8, 16}, c.mask_dims = {3, 1, 4, 8, 16}; }, nullptr,
       ms("can_broadcast")},
      {"operation 1, mask without dimensions", op(kOp1), [&](MaskedSoftmaxCall& c) { c.mask_desc = desc(F, {}); },
       ms("mask_dim >= 1")},
      {"operation 1, mask [2, 4, 8, 1]", maskShape(kOp1, {2, 4, 8, 1}), nullptr,
       ms("mask_dims[mask_dim - 1] == input_dims[input_dim - 1]")},
      {"operation 1, mask [8, 16]", maskShape(kOp1, {8, 16}), nullptr, ms("is_mask_T || is_mask_BHFT")},
      {"operation 1, mask [2, 1, 8, 16]", maskShape(kOp1, {2, 1, 8, 16}), nullptr, ms("is_mask_T || is_mask_BHFT")},
      {"2^31 elements", nullptr,
       [&](MaskedSoftmaxCall& c) {
         // 2 * 1024 * 1024 * 1024 = 2147483648, which is INT32_MAX + 1, so only the element-count
         // check can fail.
         c.x_desc = desc(F, {2, 1024, 1024, 1024});
         // y repeats x's shape, so the rank and dimension checks earlier in the order still pass.
         c.y_desc = desc(F, {2, 1024, 1024, 1024});
       },
       ms("ovraGetTensorElementNum(x_desc) <= INT32_MAX")},
      {"operation 0, T 609", [](MaskedSoftmaxCall& c) { c.dims = {1, 1, 2, 609}; }, nullptr,
       "[ovraMskedSoftmax] check failed: input_dims[input_dim - 1] <= 608. The last dimension is bigger than the "
       "threshold."},
      {"operation 3, T 609", [](MaskedSoftmaxCall& c) { c.op = kOp3, c.dims = {1, 1, 2, 609}; }, nullptr,
       "[ovraMskedSoftmax] check failed: input_dims[input_dim - 1] <= 608. The last dimension is bigger than the "
       "threshold."},
      {"operation 4, T 2049", [](MaskedSoftmaxCall& c) { c.op = kOp4, c.in_dtype = c.out_dtype = H, c.dims = {1, 1, 2, 2049}; },
       nullptr,
       "[ovraMskedSoftmax] for OVRA_MASKED_SOFTMAX_UPPER_TRIANGLE_MASK_NEG_INF check failed: input_dims[input_dim - "
       "1] <= 2048. The last dimension is bigger than the threshold."},
      {"operation 5, T 2049", [](MaskedSoftmaxCall& c) { c.op = kOp5, c.dims = {1, 1, 2, 2049}; }, nullptr,
       "[ovraMskedSoftmax] for OVRA_MASKED_SOFTMAX_MASKED_FILL_NEG_INF check failed: input_dims[input_dim - 1] <= "
       "2048. The last dimension is bigger than the threshold."},
      {"null x", nullptr, [](MaskedSoftmaxCall& c) { c.x_ptr = nullptr; }, ms("x != NULL")},
      {"null y", nullptr, [](MaskedSoftmaxCall& c) { c.y_ptr = nullptr; }, ms("y != NULL")},
      {"operation 5 with a null mask", op(kOp5), [](MaskedSoftmaxCall& c) { c.mask_ptr = nullptr; },
       ms("mask != NULL")},
      {"operation 2 with a mask descriptor (and null y)", op(kOp2),
       [&](MaskedSoftmaxCall& c) {
         // Operation 2 takes a 1-D FLOAT mask descriptor here. The expected line is "y != NULL",
         // so the null-y check comes before any complaint about the descriptor.
         c.mask_desc = desc(F, {16});
         c.y_ptr = nullptr;
       },
       ms("y != NULL")},
      {"operation 0 with a mask descriptor", nullptr, [&](MaskedSoftmaxCall& c) { c.mask_desc = desc(F, {16}); },
       ms("mask_desc == NULL")},
      {"operation 4 with a mask pointer", types(kOp4, B, B), [](MaskedSoftmaxCall& c) { c.mask_ptr = c.x_ptr; },
       ms("mask == NULL")},
      {"in place, HALF -> FLOAT", [](MaskedSoftmaxCall& c) { c.in_dtype = H, c.in_place = true; }, nullptr,
       "When the inplace operation is enabled, input_dtype should be equal to output_dtype. But now, check failed: "
       "input_dtype:1 == output_dtype:2. "},
  };
  // All rows share the fixture's handle and the default device.
  runRows(rows);
}

// Only QDX370 and the 500 series: MISMATCH inside, BAD_PARAM outside.
TEST_F(MaskedSoftmaxChecksTest, ArchGate) {
  // None of these models is a QDX370 or in the 500 series. Each must give the arch line, then the
  // entry's line, with BAD_PARAM.
  for (const char* model : {"QDX290", "QDX270", "QDX220", "7R2100"}) {
    useModel(model);
    runRows({{model, nullptr, nullptr,
              "[ovraMaskedSoftmax] arch check failed: Only support OVRA_QDX370, OVRA_QDX500 series"}});
  }
  // A model the device table does not know reads as arch 0 (the table's own line comes first).
  ASSERT_TRUE(emu::setDeviceName(0, "ZZZ999"));
  // The call is built after the device is renamed, so the lookup of the unknown name happens
  // inside run().
  MaskedSoftmaxCall c;
  c.make(handle);
  // The capture starts only now, so the log holds just the lines written by run().
  quill_extra::ScopedLogCapture log;
  EXPECT_EQ(c.run(), OVRA_STATUS_BAD_PARAM);
  const std::vector<std::string> lines = softmax_test::bodies(log.text());
  // Three body lines are expected: the device table's line, the arch line and the entry's line.
  ASSERT_EQ(lines.size(), 3u) << log.text();
  // The arch line is compared whole. Unlike the ms() lines, it has no trailing ". ".
  EXPECT_EQ(lines[1], "[Error]: [ovraMaskedSoftmax] arch check failed: Only support OVRA_QDX370, OVRA_QDX500 series");
  // kEntryLine is compared with the same "[Error]: " prefix that errorLine adds in runRows.
  EXPECT_EQ(lines[2], std::string("[Error]: ") + kEntryLine);
}

// A device without cores per cluster cannot be launched on: a status, not a
// division by zero, before anything is recorded.
TEST_F(MaskedSoftmaxChecksTest, ZeroCoresPerCluster) {
  // Changes device 0 before the call is made, so the operator reads the changed value during
  // run().
  ASSERT_TRUE(emu::setDeviceAttribute(0, 518, 0));
  // Unlike the other rows, this fault returns EXECUTION_FAILED rather than BAD_PARAM.
  runRows({{"no cores", nullptr, nullptr, "[ovraMaskedSoftmax] the device reports 0 cores per cluster.",
            OVRA_STATUS_EXECUTION_FAILED}});
}

// An empty x with valid descriptors succeeds before any pointer or mask is
// looked at, for every operation; nothing is logged, launched or recorded.
TEST_F(MaskedSoftmaxChecksTest, EmptyTensorSucceeds) {
  useModel("QDX220");  // not even the device is asked
  // Covers every valid operation, including those that require a mask.
  for (int o = 0; o <= 5; ++o) {
    MaskedSoftmaxCall c;
    c.op = static_cast<ovraMaskedSoftmaxOp_t>(o);
    // HALF -> HALF also satisfies operation 4's narrower pair check, so every operation passes the
    // type checks.
    c.in_dtype = c.out_dtype = H;
    // The element count is zero because of the 0, while T 4096 is above both the 608 and 2048
    // limits. Success therefore shows that the empty case returns before the row-length checks.
    c.dims = {2, 0, 8, 4096};
    // Descriptors must exist first, and only the pointers and the mask descriptor are cleared
    // afterwards.
    c.make(handle);
    // With the pointers null and no mask descriptor, success for the mask-taking operations shows
    // the empty return comes before the pointer and mask checks.
    c.x_ptr = c.mask_ptr = nullptr;
    c.y_ptr = nullptr;
    c.mask_desc = nullptr;
    quill_extra::ScopedLogCapture log;
    // The message names the operation, since the loop runs without SCOPED_TRACE.
    EXPECT_EQ(c.run(), OVRA_STATUS_SUCCESS) << "op " << o;
    EXPECT_EQ(log.text(), "");
    // Zero launches confirms that the success path launches nothing.
    EXPECT_EQ(emu::launchCount(), 0u);
  }
}

// The edges the checks accept.
TEST_F(MaskedSoftmaxChecksTest, AcceptedEdges) {
  // Accepted edges need only a before hook, because success has no expected line.
  struct Row {
    const char* what;
    std::function<void(MaskedSoftmaxCall&)> before;
  };
  // Each row sits just on the passing side of a failing row in ChecksInOrder. For example, T 608
  // against 609, T 2048 against 2049, axis 3 against axis 0, and mask [2, 1, 8, 16] for operation
  // 5 against the same mask for operation 1.
  const Row rows[] = {
      {"operation 0, T 608", [](MaskedSoftmaxCall& c) { c.dims = {1, 1, 2, 608}; }},
      {"operation 3, T 608", [](MaskedSoftmaxCall& c) { c.op = kOp3, c.dims = {1, 1, 2, 608}; }},
      {"operation 4, T 2048", [](MaskedSoftmaxCall& c) { c.op = kOp4, c.in_dtype = c.out_dtype = B, c.dims = {1, 1, 2, 2048}; }},
      {"operation 5, T 2048", [](MaskedSoftmaxCall& c) { c.op = kOp5, c.dims = {1, 1, 2, 2048}; }},
      {"axis 3", [](MaskedSoftmaxCall& c) { c.axis = 3; }},
      {"axis 4 of a 5-D x", [](MaskedSoftmaxCall& c) { c.dims = {1, 2, 4, 8, 16}, c.axis = 4; }},
      {"HALF -> FLOAT for operation 5", [](MaskedSoftmaxCall& c) { c.op = kOp5, c.in_dtype = H; }},
      {"operation 1, mask [16]", maskShape(kOp1, {16})},
      {"operation 1, mask [1, 16]", maskShape(kOp1, {1, 16})},
      {"operation 1, mask [1, 1, 1, 16]", maskShape(kOp1, {1, 1, 1, 16})},
      {"operation 3 of x [1, 1, 8, 16], mask [8, 16]",
       [](MaskedSoftmaxCall& c) { c.op = kOp3, c.dims = {1, 1, 8, 16}, c.mask_dims = {8, 16}; }},
      {"operation 5, mask [2, 1, 8, 16]", maskShape(kOp5, {2, 1, 8, 16})},
      {"operation 5 of a 5-D x, mask [3, 2, 1, 8, 16]",
       [](MaskedSoftmaxCall& c) { c.op = kOp5, c.dims = {3, 2, 4, 8, 16}, c.mask_dims = {3, 2, 1, 8, 16}; }},
      {"in place, equal types", [](MaskedSoftmaxCall& c) { c.in_place = true; }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    MaskedSoftmaxCall c;
    // Every row here has a before hook, so it is called without a null test.
    row.before(c);
    c.make(handle);
    // The capture starts after make(), so only the operator's own output must be empty.
    quill_extra::ScopedLogCapture log;
    EXPECT_EQ(c.run(), OVRA_STATUS_SUCCESS);
    EXPECT_EQ(log.text(), "");
  }
  // Just under 2^31 elements pass the element-count check.
  MaskedSoftmaxCall c;
  // The default call is built first, and then its descriptors are replaced.
  c.make(handle);
  // 2147483647 / 7 = 306783378, and 306783378 * 7 = 2147483646, one under INT32_MAX. T = 7 also
  // stays within the 608 limit.
  c.x_desc = desc(F, {1, 1, 2147483647 / 7, 7});
  // y matches x's shape, so the shape checks pass and the element-count check is the one at its
  // edge.
  Descriptor y(F, {1, 1, 2147483647 / 7, 7});
  c.y_desc = y.desc;
  quill_extra::ScopedLogCapture log;
  // Only the status is checked here. The captured log text is not compared.
  EXPECT_EQ(c.run(), OVRA_STATUS_SUCCESS);
}

}  // namespace
