// FC top-k: the output layer of beam-search decoding (optional layer norm,
// fully-connected layer onto the dictionary, softmax or log-softmax, top-k):
// descriptor, workspace query, the compute function's checks and record, and
// the choice between the union-1, union-8 and union-X kernels with their
// parameter checks and launch policies.
#include "kernels/transformer_fc_topk/transformer_fc_topk.h"

#include <algorithm>
#include <cstdint>
#include <new>

#include "api/api_impl.h"
#include "core/check.h"
#include "core/checked_product.h"
#include "core/gen_case/gen_case.h"
#include "core/launch.h"
#include "core/logging.h"
#include "core/runtime/device.h"
#include "core/tensor.h"
#include "kelm.h"
#include "core/operator_helpers.h"
#include "core/decoding_policy.h"
#include "kernels/transformer_fc_topk/transformer_fc_topk_kernels.h"
#include "kernels/transformer_fc_topk/transformer_fc_topk_softmax_union8.h"

namespace {

// Operator name used in every OP_CHECK message of this file, in both the compute function's own
// checks and the family windows, so any refusal names the operator.
constexpr const char* kOp = "ovraTransformerFctopk";
// Arch numbers as the checks name them.
constexpr int OVRA_QDX370 = 372;
// runUnionxPath accepts either arch number, while the union-1 and union-8 paths accept only
// OVRA_QDX370.
constexpr int OVRA_QDX500 = 592;

// Dimension i counted from the end (1 is the last); 0 beyond the rank.
int dimFromEnd(const ovra_extra::TensorView& t, int i) { return t.dim >= i && t.dim <= 8 ? t.dims[t.dim - i] : 0; }

// Reads the cluster limit of whatever context is current at the moment of the call.
// chooseAndLaunch, union1Policy and softmaxTopkPolicy each call it on their own, so the window and
// the launch geometry depend on the same current context being active throughout.
int contextClusterLimit() {
  JXcontext ctx = nullptr;
  jxCtxGetCurrent(&ctx);
  return ovra_extra::runtime::getClusterLimitCapability(ctx);
}

// The three lines of a refused mode, each its own message.
ovraStatus_t refuseMode(const char* which, const char* first, const char* second) {
  // Used both when a descriptor is set and when the compute function runs, so a refused
  // fctopk_mode or softmax_mode logs the same three lines at either point and always yields
  // OVRA_STATUS_BAD_PARAM.
  LOG_ERROR << "Fctopk Check failed: " << which << " must be :";
  LOG_ERROR << first;
  LOG_ERROR << second;
  return OVRA_STATUS_BAD_PARAM;
}

// ---- parameter windows of the kernel families ----------------------------------------

// union-1: batch_topk is part of the list but not examined.
ovraStatus_t checkParamForU1FcTopkSoftmaxKernel(int union_number, int batch, int beam, int k, int hidden,
                                                int dictlen, bool batch_topk, ovraDataType_t fc_dtype,
                                                ovraDataType_t input_dtype, ovraDataType_t filter_dtype,
                                                ovraDataType_t output_value_type, ovraDataType_t output_index_type) {
  (void)batch_topk;
  // Any positive limit passes: half weights reach this window only with a limit below 4, and float
  // beam calls reach it with any limit, which union1Policy then bounds at 8.
  OP_CHECK(kOp, union_number >= 1);
  OP_CHECK(kOp, (fc_dtype == OVRA_DTYPE_FLOAT || fc_dtype == OVRA_DTYPE_HALF));
  OP_CHECK(kOp, (input_dtype == OVRA_DTYPE_FLOAT || input_dtype == OVRA_DTYPE_HALF));
  OP_CHECK(kOp, (filter_dtype == OVRA_DTYPE_FLOAT || filter_dtype == OVRA_DTYPE_HALF));
  // Input and filter must share one type; fc_dtype may differ from both.
  OP_CHECK(kOp, filter_dtype == input_dtype);
  OP_CHECK(kOp, output_value_type == OVRA_DTYPE_FLOAT);
  OP_CHECK(kOp, output_index_type == OVRA_DTYPE_FLOAT);
  // The product in 64 bits: factors that wrap a 32-bit product are refused too.
  const int64_t rows = static_cast<int64_t>(batch) * beam;
  // 65536 x 65536 gives 4294967296 here and is refused; in 32 bits that product could not be
  // compared. Two negative factors such as -1 x -4 give 4, which this bound alone does not reject.
  OP_CHECK_MSG(rows >= 1 && rows <= 32, OVRA_STATUS_BAD_PARAM,
               kOp << " check failed: (batch * beam >= 1 && batch * beam <= 32). ");
  // The union-1 window: k from 2 to 12, dict_len from 64 to 18000, hidden from 1 to 1536.
  OP_CHECK(kOp, (k >= 2 && k <= 12));
  OP_CHECK(kOp, (dictlen >= 64 && dictlen <= 18000));
  OP_CHECK(kOp, (hidden > 0 && hidden <= 1536));
  return OVRA_STATUS_SUCCESS;
}

// union-X.
ovraStatus_t checkParamFor370SoftmaxFcTopkKernel(int union_number, int batch, int beam, int k, int hidden,
                                                 int dictlen, bool batch_topk, ovraDataType_t fc_dtype,
                                                 ovraDataType_t input_dtype, ovraDataType_t filter_dtype,
                                                 ovraDataType_t output_value_type,
                                                 ovraDataType_t output_index_type) {
  // chooseAndLaunch sends float batch-mode calls here whatever the limit, so such a call under a
  // limit of 4 is refused at this check.
  OP_CHECK(kOp, union_number >= 4);
  // This window serves only batch top-k; chooseAndLaunch reaches it only when the mode is not
  // beam, which the compute function has already narrowed to batch mode.
  OP_CHECK(kOp, batch_topk == true);
  OP_CHECK(kOp, fc_dtype == OVRA_DTYPE_HALF || fc_dtype == OVRA_DTYPE_FLOAT);
  OP_CHECK(kOp, input_dtype == OVRA_DTYPE_HALF || input_dtype == OVRA_DTYPE_FLOAT);
  OP_CHECK(kOp, filter_dtype == input_dtype);
  OP_CHECK(kOp, output_value_type == OVRA_DTYPE_FLOAT);
  OP_CHECK(kOp, output_index_type == OVRA_DTYPE_FLOAT);
  // Float input forces a float fc_type; half input accepts either fc_type.
  if (input_dtype == OVRA_DTYPE_FLOAT) OP_CHECK(kOp, fc_dtype == OVRA_DTYPE_FLOAT);
  OP_CHECK(kOp, (batch >= 1));
  OP_CHECK(kOp, (beam >= 1 && beam <= 16));
  OP_CHECK(kOp, (k >= 2 && k <= 16));
  OP_CHECK(kOp, (dictlen >= 256 && dictlen <= 90000));
  OP_CHECK(kOp, (hidden >= 128 && hidden <= 2048));
  // Combined with the range above, hidden must be a multiple of 64 between 128 and 2048: 192
  // passes, 200 is refused.
  OP_CHECK(kOp, hidden % 64 == 0);
  return OVRA_STATUS_SUCCESS;
}

// union-8 (half weights).
ovraStatus_t checkParamFor370FcTopkSoftmaxKernel(int union_number, int batch, int beam, int k, int hidden,
                                                 int dictlen, bool batch_topk_flag, ovraDataType_t fc_dtype,
                                                 ovraDataType_t input_dtype, ovraDataType_t filter_dtype,
                                                 ovraDataType_t output_value_type,
                                                 ovraDataType_t output_index_type) {
  const bool batch_topk = batch_topk_flag;
  OP_CHECK(kOp, union_number >= 4);
  // The union-8 kernel handles beam top-k only; batch mode goes to union-X.
  OP_CHECK(kOp, batch_topk != true);
  OP_CHECK(kOp, fc_dtype == OVRA_DTYPE_HALF);
  OP_CHECK(kOp, input_dtype == OVRA_DTYPE_HALF);
  OP_CHECK(kOp, filter_dtype == OVRA_DTYPE_HALF);
  OP_CHECK(kOp, output_value_type == OVRA_DTYPE_FLOAT);
  OP_CHECK(kOp, output_index_type == OVRA_DTYPE_FLOAT);
  OP_CHECK(kOp, (batch >= 1 && batch <= 64));
  OP_CHECK(kOp, (beam >= 1 && beam <= 12));
  OP_CHECK(kOp, (k >= 2 && k <= 12));
  OP_CHECK(kOp, (dictlen >= 256 && dictlen <= 90000));
  // Only these three hidden sizes are accepted, unlike the range checks of the other windows.
  OP_CHECK(kOp, (hidden == 512 || hidden == 768 || hidden == 1024));
  return OVRA_STATUS_SUCCESS;
}

// ---- launch policies ---------------------------------------------------------------

// union-X: 12 clusters as three Union4 tasks (all twelve) or one Union8 task.
ovraStatus_t softmaxTopkPolicy(ovraContext* handle, vuskDim3_t* transformer_fc_topk_k_dim,
                               vuskFunctionType_t* transformer_fc_topk_f_type, bool small_batch) {
  OP_CHECK(kOp, handle != NULL);
  OP_CHECK(kOp, transformer_fc_topk_k_dim != NULL);
  OP_CHECK(kOp, transformer_fc_topk_f_type != NULL);
  // Geometry by limit: 4 or 6 gives x = 16 as Union4; 8, 10, or 12 with small_batch gives x = 32
  // as Union8; 12 otherwise gives 16 x 3 as Union4 tasks; 16 gives x = 64 as Union16. For example,
  // limit 12 with batch 10 gives {16, 3, 1}, and with batch 14 gives {32, 1, 1}.
  const int limit = contextClusterLimit();
  // The x value of 0 is only a starting point; every accepted branch below sets x, and a refused
  // limit never writes the outputs.
  vuskDim3_t dim = {0, 1, 1};
  vuskFunctionType_t type = VUSK_FUNC_TYPE_UNION4;
  if (limit == 4 || limit == 6) {
    dim.x = 16;
  } else if (limit == 8 || limit == 10 || (limit == 12 && small_batch)) {
    dim.x = 32;
    type = VUSK_FUNC_TYPE_UNION8;
  } else if (limit == 12) {
    dim = {16, 3, 1};
  } else if (limit == 16) {
    dim.x = 64;
    type = VUSK_FUNC_TYPE_UNION16;
  } else {
    // Any other limit, such as 1, 2 or 14, is refused with OVRA_STATUS_MISMATCH and leaves both
    // output arguments untouched.
    LOG_ERROR << "ovraTransformerFctopk: failed to choose kernel to launch. ";
    return OVRA_STATUS_MISMATCH;
  }
  *transformer_fc_topk_k_dim = dim;
  *transformer_fc_topk_f_type = type;
  return OVRA_STATUS_SUCCESS;
}

// The wrapper used for batch sizes outside the small set, so a limit of 12 gets three Union4
// tasks.
ovraStatus_t policyFuncFor370SoftmaxTopk(ovraContext* handle, vuskDim3_t* transformer_fc_topk_k_dim,
                                         vuskFunctionType_t* transformer_fc_topk_f_type) {
  return softmaxTopkPolicy(handle, transformer_fc_topk_k_dim, transformer_fc_topk_f_type, false);
}

// The wrapper for batch below 9 or from 13 to 16, so a limit of 12 gets one Union8 task.
ovraStatus_t policyFuncFor370SoftmaxTopkSmallBatch(ovraContext* handle, vuskDim3_t* transformer_fc_topk_k_dim,
                                                   vuskFunctionType_t* transformer_fc_topk_f_type) {
  return softmaxTopkPolicy(handle, transformer_fc_topk_k_dim, transformer_fc_topk_f_type, true);
}

// union-1: one Union1 task per cluster, at most one per batch entry.
ovraStatus_t union1Policy(vuskDim3_t* dim, vuskFunctionType_t* type, int batch_num, int max_clusters) {
  // Example: limit 8 with batch 3 gives {4, 3, 1}, and limit 2 with batch 5 gives {4, 2, 1}. The y
  // dimension is the smaller of the limit and batch_num.
  const int union_number = contextClusterLimit();
  OP_CHECK_STATUS(kOp, union_number > 0, OVRA_STATUS_MISMATCH);
  // A limit above the caller's bound fails with MISMATCH instead of being clamped.
  if (union_number > max_clusters) {
    LOG_ERROR << "ovraTransformerFctopk: failed to choose kernel to launch. ";
    return OVRA_STATUS_MISMATCH;
  }
  *dim = {4, std::min(static_cast<uint32_t>(union_number), static_cast<uint32_t>(batch_num)), 1};
  *type = VUSK_FUNC_TYPE_UNION1;
  return OVRA_STATUS_SUCCESS;
}

// Float weights allow up to 8 clusters, so float beam calls under limits of 12 or 16 are refused.
// The handle is not used.
ovraStatus_t policyFuncForFloatU1TopkSoftmax(ovraContext* /*handle*/, vuskDim3_t* dim, vuskFunctionType_t* type,
                                             int batch_num) {
  return union1Policy(dim, type, batch_num, 8);
}

// The bound of 3 matches chooseAndLaunch, which takes half weights to union-1 only when the limit
// is below 4.
ovraStatus_t policyFuncForHalfU1TopkSoftmax(ovraContext* /*handle*/, vuskDim3_t* dim, vuskFunctionType_t* type,
                                            int batch_num) {
  return union1Policy(dim, type, batch_num, 3);
}

// Everything the kernel choice needs from the checked call.
struct FcTopkCall {
  // The handle, queue and device come from readHandle in the compute function; arch is derived
  // from that device.
  ovraContext* handle;
  vuskQueue_t queue;
  JXdevice device;
  int arch;
  void *input, *weight, *bias, *accumulated_logits, *norm_scale, *norm_bias, *workspace, *output_value,
      *output_index;
  int batch_num, beam_size, hidden_size, dict_len, k;
  // Quantisation position and scale read from the input and weight descriptors; only the union-1
  // and union-8 launches receive them, while union-X gets zeros.
  int input_position, weight_position;
  float input_scale, weight_scale;
  bool layer_norm, batch_topk, log_softmax;
  ovraTransformerFcTopkMode_t fctopk_mode;
  // The output types are examined only by the family windows; the compute function copies them
  // from the descriptors without checking.
  ovraDataType_t fc_type, input_type, weight_type, output_value_type, output_index_type;
};

using WindowCheck = ovraStatus_t (*)(int, int, int, int, int, int, bool, ovraDataType_t, ovraDataType_t,
                                     ovraDataType_t, ovraDataType_t, ovraDataType_t);

// A family's window inside a check of the operator's own, whose line quotes
// the call (two lines on a failure, BAD_PARAM whatever the window returned).
ovraStatus_t checkWindow(const FcTopkCall& c, int union_number, WindowCheck window, const char* name) {
  // The window logs its own failing check first, and this check then adds a line quoting the call.
  // The result is OVRA_STATUS_BAD_PARAM whatever status the window returned.
  OP_CHECK_MSG(OVRA_STATUS_SUCCESS == window(union_number, c.batch_num, c.beam_size, c.k, c.hidden_size, c.dict_len,
                                             c.batch_topk, c.fc_type, c.input_type, c.weight_type,
                                             c.output_value_type, c.output_index_type),
               OVRA_STATUS_BAD_PARAM,
               kOp << " check failed: OVRA_STATUS_SUCCESS == " << name
                   << "( union_number, batch_num, beam_size, k, hidden_size, dict_len, batch_topk_flag, fc_type, "
                      "input_type, weight_type, output_value_type, output_index_type). ");
  return OVRA_STATUS_SUCCESS;
}

ovraStatus_t launchUnion1(const FcTopkCall& c, vuskDim3_t dim, vuskFunctionType_t type) {
  // The device's SRAM size is queried at every launch and passed to the kernel as an argument.
  const unsigned int sram = static_cast<unsigned int>(ovra_extra::runtime::getSramSizeInBytes(c.device));
  VLOG(5) << "kernel union1FcTopkSoftmax";
  const ovra_extra::LaunchConfig cfg{dim, type, c.queue};
  // Argument order follows union1FcTopkSoftmax's parameter list, with sram inserted before the
  // three types.
  CHECK_KERNEL_LAUNCH(cfg, "union1FcTopkSoftmax<<<dim, type, queue>>>", union1FcTopkSoftmax, c.output_value,
                      c.output_index, c.workspace, c.input, c.weight, c.bias, c.accumulated_logits, c.norm_bias,
                      c.norm_scale, c.batch_num, c.beam_size, c.hidden_size, c.dict_len, c.k, c.input_position,
                      c.weight_position, c.input_scale, c.weight_scale, c.layer_norm, c.batch_topk, c.log_softmax,
                      sram, c.fc_type, c.input_type, c.weight_type);
  return OVRA_STATUS_SUCCESS;
}

// Float beam path and half union-1 path (their differences: the arch and
// mode checks before, the policy's cluster bound).
ovraStatus_t runUnion1Path(const FcTopkCall& c, int union_number, bool float_weight) {
  const int arch = c.arch;
  // Both callers of this path require arch 372, including float beam calls.
  OP_CHECK(kOp, arch == OVRA_QDX370);
  // Half weights arrive here for a limit below 4 in either mode, so batch mode is refused here;
  // float weights arrive only in beam mode.
  if (!float_weight) {
    const ovraTransformerFcTopkMode_t fctopk_mode = c.fctopk_mode;
    OP_CHECK(kOp, fctopk_mode == OVRA_TRANSFORMER_BEAM_TOPK_SOFTMAX);
  }
  OVRA_RETURN_IF_FAILED(
      checkWindow(c, union_number, checkParamForU1FcTopkSoftmaxKernel, "checkParamForU1FcTopkSoftmaxKernel"));
  ovraContext* handle = c.handle;
  const int batch_num = c.batch_num;
  // Placeholder geometry that the policy overwrites before any launch.
  vuskDim3_t dim = {1, 1, 1};
  vuskFunctionType_t type = VUSK_FUNC_TYPE_UNION1;
  if (float_weight) {
    // A failing policy's own MISMATCH status is not passed on; the failure is reported by this
    // check.
    OP_CHECK(kOp, OVRA_STATUS_SUCCESS == policyFuncForFloatU1TopkSoftmax(handle, &dim, &type, batch_num));
  } else {
    OP_CHECK(kOp, OVRA_STATUS_SUCCESS == policyFuncForHalfU1TopkSoftmax(handle, &dim, &type, batch_num));
  }
  return launchUnion1(c, dim, type);
}

// Float batch path and half batch path.
ovraStatus_t runUnionxPath(const FcTopkCall& c, int union_number) {
  // Any arch other than the two accepted here is refused with MISMATCH.
  OP_CHECK_MSG(c.arch == OVRA_QDX370 || c.arch == OVRA_QDX500, OVRA_STATUS_MISMATCH,
               kOp << " arch check failed: Only support OVRA_QDX370, OVRA_QDX500 series");
  OVRA_RETURN_IF_FAILED(
      checkWindow(c, union_number, checkParamFor370SoftmaxFcTopkKernel, "checkParamFor370SoftmaxFcTopkKernel"));
  ovraContext* handle = c.handle;
  const int batch_num = c.batch_num;
  vuskDim3_t dim = {1, 1, 1};
  vuskFunctionType_t type = VUSK_FUNC_TYPE_UNION4;
  // Example: batch 4 or 14 takes the small-batch policy, and batch 10 or 20 the other. The two
  // policies differ only when the limit is 12.
  if (batch_num < 9 || (batch_num >= 13 && batch_num <= 16)) {
    OP_CHECK(kOp, OVRA_STATUS_SUCCESS == policyFuncFor370SoftmaxTopkSmallBatch(handle, &dim, &type));
  } else {
    OP_CHECK(kOp, OVRA_STATUS_SUCCESS == policyFuncFor370SoftmaxTopk(handle, &dim, &type));
  }
  VLOG(5) << "kernel unionxFcSoftmaxTopk";
  const ovra_extra::LaunchConfig cfg{dim, type, c.queue};
  // Position and scale are passed as 0, 0, 0.0f, 0.0f, and no SRAM size is passed, unlike the
  // union-1 launch.
  CHECK_KERNEL_LAUNCH(cfg, "unionxFcSoftmaxTopk<<<dim, type, queue>>>", unionxFcSoftmaxTopk, c.output_value,
                      c.output_index, c.workspace, c.input, c.weight, c.bias, c.accumulated_logits, c.norm_bias,
                      c.norm_scale, c.batch_num, c.beam_size, c.hidden_size, c.dict_len, c.k, 0, 0, 0.0f, 0.0f,
                      c.layer_norm, c.batch_topk, c.log_softmax, c.fc_type, c.input_type, c.weight_type);
  return OVRA_STATUS_SUCCESS;
}

// Half union-8 path.
ovraStatus_t runUnion8Path(const FcTopkCall& c, int union_number) {
  const int arch = c.arch;
  OP_CHECK(kOp, arch == OVRA_QDX370);
  OVRA_RETURN_IF_FAILED(
      checkWindow(c, union_number, checkParamFor370FcTopkSoftmaxKernel, "checkParamFor370FcTopkSoftmaxKernel"));
  VLOG(5) << "kernel launchUnion8FcTopkSoftmax";
  // launchUnion8's status is returned as is, without a separate launch check here. batch_topk is
  // always false at this point.
  return ovra_extra::fc_topk::launchUnion8(c.handle, c.output_value, c.output_index, c.workspace, c.input, c.weight,
                                           c.bias, c.accumulated_logits, c.norm_bias, c.norm_scale, c.batch_num,
                                           c.beam_size, c.hidden_size, c.dict_len, c.k, c.input_position,
                                           c.weight_position, c.input_scale, c.weight_scale, c.layer_norm,
                                           c.batch_topk, c.log_softmax, c.fc_type, c.input_type, c.weight_type);
}

// The kernel choice: by the weight's type, then the cluster limit, then the mode.
ovraStatus_t chooseAndLaunch(const FcTopkCall& c) {
  // Float weights: beam mode goes to union-1 and batch mode to union-X, at any limit. Half
  // weights: a limit below 4 goes to union-1, where only beam mode is accepted; otherwise beam
  // mode goes to union-8 and batch mode to union-X.
  const int union_number = contextClusterLimit();
  const bool beam_mode = c.fctopk_mode == OVRA_TRANSFORMER_BEAM_TOPK_SOFTMAX;
  if (c.weight_type == OVRA_DTYPE_FLOAT) {
    return beam_mode ? runUnion1Path(c, union_number, true) : runUnionxPath(c, union_number);
  }
  if (union_number < 4) return runUnion1Path(c, union_number, false);
  return beam_mode ? runUnion8Path(c, union_number) : runUnionxPath(c, union_number);
}

}  // namespace

