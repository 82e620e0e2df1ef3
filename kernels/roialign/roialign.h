#ifndef OVRA_EXTRA_KERNELS_ROIALIGN_ROIALIGN_H_
#define OVRA_EXTRA_KERNELS_ROIALIGN_ROIALIGN_H_
// The RoI-align descriptor. Each setter writes only its own fields and sets
// the mode last, so fields an earlier setter wrote survive; a fresh
// descriptor is all zero (plain mode, no levels).
#include <cstdint>

#include "kernels/roialign/roialign_kernels.h"
#include "ovra.h"
#include "ovra_extra/roi_pooling.h"

// Values of ovraRoialignStruct::mode: which path ovraRoialign takes.
enum RoialignMode : int32_t { ROIALIGN_MODE_PLAIN = 0, ROIALIGN_MODE_FPN = 1, ROIALIGN_MODE_MULTI_LEVEL = 2 };

struct ovraRoialignStruct {
  int32_t pooled_height;    // FPN setter; the other modes take the output's dims 1 and 2
  int32_t pooled_width;
  int32_t sampling_ratio;   // FPN: always 2; plain and multi-level: the caller's
  int32_t canonical_scale;  // FPN level mapper: always 224
  int32_t canonical_level;  // FPN level mapper: always 4
  int32_t num_level;        // plain: 1
  int32_t img_h;            // FPN
  int32_t img_w;
  int32_t finest_scale;     // multi-level level mapper
  bool aligned;             // multi-level
  ovraPoolingMode_t pool_mode;
  ovraRoiLayoutType_t rois_type;
  float spatial_scale;      // plain
  float roi_scale_factor;   // multi-level
  float featmap_strides[MAX_FEATMAP_LEVEL];  // multi-level: entry l for level l
  int32_t mode;             // RoialignMode
  ovraDataType_t compute_dtype;  // multi-level
};

#endif  // OVRA_EXTRA_KERNELS_ROIALIGN_ROIALIGN_H_
