// ovraTransformerFeedForward: argument validation (also of int8 filters and
// their quantize descriptor), the test-case record, mode choice and launch
// policy, the parameter log, and the launch roads of the four modes; and the
// two workspace queries. What the kernels compute: docs/kernels.md,
// "Transformer feed-forward".
#include <atomic>
#include <cmath>
#include <cstdint>

#include "api/api_impl.h"
#include "core/check.h"
#include "core/gen_case/gen_case.h"
#include "core/launch.h"
#include "core/logging.h"
#include "core/runtime/device.h"
#include "core/tensor.h"
#include "core/util.h"
#include "kernels/transformer_feed_forward/transformer_feed_forward.h"

namespace {

namespace ff = ovra_extra::feed_forward;
using ovra_extra::CheckedInt64;
using ovra_extra::TensorView;
using ovra_extra::readTensor;

// Architecture codes from runtime::getArch. validate accepts only these two (any other fails with
// MISMATCH). Only kArch592 admits bfloat16 input and the large-tensor case, and planCall picks
// max_k 2048 and the eight-cluster tile for it.
constexpr int kArch372 = 372;
constexpr int kArch592 = 592;

// "[ovraTransformerFeedForward]: check failed: <text>. ", BAD_PARAM.
#define FF_CHECK_TEXT(cond, text) \
  OP_CHECK_MSG(cond, OVRA_STATUS_BAD_PARAM, "[ovraTransformerFeedForward]: check failed: " << text << ". ")
// Unlike FF_CHECK_TEXT, the message is used as given with no prefix, so each use spells out its
// own "[ovraTransformerFeedForward]" text. A failing condition yields BAD_PARAM just the same.
#define FF_CHECK_LINE(cond, line) OP_CHECK_MSG(cond, OVRA_STATUS_BAD_PARAM, line)

// Applied to both the input and the output descriptor. ARRAY, NTC or the raw layout value 8 pass.
// Any other layout makes validate fail, with the layout printed as an integer.
bool layoutAccepted(ovraTensorLayout_t layout) {
  return layout == OVRA_LAYOUT_ARRAY || layout == OVRA_LAYOUT_NTC || static_cast<int>(layout) == 8;
}

// Byte width of one element of dtype. The library status goes to ovraCheck together with the given
// text and this file and line, for its report.
size_t checkedSize(ovraDataType_t dtype, const char* text) {
  size_t size = 0;
  ovra_extra::ovraCheck(ovraGetSizeOfDataType(dtype, &size), text, __FILE__, __LINE__);
  return size;
}

// A 1-D tensor of the data type: "dim_<stem>_desc == 1",
// "dims_<stem>_desc[0] == <length_text>", "dtype_<stem>_desc == data_type",
// "layout_<stem>_desc == OVRA_LAYOUT_ARRAY".
ovraStatus_t checkVector(ovraTensorDescriptor_t desc, const char* stem, int length, const char* length_text,
                         ovraDataType_t data_type) {
  // Checks run in order and the first failure returns, so only one message is logged. For example,
  // a 2-D bias is reported as a dim failure before its length is looked at.
  const TensorView v = readTensor(desc);
  FF_CHECK_TEXT(v.dim == 1, "dim_" << stem << "_desc == 1");
  FF_CHECK_TEXT(v.dims[0] == length, "dims_" << stem << "_desc[0] == " << length_text);
  FF_CHECK_TEXT(v.dtype == data_type, "dtype_" << stem << "_desc == data_type");
  FF_CHECK_TEXT(v.layout == OVRA_LAYOUT_ARRAY, "layout_" << stem << "_desc == OVRA_LAYOUT_ARRAY");
  return OVRA_STATUS_SUCCESS;
}

// The arguments and the facts validation derives from them.
struct Call {
  // The fields up to output are the caller's arguments in the entry point's parameter order.
  // trelk__ovraTransformerFeedForward fills them with a positional brace list, so adding or
  // reordering one here shifts every later argument.
  ovraHandle_t handle;
  ovraTransformerFeedForwardStruct* desc;
  ovraActivationDescriptor_t activation_desc;
  // May be null for float filters. It is non-const because checkInt8Filters and quantizedRoad
  // write layouts and filter position, scale and offset back into the caller's structure, and
  // those writes outlive the call.
  ovraTransformerFeedForwardQuantizeStruct* quantize_desc;
  ovraTensorDescriptor_t input_desc;
  const void* input;
  ovraTensorDescriptor_t fc1_filters_desc;
  const void* fc1_filters;
  ovraTensorDescriptor_t fc1_bias_desc;
  const void* fc1_bias;
  ovraTensorDescriptor_t fc2_filters_desc;
  const void* fc2_filters;
  ovraTensorDescriptor_t fc2_bias_desc;
  const void* fc2_bias;
  ovraTensorDescriptor_t layernorm_scale_desc;
  const void* layernorm_scale;
  ovraTensorDescriptor_t layernorm_bias_desc;
  const void* layernorm_bias;
  void* workspace;
  size_t workspace_size;
  ovraTensorDescriptor_t output_desc;
  void* output;

