// Device code of the standalone NMS and top-k kernels and their device
// image. What they compute: docs/kernels.md, "Detection output".
#include <algorithm>
#include <cmath>
#include <vector>

#include "kernels/detection_output/detection_device.h"
#include "kernels/detection_output/public_module/nms_module/nms_detection_v2/nms_wrapper.h"

namespace detection_device {
namespace {

// Maps a save type to the number of values in each output row: 1 for the source index, 4 for the
// box, 5 for score and box, 7 for set, class, score and box. Any other value gives 0, which
// nmsDevice refuses.
int resultValues(detectionSaveType_t t) {
  switch (t) {
    case SAVE_INDEX: return 1;
    case SAVE_BOX: return 4;
    case SAVE_SCORE_BOX: return 5;
    case SAVE_DETECTION: return 7;
  }
  return 0;
}

// The scratch pointers are the device's working memory; the emulation needs none.
template <typename T>
int nmsDevice OVRA_NMS_PARAMS(T) {
  (void)scratch0, (void)scratch1, (void)scratch2, (void)scratch3, (void)scratch4, (void)scratch5;
  // A width of 0 means an unknown save type, so the kernel refuses before it touches any buffer.
  const int width = resultValues(save_type);
  const bool dirs_ok = (input_dir == DATA_BOX_MAJOR || input_dir == DATA_VALUE_MAJOR) &&
                       (output_dir == DATA_BOX_MAJOR || output_dir == DATA_VALUE_MAJOR);
  if (width == 0 || !dirs_ok || nms_type < OVRA_DEFAULT_NMS || nms_type > OVRA_DEFAULT_SINGLE_LABEL_NMS)
    return kKernelRefused;
  // input_class is optional, so its extent is checked only when it is given, and output must hold
  // max_output_num rows of width values for every set.
  const uint64_t sets = batch_num, n = input_num, es = sizeof(T);
  if (!extentOk(input_box, {sets, n, 4, es}) || !extentOk(input_score, {sets, n, es}) ||
      (input_class != nullptr && !extentOk(input_class, {sets, n, es})) ||
      !extentOk(output, {sets, max_output_num, static_cast<uint64_t>(width), es}) ||
      !extentOk(output_count, {sets, 4}))
    return kKernelRefused;
  // The first field is set only for OVRA_GREEDY_NMS and OVRA_DIOU_NMS. The fields after it carry
  // thresh_iou, beta, eta, a zero and offset.
  const Suppression s{nms_type == OVRA_GREEDY_NMS || nms_type == OVRA_DIOU_NMS, thresh_iou, beta, eta, 0.0f, offset};
  const bool ok = forEach(static_cast<int64_t>(sets), [&](int64_t set) {
    const T* boxes = input_box + static_cast<uint64_t>(set) * n * 4;
    // Box-major input keeps box i's four coordinates together at i*4+k, and value-major input
    // keeps each coordinate as a row of n. For example, with n=10, i=2 and k=1, the index is 9
    // box-major and 12 value-major.
    const auto coord = [&](uint64_t i, int k) {
      return load(boxes, static_cast<int64_t>(input_dir == DATA_BOX_MAJOR ? i * 4 + k : k * n + i));
    };
    std::vector<std::vector<Det>> by_class;
    for (uint64_t i = 0; i < n; ++i) {
      const float score = load(input_score, static_cast<int64_t>(set * n + i));
      // Written as a negated comparison, so NaN scores are dropped as well as those at or below
      // thresh_score.
      if (!(score > thresh_score)) continue;
      int cls = 0;
      if (input_class != nullptr) {
        const float c = load(input_class, static_cast<int64_t>(set * n + i));
        // A class must be at least 0 and, when class_num is positive, below class_num. NaN fails
        // both tests, and the cast truncates, so 2.7 goes to class 2. Without input_class every
        // box is class 0.
        if (!(c >= 0.0f) || (class_num > 0 && !(c < static_cast<float>(class_num)))) continue;
        cls = static_cast<int>(c);
      }
      bx::Box box{coord(i, 0), coord(i, 1), coord(i, 2), coord(i, 3)};
      if (clip) box = bx::clip(box, image_h, image_w, offset);
      // by_class grows to the highest class seen. Classes that never appear stay as empty vectors
      // and add nothing in suppressClass.
      if (static_cast<size_t>(cls) >= by_class.size()) by_class.resize(static_cast<size_t>(cls) + 1);
      by_class[static_cast<size_t>(cls)].push_back({box, score, cls, static_cast<int64_t>(i)});
    }
    std::vector<Det> kept;
    // Each class is suppressed on its own and capped at max_output_num. topDetections then merges
    // all classes and caps the total at max_output_num again.
    for (std::vector<Det>& cand : by_class) suppressClass(std::move(cand), s, max_output_num, &kept);
    kept = topDetections(std::move(kept), max_output_num);
    // index_order trades the ranked order for ascending source index.
    if (index_order)
      std::sort(kept.begin(), kept.end(), [](const Det& a, const Det& b) { return a.src < b.src; });
    // With pad_output every row up to max_output_num is written, so the tail gets zeros, or -1 for
    // SAVE_INDEX. output_count still holds only the real count.
    const uint64_t rows = pad_output ? max_output_num : kept.size();
    T* out = output + static_cast<uint64_t>(set) * max_output_num * static_cast<uint64_t>(width);
    for (uint64_t r = 0; r < rows; ++r) {
      float v[7] = {0, 0, 0, 0, 0, 0, 0};
      if (r < kept.size()) {
        const Det& d = kept[r];
        const float all[7] = {static_cast<float>(set), static_cast<float>(d.cls), d.score, d.box.x1,
                              d.box.y1, d.box.x2, d.box.y2};
        // Takes the tail of all[] that fits the width: SAVE_BOX takes 4 values from position 3,
        // SAVE_SCORE_BOX takes 5 from position 2, and SAVE_DETECTION takes all 7.
        const int from = save_type == SAVE_BOX ? 3 : save_type == SAVE_SCORE_BOX ? 2 : 0;
        if (save_type == SAVE_INDEX)
          v[0] = static_cast<float>(d.src);
        else
          std::copy(all + from, all + 7, v);
      } else if (save_type == SAVE_INDEX) {
        v[0] = -1.0f;
      }
      // Box-major output writes row r as one contiguous run. Value-major output places value k of
      // row r at k*max_output_num + r.
      for (int k = 0; k < width; ++k)
        out[output_dir == DATA_BOX_MAJOR ? r * width + k : k * max_output_num + r] = dev::fromFloat<T>(v[k]);
    }
    output_count[set] = static_cast<uint32_t>(kept.size());
  });
  return ok ? kKernelOk : kKernelFailed;
}

// One row of top-k: the entries from begin_col on (with use_threshold, only
// those above the threshold, or below it for the smallest), the first k in
// order (largest: value descending; smallest: ascending; NaN last; equal
// values by the lower column), written sorted or by column.
template <typename T>
void topkRow(const T* in, T* out, TopkMode_t mode, bool largest, uint32_t cols, uint32_t k, float threshold,
             uint32_t index_base, uint32_t begin_col, bool use_threshold, bool sorted, bool pad) {
  std::vector<bx::Scored> cand;
  for (uint32_t c = begin_col; c < cols; ++c) {
    const float v = load(in, c);
    // The negated comparison also drops NaN values whenever use_threshold is set.
    if (use_threshold && !(largest ? v > threshold : v < threshold)) continue;
    // ranksBefore puts larger scores first: negate for the smallest.
    cand.push_back({largest ? v : -v, static_cast<int64_t>(c)});
  }
  // Keeps the first k candidates in rank order. For the smallest mode, the negated keys turn
  // ascending values into descending ones.
  bx::rankTop(&cand, k);
  // Unsorted output lists the same kept entries by ascending column instead of rank.
  if (!sorted)
    std::sort(cand.begin(), cand.end(), [](const bx::Scored& a, const bx::Scored& b) { return a.index < b.index; });
  const uint32_t n = pad ? k : static_cast<uint32_t>(cand.size());
  for (uint32_t j = 0; j < n; ++j) {
    const bool real = j < cand.size();
    // The value is loaded again from in, so the negated ranking key never reaches the output.
    const float value = real ? load(in, cand[j].index) : 0.0f;
    const float index = real ? static_cast<float>(cand[j].index + index_base) : -1.0f;
    if (mode == TOPK_VALUE || mode == TOPK_VALUE_AND_INDEX) out[j] = dev::fromFloat<T>(value);
    if (mode == TOPK_INDEX) out[j] = dev::fromFloat<T>(index);
    // In value-and-index mode the values fill slots 0..k-1 and the indices fill k..2k-1, which is
    // why width is 2k.
    if (mode == TOPK_VALUE_AND_INDEX) out[k + j] = dev::fromFloat<T>(index);
  }
}

// Handles two layouts. With list_num above 0, each row has its own input and output pointer.
// Otherwise rows share one strided buffer.
template <typename T>
int topkDevice OVRA_TOPK_PARAMS(T) {
  if (mode < TOPK_VALUE || mode > TOPK_VALUE_AND_INDEX) return kKernelRefused;
  const uint64_t width = mode == TOPK_VALUE_AND_INDEX ? 2ull * k : k;
  // A stride of 0 means rows are packed. For example, with k=5 in value-and-index mode, the
  // default output stride is 10. Strides shorter than a row are refused.
  const uint64_t in_stride = input_stride != 0 ? input_stride : cols;
  const uint64_t out_stride = output_stride != 0 ? output_stride : width;
  if (in_stride < cols || out_stride < width) return kKernelRefused;
  const uint64_t es = sizeof(T);
  if (list_num > 0) {
    if (!extentOk(input_list, {list_num, sizeof(T*)}) || !extentOk(output_list, {list_num, sizeof(T*)}))
      return kKernelRefused;
    for (uint32_t r = 0; r < list_num; ++r)
      if (!extentOk(input_list[r], {cols, es}) || !extentOk(output_list[r], {width, es})) return kKernelRefused;
    return forEach(list_num, [&](int64_t r) {
             topkRow(input_list[r], output_list[r], mode, largest, cols, k, threshold, index_base, begin_col,
                     use_threshold, sorted, pad);
           })
               ? kKernelOk
               : kKernelFailed;
  }
  // With no rows there is nothing to write, so the pointers are not checked.
  if (rows == 0) return kKernelOk;
  // Checks rows-1 full strides plus only cols (or width) elements of the last row, so the last row
  // need not have room for a full stride.
  if (!extentOk(input, {uint64_t{rows} - 1, in_stride, es}) ||
      !extentOk(static_cast<const char*>(static_cast<const void*>(input)) + (uint64_t{rows} - 1) * in_stride * es,
                {cols, es}) ||
      !extentOk(output, {uint64_t{rows} - 1, out_stride, es}) ||
      !extentOk(static_cast<const char*>(static_cast<const void*>(output)) + (uint64_t{rows} - 1) * out_stride * es,
                {width, es}))
    return kKernelRefused;
  return forEach(rows, [&](int64_t r) {
           topkRow(input + r * in_stride, output + r * out_stride, mode, largest, cols, k, threshold, index_base,
                   begin_col, use_threshold, sorted, pad);
         })
             ? kKernelOk
             : kKernelFailed;
}

}  // namespace
}  // namespace detection_device

