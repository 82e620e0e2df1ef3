#ifndef OVRA_EXTRA_KERNELS_BIAS_ACTIVATION_GLU_FORWARD_TRAINING_FUSIONS_COMMON_H_
#define OVRA_EXTRA_KERNELS_BIAS_ACTIVATION_GLU_FORWARD_TRAINING_FUSIONS_COMMON_H_
// Host pieces the five training element-wise fusion operators share: tensor
// descriptor reads into fixed eight-entry arrays, and the device facts a
// launch takes (see docs/internals.md).
#include <cstdint>

#include "core/launch.h"
#include "kelm.h"
#include "ovra.h"

namespace ovra_extra {
namespace training {

constexpr int kMaxDims = 8;

// ovraGetTensorDescriptor_v2 into zero-filled outputs (status ignored, as the
// operators define it: a failed read shows as rank 0).
struct TensorV2 {
  ovraTensorLayout_t layout = OVRA_LAYOUT_NCHW;
  ovraDataType_t dtype = OVRA_DTYPE_INVALID;
  int dim = 0;
  int64_t dims[kMaxDims] = {0, 0, 0, 0, 0, 0, 0, 0};
};
TensorV2 readTensorV2(ovraTensorDescriptor_t desc);

// ovraGetTensorDescriptorEx (32-bit dims and strides in elements) into
// zero-filled outputs, status ignored.
struct TensorEx {
  ovraTensorLayout_t layout = OVRA_LAYOUT_NCHW;
  ovraDataType_t dtype = OVRA_DTYPE_INVALID;
  int dim = 0;
  int dims[kMaxDims] = {0, 0, 0, 0, 0, 0, 0, 0};
  int strides[kMaxDims] = {0, 0, 0, 0, 0, 0, 0, 0};
  // Last dimension, 0 when the rank is 0 (for debug lines).
  int lastDim() const { return dim > 0 && dim <= kMaxDims ? dims[dim - 1] : 0; }
};
TensorEx readTensorEx(ovraTensorDescriptor_t desc);

// Device of the handle, the calling thread's context, and the two facts
// every training fusion launches with. Nothing is validated here.
struct LaunchFacts {
  JXdevice device = 0;
  JXcontext ctx = nullptr;
  int cores = 0;          // cores per cluster
  int cluster_limit = 0;  // clusters a launch may use
};
LaunchFacts readLaunchFacts(ovraHandle_t handle);

// Arch number of the handle's device (0 with an Error line for a name the
// device table does not hold).
int handleArch(ovraHandle_t handle);

}  // namespace training
}  // namespace ovra_extra

#endif  // OVRA_EXTRA_KERNELS_BIAS_ACTIVATION_GLU_FORWARD_TRAINING_FUSIONS_COMMON_H_
