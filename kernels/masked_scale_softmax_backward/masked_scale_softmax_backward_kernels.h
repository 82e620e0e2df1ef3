#ifndef OVRA_EXTRA_KERNELS_MASKED_SCALE_SOFTMAX_BACKWARD_MASKED_SCALE_SOFTMAX_BACKWARD_KERNELS_H_
#define OVRA_EXTRA_KERNELS_MASKED_SCALE_SOFTMAX_BACKWARD_MASKED_SCALE_SOFTMAX_BACKWARD_KERNELS_H_
// Host launch stubs of the masked scale softmax backward kernels (defined
// with their device code, one device unit each). What they compute:
// docs/kernels.md.
#include "core/launch_stub.h"
#include "ovra.h"

// The parameters both kernels take: y, diff_y and diff_x of d0 * d1 * d2 rows
// of d3 elements, the dropout flags, the dropout-adjusted scale, the softmax
// axis and diff_x's data type.
#define OVRA_MASKED_SCALE_SOFTMAX_BACKWARD_PARAMS                                                                \
  (void* y, void* diff_y, unsigned char* mask, void* diff_x, int d01, int d2, int d3, float scale, int axis,     \
   ovraDataType_t diff_x_dtype)
#define OVRA_MASKED_SCALE_SOFTMAX_BACKWARD_ARGS y, diff_y, mask, diff_x, d01, d2, d3, scale, axis, diff_x_dtype

// HALF y and diff_y (device unit masked_scale_softmax_backward_fp16_union1).
void qdxUnion1KernelMaskedScaleSoftmaxBackwardFp16 OVRA_MASKED_SCALE_SOFTMAX_BACKWARD_PARAMS;
// FLOAT y and diff_y (device unit masked_scale_softmax_backward_fp32_union1).
void qdxUnion1KernelMaskedScaleSoftmaxBackwardFp32 OVRA_MASKED_SCALE_SOFTMAX_BACKWARD_PARAMS;

#endif  // OVRA_EXTRA_KERNELS_MASKED_SCALE_SOFTMAX_BACKWARD_MASKED_SCALE_SOFTMAX_BACKWARD_KERNELS_H_
