// Device image transformer_attention_throughput: QDXUnionxAttentionThroughput, the throughput family (launch type 0)
// of transformer attention. What it computes: docs/kernels.md, "Transformer
// attention".
#pragma GCC optimize("tree-vectorize", "vect-cost-model=dynamic", "no-trapping-math")

#include "core/device/attention.h"
#include "kernels/transformer_attention/transformer_attention_kernels.h"
#include "kernels/transformer_attention/attention_kernel_names.h"

namespace {
OVRA_ATTENTION_DEVICE_FN(throughputDevice, ::attention_device::Family::kThroughput)
}  // namespace

ATTN_FAMILY_STUB(QDXUnionxAttentionThroughput)

#define KERNELS(K) ATTN_FAMILY_INSTANCES(K, "_Z28QDXUnionxAttentionThroughputI", QDXUnionxAttentionThroughput, throughputDevice)
OVRA_DEVICE_IMAGE(KERNELS)
