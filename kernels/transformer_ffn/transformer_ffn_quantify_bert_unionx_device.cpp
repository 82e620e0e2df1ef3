// Device image of QDXTransformerFFNQuantify_BERT (int8 or int16 weights; what it computes:
// docs/kernels.md, "Transformer FFN"): its host launch stub and the entry.
#pragma GCC optimize("tree-vectorize", "vect-cost-model=dynamic", "no-trapping-math")

#include "kernels/transformer_ffn/ffn_device.h"

OVRA_KERNEL_STUB(QDXTransformerFFNQuantify_BERT, OVRA_FFN_QUANTIFY_PARAMS, OVRA_FFN_QUANTIFY_ARGS)

// Nullable (0-based): layernorm scale and bias, the workspace.
#define FFN_KERNELS(K) \
  K("_Z30QDXTransformerFFNQuantify_BERT" OVRA_FFN_QUANTIFY_CODE, QDXTransformerFFNQuantify_BERT, ffn_device::quantifyKernel, 6, 7, 8)
OVRA_DEVICE_IMAGE(FFN_KERNELS)
