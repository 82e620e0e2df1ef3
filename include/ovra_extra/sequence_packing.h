#ifndef OVRA_EXTRA_SEQUENCE_PACKING_H_
#define OVRA_EXTRA_SEQUENCE_PACKING_H_
/* Public types of sequence packing and the KV cache: the mode of the two
 * pack/pad descriptors and the descriptors themselves, which callers hold as
 * opaque pointers. Included by ovra_extra.h before the API table is
 * expanded; the rows of sequence_packing.def use these types. What the
 * kernels compute: docs/kernels.md. */
#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
#define OVRA_EXTRA_PACK_PAD_INT_ENUM_ : int32_t
#else
#define OVRA_EXTRA_PACK_PAD_INT_ENUM_
#endif

/* Row order of a packed tensor. */
typedef enum PackPadMode OVRA_EXTRA_PACK_PAD_INT_ENUM_ {
  /* Padding removal (the mode at creation): sequence after sequence in batch
   * order, lengths from seq_lengths. */
  OVRA_PACK_PAD_MODE_PADDING_REMOVAL = 0,
  /* Sorted: time step after time step over the sequences ordered by
   * decreasing length, with per-step batch sizes. */
  OVRA_PACK_PAD_MODE_SORTED = 1,
} PackPadMode;

#undef OVRA_EXTRA_PACK_PAD_INT_ENUM_

/* Padded-to-packed conversion: {mode, enforce_sorted}, created as {0, false}. */
typedef struct ovraPackPaddedSequenceStruct ovraPackPaddedSequenceStruct;
typedef ovraPackPaddedSequenceStruct* ovraPackPaddedSequenceDescriptor_t;

/* Packed-to-padded conversion: {mode, enforce_sorted}, created as {0, false}. */
typedef struct ovraPadPackedSequenceStruct ovraPadPackedSequenceStruct;
typedef ovraPadPackedSequenceStruct* ovraPadPackedSequenceDescriptor_t;

#ifdef __cplusplus
/* Exported without a profiling wrapper (C++ linkage): writes true when the n
 * strides are the packed row-major strides of the n dims (the last axis
 * first, expected stride 1, then times each dim), false at the first axis
 * that differs; true for n <= 0. */
void checkContextContinous(const int64_t* strides, const int64_t* dims, int n, bool* is_continuous) noexcept;
#endif

#endif /* OVRA_EXTRA_SEQUENCE_PACKING_H_ */
