#ifndef TESTS_KERNELS_CTC_GREEDY_DECODER_CTC_CALL_H_
#define TESTS_KERNELS_CTC_GREEDY_DECODER_CTC_CALL_H_
// One ovraCtcGreedyDecoder call: the descriptor, device tensors of a shape,
// the arguments as passed (tests replace them), and the double-precision
// reference of docs/kernels.md.
#include <cmath>
#include <memory>
#include <vector>

#include "kernels/ctc_greedy_decoder/speech_test_util.h"

namespace ctc_test {

// A plain description of a call (the check tables change it).
struct CtcCall {
  int batch = 4, seq_len = 10, classes = 6;
  bool merge_repeated = false;
};

struct CtcArgs {
  explicit CtcArgs(const CtcCall& c) : CtcArgs(c.batch, c.seq_len, c.classes, c.merge_repeated) {}
  CtcArgs(int batch, int seq_len, int classes, bool merge_repeated = false)
      : input(OVRA_DTYPE_FLOAT, {batch, seq_len, classes}), output(OVRA_DTYPE_FLOAT, {batch, seq_len}) {
    EXPECT_EQ(ovraCreateCtcGreedyDecoderDescriptor(&desc), OVRA_STATUS_SUCCESS);
    if (merge_repeated) {
      EXPECT_EQ(ovraSetCtcGreedyDecoderDescriptor(desc, true), OVRA_STATUS_SUCCESS);
    }
    input_desc = input.desc;
    input_ptr = input.ptr;
    output_desc = output.desc;
    output_ptr = output.ptr;
  }
  ~CtcArgs() { ovraDestroyCtcGreedyDecoderDescriptor(desc); }

  ovraStatus_t run(ovraHandle_t handle) const {
    return ovraCtcGreedyDecoder(handle, pass_desc ? desc : nullptr, input_desc, input_ptr, output_desc, output_ptr);
  }

  ovraCtcGreedyDecoderDescriptor_t desc = nullptr;
  bool pass_desc = true;
  speech_test::DeviceTensor input, output;
  ovraTensorDescriptor_t input_desc, output_desc;
  const void* input_ptr;
  void* output_ptr;
};

// Labels of every batch entry: best class per step (first of equal scores,
// NaN never chosen, class 0 when every score is NaN), repeats merged on
// request, the blank (last class) dropped, -1 after the labels.
inline std::vector<double> ctcReference(const std::vector<double>& scores, int batch, int seq_len, int classes,
                                        bool merge_repeated) {
  std::vector<double> out;
  for (int b = 0; b < batch; ++b) {
    std::vector<double> labels;
    int previous = -1;
    for (int t = 0; t < seq_len; ++t) {
      int best = -1;
      for (int c = 0; c < classes; ++c) {
        const double v = scores[(static_cast<size_t>(b) * seq_len + t) * classes + c];
        if (!std::isnan(v) && (best < 0 || v > scores[(static_cast<size_t>(b) * seq_len + t) * classes + best]))
          best = c;
      }
      if (best < 0) best = 0;
      const bool repeat = merge_repeated && best == previous;
      if (best != classes - 1 && !repeat) labels.push_back(best);
      previous = best;
    }
    labels.resize(static_cast<size_t>(seq_len), -1.0);
    out.insert(out.end(), labels.begin(), labels.end());
  }
  return out;
}

}  // namespace ctc_test

#endif  // TESTS_KERNELS_CTC_GREEDY_DECODER_CTC_CALL_H_
