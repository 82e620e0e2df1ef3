// Device code of the YOLOv5 union kernel (also launched as block tasks),
// its host launch stub and its device image. What it computes:
// docs/kernels.md, "Detection output".
#include "kernels/detection_output/yolo_device.h"

OVRA_KERNEL_STUB(QDXUnionXKernelYolov5DetectionOutput, OVRA_YOLOV5_UNION_PARAMS, output, output_size, param, bias,
                 scratch, num_input, num_class, num_batch, num_anchor, num_box_limit, num_box, boxes_per_core,
                 width_image, height_image, is_float, thresh_confidence, thresh_nms)

#define YOLOV5_UNIONX_KERNELS(K)                                                                              \
  K("_Z36QDXUnionXKernelYolov5DetectionOutputPvS_9YoloParamS_S_jjjjjjjjjjff",                                 \
    QDXUnionXKernelYolov5DetectionOutput, detection_device::yolov5UnionDevice)
OVRA_DEVICE_IMAGE(YOLOV5_UNIONX_KERNELS)
