// Reduce-mean descriptor: creation values, what a set replaces and keeps, the
// setter's checks in order, destroy.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "kernels/reduce_mean/reduce_mean.h"
#include "reduce_mean_test_util.h"

namespace {

using namespace reduce_mean_test;

// Each test gets a descriptor freshly created in SetUp. The base fixture's SetUp runs before the
// create and its TearDown after the destroy, so the base setup spans the descriptor's whole life.
class ReduceMeanDescriptor : public ReduceMeanTest {
 protected:
  void SetUp() override {
    ReduceMeanTest::SetUp();
    // A failed create stops the test here with desc_ still null, and TearDown then skips the
    // destroy.
    ASSERT_EQ(ovraCreateReduceMeanDescriptor(&desc_), OVRA_STATUS_SUCCESS);
    ASSERT_NE(desc_, nullptr);
  }
  void TearDown() override {
    // Guarded so that a test which never got a descriptor does not also report a failure from
    // destroying null.
    if (desc_) {
      EXPECT_EQ(ovraDestroyReduceMeanDescriptor(desc_), OVRA_STATUS_SUCCESS);
    }
    ReduceMeanTest::TearDown();
  }
  // Takes plain ints so tests can pass values outside the enums, such as cast mode 1000 or tensor
  // type 0. The NaN mode defaults to 1 and goes to the library before the cast mode, which is the
  // reverse of this helper's order.
  ovraStatus_t set(const std::vector<int>& axes, int tensor_type, int cast_mode, int nan = 1) {
    return ovraSetReduceMeanDescriptor(desc_, axes.data(), static_cast<int>(axes.size()),
                                       static_cast<ovraDataType_t>(tensor_type), static_cast<ovraNanPropagation_t>(nan),
                                       static_cast<ovraReduceMeanCastMode_t>(cast_mode));
  }
  ovraReduceMeanDescriptor_t desc_ = nullptr;
};

// Reads the descriptor's fields directly: only reduce_op (1) and cast_mode (255) start non-zero,
// and the axis list starts empty.
TEST_F(ReduceMeanDescriptor, CreationValues) {
  EXPECT_TRUE(desc_->axis.empty());
  EXPECT_EQ(desc_->reduce_op, 1);
  EXPECT_EQ(desc_->tensor_type, 0);
  EXPECT_EQ(desc_->nan_propagation, 0);
  EXPECT_EQ(desc_->tensor_indices, 0);
  EXPECT_EQ(desc_->indices_type, 0);
  EXPECT_EQ(desc_->pnorm, 0.0f);
  EXPECT_EQ(desc_->cast_mode, 255);
}

// A set replaces axes, type and cast mode as a whole, stores any values
// unjudged, and never takes the NaN mode from its fifth argument.
TEST_F(ReduceMeanDescriptor, SetReplacesAndKeepsValuesAsGiven) {
  ASSERT_EQ(set({0, 1, 2}, OVRA_DTYPE_HALF, 4), OVRA_STATUS_SUCCESS);
  // The second set must wipe all three axes of the first, not merge with them or append to them.
  ASSERT_EQ(set({3}, OVRA_DTYPE_FLOAT, 0), OVRA_STATUS_SUCCESS);
  EXPECT_EQ(desc_->axis, std::vector<int>({3}));
  EXPECT_EQ(desc_->tensor_type, OVRA_DTYPE_FLOAT);
  EXPECT_EQ(desc_->cast_mode, 0);
  // Tensor type 0 reads back as OVRA_DTYPE_INVALID, and the axes keep their negative, out-of-range
  // and repeated values in the order given.
  ASSERT_EQ(set({2, -1, 9, 2}, 0, 1000, 1), OVRA_STATUS_SUCCESS);
  EXPECT_EQ(desc_->axis, std::vector<int>({2, -1, 9, 2}));
  EXPECT_EQ(desc_->tensor_type, OVRA_DTYPE_INVALID);
  EXPECT_EQ(static_cast<int>(desc_->cast_mode), 1000);
  EXPECT_EQ(desc_->nan_propagation, OVRA_NOT_PROPAGATE_NAN);
  // An empty log shows that storing such values raises no warning either.
  EXPECT_EQ(logText(), "");
  // The caller's array may go right after the call.
  std::vector<int>* axes = new std::vector<int>{1, 0};
  ASSERT_EQ(ovraSetReduceMeanDescriptor(desc_, axes->data(), 2, OVRA_DTYPE_INT8, OVRA_NOT_PROPAGATE_NAN,
                                        OVRA_REDUCE_MEAN_BYPASS_QUANTIZE),
            OVRA_STATUS_SUCCESS);
  delete axes;
  // This passes only if the descriptor keeps its own copy of the axes rather than the caller's
  // pointer.
  EXPECT_EQ(desc_->axis, std::vector<int>({1, 0}));
}

TEST_F(ReduceMeanDescriptor, SetChecksInOrderAndLeavesTheDescriptor) {
  // A known baseline, so each refused call below can be shown to change nothing.
  ASSERT_EQ(set({0, 2}, OVRA_DTYPE_HALF, 4), OVRA_STATUS_SUCCESS);
  const int axis[] = {1};
  struct Row {
    std::function<ovraStatus_t()> call;
    const char* line;
  };
  // Each row fails one check while later arguments stay bad as well, so the reported line shows
  // which check runs first. A null descriptor wins over a bad type, a bad type over a null axis
  // array, and a null array over a zero count. A count of -3 fails the same check as 0.
  const Row rows[] = {
      {[&] { return ovraSetReduceMeanDescriptor(nullptr, axis, 1, static_cast<ovraDataType_t>(-1),
                                                OVRA_NOT_PROPAGATE_NAN, OVRA_REDUCE_MEAN_NO_QUANTIZE); },
       "[ovraSetReduceMeanDescriptor] check failed: reduce_mean_desc != NULL. "},
      {[&] { return ovraSetReduceMeanDescriptor(desc_, nullptr, 0, static_cast<ovraDataType_t>(-1),
                                                OVRA_NOT_PROPAGATE_NAN, OVRA_REDUCE_MEAN_NO_QUANTIZE); },
       "[ovraSetReduceMeanDescriptor] check failed: tensor_type >= 0. "},
      {[&] { return ovraSetReduceMeanDescriptor(desc_, nullptr, 0, OVRA_DTYPE_FLOAT, OVRA_NOT_PROPAGATE_NAN,
                                                OVRA_REDUCE_MEAN_NO_QUANTIZE); },
       "[ovraSetReduceMeanDescriptor] check failed: axis != NULL. "},
      {[&] { return ovraSetReduceMeanDescriptor(desc_, axis, 0, OVRA_DTYPE_FLOAT, OVRA_NOT_PROPAGATE_NAN,
                                                OVRA_REDUCE_MEAN_NO_QUANTIZE); },
       "[ovraSetReduceMeanDescriptor] check failed: axis_num > 0. "},
      {[&] { return ovraSetReduceMeanDescriptor(desc_, axis, -3, OVRA_DTYPE_FLOAT, OVRA_NOT_PROPAGATE_NAN,
                                                OVRA_REDUCE_MEAN_NO_QUANTIZE); },
       "[ovraSetReduceMeanDescriptor] check failed: axis_num > 0. "},
  };
  for (const Row& r : rows) {
    // The capture is scoped to one row, so each row's log is compared on its own.
    quill_extra::ScopedLogCapture capture;
    EXPECT_EQ(r.call(), OVRA_STATUS_BAD_PARAM);
    EXPECT_EQ(capture.text(), ovra_test::errorLine(r.line));
    EXPECT_EQ(desc_->axis, std::vector<int>({0, 2}));
    EXPECT_EQ(desc_->tensor_type, OVRA_DTYPE_HALF);
    EXPECT_EQ(desc_->cast_mode, OVRA_REDUCE_MEAN_NO_QUANTIZE);
  }
}

// Both null cases return BAD_PARAM, and their error lines appear in call order, with the destroy
// line first.
TEST_F(ReduceMeanDescriptor, NullPointers) {
  EXPECT_EQ(ovraDestroyReduceMeanDescriptor(nullptr), OVRA_STATUS_BAD_PARAM);
  EXPECT_EQ(ovraCreateReduceMeanDescriptor(nullptr), OVRA_STATUS_BAD_PARAM);
  EXPECT_EQ(logText(), errorLines({" ovraDestroyReduceDescriptor Failed. Passing NULL ptr to this API.",
                                   "[ovraCreateReduceMeanDescriptor] check failed: reduce_mean_desc != NULL. "}));
}

}  // namespace
