#ifndef OVRA_EXTRA_TRAINING_FUSIONS_H_
#define OVRA_EXTRA_TRAINING_FUSIONS_H_
// Public types of: Training element-wise fusions: GLU, bias-dropout-add, rotary embedding.
// Included by ovra_extra.h before the API table is expanded; the rows of
// training_fusions.def use these types.

#endif  // OVRA_EXTRA_TRAINING_FUSIONS_H_
