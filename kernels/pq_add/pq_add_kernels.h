#ifndef OVRA_EXTRA_KERNELS_PQ_ADD_PQ_ADD_KERNELS_H_
#define OVRA_EXTRA_KERNELS_PQ_ADD_PQ_ADD_KERNELS_H_
// Host launch stubs of the PQ add kernels (each defined with its device code:
// product_quantization_add_union2_device.cpp for arch 592,
// product_quantization_add_unionx_device.cpp otherwise). Both take the same
// values: batch, add, residual_add, add_ids, coarse_center, code_book,
// src_lib, src_lib_ids, dst_lib, dst_lib_ids, every_list_size,
// nlist_num_for_add, list_ids_for_add, insert_num_per_list, nlist, m, ksub, d,
// mode. What they compute: docs/kernels.md.
#include "core/launch_stub.h"

void QDXProductQuantizationAddUnion2(int batch, float* add, float* residual_add, int* add_ids, float* coarse_center,
                                     float* code_book, unsigned char** src_lib, int** src_lib_ids,
                                     unsigned char** dst_lib, int** dst_lib_ids, int* every_list_size,
                                     int nlist_num_for_add, int* list_ids_for_add, int* insert_num_per_list,
                                     int nlist, int m, int ksub, int d, int mode);
void QDXProductQuantizationAddUnionX(int batch, float* add, float* residual_add, int* add_ids, float* coarse_center,
                                     float* code_book, unsigned char** src_lib, int** src_lib_ids,
                                     unsigned char** dst_lib, int** dst_lib_ids, int* every_list_size,
                                     int nlist_num_for_add, int* list_ids_for_add, int* insert_num_per_list,
                                     int nlist, int m, int ksub, int d, int mode);

// The parameter list both stubs share, for the device files.
#define PQ_ADD_KERNEL_PARAMS                                                                                   \
  (int batch, float* add, float* residual_add, int* add_ids, float* coarse_center, float* code_book,          \
   unsigned char** src_lib, int** src_lib_ids, unsigned char** dst_lib, int** dst_lib_ids, int* every_list_size, \
   int nlist_num_for_add, int* list_ids_for_add, int* insert_num_per_list, int nlist, int m, int ksub, int d,   \
   int mode)
#define PQ_ADD_KERNEL_ARGS                                                                                      \
  batch, add, residual_add, add_ids, coarse_center, code_book, src_lib, src_lib_ids, dst_lib, dst_lib_ids,     \
      every_list_size, nlist_num_for_add, list_ids_for_add, insert_num_per_list, nlist, m, ksub, d, mode

#endif  // OVRA_EXTRA_KERNELS_PQ_ADD_PQ_ADD_KERNELS_H_
