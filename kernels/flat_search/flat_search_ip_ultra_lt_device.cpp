// Device code of the inner-product search of one query chunk: every cluster
// of the launch keeps the K = nk + margin largest inner products of its share
// of the library per query, in the query's run of the candidate regions.
#include <type_traits>
#include <vector>

#include "core/device_code.h"
#include "kernels/flat_search/flat_search_device_common.h"
#include "kernels/flat_search/flat_search_kernels.h"

namespace {

using namespace flat_search_device;

// Fills, for one query chunk, each cluster's run of K = nk + flatSearchIpMargin(nk) best inner
// products of its contiguous share of the library, then stores each run's last value in ip_scratch
// for the merge. It returns kKernelRefused on negative sizes or short buffers, kKernelFailed when
// partTopk runs out of host memory, and 0 otherwise. F and Mode only pick the table entry; the
// body never reads them.
template <typename T, typename Tc, int F, FlatSearchTopkMode_t Mode>
int flatSearchIpDevice(void* topk_distance, void* topk_index, void* query, void* lib, int nq, int nlib, int d, int nk,
                       int query_position, float query_scale, int lib_position, float lib_scale,
                       bool /*int8_large_dim*/, bool has_topk_distance, void* cand_distance, void* cand_index,
                       void* ip_scratch) {
  static_assert(std::is_same<Tc, float>::value, "candidate values are float");
  // Sizes are checked for sign before they are widened to uint64_t below, where a negative value
  // would wrap into a huge extent.
  if (nq < 0 || nlib < 0 || d < 0 || nk < 0) return kKernelRefused;
  // Each group of four launch cores counts as one cluster, and each cluster gets one library part.
  // With 16 cores there are 4 clusters, each covering a quarter of the rows.
  const int64_t clusters = launchCores() / 4;
  // This is the same margin rule the host uses to size the workspace. For example, nk = 10 gives
  // kk = 30, and nk = 450 gives 450 + 30 = 480.
  const int kk = nk + flatSearchIpMargin(nk);
  // This is the size of each of the two regions (values and indices). For example, nq = 2, kk = 30
  // and clusters = 4 give 2 * 30 * 4 * 4 = 960 bytes.
  const uint64_t region = IpCandidates::regionBytes(nq, kk, clusters);
  const uint64_t esize = sizeof(T);
  // The output slices are the merge's to write; this kernel only makes sure they exist.
  if (!extentOk(lib, uint64_t(nlib) * d * esize) || !extentOk(query, uint64_t(nq) * d * esize) ||
      !extentOk(topk_index, uint64_t(nq) * nk * 4) ||
      (has_topk_distance && !extentOk(topk_distance, uint64_t(nq) * nk * 4)) ||
      !extentOk(cand_distance, region) || !extentOk(cand_index, region) ||
      !extentOk(ip_scratch, uint64_t(nq) * clusters * 4))
    return kKernelRefused;
  // Query q's run for cluster c starts at element (q * clusters + c) * kk in both regions.
  const IpCandidates slot{static_cast<float*>(cand_distance), static_cast<int32_t*>(cand_index), kk, clusters};
  if constexpr (std::is_same<T, signed char>::value) {
    // The two positions add and the two scales multiply, so the selection ranks int8 rows by the
    // real value of their product.
    const IpInt8Metric metric{static_cast<const int8_t*>(lib), static_cast<const int8_t*>(query), d,
                              query_position + lib_position, query_scale * lib_scale};
    if (!partTopk(metric, nlib, nq, clusters, kk, slot)) return kKernelFailed;
    // Ranked by real value; the merge receives the integer dot products.
    parallelFor(nq * clusters, 16, [&](int64_t t0, int64_t t1) {
      // Each selected entry's value is replaced by its integer dot product, recomputed from the
      // row index. Entries with a negative index are padding and keep their stored value.
      for (int64_t t = t0; t < t1; ++t) {
        const ListSlot s = slot(t / clusters, t % clusters);
        for (int j = 0; j < kk; ++j)
          if (s.indices[j] >= 0) s.values[j] = static_cast<float>(metric.dot(t / clusters, s.indices[j]));
      }
    });
  } else {
    // Half queries are converted to float once, up front. The library is converted block by block
    // inside libRows, and float queries are used in place.
    std::vector<float> query_float;
    const float* qf = static_cast<const float*>(query);
    if (!std::is_same<T, float>::value) {
      const T* q = static_cast<const T*>(query);
      query_float.resize(static_cast<size_t>(nq) * d);
      for (size_t j = 0; j < query_float.size(); ++j) query_float[j] = static_cast<float>(q[j]);
      qf = query_float.data();
    }
    const IpFloatMetric<T> metric{static_cast<const T*>(lib), qf, d};
    if (!partTopk(metric, nlib, nq, clusters, kk, slot)) return kKernelFailed;
  }
  // Lists are stored best first, so slot kk - 1 holds the weakest value a cluster kept for the
  // query, or padding when its part had fewer than kk rows. The scratch array holds nq * clusters
  // floats, which matches the extent checked above.
  float* scratch = static_cast<float*>(ip_scratch);
  for (int64_t q = 0; q < nq; ++q)
    for (int64_t c = 0; c < clusters; ++c) scratch[q * clusters + c] = slot(q, c).values[kk - 1];
  return 0;
}

}  // namespace

