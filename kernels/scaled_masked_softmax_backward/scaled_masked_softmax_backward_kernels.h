#ifndef OVRA_EXTRA_KERNELS_SCALED_MASKED_SOFTMAX_BACKWARD_SCALED_MASKED_SOFTMAX_BACKWARD_KERNELS_H_
#define OVRA_EXTRA_KERNELS_SCALED_MASKED_SOFTMAX_BACKWARD_SCALED_MASKED_SOFTMAX_BACKWARD_KERNELS_H_
// Host launch stubs of the scaled masked softmax backward kernels (defined
// with their device code, one device unit per family). What they compute:
// docs/kernels.md. Template instances name diff_x's element type first, the
// inputs' second: <float, half>, <half, half>, <__kesh_bfloat16, __kesh_bfloat16>.
#include "core/launch_stub.h"
#include "ovra.h"

// 16-bit inputs, general case (device unit scaled_masked_softmax_backward_fp16_union1).
template <typename To, typename Ti>
void qdxUnion1KernelScaledMaskedSoftmaxBackwardFp16(Ti* y, Ti* diff_y, To* diff_x, int d01, int d2, int d3,
                                                    float scale, int axis);

// 16-bit inputs whose rows fit on chip (device unit low_single_union1_small_target);
// cluster_rows: the rows a cluster stages at once.
template <typename To, typename Ti>
void qdxScaledMaskedSofmaxBpLowSingleSmallTarget(Ti* y, Ti* diff_y, To* diff_x, unsigned long d01, unsigned long d2,
                                                 unsigned long d3, float scale, unsigned int cluster_rows);

// FLOAT inputs, diff_x of the named data type (device unit scaled_masked_softmax_backward_fp32_union1).
void qdxUnion1KernelScaledMaskedSoftmaxBackwardFp32(void* y, void* diff_y, void* diff_x, int d01, int d2, int d3,
                                                    float scale, int axis, ovraDataType_t diff_x_dtype);

#endif  // OVRA_EXTRA_KERNELS_SCALED_MASKED_SOFTMAX_BACKWARD_SCALED_MASKED_SOFTMAX_BACKWARD_KERNELS_H_
