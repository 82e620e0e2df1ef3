#ifndef OVRA_EXTRA_ATTN_PROJ_H_
#define OVRA_EXTRA_ATTN_PROJ_H_
// Public types of: GEMM tiling and attention projection.
// Included by ovra_extra.h before the API table is expanded; the rows of
// attn_proj.def use these types.

#endif  // OVRA_EXTRA_ATTN_PROJ_H_
