// The union mapping of the decoding operators' launch policies.
#include "kernels/transformer_beam_search/decoding_policy.h"

#include "core/runtime/device.h"

namespace ovra_extra {
namespace decoding {

// Each union type gets four times its union count in x, matching four cores per cluster; limits 6
// and 10 round down to Union4 and Union8, and twelve runs either one Union8 task or three Union4
// tasks along y.
bool unionMapping(int cluster_limit, Twelve twelve, vuskDim3_t* dim, vuskFunctionType_t* type) {
  switch (cluster_limit) {
    case 1:
      *dim = {4, 1, 1}, *type = VUSK_FUNC_TYPE_UNION1;
      return true;
    case 2:
      *dim = {8, 1, 1}, *type = VUSK_FUNC_TYPE_UNION2;
      return true;
    case 4:
    case 6:
      *dim = {16, 1, 1}, *type = VUSK_FUNC_TYPE_UNION4;
      return true;
    case 8:
    case 10:
      *dim = {32, 1, 1}, *type = VUSK_FUNC_TYPE_UNION8;
      return true;
    case 12:
      if (twelve == Twelve::kOneUnion8) {
        *dim = {32, 1, 1}, *type = VUSK_FUNC_TYPE_UNION8;
      } else {
        *dim = {16, 3, 1}, *type = VUSK_FUNC_TYPE_UNION4;
      }
      return true;
    case 16:
      *dim = {64, 1, 1}, *type = VUSK_FUNC_TYPE_UNION16;
      return true;
    default:
      return false;
  }
}

// The device comes through the handle and the context through the calling thread; the runtime then
// answers cores per union for the device and the cluster limit for the context.
PolicyFacts policyFacts(ovraHandle_t handle) {
  JXdevice device = 0;
  ovraGetDevice(handle, &device);
  JXcontext ctx = nullptr;
  jxCtxGetCurrent(&ctx);
  return {runtime::getCoreNumOfEachUnionCapability(device), runtime::getClusterLimitCapability(ctx)};
}

}  // namespace decoding
}  // namespace ovra_extra
