// Device code of qdxUnion1KernelMaskedScaleSoftmaxBackwardFp16 (HALF y and
// diff_y), its host launch stub and its device image. What it computes:
// docs/kernels.md.
// Row loops meant to vectorise (see core/device/softmax_rows.h); the kernels
// never read the floating-point exception flags.
#pragma GCC optimize("tree-vectorize", "vect-cost-model=dynamic", "no-trapping-math")

#include "core/device_code.h"
#include "kernels/masked_scale_softmax_backward/masked_scale_softmax_backward_kernels.h"
#include "kernels/masked_softmax/softmax_device_common.h"

namespace {

int maskedScaleSoftmaxBackwardDevice OVRA_MASKED_SCALE_SOFTMAX_BACKWARD_PARAMS {
  // g = diff_y * keep * scale; diff_x = y * (g - sum(g * y)).
  return softmax_device::untypedBackward<half>(y, diff_y, mask, diff_x, d01, d2, d3, scale, 1.0, axis, diff_x_dtype);
}

}  // namespace

OVRA_KERNEL_STUB(qdxUnion1KernelMaskedScaleSoftmaxBackwardFp16, OVRA_MASKED_SCALE_SOFTMAX_BACKWARD_PARAMS,
                 OVRA_MASKED_SCALE_SOFTMAX_BACKWARD_ARGS)

#define MASKED_SCALE_SOFTMAX_BACKWARD_FP16_KERNELS(K)                                   \
  K("_Z45qdxUnion1KernelMaskedScaleSoftmaxBackwardFp16PvS_PhS_iiifi14ovraDataType_t", \
    qdxUnion1KernelMaskedScaleSoftmaxBackwardFp16, maskedScaleSoftmaxBackwardDevice)
OVRA_DEVICE_IMAGE(MASKED_SCALE_SOFTMAX_BACKWARD_FP16_KERNELS)
