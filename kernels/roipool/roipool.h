#ifndef OVRA_EXTRA_KERNELS_ROIPOOL_ROIPOOL_H_
#define OVRA_EXTRA_KERNELS_ROIPOOL_ROIPOOL_H_
// The RoI-pool descriptor: every field is written only by a set call that
// passed all its checks; a fresh descriptor is all zero.
#include <cstdint>

#include "ovra_extra/roi_pooling.h"

struct ovraRoipoolStruct {
  int32_t rois_offset;            // values per roi row: 5, or 0 after an unsupported rois type
  float spatial_scale;            // roi coordinates to feature-map coordinates, > 0 once set
  ovraRoiLayoutType_t rois_type;  // as passed to the set call
  ovraRoipoolAlgo_t algo;
  int32_t output_dim;             // position-sensitive pooling: output channels
  int32_t group_size;             // position-sensitive pooling: bins per side
};

#endif  // OVRA_EXTRA_KERNELS_ROIPOOL_ROIPOOL_H_
