// Launch policy of the four-core Union1 kernels of the speech and
// recommendation operators.
#include "core/four_core_policy.h"

#include "core/logging.h"
#include "core/runtime/device.h"
#include "kelm.h"

namespace ovra_extra {
namespace host {

ovraStatus_t fourCoreUnion1Policy(const char* op, ovraHandle_t handle, vuskDim3_t* k_dim, vuskFunctionType_t* k_type) {
  JXcontext ctx = nullptr;
  jxCtxGetCurrent(&ctx);
  JXdevice device = 0;
  ovraGetDevice(handle, &device);
  const int cluster_limit = runtime::getClusterLimitCapability(ctx);
  const int cores = runtime::getCoreNumOfEachUnionCapability(device);
  if (cores != 4 || cluster_limit < 1) {
    LOG_ERROR << op << ": failed to choose kernel to launch.";
    return OVRA_STATUS_NOT_SUPPORTED;
  }
  *k_dim = {4, static_cast<uint32_t>(cluster_limit), 1};
  *k_type = VUSK_FUNC_TYPE_UNION1;
  return OVRA_STATUS_SUCCESS;
}

}  // namespace host
}  // namespace ovra_extra
