// Attention projection: the operation descriptor (create, destroy, set, get,
// TensorFloat-32 and norm-type setters), the workspace query, and the
// quantize descriptor (create, destroy, the deprecated and the _v2 setter,
// get). The setters store what they are given; the operator checks the
// values when it runs.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>

#include "api/api_impl.h"
#include "core/check.h"
#include "core/logging.h"
#include "core/util.h"
#include "core/operator_helpers.h"
#include "kernels/transformer_attn_proj/transformer_attn_proj.h"

namespace {

namespace fn = ovra_extra::host;

// Number of calls of the deprecated quantize setter (its notice comes once).
std::atomic<int32_t> g_deprecated_setter_calls{0};

// The factor that turns the int32 sum of input x filter straight into an
// integer of the after-GEMM quantisation: (A.scale / I.scale / F.scale) *
// 2^(I.position + F.position - A.position).
float requantFactor(const ovraQuantizeStruct& input, const ovraQuantizeStruct& filter,
                    const ovraQuantizeStruct& aftergemm) {
  // The scale ratio is formed in float first; an input or filter scale of zero would make it
  // infinite, since nothing here tests for that.
  const float f = aftergemm.scale_ / input.scale_ / filter.scale_;
  // The positions are widened to 64 bits before they are combined, so the sum and difference of
  // three positions cannot overflow.
  const int64_t e = int64_t{input.position_} + filter.position_ - aftergemm.position_;
  // The product is taken in double and narrowed to float once; for example, scales 0.5, 0.25 and 1
  // give f = 8, and positions 2, 3 and 1 give e = 4, so the factor is 8 * 16 = 128.
  return static_cast<float>(static_cast<double>(f) * ovra_extra::powerOfTwo(e));
}

// All three factors share the input record and read the filter and after-GEMM records, so these
// records must be filled in before this is called. Both setters do that before calling it.
void setRequantFactors(ovraTransformerAttnProjQuantizeStruct* q) {
  q->query_requant_factor =
      requantFactor(q->input_quant_param, q->q_filter_quant_param, q->query_aftergemm_quant_param);
  q->key_requant_factor = requantFactor(q->input_quant_param, q->k_filter_quant_param, q->key_aftergemm_quant_param);
  q->value_requant_factor =
      requantFactor(q->input_quant_param, q->v_filter_quant_param, q->value_aftergemm_quant_param);
}

// A per-tensor record of the deprecated setter.
ovraQuantizeStruct perTensorRecord(int16_t position, float scale, int16_t offset) {
  // Zeroing the whole struct first makes every field not assigned below start as zero bytes.
  ovraQuantizeStruct r;
  std::memset(&r, 0, sizeof r);
  r.layout_ = OVRA_QUANTIZE_PER_TENSOR;
  r.mode_ = OVRA_QUANTIZE_POSITION_SCALE;
  r.position_ = position;
  r.scale_ = scale;
  r.offset_ = offset;
  // The bit size is fixed at 8 because the deprecated setter has no parameter for it.
  r.quant_bit_size_ = 8;
  // fake_quant_ starts off; the setter later turns it on in the three filter records to match the
  // after-GEMM flags.
  r.fake_quant_ = false;
  return r;
}

}  // namespace

namespace ovra_extra {
namespace attn_proj {

// Builds the defaults for a new quantize descriptor: every one of the eleven records is set to
// position-scale mode with scale 1 and 8 bits, and all other fields stay zero.
ovraTransformerAttnProjQuantizeStruct freshQuantizeRecord() {
  ovraTransformerAttnProjQuantizeStruct q;
  // The memset also clears the fields the loop does not set, such as layout_, position_, offset_
  // and the requant factors.
  std::memset(&q, 0, sizeof q);
  ovraQuantizeStruct* records[] = {
      &q.input_quant_param,           &q.q_filter_quant_param,        &q.k_filter_quant_param,
      &q.v_filter_quant_param,        &q.query_out_quant_param,       &q.key_out_quant_param,
      &q.value_out_quant_param,       &q.query_aftergemm_quant_param, &q.key_aftergemm_quant_param,
      &q.value_aftergemm_quant_param, &q.residual_input_quant_param};
  for (ovraQuantizeStruct* r : records) {
    r->mode_ = OVRA_QUANTIZE_POSITION_SCALE;
    r->scale_ = 1.0f;
    r->quant_bit_size_ = 8;
  }
  // The deprecated setter leaves these two top-level fields at these defaults, while the _v2
  // setter recomputes both from the query filter record.
  q.follow_filter_dtype = true;
  q.quant_bit_size = 8;
  return q;
}

}  // namespace attn_proj
}  // namespace ovra_extra

