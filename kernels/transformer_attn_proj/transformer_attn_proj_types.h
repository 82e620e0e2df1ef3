#ifndef OVRA_EXTRA_KERNELS_TRANSFORMER_ATTN_PROJ_TRANSFORMER_ATTN_PROJ_TYPES_H_
#define OVRA_EXTRA_KERNELS_TRANSFORMER_ATTN_PROJ_TRANSFORMER_ATTN_PROJ_TYPES_H_
// The attention-projection records: the operation descriptor here, the
// quantize descriptor and the row tile of the main kernels (they cross to the
// device) in core/projection_kernel_args.h. Plain types only: device code
// includes this header too.
#include <cstddef>
#include <cstdint>

#include "core/projection_kernel_args.h"
#include "ovra.h"
#include "ovra_extra/core_types.h"
#include "ovra_extra/transformer_types.h"

// The values after create are the member initialisers.
struct ovraTransformerAttnProjStruct {
  ovraTransformerLayernormResidualStructure_t layernorm_residual_mode = OVRA_TRANSFORMER_NO_LAYERNORM_NO_RESIDUAL;
  ovraActivationDescriptor_t activation_desc = nullptr;  // always NULL: no activation follows the projection
  ovraDataType_t math_pre = OVRA_DTYPE_INVALID;
  bool q_has_value = false;
  bool k_has_value = false;
  bool v_has_value = false;
  bool has_bias = false;
  bool is_pack_mode = false;
  bool trans_out = false;
  bool store_layernorm_result = false;
  float alpha = 1.0f;
  float beta = 1.0f;
  float layernorm_eps = 1e-6f;
  int32_t packed_max_seq_len = 0;
  bool allow_tf32 = false;
  ovraTransformerNormType_t ln_type = OVRA_TRANSFORMER_LAYERNORM;
};

#endif  // OVRA_EXTRA_KERNELS_TRANSFORMER_ATTN_PROJ_TRANSFORMER_ATTN_PROJ_TYPES_H_
