// The device's matrix unit: every type combination against a double
// reference, int8 bit-exact, strided / batched / transposed forms, zero sizes,
// alpha and beta, the refusals, and the same tiles and bytes at every worker
// count.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kesh_device_math.h"
#include "kesh_types.h"
#include "support/worker_counts.h"

namespace {

// A matrix of any element type kept as raw 32-bit slots plus its float view,
// so one fixture serves every type.
struct Matrix {
  keshMathType_t type;
  int64_t rows, cols, ld;
  std::vector<unsigned char> bytes;
};

size_t bytesOf(keshMathType_t t) {
  return t == KESH_MATH_INT8 ? 1 : (t == KESH_MATH_HALF || t == KESH_MATH_BFLOAT16) ? 2 : 4;
}

double get(const Matrix& m, int64_t r, int64_t c) {
  const unsigned char* p = m.bytes.data() + static_cast<size_t>(r * m.ld + c) * bytesOf(m.type);
  switch (m.type) {
    case KESH_MATH_FLOAT: { float v; std::memcpy(&v, p, 4); return v; }
    case KESH_MATH_INT32: { int32_t v; std::memcpy(&v, p, 4); return v; }
    case KESH_MATH_HALF: { uint16_t v; std::memcpy(&v, p, 2); return kesh::halfBitsToFloat(v); }
    case KESH_MATH_BFLOAT16: { uint16_t v; std::memcpy(&v, p, 2); return kesh::bfloat16BitsToFloat(v); }
    case KESH_MATH_INT8: return static_cast<int8_t>(*p);
  }
  return 0;
}

void set(Matrix& m, int64_t r, int64_t c, double v) {
  unsigned char* p = m.bytes.data() + static_cast<size_t>(r * m.ld + c) * bytesOf(m.type);
  switch (m.type) {
    case KESH_MATH_FLOAT: { const float f = static_cast<float>(v); std::memcpy(p, &f, 4); break; }
    case KESH_MATH_INT32: { const int32_t i = static_cast<int32_t>(v); std::memcpy(p, &i, 4); break; }
    case KESH_MATH_HALF: { const uint16_t h = kesh::floatToHalfBits(static_cast<float>(v)); std::memcpy(p, &h, 2); break; }
    case KESH_MATH_BFLOAT16: {
      const uint16_t h = kesh::floatToBfloat16Bits(static_cast<float>(v));
      std::memcpy(p, &h, 2);
      break;
    }
    case KESH_MATH_INT8: *p = static_cast<unsigned char>(static_cast<int8_t>(v)); break;
  }
}

// rows x cols with `pad` extra elements per row, filled with uniform values in
// [lo, hi] (integers for integer types); the padding holds a sentinel byte.
Matrix makeMatrix(keshMathType_t t, int64_t rows, int64_t cols, int64_t pad, double lo, double hi, std::mt19937& rng) {
  Matrix m{t, rows, cols, cols + pad, {}};
  m.bytes.assign(static_cast<size_t>(std::max<int64_t>(1, rows * m.ld)) * bytesOf(t), 0x5a);
  std::uniform_real_distribution<double> dist(lo, hi);
  for (int64_t r = 0; r < rows; ++r)
    for (int64_t c = 0; c < cols; ++c) {
      const double v = dist(rng);
      set(m, r, c, (t == KESH_MATH_INT8 || t == KESH_MATH_INT32) ? std::floor(v) : v);
    }
  return m;
}

// Stored element of op(X) at (i, j).
double opAt(const Matrix& x, bool trans, int64_t i, int64_t j) { return trans ? get(x, j, i) : get(x, i, j); }

double unitRoundoff(keshMathType_t t) {
  return t == KESH_MATH_HALF ? std::ldexp(1.0, -10) : t == KESH_MATH_BFLOAT16 ? std::ldexp(1.0, -7) : std::ldexp(1.0, -22);
}

// Compares C (after) with alpha * op(A) op(B) + beta * C (before) in double;
// padding bytes must be untouched.
void expectProduct(const Matrix& a, bool ta, const Matrix& b, bool tb, float alpha, float beta, const Matrix& before,
                   const Matrix& after, int64_t k, const std::string& what) {
  const int64_t m = after.rows, n = after.cols;
  const double u = unitRoundoff(after.type);
  for (int64_t i = 0; i < m; ++i) {
    for (int64_t j = 0; j < n; ++j) {
      double sum = 0, mag = 0;
      for (int64_t p = 0; p < k; ++p) {
        const double t = opAt(a, ta, i, p) * opAt(b, tb, p, j);
        sum += t;
        mag += std::fabs(t);
      }
      const double old = beta == 0.0f ? 0.0 : get(before, i, j);
      const double ref = alpha * sum + beta * old;
      // One rounding to C's type plus float summation of k + 2 terms.
      const double tol = u * std::fabs(ref) +
                         static_cast<double>(k + 2) * std::ldexp(1.0, -24) * (std::fabs(alpha) * mag + std::fabs(beta * old));
      ASSERT_NEAR(get(after, i, j), ref, tol) << what << " at (" << i << ", " << j << ")";
    }
    const size_t es = bytesOf(after.type);
    for (size_t byte = static_cast<size_t>(i * after.ld + n) * es; byte < static_cast<size_t>((i + 1) * after.ld) * es; ++byte)
      ASSERT_EQ(after.bytes[byte], before.bytes[byte]) << what << ": padding of row " << i << " written";
  }
}

struct FloatCase {
  keshMathType_t in, out;
  int64_t m, n, k;
  bool ta, tb;
  float alpha, beta;
};

std::string describe(const FloatCase& c) {
  return "in " + std::to_string(c.in) + " out " + std::to_string(c.out) + " m " + std::to_string(c.m) + " n " +
         std::to_string(c.n) + " k " + std::to_string(c.k) + (c.ta ? " A^T" : "") + (c.tb ? " B^T" : "") +
         " alpha " + std::to_string(c.alpha) + " beta " + std::to_string(c.beta);
}

TEST(DeviceGemm, FloatFamilyMatchesDoubleReference) {
  // Small shapes run on one thread; the larger ones are split into tiles
  // across the workers (rows, columns or both). Tall narrow products cut A
  // into row slices that each tile widens for itself.
  const FloatCase cases[] = {
      {KESH_MATH_FLOAT, KESH_MATH_FLOAT, 13, 17, 9, false, false, 1.0f, 0.0f},
      {KESH_MATH_FLOAT, KESH_MATH_FLOAT, 31, 7, 40, true, false, 0.5f, 2.0f},
      {KESH_MATH_FLOAT, KESH_MATH_FLOAT, 257, 190, 96, false, true, -1.5f, 0.25f},
      {KESH_MATH_FLOAT, KESH_MATH_FLOAT, 64, 1000, 72, true, true, 1.0f, 1.0f},
      {KESH_MATH_HALF, KESH_MATH_HALF, 19, 23, 11, false, false, 1.0f, 0.0f},
      {KESH_MATH_HALF, KESH_MATH_HALF, 300, 170, 64, true, true, 0.75f, -1.0f},
      {KESH_MATH_HALF, KESH_MATH_FLOAT, 40, 33, 130, false, true, 1.0f, 0.5f},
      {KESH_MATH_HALF, KESH_MATH_FLOAT, 16, 2048, 80, true, false, 2.0f, 0.0f},
      {KESH_MATH_HALF, KESH_MATH_FLOAT, 4500, 8, 64, true, false, 1.0f, 0.5f},
      {KESH_MATH_BFLOAT16, KESH_MATH_BFLOAT16, 21, 5, 70, true, false, 1.0f, 1.0f},
      {KESH_MATH_BFLOAT16, KESH_MATH_BFLOAT16, 256, 256, 48, false, false, -0.5f, 0.0f},
      {KESH_MATH_BFLOAT16, KESH_MATH_FLOAT, 9, 40, 257, false, true, 1.0f, -2.0f},
      {KESH_MATH_BFLOAT16, KESH_MATH_FLOAT, 513, 65, 64, true, true, 1.0f, 0.0f},
      {KESH_MATH_BFLOAT16, KESH_MATH_FLOAT, 4500, 9, 64, false, true, -1.0f, 0.0f},
  };
  std::mt19937 rng(7);
  for (const FloatCase& c : cases) {
    const Matrix a = makeMatrix(c.in, c.ta ? c.k : c.m, c.ta ? c.m : c.k, 3, -1, 1, rng);
    const Matrix b = makeMatrix(c.in, c.tb ? c.n : c.k, c.tb ? c.k : c.n, 5, -1, 1, rng);
    const Matrix before = makeMatrix(c.out, c.m, c.n, 2, -1, 1, rng);
    Matrix after = before;
    ASSERT_EQ(keshGemm(c.ta ? KESH_MATH_OP_T : KESH_MATH_OP_N, c.tb ? KESH_MATH_OP_T : KESH_MATH_OP_N, c.m, c.n, c.k,
                       c.alpha, a.bytes.data(), c.in, a.ld, b.bytes.data(), c.in, b.ld, c.beta, after.bytes.data(),
                       c.out, after.ld),
              KESH_MATH_SUCCESS)
        << describe(c);
    expectProduct(a, c.ta, b, c.tb, c.alpha, c.beta, before, after, c.k, describe(c));
  }
}

TEST(DeviceGemm, BetaZeroNeverReadsC) {
  std::mt19937 rng(3);
  for (keshMathType_t t : {KESH_MATH_FLOAT, KESH_MATH_HALF, KESH_MATH_BFLOAT16}) {
    for (int64_t k : {0, 8}) {
      const Matrix a = makeMatrix(t, 4, 8, 0, -1, 1, rng);
      const Matrix b = makeMatrix(t, 8, 6, 0, -1, 1, rng);
      Matrix c = makeMatrix(t, 4, 6, 0, 0, 0, rng);
      for (int64_t i = 0; i < 4; ++i)
        for (int64_t j = 0; j < 6; ++j) set(c, i, j, std::numeric_limits<double>::quiet_NaN());
      ASSERT_EQ(keshGemm(KESH_MATH_OP_N, KESH_MATH_OP_N, 4, 6, k, 1.0f, a.bytes.data(), t, 8, b.bytes.data(), t, 6,
                         0.0f, c.bytes.data(), t, 6),
                KESH_MATH_SUCCESS);
      const Matrix none = c;  // beta 0: the NaN "before" values play no part
      expectProduct(a, false, b, false, 1.0f, 0.0f, none, c, k, "type " + std::to_string(t) + " k " + std::to_string(k));
    }
  }
}

int32_t wrapped(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v))); }

