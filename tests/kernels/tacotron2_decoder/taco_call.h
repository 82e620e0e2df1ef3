/*
 * Describes one ovraTacotron2Decoder call with 29 tensors. Row numbers each tensor, info gives its
 * name and kind, and dimsOf and dtypeOf derive its shape and type from a Shape. TacoTensors
 * allocates a device buffer per row and, if asked, fills it, keeping the stored values on the host
 * for reference(). TacoArgs copies the descriptors and pointers when it is built, so a test builds
 * TacoTensors first, then TacoArgs, then overwrites entries in desc or ptr before run.
 */
#ifndef TESTS_KERNELS_TACOTRON2_DECODER_TACO_CALL_H_
#define TESTS_KERNELS_TACOTRON2_DECODER_TACO_CALL_H_
// One ovraTacotron2Decoder call: the 29 tensors in parameter order (their
// names, shapes and types as the model fixes them), device buffers for them,
// the arguments as passed (tests replace them), and the double-precision
// reference of docs/kernels.md.
#include <array>
#include <memory>
#include <string>
#include <vector>

#include "kernels/ctc_greedy_decoder/speech_test_util.h"

namespace taco_test {

using speech_test::DeviceTensor;

// Equals the number of Row enumerators (kOutputLengths is 28) and sizes every per-row array here.
constexpr int kTensors = 29;
// Rows of the tensors the tests name.
enum Row {
  // The enumerators run from 0 without gaps, so each is both an array index and the position of
  // its descriptor/pointer pair in run(). Rows 0 to kAttentionContext are the state that Decoded
  // carries.
  kDecoderInput = 0, kLstm1Hidden, kLstm1Cell, kLstm2Hidden, kLstm2Cell, kAttention, kAttentionCum,
  kAttentionContext, kMemory, kProcessedMemory, kMask, kPrenet0, kPrenet1, kLstm1Ih, kLstm1Hh, kLstm1Bias,
  kLstm2Ih, kLstm2Hh, kLstm2Bias, kQuery, kConv, kFull, kEnergy, kMel, kMelBias, kGate, kGateBias, kOutputMel,
  kOutputLengths
};

// dtypeOf picks a row's type by its Kind, and TacoTensors uses it to choose the fill.
enum class Kind { kData, kWeight, kMask, kLengths };
struct TensorInfo {
  const char* name;
  Kind kind;
};
// Nothing checks the bounds, so row must be in [0, kTensors). The table follows Row order. The
// biases are kData, so they take the data type, not the weight type.
inline const TensorInfo& info(int row) {
  static const TensorInfo kInfo[kTensors] = {
      {"decoder_input", Kind::kData},        {"lstm1_hidden", Kind::kData},
      {"lstm1_cell", Kind::kData},           {"lstm2_hidden", Kind::kData},
      {"lstm2_cell", Kind::kData},           {"attention", Kind::kData},
      {"attention_cum", Kind::kData},        {"attention_context", Kind::kData},
      {"memory", Kind::kData},               {"processed_memory", Kind::kData},
      {"mask", Kind::kMask},                 {"prenet0_weight", Kind::kWeight},
      {"prenet1_weight", Kind::kWeight},     {"lstm1_input_weights", Kind::kWeight},
      {"lstm1_hidden_weights", Kind::kWeight}, {"lstm1_bias", Kind::kData},
      {"lstm2_input_weights", Kind::kWeight}, {"lstm2_hidden_weights", Kind::kWeight},
      {"lstm2_bias", Kind::kData},           {"attention_query_weight", Kind::kWeight},
      {"attention_conv_weight", Kind::kWeight}, {"attention_full_weight", Kind::kWeight},
      {"attention_out_weight", Kind::kWeight}, {"prj_mel_weight", Kind::kWeight},
      {"prj_mel_bias", Kind::kData},         {"prj_gate_weight", Kind::kWeight},
      {"prj_gate_bias", Kind::kData},        {"output_mel", Kind::kData},
      {"output_lengths", Kind::kLengths}};
  return kInfo[row];
}

// With the defaults, the launch test expects FLOAT, HALF, batch 2, seq_len 6 and frames 3 among
// the kernel arguments.
struct Shape {
  ovraDataType_t dtype = OVRA_DTYPE_FLOAT;
  ovraDataType_t weight_dtype = OVRA_DTYPE_HALF;
  ovraDataType_t mask_dtype = OVRA_DTYPE_BOOL;
  int64_t batch = 2, seq_len = 6, frames = 3;
};

// Only the per-sequence rows depend on batch and seq_len; the weights are fixed. With the
// defaults, memory is {2, 6, 512} and output_mel is {3, 2, 80}.
inline std::vector<int64_t> dimsOf(int row, const Shape& s) {
  const int64_t B = s.batch, S = s.seq_len;
  switch (row) {
    case kDecoderInput: return {B, 80};
    case kLstm1Hidden: case kLstm1Cell: case kLstm2Hidden: case kLstm2Cell: return {B, 1024};
    case kAttention: case kAttentionCum: case kMask: return {B, S};
    case kAttentionContext: return {B, 512};
    case kMemory: return {B, S, 512};
    case kProcessedMemory: return {B, S, 128};
    case kPrenet0: return {256, 80};
    case kPrenet1: return {256, 256};
    case kLstm1Ih: return {4096, 768};
    case kLstm1Hh: case kLstm2Hh: return {4096, 1024};
    // Each bias holds two 4096-value vectors; reference adds the matching entries of both halves.
    case kLstm1Bias: case kLstm2Bias: return {8192};
    case kLstm2Ih: return {4096, 1536};
    case kQuery: return {128, 1024};
    // These are 32 filters of 31 taps over 2 channels, indexed (f * 31 + k) * 2 + channel in
    // reference: channel 0 is attention and channel 1 is the cumulative attention.
    case kConv: return {32, 31, 2};
    case kFull: return {128, 32};
    case kEnergy: return {1, 128};
    case kMel: return {80, 1536};
    case kMelBias: return {80};
    case kGate: return {1, 1536};
    case kGateBias: return {1};
    case kOutputMel: return {s.frames, B, 80};
    // The only other row is kOutputLengths.
    default: return {B, 1};  // output lengths
  }
}

inline ovraDataType_t dtypeOf(int row, const Shape& s) {
  switch (info(row).kind) {
    case Kind::kData: return s.dtype;
    case Kind::kWeight: return s.weight_dtype;
    case Kind::kMask: return s.mask_dtype;
    // This covers kLengths, so output_lengths is INT32.
    default: return OVRA_DTYPE_INT32;
  }
}

// Device buffers of every tensor, optionally filled with the test's values:
// states and inputs within +-0.5 (decoder input and memory +-1), weights and
// biases within +-0.1, the mask marking the last two positions of sequence 1
// invalid.
class TacoTensors {
 public:
  // Every row is allocated even when fill is false. The output rows are never filled, so their
  // values stay empty. Seed * 100 + row gives each row its own stream, so the same seed reproduces
  // the same inputs.
  TacoTensors(const Shape& s, bool fill, uint32_t seed = 1) : shape(s) {
    for (int row = 0; row < kTensors; ++row) {
      t[row] = std::make_unique<DeviceTensor>(dtypeOf(row, s), dimsOf(row, s));
      if (!fill || row == kOutputMel || row == kOutputLengths) continue;
      const Kind kind = info(row).kind;
      if (kind == Kind::kMask) {
        std::vector<double> m(static_cast<size_t>(s.batch * s.seq_len), 1.0);
        // This zeroes positions max(0, S - 2) to S - 1 of sequence 1 only. With S = 6 that is
        // m[10] and m[11]. A batch of 1 leaves every position valid.
        for (int64_t j = std::max<int64_t>(0, s.seq_len - 2); s.batch > 1 && j < s.seq_len; ++j) m[s.seq_len + j] = 0;
        t[row]->upload(m);
        values[row] = m;
        continue;
      }
      // Decoder input, memory and processed memory get range 1.0; weights and the four biases get
      // 0.1; everything else gets 0.5.
      const double range = row == kDecoderInput || row == kMemory || row == kProcessedMemory ? 1.0
                           : kind == Kind::kWeight || row == kLstm1Bias || row == kLstm2Bias || row == kMelBias ||
                                   row == kGateBias
                               ? 0.1
                               : 0.5;
      // The attention and cumulative attention stay non-negative, in [0, 0.5].
      const double low = row == kAttention || row == kAttentionCum ? 0.0 : -range;
      values[row] = t[row]->fillUniform(seed * 100 + row, low, range);
    }
  }
  std::vector<double> download(int row) const { return t[row]->download(); }

