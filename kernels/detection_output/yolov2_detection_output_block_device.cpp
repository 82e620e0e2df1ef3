// Device code of the YOLOv2 block kernel and its device image. What it
// computes: docs/kernels.md, "Detection output".
#include "kernels/detection_output/yolo_device.h"

#define YOLOV2_BLOCK_KERNELS(K)                                                                               \
  K("_Z35QDXBlockKernelYolov2DetectionOutputIfEvPT_PjS2_S1_S1_S1_iiiiiff",                                    \
    (QDXBlockKernelYolov2DetectionOutput<float>), (detection_device::yolov2BlockDevice<float>))              \
  K("_Z35QDXBlockKernelYolov2DetectionOutputIDhEvPT_PjS2_S1_S1_S1_iiiiiff",                                   \
    (QDXBlockKernelYolov2DetectionOutput<half>), (detection_device::yolov2BlockDevice<half>))
OVRA_DEVICE_IMAGE(YOLOV2_BLOCK_KERNELS)
