#ifndef OVRA_EXTRA_KERNELS_PQ_ADD_PQ_DEVICE_COMMON_H_
#define OVRA_EXTRA_KERNELS_PQ_ADD_PQ_DEVICE_COMMON_H_
// Device-side arithmetic of the IVF-PQ index shared by the add, remove and
// search kernels: the list layout (codes sub-quantiser major, m x n bytes),
// encoding a vector, and the add and remove bodies. Device code only.
// Semantics: docs/kernels.md ("Product quantisation").
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "core/device_code.h"
#include "core/device/parallel.h"
#include "kernels/pq_add/pq_add_kernels.h"

namespace pq_device {

using flat_search_device::extentOk;
using flat_search_device::kKernelFailed;
using flat_search_device::kKernelRefused;
using flat_search_device::tryParallelFor;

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

// Codes of the vector x (m * dsub floats): for each sub-quantiser the nearest
// code word, ties to the lower code, all-NaN distances to code 0.
inline void encodeVector(const float* x, const float* code_book, int m, int dsub, uint8_t* codes) {
  for (int s = 0; s < m; ++s) {
    const float* sub = x + static_cast<int64_t>(s) * dsub;
    double best = std::numeric_limits<double>::infinity();
    int best_code = 0;
    for (int c = 0; c < kKsub; ++c) {
      const double dist = squaredL2(sub, code_book + (static_cast<int64_t>(c) * m + s) * dsub, dsub);
      if (dist < best) {
        best = dist;
        best_code = c;
      }
    }
    codes[s] = static_cast<uint8_t>(best_code);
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
  bool ok = tryParallelFor(rows, 64, [&](int64_t r0, int64_t r1) {
    std::vector<float> x(static_cast<size_t>(d));
    for (int64_t r = r0; r < r1; ++r) {
      const float* row = add + r * d;
      if (residual) {
        const float* centre = coarse_center + static_cast<int64_t>(row_list[r]) * d;
        for (int t = 0; t < d; ++t) x[t] = row[t] - centre[t];
        row = x.data();
      }
      encodeVector(row, code_book, m, dsub, &new_codes[static_cast<size_t>(r * m)]);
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