  // Everything from here on is set by validate. The defaults are what later stages see for
  // anything validate skips, such as the bit sizes when the filters are not int8.
  int input_dim = 0;
  // seq_len defaults to 1, so a 2-D input [batch, hidden] reads as batch rows of one step.
  // total_seq is batch times seq_len; for example, [8, 128, 1024] gives 1024 rows of hidden_size
  // 1024.
  int batch = 0, seq_len = 1, hidden_size = 0, filter_size = 0, total_seq = 0;
  ovraDataType_t data_type = OVRA_DTYPE_INVALID, filter_type = OVRA_DTYPE_INVALID;
  // Bytes per filter element, taken from the filter dtype. It is 1 for int8 even when 4-bit values
  // are packed two per byte.
  size_t filter_dsize = 0;
  int arch = 0;
  // These stay 8 unless int8 filters are validated. planCall passes quant_bit_size into tile and
  // mode selection and into the eight-cluster rule, so float filters count as 8-bit there.
  int quant_bit_size = 8, gate_quant_bit_size = 8;
  // Weight-only quantisation, set in checkInt8Filters when the fc1 input record has layout NONE
  // but the fc1 filter record does not. It skips the QAT/PTQ rules and changes the launch policy
  // and the per-channel handling.
  bool quant_filter_only = false;
  // Set by the pair check in validate. A flag becomes true only when both descriptor and pointer
  // are given; is_gated_active comes from the gate filters pair.
  bool is_gated_active = false, has_fc1_bias = false, has_fc2_bias = false, has_gate_bias = false;
  ovraActivationMode_t active_mode = OVRA_ACTIVATION_RELU;
  ovraActivationPreference_t active_prefer = OVRA_ACTIVATION_HIGH_PRECISION;
  float active_coef = 0.f;
  // Fetched near the end of validate, before the empty-call exit.
  vuskQueue_t queue = nullptr;
  // Set when batch or seq_len is 0. The entry point then returns SUCCESS without recording,
  // planning or launching.
  bool zero_rows = false;
};

// Architecture code of the handle's device, compared against kArch372 and kArch592.
int handleArch(ovraHandle_t handle) {
  JXdevice device = 0;
  ovraGetDevice(handle, &device);
  return ovra_extra::runtime::getArch(device);
}

// Steps Q1 to Q8 (int8 filters, in place of the dtype and width checks of
// the first filters).
ovraStatus_t checkInt8Filters(Call& c, const TensorView& fc1f) {
  // Only reached with int8 filters, so a missing quantize descriptor is refused here before any of
  // its fields are read.
  ovraTransformerFeedForwardQuantizeStruct* quantize_desc = c.quantize_desc;
  OP_CHECK("[ovraTransformerFeedForward]:", quantize_desc != NULL);
  // Decided before the defaulting below. A structure with use_quantize_desc off is therefore still
  // classed weight-only or not by the layouts the caller left in it.
  c.quant_filter_only = quantize_desc->fc1_input_quant_param.layout_ == OVRA_QUANTIZE_NONE &&
                        quantize_desc->fc1_filters_quant_param.layout_ != OVRA_QUANTIZE_NONE;
  // Without use_quantize_desc, the three layouts are overwritten with PER_TENSOR in the caller's
  // structure. checkQuantRules and later calls then see per-tensor records, and quantizedRoad
  // reads the filter values from the tensor descriptors.
  if (!quantize_desc->use_quantize_desc) {
    quantize_desc->fc1_input_quant_param.layout_ = OVRA_QUANTIZE_PER_TENSOR;
    quantize_desc->fc1_filters_quant_param.layout_ = OVRA_QUANTIZE_PER_TENSOR;
    quantize_desc->fc2_filters_quant_param.layout_ = OVRA_QUANTIZE_PER_TENSOR;
  }
  // The fc1 filter record's bit size serves for fc1 and, through the equality check below, for fc2
  // too.
  const int quant_bit_size = quantize_desc->fc1_filters_quant_param.quant_bit_size_;
  c.quant_bit_size = quant_bit_size;
  VLOG(5) << "quant_bit_size: " << quant_bit_size;
  OP_CHECK("[ovraTransformerFeedForward]:", quant_bit_size == 4 || quant_bit_size == 8);
  OP_CHECK("[ovraTransformerFeedForward]:", quantize_desc->fc1_filters_quant_param.quant_bit_size_ ==
           quantize_desc->fc2_filters_quant_param.quant_bit_size_);
  const int* dims_fc1_filters_desc = fc1f.dims;
  const int hidden_size = c.hidden_size, filter_size = c.filter_size;
  // Filter rows are packed. With 4-bit values two share a byte, so hidden_size 4096 needs a width
  // of 4096 * 4 / 8 = 2048 columns; 8-bit needs 4096.
  OP_CHECK("[ovraTransformerFeedForward]:", dims_fc1_filters_desc[1] == hidden_size *quant_bit_size / 8);
  // The size bounds differ by kind: weight-only calls need hidden_size of at least 2048, while
  // calls with quantised input allow at most 2048 hidden and 8192 filter.
  if (c.quant_filter_only) {
    OP_CHECK("[ovraTransformerFeedForward]:", hidden_size >= 2048);
  } else {
    OP_CHECK("[ovraTransformerFeedForward]:", hidden_size <= 2048);
    OP_CHECK("[ovraTransformerFeedForward]:", filter_size <= 8192);
  }
  return OVRA_STATUS_SUCCESS;
}

// Rules R1 to R9, after the TF32 notes.
ovraStatus_t checkQuantRules(const Call& c) {
  // Runs only with int8 filters, after checkInt8Filters has refused a null quantize descriptor. It
  // also runs after validate has stored the activation mode and gate flag it reads.
  ovraTransformerFeedForwardQuantizeStruct* q = c.quantize_desc;
  // The unsigned cast turns a negative layout into a large value, so only layout values 0 and 1
  // pass.
  FF_CHECK_LINE(static_cast<unsigned>(q->fc1_input_quant_param.layout_) < 2u,
                "[ovraTransformerFeedForward]: The input quantization layout only supports OVRA_QUANTIZE_PER_TENSOR "
                "and OVRA_QUANTIZE_NONE.");
  // Both projections need a real filter layout. This also holds when use_quantize_desc was off,
  // since checkInt8Filters then forced both layouts to PER_TENSOR.
  FF_CHECK_LINE(q->fc1_filters_quant_param.layout_ != OVRA_QUANTIZE_NONE &&
                    q->fc2_filters_quant_param.layout_ != OVRA_QUANTIZE_NONE,
                "[ovraTransformerFeedForward]: The filter quantization layout must be OVRA_QUANTIZE_PER_TENSOR or "
                "OVRA_QUANTIZE_PER_CHANNEL when the filter dtype is int8.");
  FF_CHECK_LINE(q->fc1_filters_quant_param.mode_ == OVRA_QUANTIZE_POSITION_SCALE &&
                    q->fc2_filters_quant_param.mode_ == OVRA_QUANTIZE_POSITION_SCALE,
                "[ovraTransformerFeedForward]: The filter quantization mode only supports "
                "OVRA_QUANTIZE_POSITION_SCALE.");
  // Weight-only calls stop after the gate rule. The QAT/PTQ rules below apply only when the input
  // is quantised: input and filter function, layernorm-only norm, no swish, equal after-GEMM
  // flags, post_scale 1 and pre-layernorm structures.
  if (c.quant_filter_only) {
    // The gate filters of a weight-only call are read with the fc1 filters'
    // layout (one record of the projection kernel carries both).
    FF_CHECK_LINE(!c.is_gated_active ||
                      (q->gate_filters_quant_param.layout_ == q->fc1_filters_quant_param.layout_ &&
                       q->gate_filters_quant_param.mode_ == OVRA_QUANTIZE_POSITION_SCALE),
                  "[ovraTransformerFeedForward]: The gate filter quantization layout and mode must equal those of "
                  "the fc1 filters.");
    return OVRA_STATUS_SUCCESS;
  }
  // A nonzero result from checkQuantInputAndFilterFunc ends validation with BAD_PARAM, with no
  // message from this function.
  if (checkQuantInputAndFilterFunc(q)) return OVRA_STATUS_BAD_PARAM;
  const ovraTransformerFeedForwardStruct* desc = c.desc;
  OP_CHECK("[ovraTransformerFeedForward]:", desc->norm_type == OVRA_TRANSFORMER_LAYERNORM);
  FF_CHECK_LINE(c.active_mode != OVRA_ACTIVATION_SWISH,
                "[ovraTransformerFeedForward]: The active mode does not support swish in QAT/PTQ mode.");
  FF_CHECK_LINE(q->use_fc1_after_gemm_quant_params == q->use_fc2_after_gemm_quant_params,
                "[ovraTransformerFeedForward]: The use_after_gemm of fc1 and fc2 must be the same in QAT mode.");
  // An exact float compare: any post_scale other than 1.0f, however close, fails.
  FF_CHECK_LINE(desc->post_scale == 1.0f, "[ovraTransformerFeedForward]: In QAT/PTQ mode, post_scale must be 1.0f");
  FF_CHECK_LINE(desc->layernorm_structure == OVRA_TRANSFORMER_PRE_LAYERNORM_INSIDE_RESIDUAL ||
                    desc->layernorm_structure == OVRA_TRANSFORMER_PRE_LAYERNORM_OUTSIDE_RESIDUAL,
                "[ovraTransformerFeedForward]: In QAT/PTQ mode, the layernorm_structure must be "
                "OVRA_TRANSFORMER_PRE_LAYERNORM_INSIDE_RESIDUAL or OVRA_TRANSFORMER_PRE_LAYERNORM_OUTSIDE_RESIDUAL");
  return OVRA_STATUS_SUCCESS;
}

// The whole argument validation, in its fixed order. SUCCESS with
// c.zero_rows set: the call ends at once.
ovraStatus_t validate(Call& c) {
  ovraHandle_t handle = c.handle;
  ovraTransformerFeedForwardStruct* desc = c.desc;
  // handle and desc are checked first because the pair checks below already read desc's gate
  // fields.
  OP_CHECK("[ovraTransformerFeedForward]:", handle != NULL);
  OP_CHECK("[ovraTransformerFeedForward]:", desc != NULL);

  // Optional pairs: whole or absent.
  const auto pair = [](const void* d, const void* p, const char* no_ptr, const char* no_desc, bool* flag) {
    if (d != nullptr && p == nullptr) {
      LOG_ERROR << "[ovraTransformerFeedForward]: check failed: " << no_ptr << ". ";
      return false;
    }
    if (d == nullptr && p != nullptr) {
      LOG_ERROR << "[ovraTransformerFeedForward]: check failed: " << no_desc << ". ";
      return false;
    }
    *flag = d != nullptr;
    return true;
  };
  // Short-circuit order is fc1 bias, fc2 bias, gate bias, gate filters. The first mismatch returns
  // BAD_PARAM, and later flags keep their false defaults.
  if (!pair(c.fc1_bias_desc, c.fc1_bias, "fc1_bias_desc == NULL", "fc1_bias == NULL", &c.has_fc1_bias) ||
      !pair(c.fc2_bias_desc, c.fc2_bias, "fc2_bias_desc == NULL", "fc2_bias == NULL", &c.has_fc2_bias) ||
      !pair(desc->gate_bias_desc, desc->gate_bias, "desc->gate_bias_desc == NULL", "desc->gate_bias == NULL",
            &c.has_gate_bias) ||
      !pair(desc->gate_filters_desc, desc->gate_filters, "desc->gate_filters_desc == NULL",
            "desc->gate_filters == NULL", &c.is_gated_active))
    return OVRA_STATUS_BAD_PARAM;

  ovraActivationDescriptor_t activation_desc = c.activation_desc;
  ovraTensorDescriptor_t input_desc = c.input_desc, fc1_filters_desc = c.fc1_filters_desc,
                         fc2_filters_desc = c.fc2_filters_desc, output_desc = c.output_desc;
  ovraTensorDescriptor_t layernorm_scale_desc = c.layernorm_scale_desc, layernorm_bias_desc = c.layernorm_bias_desc;
  const void* layernorm_scale = c.layernorm_scale;
  const void* layernorm_bias = c.layernorm_bias;
  // Mandatory descriptors. The data pointers are checked only at the end, after the empty-call
  // exit.
  OP_CHECK("[ovraTransformerFeedForward]:", activation_desc != NULL);
  OP_CHECK("[ovraTransformerFeedForward]:", input_desc != NULL);
  OP_CHECK("[ovraTransformerFeedForward]:", fc1_filters_desc != NULL);
  OP_CHECK("[ovraTransformerFeedForward]:", fc2_filters_desc != NULL);
  const ovraTransformerNormType_t norm_type = desc->norm_type;
  // The cast makes negative values fail, so only 0, 1 and 2 pass.
  FF_CHECK_TEXT(static_cast<unsigned>(norm_type) < 3u,
                "norm_type == OVRA_TRANSFORMER_LAYERNORM || norm_type == OVRA_TRANSFORMER_SCALENORM || norm_type == "
                "OVRA_TRANSFORMER_RMSNORM");
  // Structures 0 and 1 carry no normalisation; 2 and above need norm tensors. This matches the
  // structure >= 2 tests in gemmLargeRoad and latencyWorkspaceBytes.
  const bool with_norm = static_cast<unsigned>(desc->layernorm_structure) >= 2u;
  if (with_norm) {
    // Which norm descriptors must exist depends on the type: LAYERNORM needs scale and bias,
    // SCALENORM needs only scale, and RMSNORM takes each optionally but as a whole pair.
    if (norm_type == OVRA_TRANSFORMER_LAYERNORM) {
      OP_CHECK("[ovraTransformerFeedForward]:", layernorm_scale_desc != NULL);
      OP_CHECK("[ovraTransformerFeedForward]:", layernorm_bias_desc != NULL);
    } else if (norm_type == OVRA_TRANSFORMER_SCALENORM) {
      OP_CHECK("[ovraTransformerFeedForward]:", layernorm_scale_desc != NULL);
    } else {
      OP_CHECK("[ovraTransformerFeedForward]:", (layernorm_scale_desc == NULL && layernorm_scale == NULL) ||
               (layernorm_scale_desc != NULL && layernorm_scale != NULL));
      OP_CHECK("[ovraTransformerFeedForward]:", (layernorm_bias_desc == NULL && layernorm_bias == NULL) ||
               (layernorm_bias_desc != NULL && layernorm_bias != NULL));
    }
  }
  OP_CHECK("[ovraTransformerFeedForward]:", output_desc != NULL);

  // Input.
  const TensorView in = readTensor(input_desc);
  FF_CHECK_LINE(in.dim == 2 || in.dim == 3, "[ovraTransformerFeedForward]: check failed: bad input dim " << in.dim);
  FF_CHECK_LINE(layoutAccepted(in.layout),
                "[ovraTransformerFeedForward]: check failed: bad input layout " << static_cast<int>(in.layout));
  c.input_dim = in.dim;
  c.batch = in.dims[0];
  // A 2-D input is one step per row. For [8, 1024], batch is 8, seq_len 1 and hidden_size 1024.
  c.seq_len = in.dim == 3 ? in.dims[1] : 1;
  c.hidden_size = in.dims[in.dim - 1];
  c.data_type = in.dtype;
  // Read here already because the large-tensor check below tests it, before the architecture
  // itself is validated further down.
  c.arch = handleArch(handle);
  const ovraDataType_t data_type = c.data_type;
  FF_CHECK_LINE(data_type == OVRA_DTYPE_HALF || data_type == OVRA_DTYPE_FLOAT || data_type == OVRA_DTYPE_BFLOAT16,
                "[ovraTransformerFeedForward]: The data dtype of input should be half or float.");

  // First filters.
  const TensorView fc1f = readTensor(fc1_filters_desc);
  const int dim_fc1_filters_desc = fc1f.dim;
  const int* dims_fc1_filters_desc = fc1f.dims;
  c.filter_type = fc1f.dtype;
  // fc1 is [filter_size, width], so its row count defines filter_size for the whole block.
  c.filter_size = fc1f.dims[0];
  const ovraDataType_t filter_type = c.filter_type;
  OP_CHECK("[ovraTransformerFeedForward]:", dim_fc1_filters_desc == 2);
  FF_CHECK_LINE(filter_type == OVRA_DTYPE_HALF || filter_type == OVRA_DTYPE_FLOAT || filter_type == OVRA_DTYPE_INT8 ||
                    filter_type == OVRA_DTYPE_BFLOAT16,
                "[ovraTransformerFeedForward]: The filter type should be half, float or int8.");
  // Bfloat16 input with int8 filters is refused here; withInstance<true> has no bfloat16 instance
  // either.
  FF_CHECK_LINE(!(data_type == OVRA_DTYPE_BFLOAT16 && filter_type == OVRA_DTYPE_INT8),
                "[ovraTransformerFeedForward]: When the data type of input is bfloat16, the data type of filters not "
                "support int8 yet.");

  // Size limits.
  const int hidden_size = c.hidden_size, filter_size = c.filter_size;
  OP_CHECK("[ovraTransformerFeedForward]:", hidden_size >= 16);
  OP_CHECK("[ovraTransformerFeedForward]:", filter_size >= 16);
  OP_CHECK("[ovraTransformerFeedForward]:", hidden_size <= 14336);
  // Worked cases: hidden 2560 passes as a multiple of 512, and hidden 1000 passes only with
  // filter_size at most 8192. Hidden 2600 fails, being neither a multiple of 512 nor at most 2048.
  FF_CHECK_TEXT(hidden_size % 512 == 0 || (hidden_size <= 2048 && filter_size <= 8192), "hidden_size % 512 == 0");
  c.filter_dsize = checkedSize(filter_type, "ovraGetSizeOfDataType(filter_type, &filter_dsize)");
  constexpr uint32_t k2G = 2147483648u;
  // Filter elements must stay below 2^31. The test uses integer division in 32-bit unsigned
  // arithmetic, so no product can wrap. Hidden 4096 allows filter_size up to 524287, since 2^31 /
  // 4096 = 524288.
  FF_CHECK_LINE(static_cast<uint32_t>(filter_size) < k2G / static_cast<uint32_t>(hidden_size),
                "[ovraTransformerFeedForward]: Filter tensor must have fewer than 2G number of elements");
  // Rows times hidden must stay below 2^31. The row product is formed in 64 bits, so it cannot
  // wrap before the compare.
  FF_CHECK_LINE(static_cast<uint64_t>(int64_t{c.batch} * c.seq_len) < k2G / static_cast<uint32_t>(hidden_size),
                "[ovraTransformerFeedForward]: Input tensor must have fewer than 2G number of elements");
  // Fits an int, because the check above bounds batch * seq_len below 2^31 / 16.
  c.total_seq = static_cast<int>(static_cast<uint32_t>(c.batch) * static_cast<uint32_t>(c.seq_len));
  // Off kArch592, total_seq * filter_size must also stay below 2^31. With filter_size 16384, at
  // most 131071 rows pass.
  FF_CHECK_LINE(c.arch == kArch592 || int64_t{k2G / static_cast<uint32_t>(filter_size)} > int64_t{c.total_seq},
                "[ovraTransformerFeedForward]: Large tensor with inner dim is only supported on QDX500 series");

  // First filters' contents.
  const bool int8 = filter_type == OVRA_DTYPE_INT8;
  if (int8) {
    // Replaces the two checks in the else branch, the dtype equality and the plain hidden_size
    // width, since int8 rows are packed and their type differs from the data.
    OVRA_RETURN_IF_FAILED(checkInt8Filters(c, fc1f));
  } else {
    const ovraDataType_t dtype_fc1_filters_desc = fc1f.dtype;
    OP_CHECK("[ovraTransformerFeedForward]:", dtype_fc1_filters_desc == data_type);
    OP_CHECK("[ovraTransformerFeedForward]:", dims_fc1_filters_desc[1] == hidden_size);
  }
  const ovraTensorLayout_t layout_fc1_filters_desc = fc1f.layout;
  OP_CHECK("[ovraTransformerFeedForward]:", layout_fc1_filters_desc == OVRA_LAYOUT_ARRAY);
  // Biases stay in the data type even with int8 filters. fc1's bias has one entry per filter row.
  if (c.has_fc1_bias) OVRA_RETURN_IF_FAILED(checkVector(c.fc1_bias_desc, "fc1_bias", filter_size, "filter_size", data_type));

  // Second filters.
  const TensorView fc2f = readTensor(fc2_filters_desc);
  const int dim_fc2_filters_desc = fc2f.dim;
  const int* dims_fc2_filters_desc = fc2f.dims;
  OP_CHECK("[ovraTransformerFeedForward]:", dim_fc2_filters_desc == 2);
  // fc2 maps back: hidden_size rows and filter_size (packed) columns.
  OP_CHECK("[ovraTransformerFeedForward]:", dims_fc2_filters_desc[0] == hidden_size);
  if (int8) {
    const int quant_bit_size = c.quantize_desc->fc2_filters_quant_param.quant_bit_size_;
    // Example: filter_size 1001 at 4 bits gives 1001 * 4 / 8 = 500 by integer division, which the
    // width check alone would accept. The evenness check refuses it.
    OP_CHECK("[ovraTransformerFeedForward]:", dims_fc2_filters_desc[1] == filter_size *quant_bit_size / 8);
    // Two 4-bit values share a byte: a row of fc2 holds filter_size of them.
    OP_CHECK("[ovraTransformerFeedForward]:", quant_bit_size != 4 || filter_size % 2 == 0);
  } else {
    OP_CHECK("[ovraTransformerFeedForward]:", dims_fc2_filters_desc[1] == filter_size);
  }
  const ovraDataType_t dtype_fc2_filters_desc = fc2f.dtype;
  const ovraTensorLayout_t layout_fc2_filters_desc = fc2f.layout;
  // All filters share one dtype, so int8 fc1 means int8 fc2 and an int8 gate.
  OP_CHECK("[ovraTransformerFeedForward]:", dtype_fc2_filters_desc == filter_type);
  OP_CHECK("[ovraTransformerFeedForward]:", layout_fc2_filters_desc == OVRA_LAYOUT_ARRAY);
  if (c.has_fc2_bias) OVRA_RETURN_IF_FAILED(checkVector(c.fc2_bias_desc, "fc2_bias", hidden_size, "hidden_size", data_type));

  // Gate.
  if (c.is_gated_active) {
    const TensorView gate = readTensor(desc->gate_filters_desc);
    const int dim_gate_filters_desc = gate.dim;
    const int* dims_gate_filters_desc = gate.dims;
    OP_CHECK("[ovraTransformerFeedForward]:", dim_gate_filters_desc == 2);
    // Same shape as fc1, with filter_size rows.
    OP_CHECK("[ovraTransformerFeedForward]:", dims_gate_filters_desc[0] == filter_size);
    if (int8) {
      ovraTransformerFeedForwardQuantizeStruct* quantize_desc = c.quantize_desc;
      const int gate_quant_bit_size = quantize_desc->gate_filters_quant_param.quant_bit_size_;
      c.gate_quant_bit_size = gate_quant_bit_size;
      // The width is checked against the gate record's own bit size. That size must then be 4 or 8
      // and equal fc1's, so all three filters share one bit size.
      OP_CHECK("[ovraTransformerFeedForward]:", dims_gate_filters_desc[1] == hidden_size *gate_quant_bit_size / 8);
      OP_CHECK("[ovraTransformerFeedForward]:", gate_quant_bit_size == 4 || gate_quant_bit_size == 8);
      OP_CHECK("[ovraTransformerFeedForward]:", quantize_desc->fc1_filters_quant_param.quant_bit_size_ == gate_quant_bit_size);
    } else {
      // The gated kernels read the gate filters as [filter_size, hidden_size].
      OP_CHECK("[ovraTransformerFeedForward]:", dims_gate_filters_desc[1] == hidden_size);
    }
    const ovraDataType_t dtype_gate_filters_desc = gate.dtype;
    const ovraTensorLayout_t layout_gate_filters_desc = gate.layout;
    OP_CHECK("[ovraTransformerFeedForward]:", dtype_gate_filters_desc == filter_type);
    OP_CHECK("[ovraTransformerFeedForward]:", layout_gate_filters_desc == OVRA_LAYOUT_ARRAY);
    // The gate bias is like fc1's bias: filter_size entries in the data type.
    if (c.has_gate_bias)
      OVRA_RETURN_IF_FAILED(checkVector(desc->gate_bias_desc, "gate_bias", filter_size, "filter_size", data_type));
  }

  // Normalisation tensors.
  if (with_norm) {
    // SCALENORM takes a single scale value. LAYERNORM checks both tensors at hidden_size; RMSNORM
    // checks only those given.
    if (norm_type == OVRA_TRANSFORMER_SCALENORM) {
      OVRA_RETURN_IF_FAILED(checkVector(layernorm_scale_desc, "layernorm_scale", 1, "1", data_type));
    } else {
      if (norm_type == OVRA_TRANSFORMER_LAYERNORM || layernorm_scale_desc != NULL)
        OVRA_RETURN_IF_FAILED(
            checkVector(layernorm_scale_desc, "layernorm_scale", hidden_size, "hidden_size", data_type));
      if (norm_type == OVRA_TRANSFORMER_LAYERNORM || layernorm_bias_desc != NULL)
        OVRA_RETURN_IF_FAILED(
            checkVector(layernorm_bias_desc, "layernorm_bias", hidden_size, "hidden_size", data_type));
    }
  }

  // Output.
  const TensorView out = readTensor(output_desc);
  const int dim_output_desc = out.dim, dim_input_desc = in.dim;
  const int* dims_output_desc = out.dims;
  const int batch = c.batch, seq_len = c.seq_len;
  // Output shape equals input shape: same rank, rows and hidden_size.
  OP_CHECK("[ovraTransformerFeedForward]:", dim_output_desc == dim_input_desc);
  OP_CHECK("[ovraTransformerFeedForward]:", dims_output_desc[0] == batch);
  if (in.dim == 2) {
    OP_CHECK("[ovraTransformerFeedForward]:", dims_output_desc[1] == hidden_size);
  } else {
    OP_CHECK("[ovraTransformerFeedForward]:", dims_output_desc[1] == seq_len);
    OP_CHECK("[ovraTransformerFeedForward]:", dims_output_desc[2] == hidden_size);
  }
  const ovraDataType_t dtype_output_desc = out.dtype;
  OP_CHECK("[ovraTransformerFeedForward]:", dtype_output_desc == data_type);
  FF_CHECK_LINE(layoutAccepted(out.layout),
                "[ovraTransformerFeedForward]: check failed: bad output layout " << static_cast<int>(out.layout));

  // Device.
  c.arch = handleArch(handle);
  OP_CHECK_MSG(c.arch == kArch372 || c.arch == kArch592, OVRA_STATUS_MISMATCH,
               "[ovraTransformerFeedForward] arch check failed: Only support OVRA_QDX370, OVRA_QDX500 series");
  FF_CHECK_LINE(!(data_type == OVRA_DTYPE_BFLOAT16 && c.arch == kArch372),
                "[ovraTransformerFeedForward]: BFLOAT16 is only supported on QDX500 series.");

  // Descriptor values.
  OP_CHECK("[ovraTransformerFeedForward]:", desc->layernorm_eps >= 0);
  OP_CHECK("[ovraTransformerFeedForward]:", desc->layernorm_eps <= 1e-4);
  // One post-layernorm structure is refused outright. The cast below refuses negative values and
  // anything above 7.
  OP_CHECK("[ovraTransformerFeedForward]:", desc->layernorm_structure != OVRA_TRANSFORMER_POST_LAYERNORM_INSIDE_RESIDUAL);
  // Structures outside 0..7 name no block.
  FF_CHECK_TEXT(static_cast<unsigned>(desc->layernorm_structure) <= 7u,
                "desc->layernorm_structure <= OVRA_TRANSFORMER_POST_LAYERNORM_OUTSIDE_RESIDUAL");

  // Activation.
  ovraActivationMode_t active_mode = OVRA_ACTIVATION_RELU;
  ovraActivationPreference_t active_prefer = OVRA_ACTIVATION_HIGH_PRECISION;
  float active_coef = 0.f;
  // Only mode, preference and coefficient are read; the other outputs are passed as NULL.
  FF_CHECK_TEXT(OVRA_STATUS_SUCCESS == ovraGetActivationDescriptor(activation_desc, &active_mode, &active_prefer,
                                                                   NULL, &active_coef, NULL, NULL, NULL, NULL, NULL),
                "OVRA_STATUS_SUCCESS == ovraGetActivationDescriptor( activation_desc, &active_mode, &active_prefer, "
                "NULL, &active_coef, NULL, NULL, NULL, NULL, NULL)");
  // Stored before the mode check, so checkQuantRules and the launch stages read them from Call.
  c.active_mode = active_mode;
  c.active_prefer = active_prefer;
  c.active_coef = active_coef;
  FF_CHECK_LINE(active_mode == OVRA_ACTIVATION_RELU || active_mode == OVRA_ACTIVATION_LEAKYRELU ||
                    active_mode == OVRA_ACTIVATION_GELU || active_mode == OVRA_ACTIVATION_SWISH,
                "[ovraTransformerFeedForward]: The active mode does not support yet.");

  // Compute type.
  OP_CHECK("[ovraTransformerFeedForward]:", desc->compute_dtype == OVRA_DTYPE_FLOAT || desc->compute_dtype == OVRA_DTYPE_HALF);
  FF_CHECK_LINE(data_type != OVRA_DTYPE_FLOAT || desc->compute_dtype == OVRA_DTYPE_FLOAT,
                "[ovraTransformerFeedForward]: When the input data type is OVRA_DTYPE_FLOAT, compute dtype could only "
                "be OVRA_DTYPE_FLOAT.");
  FF_CHECK_LINE(data_type != OVRA_DTYPE_BFLOAT16 || desc->compute_dtype == OVRA_DTYPE_FLOAT,
                "[ovraTransformerFeedForward]: When the input data type is OVRA_DTYPE_BFLOAT16, the compute data type "
                "can only be OVRA_DTYPE_FLOAT.");

  // TensorFloat-32 notes.
  VLOG(5) << "[ovraTransformerFeedForward] allow_tf32: " << desc->allow_tf32;
  // allow_tf32 only produces warnings here. planCall turns TF32 on by its own rule (float filters,
  // architecture above 591), whatever compute_dtype is.
  if (desc->allow_tf32 == 1) {
    if (c.arch != kArch592) LOG_WARNING << "[ovraTransformerFeedForward]: Allow_tf32 only supports QDX500 series. ";
    if (filter_type != OVRA_DTYPE_FLOAT || desc->compute_dtype != OVRA_DTYPE_FLOAT)
      LOG_WARNING << "[ovraTransformerFeedForward]: Allow_tf32 only support compute_dtype and filter_dtype is "
                     "OVRA_DTYPE_FLOAT ";
  }

  // Last among the descriptor rules because it reads c.active_mode, stored just above.
  if (int8) OVRA_RETURN_IF_FAILED(checkQuantRules(c));

  // Workspace, queue, empty calls.
  void* workspace = c.workspace;
  // A null workspace is allowed only with size 0. For the GEMM modes, planCall compares the size
  // with their need.
  FF_CHECK_TEXT(workspace != NULL || c.workspace_size == 0, "workspace != NULL");
  ovraGetQueue(handle, &c.queue);
  // Empty calls stop after all descriptor checks, so input, filter and output pointers may be null
  // when batch or seq_len is 0.
  if (c.batch == 0 || c.seq_len == 0) {
    VLOG(5) << "ovraTransformerFFN skip zero element output";
    c.zero_rows = true;
    return OVRA_STATUS_SUCCESS;
  }

  const void* input = c.input;
  const void* fc1_filters = c.fc1_filters;
  const void* fc2_filters = c.fc2_filters;
  void* output = c.output;
  OP_CHECK("[ovraTransformerFeedForward]:", input != NULL);
  OP_CHECK("[ovraTransformerFeedForward]:", fc1_filters != NULL);
  OP_CHECK("[ovraTransformerFeedForward]:", fc2_filters != NULL);
  // RMSNORM pointers were already paired with their descriptors above, so only the two required
  // norm types are checked here.
  if (with_norm && norm_type == OVRA_TRANSFORMER_LAYERNORM) {
    OP_CHECK("[ovraTransformerFeedForward]:", layernorm_scale != NULL);
    OP_CHECK("[ovraTransformerFeedForward]:", layernorm_bias != NULL);
  } else if (with_norm && norm_type == OVRA_TRANSFORMER_SCALENORM) {
    OP_CHECK("[ovraTransformerFeedForward]:", layernorm_scale != NULL);
  }
  OP_CHECK("[ovraTransformerFeedForward]:", output != NULL);
  return OVRA_STATUS_SUCCESS;
}

}  // namespace

