// Device image transformer_flash_attention: QDXUnionxFlashAttention, the flash
// family of transformer attention (launch type 3); its last template argument
// selects packed sequences. The tile shares the work on the device and never
// changes a result. What it computes: docs/kernels.md, "Transformer attention".
#pragma GCC optimize("tree-vectorize", "vect-cost-model=dynamic", "no-trapping-math")

#include "core/device/attention.h"
#include "kernels/transformer_attention/transformer_attention_kernels.h"
#include "kernels/transformer_attention/attention_kernel_names.h"

namespace {
OVRA_ATTENTION_DEVICE_FN(flashDevice, Pack ? ::attention_device::Family::kFlashPacked
                                           : ::attention_device::Family::kFlash, , bool Pack)
}  // namespace

template <typename T, typename Q, QuantMode QM, typename Tc, bool Pack>
OVRA_KERNEL_STUB_TEMPLATE(QDXUnionxFlashAttention, (T, Q, QM, Tc, Pack),
                          OVRA_ATTENTION_PARAMS(AttentionQuantParam<QM>), OVRA_ATTENTION_ARGS)

#define FLASH(K, CODE, ARGS, T, Tc, P, PV)                                                                   \
  K("_Z23QDXUnionxFlashAttentionI" CODE "Lb" #PV "E" ARGS, (QDXUnionxFlashAttention<T, void, NO_QUANT, Tc, P>), \
    (flashDevice<T, void, NO_QUANT, Tc, P>), ATTN_NULLABLE)
#define FLASH_PAIR(K, CODE, ARGS, T, Tc) FLASH(K, CODE, ARGS, T, Tc, false, 0) FLASH(K, CODE, ARGS, T, Tc, true, 1)
#define KERNELS(K)                                           \
  FLASH_PAIR(K, ATTN_HHH_, ATTN_ARGS_2, half, half)          \
  FLASH_PAIR(K, ATTN_HHF_, ATTN_ARGS_2, half, float)         \
  FLASH_PAIR(K, ATTN_FFF_, ATTN_ARGS_2, float, float)        \
  FLASH_PAIR(K, ATTN_BBF_, ATTN_ARGS_3, __kesh_bfloat16, float)
OVRA_DEVICE_IMAGE(KERNELS)
