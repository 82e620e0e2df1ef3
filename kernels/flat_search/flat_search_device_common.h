#ifndef OVRA_EXTRA_KERNELS_FLAT_SEARCH_FLAT_SEARCH_DEVICE_COMMON_H_
#define OVRA_EXTRA_KERNELS_FLAT_SEARCH_FLAT_SEARCH_DEVICE_COMMON_H_
// Device side of the flat-search kernels: the partitioned library scan over
// the values of core/device/dot.h into the selections of core/device/topk.h.
// Device code only: platform headers and the standard library. Semantics:
// docs/kernels.md.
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

#include "core/device/dot.h"
#include "core/device/parallel.h"
#include "core/device/topk.h"
#include "core/device_code.h"
#include "ovra.h"

namespace flat_search_device {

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
