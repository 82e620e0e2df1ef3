// Device code of the top-k stage of the YOLOv5 block pipeline and its
// device image. What it computes: docs/kernels.md, "Detection output".
#include "kernels/detection_output/yolo_device.h"

namespace detection_device {

// Boxes leave in image pixels.
template <typename T>
int yolov5TopkDevice(T* output, unsigned int* output_size, T* nms, unsigned int* nms_counts,
                     unsigned int num_box_limit, unsigned int candidate_count, unsigned int width_image,
                     unsigned int height_image) {
  return topkStage(output, output_size, nms, nms_counts, candidate_count, num_box_limit,
                   static_cast<float>(width_image), static_cast<float>(height_image), false);
}

}  // namespace detection_device

#define YOLOV5_TOPK_KERNELS(K)                                                                                  \
  K("_Z30QDXBlockKernelReduceTopKYolov5IfEvPT_PjS1_S2_jjjj", (QDXBlockKernelReduceTopKYolov5<float>),          \
    (detection_device::yolov5TopkDevice<float>))                                                                \
  K("_Z30QDXBlockKernelReduceTopKYolov5IDhEvPT_PjS1_S2_jjjj", (QDXBlockKernelReduceTopKYolov5<half>),          \
    (detection_device::yolov5TopkDevice<half>))
OVRA_DEVICE_IMAGE(YOLOV5_TOPK_KERNELS)
