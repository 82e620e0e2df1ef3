#ifndef OVRA_EXTRA_KERNELS_BIAS_DROPOUT_ADD_FUSED_TRAIN_DROPOUT_COMMON_H_
#define OVRA_EXTRA_KERNELS_BIAS_DROPOUT_ADD_FUSED_TRAIN_DROPOUT_COMMON_H_
// Host pieces both bias-dropout-add operators share: the descriptor setter
// and the kernel-table slot (data type, index width).
#include <cstdint>

#include "core/check.h"
#include "core/launch_facts.h"
#include "ovra.h"

namespace ovra_extra {
namespace dropout {

// Both descriptors hold the same two fields.
struct DropoutFields {
  float p;
  ovraDataType_t math_pre;
};

// Set: "<op> check failed: <arg> != NULL. ", then p >= 0.0 (NaN fails),
// p <= 1.0, math_pre == OVRA_DTYPE_FLOAT; a failure leaves the descriptor as it was.
template <typename D>
ovraStatus_t setDescriptor(const char* op, const char* arg, D* desc, float p, ovraDataType_t math_pre) {
  OP_CHECK_MSG(desc != NULL, OVRA_STATUS_BAD_PARAM, op << " check failed: " << arg << " != NULL. ");
  OP_CHECK(op, p >= 0.0);
  OP_CHECK(op, p <= 1.0);
  OP_CHECK(op, math_pre == OVRA_DTYPE_FLOAT);
  desc->fields = DropoutFields{p, math_pre};
  return OVRA_STATUS_SUCCESS;
}

// The shape checks of one [seq_len, batch, hidden_size] tensor, in order:
// "<op> check failed: <stem>_dim == 3. ", then "<stem>_dims[0] == seq_len",
// "<stem>_dims[1] == batch", "<stem>_dims[2] == hidden_size"; BAD_PARAM.
inline ovraStatus_t checkShape(const char* op, const char* stem, const host::TensorV2& t, int64_t seq_len,
                               int64_t batch, int64_t hidden_size) {
  OP_CHECK_MSG(t.dim == 3, OVRA_STATUS_BAD_PARAM, op << " check failed: " << stem << "_dim == 3. ");
  OP_CHECK_MSG(t.dims[0] == seq_len, OVRA_STATUS_BAD_PARAM, op << " check failed: " << stem << "_dims[0] == seq_len. ");
  OP_CHECK_MSG(t.dims[1] == batch, OVRA_STATUS_BAD_PARAM, op << " check failed: " << stem << "_dims[1] == batch. ");
  OP_CHECK_MSG(t.dims[2] == hidden_size, OVRA_STATUS_BAD_PARAM,
               op << " check failed: " << stem << "_dims[2] == hidden_size. ");
  return OVRA_STATUS_SUCCESS;
}

// Slot of the six-slot kernel tables: FLOAT (and any other type) 0, HALF 1,
// BFLOAT16 2, plus 3 for more than 2^31 - 1 elements (64-bit indices).
inline int kernelIndex(ovraDataType_t dtype, uint64_t elements) {
  const int type_index = dtype == OVRA_DTYPE_BFLOAT16 ? 2 : dtype == OVRA_DTYPE_HALF ? 1 : 0;
  return type_index + (elements > 2147483647u ? 3 : 0);
}

}  // namespace dropout
}  // namespace ovra_extra

#endif  // OVRA_EXTRA_KERNELS_BIAS_DROPOUT_ADD_FUSED_TRAIN_DROPOUT_COMMON_H_
