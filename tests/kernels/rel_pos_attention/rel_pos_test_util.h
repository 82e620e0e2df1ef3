#ifndef TESTS_KERNELS_REL_POS_ATTENTION_REL_POS_TEST_UTIL_H_
#define TESTS_KERNELS_REL_POS_ATTENTION_REL_POS_TEST_UTIL_H_
// Relative-position attention tests: one call of either form from a plain
// description that tests mutate, the double-precision reference (written
// from docs/kernels.md, not from the device code) and the kernels' names.
#include <memory>
#include <string>
#include <vector>

#include "kernels/rel_pos_attention/rel_pos_attention.h"
#include "kernels/window_attention/attention_test_util.h"

namespace rel_pos_test {

using attn_test::DeviceTensor;

// ovraRelPositionMultiHeadAttention (token-major) or its _v2 (head-major)
// with working defaults: FLOAT, batch 2, 6 queries over 10 keys, 4 heads of
// 16, a mask, fill -10000 under FILLZERO, no value position vectors.
struct RelPosCall {
  bool head_major = false;
  ovraDataType_t dtype = OVRA_DTYPE_FLOAT;
  int batch = 2, seq_q = 6, seq_kv = 10, heads = 4, head_size = 16;
  bool with_pv = false;  // value_relative_position given
  bool set_desc = true;  // false: the descriptor as created (no mask)
  float fill = -10000.f;
  ovraRelPosAttnMaskImplType_t impl = OVRA_REL_POS_ATTN_MASK_SOFTMAX_FILLZERO;
  int allow_tf32 = 0;

  RelPosCall() = default;
  RelPosCall(const RelPosCall&) = delete;
  RelPosCall& operator=(const RelPosCall&) = delete;
  ~RelPosCall();

  RelPosCall& make(ovraHandle_t h);
  // Random inputs (in [-1, 1), biases and position vectors in [-0.5, 0.5),
  // a quarter of the mask set to 1); the output filled with a sentinel.
  void fill_inputs(uint32_t seed);
  ovraStatus_t run() const;
  // The reference output [batch, seq_q, heads, head_size] of the stored values.
  std::vector<double> reference() const;

  std::unique_ptr<DeviceTensor> q, k, v, pk, pv, m, bu, bv, w, b, out;
  ovraRelPositionMultiHeadAttentionDescriptor_t desc = nullptr;
  // The arguments (tests may replace them).
  ovraHandle_t handle = nullptr;
  ovraRelPositionMultiHeadAttentionDescriptor_t op_desc = nullptr;
  void* workspace = nullptr;
  size_t workspace_size = 0;
  ovraTensorDescriptor_t query_desc = nullptr, key_desc = nullptr, value_desc = nullptr, krp_desc = nullptr,
                         vrp_desc = nullptr, mask_desc = nullptr, u_desc = nullptr, v_desc = nullptr,
                         weight_desc = nullptr, bias_desc = nullptr, output_desc = nullptr;
  const void *query = nullptr, *key = nullptr, *value = nullptr, *krp = nullptr, *vrp = nullptr, *mask = nullptr,
             *u = nullptr, *v_bias = nullptr, *weight = nullptr, *bias = nullptr;
  void* output = nullptr;
};

// Tolerance of DIFF1 and DIFF2 (docs/kernels.md).
inline double tolerance(ovraDataType_t dtype) { return dtype == OVRA_DTYPE_FLOAT ? 1e-5 : 3e-3; }

// Mangled names of the token-major instance and of a head-major instance.
std::string tokenMajorKernel(ovraDataType_t dtype);
std::string headMajorKernel(ovraDataType_t dtype, int act_pref);

}  // namespace rel_pos_test

#endif  // TESTS_KERNELS_REL_POS_ATTENTION_REL_POS_TEST_UTIL_H_
