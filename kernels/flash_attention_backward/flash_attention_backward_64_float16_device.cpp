// Device unit 64_float16: QDXUnionXFlashAttentionBackwardReduce<64, half>,
// its host launch stub and the image that registers it. What it computes:
// docs/kernels.md (Flash attention, Backward).
#include "core/device_code.h"
#include "kernels/flash_attention_backward/flash_attention_backward_device.h"

#define FLASH_ATTENTION_BACKWARD_KERNELS(K)                                       \
  K("_Z37QDXUnionXFlashAttentionBackwardReduceILi64EDhEvPvS0_S0_6TensorS1_S1_ii", \
    (QDXUnionXFlashAttentionBackwardReduce<64, half>), (ovra_extra::flash_attention_device::reduce<half>))
OVRA_DEVICE_IMAGE(FLASH_ATTENTION_BACKWARD_KERNELS)
