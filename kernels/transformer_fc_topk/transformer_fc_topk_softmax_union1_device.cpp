// Device code of union1FcTopkSoftmax: the top-k of every beam, one-cluster
// tasks. The SRAM size only steers the device's tiling. Semantics:
// docs/kernels.md.
#include "core/device_code.h"
#include "kernels/transformer_fc_topk/fc_topk_device_common.h"
#include "kernels/transformer_fc_topk/transformer_fc_topk_kernels.h"

namespace {

int union1FcTopkSoftmaxDevice(OVRA_FC_TOPK_LEADING_PARAMS, unsigned int sram_size, ovraDataType_t fc_type,
                              ovraDataType_t input_type, ovraDataType_t weight_type) {
  (void)input_position, (void)weight_position, (void)input_scale, (void)weight_scale, (void)sram_size;
  return fc_topk_device::fcTopk(OVRA_FC_TOPK_DEVICE_ARGS);
}

}  // namespace

OVRA_KERNEL_STUB(union1FcTopkSoftmax,
                 (OVRA_FC_TOPK_LEADING_PARAMS, unsigned int sram_size, ovraDataType_t fc_type,
                  ovraDataType_t input_type, ovraDataType_t weight_type),
                 OVRA_FC_TOPK_LEADING_ARGS, sram_size, fc_type, input_type, weight_type)

// bias, accumulated logits and the two norm tensors may be NULL.
#define FC_TOPK_UNION1_KERNELS(K)                                                                             \
  K("_Z19union1FcTopkSoftmaxPvS_S_S_S_S_S_S_S_iiiiiiiffbbbj14ovraDataType_tS0_S0_", union1FcTopkSoftmax, \
    union1FcTopkSoftmaxDevice, 5, 6, 7, 8)
OVRA_DEVICE_IMAGE(FC_TOPK_UNION1_KERNELS)
