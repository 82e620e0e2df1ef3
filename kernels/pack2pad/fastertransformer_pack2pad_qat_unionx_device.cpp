// Device code of the second padding-removal unpack: the same result as
// QDXFasterTransformerPack2Pad, given the element size as well.
#include "core/device_code.h"
#include "kernels/pack2pad/pack2pad_kernels.h"
#include "kernels/pad2pack/pack_pad_device.h"

namespace {

// Device entry of QDXFasterTransformerPack2PadQat<T>. It returns the status of pack2padRows, or
// kKernelRefused before any memory is touched when the width check fails.
template <typename T>
int pack2padQatDevice(T* packed_tensor, int* seq_lengths, T* pad_value, T* padded_tensor, int batch_size,
                      int max_seq_len, int ci, int data_width) {
  // The host passes data_width from ovraGetSizeOfDataType of the input dtype, so it should equal
  // sizeof(T) of the instance that withElementType picked. On the float instance (4 bytes), a
  // width of 2 is refused rather than walked with the wrong row stride.
  if (data_width != static_cast<int>(sizeof(T))) return ovra_extra::device::kKernelRefused;
  // The padded view is batch first (true), which matches the NTC output the host requires in
  // padding removal. Each row is ci elements of sizeof(T) bytes.
  return pack_pad_device::pack2padRows(packed_tensor, seq_lengths, pad_value,
                                       {padded_tensor, batch_size, max_seq_len, true}, {ci, sizeof(T)});
}

}  // namespace

// Host launch stub. Its parameter order must match the device function and the positional
// arguments that launchKernel passes in pack2pad.cpp.
template <typename T>
OVRA_KERNEL_STUB_TEMPLATE(QDXFasterTransformerPack2PadQat, (T),
                          (T * packed_tensor, int* seq_lengths, T* pad_value, T* padded_tensor, int batch_size,
                           int max_seq_len, int ci, int data_width),
                          packed_tensor, seq_lengths, pad_value, padded_tensor, batch_size, max_seq_len, ci,
                          data_width)

#define PACK2PAD_QAT_KERNELS(K)                                                                            \
  K("_Z31QDXFasterTransformerPack2PadQatIDhEvPT_PiS1_S1_iiii", (QDXFasterTransformerPack2PadQat<half>), \
    (pack2padQatDevice<half>))                                                                             \
  K("_Z31QDXFasterTransformerPack2PadQatIfEvPT_PiS1_S1_iiii", (QDXFasterTransformerPack2PadQat<float>), \
    (pack2padQatDevice<float>))                                                                            \
  K("_Z31QDXFasterTransformerPack2PadQatIaEvPT_PiS1_S1_iiii",                                              \
    (QDXFasterTransformerPack2PadQat<signed char>), (pack2padQatDevice<signed char>))                      \
  K("_Z31QDXFasterTransformerPack2PadQatIsEvPT_PiS1_S1_iiii", (QDXFasterTransformerPack2PadQat<short>), \
    (pack2padQatDevice<short>))
OVRA_DEVICE_IMAGE(PACK2PAD_QAT_KERNELS)
