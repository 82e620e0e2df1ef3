#ifndef OVRA_EXTRA_KERNELS_BIAS_DROPOUT_ADD_FUSED_TRAIN_BACKWARD_BIAS_DROPOUT_ADD_FUSED_TRAIN_BACKWARD_KERNEL_H_
#define OVRA_EXTRA_KERNELS_BIAS_DROPOUT_ADD_FUSED_TRAIN_BACKWARD_BIAS_DROPOUT_ADD_FUSED_TRAIN_BACKWARD_KERNEL_H_
// The backward bias-dropout-add kernels (what they compute, and the
// workspace's partial rows they share: docs/kernels.md). Host launch stubs
// are defined with the device code in
// bias_dropout_add_fused_train_backward_block_device.cpp.
#include <algorithm>
#include <cstdint>

#include "core/launch_stub.h"

// The ten parameters both families take, in order; the dropout-add kernels
// take has_bias (bool) after them.
#define OVRA_DROPOUT_BACKWARD_PARAMS10                                                                           \
  const void *diff_y, const void *mask, void *workspace, void *diff_input, void *diff_residual, void *diff_bias, \
      float p_scalar, long seq_len, long batch, long hidden_size
#define OVRA_DROPOUT_BACKWARD_ARGS10 \
  diff_y, mask, workspace, diff_input, diff_residual, diff_bias, p_scalar, seq_len, batch, hidden_size

template <typename T, typename Tc, typename I>
void QDXBlockKernelDropoutAddFusedTrainBackward(OVRA_DROPOUT_BACKWARD_PARAMS10, bool has_bias);
template <typename T, typename Tc, typename I>
void QDXBlockKernelBiasTrainBackward(OVRA_DROPOUT_BACKWARD_PARAMS10);

namespace ovra_extra {
namespace dropout {

using DropoutAddBackwardKernel = void(OVRA_DROPOUT_BACKWARD_PARAMS10, bool has_bias);
using BiasBackwardKernel = void(OVRA_DROPOUT_BACKWARD_PARAMS10);

// Tasks that hold a partial bias row: one per task, no more than rows. The
// workspace query, the host's check and both kernels use this count.
inline int64_t partialRows(int64_t tasks, int64_t rows) { return std::max<int64_t>(0, std::min(tasks, rows)); }

}  // namespace dropout
}  // namespace ovra_extra

#endif  // OVRA_EXTRA_KERNELS_BIAS_DROPOUT_ADD_FUSED_TRAIN_BACKWARD_BIAS_DROPOUT_ADD_FUSED_TRAIN_BACKWARD_KERNEL_H_
