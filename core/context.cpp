/*
 * Answers version and support queries: the library version, whether the installed runtime and
 * base-library versions fall in their accepted ranges, an operator's row of capability masks, and
 * whether an operator runs on a device kind with a given cluster count. Cluster support is one
 * template predicate per operator id, instantiated for ids 0 to 20 and gathered into a lookup map
 * on first use. The extern "C" entry points validate their arguments before indexing the table or
 * the map.
 */
#include "core/context.h"

#include <array>
#include <map>
#include <string>
#include <tuple>
#include <utility>

#include "core/check.h"
#include "core/logging.h"
#include "vusk.h"

namespace ovra_extra {

namespace {

// Operator ids run from 0 to 20. This count sizes the rows of the mask table, bounds the op check
// in trelk__ovraextraGetSupportDevice and sets how many checkers makeCheckers instantiates.
constexpr int kSupportOpCount = 21;

// Capability masks per operator id (rows) and device kind (columns).
constexpr int kSupportDeviceTable[kSupportOpCount][OVRAEXTRA_DEVICE_COUNT] = {
    {0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 7, 7},           // 0
    {0, 0, 0, 0, 0, 7, 7, 7, 0, 0, 7, 7},           // 1
    {0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 7, 7},           // 2
    {0, 0, 0, 0, 0, 7, 7, 7, 0, 0, 7, 7},           // 3
    {0, 0, 0, 0, 0, 7, 7, 7, 0, 0, 0, 0},           // 4
    {0, 0, 0, 19, 19, 19, 19, 19, 0, 0, 19, 19},    // 5
    {0, 0, 0, 0, 0, 3, 3, 3, 0, 0, 19, 19},         // 6
    {0, 0, 0, 0, 0, 3, 3, 3, 0, 0, 3, 3},           // 7
    {0, 0, 0, 0, 3, 3, 3, 3, 0, 0, 3, 3},           // 8
    {0, 0, 0, 0, 0, 11, 11, 11, 0, 0, 3, 3},        // 9
    {0, 0, 0, 0, 3, 3, 3, 3, 0, 0, 3, 3},           // 10
    {0, 0, 0, 0, 0, 3, 3, 3, 0, 0, 3, 3},           // 11
    {0, 0, 0, 0, 0, 11, 11, 11, 0, 0, 3, 3},        // 12
    {0, 0, 0, 0, 15, 15, 15, 15, 0, 0, 15, 15},     // 13
    {0, 0, 0, 0, 15, 15, 15, 15, 0, 0, 15, 15},     // 14
    {0, 0, 0, 0, 0, 3, 3, 3, 0, 0, 0, 0},           // 15
    {0, 0, 0, 0, 3, 3, 3, 3, 0, 0, 3, 3},           // 16
    {0, 0, 0, 0, 7, 7, 7, 7, 0, 0, 7, 7},           // 17
    {0, 0, 0, 0, 7, 7, 7, 7, 0, 0, 39, 39},         // 18
    {0, 0, 0, 0, 7, 7, 7, 7, 0, 0, 39, 39},         // 19
    {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},           // 20
};

bool inGroupA(int device) { return device >= 4 && device <= 7; }
bool inGroupB(int device) { return device == 10 || device == 11; }
bool isEven(int n) { return (n & 1) == 0; }
bool oneOrEven(int n) { return n == 1 || isEven(n); }
bool oneOrEvenNot14(int n) { return n == 1 || (isEven(n) && n != 14); }

// Cluster-count predicate of one operator: {rule on device group A, rule on
// group B}; other device kinds are never supported.
template <int kOp>
bool checkSupport(ovraextraSupportDevices_t device, ovraextraJobType_t /*job_type*/, int n) {
  // Device kinds 4 to 7 form group A and kinds 10 and 11 form group B; any other kind fails before
  // the operator's rule is tried. For op 1, n = 3 passes on group A but fails on group B, which
  // also needs n even. For op 12 on group B, n = 14 fails.
  const bool a = inGroupA(device);
  if (!a && !inGroupB(device)) return false;
  // kOp is a template constant, so each instantiation keeps only its own case.
  switch (kOp) {
    case 0:
    case 1: return a ? n >= 2 : n >= 2 && isEven(n);
    case 2:
    case 3: return isEven(n);
    case 4: return a && (n == 4 || n == 6 || n == 8 || n == 16);
    case 5:
    case 6:
    case 7:
    case 8:
    case 10: return oneOrEvenNot14(n);
    case 9: return n >= 4;
    case 11: return a ? (n == 1 || n == 3 || isEven(n)) : isEven(n);
    case 12: return a ? n >= 1 : n >= 4 && isEven(n) && n != 14;
    case 13:
    case 14:
    case 17:
    case 19: return oneOrEven(n);
    case 15: return a && n >= 4;
    case 16:
    case 20: return n >= 1;
    case 18: return n >= 2;
    default: return false;
  }
}

using SupportChecker = bool (*)(ovraextraSupportDevices_t, ovraextraJobType_t, int);

struct SupportCheckerEntry {
  int op;
  SupportChecker check;
};

template <int... kOps>
constexpr std::array<SupportCheckerEntry, sizeof...(kOps)> makeCheckers(std::integer_sequence<int, kOps...>) {
  // Pairs each id with its instantiation at compile time, giving the entries {0, &checkSupport<0>}
  // through {20, &checkSupport<20>}.
  return {{{kOps, &checkSupport<kOps>}...}};
}

constexpr auto kSupportClusterCheckers = makeCheckers(std::make_integer_sequence<int, kSupportOpCount>{});

bool inRange(LibVersion v, LibVersion lo, LibVersion hi) {
  // Compares (major, minor, patch) tuples lexicographically. 5.12.3 lies in [5.0.0, 5.999.999] and
  // 6.0.0 does not; both ends are included.
  const auto key = [](LibVersion x) { return std::make_tuple(x.major, x.minor, x.patch); };
  return key(lo) <= key(v) && key(v) <= key(hi);
}

std::string versionText(LibVersion v) {
  return std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
}

}  // namespace

int checkDependencyVersions(LibVersion runtime, LibVersion base_lib) {
  const bool runtime_ok = inRange(runtime, kRuntimeVersionMin, kRuntimeVersionMax);
  const bool base_ok = inRange(base_lib, kBaseLibVersionMin, kBaseLibVersionMax);
  if (runtime_ok && base_ok) {
    LOG_INFO << "OVRA_EXTRA, JXToolkit, and OVRA versions are compatible.";
    return 0;
  }
  // Both mismatches can be logged in one call; either one alone still returns 1.
  if (!runtime_ok) {
    LOG_ERROR << "OVRA_EXTRA and JXToolkit versions are not compatible.";
    LOG_ERROR << "The current JXToolkit version is v" << versionText(runtime);
    LOG_ERROR << "JXToolkit v1.6.x is recommeded to use for current OVRA_EXTRA v" << versionText(kLibVersion);
  }
  if (!base_ok) {
    LOG_ERROR << "OVRA_EXTRA and OVRA versions are not compatible.";
    LOG_ERROR << "The current OVRA version is v" << versionText(base_lib);
    LOG_ERROR << "OVRA v1.2.x is recommeded to use for current OVRA_EXTRA v" << versionText(kLibVersion);
  }
  return 1;
}

}  // namespace ovra_extra

