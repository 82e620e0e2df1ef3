// Device code of the one-stage PQ search: every query's probed lists scanned
// and its topk_k nearest entries written, in one union task.
#include <utility>

#include "core/device_code.h"
#include "kernels/pq_search/pq_search_device_common.h"
#include "kernels/pq_search/pq_search_kernels.h"

namespace {

using namespace pq_search_device;

// Checks the arguments through prepareSearch and the output extents, and lays the code book out by
// dimension once. It then runs searchQueries over all queries with one part each, so each query's
// selection goes straight into its output row. Returns 0, kKernelRefused or kKernelFailed.
int pqSearchUxDevice(void* query, void* residual_query, void* coarse_center, void* code_book, void* lib_index_size,
                     void** lib, void** lib_index, void* probe_index, void* topk_output_value,
                     void* topk_output_index, ovraDataType_t query_dtype, ovraDataType_t code_book_dtype,
                     ovraDataType_t lib_dtype, ovraDataType_t lib_index_dtype, ovraDataType_t topk_output_value_dtype,
                     ovraDataType_t topk_output_index_dtype, unsigned int batch, unsigned int nlist,
                     unsigned int nprobe, unsigned int m, unsigned int ksub, unsigned int topk_k, unsigned int D,
                     unsigned int search_mode) {
  (void)residual_query;  // scratch of the device; the emulation needs none
  // Starts zero-filled and is only set when prepareSearch accepts the call; a refused call writes
  // nothing.
  Search s{};
  // The output dtypes are checked as the value and index types, which must be float and int32.
  if (prepareSearch(s, query, coarse_center, code_book, lib_index_size, lib, lib_index, probe_index, query_dtype,
                    code_book_dtype, lib_dtype, lib_index_dtype, topk_output_value_dtype, topk_output_index_dtype,
                    batch, nlist, nprobe, m, ksub, topk_k, D, search_mode) != 0)
    return kKernelRefused;
  // Both outputs hold batch * topk_k four-byte elements: float distances and int32 ids.
  const uint64_t out_bytes = uint64_t(batch) * topk_k * 4;
  if (!extentOk(topk_output_value, out_bytes) || !extentOk(topk_output_index, out_bytes)) return kKernelRefused;
  float* values = static_cast<float*>(topk_output_value);
  int32_t* ids = static_cast<int32_t*>(topk_output_index);
  const pq_device::CodeWords words(s.code_book, s.m, s.dsub);
  // Built once per call and read by every worker. Element (s * dsub + t) * 256 + c lets
  // distanceTable sweep all 256 code words of one dimension together.
  std::vector<float> by_dim;
  bookByDimension(words, by_dim);
  // Ranges of queries go to workers. Each worker reuses its thread-local ScanBuffers from call to
  // call and writes only the output rows of its own queries.
  const bool ok = tryParallelFor(s.batch, 1, [&](int64_t b0, int64_t b1) {
    // With parts = 1 the part index is always 0, and out(b, 0) is row b. For topk_k 10, query 3
    // writes values[30..39] and ids[30..39], best first, padded with id -1.
    searchQueries(s, words, by_dim.data(), b0, b1, 1, [&](int64_t b, int64_t) {
      return std::make_pair(values + b * s.topk_k, ids + b * s.topk_k);
    }, workerBuffers());
  });
  // kKernelFailed when tryParallelFor returns false.
  return ok ? 0 : kKernelFailed;
}

}  // namespace

// Host stub with the parameter list declared in pq_search_kernels.h; it forwards every argument in
// the same order.
OVRA_KERNEL_STUB(QDXUxPqSearch,
                 (void* query, void* residual_query, void* coarse_center, void* code_book, void* lib_index_size,
                  void** lib, void** lib_index, void* probe_index, void* topk_output_value, void* topk_output_index,
                  ovraDataType_t query_dtype, ovraDataType_t code_book_dtype, ovraDataType_t lib_dtype,
                  ovraDataType_t lib_index_dtype, ovraDataType_t topk_output_value_dtype,
                  ovraDataType_t topk_output_index_dtype, unsigned int batch, unsigned int nlist,
                  unsigned int nprobe, unsigned int m, unsigned int ksub, unsigned int topk_k, unsigned int D,
                  unsigned int search_mode),
                 query, residual_query, coarse_center, code_book, lib_index_size, lib, lib_index, probe_index,
                 topk_output_value, topk_output_index, query_dtype, code_book_dtype, lib_dtype, lib_index_dtype,
                 topk_output_value_dtype, topk_output_index_dtype, batch, nlist, nprobe, m, ksub, topk_k, D,
                 search_mode)

// coarse_center (2) may be NULL in mode 1, probe_index (7) in modes 0 and 1.
#define PQ_SEARCH_UX_KERNELS(K) \
  K("_Z13QDXUxPqSearchPvS_S_S_S_PS_S0_S_S_S_14ovraDataType_tS1_S1_S1_S1_S1_jjjjjjjj", \
    QDXUxPqSearch, pqSearchUxDevice, 2, 7)
OVRA_DEVICE_IMAGE(PQ_SEARCH_UX_KERNELS)
