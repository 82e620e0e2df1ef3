// Self-attention on arch 592 (and the retry of a failed arch-372 attempt):
// the layer built from a QKV projection (attention projection), transformer
// attention and an output projection, whose intermediates pass through
// slices of the caller's workspace in the handle's queue order. Also the
// attention-projection part of the workspace query.
#include <cstdint>
#include <map>

#include "api/api_impl.h"
#include "core/attn_proj_workspace.h"
#include "core/check.h"
#include "core/logging.h"
#include "core/smart_descriptor.h"
#include "core/tensor.h"
#include "core/util.h"
#include "kernels/transformer_self_attn/transformer_self_attn.h"

namespace ovra_extra {
namespace self_attn {

using S = ovraTransformerLayernormResidualStructure_t;

// Maps the layer's layernorm/residual structure to the one the QKV projection gets: the residual
// is always dropped and only a pre-layernorm is kept, so PRE_LAYERNORM_INSIDE_RESIDUAL becomes
// PRE_LAYERNORM_NO_RESIDUAL while every post-layernorm or plain structure becomes
// NO_LAYERNORM_NO_RESIDUAL.
const std::map<S, S> kAttnProjInputStructureMap = {
    {OVRA_TRANSFORMER_NO_LAYERNORM_NO_RESIDUAL, OVRA_TRANSFORMER_NO_LAYERNORM_NO_RESIDUAL},
    {OVRA_TRANSFORMER_NO_LAYERNORM_WITH_RESIDUAL, OVRA_TRANSFORMER_NO_LAYERNORM_NO_RESIDUAL},
    {OVRA_TRANSFORMER_PRE_LAYERNORM_NO_RESIDUAL, OVRA_TRANSFORMER_PRE_LAYERNORM_NO_RESIDUAL},
    {OVRA_TRANSFORMER_POST_LAYERNORM_NO_RESIDUAL, OVRA_TRANSFORMER_NO_LAYERNORM_NO_RESIDUAL},
    {OVRA_TRANSFORMER_PRE_LAYERNORM_INSIDE_RESIDUAL, OVRA_TRANSFORMER_PRE_LAYERNORM_NO_RESIDUAL},
    {OVRA_TRANSFORMER_PRE_LAYERNORM_OUTSIDE_RESIDUAL, OVRA_TRANSFORMER_PRE_LAYERNORM_NO_RESIDUAL},
    {OVRA_TRANSFORMER_POST_LAYERNORM_INSIDE_RESIDUAL, OVRA_TRANSFORMER_NO_LAYERNORM_NO_RESIDUAL},
    {OVRA_TRANSFORMER_POST_LAYERNORM_OUTSIDE_RESIDUAL, OVRA_TRANSFORMER_NO_LAYERNORM_NO_RESIDUAL},
};

// The output projection's half of the same split: it keeps the residual and any post-layernorm but
// never a pre-layernorm, so PRE_LAYERNORM_INSIDE_RESIDUAL becomes NO_LAYERNORM_WITH_RESIDUAL and
// POST_LAYERNORM_OUTSIDE_RESIDUAL stays as it is.
const std::map<S, S> kAttnProjOutputStructureMap = {
    {OVRA_TRANSFORMER_NO_LAYERNORM_NO_RESIDUAL, OVRA_TRANSFORMER_NO_LAYERNORM_NO_RESIDUAL},
    {OVRA_TRANSFORMER_NO_LAYERNORM_WITH_RESIDUAL, OVRA_TRANSFORMER_NO_LAYERNORM_WITH_RESIDUAL},
    {OVRA_TRANSFORMER_PRE_LAYERNORM_NO_RESIDUAL, OVRA_TRANSFORMER_NO_LAYERNORM_NO_RESIDUAL},
    {OVRA_TRANSFORMER_POST_LAYERNORM_NO_RESIDUAL, OVRA_TRANSFORMER_POST_LAYERNORM_NO_RESIDUAL},
    {OVRA_TRANSFORMER_PRE_LAYERNORM_INSIDE_RESIDUAL, OVRA_TRANSFORMER_NO_LAYERNORM_WITH_RESIDUAL},
    {OVRA_TRANSFORMER_PRE_LAYERNORM_OUTSIDE_RESIDUAL, OVRA_TRANSFORMER_NO_LAYERNORM_WITH_RESIDUAL},
    {OVRA_TRANSFORMER_POST_LAYERNORM_INSIDE_RESIDUAL, OVRA_TRANSFORMER_POST_LAYERNORM_INSIDE_RESIDUAL},
    {OVRA_TRANSFORMER_POST_LAYERNORM_OUTSIDE_RESIDUAL, OVRA_TRANSFORMER_POST_LAYERNORM_OUTSIDE_RESIDUAL},
};

// Translates the layer's mask mode into the attention operator's mask mode; the self-generated
// encoder mask and pack mode both map to the same attention mode and differ only in what the
// callers pass as the mask argument.
const std::map<ovraTransformerSelfAttnMaskMode_t, ovraAttentionMaskMode_t> kSelfAttnMaskModeMap = {
    {OVRA_TRANSFORMER_SELF_ATTN_NO_MASK, OVRA_ATTN_MASK_NONE},
    {OVRA_TRANSFORMER_SELF_ATTN_DECODER_MASK, static_cast<ovraAttentionMaskMode_t>(2)},
    {OVRA_TRANSFORMER_SELF_ATTN_ENCODER_MASK, OVRA_ATTN_MASK_NT},
    {OVRA_TRANSFORMER_SELF_ATTN_MIX_MASK, OVRA_ATTN_MASK_NTT},
    {OVRA_TRANSFORMER_SELF_ATTN_SELF_GEN_ENCODER_MASK, OVRA_ATTN_MASK_N},
    {OVRA_TRANSFORMER_SELF_ATTN_PACK_MODE, OVRA_ATTN_MASK_N},
};

// Looks the mode up in both maps and writes neither output unless both lookups succeed; any value
// outside the eight listed structures gives false.
bool projectionStructures(int layernorm_res_mode, S* qkv_structure, S* output_structure) {
  // The int mode is cast to the enum before lookup, so an out-of-range value simply misses the map
  // instead of being clamped.
  const auto in = kAttnProjInputStructureMap.find(static_cast<S>(layernorm_res_mode));
  const auto out = kAttnProjOutputStructureMap.find(static_cast<S>(layernorm_res_mode));
  if (in == kAttnProjInputStructureMap.end() || out == kAttnProjOutputStructureMap.end()) return false;
  *qkv_structure = in->second;
  *output_structure = out->second;
  return true;
}

// Validates the structure split and, when mask is non-null, the mask mode; a null mask lets a
// caller validate the structures alone, and both checks report BAD_PARAM under the given API name.
ovraStatus_t compositionModes(const char* api, const ovraTransformerSelfAttnStruct& d, S* qkv_structure,
                              S* output_structure, ovraAttentionMaskMode_t* mask) {
  OP_CHECK_MSG(projectionStructures(d.layernorm_res_mode, qkv_structure, output_structure), OVRA_STATUS_BAD_PARAM,
               api << " check failed: layernorm_res_mode >= OVRA_TRANSFORMER_NO_LAYERNORM_NO_RESIDUAL && "
                      "layernorm_res_mode <= OVRA_TRANSFORMER_POST_LAYERNORM_OUTSIDE_RESIDUAL. ");
  // The structure outputs are already written at this point, so the early return still hands back
  // a full split.
  if (mask == nullptr) return OVRA_STATUS_SUCCESS;
  const auto it = kSelfAttnMaskModeMap.find(d.mask_mode);
  OP_CHECK_MSG(it != kSelfAttnMaskModeMap.end(), OVRA_STATUS_BAD_PARAM,
               api << " check failed: mask_mode >= OVRA_TRANSFORMER_SELF_ATTN_NO_MASK && "
                      "mask_mode <= OVRA_TRANSFORMER_SELF_ATTN_PACK_MODE. ");
  *mask = it->second;
  return OVRA_STATUS_SUCCESS;
}

// Rejects zero or negative head counts and head sizes and any product past INT32_MAX, which the
// int-based descriptors below could not hold; for example 12 heads of 64 give 768.
ovraStatus_t compositionHeads(const char* api, const ovraTransformerSelfAttnStruct& d) {
  const int head_num = d.head_num, head_size_qk = d.head_size_qk;
  OP_CHECK(api, head_num > 0);
  OP_CHECK(api, head_size_qk > 0);
  // The product is formed in 64 bits so that, say, 65536 x 65536 is caught rather than wrapping to
  // 0.
  OP_CHECK_MSG(int64_t{head_num} * head_size_qk <= INT32_MAX, OVRA_STATUS_BAD_PARAM,
               api << " check failed: head_num * head_size_qk <= INT32_MAX. ");
  return OVRA_STATUS_SUCCESS;
}

namespace {

using AttnProjDesc = SmartDescriptor<ovraTransformerAttnProjDescriptor_t>;
using AttnProjQuant = SmartDescriptor<ovraTransformerAttnProjQuantizeDescriptor_t>;
using AttentionDesc = SmartDescriptor<ovraTransformerAttentionDescriptor_t>;
using AttentionQuant = SmartDescriptor<ovraTransformerAttentionQuantizeDescriptor_t>;
using TensorDesc = SmartDescriptor<ovraTensorDescriptor_t>;

// A private tensor descriptor of the given layout, type and dimensions.
void setTensor(const TensorDesc& d, ovraTensorLayout_t layout, ovraDataType_t dtype, std::initializer_list<int> dims) {
  // Unused trailing slots stay 0; n ends as the count of dimensions given, so {b, h, s, d} builds
  // a rank-4 descriptor.
  int v[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  int n = 0;
  for (int x : dims) v[n++] = x;
  ovraSetTensorDescriptor(d.get(), layout, dtype, n, v);
}

// Position, scale and offset of a tensor as the quantisation setters take them.
struct Fixed {
  // The defaults are a neutral quantisation: position 0, scale 1, offset 0.
  int16_t pos = 0;
  float scale = 1.f;
  int16_t offset = 0;
};
// Reads the quantisation fields a caller set on a tensor descriptor and narrows position and
// offset to the int16 widths the quantisation setters take.
Fixed fixedOf(ovraTensorDescriptor_t desc) {
  int pos = 0, offset = 0;
  float scale = 1.f;
  ovraGetTensorDescriptorPositionScaleAndOffset(desc, &pos, &scale, &offset);
  return {static_cast<int16_t>(pos), scale, static_cast<int16_t>(offset)};
}
// Records from the layer descriptor carry no offset, so theirs is always 0.
Fixed fixedOf(const SelfAttnQuantPair& p) { return {p.position, p.scale, 0}; }

// The workspace the composition lays out: five intermediate slices of 4n
// bytes (the decoder: of its own element size, the inner workspace still at
// 20n) and the larger projection workspace after them.
ovraStatus_t checkWorkspace(const void* workspace, size_t workspace_size, uint64_t n, CheckedInt64 projection_ws) {
  // need = 20n for the five slices plus the projection workspace; for n = 196608 elements that is
  // 3932160 bytes plus the projection bytes.
  uint64_t need = 0;
  // Any wrap in 20n or in the sum, an unrepresentable projection size or a negative one counts as
  // too small, so the check below can never pass on a wrapped total.
  const bool wraps = __builtin_mul_overflow(n, uint64_t{20}, &need) || !projection_ws.fits() ||
                     projection_ws.value() < 0 ||
                     __builtin_add_overflow(need, static_cast<uint64_t>(projection_ws.value()), &need);
  OP_CHECK_MSG(!wraps && workspace_size >= need, OVRA_STATUS_BAD_PARAM,
               "ovraTransformerSelfAttn: workspace_size " << workspace_size << " is smaller than the " << need
                                                          << " bytes this call needs (see "
                                                             "ovraGetTransformerSelfAttnWorkspaceSize).");
  // A null workspace is accepted only when nothing is needed, which takes an empty input and a
  // zero projection workspace.
  OP_CHECK_MSG(need == 0 || workspace != nullptr, OVRA_STATUS_BAD_PARAM,
               "ovraTransformerSelfAttn check failed: workspace != NULL. ");
  return OVRA_STATUS_SUCCESS;
}

}  // namespace

// Returns the larger of the two projection workspaces, since the QKV and output projections run
// one after the other on the same inner workspace; an unmapped structure gives 0 and is refused
// later by compositionModes in the compute call.
CheckedInt64 getAttnProjWsSize(ovraTransformerSelfAttnStruct* desc, ovraTensorDescriptor_t input_desc) {
  const TensorView in = readTensor(input_desc);
  S s_in, s_out;
  if (!projectionStructures(desc->layernorm_res_mode, &s_in, &s_out)) return 0;
  // What the projection query answers for the two projections the
  // composition sets (their structures, this math type), without its Error
  // line when the size does not fit: this query and the compute call refuse
  // that under their own lines.
  const ovraDataType_t math_pre = desc->compute_dtype == OVRA_DTYPE_INVALID ? in.dtype : desc->compute_dtype;
  // The element count of the whole input is what both projections are sized by, matching the n
  // used by the compute paths.
  const uint64_t elements = ovraGetTensorElementNum(input_desc);
  return CheckedInt64::larger(ovra_extra::attnProjWorkspaceBytes(s_in, math_pre, elements),
                              ovra_extra::attnProjWorkspaceBytes(s_out, math_pre, elements));
}

// Runs the encoder layer as three launches in a fixed order: the QKV projection fills the query,
// key and value slices, attention reads them into the attention slice, and the output projection
// reads that slice (plus any residual) into output; each stage depends on the slice the previous
// one wrote.
ovraStatus_t encoderAttn_590(ovraHandle_t handle, ovraTransformerSelfAttnStruct* self_attn_desc,
                             ovraTensorDescriptor_t desc_input, const void* input, ovraTensorDescriptor_t desc_qweight,
                             const void* qweight, ovraTensorDescriptor_t desc_kweight, const void* kweight,
                             ovraTensorDescriptor_t desc_vweight, const void* vweight,
                             ovraTensorDescriptor_t desc_qbias, const void* qbias, ovraTensorDescriptor_t desc_kbias,
                             const void* kbias, ovraTensorDescriptor_t desc_vbias, const void* vbias,
                             ovraTensorDescriptor_t desc_woweight, const void* woweight,
                             ovraTensorDescriptor_t desc_wobias, const void* wobias, ovraTensorDescriptor_t desc_mask,
                             const void* mask, ovraTensorDescriptor_t desc_valid_token, const void* valid_token,
                             ovraTensorDescriptor_t desc_norm_scale, const void* norm_scale,
                             ovraTensorDescriptor_t desc_norm_bias, const void* norm_bias, void* workspace,
                             size_t workspace_size, ovraTensorDescriptor_t /*desc_value_output*/,
                             const void* /*value_output*/, ovraTensorDescriptor_t desc_output, void* output) {
  const ovraTransformerSelfAttnStruct& d = *self_attn_desc;
  // Refused before any other check, so such a call never touches the workspace.
  OP_CHECK_MSG(!d.use_key_output && !d.use_value_output, OVRA_STATUS_NOT_SUPPORTED,
               "ovraTransformerSelfAttn: key or value output is not supported on QDX500 series.");
  S s_in, s_out;
  ovraAttentionMaskMode_t attn_mask;
  // A non-null mask pointer is passed, so the mask mode is validated here as well as the
  // structures.
  OVRA_RETURN_IF_FAILED(compositionModes("ovraTransformerSelfAttn", d, &s_in, &s_out, &attn_mask));
  OVRA_RETURN_IF_FAILED(compositionHeads("ovraTransformerSelfAttn", d));
  PLAIN_CHECK(desc_input != NULL);
  const TensorView in = readTensor(desc_input);
  const Fixed in_q = fixedOf(desc_input);
  PLAIN_CHECK(desc_qweight != NULL);
  const TensorView qw = readTensor(desc_qweight);
  const Fixed qw_q = fixedOf(desc_qweight);
  VLOG(5) << "self_attn_desc->layernorm_res_mode: " << static_cast<int>(d.layernorm_res_mode);
  // The int8 path is chosen from the query weight's type alone; the key and value weights then
  // only supply their quantisation fields.
  const bool int8_mode = qw.dtype == OVRA_DTYPE_INT8;
  if (int8_mode) VLOG(5) << "int8 mode.";

  // The input is read as batch x seq_len x width, and the projection shapes below are built from
  // these two leading sizes.
  const int batch = in.dims[0], seq_len = in.dims[1], heads = d.head_num, hs = d.head_size_qk;
  const ovraDataType_t inner = int8_mode ? OVRA_DTYPE_INT8 : in.dtype;
  TensorDesc residual_desc;
  TensorDesc proj_desc;
  TensorDesc attn_out_desc;
  TensorDesc attn_flat_desc;
  // Describes the residual the output projection reads in the outside case: the input's shape, in
  // INT8 only when the int8 path also quantises the residual input.
  ovraSetTensorDescriptor(residual_desc, in.layout, int8_mode && d.residual_input_quant ? OVRA_DTYPE_INT8 : in.dtype,
                          in.dim, in.dims);
  // Head-first layout the projection writes and attention reads, batch x heads x seq_len x hs.
  setTensor(proj_desc, in.layout, inner, {batch, heads, seq_len, hs});
  // Attention writes token-first, so the flat batch x seq_len x (heads x hs) view next describes
  // the same bytes for the output projection.
  setTensor(attn_out_desc, in.layout, inner, {batch, seq_len, heads, hs});
  setTensor(attn_flat_desc, in.layout, inner, {batch, seq_len, heads * hs});
  const uint64_t n = ovraGetTensorElementNum(desc_input);
  const ovraDataType_t desc_input_dtype = in.dtype;
  size_t dsize = 0;
  ovraCheck(ovraGetSizeOfDataType(desc_input_dtype, &dsize), "ovraGetSizeOfDataType(desc_input_dtype, &dsize)",
            __FILE__, __LINE__);
  // An unset compute type falls back to the input's type, the same rule getAttnProjWsSize applies.
  const ovraDataType_t compute = d.compute_dtype == OVRA_DTYPE_INVALID ? in.dtype : d.compute_dtype;
  // Must precede the slice arithmetic: afterwards workspace_size >= 20n, so the inner size below
  // cannot underflow.
  OVRA_RETURN_IF_FAILED(checkWorkspace(workspace, workspace_size, n, getAttnProjWsSize(self_attn_desc, desc_input)));
  // Each projection result (heads x hs values per token) must fit its 4n-byte
  // slice. Formed from the sizes themselves in checked 64 bits: a product
  // past 64 bits (or a shape the projection descriptor could not take) does
  // not fit.
  size_t inner_size = 0;
  ovraGetSizeOfDataType(inner, &inner_size);
  // Example: batch 2, 12 heads, seq_len 128, hs 64 in FP16 give 393216 bytes, within 4n = 786432
  // for a 2 x 128 x 768 input.
  const CheckedInt64 projection_bytes = CheckedInt64(batch) * heads * seq_len * hs * static_cast<int64_t>(inner_size);
  OP_CHECK_MSG(projection_bytes.fits() && projection_bytes.value() >= 0 &&
                   static_cast<uint64_t>(projection_bytes.value()) <= 4 * n,
               OVRA_STATUS_BAD_PARAM,
               "ovraTransformerSelfAttn: head_num * head_size_qk values per token do not fit the workspace slices "
               "of this input.");
  // Slices at byte offsets 0, 4n, 8n, 12n and 16n hold query, key, value, the layernormed input
  // and the attention result; the inner workspace starts at 20n.
  void* q_slice = workspace;
  void* k_slice = ovra_extra::workspaceSlice(workspace, 4 * n);
  void* v_slice = ovra_extra::workspaceSlice(workspace, 8 * n);
  void* ln_slice = ovra_extra::workspaceSlice(workspace, 12 * n);
  void* attn_slice = ovra_extra::workspaceSlice(workspace, 16 * n);
  void* inner_ws = ovra_extra::workspaceSlice(workspace, 20 * n);
  const size_t inner_ws_size = workspace_size - 20 * n;
  // Only this structure needs the layernormed input kept for the residual, so only it makes the
  // QKV projection write ln_slice.
  const bool outside = d.layernorm_res_mode == OVRA_TRANSFORMER_PRE_LAYERNORM_OUTSIDE_RESIDUAL;
  const bool pack = d.mask_mode == OVRA_TRANSFORMER_SELF_ATTN_PACK_MODE;

  // The attention's settings first: a mask mode it refuses (DECODER_MASK)
  // ends the call before anything is launched.
  AttentionDesc attn;
  // An int8 query projection has already applied the factor when it is not
  // meant for the product, and the int8 attention always scales the product.
  const float attention_factor = int8_mode && !d.after_qk_factor ? 1.f : d.query_factor;
  // Without int8 the factor is the layer's query_factor whether it applies to the query or to the
  // product, as after_qk_factor tells the operator.
  OVRA_RETURN_IF_FAILED(trelk__ovraSetTransformerAttentionDescriptor(
      attn, compute, d.use_hp_active ? OVRA_ACTIVATION_HIGH_PRECISION : OVRA_ACTIVATION_FAST,
      attn_mask, pack, d.max_seq_len, attention_factor, d.after_qk_factor, false));

  // QKV projection into the query, key and value slices (head-first).
  AttnProjDesc qkv;
  AttnProjQuant qkv_quant;
  if (outside) VLOG(5) << "need to output layernormal result.";
  // Input and weight quantisation come from the tensor descriptors; the q, k, v outputs use pairs
  // 0 to 2 and the after-GEMM stages pairs 6 to 8, with zero offsets for those records.
  if (int8_mode) {
    PLAIN_CHECK(desc_kweight != NULL);
    PLAIN_CHECK(desc_vweight != NULL);
    const Fixed kw_q = fixedOf(desc_kweight), vw_q = fixedOf(desc_vweight);
    const Fixed q_out = fixedOf(d.quant_pairs[0]), k_out = fixedOf(d.quant_pairs[1]), v_out = fixedOf(d.quant_pairs[2]);
    const Fixed q_ag = fixedOf(d.quant_pairs[6]), k_ag = fixedOf(d.quant_pairs[7]), v_ag = fixedOf(d.quant_pairs[8]);
    trelk__ovraSetTransformerAttnProjQuantifyDescriptor(
        qkv_quant, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, in_q.pos,
        in_q.scale, in_q.offset, 0, 1.f, 1, qw_q.pos, qw_q.scale, qw_q.offset, kw_q.pos, kw_q.scale, kw_q.offset,
        vw_q.pos, vw_q.scale, vw_q.offset, q_out.pos, q_out.scale, 0, k_out.pos, k_out.scale, 0, v_out.pos, v_out.scale,
        0, q_ag.pos, q_ag.scale, 0, k_ag.pos, k_ag.scale, 0, v_ag.pos, v_ag.scale, 0, d.query_factor,
        !d.after_qk_factor, d.residual_input_quant, d.use_query_aftergemm_quant, d.use_key_aftergemm_quant,
        d.use_value_aftergemm_quant, d.quant_per_tensor, d.use_quantify_scale, d.use_quantify_offset);
  }
  // The projection gets the QKV structure split off above; in pack mode it also takes max_seq_len
  // and the valid-token counts.
  OVRA_RETURN_IF_FAILED(trelk__ovraSetTransformerAttnProjDescriptor(qkv, s_in, nullptr, compute, true, true, true,
                                                                    d.use_bias, pack, d.max_seq_len, true, outside, 1.f,
                                                                    1.f, d.layernorm_eps));
  // Biases reach the projection only when use_bias is set and valid-token counts only in pack
  // mode; the layernorm output goes to ln_slice only in the outside case.
  OVRA_RETURN_IF_FAILED(trelk__ovraTransformerAttnProj(
      handle, qkv, qkv_quant, desc_input, input, nullptr, nullptr, desc_qweight, qweight, desc_kweight, kweight,
      desc_vweight, vweight, d.use_bias ? desc_qbias : nullptr, d.use_bias ? qbias : nullptr,
      d.use_bias ? desc_kbias : nullptr, d.use_bias ? kbias : nullptr, d.use_bias ? desc_vbias : nullptr,
      d.use_bias ? vbias : nullptr, pack ? desc_valid_token : nullptr, pack ? valid_token : nullptr, desc_norm_scale,
      norm_scale, desc_norm_bias, norm_bias, inner_ws, inner_ws_size, proj_desc, q_slice, proj_desc, k_slice, proj_desc,
      v_slice, outside ? desc_input : nullptr, outside ? ln_slice : nullptr));

  // Attention over the three slices into the attention-result slice.
  AttentionQuant attn_quant;
  if (int8_mode) {
    // The attention stage reuses the q, k, v output records (pairs 0 to 2), pairs 3 and 4 and the
    // after-GEMM pairs 9 and 10, with INT32 as the accumulation type.
    const SelfAttnQuantPair* qp = d.quant_pairs;
    trelk__ovraSetTransformerAttentionQuantizeDescriptor(
        attn_quant, qp[0].position, qp[0].scale, qp[1].position, qp[1].scale, qp[2].position, qp[2].scale,
        qp[3].position, qp[3].scale, qp[4].position, qp[4].scale, d.use_qk_aftergemm_quant, qp[9].position, qp[9].scale,
        d.use_qkv_aftergemm_quant, qp[10].position, qp[10].scale, OVRA_DTYPE_INT32);
  }
  // These two modes take per-sequence valid-token counts in the mask's argument; every other mode
  // passes the mask tensor, which may be null for NO_MASK.
  const bool lengths = d.mask_mode == OVRA_TRANSFORMER_SELF_ATTN_SELF_GEN_ENCODER_MASK || pack;
  OVRA_RETURN_IF_FAILED(trelk__ovraTransformerAttention(
      handle, attn, attn_quant, proj_desc, q_slice, proj_desc, k_slice, proj_desc, v_slice,
      lengths ? desc_valid_token : desc_mask, lengths ? valid_token : mask, nullptr, nullptr, nullptr, nullptr, nullptr,
      nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr, attn_out_desc, attn_slice));

  // Output projection of the attention result into the caller's output.
  AttnProjDesc out;
  // A plain projection of the flat attention result: no pack mode, no sequence bound and no
  // layernorm output of its own.
  OVRA_RETURN_IF_FAILED(trelk__ovraSetTransformerAttnProjDescriptor(
      out, s_out, nullptr, compute, true, false, false, d.use_bias, false, 0, false, false, 1.f, 1.f, d.layernorm_eps));
  AttnProjQuant out_quant;
  // The output projection's input scale is the attention result's record (pair 4), its weight and
  // output fields come from the descriptors, and its after-GEMM stage uses pair 11.
  if (int8_mode) {
    PLAIN_CHECK(desc_woweight != NULL);
    PLAIN_CHECK(desc_output != NULL);
    const Fixed ow_q = fixedOf(desc_woweight), o_q = fixedOf(desc_output);
    const Fixed attn_q = fixedOf(d.quant_pairs[4]), o_ag = fixedOf(d.quant_pairs[11]);
    trelk__ovraSetTransformerAttnProjQuantifyDescriptor(
        out_quant, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, attn_q.pos,
        attn_q.scale, 0, 0, 1.f, 0, ow_q.pos, ow_q.scale, ow_q.offset, 0, 1.f, 0, 0, 1.f, 0, o_q.pos, o_q.scale,
        o_q.offset, 0, 1.f, 0, 0, 1.f, 0, o_ag.pos, o_ag.scale, 0, 0, 1.f, 0, 0, 1.f, 0, d.query_factor, false, false,
        false, false, false, d.quant_per_tensor, d.use_quantify_scale, d.use_quantify_offset);
  }
  // Per the output map, a residual is passed only for NO_LAYERNORM_WITH_RESIDUAL and the two
  // post-layernorm residual structures; a stray residual pointer is cleared for the rest.
  const bool with_residual = s_out != OVRA_TRANSFORMER_NO_LAYERNORM_NO_RESIDUAL &&
                             s_out != OVRA_TRANSFORMER_PRE_LAYERNORM_NO_RESIDUAL &&
                             s_out != OVRA_TRANSFORMER_POST_LAYERNORM_NO_RESIDUAL;
  // In the outside case the residual is the layernormed input the QKV projection left in ln_slice,
  // otherwise the raw input.
  ovraTensorDescriptor_t residual_arg_desc = outside ? residual_desc.get() : desc_input;
  const void* residual_arg = outside ? ln_slice : input;
  if (!with_residual) {
    residual_arg_desc = nullptr;
    residual_arg = nullptr;
  }
  // The call's status is that of this last launch; earlier failures have already returned.
  return trelk__ovraTransformerAttnProj(
      handle, out, out_quant, attn_flat_desc, attn_slice, residual_arg_desc, residual_arg, desc_woweight, woweight,
      nullptr, nullptr, nullptr, nullptr, d.use_bias ? desc_wobias : nullptr, d.use_bias ? wobias : nullptr, nullptr,
      nullptr, nullptr, nullptr, nullptr, nullptr, desc_norm_scale, norm_scale, desc_norm_bias, norm_bias, inner_ws,
      inner_ws_size, desc_output, output, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
}

// Runs one decoding step: each of the batch x seq_len rows is projected as a length-1 sequence,
// attention reads and extends the key and value caches at curr_idx, and the result is projected to
// output; the mask is not used and no quantisation descriptor is passed.
ovraStatus_t decoderAttention_590(
    ovraHandle_t handle, ovraTransformerSelfAttnStruct* self_attn_desc, ovraTensorDescriptor_t desc_input,
    const void* input, ovraTensorDescriptor_t desc_qweight, const void* qweight, ovraTensorDescriptor_t desc_kweight,
    const void* kweight, ovraTensorDescriptor_t desc_vweight, const void* vweight, ovraTensorDescriptor_t desc_qbias,
    const void* qbias, ovraTensorDescriptor_t desc_kbias, const void* kbias, ovraTensorDescriptor_t desc_vbias,
    const void* vbias, ovraTensorDescriptor_t desc_woweight, const void* woweight, ovraTensorDescriptor_t desc_wobias,
    const void* wobias, ovraTensorDescriptor_t /*desc_mask*/, const void* /*mask*/,
    ovraTensorDescriptor_t desc_norm_scale, const void* norm_scale, ovraTensorDescriptor_t desc_norm_bias,
    const void* norm_bias, ovraTensorDescriptor_t desc_curr_idx, void* curr_idx, ovraTensorDescriptor_t desc_key_cache,
    void* key_cache, ovraTensorDescriptor_t desc_value_cache, void* value_cache,
    ovraTensorDescriptor_t desc_best_beams_cache, void* best_beams_cache, void* workspace, size_t workspace_size,
    ovraTensorDescriptor_t desc_output, void* output) {
  const ovraTransformerSelfAttnStruct& d = *self_attn_desc;
  S s_in, s_out;
  ovraAttentionMaskMode_t attn_mask;
  OVRA_RETURN_IF_FAILED(compositionModes("ovraTransformerSelfAttn", d, &s_in, &s_out, &attn_mask));
  OVRA_RETURN_IF_FAILED(compositionHeads("ovraTransformerSelfAttn", d));
  PLAIN_CHECK(desc_input != NULL);
  const TensorView in = readTensor(desc_input);
  // No quantisation descriptor reaches the inner operators on this path:
  // integer weights would run on fresh (unit) records and give meaningless values.
  if (desc_qweight != NULL) {
    const ovraDataType_t w = readTensor(desc_qweight).dtype;
    OP_CHECK_MSG(w != OVRA_DTYPE_INT8 && w != OVRA_DTYPE_INT16, OVRA_STATUS_NOT_SUPPORTED,
                 "ovraTransformerSelfAttn: the decoder does not support integer weights on QDX500 series.");
  }
  // The step tensors are described in int: a batch x length past it is refused, not wrapped.
  const int64_t rows64 = int64_t{in.dims[0]} * in.dims[1];
  OP_CHECK_MSG(rows64 <= INT32_MAX, OVRA_STATUS_BAD_PARAM,
               "ovraTransformerSelfAttn: batch x seq_len of the decoder input must fit in int.");
  // Rows are flattened so every token becomes its own single-step batch entry; e.g. 4 x 1 input
  // rows give 4 steps.
  const int rows = static_cast<int>(rows64), width = in.dims[2], heads = d.head_num, hs = d.head_size_qk;
  TensorDesc step_desc;
  TensorDesc head_desc;
  TensorDesc attn_out_desc;
  // The projection writes and the output projection reads rows x 1 x width; the same bytes are
  // read by attention as rows x heads x 1 x hs.
  setTensor(step_desc, in.layout, in.dtype, {rows, 1, width});
  setTensor(head_desc, in.layout, in.dtype, {rows, heads, 1, hs});
  setTensor(attn_out_desc, in.layout, in.dtype, {rows, 1, heads, hs});
  const uint64_t n = ovraGetTensorElementNum(desc_input);
  const ovraDataType_t desc_input_dtype = in.dtype;
  size_t dsize = 0;
  ovraCheck(ovraGetSizeOfDataType(desc_input_dtype, &dsize), "ovraGetSizeOfDataType(desc_input_dtype, &dsize)",
            __FILE__, __LINE__);
  // Only the QKV structure's projection size is added to the 20n slices here.
  OVRA_RETURN_IF_FAILED(checkWorkspace(workspace, workspace_size, n, ovra_extra::attnProjWorkspaceBytes(s_in, in.dtype, n)));
  // Needed because the step and head descriptors reinterpret the same slices; e.g. width 512 takes
  // 8 heads of 64.
  OP_CHECK_MSG(int64_t{heads} * hs == width, OVRA_STATUS_BAD_PARAM,
               "ovraTransformerSelfAttn check failed: head_num * head_size_qk == input_dim[2]. ");
  // Slices here are dsize x n bytes apiece, so with FP16 the key starts at 2n and the attention
  // result at 8n, all below the inner workspace at 20n.
  void* q_slice = workspace;
  void* k_slice = ovra_extra::workspaceSlice(workspace, dsize * n);
  void* v_slice = ovra_extra::workspaceSlice(workspace, 2 * dsize * n);
  void* ln_slice = ovra_extra::workspaceSlice(workspace, 3 * dsize * n);
  void* attn_slice = ovra_extra::workspaceSlice(workspace, 4 * dsize * n);
  void* inner_ws = ovra_extra::workspaceSlice(workspace, 20 * n);
  const size_t inner_ws_size = workspace_size - 20 * n;
  const bool outside = d.layernorm_res_mode == OVRA_TRANSFORMER_PRE_LAYERNORM_OUTSIDE_RESIDUAL;

  // The attention's settings before any launch (a mask mode it refuses ends the call).
  AttentionDesc attn;
  // The decoder always uses high-precision activation and passes -1 as the sequence bound, as the
  // step length comes from the caches.
  OVRA_RETURN_IF_FAILED(trelk__ovraSetTransformerAttentionDescriptor(
      attn, in.dtype, OVRA_ACTIVATION_HIGH_PRECISION, attn_mask,
      d.mask_mode == OVRA_TRANSFORMER_SELF_ATTN_PACK_MODE, -1, d.query_factor, d.after_qk_factor, false));

  // QKV projection of the step's rows.
  AttnProjDesc qkv;
  // Unlike the encoder there is no pack mode and the compute type is the input's own.
  OVRA_RETURN_IF_FAILED(trelk__ovraSetTransformerAttnProjDescriptor(
      qkv, s_in, nullptr, in.dtype, true, true, true, d.use_bias, false, 0, false, outside, 1.f, 1.f, d.layernorm_eps));
  // ln_slice is always offered as the layernorm output; the outside flag in the descriptor decides
  // whether it is written.
  OVRA_RETURN_IF_FAILED(trelk__ovraTransformerAttnProj(
      handle, qkv, nullptr, step_desc, input, nullptr, nullptr, desc_qweight, qweight, desc_kweight, kweight,
      desc_vweight, vweight, d.use_bias ? desc_qbias : nullptr, d.use_bias ? qbias : nullptr,
      d.use_bias ? desc_kbias : nullptr, d.use_bias ? kbias : nullptr, d.use_bias ? desc_vbias : nullptr,
      d.use_bias ? vbias : nullptr, nullptr, nullptr, desc_norm_scale, norm_scale, desc_norm_bias, norm_bias, inner_ws,
      inner_ws_size, step_desc, q_slice, step_desc, k_slice, step_desc, v_slice, step_desc, ln_slice));

  // One decoding step against the caches.
  OVRA_RETURN_IF_FAILED(trelk__ovraTransformerAttention(
      handle, attn, nullptr, head_desc, q_slice, head_desc, k_slice, head_desc, v_slice, nullptr, nullptr,
      desc_curr_idx, curr_idx, desc_key_cache, key_cache, desc_value_cache, value_cache, desc_best_beams_cache,
      best_beams_cache, nullptr, 0, nullptr, nullptr, attn_out_desc, attn_slice));

  // Output projection with the residual (the layernormed input for structure 5).
  AttnProjDesc out;
  // Same output structure split as the encoder, again in the input's type.
  OVRA_RETURN_IF_FAILED(trelk__ovraSetTransformerAttnProjDescriptor(out, s_out, nullptr, in.dtype, true, false, false,
                                                                    d.use_bias, false, 0, false, false, 1.f, 1.f,
                                                                    d.layernorm_eps));
  // The residual argument is always passed, the raw input or, in the outside case, ln_slice;
  // desc_input describes both it and the attention result.
  return trelk__ovraTransformerAttnProj(
      handle, out, nullptr, desc_input, attn_slice, desc_input, outside ? ln_slice : input, desc_woweight, woweight,
      nullptr, nullptr, nullptr, nullptr, d.use_bias ? desc_wobias : nullptr, d.use_bias ? wobias : nullptr, nullptr,
      nullptr, nullptr, nullptr, nullptr, nullptr, desc_norm_scale, norm_scale, desc_norm_bias, norm_bias, inner_ws,
      inner_ws_size, desc_output, output, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace self_attn
}  // namespace ovra_extra
