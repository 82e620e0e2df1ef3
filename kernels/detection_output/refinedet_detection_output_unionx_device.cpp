// Device code of the RefineDet kernel and its device image. What it
// computes: docs/kernels.md, "Detection output".
#include "kernels/detection_output/detection_output_kernels.h"
#include "kernels/detection_output/ssd_device.h"

OVRA_KERNEL_STUB(QDXUnionXKernelRefinedetDetectionOutput, OVRA_REFINEDET_PARAMS, OVRA_REFINEDET_ARGS)

namespace detection_device {

// input0: second-stage regressions, input1: class scores, input2:
// first-stage regressions (they refine the priors), input3: first-stage
// scores (background, object).
int refinedetDevice OVRA_REFINEDET_PARAMS {
  (void)workspace, (void)core_boxes, (void)core_classes;
  return withFloatFlag(is_float, [&](auto tag) {
    using T = decltype(tag);
    return priorBoxRun<T>(static_cast<const T*>(input0), static_cast<const T*>(input1), static_cast<const T*>(bias),
                          static_cast<const T*>(input2), static_cast<const T*>(input3), static_cast<T*>(output),
                          output_size, num_batch, num_box, num_class, share_location, background_label_id, code_type,
                          variance_encoded_in_target, clip, num_topk, num_keep, thresh_confidence, thresh_nms, eta,
                          min_thresh_nms, object_score, is_float, false);
  });
}

}  // namespace detection_device

#define REFINEDET_KERNELS(K)                                                                                   \
  K("_Z39QDXUnionXKernelRefinedetDetectionOutputPvS_S_S_S_S_S_S_iiiiiiiiiiiifffffi",                           \
    QDXUnionXKernelRefinedetDetectionOutput, detection_device::refinedetDevice, 7)
OVRA_DEVICE_IMAGE(REFINEDET_KERNELS)
