// Device code of the NMS stage of the YOLOv3 block pipeline and its device
// image. What it computes: docs/kernels.md, "Detection output".
#include "kernels/detection_output/yolo_device.h"

namespace detection_device {

// The scratch region is the device's working memory; the emulation needs none.
template <typename T>
int yolov3NmsDevice(T* nms, unsigned int* nms_counts, T* decode, T* scratch, unsigned int* decode_counts,
                    unsigned int boxes_per_block, unsigned int padded_boxes, unsigned int keep_per_block,
                    unsigned int keep_total, unsigned int num_box_limit, unsigned int num_class,
                    unsigned int width_image, unsigned int height_image, unsigned int clip, float thresh_confidence,
                    float thresh_nms) {
  (void)scratch, (void)num_box_limit, (void)width_image, (void)height_image;
  const uint64_t G = launchBlocks();
  if (uint64_t{boxes_per_block} * G != padded_boxes || uint64_t{keep_per_block} * G != keep_total || clip > 1)
    return kKernelRefused;
  return nmsStage(nms, nms_counts, decode, decode_counts, padded_boxes, keep_per_block, num_class, clip == 1,
                  thresh_confidence, Suppression{false, thresh_nms});
}

}  // namespace detection_device

#define YOLOV3_NMS_KERNELS(K)                                                                                  \
  K("_Z29QDXBlockKernelYolov3ReduceNMSIfEvPT_PjS1_S1_S2_jjjjjjjjjff", (QDXBlockKernelYolov3ReduceNMS<float>), \
    (detection_device::yolov3NmsDevice<float>), 3)                                                             \
  K("_Z29QDXBlockKernelYolov3ReduceNMSIDhEvPT_PjS1_S1_S2_jjjjjjjjjff", (QDXBlockKernelYolov3ReduceNMS<half>), \
    (detection_device::yolov3NmsDevice<half>), 3)
OVRA_DEVICE_IMAGE(YOLOV3_NMS_KERNELS)