// ---- descriptor and workspace ------------------------------------------------------

ovraStatus_t trelk__ovraCreateTransformerFcTopkDescriptor(ovraTransformerFcTopkDescriptor_t* desc) {
  // The API name and parameter name are passed so that a null desc is reported under the public
  // call's name.
  return ovra_extra::host::createDescriptor("ovraCreateTransformerFcTopkDescriptor", "desc", desc);
}

ovraStatus_t trelk__ovraSetTransformerFcTopkDescriptor_v2(ovraTransformerFcTopkDescriptor_t desc, bool layer_norm,
                                                          ovraDataType_t fc_type,
                                                          ovraTransformerFcTopkMode_t fctopk_mode,
                                                          ovraTransformerSoftmaxMode_t softmax_mode) {
  OP_CHECK_MSG(desc != NULL, OVRA_STATUS_BAD_PARAM, "Fctopk ovraSetCreateDescriptor: parameter descriptor is null.");
  // Mode values 1 and 2 are refused with the mode message before fc_type is checked. Any other
  // mode value is stored here and checked only by the compute function.
  if (fctopk_mode == 1 || fctopk_mode == 2)
    return refuseMode("fctopk_mode", "OVRA_TRANSFORMER_BEAM_TOPK_SOFTMAX", "OVRA_TRANSFORMER_SOFTMAX_BATCH_TOPK");
  OP_CHECK(kOp, (fc_type == OVRA_DTYPE_FLOAT || fc_type == OVRA_DTYPE_HALF));
  // Written only once every argument passed: a refused set changes nothing.
  desc->layer_norm = layer_norm;
  desc->fc_type = fc_type;
  desc->fctopk_mode = fctopk_mode;
  // softmax_mode is stored unchecked; the compute function refuses anything other than SOFTMAX or
  // LOG_SOFTMAX.
  desc->softmax_mode = softmax_mode;
  return OVRA_STATUS_SUCCESS;
}

