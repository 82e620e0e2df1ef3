#ifndef TESTS_KERNELS_TRANSFORMER_SELF_ATTN_SELF_ATTN_TEST_UTIL_H_
#define TESTS_KERNELS_TRANSFORMER_SELF_ATTN_SELF_ATTN_TEST_UTIL_H_
// Pieces the self-attention tests share: an encoder call and a decoder call
// built from a plain description (tensors on the emulated device, the
// descriptor, the 40 arguments as fields a test may spoil), the
// double-precision references of docs/kernels.md ("Self-attention"), and
// fixtures with the captured log under the fixed clock.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "emu_control.h"
#include "kernels/transformer_self_attn/transformer_self_attn.h"
#include "ovra.h"
#include "ovra_extra.h"
#include "support/device_tensor.h"
#include "support/launch_checks.h"
#include "support/log_lines.h"

namespace sa_test {

using ovra_test::DeviceTensor;

constexpr ovraDataType_t F = OVRA_DTYPE_FLOAT, H = OVRA_DTYPE_HALF, I8 = OVRA_DTYPE_INT8, I16 = OVRA_DTYPE_INT16,
                         I32 = OVRA_DTYPE_INT32, NONE = OVRA_DTYPE_INVALID;

// Positions and scales of a quantised call (integer weights).
struct QuantSpec {
  int input_pos = -6;
  float input_scale = 1.f;
  int weight_pos = -6;
  float weight_scale = 1.f;
  int out_pos[4] = {-6, -6, -6, -7};  // query, key, value, attention result
  float out_scale[4] = {1.f, 1.f, 1.f, 1.f};
};

// One encoder layer: the tensors follow from these values.
struct Layer {
  ovraDataType_t in = F, w = F;
  ovraDataType_t compute = NONE;  // NONE: the descriptor keeps INVALID (the input's type)
  int batch = 2, seq = 8, heads = 2, head_size = 16;
  int width = 0;  // 0: heads x head_size
  int mode = 0;   // layernorm_res_mode
  int mask = 0;   // ovraTransformerSelfAttnMaskMode_t
  bool bias = true;
  float query_factor = 0.25f;
  float eps = 1e-6f;  // written into the descriptor
  bool after_qk = false;
  bool value_output = false;
  bool hp = false;
  int max_seq_len = 0;       // pack mode
  std::vector<int> lengths;  // pack mode (sums to seq) and mask 4
  QuantSpec quant;
  uint32_t seed = 11;
  bool random = true;  // false: the tensors hold zeros (launch tests in dry mode)
  int hidden() const { return heads * head_size; }
  int inputWidth() const { return width > 0 ? width : hidden(); }
};

// The tensors, the descriptor and the 40 arguments of one encoder call.
class EncoderCall {
 public:
  explicit EncoderCall(const Layer& l);
  ~EncoderCall();
  EncoderCall(const EncoderCall&) = delete;
  EncoderCall& operator=(const EncoderCall&) = delete;

  // The exported function with the fields below.
  ovraStatus_t run(ovraHandle_t handle);
  // Sizes the workspace to the query's answer (+ extra bytes) and points the call at it.
  void sizeWorkspace(int64_t extra = 0);
  std::vector<double> result() const { return t_output->download(); }
  std::vector<double> valueResult() const { return t_value_output->download(); }

  Layer layer;
  ovraTransformerSelfAttnDescriptor_t desc = nullptr;  // the argument (rows may replace it)
  ovraTransformerSelfAttnDescriptor_t own_desc = nullptr;  // destroyed with the call
  std::unique_ptr<DeviceTensor> t_input, t_weight[4], t_bias[4], t_norm_scale, t_norm_bias, t_mask, t_valid_token,
      t_output, t_value_output, t_workspace;
  std::vector<double> v_input, v_weight[4], v_bias[4], v_norm_scale, v_norm_bias, v_mask;

