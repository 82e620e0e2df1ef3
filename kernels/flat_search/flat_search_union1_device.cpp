// Device code of the two-stage L2 search, first stage: every core of the
// launch keeps the nk nearest rows of its share of the library per query.
#include "core/device_code.h"
#include "kernels/flat_search/flat_search_device_common.h"
#include "kernels/flat_search/flat_search_kernels.h"

namespace {

using namespace flat_search_device;

// First stage: for every query, each core writes the nk nearest rows of its share of lib into the
// workspace. The merge kernel reads them back through the same CoreCandidates layout.
int flatSearchUnion1Device(const void* lib, const void* query, void* workspace, ovraDataType_t lib_dtype,
                           ovraDataType_t query_dtype, ovraDataType_t distance_dtype, ovraDataType_t index_dtype,
                           unsigned int nlib, unsigned int d, unsigned int nq, unsigned int nk) {
  if (lib_dtype != OVRA_DTYPE_FLOAT || query_dtype != OVRA_DTYPE_FLOAT || distance_dtype != OVRA_DTYPE_FLOAT ||
      index_dtype != OVRA_DTYPE_INT32)
    return kKernelRefused;
  const int64_t ncores = launchCores();
  // The sizes are formed in 64 bits: lib is nlib * d floats and query is nq * d floats. For
  // example, nlib = 1000000 and d = 128 need 512000000 bytes.
  if (!extentOk(lib, uint64_t{nlib} * d * 4) || !extentOk(query, uint64_t{nq} * d * 4) ||
      !extentOk(workspace, CoreCandidates::bytes(nq, nk, static_cast<uint64_t>(ncores))))
    return kKernelRefused;
  const L2FloatMetric metric{static_cast<const float*>(lib), static_cast<const float*>(query), static_cast<int>(d)};
  // The workspace layout depends on ncores. The second stage must therefore see the same core
  // count to find each core's list.
  const CoreCandidates lists(workspace, nq, nk, ncores);
  // On success the results exist only in the workspace; nothing is written to a final output here.
  // A false return from partTopk becomes kKernelFailed.
  return partTopk(metric, nlib, nq, ncores, static_cast<int>(nk), lists) ? 0 : kKernelFailed;
}

}  // namespace

OVRA_KERNEL_STUB(QDXXUnion1FlatSearch,
                 (const void* lib, const void* query, void* workspace, ovraDataType_t lib_dtype,
                  ovraDataType_t query_dtype, ovraDataType_t distance_dtype, ovraDataType_t index_dtype,
                  unsigned int nlib, unsigned int d, unsigned int nq, unsigned int nk),
                 lib, query, workspace, lib_dtype, query_dtype, distance_dtype, index_dtype, nlib, d, nq, nk)

#define FLAT_SEARCH_UNION1_KERNELS(K) \
  K("_Z20QDXXUnion1FlatSearchPKvS0_Pv14ovraDataType_tS2_S2_S2_jjjj", QDXXUnion1FlatSearch, flatSearchUnion1Device)
OVRA_DEVICE_IMAGE(FLAT_SEARCH_UNION1_KERNELS)
