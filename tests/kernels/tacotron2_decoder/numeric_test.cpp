// What QDXTacotron2Decoder computes, against the double-precision reference
// of docs/kernels.md: frames, lengths and the final state in FLOAT and HALF,
// with and without dropout; the stop rule; continuing in a second call; and
// buffers the kernel cannot read in full.
#include <gtest/gtest.h>

#include <vector>

#include "kernels/tacotron2_decoder/taco_call.h"

namespace {

using taco_test::Decoded;
using taco_test::Shape;
using taco_test::TacoArgs;
using taco_test::TacoTensors;

class TacoNumeric : public ovra_test::DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    useModel("QDX370");
  }
  vuskError_t sync() { return speech_test::sync(handle); }
  // Runs the call; the outputs start as garbage so that every value must be written.
  Decoded decode(TacoTensors& t, float dropout, int auto_stop) {
    t.t[taco_test::kOutputMel]->fillUniform(77, 5.0, 6.0);
    t.t[taco_test::kOutputLengths]->upload(std::vector<double>(static_cast<size_t>(t.shape.batch), -7.0));
    TacoArgs a(t);
    EXPECT_EQ(ovraSetTacotron2DecoderDescriptor(a.op, auto_stop, dropout), OVRA_STATUS_SUCCESS);
    EXPECT_EQ(a.run(handle), OVRA_STATUS_SUCCESS);
    EXPECT_EQ(sync(), vuskSuccess);
    Decoded d;
    d.mel = t.download(taco_test::kOutputMel);
    d.lengths = t.download(taco_test::kOutputLengths);
    for (int row = 0; row <= taco_test::kAttentionContext; ++row) d.state[row] = t.download(row);
    return d;
  }
  static void expectClose(const std::vector<double>& got, const std::vector<double>& want, double tol,
                          const char* what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    EXPECT_LT(ovra_test::diff1(got, want), tol) << what;
    EXPECT_LT(ovra_test::diff2(got, want), tol) << what;
  }
};

TEST_F(TacoNumeric, MatchesTheReference) {
  struct Case {
    ovraDataType_t dtype;
    float dropout;
    double tol;
  };
  for (const Case& k : {Case{OVRA_DTYPE_FLOAT, 0.f, 1e-5}, Case{OVRA_DTYPE_FLOAT, 0.5f, 1e-5},
                        Case{OVRA_DTYPE_HALF, 0.5f, 1e-3}}) {
    SCOPED_TRACE(testing::Message() << k.dtype << " dropout " << k.dropout);
    Shape s;
    s.dtype = k.dtype;
    s.batch = 2;
    s.seq_len = 7;
    s.frames = 3;
    TacoTensors t(s, true);
    const Decoded ref = taco_test::reference(s, t.values, k.dropout, false);
    const Decoded got = decode(t, k.dropout, 0);
    expectClose(got.mel, ref.mel, k.tol, "output_mel");
    EXPECT_EQ(got.lengths, ref.lengths);
    for (int row = 0; row <= taco_test::kAttentionContext; ++row)
      expectClose(got.state[row], ref.state[row], k.tol, taco_test::info(row).name);
  }
}

// The gate reads the context's first value, which the memory makes +1 for
// sequence 0 and -1 for sequence 1: sequence 0 stops after its first frame
// (its later frames are 0), sequence 1 runs to the end. Without auto_stop
// both run to the end.
TEST_F(TacoNumeric, StopRule) {
  Shape s;
  s.frames = 4;
  TacoTensors t(s, true);
  std::vector<double> memory = t.values[taco_test::kMemory];
  for (int64_t i = 0; i < s.batch * s.seq_len; ++i) memory[i * 512] = i < s.seq_len ? 1.0 : -1.0;
  t.t[taco_test::kMemory]->upload(memory);
  t.values[taco_test::kMemory] = memory;
  std::vector<double> gate(1536, 0.0);
  gate[1024] = 1.0;
  t.t[taco_test::kGate]->upload(gate);
  t.values[taco_test::kGate] = gate;
  t.t[taco_test::kGateBias]->upload({0.0});
  t.values[taco_test::kGateBias] = {0.0};

  const Decoded got = decode(t, 0.f, 1), ref = taco_test::reference(s, t.values, 0.0, true);
  EXPECT_EQ(got.lengths, (std::vector<double>{1, 4}));
  EXPECT_EQ(ref.lengths, got.lengths);
  for (int step = 1; step < 4; ++step)
    for (int j = 0; j < 80; ++j) EXPECT_EQ(got.mel[(step * 2 + 0) * 80 + j], 0.0) << step;
  expectClose(got.mel, ref.mel, 1e-5, "output_mel");
  // decoder_input holds each sequence's last frame.
  expectClose(got.state[taco_test::kDecoderInput], ref.state[taco_test::kDecoderInput], 1e-5, "decoder_input");

  TacoTensors again(s, true);
  for (int row : {taco_test::kMemory, taco_test::kGate, taco_test::kGateBias})
    again.t[row]->upload(t.values[row]);
  EXPECT_EQ(decode(again, 0.f, 0).lengths, (std::vector<double>{4, 4}));
}

// The final state is the starting state of the next call: two calls of two
// frames give the frames of one call of four.
TEST_F(TacoNumeric, SecondCallContinues) {
  Shape one;
  one.frames = 4;
  TacoTensors whole(one, true, 3);
  const Decoded all = decode(whole, 0.f, 0);

  Shape half = one;
  half.frames = 2;
  TacoTensors parts(half, true, 3);  // the same values (same seed)
  const Decoded first = decode(parts, 0.f, 0);
  const Decoded second = decode(parts, 0.f, 0);
  std::vector<double> joined = first.mel;
  joined.insert(joined.end(), second.mel.begin(), second.mel.end());
  EXPECT_EQ(joined, all.mel);
  EXPECT_EQ(second.state[taco_test::kAttentionCum], all.state[taco_test::kAttentionCum]);
}

// A buffer shorter than its shape (the memory, or the weights of the second
// LSTM) fails the kernel on the queue; the outputs and states stay.
TEST_F(TacoNumeric, ShortBuffersAreRefusedByTheKernel) {
  Shape s;
  TacoTensors t(s, true);
  for (int row : {taco_test::kMemory, taco_test::kLstm2Ih}) {
    SCOPED_TRACE(taco_test::info(row).name);
    speech_test::DeviceTensor small(OVRA_DTYPE_FLOAT, {16});
    TacoArgs a(t);
    a.ptr[row] = small.ptr;
    const std::vector<double> mel = t.t[taco_test::kOutputMel]->fillUniform(8, 1.0, 2.0);
    ASSERT_EQ(a.run(handle), OVRA_STATUS_SUCCESS);
    EXPECT_NE(sync(), vuskSuccess);
    EXPECT_EQ(t.download(taco_test::kOutputMel), mel);
    EXPECT_EQ(t.download(taco_test::kLstm1Hidden), t.values[taco_test::kLstm1Hidden]);
  }
}

}  // namespace