  Shape shape;
  std::array<std::unique_ptr<DeviceTensor>, kTensors> t;
  std::array<std::vector<double>, kTensors> values;  // as stored
};

// The arguments of one call; tests replace descriptors and pointers.
struct TacoArgs {
  // Later changes to the tensors are not seen here. A failed descriptor creation is reported as a
  // test failure but does not stop construction.
  explicit TacoArgs(const TacoTensors& tensors) {
    for (int row = 0; row < kTensors; ++row) {
      desc[row] = tensors.t[row]->desc;
      ptr[row] = tensors.t[row]->ptr;
    }
    EXPECT_EQ(ovraCreateTacotron2DecoderDescriptor(&op), OVRA_STATUS_SUCCESS);
  }
  // Copying is deleted so each descriptor is destroyed exactly once.
  ~TacoArgs() { ovraDestroyTacotron2DecoderDescriptor(op); }
  TacoArgs(const TacoArgs&) = delete;
  TacoArgs& operator=(const TacoArgs&) = delete;

  // This passes rows 0 to 26 as descriptor/pointer pairs, then the workspace and its size, then
  // the two output rows. Clearing pass_op sends a null op descriptor.
  ovraStatus_t run(ovraHandle_t handle) const {
    auto d = [&](int row) { return desc[row]; };
    auto p = [&](int row) { return ptr[row]; };
    return ovraTacotron2Decoder(
        handle, pass_op ? op : nullptr, d(0), p(0), d(1), p(1), d(2), p(2), d(3), p(3), d(4), p(4), d(5), p(5), d(6),
        p(6), d(7), p(7), d(8), p(8), d(9), p(9), d(10), p(10), d(11), p(11), d(12), p(12), d(13), p(13), d(14), p(14),
        d(15), p(15), d(16), p(16), d(17), p(17), d(18), p(18), d(19), p(19), d(20), p(20), d(21), p(21), d(22), p(22),
        d(23), p(23), d(24), p(24), d(25), p(25), d(26), p(26), workspace, workspace_size, d(27), p(27), d(28), p(28));
  }

  std::array<ovraTensorDescriptor_t, kTensors> desc;
  std::array<void*, kTensors> ptr;
  ovraTacotron2DecoderDescriptor_t op = nullptr;
  bool pass_op = true;
  void* workspace = nullptr;
  size_t workspace_size = 0;
};

// What one call leaves: the frames, the lengths and the final state.
struct Decoded {
  std::vector<double> mel, lengths;
  std::array<std::vector<double>, kTensors> state;  // rows 0 to 7
};

// The decoder in double precision from the stored inputs (see docs/kernels.md).
Decoded reference(const Shape& s, const std::array<std::vector<double>, kTensors>& v, double dropout, bool auto_stop);

}  // namespace taco_test

#endif  // TESTS_KERNELS_TACOTRON2_DECODER_TACO_CALL_H_
