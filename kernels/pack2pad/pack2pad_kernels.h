#ifndef OVRA_EXTRA_KERNELS_PACK2PAD_PACK2PAD_KERNELS_H_
#define OVRA_EXTRA_KERNELS_PACK2PAD_PACK2PAD_KERNELS_H_
// Host launch stubs of the packed-to-padded kernels, instances T = half,
// float, signed char and short (defined with their device code in the
// *_device.cpp files of this folder). What they compute: docs/kernels.md.
#include "core/launch_stub.h"
#include "ovra.h"

// Padding removal, inverse (device unit fastertransformer_pack2pad_union1).
template <typename T>
void QDXFasterTransformerPack2Pad(T* packed_tensor, int* seq_lengths, T* pad_value, T* padded_tensor, int batch_size,
                                  int max_seq_len, int ci);

// The same result; data_width is the element size in bytes (device unit
// fastertransformer_pack2pad_qat_unionx).
template <typename T>
void QDXFasterTransformerPack2PadQat(T* packed_tensor, int* seq_lengths, T* pad_value, T* padded_tensor,
                                     int batch_size, int max_seq_len, int ci, int data_width);

// Sorted mode, inverse (device unit pytorch_pack2pad_block); unsorted_indices
// is NULL under enforce_sorted; steps is the length of batch_sizes.
template <typename T>
void QDXSortedPack2Pad(T* packed_tensor, T* pad_value, int* unsorted_indices, int* batch_sizes, int steps,
                       T* padded_tensor, int* seq_lengths, int batch_size, int max_seq_len, int ci, bool batch_first,
                       bool enforce_sorted);

#endif  // OVRA_EXTRA_KERNELS_PACK2PAD_PACK2PAD_KERNELS_H_
