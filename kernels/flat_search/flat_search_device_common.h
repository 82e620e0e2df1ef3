#ifndef OVRA_EXTRA_KERNELS_FLAT_SEARCH_FLAT_SEARCH_DEVICE_COMMON_H_
#define OVRA_EXTRA_KERNELS_FLAT_SEARCH_FLAT_SEARCH_DEVICE_COMMON_H_
// Device-side arithmetic shared by the flat-search kernels: the values (L2,
// inner product), the total order of results, bounded top-k selection, and
// the partitioned library scan. Device code only: platform headers and the
// standard library. Semantics: docs/kernels.md.
//
// Values are exact up to one rounding to float: each is accumulated in
// double. The scan first computes a fast float estimate with a proven error
// bound and recomputes in double only the pairs whose bound reaches the
// current selection, so the result equals an all-double search.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "core/device_code.h"
#include "ovra.h"

namespace flat_search_device {

using ovra_extra::device::ceilDiv;
using ovra_extra::device::deviceRange;
using ovra_extra::device::parallelFor;

// True when the kernel may touch [p, p + bytes).
inline bool extentOk(const void* p, uint64_t bytes) { return ovra_extra::device::bytesOk(p, bytes); }
using ovra_extra::device::tryParallelFor;

// Cores of the calling kernel's launch.
inline int64_t launchCores() {
  const vuskDim3_t dim = ovra_extra::device::currentLaunch().dim;
  return static_cast<int64_t>(dim.x) * dim.y * dim.z;
}

using ovra_extra::device::kKernelFailed;
using ovra_extra::device::kKernelRefused;
// Threads the emulated kernels aim to keep busy (parallelFor uses at most eight).
constexpr int64_t kScanThreads = 8;

enum class Best { kSmallest, kLargest };

struct Candidate {
  float value;
  int32_t index;  // -1: padding
};

template <Best B>
constexpr float paddingValue() {
  return B == Best::kSmallest ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
}

// The total order of results: real entries before padding, numbers before
// NaN, then by value in the direction B, then the lower index.
template <Best B>
inline bool better(const Candidate& a, const Candidate& b) {
  if ((a.index < 0) != (b.index < 0)) return b.index < 0;
  const bool a_nan = std::isnan(a.value), b_nan = std::isnan(b.value);
  if (a_nan != b_nan) return b_nan;
  if (!a_nan && a.value != b.value) return B == Best::kSmallest ? a.value < b.value : a.value > b.value;
  return a.index < b.index;
}

// Bounded selection of the k best candidates under better<B>.
template <Best B>
class TopK {
 public:
  void reset(int k) {
    k_ = k < 0 ? 0 : k;
    heap_.clear();
    heap_.reserve(static_cast<size_t>(k_));
  }
  bool full() const { return static_cast<int>(heap_.size()) >= k_; }
  // False when no value within [estimate - bound, estimate + bound] can enter.
  bool mayEnter(double estimate, double bound) const {
    if (!full()) return true;
    const double worst = heap_.front().value;
    return B == Best::kSmallest ? !(estimate - bound > worst) : !(estimate + bound < worst);
  }
  void push(const Candidate& c) {
    if (k_ == 0) return;
    if (!full()) {
      heap_.push_back(c);
      std::push_heap(heap_.begin(), heap_.end(), better<B>);
    } else if (better<B>(c, heap_.front())) {
      std::pop_heap(heap_.begin(), heap_.end(), better<B>);
      heap_.back() = c;
      std::push_heap(heap_.begin(), heap_.end(), better<B>);
    }
  }
  // The k-th best value so far (the padding value while not full).
  float threshold() const { return full() && k_ > 0 ? heap_.front().value : paddingValue<B>(); }
  // Best first into k slots (values may be null), padded; empties the selection.
  void drain(float* values, int32_t* indices) {
    std::sort_heap(heap_.begin(), heap_.end(), better<B>);
    for (int j = 0; j < k_; ++j) {
      const bool real = j < static_cast<int>(heap_.size());
      if (values) values[j] = real ? heap_[j].value : paddingValue<B>();
      indices[j] = real ? heap_[j].index : -1;
    }
    heap_.clear();
  }

