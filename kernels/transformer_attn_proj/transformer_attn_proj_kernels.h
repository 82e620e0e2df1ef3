#ifndef OVRA_EXTRA_KERNELS_TRANSFORMER_ATTN_PROJ_TRANSFORMER_ATTN_PROJ_KERNELS_H_
#define OVRA_EXTRA_KERNELS_TRANSFORMER_ATTN_PROJ_TRANSFORMER_ATTN_PROJ_KERNELS_H_
// The attention-projection main kernels and the post-layernorm kernel (what
// they compute: docs/kernels.md, "Attention projection"). Host launch stubs
// are defined with their device code in transformer_attn_proj_device.cpp;
// the host launches them through kAttnProjMainKernels and
// kPostLayerNormKernels (transformer_attn_proj.h).
#include "core/launch_stub.h"
#include "core/projection_kernel_args.h"
#include "kernels/transformer_attn_proj/transformer_attn_proj_types.h"

// Type parameters: input, weight, compute (math_pre), a fourth (float in
// every instance), output. The 13 instances of each family are the columns
// of kAttnProjMainKernels.
template <typename Ti, typename Tw, typename Tc, typename Tf, typename To>
void QDXAttnProjMainFastLt OVRA_ATTN_PROJ_MAIN_PARAMS;
template <typename Ti, typename Tw, typename Tc, typename Tf, typename To>
void QDXAttnProjMainFast OVRA_ATTN_PROJ_MAIN_PARAMS;
template <typename Ti, typename Tw, typename Tc, typename Tf, typename To>
void QDXAttnProjMain OVRA_ATTN_PROJ_MAIN_PARAMS;

// The 13 parameters of the post-layernorm kernel; input and output are the
// same projection output (normalised in place).
#define OVRA_ATTN_PROJ_POST_LN_PARAMS                                                                               \
  (const void* input, const void* residual, const void* layernorm_bias, const void* layernorm_scale, void* output,  \
   int rows, int hidden_size, float layernorm_eps, float beta, bool ln_has_residual, ovraDataType_t residual_dtype, \
   ovraTransformerNormType_t ln_type, ovraTransformerAttnProjQuantizeStruct quant)
#define OVRA_ATTN_PROJ_POST_LN_ARGS                                                                                  \
  input, residual, layernorm_bias, layernorm_scale, output, rows, hidden_size, layernorm_eps, beta, ln_has_residual, \
      residual_dtype, ln_type, quant

// T: element type of the normalised tensor; Tc: compute type. Instances
// <float, float>, <half, float>, <half, half>.
template <typename T, typename Tc>
void QDXPostLayerNorm OVRA_ATTN_PROJ_POST_LN_PARAMS;

namespace ovra_extra {
namespace attn_proj {

using MainKernel = void OVRA_ATTN_PROJ_MAIN_PARAMS;
using PostLayerNormKernel = void OVRA_ATTN_PROJ_POST_LN_PARAMS;

}  // namespace attn_proj
}  // namespace ovra_extra

#endif  // OVRA_EXTRA_KERNELS_TRANSFORMER_ATTN_PROJ_TRANSFORMER_ATTN_PROJ_KERNELS_H_
