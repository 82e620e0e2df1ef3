// Device image encoder_attention: QDXUnionxEncoderAttention, the latency family (launch type 1; split form with a workspace)
// of transformer attention. What it computes: docs/kernels.md, "Transformer
// attention".
#pragma GCC optimize("tree-vectorize", "vect-cost-model=dynamic", "no-trapping-math")

#include "core/device/attention.h"
#include "kernels/transformer_attention/transformer_attention_kernels.h"
#include "kernels/transformer_attention/attention_kernel_names.h"

namespace {
OVRA_ATTENTION_DEVICE_FN(encoderDevice, ::attention_device::Family::kLatency)
}  // namespace

ATTN_FAMILY_STUB(QDXUnionxEncoderAttention)

#define KERNELS(K) ATTN_FAMILY_INSTANCES(K, "_Z25QDXUnionxEncoderAttentionI", QDXUnionxEncoderAttention, encoderDevice)
OVRA_DEVICE_IMAGE(KERNELS)