TEST(DeviceGemm, Int8IsBitExact) {
  // Values near the int8 ends with k past 1024 make sums beyond 2^24 with
  // odd low bits: a float accumulation would round them.
  struct Case {
    int64_t m, n, k;
    bool ta, tb;
    float beta;
    double lo, hi;
  };
  const Case cases[] = {
      {7, 9, 13, false, false, 0.0f, -128, 128},
      {33, 17, 3000, false, true, 0.0f, 100, 128},
      {12, 300, 2500, true, false, 1.0f, -128, -100},
      {260, 130, 1100, true, true, 1.0f, -128, 128},
      {64, 64, 1024, false, false, 0.0f, 126, 128},
  };
  std::mt19937 rng(11);
  for (const Case& c : cases) {
    const std::string what = "m " + std::to_string(c.m) + " n " + std::to_string(c.n) + " k " + std::to_string(c.k);
    const Matrix a = makeMatrix(KESH_MATH_INT8, c.ta ? c.k : c.m, c.ta ? c.m : c.k, 1, c.lo, c.hi, rng);
    const Matrix b = makeMatrix(KESH_MATH_INT8, c.tb ? c.n : c.k, c.tb ? c.k : c.n, 3, c.lo, c.hi, rng);
    Matrix before = makeMatrix(KESH_MATH_INT32, c.m, c.n, 1, -1000, 1000, rng);
    set(before, 0, 0, std::numeric_limits<int32_t>::max() - 5);  // accumulating wraps
    Matrix after = before;
    ASSERT_EQ(keshGemm(c.ta ? KESH_MATH_OP_T : KESH_MATH_OP_N, c.tb ? KESH_MATH_OP_T : KESH_MATH_OP_N, c.m, c.n, c.k,
                       1.0f, a.bytes.data(), KESH_MATH_INT8, a.ld, b.bytes.data(), KESH_MATH_INT8, b.ld, c.beta,
                       after.bytes.data(), KESH_MATH_INT32, after.ld),
              KESH_MATH_SUCCESS)
        << what;
    for (int64_t i = 0; i < c.m; ++i)
      for (int64_t j = 0; j < c.n; ++j) {
        int64_t sum = 0;
        for (int64_t p = 0; p < c.k; ++p)
          sum += static_cast<int64_t>(opAt(a, c.ta, i, p)) * static_cast<int64_t>(opAt(b, c.tb, p, j));
        const int64_t old = c.beta == 0.0f ? 0 : static_cast<int64_t>(get(before, i, j));
        ASSERT_EQ(static_cast<int32_t>(get(after, i, j)), wrapped(old + sum)) << what << " at (" << i << ", " << j << ")";
      }
    EXPECT_EQ(after.bytes[static_cast<size_t>(c.n) * 4], before.bytes[static_cast<size_t>(c.n) * 4]) << what;
  }
}

