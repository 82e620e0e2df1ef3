// Host pieces shared by the softmax family.
#include "kernels/masked_softmax/softmax_host_common.h"

#include <algorithm>

#include "core/check.h"
#include "core/logging.h"
#include "core/runtime/device.h"

namespace ovra_extra {
namespace softmax {

// Accepts only the architecture numbers 372 and 592 that runtime::getArch reports; any other value
// fails the check with OVRA_STATUS_MISMATCH and a message prefixed by op.
ovraStatus_t checkArch(const char* op, JXdevice device) {
  const int arch = runtime::getArch(device);
  OP_CHECK_MSG(arch == 372 || arch == 592, OVRA_STATUS_MISMATCH,
               op << " arch check failed: Only support OVRA_QDX370, OVRA_QDX500 series");
  return OVRA_STATUS_SUCCESS;
}

ovraStatus_t checkCoresPerCluster(const char* op, uint32_t cores) {
  OP_CHECK_MSG(cores != 0, OVRA_STATUS_EXECUTION_FAILED, op << " the device reports 0 cores per cluster.");
  return OVRA_STATUS_SUCCESS;
}

// Worked example: lram_bytes 262144 gives a budget of (262144 - 131072) / 32 = 4096 elements;
// total 1000000 with 4 cores gives 1000000 / 4096 = 244, then 244 / 4 = 61 clusters, capped by
// cluster_limit. A total below budget * cores gives 0, which is raised to 1.
uint32_t backwardClusterCount(uint64_t total, int lram_bytes, uint32_t cores, uint32_t cluster_limit) {
  const int64_t budget = (static_cast<int64_t>(lram_bytes) - 131072) / 32;
  int32_t clusters = 0;
  // A budget of zero or less leaves no whole budget to count: one cluster.
  if (budget > 0 && cores != 0) {
    clusters = static_cast<int32_t>(static_cast<uint32_t>(total / static_cast<uint64_t>(budget) / cores));
  }
  if (clusters <= 0) clusters = 1;
  return std::min(static_cast<uint32_t>(clusters), cluster_limit);
}

// Sharing diff_y's buffer needs equal data types; otherwise diff_x must differ from y, so y may be
// diff_x only when diff_y is that buffer too.
ovraStatus_t checkBackwardInPlace(const void* y, const void* diff_y, const void* diff_x, ovraDataType_t diff_y_dtype,
                                  ovraDataType_t diff_x_dtype) {
  if (diff_y == diff_x) {
    OP_CHECK_MSG(diff_y_dtype == diff_x_dtype, OVRA_STATUS_BAD_PARAM,
                 "When the inplace operation is enabled, diff_y's datatype should "
                     << "be equal to diff_x's datatype. But now, check failed: diff_y_dtype:"
                     << static_cast<int>(diff_y_dtype) << " == diff_x_dtype:" << static_cast<int>(diff_x_dtype)
                     << ". ");
  } else {
    OP_CHECK_MSG(y != diff_x, OVRA_STATUS_BAD_PARAM, "Inplace operation on y and diff_x are not supported. ");
  }
  return OVRA_STATUS_SUCCESS;
}

}  // namespace softmax
}  // namespace ovra_extra
