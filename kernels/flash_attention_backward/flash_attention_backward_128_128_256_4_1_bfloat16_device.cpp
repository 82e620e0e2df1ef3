// Device unit 128_128_256_4_1_bfloat16: QDXUnionXFlashAttentionBackwardSplitK<128, 128, 256, 4, 1, __kesh_bfloat16>,
// its host launch stub and the image that registers it. What it computes:
// docs/kernels.md (Flash attention, Backward).
#include "core/device_code.h"
#include "kernels/flash_attention_backward/flash_attention_backward_device.h"

// Nullable pointers (0-based): dropout_mask 16, the unused pointer 17.
#define FLASH_ATTENTION_BACKWARD_KERNELS(K)                                                                            \
  K("_Z37QDXUnionXFlashAttentionBackwardSplitKILi128ELi128ELi256ELi4ELi1E15__kesh_bfloat16Ev6TensorS1_S1_S1_S1_S1_S1_" \
    "S1_S1_S1_S1_S1_S1_S1_PKvPvS4_S4_jjjjjjffbi",                                                                      \
    (QDXUnionXFlashAttentionBackwardSplitK<128, 128, 256, 4, 1, __kesh_bfloat16>),                                     \
    (ovra_extra::flash_attention_device::splitK<__kesh_bfloat16>), 16, 17)
OVRA_DEVICE_IMAGE(FLASH_ATTENTION_BACKWARD_KERNELS)
