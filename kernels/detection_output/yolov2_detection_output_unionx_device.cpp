// Device code of the YOLOv2 union kernel, its host launch stub and its
// device image. What it computes: docs/kernels.md, "Detection output".
#include "kernels/detection_output/yolo_device.h"

OVRA_KERNEL_STUB(QDXUnionXKernelYolov2DetectionOutput, OVRA_YOLOV2_UNION_PARAMS, input, output, output_size, bias,
                 workspace, grid, num_class, num_anchor, num_coords, num_param, num_batch, thresh_confidence,
                 thresh_nms, is_float, high_precision)

#define YOLOV2_UNIONX_KERNELS(K)                                                                             \
  K("_Z36QDXUnionXKernelYolov2DetectionOutputPvS_S_S_S_iiiiiiffii", QDXUnionXKernelYolov2DetectionOutput,     \
    detection_device::yolov2UnionDevice, 4)
OVRA_DEVICE_IMAGE(YOLOV2_UNIONX_KERNELS)
