// Device code of QDXKernelPsRoipool (position-sensitive RoI pooling), its
// host launch stub and the unit's device image. What it computes:
// docs/kernels.md.
#pragma GCC optimize("tree-vectorize", "vect-cost-model=dynamic", "no-trapping-math")

#include "core/device_code.h"
#include "kernels/roipool/ps_roipool_device_common.h"
#include "kernels/roipool/roipool_kernels.h"

namespace {

int psRoipoolGeneral OVRA_PSROIPOOL_PARAMS {
  return ps_roipool_device::psRoipoolDevice(OVRA_PSROIPOOL_ARGS);
}

}  // namespace

OVRA_KERNEL_STUB(QDXKernelPsRoipool, OVRA_PSROIPOOL_PARAMS, OVRA_PSROIPOOL_ARGS)

#define PS_ROIPOOL_KERNELS(K)                                                                                 \
  K("_Z18QDXKernelPsRoipoolPvS_S_iiiiiiiiifi19ovraRoiLayoutType_t18ovraTensorLayout_t14ovraDataType_t",      \
    QDXKernelPsRoipool, psRoipoolGeneral)
OVRA_DEVICE_IMAGE(PS_ROIPOOL_KERNELS)
