#ifndef OVRA_EXTRA_PROPOSAL_H_
#define OVRA_EXTRA_PROPOSAL_H_
// Public types of: Region proposals: proposal, proposal FPN, SiamRPN post-processing.
// Included by ovra_extra.h before the API table is expanded; the rows of
// proposal.def use these types.

#endif  // OVRA_EXTRA_PROPOSAL_H_
