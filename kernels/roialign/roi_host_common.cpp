/*
 * Picks the RoI operators' kernel task type and grid from the calling thread's job limit, sizing
 * the grid with the handle device's cores per cluster and the current context's cluster limit; it
 * writes both outputs only for job limits the switch accepts.
 */
#include "kernels/roialign/roi_host_common.h"

#include "core/runtime/device.h"
#include "kelm.h"

namespace ovra_extra {
namespace roi {

bool chooseLaunch(ovraHandle_t handle, vuskDim3_t* k_dim, vuskFunctionType_t* k_type) {
  JXdevice device = 0;
  ovraGetDevice(handle, &device);
  JXcontext ctx = nullptr;
  jxCtxGetCurrent(&ctx);
  const unsigned int cores = static_cast<unsigned int>(runtime::getCoreNumOfEachUnionCapability(device));
  const unsigned int clusters = static_cast<unsigned int>(runtime::getClusterLimitCapability(ctx));
  // The job limit alone picks the case; cores and clusters only size the grid.
  switch (runtime::getJobLimitCapability(ctx)) {
    case 1:
      *k_type = VUSK_FUNC_TYPE_BLOCK;
      *k_dim = {1, clusters, 1};
      return true;
    case 4:
    case 8:
    case 16:
    case 32:
    case 64:
      *k_type = VUSK_FUNC_TYPE_UNION1;
      *k_dim = {cores, clusters, 1};
      return true;
    default:
      return false;
  }
}

}  // namespace roi
}  // namespace ovra_extra
