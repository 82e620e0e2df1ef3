// Device unit 128_128_256_4_1_float16: QDXUnionXFlashAttentionBackwardSplitK<128, 128, 256, 4, 1, half>,
// its host launch stub and the image that registers it. What it computes:
// docs/kernels.md (Flash attention, Backward).
#include "core/device_code.h"
#include "kernels/flash_attention_backward/flash_attention_backward_device.h"

// Nullable pointers (0-based): dropout_mask 16, the unused pointer 17.
#define FLASH_ATTENTION_BACKWARD_KERNELS(K)                                                                            \
  K("_Z37QDXUnionXFlashAttentionBackwardSplitKILi128ELi128ELi256ELi4ELi1EDhEv6TensorS0_S0_S0_S0_S0_S0_S0_S0_S0_S0_S0_" \
    "S0_S0_PKvPvS3_S3_jjjjjjffbi",                                                                                     \
    (QDXUnionXFlashAttentionBackwardSplitK<128, 128, 256, 4, 1, half>),                                                \
    (ovra_extra::flash_attention_device::splitK<half>), 16, 17)
OVRA_DEVICE_IMAGE(FLASH_ATTENTION_BACKWARD_KERNELS)
