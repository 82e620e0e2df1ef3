// Device code of qdxUnion1KernelScaledMaskedSoftmaxBackwardFp32 (FLOAT y and
// diff_y), its host launch stub and its device image. What it computes:
// docs/kernels.md.
// Row loops meant to vectorise (see core/device/softmax_rows.h); the kernels
// never read the floating-point exception flags.
#pragma GCC optimize("tree-vectorize", "vect-cost-model=dynamic", "no-trapping-math")

#include "core/device_code.h"
#include "kernels/masked_softmax/softmax_device_common.h"
#include "kernels/scaled_masked_softmax_backward/scaled_masked_softmax_backward_kernels.h"

namespace {

// diff_x = scale * y * (diff_y - sum(y * diff_y)).
int scaledMaskedSoftmaxBackwardFp32Device(void* y, void* diff_y, void* diff_x, int d01, int d2, int d3, float scale,
                                          int axis, ovraDataType_t diff_x_dtype) {
  return softmax_device::untypedBackward<float>(y, diff_y, nullptr, diff_x, d01, d2, d3, 1.0, scale, axis,
                                                diff_x_dtype);
}

}  // namespace

OVRA_KERNEL_STUB(qdxUnion1KernelScaledMaskedSoftmaxBackwardFp32,
                 (void* y, void* diff_y, void* diff_x, int d01, int d2, int d3, float scale, int axis,
                  ovraDataType_t diff_x_dtype),
                 y, diff_y, diff_x, d01, d2, d3, scale, axis, diff_x_dtype)

#define SCALED_MASKED_SOFTMAX_BACKWARD_FP32_KERNELS(K)                              \
  K("_Z46qdxUnion1KernelScaledMaskedSoftmaxBackwardFp32PvS_S_iiifi14ovraDataType_t", \
    qdxUnion1KernelScaledMaskedSoftmaxBackwardFp32, scaledMaskedSoftmaxBackwardFp32Device)
OVRA_DEVICE_IMAGE(SCALED_MASKED_SOFTMAX_BACKWARD_FP32_KERNELS)