// This stub takes the launch arguments in the same order as flatSearchIpDevice. Each entry of the
// table below pairs a symbol name with the stub and the device function of one element type, chunk
// weight and top-k mode, giving six entries in total.
template <typename T, typename Tc, int F, FlatSearchTopkMode_t Mode>
OVRA_KERNEL_STUB_TEMPLATE(QDXFlatSearchIpUltraLt, (T, Tc, F, Mode),
                          (void* topk_distance, void* topk_index, void* query, void* lib, int nq, int nlib, int d,
                           int nk, int query_position, float query_scale, int lib_position, float lib_scale,
                           bool int8_large_dim, bool has_topk_distance, void* cand_distance, void* cand_index,
                           void* ip_scratch),
                          topk_distance, topk_index, query, lib, nq, nlib, d, nk, query_position, query_scale,
                          lib_position, lib_scale, int8_large_dim, has_topk_distance, cand_distance, cand_index,
                          ip_scratch)

// topk_distance (position 0) may be NULL: no distances wanted.
#define FLAT_SEARCH_IP_KERNELS(K)                                                                          \
  K("_Z22QDXFlatSearchIpUltraLtIffLi2EL20FlatSearchTopkMode_t0EEvPvS1_S1_S1_iiiiififbbS1_S1_S1_",          \
    (QDXFlatSearchIpUltraLt<float, float, 2, (FlatSearchTopkMode_t)0>),                                     \
    (flatSearchIpDevice<float, float, 2, (FlatSearchTopkMode_t)0>), 0)                                      \
  K("_Z22QDXFlatSearchIpUltraLtIffLi2EL20FlatSearchTopkMode_t1EEvPvS1_S1_S1_iiiiififbbS1_S1_S1_",          \
    (QDXFlatSearchIpUltraLt<float, float, 2, (FlatSearchTopkMode_t)1>),                                     \
    (flatSearchIpDevice<float, float, 2, (FlatSearchTopkMode_t)1>), 0)                                      \
  K("_Z22QDXFlatSearchIpUltraLtIafLi1EL20FlatSearchTopkMode_t0EEvPvS1_S1_S1_iiiiififbbS1_S1_S1_",          \
    (QDXFlatSearchIpUltraLt<signed char, float, 1, (FlatSearchTopkMode_t)0>),                               \
    (flatSearchIpDevice<signed char, float, 1, (FlatSearchTopkMode_t)0>), 0)                                \
  K("_Z22QDXFlatSearchIpUltraLtIafLi1EL20FlatSearchTopkMode_t1EEvPvS1_S1_S1_iiiiififbbS1_S1_S1_",          \
    (QDXFlatSearchIpUltraLt<signed char, float, 1, (FlatSearchTopkMode_t)1>),                               \
    (flatSearchIpDevice<signed char, float, 1, (FlatSearchTopkMode_t)1>), 0)                                \
  K("_Z22QDXFlatSearchIpUltraLtIDhfLi2EL20FlatSearchTopkMode_t0EEvPvS1_S1_S1_iiiiififbbS1_S1_S1_",         \
    (QDXFlatSearchIpUltraLt<half, float, 2, (FlatSearchTopkMode_t)0>),                                      \
    (flatSearchIpDevice<half, float, 2, (FlatSearchTopkMode_t)0>), 0)                                       \
  K("_Z22QDXFlatSearchIpUltraLtIDhfLi2EL20FlatSearchTopkMode_t1EEvPvS1_S1_S1_iiiiififbbS1_S1_S1_",         \
    (QDXFlatSearchIpUltraLt<half, float, 2, (FlatSearchTopkMode_t)1>),                                      \
    (flatSearchIpDevice<half, float, 2, (FlatSearchTopkMode_t)1>), 0)
OVRA_DEVICE_IMAGE(FLAT_SEARCH_IP_KERNELS)
