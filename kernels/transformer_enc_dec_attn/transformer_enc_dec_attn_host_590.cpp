// Encoder-decoder attention on the 500 series: query projection, transformer
// attention over the encoder's key and value caches, output projection, each
// through its implementation on a private descriptor (docs/internals.md,
// "Encoder-decoder attention and encoder output").
#include "kernels/transformer_enc_dec_attn/transformer_enc_dec_attn_host_590.h"

#include <cstdint>

#include "api/api_impl.h"
#include "core/attn_proj_workspace.h"
#include "core/check.h"
#include "core/logging.h"
#include "core/smart_descriptor.h"
#include "core/tensor.h"
#include "core/util.h"
#include "core/transformer_descriptor_traits.h"
#include "kernels/transformer_enc_dec_attn/enc_dec_common.h"
#include "kernels/transformer_self_attn/transformer_self_attn.h"

namespace ovra_extra {
namespace enc_dec {

namespace {

using Structure = ovraTransformerLayernormResidualStructure_t;

}  // namespace

// Logs why `ln_res_mode` was rejected and returns `OVRA_STATUS_BAD_PARAM`; `encDecAttn_590` calls
// it when `projectionStructures` finds no structure for the mode.
ovraStatus_t refuseStructure(const char* api, int ln_res_mode) {
  LOG_ERROR << "[" << api << "]: ln_res_mode " << ln_res_mode
            << " is no layernorm and residual structure (0 to 7).";
  return OVRA_STATUS_BAD_PARAM;
}

// Both projections of the composition are set through here, and `getAttnProjWsSize` sizes their
// workspace on the same terms. `kv_have_values` fills the two consecutive key and value flags. The
// remaining settings are fixed: `nullptr`, no flag, 0, both scales 1.0f and `kLayernormEps`.
ovraStatus_t setPrivateProjection(ovraTransformerAttnProjDescriptor_t projection, Structure structure,
                                  ovraDataType_t math_pre, bool q_has_value, bool kv_have_values, bool has_bias,
                                  bool trans_out, bool store_layernorm_result) {
  return trelk__ovraSetTransformerAttnProjDescriptor(projection, structure, nullptr, math_pre, q_has_value,
                                                     kv_have_values, kv_have_values, has_bias, false, 0, trans_out,
                                                     store_layernorm_result, 1.0f, 1.0f, kLayernormEps);
}

// Returns 0 for an unknown `ln_res_mode`; otherwise it returns the larger of the two projections'
// needs. Both projections run one after the other on the same `projection_workspace` slice, so one
// slice of the larger size serves both.
CheckedInt64 getAttnProjWsSize(ovraTransformerEncDecAttnStruct* desc, ovraTensorStruct* input_desc) {
  Structure query_structure, output_structure;
  if (!projectionStructures(desc->ln_res_mode, &query_structure, &output_structure)) return 0;
  // What the projection workspace query answers for the two projections the
  // composition sets (setPrivateProjection: these structures, the input's
  // type as math type), without its Error line for a size past 64 bits: the
  // callers refuse that under their own lines.
  const ovraDataType_t math_pre = readTensor(input_desc).dtype;
  const uint64_t elements = ovraGetTensorElementNum(input_desc);
  return CheckedInt64::larger(attnProjWorkspaceBytes(query_structure, math_pre, elements),
                              attnProjWorkspaceBytes(output_structure, math_pre, elements));
}

// Reserves 12 bytes per input element, which is three input-sized regions of up to 4 bytes per
// element, and adds the projection workspace on top. For example, 5120 elements need 61440 bytes
// plus the projection size. Any overflow, or a projection size that does not fit or is negative,
// gives `SIZE_MAX`.
size_t workspaceBytes(ovraTransformerEncDecAttnStruct* desc, ovraTensorStruct* input_desc) {
  uint64_t bytes = 0;
  if (__builtin_mul_overflow(uint64_t{12}, static_cast<uint64_t>(ovraGetTensorElementNum(input_desc)), &bytes))
    return SIZE_MAX;
  const CheckedInt64 projection = getAttnProjWsSize(desc, input_desc);
  if (!projection.fits() || projection.value() < 0 ||
      __builtin_add_overflow(bytes, static_cast<uint64_t>(projection.value()), &bytes) || bytes > SIZE_MAX)
    return SIZE_MAX;
  return static_cast<size_t>(bytes);
}

// The workspace is split into consecutive input-sized regions: query at offset 0, normalised input
// at one region, attention output at two regions, then the shared projection workspace. Each step
// fills a region that the next step reads, so the three calls must stay in this order.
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
    void* enc_dec_attn_out, void* workspace, size_t workspace_size) {
  const ovraTransformerEncDecAttnStruct& desc = *transformer_enc_dec_attn_desc;
  const TensorView in = readTensor(input_tensor_desc);
  // The input is read as [batch, decoder sequence, hidden], with hidden equal to `head_num` x
  // `head_size_qk`.
  const int batch_size = in.dims[0], dec_seq_len = in.dims[1];
  const bool use_bias = desc.use_bias;

  SmartDescriptor<ovraTensorDescriptor_t> query_desc;
  // The query is head-major, [batch, head, seq, size], as attention reads it. The attention output
  // is sequence-major, which has the same byte order as the [batch, seq, hidden] input, so the
  // output projection can read it through `input_tensor_desc`.
  int query_dims[4] = {batch_size, desc.head_num, dec_seq_len, desc.head_size_qk};
  ovraSetTensorDescriptor(query_desc, in.layout, in.dtype, 4, query_dims);
  SmartDescriptor<ovraTensorDescriptor_t> attention_out_desc;
  int attention_dims[4] = {batch_size, dec_seq_len, desc.head_num, desc.head_size_qk};
  ovraSetTensorDescriptor(attention_out_desc, in.layout, in.dtype, 4, attention_dims);

  const uint64_t elements = ovraGetTensorElementNum(input_tensor_desc);
  const ovraDataType_t desc_input_dtype = in.dtype;
  size_t dsize = 0;
  ovraCheck(ovraGetSizeOfDataType(desc_input_dtype, &dsize), "ovraGetSizeOfDataType(desc_input_dtype, &dsize)",
            __FILE__, __LINE__);
  // Byte size of one input-sized region. For example, batch 2, sequence 5 and hidden 512 in half
  // precision give 5120 elements x 2 = 10240 bytes.
  const uint64_t region = elements * dsize;

  Structure query_structure, output_structure;
  if (!projectionStructures(desc.ln_res_mode, &query_structure, &output_structure))
    return refuseStructure("ovraTransformerEncDecAttn", desc.ln_res_mode);
  // In this mode the residual is the normalised input rather than the raw input. The query
  // projection therefore stores its layernorm result in `normalised`, and the output projection
  // adds that result.
  const bool outside_residual = desc.ln_res_mode == OVRA_TRANSFORMER_PRE_LAYERNORM_OUTSIDE_RESIDUAL;

  void* const query = workspace;
  void* const normalised = ovra_extra::workspaceSlice(workspace, region);
  void* const attention = ovra_extra::workspaceSlice(workspace, 2 * region);
  void* const projection_workspace = ovra_extra::workspaceSlice(workspace, 3 * region);
  // Precondition: `workspace_size` must be at least `3 * region`, as `workspaceBytes` guarantees.
  // Otherwise this unsigned difference wraps around.
  const size_t projection_workspace_size = workspace_size - 3 * region;

  SmartDescriptor<ovraTransformerAttnProjStruct*> query_projection;
  // Only the query is projected, with a bias only when `use_bias` is set. Transposed output gives
  // the head-major `query_dims` layout, and the last flag keeps the layernorm result only when it
  // is needed as the residual.
  OVRA_RETURN_IF_FAILED(setPrivateProjection(query_projection, query_structure, in.dtype, true, false, use_bias, true,
                                             outside_residual));
  OVRA_RETURN_IF_FAILED(trelk__ovraTransformerAttnProj(
      handle, query_projection, nullptr, input_tensor_desc, input_tensor, nullptr, nullptr, attr_kernel_query_desc,
      attr_kernel_query, nullptr, nullptr, nullptr, nullptr, use_bias ? attr_bias_query_desc : nullptr,
      use_bias ? attr_bias_query : nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
      layernorm_scale_desc, layernorm_scale, layernorm_bias_desc, layernorm_bias, projection_workspace,
      projection_workspace_size, query_desc, query, nullptr, nullptr, nullptr, nullptr, input_tensor_desc,
      normalised));

  SmartDescriptor<ovraTransformerAttentionStruct*> attention_desc;
  // The attention scales the query by `query_factor` and uses the `OVRA_ATTN_MASK_NT` mask type,
  // in the input's data type.
  OVRA_RETURN_IF_FAILED(trelk__ovraSetTransformerAttentionDescriptor(attention_desc, in.dtype,
                                                                     OVRA_ACTIVATION_HIGH_PRECISION, OVRA_ATTN_MASK_NT,
                                                                     false, -1, desc.query_factor, false, false));
  // Attends the projected query to the encoder's key and value caches under `enc_output_mask`,
  // writing into the attention region. No key or value projection happens here, because the caches
  // are consumed as given.
  OVRA_RETURN_IF_FAILED(trelk__ovraTransformerAttention(
      handle, attention_desc, nullptr, query_desc, query, enc_output_key_desc, enc_output_key, enc_output_value_desc,
      enc_output_value, enc_output_mask_desc, enc_output_mask, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
      nullptr, nullptr, nullptr, 0, nullptr, nullptr, attention_out_desc, attention));

  // Not transposed, so the output keeps the input's [batch, seq, hidden] layout, and no layernorm
  // result is stored.
  SmartDescriptor<ovraTransformerAttnProjStruct*> output_projection;
  OVRA_RETURN_IF_FAILED(
      setPrivateProjection(output_projection, output_structure, in.dtype, true, false, use_bias, false, false));
  // Projects the attention region and adds the residual chosen above before writing the layer
  // output. It reuses the projection workspace that the query projection no longer needs.
  return trelk__ovraTransformerAttnProj(
      handle, output_projection, nullptr, input_tensor_desc, attention, input_tensor_desc,
      outside_residual ? normalised : input_tensor, attout_kernel_desc, attout_kernel, nullptr, nullptr, nullptr,
      nullptr, use_bias ? attout_bias_desc : nullptr, use_bias ? attout_bias : nullptr, nullptr, nullptr, nullptr,
      nullptr, nullptr, nullptr, layernorm_scale_desc, layernorm_scale, layernorm_bias_desc, layernorm_bias,
      projection_workspace, projection_workspace_size, enc_dec_attn_out_desc, enc_dec_attn_out, nullptr, nullptr,
      nullptr, nullptr, nullptr, nullptr);
}

}  // namespace enc_dec
}  // namespace ovra_extra
