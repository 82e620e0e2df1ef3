// Device code of the two-stage L2 search, second stage: merges the per-core
// candidate lists of every query into its nk nearest rows.
#include "core/device_code.h"
#include "kernels/flat_search/flat_search_device_common.h"
#include "kernels/flat_search/flat_search_kernels.h"

namespace {

using namespace flat_search_device;

// Second stage of the L2 search: it reads the per-core lists that the first stage left in the
// workspace and merges them. The d argument is unused because the lists already hold distances.
int flatSearchTopkUnion1Device(void* workspace, void* topk_distance, void* topk_index, ovraDataType_t distance_dtype,
                               ovraDataType_t index_dtype, unsigned int /*d*/, unsigned int nq, unsigned int nk) {
  // The only accepted pair is float distances with int32 indices. Any other pair returns
  // kKernelRefused before any buffer is touched.
  if (distance_dtype != OVRA_DTYPE_FLOAT || index_dtype != OVRA_DTYPE_INT32) return kKernelRefused;
  const int64_t ncores = launchCores();
  // Each output holds nq * nk four-byte values. The product is formed in 64 bits so that, for
  // example, nq = 100000 and nk = 50000 (5e9 elements) do not wrap.
  const uint64_t out_bytes = uint64_t{nq} * nk * 4;
  // The workspace extent is computed from this launch's core count. This stage therefore expects
  // as many per-core lists as launchCores reports now.
  if (!extentOk(workspace, CoreCandidates::bytes(nq, nk, static_cast<uint64_t>(ncores))) ||
      !extentOk(topk_distance, out_bytes) || !extentOk(topk_index, out_bytes))
    return kKernelRefused;
  const CoreCandidates lists(workspace, nq, nk, ncores);
  // nk is passed twice: each list holds nk candidates, and nk of them are kept. The identity
  // conversion leaves the distances unchanged, and the smallest distances win.
  const bool ok = mergeLists<Best::kSmallest>(nq, ncores, static_cast<int>(nk), static_cast<int>(nk), lists,
                                              [](float v) { return v; }, static_cast<float*>(topk_distance),
                                              static_cast<int32_t*>(topk_index));
  // A failed merge is reported as kKernelFailed, which is distinct from the kKernelRefused returns
  // above.
  return ok ? 0 : kKernelFailed;
}

}  // namespace

OVRA_KERNEL_STUB(QDXXUnion1FlatSearchTopk,
                 (void* workspace, void* topk_distance, void* topk_index, ovraDataType_t distance_dtype,
                  ovraDataType_t index_dtype, unsigned int d, unsigned int nq, unsigned int nk),
                 workspace, topk_distance, topk_index, distance_dtype, index_dtype, d, nq, nk)

#define FLAT_SEARCH_TOPK_UNION1_KERNELS(K)                                               \
  K("_Z24QDXXUnion1FlatSearchTopkPvS_S_14ovraDataType_tS0_jjj", QDXXUnion1FlatSearchTopk, \
    flatSearchTopkUnion1Device)
OVRA_DEVICE_IMAGE(FLAT_SEARCH_TOPK_UNION1_KERNELS)
