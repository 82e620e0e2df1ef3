// Device code of the FasterRCNN kernel, its host launch stub and its device
// image. What it computes: docs/kernels.md, "Detection output".
#include "kernels/detection_output/detection_device.h"
#include "kernels/detection_output/detection_output_kernels.h"

OVRA_KERNEL_STUB(QDXKernelFasterRCNNDetectionOutput, OVRA_FASTERRCNN_PARAMS, input0, input1, input2, workspace, output,
                 output_size, num_batch, num_box, num_class, height_image, width_image, scale, thresh_nms,
                 thresh_confidence, dtype)

namespace detection_device {
namespace {

// Per image: the proposals' boxes refined by each class's regression,
// clipped to the network input, divided by scale (when it is above 0);
// classes from 1 on (0 is the background) suppressed apart; every kept box
// as a row of 6 (class, score, x1, y1, x2, y2), best first, from row
// b * num_box * num_class; the count per image.
template <typename T>
int fasterRcnn(const T* deltas, const T* scores, const T* proposals, T* output, int32_t* output_size,
               int64_t num_batch, int64_t num_box, int64_t num_class, float height_image, float width_image,
               float scale, float thresh_nms, float thresh_confidence) {
  const uint64_t N = static_cast<uint64_t>(num_batch), B = static_cast<uint64_t>(num_box);
  const uint64_t C = static_cast<uint64_t>(num_class), es = sizeof(T);
  if (!extentOk(deltas, {N, C, 4, B, es}) || !extentOk(scores, {N, C, B, es}) || !extentOk(proposals, {N, 5, B, es}) ||
      !extentOk(output, {N, B, C, 6, es}) || !extentOk(output_size, {N, 4}))
    return kKernelRefused;
  const bool ok = forEach(num_batch, [&](int64_t b) {
    std::vector<Det> by_class;
    for (int64_t c = 1; c < num_class; ++c) {
      std::vector<Det> cand;
      for (int64_t p = 0; p < num_box; ++p) {
        const float score = load(scores, (b * num_class + c) * num_box + p);
        if (!(score > thresh_confidence)) continue;
        const auto proposal = [&](int k) { return load(proposals, (b * 5 + k) * num_box + p); };
        const auto delta = [&](int k) { return load(deltas, ((b * num_class + c) * 4 + k) * num_box + p); };
        bx::Box box = bx::clip(bx::decode({proposal(1), proposal(2), proposal(3), proposal(4)}, delta(0), delta(1),
                                          delta(2), delta(3), 0.0f),
                               height_image, width_image, 0.0f);
        if (scale > 0.0f) box = {box.x1 / scale, box.y1 / scale, box.x2 / scale, box.y2 / scale};
        cand.push_back({box, score, static_cast<int>(c)});
      }
      suppressClass(std::move(cand), Suppression{false, thresh_nms}, SIZE_MAX, &by_class);
    }
    const std::vector<Det> kept = topDetections(std::move(by_class), SIZE_MAX);
    T* out = output + static_cast<uint64_t>(b) * B * C * 6;
    for (size_t r = 0; r < kept.size(); ++r) {
      T row[7];
      writeRow7(row, 0, kept[r]);
      for (int k = 0; k < 6; ++k) out[6 * r + k] = row[k + 1];
    }
    output_size[b] = static_cast<int32_t>(kept.size());
  });
  return ok ? kKernelOk : kKernelFailed;
}

}  // namespace

// The workspace is the device's working memory; the emulation needs none.
int fasterRcnnDevice OVRA_FASTERRCNN_PARAMS {
  (void)workspace;
  if (num_batch < 0 || num_box < 0 || num_class < 0) return kKernelRefused;
  return withElement(dtype, [&](auto tag) {
    using T = decltype(tag);
    return fasterRcnn(static_cast<const T*>(input0), static_cast<const T*>(input1), static_cast<const T*>(input2),
                      static_cast<T*>(output), static_cast<int32_t*>(output_size), num_batch, num_box, num_class,
                      static_cast<float>(height_image), static_cast<float>(width_image), scale, thresh_nms,
                      thresh_confidence);
  });
}

}  // namespace detection_device

#define FASTERRCNN_KERNELS(K)                                                                                  \
  K("_Z34QDXKernelFasterRCNNDetectionOutputPvS_S_S_S_S_iiiiifff14ovraDataType_t",                              \
    QDXKernelFasterRCNNDetectionOutput, detection_device::fasterRcnnDevice, 3)
OVRA_DEVICE_IMAGE(FASTERRCNN_KERNELS)
