// Device image transformer_attention_default_packed: QDXUnionxAttentionDefaultPacked, the default family for packed sequences (launch type 2)
// of transformer attention. What it computes: docs/kernels.md, "Transformer
// attention".
#pragma GCC optimize("tree-vectorize", "vect-cost-model=dynamic", "no-trapping-math")

#include "core/device/attention.h"
#include "kernels/transformer_attention/transformer_attention_kernels.h"
#include "kernels/transformer_attention/attention_kernel_names.h"

namespace {
OVRA_ATTENTION_DEVICE_FN(defaultPackedDevice, ::attention_device::Family::kDefaultPacked)
}  // namespace

ATTN_FAMILY_STUB(QDXUnionxAttentionDefaultPacked)

#define KERNELS(K) ATTN_FAMILY_INSTANCES(K, "_Z31QDXUnionxAttentionDefaultPackedI", QDXUnionxAttentionDefaultPacked, defaultPackedDevice)
OVRA_DEVICE_IMAGE(KERNELS)
