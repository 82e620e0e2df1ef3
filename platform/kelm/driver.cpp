// Emulated accelerator driver: device models, devices, contexts and their
// attributes. Devices come from VUSK_DEVICES (a comma list of model names) or
// are one QDX590; emu_control.h changes them at run time.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "emu_control.h"
#include "kelm.h"
#include "kelm/kelm_emu.h"

// One per device slot; its address is the context handle that jxCtxGetCurrent hands out, and
// jxGetCtxConfigParam_pt maps that address back to the slot's ordinal.
struct JXcontext_st {
  int ordinal;
};

namespace {

using emu::DeviceModel;

// clusters, cores per cluster, LRAM, PRAM, SRAM, clock (kHz), memory clock (kHz), bus width (bits)
const std::vector<DeviceModel>& modelTable() {
  // Built on first use, even when that is the Driver constructor. The table never changes, so
  // pointers into it stay valid. Entry 0 is the fallback model wherever a name is unknown or the
  // list is empty.
  static const std::vector<DeviceModel> kModels = {
      {"QDX590", 592, 8, 4, 786432, 1048576, 4194304, 1500000, 3200000, 4096},
      {"QDX580", 592, 8, 4, 786432, 1048576, 4194304, 1400000, 2800000, 4096},
      {"QDX585", 592, 6, 4, 786432, 1048576, 4194304, 1400000, 2800000, 3072},
      {"QDX570", 592, 4, 4, 786432, 1048576, 4194304, 1300000, 2400000, 2048},
      {"QDX370", 372, 8, 4, 524288, 1048576, 4194304, 1300000, 3200000, 384},
      {"QDX370-X8", 372, 8, 4, 524288, 1048576, 4194304, 1300000, 3200000, 384},
      {"QDX370-X4", 372, 4, 4, 524288, 1048576, 4194304, 1300000, 3200000, 192},
      {"QDX365-D2", 372, 8, 4, 524288, 1048576, 4194304, 1200000, 3200000, 256},
      {"QDX290", 290, 16, 4, 524288, 524288, 2097152, 1300000, 1200000, 4096},
      {"QDX270", 270, 4, 4, 524288, 524288, 2097152, 1000000, 1600000, 256},
      {"QDX220", 220, 1, 4, 393216, 131072, 1048576, 1000000, 1600000, 64},
      {"QDX220 SOC", 220, 1, 4, 393216, 131072, 1048576, 1000000, 1600000, 64},
      {"7R2100", 520, 2, 4, 524288, 262144, 1048576, 1000000, 2133000, 64},
  };
  return kModels;
}

// The attributes every model answers, in a fixed order.
constexpr int kKnownAttributes[] = {517, 518, 770, 771, 774, 1026, 1027, 1028};
// Also the length of DeviceState::attrs. Slot i there holds attribute kKnownAttributes[i].
constexpr int kNumKnown = sizeof(kKnownAttributes) / sizeof(kKnownAttributes[0]);

// Linear search over the eight known attributes. -1 sends the attribute to DeviceState::extra
// instead of the atomics.
int knownIndex(int attribute) {
  for (int i = 0; i < kNumKnown; ++i)
    if (kKnownAttributes[i] == attribute) return i;
  return -1;
}

// Picks the widest union type whose cluster count fits the device. For example, QDX585 has 6
// clusters, so it gets UNION4, and QDX220 has 1 cluster, so it gets UNION1.
int defaultJobLimit(int clusters) {
  if (clusters >= 16) return VUSK_FUNC_TYPE_UNION16;
  if (clusters >= 8) return VUSK_FUNC_TYPE_UNION8;
  if (clusters >= 4) return VUSK_FUNC_TYPE_UNION4;
  if (clusters >= 2) return VUSK_FUNC_TYPE_UNION2;
  return VUSK_FUNC_TYPE_UNION1;
}

// The known attributes and both limits are atomics, read without a lock. The name and the unknown
// attributes need mu.
struct DeviceState {
  std::atomic<int> attrs[kNumKnown];
  std::atomic<int> cluster_limit{0};
  std::atomic<int> job_limit{0};
  JXcontext_st context{0};
  std::mutex mu;  // guards name and extra
  char name[64] = {0};
  std::map<int, int> extra;