// Strided and pointer-list batches (shared B through stride 0, gaps between
// the matrices of C) equal one product per matrix.
TEST(DeviceGemm, BatchedFormsEqualSingleProducts) {
  std::mt19937 rng(5);
  for (keshMathType_t t : {KESH_MATH_FLOAT, KESH_MATH_HALF, KESH_MATH_INT8}) {
    const keshMathType_t out = t == KESH_MATH_INT8 ? KESH_MATH_INT32 : t;
    for (int64_t batch : {1, 3, 20}) {
      const int64_t m = 24, n = 40, k = 36;
      const std::string what = "type " + std::to_string(t) + " batch " + std::to_string(batch);
      // batch matrices of A (k x m, used transposed), one B, C with a gap of 7 rows.
      const Matrix a = makeMatrix(t, batch * k, m, 0, -4, 4, rng);
      const Matrix b = makeMatrix(t, k, n, 0, -4, 4, rng);
      const Matrix c0 = makeMatrix(out, batch * (m + 7), n, 0, -4, 4, rng);
      Matrix strided = c0, listed = c0;
      const size_t ea = bytesOf(t), ec = bytesOf(out);
      ASSERT_EQ(keshGemmStridedBatched(KESH_MATH_OP_T, KESH_MATH_OP_N, m, n, k, 1.0f, a.bytes.data(), t, m, k * m,
                                       b.bytes.data(), t, n, 0, 1.0f, strided.bytes.data(), out, n, (m + 7) * n, batch),
                KESH_MATH_SUCCESS)
          << what;
      std::vector<const void*> pa, pb;
      std::vector<void*> pc;
      for (int64_t i = 0; i < batch; ++i) {
        pa.push_back(a.bytes.data() + static_cast<size_t>(i * k * m) * ea);
        pb.push_back(b.bytes.data());
        pc.push_back(listed.bytes.data() + static_cast<size_t>(i * (m + 7) * n) * ec);
      }
      ASSERT_EQ(keshGemmBatched(KESH_MATH_OP_T, KESH_MATH_OP_N, m, n, k, 1.0f, pa.data(), t, m, pb.data(), t, n, 1.0f,
                                pc.data(), out, n, batch),
                KESH_MATH_SUCCESS)
          << what;
      EXPECT_EQ(strided.bytes, listed.bytes) << what;
      for (int64_t i = 0; i < batch; ++i) {
        using Bytes = std::vector<unsigned char>;
        const int64_t from = i * (m + 7) * n * static_cast<int64_t>(ec), to = from + m * n * static_cast<int64_t>(ec);
        const Matrix ai{t, k, m, m,
                        Bytes(a.bytes.begin() + static_cast<int64_t>(i * k * m * ea),
                              a.bytes.begin() + static_cast<int64_t>((i + 1) * k * m * ea))};
        const Matrix ci0{out, m, n, n, Bytes(c0.bytes.begin() + from, c0.bytes.begin() + to)};
        const Matrix ci{out, m, n, n, Bytes(strided.bytes.begin() + from, strided.bytes.begin() + to)};
        expectProduct(ai, true, b, false, 1.0f, 1.0f, ci0, ci, k, what + " matrix " + std::to_string(i));
        // The gap rows between matrices stay as they were.
        ASSERT_TRUE(std::equal(c0.bytes.begin() + to, c0.bytes.begin() + to + 7 * n * static_cast<int64_t>(ec),
                               strided.bytes.begin() + to))
            << what << " gap after matrix " << i;
      }
    }
  }
}

