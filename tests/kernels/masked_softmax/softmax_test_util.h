#ifndef TESTS_KERNELS_MASKED_SOFTMAX_SOFTMAX_TEST_UTIL_H_
#define TESTS_KERNELS_MASKED_SOFTMAX_SOFTMAX_TEST_UTIL_H_
// Shared pieces of the softmax-family tests: device tensors with their
// descriptors, the double-precision references (written from
// docs/kernels.md, not from the device code), error measures, the emulated
// device around each test, and one call of each operator from a plain
// description that tests mutate.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/gen_case/gen_case.h"
#include "core/logging.h"
#include "emu_control.h"
#include "ovra.h"
#include "ovra_extra.h"
#include "support/device_tensor.h"
#include "support/log_lines.h"

namespace softmax_test {

using ovra_test::Descriptor;
using ovra_test::DeviceTest;
using ovra_test::diff1;
using ovra_test::diff2;
using ovra_test::roundTo;
using ovra_test::sizeOf;
using Tensor = ovra_test::DeviceTensor;

// Masked softmax reference: x of outer * F rows of T; mask_row(r) gives the
// mask row serving input row r (mask values as double; BOOL: non-zero true).
// A row whose masked logits hold NaN or +infinity is NaN throughout.
struct SoftmaxShape {
  int64_t outer, H, F, T;
};
std::vector<double> maskedSoftmaxReference(ovraMaskedSoftmaxOp_t op, const SoftmaxShape& s,
                                           const std::vector<double>& x, const std::vector<double>* mask,
                                           int mask_mode, double scale);

// Softmax backward reference per row of T: g = diff_y * keep * in_scale,
// diff_x = out_scale * y * (g - sum(g * y)); keep may be null (all kept).
std::vector<double> softmaxBackwardReference(const std::vector<double>& y, const std::vector<double>& diff_y,
                                             const std::vector<double>* keep, int64_t T, double in_scale,
                                             double out_scale);

// Tolerance of an output data type (docs/kernels.md).
double tolerance(ovraDataType_t dtype);

// Check tests: dry mode, the fixed clock of exact log lines, and descriptors
// without data that live until the end of the test.
class ChecksTest : public DeviceTest {
 protected:
  void SetUp() override;
  void TearDown() override;
  ovraTensorDescriptor_t desc(ovraDataType_t dtype, std::vector<int64_t> dims,
                              ovraTensorLayout_t layout = OVRA_LAYOUT_ARRAY);
  // Runs a failing call: its status, exactly these log lines, no launch, no
  // recording level left open.
  template <typename Call>
  void expectFailure(const Call& c, ovraStatus_t status, const std::string& log_text) {
    emu::clearLaunchLog();
    quill_extra::ScopedLogCapture log;
    EXPECT_EQ(c.run(), status);
    EXPECT_EQ(log.text(), log_text);
    EXPECT_EQ(emu::launchCount(), 0u);
    EXPECT_EQ(ovra_extra::gen_case::detail::threadOpenLevels(), 0);
  }
  std::vector<std::unique_ptr<Descriptor>> descs_;
};

// ---- one call of each operator ------------------------------------------------------

// ovraMaskedSoftmax with working defaults: FLOAT [2, 4, 8, 16], no mask.
struct MaskedSoftmaxCall {
  ovraMaskedSoftmaxOp_t op = OVRA_MASKED_SOFTMAX_NO_MASK;
  ovraDataType_t in_dtype = OVRA_DTYPE_FLOAT, out_dtype = OVRA_DTYPE_FLOAT;
  std::vector<int64_t> dims = {2, 4, 8, 16};
  std::vector<int64_t> mask_dims;  // empty: the operation's full mask (or none)
  int axis = -1;
  float scale = 0.5f;
  bool in_place = false;

  // Tensors (made by make()); tests may replace the arguments below.
  std::unique_ptr<Tensor> x, y, mask;
  ovraHandle_t handle = nullptr;
  ovraTensorDescriptor_t x_desc = nullptr, mask_desc = nullptr, y_desc = nullptr;
  const void* x_ptr = nullptr;
  const void* mask_ptr = nullptr;
  void* y_ptr = nullptr;

  // Creates the tensors and points every argument at them.
  MaskedSoftmaxCall& make(ovraHandle_t h);
  ovraStatus_t run() const;
};

// The mask data type and full-mask shape an operation takes (none: empty dims).
bool takesMask(ovraMaskedSoftmaxOp_t op);

// ovraMaskedScaleSoftmaxBackward (with_mask) or ovraScaledMaskedSoftmaxBackward
// with working defaults: FLOAT [2, 3, 4, 8].
struct BackwardCall {
  bool masked_scale = true;  // false: the scaled masked softmax backward
  ovraDataType_t in_dtype = OVRA_DTYPE_FLOAT, out_dtype = OVRA_DTYPE_FLOAT;
  std::vector<int64_t> dims = {2, 3, 4, 8};
  int axis = -1;
  float scale = 1.5f, p = 0.25f;
  bool in_place = false;

  std::unique_ptr<Tensor> y, diff_y, mask, diff_x;
  ovraHandle_t handle = nullptr;
  ovraTensorDescriptor_t y_desc = nullptr, diff_y_desc = nullptr, mask_desc = nullptr, diff_x_desc = nullptr;
  const void* y_ptr = nullptr;
  const void* diff_y_ptr = nullptr;
  const void* mask_ptr = nullptr;
  void* diff_x_ptr = nullptr;

  BackwardCall& make(ovraHandle_t h);
  ovraStatus_t run() const;
};

inline std::vector<std::string> bodies(const std::string& text) { return ovra_test::logBodies(text); }

}  // namespace softmax_test

#endif  // TESTS_KERNELS_MASKED_SOFTMAX_SOFTMAX_TEST_UTIL_H_
