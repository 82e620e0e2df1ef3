#ifndef TESTS_KERNELS_TRANSFORMER_ATTN_PROJ_ATTN_PROJ_TEST_UTIL_H_
#define TESTS_KERNELS_TRANSFORMER_ATTN_PROJ_ATTN_PROJ_TEST_UTIL_H_
// Pieces the attention-projection tests share: one call of the operator
// built from a plain description (tensors on the emulated device, the two
// descriptors, every argument as passed), the double-precision reference of
// docs/kernels.md ("Attention projection"), and the launch log by argument.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "emu_control.h"
#include "kernels/transformer_attn_proj/transformer_attn_proj_types.h"
#include "ovra.h"
#include "ovra_extra.h"
#include "support/device_tensor.h"

namespace attn_proj_test {

using ovra_test::Descriptor;
using ovra_test::DeviceTensor;
using ovra_test::DeviceTest;

constexpr ovraDataType_t F = OVRA_DTYPE_FLOAT, H = OVRA_DTYPE_HALF, I8 = OVRA_DTYPE_INT8, B = OVRA_DTYPE_BFLOAT16,
                         I32 = OVRA_DTYPE_INT32, NONE = OVRA_DTYPE_INVALID;

// Fixed-point settings of a quantised call (the _v2 setter's records).
struct QuantSpec {
  bool follow = false;  // the input is quantised too (input layout per tensor)
  int input_pos = -6;
  float input_scale = 1.f;
  int filter_pos = -7;
  float filter_scale = 1.f;
  bool per_channel = false;  // per-channel filter scales (device arrays)
  int bits = 8;              // 4: two values per byte
  int out_pos = -4;          // INT8 outputs
  float out_scale = 1.f;
  bool after_gemm = false;
  int aftergemm_pos = -5;
  float aftergemm_scale = 1.f;
  bool residual_quant = false;  // INT8 residual (and stored layer norm)
  int residual_pos = -6;
  float residual_scale = 1.f;
  bool after_query_factor = false;
  float query_factor = 1.f;
};

// One call, with working defaults: HALF q, k, v projections with bias of a
// [2, 8, 64] input to hidden 64, no layer norm.
struct AttnProjCall {
  ovraDataType_t in = H, w = H, out = H, math = H;
  int batch = 2, seq = 8, input_size = 64, hidden = 64;
  int heads = 4;  // trans_out: head_size = hidden / heads
  bool q = true, k = true, v = true, bias = true;
  int mode = 0;
  ovraTransformerNormType_t ln_type = OVRA_TRANSFORMER_LAYERNORM;
  bool ln_scale = true, ln_bias = true;  // tensors given
  bool pack = false;
  int sequences = 3;  // pack mode: length of the valid-token tensor
  bool trans_out = false, store_ln = false, allow_tf32 = false;
  float alpha = 1.f, beta = 1.f, eps = 1e-5f;
  ovraDataType_t residual_dtype = NONE;  // NONE: the input's type (INT8 input: the output's)
  ovraDataType_t ln_out_dtype = NONE;
  bool use_quant = false;
  QuantSpec quant;
  uint32_t seed = 7;
  bool random_data = true;  // false: tensors exist but hold zeros (dry-mode launch tests)
};

// Tensors, descriptors and arguments of one call; tests replace arguments
// before run().
class AttnProjArgs {
 public:
  explicit AttnProjArgs(const AttnProjCall& c);
  ~AttnProjArgs();
  AttnProjArgs(const AttnProjArgs&) = delete;
  AttnProjArgs& operator=(const AttnProjArgs&) = delete;

  ovraStatus_t run(ovraHandle_t handle) const;
  // What the workspace query answers for this call.
  size_t workspaceQueryFor() const;

  AttnProjCall call;
  ovraTransformerAttnProjDescriptor_t desc = nullptr;
  ovraTransformerAttnProjQuantizeDescriptor_t quant_desc = nullptr;  // passed when use_quant
  bool pass_quant = false;
  bool pass_desc = true;  // false: NULL in place of the operation descriptor

  ovraTensorDescriptor_t input_desc = nullptr, residual_desc = nullptr, valid_token_desc = nullptr,
                         ln_scale_desc = nullptr, ln_bias_desc = nullptr, ln_out_desc = nullptr;
  ovraTensorDescriptor_t filter_desc[3] = {}, bias_desc[3] = {}, out_desc[3] = {};
  const void *input = nullptr, *residual = nullptr, *valid_token = nullptr, *ln_scale = nullptr, *ln_bias = nullptr;
  const void* filter[3] = {};
  const void* bias[3] = {};
  void* out[3] = {};
  void* ln_out = nullptr;
  void* workspace = nullptr;
  size_t workspace_size = 0;

  // The tensors and their values as stored.
  std::unique_ptr<DeviceTensor> t_input, t_residual, t_valid_token, t_ln_scale, t_ln_bias, t_ln_out, t_workspace;
  std::unique_ptr<DeviceTensor> t_filter[3], t_bias[3], t_out[3];
  std::unique_ptr<DeviceTensor> t_channel_pos[3], t_channel_scale[3];
  std::vector<double> v_input, v_residual, v_ln_scale, v_ln_bias;
  std::vector<double> v_filter[3], v_bias[3], v_channel_pos[3], v_channel_scale[3];

 private:
  ovraQuantizeDescriptor_t records_[11] = {};
};

// What the operator must write, in double (outputs rounded to their types).
struct Expected {
  std::vector<double> out[3];
  std::vector<double> ln_out;
};
Expected reference(const AttnProjArgs& a);

// Tolerance of DIFF1 and DIFF2 for an output type.
double tolerance(ovraDataType_t dtype);
// Compares one output with its reference: DIFF1/DIFF2 for floating types,
// at most one step anywhere for INT8.
void expectClose(ovraDataType_t dtype, const std::vector<double>& got, const std::vector<double>& want,
                 const std::string& what);

// The launches of the log that ran or were refused, by kernel name prefix.
std::vector<emu::LaunchRecord> launchesOf(const std::string& prefix);
// Demangled-free short name of a launch ("QDXAttnProjMain", ...).
std::string shortName(const emu::LaunchRecord& r);

}  // namespace attn_proj_test

#endif  // TESTS_KERNELS_TRANSFORMER_ATTN_PROJ_ATTN_PROJ_TEST_UTIL_H_
