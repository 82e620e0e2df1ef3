// Device code of the top-k stage the YOLOv3 and YOLOv4 block pipelines
// share, and its device image. What it computes: docs/kernels.md,
// "Detection output".
#include "kernels/detection_output/yolo_device.h"

namespace detection_device {

template <typename T>
int reduceTopkDevice(T* output, unsigned int* output_size, T* nms, unsigned int* nms_counts,
                     unsigned int keep_per_block, unsigned int keep_total, unsigned int num_box_limit, float scale_w,
                     float scale_h) {
  if (uint64_t{keep_per_block} * launchBlocks() != keep_total) return kKernelRefused;
  return topkStage(output, output_size, nms, nms_counts, keep_total, num_box_limit, scale_w, scale_h, false);
}

}  // namespace detection_device

#define REDUCE_TOPK_KERNELS(K)                                                                             \
  K("_Z24QDXBlockKernelReduceTopkIfEvPT_PjS1_S2_jjjff", (QDXBlockKernelReduceTopk<float>),                 \
    (detection_device::reduceTopkDevice<float>))                                                           \
  K("_Z24QDXBlockKernelReduceTopkIDhEvPT_PjS1_S2_jjjff", (QDXBlockKernelReduceTopk<half>),                 \
    (detection_device::reduceTopkDevice<half>))
OVRA_DEVICE_IMAGE(REDUCE_TOPK_KERNELS)
