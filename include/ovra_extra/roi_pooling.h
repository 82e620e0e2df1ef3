#ifndef OVRA_EXTRA_ROI_POOLING_H_
#define OVRA_EXTRA_ROI_POOLING_H_
// Public types of: RoI pooling: RoI align and RoI pool.
// Included by ovra_extra.h before the API table is expanded; the rows of
// roi_pooling.def use these types.

#endif  // OVRA_EXTRA_ROI_POOLING_H_