 private:
  int k_ = 0;
  std::vector<Candidate> heap_;  // worst at the front
};

// ---- values ----------------------------------------------------------------------
// Fast float estimates in eight lanes, and their exact (double) counterparts.
inline float l2Fast(const float* a, const float* b, int d) {
  float s[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  int j = 0;
  for (; j + 8 <= d; j += 8)
    for (int u = 0; u < 8; ++u) {
      const float t = a[j + u] - b[j + u];
      s[u] += t * t;
    }
  for (; j < d; ++j) {
    const float t = a[j] - b[j];
    s[0] += t * t;
  }
  return ((s[0] + s[1]) + (s[2] + s[3])) + ((s[4] + s[5]) + (s[6] + s[7]));
}

// Four queries against one row at once (the row's values are loaded once),
// four lanes per query. Written lane by lane so that the compiler keeps the
// sixteen sums in vector registers.
inline void l2Fast4(const float* const a[4], const float* b, int d, float out[4]) {
  const float *a0 = a[0], *a1 = a[1], *a2 = a[2], *a3 = a[3];
  float s0[4] = {}, s1[4] = {}, s2[4] = {}, s3[4] = {};
  int j = 0;
  for (; j + 4 <= d; j += 4)
    for (int u = 0; u < 4; ++u) {
      const float x = b[j + u];
      const float t0 = a0[j + u] - x, t1 = a1[j + u] - x, t2 = a2[j + u] - x, t3 = a3[j + u] - x;
      s0[u] += t0 * t0;
      s1[u] += t1 * t1;
      s2[u] += t2 * t2;
      s3[u] += t3 * t3;
    }
  for (; j < d; ++j) {
    const float t0 = a0[j] - b[j], t1 = a1[j] - b[j], t2 = a2[j] - b[j], t3 = a3[j] - b[j];
    s0[0] += t0 * t0;
    s1[0] += t1 * t1;
    s2[0] += t2 * t2;
    s3[0] += t3 * t3;
  }
  out[0] = (s0[0] + s0[1]) + (s0[2] + s0[3]);
  out[1] = (s1[0] + s1[1]) + (s1[2] + s1[3]);
  out[2] = (s2[0] + s2[1]) + (s2[2] + s2[3]);
  out[3] = (s3[0] + s3[1]) + (s3[2] + s3[3]);
}

inline double l2Exact(const float* a, const float* b, int d) {
  double s[4] = {0, 0, 0, 0};
  int j = 0;
  for (; j + 4 <= d; j += 4)
    for (int u = 0; u < 4; ++u) {
      const double t = static_cast<double>(a[j + u]) - static_cast<double>(b[j + u]);
      s[u] += t * t;
    }
  for (; j < d; ++j) {
    const double t = static_cast<double>(a[j]) - static_cast<double>(b[j]);
    s[0] += t * t;
  }
  return (s[0] + s[1]) + (s[2] + s[3]);
}

inline float dotFast(const float* a, const float* b, int d) {
  float s[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  int j = 0;
  for (; j + 8 <= d; j += 8)
    for (int u = 0; u < 8; ++u) s[u] += a[j + u] * b[j + u];
  for (; j < d; ++j) s[0] += a[j] * b[j];
  return ((s[0] + s[1]) + (s[2] + s[3])) + ((s[4] + s[5]) + (s[6] + s[7]));
}

inline void dotFast4(const float* const a[4], const float* b, int d, float out[4]) {
  const float *a0 = a[0], *a1 = a[1], *a2 = a[2], *a3 = a[3];
  float s0[4] = {}, s1[4] = {}, s2[4] = {}, s3[4] = {};
  int j = 0;
  for (; j + 4 <= d; j += 4)
    for (int u = 0; u < 4; ++u) {
      const float x = b[j + u];
      s0[u] += a0[j + u] * x;
      s1[u] += a1[j + u] * x;
      s2[u] += a2[j + u] * x;
      s3[u] += a3[j + u] * x;
    }
  for (; j < d; ++j) {
    s0[0] += a0[j] * b[j];
    s1[0] += a1[j] * b[j];
    s2[0] += a2[j] * b[j];
    s3[0] += a3[j] * b[j];
  }
  out[0] = (s0[0] + s0[1]) + (s0[2] + s0[3]);
  out[1] = (s1[0] + s1[1]) + (s1[2] + s1[3]);
  out[2] = (s2[0] + s2[1]) + (s2[2] + s2[3]);
  out[3] = (s3[0] + s3[1]) + (s3[2] + s3[3]);
}

inline double dotExact(const float* a, const float* b, int d) {
  double s[4] = {0, 0, 0, 0};
  int j = 0;
  for (; j + 4 <= d; j += 4)
    for (int u = 0; u < 4; ++u) s[u] += static_cast<double>(a[j + u]) * static_cast<double>(b[j + u]);
  for (; j < d; ++j) s[0] += static_cast<double>(a[j]) * static_cast<double>(b[j]);
  return (s[0] + s[1]) + (s[2] + s[3]);
}

inline double norm2Exact(const float* a, int d) { return std::sqrt(dotExact(a, a, d)); }

inline int32_t dotInt8(const int8_t* a, const int8_t* b, int d) {
  int32_t s = 0;  // |s| <= d * 2^14: exact for every d the kernels accept
  for (int j = 0; j < d; ++j) s += static_cast<int16_t>(a[j]) * static_cast<int16_t>(b[j]);
  return s;
}

// Relative error bound of the float sums above over d terms (each term
// carries at most three roundings, each lane at most d/4 additions, a few
// more to join the lanes), with room to spare; plus an absolute allowance for
// terms that underflow.
inline double fastRelativeBound(int d) { return (static_cast<double>(d) / 4.0 + 16.0) * std::ldexp(1.0, -23); }
inline double fastAbsoluteBound(int d) { return static_cast<double>(d) * 1e-42; }

// An INT8 dot product (held exactly as an integer or a float) as a real
// value: dot * 2^position / scale, rounded once to float.
inline float int8Value(double dot, int position, float scale) {
  return static_cast<float>(std::ldexp(dot, position) / static_cast<double>(scale));
}

// ---- the library scan ------------------------------------------------------------
// Feeds selectors sel[0 .. q1-q0) with the values of queries [q0, q1) against
// library rows [r0, r1). The metric M provides:
//   static constexpr Best kBest;
//   int dim() const;
//   const float* queryRow(int64_t q) const;              (float forms)
//   const float* libRow(int64_t i, float* buffer) const; (converts if needed)
//   float fast(const float* q, const float* x) const; double exact(...) const;
//   void fast4(const float* const q[4], const float* x, float out[4]) const;
//   double bound(float estimate, double qnorm, double xnorm) const;
//   static constexpr bool kNeedsNorms;
// or, for integer metrics, kExactOnly = true and value(q, i) giving the value.
template <class M>
void scanRows(const M& m, int64_t r0, int64_t r1, int64_t q0, int64_t q1, TopK<M::kBest>* sel) {
  const int d = m.dim();
  if constexpr (M::kExactOnly) {
    for (int64_t i = r0; i < r1; ++i)
      for (int64_t q = q0; q < q1; ++q) sel[q - q0].push({m.value(q, i), static_cast<int32_t>(i)});
  } else {
    std::vector<float> buffer(static_cast<size_t>(d));
    std::vector<double> qnorm(static_cast<size_t>(q1 - q0), 0.0);
    if (M::kNeedsNorms)
      for (int64_t q = q0; q < q1; ++q) qnorm[q - q0] = norm2Exact(m.queryRow(q), d);
    auto offer = [&](int64_t q, int64_t i, const float* x, double xnorm, float estimate) {
      TopK<M::kBest>& s = sel[q - q0];
      if (!s.mayEnter(estimate, m.bound(estimate, qnorm[q - q0], xnorm))) return;
      s.push({static_cast<float>(m.exact(m.queryRow(q), x)), static_cast<int32_t>(i)});
    };
    for (int64_t i = r0; i < r1; ++i) {
      const float* x = m.libRow(i, buffer.data());
      const double xnorm = M::kNeedsNorms ? norm2Exact(x, d) : 0.0;
      int64_t q = q0;
      for (; q + 4 <= q1; q += 4) {
        const float* const a[4] = {m.queryRow(q), m.queryRow(q + 1), m.queryRow(q + 2), m.queryRow(q + 3)};
        float estimate[4];
        m.fast4(a, x, estimate);
        for (int k = 0; k < 4; ++k) offer(q + k, i, x, xnorm, estimate[k]);
      }
      for (; q < q1; ++q) offer(q, i, x, xnorm, m.fast(m.queryRow(q), x));
    }
  }
}

// Queries per block of the scan: the block stays in cache while library rows stream past.
inline int64_t queryBlock(int d) { return std::max<int64_t>(1, std::min<int64_t>(256, 16384 / std::max(d, 1))); }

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
  const int64_t rows_per_part = ceilDiv<int64_t>(std::max<int64_t>(nlib, 1), nparts);
  int64_t subs = nparts >= kScanThreads ? 1 : ceilDiv<int64_t>(kScanThreads, nparts);
  subs = std::max<int64_t>(1, std::min<int64_t>(subs, rows_per_part / 256));
  const int64_t qb = queryBlock(m.dim());
  const int64_t super = std::max<int64_t>(qb, 256);  // queries whose partial lists are held at once
  auto partBegin = [&](int64_t p) { return p * nlib / nparts; };

  std::vector<float> tmp_values;
  std::vector<int32_t> tmp_indices;
  for (int64_t s0 = 0; s0 < nq; s0 += super) {
    const int64_t s1 = std::min(nq, s0 + super);
    const int64_t ns = s1 - s0;
    const int64_t nqb = ceilDiv(ns, qb);
    if (subs > 1) {
      tmp_values.resize(static_cast<size_t>(nparts * subs * ns * kk));
      tmp_indices.resize(tmp_values.size());
    }
    bool ok = tryParallelFor(nparts * subs * nqb, 1, [&](int64_t t0, int64_t t1) {
      std::vector<TopK<B>> sel(static_cast<size_t>(qb));
      for (int64_t t = t0; t < t1; ++t) {
        const int64_t p = t / (subs * nqb), sub = (t / nqb) % subs, b = t % nqb;
        const int64_t pr0 = partBegin(p), pr1 = partBegin(p + 1);
        const int64_t r0 = pr0 + (pr1 - pr0) * sub / subs, r1 = pr0 + (pr1 - pr0) * (sub + 1) / subs;
        const int64_t q0 = s0 + b * qb, q1 = std::min(s1, q0 + qb);
        for (int64_t q = q0; q < q1; ++q) sel[q - q0].reset(kk);
        scanRows(m, r0, r1, q0, q1, sel.data());
        for (int64_t q = q0; q < q1; ++q) {
          if (subs == 1) {
            const ListSlot out = slot(q, p);
            sel[q - q0].drain(out.values, out.indices);
          } else {
            const size_t at = static_cast<size_t>(((p * subs + sub) * ns + (q - s0)) * kk);
            sel[q - q0].drain(&tmp_values[at], &tmp_indices[at]);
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
struct L2FloatMetric {
  static constexpr Best kBest = Best::kSmallest;
  static constexpr bool kExactOnly = false;
  static constexpr bool kNeedsNorms = false;
  const float* lib;
  const float* query;
  int d;
  int dim() const { return d; }
  const float* queryRow(int64_t q) const { return query + q * d; }
  const float* libRow(int64_t i, float*) const { return lib + i * d; }
  float fast(const float* a, const float* x) const { return l2Fast(a, x, d); }
  void fast4(const float* const a[4], const float* x, float out[4]) const { l2Fast4(a, x, d, out); }
  double exact(const float* a, const float* x) const { return l2Exact(a, x, d); }
  double bound(float estimate, double, double) const {
    return fastRelativeBound(d) * std::fabs(static_cast<double>(estimate)) + fastAbsoluteBound(d);
  }
};

// Inner product of float forms (float library, or half converted row by row).
template <typename T>
struct IpFloatMetric {
  static constexpr Best kBest = Best::kLargest;
  static constexpr bool kExactOnly = false;
  static constexpr bool kNeedsNorms = true;
  const T* lib;
  const float* query;  // float form of the chunk's queries
  int d;
  int dim() const { return d; }
  const float* queryRow(int64_t q) const { return query + q * d; }
  const float* libRow(int64_t i, float* buffer) const {
    if constexpr (std::is_same<T, float>::value) {
      (void)buffer;
      return lib + i * d;
    } else {
      const T* row = lib + i * d;
      for (int j = 0; j < d; ++j) buffer[j] = static_cast<float>(row[j]);
      return buffer;
    }
  }
  float fast(const float* a, const float* x) const { return dotFast(a, x, d); }
  void fast4(const float* const a[4], const float* x, float out[4]) const { dotFast4(a, x, d, out); }
  double exact(const float* a, const float* x) const { return dotExact(a, x, d); }
  double bound(float, double qnorm, double xnorm) const {
    return fastRelativeBound(d) * qnorm * xnorm + fastAbsoluteBound(d);
  }
};

// INT8 inner product ranked by its real value; the stored value is chosen by
// the caller (the dot product itself, or its real value).
struct IpInt8Metric {
  static constexpr Best kBest = Best::kLargest;
  static constexpr bool kExactOnly = true;
  static constexpr bool kNeedsNorms = false;
  const int8_t* lib;
  const int8_t* query;
  int d;
  int position;
  float scale;
  int dim() const { return d; }
  int32_t dot(int64_t q, int64_t i) const { return dotInt8(query + q * d, lib + i * d, d); }
  float value(int64_t q, int64_t i) const { return int8Value(dot(q, i), position, scale); }
};

}  // namespace flat_search_device

#endif  // OVRA_EXTRA_KERNELS_FLAT_SEARCH_FLAT_SEARCH_DEVICE_COMMON_H_
