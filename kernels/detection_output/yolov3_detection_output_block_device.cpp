// Device code of the YOLOv3 single-block kernel (it computes what the union
// kernel computes) and its device image.
#include "kernels/detection_output/yolo_device.h"

#define YOLOV3_BLOCK_KERNELS(K)                                                                               \
  K("_Z35QDXBlockKernelYolov3DetectionOutputIfEvPT_Pj9YoloParamS1_S1_jjjjjjjjiffff",                          \
    (QDXBlockKernelYolov3DetectionOutput<float>), (detection_device::yolov3Device<float>), 4)                 \
  K("_Z35QDXBlockKernelYolov3DetectionOutputIDhEvPT_Pj9YoloParamS1_S1_jjjjjjjjiffff",                         \
    (QDXBlockKernelYolov3DetectionOutput<half>), (detection_device::yolov3Device<half>), 4)
OVRA_DEVICE_IMAGE(YOLOV3_BLOCK_KERNELS)
