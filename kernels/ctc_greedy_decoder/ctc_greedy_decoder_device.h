#ifndef OVRA_EXTRA_KERNELS_CTC_GREEDY_DECODER_CTC_GREEDY_DECODER_DEVICE_H_
#define OVRA_EXTRA_KERNELS_CTC_GREEDY_DECODER_CTC_GREEDY_DECODER_DEVICE_H_
// Device code only: the one body of both CTC greedy decoding kernels (best
// path, ties to the lower class, blank = last class, labels gathered at the
// start of the row and -1 after them; docs/kernels.md).
#include <algorithm>
#include <cstdint>

#include "core/device_code.h"

namespace ovra_extra {
namespace ctc_device {

enum KernelFailure { kOk = 0, kBadArgument = 1, kBadBuffer = 2 };

// Decodes batch entry b: scores [seq_len, num_classes] into labels [seq_len].
inline void decodeEntry(const float* scores, int64_t seq_len, int64_t num_classes, bool merge_repeated,
                        float* labels) {
  const int64_t blank = num_classes - 1;
  int64_t emitted = 0, previous = -1;
  for (int64_t t = 0; t < seq_len; ++t) {
    const float* step = scores + t * num_classes;
    int64_t best = -1;
    float best_score = 0.f;
    for (int64_t c = 0; c < num_classes; ++c) {
      const float v = step[c];
      // A NaN never wins; strictly greater keeps the lower index on ties.
      if (v == v && (best < 0 || v > best_score)) {
        best = c;
        best_score = v;
      }
    }
    if (best < 0) best = 0;
    if (best != blank && !(merge_repeated && best == previous)) labels[emitted++] = static_cast<float>(best);
    previous = best;
  }
  std::fill(labels + emitted, labels + seq_len, -1.f);
}

inline int ctcGreedyDecode(void* input, int num_batch, int num_classes, int seq_len, bool merge_repeated,
                           void* output) {
  if (num_batch < 0 || num_classes < 0 || seq_len < 0) return kBadArgument;
  if (num_batch == 0 || num_classes == 0 || seq_len == 0) return kOk;
  const int64_t steps = int64_t{num_batch} * seq_len, row = int64_t{seq_len} * num_classes;
  if (!device::deviceRange(input, static_cast<size_t>(steps * num_classes) * sizeof(float)) ||
      !device::deviceRange(output, static_cast<size_t>(steps) * sizeof(float)))
    return kBadBuffer;
  const float* in = static_cast<const float*>(input);
  float* out = static_cast<float*>(output);
  device::parallelFor(num_batch, std::max<int64_t>(1, (int64_t{1} << 16) / row), [&](int64_t begin, int64_t end) {
    for (int64_t b = begin; b < end; ++b) decodeEntry(in + b * row, seq_len, num_classes, merge_repeated, out + b * seq_len);
  });
  return kOk;
}

}  // namespace ctc_device
}  // namespace ovra_extra

#endif  // OVRA_EXTRA_KERNELS_CTC_GREEDY_DECODER_CTC_GREEDY_DECODER_DEVICE_H_
