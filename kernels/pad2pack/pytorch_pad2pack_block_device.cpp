// Device code of the sorted pack: per-step batch sizes and the valid steps
// time step after time step over the sequences in decreasing length.
#include "core/device_code.h"
#include "kernels/pad2pack/pack_pad_device.h"
#include "kernels/pad2pack/pad2pack_kernels.h"

namespace {

// Adapts the raw kernel arguments to pack_pad_device::sortedPad2PackRows and returns its status. A
// refused launch leaves the packed rows and batch_sizes unwritten, because every extent and index
// is checked before the copying starts.
template <typename T>
int sortedPad2PackDevice(T* padded_tensor, int* seq_lengths, int* sorted_indices, T* packed_tensor,
                         int* batch_sizes, int batch_size, int max_seq_len, int ci, bool batch_first,
                         bool enforce_sorted) {
  // The row size is ci * sizeof(T); for example, float with ci 256 copies 1024-byte rows. Passing
  // NULL under enforce_sorted makes the row code use the identity order and require non-increasing
  // lengths.
  return pack_pad_device::sortedPad2PackRows({padded_tensor, batch_size, max_seq_len, batch_first}, seq_lengths,
                                             enforce_sorted ? nullptr : sorted_indices, packed_tensor, batch_sizes,
                                             {ci, sizeof(T)});
}

}  // namespace

// Defines the host stub of QDXSortedPad2Pack<T>, forwarding the ten arguments in declaration
// order. The image table below binds each instance to its device function.
template <typename T>
OVRA_KERNEL_STUB_TEMPLATE(QDXSortedPad2Pack, (T),
                          (T * padded_tensor, int* seq_lengths, int* sorted_indices, T* packed_tensor,
                           int* batch_sizes, int batch_size, int max_seq_len, int ci, bool batch_first,
                           bool enforce_sorted),
                          padded_tensor, seq_lengths, sorted_indices, packed_tensor, batch_sizes, batch_size,
                          max_seq_len, ci, batch_first, enforce_sorted)

// sorted_indices (position 2) is NULL under enforce_sorted.
#define SORTED_PAD2PACK_KERNELS(K)                                                                                \
  K("_Z17QDXSortedPad2PackIDhEvPT_PiS2_S1_S2_iiibb", (QDXSortedPad2Pack<half>), (sortedPad2PackDevice<half>), 2) \
  K("_Z17QDXSortedPad2PackIfEvPT_PiS2_S1_S2_iiibb", (QDXSortedPad2Pack<float>), (sortedPad2PackDevice<float>), 2) \
  K("_Z17QDXSortedPad2PackIaEvPT_PiS2_S1_S2_iiibb", (QDXSortedPad2Pack<signed char>),                          \
    (sortedPad2PackDevice<signed char>), 2)                                                                     \
  K("_Z17QDXSortedPad2PackIsEvPT_PiS2_S1_S2_iiibb", (QDXSortedPad2Pack<short>), (sortedPad2PackDevice<short>), 2)
OVRA_DEVICE_IMAGE(SORTED_PAD2PACK_KERNELS)
