// Device code of the padding-removal unpack: every sequence's packed rows,
// then the pad value up to max_seq_len.
#include "core/device_code.h"
#include "kernels/pack2pad/pack2pad_kernels.h"
#include "kernels/pad2pack/pack_pad_device.h"

namespace {

// Device entry of QDXFasterTransformerPack2Pad<T>, the default padding-removal kernel. Unlike the
// Qat variant it takes no element-width argument, so it relies on the host choosing T from the
// tensor's data type.
template <typename T>
int pack2padDevice(T* packed_tensor, int* seq_lengths, T* pad_value, T* padded_tensor, int batch_size,
                   int max_seq_len, int ci) {
  // The padded view is batch first because padding removal only accepts NTC output. Rows are ci
  // elements of sizeof(T) bytes, and seq_lengths is only read here, as an input.
  return pack_pad_device::pack2padRows(packed_tensor, seq_lengths, pad_value,
                                       {padded_tensor, batch_size, max_seq_len, true}, {ci, sizeof(T)});
}

}  // namespace

template <typename T>
OVRA_KERNEL_STUB_TEMPLATE(QDXFasterTransformerPack2Pad, (T),
                          (T * packed_tensor, int* seq_lengths, T* pad_value, T* padded_tensor, int batch_size,
                           int max_seq_len, int ci),
                          packed_tensor, seq_lengths, pad_value, padded_tensor, batch_size, max_seq_len, ci)

#define PACK2PAD_KERNELS(K)                                                                                          \
  K("_Z28QDXFasterTransformerPack2PadIDhEvPT_PiS1_S1_iii", (QDXFasterTransformerPack2Pad<half>),                  \
    (pack2padDevice<half>))                                                                                          \
  K("_Z28QDXFasterTransformerPack2PadIfEvPT_PiS1_S1_iii", (QDXFasterTransformerPack2Pad<float>),                  \
    (pack2padDevice<float>))                                                                                         \
  K("_Z28QDXFasterTransformerPack2PadIaEvPT_PiS1_S1_iii", (QDXFasterTransformerPack2Pad<signed char>),            \
    (pack2padDevice<signed char>))                                                                                   \
  K("_Z28QDXFasterTransformerPack2PadIsEvPT_PiS1_S1_iii", (QDXFasterTransformerPack2Pad<short>),                  \
    (pack2padDevice<short>))
OVRA_DEVICE_IMAGE(PACK2PAD_KERNELS)