// ---- operation descriptor ---------------------------------------------------------------------

ovraStatus_t trelk__ovraCreateTransformerAttnProjDescriptor(ovraTransformerAttnProjDescriptor_t* attn_proj_desc) {
  // Allocation and the check of the output pointer are left to the shared host helper; the
  // bracketed prefix and the parameter name tag its messages.
  return fn::createDescriptor("[ovraCreateTransformerAttnProjDescriptor]: ", "attn_proj_desc", attn_proj_desc);
}

ovraStatus_t trelk__ovraDestroyTransformerAttnProjDescriptor(ovraTransformerAttnProjDescriptor_t attn_proj_desc) {
  // The matching release goes through the same helper, so a descriptor handed here should come
  // from the create call above.
  return fn::destroyDescriptor("[ovraDestroyTransformerAttnProjDescriptor]: ", "attn_proj_desc", attn_proj_desc);
}

ovraStatus_t trelk__ovraSetTransformerAttnProjDescriptor(
    ovraTransformerAttnProjDescriptor_t attn_proj_desc,
    ovraTransformerLayernormResidualStructure_t layernorm_residual_mode, ovraActivationDescriptor_t activation_desc,
    ovraDataType_t math_pre, bool q_has_value, bool k_has_value, bool v_has_value, bool has_bias, bool is_pack_mode,
    int packed_max_seq_len, bool trans_out, bool store_layernorm_result, float alpha, float beta, float layernorm_eps) {
  constexpr const char* kOp = "[ovraSetTransformerAttnProjDescriptor]: ";
  // Both checks come before any field is written, so a call refused here has not touched the
  // descriptor yet.
  OP_CHECK(kOp, attn_proj_desc != NULL);
  // Only a NULL activation descriptor is accepted, and the stored field is set to nullptr in any
  // case, so the getter reads back a null activation after this setter has run.
  OP_CHECK(kOp, activation_desc == NULL);
  ovraTransformerAttnProjStruct& d = *attn_proj_desc;
  // Every remaining value is copied as given, with no range test; for example, a negative
  // packed_max_seq_len or a zero layernorm_eps is stored as it is.
  d.layernorm_residual_mode = layernorm_residual_mode;
  d.activation_desc = nullptr;
  d.math_pre = math_pre;
  d.q_has_value = q_has_value;
  d.k_has_value = k_has_value;
  d.v_has_value = v_has_value;
  d.has_bias = has_bias;
  d.is_pack_mode = is_pack_mode;
  d.packed_max_seq_len = packed_max_seq_len;
  d.trans_out = trans_out;
  d.store_layernorm_result = store_layernorm_result;
  d.alpha = alpha;
  d.beta = beta;
  d.layernorm_eps = layernorm_eps;
  return OVRA_STATUS_SUCCESS;
}

