/*
 * Maps a device's model name to an arch number through a prefix table, and reads raw integer facts
 * from the driver, either as device attributes or as parameters of a context. Every getter goes
 * through one of two helpers. Each helper starts the value at 0, ignores the driver's returned
 * status, and returns whatever value the call left.
 */
#include "core/runtime/device.h"

#include <cstring>

#include "core/logging.h"

namespace ovra_extra {
namespace runtime {

// Several model names map to the same arch number.
const DeviceArchEntry kDeviceArchTable[kDeviceArchTableSize] = {
    {"QDX270", 270}, {"QDX370", 372}, {"QDX365-D2", 372}, {"QDX220", 220}, {"QDX220 SOC", 220}, {"QDX290", 290},
    {"QDX590", 592}, {"QDX580", 592}, {"QDX585", 592},    {"7R", 520},     {"QDX570", 592},
};

namespace {

constexpr size_t kDeviceNameBytes = 64;

int deviceAttribute(JXdevice device, int attribute) {
  int value = 0;
  jxDeviceGetAttribute(&value, attribute, device);
  return value;
}

int contextParameter(JXcontext_st* ctx, int parameter) {
  int value = 0;
  jxGetCtxConfigParam_pt(ctx, parameter, &value);
  return value;
}

}  // namespace

int convertDeviceName(char* name) {
  const char* text = name != nullptr ? name : "";
  // A NULL name is read as empty, so it takes this path with length 0.
  if (std::strlen(text) < 6) {
    LOG_ERROR << "get device name failed. device name too short. device name = " << text << "\n";
    return 0;
  }
  for (const DeviceArchEntry& row : kDeviceArchTable) {
    // Only the row's own length is compared, so any model name that starts with a row's text, with
    // anything after it, takes that row's arch.
    if (std::strncmp(text, row.name, std::strlen(row.name)) == 0) return row.arch;
  }
  LOG_ERROR << "get device name failed. return unknown device. device name = " << text << "\n";
  return 0;
}

int getArch(JXdevice device) {
  char name[kDeviceNameBytes] = {0};
  jxDeviceGetName(name, static_cast<int>(kDeviceNameBytes), device);
  name[kDeviceNameBytes - 1] = '\0';  // a driver that fills the whole buffer still gives a string
  return convertDeviceName(name);
}

int getNumOfUnionCapability(JXdevice device) { return deviceAttribute(device, 517); }
int getCoreNumOfEachUnionCapability(JXdevice device) { return deviceAttribute(device, 518); }
int getLramSizeInBytes(JXdevice device) { return deviceAttribute(device, 770); }
int getPramSizeInBytes(JXdevice device) { return deviceAttribute(device, 771); }
int getSramSizeInBytes(JXdevice device) { return deviceAttribute(device, 774); }
int getClusterLimitCapability(JXcontext_st* ctx) { return contextParameter(ctx, 1); }
int getJobLimitCapability(JXcontext_st* ctx) { return contextParameter(ctx, 2); }

double getMemoryBandWidth(JXdevice device) {
  const int a = deviceAttribute(device, 1027);
  const int b = deviceAttribute(device, 1028);
  // Worked example: a = 1000 and b = 2000 give 2,000,000, divided by 1e6 to 2.0, times 0.125 to
  // 0.25, then doubled to 0.5.
  double bandwidth = static_cast<double>(b) * static_cast<double>(a);
  bandwidth = bandwidth / 1000;
  bandwidth = bandwidth / 1000;
  bandwidth = bandwidth * 0.125;
  return bandwidth + bandwidth;
}

double getClockRate(JXdevice device) { return static_cast<double>(deviceAttribute(device, 1026)) / 1000000.0; }

}  // namespace runtime
}  // namespace ovra_extra
