// Device code of the padding-removal pack: the valid steps of every sequence,
// sequence after sequence in batch order.
#include "core/device_code.h"
#include "kernels/pad2pack/pack_pad_device.h"
#include "kernels/pad2pack/pad2pack_kernels.h"

namespace {

// Device entry of QDXFasterTransformerPad2Pack<T>, the default pack. Without a width argument it
// relies on the caller choosing T from the tensor's data type.
template <typename T>
int pad2packDevice(T* padded_tensor, int* seq_lengths, T* packed_tensor, int batch_size, int max_seq_len, int ci) {
  // The padded source is read as batch first, with rows of ci elements of sizeof(T) bytes. Unlike
  // the unpack, the padded view comes first in the argument order.
  return pack_pad_device::pad2packRows({padded_tensor, batch_size, max_seq_len, true}, seq_lengths, packed_tensor,
                                       {ci, sizeof(T)});
}

}  // namespace

// Host launch stub. Its parameter order must match pad2packDevice and every launch of it.
template <typename T>
OVRA_KERNEL_STUB_TEMPLATE(QDXFasterTransformerPad2Pack, (T),
                          (T * padded_tensor, int* seq_lengths, T* packed_tensor, int batch_size, int max_seq_len,
                           int ci),
                          padded_tensor, seq_lengths, packed_tensor, batch_size, max_seq_len, ci)

#define PAD2PACK_KERNELS(K)                                                                                   \
  K("_Z28QDXFasterTransformerPad2PackIDhEvPT_PiS1_iii", (QDXFasterTransformerPad2Pack<half>),               \
    (pad2packDevice<half>))                                                                                   \
  K("_Z28QDXFasterTransformerPad2PackIfEvPT_PiS1_iii", (QDXFasterTransformerPad2Pack<float>),               \
    (pad2packDevice<float>))                                                                                  \
  K("_Z28QDXFasterTransformerPad2PackIaEvPT_PiS1_iii", (QDXFasterTransformerPad2Pack<signed char>),         \
    (pad2packDevice<signed char>))                                                                            \
  K("_Z28QDXFasterTransformerPad2PackIsEvPT_PiS1_iii", (QDXFasterTransformerPad2Pack<short>),               \
    (pad2packDevice<short>))
OVRA_DEVICE_IMAGE(PAD2PACK_KERNELS)
