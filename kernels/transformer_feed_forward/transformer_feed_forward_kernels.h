#ifndef OVRA_EXTRA_KERNELS_TRANSFORMER_FEED_FORWARD_TRANSFORMER_FEED_FORWARD_KERNELS_H_
#define OVRA_EXTRA_KERNELS_TRANSFORMER_FEED_FORWARD_TRANSFORMER_FEED_FORWARD_KERNELS_H_
// The kernels of transformer feed-forward, which the transformer FFN launches
// too: what each computes is docs/kernels.md, "Transformer feed-forward".
// Host launch stubs are defined with their device code in the *_device.cpp
// files of this folder; launch them through ovra_extra::launchKernel
// (core/launch.h), never by calling a stub directly. Platform headers only:
// device code includes this header.
//
//   QDXTransformerFeedForward<T, W, Tc>          whole block, one launch (latency)
//   QDXTransformerFeedForwardGated<T, W, Tc>     the same with the gate
//   QDXTransformerFeedForwardQAT<T, signed char, Tc>   int8 filters and input
//   QDXTransformerFFNThroughputUnion2<T, W, Tc>  whole block, Union2 throughput tasks
//   QDXTransformerFeedForwardFcProj<T, W, Tc, P, B>    one projection (fuse-GEMM mode)
//   QDXFFNFuseGemmLg<T, W, Tc>                   one projection (GEMM-large mode)
//
// T: data type of input, output, biases and norm parameters; W: filter type;
// Tc: compute type. Every instance registered: see the device images.
#include <cstddef>
#include <cstdint>

#include "core/launch_stub.h"
#include "core/fuse_gemm_types.h"
#include "ovra.h"
#include "ovra_extra/transformer_types.h"

// FC method of one projection in the fuse-GEMM mode (FeedForwardTile): the
// kernel instance a projection runs. 0 and 1 take the whole K at once (1 with
// half the weight memory per tile); 2 steps through K.
enum loop_policy_t : int {
  FC_METHOD_WHOLE_K = 0,
  FC_METHOD_WHOLE_K_HALF_PRAM = 1,
  FC_METHOD_K_STEPS = 2,
};

// Fixed-point parameters of the first projection of the QAT latency kernel
// (by value, 64 bytes). An integer q of a record (position p, scale s) stands
// for q * 2^p / s. The GEMM's int32 sum stands for acc * 2^gemm_position *
// gemm_scale: the after-GEMM integer when use_after_gemm_quant, else the real
// product.
struct fc1QATParam_t {
  int32_t quant_mode;                  // 0: mode of the filter record
  ovraQuantizeRoundMode_t round_mode;  // 4
  bool residual_input_quant;           // 8
  bool use_after_gemm_quant;           // 9
  int32_t gemm_position;               // 12
  float gemm_scale;                    // 16
  int32_t input_position;              // 20: the projection's input
  int32_t input_offset;                // 24
  float input_scale;                   // 28
  int32_t filter_position;             // 32
  int32_t filter_offset;               // 36
  float filter_scale;                  // 40
  int32_t after_gemm_position;         // 44
  int32_t after_gemm_offset;           // 48
  float after_gemm_scale;              // 52
  uint8_t reserved[8];                 // 56: zero
};
static_assert(sizeof(fc1QATParam_t) == 64, "fc1QATParam_t crosses to the device by value");
static_assert(offsetof(fc1QATParam_t, gemm_position) == 12, "fc1QATParam_t layout");
static_assert(offsetof(fc1QATParam_t, reserved) == 56, "fc1QATParam_t layout");

