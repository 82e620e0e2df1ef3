#ifndef OVRA_EXTRA_WINDOW_ATTENTION_H_
#define OVRA_EXTRA_WINDOW_ATTENTION_H_
// Public types of: Window and relative-position attention.
// Included by ovra_extra.h before the API table is expanded; the rows of
// window_attention.def use these types.

#endif  // OVRA_EXTRA_WINDOW_ATTENTION_H_
