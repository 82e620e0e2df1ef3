// Device unit 256_128_128_1_4_float16: QDXUnionXFlashAttentionBackwardSplitQ<256, 128, 128, 1, 4, half>,
// its host launch stub and the image that registers it. What it computes:
// docs/kernels.md (Flash attention, Backward).
#include "core/device_code.h"
#include "kernels/flash_attention_backward/flash_attention_backward_device.h"

// Nullable pointers (0-based): dropout_mask 16, the unused pointer 17.
#define FLASH_ATTENTION_BACKWARD_KERNELS(K)                                                                            \
  K("_Z37QDXUnionXFlashAttentionBackwardSplitQILi256ELi128ELi128ELi1ELi4EDhEv6TensorS0_S0_S0_S0_S0_S0_S0_S0_S0_S0_S0_" \
    "S0_S0_PKvPvS3_S3_jjjjjjiiffbi",                                                                                   \
    (QDXUnionXFlashAttentionBackwardSplitQ<256, 128, 128, 1, 4, half>),                                                \
    (ovra_extra::flash_attention_device::splitQ<half>), 16, 17)
OVRA_DEVICE_IMAGE(FLASH_ATTENTION_BACKWARD_KERNELS)