// The second projection (80 bytes): the fields of fc1QATParam_t for it (its
// input is the first projection's output), then the block input's record,
// which quantises the residual.
struct fc2QATParam_t {
  int32_t quant_mode;
  ovraQuantizeRoundMode_t round_mode;
  bool residual_input_quant;
  bool use_after_gemm_quant;
  int32_t gemm_position;
  float gemm_scale;
  int32_t input_position;
  int32_t input_offset;
  float input_scale;
  int32_t filter_position;
  int32_t filter_offset;
  float filter_scale;
  int32_t after_gemm_position;
  int32_t after_gemm_offset;
  float after_gemm_scale;
  int32_t residual_input_position;  // 56
  int32_t residual_input_offset;    // 60
  float residual_input_scale;       // 64
  uint8_t reserved[12];             // 68: zero
};
static_assert(sizeof(fc2QATParam_t) == 80, "fc2QATParam_t crosses to the device by value");
static_assert(offsetof(fc2QATParam_t, residual_input_position) == 56, "fc2QATParam_t layout");

// ---- latency: the whole block in one launch (22 parameters) ----------------------------
// workspace / workspace_size: the caller's scratch (the emulated kernel needs none).
#define OVRA_FF_LATENCY_PARAMS                                                                                  \
  (T * input, W * fc1_filters, T * fc1_bias, W * fc2_filters, T * fc2_bias, T * layernorm_scale,                \
   T * layernorm_bias, void* workspace, unsigned long workspace_size, T* output, int total_seq, int hidden_size, \
   int filter_size, ovraActivationPreference_t active_prefer, float post_scale, float residual_scale,            \
   float active_coef, float layernorm_eps, ovraActivationMode_t active_mode,                                    \
   ovraTransformerLayernormResidualStructure_t layernorm_structure, bool use_tf32,                              \
   ovraTransformerNormType_t norm_type)
#define OVRA_FF_LATENCY_ARGS                                                                                       \
  input, fc1_filters, fc1_bias, fc2_filters, fc2_bias, layernorm_scale, layernorm_bias, workspace, workspace_size, \
      output, total_seq, hidden_size, filter_size, active_prefer, post_scale, residual_scale, active_coef,         \
      layernorm_eps, active_mode, layernorm_structure, use_tf32, norm_type
// Instances <float, float, float>, <half, half, float>, <half, half, half>,
// <__kesh_bfloat16, __kesh_bfloat16, float>.
template <typename T, typename W, typename Tc>
void QDXTransformerFeedForward OVRA_FF_LATENCY_PARAMS;

// ---- latency, gated (24 parameters: the gate after fc1) ---------------------------------
#define OVRA_FF_GATED_PARAMS                                                                                     \
  (T * input, W * fc1_filters, T * fc1_bias, W * gate_filters, T * gate_bias, W * fc2_filters, T * fc2_bias,     \
   T * layernorm_scale, T * layernorm_bias, void* workspace, unsigned long workspace_size, T* output,            \
   int total_seq, int hidden_size, int filter_size, ovraActivationPreference_t active_prefer, float post_scale,   \
   float residual_scale, float active_coef, float layernorm_eps, ovraActivationMode_t active_mode,               \
   ovraTransformerLayernormResidualStructure_t layernorm_structure, bool use_tf32,                               \
   ovraTransformerNormType_t norm_type)
#define OVRA_FF_GATED_ARGS                                                                                           \
  input, fc1_filters, fc1_bias, gate_filters, gate_bias, fc2_filters, fc2_bias, layernorm_scale, layernorm_bias,     \
      workspace, workspace_size, output, total_seq, hidden_size, filter_size, active_prefer, post_scale,              \
      residual_scale, active_coef, layernorm_eps, active_mode, layernorm_structure, use_tf32, norm_type
// Instances as QDXTransformerFeedForward.
template <typename T, typename W, typename Tc>
void QDXTransformerFeedForwardGated OVRA_FF_GATED_PARAMS;

// ---- latency, int8 filters and input (23 parameters) -----------------------------------
#define OVRA_FF_QAT_PARAMS                                                                                      \
  (T * input, W * fc1_filters, T * fc1_bias, W * fc2_filters, T * fc2_bias, T * layernorm_scale,                \
   T * layernorm_bias, void* workspace, size_t workspace_size, T* output, int total_seq, int hidden_size,       \
   int filter_size, ovraActivationPreference_t active_prefer, float post_scale, float residual_scale,           \
   float active_coef, float layernorm_eps, ovraActivationMode_t active_mode,                                    \
   ovraTransformerLayernormResidualStructure_t layernorm_structure, fc1QATParam_t fc1_param,                    \
   fc2QATParam_t fc2_param, ovraTransformerNormType_t norm_type)
