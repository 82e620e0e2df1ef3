#ifndef OVRA_EXTRA_PROPOSAL_H_
#define OVRA_EXTRA_PROPOSAL_H_
/* Public types of: Region proposals: proposal, proposal FPN, SiamRPN post-processing.
 * Included by ovra_extra.h before the API table is expanded; the rows of
 * proposal.def use these types. The descriptors are opaque: set them with
 * their setters. */

/* Single-level RPN proposals (ovraProposal_v2): fifteen parameters. */
typedef struct ovraProposalStruct ovraProposalStruct;
typedef ovraProposalStruct* ovraProposalDescriptor_t;

/* Feature-pyramid proposals (ovraProposalFpn): ten parameters. */
typedef struct ovraProposalFpnStruct ovraProposalFpnStruct;
typedef ovraProposalFpnStruct* ovraProposalFpnDescriptor_t;

/* SiamRPN tracker post-processing (ovraSiamRPNPost): stride, penalty_k,
 * window_influence, lr_attr. */
typedef struct ovraSiamRPNPostStruct ovraSiamRPNPostStruct;
typedef ovraSiamRPNPostStruct* ovraSiamRPNPostDescriptor_t;

#endif /* OVRA_EXTRA_PROPOSAL_H_ */
