#ifndef OVRA_EXTRA_KERNELS_MASKED_SOFTMAX_MASKED_SOFTMAX_KERNELS_H_
#define OVRA_EXTRA_KERNELS_MASKED_SOFTMAX_MASKED_SOFTMAX_KERNELS_H_
// Host launch stubs of the masked-softmax kernels (defined with their device
// code in the *_device.cpp files of this folder). What each kernel computes:
// docs/kernels.md. Element types come first, the output's before the input's.
#include <cstdint>

#include "core/launch_stub.h"
#include "ovra.h"
#include "ovra_extra/softmax.h"

// Mask pattern of a masked-softmax kernel instance.
enum MaskMode_t : int {
  MASK_T = 0,     // no mask, or one mask row of T values shared by every row
  MASK_BHFT = 1,  // one mask value per element
  MASK_B1FT = 2,  // one mask value per element except along the heads dimension (extent 1)
};

// Operations 0, 1, 2 and 4 (device unit masked_softmax_union1). Index is the
// element-offset type (int or long), N a tuning constant (32 or 64); mask is
// NULL except for operation 1.
template <typename To, typename Ti, typename Index, ovraMaskedSoftmaxOp_t Op, MaskMode_t Mode, int N>
void QDXUnion1KernelMaskedSoftmax(To* output, Ti* input, Ti* mask, uint32_t outer, uint32_t F, uint32_t T,
                                  float scale);

// Operations 3 and 5 with a boolean mask (device unit masked_fill_softmax_union1);
// H lets a MASK_B1FT instance drop the heads index. N: 16, 32 or 64.
template <typename To, typename Ti, ovraMaskedSoftmaxOp_t Op, MaskMode_t Mode, int N>
void QDXUnion1KernelMaskedFillSoftmax(To* output, Ti* input, bool* mask, uint32_t outer, uint32_t H, uint32_t F,
                                      uint32_t T, float scale);

// Triangle-mask pre-pass of operation 2 (device unit tri_mask_impl): both
// buffers hold `dtype`; offset shifts the diagonal.
void QDXUnion1TriMask(void* input, void* output, uint32_t outer, uint32_t F, uint32_t T, int offset, float scale,
                      ovraDataType_t dtype);

#endif  // OVRA_EXTRA_KERNELS_MASKED_SOFTMAX_MASKED_SOFTMAX_KERNELS_H_
