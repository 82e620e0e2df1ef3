// Device code of the single-kernel L2 search. Up to 1024 queries against up
// to 78000 rows it keeps the whole distance matrix in the workspace; beyond
// that every core of the launch keeps the nk nearest rows of its share of the
// library per query, and the lists are merged at the end.
#include <algorithm>
#include <new>
#include <vector>

#include "core/device_code.h"
#include "kernels/flat_search/flat_search_device_common.h"
#include "kernels/flat_search/flat_search_kernels.h"

namespace {

using namespace flat_search_device;

// Fills matrix[q][i] with the products of the estimates (one matrix product
// over the device's cores), then selects each query's nk nearest rows,
// recomputing exactly only what the estimate's bound admits. False when the
// emulation ran out of host memory.
bool fullMatrixSearch(const L2FloatMetric& m, int64_t nlib, int64_t nq, int nk, float* matrix, float* topk_distance,
                      int32_t* topk_index) {
  const EstimateFilter<Best::kSmallest> filter(m.d);
  try {
    productsOf(m.query, nq, m.lib, nlib, m.d, matrix);
    // The facts of every row, set in parallel in blocks of rows.
    RowFacts facts;
    facts.reserve(nlib);
    constexpr int64_t kRows = 1024;
    std::vector<double> largest(static_cast<size_t>(ceilDiv<int64_t>(nlib, kRows)), 0.0);
    parallelFor(ceilDiv<int64_t>(nlib, kRows), 1, [&](int64_t b0, int64_t b1) {
      for (int64_t bl = b0; bl < b1; ++bl)
        largest[bl] = facts.set(filter, m.lib + bl * kRows * m.d, m.d, bl * kRows, std::min(kRows, nlib - bl * kRows));
    });
    for (double v : largest) facts.largest = std::max(facts.largest, v);
    return tryParallelFor(nq, 1, [&](int64_t q0, int64_t q1) {
      TopK<Best::kSmallest> sel;
      for (int64_t q = q0; q < q1; ++q) {
        sel.reset(nk);
        const float* qrow = m.query + q * m.d;
        offerRows(m, filter, qrow, dotExact(qrow, qrow, m.d), matrix + q * nlib, facts, m.lib, m.d, 0, nlib,
                  sel);
        sel.drain(topk_distance + q * nk, topk_index + q * nk);
      }
    });
  } catch (const std::bad_alloc&) {
    return false;
  }
}

int flatSearchUnionxDevice(const void* lib, const void* query, void* workspace, void* topk_distance, void* topk_index,
                           ovraDataType_t lib_dtype, ovraDataType_t query_dtype, ovraDataType_t distance_dtype,
                           ovraDataType_t index_dtype, unsigned int nlib, unsigned int d, unsigned int nq,
                           unsigned int nk) {
  if (lib_dtype != OVRA_DTYPE_FLOAT || query_dtype != OVRA_DTYPE_FLOAT || distance_dtype != OVRA_DTYPE_FLOAT ||
      index_dtype != OVRA_DTYPE_INT32)
    return kKernelRefused;
  const uint64_t out_bytes = uint64_t{nq} * nk * 4;
  if (!extentOk(lib, uint64_t{nlib} * d * 4) || !extentOk(query, uint64_t{nq} * d * 4) ||
      !extentOk(topk_distance, out_bytes) || !extentOk(topk_index, out_bytes))
    return kKernelRefused;
  const L2FloatMetric metric{static_cast<const float*>(lib), static_cast<const float*>(query), static_cast<int>(d)};
  float* distances = static_cast<float*>(topk_distance);
  int32_t* indices = static_cast<int32_t*>(topk_index);
  if (nq <= 1024 && nlib <= 78000) {
    if (!extentOk(workspace, uint64_t{nq} * nlib * 4)) return kKernelRefused;
    return fullMatrixSearch(metric, nlib, nq, static_cast<int>(nk), static_cast<float*>(workspace), distances,
                            indices)
               ? 0
               : kKernelFailed;
  }
  const int64_t ncores = launchCores();
  if (!extentOk(workspace, CoreCandidates::bytes(nq, nk, static_cast<uint64_t>(ncores)))) return kKernelRefused;
  const CoreCandidates lists(workspace, nq, nk, ncores);
  const bool ok = partTopk(metric, nlib, nq, ncores, static_cast<int>(nk), lists) &&
                  mergeLists<Best::kSmallest>(nq, ncores, static_cast<int>(nk), static_cast<int>(nk), lists,
                                              [](float v) { return v; }, distances, indices);
  return ok ? 0 : kKernelFailed;
}

}  // namespace

OVRA_KERNEL_STUB(QDXUnionxFlatSearch,
                 (const void* lib, const void* query, void* workspace, void* topk_distance, void* topk_index,
                  ovraDataType_t lib_dtype, ovraDataType_t query_dtype, ovraDataType_t distance_dtype,
                  ovraDataType_t index_dtype, unsigned int nlib, unsigned int d, unsigned int nq, unsigned int nk),
                 lib, query, workspace, topk_distance, topk_index, lib_dtype, query_dtype, distance_dtype,
                 index_dtype, nlib, d, nq, nk)

#define FLAT_SEARCH_UNIONX_KERNELS(K)                                                                   \
  K("_Z19QDXUnionxFlatSearchPKvS0_PvS1_S1_14ovraDataType_tS2_S2_S2_jjjj", QDXUnionxFlatSearch, \
    flatSearchUnionxDevice)
OVRA_DEVICE_IMAGE(FLAT_SEARCH_UNIONX_KERNELS)
