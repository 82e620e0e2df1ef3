// Device unit 128_128_bfloat16: QDXUnionXFlashAttentionBackwardComputeD<128, 128, __kesh_bfloat16>,
// its host launch stub and the image that registers it. What it computes:
// docs/kernels.md (Flash attention, Backward).
#include "core/device_code.h"
#include "kernels/flash_attention_backward/flash_attention_backward_device.h"

#define FLASH_ATTENTION_BACKWARD_KERNELS(K)                                                             \
  K("_Z39QDXUnionXFlashAttentionBackwardComputeDILi128ELi128E15__kesh_bfloat16EvPv6TensorS2_S2_S2_Pff", \
    (QDXUnionXFlashAttentionBackwardComputeD<128, 128, __kesh_bfloat16>),                               \
    (ovra_extra::flash_attention_device::computeD<__kesh_bfloat16>))
OVRA_DEVICE_IMAGE(FLASH_ATTENTION_BACKWARD_KERNELS)
