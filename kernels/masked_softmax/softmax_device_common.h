#ifndef OVRA_EXTRA_KERNELS_MASKED_SOFTMAX_SOFTMAX_DEVICE_COMMON_H_
#define OVRA_EXTRA_KERNELS_MASKED_SOFTMAX_SOFTMAX_DEVICE_COMMON_H_
// Device-side row code of the softmax family (docs/kernels.md): the masked
// softmax of one row, the softmax backward of one row and the buffer checks,
// over the row loop of core/device/softmax_rows.h. Device code only:
// platform headers and the standard library.
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <vector>

#include "core/device/softmax_rows.h"
#include "core/device_code.h"
#include "core/device/number_formats.h"
#include "kernels/masked_softmax/masked_softmax_kernels.h"
#include "ovra.h"
#include "ovra_extra/softmax.h"

namespace softmax_device {

using ovra_extra::device::loadAs;
using ovra_extra::device::storeFrom;

// The classic finite fill of the fused masked softmax.
constexpr float kFiniteFill = -10000.0f;

// True when `elements` values of T starting at p lie inside one live device block.
template <typename T>
bool extentOk(const void* p, uint64_t elements) {
  return ovra_extra::device::elementsOk<T>(p, elements);
}

// ---- forward --------------------------------------------------------------------

// Where a row's mask lives.
struct MaskLayout {
  MaskMode_t mode;
  uint64_t heads, F, T;
  // Row of the mask that serves input row r (row f of head position o = r / F).
  uint64_t row(uint64_t r) const {
    switch (mode) {
      case MASK_T: return 0;
      case MASK_B1FT: return (r / F / heads) * F + r % F;
      default: return r;
    }
  }
  // Elements the mask holds for `rows` input rows.
  uint64_t elements(uint64_t rows) const {
    switch (mode) {
      case MASK_T: return T;
      case MASK_B1FT: return rows / heads * T;
      default: return rows * T;
    }
  }
};

// The rows of one masked softmax launch: each row is loaded and scaled into
// a float buffer, masked as the operation says, turned into its softmax and
// stored. Built per instruction set (core/cpu_dispatch.h).
template <typename To, typename Ti, typename M>
struct MaskedSoftmaxRows {
  To* out;
  const Ti* in;
  const M* mask;
  ovraMaskedSoftmaxOp_t op;
  MaskLayout layout;
  float scale;

