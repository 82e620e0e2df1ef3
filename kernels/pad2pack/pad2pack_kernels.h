#ifndef OVRA_EXTRA_KERNELS_PAD2PACK_PAD2PACK_KERNELS_H_
#define OVRA_EXTRA_KERNELS_PAD2PACK_PAD2PACK_KERNELS_H_
// Host launch stubs of the padded-to-packed kernels, instances T = half,
// float, signed char and short (defined with their device code in the
// *_device.cpp files of this folder). What they compute: docs/kernels.md.
#include "core/launch_stub.h"
#include "ovra.h"

// Padding removal (device unit fastertransformer_pad2pack_union1).
template <typename T>
void QDXFasterTransformerPad2Pack(T* padded_tensor, int* seq_lengths, T* packed_tensor, int batch_size,
                                  int max_seq_len, int ci);

// The same result; data_width is the element size in bytes (device unit
// fastertransformer_pad2pack_qat_unionx).
template <typename T>
void QDXFasterTransformerPad2PackQat(T* padded_tensor, int* seq_lengths, T* packed_tensor, int batch_size,
                                     int max_seq_len, int ci, int data_width);

// Sorted mode (device unit pytorch_pad2pack_block); sorted_indices is NULL
// under enforce_sorted.
template <typename T>
void QDXSortedPad2Pack(T* padded_tensor, int* seq_lengths, int* sorted_indices, T* packed_tensor, int* batch_sizes,
                       int batch_size, int max_seq_len, int ci, bool batch_first, bool enforce_sorted);

#endif  // OVRA_EXTRA_KERNELS_PAD2PACK_PAD2PACK_KERNELS_H_
