#ifndef OVRA_EXTRA_KERNELS_BIAS_ACTIVATION_GLU_BACKWARD_BIAS_ACTIVATION_GLU_BACKWARD_KERNEL_H_
#define OVRA_EXTRA_KERNELS_BIAS_ACTIVATION_GLU_BACKWARD_BIAS_ACTIVATION_GLU_BACKWARD_KERNEL_H_
// The backward GLU kernel (what it computes: docs/kernels.md). Host launch
// stubs are defined with the device code in
// bias_activation_glu_backward_union1_device.cpp.
#include "core/launch_stub.h"

// The 14 parameters of every instance, in order.
#define OVRA_GLU_BACKWARD_PARAMS                                                                           \
  (const void* input, const void* grad_output, const void* bias, void* grad_input, void* grad_bias, int M, \
   int m_block_size, int m_block_num, int N, int n_block_size, int n_block_num, int input_dtype_width,     \
   int lram_pingpong_offset, int sram_pingpong_offset)
#define OVRA_GLU_BACKWARD_ARGS                                                                                 \
  input, grad_output, bias, grad_input, grad_bias, M, m_block_size, m_block_num, N, n_block_size, n_block_num, \
      input_dtype_width, lram_pingpong_offset, sram_pingpong_offset

// T: element type (float, half, __kesh_bfloat16); Tc: compute type (float);
// ACT: 0 GELU (erf form), 1 SILU.
template <typename T, typename Tc, int ACT>
void QDXUnion1KernelBiasActivationGluBackward OVRA_GLU_BACKWARD_PARAMS;

namespace ovra_extra {
namespace glu {
using GluBackwardKernel = void OVRA_GLU_BACKWARD_PARAMS;
}  // namespace glu
}  // namespace ovra_extra

#endif  // OVRA_EXTRA_KERNELS_BIAS_ACTIVATION_GLU_BACKWARD_BIAS_ACTIVATION_GLU_BACKWARD_KERNEL_H_
