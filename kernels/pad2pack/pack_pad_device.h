#ifndef OVRA_EXTRA_KERNELS_PAD2PACK_PACK_PAD_DEVICE_H_
#define OVRA_EXTRA_KERNELS_PAD2PACK_PACK_PAD_DEVICE_H_
// Device-side pieces of the padded/packed sequence kernels (pad2pack and
// pack2pad): the row movements of both directions and modes, written once
// over the element size, since every kernel only copies rows. Device code
// only: platform headers and the standard library. Semantics: docs/kernels.md.
#include <cstddef>
#include <cstdint>

#include "core/device_code.h"
#include "ovra.h"

namespace pack_pad_device {

// A padded tensor: [batch, max_len, ci] (batch first) or [max_len, batch, ci].
struct Padded {
  void* data;
  int batch;
  int max_len;
  bool batch_first;
};

// Rows of ci elements of esize bytes.
struct Rows {
  int ci;
  size_t esize;
};

// Padding removal: packed row S(b) + t <- padded[b, t] for t < lengths[b].
int pad2packRows(const Padded& padded, const int32_t* lengths, void* packed, const Rows& rows);
// Sorted: batch_sizes and time-major packed rows of the (sorted) sequences,
// sequence j being padded[order(j)] (order = sorted_indices, or identity
// when sorted_indices is NULL).
int sortedPad2PackRows(const Padded& padded, const int32_t* lengths, const int32_t* sorted_indices, void* packed,
                       int32_t* batch_sizes, const Rows& rows);
// Padding removal, inverse: padded[b, t] <- packed row S(b) + t, the pad
// value after lengths[b].
int pack2padRows(const void* packed, const int32_t* lengths, const void* pad_value, const Padded& padded,
                 const Rows& rows);
// Sorted, inverse: output entry i <- sorted sequence unsorted_indices[i] (or
// i when NULL), padded to max_len; lengths receives the sequence lengths.
int sortedPack2PadRows(const void* packed, const void* pad_value, const int32_t* unsorted_indices,
                       const int32_t* batch_sizes, int steps, const Padded& padded, int32_t* lengths,
                       const Rows& rows);

}  // namespace pack_pad_device

#endif  // OVRA_EXTRA_KERNELS_PAD2PACK_PACK_PAD_DEVICE_H_
