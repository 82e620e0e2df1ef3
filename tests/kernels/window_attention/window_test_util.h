#ifndef TESTS_KERNELS_WINDOW_ATTENTION_WINDOW_TEST_UTIL_H_
#define TESTS_KERNELS_WINDOW_ATTENTION_WINDOW_TEST_UTIL_H_
// Window-attention tests: one call from a plain description that tests
// mutate, the double-precision reference (written from docs/kernels.md, not
// from the device code) and the kernels' mangled names.
#include <memory>
#include <string>
#include <vector>

#include "kernels/window_attention/attention_test_util.h"

namespace window_test {

using attn_test::DeviceTensor;

// ovraWindowAttention with working defaults: FLOAT, 4 windows of 2 heads,
// 8 queries over 12 keys of 16 values, no mask.
struct WindowCall {
  ovraDataType_t dtype = OVRA_DTYPE_FLOAT;
  ovraDataType_t compute = OVRA_DTYPE_INVALID;
  ovraActivationPreference_t act_pref = OVRA_ACTIVATION_HIGH_PRECISION;
  float factor = 0.25f;
  bool after = false;  // is_mul_factor_after_qk
  int batch = 4, heads = 2, seq_q = 8, seq_kv = 12, head_size = 16;
  int pats = 0;            // 0: no mask
  bool score_output = false;  // the descriptor's output_qk flag, and a score output tensor
  int choose = 0;          // choose_kernel_mask

  WindowCall() = default;
  WindowCall(const WindowCall&) = delete;
  WindowCall& operator=(const WindowCall&) = delete;
  ~WindowCall();

  // Creates the descriptor and tensors and points every argument at them.
  WindowCall& make(ovraHandle_t h);
  // Random inputs (queries and keys in [-1, 1), pos in [-1, 1), values in
  // [-0.5, 0.5), mask 0 or -100); the outputs filled with a sentinel.
  void fill(uint32_t seed);
  ovraStatus_t run() const;

  std::unique_ptr<DeviceTensor> q, k, v, p, m, out, qk;
  ovraWindowAttentionDescriptor_t desc = nullptr;
  // The arguments (tests may replace them).
  ovraHandle_t handle = nullptr;
  ovraWindowAttentionDescriptor_t desc_arg = nullptr;
  ovraWindowAttentionQuantizeDescriptor_t qat_desc = nullptr;
  ovraTensorDescriptor_t query_desc = nullptr, key_desc = nullptr, value_desc = nullptr, pos_desc = nullptr,
                         mask_desc = nullptr, output_qk_desc = nullptr, output_desc = nullptr;
  const void *query = nullptr, *key = nullptr, *value = nullptr, *pos = nullptr, *mask = nullptr;
  void *workspace = nullptr, *output_qk = nullptr, *output = nullptr;
  size_t workspace_size = 0;
};

// The reference: out [batch, Sq, H, D] and the probabilities [batch, H, Sq,
// Skv] from the values as stored (mask empty: none).
struct WindowResult {
  std::vector<double> out, probs;
};
WindowResult windowReference(const WindowCall& c, const std::vector<double>& q, const std::vector<double>& k,
                             const std::vector<double>& v, const std::vector<double>& pos,
                             const std::vector<double>& mask);

// Tolerance of DIFF1 and DIFF2 (docs/kernels.md).
double tolerance(ovraDataType_t dtype, ovraDataType_t compute);

// Mangled name of a window-attention instance: kernel "Throughput",
// "Latency" or "Default"; input and compute HALF or FLOAT; quantised or not.
std::string kernelName(const std::string& kernel, ovraDataType_t input, ovraDataType_t compute, bool quant = false);
// Display name as the operator records it in the descriptor.
std::string displayName(const std::string& kernel, ovraDataType_t input, ovraDataType_t compute);

}  // namespace window_test

#endif  // TESTS_KERNELS_WINDOW_ATTENTION_WINDOW_TEST_UTIL_H_
