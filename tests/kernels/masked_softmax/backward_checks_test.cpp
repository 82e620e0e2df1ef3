// Argument checks of the two softmax backward passes: one row per check, in
// the order each operator makes them, with the exact Error line and status;
// empty tensors and the accepted combinations. A failing call launches
// nothing and records nothing.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "core/gen_case/gen_case.h"
#include "kernels/masked_softmax/softmax_test_util.h"
#include "support/log_lines.h"

namespace {

using softmax_test::BackwardCall;
using softmax_test::Descriptor;

constexpr ovraDataType_t F = OVRA_DTYPE_FLOAT, H = OVRA_DTYPE_HALF, B = OVRA_DTYPE_BFLOAT16, U8 = OVRA_DTYPE_UINT8;
constexpr ovraStatus_t kBad = OVRA_STATUS_BAD_PARAM;

// Builds the text of one failed check of the masked scale backward: the operator tag, the checked
// expression verbatim, then a period and a trailing space that the expected line must carry too.
std::string msb(const std::string& expression) {
  return "[ovraMaskedScaleSoftmaxBackward] check failed: " + expression + ". ";
}
// Same shape as msb for the scaled masked backward; both use lowercase "check failed", unlike the
// capitalised "Check failed" of dimLine.
std::string smb(const std::string& expression) {
  return "[ovraScaledMaskedSoftmaxBackward] check failed: " + expression + ". ";
}
// The dimension line of the masked scale softmax backward.
std::string dimLine(const char* other, int i, int y, int o) {
  // i is used both in the expression and in the message, with y and o as the sizes reported. For
  // example, dimLine("diff_x", 3, 8, 9) gives "...y_desc->dims[3] == diff_x_desc->dims[3]. But now
  // y_desc->dims[3] is 8, and diff_x_desc->dims[3] is 9." This ends with a bare period and no
  // trailing space.
  const std::string n = std::to_string(i);
  return "[ovraMaskedScaleSoftmaxBackward] Check failed: y_desc->dims[" + n + "] == " + other + "_desc->dims[" + n +
         "]. But now y_desc->dims[" + n + "] is " + std::to_string(y) + ", and " + other + "_desc->dims[" + n +
         "] is " + std::to_string(o) + ".";
}
// Shared by both operators and carries no operator tag. The type numbers in it are fixed text, so
// it matches only the dtypes the in-place rows produce.
const std::string kInPlaceTypes =
    "When the inplace operation is enabled, diff_y's datatype should be equal to diff_x's datatype. But now, check "
    "failed: diff_y_dtype:1 == diff_x_dtype:2. ";
// Also untagged and shared: both operators reject diff_x placed on y's buffer with this exact
// text.
const std::string kInPlaceY = "Inplace operation on y and diff_x are not supported. ";

using Edit = std::function<void(BackwardCall&)>;

// One failing case: fault names the SCOPED_TRACE, line is the message body and status defaults to
// BAD_PARAM.
struct CheckRow {
  const char* fault;
  // Edits fields that make() reads, such as dtypes, dims, axis and p, so they shape the tensors it
  // builds; "after" replaces descriptors, pointers or the handle that make() produced.
  Edit before;  // before the tensors are made
  Edit after;   // after
  std::string line;
  ovraStatus_t status = kBad;
};

class BackwardChecksTest : public softmax_test::ChecksTest {
 protected:
  // Each row gets a fresh BackwardCall, so one row's edits never leak into the next. The order is
  // before, then make, then after: a dtype or dims change made after make() would not reach the
  // tensors already built.
  void runRows(bool masked_scale, const std::vector<CheckRow>& rows) {
    for (const CheckRow& row : rows) {
      SCOPED_TRACE(row.fault);
      BackwardCall c;
      c.masked_scale = masked_scale;
      if (row.before) row.before(c);
      c.make(handle);
      if (row.after) row.after(c);
      // Rows hold only the message body; errorLine turns it into the full line that expectFailure
      // compares against.
      expectFailure(c, row.status, ovra_test::errorLine(row.line));
    }
  }
};

// Captures by value because the returned Edit runs after this function has returned; used as a
// "before" edit so the tensors are built with these types.
Edit types(ovraDataType_t in, ovraDataType_t out) {
  return [=](BackwardCall& c) {
    c.in_dtype = in;
    c.out_dtype = out;
  };
}

// Rows follow the operator's check order. Several rows break two things at once and expect only
// the earlier message. The first row shows p is checked before the handle; "null diff_x_desc and
// mask_desc" shows diff_x_desc is checked before mask_desc.
TEST_F(BackwardChecksTest, MaskedScaleChecksInOrder) {
  // NaN fails the range check because both comparisons in "p >= 0.f && p <= 1.f" are false for it.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<CheckRow> rows = {
      {"p -0.5 and a null handle", [](BackwardCall& c) { c.p = -0.5f; },
       [](BackwardCall& c) { c.handle = nullptr; }, msb("p >= 0.f && p <= 1.f")},
      {"p 1.5", [](BackwardCall& c) { c.p = 1.5f; }, nullptr, msb("p >= 0.f && p <= 1.f")},
      {"p NaN", [=](BackwardCall& c) { c.p = nan; }, nullptr, msb("p >= 0.f && p <= 1.f")},
      {"null handle", nullptr, [](BackwardCall& c) { c.handle = nullptr; }, msb("handle != NULL")},
      {"null y_desc", nullptr, [](BackwardCall& c) { c.y_desc = nullptr; }, msb("y_desc != NULL")},
      {"null diff_y_desc", nullptr, [](BackwardCall& c) { c.diff_y_desc = nullptr; }, msb("diff_y_desc != NULL")},
      {"null diff_x_desc and mask_desc", nullptr, [](BackwardCall& c) { c.diff_x_desc = c.mask_desc = nullptr; },
       msb("diff_x_desc != NULL")},
      {"null mask_desc", nullptr, [](BackwardCall& c) { c.mask_desc = nullptr; }, msb("mask_desc != NULL")},
      {"y layout", nullptr, [&](BackwardCall& c) { c.y_desc = desc(F, {2, 3, 4, 8}, OVRA_LAYOUT_NCHW); },
       msb("y_layout == OVRA_LAYOUT_ARRAY")},
      {"diff_y layout", nullptr, [&](BackwardCall& c) { c.diff_y_desc = desc(F, {2, 3, 4, 8}, OVRA_LAYOUT_NC); },
       msb("diff_y_layout == OVRA_LAYOUT_ARRAY")},
      {"mask layout", nullptr, [&](BackwardCall& c) { c.mask_desc = desc(U8, {2, 3, 4, 8}, OVRA_LAYOUT_NHWC); },
       msb("mask_layout == OVRA_LAYOUT_ARRAY")},
      {"diff_x layout", nullptr, [&](BackwardCall& c) { c.diff_x_desc = desc(F, {2, 3, 4, 8}, OVRA_LAYOUT_TNC); },
       msb("diff_x_layout == OVRA_LAYOUT_ARRAY")},
      {"3-D y", nullptr, [&](BackwardCall& c) { c.y_desc = desc(F, {6, 4, 8}); },
       msb("y_dim == DIM_MAX") + "\"y's dimension must be 4!\""},
      {"5-D diff_y", nullptr, [&](BackwardCall& c) { c.diff_y_desc = desc(F, {1, 2, 3, 4, 8}); },
       msb("diff_y_dim == DIM_MAX") + "\"diff_y's dimension must be 4!\""},
      {"3-D mask", nullptr, [&](BackwardCall& c) { c.mask_desc = desc(U8, {6, 4, 8}); },
       msb("mask_dim == DIM_MAX") + "\"mask's dimension must be 4!\""},
      {"2-D diff_x", nullptr, [&](BackwardCall& c) { c.diff_x_desc = desc(F, {24, 8}); },
       msb("diff_x_dim == DIM_MAX") + "\"diff_x's dimension must be 4!\""},
      {"BFLOAT16 y", types(B, F), nullptr, msb("y_dtype == OVRA_DTYPE_HALF || y_dtype == OVRA_DTYPE_FLOAT")},
      {"HALF y, FLOAT diff_y", types(H, F), [&](BackwardCall& c) { c.diff_y_desc = desc(F, {2, 3, 4, 8}); },
       msb("y_dtype == diff_y_dtype")},
      {"FLOAT mask", nullptr, [&](BackwardCall& c) { c.mask_desc = desc(F, {2, 3, 4, 8}); },
       msb("mask_dtype == OVRA_DTYPE_UINT8")},
      {"BFLOAT16 diff_x", types(F, B), nullptr,
       msb("diff_x_dtype == OVRA_DTYPE_HALF || diff_x_dtype == OVRA_DTYPE_FLOAT")},
      {"axis 2", [](BackwardCall& c) { c.axis = 2; }, nullptr, msb("axis == -1 || axis == 3")},
      {"axis -2", [](BackwardCall& c) { c.axis = -2; }, nullptr, msb("axis == -1 || axis == 3")},
      {"diff_y shorter in dimension 2", [](BackwardCall& c) { c.dims = {2, 8, 64, 64}; },
       [&](BackwardCall& c) { c.diff_y_desc = desc(F, {2, 8, 32, 64}); }, dimLine("diff_y", 2, 64, 32)},
      {"mask differs in 0, diff_x in 1", nullptr,
       [&](BackwardCall& c) {
         // mask is wrong at index 0 and diff_x at index 1, and the expected line names mask. So
         // mask's dims are compared with y's before diff_x's, and y's dims[0] is 2 here.
         c.mask_desc = desc(U8, {1, 3, 4, 8});
         c.diff_x_desc = desc(F, {2, 1, 4, 8});
       },
       dimLine("mask", 0, 2, 1)},
      {"mask [1, 1, 64, 64] is not broadcast", [](BackwardCall& c) { c.dims = {2, 8, 64, 64}; },
       [&](BackwardCall& c) { c.mask_desc = desc(U8, {1, 1, 64, 64}); }, dimLine("mask", 0, 2, 1)},
      {"diff_x differs in 3", nullptr, [&](BackwardCall& c) { c.diff_x_desc = desc(F, {2, 3, 4, 9}); },
       dimLine("diff_x", 3, 8, 9)},
      {"2^31 elements", nullptr,
       [&](BackwardCall& c) {
         // 2 × 1024³ = 2^31 elements, one past INT32_MAX. All four tensors share the shape so that
         // only the element-count check can fire.
         c.y_desc = c.diff_y_desc = c.diff_x_desc = desc(F, {2, 1024, 1024, 1024});
         c.mask_desc = desc(U8, {2, 1024, 1024, 1024});
       },
       "[ovraMaskedScaleSoftmaxBackward] the input tensor element number must be smaller than 2^31"},
      {"null y", nullptr, [](BackwardCall& c) { c.y_ptr = nullptr; }, msb("y != NULL")},
      {"null diff_y", nullptr, [](BackwardCall& c) { c.diff_y_ptr = nullptr; }, msb("diff_y != NULL")},
      {"null mask", nullptr, [](BackwardCall& c) { c.mask_ptr = nullptr; }, msb("mask != NULL")},
      {"null diff_x", nullptr, [](BackwardCall& c) { c.diff_x_ptr = nullptr; }, msb("diff_x != NULL")},
      {"in place, HALF diff_y, FLOAT diff_x", [](BackwardCall& c) { c.in_dtype = H, c.in_place = true; }, nullptr,
       kInPlaceTypes},
      {"diff_x at y", nullptr, [](BackwardCall& c) { c.diff_x_ptr = const_cast<void*>(c.y_ptr); }, kInPlaceY},
  };
  // true selects the masked scale backward for every row.
  runRows(true, rows);
}

