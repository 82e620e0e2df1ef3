// The arch-270/370 encoder sequence of self-attention: argument checks and
// the mask rules (filling the per-call tensor record), the quantisation
// record, the launch policy, the mode rules with the exact workspace check,
// and the integer-weight launcher. The float launcher is in
// transformer_self_attn_host_encoder_370_float.cpp (same verbose key).
// Every failure logs its Error lines; the entry point turns it into
// OVRA_STATUS_BAD_PARAM of the whole attempt.
#include <cmath>
#include <cstdint>
#include <cstring>

#include "api/api_impl.h"
#include "core/check.h"
#include "core/launch.h"
#include "core/logging.h"
#include "core/runtime/device.h"
#include "kernels/transformer_self_attn/transformer_self_attn.h"

namespace ovra_extra {
namespace self_attn {

namespace {

constexpr const char* kOp = "ovraTransformerSelfAttn";

// One entry of the tensor record from its descriptor (status not examined:
// a failed read shows in the checks that follow).
void readEntry(selfAttnTensorInfo* e, ovraTensorDescriptor_t desc) {
  // Defaults of array layout, invalid type and zero rank stay in place if the descriptor read
  // leaves them unwritten, so a failed read fails the rank or type check that follows. The
  // tensor_dim array is written only by the read itself and otherwise keeps whatever the record
  // held before.
  ovraTensorLayout_t layout = OVRA_LAYOUT_ARRAY;
  ovraDataType_t dtype = OVRA_DTYPE_INVALID;
  int dims = 0;
  ovraGetTensorDescriptor(desc, &layout, &dtype, &dims, e->tensor_dim);
  e->tensor_layout = static_cast<int32_t>(layout);
  e->tensor_type = static_cast<int32_t>(dtype);
  e->tensor_dims = dims;
}

// Lines of a refusal, each an Error line of its own.
ovraStatus_t refuse(std::initializer_list<const char*> lines, ovraStatus_t status = OVRA_STATUS_BAD_PARAM) {
  // Each line is logged as a separate Error line in the order given. The function then returns the
  // status, BAD_PARAM unless the caller passes another, so callers can write `return
  // refuse({...})`.
  for (const char* line : lines) LOG_ERROR << line;
  return status;
}

// What the encoder kernels touch beyond the shapes the rules above compare:
// query, key and value weights of hidden_size rows, an output-projection
// weight of hidden_size columns, output rows as wide as the input, and an
// output bias as long as the input width. A tensor smaller than that would be
// read or written past its end.
ovraStatus_t checkKernelExtents(const selfAttnTensorParams& tensor_params, int hidden_size, bool use_bias) {
  // The descriptor checks only compared weight columns with the input width; these rows pin the
  // other dimension. For example, with hidden_size 768 a query weight of [768, 768] passes and one
  // of [512, 768] fails.
  OP_CHECK(kOp, tensor_params.qweight_tensor.tensor_dim[0] == hidden_size);
  OP_CHECK(kOp, tensor_params.kweight_tensor.tensor_dim[0] == hidden_size);
  OP_CHECK(kOp, tensor_params.vweight_tensor.tensor_dim[0] == hidden_size);
  OP_CHECK(kOp, tensor_params.oweight_tensor.tensor_dim[1] == hidden_size);
  // The output width was only compared with the output-projection rows, so it is also tied here to
  // the input width the kernels write back.
  OP_CHECK(kOp, tensor_params.output_tensor.tensor_dim[2] == tensor_params.input_tensor.tensor_dim[2]);
  // Bias lengths were already tied to hidden_size, so requiring hidden_size to equal the input
  // width makes every bias as long as a row. Without bias, this test is skipped.
  OP_CHECK(kOp, !use_bias || hidden_size == tensor_params.input_tensor.tensor_dim[2]);
  return OVRA_STATUS_SUCCESS;
}

}  // namespace

// ---- argument checks ---------------------------------------------------------------------------

ovraStatus_t encoderAttnMaskCheck_370(int* checked_mask_mode, selfAttnTensorParams* tensor_params_out,
                                      ovraTransformerSelfAttnMaskMode_t mask_mode, ovraTensorDescriptor_t desc_mask,
                                      const void* mask_vec, ovraTensorDescriptor_t desc_valid_token,
                                      const void* valid_token) {
  // Relies on input_tensor having been filled by the caller. Batch, sequence and the mask's data
  // type are all compared against it.
  selfAttnTensorParams& tensor_params = *tensor_params_out;
  // The switch below runs on this unsigned copy, so a negative or unknown enum value matches no
  // case and reaches the default refusal. It still first goes through the else branch, which
  // demands a mask descriptor and pointer.
  const unsigned mode = static_cast<unsigned>(mask_mode);
  // Stays null only for NO_MASK, whose case reads no dimension.
  const int* dim = nullptr;
  if (mode == OVRA_TRANSFORMER_SELF_ATTN_NO_MASK) {
    // no tensor
  } else if (mode == OVRA_TRANSFORMER_SELF_ATTN_SELF_GEN_ENCODER_MASK || mode == OVRA_TRANSFORMER_SELF_ATTN_PACK_MODE) {
    // Self-generated and pack modes take a valid-token tensor instead of a mask. That tensor must
    // be INT32 whatever the input type is.
    OP_CHECK(kOp, desc_valid_token != NULL);
    OP_CHECK(kOp, valid_token != NULL);
    readEntry(&tensor_params.valid_token_tensor, desc_valid_token);
    OP_CHECK(kOp, OVRA_DTYPE_INT32 == tensor_params.valid_token_tensor.tensor_type);
    dim = tensor_params.valid_token_tensor.tensor_dim;
  } else {
    OP_CHECK(kOp, desc_mask != NULL);
    OP_CHECK(kOp, mask_vec != NULL);
    readEntry(&tensor_params.mask_tensor, desc_mask);
    // A mask tensor must share the input's data type, so a half input needs a half mask.
    OP_CHECK(kOp, tensor_params.input_tensor.tensor_type == tensor_params.mask_tensor.tensor_type);
    dim = tensor_params.mask_tensor.tensor_dim;
  }
  // Only the leading entries of the mask or token dimensions are compared with batch and seq_len
  // below; the rank read from the descriptor is not tested here.
  const int batch = tensor_params.input_tensor.tensor_dim[0], seq_len = tensor_params.input_tensor.tensor_dim[1];
  switch (mode) {
    case OVRA_TRANSFORMER_SELF_ATTN_NO_MASK:
      break;
    case OVRA_TRANSFORMER_SELF_ATTN_DECODER_MASK:
      // Decoder masks are square over the sequence. With seq_len 128 the mask must start [128,
      // 128].
      if (!(dim[0] == dim[1] && dim[0] == seq_len))
        return refuse(
            {"When use OVRA_TRANSFORMER_SELF_ATTN_DECODER_MASK,", "mask tensor shape must be [seq_len, seq_len]."});
      break;
    case OVRA_TRANSFORMER_SELF_ATTN_ENCODER_MASK:
      // For example, with batch 4 and seq_len 128 the mask must start [4, 128].
      if (!(dim[0] == batch && dim[1] == seq_len))
        return refuse(
            {"When use OVRA_TRANSFORMER_SELF_ATTN_ENCODER_MASK,", "mask tensor shape must be [batch_size, seq_len]."});
      break;
    case OVRA_TRANSFORMER_SELF_ATTN_MIX_MASK:
      // One square mask per batch entry. With batch 2 and seq_len 64 it must start [2, 64, 64].
      if (!(dim[0] == batch && dim[1] == seq_len && dim[2] == seq_len))
        return refuse({"When use OVRA_TRANSFORMER_SELF_ATTN_MIX_MASK,",
                       "mask tensor shape must be [batch_size, seq_len, seq_len]."});
      break;
    case OVRA_TRANSFORMER_SELF_ATTN_SELF_GEN_ENCODER_MASK:
      // Only the batch count is compared; the token values themselves are not examined here.
      if (!(dim[0] == batch))
        return refuse({"When use OVRA_TRANSFORMER_SELF_ATTN_SELF_GEN_ENCODER_MASK,",
                       "valid_token tensor shape must be [batch_size]."});
      break;
    case OVRA_TRANSFORMER_SELF_ATTN_PACK_MODE:
      // Pack mode refuses only an empty first dimension. Its batch is limited to 1 later, in
      // encoderAttnLaunch_370.
      if (dim[0] == 0)
        return refuse(
            {"When use OVRA_TRANSFORMER_SELF_ATTN_SELF_PACK_MODE,", "valid_token tensor shape must be [batch_size]."});
      break;
    default:
      return refuse({"Check failed: mask_mode must be", "OVRA_TRANSFORMER_SELF_ATTN_NO_MASK",
                     "OVRA_TRANSFORMER_SELF_ATTN_DECODER_MASK", "OVRA_TRANSFORMER_SELF_ATTN_ENCODER_MASK",
                     "OVRA_TRANSFORMER_SELF_ATTN_MIX_MASK", "OVRA_TRANSFORMER_SELF_ATTN_SELF_GEN_ENCODER_MASK"});
  }
  *checked_mask_mode = static_cast<int>(mode);
  // The caller's checked mask mode is written only on success. A refusal leaves it as it was.
  return OVRA_STATUS_SUCCESS;
}

// Validates every argument of one call and fills the per-call tensor record that the policy and
// launchers read. It writes the checked mask mode, writes the checked layernorm mode only when
// layernorm is enabled, and may write the compute type into the descriptor. A refusal returns the
// first failing step's status.
ovraStatus_t encoderAttnCheck_370(
    ovraHandle_t handle, selfAttnTensorParams* tensor_params_out, ovraTransformerSelfAttnStruct* self_attn_desc,
    ovraTensorDescriptor_t desc_input, const void* input, ovraTensorDescriptor_t desc_qweight, const void* qweight,
    ovraTensorDescriptor_t desc_kweight, const void* kweight, ovraTensorDescriptor_t desc_vweight, const void* vweight,
    ovraTensorDescriptor_t desc_qbias, const void* qbias, ovraTensorDescriptor_t desc_kbias, const void* kbias,
    ovraTensorDescriptor_t desc_vbias, const void* vbias, ovraTensorDescriptor_t desc_woweight, const void* woweight,
    ovraTensorDescriptor_t desc_wobias, const void* wobias, ovraTensorDescriptor_t desc_mask, const void* mask_vec,
    ovraTensorDescriptor_t desc_valid_token, const void* valid_token, ovraTensorDescriptor_t desc_norm_scale,
    const void* norm_scale, ovraTensorDescriptor_t desc_norm_bias, const void* norm_bias, void* workspace,
    size_t workspace_size, ovraTensorDescriptor_t desc_value_output, const void* value_output,
    ovraTensorDescriptor_t desc_output, void* output, int* checked_mask_mode, int* checked_layernorm_mode) {
  // Record entries are filled only for the tensors this call uses. Bias, layernorm, value-output,
  // mask and token entries keep their previous contents when their feature is off.
  selfAttnTensorParams& tensor_params = *tensor_params_out;
  // Steps 1 to 17: pointers.
  OP_CHECK(kOp, handle != NULL);
  OP_CHECK(kOp, self_attn_desc != NULL);
  OP_CHECK(kOp, desc_input != NULL);
  OP_CHECK(kOp, desc_qweight != NULL);
  OP_CHECK(kOp, desc_kweight != NULL);
  OP_CHECK(kOp, desc_vweight != NULL);
  OP_CHECK(kOp, desc_woweight != NULL);
  OP_CHECK(kOp, desc_output != NULL);
  OP_CHECK(kOp, input != NULL);
  OP_CHECK(kOp, qweight != NULL);
  OP_CHECK(kOp, kweight != NULL);
  OP_CHECK(kOp, vweight != NULL);
  OP_CHECK(kOp, woweight != NULL);
  OP_CHECK(kOp, workspace != NULL);
  OP_CHECK(kOp, workspace_size > 0);
  OP_CHECK(kOp, output != NULL);
  // In-place operation is refused: the input and output buffers must differ.
  OP_CHECK(kOp, input != output);

  // Steps 18 to 23: reads and ranks.
  readEntry(&tensor_params.input_tensor, desc_input);
  // The input is [batch, seq_len, width], and each weight is a 2-D matrix.
  OP_CHECK(kOp, tensor_params.input_tensor.tensor_dims == 3);
  readEntry(&tensor_params.qweight_tensor, desc_qweight);
  OP_CHECK(kOp, tensor_params.qweight_tensor.tensor_dims == 2);
  readEntry(&tensor_params.kweight_tensor, desc_kweight);
  OP_CHECK(kOp, tensor_params.kweight_tensor.tensor_dims == 2);
  readEntry(&tensor_params.vweight_tensor, desc_vweight);
  OP_CHECK(kOp, tensor_params.vweight_tensor.tensor_dims == 2);
  readEntry(&tensor_params.oweight_tensor, desc_woweight);
  OP_CHECK(kOp, tensor_params.oweight_tensor.tensor_dims == 2);
  readEntry(&tensor_params.output_tensor, desc_output);
  OP_CHECK(kOp, tensor_params.output_tensor.tensor_dims == 3);

  // Steps 24 to 29: shapes.
  OP_CHECK(kOp, tensor_params.input_tensor.tensor_dim[0] == tensor_params.output_tensor.tensor_dim[0]);
  OP_CHECK(kOp, tensor_params.input_tensor.tensor_dim[1] == tensor_params.output_tensor.tensor_dim[1]);
  // Each projection weight's second dimension must equal the input width. Its first dimension is
  // compared with hidden_size in checkKernelExtents.
  OP_CHECK(kOp, tensor_params.input_tensor.tensor_dim[2] == tensor_params.qweight_tensor.tensor_dim[1]);
  OP_CHECK(kOp, tensor_params.input_tensor.tensor_dim[2] == tensor_params.kweight_tensor.tensor_dim[1]);
  OP_CHECK(kOp, tensor_params.input_tensor.tensor_dim[2] == tensor_params.vweight_tensor.tensor_dim[1]);
  // The output width must equal the output-projection weight's first dimension.
  OP_CHECK(kOp, tensor_params.output_tensor.tensor_dim[2] == tensor_params.oweight_tensor.tensor_dim[0]);

  // Steps 30 to 34: data types.
  OP_CHECK(kOp, tensor_params.input_tensor.tensor_type == tensor_params.output_tensor.tensor_type);
  // The query, key and value weights must share one type. The output-projection weight's type is
  // not compared in this function.
  OP_CHECK(kOp, tensor_params.qweight_tensor.tensor_type == tensor_params.kweight_tensor.tensor_type &&
                    tensor_params.kweight_tensor.tensor_type == tensor_params.vweight_tensor.tensor_type);
  const ovraDataType_t input_type = static_cast<ovraDataType_t>(tensor_params.input_tensor.tensor_type);
  // A descriptor set without a compute type takes the input's, for good.
  if (self_attn_desc->compute_dtype == OVRA_DTYPE_INVALID) self_attn_desc->compute_dtype = input_type;
  if (input_type == OVRA_DTYPE_FLOAT && self_attn_desc->compute_dtype == OVRA_DTYPE_HALF) {
    return refuse({"ovraTransformerSelfAttn: Don't support input_type == OVRA_DTYPE_FLOAT && compute_type == "
                   "OVRA_DTYPE_HALF"},
                  OVRA_STATUS_MISMATCH);
  }
  if (input_type == OVRA_DTYPE_HALF && tensor_params.qweight_tensor.tensor_type == OVRA_DTYPE_FLOAT) {
    return refuse({"ovraTransformerSelfAttn: Don't support input_type == OVRA_DTYPE_HALF && weight_type == "
                   "OVRA_DTYPE_FLOAT"},
                  OVRA_STATUS_MISMATCH);
  }

  // Steps 35 to 48: biases.
  if (self_attn_desc->use_bias) {
    // With use_bias set, all four biases are required, even though the query, key and value biases
    // are not otherwise optional one by one.
    OP_CHECK(kOp, desc_qbias != NULL);
    OP_CHECK(kOp, desc_kbias != NULL);
    OP_CHECK(kOp, desc_vbias != NULL);
    OP_CHECK(kOp, desc_wobias != NULL);
    OP_CHECK(kOp, qbias != NULL);
    OP_CHECK(kOp, kbias != NULL);
    OP_CHECK(kOp, vbias != NULL);
    OP_CHECK(kOp, wobias != NULL);
    readEntry(&tensor_params.qbias_tensor, desc_qbias);
    OP_CHECK(kOp, tensor_params.qbias_tensor.tensor_dims == 1);
    readEntry(&tensor_params.kbias_tensor, desc_kbias);
    OP_CHECK(kOp, tensor_params.kbias_tensor.tensor_dims == 1);
    readEntry(&tensor_params.vbias_tensor, desc_vbias);
    OP_CHECK(kOp, tensor_params.vbias_tensor.tensor_dims == 1);
    readEntry(&tensor_params.obias_tensor, desc_wobias);
    OP_CHECK(kOp, tensor_params.obias_tensor.tensor_dims == 1);
    // Every bias is one-dimensional with length hidden_size. For example, a hidden_size of 768
    // needs four biases of [768].
    OP_CHECK(kOp, tensor_params.qbias_tensor.tensor_dim[0] == tensor_params.kbias_tensor.tensor_dim[0] &&
                      tensor_params.kbias_tensor.tensor_dim[0] == tensor_params.vbias_tensor.tensor_dim[0] &&
                      tensor_params.vbias_tensor.tensor_dim[0] == tensor_params.obias_tensor.tensor_dim[0] &&
                      tensor_params.obias_tensor.tensor_dim[0] == self_attn_desc->hidden_size);
    // The four bias types must agree, and the chain ends by tying the value bias, and so all four,
    // to the input type.
    OP_CHECK(kOp, tensor_params.qbias_tensor.tensor_type == tensor_params.kbias_tensor.tensor_type &&
                      tensor_params.kbias_tensor.tensor_type == tensor_params.vbias_tensor.tensor_type &&
                      tensor_params.vbias_tensor.tensor_type == tensor_params.obias_tensor.tensor_type &&
                      tensor_params.vbias_tensor.tensor_type == tensor_params.input_tensor.tensor_type);
  }

  // Steps 49 to 58: layernorm (the bias is read before the scale).
  if (self_attn_desc->layernorm_mode != OVRA_TRANSFORMER_NO_LAYERNORM) {
    // With any layernorm mode other than none, both the scale and the bias are required.
    OP_CHECK(kOp, desc_norm_scale != NULL);
    OP_CHECK(kOp, desc_norm_bias != NULL);
    OP_CHECK(kOp, norm_scale != NULL);
    OP_CHECK(kOp, norm_bias != NULL);
    readEntry(&tensor_params.lnbias_tensor, desc_norm_bias);
    OP_CHECK(kOp, tensor_params.lnbias_tensor.tensor_dims == 1);
    readEntry(&tensor_params.lnscale_tensor, desc_norm_scale);
    OP_CHECK(kOp, tensor_params.lnscale_tensor.tensor_dims == 1);
    // Scale and bias lengths equal the input width, not hidden_size.
    OP_CHECK(kOp, tensor_params.lnscale_tensor.tensor_dim[0] == tensor_params.lnbias_tensor.tensor_dim[0] &&
                      tensor_params.lnscale_tensor.tensor_dim[0] == tensor_params.input_tensor.tensor_dim[2]);
    OP_CHECK(kOp, tensor_params.lnscale_tensor.tensor_type == tensor_params.lnbias_tensor.tensor_type &&
                      tensor_params.lnscale_tensor.tensor_type == tensor_params.input_tensor.tensor_type);
    if (static_cast<unsigned>(self_attn_desc->layernorm_mode) >= 3) {
      return refuse({"Check failed: layernorm_mode must be", "OVRA_TRANSFORMER_NO_LAYERNORM,",
                     "OVRA_TRANSFORMER_PRE_LAYERNORM or", "OVRA_TRANSFORMER_POST_LAYERNORM"});
    }
    *checked_layernorm_mode = static_cast<int>(self_attn_desc->layernorm_mode);
  }

  // Steps 59 to 62: value output.
  if (self_attn_desc->use_value_output) {
    // The value output must have exactly the output's three dimensions. Its data type is not
    // compared.
    OP_CHECK(kOp, desc_value_output != NULL);
    OP_CHECK(kOp, value_output != NULL);
    readEntry(&tensor_params.value_output_tensor, desc_value_output);
    OP_CHECK(kOp, tensor_params.value_output_tensor.tensor_dims == 3);
    OP_CHECK(kOp, tensor_params.value_output_tensor.tensor_dim[0] == tensor_params.output_tensor.tensor_dim[0] &&
                      tensor_params.value_output_tensor.tensor_dim[1] == tensor_params.output_tensor.tensor_dim[1] &&
                      tensor_params.value_output_tensor.tensor_dim[2] == tensor_params.output_tensor.tensor_dim[2]);
  }

  // Steps 63 and 64: mask rules.
  const ovraStatus_t check_status = encoderAttnMaskCheck_370(
      checked_mask_mode, &tensor_params, self_attn_desc->mask_mode, desc_mask, mask_vec, desc_valid_token, valid_token);
  // Any mask refusal, which has already logged its own lines, is reported through this check as
  // this function's failure.
  OP_CHECK(kOp, check_status == OVRA_STATUS_SUCCESS);
  return OVRA_STATUS_SUCCESS;
}

// ---- quantisation record -------------------------------------------------------------------------

void fillSelfAttnQuantParam(selfAttnQuantParam* q, const ovraTransformerSelfAttnStruct* desc,
                            ovraTensorDescriptor_t desc_input, ovraTensorDescriptor_t desc_qweight,
                            ovraTensorDescriptor_t desc_kweight, ovraTensorDescriptor_t desc_vweight,
                            ovraTensorDescriptor_t desc_woweight) {
  // Zeroing first means every field not assigned below, including any padding, is zero.
  std::memset(q, 0, sizeof *q);
  int pos = 0;
  float scale = 0.f;
  // Each descriptor's fixed-point position and scale are copied in turn into the matching input or
  // weight fields.
  ovraGetTensorDescriptorPositionAndScale(desc_input, &pos, &scale);
  q->input_pos = pos;
  q->input_scale = scale;
  ovraGetTensorDescriptorPositionAndScale(desc_qweight, &pos, &scale);
  q->qweight_pos = pos;
  q->qweight_scale = scale;
  ovraGetTensorDescriptorPositionAndScale(desc_kweight, &pos, &scale);
  q->kweight_pos = pos;
  q->kweight_scale = scale;
  ovraGetTensorDescriptorPositionAndScale(desc_vweight, &pos, &scale);
  q->vweight_pos = pos;
  q->vweight_scale = scale;
  ovraGetTensorDescriptorPositionAndScale(desc_woweight, &pos, &scale);
  q->oweight_pos = pos;
  q->oweight_scale = scale;
  // Entries 0 to 4 and 6 to 11 of quant_pairs are read and entry 5 is not, so the descriptor's
  // array must hold at least 12 pairs.
  const SelfAttnQuantPair* p = desc->quant_pairs;
  q->query_out_pos = p[0].position;
  q->key_out_pos = p[1].position;
  q->value_out_pos = p[2].position;
  q->softmax_out_pos = p[3].position;
  q->qkv_out_pos = p[4].position;
  q->query_out_scale = p[0].scale;
  q->key_out_scale = p[1].scale;
  q->value_out_scale = p[2].scale;
  q->softmax_out_scale = p[3].scale;
  q->qkv_out_scale = p[4].scale;
  q->query_aftergemm_pos = p[6].position;
  q->key_aftergemm_pos = p[7].position;
  q->value_aftergemm_pos = p[8].position;
  q->qk_aftergemm_pos = p[9].position;
  q->qkv_aftergemm_pos = p[10].position;
  q->out_aftergemm_pos = p[11].position;
  q->query_aftergemm_scale = p[6].scale;
  q->key_aftergemm_scale = p[7].scale;
  q->value_aftergemm_scale = p[8].scale;
  q->qk_aftergemm_scale = p[9].scale;
  q->qkv_aftergemm_scale = p[10].scale;
  q->out_aftergemm_scale = p[11].scale;
  q->use_query_aftergemm_quant = desc->use_query_aftergemm_quant;
  q->use_key_aftergemm_quant = desc->use_key_aftergemm_quant;
  q->use_value_aftergemm_quant = desc->use_value_aftergemm_quant;
  q->use_qk_aftergemm_quant = desc->use_qk_aftergemm_quant;
  q->use_qkv_aftergemm_quant = desc->use_qkv_aftergemm_quant;
  q->use_out_aftergemm_quant = desc->use_out_aftergemm_quant;
  q->local_input_quant = desc->local_input_quant;
  q->residual_input_quant = desc->residual_input_quant;
  // With use_quantify_scale off, the five output scales become 1.0 before the factors are
  // computed. The qk, qkv and out factors then see 1.0 for their first two scales, while the
  // after-gemm scales keep their descriptor values.
  if (!desc->use_quantify_scale) {
    q->query_out_scale = q->key_out_scale = q->value_out_scale = q->softmax_out_scale = q->qkv_out_scale = 1.0f;
  }
  // 2^(pa + pb - pc) * ((sc / sa) / sb): the exponent in 32-bit integers, the
  // quotient in single precision, the product rounded to float.
  auto factor = [](int32_t pa, float sa, int32_t pb, float sb, int32_t pc, float sc) {
    // The sum is taken modulo 2^32 in unsigned arithmetic, then turned back to a signed exponent.
    // For example, pa = -3, pb = -5 and pc = -6 give e = -2.
    const int32_t e =
        static_cast<int32_t>(static_cast<uint32_t>(pa) + static_cast<uint32_t>(pb) - static_cast<uint32_t>(pc));
    // Continuing that example with sa = 2, sb = 4 and sc = 1, the quotient is 0.125 and the factor
    // is 2^-2 * 0.125 = 0.03125. A zero sa or sb yields an infinite or NaN quotient.
    const float quotient = (sc / sa) / sb;
    // ldexp scales in double precision, and only the final product is rounded to float.
    return static_cast<float>(std::ldexp(1.0, e) * static_cast<double>(quotient));
  };
  // The query, key and value factors combine the input with each projection weight. Each is
  // rescaled to that projection's after-gemm position and scale.
  q->query_aftergemm_factor = factor(q->input_pos, q->input_scale, q->qweight_pos, q->qweight_scale,
                                     q->query_aftergemm_pos, q->query_aftergemm_scale);
  q->key_aftergemm_factor = factor(q->input_pos, q->input_scale, q->kweight_pos, q->kweight_scale, q->key_aftergemm_pos,
                                   q->key_aftergemm_scale);
  q->value_aftergemm_factor = factor(q->input_pos, q->input_scale, q->vweight_pos, q->vweight_scale,
                                     q->value_aftergemm_pos, q->value_aftergemm_scale);
  // The attention-score factor combines the query and key outputs rather than the input.
  q->qk_aftergemm_factor = factor(q->query_out_pos, q->query_out_scale, q->key_out_pos, q->key_out_scale,
                                  q->qk_aftergemm_pos, q->qk_aftergemm_scale);
  // The weighted-sum factor combines the softmax output with the value output.
  q->qkv_aftergemm_factor = factor(q->softmax_out_pos, q->softmax_out_scale, q->value_out_pos, q->value_out_scale,
                                   q->qkv_aftergemm_pos, q->qkv_aftergemm_scale);
  // The final projection factor combines the attention output with the output-projection weight.
  q->out_aftergemm_factor = factor(q->qkv_out_pos, q->qkv_out_scale, q->oweight_pos, q->oweight_scale,
                                   q->out_aftergemm_pos, q->out_aftergemm_scale);
}

// ---- launch policy ----------------------------------------------------------------------------------

namespace {

// Two forms of the same refusal text, with and without the final period; each branch logs the one
// it uses.
constexpr const char* kNoKernel = "ovraTransformerSelfAttn: failed to choose kernel to launch.";
constexpr const char* kNoKernelPlain = "ovraTransformerSelfAttn: failed to choose kernel to launch";

// A kernel choice: the function type, which also becomes the x dimension, and the task count,
// which becomes the y dimension.
struct Choice {
  vuskFunctionType_t type;
  uint32_t tasks;
};

bool fourOrSix(uint32_t c) { return c == 4 || c == 6; }

// Table A (head size 64) and its head-count tables; false: a refusal was logged.
bool chooseHead64(const ovraTransformerSelfAttnStruct& d, ovraDataType_t input_type, ovraDataType_t weight_type,
                  int arch, uint32_t clusters, int64_t batch, int32_t seq, Choice* c) {
  // In table A, a NOT_SUPPORTED result follows only from the refusals below; every other path
  // returns a choice.
  const ovraDataType_t compute = d.compute_dtype;
  const bool mix = d.mask_mode == OVRA_TRANSFORMER_SELF_ATTN_MIX_MASK;
  // A float input with half weights takes one task per cluster, before the weight type or
  // architecture is examined.
  if (input_type == OVRA_DTYPE_FLOAT && weight_type == OVRA_DTYPE_HALF)
    return *c = {VUSK_FUNC_TYPE_UNION1, clusters}, true;
  // For int8 weights with 4 or 6 clusters, one UNION4 task is used. With 8 clusters, UNION8 is
  // used only for 12 heads, no mix mask and pre-layernorm outside the residual; otherwise two
  // UNION4 tasks.
  if (weight_type == OVRA_DTYPE_INT8) {
    if (fourOrSix(clusters)) return *c = {VUSK_FUNC_TYPE_UNION4, 1}, true;
    if (clusters == 8 && d.head_num == 12 && !mix &&
        d.layernorm_res_mode == OVRA_TRANSFORMER_PRE_LAYERNORM_OUTSIDE_RESIDUAL)
      return *c = {VUSK_FUNC_TYPE_UNION8, 1}, true;
    if (clusters == 8) return *c = {VUSK_FUNC_TYPE_UNION4, 2}, true;
    LOG_ERROR << kNoKernel;
    return false;
  }
  // Int16 weights are refused here, so they never reach the integer launcher when the head size is
  // 64.
  if (weight_type == OVRA_DTYPE_INT16) {
    LOG_ERROR << "ovraTransformerSelfAttn: not support int16 weight_type.";
    return false;
  }
  // From here the weights are half or float, which only arch 370 accepts.
  if (arch != OVRA_QDX370) {
    LOG_ERROR << "Check failed: QDX270 don't support weight_type of half or float";
    return false;
  }
  // Two clusters always get two UNION1 tasks, whatever the head count.
  if (clusters == 2) return *c = {VUSK_FUNC_TYPE_UNION1, 2}, true;
  switch (d.head_num) {
    case 4:
      // With four heads, a float compute type runs one UNION1 task per cluster.
      if (compute == OVRA_DTYPE_FLOAT) return *c = {VUSK_FUNC_TYPE_UNION1, clusters}, true;
      if (clusters == 1) return *c = {VUSK_FUNC_TYPE_UNION1, 1}, true;
      if (fourOrSix(clusters)) {
        // With 4 or 6 clusters, value output needs UNION4; without it, UNION1 per cluster.
        if (d.use_value_output) return *c = {VUSK_FUNC_TYPE_UNION4, 1}, true;
        return *c = {VUSK_FUNC_TYPE_UNION1, clusters}, true;
      }
      if (clusters == 8) {
        if (d.use_value_output) return *c = {VUSK_FUNC_TYPE_UNION8, 1}, true;
        // For example, with 8 clusters, seq 128, batch 3 and no mix mask, the choice is UNION8.
        // Batch 8, seq 12 or a mix mask instead gives eight UNION1 tasks.
        if (seq < 16 || batch % 8 == 0 || mix) return *c = {VUSK_FUNC_TYPE_UNION1, 8}, true;
        return *c = {VUSK_FUNC_TYPE_UNION8, 1}, true;
      }
      LOG_ERROR << kNoKernel;
      return false;
    case 8:
      // Eight heads take UNION4 unless there are 8 clusters. For a single batch of seq under 64
      // without pre-layernorm outside the residual, two UNION4 tasks are used; otherwise UNION8.
      if (fourOrSix(clusters)) return *c = {VUSK_FUNC_TYPE_UNION4, 1}, true;
      if (clusters == 8 && batch != 1) return *c = {VUSK_FUNC_TYPE_UNION4, 2}, true;
      if (clusters == 8 && d.layernorm_res_mode != OVRA_TRANSFORMER_PRE_LAYERNORM_OUTSIDE_RESIDUAL && seq < 64)
        return *c = {VUSK_FUNC_TYPE_UNION4, 2}, true;
      if (clusters == 8) return *c = {VUSK_FUNC_TYPE_UNION8, 1}, true;
      LOG_ERROR << kNoKernel;
      return false;
    case 12:
      // Twelve heads fall back to UNION1 per cluster for a compute type other than half or float,
      // or for float with seq 385 or more.
      if ((compute != OVRA_DTYPE_HALF && compute != OVRA_DTYPE_FLOAT) || (compute == OVRA_DTYPE_FLOAT && seq >= 385))
        return *c = {VUSK_FUNC_TYPE_UNION1, clusters}, true;
      if (fourOrSix(clusters)) return *c = {VUSK_FUNC_TYPE_UNION4, 1}, true;
      if (clusters == 8) return *c = {VUSK_FUNC_TYPE_UNION8, 1}, true;
      LOG_ERROR << kNoKernelPlain;
      return false;
    case 16:
      // Sixteen heads are refused on cluster counts other than 4, 6 or 8.
      if (!fourOrSix(clusters) && clusters != 8) {
        LOG_ERROR << kNoKernelPlain;
        return false;
      }
      // With 4 or 6 clusters, half compute takes UNION4 when hp activation is off or seq is at
      // most 320. Float compute takes it only when seq is at most 320.
      if (fourOrSix(clusters) && compute == OVRA_DTYPE_HALF && (!d.use_hp_active || seq <= 320))
        return *c = {VUSK_FUNC_TYPE_UNION4, 1}, true;
      if (fourOrSix(clusters) && compute == OVRA_DTYPE_FLOAT && seq <= 320)
        return *c = {VUSK_FUNC_TYPE_UNION4, 1}, true;
      // With 8 clusters, a half input always takes UNION8 and a float input only below seq 385;
      // every remaining case drops to UNION1 per cluster.
      if (clusters == 8 && input_type == OVRA_DTYPE_HALF) return *c = {VUSK_FUNC_TYPE_UNION8, 1}, true;
      if (clusters == 8 && input_type == OVRA_DTYPE_FLOAT && seq < 385) return *c = {VUSK_FUNC_TYPE_UNION8, 1}, true;
      return *c = {VUSK_FUNC_TYPE_UNION1, clusters}, true;
    default:
      // Any head count outside 4, 8, 12 and 16 runs UNION1 on every cluster.
      return *c = {VUSK_FUNC_TYPE_UNION1, clusters}, true;
  }
}

// Table B (other head sizes).
bool chooseOtherHeadSize(const ovraTransformerSelfAttnStruct& d, uint32_t clusters, Choice* c) {
  // Table B never reads the data types of the input or weights, only the descriptor and cluster
  // count.
  const int h = d.head_num, hs = d.head_size_qk;
  // The wide case covers 8, 12 or 16 heads with a head size from 32 to 63, half compute and hp
  // activation off.
  const bool wide =
      (h == 8 || h == 12 || h == 16) && !d.use_hp_active && d.compute_dtype == OVRA_DTYPE_HALF && hs >= 32 && hs <= 63;
  const bool head80 = h == 4 && hs == 80 &&
                      (d.layernorm_res_mode == OVRA_TRANSFORMER_PRE_LAYERNORM_NO_RESIDUAL ||
                       d.layernorm_res_mode == OVRA_TRANSFORMER_PRE_LAYERNORM_INSIDE_RESIDUAL);
  // Four heads of size 80 with pre-layernorm without or inside the residual are decided first.
  // They take one UNION4 task on 4 or 6 clusters, two on 8, and are refused otherwise.
  if (head80) {
    if (fourOrSix(clusters)) return *c = {VUSK_FUNC_TYPE_UNION4, 1}, true;
    if (clusters == 8) return *c = {VUSK_FUNC_TYPE_UNION4, 2}, true;
    LOG_ERROR << kNoKernel;
    return false;
  }
  // One or two clusters always run UNION1 per cluster here.
  if (clusters == 1 || clusters == 2) return *c = {VUSK_FUNC_TYPE_UNION1, clusters}, true;
  // For example, 12 heads of size 48 in half compute take one UNION4 task on 6 clusters, while
  // size 96 takes six UNION1 tasks.
  if (fourOrSix(clusters))
    return *c = {wide ? VUSK_FUNC_TYPE_UNION4 : VUSK_FUNC_TYPE_UNION1, wide ? 1u : clusters}, true;
  if (clusters == 8) return *c = {wide ? VUSK_FUNC_TYPE_UNION8 : VUSK_FUNC_TYPE_UNION1, wide ? 1u : 8u}, true;
  LOG_ERROR << kNoKernel;
  return false;
}

}  // namespace

// Picks the kernel function type and task count from the current context's cluster limit, the
// device architecture and the checked shapes. On success it sets k_type and k_dim to {type value,
// tasks, 1}; on NOT_SUPPORTED both outputs are left unwritten.
ovraStatus_t policyFuncEncoderAttn(ovraHandle_t handle, const selfAttnTensorParams& tensor_params,
                                   const ovraTransformerSelfAttnStruct* self_attn_desc, vuskDim3_t* k_dim,
                                   vuskFunctionType_t* k_type) {
  JXcontext ctx = nullptr;
  jxCtxGetCurrent(&ctx);
  JXdevice device = 0;
  ovraGetDevice(handle, &device);
  const uint32_t clusters = static_cast<uint32_t>(runtime::getClusterLimitCapability(ctx));
  const int arch = runtime::getArch(device);
  const ovraTransformerSelfAttnStruct& d = *self_attn_desc;
  // In pack mode the tables see max_seq_len, because the packed input's second dimension is not a
  // per-sequence length.
  const int32_t seq =
      d.mask_mode == OVRA_TRANSFORMER_SELF_ATTN_PACK_MODE ? d.max_seq_len : tensor_params.input_tensor.tensor_dim[1];
  const ovraDataType_t input_type = static_cast<ovraDataType_t>(tensor_params.input_tensor.tensor_type);
  const ovraDataType_t weight_type = static_cast<ovraDataType_t>(tensor_params.qweight_tensor.tensor_type);
  // The zero task count is overwritten by every successful branch, and the choice is read only on
  // success.
  Choice c{VUSK_FUNC_TYPE_UNION1, 0};
  // A query/key head size of exactly 64 selects table A; every other size goes to table B.
  const bool chosen = d.head_size_qk == 64 ? chooseHead64(d, input_type, weight_type, arch, clusters,
                                                          tensor_params.input_tensor.tensor_dim[0], seq, &c)
                                           : chooseOtherHeadSize(d, clusters, &c);
  if (!chosen) return OVRA_STATUS_NOT_SUPPORTED;
  *k_type = c.type;
  *k_dim = {static_cast<uint32_t>(c.type), c.tasks, 1};
  return OVRA_STATUS_SUCCESS;
}

// ---- mode rules ---------------------------------------------------------------------------------------

ovraStatus_t encoderAttnLaunch_370(ovraHandle_t handle, const selfAttnTensorParams* tensor_params_in,
                                   const selfAttnQuantParam* quant, ovraTransformerSelfAttnStruct* self_attn_desc,
                                   ovraTensorDescriptor_t desc_input, const void* input, const void* qweight,
                                   const void* kweight, const void* vweight, const void* qbias, const void* kbias,
                                   const void* vbias, const void* woweight, const void* wobias, const void* mask_vec,
                                   const void* valid_token, const void* norm_scale, const void* norm_bias,
                                   void* workspace, size_t workspace_size, int checked_mask_mode,
                                   int checked_layernorm_mode, void* output, void* value_output,
                                   vuskFunctionType_t k_type, uint32_t k_dim_x, uint32_t k_dim_y, uint32_t k_dim_z,
                                   vuskQueue_t queue) {
  // Applies the mode rules that depend on the chosen kernel, then sends the call to the integer
  // launcher or the float launcher. Only the float path runs the later steps, including the exact
  // workspace check.
  const selfAttnTensorParams& tensor_params = *tensor_params_in;
  const ovraTransformerSelfAttnStruct& d = *self_attn_desc;
  // The queue argument is replaced by the handle's queue, so the value passed in is never used.
  ovraGetQueue(handle, &queue);
  JXdevice device = 0;
  ovraGetDevice(handle, &device);
  const int arch = runtime::getArch(device);
  const ovraDataType_t compute_type = d.compute_dtype;
  const int head_num = d.head_num, head_size_qk = d.head_size_qk, head_size_v = d.head_size_v;
  const int hidden_size = d.hidden_size;
  const int batch = tensor_params.input_tensor.tensor_dim[0], seq_len = tensor_params.input_tensor.tensor_dim[1];
  const int width = tensor_params.input_tensor.tensor_dim[2];
  const ovraDataType_t input_type = static_cast<ovraDataType_t>(tensor_params.input_tensor.tensor_type);
  const ovraDataType_t weight_type = static_cast<ovraDataType_t>(tensor_params.qweight_tensor.tensor_type);
  const bool pack = d.mask_mode == OVRA_TRANSFORMER_SELF_ATTN_PACK_MODE;
  // This holds for half or float inputs only; the head-80 and pack configurations require it.
  const bool float_or_half_input = input_type == OVRA_DTYPE_HALF || input_type == OVRA_DTYPE_FLOAT;

  // Step 2: residual width; step 3: pack batch.
  if (d.use_residual && width != hidden_size)
    return refuse({"ovraTransformerSelfAttn: when use_residual, input_dim[2] == hidden_size"});
  // Refuses residual use when the input width differs from hidden_size, and pack mode with more
  // than one batch entry, since all sequences are packed into one row.
  if (pack && batch != 1)
    return refuse({"ovraTransformerSelfAttn: when use pack mode, batch_size must set 1,",
                   "please check input_dim and output_dim"});

  // Step 4: the configurations.
  const bool head80_config =
      k_dim_x == 16 && head_num == 4 &&
      (d.layernorm_res_mode == OVRA_TRANSFORMER_PRE_LAYERNORM_INSIDE_RESIDUAL ||
       d.layernorm_res_mode == OVRA_TRANSFORMER_PRE_LAYERNORM_NO_RESIDUAL) &&
      (d.mask_mode == OVRA_TRANSFORMER_SELF_ATTN_ENCODER_MASK || d.mask_mode == OVRA_TRANSFORMER_SELF_ATTN_MIX_MASK) &&
      (width == 320 || width == 560 || width == 880) && input_type == weight_type && float_or_half_input;
  // Pack or encoder-mask lengths are judged by the x dimension the policy chose. With x of 16, seq
  // 384 passes and 385 fails; with x of 32, any length passes; any other x leaves this false.
  bool pack_length_ok = false;
  if (d.mask_mode == OVRA_TRANSFORMER_SELF_ATTN_ENCODER_MASK || pack) {
    if (k_dim_x == 16) pack_length_ok = pack ? d.max_seq_len < 385 : seq_len < 385;
    if (k_dim_x == 32) pack_length_ok = true;
  }
  const bool pack_config =
      pack_length_ok && arch == OVRA_QDX370 &&
      d.layernorm_res_mode == OVRA_TRANSFORMER_PRE_LAYERNORM_OUTSIDE_RESIDUAL && head_num == 12 &&
      (weight_type == OVRA_DTYPE_HALF || weight_type == OVRA_DTYPE_FLOAT || weight_type == OVRA_DTYPE_INT8) &&
      float_or_half_input;

  // Step 5: integer weights.
  if (!pack_config && (weight_type == OVRA_DTYPE_INT8 || weight_type == OVRA_DTYPE_INT16)) {
    // Integer weights outside the pack configuration are handed over here, and the result is
    // returned at once. None of steps 6 to 17 run for them, including the workspace-size check.
    const ovraStatus_t check_status =
        encoderAttnLaunchInt_370(tensor_params, *quant, self_attn_desc, input, qweight, kweight, vweight, qbias, kbias,
                                 vbias, woweight, wobias, mask_vec, norm_scale, norm_bias, workspace, checked_mask_mode,
                                 checked_layernorm_mode, output, k_type, k_dim_x, k_dim_y, k_dim_z, queue);
    OP_CHECK(kOp, check_status == OVRA_STATUS_SUCCESS);
    return OVRA_STATUS_SUCCESS;
  }

  // Step 6: float gates.
  if (!pack_config) {
    // The head cap and arch-370 gate apply to every float call except the pack configuration.
    OP_CHECK(kOp, head_num <= 16);
    OP_CHECK(kOp, arch == OVRA_QDX370);
  }
  // Step 7: residual-input quantisation.
  if (d.residual_input_quant && weight_type != OVRA_DTYPE_INT8) {
    // Residual input quantisation passes only with int8 weights, which here means the pack
    // configuration with int8 weights.
    return refuse({"ovraTransformerSelfAttn: only QAT mode supports residual_input_quant.",
                   "if you want to use pack mode, the following rules should be met:",
                   "On QDX370-X4, input_type = fp16/fp32, weight_type = fp16/fp32/int8 or",
                   "On QDX370-S4/X8, input_type = fp16/fp32, weight_type = fp16/fp32,",
                   "head_num must be 12, max token must be less 385,",
                   "layernorm_res_mode must OVRA_TRANSFORMER_PRE_LAYERNORM_OUTSIDE_RESIDUAL"});
  }
  // Step 8: head sizes and widths.
  if (head80_config) {
    // The head-80 configuration needs both the query/key and value head sizes to be exactly 80.
    OP_CHECK(kOp, head_size_qk == 80);
    OP_CHECK(kOp, head_size_v == 80);
  } else {
    // For example, 16 passes as 0, 128 passes as 112 with half compute, and 129 fails as 113. With
    // float compute the limit is 64, and any size under 16 wraps to a huge unsigned value and
    // fails.
    const unsigned range = compute_type == OVRA_DTYPE_FLOAT ? 49u : 113u;
    // In unsigned arithmetic, so that no head size wraps a signed int.
    if (!(static_cast<unsigned>(head_size_qk) - 16u < range)) {
      return refuse({"ovraTransformerSelfAttn: Only QDX370 support this mode.",
                     "Compute_type = fp16, seq_len less 513, head_size support [16, 129).",
                     "Compute_type = fp32, seq_len less 513, head_size support [16, 65)."});
    }
    // A mix mask outside the head-80 configuration needs a head size of 64, hp activation off and
    // half compute.
    if (checked_mask_mode == OVRA_TRANSFORMER_SELF_ATTN_MIX_MASK &&
        (head_size_qk != 64 || d.use_hp_active || compute_type == OVRA_DTYPE_FLOAT)) {
      return refuse({"ovraTransformerSelfAttn: Head_num is 4 and head_size_qk is 64:",
                     "mix_mask only support fp16 and use_hp_active is false."});
    }
    // Outside the head-80 configuration, the input width, hidden_size and output width must all
    // agree.
    OP_CHECK(kOp, tensor_params.input_tensor.tensor_dim[2] == hidden_size);
    OP_CHECK(kOp, hidden_size == tensor_params.output_tensor.tensor_dim[2]);
  }
  // Step 9: value output.
  const bool value_output_ok =
      head80_config || (head_num == 4 && head_size_qk == 64 && compute_type == OVRA_DTYPE_HALF);
  // Value output is only allowed in the head-80 configuration, or with four heads of size 64 and
  // half compute.
  if (d.use_value_output && !value_output_ok) {
    return refuse(
        {"ovraTransformerSelfAttn:", "if you want to use enable_value_output, the following rules should be met:",
         "mask is mix_mask or encoder_mask, ln_mode is pre_ln_inside or pre_ln_no_res.",
         "head_num is 4, head_size is 64, compute_type is fp16, seq_len less 512 or",
         "head_num is 4, head_size is 80, in_channel is 320/560/880, seq_len less 512."});
  }
  // Step 10: compute type.
  OP_CHECK(kOp, compute_type == OVRA_DTYPE_FLOAT || compute_type == OVRA_DTYPE_HALF);
  // Step 11: the workspace must be exactly the query's answer.
  {
    // The size is obtained from the workspace query for this descriptor and input. The match must
    // be exact: if the query answers N bytes, a buffer of N + 1 is refused as well as N - 1.
    size_t size = 0;
    const ovraStatus_t check_status = trelk__ovraGetTransformerSelfAttnWorkspaceSize(self_attn_desc, desc_input, &size);
    OP_CHECK(kOp, check_status == OVRA_STATUS_SUCCESS);
    if (static_cast<uint64_t>(size) != static_cast<uint64_t>(workspace_size))
      return refuse({"ovraTransformerSelfAttn: workspace malloc size != workspace_size"});
  }
  // Step 12: head count and mask.
  const int m = checked_mask_mode;
  // Four heads are refused with a decoder mask or pack mode.
  if (head_num == 4 && (m == OVRA_TRANSFORMER_SELF_ATTN_DECODER_MASK || m == OVRA_TRANSFORMER_SELF_ATTN_PACK_MODE)) {
    return refuse({"Check failed: when head_num = 4, mask_mode must be", "OVRA_TRANSFORMER_SELF_ATTN_NO_MASK,",
                   "OVRA_TRANSFORMER_SELF_ATTN_ENCODER_MASK,", "OVRA_TRANSFORMER_SELF_ATTN_MIX_MASK,",
                   "OVRA_TRANSFORMER_SELF_ATTN_SELF_GEN_ENCODER_MASK."});
  }
  // Eight or sixteen heads are refused with decoder, mix or pack masks.
  if ((head_num == 8 || head_num == 16) &&
      (m == OVRA_TRANSFORMER_SELF_ATTN_DECODER_MASK || m == OVRA_TRANSFORMER_SELF_ATTN_MIX_MASK ||
       m == OVRA_TRANSFORMER_SELF_ATTN_PACK_MODE)) {
    return refuse({"Check failed: when head_num = 8 or 16, mask_mode must be", "OVRA_TRANSFORMER_SELF_ATTN_NO_MASK,",
                   "OVRA_TRANSFORMER_SELF_ATTN_ENCODER_MASK,", "OVRA_TRANSFORMER_SELF_ATTN_SELF_GEN_ENCODER_MASK"});
  }
  // Twelve heads are refused with decoder or mix masks but may pack.
  if (head_num == 12 && (m == OVRA_TRANSFORMER_SELF_ATTN_DECODER_MASK || m == OVRA_TRANSFORMER_SELF_ATTN_MIX_MASK)) {
    return refuse({"Check failed: when head_num = 12, mask_mode must be", "OVRA_TRANSFORMER_SELF_ATTN_NO_MASK,",
                   "OVRA_TRANSFORMER_SELF_ATTN_ENCODER_MASK,", "OVRA_TRANSFORMER_SELF_ATTN_SELF_GEN_ENCODER_MASK,",
                   "OVRA_TRANSFORMER_SELF_ATTN_PACK_MODE"});
  }
  // Step 13: pack configuration.
  if (pack && !pack_config) {
    // Pack mode is refused unless every pack-configuration condition held, including the 370
    // architecture, pre-layernorm outside the residual and 12 heads.
    return refuse({"if you want to use pack mode, the following rules should be met:",
                   "On QDX370-X4, input_type = fp16/fp32, weight_type = fp16/fp32/int8,",
                   "On QDX370-S4/X8, input_type = fp16/fp32, weight_type = fp16/fp32,",
                   "head_num must be 12, max token must be less 385,",
                   "layernorm_res_mode must OVRA_TRANSFORMER_PRE_LAYERNORM_OUTSIDE_RESIDUAL"});
  }
  // Step 14: decoder mask.
  if (d.mask_mode == OVRA_TRANSFORMER_SELF_ATTN_DECODER_MASK) {
    // Decoder masks are refused on this float path for every head count, including those not
    // covered by step 12.
    return refuse({"Check failed: mask_mode must be", "OVRA_TRANSFORMER_SELF_ATTN_NO_MASK,",
                   "OVRA_TRANSFORMER_SELF_ATTN_ENCODER_MASK,", "OVRA_TRANSFORMER_SELF_ATTN_MIX_MASK,",
                   "OVRA_TRANSFORMER_SELF_ATTN_SELF_GEN_ENCODER_MASK,", "OVRA_TRANSFORMER_SELF_ATTN_PACK_MODE"});
  }
  // Step 15: lengths (negative lengths pass both tests).
  if (head_num == 4 && head80_config) {
    // The head-80 configuration is capped below 129; other four-head calls are capped below 513.
    OP_CHECK(kOp, seq_len != 0);
    OP_CHECK(kOp, seq_len < 129);
  } else if (head_num == 4) {
    OP_CHECK(kOp, seq_len != 0);
    OP_CHECK(kOp, seq_len < 513);
  } else if (pack) {
    // Pack mode limits max_seq_len rather than the input's second dimension, which batch 1 packing
    // fills with all tokens.
    const int max_seq_len = d.max_seq_len;
    OP_CHECK(kOp, max_seq_len != 0);
    OP_CHECK(kOp, max_seq_len < 385);
  } else {
    OP_CHECK(kOp, seq_len != 0);
    OP_CHECK(kOp, seq_len < 513);
  }
  // Step 16: head product (exact).
  OP_CHECK_MSG(static_cast<int64_t>(hidden_size) == static_cast<int64_t>(head_size_qk) * head_num,
               OVRA_STATUS_BAD_PARAM, "ovraTransformerSelfAttn check failed: hidden_size == head_size_qk * head_num. ");
  // The product is formed in 64 bits so a large head count cannot wrap into a false match; for
  // example, 768 = 64 * 12 passes. The extents check then reruns the per-tensor comparisons
  // against hidden_size.
  OVRA_RETURN_IF_FAILED(checkKernelExtents(tensor_params, hidden_size, d.use_bias));
  // Step 17: float launcher.
  const ovraStatus_t check_status = encoderAttnLaunchFloat_370(
      tensor_params, *quant, self_attn_desc, input, qweight, kweight, vweight, qbias, kbias, vbias, woweight, wobias,
      mask_vec, valid_token, norm_scale, norm_bias, workspace, workspace_size, checked_mask_mode,
      checked_layernorm_mode, d.use_value_output, output, value_output, k_type, k_dim_x, k_dim_y, k_dim_z, queue);
  // Any launcher failure is reported as a failure of this call.
  OP_CHECK(kOp, check_status == OVRA_STATUS_SUCCESS);
  return OVRA_STATUS_SUCCESS;
}

// ---- integer-weight launcher ------------------------------------------------------------------------

ovraStatus_t encoderAttnLaunchInt_370(const selfAttnTensorParams& tensor_params, const selfAttnQuantParam& quant,
                                      const ovraTransformerSelfAttnStruct* self_attn_desc, const void* input,
                                      const void* qweight, const void* kweight, const void* vweight, const void* qbias,
                                      const void* kbias, const void* vbias, const void* woweight, const void* wobias,
                                      const void* mask_vec, const void* norm_scale, const void* norm_bias,
                                      void* workspace, int checked_mask_mode, int checked_layernorm_mode, void* output,
                                      vuskFunctionType_t k_type, uint32_t k_dim_x, uint32_t k_dim_y, uint32_t k_dim_z,
                                      vuskQueue_t queue) {
  // The integer path repeats its own shape and mode rules because the float-path steps are skipped
  // for it.
  const ovraTransformerSelfAttnStruct& d = *self_attn_desc;
  const int head_num = d.head_num, head_size_v = d.head_size_v, hidden_size = d.hidden_size;
  const int batch = tensor_params.input_tensor.tensor_dim[0], seq_len = tensor_params.input_tensor.tensor_dim[1];
  const int width = tensor_params.input_tensor.tensor_dim[2];
  const ovraDataType_t input_type = static_cast<ovraDataType_t>(tensor_params.input_tensor.tensor_type);
  const ovraDataType_t weight_type = static_cast<ovraDataType_t>(tensor_params.qweight_tensor.tensor_type);
  // Pack mode never runs on integer weights here; pack calls with int8 weights reach the float
  // launcher only through the pack configuration.
  if (d.mask_mode == OVRA_TRANSFORMER_SELF_ATTN_PACK_MODE) {
    return refuse({"Check failed: Only support QDX370-X4 and weight_type == OVRA_DTYPE_INT8",
                   "when mask_mode is OVRA_TRANSFORMER_SELF_ATTN_PACK_MODE",
                   "head_num must be 12, max seq_len must be less 385",
                   "layernorm_res_mode must OVRA_TRANSFORMER_PRE_LAYERNORM_OUTSIDE_RESIDUAL"});
  }
  // Only a query/key head size of 64 is served; every kernel below is passed 64 as that size.
  if (d.head_size_qk != 64) {
    return refuse({"Check failed: Only QDX370 support this mode.",
                   "If you want use head_size is [32, 64), the following rules should be met:",
                   "head_num is 8/12/16, input_type = weight_type = fp16, seq_len less 513."});
  }
  OP_CHECK(kOp, (head_num == 8 || head_num == 12 || head_num == 16));
  // Each of the four weights must be int8 or int16.
  OP_CHECK(kOp, (tensor_params.qweight_tensor.tensor_type == OVRA_DTYPE_INT16 ||
                 tensor_params.qweight_tensor.tensor_type == OVRA_DTYPE_INT8) &&
                    (tensor_params.kweight_tensor.tensor_type == OVRA_DTYPE_INT16 ||
                     tensor_params.kweight_tensor.tensor_type == OVRA_DTYPE_INT8) &&
                    (tensor_params.vweight_tensor.tensor_type == OVRA_DTYPE_INT16 ||
                     tensor_params.vweight_tensor.tensor_type == OVRA_DTYPE_INT8) &&
                    (tensor_params.oweight_tensor.tensor_type == OVRA_DTYPE_INT16 ||
                     tensor_params.oweight_tensor.tensor_type == OVRA_DTYPE_INT8));
  // The kernels receive the query weight's type only and read all four
  // weights as that type.
  OP_CHECK(kOp, tensor_params.kweight_tensor.tensor_type == weight_type &&
                    tensor_params.vweight_tensor.tensor_type == weight_type &&
                    tensor_params.oweight_tensor.tensor_type == weight_type);
  // The accepted numeric values are 0 to 4 and 7; any other value is refused with the QAT and pack
  // guidance.
  const int mode = static_cast<int>(d.layernorm_res_mode);
  if (!(mode >= 0 && mode <= 4) && mode != 7) {
    return refuse({"Check failed: layernorm_res_mode must be", "OVRA_TRANSFORMER_NO_LAYERNORM_NO_RESIDUAL or",
                   "OVRA_TRANSFORMER_NO_LAYERNORM_WITH_RESIDUAL or", "OVRA_TRANSFORMER_PRE_LAYERNORM_NO_RESIDUAL or",
                   "OVRA_TRANSFORMER_POST_LAYERNORM_NO_RESIDUAL or",
                   "OVRA_TRANSFORMER_PRE_LAYERNORM_INSIDE_RESIDUAL or",
                   "OVRA_TRANSFORMER_POST_LAYERNORM_OUTSIDE_RESIDUAL", "", "If you want use QAT mode or PACK mode,",
                   "The following conditions need to be met:", "Use QDX370-X4 and weight_type = OVRA_DTYPE_INT8",
                   "mask_mode must be OVRA_TRANSFORMER_SELF_ATTN_PACK_MODE or",
                   "OVRA_TRANSFORMER_SELF_ATTN_ENCODER_MASK,", "head_num must be 12, max seq_len must be less 385",
                   "layernorm_res_mode must be OVRA_TRANSFORMER_PRE_LAYERNORM_OUTSIDE_RESIDUAL"});
  }
  const int m = checked_mask_mode;
  // The allowed masks differ by head count. Eight heads permit the decoder mask, which the float
  // path refuses, but not mix or self-generated masks.
  if (head_num == 8 &&
      (m == OVRA_TRANSFORMER_SELF_ATTN_MIX_MASK || m == OVRA_TRANSFORMER_SELF_ATTN_SELF_GEN_ENCODER_MASK)) {
    return refuse({"Check failed: when head_num = 8, mask_mode must be", "OVRA_TRANSFORMER_SELF_ATTN_NO_MASK,",
                   "OVRA_TRANSFORMER_SELF_ATTN_DECODER_MASK,", "OVRA_TRANSFORMER_SELF_ATTN_ENCODER_MASK"});
  }
  // Twelve heads permit the mix mask here but not decoder or self-generated masks.
  if (head_num == 12 &&
      (m == OVRA_TRANSFORMER_SELF_ATTN_DECODER_MASK || m == OVRA_TRANSFORMER_SELF_ATTN_SELF_GEN_ENCODER_MASK)) {
    return refuse({"Check failed: when head_num = 12, mask_mode must be", "OVRA_TRANSFORMER_SELF_ATTN_NO_MASK,",
                   "OVRA_TRANSFORMER_SELF_ATTN_ENCODER_MASK,", "OVRA_TRANSFORMER_SELF_ATTN_MIX_MASK"});
  }
  // Sixteen heads permit only no mask or the encoder mask.
  if (head_num == 16 && (m == OVRA_TRANSFORMER_SELF_ATTN_DECODER_MASK || m == OVRA_TRANSFORMER_SELF_ATTN_MIX_MASK ||
                         m == OVRA_TRANSFORMER_SELF_ATTN_SELF_GEN_ENCODER_MASK)) {
    return refuse({"Check failed: when head_num = 16, mask_mode must be", "OVRA_TRANSFORMER_SELF_ATTN_NO_MASK,",
                   "OVRA_TRANSFORMER_SELF_ATTN_ENCODER_MASK"});
  }
  // Each head count fixes hidden_size and a length cap: 8 heads need 512 and seq under 513, 12
  // heads need 768 and seq under 129, and 16 heads need 1024 and seq under 129.
  if (head_num == 8) {
    OP_CHECK(kOp, seq_len < 513);
    OP_CHECK(kOp, hidden_size == 512);
  } else if (head_num == 12) {
    OP_CHECK(kOp, seq_len < 129);
    OP_CHECK(kOp, hidden_size == 768);
  } else {
    OP_CHECK(kOp, seq_len < 129);
    OP_CHECK(kOp, hidden_size == 1024);
  }
  // With the fixed sizes above, the value head size follows: 768 / 12, 512 / 8 and 1024 / 16 each
  // require 64.
  OP_CHECK_MSG(static_cast<int64_t>(hidden_size) == static_cast<int64_t>(head_num) * head_size_v, OVRA_STATUS_BAD_PARAM,
               "ovraTransformerSelfAttn check failed: hidden_size == head_num * head_size_v. ");
  OP_CHECK(kOp, hidden_size == tensor_params.input_tensor.tensor_dim[2]);
  // Only a UNION4 choice from the policy reaches a kernel here; any other choice returns MISMATCH
  // with the plain no-kernel text.
  OP_CHECK_MSG(k_type == VUSK_FUNC_TYPE_UNION4, OVRA_STATUS_MISMATCH, kNoKernelPlain);
  OVRA_RETURN_IF_FAILED(checkKernelExtents(tensor_params, hidden_size, d.use_bias));

  // The launch always uses UNION4 together with the policy's x, y and z dimensions.
  const LaunchConfig cfg{{k_dim_x, k_dim_y, k_dim_z}, VUSK_FUNC_TYPE_UNION4, queue};
  const selfAttnQuantParam& q = quant;
  // Twelve and sixteen heads are already capped below 129, so for them this is true for every
  // length that passes. Only eight heads with seq 129 to 512 reach the final kernel.
  const bool short_seq = seq_len <= 128;
  if (short_seq && head_num == 12) {
    VLOG(5) << "Launch Kernel qdxUnion4KernelencAttn12_128 <<<Union" << 4 << ", " << k_dim_x << ", " << k_dim_y << ", "
            << k_dim_z << ">>>";
    // The twelve-head kernel receives the input twice and the input width twice. The constant head
    // size 64 and head count 12 are passed, and the input type is passed for two type arguments.
    return launchKernel(cfg, LaunchCheck::kChecked, "qdxUnion4KernelencAttn12_128", &qdxUnion4KernelencAttn12_128,
                        output, input, workspace, input, qbias, kbias, vbias, wobias, qweight, kweight, vweight,
                        woweight, norm_bias, norm_scale, mask_vec, checked_layernorm_mode, batch, seq_len, width, width,
                        64, head_size_v, 12, q.input_pos, q.qweight_pos, q.kweight_pos, q.vweight_pos, q.oweight_pos,
                        q.query_out_pos, q.key_out_pos, q.value_out_pos, q.qkv_out_pos, q.input_scale, q.qweight_scale,
                        q.kweight_scale, q.vweight_scale, q.oweight_scale, q.query_out_scale, q.key_out_scale,
                        q.value_out_scale, q.qkv_out_scale, d.query_factor, checked_mask_mode, d.use_residual,
                        d.use_bias, true, false, false, false, input_type, input_type, weight_type);
  }
  if (short_seq && head_num == 8) {
    VLOG(5) << "Launch Kernel qdxUnion4KernelencAttn128 <<<Union" << 4 << ", " << k_dim_x << ", " << k_dim_y << ", "
            << k_dim_z << ">>>";
    // The eight-head short kernel takes the input and width once each, with head count 8.
    return launchKernel(cfg, LaunchCheck::kChecked, "qdxUnion4KernelencAttn128", &qdxUnion4KernelencAttn128, output,
                        input, workspace, qbias, kbias, vbias, wobias, qweight, kweight, vweight, woweight, norm_bias,
                        norm_scale, mask_vec, checked_layernorm_mode, batch, seq_len, width, 64, head_size_v, 8,
                        q.input_pos, q.qweight_pos, q.kweight_pos, q.vweight_pos, q.oweight_pos, q.query_out_pos,
                        q.key_out_pos, q.value_out_pos, q.qkv_out_pos, q.input_scale, q.qweight_scale, q.kweight_scale,
                        q.vweight_scale, q.oweight_scale, q.query_out_scale, q.key_out_scale, q.value_out_scale,
                        q.qkv_out_scale, d.query_factor, checked_mask_mode, d.use_residual, d.use_bias, true, false,
                        false, false, input_type, input_type, weight_type);
  }
  if (short_seq && head_num == 16) {
    VLOG(5) << "Launch Kernel qdxUnion4KernelencAttn16_128 <<<Union" << 4 << ", " << k_dim_x << ", " << k_dim_y << ", "
            << k_dim_z << ">>>";
    // The sixteen-head kernel takes the input twice ahead of the workspace. It receives the mask
    // only as a flag of whether any mask is used, not the mask mode.
    return launchKernel(cfg, LaunchCheck::kChecked, "qdxUnion4KernelencAttn16_128", &qdxUnion4KernelencAttn16_128,
                        output, input, input, workspace, qbias, kbias, vbias, wobias, qweight, kweight, vweight,
                        woweight, norm_bias, norm_scale, mask_vec, checked_layernorm_mode, batch, seq_len, width, width,
                        64, head_size_v, 16, q.input_pos, q.qweight_pos, q.kweight_pos, q.vweight_pos, q.oweight_pos,
                        q.query_out_pos, q.key_out_pos, q.value_out_pos, q.qkv_out_pos, q.input_scale, q.qweight_scale,
                        q.kweight_scale, q.vweight_scale, q.oweight_scale, q.query_out_scale, q.key_out_scale,
                        q.value_out_scale, q.qkv_out_scale, d.query_factor,
                        checked_mask_mode != OVRA_TRANSFORMER_SELF_ATTN_NO_MASK, d.use_residual, d.use_bias, true,
                        false, false, false, input_type, input_type, weight_type);
  }
  VLOG(5) << "Launch Kernel qdxUnion4KernelencAttn512 <<<Union" << 4 << ", " << k_dim_x << ", " << k_dim_y << ", "
          << k_dim_z << ">>>";
  // Reached only by eight heads with seq 129 to 512 after the checks above. It takes the same
  // arguments as the eight-head short kernel, with head count 8.
  return launchKernel(cfg, LaunchCheck::kChecked, "qdxUnion4KernelencAttn512", &qdxUnion4KernelencAttn512, output,
                      input, workspace, qbias, kbias, vbias, wobias, qweight, kweight, vweight, woweight, norm_bias,
                      norm_scale, mask_vec, checked_layernorm_mode, batch, seq_len, width, 64, head_size_v, 8,
                      q.input_pos, q.qweight_pos, q.kweight_pos, q.vweight_pos, q.oweight_pos, q.query_out_pos,
                      q.key_out_pos, q.value_out_pos, q.qkv_out_pos, q.input_scale, q.qweight_scale, q.kweight_scale,
                      q.vweight_scale, q.oweight_scale, q.query_out_scale, q.key_out_scale, q.value_out_scale,
                      q.qkv_out_scale, d.query_factor, checked_mask_mode, d.use_residual, d.use_bias, true, false,
                      false, false, input_type, input_type, weight_type);
}

}  // namespace self_attn
}  // namespace ovra_extra
