#ifndef TESTS_KERNELS_TRANSFORMER_FFN_FFN_TEST_UTIL_H_
#define TESTS_KERNELS_TRANSFORMER_FFN_FFN_TEST_UTIL_H_
// Pieces the transformer FFN tests share: one call of ovraTransformerFFN
// built from a plain description (weights reformatted through the public
// functions and copied to device blocks of the queried size, every argument
// as passed), the double-precision reference of docs/kernels.md
// ("Transformer FFN"), and fixtures with a chosen device model and cluster
// limit.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "emu_control.h"
#include "ovra.h"
#include "ovra_extra.h"
#include "support/device_tensor.h"
#include "support/log_lines.h"

namespace ffn_test {

using ovra_test::Descriptor;
using ovra_test::DeviceTensor;

constexpr ovraDataType_t H = OVRA_DTYPE_HALF, F = OVRA_DTYPE_FLOAT, I8 = OVRA_DTYPE_INT8, I16 = OVRA_DTYPE_INT16;

// Fixed-point settings of a quantised call.
struct QuantSpec {
  int weights_pos = -7;
  float weights_scale = 1.f;
  int input_pos = -6;
  float input_scale = 1.f;
  int16_t inter_pos = -5;  // also the FC1 output position (set_v2)
  float inter_scale = 1.f;
  bool use_scale = true;
  bool online = false;
  // QAT interface
  bool qat = false;
  bool fc1_after = false, fc2_after = false;
  int fc1_after_pos = -3, fc2_after_pos = -4;
  float fc1_after_scale = 1.f, fc2_after_scale = 1.f;
  bool residual_input_quant = false;
  ovraDataType_t qat_compute = OVRA_DTYPE_HALF;
  float eps = 1e-5f;
};

// One call with working defaults: HALF [2, 8, 64] input, hidden 64, filter
// 256, GELU, no layer norm, on a QDX370 with 8 clusters.
struct FfnSpec {
  int batch = 2, seq = 8;
  bool rank2 = false;  // [batch * seq, hidden] input
  int hidden = 64, filter = 256;
  ovraDataType_t in = H, w = H;
  int structure = 0;
  ovraActivationMode_t act = OVRA_ACTIVATION_GELU;
  float coef = 1.f, post_scale = 1.f;
  ovraTransformerNormType_t norm = OVRA_TRANSFORMER_LAYERNORM;
  bool inner_ln = false, hp = false;
  bool precision = false;  // ovraSetTransformerFFNPrecisionMode(hp, compute)
  ovraDataType_t compute = H;
  int allow_tf32 = 0;
  int device_type = 5;
  int inner_layout = 1;  // 1: the matrices as [out, in], 0: [in, out]
  bool ln_scale = true, ln_bias = true;  // given when the structure has a norm
  bool quant = false;
  QuantSpec q;
  bool data = true;           // false: zero tensors, weights not reformatted (dry-mode tests)
  bool alloc_weights = true;  // false: one-element weight buffers (calls refused before any launch)
  uint32_t seed = 3;
};

// Tensors, descriptors and arguments of one call; tests replace arguments before run().
class FfnCall {
 public:
  explicit FfnCall(const FfnSpec& s);
  ~FfnCall();
  FfnCall(const FfnCall&) = delete;
  FfnCall& operator=(const FfnCall&) = delete;

  ovraStatus_t run(ovraHandle_t handle) const;
  size_t workspaceQuery(ovraHandle_t handle) const;
  std::vector<double> output() const { return t_output->download(); }
  int64_t rows() const { return int64_t{setup.batch} * setup.seq; }