TEST(DeviceGemm, ZeroSizes) {
  std::vector<float> c(12, 3.0f);
  const float a[4] = {1, 2, 3, 4};
  // Nothing to do: null matrices allowed, C untouched.
  EXPECT_EQ(keshGemm(KESH_MATH_OP_N, KESH_MATH_OP_N, 0, 4, 5, 1.0f, nullptr, KESH_MATH_FLOAT, 5, nullptr,
                     KESH_MATH_FLOAT, 4, 0.0f, nullptr, KESH_MATH_FLOAT, 4),
            KESH_MATH_SUCCESS);
  EXPECT_EQ(keshGemm(KESH_MATH_OP_N, KESH_MATH_OP_N, 3, 0, 5, 1.0f, nullptr, KESH_MATH_FLOAT, 5, nullptr,
                     KESH_MATH_FLOAT, 1, 0.0f, nullptr, KESH_MATH_FLOAT, 1),
            KESH_MATH_SUCCESS);
  EXPECT_EQ(keshGemmStridedBatched(KESH_MATH_OP_N, KESH_MATH_OP_N, 3, 4, 5, 1.0f, nullptr, KESH_MATH_FLOAT, 5, 15,
                                   nullptr, KESH_MATH_FLOAT, 4, 20, 0.0f, nullptr, KESH_MATH_FLOAT, 4, 12, 0),
            KESH_MATH_SUCCESS);
  // k == 0: C = beta * C, A and B not read.
  EXPECT_EQ(keshGemm(KESH_MATH_OP_N, KESH_MATH_OP_N, 3, 4, 0, 1.0f, nullptr, KESH_MATH_FLOAT, 1, nullptr,
                     KESH_MATH_FLOAT, 4, 0.5f, c.data(), KESH_MATH_FLOAT, 4),
            KESH_MATH_SUCCESS);
  for (float v : c) EXPECT_EQ(v, 1.5f);
  // alpha == 0 likewise; int8 with k == 0 and beta 0 clears C.
  EXPECT_EQ(keshGemm(KESH_MATH_OP_N, KESH_MATH_OP_N, 2, 2, 2, 0.0f, a, KESH_MATH_FLOAT, 2, a, KESH_MATH_FLOAT, 2,
                     2.0f, c.data(), KESH_MATH_FLOAT, 4),
            KESH_MATH_SUCCESS);
  EXPECT_EQ(c[0], 3.0f);
  EXPECT_EQ(c[2], 1.5f);
  int32_t ci[4] = {9, 9, 9, 9};
  EXPECT_EQ(keshGemm(KESH_MATH_OP_N, KESH_MATH_OP_N, 2, 2, 0, 1.0f, nullptr, KESH_MATH_INT8, 1, nullptr,
                     KESH_MATH_INT8, 2, 0.0f, ci, KESH_MATH_INT32, 2),
            KESH_MATH_SUCCESS);
  for (int32_t v : ci) EXPECT_EQ(v, 0);
}

