#ifndef OVRA_EXTRA_KERNELS_FSMN_FSMN_KERNELS_H_
#define OVRA_EXTRA_KERNELS_FSMN_FSMN_KERNELS_H_
// Host launch stub of the FSMN memory-block kernel (defined with its device
// code in fsmn_union1_device.cpp; what it computes: docs/kernels.md). A NULL
// residual or mask means absent.
#include "core/launch_stub.h"
#include "ovra.h"

#define OVRA_FSMN_PARAMS                                                                                        \
  (void* output, void* input, void* filter, void* residual, void* mask, int batch_size, int seq_len,            \
   int output_seq_len, int hidden_size, int filter_size, int look_back_step, int look_ahead_step, ovraDataType_t dtype)
#define OVRA_FSMN_ARGS                                                                                          \
  output, input, filter, residual, mask, batch_size, seq_len, output_seq_len, hidden_size, filter_size, look_back_step, \
      look_ahead_step, dtype
void qdxFSMNUnion1 OVRA_FSMN_PARAMS;

#endif  // OVRA_EXTRA_KERNELS_FSMN_FSMN_KERNELS_H_