// Differences from the masked scale rows: there is no mask and no p, dim messages lack the quoted
// suffix, and a size mismatch prints a generic expression. BFLOAT16 inputs pass the type checks
// but fail afterwards with NOT_SUPPORTED, after every parameter check.
TEST_F(BackwardChecksTest, ScaledMaskedChecksInOrder) {
  const std::vector<CheckRow> rows = {
      {"null handle", nullptr, [](BackwardCall& c) { c.handle = nullptr; }, smb("handle != NULL")},
      {"null y_desc", nullptr, [](BackwardCall& c) { c.y_desc = nullptr; }, smb("y_desc != NULL")},
      {"null diff_y_desc", nullptr, [](BackwardCall& c) { c.diff_y_desc = nullptr; }, smb("diff_y_desc != NULL")},
      {"null diff_x_desc", nullptr, [](BackwardCall& c) { c.diff_x_desc = nullptr; }, smb("diff_x_desc != NULL")},
      {"y layout", nullptr, [&](BackwardCall& c) { c.y_desc = desc(F, {2, 3, 4, 8}, OVRA_LAYOUT_NCHW); },
       smb("y_layout == OVRA_LAYOUT_ARRAY")},
      {"diff_y layout", nullptr, [&](BackwardCall& c) { c.diff_y_desc = desc(F, {2, 3, 4, 8}, OVRA_LAYOUT_NCHW); },
       smb("diff_y_layout == OVRA_LAYOUT_ARRAY")},
      {"diff_x layout", nullptr, [&](BackwardCall& c) { c.diff_x_desc = desc(F, {2, 3, 4, 8}, OVRA_LAYOUT_NCHW); },
       smb("diff_x_layout == OVRA_LAYOUT_ARRAY")},
      {"3-D y", nullptr, [&](BackwardCall& c) { c.y_desc = desc(F, {6, 4, 8}); }, smb("y_dim == DIM_MAX")},
      {"5-D diff_y", nullptr, [&](BackwardCall& c) { c.diff_y_desc = desc(F, {1, 2, 3, 4, 8}); },
       smb("diff_y_dim == DIM_MAX")},
      {"3-D diff_x", nullptr, [&](BackwardCall& c) { c.diff_x_desc = desc(F, {6, 4, 8}); },
       smb("diff_x_dim == DIM_MAX")},
      {"INT8 y (and FLOAT diff_y)", nullptr,
       [&](BackwardCall& c) { c.y_desc = desc(OVRA_DTYPE_INT8, {2, 3, 4, 8}); },
       smb("y_dtype == OVRA_DTYPE_HALF || y_dtype == OVRA_DTYPE_FLOAT || y_dtype == OVRA_DTYPE_BFLOAT16")},
      {"HALF y, FLOAT diff_y", types(H, F), [&](BackwardCall& c) { c.diff_y_desc = desc(F, {2, 3, 4, 8}); },
       smb("y_dtype == diff_y_dtype")},
      {"HALF y, BFLOAT16 diff_x", types(H, B), nullptr,
       smb("diff_x_dtype == OVRA_DTYPE_HALF || diff_x_dtype == OVRA_DTYPE_FLOAT || (y_dtype == OVRA_DTYPE_BFLOAT16 "
           "&& diff_x_dtype == OVRA_DTYPE_BFLOAT16)")},
      {"axis 2", [](BackwardCall& c) { c.axis = 2; }, nullptr, smb("axis == -1 || axis == 3")},
      {"axis -2", [](BackwardCall& c) { c.axis = -2; }, nullptr, smb("axis == -1 || axis == 3")},
      {"diff_y differs in 1, diff_x in 0", nullptr,
       [&](BackwardCall& c) {
         // diff_y is wrong at index 1 and diff_x at index 0. The first mismatch reported is
         // diff_x's at index 0, not diff_y's.
         c.diff_y_desc = desc(F, {2, 1, 4, 8});
         c.diff_x_desc = desc(F, {1, 3, 4, 8});
       },
       smb("y_dims[i] == diff_x_dims[i]")},
      {"diff_y differs in 3", nullptr, [&](BackwardCall& c) { c.diff_y_desc = desc(F, {2, 3, 4, 7}); },
       smb("y_dims[i] == diff_y_dims[i]")},
      {"2^31 elements", nullptr,
       [&](BackwardCall& c) { c.y_desc = c.diff_y_desc = c.diff_x_desc = desc(F, {2, 1024, 1024, 1024}); },
       smb("ovraGetTensorElementNum(y_desc) <= INT32_MAX")},
      {"null y", nullptr, [](BackwardCall& c) { c.y_ptr = nullptr; }, smb("y != NULL")},
      {"null diff_y", nullptr, [](BackwardCall& c) { c.diff_y_ptr = nullptr; }, smb("diff_y != NULL")},
      {"null diff_x", nullptr, [](BackwardCall& c) { c.diff_x_ptr = nullptr; }, smb("diff_x != NULL")},
      {"in place, HALF diff_y, FLOAT diff_x", [](BackwardCall& c) { c.in_dtype = H, c.in_place = true; }, nullptr,
       kInPlaceTypes},
      {"diff_x at y", nullptr, [](BackwardCall& c) { c.diff_x_ptr = const_cast<void*>(c.y_ptr); }, kInPlaceY},
      {"BFLOAT16 inputs, HALF diff_x: no kernel", types(B, H), nullptr,
       "[ovraScaledMaskedSoftmaxBackward] no kernel for input data type OVRA_DTYPE_BFLOAT16 with diff_x data type "
       "OVRA_DTYPE_HALF.",
       OVRA_STATUS_NOT_SUPPORTED},
      {"BFLOAT16 inputs, FLOAT diff_x: no kernel", types(B, F), nullptr,
       "[ovraScaledMaskedSoftmaxBackward] no kernel for input data type OVRA_DTYPE_BFLOAT16 with diff_x data type "
       "OVRA_DTYPE_FLOAT.",
       OVRA_STATUS_NOT_SUPPORTED},
  };
  // false selects the scaled masked backward.
  runRows(false, rows);
}

