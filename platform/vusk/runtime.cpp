// Emulated accelerator runtime: errors, devices, version, host-side casts,
// fault injection and the runtime side of the emulator control.
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <strings.h>

#include "device/emu.h"
#include "kelm/kelm_emu.h"
#include "kesh_types.h"

namespace {

// Each thread keeps its own last error: vuskGetLastError reads and clears it, vuskPeekAtLastError
// only reads it, so an error raised on one thread is never seen on another.
thread_local vuskError_t t_last_error = vuskSuccess;
// Holds the text of the calling thread's last error; snprintf cuts it to 511 characters plus the
// terminator.
thread_local char t_detail[512] = {0};

// An unset variable gives the default; the values 0, off, false and no (words compared without
// case) give false, and any other value gives true, so "OFF" is false and "2" is true.
bool envFlag(const char* name, bool dflt) {
  const char* v = std::getenv(name);
  if (!v) return dflt;
  return !(std::strcmp(v, "0") == 0 || strcasecmp(v, "off") == 0 || strcasecmp(v, "false") == 0 ||
           strcasecmp(v, "no") == 0);
}

// "0" (or off, false, no), "1" (or on, true, yes) and "aligned". Any other
// value still asks for a check, so it gets the stricter mode, named on stderr.
emu::MemoryCheck envMemoryCheck() {
  const char* v = std::getenv("VUSK_MEMCHECK");
  if (!v) return emu::MemoryCheck::Off;
  if (strcasecmp(v, "aligned") == 0) return emu::MemoryCheck::Aligned;
  // Here v is not "aligned", so a false flag means one of the off words was given.
  if (!envFlag("VUSK_MEMCHECK", false)) return emu::MemoryCheck::Off;
  // The on words return quietly; only unknown text falls through to the warning below.
  for (const char* on : {"1", "on", "true", "yes"})
    if (strcasecmp(v, on) == 0) return emu::MemoryCheck::Flush;
  std::fprintf(stderr, "vusk: VUSK_MEMCHECK is not 0, 1 or aligned: \"%s\"; using 1\n", v);
  return emu::MemoryCheck::Flush;
}

// Each field reads its variable once, when envDefaults() first builds its static, so later changes
// to the environment are not seen, even by reset().
struct EnvDefaults {
  bool verbose = envFlag("VUSK_VERBOSE", false);
  bool execute = envFlag("VUSK_EXECUTE", true);
  emu::MemoryCheck memcheck = envMemoryCheck();
};

const EnvDefaults& envDefaults() {
  static const EnvDefaults d;
  return d;
}

// Applies the environment's execution and checking modes once, when the
// library loads (before any block is allocated).
const bool g_env_applied = [] {
  // Dry mode is the inverse of execution: VUSK_EXECUTE=0 turns dry mode on.
  vusk_emu::g_dry.store(!envDefaults().execute);
  // An Off check leaves the mode alone at load time, whereas reset() sets it even when it is Off.
  if (envDefaults().memcheck != emu::MemoryCheck::Off) emu::setMemoryCheckMode(envDefaults().memcheck);
  return true;
}();

// A site lets skip matching calls pass, then fails the next count calls with code, then disarms
// itself.
struct Fault {
  bool armed = false;
  int skip = 0;
  int count = 0;
  vuskError_t code = vuskSuccess;
};
// One slot per site from 0 through PushConfiguration; g_faults is indexed by the site's integer
// value.
constexpr int kNumSites = static_cast<int>(emu::FaultSite::PushConfiguration) + 1;
std::mutex g_fault_mu;
Fault g_faults[kNumSites];

// Read by vuskGetLibVersion; setRuntimeVersion replaces it and reset() puts back 5.10.4.
int g_runtime_version[3] = {5, 10, 4};

}  // namespace

