#ifndef OVRA_EXTRA_KERNELS_TRANSFORMER_ATTN_PROJ_TRANSFORMER_ATTN_PROJ_TYPES_H_
#define OVRA_EXTRA_KERNELS_TRANSFORMER_ATTN_PROJ_TRANSFORMER_ATTN_PROJ_TYPES_H_
// The attention-projection records: the operation descriptor, the quantize
// descriptor (passed to the kernels by value: its layout is fixed) and the
// row tile of the main kernels. Plain types only: device code includes this
// header too.
#include <cstddef>
#include <cstdint>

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

// 792 bytes: eleven quantize records, then the flags and factors.
struct ovraTransformerAttnProjQuantizeStruct {
  ovraQuantizeStruct input_quant_param;
  ovraQuantizeStruct q_filter_quant_param;  // fake_quant_: after-GEMM requantisation of the query
  ovraQuantizeStruct k_filter_quant_param;  // fake_quant_: ... of the key
  ovraQuantizeStruct v_filter_quant_param;  // fake_quant_: ... of the value
  ovraQuantizeStruct query_out_quant_param;
  ovraQuantizeStruct key_out_quant_param;
  ovraQuantizeStruct value_out_quant_param;
  ovraQuantizeStruct query_aftergemm_quant_param;
  ovraQuantizeStruct key_aftergemm_quant_param;
  ovraQuantizeStruct value_aftergemm_quant_param;
  ovraQuantizeStruct residual_input_quant_param;
  bool use_quantify_scale;
  bool use_quantify_offset;
  bool residual_input_quant;
  bool quant_per_tensor;
  bool after_query_factor;
  bool follow_filter_dtype;  // input and filter are both quantised, or both not
  int32_t quant_bit_size;    // bit width of the filters (4: two values per byte)
  float query_requant_factor;
  float key_requant_factor;
  float value_requant_factor;
  float query_factor;
  uint8_t reserved_area[144];
};
static_assert(sizeof(ovraQuantizeStruct) == 56, "quantize records are embedded whole");
static_assert(offsetof(ovraTransformerAttnProjQuantizeStruct, residual_input_quant_param) == 560, "layout");
static_assert(offsetof(ovraTransformerAttnProjQuantizeStruct, use_quantify_scale) == 616, "layout");
static_assert(offsetof(ovraTransformerAttnProjQuantizeStruct, quant_bit_size) == 624, "layout");
static_assert(offsetof(ovraTransformerAttnProjQuantizeStruct, query_factor) == 640, "layout");
static_assert(offsetof(ovraTransformerAttnProjQuantizeStruct, reserved_area) == 644, "layout");
static_assert(sizeof(ovraTransformerAttnProjQuantizeStruct) == 792, "the record crosses to the device by value");

// Row tile of the main kernels (last argument). The first two words are 0.
struct TileAttnProj {
  int32_t reserved0;
  int32_t reserved1;
  int32_t tile_m;  // rows per tile of one cluster
  int32_t tile_n;  // output columns per tile
};
static_assert(sizeof(TileAttnProj) == 16, "TileAttnProj crosses to the device by value");

#endif  // OVRA_EXTRA_KERNELS_TRANSFORMER_ATTN_PROJ_TRANSFORMER_ATTN_PROJ_TYPES_H_
