// Device code of the YOLOv4 single-block kernel (it computes what the union
// kernel computes) and its device image.
#include "kernels/detection_output/yolo_device.h"

#define YOLOV4_BLOCK_KERNELS(K)                                                                                \
  K("_Z35QDXBlockKernelYolov4DetectionOutputIfEvPT_Pj9YoloParamS1_S1_jjjjjjjifff13ovraNmsType_t",              \
    (QDXBlockKernelYolov4DetectionOutput<float>), (detection_device::yolov4BlockDevice<float>), 4)             \
  K("_Z35QDXBlockKernelYolov4DetectionOutputIDhEvPT_Pj9YoloParamS1_S1_jjjjjjjifff13ovraNmsType_t",             \
    (QDXBlockKernelYolov4DetectionOutput<half>), (detection_device::yolov4BlockDevice<half>), 4)
OVRA_DEVICE_IMAGE(YOLOV4_BLOCK_KERNELS)