TEST(DeviceGemm, RefusesWhatTheUnitCannotDo) {
  float a[64] = {}, b[64] = {}, c[64] = {};
  struct Case {
    const char* what;
    keshMathOp_t op_a;
    int64_t m, n, k;
    float alpha, beta;
    keshMathType_t ta, tb, tc;
    int64_t lda, ldb, ldc;
    const void* pa;
    keshMathStatus_t status;
  };
  const auto F = KESH_MATH_FLOAT, H = KESH_MATH_HALF, I8 = KESH_MATH_INT8, I32 = KESH_MATH_INT32;
  const Case cases[] = {
      {"negative m", KESH_MATH_OP_N, -1, 4, 4, 1, 0, F, F, F, 4, 4, 4, a, KESH_MATH_BAD_PARAM},
      {"negative k", KESH_MATH_OP_N, 4, 4, -2, 1, 0, F, F, F, 4, 4, 4, a, KESH_MATH_BAD_PARAM},
      {"lda below k", KESH_MATH_OP_N, 4, 4, 4, 1, 0, F, F, F, 3, 4, 4, a, KESH_MATH_BAD_PARAM},
      {"lda below m (transposed)", KESH_MATH_OP_T, 5, 4, 4, 1, 0, F, F, F, 4, 4, 4, a, KESH_MATH_BAD_PARAM},
      {"ldc below n", KESH_MATH_OP_N, 4, 4, 4, 1, 0, F, F, F, 4, 4, 3, a, KESH_MATH_BAD_PARAM},
      {"null A with work", KESH_MATH_OP_N, 4, 4, 4, 1, 0, F, F, F, 4, 4, 4, nullptr, KESH_MATH_BAD_PARAM},
      {"bad op", static_cast<keshMathOp_t>(7), 4, 4, 4, 1, 0, F, F, F, 4, 4, 4, a, KESH_MATH_BAD_PARAM},
      {"mixed inputs", KESH_MATH_OP_N, 4, 4, 4, 1, 0, H, F, F, 4, 4, 4, a, KESH_MATH_NOT_SUPPORTED},
      {"float to half", KESH_MATH_OP_N, 4, 4, 4, 1, 0, F, F, H, 4, 4, 4, a, KESH_MATH_NOT_SUPPORTED},
      {"half to int32", KESH_MATH_OP_N, 4, 4, 4, 1, 0, H, H, I32, 4, 4, 4, a, KESH_MATH_NOT_SUPPORTED},
      {"int8 to float", KESH_MATH_OP_N, 4, 4, 4, 1, 0, I8, I8, F, 4, 4, 4, a, KESH_MATH_NOT_SUPPORTED},
      {"int8 alpha 2", KESH_MATH_OP_N, 4, 4, 4, 2, 0, I8, I8, I32, 4, 4, 4, a, KESH_MATH_NOT_SUPPORTED},
      {"int8 beta 0.5", KESH_MATH_OP_N, 4, 4, 4, 1, 0.5f, I8, I8, I32, 4, 4, 4, a, KESH_MATH_NOT_SUPPORTED},
      {"int32 inputs", KESH_MATH_OP_N, 4, 4, 4, 1, 0, I32, I32, I32, 4, 4, 4, a, KESH_MATH_NOT_SUPPORTED},
      {"m past int", KESH_MATH_OP_N, int64_t{1} << 31, 1, 1, 1, 0, F, F, F, 1, 1, 1, a, KESH_MATH_NOT_SUPPORTED},
  };
  for (const Case& t : cases) {
    c[0] = 42.0f;
    EXPECT_EQ(keshGemm(t.op_a, KESH_MATH_OP_N, t.m, t.n, t.k, t.alpha, t.pa, t.ta, t.lda, b, t.tb, t.ldb, t.beta, c,
                       t.tc, t.ldc),
              t.status)
        << t.what;
    EXPECT_EQ(c[0], 42.0f) << t.what << ": a refused call wrote C";
  }
  EXPECT_EQ(keshGemmStridedBatched(KESH_MATH_OP_N, KESH_MATH_OP_N, 2, 2, 2, 1.0f, a, F, 2, 4, b, F, 2, 4, 0.0f, c, F,
                                   2, 0, 2),
            KESH_MATH_BAD_PARAM)
      << "batch writing one C";
  EXPECT_EQ(keshGemmBatched(KESH_MATH_OP_N, KESH_MATH_OP_N, 2, 2, 2, 1.0f, nullptr, F, 2, nullptr, F, 2, 0.0f,
                            nullptr, F, 2, 3),
            KESH_MATH_BAD_PARAM)
      << "null pointer lists";
  const void* list_a[2] = {a, nullptr};
  const void* list_b[2] = {b, b};
  void* list_c[2] = {c, c + 8};
  EXPECT_EQ(keshGemmBatched(KESH_MATH_OP_N, KESH_MATH_OP_N, 2, 2, 2, 1.0f, list_a, F, 2, list_b, F, 2, 0.0f, list_c,
                            F, 2, 2),
            KESH_MATH_BAD_PARAM)
      << "null matrix in a list";
}

}  // namespace

