#ifndef OVRA_EXTRA_KERNELS_FLAT_SEARCH_FLAT_SEARCH_H_
#define OVRA_EXTRA_KERNELS_FLAT_SEARCH_FLAT_SEARCH_H_
// Flat search inside the library: the descriptor, the two path functions the
// entry dispatches to, the launch policies, the workspace formulas and the
// inner-product kernel table. The public surface is in
// include/ovra_extra/flat_search.h and the API table.
#include <cstddef>
#include <cstdint>

#include "core/checked_product.h"
#include "core/launch_stub.h"
#include "ovra.h"
#include "ovra_extra/flat_search.h"

struct ovraFlatSearchStruct {
  ovraDistanceMode_t distance_mode;
};

namespace ovra_extra {
namespace flat_search {

// Two-stage L2 window: libraries of at least this many rows ...
constexpr int kTwoStageMinLib = 2049;
// ... with vectors of at most this length ...
constexpr int kTwoStageMaxDim = 8000;
// ... on a context whose cluster limit is exactly this.
constexpr int kTwoStageClusters = 6;

// Workspace formulas, shared by the size queries and the paths that check the
// caller's workspace against them. They are formed in checked 64-bit
// arithmetic: the caller's sizes and the device's cores can pass 64 bits
// together, and a size that does not fit is refused by the query and the
// path alike. sd and si are the byte sizes of the distance and index types.
//
// nk (distance, index) pairs per query for each of clusters x cores cores.
CheckedInt64 candidateWorkspaceBytes(int64_t nq, int64_t nk, int64_t sd, int64_t si, int64_t clusters,
                                     int64_t cores);
// Single-kernel L2: the full distance matrix up to 1024 queries against up to
// 78000 rows, else nk (distance, index) pairs per query for each core.
CheckedInt64 unionxWorkspaceBytes(int64_t nlib, int64_t nq, int64_t nk, int64_t sd, int64_t si, int64_t clusters,
                                  int64_t cores);
// Two-stage L2: nk pairs per query for each of the 6 * cores cores.
CheckedInt64 twoStageWorkspaceBytes(int64_t nq, int64_t nk, int64_t sd, int64_t si, int64_t cores);
// Inner product: candidate values and indices, K = nk + margin per cluster,
// then one scratch value per query and cluster.
CheckedInt64 ipWorkspaceBytes(int64_t nq, int nk, int64_t clusters, int64_t sd, int64_t si);
// Clusters the single-kernel launch uses for a context's cluster limit (6 runs on 4).
inline int unionxClusters(int cluster_limit) { return cluster_limit == 6 ? 4 : cluster_limit; }

// Query rows per inner-product chunk for an LRAM size (0 or less: no chunk fits).
int ipChunkRows(int lram_bytes, int d, int nk, int lib_dsize, int distance_dsize, int index_dsize, int ip_factor);

// Slot of kFlatSearchIpKernels: [FLOAT, INT8, HALF][ip_factor - 1][top-k mode].
int ipKernelSlot(ovraDataType_t lib_dtype, int nk);

using FlatSearchIpKernel = void(void*, void*, void*, void*, int, int, int, int, int, float, int, float, bool, bool,
                                void*, void*, void*);
extern const KernelTableEntry<FlatSearchIpKernel> kFlatSearchIpKernels[12];

}  // namespace flat_search
}  // namespace ovra_extra

// The L2 path of ovraFlatSearch_v2 (note: workspace right after the query).
ovraStatus_t flatSearchLanchKernelL2_v2(ovraContext* handle, ovraTensorStruct* lib_desc, const void* lib,
                                        ovraTensorStruct* query_desc, const void* query, void* workspace,
                                        size_t workspace_size, ovraTensorStruct* topk_distance_desc,
                                        void* topk_distance, ovraTensorStruct* topk_index_desc, void* topk_index);

// The inner-product path of ovraFlatSearch_v2 (public argument order).
ovraStatus_t flatSearchLanchKernelIP(ovraContext* handle, ovraFlatSearchStruct* flat_search_desc,
                                     ovraTensorStruct* lib_desc, const void* lib, ovraTensorStruct* query_desc,
                                     const void* query, ovraTensorStruct* topk_distance_desc, void* topk_distance,
                                     ovraTensorStruct* topk_index_desc, void* topk_index, void* workspace,
                                     size_t workspace_size);

// Launch policy of the single-kernel L2 search: Union1/2/4/4/8 with
// x = 1/2/4/4/8 clusters' cores for cluster limits 1/2/4/6/8.
ovraStatus_t flatSearchUnionxPolicyFunc(ovraContext* handle, vuskDim3_t* k_dim, vuskFunctionType_t* k_type);

#endif  // OVRA_EXTRA_KERNELS_FLAT_SEARCH_FLAT_SEARCH_H_
