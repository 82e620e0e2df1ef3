#ifndef OVRA_EXTRA_CORE_LAUNCH_FACTS_H_
#define OVRA_EXTRA_CORE_LAUNCH_FACTS_H_
// Host pieces the five training element-wise fusion operators share: tensor
// descriptor reads into fixed eight-entry arrays, and the device facts a
// launch takes (see docs/internals.md).
#include <cstdint>

#include "core/launch.h"
#include "core/tensor.h"
#include "kelm.h"
#include "ovra.h"

namespace ovra_extra {
namespace host {

constexpr int kMaxDims = 8;

// Descriptor reads (a failed read shows as rank 0).
using TensorV2 = ovra_extra::TensorViewV2;
using TensorEx = ovra_extra::TensorViewEx;
using ovra_extra::readTensorEx;
using ovra_extra::readTensorV2;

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

}  // namespace host
}  // namespace ovra_extra

#endif  // OVRA_EXTRA_CORE_LAUNCH_FACTS_H_
