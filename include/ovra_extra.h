#ifndef OVRA_EXTRA_H_
#define OVRA_EXTRA_H_
// Public C interface of libovra_extra.
#endif  // OVRA_EXTRA_H_
