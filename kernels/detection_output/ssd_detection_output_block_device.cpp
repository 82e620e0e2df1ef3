// Device code of the low-latency SSD kernel (one image on the block tasks
// of two clusters) and its device image. It computes what the SSD kernel
// computes: docs/kernels.md, "Detection output".
#include "kernels/detection_output/detection_output_kernels.h"
#include "kernels/detection_output/ssd_device.h"

#define SSD_BLOCK_KERNELS(K)                                                                                 \
  K("_Z43QDXUnionXKernelSsdDetectionOutputLowLatencyIfEvPT_S1_S1_S1_PvS1_iiiiiiiiiiiiffffib",                \
    (QDXUnionXKernelSsdDetectionOutputLowLatency<float>), (detection_device::ssdDevice<float>), 5)           \
  K("_Z43QDXUnionXKernelSsdDetectionOutputLowLatencyIDhEvPT_S1_S1_S1_PvS1_iiiiiiiiiiiiffffib",               \
    (QDXUnionXKernelSsdDetectionOutputLowLatency<half>), (detection_device::ssdDevice<half>), 5)
OVRA_DEVICE_IMAGE(SSD_BLOCK_KERNELS)
