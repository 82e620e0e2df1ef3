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
  const auto run = [&](auto tag) -> int {
    using T = decltype(tag);
    if (!priorBoxScalarsOk<T>(num_batch, num_box, num_class, share_location, code_type, variance_encoded_in_target,
                              clip, num_topk, num_keep, is_float))
      return kKernelRefused;
    const PriorBoxJob<T> job{static_cast<const T*>(input0),
                             static_cast<const T*>(input1),
                             static_cast<const T*>(bias),
                             static_cast<const T*>(input2),
                             static_cast<const T*>(input3),
                             static_cast<T*>(output),
                             static_cast<int32_t*>(output_size),
                             num_batch,
                             num_box,
                             num_class,
                             share_location == 1,
                             background_label_id,
                             code_type,
                             variance_encoded_in_target == 1,
                             clip == 1,
                             num_topk,
                             num_keep,
                             thresh_confidence,
                             thresh_nms,
                             eta,
                             min_thresh_nms,
                             object_score,
                             false};
    return job.run();
  };
  if (is_float == 1) return run(float{});
  if (is_float == 0) return run(half{});
  return kKernelRefused;
}

}  // namespace detection_device

#define REFINEDET_KERNELS(K)                                                                                   \
  K("_Z39QDXUnionXKernelRefinedetDetectionOutputPvS_S_S_S_S_S_S_iiiiiiiiiiiifffffi",                           \
    QDXUnionXKernelRefinedetDetectionOutput, detection_device::refinedetDevice, 7)
OVRA_DEVICE_IMAGE(REFINEDET_KERNELS)
