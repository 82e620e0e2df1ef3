#ifndef OVRA_EXTRA_KERNELS_ROIPOOL_ROIPOOL_KERNELS_H_
#define OVRA_EXTRA_KERNELS_ROIPOOL_ROIPOOL_KERNELS_H_
// The device-kernel boundary of RoI pooling: the by-value record of the RoI
// max-pooling kernel and the host launch stubs of its three kernels (defined
// with their device code in the *_device.cpp files of this folder). What the
// kernels compute: docs/kernels.md.
#include <cstddef>
#include <cstdint>

#include "core/launch_stub.h"
#include "ovra.h"
#include "ovra_extra/roi_pooling.h"

// Batches one RoI max-pooling launch serves.
constexpr int ROIPOOL_BATCHES_PER_LAUNCH = 128;

// The device addresses of one group of up to 128 batches; slot j serves
// batch 128 * group + j.
struct InputPtrParam {
  void* input;                                        // the feature map [batch, H, W, C]
  uint8_t reserved[1016];
  void* rois[ROIPOOL_BATCHES_PER_LAUNCH];             // slot j: the rois tensor of its batch
  uint32_t rois_num[ROIPOOL_BATCHES_PER_LAUNCH];      // slot j: rois of its batch (rois per batch)
};
static_assert(sizeof(InputPtrParam) == 2560 && offsetof(InputPtrParam, rois) == 1024 &&
                  offsetof(InputPtrParam, rois_num) == 2048,
              "RoI max-pooling record layout");

// RoI max pooling of batches 128 * group .. + batch_num - 1 (device unit
// roipool_union1). rois_layout: 1 for [rois_offset, n] rois tensors (NHWC),
// 0 for [n, rois_offset] (NCHW).
#define OVRA_ROIPOOL_PARAMS                                                                                     \
  (void* input, void* output, InputPtrParam param, int group, int channels, int height, int width,             \
   int pooled_height, int pooled_width, int rois_per_batch, int rois_offset, float spatial_scale, int batch_num,  \
   ovraRoiLayoutType_t rois_type, ovraDataType_t dtype, int rois_layout)
#define OVRA_ROIPOOL_ARGS                                                                                        \
  input, output, param, group, channels, height, width, pooled_height, pooled_width, rois_per_batch, rois_offset, \
      spatial_scale, batch_num, rois_type, dtype, rois_layout
void QDXKernelRoipool OVRA_ROIPOOL_PARAMS;

// Position-sensitive RoI pooling (device unit ps_roipool_unionx).
#define OVRA_PSROIPOOL_PARAMS                                                                                   \
  (void* input, void* rois, void* output, int channels, int height, int width, int pooled_height,               \
   int pooled_width, int rois_sum, int output_dim, int group_size, int rois_offset, float spatial_scale,          \
   int batch, ovraRoiLayoutType_t rois_type, ovraTensorLayout_t rois_layout, ovraDataType_t dtype)
#define OVRA_PSROIPOOL_ARGS                                                                                      \
  input, rois, output, channels, height, width, pooled_height, pooled_width, rois_sum, output_dim, group_size,    \
      rois_offset, spatial_scale, batch, rois_type, rois_layout, dtype
void QDXKernelPsRoipool OVRA_PSROIPOOL_PARAMS;

// The same on arch 372 with a workspace of output_dim 32-bit entries (device
// unit ps_roipool_fast_unionx).
#define OVRA_PSROIPOOL_FAST_PARAMS                                                                              \
  (void* input, void* rois, void* output, void* workspace, int channels, int height, int width,                  \
   int pooled_height, int pooled_width, int rois_sum, int output_dim, int group_size, int rois_offset,            \
   float spatial_scale, int batch, ovraRoiLayoutType_t rois_type, ovraTensorLayout_t rois_layout,                 \
   ovraDataType_t dtype, int large_channel)
#define OVRA_PSROIPOOL_FAST_ARGS                                                                                 \
  input, rois, output, workspace, channels, height, width, pooled_height, pooled_width, rois_sum, output_dim,     \
      group_size, rois_offset, spatial_scale, batch, rois_type, rois_layout, dtype, large_channel
void QDXKernelPsRoipoolFast OVRA_PSROIPOOL_FAST_PARAMS;

#endif  // OVRA_EXTRA_KERNELS_ROIPOOL_ROIPOOL_KERNELS_H_
