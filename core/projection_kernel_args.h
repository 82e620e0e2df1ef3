#ifndef OVRA_EXTRA_CORE_PROJECTION_KERNEL_ARGS_H_
#define OVRA_EXTRA_CORE_PROJECTION_KERNEL_ARGS_H_
// What the attention-projection main kernels take: the quantize record
// (passed by value: its layout is fixed), the row tile and their parameter
// list, so that the projection body (core/device/projection.h) and the
// kernels' stubs and tables agree. Plain types only: host and device files
// include it.
#include <cstddef>
#include <cstdint>

#include "ovra.h"
#include "ovra_extra/core_types.h"
#include "ovra_extra/transformer_types.h"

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

// The 40 parameters of the three main families, in order (bias before scale).
#define OVRA_ATTN_PROJ_MAIN_PARAMS                                                                                     \
  (const void* input, const void* residual, const void* q_filter, const void* k_filter, const void* v_filter,          \
   const void* q_bias, const void* k_bias, const void* v_bias, const void* valid_token, const void* layernorm_bias,    \
   const void* layernorm_scale, void* q_out, void* k_out, void* v_out, void* layernorm_out, void* workspace,           \
   int batch_size, int seq_len, int input_size, int head_num, int head_size, int hidden_size, float alpha, float beta, \
   float layernorm_eps, bool is_pack_mode, bool trans_out, bool q_has_value, bool k_has_value, bool v_has_value,       \
   bool has_bias, ovraTransformerLayernormResidualStructure_t layernorm_residual_mode, bool store_layernorm_result,    \
   bool throughput, bool allow_tf32, ovraDataType_t layernorm_out_dtype, ovraDataType_t residual_dtype,                \
   ovraTransformerNormType_t ln_type, ovraTransformerAttnProjQuantizeStruct quant, TileAttnProj tile)
#define OVRA_ATTN_PROJ_MAIN_ARGS                                                                                       \
  input, residual, q_filter, k_filter, v_filter, q_bias, k_bias, v_bias, valid_token, layernorm_bias, layernorm_scale, \
      q_out, k_out, v_out, layernorm_out, workspace, batch_size, seq_len, input_size, head_num, head_size,             \
      hidden_size, alpha, beta, layernorm_eps, is_pack_mode, trans_out, q_has_value, k_has_value, v_has_value,         \
      has_bias, layernorm_residual_mode, store_layernorm_result, throughput, allow_tf32, layernorm_out_dtype,          \
      residual_dtype, ln_type, quant, tile

#endif  // OVRA_EXTRA_CORE_PROJECTION_KERNEL_ARGS_H_
