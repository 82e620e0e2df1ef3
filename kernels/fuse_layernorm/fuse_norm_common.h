#ifndef OVRA_EXTRA_KERNELS_FUSE_LAYERNORM_FUSE_NORM_COMMON_H_
#define OVRA_EXTRA_KERNELS_FUSE_LAYERNORM_FUSE_NORM_COMMON_H_
// Host pieces of the fused normalisation operators: the kernel choice by
// (data type, compute type), the launch of one row-normalisation kernel, and
// the V2 launcher that the attention-projection and feed-forward operators
// call to normalise rows (see docs/internals.md).
#include "core/launch.h"
#include "core/operator_helpers.h"
#include "kelm.h"
#include "kernels/fuse_layernorm/fuse_layernorm_kernel.h"
#include "ovra.h"

namespace ovra_extra {
namespace fuse_norm {

// Slot of a (data type, compute type) pair in the row-normalisation kernel
// tables: (FLOAT, FLOAT) 0, (HALF, FLOAT) 1, (HALF, HALF) 2,
// (BFLOAT16, FLOAT) 3, (BFLOAT16, BFLOAT16) 4; -1 for any other pair.
int rowNormSlot(ovraDataType_t dtype, ovraDataType_t compute_type);

// The 19 kernel arguments, in parameter order.
struct RowNormArgs {
  void* output;
  void* output_before_norm;
  const void* input;
  const void* norm_scale;
  const void* norm_bias;
  const void* residual;
  const void* bias;
  int batch;
  int ci;
  float eps;
  float scale;
  bool has_norm_scale;
  bool has_norm_bias;
  bool has_bias;
  bool has_residual;
  bool store_output_before_norm;
  unsigned long workspace_size;
  void* workspace;
  ovraTransformerNormType_t norm_type;
};

// A kernel table: entries in slot order (rowNormSlot); a null stub is a pair
// without a kernel.
struct RowNormTable {
  const RowNormEntry* entries;
  int size;
};
// The fused norm's five instances; the fused layer norm uses the first three.
extern const RowNormTable kFuseNormKernels;
extern const RowNormTable kFuseLayerNormKernels;

// Threshold of the DIFF1 and DIFF2 criteria in recorded cases of both operators.
inline float recordedThreshold(ovraDataType_t input_dtype) { return input_dtype == OVRA_DTYPE_FLOAT ? 1e-5f : 0.003f; }

// Launch configuration of the fused norm operators: Union1 tasks on
// {cores per cluster of the device, cluster limit of the context, 1}.
LaunchConfig operatorLaunchConfig(const host::HandleFacts& facts);

// Launches the table's kernel for (dtype, compute_type) as a checked launch.
// A pair without a kernel (outside the table, or an empty slot) logs one
// Error line and returns OVRA_STATUS_NOT_SUPPORTED; a refused launch returns
// OVRA_STATUS_EXECUTION_FAILED (core/launch.h).
ovraStatus_t launchRowNorm(const char* op, const RowNormTable& table, ovraDataType_t dtype, ovraDataType_t compute_type,
                           const LaunchConfig& cfg, const RowNormArgs& args);

// Row normalisation step of the attention-projection and feed-forward
// operators: QDXaddBiasResidualLayerNormV2<dtype, compute_type> on Union1
// tasks {4, cluster limit of the calling thread's context, 1} on `queue`,
// with output = norm(input) [* norm_scale] [+ norm_bias] (a NULL norm_scale
// or norm_bias is not applied; no bias, residual, stored sum or workspace;
// scale 1). Pairs: (HALF, HALF), (HALF, FLOAT), (FLOAT, FLOAT),
// (BFLOAT16, FLOAT); any other logs an Error line and returns
// OVRA_STATUS_NOT_SUPPORTED.
ovraStatus_t launchRowNormV2(vuskQueue_t queue, ovraDataType_t dtype, ovraDataType_t compute_type, void* output,
                             const void* input, const void* norm_scale, const void* norm_bias, int batch, int ci,
                             float eps, ovraTransformerNormType_t norm_type);

}  // namespace fuse_norm
}  // namespace ovra_extra

#endif  // OVRA_EXTRA_KERNELS_FUSE_LAYERNORM_FUSE_NORM_COMMON_H_
