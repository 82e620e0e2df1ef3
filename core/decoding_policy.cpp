// Host pieces of the decoding operators: the 7R refusal and the union policy.
#include "core/decoding_policy.h"

#include "core/logging.h"
#include "core/runtime/device.h"

namespace ovra_extra {
namespace decoding {

ovraStatus_t refuse7R(const char* api, int arch) {
  // Only arch 520 is refused; any other value, unknown ones included, passes.
  if (arch != 520) return OVRA_STATUS_SUCCESS;
  LOG_ERROR << api << " arch check failed: Unsupport OVRA_7R series";
  return OVRA_STATUS_MISMATCH;
}

// Maps the context's cluster limit to a launch size and union type. For example, limit 6 gives
// {16, 1, 1} Union4, and limit 12 with kThreeUnion4 gives {16, 3, 1}.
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
    // Limits 3, 5, 7 and any other unlisted value leave dim and type unwritten.
    default:
      return false;
  }
}

ovraStatus_t unionPolicy(ovraHandle_t handle, Twelve twelve, const char* no_kernel_line, const char* unmapped_line,
                         vuskDim3_t* dim, vuskFunctionType_t* type) {
  // The device and context are read on every call, so a change of current context between calls
  // changes the mapping.
  JXdevice device = 0;
  ovraGetDevice(handle, &device);
  const int cores = runtime::getCoreNumOfEachUnionCapability(device);
  JXcontext ctx = nullptr;
  jxCtxGetCurrent(&ctx);
  const int cluster_limit = runtime::getClusterLimitCapability(ctx);
  // The core count is tested first, so a device without four cores per cluster reports
  // no_kernel_line even when its limit has no mapping.
  if (cores != 4) {
    LOG_ERROR << no_kernel_line;
    return OVRA_STATUS_NOT_SUPPORTED;
  }
  if (!unionMapping(cluster_limit, twelve, dim, type)) {
    if (unmapped_line != nullptr) LOG_ERROR << unmapped_line;
    return OVRA_STATUS_NOT_SUPPORTED;
  }
  return OVRA_STATUS_SUCCESS;
}

}  // namespace decoding
}  // namespace ovra_extra
