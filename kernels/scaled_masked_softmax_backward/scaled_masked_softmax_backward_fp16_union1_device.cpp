// Device code of qdxUnion1KernelScaledMaskedSoftmaxBackwardFp16 (HALF or
// BFLOAT16 y and diff_y), its host launch stubs and the device image of its
// three instances. What it computes: docs/kernels.md.
// Row loops meant to vectorise (see core/device/softmax_rows.h); the kernels
// never read the floating-point exception flags.
#pragma GCC optimize("tree-vectorize", "vect-cost-model=dynamic", "no-trapping-math")

#include "core/device_code.h"
#include "kernels/masked_softmax/softmax_device_common.h"
#include "kernels/scaled_masked_softmax_backward/scaled_masked_softmax_backward_kernels.h"

namespace {

// diff_x = scale * y * (diff_y - sum(y * diff_y)).
template <typename To, typename Ti>
int scaledMaskedSoftmaxBackwardFp16Device(Ti* y, Ti* diff_y, To* diff_x, int d01, int d2, int d3, float scale,
                                          int axis) {
  const int64_t rows = softmax_device::backwardRows(d01, d2, d3);
  if (!softmax_device::lastAxis(axis) || rows < 0) return softmax_device::kKernelRefused;
  return softmax_device::softmaxBackwardRows<To, Ti>(y, diff_y, nullptr, diff_x, rows, d3, 1.0, scale);
}

}  // namespace

template <typename To, typename Ti>
OVRA_KERNEL_STUB_TEMPLATE(qdxUnion1KernelScaledMaskedSoftmaxBackwardFp16, (To, Ti),
                          (Ti * y, Ti* diff_y, To* diff_x, int d01, int d2, int d3, float scale, int axis), y, diff_y,
                          diff_x, d01, d2, d3, scale, axis)

#define SCALED_MASKED_SOFTMAX_BACKWARD_FP16_KERNELS(K)                                                         \
  K("_Z46qdxUnion1KernelScaledMaskedSoftmaxBackwardFp16IfDhEvPT0_S1_PT_iiifi",                                 \
    (qdxUnion1KernelScaledMaskedSoftmaxBackwardFp16<float, half>),                                             \
    (scaledMaskedSoftmaxBackwardFp16Device<float, half>))                                                      \
  K("_Z46qdxUnion1KernelScaledMaskedSoftmaxBackwardFp16IDhDhEvPT0_S1_PT_iiifi",                                \
    (qdxUnion1KernelScaledMaskedSoftmaxBackwardFp16<half, half>), (scaledMaskedSoftmaxBackwardFp16Device<half, half>)) \
  K("_Z46qdxUnion1KernelScaledMaskedSoftmaxBackwardFp16I15__kesh_bfloat16S0_EvPT0_S2_PT_iiifi",                \
    (qdxUnion1KernelScaledMaskedSoftmaxBackwardFp16<__kesh_bfloat16, __kesh_bfloat16>),                        \
    (scaledMaskedSoftmaxBackwardFp16Device<__kesh_bfloat16, __kesh_bfloat16>))
OVRA_DEVICE_IMAGE(SCALED_MASKED_SOFTMAX_BACKWARD_FP16_KERNELS)
