#ifndef OVRA_EXTRA_TRANSFORMER_FEED_FORWARD_H_
#define OVRA_EXTRA_TRANSFORMER_FEED_FORWARD_H_
// Public types of: Transformer feed-forward.
// Included by ovra_extra.h before the API table is expanded; the rows of
// transformer_feed_forward.def use these types.

#endif  // OVRA_EXTRA_TRANSFORMER_FEED_FORWARD_H_