  // Rows [begin, end); z holds T floats.
  SOFTMAX_ROW_HELPER void rowsBody(int64_t begin, int64_t end, float* z) const {
    const int64_t T = static_cast<int64_t>(layout.T);
    const auto* flags = reinterpret_cast<const uint8_t*>(mask);  // read as bytes: any non-zero byte is true
    const float inf = std::numeric_limits<float>::infinity();
    // Locals, not members, in the loops: stores to z could alias *this.
    const Ti* const in_rows = in;
    const M* const mask_rows = mask;
    const float in_scale = scale;
    To* const out_rows = out;
    for (int64_t r = begin; r < end; ++r) {
      const int64_t base = r * T, f = static_cast<int64_t>(static_cast<uint64_t>(r) % layout.F);
      const int64_t mask_base = static_cast<int64_t>(layout.row(static_cast<uint64_t>(r))) * T;
      if (r + 1 < end) {
        prefetchRow<0>(in_rows + base + T, T);
        prefetchRow<1>(out_rows + base + T, T);
        if (op != OVRA_MASKED_SOFTMAX_NO_MASK && layout.mode != MASK_T)
          prefetchRow<0>(mask_rows + static_cast<int64_t>(layout.row(static_cast<uint64_t>(r + 1))) * T, T);
      }
      const Ti* const x = in_rows + base;
      const auto scaled = [x, in_scale](int64_t t) { return loadAs(x, t) * in_scale; };
      RowKeys keys;
      switch (op) {
        case OVRA_MASKED_SOFTMAX_VALUE_MASK:
          if constexpr (!std::is_same<M, bool>::value)
            keys = fillRow(z, T, [scaled, m = mask_rows + mask_base](int64_t t) { return scaled(t) + loadAs(m, t); });
          else
            keys = fillRow(z, T, scaled);  // not reached: the boolean family refuses the operation
          break;
        case OVRA_MASKED_SOFTMAX_UPPER_TRIANGLE_MASK:
          keys = fillRow(z, T, [scaled, f](int64_t t) { return t > f ? kFiniteFill : scaled(t); });
          break;
        case OVRA_MASKED_SOFTMAX_UPPER_TRIANGLE_MASK_NEG_INF:
          keys = fillRow(z, T, [scaled, f, inf](int64_t t) { return t > f ? -inf : scaled(t); });
          break;
        case OVRA_MASKED_SOFTMAX_MASKED_FILL:
        case OVRA_MASKED_SOFTMAX_MASKED_FILL_NEG_INF: {
          const float fill = op == OVRA_MASKED_SOFTMAX_MASKED_FILL ? kFiniteFill : -inf;
          keys = fillRow(z, T, [scaled, fill, m = flags + mask_base](int64_t t) { return m[t] != 0 ? fill : scaled(t); });
          break;
        }
        default:
          keys = fillRow(z, T, scaled);
          break;
      }
      const Numerators num = softmaxNumerators(z, T, keys);
      To* const y = out_rows + base;
      for (int64_t t = 0; t < num.live; ++t) storeFrom(y, t, z[t] / num.divisor);
      for (int64_t t = num.live; t < T; ++t) storeFrom(y, t, 0.f);
    }
  }
  OVRA_BUILT_FOR_EACH_CPU(void, rows, (int64_t begin, int64_t end, float* z) const, rowsBody, (begin, end, z))
};

// The masked softmax of outer x F rows of T elements. M is the mask element:
// the input type (value mask, operation 1) or bool (masked fill, operations 3
// and 5); each family serves its own operations and refuses the others.
template <typename To, typename Ti, typename M>
int maskedSoftmaxRows(To* out, const Ti* in, const M* mask, ovraMaskedSoftmaxOp_t op, MaskLayout layout,
                      uint64_t outer, float scale) {
  constexpr bool kFillFamily = std::is_same<M, bool>::value;
  const bool fill_op = op == OVRA_MASKED_SOFTMAX_MASKED_FILL || op == OVRA_MASKED_SOFTMAX_MASKED_FILL_NEG_INF;
  const bool known_op = op >= OVRA_MASKED_SOFTMAX_NO_MASK && op <= OVRA_MASKED_SOFTMAX_MASKED_FILL_NEG_INF;
  if (!known_op || fill_op != kFillFamily) return kKernelRefused;
  if (layout.mode != MASK_T && layout.mode != MASK_BHFT && layout.mode != MASK_B1FT) return kKernelRefused;
  const uint64_t F = layout.F, T = layout.T, rows = outer * F;
  if (rows == 0 || T == 0) return kKernelOk;
  const bool uses_mask = op == OVRA_MASKED_SOFTMAX_VALUE_MASK || fill_op;
  if (uses_mask && layout.mode == MASK_B1FT && (layout.heads == 0 || outer % layout.heads != 0))
    return kKernelRefused;
  if (!extentOk<Ti>(in, rows * T) || !extentOk<To>(out, rows * T)) return kKernelRefused;
  if (uses_mask && !extentOk<M>(mask, layout.elements(rows))) return kKernelRefused;
  const MaskedSoftmaxRows<To, Ti, M> kernel{out, in, mask, op, layout, scale};
  return forRows<float>(static_cast<int64_t>(rows), static_cast<int64_t>(T),
                        [&](int64_t begin, int64_t end, float* z) { OVRA_CPU_CALL(kernel.rows, (begin, end, z)); });
}

// ---- backward -------------------------------------------------------------------

// Per row of T elements: g = diff_y * keep * in_scale (keep = 1 without a
// mask, else 1 for a non-zero byte), diff_x = out_scale * y * (g - sum(g * y)),
// in double (the sum as laneSum takes it), rounded to float and then to To at
// the store. A row's diff_y is read whole (into g) before its results are
// stored, and each result needs only its own y, so diff_x may share diff_y's
// (and y's) buffer. Built per instruction set (core/cpu_dispatch.h).
template <typename To, typename Ti>
struct SoftmaxBackwardRows {
  const Ti* y;
  const Ti* diff_y;
  const uint8_t* keep;
  To* diff_x;
  int64_t T;
  double in_scale, out_scale;