// Lists the float and half forms of both kernels, each pairing its symbol name with its stub and
// its device function.
#define NMS_BLOCK_KERNELS(K)                                                                                          \
  K("_Z12QDXKernelNMSIfEvPjPT_S2_S2_S2_S2_S2_S2_S2_S2_S2_jjjff19detectionSaveType_t13ovraNmsType_tfffbbffbj"        \
    "18detectionDataDir_tS5_",                                                                                        \
    (QDXKernelNMS<float>), (detection_device::nmsDevice<float>), 4, 5, 6, 7, 8, 9, 10)                                \
  K("_Z12QDXKernelNMSIDhEvPjPT_S2_S2_S2_S2_S2_S2_S2_S2_S2_jjjff19detectionSaveType_t13ovraNmsType_tfffbbffbj"       \
    "18detectionDataDir_tS5_",                                                                                        \
    (QDXKernelNMS<half>), (detection_device::nmsDevice<half>), 4, 5, 6, 7, 8, 9, 10)                                  \
  K("_Z13QDXKernelTOPKIfEv10TopkMode_tbPT_S2_PS2_S3_jjjjjjfjjbbb", (QDXKernelTOPK<float>),                          \
    (detection_device::topkDevice<float>), 2, 3, 4, 5)                                                                \
  K("_Z13QDXKernelTOPKIDhEv10TopkMode_tbPT_S2_PS2_S3_jjjjjjfjjbbb", (QDXKernelTOPK<half>),                          \
    (detection_device::topkDevice<half>), 2, 3, 4, 5)
OVRA_DEVICE_IMAGE(NMS_BLOCK_KERNELS)
