#ifndef OVRA_EXTRA_KERNELS_PQ_SEARCH_PQ_SEARCH_DEVICE_COMMON_H_
#define OVRA_EXTRA_KERNELS_PQ_SEARCH_PQ_SEARCH_DEVICE_COMMON_H_
// Device-side PQ search shared by the one-stage and the two-stage kernels:
// argument validation, the candidate sequence of a query (its probed lists
// in probe order), asymmetric distances through per-list lookup tables
// (float estimates from the matrix unit, exact near the selection), and
// the partial-list layout of the workspace. Ranking uses the flat-search
// top-k (value, then the lower position). Semantics: docs/kernels.md.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "core/cpu_dispatch.h"
#include "core/device_code.h"
#include "core/device/parallel.h"
#include "core/device/topk.h"
#include "kernels/pq_add/pq_device_common.h"
#include "ovra.h"

namespace pq_search_device {

using ovra_extra::device::Best;
using ovra_extra::device::Candidate;
using ovra_extra::device::extentOk;
using ovra_extra::device::firstEntering;
using ovra_extra::device::kKernelFailed;
using ovra_extra::device::kKernelRefused;
using ovra_extra::device::paddingValue;
using ovra_extra::device::TopK;
using ovra_extra::device::tryParallelFor;

struct Search {
  const float* query;
  const float* coarse_center;
  const float* code_book;
  const int* list_size;
  const uint8_t* const* lib;
  const int32_t* const* lib_index;
  const int32_t* probe_index;
  int64_t batch, nlist, nprobe, m, topk_k, D, dsub;
  int mode;

