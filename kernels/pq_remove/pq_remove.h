#ifndef OVRA_EXTRA_KERNELS_PQ_REMOVE_PQ_REMOVE_H_
#define OVRA_EXTRA_KERNELS_PQ_REMOVE_PQ_REMOVE_H_
// PQ remove inside the library: its launch policy (exported). The entry
// ovraPqRemove comes from the API table.
#include "ovra.h"
#include "vusk.h"

// One Block task {1, 1, 1}; BAD_PARAM (one Error line) for a null argument.
ovraStatus_t pqRemovePolicyFunc(ovraContext* handle, vuskDim3_t* k_dim, vuskFunctionType_t* f_type);

#endif  // OVRA_EXTRA_KERNELS_PQ_REMOVE_PQ_REMOVE_H_
