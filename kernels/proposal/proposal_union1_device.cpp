// Device code of QDXKernelProposal: single-level proposals on Union1 tasks.
// The body is shared with the block kernel; what it computes:
// docs/kernels.md, "Single-level proposals".
#include "kernels/proposal/proposal_device_common.h"

OVRA_KERNEL_STUB(QDXKernelProposal, OVRA_PROPOSAL_PARAMS, OVRA_PROPOSAL_ARGS)

#define PROPOSAL_UNION1_KERNELS(K) \
  K("_Z17QDXKernelProposalPvS_S_S_S_iiiiiiffffffffi14ovraDataType_t", QDXKernelProposal, proposal_device::proposalDevice)
OVRA_DEVICE_IMAGE(PROPOSAL_UNION1_KERNELS)