ovraStatus_t trelk__ovraGetTransformerAttnProjDescriptor(
    ovraTransformerAttnProjDescriptor_t attn_proj_desc,
    ovraTransformerLayernormResidualStructure_t* layernorm_residual_mode, ovraActivationDescriptor_t* activation_desc,
    ovraDataType_t* math_pre, bool* q_has_value, bool* k_has_value, bool* v_has_value, bool* has_bias,
    bool* is_pack_mode, int* packed_max_seq_len, bool* trans_out, bool* store_layernorm_result, float* alpha,
    float* beta, float* layernorm_eps) {
  // packed_max_seq_len is tested last.
  OVRA_RETURN_IF_FAILED(fn::checkPointers("[ovraGetTransformerAttnProjDescriptor]: ",
                                          {{true, "attn_proj_desc", attn_proj_desc},
                                           {true, "layernorm_residual_mode", layernorm_residual_mode},
                                           {true, "activation_desc", activation_desc},
                                           {true, "math_pre", math_pre},
                                           {true, "q_has_value", q_has_value},
                                           {true, "k_has_value", k_has_value},
                                           {true, "v_has_value", v_has_value},
                                           {true, "has_bias", has_bias},
                                           {true, "is_pack_mode", is_pack_mode},
                                           {true, "trans_out", trans_out},
                                           {true, "store_layernorm_result", store_layernorm_result},
                                           {true, "alpha", alpha},
                                           {true, "beta", beta},
                                           {true, "layernorm_eps", layernorm_eps},
                                           {true, "packed_max_seq_len", packed_max_seq_len}}));
  // Writing starts only after every pointer has passed the check above, so a failed call leaves
  // all outputs untouched; activation_desc returns whatever the struct holds, which the setter
  // always leaves null.
  const ovraTransformerAttnProjStruct& d = *attn_proj_desc;
  *layernorm_residual_mode = d.layernorm_residual_mode;
  *activation_desc = d.activation_desc;
  *math_pre = d.math_pre;
  *q_has_value = d.q_has_value;
  *k_has_value = d.k_has_value;
  *v_has_value = d.v_has_value;
  *has_bias = d.has_bias;
  *is_pack_mode = d.is_pack_mode;
  *packed_max_seq_len = d.packed_max_seq_len;
  *trans_out = d.trans_out;
  *store_layernorm_result = d.store_layernorm_result;
  *alpha = d.alpha;
  *beta = d.beta;
  *layernorm_eps = d.layernorm_eps;
  return OVRA_STATUS_SUCCESS;
}

// Sets only allow_tf32 and can be called before or after the main setter, which never touches this
// field.
ovraStatus_t trelk__ovraSetTransformerAttnProjDescriptorAllowTF32(ovraTransformerAttnProjDescriptor_t attn_proj_desc,
                                                                  int allow_tf32) {
  const ovraTransformerAttnProjDescriptor_t desc = attn_proj_desc;
  OP_CHECK("ovraTransformerAttnProj", desc != NULL);
  // Only the exact values 0 and 1 pass; any other int, such as 2 or -1, is refused rather than
  // being read as true.
  OP_CHECK("ovraTransformerAttnProj", allow_tf32 == 0 || allow_tf32 == 1);
  // Stored as a bool, so the descriptor holds true for 1 and false for 0.
  desc->allow_tf32 = allow_tf32 == 1;
  return OVRA_STATUS_SUCCESS;
}

// Sets only ln_type, which the main setter and getter neither write nor return.
ovraStatus_t trelk__ovraSetTransformerAttnProjDescriptorNormType(ovraTransformerAttnProjDescriptor_t attn_proj_desc,
                                                                 ovraTransformerNormType_t layernorm_type) {
  const ovraTransformerAttnProjDescriptor_t desc = attn_proj_desc;
  OP_CHECK("ovraTransformerAttnProj", desc != NULL);
  // Exactly three norm kinds are accepted; any other enum value is refused and ln_type keeps its
  // old value.
  OP_CHECK("ovraTransformerAttnProj", layernorm_type == OVRA_TRANSFORMER_LAYERNORM ||
                                          layernorm_type == OVRA_TRANSFORMER_RMSNORM ||
                                          layernorm_type == OVRA_TRANSFORMER_SCALENORM);
  desc->ln_type = layernorm_type;
  return OVRA_STATUS_SUCCESS;
}

