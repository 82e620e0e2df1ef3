#ifndef OVRA_EXTRA_SOFTMAX_H_
#define OVRA_EXTRA_SOFTMAX_H_
// Public types of: Softmax family.
// Included by ovra_extra.h before the API table is expanded; the rows of
// softmax.def use these types.

#endif  // OVRA_EXTRA_SOFTMAX_H_
