// Device unit 128_128_float16: QDXUnionXFlashAttentionBackwardComputeD<128, 128, half>,
// its host launch stub and the image that registers it. What it computes:
// docs/kernels.md (Flash attention, Backward).
#include "core/device_code.h"
#include "kernels/flash_attention_backward/flash_attention_backward_device.h"

#define FLASH_ATTENTION_BACKWARD_KERNELS(K)                                              \
  K("_Z39QDXUnionXFlashAttentionBackwardComputeDILi128ELi128EDhEvPv6TensorS1_S1_S1_Pff", \
    (QDXUnionXFlashAttentionBackwardComputeD<128, 128, half>), (ovra_extra::flash_attention_device::computeD<half>))
OVRA_DEVICE_IMAGE(FLASH_ATTENTION_BACKWARD_KERNELS)
