// Device code of qdxScaledMaskedSofmaxBpLowSingleSmallTarget (HALF or
// BFLOAT16 y and diff_y whose rows fit on chip), its host launch stubs and the
// device image of its three instances. What it computes: docs/kernels.md.
// Row loops meant to vectorise (see core/device/softmax_rows.h); the kernels
// never read the floating-point exception flags.
#pragma GCC optimize("tree-vectorize", "vect-cost-model=dynamic", "no-trapping-math")

#include "core/device_code.h"
#include "kernels/masked_softmax/softmax_device_common.h"
#include "kernels/scaled_masked_softmax_backward/scaled_masked_softmax_backward_kernels.h"

namespace {

// The same values as the general kernel; cluster_rows only stages rows on chip.
template <typename To, typename Ti>
int smallTargetDevice(Ti* y, Ti* diff_y, To* diff_x, unsigned long d01, unsigned long d2, unsigned long d3,
                      float scale, unsigned int cluster_rows) {
  (void)cluster_rows;
  const unsigned long limit = static_cast<unsigned long>(INT64_MAX);
  if (d01 > limit || d2 > limit || d3 > limit || (d2 != 0 && d01 > limit / d2)) return softmax_device::kKernelRefused;
  return softmax_device::softmaxBackwardRows<To, Ti>(y, diff_y, nullptr, diff_x, static_cast<int64_t>(d01 * d2),
                                                     static_cast<int64_t>(d3), 1.0, scale);
}

}  // namespace

template <typename To, typename Ti>
OVRA_KERNEL_STUB_TEMPLATE(qdxScaledMaskedSofmaxBpLowSingleSmallTarget, (To, Ti),
                          (Ti * y, Ti* diff_y, To* diff_x, unsigned long d01, unsigned long d2, unsigned long d3,
                           float scale, unsigned int cluster_rows),
                          y, diff_y, diff_x, d01, d2, d3, scale, cluster_rows)

#define SMALL_TARGET_KERNELS(K)                                                                                   \
  K("_Z43qdxScaledMaskedSofmaxBpLowSingleSmallTargetIfDhEvPT0_S1_PT_mmmfj",                                       \
    (qdxScaledMaskedSofmaxBpLowSingleSmallTarget<float, half>), (smallTargetDevice<float, half>))                 \
  K("_Z43qdxScaledMaskedSofmaxBpLowSingleSmallTargetIDhDhEvPT0_S1_PT_mmmfj",                                      \
    (qdxScaledMaskedSofmaxBpLowSingleSmallTarget<half, half>), (smallTargetDevice<half, half>))                   \
  K("_Z43qdxScaledMaskedSofmaxBpLowSingleSmallTargetI15__kesh_bfloat16S0_EvPT0_S2_PT_mmmfj",                      \
    (qdxScaledMaskedSofmaxBpLowSingleSmallTarget<__kesh_bfloat16, __kesh_bfloat16>),                              \
    (smallTargetDevice<__kesh_bfloat16, __kesh_bfloat16>))
OVRA_DEVICE_IMAGE(SMALL_TARGET_KERNELS)
