#ifndef OVRA_EXTRA_KERNELS_TRANSFORMER_FFN_TRANSFORMER_FFN_H_
#define OVRA_EXTRA_KERNELS_TRANSFORMER_FFN_TRANSFORMER_FFN_H_
// The transformer FFN operator: its descriptor, the facts the entry derives
// for the kernel choice, the launches and the test-case record, and the
// layernorm code of its scama kernels. Host code only.
#include <cstdint>

#include "ovra.h"
#include "ovra_extra.h"

// The operation descriptor (fields in declaration order; defaults of create).
struct ovraTransformerFFNStruct {
  bool enable_inner_layernormal = false;
  bool enable_online_quantify = false;
  bool use_quantify_scale = false;
  bool use_quantify_offset = false;
  bool use_hp_active = false;
  bool residual_input_quant = false;
  bool local_input_quant = false;
  bool use_fc1_aftergemm_quant_params = false;
  bool use_fc2_aftergemm_quant_params = false;
  bool quant_per_tensor = false;
  bool is_qat_interface = false;    // set by a QAT descriptor call whose checks pass; never cleared
  bool call_set_precision = false;  // set by every precision-mode call; never cleared
  int16_t inter_pos = 0;
  int32_t fc1_output_pos = 0;
  int32_t fc1_output_offset = 0;
  int32_t qat_param2_pos = 0;
  int32_t qat_param2_offset = 0;
  int32_t fc1_after_gemm_position = 0;
  int32_t fc1_after_gemm_offset = 0;
  int32_t fc2_after_gemm_position = 0;
  int32_t fc2_after_gemm_offset = 0;
  int32_t hidden_size = 0;
  int32_t filter_size = 0;
  float inter_scale = 0.f;
  float post_scale = 1.f;
  float active_coef = 1.f;
  float layernorm_eps = 1e-7f;
  float fc1_output_scale = 0.f;
  float qat_param2_scale = 0.f;
  float fc1_after_gemm_scale = 0.f;
  float fc2_after_gemm_scale = 0.f;
  void* qat_dev_ptr1 = nullptr;
  void* qat_dev_ptr2 = nullptr;
  void* qat_dev_ptr3 = nullptr;
  void* qat_dev_ptr4 = nullptr;
  void* qat_dev_ptr5 = nullptr;
  void* qat_dev_ptr6 = nullptr;
  ovraActivationMode_t active_mode = static_cast<ovraActivationMode_t>(0);
  ovraDataType_t compute_dtype = OVRA_DTYPE_HALF;
  ovraTransformerLayernormResidualStructure_t layernorm_structure = OVRA_TRANSFORMER_NO_LAYERNORM_NO_RESIDUAL;
  int32_t allow_tf32 = 0;
  ovraTransformerNormType_t norm_type = OVRA_TRANSFORMER_LAYERNORM;
};

namespace ovra_extra {
namespace ffn {

// The compute type the operator uses: the descriptor's only after a
// precision-mode call or a successful QAT descriptor call, FLOAT otherwise.
inline ovraDataType_t effectiveComputeType(const ovraTransformerFFNStruct& d) {
  return (d.is_qat_interface || d.call_set_precision) ? d.compute_dtype : OVRA_DTYPE_FLOAT;
}

// The layernorm code of the scama kernels: (layernorm position x 16) +
// residual kind from the load-time table, plus 256 on the inner-layernorm
// route; a structure outside the table gives 0 (+ 256).
int layernormCode(ovraTransformerLayernormResidualStructure_t structure, bool inner_layernormal);

// Element size of a weights type as the FFN planners count it: HALF 2,
// FLOAT 4, INT8 1, INT16 2, anything else 0.
inline int weightElementSize(ovraDataType_t t) {
  switch (t) {
    case OVRA_DTYPE_HALF:
    case OVRA_DTYPE_INT16:
      return 2;
    case OVRA_DTYPE_FLOAT:
      return 4;
    case OVRA_DTYPE_INT8:
      return 1;
    default:
      return 0;
  }
}

// v rounded up to a multiple of a (a > 0), in 64 bits.
inline int64_t alignUp64(int64_t v, int64_t a) { return (v + a - 1) / a * a; }

// The model shape codes of the kernel choice: (512, 2048) 1, (768, 3072) 2,
// (1024, 4096) 3, (320, 1280) 5, (1024, 8192) 6, anything else 0 (the
// inner-layernorm route uses 4).
int specialScale(int hidden_size, int filter_size);

}  // namespace ffn
}  // namespace ovra_extra

#endif  // OVRA_EXTRA_KERNELS_TRANSFORMER_FFN_TRANSFORMER_FFN_H_
