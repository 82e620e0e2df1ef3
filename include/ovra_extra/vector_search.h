#ifndef OVRA_EXTRA_VECTOR_SEARCH_H_
#define OVRA_EXTRA_VECTOR_SEARCH_H_
// Public types of: Vector search: flat search and product quantisation.
// Included by ovra_extra.h before the API table is expanded; the rows of
// vector_search.def use these types.
#include "ovra_extra/flat_search.h"

/* Product quantisation (ovraPqAdd, ovraPqRemove, ovraPqSearch_v2,
 * ovraGetPqSearchWorkspaceSize) needs no types of its own: its rows in
 * vector_search.def take tensor descriptors and device pointers. The IVF-PQ
 * index model (list layout, code book) is described in docs/kernels.md. */

#endif  // OVRA_EXTRA_VECTOR_SEARCH_H_
