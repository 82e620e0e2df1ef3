#ifndef OVRA_EXTRA_KERNELS_MASKED_SOFTMAX_SOFTMAX_HOST_COMMON_H_
#define OVRA_EXTRA_KERNELS_MASKED_SOFTMAX_SOFTMAX_HOST_COMMON_H_
// Host pieces shared by the softmax family: the device-fact guard, the
// cluster count of the backward passes and their in-place rules (see
// docs/internals.md).
#include <cstdint>

#include "kelm.h"
#include "ovra.h"

namespace ovra_extra {
namespace softmax {

// The rank every tensor of the backward passes has (named so in their messages).
constexpr int DIM_MAX = 4;

// The family runs on QDX370 (arch 372) and the 500 series (592) only: one
// Error line "<op> arch check failed: Only support OVRA_QDX370, OVRA_QDX500
// series" and OVRA_STATUS_MISMATCH on any other device.
ovraStatus_t checkArch(const char* op, JXdevice device);

// A device that reports no cores per cluster cannot take a launch: one Error
// line "<op> the device reports 0 cores per cluster." and
// OVRA_STATUS_EXECUTION_FAILED; SUCCESS otherwise.
ovraStatus_t checkCoresPerCluster(const char* op, uint32_t cores);

// Clusters of a backward launch over `total` elements: the whole per-core
// budgets, (lram_bytes - 128 KiB) / 32 elements each, the tensor fills,
// divided by the cores per cluster; at least 1 (also when the budget is not
// positive) and at most cluster_limit.
uint32_t backwardClusterCount(uint64_t total, int lram_bytes, uint32_t cores, uint32_t cluster_limit);

// In-place rules of the backward passes: diff_x may be diff_y's buffer only
// with diff_y's data type, and may not be y's buffer while diff_y is
// elsewhere. One Error line and BAD_PARAM for a broken rule.
ovraStatus_t checkBackwardInPlace(const void* y, const void* diff_y, const void* diff_x, ovraDataType_t diff_y_dtype,
                                  ovraDataType_t diff_x_dtype);

}  // namespace softmax
}  // namespace ovra_extra

#endif  // OVRA_EXTRA_KERNELS_MASKED_SOFTMAX_SOFTMAX_HOST_COMMON_H_