  FfnSpec setup;
  ovraTransformerFFNDescriptor_t desc = nullptr;
  ovraTensorDescriptor_t input_desc = nullptr, inner_desc = nullptr, inner_bias_desc = nullptr,
                         outer_desc = nullptr, outer_bias_desc = nullptr, ln_scale_desc = nullptr,
                         ln_bias_desc = nullptr, output_desc = nullptr;
  const void *input = nullptr, *inner = nullptr, *inner_bias = nullptr, *outer = nullptr, *outer_bias = nullptr,
             *ln_scale = nullptr, *ln_bias = nullptr;
  void* workspace = nullptr;
  size_t workspace_size = 0;
  void* output_ptr = nullptr;

  // Values as stored: input [rows, h], w1 [f, h], w2 [h, f] (integers for
  // INT8 / INT16 weights), biases, norm parameters.
  std::vector<double> v_input, v_w1, v_w2, v_b1, v_b2, v_gamma, v_beta;
  int64_t inner_elements = 0, outer_elements = 0;  // reformatted buffer sizes
  std::unique_ptr<DeviceTensor> t_input, t_output, t_inner, t_outer, t_b1, t_b2, t_gamma, t_beta, t_workspace;
  ovraTensorDescriptor_t raw_inner_desc = nullptr, raw_outer_desc = nullptr;  // the 2-D matrices as held

 private:
  // What the call owns, whatever a test puts in the argument fields.
  ovraTransformerFFNDescriptor_t own_desc_ = nullptr;
  ovraTensorDescriptor_t own_inner_ = nullptr, own_outer_ = nullptr;
};

// What the operator must write, in double (rounded to the output type).
std::vector<double> reference(const FfnCall& c);

// DIFF1 and DIFF2 within tol.
void expectClose(const std::vector<double>& got, const std::vector<double>& want, double tol, const std::string& what);

// Raw bytes of values in a weights type (HALF rounded to nearest even).
std::vector<unsigned char> packed(ovraDataType_t t, const std::vector<double>& v);

// A fresh emulated device of `model` with the cluster limit, and a handle.
class FfnTest : public ovra_test::DeviceTest {
 protected:
  void device(const std::string& model, int cluster_limit) {
    useModel(model);
    emu::setClusterLimit(0, cluster_limit);
  }
  // Device 0 named as `model` (its arch) on a 16-cluster body, `limit`
  // clusters usable, PRAM 1 MiB, LRAM and SRAM of the named series.
  void deviceWithLimit(const std::string& model, int limit) {
    useModel("QDX290");
    emu::setDeviceName(0, model);
    const bool series500 = model.rfind("QDX59", 0) == 0;
    emu::setDeviceAttribute(0, 771, 1048576);
    emu::setDeviceAttribute(0, 770, series500 ? 786432 : 524288);
    emu::setDeviceAttribute(0, 774, 4194304);
    emu::setClusterLimit(0, limit);
  }
  void sync() { ASSERT_EQ(vuskQueueSync(queue()), vuskSuccess); }
  vuskQueue_t queue() {
    vuskQueue_t q = nullptr;
    ovraGetQueue(handle, &q);
    return q;
  }
};

// The same in dry mode with the log captured under the fixed clock.
class DryFfnTest : public FfnTest {
 protected:
  void SetUp() override {
    FfnTest::SetUp();
    emu::setDryMode(true);
    quill_extra::setClockForTesting(ovra_test::fixedClock);
  }
  void TearDown() override {
    quill_extra::setClockForTesting(nullptr);
    FfnTest::TearDown();
  }
  // The lines logged since the last call.
  std::string take() {
    const std::string all = log_.text();
    const std::string t = all.substr(mark_);
    mark_ = all.size();
    return t;
  }
  quill_extra::ScopedLogCapture log_;
  size_t mark_ = 0;
};

// Short kernel name of a launch ("QDXTransformerFFN_BERT_LATENCY", "QDXTransformerFFNScamaUnion4").
std::string shortName(const emu::LaunchRecord& r);

}  // namespace ffn_test

#endif  // TESTS_KERNELS_TRANSFORMER_FFN_FFN_TEST_UTIL_H_
