#ifndef TESTS_KERNELS_TRANSFORMER_FEED_FORWARD_FF_TEST_UTIL_H_
#define TESTS_KERNELS_TRANSFORMER_FEED_FORWARD_FF_TEST_UTIL_H_
// Pieces the feed-forward tests share: one call of ovraTransformerFeedForward
// built from a plain description (tensors on the emulated device, the
// descriptors, every argument as passed), the double-precision reference of
// docs/kernels.md ("Transformer feed-forward"), and launch-log helpers.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "emu_control.h"
#include "kernels/transformer_feed_forward/transformer_feed_forward_types.h"
#include "ovra.h"
#include "ovra_extra.h"
#include "support/device_tensor.h"
#include "support/launch_checks.h"
#include "support/log_lines.h"

namespace ff_test {

using ovra_test::Descriptor;
using ovra_test::DeviceTensor;
using ovra_test::DeviceTest;

constexpr ovraDataType_t F = OVRA_DTYPE_FLOAT, H = OVRA_DTYPE_HALF, I8 = OVRA_DTYPE_INT8, B = OVRA_DTYPE_BFLOAT16,
                         I32 = OVRA_DTYPE_INT32;

// Quantisation of an int8-filter call.
struct QuantSpec {
  bool ptq = false;         // weight-only (input layout NONE); otherwise the input is quantised too
  bool deprecated = false;  // the deprecated setter: filter positions from the filter tensors
  int bits = 8;
  bool per_channel = false;  // weight-only only: per-channel filter factors (device arrays)
  int input_pos = -6;
  float input_scale = 1.f;
  int filter_pos = -6;
  float filter_scale = 1.25f;
  int fc2_filter_pos = -7;
  float fc2_filter_scale = 1.f;
  int gate_pos = -6;
  float gate_scale = 1.f;
  int out1_pos = -6;
  float out1_scale = 1.f;
  bool after_gemm = false;
  int ag1_pos = -4;
  float ag1_scale = 1.f;
  int ag2_pos = -4;
  float ag2_scale = 1.f;
  bool residual_quant = false;
};

// One call, with working defaults: HALF data and compute, [2, 8, 64] input,
// filter_size 256, biases, pre layer norm with the outside residual (5), GELU.
struct FfCase {
  ovraDataType_t data = H, filter = OVRA_DTYPE_INVALID, compute = H;  // filter INVALID: the data type
  int batch = 2, seq = 8;
  bool two_d = false;  // input [batch, hidden]
  int hidden = 64, filter_size = 256;
  int structure = 5;
  ovraTransformerNormType_t norm = OVRA_TRANSFORMER_LAYERNORM;
  bool fc1_bias = true, fc2_bias = true;
  bool gated = false, gate_bias = true;
  bool ln_scale = true, ln_bias = true;
  ovraActivationMode_t act = OVRA_ACTIVATION_GELU;
  ovraActivationPreference_t prefer = OVRA_ACTIVATION_HIGH_PRECISION;
  float coef = 1.f;
  float eps = 1e-5f, post_scale = 1.f, residual_scale = 1.f;
  int allow_tf32 = 0;
  bool use_quant = false;
  QuantSpec quant;
  bool query_workspace = true;  // allocate what the _v2 query answers (else no workspace)
  uint32_t seed = 11;
  bool random_data = true;  // false: tensors hold zeros (dry-mode tests)

  ovraDataType_t filterType() const { return filter == OVRA_DTYPE_INVALID ? data : filter; }
  int64_t rows() const { return int64_t{batch} * (two_d ? 1 : seq); }
};

// Tensors, descriptors and arguments of one call; tests replace arguments
// (or descriptor fields) before run().
class FfArgs {
 public:
  explicit FfArgs(const FfCase& c, ovraHandle_t handle = nullptr);
  ~FfArgs();
  FfArgs(const FfArgs&) = delete;
  FfArgs& operator=(const FfArgs&) = delete;

  ovraStatus_t run(ovraHandle_t handle) const;
  size_t queryWorkspace(ovraHandle_t handle) const;
  void allocateWorkspace(size_t bytes);
  std::vector<double> result() const { return t_output->download(); }

  FfCase c;
  ovraTransformerFeedForwardDescriptor_t desc = nullptr;
  ovraActivationDescriptor_t act = nullptr;
  ovraTransformerFeedForwardQuantizeDescriptor_t quant = nullptr;  // passed when use_quant

  // The 22 arguments after the handle, as run() passes them.
  ovraTransformerFeedForwardDescriptor_t a_desc = nullptr;
  ovraActivationDescriptor_t a_act = nullptr;
  ovraTransformerFeedForwardQuantizeDescriptor_t a_quant = nullptr;
  ovraTensorDescriptor_t input_desc = nullptr, fc1_desc = nullptr, fc1_bias_desc = nullptr, fc2_desc = nullptr,
                         fc2_bias_desc = nullptr, ln_scale_desc = nullptr, ln_bias_desc = nullptr,
                         output_desc = nullptr;
  const void *input = nullptr, *fc1 = nullptr, *fc1_bias = nullptr, *fc2 = nullptr, *fc2_bias = nullptr,
             *ln_scale = nullptr, *ln_bias = nullptr;
  void* workspace = nullptr;
  size_t workspace_size = 0;
  void* output = nullptr;

  std::unique_ptr<DeviceTensor> t_input, t_fc1, t_fc1_bias, t_fc2, t_fc2_bias, t_ln_scale, t_ln_bias, t_gate,
      t_gate_bias, t_output, t_workspace;
  std::unique_ptr<DeviceTensor> t_ch_pos[3], t_ch_scale[3];  // fc1, gate, fc2 per-channel arrays
  // Values as stored; int8 filters as their integers (4-bit: unpacked).
  std::vector<double> v_input, v_fc1, v_fc1_bias, v_fc2, v_fc2_bias, v_ln_scale, v_ln_bias, v_gate, v_gate_bias;
  std::vector<double> v_ch_pos[3], v_ch_scale[3];

 private:
  ovraQuantizeDescriptor_t records_[10] = {};
};

// What the operator must write, in double (rounded where the definition rounds).
std::vector<double> reference(const FfArgs& a);

// Tolerance of DIFF1 and DIFF2 for a data type (int8 filters: quantised).
double tolerance(ovraDataType_t dtype, bool quantised = false);
void expectClose(const std::vector<double>& got, const std::vector<double>& want, double tol, const std::string& what);

// Launches of the log whose kernel name contains `part`.
std::vector<emu::LaunchRecord> launchesOf(const std::string& part);

// A test on a fresh device with the captured log under the fixed clock.
class FfTest : public ovra_test::DeviceTest {
 protected:
  void SetUp() override;
  void TearDown() override;
  std::string logText() const { return log_.text(); }
  // What was logged since the previous call.
  std::string takeLog();

 private:
  size_t taken_ = 0;
  quill_extra::ScopedLogCapture log_;
};

// The same in dry mode (launches validated and logged, no device code).
class DryFfTest : public FfTest {
 protected:
  void SetUp() override;
};

}  // namespace ff_test

#endif  // TESTS_KERNELS_TRANSFORMER_FEED_FORWARD_FF_TEST_UTIL_H_