ovraStatus_t trelk__ovraDestroyTransformerFcTopkDescriptor(ovraTransformerFcTopkDescriptor_t desc) {
  // A null handle is refused before the delete; after success, desc must not be used again.
  OP_CHECK_MSG(desc != NULL, OVRA_STATUS_BAD_PARAM, "Fctopk ovraDestroyDescriptor fail. Passing NULL ptr to this API.");
  delete desc;
  return OVRA_STATUS_SUCCESS;
}

// 4 x batch_num x beam_size x (beam_size x hidden_size + dict_len) bytes,
// formed in 64 bits (a product beyond 32 bits is answered, not wrapped).
// Dimensions beyond a descriptor's rank count as 0.
ovraStatus_t trelk__ovraGetTransformerFcTopkWorkspaceSize(ovraTransformerFcTopkDescriptor_t desc,
                                                          ovraTensorDescriptor_t input_desc,
                                                          ovraTensorDescriptor_t weight_desc, size_t* size) {
  // desc must be non-null, but none of its fields affect the size, which comes only from the input
  // and weight shapes.
  OP_CHECK_MSG(desc != NULL, OVRA_STATUS_BAD_PARAM,
               "Fctopk ovraSetCreateDescriptor: parameter descriptor is null...");
  OP_CHECK(kOp, size != NULL);
  OP_CHECK(kOp, input_desc != NULL);
  OP_CHECK(kOp, weight_desc != NULL);
  const ovra_extra::TensorView input = ovra_extra::readTensor(input_desc);
  const ovra_extra::TensorView weight = ovra_extra::readTensor(weight_desc);
  // batch and beam come from the input's third-last and second-last dimensions; hidden and
  // dict_len come from the weight's last two.
  const int64_t batch_num = dimFromEnd(input, 3), beam_size = dimFromEnd(input, 2);
  const int64_t hidden_size = dimFromEnd(weight, 1), dict_len = dimFromEnd(weight, 2);
  // Extents come from the caller: a size past 64 bits is refused, not wrapped.
  int64_t rows = 0, row_elements = 0, elements = 0, bytes = 0;
  // Example: batch 2, beam 4, hidden 512 and dict_len 1000 give rows 8, row elements 4 x 512 +
  // 1000 = 3048, elements 24384, and 97536 bytes.
  const bool fits = !__builtin_mul_overflow(batch_num, beam_size, &rows) &&
                    !__builtin_mul_overflow(beam_size, hidden_size, &row_elements) &&
                    !__builtin_add_overflow(row_elements, dict_len, &row_elements) &&
                    !__builtin_mul_overflow(rows, row_elements, &elements) &&
                    !__builtin_mul_overflow(elements, int64_t{4}, &bytes);
  *size = fits ? static_cast<size_t>(bytes) : 0;
  // A zero dimension or an overflow leaves *size at 0 and fails here; the 0 has already been
  // written for the caller.
  PLAIN_CHECK(*size > 0);
  return OVRA_STATUS_SUCCESS;
}

