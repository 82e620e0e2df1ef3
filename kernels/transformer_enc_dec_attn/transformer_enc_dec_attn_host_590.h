#ifndef OVRA_EXTRA_KERNELS_TRANSFORMER_ENC_DEC_ATTN_TRANSFORMER_ENC_DEC_ATTN_HOST_590_H_
#define OVRA_EXTRA_KERNELS_TRANSFORMER_ENC_DEC_ATTN_TRANSFORMER_ENC_DEC_ATTN_HOST_590_H_
// Encoder-decoder attention on the 500 series: the layer composed from a
// query projection, transformer attention over the encoder's caches and an
// output projection, on private descriptors, with its intermediate tensors in
// the caller's workspace; and the workspace sizing of that composition.
#include <cstddef>

#include "core/checked_product.h"
#include "kernels/transformer_enc_dec_attn/transformer_enc_dec_attn.h"
#include "kernels/transformer_self_attn/transformer_self_attn.h"
#include "ovra.h"
#include "ovra_extra.h"

namespace ovra_extra {
namespace enc_dec {

// How a layer's ln_res_mode splits over the two projections: the query
// projection carries every pre-layernorm, the output projection every
// residual and post-layernorm, as in self-attention (its tables). False, with
// nothing written, for a value outside 0 to 7.
using self_attn::projectionStructures;

// The Error line and status of an ln_res_mode without structures: BAD_PARAM.
ovraStatus_t refuseStructure(const char* api, int ln_res_mode);

// Sets a private attention-projection descriptor as the compositions of
// this subsystem do: no activation, no pack mode, alpha and beta 1, the
// shared layernorm epsilon; key and value projections both present or both
// absent. Returns the setter's status.
ovraStatus_t setPrivateProjection(ovraTransformerAttnProjDescriptor_t projection,
                                  ovraTransformerLayernormResidualStructure_t structure, ovraDataType_t math_pre,
                                  bool q_has_value, bool kv_have_values, bool has_bias, bool trans_out,
                                  bool store_layernorm_result);

// Projection scratch bytes of the layer: the larger workspace answer of the
// two private projections, set as the composition sets them (a size past 64
// bits does not fit). ln_res_mode must have structures
// (projectionStructures); otherwise 0.
CheckedInt64 getAttnProjWsSize(ovraTransformerEncDecAttnStruct* desc, ovraTensorStruct* input_desc);

// The whole workspace of the operator: the projection scratch after three
// input-sized regions of 4 bytes per element (query, normalised input,
// attention result), whatever the data type; SIZE_MAX when that passes 64
// bits (an input descriptor may count up to 2^63 elements), which no
// workspace holds. ln_res_mode must have structures.
size_t workspaceBytes(ovraTransformerEncDecAttnStruct* desc, ovraTensorStruct* input_desc);

// The composition: SUCCESS once the three sub-operators have enqueued their
// work, or the status of the first set or compute call that failed (work of
// earlier calls stays enqueued). Relies on the operator's checks; workspace
// must not be NULL and must hold workspaceBytes().
ovraStatus_t encDecAttn_590(
    ovraHandle_t handle, ovraTransformerEncDecAttnDescriptor_t transformer_enc_dec_attn_desc,
    ovraTensorDescriptor_t input_tensor_desc, const void* input_tensor, ovraTensorDescriptor_t attr_kernel_query_desc,
    const void* attr_kernel_query, ovraTensorDescriptor_t attr_bias_query_desc, const void* attr_bias_query,
    ovraTensorDescriptor_t enc_output_key_desc, const void* enc_output_key,
    ovraTensorDescriptor_t enc_output_value_desc, const void* enc_output_value,
    ovraTensorDescriptor_t enc_output_mask_desc, const void* enc_output_mask,
    ovraTensorDescriptor_t attout_kernel_desc, const void* attout_kernel, ovraTensorDescriptor_t attout_bias_desc,
    const void* attout_bias, ovraTensorDescriptor_t layernorm_scale_desc, const void* layernorm_scale,
    ovraTensorDescriptor_t layernorm_bias_desc, const void* layernorm_bias, ovraTensorDescriptor_t enc_dec_attn_out_desc,
    void* enc_dec_attn_out, void* workspace, size_t workspace_size);

}  // namespace enc_dec
}  // namespace ovra_extra

#endif  // OVRA_EXTRA_KERNELS_TRANSFORMER_ENC_DEC_ATTN_TRANSFORMER_ENC_DEC_ATTN_HOST_590_H_
