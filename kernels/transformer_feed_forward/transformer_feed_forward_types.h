#ifndef OVRA_EXTRA_KERNELS_TRANSFORMER_FEED_FORWARD_TRANSFORMER_FEED_FORWARD_TYPES_H_
#define OVRA_EXTRA_KERNELS_TRANSFORMER_FEED_FORWARD_TRANSFORMER_FEED_FORWARD_TYPES_H_
// The two descriptors of transformer feed-forward. Callers hold them as the
// opaque pointers of include/ovra_extra/transformer_feed_forward.h; the
// operator, its workspace queries, its launchers and the transformer FFN read
// the fields directly. Platform and public headers only.
#include <cstddef>
#include <cstdint>

#include "ovra.h"
#include "ovra_extra/core_types.h"
#include "ovra_extra/transformer_feed_forward.h"
#include "ovra_extra/transformer_types.h"

struct ovraTransformerFeedForwardStruct {
  float post_scale = 1.0f;
  float residual_scale = 1.0f;
  float layernorm_eps = 1e-6f;
  ovraDataType_t compute_dtype = OVRA_DTYPE_FLOAT;
  ovraTransformerLayernormResidualStructure_t layernorm_structure = OVRA_TRANSFORMER_PRE_LAYERNORM_OUTSIDE_RESIDUAL;
  int32_t allow_tf32 = 0;
  ovraTransformerNormType_t norm_type = OVRA_TRANSFORMER_LAYERNORM;
  // The gate: both filter members set make the block gated.
  ovraTensorStruct* gate_filters_desc = nullptr;
  const void* gate_filters = nullptr;
  ovraTensorStruct* gate_bias_desc = nullptr;
  const void* gate_bias = nullptr;
  // Stored by ovraSetTransformerFeedForwardMethod; read by no operation.
  int32_t method[8] = {0, 0, 0, 0, 0, 4, 3, 3};
  bool method_override = false;
};

// A header of flags, then ten generic quantize records by value.
struct ovraTransformerFeedForwardQuantizeStruct {
  bool use_quantize_desc;  // filled from generic records (_v2, _v3)
  bool is_qat_interface;
  bool quant_per_tensor;
  bool residual_input_quant;
  bool local_input_quant;
  bool use_fc1_after_gemm_quant_params;
  bool use_fc2_after_gemm_quant_params;
  ovraQuantizeStruct local_input_quant_param;     // 0: read by no operation
  ovraQuantizeStruct fc1_input_quant_param;       // 1
  ovraQuantizeStruct fc1_filters_quant_param;     // 2
  ovraQuantizeStruct fc1_after_gemm_quant_param;  // 3
  ovraQuantizeStruct gate_filters_quant_param;    // 4
  ovraQuantizeStruct spare_quant_param;           // 5: read by no operation
  ovraQuantizeStruct fc1_output_quant_param;      // 6
  ovraQuantizeStruct fc2_filters_quant_param;     // 7
  ovraQuantizeStruct fc2_after_gemm_quant_param;  // 8
  ovraQuantizeStruct residual_input_quant_param;  // 9: read by no operation

  // Record i in the order above.
  ovraQuantizeStruct& record(int i) { return (&local_input_quant_param)[i]; }
  const ovraQuantizeStruct& record(int i) const { return (&local_input_quant_param)[i]; }
};

constexpr int kFeedForwardQuantRecords = 10;
static_assert(offsetof(ovraTransformerFeedForwardQuantizeStruct, residual_input_quant_param) ==
                  offsetof(ovraTransformerFeedForwardQuantizeStruct, local_input_quant_param) +
                      9 * sizeof(ovraQuantizeStruct),
              "the records follow one another as an array");

#endif  // OVRA_EXTRA_KERNELS_TRANSFORMER_FEED_FORWARD_TRANSFORMER_FEED_FORWARD_TYPES_H_