namespace vusk_emu {

// Counts the sites that are armed: it goes up only when a disarmed site is armed, and down when a
// site runs out or the faults are cleared.
std::atomic<int> g_faults_armed{0};

bool verbose() { return envDefaults().verbose; }

// A null detail is stored as an empty string; a verbose run prints only errors that are not
// vuskSuccess.
void setLastError(vuskError_t code, const char* detail) {
  t_last_error = code;
  std::snprintf(t_detail, sizeof t_detail, "%s", detail ? detail : "");
  if (code != vuskSuccess && verbose()) std::fprintf(stderr, "vusk: error %d: %s\n", code, t_detail);
}

// Formats into a buffer the size of t_detail and returns the code, so a caller can write return
// fail(...).
vuskError_t fail(vuskError_t code, const char* fmt, ...) {
  char buf[sizeof t_detail];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  setLastError(code, buf);
  return code;
}

// Skips are used up before faults fire: with skip 2 and count 1, calls one and two return false,
// call three returns true with the code and disarms the site.
bool takeFault(emu::FaultSite site, vuskError_t* code) {
  std::lock_guard<std::mutex> lock(g_fault_mu);
  Fault& f = g_faults[static_cast<int>(site)];
  if (!f.armed) return false;
  if (f.skip > 0) {
    --f.skip;
    return false;
  }
  *code = f.code;
  // When the count reaches zero the site disarms, and the shared counter drops by one.
  if (--f.count <= 0) {
    f.armed = false;
    g_faults_armed.fetch_sub(1, std::memory_order_relaxed);
  }
  return true;
}

}  // namespace vusk_emu

namespace emu {

// A count of zero or less changes nothing, not even a fault already armed; a negative skip counts
// as 0; arming a site that is already armed replaces its settings without counting it twice.
void injectFault(FaultSite site, vuskError_t code, int skip, int count) {
  if (count <= 0) return;
  std::lock_guard<std::mutex> lock(g_fault_mu);
  Fault& f = g_faults[static_cast<int>(site)];
  if (!f.armed) vusk_emu::g_faults_armed.fetch_add(1, std::memory_order_relaxed);
  f = Fault{true, skip < 0 ? 0 : skip, count, code};
}

void clearFaults() {
  std::lock_guard<std::mutex> lock(g_fault_mu);
  for (Fault& f : g_faults) f = Fault{};
  vusk_emu::g_faults_armed.store(0, std::memory_order_relaxed);
}

// Returns a copy of the calling thread's detail only.
std::string lastErrorDetail() { return t_detail; }

void setRuntimeVersion(int major, int minor, int patch) {
  g_runtime_version[0] = major;
  g_runtime_version[1] = minor;
  g_runtime_version[2] = patch;
}

// Puts back the modes read from the environment at first use, not fresh values, and clears only
// the calling thread's last error; other threads keep theirs.
void reset() {
  resetDevices();
  setDryMode(!envDefaults().execute);
  setMemoryCheckMode(envDefaults().memcheck);
  setMapCountLimit(0);
  setWorkerCount(0);
  clearFaults();
  setLaunchLogCapacity(4096);
  clearLaunchLog();
  setRuntimeVersion(5, 10, 4);
  vusk_emu::resetQuarantineLimits();
  t_last_error = vuskSuccess;
  t_detail[0] = '\0';
}

}  // namespace emu

using vusk_emu::fail;