#define OVRA_FF_QAT_ARGS                                                                                           \
  input, fc1_filters, fc1_bias, fc2_filters, fc2_bias, layernorm_scale, layernorm_bias, workspace, workspace_size, \
      output, total_seq, hidden_size, filter_size, active_prefer, post_scale, residual_scale, active_coef,         \
      layernorm_eps, active_mode, layernorm_structure, fc1_param, fc2_param, norm_type
// Instances <half, signed char, half>, <half, signed char, float>,
// <float, signed char, float>.
template <typename T, typename W, typename Tc>
void QDXTransformerFeedForwardQAT OVRA_FF_QAT_PARAMS;

// ---- throughput: the whole block on Union2 tasks (55 parameters) -----------------------
// Arguments 12..27: (position, scale) pairs of the int8 instances (zeros
// otherwise); 28..33 the shape; 39..47 the on-chip budgets and the
// throughputModeInit tile; 49..51 the int8 flags; 55 gated (the gate
// pointers may be NULL otherwise). workspace: at most 64 bytes (the emulated
// kernel needs none).
#define OVRA_FF_THROUGHPUT_PARAMS                                                                                    \
  (void* workspace, T* output, T* input, W* fc1_filters, T* fc1_bias, W* gate_filters, T* gate_bias, W* fc2_filters, \
   T* fc2_bias, T* layernorm_scale, T* layernorm_bias, int fc1_input_position, float fc1_input_scale,                \
   int fc1_filter_position, float fc1_filter_scale, int fc2_filter_position, float fc2_filter_scale,                 \
   int fc1_output_position, float fc1_output_scale, int fc1_after_gemm_position, float fc1_after_gemm_scale,         \
   int fc1_gemm_position, float fc1_gemm_scale, int fc2_after_gemm_position, float fc2_after_gemm_scale,             \
   int fc2_gemm_position, float fc2_gemm_scale, int batch, int seq_len, int hidden_size, int hidden_align,           \
   int filter_size, int filter_align, ovraActivationMode_t active_mode,                                              \
   ovraTransformerLayernormResidualStructure_t layernorm_structure, float post_scale, float residual_scale,           \
   float active_coef, unsigned int lram_budget, unsigned int sram_budget, unsigned int pram_size, int filter_tile,    \
   int rows_per_cluster, int rows_per_core, bool stage2_split, int stage2_rows, int hp_active_mode,                  \
   float layernorm_eps, bool residual_input_quant, bool use_fc1_after_gemm_quant, bool use_fc2_after_gemm_quant,     \
   ovraQuantizeRoundMode_t round_mode, int use_tf32, ovraTransformerNormType_t norm_type, bool gated)
#define OVRA_FF_THROUGHPUT_ARGS                                                                                      \
  workspace, output, input, fc1_filters, fc1_bias, gate_filters, gate_bias, fc2_filters, fc2_bias, layernorm_scale,  \
      layernorm_bias, fc1_input_position, fc1_input_scale, fc1_filter_position, fc1_filter_scale,                    \
      fc2_filter_position, fc2_filter_scale, fc1_output_position, fc1_output_scale, fc1_after_gemm_position,         \
      fc1_after_gemm_scale, fc1_gemm_position, fc1_gemm_scale, fc2_after_gemm_position, fc2_after_gemm_scale,        \
      fc2_gemm_position, fc2_gemm_scale, batch, seq_len, hidden_size, hidden_align, filter_size, filter_align,       \
      active_mode, layernorm_structure, post_scale, residual_scale, active_coef, lram_budget, sram_budget,           \
      pram_size, filter_tile, rows_per_cluster, rows_per_core, stage2_split, stage2_rows, hp_active_mode,           \
      layernorm_eps, residual_input_quant, use_fc1_after_gemm_quant, use_fc2_after_gemm_quant, round_mode,          \
      use_tf32, norm_type, gated
