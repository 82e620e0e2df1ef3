#ifndef PLATFORM_KELM_KELM_EMU_H_
#define PLATFORM_KELM_KELM_EMU_H_
// Inside the emulated platform only: what the runtime asks the driver about
// devices and contexts. Every call is lock-free on the launch path.
#include "kelm.h"

namespace kelm_emu {

constexpr int kMaxDevices = 16;
constexpr JXdevice kDeviceHandleBase = 0x4b454c4d00000000ull;  // device handle = base + ordinal

int deviceCount();
int currentDevice();               // the calling thread's device (0 until set)
bool setCurrentDevice(int ordinal);
bool validDevice(int ordinal);
int clusters(int ordinal);         // attribute 517
int coresPerCluster(int ordinal);  // attribute 518
int clusterLimit(int ordinal);     // context parameter 1
int jobLimit(int ordinal);         // context parameter 2

}  // namespace kelm_emu

#endif  // PLATFORM_KELM_KELM_EMU_H_