namespace {

// ---- host-side casts --------------------------------------------------------------
bool castSize(vuskDataType_t t, size_t* size) {
  // Gives the byte width of each supported type; any other type is refused, and vuskCastDataType
  // turns that into vuskErrorNotSupported.
  switch (t) {
    case VUSK_FLOAT16: case VUSK_BFLOAT16: case VUSK_INT16: case VUSK_UINT16: *size = 2; return true;
    case VUSK_FLOAT32: case VUSK_INT32: case VUSK_UINT32: *size = 4; return true;
    case VUSK_INT8: case VUSK_UINT8: case VUSK_BOOL: *size = 1; return true;
    case VUSK_INT64: case VUSK_FLOAT64: *size = 8; return true;
    default: return false;
  }
}

// Widens one element to double, with memcpy so the source need not be aligned; an INT64 beyond
// 2^53 loses precision, so 2^53+1 is read as 2^53.
double loadValue(vuskDataType_t t, const void* p) {
  switch (t) {
    case VUSK_FLOAT16: { uint16_t b; std::memcpy(&b, p, 2); return kesh::halfBitsToFloat(b); }
    case VUSK_BFLOAT16: { uint16_t b; std::memcpy(&b, p, 2); return kesh::bfloat16BitsToFloat(b); }
    case VUSK_FLOAT32: { float v; std::memcpy(&v, p, 4); return v; }
    case VUSK_FLOAT64: { double v; std::memcpy(&v, p, 8); return v; }
    case VUSK_INT8: return *static_cast<const int8_t*>(p);
    case VUSK_UINT8: return *static_cast<const uint8_t*>(p);
    case VUSK_BOOL: return *static_cast<const uint8_t*>(p) != 0;
    case VUSK_INT16: { int16_t v; std::memcpy(&v, p, 2); return v; }
    case VUSK_UINT16: { uint16_t v; std::memcpy(&v, p, 2); return v; }
    case VUSK_INT32: { int32_t v; std::memcpy(&v, p, 4); return v; }
    case VUSK_UINT32: { uint32_t v; std::memcpy(&v, p, 4); return v; }
    case VUSK_INT64: { int64_t v; std::memcpy(&v, p, 8); return static_cast<double>(v); }
    default: return 0.0;
  }
}

template <typename I>
I toInt(double v) {
  if (std::isnan(v)) return 0;
  v = std::nearbyint(v);  // the default rounding mode: nearest, ties to even
  if (v <= static_cast<double>(std::numeric_limits<I>::min())) return std::numeric_limits<I>::min();
  if (v >= static_cast<double>(std::numeric_limits<I>::max())) return std::numeric_limits<I>::max();
  return static_cast<I>(v);
}

void storeValue(vuskDataType_t t, void* p, double v) {
  switch (t) {
    case VUSK_FLOAT16: { uint16_t b = kesh::floatToHalfBits(static_cast<float>(v)); std::memcpy(p, &b, 2); break; }
    case VUSK_BFLOAT16: { uint16_t b = kesh::floatToBfloat16Bits(static_cast<float>(v)); std::memcpy(p, &b, 2); break; }
    case VUSK_FLOAT32: { float f = static_cast<float>(v); std::memcpy(p, &f, 4); break; }
    case VUSK_FLOAT64: std::memcpy(p, &v, 8); break;
    case VUSK_INT8: *static_cast<int8_t*>(p) = toInt<int8_t>(v); break;
    case VUSK_UINT8: *static_cast<uint8_t*>(p) = toInt<uint8_t>(v); break;
    // Any non-zero value, NaN included, is stored as 1.
    case VUSK_BOOL: *static_cast<uint8_t*>(p) = v != 0.0; break;
    case VUSK_INT16: { int16_t x = toInt<int16_t>(v); std::memcpy(p, &x, 2); break; }
    case VUSK_UINT16: { uint16_t x = toInt<uint16_t>(v); std::memcpy(p, &x, 2); break; }
    case VUSK_INT32: { int32_t x = toInt<int32_t>(v); std::memcpy(p, &x, 4); break; }
    case VUSK_UINT32: { uint32_t x = toInt<uint32_t>(v); std::memcpy(p, &x, 4); break; }
    case VUSK_INT64: { int64_t x = toInt<int64_t>(v); std::memcpy(p, &x, 8); break; }
    default: break;
  }
}

}  // namespace

