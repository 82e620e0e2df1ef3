// Device code of the YOLOv4 union kernel and its device image. What it
// computes: docs/kernels.md, "Detection output".
#include "kernels/detection_output/yolo_device.h"

#define YOLOV4_UNION1_KERNELS(K)                                                                               \
  K("_Z36QDXUnion1KernelYolov4DetectionOutputIfEvPKT_Pj9YoloParamS2_S2_jjjjjjjifff13ovraNmsType_t",            \
    (QDXUnion1KernelYolov4DetectionOutput<float>), (detection_device::yolov4UnionDevice<float>), 4)            \
  K("_Z36QDXUnion1KernelYolov4DetectionOutputIDhEvPKT_Pj9YoloParamS2_S2_jjjjjjjifff13ovraNmsType_t",           \
    (QDXUnion1KernelYolov4DetectionOutput<half>), (detection_device::yolov4UnionDevice<half>), 4)
OVRA_DEVICE_IMAGE(YOLOV4_UNION1_KERNELS)
