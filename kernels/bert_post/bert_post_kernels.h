#ifndef OVRA_EXTRA_KERNELS_BERT_POST_BERT_POST_KERNELS_H_
#define OVRA_EXTRA_KERNELS_BERT_POST_BERT_POST_KERNELS_H_
// Host launch stubs of the BERT head kernels (defined with their device code
// in the *_device.cpp files of this folder; what they compute:
// docs/kernels.md), the workspace rule and the launch policy of
// ovraBertPost.
#include <cstddef>

#include "core/launch_stub.h"
#include "ovra.h"

// The 21 parameters of both pooler-and-classifier kernels, in order.
#define OVRA_BERT_POST_PARAMS                                                                                       \
  (void* output, void* input, void* inner_weight, void* inner_bias, void* outer_weight, void* outer_bias,           \
   void* workspace, ovraDataType_t input_dtype, ovraDataType_t weight_dtype, int input_position, float input_scale, \
   int inner_weight_position, float inner_weight_scale, int outer_weight_position, float outer_weight_scale,        \
   int batch_size, int seq_len, int hidden_size, int inner_size, int outer_size, bool is_softmax)
#define OVRA_BERT_POST_ARGS                                                                                \
  output, input, inner_weight, inner_bias, outer_weight, outer_bias, workspace, input_dtype, weight_dtype, \
      input_position, input_scale, inner_weight_position, inner_weight_scale, outer_weight_position,       \
      outer_weight_scale, batch_size, seq_len, hidden_size, inner_size, outer_size, is_softmax

// HALF weights (device unit bert_post_union4).
void QDXBertPostProcess OVRA_BERT_POST_PARAMS;
// INT8 or INT16 fixed-point weights (device unit bert_post_quantify_union4).
void QDXBertPostProcessQuantify OVRA_BERT_POST_PARAMS;

// Layer norm of every token and projection of the pooled token (device unit
// bert_post_layernorm); bias may be NULL.
#define OVRA_BERT_POST_LAYERNORM_PARAMS                                                                        \
  (void* output, void* layernorm_output, void* input, void* weight, void* bias, void* layernorm_scale,         \
   void* layernorm_bias, ovraDataType_t input_dtype, ovraDataType_t weight_dtype, int batch_size, int seq_len, \
   int hidden_size, int outer_size)
#define OVRA_BERT_POST_LAYERNORM_ARGS                                                                        \
  output, layernorm_output, input, weight, bias, layernorm_scale, layernorm_bias, input_dtype, weight_dtype, \
      batch_size, seq_len, hidden_size, outer_size
void QDXBertPostLayerNorm OVRA_BERT_POST_LAYERNORM_PARAMS;

namespace ovra_extra {
namespace bert_post {

// Workspace of ovraBertPost: 4 * round_up(hidden_size, 128) bytes (one float
// per hidden element, padded to 128 of them).
inline size_t workspaceBytes(int hidden_size) {
  return hidden_size <= 0 ? 0 : size_t{4} * ((static_cast<size_t>(hidden_size) + 127) / 128 * 128);
}

// Launch policy of ovraBertPost: one Union4 task {16, 1, 1} for a cluster
// limit of 4, 6, 8 or 16; otherwise an Error line and OVRA_STATUS_BAD_PARAM.
ovraStatus_t policyFunc(ovraHandle_t handle, vuskDim3_t* k_dim, vuskFunctionType_t* k_type);

}  // namespace bert_post
}  // namespace ovra_extra

#endif  // OVRA_EXTRA_KERNELS_BERT_POST_BERT_POST_KERNELS_H_
