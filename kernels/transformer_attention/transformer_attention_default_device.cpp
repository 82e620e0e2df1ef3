// Device image transformer_attention_default: QDXUnionxAttentionDefault, the default family (launch type 2)
// of transformer attention. What it computes: docs/kernels.md, "Transformer
// attention".
#pragma GCC optimize("tree-vectorize", "vect-cost-model=dynamic", "no-trapping-math")

#include "core/device/attention.h"
#include "kernels/transformer_attention/transformer_attention_kernels.h"
#include "kernels/transformer_attention/attention_kernel_names.h"

namespace {
OVRA_ATTENTION_DEVICE_FN(defaultDevice, ::attention_device::Family::kDefault)
}  // namespace

ATTN_FAMILY_STUB(QDXUnionxAttentionDefault)

#define KERNELS(K) ATTN_FAMILY_INSTANCES(K, "_Z25QDXUnionxAttentionDefaultI", QDXUnionxAttentionDefault, defaultDevice)
OVRA_DEVICE_IMAGE(KERNELS)