  // Lists probed by query b, in probe order.
  int64_t probes() const { return mode == 2 ? nprobe : 1; }
  int64_t probedList(int64_t b, int64_t p) const { return mode == 2 ? probe_index[b * nprobe + p] : 0; }
};

// Checks what the search kernels read (docs/kernels.md); 0 or kKernelRefused.
inline int prepareSearch(Search& s, void* query, void* coarse_center, void* code_book, void* lib_index_size,
                         void** lib, void** lib_index, void* probe_index, ovraDataType_t query_dtype,
                         ovraDataType_t code_book_dtype, ovraDataType_t lib_dtype, ovraDataType_t lib_index_dtype,
                         ovraDataType_t value_dtype, ovraDataType_t index_dtype, unsigned int batch,
                         unsigned int nlist, unsigned int nprobe, unsigned int m, unsigned int ksub,
                         unsigned int topk_k, unsigned int D, unsigned int search_mode) {
  if (query_dtype != OVRA_DTYPE_FLOAT || code_book_dtype != OVRA_DTYPE_FLOAT || lib_dtype != OVRA_DTYPE_INT32 ||
      lib_index_dtype != OVRA_DTYPE_INT32 || value_dtype != OVRA_DTYPE_FLOAT || index_dtype != OVRA_DTYPE_INT32)
    return kKernelRefused;
  if (ksub != 256 || m == 0 || D == 0 || D % m != 0 || search_mode > 2 || nlist == 0) return kKernelRefused;
  s = Search{static_cast<const float*>(query), static_cast<const float*>(coarse_center),
             static_cast<const float*>(code_book), static_cast<const int*>(lib_index_size),
             reinterpret_cast<const uint8_t* const*>(lib), reinterpret_cast<const int32_t* const*>(lib_index),
             static_cast<const int32_t*>(probe_index), batch, nlist, nprobe, m, topk_k, D, D / m,
             static_cast<int>(search_mode)};
  const uint64_t row = uint64_t(D) * 4;
  if (!extentOk(query, uint64_t(batch) * row) || !extentOk(code_book, 256 * row) ||
      !extentOk(lib_index_size, uint64_t(nlist) * 4) || !extentOk(lib, uint64_t(nlist) * sizeof(void*)) ||
      !extentOk(lib_index, uint64_t(nlist) * sizeof(void*)))
    return kKernelRefused;
  if (s.mode != 1 && !extentOk(coarse_center, (s.mode == 2 ? uint64_t(nlist) : 1) * row)) return kKernelRefused;
  if (s.mode == 2 && !extentOk(probe_index, uint64_t(batch) * nprobe * 4)) return kKernelRefused;
  // Every probed list, and every query's candidate count, before anything is written.
  std::vector<bool> checked(static_cast<size_t>(nlist), false);
  for (int64_t b = 0; b < s.batch; ++b) {
    int64_t total = 0;
    for (int64_t p = 0; p < s.probes(); ++p) {
      const int64_t l = s.probedList(b, p);
      if (l < 0 || l >= s.nlist) return kKernelRefused;
      const int64_t n = s.list_size[l];
      if (n < 0) return kKernelRefused;
      total += n;
      if (!checked[l]) {
        if (!extentOk(s.lib[l], uint64_t(n) * m) || !extentOk(s.lib_index[l], uint64_t(n) * 4)) return kKernelRefused;
        checked[l] = true;
      }
    }
    if (total > std::numeric_limits<int32_t>::max()) return kKernelRefused;
  }
  return 0;
}

// ---- the scan ------------------------------------------------------------------------
// Estimates of a block of entries: est[j] = sum over s of tab[s][code of
// entry e0 + j], a float sum (codes sub-quantiser major, list of n entries).
// Eight entries at a time, each in a register of its own: scalar loads beat
// the vector gathers, which many hosts run slowly.
constexpr bool kLittleEndian = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;
inline void tableSums(const float* tab, const uint8_t* codes, int64_t n, int64_t m, int64_t e0, int64_t len,
                      float* est) {
  constexpr int K = pq_device::kKsub;
  int64_t j = 0;
  for (; j + 8 <= len; j += 8) {
    float a[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    for (int64_t s = 0; s < m; ++s) {
      const float* t = tab + s * K;
      uint64_t c;  // eight codes in one load
      std::memcpy(&c, codes + pq_device::codeAt(s, e0 + j, n), 8);
      if (kLittleEndian) {
        for (int u = 0; u < 8; ++u) a[u] += t[(c >> (8 * u)) & 0xff];
      } else {
        for (int u = 0; u < 8; ++u) a[u] += t[(c >> (56 - 8 * u)) & 0xff];
      }
    }
    for (int u = 0; u < 8; ++u) est[j + u] = a[u];
  }
  for (; j < len; ++j) {
    float sum = 0;
    for (int64_t s = 0; s < m; ++s) sum += tab[s * K + codes[pq_device::codeAt(s, e0 + j, n)]];
    est[j] = sum;
  }
}

// The first j in [j, n) whose estimate may enter (not above cut, or not
// finite), or n.
inline __attribute__((always_inline)) int64_t nextCandidateBody(const float* est, float cut, int64_t j, int64_t n) {
  constexpr float kMax = std::numeric_limits<float>::max();
  return firstEntering(j, n, [&](int64_t k) __attribute__((always_inline)) {
    return !(est[k] > cut) | !(std::fabs(est[k]) <= kMax);
  });
}
OVRA_BUILT_FOR_EACH_CPU(int64_t, nextCandidate, (const float* est, float cut, int64_t j, int64_t n),
                        nextCandidateBody, (est, cut, j, n))

// The code book by dimension: element (s * dsub + t) * 256 + c is element t
// of code word c of sub-quantiser s, so that one dimension of all 256 code
// words lies side by side.
inline void bookByDimension(const pq_device::CodeWords& w, std::vector<float>& out) {
  constexpr int K = pq_device::kKsub;
  const int64_t D = w.m * w.dsub;
  out.resize(static_cast<size_t>(D * K));
  for (int c = 0; c < K; ++c)
    for (int64_t s = 0; s < w.m; ++s) {
      const float* word = w.word(s, c);
      for (int64_t t = 0; t < w.dsub; ++t) out[static_cast<size_t>((s * w.dsub + t) * K + c)] = word[t];
    }
}

// The m x 256 table of squared sub-vector distances of residual r: entry
// (s, c) is pq_device::squaredL2 of sub-vector s and code word c, the same
// operations in the same order (over t), for 256 code words side by side.
inline __attribute__((always_inline)) void distanceTableBody(const float* __restrict r,
                                                             const float* __restrict by_dim, int64_t m, int64_t dsub,
                                                             double* __restrict table) {
  constexpr int K = pq_device::kKsub;
  for (int64_t s = 0; s < m; ++s) {
    double* acc = table + s * K;
    for (int c = 0; c < K; ++c) acc[c] = 0;
    for (int64_t t = 0; t < dsub; ++t) {
      const double x = static_cast<double>(r[s * dsub + t]);
      const float* w = by_dim + (s * dsub + t) * K;
      for (int c = 0; c < K; ++c) {
        const double u = x - static_cast<double>(w[c]);
        acc[c] += u * u;
      }
    }
  }
}
OVRA_BUILT_FOR_EACH_CPU(void, distanceTable,
                        (const float* r, const float* by_dim, int64_t m, int64_t dsub, double* table),
                        distanceTableBody, (r, by_dim, m, dsub, table))

// The double table of one residual, its entries computed on first use; once
// an eighth of them were needed (many entries near the selection) the whole
// table at once, faster.
class ExactTable {
 public:
  void reset(const pq_device::CodeWords& w, const float* by_dim, const float* residual) {
    w_ = &w;
    by_dim_ = by_dim;
    r_ = residual;
    const size_t n = static_cast<size_t>(w.m * pq_device::kKsub);
    if (stamp_.size() != n) {
      stamp_.assign(n, 0);
      value_.resize(n);
      now_ = 0;
    }
    if (++now_ == 0) {  // the stamps wrapped: forget them all
      std::fill(stamp_.begin(), stamp_.end(), 0);
      now_ = 1;
    }
    computed_ = 0;
    whole_ = false;
  }
  // The whole table now.
  void fill() {
    OVRA_CPU_CALL(distanceTable, (r_, by_dim_, w_->m, w_->dsub, value_.data()));
    whole_ = true;
  }
  // Distances of entries [e0, e0 + len) into out, from the whole table. Four
  // entries at a time, each summed over the sub-quantisers in order in a
  // register of its own.
  void distances(const uint8_t* codes, int64_t n, int64_t e0, int64_t len, float* out) const {
    constexpr int K = pq_device::kKsub;
    const int64_t m = w_->m;
    const double* table = value_.data();
    int64_t j = 0;
    for (; j + 4 <= len; j += 4) {
      double s0 = 0, s1 = 0, s2 = 0, s3 = 0;
      for (int64_t s = 0; s < m; ++s) {
        const double* row = table + s * K;
        const uint8_t* c = codes + pq_device::codeAt(s, e0 + j, n);
        s0 += row[c[0]];
        s1 += row[c[1]];
        s2 += row[c[2]];
        s3 += row[c[3]];
      }
      out[j] = static_cast<float>(s0);
      out[j + 1] = static_cast<float>(s1);
      out[j + 2] = static_cast<float>(s2);
      out[j + 3] = static_cast<float>(s3);
    }
    for (; j < len; ++j) {
      double sum = 0;
      for (int64_t s = 0; s < m; ++s) sum += table[s * K + codes[pq_device::codeAt(s, e0 + j, n)]];
      out[j] = static_cast<float>(sum);
    }
  }
  // The distance of an entry: its table entries summed over s in order in
  // double, rounded once to float.
  float distance(const uint8_t* codes, int64_t e, int64_t n) {
    constexpr int K = pq_device::kKsub;
    const int64_t m = w_->m;
    double sum = 0;
    if (whole_) {
      for (int64_t s = 0; s < m; ++s) sum += value_[static_cast<size_t>(s * K + codes[pq_device::codeAt(s, e, n)])];
      return static_cast<float>(sum);
    }
    for (int64_t s = 0; s < m; ++s) {
      const int c = codes[pq_device::codeAt(s, e, n)];
      const size_t at = static_cast<size_t>(s * K + c);
      if (stamp_[at] != now_) {
        value_[at] = pq_device::squaredL2(r_ + s * w_->dsub, w_->word(s, c), static_cast<int>(w_->dsub));
        stamp_[at] = now_;
        ++computed_;
      }
      sum += value_[at];
    }
    if (computed_ * 8 > static_cast<int64_t>(value_.size())) fill();
    return static_cast<float>(sum);
  }

 private:
  const pq_device::CodeWords* w_ = nullptr;
  const float* by_dim_ = nullptr;
  const float* r_ = nullptr;
  std::vector<double> value_;
  std::vector<uint32_t> stamp_;
  uint32_t now_ = 0;
  int64_t computed_ = 0;
  bool whole_ = false;
};

// Per-worker buffers of the scan, kept by each worker from call to call
// (workerBuffers).
struct ScanBuffers {
  std::vector<float> residual, norm2, tab, est;
  std::vector<double> norms;
  std::vector<int64_t> start;  // position of each probe's first candidate, then the total
  std::vector<int32_t> slots;
  ExactTable exact;
  TopK<Best::kSmallest> sel;
};

inline ScanBuffers& workerBuffers() {
  static thread_local ScanBuffers buffers;
  return buffers;
}

// Rows of residual tables (probes of a few queries) estimated at once: the
// tables of one product stay in cache.
inline int64_t tableRows(int64_t m) { return std::max<int64_t>(1, 131072 / (m * pq_device::kKsub)); }

// For queries [b0, b1): their candidate sequences each split into `parts`
// contiguous, even parts, part k holding positions [k*total/parts,
// (k+1)*total/parts); the topk_k best of each part, best first and padded,
// go to out(b, k) (a {float*, int32_t*} pair).
//
// Per probe the residual's table is estimated on the matrix unit (float,
// pq_device::estimateTables), each entry's distance estimated as a float
// sum of its table entries with the bound pq_device::tableSumBound gives,
// and only entries whose estimate may reach the part's selection (estimate -
// bound not above its worst value) are computed exactly, as defined, from
// their double table entries. Positions are offered in ascending order, so
// an entry left out is strictly farther than the worst selected one or at
// best ties with it from a later position: the rows equal those of the
// all-double scan.
template <class Out>
void searchQueries(const Search& s, const pq_device::CodeWords& w, const float* by_dim, int64_t b0, int64_t b1, int64_t parts, Out&& out,
                   ScanBuffers& buf) {
  constexpr int K = pq_device::kKsub;
  constexpr int64_t kBlock = 1024;  // entries estimated at once
  const int64_t m = s.m, D = s.D, probes = s.probes();
  const int k = static_cast<int>(s.topk_k);
  const int64_t chunk = std::max<int64_t>(1, tableRows(m) / probes);
  buf.residual.resize(static_cast<size_t>(chunk * probes * D));
  buf.norm2.resize(static_cast<size_t>(chunk * probes * m));
  buf.norms.resize(static_cast<size_t>(chunk * probes));
  buf.tab.resize(static_cast<size_t>(chunk * probes * m * K));
  buf.est.resize(static_cast<size_t>(kBlock));
  buf.slots.resize(static_cast<size_t>(k));
  for (int64_t c0 = b0; c0 < b1; c0 += chunk) {
    const int64_t c1 = std::min(b1, c0 + chunk), rows = (c1 - c0) * probes;
    for (int64_t i = 0; i < rows; ++i) {
      const int64_t b = c0 + i / probes, l = s.probedList(b, i % probes);
      const float* x = s.query + b * D;
      const float* centre = s.mode == 1 ? nullptr : s.coarse_center + (s.mode == 2 ? l : 0) * D;
      float* r = &buf.residual[static_cast<size_t>(i * D)];
      for (int64_t t = 0; t < D; ++t) r[t] = centre ? x[t] - centre[t] : x[t];
      buf.norms[i] = pq_device::subNorms(r, m, s.dsub, &buf.norm2[static_cast<size_t>(i * m)]);
    }
    pq_device::estimateTables(w, buf.residual.data(), rows, buf.norm2.data(), 0, m, buf.tab.data(), m * K);

    for (int64_t b = c0; b < c1; ++b) {
      buf.start.assign(1, 0);
      for (int64_t p = 0; p < probes; ++p) buf.start.push_back(buf.start.back() + s.list_size[s.probedList(b, p)]);
      const int64_t total = buf.start.back();
      int64_t part = 0, part_end = total / parts;
      buf.sel.reset(k);
      // Parts of a few times topk_k entries or less: most entries enter
      // their selection, so every distance is computed exactly (bound 0).
      const bool exact_only = total < 8 * k * parts;
      auto finishPart = [&] {
        const auto slot = out(b, part);
        buf.sel.drain(slot.first, buf.slots.data());
        for (int j = 0; j < k; ++j) {
          const int64_t pos = buf.slots[j];
          if (pos < 0) {
            slot.second[j] = -1;
            continue;
          }
          const int64_t p = std::upper_bound(buf.start.begin(), buf.start.end(), pos) - buf.start.begin() - 1;
          slot.second[j] = s.lib_index[s.probedList(b, p)][pos - buf.start[p]];
        }
        ++part;
        part_end = (part + 1) * total / parts;
        buf.sel.reset(k);
      };
      for (int64_t p = 0; p < probes && k > 0; ++p) {
        const int64_t l = s.probedList(b, p), n = s.list_size[l], first = buf.start[p];
        if (n == 0) continue;
        const int64_t i = (b - c0) * probes + p;
        const float* tab = &buf.tab[static_cast<size_t>(i * m * K)];
        const double bound = exact_only ? 0.0 : pq_device::tableSumBound(s.dsub, m, buf.norms[i] + w.largest_sum);
        buf.exact.reset(w, by_dim, &buf.residual[static_cast<size_t>(i * D)]);
        const uint8_t* codes = s.lib[l];
        if (exact_only) buf.exact.fill();
        for (int64_t e0 = 0; e0 < n; e0 += kBlock) {
          const int64_t len = std::min(kBlock, n - e0);
          if (exact_only)
            buf.exact.distances(codes, n, e0, len, buf.est.data());
          else
            tableSums(tab, codes, n, m, e0, len, buf.est.data());
          for (int64_t j = 0; j < len;) {
            while (first + e0 + j >= part_end) finishPart();
            const int64_t stop = std::min(len, part_end - first - e0);
            // Estimates above cut (worst + bound, rounded up) cannot enter;
            // NaN (a NaN worst, or no bound) rejects none.
            auto cutOf = [&] {
              return buf.sel.full() ? ovra_extra::device::roundUpToFloat(static_cast<double>(buf.sel.threshold()) + bound)
                                    : std::numeric_limits<float>::infinity();
            };
            float cut = cutOf();
            for (; (j = OVRA_CPU_CALL(nextCandidate, (buf.est.data(), cut, j, stop))) < stop; ++j) {
              const float v = exact_only ? buf.est[j] : buf.exact.distance(codes, e0 + j, n);
              buf.sel.push({v, static_cast<int32_t>(first + e0 + j)});
              cut = cutOf();
            }
          }
        }
      }
      while (part < parts) finishPart();
    }
  }
}

// Partial lists of the two-stage plan: list (b, k) of partial_num per query,
// K = topk_k rounded up to 32 slots each; distances first, then the ids.
struct PartialLists {
  float* values;
  int32_t* ids;
  int64_t parts, slots;
  static uint64_t bytes(uint64_t batch, uint64_t parts, uint64_t topk_k) {
    return 8 * batch * parts * ((topk_k + 31) / 32 * 32);
  }
  PartialLists(void* workspace, int64_t batch, int64_t parts_, int64_t topk_k)
      : values(static_cast<float*>(workspace)), parts(parts_), slots((topk_k + 31) / 32 * 32) {
    ids = reinterpret_cast<int32_t*>(values + batch * parts * slots);
  }
  int64_t at(int64_t b, int64_t k) const { return (b * parts + k) * slots; }
};

}  // namespace pq_search_device

#endif  // OVRA_EXTRA_KERNELS_PQ_SEARCH_PQ_SEARCH_DEVICE_COMMON_H_
