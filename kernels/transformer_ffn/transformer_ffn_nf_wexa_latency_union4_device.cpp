// Device image of QDXTransformerFFNNFWexaLatency<half, half, half> and
// <float, float, float>, the latency kernel of the 1024 x 8192 layer (what it
// computes: docs/kernels.md, "Transformer FFN"): host launch stubs and entries.
#pragma GCC optimize("tree-vectorize", "vect-cost-model=dynamic", "no-trapping-math")

#include "kernels/transformer_ffn/ffn_device.h"

template <typename Ti, typename Tf, typename Tc>
OVRA_KERNEL_STUB_TEMPLATE(QDXTransformerFFNNFWexaLatency, (Ti, Tf, Tc), OVRA_FFN_NF_PARAMS, OVRA_FFN_NF_ARGS)

// Nullable (0-based): the biases, layernorm scale and bias, the workspace.
// Parameter code shared by both instances (their element types are builtin).
#define FFN_NF_CODE \
  "EvPT_PT0_S3_S1_S1_S1_S1_S1_Pviii20ovraActivationMode_tbT1_43ovraTransformerLayernormResidualStructure_t"
#define FFN_NF_KERNELS(K)                                                                                     \
  K("_Z30QDXTransformerFFNNFWexaLatencyIDhDhDh" FFN_NF_CODE, (QDXTransformerFFNNFWexaLatency<half, half, half>), \
    (ffn_device::nfKernel<half, half, half>), 3, 4, 5, 6, 8)                                                   \
  K("_Z30QDXTransformerFFNNFWexaLatencyIfff" FFN_NF_CODE, (QDXTransformerFFNNFWexaLatency<float, float, float>), \
    (ffn_device::nfKernel<float, float, float>), 3, 4, 5, 6, 8)
OVRA_DEVICE_IMAGE(FFN_NF_KERNELS)