// Only QDX370 and the 500 series (MISMATCH). The scaled masked backward asks
// before it reads any descriptor, so bad descriptors do not mask the answer.
TEST_F(BackwardChecksTest, ArchGate) {
  // Each of these models is outside the supported set named in the expected line.
  for (const char* model : {"QDX290", "QDX270", "QDX220", "7R2100"}) {
    useModel(model);
    // With no edits every argument is valid, so only the architecture check can fail, and it
    // returns MISMATCH.
    runRows(true, {{model, nullptr, nullptr,
                    "[ovraMaskedScaleSoftmaxBackward] arch check failed: Only support OVRA_QDX370, OVRA_QDX500 series",
                    OVRA_STATUS_MISMATCH}});
    // y_desc has a bad dtype, layout and rank at once, yet only the arch line appears.
    runRows(false, {{model, nullptr,
                     [&](BackwardCall& c) { c.y_desc = desc(OVRA_DTYPE_INT8, {3}, OVRA_LAYOUT_NCHW); },
                     "[ovraScaledMaskedSoftmaxBackward] arch check failed: Only support OVRA_QDX370, OVRA_QDX500 series",
                     OVRA_STATUS_MISMATCH}});
  }
}

// A device without cores per cluster: a status before anything is recorded.
TEST_F(BackwardChecksTest, ZeroCoresPerCluster) {
  // ASSERT stops the test if the emulator refuses the override, since both rows below depend on
  // it.
  ASSERT_TRUE(emu::setDeviceAttribute(0, 518, 0));
  // All arguments are valid here; the status is EXECUTION_FAILED, not BAD_PARAM.
  runRows(true, {{"masked scale", nullptr, nullptr,
                  "[ovraMaskedScaleSoftmaxBackward] the device reports 0 cores per cluster.",
                  OVRA_STATUS_EXECUTION_FAILED}});
  runRows(false, {{"scaled masked", nullptr, nullptr,
                   "[ovraScaledMaskedSoftmaxBackward] the device reports 0 cores per cluster.",
                   OVRA_STATUS_EXECUTION_FAILED}});
}

