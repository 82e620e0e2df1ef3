#ifndef OVRA_EXTRA_CORE_CONTEXT_H_
#define OVRA_EXTRA_CORE_CONTEXT_H_
// Library version, dependency check and support queries.
#include "ovra.h"
#include "ovra_extra/core_types.h"

extern "C" {

// Writes 1, 6, 1; a null output is skipped.
void trelk__ovraExtraGetLibVersion(int* major, int* minor, int* patch);
// Copies the operator's capability masks, at most len of them.
ovraStatus_t trelk__ovraextraGetSupportDevice(ovraextraSupportOps_t op, int* support_devices, int len);
// Whether the operator supports the device kind with that many clusters.
bool trelk__ovraextraGetSupportCluster(ovraextraSupportOps_t op, ovraextraSupportDevices_t device, int cluster_num,
                                       ovraextraJobType_t job_type);

}  // extern "C"

// 0 when the installed runtime and base library fit this library, 1
// otherwise; logs what it found. No wrapper, and C++ linkage: exported under
// its type-encoded name.
int ovraExtraCheckDependency();

namespace ovra_extra {

struct LibVersion {
  int major;
  int minor;
  int patch;
};

constexpr LibVersion kLibVersion = {1, 6, 1};
// Accepted versions, both ends included.
constexpr LibVersion kRuntimeVersionMin = {5, 0, 0};
constexpr LibVersion kRuntimeVersionMax = {5, 999, 999};
constexpr LibVersion kBaseLibVersionMin = {1, 0, 0};
constexpr LibVersion kBaseLibVersionMax = {1, 999, 999};

// The dependency check on given versions (ovraExtraCheckDependency reads them
// from the runtime and the base library).
int checkDependencyVersions(LibVersion runtime, LibVersion base_lib);

}  // namespace ovra_extra

#endif  // OVRA_EXTRA_CORE_CONTEXT_H_
