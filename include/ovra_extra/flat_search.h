#ifndef OVRA_EXTRA_FLAT_SEARCH_H_
#define OVRA_EXTRA_FLAT_SEARCH_H_
/* Public types of flat (brute-force) vector search, and the two older L2
 * entries that are exported with C++ linkage (type-encoded symbol names) and
 * no profiling wrapper. The wrapped C functions (descriptor create, set and
 * destroy, ovraGetFlatSearchWorkspaceSize_v2, ovraFlatSearch_v2) come from
 * the API table. */
#include <stddef.h>
#include <stdint.h>

#include "ovra.h"

#ifdef __cplusplus
#define OVRA_EXTRA_FLAT_SEARCH_INT_ENUM_ : int32_t
#else
#define OVRA_EXTRA_FLAT_SEARCH_INT_ENUM_
#endif

/* Metric of a flat search. 0 is L2; every other value is inner product. */
typedef enum ovraDistanceMode_t OVRA_EXTRA_FLAT_SEARCH_INT_ENUM_ {
  OVRA_DISTANCE_L2 = 0, /* squared L2 distance, smallest first */
  OVRA_DISTANCE_IP = 1, /* inner product, largest first */
} ovraDistanceMode_t;

#undef OVRA_EXTRA_FLAT_SEARCH_INT_ENUM_

/* Flat-search descriptor: holds the distance mode (0 after create). */
typedef struct ovraFlatSearchStruct* ovraFlatSearchDescriptor_t;

#ifdef __cplusplus
/* Workspace of ovraFlatSearch, in bytes, for the same descriptors, device and
 * driver context. */
ovraStatus_t ovraGetFlatSearchWorkspaceSize(ovraHandle_t handle, ovraTensorDescriptor_t lib_desc,
                                            ovraTensorDescriptor_t topk_distance_desc,
                                            ovraTensorDescriptor_t topk_index_desc, size_t* workspace_size) noexcept;

/* Single-kernel L2 search: lib [nlib, d], query [nq, d] (FLOAT), writes the nk
 * smallest squared distances (FLOAT) and their library rows (INT32) per query.
 * Note the argument order: the workspace comes right after the queries. */
ovraStatus_t ovraFlatSearch(ovraHandle_t handle, ovraTensorDescriptor_t lib_desc, const void* lib,
                            ovraTensorDescriptor_t query_desc, const void* query, void* workspace,
                            size_t workspace_size, ovraTensorDescriptor_t topk_distance_desc, void* topk_distance,
                            ovraTensorDescriptor_t topk_index_desc, void* topk_index) noexcept;
#endif

#endif /* OVRA_EXTRA_FLAT_SEARCH_H_ */
