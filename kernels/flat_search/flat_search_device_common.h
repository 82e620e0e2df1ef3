#ifndef OVRA_EXTRA_KERNELS_FLAT_SEARCH_FLAT_SEARCH_DEVICE_COMMON_H_
#define OVRA_EXTRA_KERNELS_FLAT_SEARCH_FLAT_SEARCH_DEVICE_COMMON_H_
// Device side of the flat-search kernels: the partitioned library scan over
// the values of core/device/dot.h into the selections of core/device/topk.h.
// Device code only: platform headers and the standard library. Semantics:
// docs/kernels.md.
//
// Values are exact up to one rounding to float: each is accumulated in
// double. The scan first takes float estimates from the device's matrix unit,
// with a proven error bound, and recomputes in double only the pairs whose
// bound reaches the current selection, so the result equals an all-double
// search. INT8 products come exact from the matrix unit.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/cpu_dispatch.h"
#include "core/device/dot.h"
#include "core/device/parallel.h"
#include "core/device/topk.h"
#include "core/device_code.h"
#include "kesh_device_math.h"
#include "ovra.h"

namespace flat_search_device {

using namespace ovra_extra::device;  // top-k, dot products, launch cores

// v holds at least n elements (it only grows: buffers kept between calls).
template <typename T>
void growTo(std::vector<T>& v, int64_t n) {
  if (v.size() < static_cast<size_t>(n)) v.resize(static_cast<size_t>(n));
}

// ---- estimates and the exact recheck ------------------------------------------------
// A block of queries against a block of library rows is one float product on
// the device's matrix unit. Each estimate has a proven error bound
// (estimateRelativeBound); a row is recomputed exactly only when its bound
// reaches the query's current selection, i.e. unless
//   L2: estimate - bound > worst,   inner product: estimate + bound < worst.
// With the product p (float), a per-row fact f and a per-query factor a both
// tests read  s * p + a * f < cut  (s = 2 for L2, 1 for inner products):
//   L2:  estimate = |q|^2 + |x|^2 - 2p, |x|^2 a float sum (error within
//        c |x|^2), bound = 3c (|q|^2 + |x|^2) + 3 * absolute; so
//        f = -(1 - 3c) |x|^2, a = 1, cut = (1 - 3c) |q|^2 - 3 * absolute - worst.
//   IP:  bound = c |q| |x| + absolute <= 2c |q| sqrt(|x|^2 as float + u) +
//        absolute, u covering squares that underflow in float;
//        f = sqrt(|x|^2 + u), a = 2c |q|, cut = worst - absolute.
// A cut of -inf (selection not yet full) or NaN (a NaN worst, a query or a
// dimension the bound cannot serve) rejects nothing; a product or norm that
// is not finite is always rechecked. Rows are offered in ascending index
// order, so a rejected row, whose exact value is strictly worse than the
// worst selected one, could at best have tied with it from a higher index.
// Most rows fail a first float test that implies the one above: with the
// row's quick term h (L2: f / 2 rounded up; IP: 0) and a per-query, per-block
// threshold t rounded down,  p + h < t  rejects (L2: t = cut / 2 less the
// float addition's rounding over the block's largest norms; IP: t = cut - a
// times the block's largest f). Only rows passing it meet the double test.
template <Best B>
struct EstimateFilter {
  static constexpr bool kL2 = B == Best::kSmallest;
  double c, absolute, underflow;
  explicit EstimateFilter(int d)
      : c(d <= kLargestBoundedDim ? estimateRelativeBound(d) : std::numeric_limits<double>::quiet_NaN()),
        absolute(estimateAbsoluteBound(d)), underflow(d * std::ldexp(1.0, -140)) {}
  static constexpr double kProductScale = kL2 ? 2.0 : 1.0;
  // The fact of a library row from its squared norm summed in float.
  double rowFact(float norm2) const {
    if (!std::isfinite(norm2)) return std::numeric_limits<double>::infinity();
    return kL2 ? -(1.0 - 3.0 * c) * norm2 : std::sqrt(static_cast<double>(norm2) + underflow);
  }
  float quickTerm(double fact) const { return kL2 ? roundUp(fact / 2.0) : 0.0f; }
  double queryFactor(double qnorm2) const { return kL2 ? 1.0 : 2.0 * c * std::sqrt(qnorm2); }
  double cut(double qnorm2, float worst) const {
    if (!std::isfinite(qnorm2) || std::isnan(c)) return std::numeric_limits<double>::quiet_NaN();
    return kL2 ? (1.0 - 3.0 * c) * qnorm2 - 3.0 * absolute - worst : worst - absolute;
  }
  // largest: the block's largest squared norm (L2) or fact (IP), +inf when
  // any is not finite.
  float quickCut(double qnorm2, double a, double cut, double largest) const {
    if (kL2) {
      const double span = std::sqrt(qnorm2) * std::sqrt(largest + underflow) + largest;
      return roundDown(cut / 2.0 - std::ldexp(span, -22));
    }
    return roundDown(cut - a * largest);
  }
  static bool recheck(float product, double fact, double a, double cut) {
    return !(kProductScale * product + a * fact < cut) || !(std::fabs(product) <= std::numeric_limits<float>::max());
  }
  static float roundDown(double v) { return roundDownToFloat(v); }
  static float roundUp(double v) { return roundUpToFloat(v); }
};

// The first j in [j, n) whose row passes the quick test (or n).
inline __attribute__((always_inline)) int64_t nextPassBody(const float* products, const float* quick, float cut,
                                                           int64_t j, int64_t n) {
  constexpr float kMax = std::numeric_limits<float>::max();
  return firstEntering(j, n, [&](int64_t k) __attribute__((always_inline)) {
    return !(products[k] + quick[k] < cut) | !(std::fabs(products[k]) <= kMax);
  });
}
OVRA_BUILT_FOR_EACH_CPU(int64_t, nextPass, (const float* products, const float* quick, float cut, int64_t j, int64_t n),
                        nextPassBody, (products, quick, cut, j, n))

// Facts of library rows, and the largest size (L2: squared norm, IP: fact)
// among those the test looks at.
struct RowFacts {
  std::vector<double> fact;
  std::vector<float> quick;
  double largest = 0;
  void reserve(int64_t n) {
    growTo(fact, n);
    growTo(quick, n);
  }
  // Sets rows [r0, r0 + n) (x: row r0's float form); returns their largest size.
  template <Best B>
  double set(const EstimateFilter<B>& f, const float* x, int d, int64_t r0, int64_t n) {
    double most = 0;
    for (int64_t j = 0; j < n; ++j) {
      const float norm2 = OVRA_CPU_CALL(squaredNormFast, (x + j * d, d));
      const double fact_j = f.rowFact(norm2);
      fact[r0 + j] = fact_j;
      quick[r0 + j] = f.quickTerm(fact_j);
      const double size =
          !EstimateFilter<B>::kL2 ? fact_j : std::isfinite(norm2) ? norm2 : std::numeric_limits<double>::infinity();
      most = std::max(most, size);
    }
    return most;
  }
};

// Offers library rows [i0, i0 + n) to query q's selection: products[j] is the
// product of the query with row i0 + j, x the row's float form at
// x + j * stride.
template <class M>
void offerRows(const M& m, const EstimateFilter<M::kBest>& f, const float* qrow, double qnorm2,
               const float* products, const RowFacts& facts, const float* x, int64_t stride, int64_t i0, int64_t n,
               TopK<M::kBest>& sel) {
  const double a = f.queryFactor(qnorm2);
  double cut = f.cut(qnorm2, sel.threshold());
  float quick_cut = f.quickCut(qnorm2, a, cut, facts.largest);
  for (int64_t j = 0; (j = OVRA_CPU_CALL(nextPass, (products, facts.quick.data(), quick_cut, j, n))) < n; ++j) {
    if (!f.recheck(products[j], facts.fact[j], a, cut)) continue;
    sel.push({static_cast<float>(m.exact(qrow, x + j * stride)), static_cast<int32_t>(i0 + j)});
    cut = f.cut(qnorm2, sel.threshold());
    quick_cut = f.quickCut(qnorm2, a, cut, facts.largest);
  }
}

// Throws when the matrix unit could not run a product (out of host memory in
// the emulation), so the kernel's parallel loop reports the failure.
inline void gemmOrThrow(keshMathStatus_t st) {
  if (st != KESH_MATH_SUCCESS) throw std::bad_alloc();
}

// q rows of a (float or int8) times n rows of b, transposed, into c [q, n].
template <typename T, typename C>
void productsOf(const T* a, int64_t q, const T* b, int64_t n, int d, C* c) {
  if (d == 0) {
    std::fill(c, c + q * n, C{0});
    return;
  }
  constexpr keshMathType_t in = std::is_same<T, float>::value ? KESH_MATH_FLOAT : KESH_MATH_INT8;
  constexpr keshMathType_t out = std::is_same<C, float>::value ? KESH_MATH_FLOAT : KESH_MATH_INT32;
  gemmOrThrow(keshGemm(KESH_MATH_OP_N, KESH_MATH_OP_T, q, n, d, 1.0f, a, in, d, b, in, d, 0.0f, c, out, n));
}

// Per-worker buffers of the scan, kept by each worker from call to call.
struct ScanBuffers {
  std::vector<float> products, rows;
  std::vector<int32_t> int_products;
  std::vector<double> qnorm2;
  RowFacts facts;
};
inline ScanBuffers& workerBuffers() {
  static thread_local ScanBuffers buffers;
  return buffers;
}

// Library rows per product block: the products of the block stay in cache,
// as does the block's float copy when the library needs converting.
inline int64_t rowBlock(int64_t queries, int d) {
  return std::max<int64_t>(16, std::min<int64_t>({1024, 65536 / std::max<int64_t>(queries, 1),
                                                  262144 / std::max(d, 1)}));
}

// ---- the library scan ------------------------------------------------------------
// Feeds selectors sel[0 .. q1-q0) with the values of queries [q0, q1) against
// library rows [r0, r1), in ascending row order. The metric M provides:
//   static constexpr Best kBest; static constexpr bool kExactOnly;
//   float metrics: int d; const float* query (float form);
//     const float* libRows(int64_t r, int64_t n, std::vector<float>& buffer) const;
//     double exact(const float* q, const float* x) const;
//   integer metrics: lib, query (int8), d and value(int32_t dot).
template <class M>
void scanRows(const M& m, int64_t r0, int64_t r1, int64_t q0, int64_t q1, TopK<M::kBest>* sel, ScanBuffers& b) {
  const int d = m.d;
  const int64_t nqs = q1 - q0, block = rowBlock(nqs, d);
  if constexpr (M::kExactOnly) {
    growTo(b.int_products, nqs * block);
    for (int64_t r = r0; r < r1; r += block) {
      const int64_t n = std::min(block, r1 - r);
      productsOf(m.query + q0 * d, nqs, m.lib + r * d, n, d, b.int_products.data());
      for (int64_t q = 0; q < nqs; ++q) {
        const int32_t* row = &b.int_products[static_cast<size_t>(q * n)];
        for (int64_t j = 0; j < n; ++j) {
          const float v = m.value(row[j]);
          if (!sel[q].passesOver(v)) sel[q].push({v, static_cast<int32_t>(r + j)});
        }
      }
    }
  } else {
    const EstimateFilter<M::kBest> filter(d);
    const float* queries = m.query + q0 * d;
    growTo(b.products, nqs * block);
    growTo(b.qnorm2, nqs);
    for (int64_t q = 0; q < nqs; ++q) b.qnorm2[q] = dotExact(queries + q * d, queries + q * d, d);
    for (int64_t r = r0; r < r1; r += block) {
      const int64_t n = std::min(block, r1 - r);
      const float* x = m.libRows(r, n, b.rows);
      productsOf(queries, nqs, x, n, d, b.products.data());
      b.facts.reserve(n);
      b.facts.largest = b.facts.set(filter, x, d, 0, n);
      for (int64_t q = 0; q < nqs; ++q)
        offerRows(m, filter, queries + q * d, b.qnorm2[q], &b.products[static_cast<size_t>(q * n)], b.facts, x, d, r,
                  n, sel[q]);
    }
  }
}

// Where a part's list of one query goes: kk values and kk indices.
struct ListSlot {
  float* values;
  int32_t* indices;
};

// Per-core candidate lists of the L2 kernels in a workspace: core c's list
// for query q at element (c*nq + q)*nk of the values, the indices right after
// all values.
struct CoreCandidates {
  float* values;
  int32_t* indices;
  int64_t nq, nk;
  static uint64_t bytes(uint64_t nq, uint64_t nk, uint64_t ncores) { return nq * nk * ncores * 8; }
  CoreCandidates(void* workspace, int64_t nq_, int64_t nk_, int64_t ncores)
      : values(static_cast<float*>(workspace)), indices(reinterpret_cast<int32_t*>(values + nq_ * nk_ * ncores)),
        nq(nq_), nk(nk_) {}
  ListSlot operator()(int64_t q, int64_t core) const {
    const int64_t at = (core * nq + q) * nk;
    return {values + at, indices + at};
  }
};

// Inner-product candidates: query q owns K*cl entries from element q*K*cl,
// cluster c the run of K at q*K*cl + c*K; values and indices in regions of
// their own.
struct IpCandidates {
  float* values;
  int32_t* indices;
  int64_t kk, clusters;
  static uint64_t regionBytes(uint64_t nq, uint64_t kk, uint64_t clusters) { return nq * kk * clusters * 4; }
  ListSlot operator()(int64_t q, int64_t c) const {
    const int64_t at = (q * clusters + c) * kk;
    return {values + at, indices + at};
  }
};

// The library is split into nparts contiguous, even parts (part p holds rows
// [p*nlib/nparts, (p+1)*nlib/nparts)); for every query q and part p the kk
// best rows of the part are written, best first and padded, to slot(q, p).
// Parts are further split across host threads and merged back under the
// same total order, so the result does not depend on the threads. False when
// the emulation ran out of host memory.
template <class M, class Slot>
bool partTopk(const M& m, int64_t nlib, int64_t nq, int64_t nparts, int kk, Slot&& slot) {
  constexpr Best B = M::kBest;
  if (nq <= 0 || nparts <= 0) return true;
  // A task per worker at least (the pool deals out equal shares anyway:
  // more tasks would only mean more selections to fill), each of 256 rows
  // at least.
  const int64_t tasks_wanted = static_cast<int64_t>(std::max(1, keshWorkerCount()));
  const int64_t rows_per_part = ceilDiv<int64_t>(std::max<int64_t>(nlib, 1), nparts);
  int64_t subs = nparts >= tasks_wanted ? 1 : ceilDiv<int64_t>(tasks_wanted, nparts);
  subs = std::max<int64_t>(1, std::min<int64_t>(subs, rows_per_part / 256));
  const int64_t super = 256;  // queries whose selections are held at once
  auto partBegin = [&](int64_t p) { return p * nlib / nparts; };

  try {
    std::vector<float> tmp_values;
    std::vector<int32_t> tmp_indices;
    for (int64_t s0 = 0; s0 < nq; s0 += super) {
      const int64_t s1 = std::min(nq, s0 + super);
      const int64_t ns = s1 - s0;
      if (subs > 1) {
        tmp_values.resize(static_cast<size_t>(nparts * subs * ns * kk));
        tmp_indices.resize(tmp_values.size());
      }
      bool ok = tryParallelFor(nparts * subs, 1, [&](int64_t t0, int64_t t1) {
        std::vector<TopK<B>> sel(static_cast<size_t>(ns));
        ScanBuffers& buffers = workerBuffers();
        for (int64_t t = t0; t < t1; ++t) {
          const int64_t p = t / subs, sub = t % subs;
          const int64_t pr0 = partBegin(p), pr1 = partBegin(p + 1);
          const int64_t r0 = pr0 + (pr1 - pr0) * sub / subs, r1 = pr0 + (pr1 - pr0) * (sub + 1) / subs;
          for (TopK<B>& s : sel) s.reset(kk);
          scanRows(m, r0, r1, s0, s1, sel.data(), buffers);
          for (int64_t q = s0; q < s1; ++q) {
            if (subs == 1) {
              const ListSlot out = slot(q, p);
              sel[q - s0].drain(out.values, out.indices);
            } else {
              const size_t at = static_cast<size_t>(((p * subs + sub) * ns + (q - s0)) * kk);
              sel[q - s0].drain(&tmp_values[at], &tmp_indices[at]);
            }
          }
        }
      });
      if (ok && subs > 1) ok = tryParallelFor(nparts * ns, 16, [&](int64_t t0, int64_t t1) {
        TopK<B> sel;
        for (int64_t t = t0; t < t1; ++t) {
          const int64_t p = t / ns, ql = t % ns;
          sel.reset(kk);
          for (int64_t sub = 0; sub < subs; ++sub) {
            const size_t at = static_cast<size_t>(((p * subs + sub) * ns + ql) * kk);
            for (int j = 0; j < kk; ++j) sel.push({tmp_values[at + j], tmp_indices[at + j]});
          }
          const ListSlot out = slot(s0 + ql, p);
          sel.drain(out.values, out.indices);
        }
      });
      if (!ok) return false;
    }
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

// For every query q: the k best of its nlists lists of kk candidates
// (list(q, l) gives each) into values/indices rows of k (values may be null).
// convert maps a stored value to the reported one (identity for floats).
// False when the emulation ran out of host memory.
template <Best B, class List, class Convert>
bool mergeLists(int64_t nq, int64_t nlists, int kk, int k, List&& list, Convert&& convert, float* values,
                int32_t* indices) {
  return tryParallelFor(nq, 16, [&](int64_t q0, int64_t q1) {
    TopK<B> sel;
    for (int64_t q = q0; q < q1; ++q) {
      sel.reset(k);
      for (int64_t l = 0; l < nlists; ++l) {
        const ListSlot in = list(q, l);
        for (int j = 0; j < kk; ++j) sel.push({convert(in.values[j]), in.indices[j]});
      }
      sel.drain(values ? values + q * k : nullptr, indices + q * k);
    }
  });
}

// ---- metrics ----------------------------------------------------------------------
// Float forms: the L2 distance of float rows, or the inner product of float
// or half rows (half converted block by block, exactly).
template <typename T, Best B>
struct FloatMetric {
  static constexpr Best kBest = B;
  static constexpr bool kExactOnly = false;
  const T* lib;
  const float* query;  // float form of the queries
  int d;
  const float* libRows(int64_t r, int64_t n, std::vector<float>& buffer) const {
    if constexpr (std::is_same<T, float>::value) {
      (void)buffer;
      return lib + r * d;
    } else {
      growTo(buffer, n * d);
      const T* rows = lib + r * d;
      for (int64_t j = 0; j < n * d; ++j) buffer[j] = static_cast<float>(rows[j]);
      return buffer.data();
    }
  }
  double exact(const float* a, const float* x) const {
    return B == Best::kSmallest ? l2Exact(a, x, d) : dotExact(a, x, d);
  }
};
using L2FloatMetric = FloatMetric<float, Best::kSmallest>;
template <typename T>
using IpFloatMetric = FloatMetric<T, Best::kLargest>;

// INT8 inner product ranked by its real value; the stored value is chosen by
// the caller (the dot product itself, or its real value).
struct IpInt8Metric {
  static constexpr Best kBest = Best::kLargest;
  static constexpr bool kExactOnly = true;
  const int8_t* lib;
  const int8_t* query;
  int d;
  int position;
  float scale;
  int32_t dot(int64_t q, int64_t i) const { return dotInt8(query + q * d, lib + i * d, d); }
  float value(int32_t dot) const { return int8Value(dot, position, scale); }
};

}  // namespace flat_search_device

#endif  // OVRA_EXTRA_KERNELS_FLAT_SEARCH_FLAT_SEARCH_DEVICE_COMMON_H_
