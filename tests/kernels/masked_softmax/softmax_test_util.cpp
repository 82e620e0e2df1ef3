/*
 * Builds the double-precision references for masked softmax and both backward passes, the per-type
 * tolerances, the check-test fixture, and the helpers that call each operator. make() on either
 * call struct allocates device tensors and points every descriptor and pointer at them; tests may
 * overwrite those pointers before run(), which only forwards the stored arguments. Both references
 * read the flattened row layout the tests fill, T elements per row.
 */
#include "kernels/masked_softmax/softmax_test_util.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <sstream>

#include "kesh_types.h"
#include "support/log_lines.h"

namespace softmax_test {

std::vector<double> maskedSoftmaxReference(ovraMaskedSoftmaxOp_t op, const SoftmaxShape& s,
                                           const std::vector<double>& x, const std::vector<double>* mask,
                                           int mask_mode, double scale) {
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<double> out(x.size());
  std::vector<double> z(static_cast<size_t>(s.T));
  for (int64_t r = 0; r < s.outer * s.F; ++r) {
    const int64_t f = r % s.F, o = r / s.F;
    // Mode 0 broadcasts mask row 0, mode 1 gives each row its own, mode 2 skips the head axis:
    // with outer 6, H 3, F 5, row 17 has f 2, o 3 and uses mask row (3 / 3) * 5 + 2 = 7.
    const int64_t mask_row = mask_mode == 0 ? 0 : mask_mode == 1 ? r : (o / s.H) * s.F + f;
    for (int64_t t = 0; t < s.T; ++t) {
      // Scaling comes before masking, so a value mask is added unscaled and the triangle keeps
      // only columns t <= f of row f.
      double v = scale * x[r * s.T + t];
      const double m = mask ? (*mask)[mask_row * s.T + t] : 0.0;
      switch (op) {
        case OVRA_MASKED_SOFTMAX_VALUE_MASK: v += m; break;
        case OVRA_MASKED_SOFTMAX_UPPER_TRIANGLE_MASK: v = t > f ? -10000.0 : v; break;
        case OVRA_MASKED_SOFTMAX_MASKED_FILL: v = m != 0 ? -10000.0 : v; break;
        case OVRA_MASKED_SOFTMAX_UPPER_TRIANGLE_MASK_NEG_INF: v = t > f ? -inf : v; break;
        case OVRA_MASKED_SOFTMAX_MASKED_FILL_NEG_INF: v = m != 0 ? -inf : v; break;
        default: break;
      }
      z[t] = v;
    }
    // NaN or +infinity anywhere makes the whole row NaN.
    if (std::any_of(z.begin(), z.end(), [inf](double v) { return std::isnan(v) || v == inf; })) {
      std::fill(out.begin() + r * s.T, out.begin() + (r + 1) * s.T, std::numeric_limits<double>::quiet_NaN());
      continue;
    }
    const double top = *std::max_element(z.begin(), z.end());
    double sum = 0;
    // When every logit is -infinity, exp(-inf - -inf) would be NaN; such rows give zeros instead.
    for (double v : z) sum += top == -inf ? 0.0 : std::exp(v - top);
    for (int64_t t = 0; t < s.T; ++t) out[r * s.T + t] = top == -inf ? 0.0 : std::exp(z[t] - top) / sum;
  }
  return out;
}

std::vector<double> softmaxBackwardReference(const std::vector<double>& y, const std::vector<double>& diff_y,
                                             const std::vector<double>* keep, int64_t T, double in_scale,
                                             double out_scale) {
  std::vector<double> out(y.size());
  // y.size() is taken to be a whole number of rows of T.
  for (size_t base = 0; base < y.size(); base += static_cast<size_t>(T)) {
    double dot = 0;
    for (int64_t j = 0; j < T; ++j) {
      // Any non-zero keep value keeps the element; zero drops it from both the dot product and the
      // output.
      const double k = keep == nullptr || (*keep)[base + j] != 0 ? 1.0 : 0.0;
      dot += diff_y[base + j] * k * in_scale * y[base + j];
    }
    for (int64_t j = 0; j < T; ++j) {
      const double k = keep == nullptr || (*keep)[base + j] != 0 ? 1.0 : 0.0;
      out[base + j] = out_scale * y[base + j] * (diff_y[base + j] * k * in_scale - dot);
    }
  }
  return out;
}

double tolerance(ovraDataType_t dtype) {
  // BFLOAT16 and every other non-FLOAT, non-HALF type get the loosest bound.
  return dtype == OVRA_DTYPE_FLOAT ? 1e-6 : dtype == OVRA_DTYPE_HALF ? 2e-3 : 1e-2;
}

void ChecksTest::SetUp() {
  DeviceTest::SetUp();
  emu::setDryMode(true);
  quill_extra::setClockForTesting(ovra_test::fixedClock);
}

void ChecksTest::TearDown() {
  // Undone in reverse order of SetUp, and the descriptors are freed before the base fixture tears
  // down the device.
  quill_extra::setClockForTesting(nullptr);
  descs_.clear();
  DeviceTest::TearDown();
}

ovraTensorDescriptor_t ChecksTest::desc(ovraDataType_t dtype, std::vector<int64_t> dims, ovraTensorLayout_t layout) {
  // descs_ owns the descriptor, so the returned handle stays valid until TearDown.
  descs_.push_back(std::make_unique<Descriptor>(dtype, std::move(dims), layout));
  return descs_.back()->desc;
}

bool takesMask(ovraMaskedSoftmaxOp_t op) {
  return op == OVRA_MASKED_SOFTMAX_VALUE_MASK || op == OVRA_MASKED_SOFTMAX_MASKED_FILL ||
         op == OVRA_MASKED_SOFTMAX_MASKED_FILL_NEG_INF;
}

MaskedSoftmaxCall& MaskedSoftmaxCall::make(ovraHandle_t h) {
  handle = h;
  x = std::make_unique<Tensor>(in_dtype, dims);
  y = std::make_unique<Tensor>(out_dtype, dims);
  x_desc = x->desc;
  y_desc = y->desc;
  x_ptr = x->ptr;
  // In place, y is still allocated and y_desc still describes it, but the output pointer aliases
  // x.
  y_ptr = in_place ? x->ptr : y->ptr;
  if (takesMask(op)) {
    // Only the value mask carries numbers in the input type; masked-fill operations take BOOL, and
    // empty mask_dims means the input's shape.
    const ovraDataType_t mask_dtype = op == OVRA_MASKED_SOFTMAX_VALUE_MASK ? in_dtype : OVRA_DTYPE_BOOL;
    mask = std::make_unique<Tensor>(mask_dtype, mask_dims.empty() ? dims : mask_dims);
    mask_desc = mask->desc;
    mask_ptr = mask->ptr;
  }
  return *this;
}

ovraStatus_t MaskedSoftmaxCall::run() const {
  return ovraMaskedSoftmax(handle, op, axis, scale, x_desc, x_ptr, mask_desc, mask_ptr, y_desc, y_ptr);
}

BackwardCall& BackwardCall::make(ovraHandle_t h) {
  handle = h;
  y = std::make_unique<Tensor>(in_dtype, dims);
  diff_y = std::make_unique<Tensor>(in_dtype, dims);
  diff_x = std::make_unique<Tensor>(out_dtype, dims);
  y_desc = y->desc;
  diff_y_desc = diff_y->desc;
  diff_x_desc = diff_x->desc;
  y_ptr = y->ptr;
  diff_y_ptr = diff_y->ptr;
  diff_x_ptr = in_place ? diff_y->ptr : diff_x->ptr;
  if (masked_scale) {
    // The scaled masked backward gets no mask, and run() passes it neither mask nor p.
    mask = std::make_unique<Tensor>(OVRA_DTYPE_UINT8, dims);
    mask_desc = mask->desc;
    mask_ptr = mask->ptr;
  }
  return *this;
}

ovraStatus_t BackwardCall::run() const {
  if (masked_scale) {
    return ovraMaskedScaleSoftmaxBackward(handle, axis, scale, y_desc, y_ptr, diff_y_desc, diff_y_ptr, mask_desc,
                                          mask_ptr, p, diff_x_desc, diff_x_ptr);
  }
  return ovraScaledMaskedSoftmaxBackward(handle, axis, scale, y_desc, y_ptr, diff_y_desc, diff_y_ptr, diff_x_desc,
                                         diff_x_ptr);
}

}  // namespace softmax_test
