#ifndef OVRA_EXTRA_KERNELS_FUSE_LAYERNORM_FUSE_LAYERNORM_KERNEL_H_
#define OVRA_EXTRA_KERNELS_FUSE_LAYERNORM_FUSE_LAYERNORM_KERNEL_H_
// The row-normalisation kernels (what they compute: docs/kernels.md). Host
// launch stubs are defined with their device code in
// fuse_layernorm_kernel_device.cpp; this header declares them for the host
// files. Launch them through the kernel tables and launchers of
// fuse_norm_common.h, never directly.
#include "core/launch_stub.h"
#include "ovra_extra/transformer_types.h"

// The 19 parameters every instance of both families takes, in order.
#define OVRA_ROW_NORM_PARAMS                                                                                          \
  (void* output, void* output_before_norm, const void* input, const void* norm_scale, const void* norm_bias,          \
   const void* residual, const void* bias, int batch, int ci, float eps, float scale, bool has_norm_scale,            \
   bool has_norm_bias, bool has_bias, bool has_residual, bool store_output_before_norm, unsigned long workspace_size, \
   void* workspace, ovraTransformerNormType_t norm_type)
#define OVRA_ROW_NORM_ARGS                                                                                         \
  output, output_before_norm, input, norm_scale, norm_bias, residual, bias, batch, ci, eps, scale, has_norm_scale, \
      has_norm_bias, has_bias, has_residual, store_output_before_norm, workspace_size, workspace, norm_type

// T: storage type of every tensor; Tc: compute type. Instances <float, float>,
// <half, float>, <half, half>, <__kesh_bfloat16, float>,
// <__kesh_bfloat16, __kesh_bfloat16>.
template <typename T, typename Tc>
void QDXaddBiasResidualLayerNorm OVRA_ROW_NORM_PARAMS;

// Same contract; instances as above except <__kesh_bfloat16, __kesh_bfloat16>.
template <typename T, typename Tc>
void QDXaddBiasResidualLayerNormV2 OVRA_ROW_NORM_PARAMS;

namespace ovra_extra {
namespace fuse_norm {

using RowNormKernel = void OVRA_ROW_NORM_PARAMS;
using RowNormEntry = KernelTableEntry<RowNormKernel>;

}  // namespace fuse_norm
}  // namespace ovra_extra

#endif  // OVRA_EXTRA_KERNELS_FUSE_LAYERNORM_FUSE_LAYERNORM_KERNEL_H_
