/*
 * Declares the host launch stubs of the model-specific FFN kernels in five parameter groups. Each
 * group has a PARAMS macro that forms the parenthesized parameter list of every declaration in
 * that group. It is paired with an ARGS macro that names the same parameters in the same order, so
 * a caller that uses those names can forward them unchanged. The generic and quantify groups also
 * carry a CODE string of parameter codes for their symbol names. The two template groups take
 * their element types from the template parameters (Ti, Tf, Tc or T, W), which the macros use
 * directly.
 */
#ifndef OVRA_EXTRA_KERNELS_TRANSFORMER_FFN_TRANSFORMER_FFN_KERNELS_H_
#define OVRA_EXTRA_KERNELS_TRANSFORMER_FFN_TRANSFORMER_FFN_KERNELS_H_
// The model-specific kernels of the transformer FFN (what they compute:
// docs/kernels.md, "Transformer FFN"). Host launch stubs are defined with
// their device code in the *_device.cpp files of this folder, one device
// image per family; the operator launches them through ovra_extra::launchKernel.
// Platform headers only: device code includes this header.
//
//   QDXTransformerFFN (+ _BERT_LATENCY, _BERT_THROUGHPUT, _TRANSBASE_LATENCY,
//     _TRANSBASE_THROUGHPUT, ScamaSpecialUnion4)   half or float weights
//   QDXTransformerFFNQuantify (+ _BERT, _TRANSBASE), QDXTransformerFFN_QAT_KORVA
//                                                   int8 or int16 weights
//   QDXTransformerFFN_QAT                            int8 weights, QAT parameters
//   QDXTransformerFFNNFWexaLatency<Ti, Tf, Tc>      1024 x 8192 latency kernel
//   QDXTransformerFFNScamaUnion1<T, W>, QDXTransformerFFNScamaUnion4<T, W>
#include "core/launch_stub.h"
#include "ovra.h"
#include "ovra_extra/transformer_types.h"

// ---- generic family (27 parameters) -----------------------------------------------------
// reserved0..3 are 0; workspace is not used by the emulated kernels.
#define OVRA_FFN_GENERIC_PARAMS                                                                                     \
  (void* output, void* input, void* inner_weights, void* inner_bias, void* outer_weights, void* outer_bias,         \
   void* layernorm_scale, void* layernorm_bias, void* workspace, int workspace_size, ovraDataType_t input_dtype,    \
   ovraDataType_t output_dtype, ovraDataType_t weights_dtype, ovraDataType_t compute_dtype, bool use_hp_active,    \
   int batch_num, int seq_len, int hidden_size, int filter_size, ovraActivationMode_t active_mode,                  \
   ovraTransformerLayernormResidualStructure_t layernorm_structure, int reserved0, int reserved1, int reserved2,    \
   int reserved3, float post_scale, float active_coef)
// Must name exactly the 27 parameters of OVRA_FFN_GENERIC_PARAMS, in the same order. Adding,
// removing or moving a parameter means editing the PARAMS list, this list and
// OVRA_FFN_GENERIC_CODE together; otherwise forwarded arguments shift position or the symbol name
// no longer matches the device image.
#define OVRA_FFN_GENERIC_ARGS                                                                                      \
  output, input, inner_weights, inner_bias, outer_weights, outer_bias, layernorm_scale, layernorm_bias, workspace, \
      workspace_size, input_dtype, output_dtype, weights_dtype, compute_dtype, use_hp_active, batch_num, seq_len,  \
      hidden_size, filter_size, active_mode, layernorm_structure, reserved0, reserved1, reserved2, reserved3,      \
      post_scale, active_coef

// Parameter codes of the mangled names (the device images spell each name as
// "_Z" <length> <name> <code>).
#define OVRA_FFN_GENERIC_CODE                                    \
  "PvS_S_S_S_S_S_S_S_i14ovraDataType_tS0_S0_S0_biiii20ovraActivationMode_t" \
  "43ovraTransformerLayernormResidualStructure_tiiiiff"

// Each line is a function declaration because the macro expands to a parenthesized parameter list.
// All six stubs share the generic signature and differ only in name, so the operator can choose
// among them without changing the arguments it forwards.
void QDXTransformerFFN OVRA_FFN_GENERIC_PARAMS;
void QDXTransformerFFN_BERT_LATENCY OVRA_FFN_GENERIC_PARAMS;
void QDXTransformerFFN_BERT_THROUGHPUT OVRA_FFN_GENERIC_PARAMS;
void QDXTransformerFFN_TRANSBASE_LATENCY OVRA_FFN_GENERIC_PARAMS;
void QDXTransformerFFN_TRANSBASE_THROUGHPUT OVRA_FFN_GENERIC_PARAMS;
// Despite its name, ScamaSpecialUnion4 belongs to the generic group, not to the templated scama
// group declared at the end.
void QDXTransformerFFNScamaSpecialUnion4 OVRA_FFN_GENERIC_PARAMS;

