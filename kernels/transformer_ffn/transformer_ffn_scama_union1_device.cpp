// Device image of QDXTransformerFFNScamaUnion1<half, half> (what it computes:
// docs/kernels.md, "Transformer FFN"): host launch stub and entry.
#pragma GCC optimize("tree-vectorize", "vect-cost-model=dynamic", "no-trapping-math")

#include "kernels/transformer_ffn/ffn_device.h"

template <typename T, typename W>
OVRA_KERNEL_STUB_TEMPLATE(QDXTransformerFFNScamaUnion1, (T, W), OVRA_FFN_SCAMA_PARAMS, OVRA_FFN_SCAMA_ARGS)

// Nullable (0-based): the biases, layernorm scale and bias, the workspace.
// Parameter code of every instance (their element types are builtin).
#define FFN_SCAMA_UNION1_CODE "EvPT_PT0_S3_S1_S1_S1_S1_S1_Pvififiiiiii20ovraActivationMode_tff"
#define FFN_SCAMA_UNION1_KERNELS(K) \
  K("_Z28QDXTransformerFFNScamaUnion1IDhDh" FFN_SCAMA_UNION1_CODE, (QDXTransformerFFNScamaUnion1<half, half>), \
    (ffn_device::scamaKernel<half, half>), 3, 4, 5, 6, 8)
OVRA_DEVICE_IMAGE(FFN_SCAMA_UNION1_KERNELS)
