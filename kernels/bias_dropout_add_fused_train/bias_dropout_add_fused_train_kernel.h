#ifndef OVRA_EXTRA_KERNELS_BIAS_DROPOUT_ADD_FUSED_TRAIN_BIAS_DROPOUT_ADD_FUSED_TRAIN_KERNEL_H_
#define OVRA_EXTRA_KERNELS_BIAS_DROPOUT_ADD_FUSED_TRAIN_BIAS_DROPOUT_ADD_FUSED_TRAIN_KERNEL_H_
// The forward bias-dropout-add kernels (what they compute: docs/kernels.md).
// Host launch stubs are defined with the device code in
// bias_dropout_add_fused_train_block_device.cpp.
#include "core/launch_stub.h"

// The 15 parameters of every instance, in order. one_minus_p is the keep
// probability; p_shift carries the 32-bit integer trunc((1 - p) * 2^30) bit
// for bit.
#define OVRA_DROPOUT_FORWARD_PARAMS                                                                       \
  (const void* input, const void* bias, const void* residual, void* workspace, void* mask, void* output,  \
   float p_shift, float one_minus_p, long seq_len, long batch, long hidden_size, unsigned int offset_low, \
   unsigned int offset_high, unsigned int key0, unsigned int key1)
#define OVRA_DROPOUT_FORWARD_ARGS                                                                                \
  input, bias, residual, workspace, mask, output, p_shift, one_minus_p, seq_len, batch, hidden_size, offset_low, \
      offset_high, key0, key1

// T: element type; Tc: compute type (float); I: index type (int up to
// 2^31 - 1 elements, long beyond).
template <typename T, typename Tc, typename I>
void QDXBlockKernelBiasDropoutAddFusedTrainPhilox OVRA_DROPOUT_FORWARD_PARAMS;

namespace ovra_extra {
namespace dropout {
using DropoutForwardKernel = void OVRA_DROPOUT_FORWARD_PARAMS;
}  // namespace dropout
}  // namespace ovra_extra

#endif  // OVRA_EXTRA_KERNELS_BIAS_DROPOUT_ADD_FUSED_TRAIN_BIAS_DROPOUT_ADD_FUSED_TRAIN_KERNEL_H_
