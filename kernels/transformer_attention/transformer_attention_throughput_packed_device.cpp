// Device image transformer_attention_throughput_packed: QDXUnionxAttentionPacked, the throughput family for packed sequences (launch type 0)
// of transformer attention. What it computes: docs/kernels.md, "Transformer
// attention".
#pragma GCC optimize("tree-vectorize", "vect-cost-model=dynamic", "no-trapping-math")

#include "core/device/attention.h"
#include "kernels/transformer_attention/transformer_attention_kernels.h"
#include "kernels/transformer_attention/attention_kernel_names.h"

namespace {
OVRA_ATTENTION_DEVICE_FN(packedDevice, ::attention_device::Family::kPacked)
}  // namespace

ATTN_FAMILY_STUB(QDXUnionxAttentionPacked)

#define KERNELS(K) ATTN_FAMILY_INSTANCES(K, "_Z24QDXUnionxAttentionPackedI", QDXUnionxAttentionPacked, packedDevice)
OVRA_DEVICE_IMAGE(KERNELS)
