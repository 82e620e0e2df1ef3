#ifndef OVRA_EXTRA_DETECTION_OUTPUT_H_
#define OVRA_EXTRA_DETECTION_OUTPUT_H_
// Public types of: Detection output.
// Included by ovra_extra.h before the API table is expanded; the rows of
// detection_output.def use these types.

#endif  // OVRA_EXTRA_DETECTION_OUTPUT_H_
