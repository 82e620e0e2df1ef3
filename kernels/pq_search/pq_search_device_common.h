#ifndef OVRA_EXTRA_KERNELS_PQ_SEARCH_PQ_SEARCH_DEVICE_COMMON_H_
#define OVRA_EXTRA_KERNELS_PQ_SEARCH_PQ_SEARCH_DEVICE_COMMON_H_
// Device-side PQ search shared by the one-stage and the two-stage kernels:
// argument validation, the candidate sequence of a query (its probed lists
// in probe order), asymmetric distances through per-list lookup tables, and
// the partial-list layout of the workspace. Ranking uses the flat-search
// top-k (value, then the lower position). Semantics: docs/kernels.md.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include "core/device_code.h"
#include "core/device/parallel.h"
#include "core/device/topk.h"
#include "kernels/pq_add/pq_device_common.h"
#include "ovra.h"

namespace pq_search_device {

using flat_search_device::Best;
using flat_search_device::Candidate;
using flat_search_device::extentOk;
using flat_search_device::kKernelFailed;
using flat_search_device::kKernelRefused;
using flat_search_device::paddingValue;
using flat_search_device::TopK;
using flat_search_device::tryParallelFor;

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

// Per-thread buffers of one query's scan.
struct QueryScan {
  std::vector<float> residual;
  std::vector<double> table, acc;
  std::vector<float> distance;   // one per candidate, in position order
  std::vector<int64_t> start;    // position of each probe's first candidate, then the total
  std::vector<int64_t> list_of;  // list of each probe
};

// Distances of every candidate of query b: for each probed list the residual
// (float), the m x 256 table of squared sub-vector distances (double), then
// each entry's sum over the sub-quantisers in order, rounded once to float.
inline void scanQuery(const Search& s, int64_t b, QueryScan& q) {
  const int64_t m = s.m, dsub = s.dsub, D = s.D;
  q.residual.resize(static_cast<size_t>(D));
  q.table.resize(static_cast<size_t>(m * pq_device::kKsub));
  q.start.assign(1, 0);
  q.list_of.clear();
  q.distance.clear();
  const float* x = s.query + b * D;
  for (int64_t p = 0; p < s.probes(); ++p) {
    const int64_t l = s.probedList(b, p);
    const int64_t n = s.list_size[l];
    q.list_of.push_back(l);
    q.start.push_back(q.start.back() + n);
    if (n == 0) continue;
    const float* centre = s.mode == 1 ? nullptr : s.coarse_center + (s.mode == 2 ? l : 0) * D;
    for (int64_t t = 0; t < D; ++t) q.residual[t] = centre ? x[t] - centre[t] : x[t];
    for (int64_t j = 0; j < m; ++j)
      for (int c = 0; c < pq_device::kKsub; ++c)
        q.table[j * pq_device::kKsub + c] = pq_device::squaredL2(
            &q.residual[j * dsub], s.code_book + (static_cast<int64_t>(c) * m + j) * dsub, static_cast<int>(dsub));
    q.acc.assign(static_cast<size_t>(n), 0.0);
    const uint8_t* codes = s.lib[l];
    for (int64_t j = 0; j < m; ++j) {
      const double* row = &q.table[j * pq_device::kKsub];
      const uint8_t* c = codes + pq_device::codeAt(j, 0, n);
      for (int64_t e = 0; e < n; ++e) q.acc[e] += row[c[e]];
    }
    for (int64_t e = 0; e < n; ++e) q.distance.push_back(static_cast<float>(q.acc[e]));
  }
}

// Id of the candidate at position pos of the last scanned query.
inline int32_t idAt(const Search& s, const QueryScan& q, int64_t pos) {
  const int64_t p = std::upper_bound(q.start.begin(), q.start.end(), pos) - q.start.begin() - 1;
  return s.lib_index[q.list_of[p]][pos - q.start[p]];
}

// The k best of positions [p0, p1) into values and ids (best first, padded with +inf and -1).
inline void selectRange(const Search& s, const QueryScan& q, int64_t p0, int64_t p1, TopK<Best::kSmallest>& sel,
                        std::vector<int32_t>& slots, float* values, int32_t* ids) {
  const int k = static_cast<int>(s.topk_k);
  sel.reset(k);
  for (int64_t p = p0; p < p1; ++p) sel.push({q.distance[p], static_cast<int32_t>(p)});
  slots.resize(static_cast<size_t>(k));
  sel.drain(values, slots.data());
  for (int j = 0; j < k; ++j) ids[j] = slots[j] < 0 ? -1 : idAt(s, q, slots[j]);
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
