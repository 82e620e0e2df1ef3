// Argument checks of ovraTransformerAttnProj: handle, descriptors and
// structure; the tensors the configuration needs and the allowed
// combinations; shapes, data types and quantisation of every tensor
// (checkAttnProjTensors); device pointers, size limits, device generation,
// TensorFloat-32, bfloat16 and epsilon. Each failure is one Error line
// "ovraTransformerAttnProj check failed: <expression>. " (an explanation in
// double quotes may follow) and OVRA_STATUS_BAD_PARAM; the first failure
// ends the checks.
#include <cstdint>
#include <limits>

#include "core/check.h"
#include "core/logging.h"
#include "core/runtime/device.h"
#include "core/tensor.h"
#include "kernels/transformer_attn_proj/transformer_attn_proj.h"

namespace ovra_extra {
namespace attn_proj {

namespace {

// Device-generation codes compared against the value runtime::getArch reports; checkAttnProjParam
// accepts only these two.
constexpr int OVRA_QDX370 = 372;
constexpr int OVRA_QDX500 = 592;
// Every failure message starts with this prefix, followed by the checked expression and ". ".
constexpr const char* kFailed = "ovraTransformerAttnProj check failed: ";

// The expressions are written as the operator's messages spell them: each
// operand of a comparison in parentheses, NULL as __null.
#define ATTN_PROJ_CHECK(cond, text) OP_CHECK_MSG(cond, OVRA_STATUS_BAD_PARAM, kFailed << text << ". ")
// Same as ATTN_PROJ_CHECK, with the explanation appended in double quotes after the expression.
#define ATTN_PROJ_CHECK_NOTE(cond, text, note) \
  OP_CHECK_MSG(cond, OVRA_STATUS_BAD_PARAM, kFailed << text << ". \"" << note << "\"")

// The summary of one tensor descriptor; absent until it has been read.
struct AttnProjTensorInfo {
  // The descriptor's contents as readTensor returns them; meaningful only once absent is false.
  TensorView t;
  bool absent = true;
  // A record is read only when the configuration needs the tensor and a descriptor was given.
  // Otherwise it stays absent, and its accessors return whatever a default TensorView holds.
  void read(bool condition, ovraTensorDescriptor_t desc) {
    if (!condition || desc == NULL) return;
    t = readTensor(desc);
    absent = false;
  }
  ovraDataType_t dtype() const { return t.dtype; }
  int dim() const { return t.dim; }
  // Indices outside 0..7 give 0 instead of reading past the fixed dims array. Callers can
  // therefore query any index of a record with fewer dimensions.
  int dims(int i) const { return i >= 0 && i < 8 ? t.dims[i] : 0; }
};

// x * y in 32-bit signed arithmetic (wrapping), as the shape check forms it.
int32_t product32(int32_t x, int32_t y) {
  // The product is formed in 64 bits and then truncated to the low 32 bits. For example, 65536 x
  // 65536 = 2^32 wraps to 0, so a filter height of 0 would match those outputs.
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<int64_t>(x) * y));
}

// One record per operator tensor. Each three-element array is indexed 0 q, 1 k, 2 v, in the order
// of the descriptor arguments.
struct TensorRecords {
  AttnProjTensorInfo input, residual, filter[3], bias[3], valid_token, ln_scale, ln_bias, out[3], ln_out;
};

// Derived once from layernorm_residual_mode through the header's mode helpers and passed to the
// tensor checks unchanged.
struct StructureFlags {
  bool has_residual, has_layernorm, post_layernorm, pre_layernorm;
};

// Shapes, data types and quantisation of every tensor; derives the sizes and
// is_quant_mode (INT8 filters).
ovraStatus_t checkAttnProjTensors(const ovraTransformerAttnProjStruct* attn_proj_desc,
                                  const ovraTransformerAttnProjQuantizeStruct* attn_proj_quant_desc,
                                  const TensorRecords& r, ovraTensorDescriptor_t layernorm_scale_desc,
                                  ovraTensorDescriptor_t layernorm_bias_desc, const StructureFlags& f,
                                  AttnProjSizes* sizes, bool* is_quant_mode) {
  // Callers have already refused a null attn_proj_desc, so dereferencing it here is covered; the
  // quantize descriptor q may still be null.
  const ovraTransformerAttnProjStruct& d = *attn_proj_desc;
  const ovraTransformerAttnProjQuantizeStruct* q = attn_proj_quant_desc;
  // INT8 is the only quantised element type; INT4 filters are also stored under this type and are
  // told apart by quant_bit_size.
  const ovraDataType_t quant_dtype = OVRA_DTYPE_INT8;
  // Flags of a missing quantize descriptor count as false.
  const bool residual_input_quant = q && q->residual_input_quant;
  const bool follow_filter_dtype = q && q->follow_filter_dtype;

  // Stage A: input and compute type.
  const AttnProjTensorInfo& input_desc = r.input;
  // The input is [batch, seq_len, input_size]; its three extents seed every later shape check.
  ATTN_PROJ_CHECK(input_desc.dim() == 3, "(input_desc.dim) == (3)");
  sizes->batch_size = input_desc.dims(0);
  sizes->seq_len = input_desc.dims(1);
  sizes->input_size = input_desc.dims(2);
  const int batch_size = sizes->batch_size, seq_len = sizes->seq_len, input_size = sizes->input_size;
  const ovraDataType_t input_dtype = input_desc.dtype();
  ATTN_PROJ_CHECK(input_dtype == OVRA_DTYPE_FLOAT || input_dtype == OVRA_DTYPE_HALF || input_dtype == OVRA_DTYPE_INT8 ||
                      input_dtype == OVRA_DTYPE_BFLOAT16,
                  "(input_dtype == OVRA_DTYPE_FLOAT || input_dtype == OVRA_DTYPE_HALF || input_dtype == "
                  "OVRA_DTYPE_INT8 || input_dtype == OVRA_DTYPE_BFLOAT16)");
  // Only FLOAT and HALF are accepted as the compute type, whatever the input type.
  ATTN_PROJ_CHECK(d.math_pre == OVRA_DTYPE_FLOAT || d.math_pre == OVRA_DTYPE_HALF,
                  "(attn_proj_desc->math_pre == OVRA_DTYPE_FLOAT || attn_proj_desc->math_pre == OVRA_DTYPE_HALF)");
  // TensorFloat-32 requires both float input and float compute. The device-generation requirement
  // for it is checked later by checkAttnProjParam.
  if (d.allow_tf32) {
    ATTN_PROJ_CHECK_NOTE(input_dtype == OVRA_DTYPE_FLOAT, "(input_dtype == OVRA_DTYPE_FLOAT)",
                         "Input data type must be float32 when allow_tf32 is true.");
    ATTN_PROJ_CHECK_NOTE(d.math_pre == OVRA_DTYPE_FLOAT, "(attn_proj_desc->math_pre == OVRA_DTYPE_FLOAT)",
                         "Compute data type must be float32 when allow_tf32 is true.");
  }
  // Bfloat16 input is computed in float only.
  if (input_dtype == OVRA_DTYPE_BFLOAT16)
    ATTN_PROJ_CHECK_NOTE(d.math_pre == OVRA_DTYPE_FLOAT, "(attn_proj_desc->math_pre == OVRA_DTYPE_FLOAT)",
                         "Compute data type must be float32 when data type is bfloat16.");

  // The present projections, packed to the front in the order q, k, v.
  const AttnProjTensorInfo* filters[3];
  // Kept parallel with filters, so the same index i refers to one projection's filter, bias and
  // output.
  const AttnProjTensorInfo* biass[3];
  const AttnProjTensorInfo* outputs[3];
  int count = 0;
  // Absent projections are skipped, so index 0 is the first present one. For example, with only k
  // and v present, filters[0] is k's record and filters[1] is v's.
  for (int p = 0; p < 3; ++p) {
    if (r.filter[p].absent) continue;
    filters[count] = &r.filter[p];
    biass[count] = &r.bias[p];
    outputs[count] = &r.out[p];
    ++count;
  }
  // checkAttnProjParam has already required at least one projection and a non-null filter
  // descriptor for each present one, so count is at least 1 on that path.
  if (count == 0) return OVRA_STATUS_BAD_PARAM;  // refused with its message before the records are read
  *is_quant_mode = filters[0]->dtype() == quant_dtype;
  const bool quant_mode = *is_quant_mode;
  // INT4 needs a quantize descriptor, INT8 filters and bit size 4. A missing descriptor therefore
  // means 8-bit.
  const bool int4_filters = q && quant_mode && q->quant_bit_size == 4;

  // Stage B: shapes of each projection.
  for (int i = 0; i < count; ++i) {
    const AttnProjTensorInfo& fi = *filters[i];
    const AttnProjTensorInfo& f0 = *filters[0];
    if (i >= 1) ATTN_PROJ_CHECK(fi.dtype() == f0.dtype(), "(filters[i].dtype) == (filters[0].dtype)");
    ATTN_PROJ_CHECK(fi.dim() == 2, "(filters[i].dim) == (2)");
    ATTN_PROJ_CHECK(fi.dims(0) == f0.dims(0), "(filters[i].dims[0]) == (filters[0].dims[0])");
    // INT4 filters hold half the input width per row; for example, input_size 1024 needs dims[1] =
    // 512. Integer division lets an odd width through here, but the evenness check further down
    // catches it.
    if (int4_filters) {
      ATTN_PROJ_CHECK(fi.dims(1) == input_size / 2, "(filters[i].dims[1]) == (input_size / 2)");
    } else {
      ATTN_PROJ_CHECK(fi.dims(1) == input_size, "(filters[i].dims[1]) == (input_size)");
    }
    // Each bias is one-dimensional with one entry per filter row, that is, hidden_size entries.
    if (d.has_bias) {
      ATTN_PROJ_CHECK(biass[i]->dtype() == biass[0]->dtype(), "(biass[i].dtype) == (biass[0].dtype)");
      ATTN_PROJ_CHECK(biass[i]->dim() == 1, "(biass[i].dim) == (1)");
      ATTN_PROJ_CHECK(biass[i]->dims(0) == f0.dims(0), "(biass[i].dims[0]) == (filters[0].dims[0])");
    }
    const AttnProjTensorInfo& oi = *outputs[i];
    const AttnProjTensorInfo& o0 = *outputs[0];
    ATTN_PROJ_CHECK(oi.dtype() == o0.dtype(), "(outputs[i].dtype) == (outputs[0].dtype)");
    // With trans_out, outputs are [batch, heads, seq_len, head_size], and heads x head_size must
    // equal the filter height (12 x 64 = 768). Without it, outputs are [batch, seq_len, hidden].
    if (d.trans_out) {
      ATTN_PROJ_CHECK(oi.dim() == 4, "(outputs[i].dim) == (4)");
      ATTN_PROJ_CHECK(oi.dims(0) == batch_size, "(outputs[i].dims[0]) == (batch_size)");
      ATTN_PROJ_CHECK(oi.dims(1) == o0.dims(1), "(outputs[i].dims[1]) == (outputs[0].dims[1])");
      ATTN_PROJ_CHECK(oi.dims(2) == seq_len, "(outputs[i].dims[2]) == (seq_len)");
      ATTN_PROJ_CHECK(oi.dims(3) == o0.dims(3), "(outputs[i].dims[3]) == (outputs[0].dims[3])");
      ATTN_PROJ_CHECK(f0.dims(0) == product32(oi.dims(1), oi.dims(3)),
                      "(filters[0].dims[0]) == (outputs[i].dims[1] * outputs[i].dims[3])");
    } else {
      ATTN_PROJ_CHECK(oi.dim() == 3, "(outputs[i].dim) == (3)");
      ATTN_PROJ_CHECK(oi.dims(0) == batch_size, "(outputs[i].dims[0]) == (batch_size)");
      ATTN_PROJ_CHECK(oi.dims(1) == seq_len, "(outputs[i].dims[1]) == (seq_len)");
      ATTN_PROJ_CHECK(oi.dims(2) == f0.dims(0), "(outputs[i].dims[2]) == (filters[0].dims[0])");
    }
  }
  // From here on, the first present projection's types stand for all of them.
  const ovraDataType_t filter_dtype = filters[0]->dtype();
  const ovraDataType_t output_dtype = outputs[0]->dtype();

  // Stage Q: filter type and quantisation prerequisites.
  ATTN_PROJ_CHECK(filter_dtype == OVRA_DTYPE_FLOAT || filter_dtype == OVRA_DTYPE_HALF || filter_dtype == quant_dtype ||
                      filter_dtype == OVRA_DTYPE_BFLOAT16,
                  "(filters[0].dtype == OVRA_DTYPE_FLOAT || filters[0].dtype == OVRA_DTYPE_HALF || filters[0].dtype "
                  "== quant_dtype || filters[0].dtype == OVRA_DTYPE_BFLOAT16)");
  // Quant mode refuses bfloat16 for both input and output; bfloat16 filters in quant mode cannot
  // occur because quant mode means INT8 filters.
  if (quant_mode)
    ATTN_PROJ_CHECK_NOTE(input_dtype != OVRA_DTYPE_BFLOAT16 && output_dtype != OVRA_DTYPE_BFLOAT16,
                         "(input_dtype != OVRA_DTYPE_BFLOAT16 && outputs[0].dtype != OVRA_DTYPE_BFLOAT16)",
                         "Bfloat16 data type is not supported in quant mode.");
  if (int4_filters) ATTN_PROJ_CHECK(input_size % 2 == 0, "(input_size % 2) == (0)");
  // Float input cannot be combined with half compute.
  if (input_dtype == OVRA_DTYPE_FLOAT)
    ATTN_PROJ_CHECK(d.math_pre == OVRA_DTYPE_FLOAT, "(attn_proj_desc->math_pre) == (OVRA_DTYPE_FLOAT)");

  // Stage D: the data-type combination, and the floating type of the biases,
  // residual and layer-norm parameters.
  ovraDataType_t fpx_dtype = OVRA_DTYPE_INVALID;
  // QAT-style quant (follow_filter_dtype) is per-tensor only. Float or half input produces INT8
  // output, with no post-layernorm, no residual and unit alpha and beta. INT8 input produces float
  // or half output and refuses pre-layernorm. fpx_dtype becomes the floating side's type in each
  // case.
  if (q && quant_mode && q->follow_filter_dtype) {
    ATTN_PROJ_CHECK_NOTE(q->quant_per_tensor == true, "(attn_proj_quant_desc->quant_per_tensor == true)",
                         "bert qat is not supported in perchannel mode.");
    if (input_dtype == OVRA_DTYPE_HALF || input_dtype == OVRA_DTYPE_FLOAT) {
      ATTN_PROJ_CHECK(output_dtype == quant_dtype, "(outputs[0].dtype) == (quant_dtype)");
      ATTN_PROJ_CHECK(f.post_layernorm == false, "(post_layernorm == false)");
      ATTN_PROJ_CHECK(f.has_residual == false, "(has_residual == false)");
      ATTN_PROJ_CHECK(d.alpha == 1.0f, "(attn_proj_desc->alpha) == (1.0f)");
      ATTN_PROJ_CHECK(d.beta == 1.0f, "(attn_proj_desc->beta) == (1.0f)");
      fpx_dtype = input_dtype;
    } else if (input_dtype == OVRA_DTYPE_INT8) {
      ATTN_PROJ_CHECK(f.pre_layernorm == false, "(pre_layernorm == false)");
      ATTN_PROJ_CHECK(output_dtype == OVRA_DTYPE_FLOAT || output_dtype == OVRA_DTYPE_HALF,
                      "(outputs[0].dtype == OVRA_DTYPE_FLOAT || outputs[0].dtype == OVRA_DTYPE_HALF)");
      fpx_dtype = output_dtype;
    }
  } else if (q && quant_mode) {
    ATTN_PROJ_CHECK(q->residual_input_quant == false, "(attn_proj_quant_desc->residual_input_quant == false)");
    ATTN_PROJ_CHECK(q->after_query_factor == false, "(attn_proj_quant_desc->after_query_factor == false)");
    ATTN_PROJ_CHECK(input_dtype == OVRA_DTYPE_FLOAT || input_dtype == OVRA_DTYPE_HALF,
                    "(input_dtype == OVRA_DTYPE_FLOAT || input_dtype == OVRA_DTYPE_HALF)");
    ATTN_PROJ_CHECK(output_dtype == input_dtype, "(outputs[0].dtype) == (input_dtype)");
    fpx_dtype = input_dtype;
  } else if (filter_dtype != OVRA_DTYPE_INT8) {
    ATTN_PROJ_CHECK(filter_dtype == input_dtype, "(filters[0].dtype) == (input_dtype)");
    ATTN_PROJ_CHECK(output_dtype == input_dtype, "(outputs[0].dtype) == (input_dtype)");
    fpx_dtype = input_dtype;
  }

  // Stage E: bias type; the sizes of the filters and outputs.
  if (d.has_bias) ATTN_PROJ_CHECK(biass[0]->dtype() == fpx_dtype, "(biass[0].dtype) == (fpx_dtype)");
  sizes->hidden_size = filters[0]->dims(0);
  // Without trans_out, the heads are hidden_size and head_size is 1, so head_num x head_size is
  // the hidden width in both layouts (768 x 1 = 768).
  sizes->head_num = d.trans_out ? outputs[0]->dims(1) : sizes->hidden_size;
  sizes->head_size = d.trans_out ? outputs[0]->dims(3) : 1;
  const int hidden_size = sizes->hidden_size;

  // Stage F: residual.
  if (f.has_residual) {
    const AttnProjTensorInfo& residual_desc = r.residual;
    // The residual may be INT8 only when both quant mode and residual_input_quant are set;
    // otherwise it takes the floating type.
    if (quant_mode && residual_input_quant) {
      ATTN_PROJ_CHECK(residual_desc.dtype() == quant_dtype, "(residual_desc.dtype) == (quant_dtype)");
    } else {
      ATTN_PROJ_CHECK(residual_desc.dtype() == fpx_dtype, "(residual_desc.dtype) == (fpx_dtype)");
    }
    // The residual must match the first output exactly in rank and every extent.
    ATTN_PROJ_CHECK(residual_desc.dim() == outputs[0]->dim(), "(residual_desc.dim) == (outputs[0].dim)");
    for (int i = 0; i < residual_desc.dim() && i < 8; ++i)
      ATTN_PROJ_CHECK(residual_desc.dims(i) == outputs[0]->dims(i), "(residual_desc.dims[i]) == (outputs[0].dims[i])");
  }

  // Stage G: large problems.
  if (input_size > 2048 || hidden_size > 2048) {
    ATTN_PROJ_CHECK_NOTE(!(follow_filter_dtype && quant_mode), "(is_quant_mode == false)",
                         "Quant_mode (input and filter quant together) is not supported when input_size > 2048.");
    ATTN_PROJ_CHECK_NOTE(!d.allow_tf32, "(attn_proj_desc->allow_tf32 == false)",
                         "TensorFloat-32 is not supported when input_size > 2048.");
  }

  // Stage H: layer-norm parameters.
  if (f.has_layernorm) {
    const AttnProjTensorInfo& layernorm_scale_tensor = r.ln_scale;
    const AttnProjTensorInfo& layernorm_bias_tensor = r.ln_bias;
    // Only RMSNORM tolerates missing scale or bias descriptors. Each one it has is still checked
    // for rank and type.
    const bool has_scale_desc = layernorm_scale_desc != NULL, has_bias_desc = layernorm_bias_desc != NULL;
    // LayerNorm needs both scale and bias, one-dimensional and of the floating type;
    // checkAttnProjParam has already required both descriptors.
    if (d.ln_type == OVRA_TRANSFORMER_LAYERNORM) {
      ATTN_PROJ_CHECK(layernorm_scale_tensor.dim() == 1, "(layernorm_scale_tensor.dim) == (1)");
      ATTN_PROJ_CHECK(layernorm_bias_tensor.dim() == 1, "(layernorm_bias_tensor.dim) == (1)");
      ATTN_PROJ_CHECK(layernorm_scale_tensor.dtype() == fpx_dtype, "(layernorm_scale_tensor.dtype) == (fpx_dtype)");
      ATTN_PROJ_CHECK(layernorm_bias_tensor.dtype() == fpx_dtype, "(layernorm_bias_tensor.dtype) == (fpx_dtype)");
    } else if (d.ln_type == OVRA_TRANSFORMER_RMSNORM) {
      if (has_scale_desc) {
        ATTN_PROJ_CHECK(layernorm_scale_tensor.dim() == 1, "(layernorm_scale_tensor.dim) == (1)");
        ATTN_PROJ_CHECK(layernorm_scale_tensor.dtype() == fpx_dtype, "(layernorm_scale_tensor.dtype) == (fpx_dtype)");
      }
      if (has_bias_desc) {
        ATTN_PROJ_CHECK(layernorm_bias_tensor.dim() == 1, "(layernorm_bias_tensor.dim) == (1)");
        ATTN_PROJ_CHECK(layernorm_bias_tensor.dtype() == fpx_dtype, "(layernorm_bias_tensor.dtype) == (fpx_dtype)");
      }
      ATTN_PROJ_CHECK_NOTE(!(quant_mode && follow_filter_dtype), "(attn_proj_quant_desc->follow_filter_dtype == false)",
                           "RMSNORM is not supported in quant_mode (input and filter quant together).");
    } else {
      // The remaining norm type uses only a scale, which must hold a single element (see the width
      // checks below); any bias descriptor is ignored.
      ATTN_PROJ_CHECK(layernorm_scale_tensor.dtype() == fpx_dtype, "(layernorm_scale_tensor.dtype) == (fpx_dtype)");
      ATTN_PROJ_CHECK(layernorm_scale_tensor.dim() == 1, "(layernorm_scale_tensor.dim) == (1)");
      ATTN_PROJ_CHECK_NOTE(!(quant_mode && follow_filter_dtype), "(attn_proj_quant_desc->follow_filter_dtype == false)",
                           "SCALENORM is not supported in quant_mode (input and filter quant together).");
    }
    // The normalised width: the input before the projection, the output after it.
    if (f.pre_layernorm) {
      if (d.ln_type == OVRA_TRANSFORMER_LAYERNORM) {
        ATTN_PROJ_CHECK(layernorm_bias_tensor.dims(0) == input_size, "(layernorm_bias_tensor.dims[0]) == (input_size)");
        ATTN_PROJ_CHECK(layernorm_scale_tensor.dims(0) == input_size,
                        "(layernorm_scale_tensor.dims[0]) == (input_size)");
      } else if (d.ln_type == OVRA_TRANSFORMER_RMSNORM) {
        if (has_scale_desc)
          ATTN_PROJ_CHECK(layernorm_scale_tensor.dims(0) == input_size,
                          "(layernorm_scale_tensor.dims[0]) == (input_size)");
        if (has_bias_desc)
          ATTN_PROJ_CHECK(layernorm_bias_tensor.dims(0) == input_size,
                          "(layernorm_bias_tensor.dims[0]) == (input_size)");
      } else {
        ATTN_PROJ_CHECK(layernorm_scale_tensor.dims(0) == 1, "(layernorm_scale_tensor.dims[0]) == (1)");
      }
    } else {
      if (d.ln_type == OVRA_TRANSFORMER_LAYERNORM) {
        ATTN_PROJ_CHECK(layernorm_bias_tensor.dims(0) == hidden_size,
                        "(layernorm_bias_tensor.dims[0]) == (hidden_size)");
        ATTN_PROJ_CHECK(layernorm_scale_tensor.dims(0) == hidden_size,
                        "(layernorm_scale_tensor.dims[0]) == (hidden_size)");
      } else if (d.ln_type == OVRA_TRANSFORMER_RMSNORM) {
        if (has_scale_desc)
          ATTN_PROJ_CHECK(layernorm_scale_tensor.dims(0) == hidden_size,
                          "(layernorm_scale_tensor.dims[0]) == (hidden_size)");
        if (has_bias_desc)
          ATTN_PROJ_CHECK(layernorm_bias_tensor.dims(0) == hidden_size,
                          "(layernorm_bias_tensor.dims[0]) == (hidden_size)");
      } else {
        ATTN_PROJ_CHECK(layernorm_scale_tensor.dims(0) == 1, "(layernorm_scale_tensor.dims[0]) == (1)");
      }
    }
  }

  // Stage I: the stored layer-norm result.
  if (f.has_layernorm && d.store_layernorm_result) {
    const AttnProjTensorInfo& layernorm_out_desc = r.ln_out;
    // As with the residual, the stored result may be INT8 only under quant mode with
    // residual_input_quant.
    if (quant_mode && residual_input_quant) {
      ATTN_PROJ_CHECK(layernorm_out_desc.dtype() == quant_dtype, "(layernorm_out_desc.dtype) == (quant_dtype)");
    } else {
      ATTN_PROJ_CHECK(layernorm_out_desc.dtype() == fpx_dtype, "(layernorm_out_desc.dtype) == (fpx_dtype)");
    }
    ATTN_PROJ_CHECK(layernorm_out_desc.dim() == 3, "(layernorm_out_desc.dim) == (3)");
    ATTN_PROJ_CHECK(layernorm_out_desc.dims(0) == batch_size, "(layernorm_out_desc.dims[0]) == (batch_size)");
    ATTN_PROJ_CHECK(layernorm_out_desc.dims(1) == seq_len, "(layernorm_out_desc.dims[1]) == (seq_len)");
    ATTN_PROJ_CHECK(layernorm_out_desc.dims(2) == input_size, "(layernorm_out_desc.dims[2]) == (input_size)");
  }

  // Stage J: packed mode.
  if (d.is_pack_mode) {
    const AttnProjTensorInfo& valid_token_desc = r.valid_token;
    // Packed input is one flattened batch. valid_token holds one INT32 entry per packed sequence,
    // and its length later replaces batch_size in the reported sizes.
    ATTN_PROJ_CHECK(1 == batch_size, "(1) == (batch_size)");
    ATTN_PROJ_CHECK(valid_token_desc.dtype() == OVRA_DTYPE_INT32, "(valid_token_desc.dtype) == (OVRA_DTYPE_INT32)");
    ATTN_PROJ_CHECK(valid_token_desc.dim() == 1, "(valid_token_desc.dim) == (1)");
    ATTN_PROJ_CHECK(valid_token_desc.dims(0) > 0, "(valid_token_desc.dims[0]) > (0)");
  }
  return OVRA_STATUS_SUCCESS;
}

}  // namespace