// ---- recording ------------------------------------------------------------------------------

namespace {

using ovra_extra::OwnedDescriptor;
using ovra_extra::gen_case::GenCaseScope;

// The record descriptor of an absent norm tensor: ARRAY, FLOAT, one
// dimension of size 0.
void makeEmptyFloatDescriptor(OwnedDescriptor& d) {
  // A zero-length vector marks an absent norm tensor in the record. Its dtype is FLOAT whatever
  // the data type.
  int dims[1] = {0};
  ovra_extra::ovraCheck(ovraSetTensorDescriptor(d.desc, OVRA_LAYOUT_ARRAY, OVRA_DTYPE_FLOAT, 1, dims),
                        "ovraSetTensorDescriptor(ln_desc_gencase, OVRA_LAYOUT_ARRAY, OVRA_DTYPE_FLOAT, 1, dims)",
                        __FILE__, __LINE__);
  ovra_extra::ovraCheck(ovraSetTensorDescriptorOnchipDataType(d.desc, OVRA_DTYPE_FLOAT),
                        "ovraSetTensorDescriptorOnchipDataType(ln_desc_gencase, OVRA_DTYPE_FLOAT)", __FILE__, __LINE__);
}

// A filter entry: the caller's descriptor when the case carries data (mode
// 2), else a recorder descriptor of the logical shape.
void recordFilter(GenCaseScope& rec, const char* name, const void* data, ovraTensorDescriptor_t desc, int64_t rows,
                  int64_t cols, ovraDataType_t filter_type) {
  // In mode 2 the caller's descriptor, with packed widths for int8, is recorded. Otherwise a fresh
  // 2-D entry of rows by cols is written, and recordCall passes unpacked hidden_size and
  // filter_size for it.
  if (ovra_extra::gen_case::genCaseModeGet(false) == 2) {
    rec.input(name, data, desc, 0.0, 0.05, "GAUSSIAN");
  } else {
    const int64_t dims[2] = {rows, cols};
    rec.data(true, name, data, 2, dims, filter_type, OVRA_LAYOUT_ARRAY, 0.0, 0.05, "GAUSSIAN");
  }
}

// Per-channel arrays of a filter record (each only when set).
void recordChannels(GenCaseScope& rec, const ovraQuantizeStruct& q, const char* stem, int64_t channels) {
  // Per-tensor and NONE records carry no arrays; per-channel records carry one value per filter
  // row.
  if (q.layout_ != OVRA_QUANTIZE_PER_CHANNEL) return;
  const std::string s(stem);
  const int64_t dims[1] = {channels};
  // Each array is recorded only when its device pointer is set, named by the stem plus _pos,
  // _scale or _offset.
  if (q.dev_position_)
    rec.data(true, s + "_pos", q.dev_position_, 1, dims, OVRA_DTYPE_INT32, OVRA_LAYOUT_ARRAY, 10.0, -10.0);
  if (q.dev_scale_) rec.data(true, s + "_scale", q.dev_scale_, 1, dims, OVRA_DTYPE_FLOAT, OVRA_LAYOUT_ARRAY, 1.0, -1.0);
  if (q.dev_offset_)
    rec.data(true, s + "_offset", q.dev_offset_, 1, dims, OVRA_DTYPE_INT32, OVRA_LAYOUT_ARRAY, 10.0, -10.0);
}

float recordedThreshold(const Call& c) {
  if (c.data_type == OVRA_DTYPE_FLOAT) {
    if (c.active_mode == OVRA_ACTIVATION_RELU) return 1e-5f;
    return c.active_prefer == OVRA_ACTIVATION_FAST ? 0.003f : 1e-5f;
  }
  if (c.data_type == OVRA_DTYPE_BFLOAT16) return 0.001f;
  return c.quantize_desc != nullptr ? 0.05f : 0.005f;
}

// The two norm descriptors are created here whether or not they are used. They belong to the
// caller's OwnedDescriptor objects, so they live until after the recording scope closes.
void recordCall(GenCaseScope& rec, const Call& c, OwnedDescriptor& ln_scale_desc_gencase,
                OwnedDescriptor& ln_bias_desc_gencase) {
  const ovraTransformerFeedForwardStruct* desc = c.desc;
  rec.handle(c.handle);
  rec.input("input", c.input, c.input_desc, 0.5, -0.5);
  recordFilter(rec, "fc1_filters", c.fc1_filters, c.fc1_filters_desc, c.filter_size, c.hidden_size, c.filter_type);
  // An absent bias is recorded under the name "NULL", with its null descriptor and pointer.
  rec.input(c.has_fc1_bias ? "fc1_bias" : "NULL", c.fc1_bias, c.fc1_bias_desc, 1.0, -1.0);
  recordFilter(rec, "fc2_filters", c.fc2_filters, c.fc2_filters_desc, c.hidden_size, c.filter_size, c.filter_type);
  rec.input(c.has_fc2_bias ? "fc2_bias" : "NULL", c.fc2_bias, c.fc2_bias_desc, 1.0, -1.0);
  ovra_extra::ovraCheck(ovraCreateTensorDescriptor(&ln_scale_desc_gencase.desc),
                        "ovraCreateTensorDescriptor(&ln_scale_desc_gencase)", __FILE__, __LINE__);
  ovra_extra::ovraCheck(ovraCreateTensorDescriptor(&ln_bias_desc_gencase.desc),
                        "ovraCreateTensorDescriptor(&ln_bias_desc_gencase)", __FILE__, __LINE__);
  // A missing norm descriptor gets the zero-length FLOAT placeholder, so the record still has both
  // norm entries.
  if (c.layernorm_scale_desc != nullptr) {
    rec.input("layernorm_scale", c.layernorm_scale, c.layernorm_scale_desc, 1.0, -1.0);
  } else {
    makeEmptyFloatDescriptor(ln_scale_desc_gencase);
    rec.input("NULL", c.layernorm_scale, ln_scale_desc_gencase.desc, 1.0, -1.0);
  }
  if (c.layernorm_bias_desc != nullptr) {
    rec.input("layernorm_bias", c.layernorm_bias, c.layernorm_bias_desc, 1.0, -1.0);
  } else {
    makeEmptyFloatDescriptor(ln_bias_desc_gencase);
    rec.input("NULL", c.layernorm_bias, ln_bias_desc_gencase.desc, 1.0, -1.0);
  }
  if (c.is_gated_active) {
    recordFilter(rec, "gate_filters", desc->gate_filters, desc->gate_filters_desc, c.filter_size, c.hidden_size,
                 c.filter_type);
    rec.input(c.has_gate_bias ? "gate_bias" : "NULL", desc->gate_bias, desc->gate_bias_desc, 1.0, -1.0);
  }
  const ovraTransformerFeedForwardQuantizeStruct* q = c.quantize_desc;
  if (q) {
    // Channel counts are the filter row counts: filter_size for fc1 and the gate, hidden_size for
    // fc2.
    recordChannels(rec, q->fc1_filters_quant_param, "fc1_filters", c.filter_size);
    recordChannels(rec, q->fc2_filters_quant_param, "fc2_filters", c.hidden_size);
    if (c.is_gated_active) recordChannels(rec, q->gate_filters_quant_param, "gate_filters", c.filter_size);
  }
  rec.output("output", c.output, c.output_desc);

  rec.param("post_scale", desc->post_scale).param("residual_scale", desc->residual_scale);
  rec.param("compute_dtype", desc->compute_dtype);
  rec.paramSub("mode", c.active_mode, "activation_param", true)
      .paramSub("coef", c.active_coef, "activation_param", false)
      .paramSub("prefer", c.active_prefer, "activation_param", false);
  rec.param("layernorm_eps", desc->layernorm_eps).param("norm_type", desc->norm_type);
  rec.param("is_gated_active", c.is_gated_active).param("allow_tf32", static_cast<int>(desc->allow_tf32));
  if (q) {
    // quantize_mode comes from the fc1 filter record alone. The four records below store position,
    // offset and scale under their stems.
    rec.param("quantize_mode", q->fc1_filters_quant_param.mode_)
        .param("is_qat_interface", q->is_qat_interface)
        .param("quant_per_tensor", q->quant_per_tensor)
        .param("residual_input_quant", q->residual_input_quant)
        .param("use_fc1_after_gemm_quant_params", q->use_fc1_after_gemm_quant_params)
        .param("use_fc2_after_gemm_quant_params", q->use_fc2_after_gemm_quant_params);
    const struct {
      const char* stem;
      const ovraQuantizeStruct& r;
    } values[] = {{"fc1_input", q->fc1_input_quant_param},
                  {"fc1_after_gemm", q->fc1_after_gemm_quant_param},
                  {"fc1_output", q->fc1_output_quant_param},
                  {"fc2_after_gemm", q->fc2_after_gemm_quant_param}};
    for (const auto& v : values) {
      const std::string s(v.stem);
      rec.param(s + "_position", static_cast<int>(v.r.position_))
          .param(s + "_offset", static_cast<int>(v.r.offset_))
          .param(s + "_scale", v.r.scale_);
    }
    rec.param("input_quantize_layout", q->fc1_input_quant_param.layout_)
        .param("input_quantize_bit_size", static_cast<int>(q->fc1_input_quant_param.quant_bit_size_))
        .param("filter_quantize_layout", q->fc1_filters_quant_param.layout_)
        .param("filter_quantize_bit_size", static_cast<int>(q->fc1_filters_quant_param.quant_bit_size_));
  }
  rec.param("layernorm_structure", desc->layernorm_structure);
  const float t = recordedThreshold(c);
  // One threshold t fills both tolerance slots.
  rec.testParam(true, true, false, t, t, 0.0f, -1.0f, -1.0f, -1.0f);
  // Serialized here, before planCall, so a call that planning refuses still leaves its record.
  rec.serialize();
}

}  // namespace

