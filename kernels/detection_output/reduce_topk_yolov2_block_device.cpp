// Device code of the YOLOv2 top-k kernel, its host launch stub and its
// device image. What it computes: docs/kernels.md, "Detection output".
#include "kernels/detection_output/yolo_device.h"

OVRA_KERNEL_STUB(QDXBlockKernelReduceTopKYolov2, OVRA_YOLOV2_TOPK_PARAMS, output, output_size, candidates,
                 block_counts, rows_per_image, candidate_count, num_batch, channel_major, dtype)

#define REDUCE_TOPK_YOLOV2_KERNELS(K)                                                                           \
  K("_Z30QDXBlockKernelReduceTopKYolov2PvS_S_Pjjjjj14ovraDataType_t", QDXBlockKernelReduceTopKYolov2,          \
    detection_device::yolov2TopkDevice)
OVRA_DEVICE_IMAGE(REDUCE_TOPK_YOLOV2_KERNELS)
