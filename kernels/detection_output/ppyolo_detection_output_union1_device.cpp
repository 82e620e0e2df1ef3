// Device code of the PP-YOLO kernel and its device image. What it computes:
// docs/kernels.md, "Detection output".
#include "kernels/detection_output/yolo_device.h"

#define PPYOLO_KERNELS(K)                                                                                     \
  K("_Z36QDXUnion1KernelPpyoloDetectionOutputIfEvPT_Pj9YoloParamS1_S1_jjjjjjjjffff",                          \
    (QDXUnion1KernelPpyoloDetectionOutput<float>), (detection_device::ppyoloDevice<float>), 4)                \
  K("_Z36QDXUnion1KernelPpyoloDetectionOutputIDhEvPT_Pj9YoloParamS1_S1_jjjjjjjjffff",                         \
    (QDXUnion1KernelPpyoloDetectionOutput<half>), (detection_device::ppyoloDevice<half>), 4)
OVRA_DEVICE_IMAGE(PPYOLO_KERNELS)
