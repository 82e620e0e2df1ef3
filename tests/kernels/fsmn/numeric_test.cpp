// What qdxFSMNUnion1 computes, against the reference of docs/kernels.md:
// windows shorter, equal to and longer than the filter, more or fewer output
// frames than input frames, residual and mask, FLOAT and HALF; buffers the
// kernel cannot read in full are refused without writing.
#include <gtest/gtest.h>

#include <vector>

#include "kernels/fsmn/fsmn_call.h"

namespace {

using fsmn_test::FsmnArgs;
using fsmn_test::FsmnCall;

class FsmnNumeric : public ovra_test::DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    useModel("QDX370");
  }
  vuskError_t sync() { return speech_test::sync(handle); }
};

TEST_F(FsmnNumeric, MatchesTheReference) {
  struct Window {
    int seq_len, out_seq_len, filter_size, look_back, look_ahead;
  };
  const Window windows[] = {
      {12, 12, 5, 2, 2},    // centred: padded depthwise convolution
      {20, 20, 32, 20, 11},  // the longest filter, window = filter
      {16, 16, 9, 3, 2},     // window shorter than the filter: taps beyond it unused
      {16, 16, 4, 3, 4},     // window longer than the filter
      {10, 14, 6, 6, 0},     // look back only; more output than input frames
      {15, 6, 3, 0, 3},      // look ahead only; fewer output frames
      {8, 8, 0, 0, 0},       // no taps: residual only
      {0, 5, 3, 1, 1},       // no input frames
  };
  for (ovraDataType_t dtype : {OVRA_DTYPE_FLOAT, OVRA_DTYPE_HALF}) {
    for (const Window& w : windows) {
      for (int variant = 0; variant < 3; ++variant) {  // residual, residual + mask, neither
        FsmnCall c;
        c.dtype = dtype;
        c.batch = 3;
        c.hidden = variant == 1 ? 128 : 64;
        c.seq_len = w.seq_len;
        c.out_seq_len = w.out_seq_len;
        c.filter_size = w.filter_size;
        c.look_back = w.look_back;
        c.look_ahead = w.look_ahead;
        c.use_residual = variant != 2;
        c.use_mask = variant == 1;
        SCOPED_TRACE(testing::Message() << dtype << " T " << w.seq_len << " T_out " << w.out_seq_len << " F "
                                        << w.filter_size << " L " << w.look_back << " R " << w.look_ahead
                                        << " variant " << variant);
        FsmnArgs a(c);
        a.output.fillUniform(9, 30.0, 40.0);
        ASSERT_EQ(a.run(handle), OVRA_STATUS_SUCCESS);
        ASSERT_EQ(sync(), vuskSuccess);
        const std::vector<double> got = a.output.download(), want = fsmn_test::fsmnReference(c, a);
        const double tol = dtype == OVRA_DTYPE_FLOAT ? 1e-6 : 1e-3;
        EXPECT_LT(ovra_test::diff1(got, want), tol);
        EXPECT_LT(ovra_test::diff2(got, want), tol);
      }
    }
  }
}

// The taps in place: a single 1 in the input and distinct taps show which
// tap weighs which frame (tap k weighs the frame k - look_back away).
TEST_F(FsmnNumeric, TapOffsets) {
  FsmnCall c;
  c.batch = 1;
  c.seq_len = c.out_seq_len = 7;
  c.filter_size = 4;
  c.look_back = 2;
  c.look_ahead = 1;
  c.use_residual = false;
  FsmnArgs a(c);
  std::vector<double> x(7 * 64, 0.0), w(4 * 64, 0.0);
  for (int ch = 0; ch < 64; ++ch) {
    x[3 * 64 + ch] = 1;  // frame 3
    for (int k = 0; k < 4; ++k) w[k * 64 + ch] = k + 1;
  }
  a.input.upload(x);
  a.filter.upload(w);
  ASSERT_EQ(a.run(handle), OVRA_STATUS_SUCCESS);
  ASSERT_EQ(sync(), vuskSuccess);
  const std::vector<double> got = a.output.download();
  // Output frame t sees frame 3 through tap 3 - t + 2 when that tap exists.
  const double want[7] = {0, 0 /* tap 4: none */, 4, 3, 2, 1, 0};
  for (int t = 0; t < 7; ++t) EXPECT_EQ(got[t * 64], want[t]) << "frame " << t;
}

// Buffers shorter than their descriptors say (the mask, the filter) fail the
// kernel on the queue, and the output keeps its values.
TEST_F(FsmnNumeric, ShortBuffersAreRefusedByTheKernel) {
  for (bool short_mask : {true, false}) {
    SCOPED_TRACE(short_mask ? "mask" : "filter");
    FsmnCall c;
    FsmnArgs a(c);
    speech_test::DeviceTensor small(OVRA_DTYPE_FLOAT, {2, 3});
    if (short_mask) {
      ASSERT_EQ(ovraSetFSMNDescriptor(a.desc, 2, 2, true, true, small.ptr), OVRA_STATUS_SUCCESS);
    } else {
      a.filter_ptr = small.ptr;
    }
    const std::vector<double> before = a.output.fillUniform(5, 1.0, 2.0);
    ASSERT_EQ(a.run(handle), OVRA_STATUS_SUCCESS);
    EXPECT_NE(sync(), vuskSuccess);
    EXPECT_EQ(a.output.download(), before);
  }
}

}  // namespace
