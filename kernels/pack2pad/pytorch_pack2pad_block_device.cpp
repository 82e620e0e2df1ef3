// Device code of the sorted unpack: every output entry takes its sorted
// sequence's rows step by step, padded to max_seq_len, and its length.
#include "core/device_code.h"
#include "kernels/pack2pad/pack2pad_kernels.h"
#include "kernels/pad2pack/pack_pad_device.h"

namespace {

// Device entry of QDXSortedPack2Pad<T>. It forwards every argument to sortedPack2PadRows and
// returns its status. The host passes batch_first as true for an NTC output and false for TNC.
template <typename T>
int sortedPack2PadDevice(T* packed_tensor, T* pad_value, int* unsorted_indices, int* batch_sizes, int steps,
                         T* padded_tensor, int* seq_lengths, int batch_size, int max_seq_len, int ci, bool batch_first,
                         bool enforce_sorted) {
  // unsorted_indices is masked again here, so under enforce_sorted the device ignores any pointer
  // that arrives. In this mode seq_lengths is an output, and steps is the length of the
  // batch_sizes vector.
  return pack_pad_device::sortedPack2PadRows(packed_tensor, pad_value, enforce_sorted ? nullptr : unsorted_indices,
                                             batch_sizes, steps, {padded_tensor, batch_size, max_seq_len, batch_first},
                                             seq_lengths, {ci, sizeof(T)});
}

}  // namespace

// Host launch stub. Its argument order must match the launch in pack2pad.cpp, where
// unsorted_indices, in position 2, may be null.
template <typename T>
OVRA_KERNEL_STUB_TEMPLATE(QDXSortedPack2Pad, (T),
                          (T * packed_tensor, T* pad_value, int* unsorted_indices, int* batch_sizes, int steps,
                           T* padded_tensor, int* seq_lengths, int batch_size, int max_seq_len, int ci,
                           bool batch_first, bool enforce_sorted),
                          packed_tensor, pad_value, unsorted_indices, batch_sizes, steps, padded_tensor, seq_lengths,
                          batch_size, max_seq_len, ci, batch_first, enforce_sorted)

// unsorted_indices (position 2) is NULL under enforce_sorted.
#define SORTED_PACK2PAD_KERNELS(K)                                                                              \
  K("_Z17QDXSortedPack2PadIDhEvPT_S1_PiS2_iS1_S2_iiibb", (QDXSortedPack2Pad<half>),                         \
    (sortedPack2PadDevice<half>), 2)                                                                          \
  K("_Z17QDXSortedPack2PadIfEvPT_S1_PiS2_iS1_S2_iiibb", (QDXSortedPack2Pad<float>),                         \
    (sortedPack2PadDevice<float>), 2)                                                                         \
  K("_Z17QDXSortedPack2PadIaEvPT_S1_PiS2_iS1_S2_iiibb", (QDXSortedPack2Pad<signed char>),                   \
    (sortedPack2PadDevice<signed char>), 2)                                                                   \
  K("_Z17QDXSortedPack2PadIsEvPT_S1_PiS2_iS1_S2_iiibb", (QDXSortedPack2Pad<short>),                         \
    (sortedPack2PadDevice<short>), 2)
OVRA_DEVICE_IMAGE(SORTED_PACK2PAD_KERNELS)
