// Device unit flash_attention_swa_kernel: the half and bfloat16 instances of
// QDXUnion1KernelFlashAttentionSWAMask, their host launch stubs and the image
// that registers them. What they compute: docs/kernels.md (Flash attention).
#include "core/device_code.h"
#include "kernels/flash_attention_forward/flash_attention_device_common.h"
#include "kernels/flash_attention_forward/flash_attention_forward_kernel.h"

namespace {

template <typename T>
int swaMaskDevice OVRA_FLASH_FWD_SWA_PARAMS {
  (void)is_pack_mode;       // the packed layout is the only one
  (void)dropout_mask_mode;  // the forward's decisions always come from the stream
  return ovra_extra::flash_attention_device::forward<T>(
      OVRA_FLASH_FWD_ARGS_WITH_WINDOW((ovra_extra::flash_attention_device::Window{win_size_l, win_size_r})));
}

}  // namespace

template <typename T>
OVRA_KERNEL_STUB_TEMPLATE(QDXUnion1KernelFlashAttentionSWAMask, (T), OVRA_FLASH_FWD_SWA_PARAMS, OVRA_FLASH_FWD_SWA_ARGS)

// Nullable pointers (0-based): dropout_mask 30, softmax_lse 31.
#define FLASH_ATTENTION_SWA_KERNELS(K)                                                                              \
  K("_Z36QDXUnion1KernelFlashAttentionSWAMaskIDhEvPKvS1_S1_S1_S1_iiiiiijjjjiiiiiiiiiibbffiPvS2_S2_",                \
    (QDXUnion1KernelFlashAttentionSWAMask<half>), (swaMaskDevice<half>), 30, 31)                                    \
  K("_Z36QDXUnion1KernelFlashAttentionSWAMaskI15__kesh_bfloat16EvPKvS2_S2_S2_S2_iiiiiijjjjiiiiiiiiiibbffiPvS3_S3_", \
    (QDXUnion1KernelFlashAttentionSWAMask<__kesh_bfloat16>), (swaMaskDevice<__kesh_bfloat16>), 30, 31)
OVRA_DEVICE_IMAGE(FLASH_ATTENTION_SWA_KERNELS)
