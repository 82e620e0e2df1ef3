#ifndef OVRA_EXTRA_KERNELS_BIAS_ACTIVATION_GLU_FORWARD_BIAS_ACTIVATION_GLU_FORWARD_KERNEL_H_
#define OVRA_EXTRA_KERNELS_BIAS_ACTIVATION_GLU_FORWARD_BIAS_ACTIVATION_GLU_FORWARD_KERNEL_H_
// The forward GLU kernel (what it computes: docs/kernels.md). Its host launch
// stub is defined with the device code in
// bias_activation_glu_forward_union1_device.cpp.
#include "core/launch_stub.h"
#include "ovra.h"

void QDXUnionxKernelBiasActivationGluForward(ovraActivationMode_t active_mode, ovraActivationPreference_t active_prefer,
                                             ovraDataType_t input_desc_dtype, unsigned long c, unsigned long d,
                                             int lram_bias_size, int lram_part_size, int c_part, int d_part,
                                             const void* input, const void* bias, void* output);

namespace ovra_extra {
namespace glu {

// Extra LRAM parts, in elements of `size` bytes, that the forward kernel
// needs beyond its four working parts: bfloat16 widening, the
// high-precision GELU's temporaries, SILU's temporary. Host and kernel derive
// the LRAM layout from the same count. A term t / size counts 0 when size > t.
inline int gluForwardExtraParts(ovraDataType_t dtype, ovraActivationMode_t mode, ovraActivationPreference_t prefer,
                                int size) {
  const auto part = [size](int bytes) { return size > 0 && size <= bytes ? bytes / size : 0; };
  int e = 0;
  if (dtype == OVRA_DTYPE_BFLOAT16) e += part(4);
  if (mode == OVRA_ACTIVATION_GELU && prefer == OVRA_ACTIVATION_HIGH_PRECISION) {
    e += part(12);
    if (dtype == OVRA_DTYPE_HALF) e += part(4);
  }
  if (mode == OVRA_ACTIVATION_SILU) e += part(4);
  return e;
}

}  // namespace glu
}  // namespace ovra_extra

#endif  // OVRA_EXTRA_KERNELS_BIAS_ACTIVATION_GLU_FORWARD_BIAS_ACTIVATION_GLU_FORWARD_KERNEL_H_