  // The arguments as passed (tests replace them).
  ovraTensorDescriptor_t desc_input, desc_weight[4], desc_bias[4], desc_mask, desc_valid_token, desc_norm_scale,
      desc_norm_bias, desc_value_output, desc_output;
  const void *input, *weight[4], *bias[4], *mask, *valid_token, *norm_scale, *norm_bias;
  void *value_output, *output, *workspace = nullptr;
  size_t workspace_size = 0;
  ovraTensorDescriptor_t desc_curr_idx = nullptr;
  void* curr_idx = nullptr;
};

// The steps of the arch-270/370 encoder sequence called one by one on a
// call's arguments: the checks (which fill the record and the quantisation
// record), then the mode rules or one launcher with a chosen task type.
struct EncoderSteps {
  selfAttnTensorParams params;
  selfAttnQuantParam quant;
  int mask_mode = 0, layernorm_mode = 0;
  ovraStatus_t check(ovraHandle_t handle, EncoderCall& c);
  ovraStatus_t modeRules(ovraHandle_t handle, EncoderCall& c, vuskFunctionType_t type, vuskDim3_t dim);
  ovraStatus_t intLauncher(ovraHandle_t handle, EncoderCall& c, vuskFunctionType_t type, vuskDim3_t dim);
  ovraStatus_t floatLauncher(ovraHandle_t handle, EncoderCall& c, vuskFunctionType_t type, vuskDim3_t dim);
};

// What the layer must give, in double, rounded to the output's type.
struct EncoderExpected {
  std::vector<double> output, value_output;
};
EncoderExpected encoderReference(const EncoderCall& c);

// One decoding step.
struct DecoderLayer {
  ovraDataType_t in = F, w = F, kv = F;
  int batch = 2, beam = 2, heads = 8, head_size = 64;
  int max_len = 6, ngroup = 2, step = 3;
  int mode = 1;  // layernorm_res_mode: 1 (no norm) or 4 (pre-norm)
  bool bias = true;
  bool flat_input = false;   // [batch x beam, 1, N] instead of [batch, beam, N]
  bool head_major = false;   // caches [rows, heads, L, d] (the composition's) instead of [batch, beam, L, N]
  float query_factor = 0.f;  // 0: 1 / sqrt(head_size)
  float eps = 1e-6f;
  uint32_t seed = 5;
  bool random = true;
  int hidden() const { return heads * head_size; }
  int rows() const { return batch * beam; }
};

class DecoderCall {
 public:
  explicit DecoderCall(const DecoderLayer& l);
  ~DecoderCall();
  DecoderCall(const DecoderCall&) = delete;
  DecoderCall& operator=(const DecoderCall&) = delete;

  ovraStatus_t run(ovraHandle_t handle);
  void sizeWorkspace();
  std::vector<double> result() const { return t_output->download(); }
  // A cache in the logical order [row, position, hidden], whatever its layout.
  std::vector<double> logicalCache(bool value) const;

  DecoderLayer layer;
  ovraTransformerSelfAttnDescriptor_t desc = nullptr;  // the argument (rows may replace it)
  ovraTransformerSelfAttnDescriptor_t own_desc = nullptr;  // destroyed with the call
  std::unique_ptr<DeviceTensor> t_input, t_weight[4], t_bias[4], t_norm_scale, t_norm_bias, t_curr_idx, t_key_cache,
      t_value_cache, t_best_beams, t_output, t_workspace;
  std::vector<double> v_input, v_weight[4], v_bias[4], v_norm_scale, v_norm_bias, v_key_cache, v_value_cache,
      v_best_beams;

  ovraTensorDescriptor_t desc_input, desc_weight[4], desc_bias[4], desc_norm_scale, desc_norm_bias, desc_curr_idx,
      desc_key_cache, desc_value_cache, desc_best_beams, desc_output;
  const void *input, *weight[4], *bias[4], *norm_scale, *norm_bias;
  void *curr_idx, *key_cache, *value_cache, *best_beams, *output, *workspace = nullptr;
  size_t workspace_size = 0;
  ovraTensorDescriptor_t desc_mask = nullptr, desc_valid_token = nullptr;
  const void *mask = nullptr, *valid_token = nullptr;
};

struct DecoderExpected {
  std::vector<double> output, key_cache, value_cache;  // caches logical [row, position, hidden]
};
DecoderExpected decoderReference(const DecoderCall& c);

// Head counts and sizes that form no tensor of the compositions (not
// positive, or a width head_num x head_size_qk past int), with the condition
// their refusal names.
struct BadHeads {
  int head_num, head_size_qk;
  const char* failed;
};
extern const std::vector<BadHeads> kBadHeads;

// DIFF1 and DIFF2 of got against want within tol.
void expectClose(const std::vector<double>& got, const std::vector<double>& want, double tol,
                 const std::string& what = "");

// A fresh device (QDX370 unless stated) and handle, the captured log under the fixed clock.
class SelfAttnTest : public ovra_test::DeviceTest {
 protected:
  void SetUp() override;
  void TearDown() override;
  // What was logged since the last call.
  std::string takeLog();
  void sync();
  quill_extra::ScopedLogCapture* log_ = nullptr;
  size_t taken_ = 0;
};

// Dry mode on a QDX370: launches are validated and logged, not run.
class DrySelfAttnTest : public SelfAttnTest {
 protected:
  void SetUp() override;
};

std::string errorLines(std::initializer_list<std::string> bodies);

}  // namespace sa_test

#endif  // TESTS_KERNELS_TRANSFORMER_SELF_ATTN_SELF_ATTN_TEST_UTIL_H_
