#ifndef OVRA_EXTRA_KERNELS_TRANSFORMER_FC_TOPK_TRANSFORMER_FC_TOPK_SOFTMAX_UNION8_H_
#define OVRA_EXTRA_KERNELS_TRANSFORMER_FC_TOPK_TRANSFORMER_FC_TOPK_SOFTMAX_UNION8_H_
// The union-8 launcher of the FC top-k operator with a status: what the
// exported launchUnion8FcTopkSoftmax does, for the operator, which must not
// report success when nothing was launched.
#include "ovra.h"
#include "ovra_extra.h"

namespace ovra_extra {
namespace fc_topk {

// Size class and layer-norm variant of a union-8 launch (the instance
// union8FcTopkSoftmax<variant, size_class>).
struct Union8Choice {
  int variant;
  int size_class;  // 0 small, 1 medium, 2 large
};

// The choice for `cores` cores (16 or 32) and a device SRAM of sram_bytes; an
// SRAM below the 256 KiB the kernels keep for themselves leaves no budget
// (the medium class), instead of wrapping.
Union8Choice chooseUnion8(int batch_num, int beam_size, int hidden_size, int dict_len, bool layer_norm, int cores,
                          uint32_t sram_bytes);

// OVRA_STATUS_SUCCESS after the launch; a cluster limit other than 4, 6 or 8
// logs "ovraTransformerFctopk: failed to choose kernel to launch for half type
// weight" and returns OVRA_STATUS_BAD_PARAM; a launch the runtime refuses
// returns OVRA_STATUS_EXECUTION_FAILED.
ovraStatus_t launchUnion8(ovraHandle_t handle, void* output_value, void* output_index, void* workspace, void* input,
                          void* weight, void* bias, void* accumulated_logits, void* norm_bias, void* norm_scale,
                          int batch_num, int beam_size, int hidden_size, int dict_len, int k, int input_position,
                          int weight_position, float input_scale, float weight_scale, bool layer_norm,
                          bool batch_topk, bool log_softmax, ovraDataType_t fc_type, ovraDataType_t input_type,
                          ovraDataType_t weight_type);

}  // namespace fc_topk
}  // namespace ovra_extra

#endif  // OVRA_EXTRA_KERNELS_TRANSFORMER_FC_TOPK_TRANSFORMER_FC_TOPK_SOFTMAX_UNION8_H_
