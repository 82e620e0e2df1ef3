/*
 * Builds one complete ovraFSMN call for tests and the double-precision result it should produce.
 * FsmnCall holds the shape and switches. FsmnArgs turns them into a set descriptor and filled
 * device tensors, and keeps host copies of the filled values. It also copies every descriptor and
 * pointer into public fields that run() passes as they stand, so a test can overwrite one argument
 * before calling run(). fsmnReference reads only the host copies, so a test that uploads other
 * data must check the output itself.
 */
#ifndef TESTS_KERNELS_FSMN_FSMN_CALL_H_
#define TESTS_KERNELS_FSMN_FSMN_CALL_H_
// One ovraFSMN call: the descriptor, the device tensors, the arguments as
// passed (tests replace them), and the double-precision reference of
// docs/kernels.md.
#include <memory>
#include <vector>

#include "kernels/ctc_greedy_decoder/speech_test_util.h"

namespace fsmn_test {

using speech_test::DeviceTensor;

// Defaults give a centred window of 2 + 1 + 2 = 5 frames, matching filter_size 5, over 2 × 12
// frames of 64 channels, with a residual and no mask.
struct FsmnCall {
  ovraDataType_t dtype = OVRA_DTYPE_FLOAT;
  int batch = 2, seq_len = 12, out_seq_len = 12, hidden = 64;
  // Tap k weighs input frame t + k - look_back; filter_size limits k on its own, so window frames
  // or taps can go unused.
  int filter_size = 5, look_back = 2, look_ahead = 2;
  bool use_residual = true, use_mask = false;
};

struct FsmnArgs {
  explicit FsmnArgs(const FsmnCall& c)
      : input(c.dtype, {c.batch, c.seq_len, c.hidden}),
        filter(c.dtype, {c.filter_size, c.hidden}),
        output(c.dtype, {c.batch, c.out_seq_len, c.hidden}) {
    EXPECT_EQ(ovraCreateFSMNDescriptor(&desc), OVRA_STATUS_SUCCESS);
    input_values = input.fillUniform(1, -1.0, 1.0);
    filter_values = filter.fillUniform(2, -0.5, 0.5);
    if (c.use_residual) {
      // Shaped like the output, since one residual value is added per output element.
      residual = std::make_unique<DeviceTensor>(c.dtype, std::vector<int64_t>{c.batch, c.out_seq_len, c.hidden});
      residual_values = residual->fillUniform(3, -1.0, 1.0);
      residual_desc = residual->desc;
      residual_ptr = residual->ptr;
    }
    if (c.use_mask) {
      mask = std::make_unique<DeviceTensor>(c.dtype, std::vector<int64_t>{c.batch, c.seq_len});
      mask_values = mask->fillUniform(4, 0.0, 1.0);
      // Zeroes indices 0, 3, 6, …; with 2 × 12 mask entries that is eight frames. The upload that
      // follows is needed because only the host copy changed.
      for (size_t i = 0; i < mask_values.size(); i += 3) mask_values[i] = 0.0;  // some frames masked out
      mask->upload(mask_values);
    }
    // The mask pointer travels in the descriptor, not as an ovraFSMN argument; it is nullptr
    // without a mask.
    EXPECT_EQ(ovraSetFSMNDescriptor(desc, c.look_back, c.look_ahead, c.use_residual, c.use_mask,
                                    mask ? mask->ptr : nullptr),
              OVRA_STATUS_SUCCESS);
    input_desc = input.desc;
    input_ptr = input.ptr;
    filter_desc = filter.desc;
    filter_ptr = filter.ptr;
    output_desc = output.desc;
    output_ptr = output.ptr;
  }
  ~FsmnArgs() { ovraDestroyFSMNDescriptor(desc); }

  // Passes the public fields rather than the owned tensors, so overrides take effect; pass_desc
  // false sends a null descriptor while desc is still destroyed.
  ovraStatus_t run(ovraHandle_t handle) const {
    return ovraFSMN(handle, pass_desc ? desc : nullptr, input_desc, input_ptr, filter_desc, filter_ptr, residual_desc,
                    residual_ptr, output_desc, output_ptr);
  }

  ovraFSMNDescriptor_t desc = nullptr;
  bool pass_desc = true;
  DeviceTensor input, filter, output;
  std::unique_ptr<DeviceTensor> residual, mask;
  std::vector<double> input_values, filter_values, residual_values, mask_values;
  // Arguments as passed.
  ovraTensorDescriptor_t input_desc, filter_desc, residual_desc = nullptr, output_desc;
  void *input_ptr, *filter_ptr, *residual_ptr = nullptr, *output_ptr;
};

// out[b, t, c] = sum over taps k (k - L <= R) of w[k, c] * x[b, t + k - L, c] * mask[b, t + k - L]
// over frames inside the input, + residual[b, t, c].
inline std::vector<double> fsmnReference(const FsmnCall& c, const FsmnArgs& a) {
  const int H = c.hidden;
  std::vector<double> out(static_cast<size_t>(c.batch) * c.out_seq_len * H, 0.0);
  for (int b = 0; b < c.batch; ++b)
    for (int t = 0; t < c.out_seq_len; ++t)
      for (int ch = 0; ch < H; ++ch) {
        double s = 0;
        for (int offset = -c.look_back; offset <= c.look_ahead; ++offset) {
          const int k = offset + c.look_back, frame = t + offset;
          // Taps past the filter and frames outside [0, seq_len) add nothing, which acts as zero
          // padding; with seq_len 0 only the residual remains.
          if (k >= c.filter_size || frame < 0 || frame >= c.seq_len) continue;
          const double m = c.use_mask ? a.mask_values[static_cast<size_t>(b) * c.seq_len + frame] : 1.0;
          s += a.filter_values[static_cast<size_t>(k) * H + ch] *
               a.input_values[(static_cast<size_t>(b) * c.seq_len + frame) * H + ch] * m;
        }
        const size_t o = (static_cast<size_t>(b) * c.out_seq_len + t) * H + ch;
        if (c.use_residual) s += a.residual_values[o];
        out[o] = s;
      }
  return out;
}

}  // namespace fsmn_test

#endif  // TESTS_KERNELS_FSMN_FSMN_CALL_H_