// ---- quantify family (37 parameters) ----------------------------------------------------
#define OVRA_FFN_QUANTIFY_PARAMS                                                                                    \
  (void* output, void* input, void* inner_weights, void* inner_bias, void* outer_weights, void* outer_bias,         \
   void* layernorm_scale, void* layernorm_bias, void* workspace, int workspace_size, ovraDataType_t input_dtype,    \
   ovraDataType_t output_dtype, ovraDataType_t weights_dtype, bool enable_online_quantify, bool use_quantify_scale, \
   short inner_weights_pos, float inner_weights_scale, short outer_weights_pos, float outer_weights_scale,           \
   short input_pos, float input_scale, short inter_pos, float inter_scale, short output_pos, float output_scale,    \
   int batch_num, int seq_len, int hidden_size, int filter_size, ovraActivationMode_t active_mode,                  \
   ovraTransformerLayernormResidualStructure_t layernorm_structure, int reserved0, int reserved1, int reserved2,    \
   int reserved3, float post_scale, float active_coef)
// Names the 37 parameters of OVRA_FFN_QUANTIFY_PARAMS in order. Compared with the generic list,
// compute_dtype and use_hp_active are replaced by two quantify flags and five position/scale
// pairs: inner weights, outer weights, input, inter and output. That gives 27 - 2 + 12 = 37.
#define OVRA_FFN_QUANTIFY_ARGS                                                                                        \
  output, input, inner_weights, inner_bias, outer_weights, outer_bias, layernorm_scale, layernorm_bias, workspace,    \
      workspace_size, input_dtype, output_dtype, weights_dtype, enable_online_quantify, use_quantify_scale,           \
      inner_weights_pos, inner_weights_scale, outer_weights_pos, outer_weights_scale, input_pos, input_scale,         \
      inter_pos, inter_scale, output_pos, output_scale, batch_num, seq_len, hidden_size, filter_size, active_mode,    \
      layernorm_structure, reserved0, reserved1, reserved2, reserved3, post_scale, active_coef

// The code string follows the parameter order. It departs from the generic string exactly where
// the two bools and the five short/float pairs sit, so any change to OVRA_FFN_QUANTIFY_PARAMS
// needs a matching change here.
#define OVRA_FFN_QUANTIFY_CODE                                                 \
  "PvS_S_S_S_S_S_S_S_i14ovraDataType_tS0_S0_bbsfsfsfsfsfiiii20ovraActivationMode_t" \
  "43ovraTransformerLayernormResidualStructure_tiiiiff"

// These four stubs share the quantify signature, QDXTransformerFFN_QAT_KORVA included, even though
// it carries the QAT name. Its positions are therefore short, like the rest of this group.
void QDXTransformerFFNQuantify OVRA_FFN_QUANTIFY_PARAMS;
void QDXTransformerFFNQuantify_BERT OVRA_FFN_QUANTIFY_PARAMS;
void QDXTransformerFFNQuantify_TRANSBASE OVRA_FFN_QUANTIFY_PARAMS;
void QDXTransformerFFN_QAT_KORVA OVRA_FFN_QUANTIFY_PARAMS;

// ---- QAT (65 parameters) ------------------------------------------------------------------
// Each (position, scale, offset) triple stands for q -> (q - offset) * 2^position / scale.
#define OVRA_FFN_QAT_PARAMS                                                                                           \
  (void* output, void* input, void* inner_weights, void* inner_bias, void* outer_weights, void* outer_bias,           \
   void* layernorm_scale, void* layernorm_bias, void* qat_dev_ptr1, void* qat_dev_ptr2, void* qat_dev_ptr3,           \
   void* qat_dev_ptr4, void* qat_dev_ptr5, void* qat_dev_ptr6, void* workspace, int workspace_size,                   \
   ovraDataType_t input_dtype, ovraDataType_t output_dtype, ovraDataType_t weights_dtype,                             \
   ovraDataType_t compute_dtype, bool online_quantify, bool use_quantify_scale, bool use_quantify_offset,             \
   bool use_hp_active, bool residual_input_quant, bool local_input_quant, bool use_fc1_aftergemm_quant_params,        \
   bool use_fc2_aftergemm_quant_params, bool quant_per_tensor, int inner_weights_pos, float inner_weights_scale,      \
   int inner_weights_offset, int outer_weights_pos, float outer_weights_scale, int outer_weights_offset,              \
   int input_pos, float input_scale, int input_offset, int fc1_output_pos, float fc1_output_scale,                    \
   int fc1_output_offset, int qat_param2_pos, float qat_param2_scale, int qat_param2_offset, int output_pos,          \
   float output_scale, int output_offset, int fc1_after_gemm_position, float fc1_after_gemm_scale,                    \
   int fc1_after_gemm_offset, int fc2_after_gemm_position, float fc2_after_gemm_scale, int fc2_after_gemm_offset,     \
   int batch_num, int seq_len, int hidden_size, int filter_size, float layernorm_eps,                                 \
   ovraActivationMode_t active_mode, ovraTransformerLayernormResidualStructure_t layernorm_structure,                 \
   ovraQuantizeRoundMode_t round_mode, int reserved0, int reserved1, int reserved2, int reserved3)
