// Device image of QDXTransformerFFNScamaSpecialUnion4 (half or float weights; what it computes:
// docs/kernels.md, "Transformer FFN"): its host launch stub and the entry.
#pragma GCC optimize("tree-vectorize", "vect-cost-model=dynamic", "no-trapping-math")

#include "kernels/transformer_ffn/ffn_device.h"

OVRA_KERNEL_STUB(QDXTransformerFFNScamaSpecialUnion4, OVRA_FFN_GENERIC_PARAMS, OVRA_FFN_GENERIC_ARGS)

// Nullable (0-based): layernorm scale and bias, the workspace.
#define FFN_KERNELS(K) \
  K("_Z35QDXTransformerFFNScamaSpecialUnion4" OVRA_FFN_GENERIC_CODE, QDXTransformerFFNScamaSpecialUnion4, ffn_device::genericKernel, 6, 7, 8)
OVRA_DEVICE_IMAGE(FFN_KERNELS)