// A zero dimension on every tensor: success with null data pointers (the
// masked scale backward even on a device it does not support), no Error line.
TEST_F(BackwardChecksTest, EmptyTensorsSucceed) {
  for (bool masked_scale : {true, false}) {
    SCOPED_TRACE(masked_scale);
    // ArchGate shows QDX220 is rejected by the masked scale backward; success here means its
    // zero-element skip comes before its arch check.
    if (masked_scale) useModel("QDX220");
    BackwardCall c;
    c.masked_scale = masked_scale;
    // A 0 in dimension 1 makes the element count 0.
    c.dims = {2, 0, 64, 64};
    c.make(handle);
    // Null data pointers would fail the "y != NULL" checks for non-empty tensors, so the empty
    // path returns before those checks.
    c.y_ptr = c.diff_y_ptr = c.mask_ptr = nullptr;
    c.diff_x_ptr = nullptr;
    quill_extra::ScopedLogCapture log;
    EXPECT_EQ(c.run(), OVRA_STATUS_SUCCESS);
    EXPECT_EQ(log.text(), "");
    EXPECT_EQ(emu::launchCount(), 0u);
    // Restores QDX590 so the scaled masked pass of the loop runs on a supported model; that
    // operator's empty case is not tried on QDX220.
    useModel("QDX590");
  }
}

