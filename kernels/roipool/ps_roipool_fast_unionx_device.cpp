// Device code of QDXKernelPsRoipoolFast (position-sensitive RoI pooling on
// arch 372), its host launch stub and the unit's device image. It gives the
// general kernel's output; the workspace and the large-channel flag tune the
// device's on-chip staging only. What it computes: docs/kernels.md.
#pragma GCC optimize("tree-vectorize", "vect-cost-model=dynamic", "no-trapping-math")

#include "core/device_code.h"
#include "kernels/roipool/ps_roipool_device_common.h"
#include "kernels/roipool/roipool_kernels.h"

namespace {

int psRoipoolFast OVRA_PSROIPOOL_FAST_PARAMS {
  (void)large_channel;
  if (output_dim > 0 && !roi_device::extentOk<uint32_t>(workspace, output_dim)) return roi_device::kKernelRefused;
  return ps_roipool_device::psRoipoolDevice(OVRA_PSROIPOOL_ARGS);
}

}  // namespace

OVRA_KERNEL_STUB(QDXKernelPsRoipoolFast, OVRA_PSROIPOOL_FAST_PARAMS, OVRA_PSROIPOOL_FAST_ARGS)

#define PS_ROIPOOL_FAST_KERNELS(K)                                                                              \
  K("_Z22QDXKernelPsRoipoolFastPvS_S_S_iiiiiiiiifi19ovraRoiLayoutType_t18ovraTensorLayout_t14ovraDataType_ti",  \
    QDXKernelPsRoipoolFast, psRoipoolFast)
OVRA_DEVICE_IMAGE(PS_ROIPOOL_FAST_KERNELS)
