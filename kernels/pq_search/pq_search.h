#ifndef OVRA_EXTRA_KERNELS_PQ_SEARCH_PQ_SEARCH_H_
#define OVRA_EXTRA_KERNELS_PQ_SEARCH_PQ_SEARCH_H_
// PQ search inside the library: the workspace formula shared by the size
// query and the two-stage plan, and the exported policy helper specialPolicy.
// The entries ovraPqSearch_v2 and ovraGetPqSearchWorkspaceSize come from the
// API table.
#include <cstdint>

#include "ovra.h"
#include "vusk.h"

namespace ovra_extra {
namespace pq_search {

// Bytes of the two-stage workspace for `cores` stage-1 cores (cluster limit
// times cores per cluster): 4 * (2 * batch * cores * K + cores * nprobe), K
// = topk_k rounded up to 32; computed in 64 bits.
uint64_t workspaceBytes(uint64_t batch, uint64_t cores, uint64_t topk_k, uint64_t nprobe);

// Entries above which the two-stage plan may be taken.
constexpr int kTwoStageMinTotal = 100000;

}  // namespace pq_search
}  // namespace ovra_extra

// With (a, b, c, d, e): when d == 2, c is not a multiple of a (0 divides
// only 0), a == b and e == 100, writes {16, 1, 1} and Union4; otherwise
// leaves both untouched. Nothing in the library calls it.
void specialPolicy(vuskDim3_t* k_dim, vuskFunctionType_t* k_type, int a, int b, int c, int d, int e);

#endif  // OVRA_EXTRA_KERNELS_PQ_SEARCH_PQ_SEARCH_H_
