// Device code of the second padding-removal pack: the same result as
// QDXFasterTransformerPad2Pack, given the element size as well.
#include "core/device_code.h"
#include "kernels/pad2pack/pack_pad_device.h"
#include "kernels/pad2pack/pad2pack_kernels.h"

namespace {

// Device entry of QDXFasterTransformerPad2PackQat<T>. It refuses the launch when the element width
// does not match T, and otherwise returns the status of pad2packRows.
template <typename T>
int pad2packQatDevice(T* padded_tensor, int* seq_lengths, T* packed_tensor, int batch_size, int max_seq_len, int ci,
                      int data_width) {
  // A data_width that differs from sizeof(T), such as 4 on the signed char instance, returns
  // kKernelRefused before the padded tensor is read with the wrong row stride.
  if (data_width != static_cast<int>(sizeof(T))) return ovra_extra::device::kKernelRefused;
  // The padded source is batch first (true), with rows of ci elements of sizeof(T) bytes.
  // seq_lengths decides how many rows of each sequence are copied to packed_tensor.
  return pack_pad_device::pad2packRows({padded_tensor, batch_size, max_seq_len, true}, seq_lengths, packed_tensor,
                                       {ci, sizeof(T)});
}

}  // namespace

// Host launch stub, with the same parameter order as the device function and every launch of it.
template <typename T>
OVRA_KERNEL_STUB_TEMPLATE(QDXFasterTransformerPad2PackQat, (T),
                          (T * padded_tensor, int* seq_lengths, T* packed_tensor, int batch_size, int max_seq_len,
                           int ci, int data_width),
                          padded_tensor, seq_lengths, packed_tensor, batch_size, max_seq_len, ci, data_width)

#define PAD2PACK_QAT_KERNELS(K)                                                                        \
  K("_Z31QDXFasterTransformerPad2PackQatIDhEvPT_PiS1_iiii", (QDXFasterTransformerPad2PackQat<half>), \
    (pad2packQatDevice<half>))                                                                         \
  K("_Z31QDXFasterTransformerPad2PackQatIfEvPT_PiS1_iiii", (QDXFasterTransformerPad2PackQat<float>), \
    (pad2packQatDevice<float>))                                                                        \
  K("_Z31QDXFasterTransformerPad2PackQatIaEvPT_PiS1_iiii",                                             \
    (QDXFasterTransformerPad2PackQat<signed char>), (pad2packQatDevice<signed char>))                  \
  K("_Z31QDXFasterTransformerPad2PackQatIsEvPT_PiS1_iiii", (QDXFasterTransformerPad2PackQat<short>), \
    (pad2packQatDevice<short>))
OVRA_DEVICE_IMAGE(PAD2PACK_QAT_KERNELS)
