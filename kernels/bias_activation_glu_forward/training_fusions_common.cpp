// Host pieces shared by the training element-wise fusion operators.
#include "kernels/bias_activation_glu_forward/training_fusions_common.h"

#include "core/runtime/device.h"

namespace ovra_extra {
namespace training {

// A failed query leaves the default fields unchanged, so the rank reads as 0.
TensorV2 readTensorV2(ovraTensorDescriptor_t desc) {
  TensorV2 t;
  ovraGetTensorDescriptor_v2(desc, &t.layout, &t.dtype, &t.dim, t.dims);
  return t;
}

// This works like readTensorV2, but uses 32-bit dims and also reads the strides.
TensorEx readTensorEx(ovraTensorDescriptor_t desc) {
  TensorEx t;
  ovraGetTensorDescriptorEx(desc, &t.layout, &t.dtype, &t.dim, t.dims, t.strides);
  return t;
}

// The order of the queries matters: the cores count comes from the handle's device, and the
// cluster limit comes from the calling thread's current context.
LaunchFacts readLaunchFacts(ovraHandle_t handle) {
  LaunchFacts f;
  ovraGetDevice(handle, &f.device);
  jxCtxGetCurrent(&f.ctx);
  f.cores = runtime::getCoreNumOfEachUnionCapability(f.device);
  f.cluster_limit = runtime::getClusterLimitCapability(f.ctx);
  return f;
}

// device starts at 0, so getArch receives 0 if ovraGetDevice does not write it.
int handleArch(ovraHandle_t handle) {
  JXdevice device = 0;
  ovraGetDevice(handle, &device);
  return runtime::getArch(device);
}

}  // namespace training
}  // namespace ovra_extra
