#ifndef OVRA_EXTRA_KERNELS_PQ_ADD_PQ_ADD_H_
#define OVRA_EXTRA_KERNELS_PQ_ADD_PQ_ADD_H_
// PQ add inside the library: its launch policy (exported). The entry
// ovraPqAdd comes from the API table; the capture helpers it shares with the
// other PQ operators are in pq_capture.h.
#include "ovra.h"
#include "vusk.h"

// Task type and dimensions from the calling thread's cluster limit c:
// 1 -> Union1 {4,1,1}, 2 -> Union2 {8,1,1}, 4 and 6 -> Union4 {16,1,1},
// 8, 10 and 12 -> Union8 {32,1,1}; any other c: OVRA_STATUS_MISMATCH, outputs
// untouched. The handle is not consulted.
ovraStatus_t pqAddPolicyFunc(ovraContext* handle, vuskDim3_t* k_dim, vuskFunctionType_t* f_type);

#endif  // OVRA_EXTRA_KERNELS_PQ_ADD_PQ_ADD_H_
