// Device code of the decode stage of the YOLOv4 block pipeline and its
// device image. What it computes: docs/kernels.md, "Detection output".
#include "kernels/detection_output/yolo_device.h"

namespace detection_device {

// The single-label variant keeps only each box's best class.
template <typename T>
int yolov4DecodeDevice(T* decode, unsigned int* decode_counts, YoloParam param, T* bias, unsigned int boxes_per_block,
                       unsigned int padded_boxes, unsigned int num_input, unsigned int num_class,
                       unsigned int num_anchor, unsigned int width_image, unsigned int height_image,
                       int high_precision, float thresh_confidence, ovraNmsType_t nms_type) {
  // Only the validity of nms_type matters here, so the thresholds are passed as zero and the
  // Suppression that yolov4Suppression fills is never read; suppression runs in the later NMS
  // stage.
  Suppression unused;
  // Refuses on three cases: padded_boxes is not boxes_per_block times the block count (compared in
  // 64 bits to avoid wrap), high_precision is neither 0 nor 1, or yolov4Suppression rejects
  // nms_type.
  if (uint64_t{boxes_per_block} * launchBlocks() != padded_boxes || (high_precision != 0 && high_precision != 1) ||
      !yolov4Suppression(nms_type, 0.0f, 0.0f, &unused))
    return kKernelRefused;
  // Single-label mode is on only for OVRA_DEFAULT_SINGLE_LABEL_NMS; every other accepted type
  // leaves it off.
  const Grid g = scaledGrid(param, num_input, num_class, num_anchor, width_image, height_image, Decoder::kScaled,
                            nms_type == OVRA_DEFAULT_SINGLE_LABEL_NMS);
  // The decoded rows and per-block counts written here are what the NMS kernel later reads from
  // decode and decode_counts.
  return decodeStage(g, bias, decode, decode_counts, padded_boxes, true, thresh_confidence);
}

}  // namespace detection_device

// Float and half entries, each tying the mangled symbol to the kernel template and
// yolov4DecodeDevice.
#define YOLOV4_DECODE_KERNELS(K)                                                                                   \
  K("_Z26QDXBlockKernelYolov4DecodeIfEvPT_Pj9YoloParamS1_jjjjjjjif13ovraNmsType_t",                             \
    (QDXBlockKernelYolov4Decode<float>), (detection_device::yolov4DecodeDevice<float>))                           \
  K("_Z26QDXBlockKernelYolov4DecodeIDhEvPT_Pj9YoloParamS1_jjjjjjjif13ovraNmsType_t",                            \
    (QDXBlockKernelYolov4Decode<half>), (detection_device::yolov4DecodeDevice<half>))
OVRA_DEVICE_IMAGE(YOLOV4_DECODE_KERNELS)
