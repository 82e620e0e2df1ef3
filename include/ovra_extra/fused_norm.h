#ifndef OVRA_EXTRA_FUSED_NORM_H_
#define OVRA_EXTRA_FUSED_NORM_H_
// Public types of: Fused normalisation: fused layer norm and fused norm.
// Included by ovra_extra.h before the API table is expanded; the rows of
// fused_norm.def use these types.

#endif  // OVRA_EXTRA_FUSED_NORM_H_
