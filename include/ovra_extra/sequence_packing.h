#ifndef OVRA_EXTRA_SEQUENCE_PACKING_H_
#define OVRA_EXTRA_SEQUENCE_PACKING_H_
// Public types of: Sequence packing and KV cache.
// Included by ovra_extra.h before the API table is expanded; the rows of
// sequence_packing.def use these types.

#endif  // OVRA_EXTRA_SEQUENCE_PACKING_H_