namespace {

// keshGemmTiles: every tile of C reported once, already final when reported,
// and C bit for bit keshGemm's (for floating operands of two types, keshGemm's
// on the float values of both).
struct TileRecord {
  std::mutex mu;
  std::vector<int> covered;  // per element of C
  const Matrix* c = nullptr;
  std::vector<std::vector<unsigned char>> seen;  // each tile's bytes when reported
  std::vector<int64_t> where;                    // r0, rows, c0, cols per tile
};

void recordTile(void* ctx, int64_t r0, int64_t rows, int64_t c0, int64_t cols) {
  TileRecord& t = *static_cast<TileRecord*>(ctx);
  const size_t es = bytesOf(t.c->type);
  std::vector<unsigned char> bytes;
  for (int64_t r = r0; r < r0 + rows; ++r) {
    const unsigned char* row = t.c->bytes.data() + static_cast<size_t>(r * t.c->ld + c0) * es;
    bytes.insert(bytes.end(), row, row + static_cast<size_t>(cols) * es);
  }
  std::lock_guard<std::mutex> lock(t.mu);
  for (int64_t r = r0; r < r0 + rows; ++r)
    for (int64_t c = c0; c < c0 + cols; ++c) ++t.covered[static_cast<size_t>(r * t.c->cols + c)];
  t.seen.push_back(std::move(bytes));
  t.where.insert(t.where.end(), {r0, rows, c0, cols});
}

Matrix asFloat(const Matrix& x) {
  Matrix f{KESH_MATH_FLOAT, x.rows, x.cols, x.ld, {}};
  f.bytes.assign(static_cast<size_t>(std::max<int64_t>(1, x.rows * x.ld)) * 4, 0);
  for (int64_t r = 0; r < x.rows; ++r)
    for (int64_t c = 0; c < x.cols; ++c) set(f, r, c, get(x, r, c));
  return f;
}

// A product handed out in tiles: types, shape, transposes, and its random
// operands (int8 over its whole range, the others in [-1, 1]).
struct TiledCase {
  keshMathType_t a, b, c;
  int64_t m, n, k;
  bool ta, tb;