// Names the 65 parameters of OVRA_FFN_QAT_PARAMS in order. Unlike the quantify group, positions
// and offsets here are int, every quantized value carries an offset, and the six qat_dev_ptr
// pointers come before workspace. This header gives the group no CODE string.
#define OVRA_FFN_QAT_ARGS                                                                                              \
  output, input, inner_weights, inner_bias, outer_weights, outer_bias, layernorm_scale, layernorm_bias, qat_dev_ptr1, \
      qat_dev_ptr2, qat_dev_ptr3, qat_dev_ptr4, qat_dev_ptr5, qat_dev_ptr6, workspace, workspace_size, input_dtype,   \
      output_dtype, weights_dtype, compute_dtype, online_quantify, use_quantify_scale, use_quantify_offset,           \
      use_hp_active, residual_input_quant, local_input_quant, use_fc1_aftergemm_quant_params,                         \
      use_fc2_aftergemm_quant_params, quant_per_tensor, inner_weights_pos, inner_weights_scale, inner_weights_offset, \
      outer_weights_pos, outer_weights_scale, outer_weights_offset, input_pos, input_scale, input_offset,             \
      fc1_output_pos, fc1_output_scale, fc1_output_offset, qat_param2_pos, qat_param2_scale, qat_param2_offset,       \
      output_pos, output_scale, output_offset, fc1_after_gemm_position, fc1_after_gemm_scale, fc1_after_gemm_offset,  \
      fc2_after_gemm_position, fc2_after_gemm_scale, fc2_after_gemm_offset, batch_num, seq_len, hidden_size,          \
      filter_size, layernorm_eps, active_mode, layernorm_structure, round_mode, reserved0, reserved1, reserved2,      \
      reserved3

// Worked example of the triple rule above: q = 10, offset = 2, position = 3 and scale = 2 give (10
// - 2) * 2^3 / 2 = 32.
void QDXTransformerFFN_QAT OVRA_FFN_QAT_PARAMS;

// ---- NF latency (16 parameters): Ti data, Tf weights, Tc compute ------------------------------
#define OVRA_FFN_NF_PARAMS                                                                                          \
  (Ti * input, Tf * inner_weights, Tf * outer_weights, Ti * inner_bias, Ti * outer_bias, Ti * layernorm_scale,      \
   Ti * layernorm_bias, Ti * output, void* workspace, int rows, int hidden_size, int filter_size,                   \
   ovraActivationMode_t active_mode, bool use_hp_active, Tc active_coef,                                            \
   ovraTransformerLayernormResidualStructure_t layernorm_structure)
// Names the 16 parameters of OVRA_FFN_NF_PARAMS in order. The data, weight and compute types come
// from the template, so the one list serves both listed instances.
#define OVRA_FFN_NF_ARGS                                                                                            \
  input, inner_weights, outer_weights, inner_bias, outer_bias, layernorm_scale, layernorm_bias, output, workspace, \
      rows, hidden_size, filter_size, active_mode, use_hp_active, active_coef, layernorm_structure
// Instances <half, half, half>, <float, float, float>.
template <typename Ti, typename Tf, typename Tc>
void QDXTransformerFFNNFWexaLatency OVRA_FFN_NF_PARAMS;

// ---- scama (22 parameters): T data, W weights ------------------------------------------------
// layernorm_code: (layernorm position x 16) + residual kind, + 256 with the inner layer norm.
#define OVRA_FFN_SCAMA_PARAMS                                                                                       \
  (T * input, W * inner_weights, W * outer_weights, T * inner_bias, T * outer_bias, T * layernorm_scale,            \
   T * layernorm_bias, T * output, void* workspace, int inner_weights_pos, float inner_weights_scale,               \
   int outer_weights_pos, float outer_weights_scale, int rows, int hidden_size, int tile_rows, int tile_cols,       \
   int filter_size, int layernorm_code, ovraActivationMode_t active_mode, float post_scale, float active_coef)
// Names the 22 parameters of OVRA_FFN_SCAMA_PARAMS in order. Worked layernorm_code: layernorm
// position 2 with residual kind 1 and the inner layer norm gives 2 * 16 + 1 + 256 = 289; without
// the inner layer norm it would be 33.
#define OVRA_FFN_SCAMA_ARGS                                                                                           \
  input, inner_weights, outer_weights, inner_bias, outer_bias, layernorm_scale, layernorm_bias, output, workspace,    \
      inner_weights_pos, inner_weights_scale, outer_weights_pos, outer_weights_scale, rows, hidden_size, tile_rows,   \
      tile_cols, filter_size, layernorm_code, active_mode, post_scale, active_coef
// Instances <half, half> (Union1 and Union4), <float, float> (Union4).
template <typename T, typename W>
void QDXTransformerFFNScamaUnion1 OVRA_FFN_SCAMA_PARAMS;
// Union4 has the same scama parameter list as Union1 and differs only in name. The instance note
// above lists <float, float> for Union4 alone.
template <typename T, typename W>
void QDXTransformerFFNScamaUnion4 OVRA_FFN_SCAMA_PARAMS;

#endif  // OVRA_EXTRA_KERNELS_TRANSFORMER_FFN_TRANSFORMER_FFN_KERNELS_H_