extern "C" {

void trelk__ovraExtraGetLibVersion(int* major, int* minor, int* patch) {
  if (major != nullptr) *major = ovra_extra::kLibVersion.major;
  if (minor != nullptr) *minor = ovra_extra::kLibVersion.minor;
  if (patch != nullptr) *patch = ovra_extra::kLibVersion.patch;
}


ovraStatus_t trelk__ovraextraGetSupportDevice(ovraextraSupportOps_t op, int* support_devices, int len) {
  OP_CHECK_MSG(support_devices != NULL, OVRA_STATUS_BAD_PARAM, "[ovraextraGetSupportDevice]: parameter is null...");
  OP_CHECK_MSG(op >= 0 && op < ovra_extra::kSupportOpCount, OVRA_STATUS_BAD_PARAM,
               "[ovraextraGetSupportDevice]: wrong kernel name...");
  int count = OVRAEXTRA_DEVICE_COUNT;
  // A shorter buffer gets only its first len masks, with a warning. A zero or negative len copies
  // nothing and still returns SUCCESS.
  if (len < OVRAEXTRA_DEVICE_COUNT) {
    LOG_WARNING << "ovraextraGetSupportDevice: The output vector is too short, "
                << "it should be not less than OVRAEXTRA_DEVICE_COUNT";
    count = len;
  }
  // op has already been checked to lie in 0..20, and it selects the row.
  for (int i = 0; i < count; ++i) support_devices[i] = ovra_extra::kSupportDeviceTable[op][i];
  return OVRA_STATUS_SUCCESS;
}

bool trelk__ovraextraGetSupportCluster(ovraextraSupportOps_t op, ovraextraSupportDevices_t device, int cluster_num,
                                       ovraextraJobType_t job_type) {
  // Built once, on the first call, from the compile-time checker array; later calls only look up.
  static const std::map<int, ovra_extra::SupportChecker> checkers = [] {
    std::map<int, ovra_extra::SupportChecker> map;
    for (const auto& entry : ovra_extra::kSupportClusterCheckers) map[entry.op] = entry.check;
    return map;
  }();
  // Only job type 0 is answered. The checkers ignore their job-type argument, so 0 is passed on.
  if (job_type != 0) return false;
  const auto it = checkers.find(op);
  // An op without a checker, including any id outside 0..20, is reported as unsupported rather
  // than as an error.
  if (it == checkers.end()) return false;
  return it->second(device, 0, cluster_num);
}

}  // extern "C"

int ovraExtraCheckDependency() {
  // Zeroed first: if a getter leaves a field unwritten, 0.0.0 falls outside both accepted ranges
  // and the check fails.
  ovra_extra::LibVersion runtime = {0, 0, 0};
  ovra_extra::LibVersion base_lib = {0, 0, 0};
  vuskGetLibVersion(&runtime.major, &runtime.minor, &runtime.patch);
  ovraGetLibVersion(&base_lib.major, &base_lib.minor, &base_lib.patch);
  return ovra_extra::checkDependencyVersions(runtime, base_lib);
}
