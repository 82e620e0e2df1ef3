// Device code of QDXUnion1KernelMaskedSoftmax (operations 0, 1, 2 and 4), its
// host launch stubs, and the device image of the instances the operator
// launches. What they compute: docs/kernels.md.
#pragma GCC optimize("tree-vectorize", "vect-cost-model=dynamic", "no-trapping-math")

#include "core/device_code.h"
#include "kernels/masked_softmax/masked_softmax_kernels.h"
#include "kernels/masked_softmax/softmax_device_common.h"

namespace {

// Index and N tune the device's tiling; the emulated result does not depend on them.
template <typename To, typename Ti, typename Index, ovraMaskedSoftmaxOp_t Op, MaskMode_t Mode, int N>
int maskedSoftmaxDevice(To* output, Ti* input, Ti* mask, uint32_t outer, uint32_t F, uint32_t T, float scale) {
  return softmax_device::maskedSoftmaxRows<To, Ti, Ti>(output, input, mask, Op, {Mode, 1, F, T}, outer, scale);
}

}  // namespace

template <typename To, typename Ti, typename Index, ovraMaskedSoftmaxOp_t Op, MaskMode_t Mode, int N>
OVRA_KERNEL_STUB_TEMPLATE(QDXUnion1KernelMaskedSoftmax, (To, Ti, Index, Op, Mode, N),
                          (To * output, Ti* input, Ti* mask, uint32_t outer, uint32_t F, uint32_t T, float scale),
                          output, input, mask, outer, F, T, scale)

// One instance: K(mangled name, stub, device function, nullable mask). CODE
// spells the first three template arguments, SUB the substitution of the
// mask's type (the input pointer's).
#define MS_KERNEL(K, To, Ti, Index, CODE, OP, OPV, MODE, MODEV, N, SUB)                                          \
  K("_Z28QDXUnion1KernelMaskedSoftmaxI" CODE "L21ovraMaskedSoftmaxOp_t" #OPV "EL10MaskMode_t" #MODEV "ELi" #N \
    "EEvPT_PT0_S" #SUB "_jjjf",                                                                                \
    (QDXUnion1KernelMaskedSoftmax<To, Ti, Index, OP, MODE, N>), (maskedSoftmaxDevice<To, Ti, Index, OP, MODE, N>), 2)

// Operations 0, 1 and 2 of one element-type pair (long offsets, N 64).
#define MS_PAIR(K, To, Ti, CODE, SUB)                                                                      \
  MS_KERNEL(K, To, Ti, long, CODE "l", OVRA_MASKED_SOFTMAX_NO_MASK, 0, MASK_T, 0, 64, SUB)                 \
  MS_KERNEL(K, To, Ti, long, CODE "l", OVRA_MASKED_SOFTMAX_VALUE_MASK, 1, MASK_T, 0, 64, SUB)              \
  MS_KERNEL(K, To, Ti, long, CODE "l", OVRA_MASKED_SOFTMAX_VALUE_MASK, 1, MASK_BHFT, 1, 64, SUB)           \
  MS_KERNEL(K, To, Ti, long, CODE "l", OVRA_MASKED_SOFTMAX_UPPER_TRIANGLE_MASK, 2, MASK_T, 0, 64, SUB)

// Operation 4 of a 16-bit pair: int or long offsets, N 64 or 32.
#define MS_OP4(K, T16, CODE, SUB)                                                                           \
  MS_KERNEL(K, T16, T16, int, CODE "i", OVRA_MASKED_SOFTMAX_UPPER_TRIANGLE_MASK_NEG_INF, 4, MASK_T, 0, 64, SUB)  \
  MS_KERNEL(K, T16, T16, long, CODE "l", OVRA_MASKED_SOFTMAX_UPPER_TRIANGLE_MASK_NEG_INF, 4, MASK_T, 0, 64, SUB) \
  MS_KERNEL(K, T16, T16, int, CODE "i", OVRA_MASKED_SOFTMAX_UPPER_TRIANGLE_MASK_NEG_INF, 4, MASK_T, 0, 32, SUB)  \
  MS_KERNEL(K, T16, T16, long, CODE "l", OVRA_MASKED_SOFTMAX_UPPER_TRIANGLE_MASK_NEG_INF, 4, MASK_T, 0, 32, SUB)

#define MASKED_SOFTMAX_KERNELS(K)                                \
  MS_PAIR(K, float, float, "ff", 5)                              \
  MS_PAIR(K, float, half, "fDh", 5)                              \
  MS_PAIR(K, half, half, "DhDh", 5)                              \
  MS_PAIR(K, __kesh_bfloat16, __kesh_bfloat16, "15__kesh_bfloat16S0_", 6) \
  MS_OP4(K, half, "DhDh", 5)                                     \
  MS_OP4(K, __kesh_bfloat16, "15__kesh_bfloat16S0_", 6)
OVRA_DEVICE_IMAGE(MASKED_SOFTMAX_KERNELS)
