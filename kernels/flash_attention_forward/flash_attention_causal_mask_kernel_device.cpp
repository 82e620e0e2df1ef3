// Device unit flash_attention_causal_mask_kernel: the half and bfloat16 instances of
// QDXUnion1KernelFlashAttentionCausalMask, their host launch stubs and the image
// that registers them. What they compute: docs/kernels.md (Flash attention).
#include "core/device_code.h"
#include "kernels/flash_attention_forward/flash_attention_device_common.h"
#include "kernels/flash_attention_forward/flash_attention_forward_kernel.h"

namespace {

template <typename T>
int causalMaskDevice OVRA_FLASH_FWD_MASK_PARAMS {
  (void)is_pack_mode;  // the packed layout is the only one
  return ovra_extra::flash_attention_device::forward<T>(
      OVRA_FLASH_FWD_ARGS_WITH_WINDOW((ovra_extra::flash_attention_device::Window{-1, 0})));
}

}  // namespace

template <typename T>
OVRA_KERNEL_STUB_TEMPLATE(QDXUnion1KernelFlashAttentionCausalMask, (T), OVRA_FLASH_FWD_MASK_PARAMS,
                          OVRA_FLASH_FWD_MASK_ARGS)

// Nullable pointers (0-based): dropout_mask 27, softmax_lse 28.
#define FLASH_ATTENTION_CausalMask_KERNELS(K)                                                                       \
  K("_Z39QDXUnion1KernelFlashAttentionCausalMaskIDhEvPKvS1_S1_S1_S1_iiiiiijjjjiiiiiiiibbffPvS2_S2_",                \
    (QDXUnion1KernelFlashAttentionCausalMask<half>), (causalMaskDevice<half>), 27, 28)                              \
  K("_Z39QDXUnion1KernelFlashAttentionCausalMaskI15__kesh_bfloat16EvPKvS2_S2_S2_S2_iiiiiijjjjiiiiiiiibbffPvS3_S3_", \
    (QDXUnion1KernelFlashAttentionCausalMask<__kesh_bfloat16>), (causalMaskDevice<__kesh_bfloat16>), 27, 28)
OVRA_DEVICE_IMAGE(FLASH_ATTENTION_CausalMask_KERNELS)