// ---- mode and launch configuration ----------------------------------------------------------

namespace ovra_extra {
namespace feed_forward {

// Turns the cluster count, core count and row count into launch dimensions and a union type;
// handle is unused. With 1 or 2 clusters the result is fixed. For 4, 6, 8, 10, 12 or 16 clusters
// it depends on mode, filter kind, rows and hidden_size.
ovraStatus_t policyFunc(ovraHandle_t handle, int total_seq, int cluster_number, int core_number_per_cluster,
                        int hidden_size, int feedforward_mode, ovraDataType_t data_type, ovraDataType_t filter_type,
                        vuskDim3_t* k_dim, vuskFunctionType_t* k_type, bool quant_filter_only) {
  (void)handle;
  const int c = core_number_per_cluster, n = cluster_number, m = total_seq;
  const unsigned uc = static_cast<unsigned>(c);
  // Fewer than four cores per cluster is NOT_SUPPORTED.
  if (c < 4) {
    LOG_ERROR << "[ovraTransformerFeedForward]: Core num not supported  " << c;
    return OVRA_STATUS_NOT_SUPPORTED;
  }
  // One cluster gives a UNION1 launch over that cluster's cores, e.g. {4, 1, 1} with four cores.
  if (n == 1) {
    VLOG(5) << "[ovraTransformerFeedForward]: Latency U1 Mode : core each cluster " << c << ", cluster_number " << n;
    *k_dim = {uc, 1, 1};
    *k_type = VUSK_FUNC_TYPE_UNION1;
    return OVRA_STATUS_SUCCESS;
  }
  // Two clusters give one UNION2 group of both, whatever the mode or types.
  if (n == 2) {
    VLOG(5) << "[ovraTransformerFeedForward]: U2 Mode : core each cluster " << c << ", cluster_number " << n;
    *k_dim = {2 * uc, 1, 1};
    *k_type = VUSK_FUNC_TYPE_UNION2;
    return OVRA_STATUS_SUCCESS;
  }
  if (n != 4 && n != 6 && n != 8 && n != 10 && n != 12 && n != 16) {
    LOG_ERROR << "[ovraTransformerFeedForward]: Unsupported cluster_number:" << n;
    return OVRA_STATUS_NOT_SUPPORTED;
  }
  // Group counts for the larger shapes: 10 clusters give half_n 5 and quarter_n 2, and 6 clusters
  // give 3 and 1.
  const unsigned half_n = static_cast<unsigned>(n / 2), quarter_n = static_cast<unsigned>(n / 4);
  const auto set = [&](unsigned x, unsigned y, vuskFunctionType_t t) {
    *k_dim = {x, y, 1};
    *k_type = t;
    return OVRA_STATUS_SUCCESS;
  };
  // Throughput covers every cluster with UNION2 pairs; 8 clusters of 4 cores give {8, 4, 1}.
  if (feedforward_mode == FEED_FORWARD_THROUGHPUT) {
    VLOG(5) << "[ovraTransformerFeedForward]: Throughput U2 Mode : core each cluster " << c << ", cluster_number "
            << n;
    return set(2 * uc, half_n, VUSK_FUNC_TYPE_UNION2);
  }
  // Weight-only int8 takes one UNION8 group once there are 8 or more clusters. Otherwise it uses
  // n/4 UNION4 groups, one for 4 or 6 clusters.
  if (quant_filter_only) return n >= 8 ? set(8 * uc, 1, VUSK_FUNC_TYPE_UNION8) : set(4 * uc, quarter_n, VUSK_FUNC_TYPE_UNION4);
  // Quantised input: up to 4 rows on 8 or more clusters take UNION8. Below 256 rows, or exactly
  // 256 with half data, UNION4 runs over n/4 groups. Otherwise UNION2 runs over n/2, so 256 float
  // rows on 8 clusters give {2c, 4, 1}.
  if (filter_type == OVRA_DTYPE_INT8) {
    if (m <= 4 && n >= 8) return set(8 * uc, 1, VUSK_FUNC_TYPE_UNION8);
    if (m < 256 || (m == 256 && data_type == OVRA_DTYPE_HALF)) return set(4 * uc, quarter_n, VUSK_FUNC_TYPE_UNION4);
    return set(2 * uc, half_n, VUSK_FUNC_TYPE_UNION2);
  }
  // Float-type filters with up to 64 rows on 8 or more clusters take one UNION8 group, unless
  // hidden_size is 768. Hidden 768 with 32 rows on 8 clusters falls to the UNION4 rule with min(2,
  // 2) = 2 groups.
  if (hidden_size != 768 && m <= 64 && n >= 8) return set(8 * uc, 1, VUSK_FUNC_TYPE_UNION8);
  if (m <= 4) return set(4 * uc, 1, VUSK_FUNC_TYPE_UNION4);
  if (m <= 64) return set(4 * uc, std::min(quarter_n, 2u), VUSK_FUNC_TYPE_UNION4);
  // Only half filters with at least 257 rows on 10 or more clusters use UNION2. The rest take at
  // most three UNION4 groups, so 16 clusters use 12 of them.
  if (filter_type == OVRA_DTYPE_HALF && m >= 257 && n >= 10) return set(2 * uc, half_n, VUSK_FUNC_TYPE_UNION2);
  return set(4 * uc, std::min(quarter_n, 3u), VUSK_FUNC_TYPE_UNION4);
}

}  // namespace feed_forward
}  // namespace ovra_extra


