// Device code of the YOLOv3 union kernel and its device image. What it
// computes: docs/kernels.md, "Detection output".
#include "kernels/detection_output/yolo_device.h"

#define YOLOV3_UNION1_KERNELS(K)                                                                              \
  K("_Z36QDXUnion1KernelYolov3DetectionOutputIfEvPT_Pj9YoloParamS1_S1_jjjjjjjjiffff",                         \
    (QDXUnion1KernelYolov3DetectionOutput<float>), (detection_device::yolov3Device<float>), 4)                \
  K("_Z36QDXUnion1KernelYolov3DetectionOutputIDhEvPT_Pj9YoloParamS1_S1_jjjjjjjjiffff",                        \
    (QDXUnion1KernelYolov3DetectionOutput<half>), (detection_device::yolov3Device<half>), 4)
OVRA_DEVICE_IMAGE(YOLOV3_UNION1_KERNELS)
