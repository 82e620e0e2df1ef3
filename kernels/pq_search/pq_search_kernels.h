#ifndef OVRA_EXTRA_KERNELS_PQ_SEARCH_PQ_SEARCH_KERNELS_H_
#define OVRA_EXTRA_KERNELS_PQ_SEARCH_PQ_SEARCH_KERNELS_H_
// Host launch stubs of the PQ search kernels (each defined with its device
// code in pq_search_ux_device.cpp, pq_search_xu1_device.cpp and
// pq_search_topk_reduce_block_device.cpp). What they compute, and the
// workspace layout the two-stage pair shares: docs/kernels.md.
#include "core/launch_stub.h"
#include "ovra.h"

// One-stage plan: the whole search in one union task.
void QDXUxPqSearch(void* query, void* residual_query, void* coarse_center, void* code_book, void* lib_index_size,
                   void** lib, void** lib_index, void* probe_index, void* topk_output_value, void* topk_output_index,
                   ovraDataType_t query_dtype, ovraDataType_t code_book_dtype, ovraDataType_t lib_dtype,
                   ovraDataType_t lib_index_dtype, ovraDataType_t topk_output_value_dtype,
                   ovraDataType_t topk_output_index_dtype, unsigned int batch, unsigned int nlist, unsigned int nprobe,
                   unsigned int m, unsigned int ksub, unsigned int topk_k, unsigned int D, unsigned int search_mode);

// Two-stage plan, stage 1: per-core partial top-k lists into the workspace.
void QDXXU1PqSearch(void* query, void* residual_query, void* coarse_center, void* code_book, void* lib_index_size,
                    void** lib, void** lib_index, void* probe_index, void* workspace, void* topk_output_value,
                    void* topk_output_index, ovraDataType_t query_dtype, ovraDataType_t code_book_dtype,
                    ovraDataType_t lib_dtype, ovraDataType_t lib_index_dtype, ovraDataType_t topk_output_value_dtype,
                    ovraDataType_t topk_output_index_dtype, unsigned int batch, unsigned int nlist,
                    unsigned int nprobe, unsigned int m, unsigned int ksub, unsigned int topk_k, unsigned int D,
                    unsigned int search_mode);

// Two-stage plan, stage 2: merges the partial_num partial lists of every query into the outputs.
void QDXBlockTopkReduce(void* workspace, void* topk_output_value, void* topk_output_index, unsigned int batch,
                        unsigned int partial_num, unsigned int topk_k);

#endif  // OVRA_EXTRA_KERNELS_PQ_SEARCH_PQ_SEARCH_KERNELS_H_