// Reads nothing of the handle but its NULL test, and never reserved_desc:
// composite operators ask with a placeholder handle.
ovraStatus_t trelk__ovraGetTransformerAttnProjWorkspaceSize(ovraHandle_t handle,
                                                            ovraTransformerAttnProjDescriptor_t attn_proj_desc,
                                                            void* reserved_desc, ovraTensorDescriptor_t input_desc,
                                                            ovraTensorDescriptor_t weight_desc,
                                                            ovraTensorDescriptor_t output_desc, size_t* size) {
  (void)reserved_desc;
  OVRA_RETURN_IF_FAILED(
      fn::checkPointers("[ovraGetTransformerAttnProjWorkspaceSize]: ", {{true, "handle", handle},
                                                                        {true, "attn_proj_desc", attn_proj_desc},
                                                                        {true, "input_desc", input_desc},
                                                                        {true, "weight_desc", weight_desc},
                                                                        {true, "output_desc", output_desc},
                                                                        {true, "size", size}}));
  // The byte count depends only on the descriptor's layernorm_residual_mode and math_pre and on
  // the element count of input_desc; weight_desc and output_desc are checked for NULL but not
  // read.
  const ovra_extra::CheckedInt64 bytes = ovra_extra::attnProjWorkspaceBytes(
      attn_proj_desc->layernorm_residual_mode, attn_proj_desc->math_pre, ovraGetTensorElementNum(input_desc));
  // The checked integer records overflow, so a size that overflowed or came out negative is
  // refused before the cast below turns it into a size_t.
  OP_CHECK("[ovraGetTransformerAttnProjWorkspaceSize]: ", bytes.fits() && bytes.value() >= 0);
  *size = static_cast<size_t>(bytes.value());
  return OVRA_STATUS_SUCCESS;
}


// ---- quantize descriptor ---------------------------------------------------------------------------

ovraStatus_t trelk__ovraCreateTransformerAttnProjQuantifyDescriptor(
    ovraTransformerAttnProjQuantizeDescriptor_t* attn_proj_quant_desc) {
  // The output pointer is checked before allocation, so a refused call allocates nothing.
  OP_CHECK("[ovraCreateTransformerAttnProjQuantifyDescriptor]: ", attn_proj_quant_desc != NULL);
  // The nothrow form yields nullptr instead of throwing, and the new struct starts as a copy of
  // the default record, not with uninitialised fields.
  auto* desc = new (std::nothrow) ovraTransformerAttnProjQuantizeStruct(ovra_extra::attn_proj::freshQuantizeRecord());
  // An allocation failure is reported as OVRA_STATUS_ALLOC_FAILED, and the caller's pointer is not
  // written in that case.
  OP_CHECK_MSG(desc != nullptr, OVRA_STATUS_ALLOC_FAILED,
               "[ovraCreateTransformerAttnProjQuantifyDescriptor]: failed to allocate the descriptor.");
  *attn_proj_quant_desc = desc;
  // On success the caller owns the descriptor and must release it with the destroy call below.
  return OVRA_STATUS_SUCCESS;
}

ovraStatus_t trelk__ovraDestroyTransformerAttnProjQuantifyDescriptor(
    ovraTransformerAttnProjQuantizeDescriptor_t attn_proj_quant_desc) {
  OP_CHECK("[ovraDestroyTransformerAttnProjQuantifyDescriptor]: ", attn_proj_quant_desc != NULL);
  // Pairs with the new in the create call; a NULL handle is refused above rather than passed to
  // delete.
  delete attn_proj_quant_desc;
  return OVRA_STATUS_SUCCESS;
}