namespace {

using ovra_extra::feed_forward::policyFunc;

// What the mode stage hands to the roads.
struct Plan {
  // Taken from the current context's cluster limit. policyFunc and mode selection use it, while
  // planCall may narrow the tile's count to 8.
  int cluster_number = 0;
  int core_number_per_cluster = 0;
  JXdevice device = 0;
  size_t input_dsize = 0;
  size_t compute_dsize = 0;
  // The lram and sram budgets are onChipBudget of the device sizes; pram is the device size
  // clamped at 0.
  unsigned int lram_budget = 0, sram_budget = 0, pram_size = 0;
  int structure = 0;
  // Predicates over structure from ff, fixed per call. gemmLargeRoad routes buffers by pre and
  // post and picks the residual by inside; any_residual goes into the tile.
  bool pre = false, post = false, inside = false, any_residual = false;
  bool use_tf32 = false;
  bool filter_per_channel = false;
  // planCall resets it from the descriptor when it drops the throughput mode. The roads pick
  // kernel instances by it.
  ovraDataType_t compute_dtype = OVRA_DTYPE_FLOAT;  // working copy
  // Usually cluster_number, or 8 in the one case planCall names. The tile and fuseGemmRoad read
  // it.
  int tile_cluster_number = 0;
  // Filled by planCall and handed to transformerModeSelect_v2 by address; fuseGemmRoad passes it
  // on.
  FeedForwardTile tile;
  // Stays LATENCY until planCall's selection. dispatch sends every value other than the three
  // special modes down the latency roads.
  int feedforward_mode = FEED_FORWARD_LATENCY;
  vuskDim3_t k_dim{0, 0, 0};
  vuskFunctionType_t k_type = VUSK_FUNC_TYPE_UNION1;
  // Read from the handle at the end of planCall; quantizedRoad and the throughput kernel use it.
  ovraQuantizeRoundMode_t round_mode = OVRA_ROUND_HALF_TO_EVEN;
  ovraActivationPreference_t active_prefer = OVRA_ACTIVATION_HIGH_PRECISION;
};

// The throughput tile of throughputModeInit.
struct ThroughputTile {
  // Sizes rounded up to multiples of 64: hidden 1000 becomes 1024, while 1024 stays 1024.
  int hidden_align = 0, filter_align = 0;
  int hp_active_mode = 0, filter_tile = 0, rows_per_core = 0, rows_per_cluster = 0, stage2_rows = 0;
  bool stage2_split = false;
};

// Runs throughputModeInit into a fresh tile. planCall calls it to test whether a tile exists, and
// throughputRoad calls it again to launch, both from the same Call and Plan fields.
ThroughputTile throughputTile(const Call& c, Plan& p) {
  ThroughputTile t;
  t.hidden_align = (c.hidden_size + 63) / 64 * 64;
  t.filter_align = (c.filter_size + 63) / 64 * 64;
  // p.compute_dtype goes in as the working copy. A rows_per_core of 0 or less afterwards means no
  // tile was found.
  throughputModeInit(c.active_prefer, c.desc->layernorm_structure, c.data_type, c.filter_type, p.compute_dtype,
                     c.filter_type == OVRA_DTYPE_INT8, c.is_gated_active, c.active_mode, p.lram_budget, p.sram_budget,
                     p.pram_size, p.cluster_number, p.core_number_per_cluster, c.batch, c.seq_len, c.hidden_size,
                     t.hidden_align, c.filter_size, t.filter_align, t.hp_active_mode, t.filter_tile, t.rows_per_core,
                     t.rows_per_cluster, t.stage2_rows, t.stage2_split);
  return t;
}

// Mode, launch configuration and round mode.
ovraStatus_t planCall(const Call& c, Plan& p) {
  // Order matters: device facts and the tile first, then the mode, then launch policy (which needs
  // the mode), then the mode-specific refusals and the workspace check.
  const ovraTransformerFeedForwardStruct* desc = c.desc;
  JXcontext ctx = nullptr;
  jxCtxGetCurrent(&ctx);
  p.cluster_number = ovra_extra::runtime::getClusterLimitCapability(ctx);
  ovraGetDevice(c.handle, &p.device);
  p.core_number_per_cluster = ovra_extra::runtime::getCoreNumOfEachUnionCapability(p.device);

  const ovraTransformerFeedForwardQuantizeStruct* quantize_desc = c.quantize_desc;
  // Per-channel filters are judged by the fc1 filter record only.
  p.filter_per_channel =
      quantize_desc != nullptr && quantize_desc->fc1_filters_quant_param.layout_ == OVRA_QUANTIZE_PER_CHANNEL;
  // TF32 needs allow_tf32, float filters and an architecture code above 591; of the two accepted
  // codes, only kArch592 qualifies.
  p.use_tf32 = desc->allow_tf32 != 0 && c.filter_type == OVRA_DTYPE_FLOAT && c.arch > 591;
  p.structure = static_cast<int>(desc->layernorm_structure);
  p.pre = ff::preLayernorm(p.structure);
  p.post = ff::postLayernorm(p.structure);
  p.inside = ff::residualFromInput(p.structure);
  p.any_residual = ff::anyResidual(p.structure);
  p.compute_dtype = desc->compute_dtype;
  p.active_prefer = c.active_prefer;

  const ovraDataType_t dtype_input_desc = c.data_type, compute_dtype = p.compute_dtype;
  p.input_dsize = checkedSize(dtype_input_desc, "ovraGetSizeOfDataType(dtype_input_desc, &input_dsize)");
  p.compute_dsize = checkedSize(compute_dtype, "ovraGetSizeOfDataType(compute_dtype, &compute_dsize)");

  const int lram = ovra_extra::runtime::getLramSizeInBytes(p.device);
  const int sram = ovra_extra::runtime::getSramSizeInBytes(p.device);
  const int pram = ovra_extra::runtime::getPramSizeInBytes(p.device);
  // The Plan budgets pass through onChipBudget, while the tile below gets the raw sizes less 32768
  // bytes each.
  p.lram_budget = ff::onChipBudget(lram);
  p.sram_budget = ff::onChipBudget(sram);
  p.pram_size = static_cast<unsigned int>(std::max(pram, 0));

  // The tile uses 8 of 10 clusters when filter_size is a multiple of 5120, the bit size is 8 (also
  // the default for float filters) and the device is kArch592. For example, filter_size 10240 on
  // 10 clusters gives 8.
  p.tile_cluster_number = (c.filter_size % 5120 == 0 && c.quant_bit_size == 8 && c.arch == kArch592 &&
                           p.cluster_number == 10)
                              ? 8
                              : p.cluster_number;
  FeedForwardTile& t = p.tile;
  t.total_seq = c.total_seq;
  t.hidden_size = c.hidden_size;
  t.filter_size = c.filter_size;
  t.input_dsize = p.input_dsize;
  t.filter_dsize = c.filter_dsize;
  t.compute_dsize = p.compute_dsize;
  t.act_dsize = ff::activationScratchSize(c.active_mode, c.active_prefer, p.compute_dsize);
  t.quant_bit_size = c.quant_bit_size;
  t.cluster_number = p.tile_cluster_number;
  t.per_channel_filter = p.filter_per_channel;
  t.gated = c.is_gated_active;
  t.has_residual = p.any_residual;
  t.lram_budget = lram - 32768;
  t.sram_budget = sram - 32768;
  t.pram_size = pram;
  t.arch = c.arch;
  // Inner-dimension cap of the tile: 2048 on kArch592, 4096 otherwise.
  t.max_k = c.arch == kArch592 ? 2048 : 4096;
  t.min_m = 16;

  // The flag arguments are: filter_size exactly four times hidden_size (1024 and 4096 give true),
  // gate filters present, TF32 in use, weight-only, and per-channel. p.tile is passed by address
  // for the selection to read and fill.
  p.feedforward_mode = transformerModeSelect_v2(
      c.handle, c.desc, c.activation_desc, c.total_seq, p.cluster_number, c.hidden_size, c.filter_size,
      c.quant_bit_size, c.arch, c.data_type, c.filter_type, p.compute_dtype,
      int64_t{4} * c.hidden_size == c.filter_size, desc->gate_filters != nullptr, p.use_tf32, c.quant_filter_only,
      p.filter_per_channel, &p.tile);
  // Throughput without a tile falls back to latency and restores compute_dtype from the
  // descriptor. Both workspace queries make the same tile test, so their answers follow the mode
  // that actually runs.
  if (p.feedforward_mode == FEED_FORWARD_THROUGHPUT && throughputTile(c, p).rows_per_core <= 0) {
    p.feedforward_mode = FEED_FORWARD_LATENCY;
    p.compute_dtype = desc->compute_dtype;
  }

  ovraHandle_t handle = c.handle;
  const int total_seq = c.total_seq, cluster_number = p.cluster_number,
            core_number_per_cluster = p.core_number_per_cluster, hidden_size = c.hidden_size,
            feedforward_mode = p.feedforward_mode;
  const ovraDataType_t data_type = c.data_type, filter_type = c.filter_type;
  const bool quant_filter_only = c.quant_filter_only;
  vuskDim3_t k_dim{0, 0, 0};
  vuskFunctionType_t k_type = VUSK_FUNC_TYPE_UNION1;
  // Unsupported core or cluster counts make policyFunc fail, and PLAIN_CHECK turns that into an
  // end of the call.
  PLAIN_CHECK(OVRA_STATUS_SUCCESS == policyFunc(handle, total_seq, cluster_number, core_number_per_cluster, hidden_size, feedforward_mode, data_type, filter_type, &k_dim, &k_type, quant_filter_only));
  p.k_dim = k_dim;
  p.k_type = k_type;

  // A gated block with int8 filters and a quantised input has a kernel only
  // in the throughput mode (the quantised latency kernel has no gate, the
  // GEMM modes no quantised input).
  OP_CHECK_MSG(!(c.is_gated_active && c.filter_type == OVRA_DTYPE_INT8 && !c.quant_filter_only &&
                 p.feedforward_mode != FEED_FORWARD_THROUGHPUT),
               OVRA_STATUS_NOT_SUPPORTED,
               "[ovraTransformerFeedForward]: A gated block with int8 filters and a quantized input runs only in the "
               "throughput mode, which this call does not take (feedforward_mode "
                   << p.feedforward_mode << ").");
  // The GEMM modes keep the fc1 result and the layernorm area in the workspace.
  if (p.feedforward_mode == FEED_FORWARD_FUSE_GEMM || p.feedforward_mode == FEED_FORWARD_GEMM_LARGE) {
    // The query's answer: a size it refuses (past 64 bits) is refused here too.
    const CheckedInt64 bytes =
        ff::gemmModeWorkspaceBytes(c.total_seq, c.hidden_size, c.filter_size, p.input_dsize, p.structure);
    OP_CHECK("[ovraTransformerFeedForward]:", bytes.fits() && bytes.value() >= 0);
    const uint64_t need = static_cast<uint64_t>(bytes.value());
    // A workspace of the size the v2 query returns passes here, because that query sizes the GEMM
    // modes with the same gemmModeWorkspaceBytes.
    OP_CHECK_MSG(c.workspace_size >= need && c.workspace != nullptr, OVRA_STATUS_BAD_PARAM,
                 "[ovraTransformerFeedForward]: The workspace of " << c.workspace_size << " bytes is smaller than the "
                                                                   << need
                                                                   << " bytes this call needs; size it with "
                                                                      "ovraGetTransformerFeedForwardWorkspaceSize_v2.");
  }
  // Read last; only the quantised kernels use it.
  ovraGetQuantizeRoundMode(c.handle, &p.round_mode);
  return OVRA_STATUS_SUCCESS;
}

// Verbose-level log of the chosen mode and the descriptor values; "is_ptq" prints the weight-only
// flag.
void logParameters(const Call& c, const Plan& p) {
  const ovraTransformerFeedForwardStruct* desc = c.desc;
  VLOG(5) << "[ovraTransformerFeedForward] case: " << c.total_seq << "_" << c.hidden_size << "_" << c.filter_size
          << " feedforward_mode " << p.feedforward_mode << " is_ptq: " << (c.quant_filter_only ? 1 : 0);
  VLOG(5) << "[ovraTransformerFeedForward] input_dtype: " << static_cast<int>(c.data_type);
  VLOG(5) << "[ovraTransformerFeedForward] filter_dtype: " << static_cast<int>(c.filter_type);
  VLOG(5) << "[ovraTransformerFeedForward] compute_dtype: " << static_cast<int>(p.compute_dtype);
  VLOG(5) << "[ovraTransformerFeedForward] post_scale: " << static_cast<double>(desc->post_scale);
  VLOG(5) << "[ovraTransformerFeedForward] residual_scale: " << static_cast<double>(desc->residual_scale);
  VLOG(5) << "[ovraTransformerFeedForward] layernorm_structure: " << static_cast<int>(desc->layernorm_structure);
  VLOG(5) << "[ovraTransformerFeedForward] layernorm_eps: " << static_cast<double>(desc->layernorm_eps);
  VLOG(5) << "[ovraTransformerFeedForward] norm_type: " << static_cast<int>(desc->norm_type);
  VLOG(5) << "[ovraTransformerFeedForward] active_preference: " << static_cast<int>(c.active_prefer);
  VLOG(5) << "[ovraTransformerFeedForward] active_mode: " << static_cast<int>(c.active_mode);
  VLOG(5) << "[ovraTransformerFeedForward] active_coef: " << static_cast<double>(c.active_coef);
  VLOG(5) << "[ovraTransformerFeedForward] is_gated_active: " << (c.is_gated_active ? 1 : 0);
}

// Warns only for post-layernorm structures, and only on the first such call in the process.
// fetch_add returns the previous count, which is 0 just once, even with concurrent callers.
void warnPostLayernormOnce(int structure) {
  static std::atomic<int> warned{0};
  if (!ff::postLayernorm(structure)) return;
  if (warned.fetch_add(1) <= 0)
    LOG_WARNING << "[ovraTransformerFeedForward]: The post layernorm ability "
                << "(i.e. layernorm_structure = "
                << "OVRA_TRANSFORMER_POST_LAYERNORM_NO_RESIDUAL or "
                << "OVRA_TRANSFORMER_POST_LAYERNORM_INSIDE_RESIDUAL or "
                << "OVRA_TRANSFORMER_POST_LAYERNORM_OUTSIDE_RESIDUAL) in "
                << "this interface is deprecated and will be removed "
                << "in the future release. "
                << "Please use [ovraFuseNorm] to process post layernorm instead.";
}

}  // namespace

// ---- launch roads ---------------------------------------------------------------------------

