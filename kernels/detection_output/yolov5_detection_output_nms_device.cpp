// Device code of the NMS stage of the YOLOv5 block pipeline and its device
// image. What it computes: docs/kernels.md, "Detection output".
#include "kernels/detection_output/yolo_device.h"

namespace detection_device {

// Block g keeps at most num_box_limit rows per class of its share.
template <typename T>
int yolov5NmsDevice(T* nms, unsigned int* nms_counts, T* decode, unsigned int* decode_counts,
                    unsigned int num_box_limit, unsigned int aligned_boxes, unsigned int num_class,
                    unsigned int num_batch, unsigned int width_image, unsigned int height_image,
                    float thresh_confidence, float thresh_nms) {
  (void)width_image, (void)height_image;
  const uint64_t G = launchBlocks();
  if (num_batch != 1 || G == 0) return kKernelRefused;
  const uint64_t rows_per_block = uint64_t{num_box_limit} * ceilDivU(num_class, G);
  return nmsStage(nms, nms_counts, decode, decode_counts, aligned_boxes, rows_per_block, num_class, false,
                  thresh_confidence, Suppression{false, thresh_nms});
}

}  // namespace detection_device

#define YOLOV5_NMS_KERNELS(K)                                                                                     \
  K("_Z29QDXBlockKernelYolov5ReduceNMSIfEvPT_PjS1_S2_jjjjjjff", (QDXBlockKernelYolov5ReduceNMS<float>),          \
    (detection_device::yolov5NmsDevice<float>))                                                                   \
  K("_Z29QDXBlockKernelYolov5ReduceNMSIDhEvPT_PjS1_S2_jjjjjjff", (QDXBlockKernelYolov5ReduceNMS<half>),          \
    (detection_device::yolov5NmsDevice<half>))
OVRA_DEVICE_IMAGE(YOLOV5_NMS_KERNELS)