ovraStatus_t trelk__ovraSetTransformerAttnProjQuantifyDescriptor(
    ovraTransformerAttnProjQuantizeDescriptor_t attn_proj_quant_desc, void* q_filter_pos_pc, void* q_filter_scale_pc,
    void* q_filter_offset_pc, void* k_filter_pos_pc, void* k_filter_scale_pc, void* k_filter_offset_pc,
    void* v_filter_pos_pc, void* v_filter_scale_pc, void* v_filter_offset_pc, int16_t input_pos, float input_scale,
    int16_t input_offset, int16_t residual_input_pos, float residual_input_scale, int16_t residual_input_offset,
    int16_t q_filter_pos, float q_filter_scale, int16_t q_filter_offset, int16_t k_filter_pos, float k_filter_scale,
    int16_t k_filter_offset, int16_t v_filter_pos, float v_filter_scale, int16_t v_filter_offset, int16_t query_out_pos,
    float query_out_scale, int16_t query_out_offset, int16_t key_out_pos, float key_out_scale, int16_t key_out_offset,
    int16_t value_out_pos, float value_out_scale, int16_t value_out_offset, int16_t query_aftergemm_pos,
    float query_aftergemm_scale, int16_t query_aftergemm_offset, int16_t key_aftergemm_pos, float key_aftergemm_scale,
    int16_t key_aftergemm_offset, int16_t value_aftergemm_pos, float value_aftergemm_scale,
    int16_t value_aftergemm_offset, float query_factor, bool after_query_factor, bool residual_input_quant,
    bool use_query_aftergemm_quant, bool use_key_aftergemm_quant, bool use_value_aftergemm_quant, bool quant_per_tensor,
    bool use_quantify_scale, bool use_quantify_offset) {
  // fetch_add returns the count before the increment, so only the call that sees 0 logs the
  // notice, and the atomic keeps it to one notice even when calls run concurrently.
  if (g_deprecated_setter_calls.fetch_add(1) <= 0) {
    LOG_WARNING << "[ovraSetTransformerAttnProjQuantifyDescriptor] is deprecated "
                << "and will be removed in the future release. Please use "
                << "[ovraSetTransformerAttnProjQuantizeDescriptor_v2] instead.";
  }
  constexpr const char* kOp = "[ovraSetTransformerAttnProjQuantifyDescriptor]: ";
  // A null descriptor is refused first, before any of the parameter checks below.
  OP_CHECK_MSG(attn_proj_quant_desc != NULL, OVRA_STATUS_BAD_PARAM,
               "ovraSetTransformerAttnProjQuantifyDescriptor: parameter descriptor is null.");
  // Only per-tensor quantisation: the per-channel arrays must be absent
  // (k_filter_pos_pc is neither checked nor stored).
  (void)k_filter_pos_pc;
  // Each per-channel array given must be NULL; passing any one of these eight pointers refuses the
  // whole call.
  OP_CHECK(kOp, q_filter_pos_pc == NULL);
  OP_CHECK(kOp, q_filter_scale_pc == NULL);
  OP_CHECK(kOp, q_filter_offset_pc == NULL);
  OP_CHECK(kOp, k_filter_scale_pc == NULL);
  OP_CHECK(kOp, k_filter_offset_pc == NULL);
  OP_CHECK(kOp, v_filter_pos_pc == NULL);
  OP_CHECK(kOp, v_filter_scale_pc == NULL);
  OP_CHECK(kOp, v_filter_offset_pc == NULL);
  // Per-tensor mode and an unused offset are the only settings this setter accepts, so
  // quant_per_tensor is always stored as true and use_quantify_offset as false.
  OP_CHECK(kOp, quant_per_tensor == true);
  OP_CHECK(kOp, use_quantify_offset == false);
  // Together with the next check, the three after-GEMM flags must all match; for example true,
  // true, false is refused. That is why the query flag alone decides the requant step at the end.
  OP_CHECK(kOp, use_query_aftergemm_quant == use_key_aftergemm_quant);
  OP_CHECK(kOp, use_key_aftergemm_quant == use_value_aftergemm_quant);

  // All checks are done by this point, so a refused call has changed nothing in the descriptor.
  ovraTransformerAttnProjQuantizeStruct& q = *attn_proj_quant_desc;
  // Every record is rebuilt from zero by perTensorRecord, so fields this setter has no argument
  // for, such as dev_scale_, lose their earlier contents.
  q.input_quant_param = perTensorRecord(input_pos, input_scale, input_offset);
  q.residual_input_quant_param = perTensorRecord(residual_input_pos, residual_input_scale, residual_input_offset);
  q.q_filter_quant_param = perTensorRecord(q_filter_pos, q_filter_scale, q_filter_offset);
  q.k_filter_quant_param = perTensorRecord(k_filter_pos, k_filter_scale, k_filter_offset);
  q.v_filter_quant_param = perTensorRecord(v_filter_pos, v_filter_scale, v_filter_offset);
  q.query_out_quant_param = perTensorRecord(query_out_pos, query_out_scale, query_out_offset);
  q.key_out_quant_param = perTensorRecord(key_out_pos, key_out_scale, key_out_offset);
  q.value_out_quant_param = perTensorRecord(value_out_pos, value_out_scale, value_out_offset);
  q.query_aftergemm_quant_param = perTensorRecord(query_aftergemm_pos, query_aftergemm_scale, query_aftergemm_offset);
  q.key_aftergemm_quant_param = perTensorRecord(key_aftergemm_pos, key_aftergemm_scale, key_aftergemm_offset);
  q.value_aftergemm_quant_param = perTensorRecord(value_aftergemm_pos, value_aftergemm_scale, value_aftergemm_offset);
  // The after-GEMM flags are kept in the filter records' fake_quant_, and the getter reads them
  // back from there.
  q.q_filter_quant_param.fake_quant_ = use_query_aftergemm_quant;
  q.k_filter_quant_param.fake_quant_ = use_key_aftergemm_quant;
  q.v_filter_quant_param.fake_quant_ = use_value_aftergemm_quant;
  q.query_factor = query_factor;
  q.after_query_factor = after_query_factor;
  q.residual_input_quant = residual_input_quant;
  q.quant_per_tensor = quant_per_tensor;
  q.use_quantify_scale = use_quantify_scale;
  q.use_quantify_offset = use_quantify_offset;
  // With scaling off, the three output scales are forced to 1 after the records are built; for
  // example, a query_out_scale of 0.3 reads back as 1.
  if (!use_quantify_scale) {
    q.query_out_quant_param.scale_ = 1.0f;
    q.key_out_quant_param.scale_ = 1.0f;
    q.value_out_quant_param.scale_ = 1.0f;
  }
  // query_factor is kept only when after_query_factor is set; otherwise it becomes 1, whatever was
  // passed.
  if (!after_query_factor) q.query_factor = 1.0f;
  // The three requant factors are recomputed only when the after-GEMM flags are on; otherwise the
  // factor fields keep whatever they held before.
  if (use_query_aftergemm_quant) setRequantFactors(&q);
  return OVRA_STATUS_SUCCESS;
}

