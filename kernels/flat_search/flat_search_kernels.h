#ifndef OVRA_EXTRA_KERNELS_FLAT_SEARCH_FLAT_SEARCH_KERNELS_H_
#define OVRA_EXTRA_KERNELS_FLAT_SEARCH_FLAT_SEARCH_KERNELS_H_
// Host launch stubs of the flat-search kernels (defined with their device code
// in the *_device.cpp files of this folder). What each kernel computes is
// written in docs/kernels.md.
#include "core/launch_stub.h"
#include "ovra.h"

// Selection variant of the inner-product kernel: 0 for fewer than 6 results
// per query, 1 otherwise.
enum FlatSearchTopkMode_t : int { FLAT_SEARCH_TOPK_SMALL = 0, FLAT_SEARCH_TOPK_LARGE = 1 };
// Direction of the merge: 0 keeps the largest values.
enum FlatSearchTopkDirection_t : int { FLAT_SEARCH_TOPK_LARGEST = 0 };

// Extra candidates each cluster keeps per query beyond nk on the
// inner-product path (host workspace and both kernels use this one rule).
constexpr int flatSearchIpMargin(int nk) { return nk < 315 ? 20 : nk / 15; }

// Two-stage L2, first stage (device unit flat_search_union1): per-core
// candidates of every query into the workspace.
void QDXXUnion1FlatSearch(const void* lib, const void* query, void* workspace, ovraDataType_t lib_dtype,
                          ovraDataType_t query_dtype, ovraDataType_t distance_dtype, ovraDataType_t index_dtype,
                          unsigned int nlib, unsigned int d, unsigned int nq, unsigned int nk);

// Two-stage L2, second stage (device unit flat_search_topk_union1): merges the
// per-core candidates into the outputs. d is passed but not needed.
void QDXXUnion1FlatSearchTopk(void* workspace, void* topk_distance, void* topk_index, ovraDataType_t distance_dtype,
                              ovraDataType_t index_dtype, unsigned int d, unsigned int nq, unsigned int nk);

// Single-kernel L2 (device unit flat_search_unionx).
void QDXUnionxFlatSearch(const void* lib, const void* query, void* workspace, void* topk_distance, void* topk_index,
                         ovraDataType_t lib_dtype, ovraDataType_t query_dtype, ovraDataType_t distance_dtype,
                         ovraDataType_t index_dtype, unsigned int nlib, unsigned int d, unsigned int nq,
                         unsigned int nk);

// Inner product of one query chunk against the whole library: per-cluster
// candidates (device unit flat_search_ip_ultra_lt). T is the element type of
// library and queries, Tc the type of the values, F the chunk weight (2 for
// float and half, 1 for int8).
template <typename T, typename Tc, int F, FlatSearchTopkMode_t Mode>
void QDXFlatSearchIpUltraLt(void* topk_distance, void* topk_index, void* query, void* lib, int nq, int nlib, int d,
                            int nk, int query_position, float query_scale, int lib_position, float lib_scale,
                            bool int8_large_dim, bool has_topk_distance, void* cand_distance, void* cand_index,
                            void* ip_scratch);

// Merge of the inner-product candidates of every query (device unit
// ip_reduce_topk). topk_distance may be NULL.
template <typename T, FlatSearchTopkDirection_t Direction>
void QDXReduceTopk(void* topk_distance, void* topk_index, void* cand_distance, void* cand_index, int nq, int nk,
                   int margin, int position, float scale, bool int8_small_dim);

#endif  // OVRA_EXTRA_KERNELS_FLAT_SEARCH_FLAT_SEARCH_KERNELS_H_