extern "C" {

// Read-and-clear: a second call with no error in between returns vuskSuccess.
vuskError_t vuskGetLastError(void) {
  vuskError_t e = t_last_error;
  t_last_error = vuskSuccess;
  return e;
}

vuskError_t vuskPeekAtLastError(void) { return t_last_error; }

const char* vuskGetErrorStr(vuskError_t error) {
  switch (error) {
    case vuskSuccess: return "no error";
    case vuskErrorInvalidValue: return "invalid argument";
    case vuskErrorMemoryAllocation: return "out of device memory";
    case vuskErrorInvalidDevicePointer: return "invalid device pointer or range";
    case vuskErrorInvalidDevice: return "invalid device ordinal";
    case vuskErrorInvalidQueue: return "invalid queue";
    case vuskErrorInvalidKernel: return "launch refused: unknown kernel";
    case vuskErrorInvalidTaskType: return "launch refused: invalid task type";
    case vuskErrorJobLimitExceeded: return "launch refused: task type exceeds the job limit";
    case vuskErrorInvalidDims: return "launch refused: invalid launch dimensions";
    case vuskErrorClusterLimitExceeded: return "launch refused: task exceeds the cluster limit";
    case vuskErrorInvalidKernelArgument: return "launch refused: pointer argument outside device memory";
    case vuskErrorNullKernelArgument: return "launch refused: null pointer argument";
    case vuskErrorMissingConfiguration: return "launch refused: no launch configuration";
    case vuskErrorLaunchFailure: return "kernel execution failed";
    case vuskErrorNotSupported: return "operation not supported";
    case vuskErrorUnknown: return "unknown error";
    case vuskErrorMemoryFault: return "device memory fault: access outside a device block";
    default: return "unrecognized error code";
  }
}

vuskError_t vuskSetDevice(int ordinal) {
  if (!kelm_emu::setCurrentDevice(ordinal))
    return fail(vuskErrorInvalidDevice, "vuskSetDevice: no device %d (%d devices)", ordinal, kelm_emu::deviceCount());
  return vuskSuccess;
}

vuskError_t vuskGetDevice(int* ordinal) {
  if (!ordinal) return fail(vuskErrorInvalidValue, "vuskGetDevice: null result pointer");
  vuskError_t code;
  // The null check runs first, so an injected fault never hides a null result pointer.
  if (vusk_emu::faultHit(emu::FaultSite::GetDevice, &code)) return fail(code, "vuskGetDevice: injected fault");
  *ordinal = kelm_emu::currentDevice();
  return vuskSuccess;
}

vuskError_t vuskGetDeviceCount(int* count) {
  if (!count) return fail(vuskErrorInvalidValue, "vuskGetDeviceCount: null result pointer");
  *count = kelm_emu::deviceCount();
  return vuskSuccess;
}

vuskError_t vuskGetLibVersion(int* major, int* minor, int* patch) {
  if (!major || !minor || !patch) return fail(vuskErrorInvalidValue, "vuskGetLibVersion: null result pointer");
  *major = g_runtime_version[0];
  *minor = g_runtime_version[1];
  *patch = g_runtime_version[2];
  return vuskSuccess;
}

// The last argument is not used; the checks run in order of type, then count, then pointers, so a
// count of 0 succeeds even with null buffers.
vuskError_t vuskCastDataType(const void* src, vuskDataType_t src_type, void* dst, vuskDataType_t dst_type, int count,
                             const void* /*param*/) {
  size_t in_size, out_size;
  if (!castSize(src_type, &in_size) || !castSize(dst_type, &out_size))
    return fail(vuskErrorNotSupported, "vuskCastDataType: unsupported types %d -> %d", src_type, dst_type);
  if (count < 0) return fail(vuskErrorInvalidValue, "vuskCastDataType: negative count %d", count);
  if (count == 0) return vuskSuccess;
  if (!src || !dst) return fail(vuskErrorInvalidValue, "vuskCastDataType: null %s", src ? "destination" : "source");
  const uint8_t* in = static_cast<const uint8_t*>(src);
  uint8_t* out = static_cast<uint8_t*>(dst);
  // Each side moves by its own element width: FLOAT32 to FLOAT16 with count 3 reads offsets 0, 4
  // and 8 and writes offsets 0, 2 and 4.
  for (int i = 0; i < count; ++i) storeValue(dst_type, out + i * out_size, loadValue(src_type, in + i * in_size));
  return vuskSuccess;
}

}  // extern "C"
