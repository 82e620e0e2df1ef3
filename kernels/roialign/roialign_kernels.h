#ifndef OVRA_EXTRA_KERNELS_ROIALIGN_ROIALIGN_KERNELS_H_
#define OVRA_EXTRA_KERNELS_ROIALIGN_ROIALIGN_KERNELS_H_
// The device-kernel boundary of RoI align: the by-value records that carry
// every level's and every rois tensor's device address to the kernels, and
// the host launch stubs of the three kernels (defined with their device code
// in the *_device.cpp files of this folder). What the kernels compute:
// docs/kernels.md. Host and device share these layouts byte for byte.
#include <cstddef>
#include <cstdint>

#include "core/launch_stub.h"
#include "ovra.h"
#include "ovra_extra/roi_pooling.h"

// The most feature-map levels one call takes.
constexpr int MAX_FEATMAP_LEVEL = 10;
// The most rois tensors (images) one record carries.
constexpr int ROIALIGN_MAX_ROIS_TENSORS = 1024;

// Plain mode: one feature map, one rois tensor per image.
struct RoialignInputPtrs {
  void* input_ptr;                                // the level-0 feature map [N, H, W, C]
  void* rois_ptr[ROIALIGN_MAX_ROIS_TENSORS];      // entry b: the rois of image b
  int32_t rois_count[ROIALIGN_MAX_ROIS_TENSORS];  // entry b: how many rois tensor b holds
};

// One level's extent.
struct RoialignLevelHw {
  int32_t height;
  int32_t width;
};

// FPN mode: the levels of one image and its rois tensor.
struct RoialignMultiScaleInputPtrs {
  void* input_ptr[MAX_FEATMAP_LEVEL];
  void* rois_ptr[ROIALIGN_MAX_ROIS_TENSORS];
  int32_t rois_count[ROIALIGN_MAX_ROIS_TENSORS];
  RoialignLevelHw input_hw[MAX_FEATMAP_LEVEL];
};

// Multi-level mode: as the FPN record, followed by each level's stride.
struct RoialignMultiLevelInputPtrs {
  void* input_ptr[MAX_FEATMAP_LEVEL];
  void* rois_ptr[ROIALIGN_MAX_ROIS_TENSORS];
  int32_t rois_count[ROIALIGN_MAX_ROIS_TENSORS];
  RoialignLevelHw input_hw[MAX_FEATMAP_LEVEL];
  float featmap_strides[MAX_FEATMAP_LEVEL];
};

static_assert(sizeof(RoialignInputPtrs) == 12296, "plain record layout");
static_assert(offsetof(RoialignInputPtrs, rois_ptr) == 8 && offsetof(RoialignInputPtrs, rois_count) == 8200,
              "plain record layout");
static_assert(sizeof(RoialignMultiScaleInputPtrs) == 12448, "FPN record layout");
static_assert(offsetof(RoialignMultiScaleInputPtrs, rois_ptr) == 80 &&
                  offsetof(RoialignMultiScaleInputPtrs, rois_count) == 8272 &&
                  offsetof(RoialignMultiScaleInputPtrs, input_hw) == 12368,
              "FPN record layout");
static_assert(sizeof(RoialignMultiLevelInputPtrs) == 12488, "multi-level record layout");
static_assert(offsetof(RoialignMultiLevelInputPtrs, input_hw) == 12368 &&
                  offsetof(RoialignMultiLevelInputPtrs, featmap_strides) == 12448,
              "multi-level record layout");

// Plain mode (device unit roialign_unionx). roi_per_row: 1 for [n, 5]
// rois tensors (NCHW), 0 for [5, n] (NHWC).
#define OVRA_ROIALIGN_PARAMS                                                                                       \
  (RoialignInputPtrs ptrs, float spatial_scale, int channels, int height, int width, int pooled_height,            \
   int pooled_width, int sampling_ratio, int batch_size, int roi_per_row, ovraPoolingMode_t pool_mode,             \
   ovraRoiLayoutType_t rois_type, ovraDataType_t dtype, void* output)
#define OVRA_ROIALIGN_ARGS                                                                                        \
  ptrs, spatial_scale, channels, height, width, pooled_height, pooled_width, sampling_ratio, batch_size,          \
      roi_per_row, pool_mode, rois_type, dtype, output
void QDXKernelRoialign OVRA_ROIALIGN_PARAMS;

// FPN mode (device unit roialign_fpn_unionx); img_size is the image's larger side.
#define OVRA_ROIALIGN_FPN_PARAMS                                                                                  \
  (RoialignMultiScaleInputPtrs ptrs, int channels, int pooled_height, int pooled_width, int sampling_ratio,        \
   int batch_size, int canonical_scale, int canonical_level, int num_level, int img_size,                         \
   ovraPoolingMode_t pool_mode, ovraRoiLayoutType_t rois_type, ovraDataType_t dtype, void* output)
#define OVRA_ROIALIGN_FPN_ARGS                                                                                    \
  ptrs, channels, pooled_height, pooled_width, sampling_ratio, batch_size, canonical_scale, canonical_level,       \
      num_level, img_size, pool_mode, rois_type, dtype, output
void QDXKernelRoialignFpn OVRA_ROIALIGN_FPN_PARAMS;

// Multi-level mode (device unit roialign_multi_level_unionx), T half or
// float: the tensors' element type; compute_dtype the arithmetic's.
#define OVRA_ROIALIGN_MULTI_LEVEL_PARAMS(T)                                                                       \
  (T * output, RoialignMultiLevelInputPtrs ptrs, int num_level, int batch_size, int channels, int pooled_height,   \
   int pooled_width, int sampling_ratio, int finest_scale, bool aligned, float roi_scale_factor,                  \
   ovraPoolingMode_t pool_mode, ovraRoiLayoutType_t rois_type, ovraDataType_t compute_dtype)
#define OVRA_ROIALIGN_MULTI_LEVEL_ARGS                                                                            \
  output, ptrs, num_level, batch_size, channels, pooled_height, pooled_width, sampling_ratio, finest_scale,       \
      aligned, roi_scale_factor, pool_mode, rois_type, compute_dtype
template <typename T>
void QDXKernelRoialignMultiLevel OVRA_ROIALIGN_MULTI_LEVEL_PARAMS(T);

#endif  // OVRA_EXTRA_KERNELS_ROIALIGN_ROIALIGN_KERNELS_H_
