#ifndef TESTS_KERNELS_MASKED_SOFTMAX_SPECIAL_ROWS_H_
#define TESTS_KERNELS_MASKED_SOFTMAX_SPECIAL_ROWS_H_
// Rows of logits with NaN or +infinity beside masked (-infinity) runs, for
// the tests of every kernel that takes softmaxes of rows (header only), and
// a comparison that asks for NaN where the reference has it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace softmax_test {

// Rows of n columns: row f holds NaN, +infinity or neither by f % 3 and
// masks its columns by (f / 3) % 4: from column 16, from 32 (half the row,
// or 16, when shorter), the first 16 (all but one when shorter), or both
// ends. kRows rows give every pair.
class SpecialRows {
 public:
  static constexpr int64_t kRows = 12;
  explicit SpecialRows(int64_t n)
      : from16_(n > 16 ? 16 : n / 2), from32_(n > 32 ? 32 : from16_), before_(std::min<int64_t>(16, n - 1)) {}
  bool masked(int64_t f, int64_t t) const {
    switch (f / 3 % 4) {
      case 0: return t >= from16_;
      case 1: return t >= from32_;
      case 2: return t < before_;
      default: return t < before_ || t >= from32_;
    }
  }
  bool special(int64_t f) const { return f % 3 != 2; }
  // The special value of row f (special(f) true).
  double value(int64_t f) const {
    return f % 3 == 0 ? std::numeric_limits<double>::quiet_NaN() : std::numeric_limits<double>::infinity();
  }

 private:
  int64_t from16_, from32_, before_;
};

// got matches want element by element: NaN where want is NaN, within tol
// elsewhere. One failure names the first mismatch (row and column of rows
// of n) and how many there are.
inline void expectNanOrNear(const std::vector<double>& got, const std::vector<double>& want, double tol, int64_t n) {
  ASSERT_EQ(got.size(), want.size());
  size_t bad = 0, first = 0;
  for (size_t i = 0; i < want.size(); ++i) {
    const bool ok = std::isnan(want[i]) ? std::isnan(got[i]) : std::fabs(got[i] - want[i]) <= tol;
    if (!ok && bad++ == 0) first = i;
  }
  EXPECT_EQ(bad, 0u) << "first at row " << first / n << " column " << first % n << ": " << got[first] << ", want "
                     << want[first];
}

}  // namespace softmax_test

#endif  // TESTS_KERNELS_MASKED_SOFTMAX_SPECIAL_ROWS_H_
