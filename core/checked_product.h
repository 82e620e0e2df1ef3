#ifndef OVRA_EXTRA_CORE_CHECKED_PRODUCT_H_
#define OVRA_EXTRA_CORE_CHECKED_PRODUCT_H_
// Products of caller integers (descriptor sizes, dimensions, counts) formed
// in int64_t only when they fit: a setter stores sizes as given, so a
// product reached before the check that bounds its factors may pass 64
// bits, which is undefined in signed arithmetic. A check then reads "does
// not fit" as its refusal, never a wrapped value. Host code.
//
//   int64_t n = 0;
//   OP_CHECK(kOp, checkedProduct(&n, rows, k) && n == elements);
//
//   const CheckedInt64 bytes = CheckedInt64(4) * h * m + CheckedInt64(2) * f * m;
//   OP_CHECK(kOp, bytes.fits() && bytes.value() >= 0);
#include <cstdint>

namespace ovra_extra {

// *out = a * b; false when the product passes int64_t (*out is then unspecified).
inline bool checkedProduct(int64_t* out, int64_t a, int64_t b) { return !__builtin_mul_overflow(a, b, out); }

// *out = the product of every factor, left to right; false when any partial
// product passes int64_t.
template <typename... Rest>
inline bool checkedProduct(int64_t* out, int64_t a, int64_t b, int64_t c, Rest... rest) {
  int64_t ab = 0;
  return checkedProduct(&ab, a, b) && checkedProduct(out, ab, c, static_cast<int64_t>(rest)...);
}

// An int64_t whose products and sums are checked: once a step passes 64
// bits the value no longer fits, and every later step keeps it so.
class CheckedInt64 {
 public:
  CheckedInt64(int64_t v) : value_(v) {}  // NOLINT: sizes convert implicitly
  // A value already known not to fit.
  static CheckedInt64 overflowed() {
    CheckedInt64 r(0);
    r.fits_ = false;
    return r;
  }

  // An unsigned size (an element count, a type size): past INT64_MAX it
  // does not fit.
  static CheckedInt64 fromUnsigned(uint64_t v) {
    return v > static_cast<uint64_t>(INT64_MAX) ? overflowed() : CheckedInt64(static_cast<int64_t>(v));
  }
  // The larger of two sizes; it does not fit when either does not.
  static CheckedInt64 larger(const CheckedInt64& a, const CheckedInt64& b) {
    if (!a.fits() || !b.fits()) return overflowed();
    return a.value() > b.value() ? a : b;
  }

  bool fits() const { return fits_; }
  // Meaningful only when fits().
  int64_t value() const { return value_; }

  friend CheckedInt64 operator*(CheckedInt64 a, const CheckedInt64& b) {
    a.fits_ = a.fits_ && b.fits_ && checkedProduct(&a.value_, a.value_, b.value_);
    return a;
  }
  friend CheckedInt64 operator+(CheckedInt64 a, const CheckedInt64& b) {
    a.fits_ = a.fits_ && b.fits_ && !__builtin_add_overflow(a.value_, b.value_, &a.value_);
    return a;
  }

 private:
  int64_t value_;
  bool fits_ = true;
};

}  // namespace ovra_extra

#endif  // OVRA_EXTRA_CORE_CHECKED_PRODUCT_H_
