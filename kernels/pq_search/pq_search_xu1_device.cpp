// Device code of stage 1 of the two-stage PQ search: each query's candidate
// sequence split into one contiguous part per core of the launch, and each
// part's topk_k best written as a partial list into the workspace.
#include <utility>

#include "core/device_code.h"
#include "kernels/pq_search/pq_search_device_common.h"
#include "kernels/pq_search/pq_search_kernels.h"

namespace {

using namespace pq_search_device;

// Returns kKernelRefused when prepareSearch rejects the arguments or the workspace is too small,
// kKernelFailed when the parallel loop reports failure, and 0 otherwise. The output tensors are
// left untouched here.
int pqSearchXu1Device(void* query, void* residual_query, void* coarse_center, void* code_book, void* lib_index_size,
                      void** lib, void** lib_index, void* probe_index, void* workspace, void* topk_output_value,
                      void* topk_output_index, ovraDataType_t query_dtype, ovraDataType_t code_book_dtype,
                      ovraDataType_t lib_dtype, ovraDataType_t lib_index_dtype,
                      ovraDataType_t topk_output_value_dtype, ovraDataType_t topk_output_index_dtype,
                      unsigned int batch, unsigned int nlist, unsigned int nprobe, unsigned int m, unsigned int ksub,
                      unsigned int topk_k, unsigned int D, unsigned int search_mode) {
  (void)residual_query;  // scratch of the device; the emulation needs none
  (void)topk_output_value;  // written by stage 2
  (void)topk_output_index;
  Search s{};
  if (prepareSearch(s, query, coarse_center, code_book, lib_index_size, lib, lib_index, probe_index, query_dtype,
                    code_book_dtype, lib_dtype, lib_index_dtype, topk_output_value_dtype, topk_output_index_dtype,
                    batch, nlist, nprobe, m, ksub, topk_k, D, search_mode) != 0)
    return kKernelRefused;
  // The partial-list count per query equals the core count of the launch. The extent check and the
  // PartialLists layout below both use this same count, so the workspace holds batch × parts ×
  // topk_k entries.
  const int64_t parts = ovra_extra::device::launchCores();
  // Refuses the launch instead of writing past the caller's buffer when the workspace is shorter
  // than the partial lists need.
  if (!extentOk(workspace, PartialLists::bytes(batch, uint64_t(parts), topk_k))) return kKernelRefused;
  const PartialLists out(workspace, s.batch, parts, s.topk_k);
  const pq_device::CodeWords words(s.code_book, s.m, s.dsub);
  std::vector<float> by_dim;
  // Builds the dimension-ordered copy of the code book once, before the workers start. All workers
  // then read it through by_dim.data(), so it must stay alive and unchanged until tryParallelFor
  // returns.
  bookByDimension(words, by_dim);
  // Splits the queries into ranges [b0, b1) with a grain of 1. A false result from tryParallelFor
  // turns into kKernelFailed.
  const bool ok = tryParallelFor(s.batch, 1, [&](int64_t b0, int64_t b1) {
    // The callback maps query b and part k to the value and id pointers at offset out.at(b, k).
    // Each part therefore fills its own list, and no two parts share output space.
    searchQueries(s, words, by_dim.data(), b0, b1, parts, [&](int64_t b, int64_t k) {
      return std::make_pair(out.values + out.at(b, k), out.ids + out.at(b, k));
    }, workerBuffers());
  });
  return ok ? 0 : kKernelFailed;
}

}  // namespace

OVRA_KERNEL_STUB(QDXXU1PqSearch,
                 (void* query, void* residual_query, void* coarse_center, void* code_book, void* lib_index_size,
                  void** lib, void** lib_index, void* probe_index, void* workspace, void* topk_output_value,
                  void* topk_output_index, ovraDataType_t query_dtype, ovraDataType_t code_book_dtype,
                  ovraDataType_t lib_dtype, ovraDataType_t lib_index_dtype, ovraDataType_t topk_output_value_dtype,
                  ovraDataType_t topk_output_index_dtype, unsigned int batch, unsigned int nlist,
                  unsigned int nprobe, unsigned int m, unsigned int ksub, unsigned int topk_k, unsigned int D,
                  unsigned int search_mode),
                 query, residual_query, coarse_center, code_book, lib_index_size, lib, lib_index, probe_index,
                 workspace, topk_output_value, topk_output_index, query_dtype, code_book_dtype, lib_dtype,
                 lib_index_dtype, topk_output_value_dtype, topk_output_index_dtype, batch, nlist, nprobe, m, ksub,
                 topk_k, D, search_mode)

// coarse_center (2) may be NULL in mode 1, probe_index (7) in modes 0 and 1.
#define PQ_SEARCH_XU1_KERNELS(K) \
  K("_Z14QDXXU1PqSearchPvS_S_S_S_PS_S0_S_S_S_S_14ovraDataType_tS1_S1_S1_S1_S1_jjjjjjjj", \
    QDXXU1PqSearch, pqSearchXu1Device, 2, 7)
OVRA_DEVICE_IMAGE(PQ_SEARCH_XU1_KERNELS)