  std::string what() const {
    return "a " + std::to_string(a) + " b " + std::to_string(b) + " c " + std::to_string(c) + " m " +
           std::to_string(m) + " n " + std::to_string(n) + " k " + std::to_string(k);
  }
  keshMathOp_t opA() const { return ta ? KESH_MATH_OP_T : KESH_MATH_OP_N; }
  keshMathOp_t opB() const { return tb ? KESH_MATH_OP_T : KESH_MATH_OP_N; }
  Matrix operand(keshMathType_t type, int64_t rows, int64_t cols, std::mt19937& rng) const {
    const bool integer = a == KESH_MATH_INT8;
    return makeMatrix(type, rows, cols, 0, integer ? -128 : -1, integer ? 128 : 1, rng);
  }
  Matrix makeA(std::mt19937& rng) const { return operand(a, ta ? k : m, ta ? m : k, rng); }
  Matrix makeB(std::mt19937& rng) const { return operand(b, tb ? n : k, tb ? k : n, rng); }
};

TEST(DeviceGemm, TilesHandEveryFinishedTileToTheCaller) {
  using Case = TiledCase;
  const auto F = KESH_MATH_FLOAT, H = KESH_MATH_HALF, B = KESH_MATH_BFLOAT16, I8 = KESH_MATH_INT8;
  const Case cases[] = {
      {F, F, F, 7, 9, 5, false, true},             // one tile on the calling thread
      {F, F, F, 300, 260, 64, false, true},         // rows and columns split
      {H, H, F, 128, 3072, 96, false, true},        // few rows: columns split
      {F, H, F, 128, 1536, 160, false, true},       // float input, half filter
      {F, B, F, 96, 700, 130, true, false},         // float input, bfloat16 filter
      {H, F, F, 200, 300, 70, false, false},        // half input, float filter
      {I8, I8, KESH_MATH_INT32, 150, 600, 1100, false, true},  // int8 in slices of k
  };
  std::mt19937 rng(11);
  for (const Case& t : cases) {
    const std::string what = t.what();
    const Matrix a = t.makeA(rng), b = t.makeB(rng);
    Matrix c = makeMatrix(t.c, t.m, t.n, 0, 0, 0, rng), want = c;
    // keshGemm's operands: one type, the float values of both when they differ.
    const Matrix fa = t.a != t.b ? asFloat(a) : a, fb = t.a != t.b ? asFloat(b) : b;
    ASSERT_EQ(keshGemm(t.opA(), t.opB(), t.m, t.n, t.k, 1.0f, fa.bytes.data(), fa.type, fa.ld, fb.bytes.data(),
                       fb.type, fb.ld, 0.0f, want.bytes.data(), t.c, want.ld),
              KESH_MATH_SUCCESS)
        << what;
    TileRecord rec;
    rec.covered.assign(static_cast<size_t>(t.m * t.n), 0);
    rec.c = &c;
    ASSERT_EQ(keshGemmTiles(t.opA(), t.opB(), t.m, t.n, t.k, 1.0f, a.bytes.data(), t.a, a.ld, b.bytes.data(), t.b,
                            b.ld, 0.0f, c.bytes.data(), t.c, c.ld, recordTile, &rec),
              KESH_MATH_SUCCESS)
        << what;
    EXPECT_TRUE(c.bytes == want.bytes) << what << ": C differs from keshGemm's";
    for (size_t e = 0; e < rec.covered.size(); ++e) ASSERT_EQ(rec.covered[e], 1) << what << ": element " << e;
    // What a tile held when reported is what C holds in the end.
    const size_t es = bytesOf(t.c);
    for (size_t i = 0; i < rec.seen.size(); ++i) {
      const int64_t r0 = rec.where[4 * i], rows = rec.where[4 * i + 1], c0 = rec.where[4 * i + 2],
                    cols = rec.where[4 * i + 3];
      for (int64_t r = 0; r < rows; ++r)
        ASSERT_EQ(0, std::memcmp(rec.seen[i].data() + static_cast<size_t>(r * cols) * es,
                                 c.bytes.data() + static_cast<size_t>((r0 + r) * c.ld + c0) * es,
                                 static_cast<size_t>(cols) * es))
            << what << ": tile at (" << r0 << ", " << c0 << ") reported before it was final";
    }
  }
  // Two kinds of operand give a float C only; int8 pairs with nothing else.
  float x[16] = {}, y[16] = {};
  EXPECT_EQ(keshGemmTiles(KESH_MATH_OP_N, KESH_MATH_OP_N, 4, 4, 4, 1.0f, x, F, 4, y, H, 4, 0.0f, y, H, 4, recordTile,
                          nullptr),
            KESH_MATH_NOT_SUPPORTED);
  EXPECT_EQ(keshGemmTiles(KESH_MATH_OP_N, KESH_MATH_OP_N, 4, 4, 4, 1.0f, x, I8, 4, y, F, 4, 0.0f, y, F, 4, recordTile,
                          nullptr),
            KESH_MATH_NOT_SUPPORTED);
}

// The tiles, and so every sum, follow the shape alone: at any worker count a
// product is cut into the same tiles and C holds the same bytes. Shapes big
// enough to be split, as the operators' projections and attention are.
TEST(DeviceGemm, SameTilesAndBytesAtEveryWorkerCount) {
  using Case = TiledCase;
  const auto F = KESH_MATH_FLOAT, H = KESH_MATH_HALF, B = KESH_MATH_BFLOAT16, I8 = KESH_MATH_INT8;
  const Case cases[] = {
      {F, F, F, 300, 520, 96, false, true},    // rows and columns split
      {F, F, F, 16, 1024, 1024, false, true},  // few rows: columns split
      {F, F, F, 2048, 64, 64, false, true},    // tall: rows split
      {H, H, H, 300, 300, 128, true, false},   // rounded output, epilogue in row blocks
      {B, B, B, 200, 330, 100, false, false},
      {H, H, F, 64, 3072, 96, false, true},    // half filter widened by its column tiles
      {F, H, F, 128, 768, 96, false, true},    // float input, half filter
      {I8, I8, KESH_MATH_INT32, 150, 600, 1100, false, true},  // int8 in slices of k
  };
  std::mt19937 rng(17);
  for (const Case& t : cases) {
    const std::string what = t.what();
    const Matrix a = t.makeA(rng), b = t.makeB(rng);
    const Matrix c0 = makeMatrix(t.c, t.m, t.n, 0, 0, 0, rng);
    std::vector<std::array<int64_t, 4>> first_tiles;
    std::vector<unsigned char> first_bytes;
    ovra_test::atEachWorkerCount([&](int workers) {
      Matrix c = c0;
      TileRecord rec;
      rec.covered.assign(static_cast<size_t>(t.m * t.n), 0);
      rec.c = &c;
      ASSERT_EQ(keshGemmTiles(t.opA(), t.opB(), t.m, t.n, t.k, 1.0f, a.bytes.data(), t.a, a.ld, b.bytes.data(), t.b,
                              b.ld, 0.0f, c.bytes.data(), t.c, c.ld, recordTile, &rec),
                KESH_MATH_SUCCESS)
          << what;
      std::vector<std::array<int64_t, 4>> tiles;
      for (size_t i = 0; i < rec.where.size(); i += 4)
        tiles.push_back({rec.where[i], rec.where[i + 1], rec.where[i + 2], rec.where[i + 3]});
      std::sort(tiles.begin(), tiles.end());
      if (workers == ovra_test::kWorkerCounts[0]) {
        EXPECT_GT(tiles.size(), 1u) << what << ": a shape meant to be split";
        first_tiles = tiles;
        first_bytes = c.bytes;
        return;
      }
      EXPECT_EQ(tiles, first_tiles) << what << ": other tiles";
      EXPECT_TRUE(c.bytes == first_bytes) << what << ": other bytes";
    });
  }
  // Batches too: a strided batch of half products at every count.
  const int64_t batch = 3, m = 256, n = 200, k = 128;
  const Matrix a = makeMatrix(H, batch * m, k, 0, -1, 1, rng), b = makeMatrix(H, batch * n, k, 0, -1, 1, rng);
  std::vector<unsigned char> first;
  ovra_test::atEachWorkerCount([&](int workers) {
    Matrix c = makeMatrix(H, batch * m, n, 0, 0, 0, rng);
    ASSERT_EQ(keshGemmStridedBatched(KESH_MATH_OP_N, KESH_MATH_OP_T, m, n, k, 1.0f, a.bytes.data(), H, k, m * k,
                                     b.bytes.data(), H, k, n * k, 0.0f, c.bytes.data(), H, n, m * n, batch),
              KESH_MATH_SUCCESS);
    if (workers == ovra_test::kWorkerCounts[0]) first = c.bytes;
    EXPECT_TRUE(c.bytes == first) << "strided batch: other bytes";
  });
}

}  // namespace
