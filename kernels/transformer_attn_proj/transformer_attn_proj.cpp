// ovraTransformerAttnProj: the query, key and value projections of a
// transformer layer. Checks, device facts, the path decision (main kernel
// chosen by the on-chip search, or the fused-GEMM path), the parameter dump,
// the test-case record, the projection launch and the post-layernorm launch.
// Verbose lines go through the gate under the key "transformer_attn_proj".
#include "kernels/transformer_attn_proj/transformer_attn_proj.h"

#include <atomic>
#include <cstdint>

#include "api/api_impl.h"
#include "core/check.h"
#include "core/gen_case/gen_case.h"
#include "core/launch.h"
#include "core/logging.h"
#include "core/runtime/device.h"
#include "core/tensor.h"
#include "core/util.h"

namespace {

using namespace ovra_extra::attn_proj;  // NOLINT: the operator's own pieces
namespace gen_case = ovra_extra::gen_case;
using ovra_extra::CheckedInt64;
using ovra_extra::LaunchConfig;
using ovra_extra::OwnedDescriptor;

// Calls that reached the post-layernorm step (its notice comes once).
std::atomic<int32_t> g_post_layernorm_calls{0};

// Gives OVRA_DTYPE_INVALID for a null descriptor instead of reading it, so optional tensors such
// as the residual or the layernorm output can be queried whether or not the caller passed them.
ovraDataType_t dtypeOf(ovraTensorDescriptor_t desc) {
  return desc == NULL ? OVRA_DTYPE_INVALID : ovra_extra::readTensor(desc).dtype;
}
// Returns the first non-null of the three in argument order; when all three are null it returns c,
// which is null, and dtypeOf then yields OVRA_DTYPE_INVALID.
ovraTensorDescriptor_t firstGiven(ovraTensorDescriptor_t a, ovraTensorDescriptor_t b, ovraTensorDescriptor_t c) {
  return a != NULL ? a : b != NULL ? b : c;
}
// Asks for the element size in bytes and hands the status, together with the expression text and
// this file and line, to ovraCheck for its report; the size starts at 0 before the query.
int sizeOf(ovraDataType_t dtype, const char* expression) {
  size_t size = 0;
  ovra_extra::ovraCheck(ovraGetSizeOfDataType(dtype, &size), expression, __FILE__, __LINE__);
  return static_cast<int>(size);
}

// ---- test-case record ------------------------------------------------------------------------

// The scratch descriptors of a record, in creation order.
enum Scratch : int {
  // Slot order is relied on by arithmetic: filters sit at 0, 2, 4 and biases at 1, 3, 5, so
  // kQFilter + 2 * p and kQBias + 2 * p reach the K and V slots; e.g. p = 2 gives kVFilter (4) and
  // kVBias (5).
  kQFilter,
  kQBias,
  kKFilter,
  kKBias,
  kVFilter,
  kVBias,
  kLnScale,
  kLnBias,
  kResidual,
  // The three outputs must stay consecutive (9, 10, 11) because the record indexes them as kQOut +
  // p.
  kQOut,
  kKOut,
  kVOut,
  kLnOut,
  // The first pair holds hidden_size-long descriptors for present projections; the second pair
  // holds empty placeholders for absent ones.
  kChannelPosition,
  kChannelScale,
  kChannelPositionPlaceholder,
  kChannelScalePlaceholder,
  kScratchCount
};

// Turns the descriptor into a one-dimensional float array of zero elements, the shape recorded for
// any tensor the call did not supply.
void fillPlaceholder(ovraTensorDescriptor_t desc) {
  int dims[1] = {0};
  ovraSetTensorDescriptor(desc, OVRA_LAYOUT_ARRAY, OVRA_DTYPE_FLOAT, 1, dims);
  ovraSetTensorDescriptorOnchipDataType(desc, OVRA_DTYPE_FLOAT);
}
// Shapes a per-channel vector of hidden_size elements, with the same host and on-chip data type.
void fillChannels(ovraTensorDescriptor_t desc, ovraDataType_t dtype, int hidden_size) {
  int dims[1] = {hidden_size};
  ovraSetTensorDescriptor(desc, OVRA_LAYOUT_ARRAY, dtype, 1, dims);
  ovraSetTensorDescriptorOnchipDataType(desc, dtype);
}

// Everything the record reads of one call.
struct RecordedCall {
  ovraHandle_t handle;
  const ovraTransformerAttnProjStruct* desc;
  const ovraTransformerAttnProjQuantizeStruct* quant;  // the record the kernels get
  // Copied from is_per_channel; the per-channel position and scale tensors are recorded only when
  // this is set and the weights are int8.
  bool per_channel;
  ovraTensorDescriptor_t input_desc;
  const void* input;
  // Each of these triples and the pointer triples below is indexed 0 = query, 1 = key, 2 = value.
  ovraTensorDescriptor_t filter_desc[3], bias_desc[3], out_desc[3];
  const void* filter[3];
  const void* bias[3];
  void* out[3];
  ovraTensorDescriptor_t ln_scale_desc, ln_bias_desc, residual_desc, valid_token_desc, ln_out_desc;
  const void *ln_scale, *ln_bias, *residual, *valid_token;
  void* ln_out;
  ovraDataType_t weight_dtype;
  // The length given to the per-channel position and scale descriptors.
  int hidden_size;
};

// Comparison threshold by weight type: int8 0.05, bfloat16 0.01, float without TF32 0.00001;
// everything else, such as half or float with TF32 allowed, gets 0.003.
float recordedThreshold(ovraDataType_t weight_dtype, bool allow_tf32) {
  if (weight_dtype == OVRA_DTYPE_INT8) return 0.05f;
  if (weight_dtype == OVRA_DTYPE_BFLOAT16) return 0.01f;
  if (weight_dtype == OVRA_DTYPE_FLOAT && !allow_tf32) return 0.00001f;
  return 0.003f;
}

// One test case: every input (absent ones as empty placeholders), the
// outputs, the parameters and the criteria.
void genCaseAttnProj(gen_case::GenCaseScope& rec, const RecordedCall& c, OwnedDescriptor (&scratch)[kScratchCount]) {
  const ovraTransformerAttnProjStruct& d = *c.desc;
  // Read as an int so the hasLayernorm and hasResidual helpers decide which optional inputs are
  // recorded as real.
  const int mode = static_cast<int>(d.layernorm_residual_mode);
  // Every tensor recorded through this lambda uses the GAUSSIAN distribution with parameters 0.0
  // and 0.1 and the final flag false; only valid_token is recorded differently.
  const auto gaussian = [&](bool is_input, const char* name, const void* ptr, ovraTensorDescriptor_t desc) {
    rec.data(is_input, name, ptr, desc, 0.0, 0.1, "GAUSSIAN", false);
  };
  // The caller's descriptor when `real`, else the scratch placeholder.
  const auto either = [&](bool real, ovraTensorDescriptor_t desc, int slot) {
    if (real) return desc;
    // The slot is refilled on every use, so filling the same placeholder twice leaves the same
    // empty shape.
    fillPlaceholder(scratch[slot].desc);
    return scratch[slot].desc;
  };
  rec.handle(c.handle);
  gaussian(true, "input", c.input, c.input_desc);
  const char* const filter_names[3] = {"q", "k", "v"};
  const char* const bias_names[3] = {"q_bias", "k_bias", "v_bias"};
  for (int p = 0; p < 3; ++p) {
    // A filter is recorded with the caller's descriptor only when that descriptor is given; e.g. p
    // = 1 with no key filter records the placeholder in slot kKFilter.
    gaussian(true, filter_names[p], c.filter[p], either(c.filter_desc[p] != NULL, c.filter_desc[p], kQFilter + 2 * p));
    gaussian(true, bias_names[p], c.bias[p],
             either(c.filter_desc[p] != NULL && d.has_bias, c.bias_desc[p], kQBias + 2 * p));
  }
  // The layernorm scale and bias need both a layernorm mode and a given descriptor to be recorded
  // as real.
  gaussian(true, "ln_scale", c.ln_scale,
           either(hasLayernorm(mode) && c.ln_scale_desc != NULL, c.ln_scale_desc, kLnScale));
  gaussian(true, "ln_bias", c.ln_bias, either(hasLayernorm(mode) && c.ln_bias_desc != NULL, c.ln_bias_desc, kLnBias));
  // Unlike the layernorm inputs, the residual descriptor is taken whenever the mode has a
  // residual, without checking it for null.
  gaussian(true, "residual", c.residual, either(hasResidual(mode), c.residual_desc, kResidual));
  // Only in pack mode, drawn UNIFORM with parameters 10.0 and -10.0 and the final flag true;
  // outside pack mode no valid_token entry, not even a placeholder, is written.
  if (d.is_pack_mode) rec.data(true, "valid_token", c.valid_token, c.valid_token_desc, 10.0, -10.0, "UNIFORM", true);
  if (c.weight_dtype == OVRA_DTYPE_INT8 && c.per_channel) {
    // The three filter records are read from the quantize record; c.quant always points at the
    // kernels' copy, never at null.
    const ovraQuantizeStruct* records[3] = {&c.quant->q_filter_quant_param, &c.quant->k_filter_quant_param,
                                            &c.quant->v_filter_quant_param};
    const char* const names[3][2] = {{"q_pos", "q_scale"}, {"k_pos", "k_scale"}, {"v_pos", "v_sacle"}};
    for (int p = 0; p < 3; ++p) {
      // All present projections share the one real-shaped pair, refilled each pass; this works
      // because every present projection gets the same hidden_size length.
      ovraTensorDescriptor_t position = scratch[kChannelPositionPlaceholder].desc;
      ovraTensorDescriptor_t scale = scratch[kChannelScalePlaceholder].desc;
      if (c.filter_desc[p] != NULL) {
        position = scratch[kChannelPosition].desc;
        scale = scratch[kChannelScale].desc;
        fillChannels(position, OVRA_DTYPE_INT32, c.hidden_size);
        fillChannels(scale, OVRA_DTYPE_FLOAT, c.hidden_size);
      } else {
        fillPlaceholder(position);
        fillPlaceholder(scale);
      }
      // The device position and scale pointers come from the quantize record, not from the
      // caller's arguments.
      gaussian(true, names[p][0], records[p]->dev_position_, position);
      gaussian(true, names[p][1], records[p]->dev_scale_, scale);
    }
  }
  const char* const out_names[3] = {"q_out", "k_out", "v_out"};
  for (int p = 0; p < 3; ++p)
    gaussian(false, out_names[p], c.out[p], either(c.filter_desc[p] != NULL, c.out_desc[p], kQOut + p));
  // The layernorm output is real only when store_layernorm_result is set; its descriptor is not
  // checked for null.
  gaussian(false, "ln_out", c.ln_out, either(d.store_layernorm_result, c.ln_out_desc, kLnOut));

  rec.param("q_has_value", d.q_has_value)
      .param("k_has_value", d.k_has_value)
      .param("v_has_value", d.v_has_value)
      .param("has_bias", d.has_bias)
      .param("math_pre", d.math_pre)
      .param("alpha", d.alpha)
      .param("beta", d.beta)
      .param("layernorm_eps", d.layernorm_eps)
      .param("is_pack_mode", d.is_pack_mode)
      .param("trans_out", d.trans_out)
      .param("layernorm_residual_mode", d.layernorm_residual_mode)
      .param("store_layernorm_result", d.store_layernorm_result)
      .param("allow_tf32", d.allow_tf32)
      .param("ln_type", d.ln_type)
      .param("has_ln_scale", c.ln_scale_desc != NULL)
      .param("has_ln_bias", c.ln_bias_desc != NULL);
  // Quantize parameters are written only for int8 weights; filter-level fields such as quant_mode,
  // layout and bit size are all taken from the query filter's record.
  if (c.weight_dtype == OVRA_DTYPE_INT8) {
    const ovraTransformerAttnProjQuantizeStruct& q = *c.quant;
    rec.param("use_aftergemm_quant", q.q_filter_quant_param.fake_quant_)
        .param("residual_input_quant", q.residual_input_quant)
        .param("quant_per_tensor", q.quant_per_tensor)
        .param("query_aftergemm_pos", q.query_aftergemm_quant_param.position_)
        .param("query_aftergemm_scale", q.query_aftergemm_quant_param.scale_)
        .param("key_aftergemm_pos", q.key_aftergemm_quant_param.position_)
        .param("key_aftergemm_scale", q.key_aftergemm_quant_param.scale_)
        .param("value_aftergemm_pos", q.value_aftergemm_quant_param.position_)
        .param("value_aftergemm_scale", q.value_aftergemm_quant_param.scale_)
        .param("query_out_pos", q.query_out_quant_param.position_)
        .param("query_out_scale", q.query_out_quant_param.scale_)
        .param("key_out_pos", q.key_out_quant_param.position_)
        .param("key_out_scale", q.key_out_quant_param.scale_)
        .param("value_out_pos", q.value_out_quant_param.position_)
        .param("value_out_scale", q.value_out_quant_param.scale_)
        .param("after_query_factor", q.after_query_factor)
        .param("query_factor", q.query_factor)
        .param("quant_mode", q.q_filter_quant_param.mode_)
        .param("input_quantize_layout", q.input_quant_param.layout_)
        .param("filter_quantize_layout", q.q_filter_quant_param.layout_)
        .param("output_quantize_layout", q.query_out_quant_param.layout_)
        .param("input_quantize_bit_size", q.input_quant_param.quant_bit_size_)
        .param("filter_quantize_bit_size", q.q_filter_quant_param.quant_bit_size_);
  }
  const float threshold = recordedThreshold(c.weight_dtype, d.allow_tf32);
  // The same threshold fills both of the first two numeric criteria; the third is 0.
  rec.testParam(true, true, false, threshold, threshold, 0.f);
  // Writes the record while the scratch descriptors it refers to are still alive.
  rec.serialize();
}

}  // namespace