  // Rows [begin, end); buffer holds 2 T doubles: the row's g, then its
  // products g * y.
  template <bool kMasked>
  SOFTMAX_ROW_HELPER void rowsOf(int64_t begin, int64_t end, double* buffer) const {
    // Locals, not members, in the loops: stores to the buffer could alias *this.
    const int64_t n = T;
    const double s_in = in_scale, s_out = out_scale;
    double* const g = buffer;
    double* const v = buffer + n;
    for (int64_t r = begin; r < end; ++r) {
      const Ti* const yr = y + r * n;
      const Ti* const dyr = diff_y + r * n;
      const uint8_t* const kr = keep + (kMasked ? r * n : 0);
      for (int64_t j = 0; j < n; ++j) {
        // diff_y * keep in float: exact (keep is 0 or 1), as in double, and
        // eight wide.
        const float kept = kMasked ? (kr[j] != 0 ? 1.0f : 0.0f) : 1.0f;
        g[j] = static_cast<double>(loadAs(dyr, j) * kept) * s_in;
        v[j] = g[j] * static_cast<double>(loadAs(yr, j));
      }
      const double sum = laneSum(v, n);
      // Element j of the results needs y[j] and g[j] only: diff_x may be y.
      To* const out = diff_x + r * n;
      for (int64_t j = 0; j < n; ++j)
        storeFrom(out, j, static_cast<float>(s_out * static_cast<double>(loadAs(yr, j)) * (g[j] - sum)));
    }
  }
  SOFTMAX_ROW_HELPER void rowsBody(int64_t begin, int64_t end, double* buffer) const {
    if (keep != nullptr)
      rowsOf<true>(begin, end, buffer);
    else
      rowsOf<false>(begin, end, buffer);
  }
  OVRA_BUILT_FOR_EACH_CPU(void, rows, (int64_t begin, int64_t end, double* buffer) const, rowsBody,
                          (begin, end, buffer))
};

template <typename To, typename Ti>
int softmaxBackwardRows(const Ti* y, const Ti* diff_y, const uint8_t* keep, To* diff_x, int64_t rows, int64_t T,
                        double in_scale, double out_scale) {
  if (rows <= 0 || T <= 0) return kKernelOk;
  const uint64_t elements = static_cast<uint64_t>(rows) * static_cast<uint64_t>(T);
  if (!extentOk<Ti>(y, elements) || !extentOk<Ti>(diff_y, elements) || !extentOk<To>(diff_x, elements))
    return kKernelRefused;
  if (keep != nullptr && !extentOk<uint8_t>(keep, elements)) return kKernelRefused;
  const SoftmaxBackwardRows<To, Ti> kernel{y, diff_y, keep, diff_x, T, in_scale, out_scale};
  return forRows<double>(rows, T, [&](int64_t begin, int64_t end, double* buffer) {
    OVRA_CPU_CALL(kernel.rows, (begin, end, buffer));
  });
}

// The softmax axis of the backward kernels: the last of four dimensions.
inline bool lastAxis(int axis) { return axis == -1 || axis == 3; }

// A backward kernel's rows, from its int sizes (d0 * d1, d2, d3); -1 for a negative size.
inline int64_t backwardRows(int64_t d01, int64_t d2, int64_t d3) {
  return d01 < 0 || d2 < 0 || d3 < 0 ? -1 : d01 * d2;
}

// The untyped backward kernels: Ti inputs, diff_x of the type the data-type
// argument names (HALF or FLOAT), keep optional.
template <typename Ti>
int untypedBackward(const void* y, const void* diff_y, const uint8_t* keep, void* diff_x, int d01, int d2, int d3,
                    double in_scale, double out_scale, int axis, ovraDataType_t diff_x_dtype) {
  const int64_t rows = backwardRows(d01, d2, d3);
  if (!lastAxis(axis) || rows < 0) return kKernelRefused;
  const Ti* yt = static_cast<const Ti*>(y);
  const Ti* dyt = static_cast<const Ti*>(diff_y);
  switch (diff_x_dtype) {
    case OVRA_DTYPE_HALF:
      return softmaxBackwardRows(yt, dyt, keep, static_cast<half*>(diff_x), rows, d3, in_scale, out_scale);
    case OVRA_DTYPE_FLOAT:
      return softmaxBackwardRows(yt, dyt, keep, static_cast<float*>(diff_x), rows, d3, in_scale, out_scale);
    default:
      return kKernelRefused;
  }
}

}  // namespace softmax_device

#endif  // OVRA_EXTRA_KERNELS_MASKED_SOFTMAX_SOFTMAX_DEVICE_COMMON_H_
