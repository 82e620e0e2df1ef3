// Device code of the RetinaNet union kernel and its device image. What it
// computes: docs/kernels.md, "Detection output".
#include "kernels/detection_output/retina_device.h"

namespace detection_device {

// Packs the launch arguments into a RetinaJob and calls retinaDetect with leave_last false, so
// every image of the batch, odd or not, is finished here and no records are left for RetinaNMS.
template <typename T>
int retinaUnionDevice OVRA_RETINA_PARAMS(T) {
  const RetinaJob<T> job{param,     anchors,   output,    output_size, num_batch, num_level, num_anchor, num_class,
                         num_topk,  thresh_confidence, thresh_nms, num_detection};
  return retinaDetect(job, workspace, false);
}

}  // namespace detection_device

// Pairs each mangled kernel name with its host stub and device body, for float and half.
#define RETINA_UNIONX_KERNELS(K)                                                                                \
  K("_Z36QDXUnionXKernelRetinaDetectionOutputIfEvPT_Pj11RetinaParamS1_S1_jjjjjffj",                             \
    (QDXUnionXKernelRetinaDetectionOutput<float>), (detection_device::retinaUnionDevice<float>), 4)             \
  K("_Z36QDXUnionXKernelRetinaDetectionOutputIDhEvPT_Pj11RetinaParamS1_S1_jjjjjffj",                            \
    (QDXUnionXKernelRetinaDetectionOutput<half>), (detection_device::retinaUnionDevice<half>), 4)
OVRA_DEVICE_IMAGE(RETINA_UNIONX_KERNELS)
