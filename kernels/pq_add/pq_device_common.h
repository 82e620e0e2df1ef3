#ifndef OVRA_EXTRA_KERNELS_PQ_ADD_PQ_DEVICE_COMMON_H_
#define OVRA_EXTRA_KERNELS_PQ_ADD_PQ_DEVICE_COMMON_H_
// Device-side arithmetic of the IVF-PQ index shared by the add, remove and
// search kernels: the list layout (codes sub-quantiser major, m x n bytes),
// encoding a vector, and the add and remove bodies. Device code only.
// Semantics: docs/kernels.md ("Product quantisation").
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include <new>

#include "core/device_code.h"
#include "core/device/dot.h"
#include "core/device/parallel.h"
#include "kernels/pq_add/pq_add_kernels.h"
#include "kesh_device_math.h"

namespace pq_device {

using ovra_extra::device::extentOk;
using ovra_extra::device::kKernelFailed;
using ovra_extra::device::kKernelRefused;
using ovra_extra::device::tryParallelFor;

constexpr int kKsub = 256;

// Byte offset of entry e's code for sub-quantiser s in a list of n entries.
inline int64_t codeAt(int64_t s, int64_t e, int64_t n) { return s * n + e; }

// Squared L2 distance of two float runs of length n, accumulated in double.
inline double squaredL2(const float* a, const float* b, int n) {
  double s = 0.0;
  for (int t = 0; t < n; ++t) {
    const double u = static_cast<double>(a[t]) - static_cast<double>(b[t]);
    s += u * u;
  }
  return s;
}

// ---- float estimates of the sub-vector distance tables --------------------------------
// The table of a vector r holds, for every sub-quantiser s and code word c,
// T[s][c] = |r_s - w_sc|^2. Its defined values are double sums
// (squaredL2); the estimates come from the device's matrix unit as
// |r_s|^2 + |w_sc|^2 - 2 r_s.w_sc in float. Error of one estimate: the norms
// and the product within gamma_dsub (|r_s|^2 + |w_sc|^2) together, three
// roundings combining them, so within (dsub + 4) u (|r_s|^2 + |w_sc|^2), u =
// 2^-24. A float sum of `terms` such estimates adds at most (terms - 1) u
// times the sum of their magnitudes, each below 2 (|r_s|^2 + |w_sc|^2). The
// double sums the estimates stand for lie within (dsub + terms + 2) 2^-53 of
// the real values. So with N = sum over the terms of |r_s|^2 plus the
// largest |w_sc|^2 of each s, every such sum lies within
// (dsub + 2 terms + 16) 2^-23 N of its estimate, with room to spare, plus an
// absolute allowance for products that underflow. Estimates that are not
// finite (overflow in float) carry no bound: callers recompute them.
inline double tableSumBound(int64_t dsub, int64_t terms, double norms) {
  const int64_t d = dsub + 2 * terms;
  if (d > ovra_extra::device::kLargestBoundedDim) return std::numeric_limits<double>::quiet_NaN();
  return ovra_extra::device::estimateRelativeBound(static_cast<int>(d)) * norms +
         ovra_extra::device::estimateAbsoluteBound(static_cast<int>(4 * d * terms));
}

// The code book's squared sub-vector norms (float, [s][c]) and each
// sub-quantiser's largest (+inf when one is not finite), shared by every
// vector of a call.
struct CodeWords {
  const float* book;
  int64_t m, dsub;
  std::vector<float> norm2;
  std::vector<double> largest;
  double largest_sum = 0;
  CodeWords(const float* book_, int64_t m_, int64_t dsub_)
      : book(book_), m(m_), dsub(dsub_), norm2(static_cast<size_t>(m_ * kKsub)), largest(static_cast<size_t>(m_)) {
    for (int64_t s = 0; s < m; ++s) {
      double most = 0;
      for (int c = 0; c < kKsub; ++c) {
        const float* w = word(s, c);
        const float n2 = static_cast<float>(ovra_extra::device::dotExact(w, w, static_cast<int>(dsub)));
        norm2[static_cast<size_t>(s * kKsub + c)] = n2;
        most = std::isfinite(n2) ? std::max(most, static_cast<double>(n2)) : std::numeric_limits<double>::infinity();
      }
      largest[static_cast<size_t>(s)] = most;
      largest_sum += most;
    }
  }
  const float* word(int64_t s, int c) const { return book + (static_cast<int64_t>(c) * m + s) * dsub; }
};

// Squared norms of the m sub-vectors of x into norm2 (float); returns their
// sum (double).
inline double subNorms(const float* x, int64_t m, int64_t dsub, float* norm2) {
  double total = 0;
  for (int64_t s = 0; s < m; ++s) {
    const double n2 = ovra_extra::device::dotExact(x + s * dsub, x + s * dsub, static_cast<int>(dsub));
    norm2[s] = static_cast<float>(n2);
    total += n2;
  }
  return total;
}

// Estimated tables of rows x[0 .. rows) (row i at x + i * D, its sub-norms
// at norm2 + i * m) for sub-quantisers [s0, s1): entry (i, s, c) at
// tab[i * ld_tab + (s - s0) * 256 + c]. One batched product on the matrix
// unit (a batch entry per sub-quantiser), then the norms. Throws when the
// unit cannot run (out of host memory), for the kernel's parallel loop.
inline void estimateTables(const CodeWords& w, const float* x, int64_t rows, const float* norm2, int64_t s0,
                           int64_t s1, float* tab, int64_t ld_tab) {
  const int64_t m = w.m, dsub = w.dsub, D = m * dsub;
  if (keshGemmStridedBatched(KESH_MATH_OP_N, KESH_MATH_OP_T, rows, kKsub, dsub, 1.0f, x + s0 * dsub, KESH_MATH_FLOAT,
                             D, dsub, w.book + s0 * dsub, KESH_MATH_FLOAT, D, dsub, 0.0f, tab, KESH_MATH_FLOAT,
                             ld_tab, kKsub, s1 - s0) != KESH_MATH_SUCCESS)
    throw std::bad_alloc();
  for (int64_t i = 0; i < rows; ++i)
    for (int64_t s = s0; s < s1; ++s) {
      const float rn = norm2[i * m + s];
      const float* wn = &w.norm2[static_cast<size_t>(s * kKsub)];
      float* t = tab + i * ld_tab + (s - s0) * kKsub;
      for (int c = 0; c < kKsub; ++c) t[c] = (rn + wn[c]) - 2.0f * t[c];
    }
}

// ---- encoding ---------------------------------------------------------------------------
// Code of sub-vector x of sub-quantiser s: the nearest code word by the
// double distance, ties to the lower code, all-NaN distances to code 0.
// est (or null) holds the 256 estimated distances with their bound: only
// code words whose estimate is within twice the bound of the smallest can be
// the nearest (any other is strictly farther than the one of the smallest
// estimate), so only those are computed exactly, in ascending order.
inline uint8_t nearestCode(const CodeWords& w, const float* x, int64_t s, const float* est, double bound) {
  const int dsub = static_cast<int>(w.dsub);
  float least = std::numeric_limits<float>::infinity();
  bool filtered = est != nullptr && std::isfinite(bound);
  for (int c = 0; filtered && c < kKsub; ++c) {
    filtered = std::fabs(est[c]) <= std::numeric_limits<float>::max();
    least = std::min(least, est[c]);
  }
  const double cut = static_cast<double>(least) + 2.0 * bound;
  double best = std::numeric_limits<double>::infinity();
  int best_code = 0;
  for (int c = 0; c < kKsub; ++c) {
    if (filtered && static_cast<double>(est[c]) > cut) continue;
    const double dist = squaredL2(x, w.word(s, c), dsub);
    if (dist < best) {
      best = dist;
      best_code = c;
    }
  }
  return static_cast<uint8_t>(best_code);
}

// Codes of rows x[0 .. rows) (row i at x + i * D) into codes[i * m + s].
// scratch grows to what the estimates need.
inline void encodeRows(const CodeWords& w, const float* x, int64_t rows, uint8_t* codes, std::vector<float>& scratch) {
  const int64_t m = w.m, dsub = w.dsub, D = m * dsub;
  scratch.resize(static_cast<size_t>(rows * (m + kKsub)));
  float* norm2 = scratch.data();
  float* tab = norm2 + rows * m;
  for (int64_t i = 0; i < rows; ++i) subNorms(x + i * D, m, dsub, norm2 + i * m);
  for (int64_t s = 0; s < m; ++s) {
    estimateTables(w, x, rows, norm2, s, s + 1, tab, kKsub);
    for (int64_t i = 0; i < rows; ++i) {
      const double bound = tableSumBound(dsub, 1, static_cast<double>(norm2[i * m + s]) + w.largest[s]);
      codes[i * m + s] = nearestCode(w, x + i * D + s * dsub, s, tab + i * kKsub, bound);
    }
  }
}

// The whole add (docs/kernels.md): rows dealt out to the named lists in
// order, encoded, appended after each list's old entries in its destination;
// every list written, sizes updated. Refuses before writing anything.
inline int productQuantizationAdd(int batch, const float* add, const int* add_ids, const float* coarse_center,
                                  const float* code_book, unsigned char** src_lib, int** src_lib_ids,
                                  unsigned char** dst_lib, int** dst_lib_ids, int* every_list_size,
                                  int nlist_num_for_add, const int* list_ids_for_add, const int* insert_num_per_list,
                                  int nlist, int m, int ksub, int d, int mode) {
  if (batch < 0 || m <= 0 || ksub != kKsub || d <= 0 || d % m != 0 || nlist <= 0 || nlist_num_for_add < 0 ||
      mode < 0 || mode > 2)
    return kKernelRefused;
  const bool residual = mode != 1;
  const uint64_t vec_bytes = uint64_t(d) * 4, lists = uint64_t(nlist), picks = uint64_t(nlist_num_for_add);
  if (!extentOk(add, uint64_t(batch) * vec_bytes) || !extentOk(add_ids, uint64_t(batch) * 4) ||
      !extentOk(code_book, uint64_t(kKsub) * vec_bytes) || !extentOk(every_list_size, lists * 4) ||
      !extentOk(list_ids_for_add, picks * 4) || !extentOk(insert_num_per_list, picks * 4) ||
      !extentOk(src_lib, lists * sizeof(void*)) || !extentOk(src_lib_ids, lists * sizeof(void*)) ||
      !extentOk(dst_lib, lists * sizeof(void*)) || !extentOk(dst_lib_ids, lists * sizeof(void*)) ||
      (residual && !extentOk(coarse_center, lists * vec_bytes)))
    return kKernelRefused;

  std::vector<int64_t> old_size(static_cast<size_t>(nlist)), new_size(static_cast<size_t>(nlist));
  for (int j = 0; j < nlist; ++j) {
    old_size[j] = every_list_size[j];
    if (old_size[j] < 0) return kKernelRefused;
  }
  new_size = old_size;
  // Row r joins list row_list[r]; rows come in runs, one per pick, in pick order.
  std::vector<int> row_list;
  for (int i = 0; i < nlist_num_for_add; ++i) {
    const int list = list_ids_for_add[i], count = insert_num_per_list[i];
    if (list < 0 || list >= nlist || count < 0 || int64_t(row_list.size()) + count > batch) return kKernelRefused;
    row_list.insert(row_list.end(), static_cast<size_t>(count), list);
    new_size[list] += count;
  }
  for (int j = 0; j < nlist; ++j) {
    const uint64_t n = uint64_t(old_size[j]), nn = uint64_t(new_size[j]);
    if (new_size[j] > std::numeric_limits<int32_t>::max()) return kKernelRefused;
    if (!extentOk(src_lib[j], n * m) || !extentOk(src_lib_ids[j], n * 4) || !extentOk(dst_lib[j], nn * m) ||
        !extentOk(dst_lib_ids[j], nn * 4))
      return kKernelRefused;
  }

  const int dsub = d / m;
  const int64_t rows = static_cast<int64_t>(row_list.size());
  std::vector<uint8_t> new_codes(static_cast<size_t>(rows * m));
  const CodeWords words(code_book, m, dsub);
  constexpr int64_t kRowBlock = 64;  // rows per product: their tables stay in cache
  bool ok = tryParallelFor(rows, kRowBlock, [&](int64_t r0, int64_t r1) {
    std::vector<float> x, scratch;
    for (int64_t b0 = r0; b0 < r1; b0 += kRowBlock) {
      const int64_t n = std::min(kRowBlock, r1 - b0);
      x.resize(static_cast<size_t>(n * d));
      for (int64_t i = 0; i < n; ++i) {
        const int64_t r = b0 + i;
        const float* row = add + r * d;
        const float* centre = residual ? coarse_center + static_cast<int64_t>(row_list[r]) * d : nullptr;
        float* out = &x[static_cast<size_t>(i * d)];
        for (int t = 0; t < d; ++t) out[t] = centre ? row[t] - centre[t] : row[t];
      }
      encodeRows(words, x.data(), n, &new_codes[static_cast<size_t>(b0 * m)], scratch);
    }
  });
  std::vector<std::vector<int64_t>> rows_of(static_cast<size_t>(nlist));
  for (int64_t r = 0; r < rows; ++r) rows_of[row_list[r]].push_back(r);
  ok = ok && tryParallelFor(nlist, 1, [&](int64_t j0, int64_t j1) {
    std::vector<uint8_t> old_codes;
    std::vector<int> old_ids;
    for (int64_t j = j0; j < j1; ++j) {
      const int64_t n = old_size[j], nn = new_size[j];
      if (nn == n && dst_lib[j] == src_lib[j] && dst_lib_ids[j] == src_lib_ids[j]) continue;
      // The destination may be the source: take the old list first.
      old_codes.assign(src_lib[j], src_lib[j] + n * m);
      old_ids.assign(src_lib_ids[j], src_lib_ids[j] + n);
      unsigned char* codes = dst_lib[j];
      int* ids = dst_lib_ids[j];
      for (int64_t s = 0; s < m; ++s) {
        if (n > 0) std::memcpy(codes + codeAt(s, 0, nn), &old_codes[static_cast<size_t>(codeAt(s, 0, n))], n);
        int64_t e = n;
        for (int64_t r : rows_of[j]) codes[codeAt(s, e++, nn)] = new_codes[static_cast<size_t>(r * m + s)];
      }
      if (n > 0) std::memcpy(ids, old_ids.data(), static_cast<size_t>(n) * 4);
      int64_t e = n;
      for (int64_t r : rows_of[j]) ids[e++] = add_ids[r];
    }
  });
  if (!ok) return kKernelFailed;
  for (int j = 0; j < nlist; ++j) every_list_size[j] = static_cast<int>(new_size[j]);
  return 0;
}

// The device function of both add kernels (their parameter list).
inline int productQuantizationAddKernel PQ_ADD_KERNEL_PARAMS {
  (void)residual_add;  // scratch of the device; the emulation needs none
  return productQuantizationAdd(batch, add, add_ids, coarse_center, code_book, src_lib, src_lib_ids, dst_lib,
                                dst_lib_ids, every_list_size, nlist_num_for_add, list_ids_for_add,
                                insert_num_per_list, nlist, m, ksub, d, mode);
}

// Removes entry offset of list nlist_idx in place; the later entries move
// down by one (docs/kernels.md). nlist < 0: the size array's length is not
// known and only its element nlist_idx is checked.
inline int productQuantizationRemove(int nlist_idx, int offset, unsigned char* codes, int* code_ids,
                                     int* every_list_size, int nlist, int m) {
  if (nlist_idx < 0 || m <= 0 || (nlist >= 0 && nlist_idx >= nlist)) return kKernelRefused;
  if (!extentOk(every_list_size, (uint64_t(nlist_idx) + 1) * 4)) return kKernelRefused;
  const int64_t n = every_list_size[nlist_idx];
  if (n < 1 || offset < 0 || offset >= n) return kKernelRefused;
  if (!extentOk(codes, uint64_t(n) * m) || !extentOk(code_ids, uint64_t(n) * 4)) return kKernelRefused;
  // Forward compaction: every byte is read before its place is written.
  int64_t to = 0;
  for (int64_t s = 0; s < m; ++s)
    for (int64_t e = 0; e < n; ++e)
      if (e != offset) codes[to++] = codes[codeAt(s, e, n)];
  for (int64_t e = offset + 1; e < n; ++e) code_ids[e - 1] = code_ids[e];
  every_list_size[nlist_idx] = static_cast<int>(n - 1);
  return 0;
}

}  // namespace pq_device

#endif  // OVRA_EXTRA_KERNELS_PQ_ADD_PQ_DEVICE_COMMON_H_
