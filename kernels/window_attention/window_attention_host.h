#ifndef OVRA_EXTRA_KERNELS_WINDOW_ATTENTION_WINDOW_ATTENTION_HOST_H_
#define OVRA_EXTRA_KERNELS_WINDOW_ATTENTION_WINDOW_ATTENTION_HOST_H_
// Kernel choice of window attention: the problem record and the decision
// between the throughput, latency and default kernels (exported).
#include <cstdint>

#include "ovra.h"

// One window-attention problem as the kernel choice sees it.
struct WindowParameterStruct {
  int32_t batch;
  int32_t head_num;
  int32_t seq_q;
  int32_t seq_kv;
  int32_t head_size;
  float query_factor;
  bool is_mul_factor_after_qk;
  bool is_quant;
  ovraDataType_t fp_dtype;       // the tensors' data type
  ovraDataType_t mask_dtype;     // HALF when there is no mask
  ovraDataType_t compute_dtype;  // resolved: HALF or FLOAT
  ovraActivationPreference_t act_pref;
  int32_t pats;
};

// Launch types, the kernel-table index's last component.
enum WindowAttnLaunchType : int { kWindowThroughput = 0, kWindowLatency = 1, kWindowDefault = 2 };
// Bits of the usable-kernel and kernel-choice masks.
constexpr int32_t kWindowDefaultBit = 1, kWindowLatencyBit = 4, kWindowThroughputBit = 8;

// The launch type for params on the handle's device: throughput when its
// memory plan fits and every core gets more than 16 query rows, else latency
// when its score tile fits, else default. Writes the usable kernels (bit 0
// default, always; bit 2 latency; bit 3 throughput) through
// usable_kernel_mask; a non-zero choose_kernel_mask then restricts the
// choice to its bits 3 (throughput) and 2 (latency), default always allowed.
// Element sizes, sizes or device facts of 0 leave only the default kernel.
int findBestWinKernel(ovraHandle_t handle, const WindowParameterStruct& params, int* usable_kernel_mask,
                      int choose_kernel_mask);

#endif  // OVRA_EXTRA_KERNELS_WINDOW_ATTENTION_WINDOW_ATTENTION_HOST_H_