// ---- compute ------------------------------------------------------------------------

ovraStatus_t trelk__ovraTransformerFcTopk(
    ovraHandle_t handle, ovraTransformerFcTopkDescriptor_t desc, ovraTensorDescriptor_t input_desc, const void* input,
    ovraTensorDescriptor_t weight_desc, const void* weight, ovraTensorDescriptor_t bias_desc, const void* bias,
    ovraTensorDescriptor_t accumulated_logits_desc, const void* accumulated_logits,
    ovraTensorDescriptor_t norm_scale_desc, const void* norm_scale, ovraTensorDescriptor_t norm_bias_desc,
    const void* norm_bias, void* workspace, size_t workspace_size, ovraTensorDescriptor_t output_value_desc,
    void* output_value, ovraTensorDescriptor_t output_index_desc, void* output_index) {
  OP_CHECK(kOp, handle != NULL);
  const ovra_extra::host::HandleFacts facts = ovra_extra::host::readHandle(handle);
  const int arch = ovra_extra::runtime::getArch(facts.device);
  // The arch can refuse the call here before any other argument, even desc, is examined.
  OVRA_RETURN_IF_FAILED(ovra_extra::decoding::refuse7R(kOp, arch));

  OP_CHECK(kOp, desc != NULL);
  OP_CHECK(kOp, input_desc != NULL);
  OP_CHECK(kOp, weight_desc != NULL);
  OP_CHECK(kOp, output_value_desc != NULL);
  OP_CHECK(kOp, output_index_desc != NULL);
  OP_CHECK(kOp, input != NULL);
  OP_CHECK(kOp, weight != NULL);
  OP_CHECK(kOp, output_value != NULL);
  OP_CHECK(kOp, output_index != NULL);
  OP_CHECK(kOp, workspace != NULL);
  OP_CHECK(kOp, workspace_size > 0);
  // The input must not share a buffer with either output.
  OP_CHECK(kOp, input != output_value);
  OP_CHECK(kOp, input != output_index);

  // Null norm descriptors read as zeroed fields.
  const ovra_extra::TensorView in_t = ovra_extra::readTensor(input_desc);
  const ovra_extra::TensorView weight_t = ovra_extra::readTensor(weight_desc);
  const ovra_extra::TensorView value_t = ovra_extra::readTensor(output_value_desc);
  const ovra_extra::TensorView index_t = ovra_extra::readTensor(output_index_desc);
  const ovra_extra::TensorView scale_t = ovra_extra::readTensor(norm_scale_desc);
  const ovra_extra::TensorView norm_bias_t = ovra_extra::readTensor(norm_bias_desc);
  const int input_num_dim = in_t.dim, weight_num_dim = weight_t.dim;
  const int output_value_num_dim = value_t.dim, output_index_num_dim = index_t.dim;
  const int* input_dim = in_t.dims;
  const int* output_value_dim = value_t.dims;
  const int* output_index_dim = index_t.dims;
  // These rank minima keep the from-the-end indexing below inside each dims array.
  OP_CHECK(kOp, input_num_dim >= 3);
  OP_CHECK(kOp, weight_num_dim >= 2);
  // The comparisons below read the last two dimensions of both outputs.
  OP_CHECK(kOp, output_value_num_dim >= 2);
  OP_CHECK(kOp, output_index_num_dim >= 2);

  // batch_num and beam_size come from the input shape, hidden_size and dict_len from the weight
  // shape, and k from the index output's last dimension.
  const int batch_num = input_dim[input_num_dim - 3];
  const int beam_size = input_dim[input_num_dim - 2];
  const int hidden_size = weight_t.dims[weight_num_dim - 1];
  const int dict_len = weight_t.dims[weight_num_dim - 2];
  const int k = output_index_dim[output_index_num_dim - 1];
  int input_position = 0, weight_position = 0;
  float input_scale = 1.0f, weight_scale = 1.0f;
  // The statuses of these calls are not examined; the positions and scales reach only the union-1
  // and union-8 kernels.
  ovraGetTensorDescriptorPositionAndScale(input_desc, &input_position, &input_scale);
  ovraGetTensorDescriptorPositionAndScale(weight_desc, &weight_position, &weight_scale);

  const ovraDataType_t fc_type = desc->fc_type;
  const ovraTensorLayout_t input_layout = in_t.layout, weight_layout = weight_t.layout;
  const ovraTensorLayout_t output_value_layout = value_t.layout, output_index_layout = index_t.layout;
  // Only the last dimensions are compared here; the batch extent of the outputs is covered by the
  // element-count checks further down.
  OP_CHECK(kOp, (hidden_size == input_dim[input_num_dim - 1]));
  OP_CHECK(kOp, (k == output_value_dim[output_value_num_dim - 1]));
  OP_CHECK(kOp, beam_size == output_value_dim[output_value_num_dim - 2]);
  OP_CHECK(kOp, beam_size == output_index_dim[output_index_num_dim - 2]);
  OP_CHECK(kOp, (fc_type == OVRA_DTYPE_FLOAT || fc_type == OVRA_DTYPE_HALF));
  OP_CHECK(kOp, input_layout == OVRA_LAYOUT_ARRAY);
  OP_CHECK(kOp, weight_layout == OVRA_LAYOUT_ARRAY);
  OP_CHECK(kOp, output_value_layout == OVRA_LAYOUT_ARRAY);
  OP_CHECK(kOp, output_index_layout == OVRA_LAYOUT_ARRAY);

  const bool layer_norm = desc->layer_norm;
  const ovraTransformerFcTopkMode_t fctopk_mode = desc->fctopk_mode;
  const ovraTransformerSoftmaxMode_t softmax_mode = desc->softmax_mode;
  const ovraDataType_t input_type = in_t.dtype;
  // Layer norm needs both norm tensors, in the input's type and with exactly hidden_size elements
  // each.
  if (layer_norm) {
    const ovraDataType_t norm_scale_dtype = scale_t.dtype, norm_bias_dtype = norm_bias_t.dtype;
    const ovraTensorLayout_t norm_scale_layout = scale_t.layout, norm_bias_layout = norm_bias_t.layout;
    OP_CHECK(kOp, norm_scale_desc != NULL);
    OP_CHECK(kOp, norm_scale != NULL);
    OP_CHECK(kOp, norm_bias_desc != NULL);
    OP_CHECK(kOp, norm_bias != NULL);
    OP_CHECK(kOp, norm_scale_dtype == input_type);
    OP_CHECK(kOp, norm_bias_dtype == input_type);
    const size_t scale_elements = ovraGetTensorElementNum(norm_scale_desc);
    OP_CHECK_MSG(scale_elements == static_cast<size_t>(static_cast<int64_t>(hidden_size)), OVRA_STATUS_BAD_PARAM,
                 kOp << " check failed: ovraGetTensorElementNum(norm_scale_desc) == hidden_size. ");
    // The bias count is compared with the scale count, which the check above already tied to
    // hidden_size.
    OP_CHECK_MSG(ovraGetTensorElementNum(norm_bias_desc) == scale_elements, OVRA_STATUS_BAD_PARAM,
                 kOp << " check failed: ovraGetTensorElementNum(norm_bias_desc) == hidden_size. ");
    OP_CHECK(kOp, norm_bias_layout == OVRA_LAYOUT_ARRAY);
    OP_CHECK(kOp, norm_scale_layout == OVRA_LAYOUT_ARRAY);
  }
  // The bias is optional; when given, it must be in fc_type with one element per dictionary entry.
  if (bias != NULL) {
    OP_CHECK(kOp, bias_desc != NULL);
    const ovra_extra::TensorView bias_t = ovra_extra::readTensor(bias_desc);
    const ovraDataType_t bias_type = bias_t.dtype;
    const ovraTensorLayout_t bias_layout = bias_t.layout;
    OP_CHECK(kOp, bias_type == fc_type);
    OP_CHECK_MSG(ovraGetTensorElementNum(bias_desc) == static_cast<size_t>(static_cast<int64_t>(dict_len)),
                 OVRA_STATUS_BAD_PARAM, kOp << " check failed: ovraGetTensorElementNum(bias_desc) == dict_len. ");
    OP_CHECK(kOp, bias_layout == OVRA_LAYOUT_ARRAY);
  }
  // Element counts are compared in 64 bits: products never wrap.
  const int64_t rows = static_cast<int64_t>(batch_num) * beam_size;
  // Accumulated logits are optional, with one value per row in fc_type.
  if (accumulated_logits != NULL) {
    OP_CHECK(kOp, accumulated_logits_desc != NULL);
    const ovra_extra::TensorView logits_t = ovra_extra::readTensor(accumulated_logits_desc);
    const ovraDataType_t logits_type = logits_t.dtype;
    const ovraTensorLayout_t accumulated_logits_layout = logits_t.layout;
    OP_CHECK(kOp, logits_type == fc_type);
    OP_CHECK_MSG(ovraGetTensorElementNum(accumulated_logits_desc) == static_cast<size_t>(rows), OVRA_STATUS_BAD_PARAM,
                 kOp << " check failed: ovraGetTensorElementNum(accumulated_logits_desc) == batch_num * beam_size. ");
    OP_CHECK(kOp, accumulated_logits_layout == OVRA_LAYOUT_ARRAY);
  }
  // rows * k may pass 64 bits (k is the caller's too): no tensor has that many elements.
  const size_t value_elements = ovraGetTensorElementNum(output_value_desc);
  int64_t rows_k = 0;
  // If rows x k overflows, checkedProduct fails and the call is refused before any element count
  // is compared.
  OP_CHECK_MSG(ovra_extra::checkedProduct(&rows_k, rows, k) && value_elements == static_cast<size_t>(rows_k),
               OVRA_STATUS_BAD_PARAM,
               kOp << " check failed: ovraGetTensorElementNum(output_value_desc) == batch_num * beam_size * k. ");
  OP_CHECK_MSG(ovraGetTensorElementNum(output_index_desc) == value_elements, OVRA_STATUS_BAD_PARAM,
               kOp << " check failed: ovraGetTensorElementNum(output_index_desc) == batch_num * beam_size * k. ");

  size_t temp_size = 0;
  (void)trelk__ovraGetTransformerFcTopkWorkspaceSize(desc, input_desc, weight_desc, &temp_size);
  // If the query fails, temp_size stays 0, and because workspace_size was required to be positive,
  // the call is refused here. Only an exact match is accepted, not a larger buffer.
  OP_CHECK(kOp, temp_size == workspace_size);

  // The mode checks come after all tensor checks, so a call with a bad shape and a bad mode
  // reports the shape.
  if (fctopk_mode != OVRA_TRANSFORMER_BEAM_TOPK_SOFTMAX && fctopk_mode != OVRA_TRANSFORMER_SOFTMAX_BATCH_TOPK)
    return refuseMode("fctopk_mode", "OVRA_TRANSFORMER_BEAM_TOPK_SOFTMAX", "OVRA_TRANSFORMER_SOFTMAX_BATCH_TOPK");
  const bool batch_topk = fctopk_mode == OVRA_TRANSFORMER_SOFTMAX_BATCH_TOPK;
  // softmax_mode is first validated here, since the descriptor setter stores it unchecked.
  if (softmax_mode != OVRA_TRANSFORMER_SOFTMAX && softmax_mode != OVRA_TRANSFORMER_LOG_SOFTMAX)
    return refuseMode("softmax_mode", "OVRA_TRANSFORMER_SOFTMAX", "OVRA_TRANSFORMER_LOG_SOFTMAX");
  const bool log_softmax = softmax_mode == OVRA_TRANSFORMER_LOG_SOFTMAX;

  // The block below runs only when case recording is active; it records every tensor and the
  // scalar parameters before the launch.
  ovra_extra::gen_case::GenCaseScope rec("transformer_fc_topk", "TRANSFORMER_FCTOPK");
  if (rec) {
    rec.handle(handle);
    rec.input("input_data", input, input_desc, 0.2, -0.2);
    rec.input("input_filter", weight, weight_desc, 0.2, -0.2);
    rec.input("input_bias", bias, bias_desc, 0.2, -0.2);
    rec.input("input_logits", accumulated_logits, accumulated_logits_desc, 0.2, -0.2);
    rec.input("input_norm_scale", norm_scale, norm_scale_desc, 0.2, -0.2);
    rec.input("input_norm_bias", norm_bias, norm_bias_desc, 0.2, -0.2);
    rec.data(false, "output_value", output_value, output_value_desc, 0.2, -0.2);
    rec.data(false, "output_index", output_index, output_index_desc, 0.2, -0.2);
    ovra_extra::gen_case::PbNode* node = rec.node();
    const std::string block = "transformer_fctopk_param";
    using ovra_extra::gen_case::genCaseOpParam;
    genCaseOpParam(node, "batch_size", batch_num, block, OVRA_DTYPE_FLOAT);
    genCaseOpParam(node, "beam_size", beam_size, block, OVRA_DTYPE_FLOAT);
    genCaseOpParam(node, "hidden_size", hidden_size, block, OVRA_DTYPE_FLOAT);
    genCaseOpParam(node, "dict_len", dict_len, block, OVRA_DTYPE_FLOAT);
    genCaseOpParam(node, "k", k, block, OVRA_DTYPE_FLOAT);
    genCaseOpParam(node, "layer_norm", layer_norm, block, OVRA_DTYPE_FLOAT);
    genCaseOpParam(node, "batch_topk", batch_topk, block, OVRA_DTYPE_FLOAT);
    genCaseOpParam(node, "log_softmax", log_softmax, block, OVRA_DTYPE_FLOAT);
    // post_topk records the same value as batch_topk.
    genCaseOpParam(node, "post_topk", batch_topk, block, OVRA_DTYPE_FLOAT);
    genCaseOpParam(node, "fc_type_half", fc_type == OVRA_DTYPE_HALF, block, OVRA_DTYPE_FLOAT);
    genCaseOpParam(node, "bias_null", bias == NULL, block, OVRA_DTYPE_FLOAT);
    genCaseOpParam(node, "logits_null", accumulated_logits == NULL, block, OVRA_DTYPE_FLOAT);
    rec.testParam(true, true, false, 0.003f, 0.003f, 0.f, -1.f, -1.f, -1.f);
    rec.serialize();
  }

  // The const inputs are cast to the non-const pointer fields of FcTopkCall that the launches
  // take. The weight type is the weight descriptor's dtype, and the output types are the output
  // descriptors' dtypes.
  const FcTopkCall call{handle,
                        facts.queue,
                        facts.device,
                        arch,
                        const_cast<void*>(input),
                        const_cast<void*>(weight),
                        const_cast<void*>(bias),
                        const_cast<void*>(accumulated_logits),
                        const_cast<void*>(norm_scale),
                        const_cast<void*>(norm_bias),
                        workspace,
                        output_value,
                        output_index,
                        batch_num,
                        beam_size,
                        hidden_size,
                        dict_len,
                        k,
                        input_position,
                        weight_position,
                        input_scale,
                        weight_scale,
                        layer_norm,
                        batch_topk,
                        log_softmax,
                        fctopk_mode,
                        fc_type,
                        input_type,
                        weight_t.dtype,
                        value_t.dtype,
                        index_t.dtype};
  // Every return from here closes the record's level (GenCaseScope).
  return chooseAndLaunch(call);
}
