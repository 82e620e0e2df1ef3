// Device code of the RetinaNet block kernel, its NMS step and the
// compaction of the rows, and their device image. What they compute:
// docs/kernels.md, "Detection output".
#include "kernels/detection_output/retina_device.h"

namespace detection_device {

// On two blocks with an odd batch the last image is left to RetinaNMS.
template <typename T>
int retinaBlockDevice OVRA_RETINA_PARAMS(T) {
  const RetinaJob<T> job{param,     anchors,   output,    output_size, num_batch, num_level, num_anchor, num_class,
                         num_topk,  thresh_confidence, thresh_nms, num_detection};
  const bool leave_last = num_batch % 2 == 1 && dev::currentLaunch().dim.y == 2;
  return retinaDetect(job, workspace, leave_last);
}

// Finishes image `image` from the candidate records the block kernel left
// at byte candidates_offset: candidate_values / 6 records, at most
// candidates_capacity.
template <typename T>
int retinaNmsDevice(T* output, unsigned int* output_size, T* workspace, unsigned int candidates_offset,
                    unsigned int candidates_capacity, unsigned int candidate_values, unsigned int image,
                    float thresh_confidence, float thresh_nms, unsigned int num_detection) {
  (void)thresh_confidence;
  const uint64_t records = candidate_values / 6;
  if (candidate_values % 6 != 0 || records > candidates_capacity ||
      !extentOk(workspace, {uint64_t{candidates_offset} + uint64_t{candidate_values} * sizeof(T)}) ||
      !extentOk(output, {uint64_t{image} + 1, num_detection, 7, sizeof(T)}) ||
      !extentOk(output_size, {uint64_t{image} + 1, 4}))
    return kKernelRefused;
  const T* rec = reinterpret_cast<const T*>(reinterpret_cast<const char*>(workspace) + candidates_offset);
  std::vector<Det> cand;
  int64_t num_class = 0;
  for (uint64_t r = 0; r < records; ++r) {
    const int cls = static_cast<int>(load(rec, static_cast<int64_t>(r * 6 + 5)));
    if (cls < 0) continue;
    const T* v = rec + r * 6;
    cand.push_back({{load(v, 0), load(v, 1), load(v, 2), load(v, 3)}, load(v, 4), cls});
    num_class = std::max<int64_t>(num_class, cls + 1);
  }
  RetinaJob<T> job{};
  job.output = output;
  job.output_size = output_size;
  job.num_class = num_class;
  job.thresh_nms = thresh_nms;
  job.num_detection = num_detection;
  try {
    job.write(image, job.finish(cand));
  } catch (...) {
    return kKernelFailed;
  }
  return kKernelOk;
}

// Moves every image's rows (output_size[b] of them from row
// b * num_detection) to the front, image after image, and clears the rows
// after them; the counts stay.
template <typename T>
int retinaContiguousDevice(T* output, unsigned int* output_size, unsigned int num_batch, unsigned int num_detection) {
  if (!extentOk(output, {num_batch, num_detection, 7, sizeof(T)}) || !extentOk(output_size, {num_batch, 4}))
    return kKernelRefused;
  for (unsigned b = 0; b < num_batch; ++b)
    if (output_size[b] > num_detection) return kKernelRefused;
  uint64_t next = 0;
  for (uint64_t b = 0; b < num_batch; ++b)
    for (uint64_t r = 0; r < output_size[b]; ++r, ++next)
      std::copy_n(output + (b * num_detection + r) * 7, 7, output + next * 7);
  std::fill(output + next * 7, output + uint64_t{num_batch} * num_detection * 7, dev::fromFloat<T>(0.0f));
  return kKernelOk;
}

}  // namespace detection_device

#define RETINA_BLOCK_KERNELS(K)                                                                                  \
  K("_Z35QDXBlockKernelRetinaDetectionOutputIfEvPT_Pj11RetinaParamS1_S1_jjjjjffj",                              \
    (QDXBlockKernelRetinaDetectionOutput<float>), (detection_device::retinaBlockDevice<float>), 4)              \
  K("_Z35QDXBlockKernelRetinaDetectionOutputIDhEvPT_Pj11RetinaParamS1_S1_jjjjjffj",                             \
    (QDXBlockKernelRetinaDetectionOutput<half>), (detection_device::retinaBlockDevice<half>), 4)                \
  K("_Z9RetinaNMSIfEvPT_PjS1_jjjjffj", (RetinaNMS<float>), (detection_device::retinaNmsDevice<float>))          \
  K("_Z9RetinaNMSIDhEvPT_PjS1_jjjjffj", (RetinaNMS<half>), (detection_device::retinaNmsDevice<half>))           \
  K("_Z22RetinaOutputContiguousIfEvPT_Pjjj", (RetinaOutputContiguous<float>),                                  \
    (detection_device::retinaContiguousDevice<float>))                                                          \
  K("_Z22RetinaOutputContiguousIDhEvPT_Pjjj", (RetinaOutputContiguous<half>),                                  \
    (detection_device::retinaContiguousDevice<half>))
OVRA_DEVICE_IMAGE(RETINA_BLOCK_KERNELS)
