#ifndef OVRA_EXTRA_KERNELS_CONTINUATION_INDICATOR_CONTINUATION_INDICATOR_H_
#define OVRA_EXTRA_KERNELS_CONTINUATION_INDICATOR_CONTINUATION_INDICATOR_H_
// Host launch stub of the continuation-indicator kernel (defined with its
// device code in continuation_indicator_unionx_device.cpp). What it computes:
// docs/kernels.md. Note the order: batch_size before time_step.
#include "core/launch_stub.h"
#include "ovra.h"

void QDXKernelContinuationIndicator(void* output_data, int batch_size, int time_step, ovraDataType_t data_type);

#endif  // OVRA_EXTRA_KERNELS_CONTINUATION_INDICATOR_CONTINUATION_INDICATOR_H_
