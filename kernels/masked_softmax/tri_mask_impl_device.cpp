// Device code of QDXUnion1TriMask, the triangle-mask pre-pass of masked
// softmax operation 2, its host launch stub and its device image. What it
// computes: docs/kernels.md.
#pragma GCC optimize("tree-vectorize", "vect-cost-model=dynamic", "no-trapping-math")

#include "core/device_code.h"
#include "kernels/masked_softmax/masked_softmax_kernels.h"
#include "kernels/masked_softmax/softmax_device_common.h"

namespace {

using softmax_device::kKernelOk;
using softmax_device::kKernelRefused;

// Rows of T elements: columns right of the (shifted) diagonal become the
// finite fill, the others the scaled input. Element-wise, so in place works.
template <typename T>
int triMaskRows(const T* in, T* out, uint64_t outer, uint64_t F, uint64_t cols, int offset, float scale) {
  // An empty shape returns kKernelOk before the extent checks, so its pointers are never examined.
  const uint64_t rows = outer * F;
  if (rows == 0 || cols == 0) return kKernelOk;
  // Both buffers must hold rows * cols elements of T inside one live device block; a short buffer
  // refuses the launch.
  if (!softmax_device::extentOk<T>(in, rows * cols) || !softmax_device::extentOk<T>(out, rows * cols))
    return kKernelRefused;
  // The float scratch row that forRows supplies goes unused, because each element is read,
  // computed and stored directly.
  return softmax_device::forRows<float>(static_cast<int64_t>(rows), static_cast<int64_t>(cols),
                                        [&](int64_t begin, int64_t end, float*) {
                                          for (int64_t r = begin; r < end; ++r) {
                                            const int64_t base = r * static_cast<int64_t>(cols);
                                            // Example with F 4 and offset 0: row 6 is row f = 2 of
                                            // its group, so columns 0 to 2 keep the scaled input
                                            // and columns 3 onward get the fill. Offset 1 keeps
                                            // columns 0 to 3, and offset -1 on f = 0 gives last
                                            // -1, which fills the whole row.
                                            const int64_t last = static_cast<int64_t>(static_cast<uint64_t>(r) % F) +
                                                                 offset;  // last kept column
                                            for (int64_t t = 0; t < static_cast<int64_t>(cols); ++t) {
                                              // The input is read as float and scaled there, and
                                              // storeFrom then rounds the float to T.
                                              const float v = t > last ? softmax_device::kFiniteFill
                                                                       : softmax_device::loadAs(in, base + t) * scale;
                                              softmax_device::storeFrom(out, base + t, v);
                                            }
                                          }
                                        });
}

int triMaskDevice(void* input, void* output, uint32_t outer, uint32_t F, uint32_t T, int offset, float scale,
                  ovraDataType_t dtype) {
  // Only float, half and bfloat16 buffers are handled; any other dtype returns kKernelRefused
  // without touching memory.
  switch (dtype) {
    case OVRA_DTYPE_FLOAT:
      return triMaskRows(static_cast<const float*>(input), static_cast<float*>(output), outer, F, T, offset, scale);
    case OVRA_DTYPE_HALF:
      return triMaskRows(static_cast<const half*>(input), static_cast<half*>(output), outer, F, T, offset, scale);
    case OVRA_DTYPE_BFLOAT16:
      return triMaskRows(static_cast<const __kesh_bfloat16*>(input), static_cast<__kesh_bfloat16*>(output), outer, F,
                         T, offset, scale);
    default:
      return kKernelRefused;
  }
}

}  // namespace

// The host stub takes the same parameters as triMaskDevice and passes them on in the same order.
OVRA_KERNEL_STUB(QDXUnion1TriMask,
                 (void* input, void* output, uint32_t outer, uint32_t F, uint32_t T, int offset, float scale,
                  ovraDataType_t dtype),
                 input, output, outer, F, T, offset, scale, dtype)

#define TRI_MASK_KERNELS(K) K("_Z16QDXUnion1TriMaskPvS_jjjif14ovraDataType_t", QDXUnion1TriMask, triMaskDevice)
OVRA_DEVICE_IMAGE(TRI_MASK_KERNELS)