// Instances <half, half, half>, <half, half, float>,
// <__kesh_bfloat16, __kesh_bfloat16, float>, <float, float, float>,
// <half, signed char, half>, <half, signed char, float>, <float, signed char, float>.
template <typename T, typename W, typename Tc>
void QDXTransformerFFNThroughputUnion2 OVRA_FF_THROUGHPUT_PARAMS;

// ---- fuse-GEMM: one projection (28 parameters) -----------------------------------------
// B true: the first projection (gate folded in, optional fused pre-norm);
// B false: the second (residual). output is written although declared const.
#define OVRA_FF_FCPROJ_PARAMS                                                                                        \
  (const void* input, const void* residual, const void* filters, const void* gate_filters, const void* bias,        \
   const void* gate_bias, const void* layernorm_scale, const void* layernorm_bias, const void* layernorm_store,      \
   const void* output, int rows, int k, int n, int tile_k, int tile_n, ovraActivationMode_t active_mode,           \
   ovraActivationPreference_t active_prefer, float active_coef, float output_scale, float residual_scale,           \
   ovraTransformerNormType_t norm_type, float layernorm_eps, bool fused_layernorm, bool outside_residual,           \
   bool residual_from_input, bool use_tf32, bool gated, QuantParams quant)
#define OVRA_FF_FCPROJ_ARGS                                                                                        \
  input, residual, filters, gate_filters, bias, gate_bias, layernorm_scale, layernorm_bias, layernorm_store,       \
      output, rows, k, n, tile_k, tile_n, active_mode, active_prefer, active_coef, output_scale, residual_scale,   \
      norm_type, layernorm_eps, fused_layernorm, outside_residual, residual_from_input, use_tf32, gated, quant
// Type triples (T, W, Tc): (half, half, half), (half, signed char, half),
// (half, half, float), (half, signed char, float),
// (__kesh_bfloat16, __kesh_bfloat16, float); every P and B.
template <typename T, typename W, typename Tc, loop_policy_t P, bool B>
void QDXTransformerFeedForwardFcProj OVRA_FF_FCPROJ_PARAMS;

// ---- GEMM-large: one projection (23 parameters) ----------------------------------------
#define OVRA_FF_GEMM_LG_PARAMS                                                                                      \
  (const void* input, const void* filter, const void* bias, const void* aux, const void* filter_dev_position,      \
   const void* filter_dev_scale, void* output, int m, int k, int n, bool has_bias, bool has_residual, bool gated,   \
   float output_scale, float residual_scale, int filter_position, float filter_scale, bool per_channel, bool int4, \
   float active_coef, ovraActivationMode_t active_mode, int active_preference, TileInfo tile)
#define OVRA_FF_GEMM_LG_ARGS                                                                                      \
  input, filter, bias, aux, filter_dev_position, filter_dev_scale, output, m, k, n, has_bias, has_residual, gated, \
      output_scale, residual_scale, filter_position, filter_scale, per_channel, int4, active_coef, active_mode,  \
      active_preference, tile
// Instances <half, half, half>, <half, half, float>, <half, signed char, half>,
// <half, signed char, float>, <float, float, float>, <float, signed char, float>,
// <__kesh_bfloat16, __kesh_bfloat16, float>.
template <typename T, typename W, typename Tc>
void QDXFFNFuseGemmLg OVRA_FF_GEMM_LG_PARAMS;

namespace ovra_extra {
namespace feed_forward {

using FcProjKernel = void OVRA_FF_FCPROJ_PARAMS;
using FcProjEntry = KernelTableEntry<FcProjKernel>;

}  // namespace feed_forward
}  // namespace ovra_extra

#endif  // OVRA_EXTRA_KERNELS_TRANSFORMER_FEED_FORWARD_TRANSFORMER_FEED_FORWARD_KERNELS_H_
