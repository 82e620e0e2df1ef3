// Host pieces shared by the training element-wise fusion operators.
#include "core/launch_facts.h"

#include "core/runtime/device.h"

namespace ovra_extra {
namespace host {

LaunchFacts readLaunchFacts(ovraHandle_t handle) {
  LaunchFacts f;
  ovraGetDevice(handle, &f.device);
  jxCtxGetCurrent(&f.ctx);
  f.cores = runtime::getCoreNumOfEachUnionCapability(f.device);
  f.cluster_limit = runtime::getClusterLimitCapability(f.ctx);
  return f;
}

int handleArch(ovraHandle_t handle) {
  JXdevice device = 0;
  ovraGetDevice(handle, &device);
  return runtime::getArch(device);
}

}  // namespace host
}  // namespace ovra_extra
