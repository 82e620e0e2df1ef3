#ifndef OVRA_EXTRA_SOFTMAX_H_
#define OVRA_EXTRA_SOFTMAX_H_
/* Public types of the softmax family: masked softmax over the last dimension
 * of a 4-D or 5-D tensor, and the two softmax backward passes. Included by
 * ovra_extra.h before the API table is expanded; the rows of softmax.def use
 * these types. What each operation computes: docs/kernels.md. */
#include "ovra.h"

#ifdef __cplusplus
#define OVRA_EXTRA_SOFTMAX_INT_ENUM_ : int
#else
#define OVRA_EXTRA_SOFTMAX_INT_ENUM_
#endif

/* Operation kind of ovraMaskedSoftmax: how the scaled input is masked before
 * the softmax along the last dimension. */
typedef enum ovraMaskedSoftmaxOp_t OVRA_EXTRA_SOFTMAX_INT_ENUM_ {
  OVRA_MASKED_SOFTMAX_NO_MASK = 0,                     /* softmax(scale * x) */
  OVRA_MASKED_SOFTMAX_VALUE_MASK = 1,                  /* softmax(scale * x + mask), mask of x's type */
  OVRA_MASKED_SOFTMAX_UPPER_TRIANGLE_MASK = 2,         /* columns right of the diagonal filled with -10000 */
  OVRA_MASKED_SOFTMAX_MASKED_FILL = 3,                 /* elements whose BOOL mask is true filled with -10000 */
  OVRA_MASKED_SOFTMAX_UPPER_TRIANGLE_MASK_NEG_INF = 4, /* columns right of the diagonal filled with -inf */
  OVRA_MASKED_SOFTMAX_MASKED_FILL_NEG_INF = 5,         /* elements whose BOOL mask is true filled with -inf */
} ovraMaskedSoftmaxOp_t;

#undef OVRA_EXTRA_SOFTMAX_INT_ENUM_

#ifdef __cplusplus
/* Whether ovraScaledMaskedSoftmaxBackward takes its small-target kernel for
 * rows of n elements of in_size-byte inputs and out_size-byte results on the
 * handle's device with k_dim.x cores per cluster; writes the rows a cluster
 * holds at once into cluster_rows (0 when they do not fit on chip). Exported
 * with C++ linkage and no profiling wrapper. */
bool isGoToQdxScaledMaskedSofmaxBpLowSingleSmallTarget(ovraHandle_t handle, vuskDim3_t k_dim,
                                                       unsigned int& cluster_rows, unsigned long n,
                                                       unsigned int in_size, unsigned int out_size) noexcept;
#endif

#endif /* OVRA_EXTRA_SOFTMAX_H_ */
