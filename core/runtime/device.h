#ifndef OVRA_EXTRA_CORE_RUNTIME_DEVICE_H_
#define OVRA_EXTRA_CORE_RUNTIME_DEVICE_H_
// Device facts for operator decisions. Nothing is cached: every call asks the
// driver again. Device queries take the driver's device handle
// (ovraGetDevice); the limits take the calling thread's context
// (jxCtxGetCurrent).
#include <cstdint>

#include "kelm.h"

namespace ovra_extra {
namespace runtime {

}  // namespace runtime
}  // namespace ovra_extra

// Arch number of a device (220, 270, 290, 372, 520, 592), as host code passes it around.
typedef int32_t ovraDevType_t;

namespace ovra_extra {
namespace runtime {

struct DeviceArchEntry {
  char name[64];  // model-name prefix, NUL-padded
  int32_t arch;
};

constexpr int kDeviceArchTableSize = 11;
// Searched in order; the first row whose name is a prefix of the model name wins.
extern const DeviceArchEntry kDeviceArchTable[kDeviceArchTableSize];

// Arch number of a model name (220, 270, 290, 372, 520, 592); 0 with an
// Error line when the name is shorter than 6 characters or matches no row.
int convertDeviceName(char* name);
int getArch(JXdevice device);

int getNumOfUnionCapability(JXdevice device);          // attribute 517: clusters
int getCoreNumOfEachUnionCapability(JXdevice device);  // 518: cores per cluster
int getLramSizeInBytes(JXdevice device);               // 770
int getPramSizeInBytes(JXdevice device);               // 771
int getSramSizeInBytes(JXdevice device);               // 774
int getClusterLimitCapability(JXcontext_st* ctx);      // context parameter 1
int getJobLimitCapability(JXcontext_st* ctx);          // context parameter 2
// 2 * 0.125 * attr1028 * attr1027 / 1e6.
double getMemoryBandWidth(JXdevice device);
// attr1026 / 1e6.
double getClockRate(JXdevice device);

}  // namespace runtime
}  // namespace ovra_extra

#endif  // OVRA_EXTRA_CORE_RUNTIME_DEVICE_H_
