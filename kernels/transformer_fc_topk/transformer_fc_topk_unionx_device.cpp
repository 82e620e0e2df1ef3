// Device code of unionxFcSoftmaxTopk: softmax over the dictionary, then the
// top-k over every beam of a batch entry (or of each beam when batch_topk is
// false). Semantics: docs/kernels.md.
#include "core/device_code.h"
#include "kernels/transformer_fc_topk/fc_topk_device_common.h"
#include "kernels/transformer_fc_topk/transformer_fc_topk_kernels.h"

namespace {

int unionxFcSoftmaxTopkDevice(OVRA_FC_TOPK_LEADING_PARAMS, ovraDataType_t fc_type, ovraDataType_t input_type,
                              ovraDataType_t weight_type) {
  (void)input_position, (void)weight_position, (void)input_scale, (void)weight_scale;
  return fc_topk_device::fcTopk(OVRA_FC_TOPK_DEVICE_ARGS);
}

}  // namespace

OVRA_KERNEL_STUB(unionxFcSoftmaxTopk,
                 (OVRA_FC_TOPK_LEADING_PARAMS, ovraDataType_t fc_type, ovraDataType_t input_type,
                  ovraDataType_t weight_type),
                 OVRA_FC_TOPK_LEADING_ARGS, fc_type, input_type, weight_type)

// bias, accumulated logits and the two norm tensors may be NULL.
#define FC_TOPK_UNIONX_KERNELS(K)                                                                            \
  K("_Z19unionxFcSoftmaxTopkPvS_S_S_S_S_S_S_S_iiiiiiiffbbb14ovraDataType_tS0_S0_", unionxFcSoftmaxTopk, \
    unionxFcSoftmaxTopkDevice, 5, 6, 7, 8)
OVRA_DEVICE_IMAGE(FC_TOPK_UNIONX_KERNELS)
