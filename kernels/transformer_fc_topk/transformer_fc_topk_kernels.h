#ifndef OVRA_EXTRA_KERNELS_TRANSFORMER_FC_TOPK_TRANSFORMER_FC_TOPK_KERNELS_H_
#define OVRA_EXTRA_KERNELS_TRANSFORMER_FC_TOPK_TRANSFORMER_FC_TOPK_KERNELS_H_
// Host launch stubs of the FC top-k kernels (defined with their device code
// in the *_device.cpp files of this folder). All three families compute the
// definition in docs/kernels.md; they share one argument list, union-1 with
// the SRAM size before the data types.
#include "core/launch_stub.h"
#include "ovra.h"

// The 21 leading parameters every FC top-k kernel takes, in order.
#define OVRA_FC_TOPK_LEADING_PARAMS                                                                            \
  void *output_value, void *output_index, void *workspace, void *input, void *weight, void *bias,              \
      void *accumulated_logits, void *norm_bias, void *norm_scale, int batch_num, int beam_size, int hidden_size, \
      int dict_len, int k, int input_position, int weight_position, float input_scale, float weight_scale,      \
      bool layer_norm, bool batch_topk, bool log_softmax
#define OVRA_FC_TOPK_LEADING_ARGS                                                                               \
  output_value, output_index, workspace, input, weight, bias, accumulated_logits, norm_bias, norm_scale,          \
      batch_num, beam_size, hidden_size, dict_len, k, input_position, weight_position, input_scale, weight_scale, \
      layer_norm, batch_topk, log_softmax

// Softmax first, then the top-k over all beams of a batch entry (device unit
// transformer_fc_topk_unionx).
void unionxFcSoftmaxTopk(OVRA_FC_TOPK_LEADING_PARAMS, ovraDataType_t fc_type, ovraDataType_t input_type,
                         ovraDataType_t weight_type);

// One-cluster tasks, top-k of every beam (device unit
// transformer_fc_topk_softmax_union1); sram_size is the device's SRAM in bytes.
void union1FcTopkSoftmax(OVRA_FC_TOPK_LEADING_PARAMS, unsigned int sram_size, ovraDataType_t fc_type,
                         ovraDataType_t input_type, ovraDataType_t weight_type);

// Half weights, top-k of every beam (device unit
// transformer_fc_topk_softmax_union8): A the layer-norm variant (0 without
// layer norm, 1 to 3 with it), B the size class (0 small, 1 medium, 2 large),
// passed as the float input_scale as well. Instances: <0,0> <1,0> <2,0>
// <0,1> <2,1> <0,2> <3,2>.
template <int A, int B>
void union8FcTopkSoftmax(OVRA_FC_TOPK_LEADING_PARAMS, ovraDataType_t fc_type, ovraDataType_t input_type,
                         ovraDataType_t weight_type);

#endif  // OVRA_EXTRA_KERNELS_TRANSFORMER_FC_TOPK_TRANSFORMER_FC_TOPK_KERNELS_H_