// Each row must return SUCCESS with an empty log.
TEST_F(BackwardChecksTest, AcceptedCombinations) {
  struct Row {
    const char* what;
    bool masked_scale;
    Edit before, after;
  };
  const Row rows[] = {
      {"HALF -> FLOAT", true, types(H, F), nullptr},
      {"FLOAT -> HALF", true, types(F, H), nullptr},
      {"axis 3", true, [](BackwardCall& c) { c.axis = 3; }, nullptr},
      {"p 0 and p 1", true, [](BackwardCall& c) { c.p = 1.0f; }, nullptr},
      {"in place", true, [](BackwardCall& c) { c.in_place = true; }, nullptr},
      {"one buffer for all three", true, nullptr,
       [](BackwardCall& c) { c.diff_y_ptr = c.diff_x_ptr = const_cast<void*>(c.y_ptr); }},
      {"y at diff_y", true, nullptr, [](BackwardCall& c) { c.diff_y_ptr = c.y_ptr; }},
      {"BFLOAT16 -> BFLOAT16", false, types(B, B), nullptr},
      {"HALF -> FLOAT", false, types(H, F), nullptr},
      {"FLOAT -> HALF", false, types(F, H), nullptr},
      {"one buffer for all three", false, types(H, H),
       [](BackwardCall& c) { c.diff_y_ptr = c.diff_x_ptr = const_cast<void*>(c.y_ptr); }},
      {"2^31 - 1 elements", false, nullptr,
       [](BackwardCall& c) {
         // 2147483647 elements sits exactly at the scaled masked "<= INT32_MAX" limit. The
         // descriptor is static because c keeps only its desc and uses it in c.run(), after the
         // lambda returns.
         static Descriptor big(F, {1, 1, 1, 2147483647});
         c.y_desc = c.diff_y_desc = c.diff_x_desc = big.desc;
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.what) + (row.masked_scale ? " (masked scale)" : " (scaled masked)"));
    BackwardCall c;
    c.masked_scale = row.masked_scale;
    if (row.before) row.before(c);
    c.make(handle);
    if (row.after) row.after(c);
    quill_extra::ScopedLogCapture log;
    EXPECT_EQ(c.run(), OVRA_STATUS_SUCCESS);
    EXPECT_EQ(log.text(), "");
  }
}

}  // namespace
