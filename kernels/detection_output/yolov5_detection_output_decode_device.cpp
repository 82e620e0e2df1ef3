// Device code of the decode stage of the YOLOv5 block pipeline and its
// device image. What it computes: docs/kernels.md, "Detection output".
#include "kernels/detection_output/yolo_device.h"

namespace detection_device {

// Each map's positions are cut into as many slices as the launch has blocks.
template <typename T>
int yolov5DecodeDevice(T* decode, unsigned int* decode_counts, YoloParam param, T* bias, unsigned int num_input,
                       unsigned int num_class, unsigned int num_batch, unsigned int num_anchor,
                       unsigned int width_image, unsigned int height_image, float thresh_confidence) {
  if (num_batch != 1) return kKernelRefused;
  const Grid g = scaledGrid(param, num_input, num_class, num_anchor, width_image, height_image, Decoder::kV5, false);
  if (!g.sane()) return kKernelRefused;
  return decodeStage(g, bias, decode, decode_counts, slicedBoxes(g, launchBlocks(), false), false, thresh_confidence);
}

}  // namespace detection_device

#define YOLOV5_DECODE_KERNELS(K)                                                                               \
  K("_Z26QDXBlockKernelYolov5DecodeIfEvPT_Pj9YoloParamS1_jjjjjjf", (QDXBlockKernelYolov5Decode<float>),      \
    (detection_device::yolov5DecodeDevice<float>))                                                            \
  K("_Z26QDXBlockKernelYolov5DecodeIDhEvPT_Pj9YoloParamS1_jjjjjjf", (QDXBlockKernelYolov5Decode<half>),      \
    (detection_device::yolov5DecodeDevice<half>))
OVRA_DEVICE_IMAGE(YOLOV5_DECODE_KERNELS)
