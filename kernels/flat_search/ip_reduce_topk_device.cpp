// Device code of the inner-product merge: the nk largest of every query's
// K * cl candidates, INT8 dot products converted to real values.
#include "core/device_code.h"
#include "kernels/flat_search/flat_search_device_common.h"
#include "kernels/flat_search/flat_search_kernels.h"

namespace {

using namespace flat_search_device;

template <typename T, FlatSearchTopkDirection_t Direction>
int reduceTopkDevice(void* topk_distance, void* topk_index, void* cand_distance, void* cand_index, int nq, int nk,
                     int margin, int position, float scale, bool int8_small_dim) {
  // Only the largest-first direction compiles. Instantiating any other direction fails at compile
  // time.
  static_assert(Direction == FLAT_SEARCH_TOPK_LARGEST, "the merge keeps the largest values");
  // Negative sizes are refused before any byte count is derived from them.
  if (nq < 0 || nk < 0 || margin < 0) return kKernelRefused;
  // There is one candidate list per group of four cores. For example, 16 cores give 4 lists to
  // merge.
  const int64_t clusters = launchCores() / 4;
  // Each list holds nk + margin candidates per query. For example, nk = 10 and margin = 6 give 16
  // per list, of which the merge keeps 10 per query.
  const int kk = nk + margin;
  const uint64_t region = IpCandidates::regionBytes(nq, kk, clusters);
  const uint64_t out_bytes = uint64_t(nq) * nk * 4;
  // topk_distance is checked only when it is non-null, so a call that writes only indices passes.
  // topk_index is always checked.
  if ((topk_distance != nullptr && !extentOk(topk_distance, out_bytes)) || !extentOk(topk_index, out_bytes) ||
      !extentOk(cand_distance, region) || !extentOk(cand_index, region))
    return kKernelRefused;
  const IpCandidates list{static_cast<T*>(cand_distance), static_cast<int32_t*>(cand_index), kk, clusters};
  // With int8_small_dim set, each candidate value is passed through int8Value with position and
  // scale. Otherwise the values are used as stored.
  auto convert = [&](float v) { return int8_small_dim ? int8Value(v, position, scale) : v; };
  const bool ok = mergeLists<Best::kLargest>(nq, clusters, kk, nk, list, convert,
                                             static_cast<float*>(topk_distance), static_cast<int32_t*>(topk_index));
  // A failed merge returns kKernelFailed; success returns 0.
  return ok ? 0 : kKernelFailed;
}

}  // namespace

template <typename T, FlatSearchTopkDirection_t Direction>
OVRA_KERNEL_STUB_TEMPLATE(QDXReduceTopk, (T, Direction),
                          (void* topk_distance, void* topk_index, void* cand_distance, void* cand_index, int nq,
                           int nk, int margin, int position, float scale, bool int8_small_dim),
                          topk_distance, topk_index, cand_distance, cand_index, nq, nk, margin, position, scale,
                          int8_small_dim)

// topk_distance (position 0) may be NULL: only indices are written.
#define IP_REDUCE_TOPK_KERNELS(K)                                                                       \
  K("_Z13QDXReduceTopkIfL25FlatSearchTopkDirection_t0EEvPvS1_S1_S1_iiiifb",                            \
    (QDXReduceTopk<float, (FlatSearchTopkDirection_t)0>), (reduceTopkDevice<float, (FlatSearchTopkDirection_t)0>), 0)
OVRA_DEVICE_IMAGE(IP_REDUCE_TOPK_KERNELS)
