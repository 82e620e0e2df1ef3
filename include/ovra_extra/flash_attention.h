#ifndef OVRA_EXTRA_FLASH_ATTENTION_H_
#define OVRA_EXTRA_FLASH_ATTENTION_H_
// Public types of: Flash attention forward and backward.
// Included by ovra_extra.h before the API table is expanded; the rows of
// flash_attention.def use these types.

#endif  // OVRA_EXTRA_FLASH_ATTENTION_H_