namespace {

// Carries the data type T, filter type W and compute type Tc as one value, so a generic lambda can
// recover them with decltype.
template <typename T_, typename W_, typename Tc_>
struct Types {
  using T = T_;
  using W = W_;
  using Tc = Tc_;
};

// Calls f(Types<...>, slot) for the instance of (data type, compute type):
// with filters of the data type, slot 0 (HALF, HALF), 1 (HALF, FLOAT),
// 2 (FLOAT, FLOAT), 3 (BFLOAT16, FLOAT); with int8 filters (Int8) slots 0 to
// 2 of the first three pairs. A pair without an instance: an Error line and
// NOT_SUPPORTED.
template <bool Int8, typename F>
ovraStatus_t withInstance(const Call& c, ovraDataType_t compute, F&& f) {
  const ovraDataType_t d = c.data_type;
  // if constexpr keeps int8 instances from being built for bfloat16. Only the three listed pairs
  // exist for int8 filters.
  if constexpr (Int8) {
    if (d == OVRA_DTYPE_HALF && compute == OVRA_DTYPE_HALF) return f(Types<half, signed char, half>{}, 0);
    if (d == OVRA_DTYPE_HALF && compute == OVRA_DTYPE_FLOAT) return f(Types<half, signed char, float>{}, 1);
    if (d == OVRA_DTYPE_FLOAT && compute == OVRA_DTYPE_FLOAT) return f(Types<float, signed char, float>{}, 2);
  } else {
    // Example: half data with float compute takes slot 1, so latencyRoad names the launch
    // kLatencyNames[1] or kGatedNames[1].
    if (d == OVRA_DTYPE_HALF && compute == OVRA_DTYPE_HALF) return f(Types<half, half, half>{}, 0);
    if (d == OVRA_DTYPE_HALF && compute == OVRA_DTYPE_FLOAT) return f(Types<half, half, float>{}, 1);
    if (d == OVRA_DTYPE_FLOAT && compute == OVRA_DTYPE_FLOAT) return f(Types<float, float, float>{}, 2);
    if (d == OVRA_DTYPE_BFLOAT16 && compute == OVRA_DTYPE_FLOAT)
      return f(Types<__kesh_bfloat16, __kesh_bfloat16, float>{}, 3);
  }
  LOG_ERROR << "[ovraTransformerFeedForward]: no kernel for input type " << static_cast<int>(d) << ", filter type "
            << static_cast<int>(c.filter_type) << " and compute type " << static_cast<int>(compute) << ".";
  return OVRA_STATUS_NOT_SUPPORTED;
}

// Indexed by withInstance's slot. The int8 tables have three entries because withInstance<true>
// uses slots 0 to 2 only.
const char* const kLatencyNames[4] = {"(QDXTransformerFeedForward<half, half, half>)",
                                      "(QDXTransformerFeedForward<half, half, float>)",
                                      "(QDXTransformerFeedForward<float, float, float>)",
                                      "(QDXTransformerFeedForward<bfloat16_t, bfloat16_t, float>)"};
const char* const kGatedNames[4] = {"(QDXTransformerFeedForwardGated<half, half, half>)",
                                    "(QDXTransformerFeedForwardGated<half, half, float>)",
                                    "(QDXTransformerFeedForwardGated<float, float, float>)",
                                    "(QDXTransformerFeedForwardGated<bfloat16_t, bfloat16_t, float>)"};
const char* const kQatNames[3] = {"(QDXTransformerFeedForwardQAT<half, int8_t, half>)",
                                  "(QDXTransformerFeedForwardQAT<half, int8_t, float>)",
                                  "(QDXTransformerFeedForwardQAT<float, int8_t, float>)"};
const char* const kThroughputNames[4] = {"(QDXTransformerFFNThroughputUnion2<half, half, half>)",
                                         "(QDXTransformerFFNThroughputUnion2<half, half, float>)",
                                         "(QDXTransformerFFNThroughputUnion2<float, float, float>)",
                                         "(QDXTransformerFFNThroughputUnion2<bfloat16_t, bfloat16_t, float>)"};
const char* const kThroughputInt8Names[3] = {"(QDXTransformerFFNThroughputUnion2<half, int8_t, half>)",
                                             "(QDXTransformerFFNThroughputUnion2<half, int8_t, float>)",
                                             "(QDXTransformerFFNThroughputUnion2<float, int8_t, float>)"};

// Verbose-level log of the kernel name and launch dimensions.
void logLaunch(const char* name, const vuskDim3_t& d) {
  VLOG(5) << "[ovraTransformerFeedForward]: " << name << "<<<" << d.x << ", " << d.y << ", " << d.z << ">>>";
}

template <typename P>
P* ptr(const void* p) {
  // Drops const so the caller's read-only buffers fit kernel parameters typed as plain pointers; a
  // null pointer stays null.
  return static_cast<P*>(const_cast<void*>(p));
}

// Latency mode, filters other than int8: one whole-block launch.
ovraStatus_t latencyRoad(const Call& c, const Plan& p) {
  const ovraTransformerFeedForwardStruct* desc = c.desc;
  // Every road launches with policyFunc's dimensions and union type on the handle's queue.
  const ovra_extra::LaunchConfig cfg{p.k_dim, p.k_type, c.queue};
  return withInstance<false>(c, p.compute_dtype, [&](auto types, int slot) {
    using T = typename decltype(types)::T;
    using W = typename decltype(types)::W;
    using Tc = typename decltype(types)::Tc;
    // The gated and plain kernels take the same arguments, except that the gated one has the gate
    // filters and bias after fc1's.
    const char* name = c.is_gated_active ? kGatedNames[slot] : kLatencyNames[slot];
    logLaunch(name, p.k_dim);
    if (c.is_gated_active)
      return ovra_extra::launchKernel(
          cfg, ovra_extra::LaunchCheck::kChecked, name, &QDXTransformerFeedForwardGated<T, W, Tc>, ptr<T>(c.input),
          ptr<W>(c.fc1_filters), ptr<T>(c.fc1_bias), ptr<W>(desc->gate_filters), ptr<T>(desc->gate_bias),
          ptr<W>(c.fc2_filters), ptr<T>(c.fc2_bias), ptr<T>(c.layernorm_scale), ptr<T>(c.layernorm_bias), c.workspace,
          static_cast<unsigned long>(c.workspace_size), ptr<T>(c.output), c.total_seq, c.hidden_size, c.filter_size,
          p.active_prefer, desc->post_scale, desc->residual_scale, c.active_coef, desc->layernorm_eps, c.active_mode,
          desc->layernorm_structure, p.use_tf32, desc->norm_type);
    return ovra_extra::launchKernel(
        cfg, ovra_extra::LaunchCheck::kChecked, name, &QDXTransformerFeedForward<T, W, Tc>, ptr<T>(c.input),
        ptr<W>(c.fc1_filters), ptr<T>(c.fc1_bias), ptr<W>(c.fc2_filters), ptr<T>(c.fc2_bias),
        ptr<T>(c.layernorm_scale), ptr<T>(c.layernorm_bias), c.workspace,
        static_cast<unsigned long>(c.workspace_size), ptr<T>(c.output), c.total_seq, c.hidden_size, c.filter_size,
        p.active_prefer, desc->post_scale, desc->residual_scale, c.active_coef, desc->layernorm_eps, c.active_mode,
        desc->layernorm_structure, p.use_tf32, desc->norm_type);
  });
}

// Quantisation values of the int8 throughput kernel (eight (position, scale)
// pairs and three flags); zeros for other filters.
struct ThroughputQuant {
  // quantizedRoad fills the slots in this order: input, fc1 filters, fc2 filters, fc1 output, fc1
  // after-GEMM, fc1 requantisation, fc2 after-GEMM, fc2 requantisation. Float-filter launches pass
  // the zeros.
  int position[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  float scale[8] = {0.f, 0.f, 0.f, 0.f, 0.f, 0.f, 0.f, 0.f};
  bool residual_input_quant = false, use_fc1_after_gemm = false, use_fc2_after_gemm = false;
};

template <bool Int8>
ovraStatus_t launchThroughput(const Call& c, const Plan& p, const ThroughputTile& t, const ThroughputQuant& q) {
  const ovraTransformerFeedForwardStruct* desc = c.desc;
  const ovra_extra::LaunchConfig cfg{p.k_dim, p.k_type, c.queue};
  return withInstance<Int8>(c, p.compute_dtype, [&](auto types, int slot) {
    using T = typename decltype(types)::T;
    using W = typename decltype(types)::W;
    using Tc = typename decltype(types)::Tc;
    // Int8 selects the table with int8_t names; the slot comes from withInstance.
    const char* name = Int8 ? kThroughputInt8Names[slot] : kThroughputNames[slot];
    logLaunch(name, p.k_dim);
    // The throughput kernel gets null gate pointers unless the block is gated. It also receives
    // the tile sizes from throughputModeInit and the budgets from Plan.
    return ovra_extra::launchKernel(
        cfg, ovra_extra::LaunchCheck::kChecked, name, &QDXTransformerFFNThroughputUnion2<T, W, Tc>, c.workspace,
        ptr<T>(c.output), ptr<T>(c.input), ptr<W>(c.fc1_filters), ptr<T>(c.fc1_bias),
        ptr<W>(c.is_gated_active ? desc->gate_filters : nullptr), ptr<T>(c.is_gated_active ? desc->gate_bias : nullptr),
        ptr<W>(c.fc2_filters), ptr<T>(c.fc2_bias), ptr<T>(c.layernorm_scale), ptr<T>(c.layernorm_bias),
        q.position[0], q.scale[0], q.position[1], q.scale[1], q.position[2], q.scale[2], q.position[3], q.scale[3],
        q.position[4], q.scale[4], q.position[5], q.scale[5], q.position[6], q.scale[6], q.position[7], q.scale[7],
        c.batch, c.seq_len, c.hidden_size, t.hidden_align, c.filter_size, t.filter_align, c.active_mode,
        desc->layernorm_structure, desc->post_scale, desc->residual_scale, c.active_coef, p.lram_budget,
        p.sram_budget, p.pram_size, t.filter_tile, t.rows_per_cluster, t.rows_per_core, t.stage2_split,
        t.stage2_rows, t.hp_active_mode, desc->layernorm_eps, q.residual_input_quant, q.use_fc1_after_gemm,
        q.use_fc2_after_gemm, p.round_mode, p.use_tf32 ? 1 : 0, desc->norm_type, c.is_gated_active);
  });
}

// Int8 filters in the latency and throughput modes: fixed-point values of
// the filters (from the records, or from the filter tensors into the
// records), the parameter log, and the quantised kernel.
ovraStatus_t quantizedRoad(const Call& c, Plan& p, const ThroughputTile* throughput) {
  // Runs for int8 filters in the latency mode (throughput null) and in the throughput mode
  // (throughput set).
  ovraTransformerFeedForwardQuantizeStruct* q = c.quantize_desc;
  ovraQuantizeStruct& fc1f = q->fc1_filters_quant_param;
  ovraQuantizeStruct& fc2f = q->fc2_filters_quant_param;
  // Without use_quantize_desc, the filter position, scale and offset come from the tensor
  // descriptors. They are stored into the caller's records, so a later call sees them there.
  if (!q->use_quantize_desc) {
    ovraGetTensorDescriptorPositionScaleAndOffset(c.fc1_filters_desc, &fc1f.position_, &fc1f.scale_, &fc1f.offset_);
    ovraGetTensorDescriptorPositionScaleAndOffset(c.fc2_filters_desc, &fc2f.position_, &fc2f.scale_, &fc2f.offset_);
  }
  const ovraQuantizeStruct& in = q->fc1_input_quant_param;
  const ovraQuantizeStruct& ag1 = q->fc1_after_gemm_quant_param;
  const ovraQuantizeStruct& out1 = q->fc1_output_quant_param;
  const ovraQuantizeStruct& ag2 = q->fc2_after_gemm_quant_param;
  // Requantisation of each product to its after-GEMM record (the filter
  // scale divides after the log).
  const int fc1_gemm_position = fc1f.position_ + in.position_ - ag1.position_;
  float fc1_gemm_scale = ag1.scale_ / in.scale_;
  const int fc2_gemm_position = fc2f.position_ + out1.position_ - ag2.position_;
  float fc2_gemm_scale = ag2.scale_ / out1.scale_;

  VLOG(5) << "is_qat_interface: " << q->is_qat_interface;
  VLOG(5) << "residual_input_quant: " << q->residual_input_quant;
  VLOG(5) << "use_fc1_after_gemm_quant: " << q->use_fc1_after_gemm_quant_params;
  VLOG(5) << "use_fc2_after_gemm_quant: " << q->use_fc2_after_gemm_quant_params;
  VLOG(5) << "fc1_input_position: " << in.position_;
  VLOG(5) << "fc1_input_scale: " << static_cast<double>(in.scale_);
  VLOG(5) << "fc1_filter_position: " << fc1f.position_;
  VLOG(5) << "fc1_filter_scale: " << static_cast<double>(fc1f.scale_);
  VLOG(5) << "fc1_after_gemm_position: " << ag1.position_;
  VLOG(5) << "fc1_after_gemm_scale: " << static_cast<double>(ag1.scale_);
  VLOG(5) << "fc1_output_position: " << out1.position_;
  VLOG(5) << "fc1_output_scale: " << static_cast<double>(out1.scale_);
  VLOG(5) << "fc2_filter_position: " << fc2f.position_;
  VLOG(5) << "fc2_filter_scale: " << static_cast<double>(fc2f.scale_);
  VLOG(5) << "fc2_after_gemm_position: " << ag2.position_;
  VLOG(5) << "fc2_after_gemm_scale: " << static_cast<double>(ag2.scale_);
  VLOG(5) << "fc1 input quant layout: " << static_cast<int>(in.layout_);
  VLOG(5) << "fc1 input quant mode: " << static_cast<int>(in.mode_);
  VLOG(5) << "fc1 input quant bits: " << in.quant_bit_size_;
  VLOG(5) << "fc1 filter quant layout: " << static_cast<int>(fc1f.layout_);
  VLOG(5) << "fc1 filter quant mode: " << static_cast<int>(fc1f.mode_);
  VLOG(5) << "fc1 filter quant bits: " << fc1f.quant_bit_size_;
  VLOG(5) << "fc2 filter quant layout: " << static_cast<int>(fc2f.layout_);
  VLOG(5) << "fc2 filter quant mode: " << static_cast<int>(fc2f.mode_);
  VLOG(5) << "fc2 filter quant bits: " << fc2f.quant_bit_size_;

  // Only the throughput pairs use fc1_gemm_position and its scale. Dividing by the filter scale
  // turns the example's 4.0, with a filter scale of 2.0, into 2.0.
  if (throughput != nullptr) {
    fc1_gemm_scale = fc1_gemm_scale / fc1f.scale_;
    fc2_gemm_scale = fc2_gemm_scale / fc2f.scale_;
    ThroughputQuant tq;
    const struct {
      int position;
      float scale;
    } pairs[8] = {{in.position_, in.scale_},       {fc1f.position_, fc1f.scale_},
                  {fc2f.position_, fc2f.scale_},   {out1.position_, out1.scale_},
                  {ag1.position_, ag1.scale_},     {fc1_gemm_position, fc1_gemm_scale},
                  {ag2.position_, ag2.scale_},     {fc2_gemm_position, fc2_gemm_scale}};
    for (int i = 0; i < 8; ++i) {
      tq.position[i] = pairs[i].position;
      tq.scale[i] = pairs[i].scale;
    }
    tq.residual_input_quant = q->residual_input_quant;
    tq.use_fc1_after_gemm = q->use_fc1_after_gemm_quant_params;
    tq.use_fc2_after_gemm = q->use_fc2_after_gemm_quant_params;
    return launchThroughput<true>(c, p, *throughput, tq);
  }

  // The latency kernel gets full parameter records for both projections instead of the eight
  // pairs.
  fc1QATParam_t fc1{};
  fc1.quant_mode = fc1f.mode_;
  fc1.round_mode = p.round_mode;
  fc1.residual_input_quant = q->residual_input_quant;
  fc1.use_after_gemm_quant = q->use_fc1_after_gemm_quant_params;
  // Without after-GEMM records, the position drops the after-GEMM term and the scale becomes 1 /
  // (input scale * filter scale). Input 0.5 and filter 2.0 give 1.0; with an after-GEMM scale of
  // 2.0 it is (2.0 / 0.5) / 2.0 = 2.0.
  fc1.gemm_position = fc1f.position_ + in.position_ - (fc1.use_after_gemm_quant ? ag1.position_ : 0);
  fc1.gemm_scale = fc1.use_after_gemm_quant ? (ag1.scale_ / in.scale_) / fc1f.scale_ : 1.0f / (in.scale_ * fc1f.scale_);
  fc1.input_position = in.position_;
  fc1.input_offset = in.offset_;
  fc1.input_scale = in.scale_;
  fc1.filter_position = fc1f.position_;
  fc1.filter_offset = fc1f.offset_;
  fc1.filter_scale = fc1f.scale_;
  fc1.after_gemm_position = ag1.position_;
  fc1.after_gemm_offset = ag1.offset_;
  fc1.after_gemm_scale = ag1.scale_;
  fc2QATParam_t fc2{};
  fc2.quant_mode = fc2f.mode_;
  fc2.round_mode = p.round_mode;
  fc2.residual_input_quant = q->residual_input_quant;
  fc2.use_after_gemm_quant = q->use_fc2_after_gemm_quant_params;
  // fc2's input is the fc1 output, so the fc1 output record takes the place that fc1's input
  // record had.
  fc2.gemm_position = fc2f.position_ + out1.position_ - (fc2.use_after_gemm_quant ? ag2.position_ : 0);
  fc2.gemm_scale =
      fc2.use_after_gemm_quant ? (ag2.scale_ / out1.scale_) / fc2f.scale_ : 1.0f / (out1.scale_ * fc2f.scale_);
  fc2.input_position = out1.position_;
  fc2.input_offset = out1.offset_;
  fc2.input_scale = out1.scale_;
  fc2.filter_position = fc2f.position_;
  fc2.filter_offset = fc2f.offset_;
  fc2.filter_scale = fc2f.scale_;
  fc2.after_gemm_position = ag2.position_;
  fc2.after_gemm_offset = ag2.offset_;
  fc2.after_gemm_scale = ag2.scale_;
  // The residual added after fc2 is the block input, so the fc1 input record describes it.
  fc2.residual_input_position = in.position_;
  fc2.residual_input_offset = in.offset_;
  fc2.residual_input_scale = in.scale_;

  const ovraTransformerFeedForwardStruct* desc = c.desc;
  const ovra_extra::LaunchConfig cfg{p.k_dim, p.k_type, c.queue};
  // withInstance<true> picks the instance from the data and compute types; W is signed char in all
  // three.
  return withInstance<true>(c, p.compute_dtype, [&](auto types, int slot) {
    using T = typename decltype(types)::T;
    using W = typename decltype(types)::W;
    using Tc = typename decltype(types)::Tc;
    logLaunch(kQatNames[slot], p.k_dim);
    return ovra_extra::launchKernel(
        cfg, ovra_extra::LaunchCheck::kChecked, kQatNames[slot], &QDXTransformerFeedForwardQAT<T, W, Tc>,
        ptr<T>(c.input), ptr<W>(c.fc1_filters), ptr<T>(c.fc1_bias), ptr<W>(c.fc2_filters), ptr<T>(c.fc2_bias),
        ptr<T>(c.layernorm_scale), ptr<T>(c.layernorm_bias), c.workspace, c.workspace_size, ptr<T>(c.output),
        c.total_seq, c.hidden_size, c.filter_size, p.active_prefer, desc->post_scale, desc->residual_scale,
        c.active_coef, desc->layernorm_eps, c.active_mode, desc->layernorm_structure, fc1, fc2, desc->norm_type);
  });
}

// Throughput mode: a second throughputModeInit gives the kernel its tile.
ovraStatus_t throughputRoad(const Call& c, Plan& p) {
  // A fresh tile, since planCall's tile was used only to test for rows_per_core above 0.
  const ThroughputTile t = throughputTile(c, p);
  // Int8 filters need the quantisation pairs first, so they go through quantizedRoad with this
  // tile.
  if (c.filter_type == OVRA_DTYPE_INT8) return quantizedRoad(c, p, &t);
  return launchThroughput<false>(c, p, t, ThroughputQuant{});
}

// Fixed-point values of one filter record in the GEMM-large mode.
struct FilterQuant {
  // The defaults (no device arrays, position 0, scale 1, per-tensor) are what float-filter
  // launches get.
  const void* dev_position = nullptr;
  const void* dev_scale = nullptr;
  int position = 0;
  float scale = 1.0f;
  bool per_channel = false;
};

FilterQuant filterQuant(const Call& c, const ovraQuantizeStruct* r) {
  FilterQuant f;
  // Callers pass a null record exactly when the quantize descriptor is null, so r is read only
  // when it is set.
  if (c.quantize_desc == nullptr) return f;
  f.dev_position = r->dev_position_;
  f.dev_scale = r->dev_scale_;
  f.position = r->position_;
  f.scale = r->scale_;
  // Each projection follows its own record's layout.
  f.per_channel = c.quant_filter_only && r->layout_ == OVRA_QUANTIZE_PER_CHANNEL;
  return f;
}

// GEMM-large mode: pre-layernorm, gate, fc1, fc2 and post-layernorm launches
// in order over the workspace; a failed step ends the call.
ovraStatus_t gemmLargeRoad(const Call& c, Plan& p) {
  const ovraTransformerFeedForwardStruct* desc = c.desc;
  char* workspace = static_cast<char*>(c.workspace);
  // Example: 512 rows, hidden 4096 and half input give 512 * 4096 * 2 = 4194304 bytes of
  // normalised rows, and the fc1 result (mid) starts right after them. Structures 0 and 1 reserve
  // nothing.
  const uint64_t layernorm_bytes =
      p.structure >= 2 ? static_cast<uint64_t>(c.total_seq) * static_cast<uint64_t>(c.hidden_size) * p.input_dsize
                       : 0;
  void* layernorm_area = workspace;
  void* mid = workspace + layernorm_bytes;
  // A pre-layernorm block feeds fc1 the normalised rows. A post-layernorm block has fc2 write into
  // the same area, which the last launch normalises into the output.
  const void* fc1_input = p.pre ? layernorm_area : c.input;
  void* fc2_output = p.post ? layernorm_area : c.output;
  // Structure 5 adds the normalised rows as the residual, and a structure with its residual from
  // the input adds the raw input. Otherwise fc2 has no residual.
  const void* residual = p.structure == 5 ? layernorm_area : p.inside ? c.input : nullptr;
  // Runs first because fc1 reads its result.
  if (p.pre)
    OVRA_RETURN_IF_FAILED(launchLayernormKernel(c.queue, c.input, c.layernorm_scale, c.layernorm_bias, layernorm_area,
                                                c.total_seq, c.hidden_size, desc->layernorm_eps, c.data_type,
                                                p.compute_dtype, desc->norm_type, p.k_type, p.k_dim));
  const ovraTransformerFeedForwardQuantizeStruct* q = c.quantize_desc;
  // Packed 4-bit filters occur only in weight-only calls whose fc1 record says 4 bits.
  const bool int4 = q != nullptr && c.quant_filter_only && q->fc1_filters_quant_param.quant_bit_size_ == 4;
  // High precision maps to 0, and every other preference maps to 2.
  const int preference = c.active_prefer == OVRA_ACTIVATION_HIGH_PRECISION ? 0 : 2;
  // Builds one ff::GemmLgCall positionally, so the order here must follow that structure's fields.
  // Each launch's failure ends the road.
  const auto run = [&](const void* input, const void* filter, const void* bias, const void* aux, void* output, int k,
                       int n, bool has_bias, bool has_residual, bool gated, const FilterQuant& f,
                       ovraActivationMode_t mode, float output_scale, float residual_scale, float coef) {
    const ff::GemmLgCall call{input,      filter,       bias,  aux,     f.dev_position,
                              f.dev_scale, output,      c.batch, c.seq_len, k,
                              n,          has_bias,     has_residual, gated, f.per_channel,
                              f.position, int4,         mode,  preference, output_scale,
                              residual_scale, f.scale,  coef};
    return ff::launchFFNFuseGemmLgKernel(c.handle, call, c.data_type, c.filter_type, p.compute_dtype, p.k_type,
                                         p.k_dim);
  };
  constexpr ovraActivationMode_t kNoActivation = OVRA_ACTIVATION_LEAKYRELU;  // slope 1: the identity
  // The gate GEMM writes its product into mid first. The fc1 launch then reads mid as aux and
  // overwrites it with the gated result, so this order is required.
  if (c.is_gated_active)
    OVRA_RETURN_IF_FAILED(run(fc1_input, desc->gate_filters, desc->gate_bias, nullptr, mid, c.hidden_size,
                              c.filter_size, c.has_gate_bias, false, false,
                              filterQuant(c, q ? &q->gate_filters_quant_param : nullptr), kNoActivation, 1.0f, 1.0f,
                              1.0f));
  // fc1 runs with k = hidden_size and n = filter_size, using the call's activation and
  // coefficient, and gated when a gate product sits in mid.
  OVRA_RETURN_IF_FAILED(run(fc1_input, c.fc1_filters, c.fc1_bias, mid, mid, c.hidden_size, c.filter_size,
                            c.has_fc1_bias, false, c.is_gated_active,
                            filterQuant(c, q ? &q->fc1_filters_quant_param : nullptr), c.active_mode, 1.0f, 1.0f,
                            c.active_coef));
  // fc2 runs with k = filter_size and n = hidden_size. It adds the residual when one exists and
  // applies post_scale and residual_scale.
  OVRA_RETURN_IF_FAILED(run(mid, c.fc2_filters, c.fc2_bias, residual, fc2_output, c.filter_size, c.hidden_size,
                            c.has_fc2_bias, residual != nullptr, false,
                            filterQuant(c, q ? &q->fc2_filters_quant_param : nullptr), kNoActivation,
                            desc->post_scale, desc->residual_scale, 1.0f));
  // Normalises the fc2 result from the layernorm area into the output.
  if (p.post)
    OVRA_RETURN_IF_FAILED(launchLayernormKernel(c.queue, layernorm_area, c.layernorm_scale, c.layernorm_bias,
                                                c.output, c.total_seq, c.hidden_size, desc->layernorm_eps,
                                                c.data_type, p.compute_dtype, desc->norm_type, p.k_type, p.k_dim));
  return OVRA_STATUS_SUCCESS;
}

ovraStatus_t fuseGemmRoad(const Call& c, Plan& p) {
  const ovraTransformerFeedForwardStruct* desc = c.desc;
  // Bandwidth and clock rate go to the fused launcher, along with the tile from mode selection.
  const double bandwidth = ovra_extra::runtime::getMemoryBandWidth(p.device);
  const double clock_rate = ovra_extra::runtime::getClockRate(p.device);
  return launchFuseGemmLatencyKernel(
      c.input, c.fc1_filters, desc->gate_filters, c.fc2_filters, c.fc1_bias, desc->gate_bias, c.fc2_bias,
      c.layernorm_scale, c.layernorm_bias, c.workspace, c.output, p.k_dim, p.k_type, c.queue, c.desc,
      c.quantize_desc, c.total_seq, c.hidden_size, c.filter_size, c.arch, p.tile_cluster_number, c.active_mode,
      c.active_prefer, c.active_coef, c.data_type, c.filter_type, p.input_dsize, c.filter_dsize, p.compute_dsize,
      p.sram_budget, p.lram_budget, p.pram_size, p.pre, p.post, p.inside, p.structure == 5, c.quant_filter_only,
      c.is_gated_active, p.use_tf32, bandwidth, clock_rate, p.tile);
}

ovraStatus_t dispatch(const Call& c, Plan& p) {
  // Throughput, GEMM-large and fuse-GEMM have their own roads. Every other mode falls through to
  // the latency roads below.
  switch (p.feedforward_mode) {
    case FEED_FORWARD_THROUGHPUT:
      return throughputRoad(c, p);
    case FEED_FORWARD_GEMM_LARGE:
      return gemmLargeRoad(c, p);
    case FEED_FORWARD_FUSE_GEMM:
      return fuseGemmRoad(c, p);
    default:
      break;
  }
  // Swish computes alike for both preferences; half compute takes the fast one.
  if (c.active_prefer == OVRA_ACTIVATION_HIGH_PRECISION && c.active_mode == OVRA_ACTIVATION_SWISH &&
      p.compute_dtype == OVRA_DTYPE_HALF)
    p.active_prefer = OVRA_ACTIVATION_FAST;
  // Int8 filters in the latency mode use the quantised kernel, which takes its activation
  // preference from p, possibly changed just above.
  if (c.filter_type == OVRA_DTYPE_INT8) return quantizedRoad(c, p, nullptr);
  return latencyRoad(c, p);
}

}  // namespace

ovraStatus_t trelk__ovraTransformerFeedForward(
    ovraHandle_t handle, ovraTransformerFeedForwardDescriptor_t desc, ovraActivationDescriptor_t activation_desc,
    ovraTransformerFeedForwardQuantizeDescriptor_t quantize_desc, ovraTensorDescriptor_t input_desc,
    const void* input, ovraTensorDescriptor_t fc1_filters_desc, const void* fc1_filters,
    ovraTensorDescriptor_t fc1_bias_desc, const void* fc1_bias, ovraTensorDescriptor_t fc2_filters_desc,
    const void* fc2_filters, ovraTensorDescriptor_t fc2_bias_desc, const void* fc2_bias,
    ovraTensorDescriptor_t layernorm_scale_desc, const void* layernorm_scale,
    ovraTensorDescriptor_t layernorm_bias_desc, const void* layernorm_bias, void* workspace, size_t workspace_size,
    ovraTensorDescriptor_t output_desc, void* output) {
  // Positional: the list follows the first 22 fields of Call.
  Call c{handle,           desc,        activation_desc,     quantize_desc,  input_desc,  input,
         fc1_filters_desc, fc1_filters, fc1_bias_desc,       fc1_bias,       fc2_filters_desc,
         fc2_filters,      fc2_bias_desc, fc2_bias,          layernorm_scale_desc, layernorm_scale,
         layernorm_bias_desc, layernorm_bias, workspace,     workspace_size, output_desc, output};
  // Validation failures return before anything is recorded.
  OVRA_RETURN_IF_FAILED(validate(c));
  if (c.zero_rows) return OVRA_STATUS_SUCCESS;

  // Record descriptors outlive the recording bracket, which closes first;
  // declared in reverse so that the scale's is destroyed before the bias's.
  ovra_extra::OwnedDescriptor ln_bias_desc_gencase, ln_scale_desc_gencase;
  // rec tests true only when recording is on.
  ovra_extra::gen_case::GenCaseScope rec("transformer_feed_forward", "TRANSFORMER_FEED_FORWARD");
  if (rec) recordCall(rec, c, ln_scale_desc_gencase, ln_bias_desc_gencase);

  Plan p;
  // Planning may still fail after the record was written.
  OVRA_RETURN_IF_FAILED(planCall(c, p));
  logParameters(c, p);
  // planCall has set p.structure by this point.
  warnPostLayernormOnce(p.structure);
  return dispatch(c, p);
}

// ---- workspace queries ----------------------------------------------------------------------

namespace {

// What both queries read of the input, the filters and the device.
struct QueryFacts {
  // seq_len defaults to 1 for 2-D input, as in Call.
  int batch = 0, seq_len = 1, hidden_size = 0, filter_size = 0;
  // Kept in 64 bits; the mode selection receives it cast to int.
  int64_t rows = 0;
  ovraDataType_t input_dtype = OVRA_DTYPE_INVALID, filter_dtype = OVRA_DTYPE_INVALID;
  int cluster_number = 0, arch = 0, cores = 0;
  unsigned int lram_budget = 0, sram_budget = 0, pram_size = 0;
  bool gated = false, use_tf32 = false;
};

ovraStatus_t readQueryFacts(ovraHandle_t handle, const ovraTransformerFeedForwardStruct* desc,
                            ovraTensorDescriptor_t input_desc, ovraTensorDescriptor_t fc1_filters_desc,
                            QueryFacts* f) {
  // Only the input rank is checked here. fc1's rank and the device values are taken as read.
  const TensorView in = readTensor(input_desc);
  OP_CHECK_MSG(in.dim == 2 || in.dim == 3, OVRA_STATUS_BAD_PARAM,
               "[ovraGetTransformerFeedForwardWorkspaceSize] bad input dim " << in.dim);
  f->batch = in.dims[0];
  f->seq_len = in.dim == 3 ? in.dims[1] : 1;
  f->hidden_size = in.dims[in.dim - 1];
  // Formed in 64 bits, so batch * seq_len cannot wrap here.
  f->rows = int64_t{f->batch} * f->seq_len;
  f->input_dtype = in.dtype;
  const TensorView fc1 = readTensor(fc1_filters_desc);
  f->filter_dtype = fc1.dtype;
  f->filter_size = fc1.dims[0];
  JXcontext ctx = nullptr;
  jxCtxGetCurrent(&ctx);
  f->cluster_number = ovra_extra::runtime::getClusterLimitCapability(ctx);
  JXdevice device = 0;
  ovraGetDevice(handle, &device);
  f->arch = ovra_extra::runtime::getArch(device);
  f->cores = ovra_extra::runtime::getCoreNumOfEachUnionCapability(device);
  f->lram_budget = ff::onChipBudget(ovra_extra::runtime::getLramSizeInBytes(device));
  f->sram_budget = ff::onChipBudget(ovra_extra::runtime::getSramSizeInBytes(device));
  f->pram_size = static_cast<unsigned int>(std::max(ovra_extra::runtime::getPramSizeInBytes(device), 0));
  // Gated means both the gate descriptor and pointer are set, as validate's pair check decides.
  f->gated = desc->gate_filters_desc != nullptr && desc->gate_filters != nullptr;
  // Same TF32 rule as planCall.
  f->use_tf32 = desc->allow_tf32 != 0 && f->filter_dtype == OVRA_DTYPE_FLOAT && f->arch > 591;
  return OVRA_STATUS_SUCCESS;
}

// Whether throughputModeInit finds a tile for the query's call.
bool throughputTileFound(const QueryFacts& f, const ovraTransformerFeedForwardStruct* desc,
                         ovraActivationPreference_t prefer, ovraActivationMode_t mode) {
  ovraDataType_t compute = desc->compute_dtype;
  int hp = 0, filter_tile = 0, rows_per_core = 0, rows_per_cluster = 0, stage2_rows = 0;
  bool stage2_split = false;
  // Sizes this large have no tile (the compute call refuses them); rounding them up would wrap.
  if (f.hidden_size > INT32_MAX - 63 || f.filter_size > INT32_MAX - 63) return false;
  throughputModeInit(prefer, desc->layernorm_structure, f.input_dtype, f.filter_dtype, compute,
                     f.filter_dtype == OVRA_DTYPE_INT8, f.gated, mode, f.lram_budget, f.sram_budget, f.pram_size,
                     f.cluster_number, f.cores, f.batch, f.seq_len, f.hidden_size, (f.hidden_size + 63) / 64 * 64,
                     f.filter_size, (f.filter_size + 63) / 64 * 64, hp, filter_tile, rows_per_core, rows_per_cluster,
                     stage2_rows, stage2_split);
  // The same success test as planCall's throughput fallback.
  return rows_per_core > 0;
}

// The latency mode's size: fc1 result in the input type, the normalised rows
// and the gate product in the compute type, in checked 64 bits (rows reach
// 2^62): a size past 64 bits does not fit, and the queries refuse it.
CheckedInt64 latencyWorkspaceBytes(const QueryFacts& f, int structure, uint64_t input_dsize, uint64_t compute_dsize) {
  // Negative sizes count as 0.
  const int64_t m = std::max<int64_t>(f.rows, 0);
  const int64_t h = std::max(f.hidden_size, 0);
  const int64_t n = std::max(f.filter_size, 0);
  CheckedInt64 size = CheckedInt64(m) * n * CheckedInt64::fromUnsigned(input_dsize);
  // Normalised rows are counted only for structures 2 to 7.
  if (structure >= 2 && structure <= 7) size = size + CheckedInt64(m) * h * CheckedInt64::fromUnsigned(compute_dsize);
  if (f.gated) size = size + CheckedInt64(m) * n * CheckedInt64::fromUnsigned(compute_dsize);
  return size;
}

}  // namespace

ovraStatus_t trelk__ovraGetTransformerFeedForwardWorkspaceSize(ovraHandle_t handle,
                                                               ovraTransformerFeedForwardDescriptor_t desc,
                                                               ovraTensorDescriptor_t input_desc,
                                                               ovraTensorDescriptor_t fc1_filters_desc, size_t* size) {
  // Warns only on the first call, using the same fetch_add count as warnPostLayernormOnce.
  static std::atomic<int> calls{0};
  if (calls.fetch_add(1) <= 0)
    LOG_WARNING << "[ovraGetTransformerFeedForwardWorkspaceSize] is deprecated and will be removed in"
                << " the future release, please use [ovraGetTransformerFeedForwardWorkspaceSize_v2]"
                << " instead.";
  OP_CHECK("[ovraGetTransformerFeedForwardWorkspaceSize]", handle != NULL);
  OP_CHECK("[ovraGetTransformerFeedForwardWorkspaceSize]", desc != NULL);
  OP_CHECK("[ovraGetTransformerFeedForwardWorkspaceSize]", input_desc != NULL);
  OP_CHECK("[ovraGetTransformerFeedForwardWorkspaceSize]", fc1_filters_desc != NULL);
  OP_CHECK("[ovraGetTransformerFeedForwardWorkspaceSize]", size != NULL);
  QueryFacts f;
  OVRA_RETURN_IF_FAILED(readQueryFacts(handle, desc, input_desc, fc1_filters_desc, &f));
  // Without activation or quantize descriptors, the selection assumes 8-bit, quantised-input,
  // per-tensor filters, and no tile is passed.
  const int mode = transformerModeSelect_v2(
      handle, desc, nullptr, static_cast<int>(f.rows), f.cluster_number, f.hidden_size, f.filter_size, 8, f.arch,
      f.input_dtype, f.filter_dtype, desc->compute_dtype, int64_t{4} * f.hidden_size == f.filter_size,
      desc->gate_filters != nullptr, f.use_tf32, false, false, nullptr);
  // Throughput with a tile answers a fixed 64 bytes. The tile is tested with high precision swish,
  // since no activation is known here.
  if (mode == FEED_FORWARD_THROUGHPUT &&
      throughputTileFound(f, desc, OVRA_ACTIVATION_HIGH_PRECISION, OVRA_ACTIVATION_SWISH)) {
    *size = 64;
    return OVRA_STATUS_SUCCESS;
  }
  // Any other outcome is sized by latencyWorkspaceBytes.
  const ovraDataType_t dtype_input_desc = f.input_dtype, compute_dtype = desc->compute_dtype;
  const size_t size_dtype_input = checkedSize(dtype_input_desc, "ovraGetSizeOfDataType(dtype_input_desc, &size_dtype_input)");
  const size_t size_compute_dtype = checkedSize(compute_dtype, "ovraGetSizeOfDataType(compute_dtype, &size_compute_dtype)");
  const CheckedInt64 bytes =
      latencyWorkspaceBytes(f, static_cast<int>(desc->layernorm_structure), size_dtype_input, size_compute_dtype);
  OP_CHECK("[ovraGetTransformerFeedForwardWorkspaceSize]", bytes.fits() && bytes.value() >= 0);
  *size = static_cast<size_t>(bytes.value());
  return OVRA_STATUS_SUCCESS;
}

ovraStatus_t trelk__ovraGetTransformerFeedForwardWorkspaceSize_v2(
    ovraHandle_t handle, ovraTransformerFeedForwardDescriptor_t desc, ovraTensorDescriptor_t input_desc,
    ovraTensorDescriptor_t fc1_filters_desc, ovraTransformerFeedForwardQuantizeDescriptor_t quantize_desc,
    ovraActivationDescriptor_t active_desc, size_t* size) {
  // With neither optional descriptor, the v1 query answers, and its status goes to ovraCheck.
  if (quantize_desc == NULL && active_desc == NULL) {
    ovra_extra::ovraCheck(trelk__ovraGetTransformerFeedForwardWorkspaceSize(handle, desc, input_desc,
                                                                            fc1_filters_desc, size),
                          "ovraGetTransformerFeedForwardWorkspaceSize(handle, desc, input_desc, fc1_filters_desc, size)",
                          __FILE__, __LINE__);
    return OVRA_STATUS_SUCCESS;
  }
  OP_CHECK("[ovraGetTransformerFeedForwardWorkspaceSize]", handle != NULL);
  OP_CHECK("[ovraGetTransformerFeedForwardWorkspaceSize]", desc != NULL);
  OP_CHECK("[ovraGetTransformerFeedForwardWorkspaceSize]", input_desc != NULL);
  // From here on the activation descriptor is required; the quantize descriptor stays optional.
  OP_CHECK("[ovraGetTransformerFeedForwardWorkspaceSize]", active_desc != NULL);
  OP_CHECK("[ovraGetTransformerFeedForwardWorkspaceSize]", fc1_filters_desc != NULL);
  OP_CHECK("[ovraGetTransformerFeedForwardWorkspaceSize]", size != NULL);
  QueryFacts f;
  OVRA_RETURN_IF_FAILED(readQueryFacts(handle, desc, input_desc, fc1_filters_desc, &f));
  const ovraDataType_t dtype_input_desc = f.input_dtype, dtype_fc1_filters_desc = f.filter_dtype,
                       compute_dtype = desc->compute_dtype;
  const size_t input_dsize = checkedSize(dtype_input_desc, "ovraGetSizeOfDataType(dtype_input_desc, &input_dsize)");
  // The filter size itself is unused; only the dtype query's status is checked.
  checkedSize(dtype_fc1_filters_desc, "ovraGetSizeOfDataType(dtype_fc1_filters_desc, &filter_dsize)");
  const size_t compute_dsize = checkedSize(compute_dtype, "ovraGetSizeOfDataType(compute_dtype, &compute_dsize)");
  ovraActivationMode_t active_mode = OVRA_ACTIVATION_RELU;
  ovraActivationPreference_t active_prefer = OVRA_ACTIVATION_HIGH_PRECISION;
  float active_coef = 0.f;
  FF_CHECK_TEXT(OVRA_STATUS_SUCCESS == ovraGetActivationDescriptor(active_desc, &active_mode, &active_prefer, NULL,
                                                                   &active_coef, NULL, NULL, NULL, NULL, NULL),
                "OVRA_STATUS_SUCCESS == ovraGetActivationDescriptor(active_desc, &active_mode, &active_prefer, NULL, "
                "&active_coef, NULL, NULL, NULL, NULL, NULL)");
  bool quant_filter_only = false, per_channel_filter = false;
  int quant_bit_size = 8;
  if (quantize_desc != NULL) {
    const ovraQuantizeLayout_t in_layout = quantize_desc->fc1_input_quant_param.layout_;
    const ovraQuantizeLayout_t filter_layout = quantize_desc->fc1_filters_quant_param.layout_;
    VLOG(5) << "[ovraGetTransformerFeedForwardWorkspaceSize_v2] fc1_input_quant_param.layout: "
            << static_cast<int>(in_layout);
    VLOG(5) << "[ovraGetTransformerFeedForwardWorkspaceSize_v2] fc1_filters_quant_param.layout: "
            << static_cast<int>(filter_layout);
    // Weight-only here means int8 filters whose input layout differs from their filter layout. The
    // bit size is taken from the record only in that case.
    quant_filter_only = f.filter_dtype == OVRA_DTYPE_INT8 && in_layout != filter_layout;
    quant_bit_size = quant_filter_only ? quantize_desc->fc1_filters_quant_param.quant_bit_size_ : 8;
    per_channel_filter = filter_layout == OVRA_QUANTIZE_PER_CHANNEL;
  }
  int mode = transformerModeSelect_v2(handle, desc, active_desc, static_cast<int>(f.rows), f.cluster_number,
                                      f.hidden_size, f.filter_size, quant_bit_size, f.arch, f.input_dtype,
                                      f.filter_dtype, desc->compute_dtype, int64_t{4} * f.hidden_size == f.filter_size,
                                      desc->gate_filters != nullptr, f.use_tf32, quant_filter_only, per_channel_filter,
                                      nullptr);
  VLOG(5) << "[ovraGetTransformerFeedForwardWorkspaceSize_v2] fefd_mode:" << mode;
  // Falls back as planCall does, but with the caller's activation mode and preference.
  if (mode == FEED_FORWARD_THROUGHPUT && !throughputTileFound(f, desc, active_prefer, active_mode))
    mode = FEED_FORWARD_LATENCY;
  const int structure = static_cast<int>(desc->layernorm_structure);
  // 64 bytes remains the answer only in the throughput mode.
  CheckedInt64 bytes = 64;
  if (mode == FEED_FORWARD_FUSE_GEMM || mode == FEED_FORWARD_GEMM_LARGE) {
    // The GEMM modes are sized by gemmModeWorkspaceBytes, the same function planCall checks the
    // workspace against.
    bytes = ff::gemmModeWorkspaceBytes(std::max<int64_t>(f.rows, 0), std::max(f.hidden_size, 0),
                                       std::max(f.filter_size, 0), input_dsize, structure);
  } else if (mode != FEED_FORWARD_THROUGHPUT) {
    // The latency mode, and any mode without its own branch, uses the latency formula.
    bytes = latencyWorkspaceBytes(f, structure, input_dsize, compute_dsize);
  }
  // A size past 64 bits, or a negative one, is refused.
  OP_CHECK("[ovraGetTransformerFeedForwardWorkspaceSize]", bytes.fits() && bytes.value() >= 0);
  *size = static_cast<size_t>(bytes.value());
  VLOG(5) << "[ovraGetTransformerFeedForwardWorkspaceSize_v2] WS_SIZE: " << *size;
  return OVRA_STATUS_SUCCESS;
}
