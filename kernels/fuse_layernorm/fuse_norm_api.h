/*
 * Declares, with C linkage, the entry points of two fused normalisation APIs, each as a create,
 * set, destroy, workspace-query and compute set that shares one descriptor handle. Create comes
 * first, then Set fills in every setting, then the workspace query and compute calls read those
 * settings, and Destroy releases the handle. The layer-norm set takes only eps and no scale or
 * mode. The general set adds scale, mode and explicit norm-scale and norm-bias flags.
 */
#ifndef OVRA_EXTRA_KERNELS_FUSE_LAYERNORM_FUSE_NORM_API_H_
#define OVRA_EXTRA_KERNELS_FUSE_LAYERNORM_FUSE_NORM_API_H_
// Implementations behind the fused normalisation APIs (temporary until the API table lands).
#include <stddef.h>

#include "ovra.h"
#include "ovra_extra/fuse_norm.h"

extern "C" {
ovraStatus_t trelk__ovraCreateFuseLayerNormDescriptor(ovraFuseLayerNormDescriptor_t* fuse_layernorm_desc);
ovraStatus_t trelk__ovraSetFuseLayerNormDescriptor(ovraFuseLayerNormDescriptor_t fuse_layernorm_desc, float eps,
                                                    bool has_bias, bool has_residual,
                                                    bool store_output_before_layernorm, ovraDataType_t math_pre);
ovraStatus_t trelk__ovraDestroyFuseLayerNormDescriptor(ovraFuseLayerNormDescriptor_t fuse_layernorm_desc);
ovraStatus_t trelk__ovraGetFuseLayerNormWorkspaceSize(ovraHandle_t handle,
                                                       ovraFuseLayerNormDescriptor_t fuse_layernorm_desc,
                                                       ovraTensorDescriptor_t input_desc, size_t* workspace_size);
// Takes the workspace pointer and size as its last two arguments, after the pre-norm output.
ovraStatus_t trelk__ovraFuseLayerNorm(ovraHandle_t handle, ovraFuseLayerNormDescriptor_t fuse_layernorm_desc,
                                      ovraTensorDescriptor_t input_desc, const void* input,
                                      ovraTensorDescriptor_t layernorm_scale_desc, const void* layernorm_scale,
                                      ovraTensorDescriptor_t layernorm_bias_desc, const void* layernorm_bias,
                                      ovraTensorDescriptor_t residual_desc, const void* residual,
                                      ovraTensorDescriptor_t bias_desc, const void* bias,
                                      ovraTensorDescriptor_t output_desc, void* output,
                                      ovraTensorDescriptor_t output_before_layernorm_desc,
                                      void* output_before_layernorm, void* workspace, size_t workspace_size);
ovraStatus_t trelk__ovraCreateFuseNormDescriptor(ovraFuseNormDescriptor_t* fuse_norm_desc);
// Layer norm requires both has_norm_scale and has_norm_bias, and scale norm forbids has_norm_bias.
ovraStatus_t trelk__ovraSetFuseNormDescriptor(ovraFuseNormDescriptor_t fuse_norm_desc, float eps, float scale,
                                               bool has_norm_scale, bool has_norm_bias, bool has_bias,
                                               bool has_residual, bool store_output_before_norm,
                                               ovraDataType_t math_pre, ovraTransformerNormType_t mode);
ovraStatus_t trelk__ovraDestroyFuseNormDescriptor(ovraFuseNormDescriptor_t fuse_norm_desc);
ovraStatus_t trelk__ovraGetFuseNormWorkspaceSize(ovraHandle_t handle, ovraFuseNormDescriptor_t fuse_norm_desc,
                                                  ovraTensorDescriptor_t input_desc, size_t* workspace_size);
// Unlike the layer-norm call, this one takes workspace and workspace_size before the output
// descriptor.
ovraStatus_t trelk__ovraFuseNorm(ovraHandle_t handle, ovraFuseNormDescriptor_t fuse_norm_desc,
                                 ovraTensorDescriptor_t input_desc, const void* input,
                                 ovraTensorDescriptor_t norm_scale_desc, const void* norm_scale,
                                 ovraTensorDescriptor_t norm_bias_desc, const void* norm_bias,
                                 ovraTensorDescriptor_t residual_desc, const void* residual,
                                 ovraTensorDescriptor_t bias_desc, const void* bias, void* workspace,
                                 size_t workspace_size, ovraTensorDescriptor_t output_desc, void* output,
                                 ovraTensorDescriptor_t output_before_norm_desc, void* output_before_norm);
}

#endif  // OVRA_EXTRA_KERNELS_FUSE_LAYERNORM_FUSE_NORM_API_H_
