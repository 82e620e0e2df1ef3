#ifndef OVRA_EXTRA_KERNELS_PQ_REMOVE_PQ_REMOVE_KERNELS_H_
#define OVRA_EXTRA_KERNELS_PQ_REMOVE_PQ_REMOVE_KERNELS_H_
// Host launch stubs of the PQ remove kernels, one Block task each (defined
// with their device code: product_quantization_remove_block_device.cpp for
// arch 372, product_quantization_remove_block_590_device.cpp for arch 592).
// What they compute: docs/kernels.md.
#include "core/launch_stub.h"

void QDXProductQuantizationRemoveBlock(int nlist_idx, int offset, unsigned char* codes, int* code_ids,
                                       int* every_list_size, int nlist, int m);
void QDX590ProductQuantizationRemoveBlock(int nlist_idx, int offset, unsigned char* codes, int* code_ids,
                                          int* every_list_size, int m);

#endif  // OVRA_EXTRA_KERNELS_PQ_REMOVE_PQ_REMOVE_KERNELS_H_