ovraStatus_t trelk__ovraSetTransformerAttnProjQuantizeDescriptor_v2(
    ovraTransformerAttnProjQuantizeDescriptor_t attn_proj_quant_desc, ovraQuantizeDescriptor_t input_quant_desc,
    ovraQuantizeDescriptor_t* filter_quant_descs, ovraQuantizeDescriptor_t* output_quant_descs,
    ovraQuantizeDescriptor_t* aftergemm_quant_descs, ovraQuantizeDescriptor_t residual_quant_desc,
    bool after_query_factor, float query_factor) {
  constexpr const char* kOp = "ovraSetTransformerAttnProjQuantizeDescriptor_v2";
  // The descriptor is checked first, then every quantize descriptor, and only then does any
  // writing begin.
  OP_CHECK_MSG(attn_proj_quant_desc != NULL, OVRA_STATUS_BAD_PARAM, kOp << ": parameter descriptor is null.");
  // Every quantize descriptor is read: a missing one is refused before anything is written.
  struct Named {
    const char* name;
    ovraQuantizeDescriptor_t* array;
  };
  // Each of the three arrays must hold at least three non-null entries: index 0 is for the query,
  // 1 for the key and 2 for the value.
  OP_CHECK_MSG(input_quant_desc != NULL, OVRA_STATUS_BAD_PARAM, kOp << ": parameter input_quant_desc is null.");
  for (const Named& a :
       {Named{"filter_quant_descs", filter_quant_descs}, Named{"output_quant_descs", output_quant_descs},
        Named{"aftergemm_quant_descs", aftergemm_quant_descs}}) {
    OP_CHECK_MSG(a.array != NULL, OVRA_STATUS_BAD_PARAM, kOp << ": parameter " << a.name << " is null.");
    // A message names the exact slot, such as output_quant_descs[1], so the caller can tell which
    // entry was null.
    for (int i = 0; i < 3; ++i)
      OP_CHECK_MSG(a.array[i] != NULL, OVRA_STATUS_BAD_PARAM,
                   kOp << ": parameter " << a.name << "[" << i << "] is null.");
  }
  OP_CHECK_MSG(residual_quant_desc != NULL, OVRA_STATUS_BAD_PARAM, kOp << ": parameter residual_quant_desc is null.");

  // Records are copied member by member, so a pointer field such as dev_scale_ points at the same
  // place as the caller's descriptor.
  ovraTransformerAttnProjQuantizeStruct& q = *attn_proj_quant_desc;
  q.input_quant_param = *input_quant_desc;
  q.q_filter_quant_param = *filter_quant_descs[0];
  q.k_filter_quant_param = *filter_quant_descs[1];
  q.v_filter_quant_param = *filter_quant_descs[2];
  q.query_out_quant_param = *output_quant_descs[0];
  q.key_out_quant_param = *output_quant_descs[1];
  q.value_out_quant_param = *output_quant_descs[2];
  q.query_aftergemm_quant_param = *aftergemm_quant_descs[0];
  q.key_aftergemm_quant_param = *aftergemm_quant_descs[1];
  q.value_aftergemm_quant_param = *aftergemm_quant_descs[2];
  q.residual_input_quant_param = *residual_quant_desc;
  q.query_factor = query_factor;
  q.after_query_factor = after_query_factor;
  // The tail follows the residual, the input and the query filter.
  const ovraQuantizeStruct& f = *filter_quant_descs[0];
  // The trailing flags are derived rather than passed in: residual quantisation is on whenever the
  // residual record's layout is not OVRA_QUANTIZE_NONE.
  q.residual_input_quant = residual_quant_desc->layout_ != OVRA_QUANTIZE_NONE;
  // Only the query filter record is consulted; a per-channel layout there sets quant_per_tensor to
  // false, whatever the key and value filters hold.
  q.quant_per_tensor = f.layout_ == OVRA_QUANTIZE_NONE || f.layout_ == OVRA_QUANTIZE_PER_TENSOR;
  // Scaling is on for any nonzero mode, and offset only for mode 2; for example, mode 1 gives
  // scaling on and offset off.
  q.use_quantify_scale = f.mode_ != 0;
  q.use_quantify_offset = f.mode_ == 2;
  // follow_filter_dtype is true when the input and the query filter are either both quantised or
  // both unquantised.
  q.follow_filter_dtype = (input_quant_desc->layout_ != OVRA_QUANTIZE_NONE) == (f.layout_ != OVRA_QUANTIZE_NONE);
  q.quant_bit_size = f.quant_bit_size_;
  if (!after_query_factor) q.query_factor = 1.0f;
  // Here only the query output scale is reset to 1; the key and value output scales keep the
  // values copied from their descriptors.
  if (f.mode_ == 0) q.query_out_quant_param.scale_ = 1.0f;
  // Requant factors are recomputed only when the query filter's fake_quant_ is set; the key and
  // value filter flags are not consulted for this.
  if (f.fake_quant_) setRequantFactors(&q);
  return OVRA_STATUS_SUCCESS;
}

