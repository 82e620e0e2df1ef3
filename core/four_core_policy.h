#ifndef OVRA_EXTRA_CORE_FOUR_CORE_POLICY_H_
#define OVRA_EXTRA_CORE_FOUR_CORE_POLICY_H_
// Host pieces the speech and recommendation operators share: descriptor
// creation with the "parameter descriptor is null..." line, and the launch
// policy of the Union1 kernels written for clusters of exactly four cores
// (DLRM interaction, FSMN).
#include <new>

#include "core/check.h"
#include "ovra.h"

namespace ovra_extra {
namespace host {

// Allocates a descriptor with its default values. A NULL desc logs
// "<fn>: parameter descriptor is null..." and returns BAD_PARAM; a failed
// allocation logs "<fn>: failed to allocate the descriptor." and returns
// ALLOC_FAILED (fn as given, e.g. "[ovraCreateFSMNDescriptor]").
template <typename D>
ovraStatus_t createDescriptor(const char* fn, D** desc) {
  OP_CHECK_MSG(desc != NULL, OVRA_STATUS_BAD_PARAM, fn << ": parameter descriptor is null...");
  D* created = new (std::nothrow) D();
  OP_CHECK_MSG(created != nullptr, OVRA_STATUS_ALLOC_FAILED, fn << ": failed to allocate the descriptor.");
  *desc = created;
  return OVRA_STATUS_SUCCESS;
}

// One task of four cores per cluster the calling thread's context allows:
// k_dim = {4, cluster limit, 1}, k_type = VUSK_FUNC_TYPE_UNION1. A device
// whose clusters do not have exactly 4 cores, or a cluster limit below 1,
// logs "<op>: failed to choose kernel to launch." (op as given, e.g.
// "[ovraFSMN]") and returns OVRA_STATUS_NOT_SUPPORTED.
ovraStatus_t fourCoreUnion1Policy(const char* op, ovraHandle_t handle, vuskDim3_t* k_dim, vuskFunctionType_t* k_type);

}  // namespace host
}  // namespace ovra_extra

#endif  // OVRA_EXTRA_CORE_FOUR_CORE_POLICY_H_