// Checks run in a fixed order: handle and structure, required descriptors, allowed combinations,
// the tensor records, quant options, device pointers, size limits, device generation, then
// epsilon. Sizes written before a failure are left in place.
ovraStatus_t checkAttnProjParam(
    ovraHandle_t handle, ovraTransformerAttnProjDescriptor_t attn_proj_desc,
    ovraTransformerAttnProjQuantizeDescriptor_t attn_proj_quant_desc, ovraTensorDescriptor_t input_desc,
    const void* input, ovraTensorDescriptor_t residual_desc, const void* residual, ovraTensorDescriptor_t q_filter_desc,
    const void* q_filter, ovraTensorDescriptor_t k_filter_desc, const void* k_filter,
    ovraTensorDescriptor_t v_filter_desc, const void* v_filter, ovraTensorDescriptor_t q_bias_desc, const void* q_bias,
    ovraTensorDescriptor_t k_bias_desc, const void* k_bias, ovraTensorDescriptor_t v_bias_desc, const void* v_bias,
    ovraTensorDescriptor_t valid_token_desc, const void* valid_token, ovraTensorDescriptor_t layernorm_scale_desc,
    const void* layernorm_scale, ovraTensorDescriptor_t layernorm_bias_desc, const void* layernorm_bias,
    void* workspace, size_t workspace_size, ovraTensorDescriptor_t q_out_desc, void* q_out,
    ovraTensorDescriptor_t k_out_desc, void* k_out, ovraTensorDescriptor_t v_out_desc, void* v_out,
    ovraTensorDescriptor_t layernorm_out_desc, void* layernorm_out, AttnProjSizes* sizes) {
  // Handle, descriptors and structure.
  ATTN_PROJ_CHECK(handle != NULL, "(handle) != (__null)");
  // The descriptors must be non-null before the structure mode and projection flags can be read
  // from them.
  ATTN_PROJ_CHECK(attn_proj_desc != NULL, "(attn_proj_desc) != (__null)");
  ATTN_PROJ_CHECK(input_desc != NULL, "(input_desc) != (__null)");
  const ovraTransformerAttnProjStruct& d = *attn_proj_desc;
  // The header's mode helpers turn this integer into the four structure flags used by every later
  // check.
  const int mode = static_cast<int>(d.layernorm_residual_mode);
  const StructureFlags f{hasResidual(mode), hasLayernorm(mode), postLayernorm(mode), preLayernorm(mode)};
  // The pre-layernorm structures with a residual (4, 5) are not accepted.
  const bool unaccepted = mode == 4 || mode == 5;
  // Modes 4 and 5 are the pre-layernorm-with-residual structures, refused here before anything
  // else is read.
  ATTN_PROJ_CHECK(!unaccepted, "(!unAcceptedLnResMode(attn_proj_desc->layernorm_residual_mode))");
  const bool q_has_value = d.q_has_value, k_has_value = d.k_has_value, v_has_value = d.v_has_value;
  ATTN_PROJ_CHECK(q_has_value || k_has_value || v_has_value, "(q_has_value || k_has_value || v_has_value)");
  // The number of present projections, from 1 to 3; post-layernorm, residual and the quant check
  // depend on it.
  const int blocks = int{q_has_value} + int{k_has_value} + int{v_has_value};

  // Descriptors the configuration needs.
  const bool has_value[3] = {q_has_value, k_has_value, v_has_value};
  const ovraTensorDescriptor_t filter_descs[3] = {q_filter_desc, k_filter_desc, v_filter_desc};
  const ovraTensorDescriptor_t out_descs[3] = {q_out_desc, k_out_desc, v_out_desc};
  const ovraTensorDescriptor_t bias_descs[3] = {q_bias_desc, k_bias_desc, v_bias_desc};
  const char* const names[3] = {"q", "k", "v"};
  // Descriptors of absent projections are not required or read. A non-null one still triggers the
  // pointer check further down, which tests the descriptor rather than the projection flag.
  for (int p = 0; p < 3; ++p) {
    if (!has_value[p]) continue;
    ATTN_PROJ_CHECK(filter_descs[p] != NULL, "(" << names[p] << "_filter_desc) != (__null)");
    ATTN_PROJ_CHECK(out_descs[p] != NULL, "(" << names[p] << "_out_desc) != (__null)");
    if (d.has_bias) ATTN_PROJ_CHECK(bias_descs[p] != NULL, "(" << names[p] << "_bias_desc) != (__null)");
  }
  if (f.has_residual) ATTN_PROJ_CHECK(residual_desc != NULL, "(residual_desc) != (__null)");
  // Only LayerNorm requires both parameter descriptors here; the other norm types check theirs
  // during the tensor stage.
  if (f.has_layernorm && d.ln_type == OVRA_TRANSFORMER_LAYERNORM) {
    ATTN_PROJ_CHECK(layernorm_scale_desc != NULL, "(layernorm_scale_desc) != (__null)");
    ATTN_PROJ_CHECK(layernorm_bias_desc != NULL, "(layernorm_bias_desc) != (__null)");
  }
  if (f.has_layernorm && d.store_layernorm_result)
    ATTN_PROJ_CHECK(layernorm_out_desc != NULL, "(layernorm_out_desc) != (__null)");
  // In pack mode, valid_token and its descriptor are required; outside pack mode, both must be
  // null.
  if (d.is_pack_mode) {
    ATTN_PROJ_CHECK(valid_token_desc != NULL, "(valid_token_desc) != (__null)");
    ATTN_PROJ_CHECK(valid_token != NULL, "(valid_token) != (__null)");
  } else {
    ATTN_PROJ_CHECK(valid_token_desc == NULL, "(valid_token_desc) == (__null)");
    ATTN_PROJ_CHECK(valid_token == NULL, "(valid_token) == (__null)");
  }

  // Combinations.
  if (f.post_layernorm)
    ATTN_PROJ_CHECK_NOTE(blocks == 1, "(blocks) == (1)", "Post layernorm only supports one filter.");
  if (f.has_residual) ATTN_PROJ_CHECK_NOTE(blocks == 1, "(blocks) == (1)", "Residual only supports one filter.");
  // Storing the layer-norm result requires a pre-layernorm structure; modes without a layer norm
  // fail here too.
  if (d.store_layernorm_result)
    ATTN_PROJ_CHECK_NOTE(f.has_layernorm && f.pre_layernorm, "(has_layernorm && pre_layernorm)",
                         "Store layernorm only supports pre layernorm.");
  if (d.trans_out) {
    ATTN_PROJ_CHECK_NOTE(!f.post_layernorm, "(!post_layernorm)", "Trans out does not support post layernorm.");
    ATTN_PROJ_CHECK_NOTE(!f.has_residual, "(!has_residual)", "Trans out does not support residual.");
  }

  // Records, then the tensor checks.
  TensorRecords r;
  r.input.read(true, input_desc);
  r.residual.read(f.has_residual, residual_desc);
  for (int p = 0; p < 3; ++p) r.filter[p].read(has_value[p], filter_descs[p]);
  for (int p = 0; p < 3; ++p) r.bias[p].read(has_value[p] && d.has_bias, bias_descs[p]);
  r.valid_token.read(d.is_pack_mode, valid_token_desc);
  r.ln_scale.read(f.has_layernorm, layernorm_scale_desc);
  r.ln_bias.read(f.has_layernorm, layernorm_bias_desc);
  for (int p = 0; p < 3; ++p) r.out[p].read(has_value[p], out_descs[p]);
  r.ln_out.read(f.has_layernorm && d.store_layernorm_result, layernorm_out_desc);
  bool is_quant_mode = false;
  // The tensor checks fill sizes and report whether the filters are INT8, which the quant check
  // below depends on.
  OVRA_RETURN_IF_FAILED(checkAttnProjTensors(attn_proj_desc, attn_proj_quant_desc, r, layernorm_scale_desc,
                                             layernorm_bias_desc, f, sizes, &is_quant_mode));

  // Quantisation.
  if (is_quant_mode && attn_proj_quant_desc != NULL && (blocks < 3 || r.input.dtype() == OVRA_DTYPE_INT8))
    ATTN_PROJ_CHECK(attn_proj_quant_desc->after_query_factor == false,
                    "(attn_proj_quant_desc->after_query_factor) == (false)");

  // Device pointers.
  if (workspace_size != 0) ATTN_PROJ_CHECK(workspace != NULL, "(workspace) != (__null)");
  ATTN_PROJ_CHECK(input != NULL, "(input) != (__null)");
  if (f.has_residual) ATTN_PROJ_CHECK(residual != NULL, "(residual) != (__null)");
  const void* const filter_ptrs[3] = {q_filter, k_filter, v_filter};
  const void* const bias_ptrs[3] = {q_bias, k_bias, v_bias};
  void* const out_ptrs[3] = {q_out, k_out, v_out};
  for (int p = 0; p < 3; ++p)
    if (filter_descs[p] != NULL) ATTN_PROJ_CHECK(filter_ptrs[p] != NULL, "(" << names[p] << "_filter) != (__null)");
  for (int p = 0; p < 3; ++p)
    if (d.has_bias && bias_descs[p] != NULL)
      ATTN_PROJ_CHECK(bias_ptrs[p] != NULL, "(" << names[p] << "_bias) != (__null)");
  if (f.has_layernorm) {
    if (d.ln_type == OVRA_TRANSFORMER_LAYERNORM) {
      ATTN_PROJ_CHECK(layernorm_scale != NULL, "(layernorm_scale) != (__null)");
      ATTN_PROJ_CHECK(layernorm_bias != NULL, "(layernorm_bias) != (__null)");
    } else if (d.ln_type == OVRA_TRANSFORMER_RMSNORM) {
      // Under RMSNORM, scale and bias are each optional, but a pointer and its descriptor must
      // both be given or both be null.
      ATTN_PROJ_CHECK_NOTE((layernorm_scale == NULL) == (layernorm_scale_desc == NULL),
                           "((layernorm_scale == __null && layernorm_scale_desc == __null) || (layernorm_scale != "
                           "__null && layernorm_scale_desc != __null))",
                           "Layernorm_scale and layernorm_scale_desc should be NULL or\" \"!NULL simultaneously when "
                           "ln_type is RMSNORM");
      ATTN_PROJ_CHECK_NOTE((layernorm_bias == NULL) == (layernorm_bias_desc == NULL),
                           "((layernorm_bias == __null && layernorm_bias_desc == __null) || (layernorm_bias != __null "
                           "&& layernorm_bias_desc != __null))",
                           "Layernorm_bias and layernorm_bias_desc should be NULL or !NULL simultaneously\" \"when "
                           "ln_type is RMSNORM");
    } else {
      ATTN_PROJ_CHECK(layernorm_scale != NULL, "(layernorm_scale) != (__null)");
    }
  }
  for (int p = 0; p < 3; ++p) {
    if (out_descs[p] == NULL) continue;
    ATTN_PROJ_CHECK(out_ptrs[p] != NULL, "(" << names[p] << "_out) != (__null)");
    // The input and an output may not begin at the same address; only equal start pointers are
    // compared.
    ATTN_PROJ_CHECK(input != out_ptrs[p], "(input) != (" << names[p] << "_out)");
  }
  if (f.has_layernorm && d.store_layernorm_result) {
    ATTN_PROJ_CHECK(layernorm_out != NULL, "(layernorm_out) != (__null)");
    ATTN_PROJ_CHECK(input != layernorm_out, "(input) != (layernorm_out)");
  }

  // Sizes the kernels can take.
  const int input_size = sizes->input_size, hidden_size = sizes->hidden_size;
  const int head_num = sizes->head_num, head_size = sizes->head_size;
  // Both widths must be at least 16. The normalised width is capped at 14336: the input width with
  // pre-layernorm, the hidden width with post-layernorm.
  ATTN_PROJ_CHECK(input_size >= 16, "(input_size) >= (16)");
  ATTN_PROJ_CHECK(hidden_size >= 16, "(hidden_size) >= (16)");
  if (f.has_layernorm && f.pre_layernorm) ATTN_PROJ_CHECK(input_size <= 14336, "(input_size) <= (14336)");
  if (f.has_layernorm && !f.pre_layernorm) ATTN_PROJ_CHECK(hidden_size <= 14336, "(hidden_size) <= (14336)");
  // With trans_out, heads must be 1..128 and head_size 16..256. input_size is capped at 14336 in
  // both branches.
  if (d.trans_out) {
    ATTN_PROJ_CHECK(head_num <= 128, "(head_num) <= (128)");
    ATTN_PROJ_CHECK(input_size <= 14336, "(input_size) <= (14336)");
    ATTN_PROJ_CHECK(head_size <= 256, "(head_size) <= (256)");
    ATTN_PROJ_CHECK(head_num > 0, "(head_num) > (0)");
    ATTN_PROJ_CHECK(head_size >= 16, "(head_size) >= (16)");
  } else {
    ATTN_PROJ_CHECK(input_size <= 14336, "(input_size) <= (14336)");
  }
  // The products are formed in 64 bits so they cannot overflow before the comparison. For example,
  // batch 64 x seq_len 4096 = 262144 rows x input 14336 = 3,758,096,384, which exceeds
  // 2,147,483,647 and is refused.
  const int64_t rows = int64_t{sizes->batch_size} * sizes->seq_len;
  const int64_t input_total_size = rows * input_size;
  const int64_t output_total_size = rows * hidden_size;
  const int64_t weight_total_size = int64_t{hidden_size} * input_size;
  constexpr int64_t kIntMax = std::numeric_limits<int32_t>::max();
  // The lower bound also rejects negative extents that a descriptor might carry.
  ATTN_PROJ_CHECK(input_total_size >= 0 && input_total_size <= kIntMax, "(input_total_size) <= ((2147483647))");
  ATTN_PROJ_CHECK(output_total_size >= 0 && output_total_size <= kIntMax, "(output_total_size) <= ((2147483647))");
  ATTN_PROJ_CHECK(weight_total_size >= 0 && weight_total_size <= kIntMax, "(weight_total_size) <= ((2147483647))");
  // Pack mode: batch_size becomes the number of packed sequences.
  if (d.is_pack_mode) sizes->batch_size = r.valid_token.dims(0);

  // Device generation.
  JXdevice device = 0;
  // The device comes from the handle, and its generation is taken from the runtime.
  ovraGetDevice(handle, &device);
  const int arch = runtime::getArch(device);
  // Only the two generation codes defined above are accepted. TensorFloat-32 and bfloat16
  // additionally require the second one.
  ATTN_PROJ_CHECK(arch == OVRA_QDX370 || arch == OVRA_QDX500, "(arch == OVRA_QDX370 || arch == OVRA_QDX500)");
  if (arch != OVRA_QDX500) {
    if (d.allow_tf32)
      ATTN_PROJ_CHECK_NOTE(false, "(arch == OVRA_QDX500)", "TensorFloat-32 is only supported on QDX500 series");
    if (r.input.dtype() == OVRA_DTYPE_BFLOAT16)
      ATTN_PROJ_CHECK_NOTE(false, "(arch == OVRA_QDX500)", "BFLOAT16 is only supported on QDX500 series");
  }

  // Epsilon, whatever the structure (a NaN fails the first test).
  ATTN_PROJ_CHECK(static_cast<double>(d.layernorm_eps) <= 1.0e-4, "(attn_proj_desc->layernorm_eps) <= (1.0e-4)");
  // Epsilon must lie in [0, 1e-4] for every structure, even without a layer norm. The upper test
  // is done in double, and the float nearest 1e-4 (about 9.99999975e-5) passes it.
  ATTN_PROJ_CHECK(d.layernorm_eps >= 0.0f, "(attn_proj_desc->layernorm_eps) >= (0.0f)");
  return OVRA_STATUS_SUCCESS;
}

#undef ATTN_PROJ_CHECK
#undef ATTN_PROJ_CHECK_NOTE

}  // namespace attn_proj
}  // namespace ovra_extra
