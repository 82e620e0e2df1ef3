#ifndef OVRA_EXTRA_KERNELS_TRANSFORMER_FFN_TRANSFORMER_FFN_CALL_H_
#define OVRA_EXTRA_KERNELS_TRANSFORMER_FFN_TRANSFORMER_FFN_CALL_H_
// One call of ovraTransformerFFN between its stages: the arguments, the facts
// the entry derives from them (checks, transformer_ffn.cpp), the test-case
// record (transformer_ffn_record.cpp), the launch policy and kernel choice
// (transformer_ffn_policy.cpp) and the launches (transformer_ffn_launch.cpp).
#include <cstddef>
#include <cstdint>

#include "kelm.h"
#include "kernels/transformer_ffn/transformer_ffn.h"
#include "ovra.h"
#include "vusk.h"

namespace ovra_extra {
namespace ffn {

// The call's arguments, as passed.
struct FfnArgs {
  ovraHandle_t handle;
  const ovraTransformerFFNStruct* desc;
  ovraTensorDescriptor_t input_desc;
  const void* input;
  ovraTensorDescriptor_t inner_weights_desc;
  const void* inner_weights;
  ovraTensorDescriptor_t inner_bias_desc;
  const void* inner_bias;
  ovraTensorDescriptor_t outer_weights_desc;
  const void* outer_weights;
  ovraTensorDescriptor_t outer_bias_desc;
  const void* outer_bias;
  ovraTensorDescriptor_t layernorm_scale_desc;
  const void* layernorm_scale;
  ovraTensorDescriptor_t layernorm_bias_desc;
  const void* layernorm_bias;
  void* workspace;
  size_t workspace_size;
  ovraTensorDescriptor_t output_desc;
  void* output;
};

// Position, scale and offset of a tensor descriptor (0, 1.0, 0 when it holds none).
struct FixedPoint {
  int position = 0;
  float scale = 1.f;
  int offset = 0;
};

// What the entry derives for the later stages.
struct FfnFacts {
  vuskQueue_t queue = nullptr;
  ovraQuantizeRoundMode_t round_mode = OVRA_ROUND_HALF_TO_EVEN;
  int input_dims[8] = {};
  int input_dim = 0;
  int64_t total_seq_len = 0;
  int batch_num = 0, seq_len = 0, rows = 0;
  int hidden_size = 0, filter_size = 0;
  ovraDataType_t input_dt = OVRA_DTYPE_INVALID, output_dt = OVRA_DTYPE_INVALID, weights_dt = OVRA_DTYPE_INVALID;
  int weights_dt_size = 0;
  ovraDataType_t compute_dt = OVRA_DTYPE_FLOAT;  // effective compute type
  JXdevice device = 0;
  int arch = 0;
  int cluster_limit = 0, cores_per_cluster = 0;
  uint32_t pram_total = 0;
  int hp_active_mode = 2;
  bool enable_feedforward = false;
  int special_scale = 0;
  bool is_nf_latency_cond = false;
  bool cond_sequence = false;
  bool meet_special_cond = false;
  int preferred_mode = 2;  // 1 throughput; 0 or 2 latency
  bool is_int8_370 = false, is_new_qat = false, use_int8_kernels = false;
  FixedPoint input_q, output_q, inner_q, outer_q;
};

// Launch policy: task type and dimensions, or a refusal (its line logged).
ovraStatus_t policyFunc(ovraHandle_t handle, vuskDim3_t* k_dim, vuskFunctionType_t* k_type,
                        const ovraTransformerFFNStruct* desc, ovraTensorDescriptor_t inner_weights_desc,
                        ovraTensorDescriptor_t input_desc, int special_scale, bool meet_special_cond,
                        bool cond_sequence, bool is_int8_370, bool is_new_qat, bool is_nf_latency_cond,
                        bool enable_feedforward);

// Whether the feed-forward kernels run in throughput mode (1) or latency
// mode (0), from the token count, the shape, the cluster limit and the PRAM
// (the rule the entry, the policy and the workspace query share).
int feedForwardMode(int rows, int hidden_size, int filter_size, ovraDataType_t weights_dt, ovraDataType_t input_dt,
                    ovraDataType_t compute_dt, int allow_tf32, int cluster_limit, uint32_t pram_bytes);

// The rest of a call that passed its checks: test-case record, launch
// policy, kernel choice and launch (transformer_ffn_launch.cpp).
ovraStatus_t runCall(const FfnArgs& a, FfnFacts& f);

}  // namespace ffn
}  // namespace ovra_extra

#endif  // OVRA_EXTRA_KERNELS_TRANSFORMER_FFN_TRANSFORMER_FFN_CALL_H_
