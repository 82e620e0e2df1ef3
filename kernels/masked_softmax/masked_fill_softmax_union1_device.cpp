// Device code of QDXUnion1KernelMaskedFillSoftmax (operations 3 and 5 with a
// boolean mask), its host launch stubs, and the device image of the
// instances the operator launches. What they compute: docs/kernels.md.
#pragma GCC optimize("tree-vectorize", "vect-cost-model=dynamic", "no-trapping-math")

#include "core/device_code.h"
#include "kernels/masked_softmax/masked_softmax_kernels.h"
#include "kernels/masked_softmax/softmax_device_common.h"

namespace {

// N tunes the device's tiling; the emulated result does not depend on it.
template <typename To, typename Ti, ovraMaskedSoftmaxOp_t Op, MaskMode_t Mode, int N>
int maskedFillSoftmaxDevice(To* output, Ti* input, bool* mask, uint32_t outer, uint32_t H, uint32_t F, uint32_t T,
                            float scale) {
  return softmax_device::maskedSoftmaxRows<To, Ti, bool>(output, input, mask, Op, {Mode, H, F, T}, outer, scale);
}

}  // namespace

template <typename To, typename Ti, ovraMaskedSoftmaxOp_t Op, MaskMode_t Mode, int N>
OVRA_KERNEL_STUB_TEMPLATE(QDXUnion1KernelMaskedFillSoftmax, (To, Ti, Op, Mode, N),
                          (To * output, Ti* input, bool* mask, uint32_t outer, uint32_t H, uint32_t F, uint32_t T,
                           float scale),
                          output, input, mask, outer, H, F, T, scale)

// One instance: K(mangled name, stub, device function); CODE spells the two
// element types.
#define MFS_KERNEL(K, To, Ti, CODE, OP, OPV, MODE, MODEV, N)                                                       \
  K("_Z32QDXUnion1KernelMaskedFillSoftmaxI" CODE "L21ovraMaskedSoftmaxOp_t" #OPV "EL10MaskMode_t" #MODEV "ELi" #N \
    "EEvPT_PT0_Pbjjjjf",                                                                                           \
    (QDXUnion1KernelMaskedFillSoftmax<To, Ti, OP, MODE, N>), (maskedFillSoftmaxDevice<To, Ti, OP, MODE, N>))

// Operation 3 (full mask, N 64) and operation 5 (full or head-less mask, N 64, 32 or 16).
#define MFS_PAIR(K, To, Ti, CODE)                                                                           \
  MFS_KERNEL(K, To, Ti, CODE, OVRA_MASKED_SOFTMAX_MASKED_FILL, 3, MASK_BHFT, 1, 64)                         \
  MFS_KERNEL(K, To, Ti, CODE, OVRA_MASKED_SOFTMAX_MASKED_FILL_NEG_INF, 5, MASK_BHFT, 1, 64)                 \
  MFS_KERNEL(K, To, Ti, CODE, OVRA_MASKED_SOFTMAX_MASKED_FILL_NEG_INF, 5, MASK_BHFT, 1, 32)                 \
  MFS_KERNEL(K, To, Ti, CODE, OVRA_MASKED_SOFTMAX_MASKED_FILL_NEG_INF, 5, MASK_BHFT, 1, 16)                 \
  MFS_KERNEL(K, To, Ti, CODE, OVRA_MASKED_SOFTMAX_MASKED_FILL_NEG_INF, 5, MASK_B1FT, 2, 64)                 \
  MFS_KERNEL(K, To, Ti, CODE, OVRA_MASKED_SOFTMAX_MASKED_FILL_NEG_INF, 5, MASK_B1FT, 2, 32)                 \
  MFS_KERNEL(K, To, Ti, CODE, OVRA_MASKED_SOFTMAX_MASKED_FILL_NEG_INF, 5, MASK_B1FT, 2, 16)

#define MASKED_FILL_SOFTMAX_KERNELS(K) \
  MFS_PAIR(K, float, float, "ff")      \
  MFS_PAIR(K, float, half, "fDh")      \
  MFS_PAIR(K, half, half, "DhDh")      \
  MFS_PAIR(K, __kesh_bfloat16, __kesh_bfloat16, "15__kesh_bfloat16S0_")
OVRA_DEVICE_IMAGE(MASKED_FILL_SOFTMAX_KERNELS)
