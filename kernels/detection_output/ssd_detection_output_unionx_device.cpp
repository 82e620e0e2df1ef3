// Device code of the SSD kernel and of the copy step of merged counts, and
// the device image of their instances. What they compute: docs/kernels.md,
// "Detection output".
#include "kernels/detection_output/detection_output_kernels.h"
#include "kernels/detection_output/ssd_device.h"

namespace detection_device {

// The copy step of a merged result (arch 592): the main kernel has already
// placed every image's rows one after another with their total in
// output_size[0]; this step checks that total against the room of
// num_batch * num_keep rows and refuses anything else. It writes nothing.
template <typename T>
int ssdMemcpyDevice(T* output, void* output_size, T* workspace, int num_batch, int num_keep) {
  (void)workspace;
  if (num_batch < 0 || num_keep < 0 || !extentOk(output_size, {1, 4})) return kKernelRefused;
  const int64_t total = *static_cast<const int32_t*>(output_size);
  const uint64_t room = static_cast<uint64_t>(num_batch) * static_cast<uint64_t>(num_keep);
  if (total < 0 || static_cast<uint64_t>(total) > room || !extentOk(output, {static_cast<uint64_t>(total), 7, sizeof(T)}))
    return kKernelRefused;
  return kKernelOk;
}

}  // namespace detection_device

#define SSD_UNIONX_KERNELS(K)                                                                                 \
  K("_Z33QDXUnionXKernelSsdDetectionOutputIfEvPT_S1_S1_S1_PvS1_iiiiiiiiiiiiffffib",                           \
    (QDXUnionXKernelSsdDetectionOutput<float>), (detection_device::ssdDevice<float>), 5)                      \
  K("_Z33QDXUnionXKernelSsdDetectionOutputIDhEvPT_S1_S1_S1_PvS1_iiiiiiiiiiiiffffib",                          \
    (QDXUnionXKernelSsdDetectionOutput<half>), (detection_device::ssdDevice<half>), 5)                        \
  K("_Z39QDXUnionXKernelSsdDetectionOutputMemcpyIfEvPT_PvS1_ii", (QDXUnionXKernelSsdDetectionOutputMemcpy<float>), \
    (detection_device::ssdMemcpyDevice<float>), 2)                                                            \
  K("_Z39QDXUnionXKernelSsdDetectionOutputMemcpyIDhEvPT_PvS1_ii", (QDXUnionXKernelSsdDetectionOutputMemcpy<half>), \
    (detection_device::ssdMemcpyDevice<half>), 2)
OVRA_DEVICE_IMAGE(SSD_UNIONX_KERNELS)
