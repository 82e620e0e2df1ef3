// Device code of the continuation indicator: 0 at the first time step of
// every sequence, 1 at every later step, time-major [time_step, batch_size].
#include <algorithm>
#include <cstdint>

#include "core/device_code.h"
#include "kernels/continuation_indicator/continuation_indicator.h"

namespace {

using ovra_extra::device::bytesOk;
using ovra_extra::device::kKernelRefused;

// Writes zeros to the first batch elements (step 0) and ones to every later step. For example,
// batch 3 and steps 4 give out[0..2] = 0 and out[3..11] = 1.
template <typename T>
void fill(T* out, int64_t batch, int64_t steps) {
  const T zero = ovra_extra::device::fromFloat<T>(0.0f), one = ovra_extra::device::fromFloat<T>(1.0f);
  for (int64_t b = 0; b < batch; ++b) out[b] = zero;
  // Each chunk holds about 65536 elements: batch 1000 gives a grain of 65 steps, and any batch
  // above 65536 gives a grain of 1.
  const int64_t grain = std::max<int64_t>(1, 65536 / std::max<int64_t>(batch, 1));
  // The range covers the steps-1 later steps; chunk [t0, t1) writes elements (t0+1)*batch up to
  // (t1+1)*batch.
  ovra_extra::device::parallelFor(steps - 1, grain, [&](int64_t t0, int64_t t1) {
    for (int64_t i = (t0 + 1) * batch; i < (t1 + 1) * batch; ++i) out[i] = one;
  });
}

int continuationIndicatorDevice(void* output_data, int batch_size, int time_step, ovraDataType_t data_type) {
  if (batch_size < 0 || time_step < 0) return kKernelRefused;
  if (data_type != OVRA_DTYPE_HALF && data_type != OVRA_DTYPE_FLOAT) return kKernelRefused;
  // The product is formed in 64 bits, so it cannot overflow for any two ints.
  const int64_t count = int64_t{batch_size} * time_step;
  // An empty output returns success before the buffer is checked.
  if (count == 0) return 0;
  const uint64_t bytes = static_cast<uint64_t>(count) * (data_type == OVRA_DTYPE_FLOAT ? 4 : 2);
  if (!bytesOk(output_data, bytes)) return kKernelRefused;
  if (data_type == OVRA_DTYPE_FLOAT) {
    fill(static_cast<float*>(output_data), batch_size, time_step);
  } else {
    fill(static_cast<half*>(output_data), batch_size, time_step);
  }
  return 0;
}

}  // namespace

OVRA_KERNEL_STUB(QDXKernelContinuationIndicator,
                 (void* output_data, int batch_size, int time_step, ovraDataType_t data_type), output_data,
                 batch_size, time_step, data_type)

#define CONTINUATION_INDICATOR_KERNELS(K)                                                      \
  K("_Z30QDXKernelContinuationIndicatorPvii14ovraDataType_t", QDXKernelContinuationIndicator, \
    continuationIndicatorDevice)
OVRA_DEVICE_IMAGE(CONTINUATION_INDICATOR_KERNELS)