  // The order of values must match kKnownAttributes, so attrs[0] is clusters and attrs[1] is cores
  // per cluster. The atomics are stored one by one outside mu, so a concurrent reader can see a
  // mix of the old and new model.
  void load(const DeviceModel& m) {
    const int values[kNumKnown] = {m.clusters,  m.cores_per_cluster, m.lram_bytes,       m.pram_bytes,
                                   m.sram_bytes, m.clock_khz,        m.memory_clock_khz, m.memory_bus_bits};
    for (int i = 0; i < kNumKnown; ++i) attrs[i].store(values[i], std::memory_order_relaxed);
    cluster_limit.store(m.clusters, std::memory_order_relaxed);
    job_limit.store(defaultJobLimit(m.clusters), std::memory_order_relaxed);
    std::lock_guard<std::mutex> lock(mu);
    // Copies at most 63 characters and always NUL-terminates.
    std::snprintf(name, sizeof name, "%s", m.name);
    // Attributes set earlier outside the known list are dropped whenever a model is loaded.
    extra.clear();
  }
};

// A fixed array of kMaxDevices slots. Only the first count slots are live, and slots past count
// keep whatever they last loaded.
struct Driver {
  DeviceState devices[kelm_emu::kMaxDevices];
  std::atomic<int> count{0};
  std::mutex config_mu;  // serialises whole-list changes

  Driver() {
    // Contexts keep their ordinal for the process's life, because load never touches them.
    for (int i = 0; i < kelm_emu::kMaxDevices; ++i) devices[i].context.ordinal = i;
    loadFromEnvironment();
  }

  // Reads VUSK_DEVICES again on each call, including from resetDevices. Items are split on commas
  // and trimmed of spaces and tabs, and blank items are skipped, so " QDX370 ,,QDX220" yields
  // QDX370 and QDX220. Unknown names become QDX590 with a warning, and names past kMaxDevices are
  // dropped without a message.
  void loadFromEnvironment() {
    std::vector<std::string> names;
    if (const char* env = std::getenv("VUSK_DEVICES")) {
      std::string list(env), item;
      // Runs one step past the end so the last item is flushed without a trailing comma.
      for (size_t pos = 0; pos <= list.size(); ++pos) {
        if (pos == list.size() || list[pos] == ',') {
          size_t b = item.find_first_not_of(" \t"), e = item.find_last_not_of(" \t");
          if (b != std::string::npos) names.push_back(item.substr(b, e - b + 1));
          item.clear();
        } else {
          item += list[pos];
        }
      }
    }
    std::vector<const DeviceModel*> models;
    for (const std::string& n : names) {
      const DeviceModel* m = emu::findDeviceModel(n);
      if (!m) {
        std::fprintf(stderr, "kelm: VUSK_DEVICES names unknown model \"%s\"; using QDX590\n", n.c_str());
        m = &modelTable()[0];
      }
      if (models.size() < static_cast<size_t>(kelm_emu::kMaxDevices)) models.push_back(m);
    }
    if (models.empty()) models.push_back(&modelTable()[0]);
    apply(models);
  }

  // Loads the slots first, then publishes the new count with release. A reader that acquires the
  // count therefore finds the slots already loaded. Shrinking the list only hides the trailing
  // slots.
  void apply(const std::vector<const DeviceModel*>& models) {
    for (size_t i = 0; i < models.size(); ++i) devices[i].load(*models[i]);
    count.store(static_cast<int>(models.size()), std::memory_order_release);
  }
};

Driver& driver() {
  // The heap object is never destroyed, so no destructor runs at exit. Function-local static
  // initialisation makes the first construction thread-safe.
  static Driver* d = new Driver();  // never destroyed: used until the last library unloads
  return *d;
}

// Each thread has its own ordinal, starting at 0. setDevices and resetDevices repair only the
// calling thread's value, so other threads can hold an ordinal past the count.
thread_local int t_current_device = 0;

// Handles are kDeviceHandleBase plus the ordinal, checked against the live count. For example,
// with two devices, base+2 yields nullptr, and so does anything below base.
DeviceState* deviceOf(JXdevice device) {
  if (device < kelm_emu::kDeviceHandleBase) return nullptr;
  JXdevice ordinal = device - kelm_emu::kDeviceHandleBase;
  if (ordinal >= static_cast<JXdevice>(driver().count.load(std::memory_order_acquire))) return nullptr;
  return &driver().devices[ordinal];
}

DeviceState* deviceAt(int ordinal) {
  if (!kelm_emu::validDevice(ordinal)) return nullptr;
  return &driver().devices[ordinal];
}

}  // namespace

