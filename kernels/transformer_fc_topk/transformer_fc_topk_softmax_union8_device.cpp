// Device code of the seven union8FcTopkSoftmax<A, B> instances (half
// weights, top-k of every beam). A (layer-norm variant) and B (size class,
// also the first float argument) choose the device's tiling; every instance
// computes the same definition (docs/kernels.md).
#include "core/device_code.h"
#include "kernels/transformer_fc_topk/fc_topk_device_common.h"
#include "kernels/transformer_fc_topk/transformer_fc_topk_kernels.h"

namespace {

template <int A, int B>
int union8FcTopkSoftmaxDevice(OVRA_FC_TOPK_LEADING_PARAMS, ovraDataType_t fc_type, ovraDataType_t input_type,
                              ovraDataType_t weight_type) {
  (void)input_position, (void)weight_position, (void)input_scale, (void)weight_scale;
  return fc_topk_device::fcTopk(OVRA_FC_TOPK_DEVICE_ARGS);
}

}  // namespace

template <int A, int B>
OVRA_KERNEL_STUB_TEMPLATE(union8FcTopkSoftmax, (A, B),
                          (OVRA_FC_TOPK_LEADING_PARAMS, ovraDataType_t fc_type, ovraDataType_t input_type,
                           ovraDataType_t weight_type),
                          OVRA_FC_TOPK_LEADING_ARGS, fc_type, input_type, weight_type)

template void union8FcTopkSoftmax<0, 0>(OVRA_FC_TOPK_LEADING_PARAMS, ovraDataType_t, ovraDataType_t, ovraDataType_t);
template void union8FcTopkSoftmax<1, 0>(OVRA_FC_TOPK_LEADING_PARAMS, ovraDataType_t, ovraDataType_t, ovraDataType_t);
template void union8FcTopkSoftmax<2, 0>(OVRA_FC_TOPK_LEADING_PARAMS, ovraDataType_t, ovraDataType_t, ovraDataType_t);
template void union8FcTopkSoftmax<0, 1>(OVRA_FC_TOPK_LEADING_PARAMS, ovraDataType_t, ovraDataType_t, ovraDataType_t);
template void union8FcTopkSoftmax<2, 1>(OVRA_FC_TOPK_LEADING_PARAMS, ovraDataType_t, ovraDataType_t, ovraDataType_t);
template void union8FcTopkSoftmax<0, 2>(OVRA_FC_TOPK_LEADING_PARAMS, ovraDataType_t, ovraDataType_t, ovraDataType_t);
template void union8FcTopkSoftmax<3, 2>(OVRA_FC_TOPK_LEADING_PARAMS, ovraDataType_t, ovraDataType_t, ovraDataType_t);

// Mangled name of instance <A, B>; bias, accumulated logits and the two norm
// tensors may be NULL.
#define FC_TOPK_UNION8_NAME(A, B) \
  "_Z19union8FcTopkSoftmaxILi" #A "ELi" #B "EEvPvS0_S0_S0_S0_S0_S0_S0_S0_iiiiiiiffbbb14ovraDataType_tS1_S1_"
#define FC_TOPK_UNION8_ENTRY(K, A, B) \
  K(FC_TOPK_UNION8_NAME(A, B), (union8FcTopkSoftmax<A, B>), (union8FcTopkSoftmaxDevice<A, B>), 5, 6, 7, 8)
#define FC_TOPK_UNION8_KERNELS(K)                                                                   \
  FC_TOPK_UNION8_ENTRY(K, 0, 0)                                                                     \
  FC_TOPK_UNION8_ENTRY(K, 1, 0)                                                                     \
  FC_TOPK_UNION8_ENTRY(K, 2, 0) FC_TOPK_UNION8_ENTRY(K, 0, 1) FC_TOPK_UNION8_ENTRY(K, 2, 1)        \
      FC_TOPK_UNION8_ENTRY(K, 0, 2) FC_TOPK_UNION8_ENTRY(K, 3, 2)
OVRA_DEVICE_IMAGE(FC_TOPK_UNION8_KERNELS)
