// Device code of the NMS stage of the YOLOv4 block pipeline and its device
// image. What it computes: docs/kernels.md, "Detection output".
#include "kernels/detection_output/yolo_device.h"

namespace detection_device {

// Checks the block split of both the decoded boxes and the kept rows, builds the suppression rule
// for nms_type from thresh_nms and beta, then runs the NMS stage with clipping off.
template <typename T>
int yolov4NmsDevice(T* nms, unsigned int* nms_counts, T* decode, T* scratch, unsigned int* decode_counts,
                    unsigned int boxes_per_block, unsigned int padded_boxes, unsigned int keep_per_block,
                    unsigned int keep_total, unsigned int num_box_limit, unsigned int num_class,
                    unsigned int width_image, unsigned int height_image, float thresh_confidence, float thresh_nms,
                    float beta, ovraNmsType_t nms_type) {
  (void)scratch, (void)num_box_limit, (void)width_image, (void)height_image;
  // G is 64-bit so both products in the check below are compared without 32-bit wrap.
  const uint64_t G = launchBlocks();
  // Filled by yolov4Suppression and used only when that call accepts nms_type.
  Suppression s;
  // Example: with 4 blocks, boxes_per_block 256 needs padded_boxes 1024 and keep_per_block 100
  // needs keep_total 400; any other pair is refused.
  if (uint64_t{boxes_per_block} * G != padded_boxes || uint64_t{keep_per_block} * G != keep_total ||
      !yolov4Suppression(nms_type, thresh_nms, beta, &s))
    return kKernelRefused;
  // Clipping is fixed off here, unlike the YOLOv3 NMS, which turns it on when clip is 1.
  return nmsStage(nms, nms_counts, decode, decode_counts, padded_boxes, keep_per_block, num_class, false,
                  thresh_confidence, s);
}

}  // namespace detection_device

// Float and half entries binding each mangled ReduceNMS symbol to yolov4NmsDevice.
#define YOLOV4_NMS_KERNELS(K)                                                                                         \
  K("_Z29QDXBlockKernelYolov4ReduceNMSIfEvPT_PjS1_S1_S2_jjjjjjjjfff13ovraNmsType_t",                                 \
    (QDXBlockKernelYolov4ReduceNMS<float>), (detection_device::yolov4NmsDevice<float>), 3)                            \
  K("_Z29QDXBlockKernelYolov4ReduceNMSIDhEvPT_PjS1_S1_S2_jjjjjjjjfff13ovraNmsType_t",                                \
    (QDXBlockKernelYolov4ReduceNMS<half>), (detection_device::yolov4NmsDevice<half>), 3)
OVRA_DEVICE_IMAGE(YOLOV4_NMS_KERNELS)