// ---- internal API for the runtime ------------------------------------------
namespace kelm_emu {

int deviceCount() { return driver().count.load(std::memory_order_acquire); }
bool validDevice(int ordinal) { return ordinal >= 0 && ordinal < deviceCount(); }
int currentDevice() { return t_current_device; }
bool setCurrentDevice(int ordinal) {
  if (!validDevice(ordinal)) return false;
  t_current_device = ordinal;
  return true;
}
// These accessors do no bounds check. Callers must pass an ordinal that validDevice accepts.
int clusters(int ordinal) { return driver().devices[ordinal].attrs[0].load(std::memory_order_relaxed); }
int coresPerCluster(int ordinal) { return driver().devices[ordinal].attrs[1].load(std::memory_order_relaxed); }
int clusterLimit(int ordinal) { return driver().devices[ordinal].cluster_limit.load(std::memory_order_relaxed); }
int jobLimit(int ordinal) { return driver().devices[ordinal].job_limit.load(std::memory_order_relaxed); }

}  // namespace kelm_emu

// ---- emulator control (device side) ----------------------------------------
namespace emu {

const std::vector<DeviceModel>& deviceModels() { return modelTable(); }

const DeviceModel* findDeviceModel(const std::string& name) {
  for (const DeviceModel& m : modelTable())
    if (name == m.name) return &m;
  return nullptr;
}

// Every name is checked before anything changes, so an unknown name leaves the current list
// untouched.
bool setDevices(const std::vector<std::string>& names) {
  if (names.empty() || names.size() > static_cast<size_t>(kelm_emu::kMaxDevices)) return false;
  std::vector<const DeviceModel*> models;
  for (const std::string& n : names) {
    const DeviceModel* m = findDeviceModel(n);
    if (!m) return false;
    models.push_back(m);
  }
  std::lock_guard<std::mutex> lock(driver().config_mu);
  driver().apply(models);
  // Only the calling thread's current device is repaired here.
  if (!kelm_emu::validDevice(t_current_device)) t_current_device = 0;
  return true;
}

int deviceCount() { return kelm_emu::deviceCount(); }

// Resets the name, the limits and the extra attributes to the model's defaults. It does not take
// config_mu.
bool setDeviceModel(int ordinal, const std::string& name) {
  const DeviceModel* m = findDeviceModel(name);
  DeviceState* d = deviceAt(ordinal);
  if (!m || !d) return false;
  d->load(*m);
  return true;
}

bool setDeviceName(int ordinal, const std::string& name) {
  DeviceState* d = deviceAt(ordinal);
  // The name must leave room for the NUL, so at most 63 characters are accepted. The memset clears
  // the tail of a longer previous name.
  if (!d || name.size() >= sizeof d->name) return false;
  std::lock_guard<std::mutex> lock(d->mu);
  std::memset(d->name, 0, sizeof d->name);
  std::memcpy(d->name, name.data(), name.size());
  return true;
}

// A known attribute is overwritten by the next load of a model. Any other attribute goes into
// extra and is cleared by that load too.
bool setDeviceAttribute(int ordinal, int attribute, int value) {
  DeviceState* d = deviceAt(ordinal);
  if (!d) return false;
  int k = knownIndex(attribute);
  if (k >= 0) {
    d->attrs[k].store(value, std::memory_order_relaxed);
  } else {
    std::lock_guard<std::mutex> lock(d->mu);
    d->extra[attribute] = value;
  }
  return true;
}

int deviceAttribute(int ordinal, int attribute) {
  int value = 0;
  // The result code is ignored, so an invalid device or an unset unknown attribute leaves 0.
  jxDeviceGetAttribute(&value, attribute, deviceHandle(ordinal));
  return value;
}

// Does no check. A negative or too-large ordinal yields a handle that deviceOf rejects.
JXdevice deviceHandle(int ordinal) { return kelm_emu::kDeviceHandleBase + static_cast<JXdevice>(ordinal); }

// The limit is stored as given, without comparing it to the cluster count.
bool setClusterLimit(int ordinal, int limit) {
  DeviceState* d = deviceAt(ordinal);
  if (!d) return false;
  d->cluster_limit.store(limit, std::memory_order_relaxed);
  return true;
}

bool setJobLimit(int ordinal, int limit) {
  DeviceState* d = deviceAt(ordinal);
  if (!d) return false;
  d->job_limit.store(limit, std::memory_order_relaxed);
  return true;
}

int clusterLimit(int ordinal) { return kelm_emu::validDevice(ordinal) ? kelm_emu::clusterLimit(ordinal) : 0; }
int jobLimit(int ordinal) { return kelm_emu::validDevice(ordinal) ? kelm_emu::jobLimit(ordinal) : 0; }

// Holds config_mu across the reload, so it cannot interleave with setDevices.
void resetDevices() {
  std::lock_guard<std::mutex> lock(driver().config_mu);
  driver().loadFromEnvironment();
  if (!kelm_emu::validDevice(t_current_device)) t_current_device = 0;
}

}  // namespace emu