ovraStatus_t trelk__ovraGetTransformerAttnProjQuantifyDescriptor(
    ovraTransformerAttnProjQuantizeDescriptor_t quant_desc, void** q_filter_scale_pc, void** k_filter_scale_pc,
    void** v_filter_scale_pc, int16_t* query_out_pos, float* query_out_scale, int16_t* key_out_pos,
    float* key_out_scale, int16_t* value_out_pos, float* value_out_scale, int16_t* query_aftergemm_pos,
    float* query_aftergemm_scale, int16_t* key_aftergemm_pos, float* key_aftergemm_scale, int16_t* value_aftergemm_pos,
    float* value_aftergemm_scale, float* query_factor, bool* after_query_factor, bool* residual_input_quant,
    bool* use_query_aftergemm_quant, bool* use_key_aftergemm_quant, bool* use_value_aftergemm_quant,
    bool* quant_per_tensor, bool* use_quantify_scale, bool* use_quantify_offset) {
  // Every output pointer is required, including the three per-channel scale slots, and nothing is
  // written unless all of them pass.
  OVRA_RETURN_IF_FAILED(fn::checkPointers("[ovraGetTransformerAttnProjQuantifyDescriptor]: ",
                                          {{true, "quant_desc", quant_desc},
                                           {true, "q_filter_scale_pc", q_filter_scale_pc},
                                           {true, "k_filter_scale_pc", k_filter_scale_pc},
                                           {true, "v_filter_scale_pc", v_filter_scale_pc},
                                           {true, "query_out_pos", query_out_pos},
                                           {true, "query_out_scale", query_out_scale},
                                           {true, "key_out_pos", key_out_pos},
                                           {true, "key_out_scale", key_out_scale},
                                           {true, "value_out_pos", value_out_pos},
                                           {true, "value_out_scale", value_out_scale},
                                           {true, "query_aftergemm_pos", query_aftergemm_pos},
                                           {true, "query_aftergemm_scale", query_aftergemm_scale},
                                           {true, "key_aftergemm_pos", key_aftergemm_pos},
                                           {true, "key_aftergemm_scale", key_aftergemm_scale},
                                           {true, "value_aftergemm_pos", value_aftergemm_pos},
                                           {true, "value_aftergemm_scale", value_aftergemm_scale},
                                           {true, "query_factor", query_factor},
                                           {true, "after_query_factor", after_query_factor},
                                           {true, "residual_input_quant", residual_input_quant},
                                           {true, "use_query_aftergemm_quant", use_query_aftergemm_quant},
                                           {true, "use_key_aftergemm_quant", use_key_aftergemm_quant},
                                           {true, "use_value_aftergemm_quant", use_value_aftergemm_quant},
                                           {true, "quant_per_tensor", quant_per_tensor},
                                           {true, "use_quantify_scale", use_quantify_scale},
                                           {true, "use_quantify_offset", use_quantify_offset}}));
  // The per-channel slots return each filter record's dev_scale_ as stored; after the deprecated
  // setter these hold the zero bytes that perTensorRecord wrote.
  const ovraTransformerAttnProjQuantizeStruct& q = *quant_desc;
  // Positions come back as their low 16 bits.
  const auto pos16 = [](int32_t p) { return static_cast<int16_t>(static_cast<uint16_t>(p & 0xffff)); };
  *q_filter_scale_pc = q.q_filter_quant_param.dev_scale_;
  *k_filter_scale_pc = q.k_filter_quant_param.dev_scale_;
  *v_filter_scale_pc = q.v_filter_quant_param.dev_scale_;
  *query_out_pos = pos16(q.query_out_quant_param.position_);
  *query_out_scale = q.query_out_quant_param.scale_;
  *key_out_pos = pos16(q.key_out_quant_param.position_);
  *key_out_scale = q.key_out_quant_param.scale_;
  *value_out_pos = pos16(q.value_out_quant_param.position_);
  *value_out_scale = q.value_out_quant_param.scale_;
  *query_aftergemm_pos = pos16(q.query_aftergemm_quant_param.position_);
  *query_aftergemm_scale = q.query_aftergemm_quant_param.scale_;
  *key_aftergemm_pos = pos16(q.key_aftergemm_quant_param.position_);
  *key_aftergemm_scale = q.key_aftergemm_quant_param.scale_;
  *value_aftergemm_pos = pos16(q.value_aftergemm_quant_param.position_);
  *value_aftergemm_scale = q.value_aftergemm_quant_param.scale_;
  *query_factor = q.query_factor;
  *after_query_factor = q.after_query_factor;
  *residual_input_quant = q.residual_input_quant;
  *use_query_aftergemm_quant = q.q_filter_quant_param.fake_quant_;
  *use_key_aftergemm_quant = q.k_filter_quant_param.fake_quant_;
  *use_value_aftergemm_quant = q.v_filter_quant_param.fake_quant_;
  *quant_per_tensor = q.quant_per_tensor;
  *use_quantify_scale = q.use_quantify_scale;
  *use_quantify_offset = q.use_quantify_offset;
  // The use_*_aftergemm_quant outputs come from the filter records' fake_quant_, because that is
  // where both setters keep them.
  return OVRA_STATUS_SUCCESS;
}
