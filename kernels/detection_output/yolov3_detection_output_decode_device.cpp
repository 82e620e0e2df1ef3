// Device code of the decode stage of the YOLOv3 block pipeline and its
// device image. What it computes: docs/kernels.md, "Detection output".
#include "kernels/detection_output/yolo_device.h"

namespace detection_device {

// Refuses unless the padded box count is exactly boxes_per_block per launched block and
// high_precision is 0 or 1, then decodes with the scaled decoder.
template <typename T>
int yolov3DecodeDevice(T* decode, unsigned int* decode_counts, YoloParam param, T* bias, unsigned int boxes_per_block,
                       unsigned int padded_boxes, unsigned int num_input, unsigned int num_class,
                       unsigned int num_anchor, unsigned int width_image, unsigned int height_image,
                       int high_precision, float thresh_confidence) {
  // The product is taken in 64 bits, so 65536 boxes per block times 65536 blocks stays 4294967296
  // instead of wrapping to 0 and falsely matching a padded_boxes of 0.
  if (uint64_t{boxes_per_block} * launchBlocks() != padded_boxes || (high_precision != 0 && high_precision != 1))
    return kKernelRefused;
  // The final false keeps single-label mode off, which the YOLOv4 decode turns on only for
  // OVRA_DEFAULT_SINGLE_LABEL_NMS.
  const Grid g = scaledGrid(param, num_input, num_class, num_anchor, width_image, height_image, Decoder::kScaled,
                            false);
  return decodeStage(g, bias, decode, decode_counts, padded_boxes, true, thresh_confidence);
}

}  // namespace detection_device

// One entry per element type, float and half, each pairing the mangled kernel symbol with the
// kernel template and the device function above.
#define YOLOV3_DECODE_KERNELS(K)                                                                               \
  K("_Z26QDXBlockKernelYolov3DecodeIfEvPT_Pj9YoloParamS1_jjjjjjjif", (QDXBlockKernelYolov3Decode<float>),    \
    (detection_device::yolov3DecodeDevice<float>))                                                            \
  K("_Z26QDXBlockKernelYolov3DecodeIDhEvPT_Pj9YoloParamS1_jjjjjjjif", (QDXBlockKernelYolov3Decode<half>),    \
    (detection_device::yolov3DecodeDevice<half>))
OVRA_DEVICE_IMAGE(YOLOV3_DECODE_KERNELS)