// ---- driver API --------------------------------------------------------------
extern "C" {

JXresult jxCtxGetCurrent(JXcontext* ctx) {
  if (!ctx) return JX_ERROR_INVALID_VALUE;
  int ordinal = kelm_emu::currentDevice();
  // A thread whose ordinal was left behind by a shrunken list falls back to device 0.
  if (!kelm_emu::validDevice(ordinal)) ordinal = 0;
  *ctx = &driver().devices[ordinal].context;
  return JX_SUCCESS;
}

JXresult jxGetCtxConfigParam_pt(JXcontext ctx, int param, void* value) {
  if (!ctx || !value) return JX_ERROR_INVALID_VALUE;
  Driver& d = driver();
  // The range check comes first. The loop then requires an exact slot address, so a pointer inside
  // the array that is not a context gives -1 and is rejected.
  if (ctx < &d.devices[0].context || ctx > &d.devices[kelm_emu::kMaxDevices - 1].context) return JX_ERROR_INVALID_CONTEXT;
  int ordinal = -1;
  for (int i = 0; i < kelm_emu::kMaxDevices; ++i)
    if (&d.devices[i].context == ctx) ordinal = i;
  if (!kelm_emu::validDevice(ordinal)) return JX_ERROR_INVALID_CONTEXT;
  int32_t result;
  switch (param) {
    case JX_CTX_CONFIG_CLUSTER_LIMIT: result = kelm_emu::clusterLimit(ordinal); break;
    case JX_CTX_CONFIG_JOB_LIMIT: result = kelm_emu::jobLimit(ordinal); break;
    default: return JX_ERROR_INVALID_VALUE;
  }
  // Writes exactly four bytes, so value must have room for an int32_t.
  std::memcpy(value, &result, sizeof result);
  return JX_SUCCESS;
}

JXresult jxDeviceGet(JXdevice* device, int ordinal) {
  if (!device) return JX_ERROR_INVALID_VALUE;
  if (!kelm_emu::validDevice(ordinal)) return JX_ERROR_INVALID_DEVICE;
  *device = emu::deviceHandle(ordinal);
  return JX_SUCCESS;
}

JXresult jxDeviceGetCount(int* count) {
  if (!count) return JX_ERROR_INVALID_VALUE;
  *count = kelm_emu::deviceCount();
  return JX_SUCCESS;
}

JXresult jxDeviceGetAttribute(int* value, int attribute, JXdevice device) {
  if (!value) return JX_ERROR_INVALID_VALUE;
  DeviceState* d = deviceOf(device);
  if (!d) return JX_ERROR_INVALID_DEVICE;
  int k = knownIndex(attribute);
  if (k >= 0) {
    *value = d->attrs[k].load(std::memory_order_relaxed);
    return JX_SUCCESS;
  }
  std::lock_guard<std::mutex> lock(d->mu);
  auto it = d->extra.find(attribute);
  // An unknown attribute that was never set is an error here, unlike a known one, which always has
  // a value.
  if (it == d->extra.end()) return JX_ERROR_INVALID_VALUE;
  *value = it->second;
  return JX_SUCCESS;
}

JXresult jxDeviceGetName(char* name, int len, JXdevice device) {
  if (!name || len <= 0) return JX_ERROR_INVALID_VALUE;
  DeviceState* d = deviceOf(device);
  if (!d) return JX_ERROR_INVALID_DEVICE;
  std::lock_guard<std::mutex> lock(d->mu);
  size_t n = std::strlen(d->name);
  // Truncates to len-1 characters and always terminates. For example, len 5 with "QDX590" gives
  // "QDX5".
  if (n > static_cast<size_t>(len - 1)) n = static_cast<size_t>(len - 1);
  std::memcpy(name, d->name, n);
  name[n] = '\0';
  return JX_SUCCESS;
}

}  // extern "C"
