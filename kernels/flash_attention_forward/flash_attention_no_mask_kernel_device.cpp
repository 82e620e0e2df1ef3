// Device unit flash_attention_no_mask_kernel: the half and bfloat16 instances of
// QDXUnion1KernelFlashAttentionNoMask, their host launch stubs and the image
// that registers them. What they compute: docs/kernels.md (Flash attention).
#include "core/device_code.h"
#include "kernels/flash_attention_forward/flash_attention_device_common.h"
#include "kernels/flash_attention_forward/flash_attention_forward_kernel.h"

namespace {

template <typename T>
int noMaskDevice OVRA_FLASH_FWD_MASK_PARAMS {
  (void)is_pack_mode;  // the packed layout is the only one
  return ovra_extra::flash_attention_device::forward<T>(
      OVRA_FLASH_FWD_ARGS_WITH_WINDOW((ovra_extra::flash_attention_device::Window{-1, -1})));
}

}  // namespace

template <typename T>
OVRA_KERNEL_STUB_TEMPLATE(QDXUnion1KernelFlashAttentionNoMask, (T), OVRA_FLASH_FWD_MASK_PARAMS,
                          OVRA_FLASH_FWD_MASK_ARGS)

// Nullable pointers (0-based): dropout_mask 27, softmax_lse 28.
#define FLASH_ATTENTION_NoMask_KERNELS(K)                                                                       \
  K("_Z35QDXUnion1KernelFlashAttentionNoMaskIDhEvPKvS1_S1_S1_S1_iiiiiijjjjiiiiiiiibbffPvS2_S2_",                \
    (QDXUnion1KernelFlashAttentionNoMask<half>), (noMaskDevice<half>), 27, 28)                                  \
  K("_Z35QDXUnion1KernelFlashAttentionNoMaskI15__kesh_bfloat16EvPKvS2_S2_S2_S2_iiiiiijjjjiiiiiiiibbffPvS3_S3_", \
    (QDXUnion1KernelFlashAttentionNoMask<__kesh_bfloat16>), (noMaskDevice<__kesh_bfloat16>), 27, 28)
OVRA_DEVICE_IMAGE(FLASH_ATTENTION_NoMask_KERNELS)
