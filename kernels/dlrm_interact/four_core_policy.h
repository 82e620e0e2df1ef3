#ifndef OVRA_EXTRA_KERNELS_DLRM_INTERACT_FOUR_CORE_POLICY_H_
#define OVRA_EXTRA_KERNELS_DLRM_INTERACT_FOUR_CORE_POLICY_H_
// Launch policy of the Union1 kernels written for clusters of exactly four
// cores (DLRM interaction, FSMN): one task of four cores per cluster the
// calling thread's context allows.
#include "ovra.h"

namespace ovra_extra {
namespace speech_recsys {

// k_dim = {4, cluster limit, 1}, k_type = VUSK_FUNC_TYPE_UNION1. A device
// whose clusters do not have exactly 4 cores, or a cluster limit below 1,
// logs "<op>: failed to choose kernel to launch." (op as given, e.g.
// "[ovraFSMN]") and returns OVRA_STATUS_NOT_SUPPORTED.
ovraStatus_t fourCoreUnion1Policy(const char* op, ovraHandle_t handle, vuskDim3_t* k_dim, vuskFunctionType_t* k_type);

}  // namespace speech_recsys
}  // namespace ovra_extra

#endif  // OVRA_EXTRA_KERNELS_DLRM_INTERACT_FOUR_CORE_POLICY_H_