// Every refusal returns before anything is recorded or enqueued, except the bfloat16 check in step
// 11, which runs after the projection launch. An empty row count returns success before any record
// or launch.
ovraStatus_t trelk__ovraTransformerAttnProj(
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
    ovraTensorDescriptor_t layernorm_out_desc, void* layernorm_out) {
  // 1. Arguments.
  AttnProjSizes s;
  // Fills s with the batch, sequence, input, head and hidden sizes; it runs first because
  // everything below dereferences attn_proj_desc and reads s.
  OVRA_RETURN_IF_FAILED(
      checkAttnProjParam(handle, attn_proj_desc, attn_proj_quant_desc, input_desc, input, residual_desc, residual,
                         q_filter_desc, q_filter, k_filter_desc, k_filter, v_filter_desc, v_filter, q_bias_desc, q_bias,
                         k_bias_desc, k_bias, v_bias_desc, v_bias, valid_token_desc, valid_token, layernorm_scale_desc,
                         layernorm_scale, layernorm_bias_desc, layernorm_bias, workspace, workspace_size, q_out_desc,
                         q_out, k_out_desc, k_out, v_out_desc, v_out, layernorm_out_desc, layernorm_out, &s));
  // Dereferenced only after the argument check has returned success.
  const ovraTransformerAttnProjStruct& d = *attn_proj_desc;
  // May be null; each later use tests it, and step 8 substitutes freshQuantizeRecord().
  const ovraTransformerAttnProjQuantizeStruct* qd = attn_proj_quant_desc;
  const int mode = static_cast<int>(d.layernorm_residual_mode);

  // 2, 3. Filters, data types and element sizes.
  const int filter_count = int{q_filter != NULL} + int{k_filter != NULL} + int{v_filter != NULL};
  const ovraDataType_t input_dtype = dtypeOf(input_desc);
  // The first given filter descriptor in q, k, v order; e.g. with no query filter the key filter's
  // type is used.
  const ovraDataType_t weight_dtype = dtypeOf(firstGiven(q_filter_desc, k_filter_desc, v_filter_desc));
  const ovraDataType_t output_dtype = dtypeOf(firstGiven(q_out_desc, k_out_desc, v_out_desc));
  const ovraDataType_t ln_out_dtype = dtypeOf(layernorm_out_desc);
  const ovraDataType_t residual_dtype = dtypeOf(residual_desc);
  // The first given filter and output descriptors pick the kernel instance for
  // every computed projection; one given for a projection that is not computed
  // must not make the kernel read the computed filters or write the computed
  // outputs with another element type.
  const ovraTensorDescriptor_t computed_filter_desc =
      d.q_has_value ? q_filter_desc : d.k_has_value ? k_filter_desc : v_filter_desc;
  const ovraTensorDescriptor_t computed_out_desc = d.q_has_value ? q_out_desc : d.k_has_value ? k_out_desc : v_out_desc;
  OP_CHECK_MSG(weight_dtype == dtypeOf(computed_filter_desc), OVRA_STATUS_BAD_PARAM,
               "ovraTransformerAttnProj check failed: (weight_dtype) == (filters[0].dtype). \"A filter descriptor of "
               "a projection that is not computed must have the data type of the computed filters.\"");
  OP_CHECK_MSG(output_dtype == dtypeOf(computed_out_desc), OVRA_STATUS_BAD_PARAM,
               "ovraTransformerAttnProj check failed: (output_dtype) == (outputs[0].dtype). \"An output descriptor of "
               "a projection that is not computed must have the data type of the computed outputs.\"");
  const int in_sz = sizeOf(input_dtype, "ovraGetSizeOfDataType(input_dtype, &tmp_input_dtype_size)");
  const int w_sz = sizeOf(weight_dtype, "ovraGetSizeOfDataType(weight_dtype, &tmp_weight_dtype_size)");
  const int c_sz = sizeOf(d.math_pre, "ovraGetSizeOfDataType(attn_proj_desc->math_pre, &tmp_compute_dtype_size)");
  const int out_sz = sizeOf(output_dtype, "ovraGetSizeOfDataType(output_dtype, &tmp_output_dtype_size)");
  // Zero without a residual, so a null residual descriptor's OVRA_DTYPE_INVALID is never passed to
  // the size query.
  const int res_sz =
      hasResidual(mode) ? sizeOf(residual_dtype, "ovraGetSizeOfDataType(residual_dtype, &tmp_res_dtype_size)") : 0;
  // Weight element size as used by the kernel: one-byte weights with a quantize record count as 1
  // when follow_filter_dtype is set and otherwise as the input size; e.g. int8 filters, half input
  // and follow_filter_dtype false give 2. All other cases keep w_sz.
  const int ew_sz = (qd != NULL && w_sz == 1) ? (qd->follow_filter_dtype ? 1 : in_sz) : w_sz;

  // The normalised input lives in the workspace when it is not stored: the
  // caller's workspace must hold what the workspace query answers.
  if (preLayernorm(mode) && !d.store_layernorm_result) {
    // A size the query refuses (past 64 bits) is refused here too.
    const CheckedInt64 required =
        ovra_extra::attnProjWorkspaceBytes(d.layernorm_residual_mode, d.math_pre, ovraGetTensorElementNum(input_desc));
    OP_CHECK("ovraTransformerAttnProj", required.fits() && required.value() >= 0);
    // The cast is done only after the value is known to fit and to be non-negative.
    const uint64_t required_workspace_size = static_cast<uint64_t>(required.value());
    OP_CHECK_MSG(workspace_size >= required_workspace_size, OVRA_STATUS_BAD_PARAM,
                 "ovraTransformerAttnProj check failed: (workspace_size) >= (required_workspace_size). \"The "
                 "workspace holds "
                     << workspace_size << " bytes; ovraGetTransformerAttnProjWorkspaceSize asks for "
                     << required_workspace_size << ".\"");
  }

  // 4, 5. Device facts.
  vuskQueue_t queue = nullptr;
  ovraGetQueue(handle, &queue);
  JXdevice device = 0;
  ovraGetDevice(handle, &device);
  const int arch = ovra_extra::runtime::getArch(device);
  const int pram = ovra_extra::runtime::getPramSizeInBytes(device);
  const int lram = ovra_extra::runtime::getLramSizeInBytes(device);
  const int sram = ovra_extra::runtime::getSramSizeInBytes(device);
  // Per-channel needs a quantize record, int8 weights and quant_per_tensor unset; every other
  // combination is per-tensor.
  const bool is_per_channel = qd != NULL && weight_dtype == OVRA_DTYPE_INT8 && !qd->quant_per_tensor;
  // Defaults to 8 without a quantize record and is only logged; the int4 decision reads the record
  // directly.
  const int quant_bit_size = qd != NULL ? qd->quant_bit_size : 8;
  const int cores = ovra_extra::runtime::getCoreNumOfEachUnionCapability(device);
  JXcontext ctx = nullptr;
  jxCtxGetCurrent(&ctx);
  const int cluster_limit = ovra_extra::runtime::getClusterLimitCapability(ctx);
  // The kernel layout assumes four cores per union, which the post-layernorm launch's first
  // dimension of 4 matches.
  OP_CHECK_MSG(cores == 4, OVRA_STATUS_MISMATCH, "[ovraTransformerAttnProj]: only support one cluster with 4 cores.");
  // The post-layernorm launch uses cluster_limit as a grid dimension, so it must be at least 1.
  OP_CHECK_MSG(cluster_limit >= 1, OVRA_STATUS_MISMATCH,
               "[ovraTransformerAttnProj]: failed to choose kernel to launch: the context allows no cluster.");

  // 6. Path decision.
  const int64_t rows = d.is_pack_mode ? int64_t{s.seq_len} : int64_t{s.batch_size} * s.seq_len;
  // No rows: nothing to project, and no tile search to fail on an empty shape.
  if (rows == 0) return OVRA_STATUS_SUCCESS;
  const bool has_residual = hasResidual(mode);
  // Example: input_size 4096 with hidden_size 1024 passes the first clause; input_size 1024 with
  // hidden_size 4096 passes the second only with a single filter or a residual.
  const bool shape_window =
      (s.input_size % 512 == 0 && s.input_size >= 2048 && s.hidden_size >= 320) ||
      (s.input_size % 32 == 0 && s.input_size >= 320 && s.hidden_size >= 2049 && (filter_count == 1 || has_residual));
  // With two-byte input the last term means input_size * rows <= 458752; e.g. input_size 4096
  // passes with up to 112 rows, and 113 rows fail.
  const bool fuse_gemm = in_sz == 2 && ew_sz == 2 && !d.is_pack_mode && !d.trans_out && shape_window &&
                         (mode == 0 || mode == 1 || preLayernorm(mode)) && rows <= 128 &&
                         2 * int64_t{s.input_size} * rows <= int64_t{458752} * in_sz;
  // Filled only when the shape path is not taken; every later read of its fields is
  // short-circuited or guarded by fuse_gemm, so it is not read on that path.
  AttnProjMainChoice choice;
  if (!fuse_gemm) {
    MainKernelProblem p;
    p.input_size = s.input_size;
    p.hidden_size = s.hidden_size;
    p.head_num = s.head_num;
    p.head_size = s.head_size;
    p.rows = rows;
    p.filter_count = filter_count;
    p.in_sz = in_sz;
    p.w_sz = w_sz;
    p.c_sz = c_sz;
    p.out_sz = out_sz;
    p.res_sz = res_sz;
    p.ew_sz = ew_sz;
    p.w_int8 = weight_dtype == OVRA_DTYPE_INT8;
    p.int4 = qd != NULL && p.w_int8 && qd->quant_bit_size == 4;
    p.per_channel = is_per_channel;
    p.pre_layernorm = preLayernorm(mode);
    p.has_residual = has_residual;
    p.has_bias = d.has_bias;
    p.trans_out = d.trans_out;
    p.allow_tf32 = d.allow_tf32;
    p.arch = arch;
    p.pram = pram;
    p.lram = lram;
    p.sram = sram;
    p.cluster_limit = cluster_limit;
    // The search may itself pick kFamilyFusedGemm, which also routes the call to the fused-GEMM
    // launch.
    choice = chooseAttnProjMainKernel(p);
  }
  const bool use_fused_gemm = fuse_gemm || choice.family == kFamilyFusedGemm;
  // Index into the main kernel table by data-type combination; negative means no kernel, and on
  // the fused path it is ignored.
  const int column = getAttnProjMainKernelColumn(input_dtype, weight_dtype, d.math_pre, output_dtype);
  // Combinations without a kernel end here, before anything is recorded or enqueued.
  const bool has_kernel =
      use_fused_gemm ? fusedGemmSupports(input_dtype, weight_dtype, d.math_pre, output_dtype) : column >= 0;
  OP_CHECK_MSG(has_kernel, OVRA_STATUS_NOT_SUPPORTED,
               "[ovraTransformerAttnProj]: no "
                   << (use_fused_gemm ? "fused GEMM kernel" : "kernel") << " for input "
                   << getNameOfDataType(input_dtype) << ", filter " << getNameOfDataType(weight_dtype) << ", compute "
                   << getNameOfDataType(d.math_pre) << ", output " << getNameOfDataType(output_dtype) << ".");
  // For bfloat16 input the slot is not looked up here; step 11 refuses that input with
  // OVRA_STATUS_BAD_PARAM.
  if (postLayernorm(mode) && input_dtype != OVRA_DTYPE_BFLOAT16)
    OP_CHECK_MSG(
        postLayerNormSlot(output_dtype) >= 0, OVRA_STATUS_NOT_SUPPORTED,
        "[ovraTransformerAttnProj]: no post layernorm kernel for output " << getNameOfDataType(output_dtype) << ".");

  // 7. Parameter dump.
  VLOG(5) << "   input_dtype  : " << getNameOfDataType(input_dtype);
  VLOG(5) << "  weight_dtype  : " << getNameOfDataType(weight_dtype);
  VLOG(5) << "      math_pre  : " << getNameOfDataType(d.math_pre);
  VLOG(5) << "  output_dtype  : " << getNameOfDataType(output_dtype);
  VLOG(5) << "  ln_out_dtype  : " << getNameOfDataType(ln_out_dtype);
  VLOG(5) << "residual_dtype  : " << getNameOfDataType(residual_dtype);
  VLOG(5) << "    batch_size  : " << s.batch_size;
  VLOG(5) << "       seq_len  : " << s.seq_len;
  VLOG(5) << "    input_size  : " << s.input_size;
  VLOG(5) << "      head_num  : " << s.head_num;
  VLOG(5) << "     head_size  : " << s.head_size;
  VLOG(5) << "   hidden_size  : " << s.hidden_size;
  // These three lines log whether the filter descriptors were given, not the descriptor's
  // has_value flags.
  VLOG(5) << "   q_has_value  : " << (q_filter_desc != NULL);
  VLOG(5) << "   k_has_value  : " << (k_filter_desc != NULL);
  VLOG(5) << "   v_has_value  : " << (v_filter_desc != NULL);
  VLOG(5) << "      has_bias  : " << d.has_bias;
  VLOG(5) << "     trans_out  : " << d.trans_out;
  VLOG(5) << "       ln_mode  : " << mode;
  VLOG(5) << "      store_ln  : " << d.store_layernorm_result;
  VLOG(5) << "         alpha  : " << static_cast<double>(d.alpha);
  VLOG(5) << "          beta  : " << static_cast<double>(d.beta);
  VLOG(5) << "           eps  : " << static_cast<double>(d.layernorm_eps);
  // True on the shape-decided fused path, otherwise the search's choice.
  VLOG(5) << "    throughput  : " << (fuse_gemm || choice.throughput);
  VLOG(5) << "  is_pack_mode  : " << d.is_pack_mode;
  VLOG(5) << "    allow_tf32  : " << d.allow_tf32;
  VLOG(5) << "       ln_type  : " << static_cast<int>(d.ln_type);
  VLOG(5) << "quant_bit_size  : " << quant_bit_size;
  VLOG(5) << "is_per_channel  : " << is_per_channel;
  // Only the fast and main families carry tile sizes from the search.
  if (!fuse_gemm && (choice.family == kFamilyFast || choice.family == kFamilyMain)) {
    VLOG(5) << "        tile_m  : " << choice.tile_m;
    VLOG(5) << "        tile_n  : " << choice.tile_n;
  }

  // 8. The kernels' quantize record.
  const ovraTransformerAttnProjQuantizeStruct quant = qd != NULL ? *qd : freshQuantizeRecord();

  // 9. Test-case record (the scratch descriptors outlive the bracket).
  OwnedDescriptor scratch[kScratchCount];
  // Declared after scratch, so by reverse destruction order the scope closes before the
  // descriptors it may refer to are destroyed.
  gen_case::GenCaseScope rec("transformer_attn_proj", "TRANSFORMER_ATTN_PROJ");
  // Scratch descriptors are created only when recording is active.
  if (rec) {
    for (OwnedDescriptor& o : scratch) ovraCreateTensorDescriptor(&o.desc);
    // Aggregate initialisation follows RecordedCall's field order, so a field reordered there must
    // be reordered here.
    const RecordedCall call{handle,
                            &d,
                            &quant,
                            is_per_channel,
                            input_desc,
                            input,
                            {q_filter_desc, k_filter_desc, v_filter_desc},
                            {q_bias_desc, k_bias_desc, v_bias_desc},
                            {q_out_desc, k_out_desc, v_out_desc},
                            {q_filter, k_filter, v_filter},
                            {q_bias, k_bias, v_bias},
                            {q_out, k_out, v_out},
                            layernorm_scale_desc,
                            layernorm_bias_desc,
                            residual_desc,
                            valid_token_desc,
                            layernorm_out_desc,
                            layernorm_scale,
                            layernorm_bias,
                            residual,
                            valid_token,
                            layernorm_out,
                            weight_dtype,
                            s.hidden_size};
    genCaseAttnProj(rec, call, scratch);
  }

  // 10. Projection.
  if (use_fused_gemm) {
    // fuse_gemm is passed along, so the callee can tell a shape-decided fused path from one chosen
    // by the search.
    OVRA_RETURN_IF_FAILED(transformerAttnGemm(
        handle, input, layernorm_scale, layernorm_bias, q_filter, k_filter, v_filter, q_bias, k_bias, v_bias, residual,
        valid_token, workspace, q_out, k_out, v_out, layernorm_out, s.batch_size, s.seq_len, s.input_size,
        s.hidden_size, s.head_num, s.head_size, d.q_has_value, d.k_has_value, d.v_has_value, d.has_bias,
        d.store_layernorm_result, d.is_pack_mode, d.allow_tf32, d.trans_out, fuse_gemm, d.alpha, d.beta,
        d.layernorm_eps, d.layernorm_residual_mode, d.ln_type, quant, input_dtype, weight_dtype, d.math_pre));
  } else {
    // column is non-negative here because has_kernel was checked for the main path.
    const MainKernelEntry& kernel = kAttnProjMainKernels[choice.family][column];
    VLOG(5) << "   kernel_name  : " << kAttnProjMainKernelNames[choice.family];
    // Flattened index, family times kMainColumns plus column.
    VLOG(5) << "  kernel_index  : " << choice.family * kMainColumns + column;
    VLOG(5) << " launch kernel  : "
            << "<<" << choice.dim.x << ", " << choice.dim.y << ", " << choice.dim.z << ">>";
    const LaunchConfig cfg{choice.dim, choice.task_type, queue};
    // The tile starts at offset 0, 0 and takes its sizes from the search.
    const TileAttnProj tile{0, 0, choice.tile_m, choice.tile_n};
    CHECK_KERNEL_LAUNCH(cfg, kernel.name, kernel.stub, input, residual, q_filter, k_filter, v_filter, q_bias, k_bias,
                        v_bias, valid_token, layernorm_bias, layernorm_scale, q_out, k_out, v_out, layernorm_out,
                        workspace, s.batch_size, s.seq_len, s.input_size, s.head_num, s.head_size, s.hidden_size,
                        d.alpha, d.beta, d.layernorm_eps, d.is_pack_mode, d.trans_out, d.q_has_value, d.k_has_value,
                        d.v_has_value, d.has_bias, d.layernorm_residual_mode, d.store_layernorm_result,
                        choice.throughput, d.allow_tf32, ln_out_dtype, residual_dtype, d.ln_type, quant, tile);
  }

  // 11. Post layernorm (deprecated structures 3, 6, 7) on the single projection's output.
  if (postLayernorm(mode)) {
    // The first given output is normalised in place: it is passed below both as the source and as
    // the destination.
    void* target = q_out != NULL ? q_out : k_out != NULL ? k_out : v_out;
    // Only the inside-residual structure adds the residual within the layernorm kernel.
    const bool ln_has_residual = mode == OVRA_TRANSFORMER_POST_LAYERNORM_INSIDE_RESIDUAL;
    VLOG(5) << " launch kernel: layerNormHasResidual";
    VLOG(5) << " ln_has_residual: " << ln_has_residual;
    // fetch_add returns the previous count, so only the first post-layernorm call in the process
    // sees 0 and logs the warning.
    if (g_post_layernorm_calls.fetch_add(1) <= 0) {
      LOG_WARNING << "[ovraTransformerAttnProj]: The post layernorm ability "
                  << "(i.e. layernorm_structure = "
                  << "OVRA_TRANSFORMER_POST_LAYERNORM_NO_RESIDUAL or "
                  << "OVRA_TRANSFORMER_POST_LAYERNORM_INSIDE_RESIDUAL or "
                  << "OVRA_TRANSFORMER_POST_LAYERNORM_OUTSIDE_RESIDUAL) in "
                  << "this interface is deprecated and will be removed "
                  << "in the future release. "
                  << "Please use [ovraFuseNorm] to process post layernorm instead.";
    }
    OP_CHECK_MSG(input_dtype != OVRA_DTYPE_BFLOAT16, OVRA_STATUS_BAD_PARAM,
                 "ovraTransformerAttnProj check failed: (input_dtype != OVRA_DTYPE_BFLOAT16). \"Bfloat16 data type "
                 "is not supported in post layernorm.\"");
    // Four tasks along x and cluster_limit along y as a UNION1 task.
    const LaunchConfig cfg{{4, static_cast<unsigned>(cluster_limit), 1}, VUSK_FUNC_TYPE_UNION1, queue};
    // For non-bfloat16 input the slot was checked to be non-negative in step 6, and bfloat16 input
    // was refused just above.
    const auto& kernel = kPostLayerNormKernels[postLayerNormSlot(output_dtype)];
    // Rows and hidden_size give the layernorm shape; rows is narrowed from 64 to 32 bits here.
    CHECK_KERNEL_LAUNCH(cfg, kernel.name, kernel.stub, target, residual, layernorm_bias, layernorm_scale, target,
                        static_cast<int>(rows), s.hidden_size, d.layernorm_eps, d.beta, ln_has_residual, residual_dtype,
                        d.ln_type, quant);
  }
  // 12. The scope closes the record; the scratch descriptors go after it.
  return OVRA_STATUS_SUCCESS;
}
