// Device code of QDXKernelProposalBlock: single-level proposals on block
// tasks (one task row per cluster in use). The body is shared with the union
// kernel; what it computes: docs/kernels.md, "Single-level proposals".
#include "kernels/proposal/proposal_device_common.h"

OVRA_KERNEL_STUB(QDXKernelProposalBlock, OVRA_PROPOSAL_PARAMS, OVRA_PROPOSAL_ARGS)

#define PROPOSAL_BLOCK_KERNELS(K)                                                                             \
  K("_Z22QDXKernelProposalBlockPvS_S_S_S_iiiiiiffffffffi14ovraDataType_t", QDXKernelProposalBlock,           \
    proposal_device::proposalDevice)
OVRA_DEVICE_IMAGE(PROPOSAL_BLOCK_KERNELS)
