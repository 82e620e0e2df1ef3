#ifndef OVRA_EXTRA_KERNELS_ROIALIGN_ROI_HOST_COMMON_H_
#define OVRA_EXTRA_KERNELS_ROIALIGN_ROI_HOST_COMMON_H_
// Host pieces shared by the RoI operators (ovraRoialign, ovraRoipool): the
// launch configuration both choose from the calling thread's job limit.
#include "ovra.h"
#include "vusk.h"

namespace ovra_extra {
namespace roi {

// Job limit 4, 8, 16, 32 or 64: Union1 tasks {cores per cluster of the
// handle's device, cluster limit of the calling thread's context, 1}; job
// limit 1: Block tasks {1, cluster limit, 1}. Any other job limit: false,
// nothing written (each operator logs its own lines). A device fact of 0
// passes through: the runtime refuses such a launch.
bool chooseLaunch(ovraHandle_t handle, vuskDim3_t* k_dim, vuskFunctionType_t* k_type);

}  // namespace roi
}  // namespace ovra_extra

#endif  // OVRA_EXTRA_KERNELS_ROIALIGN_ROI_HOST_COMMON_H_
