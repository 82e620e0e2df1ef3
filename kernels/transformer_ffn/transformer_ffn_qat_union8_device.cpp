// Device image of QDXTransformerFFN_QAT (int8 weights with the QAT
// parameters; what it computes: docs/kernels.md, "Transformer FFN"): its host
// launch stub and the entry.
#pragma GCC optimize("tree-vectorize", "vect-cost-model=dynamic", "no-trapping-math")

#include "kernels/transformer_ffn/ffn_device.h"

OVRA_KERNEL_STUB(QDXTransformerFFN_QAT, OVRA_FFN_QAT_PARAMS, OVRA_FFN_QAT_ARGS)

// Nullable (0-based): layernorm scale and bias, the six QAT buffers, the workspace.
#define FFN_QAT_KERNELS(K)                                                                                      \
  K("_Z21QDXTransformerFFN_QATPvS_S_S_S_S_S_S_S_S_S_S_S_S_S_i14ovraDataType_tS0_S0_S0_bbbbbbbbb"                \
    "ifiifiifiifiifiifiifiifiiiiif20ovraActivationMode_t43ovraTransformerLayernormResidualStructure_t"          \
    "23ovraQuantizeRoundMode_tiiii",                                                                            \
    QDXTransformerFFN_QAT, ffn_device::qatKernel, 6, 7, 8, 9, 10, 11, 12, 13, 14)
OVRA_DEVICE_IMAGE(FFN_QAT_KERNELS)
