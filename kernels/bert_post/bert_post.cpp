// BERT post-processing heads: ovraBertPost (pooler and classifier with HALF
// or fixed-point weights, optional softmax) with its workspace query, and
// ovraBertBaseCasedPost (layer norm and projection). Both record the test-case
// operator "bert_post", told apart by the parameter based_case.
#include <cstdint>
#include <initializer_list>

#include "api/api_impl.h"
#include "core/check.h"
#include "core/gen_case/gen_case.h"
#include "core/launch.h"
#include "core/logging.h"
#include "core/runtime/device.h"
#include "kernels/bert_post/bert_post_kernels.h"
#include "core/operator_helpers.h"

namespace {

namespace fn = ovra_extra::host;
using ovra_extra::bert_post::policyFunc;

// Arch values compared against what ovra_extra::runtime::getArch reports. ovraBertPost accepts
// either one; ovraBertBaseCasedPost and the HALF-weight path of ovraBertPost accept only
// OVRA_QDX370.
constexpr int OVRA_QDX270 = 270;
constexpr int OVRA_QDX370 = 372;

// The calling thread's cluster limit.
int contextClusterLimit() {
  // The limit comes from the calling thread's current context, not from a handle, and the status
  // of jxCtxGetCurrent is not looked at. Both policy functions below switch on this value.
  JXcontext ctx = nullptr;
  jxCtxGetCurrent(&ctx);
  return ovra_extra::runtime::getClusterLimitCapability(ctx);
}

// Launch policy of ovraBertBaseCasedPost: Union4 tasks, two of them on a
// context of eight clusters.
ovraStatus_t policyFuncBasedCase(ovraHandle_t handle, vuskDim3_t* k_dim, vuskFunctionType_t* k_type) {
  (void)handle;
  // Limits 4, 6 and 16 give {16, 1, 1} and 8 gives {16, 2, 1}. Any other limit, say 2, logs and
  // returns OVRA_STATUS_BAD_PARAM with k_dim and k_type untouched; the caller's OP_CHECK then
  // rejects the call before anything is recorded or launched.
  switch (contextClusterLimit()) {
    case 4:
    case 6:
    case 16:
      *k_dim = {16, 1, 1};
      break;
    case 8:
      *k_dim = {16, 2, 1};
      break;
    default:
      LOG_ERROR << "ovraBertBaseCasedPost: failed to choose kernel to launch.";
      return OVRA_STATUS_BAD_PARAM;
  }
  *k_type = VUSK_FUNC_TYPE_UNION4;
  return OVRA_STATUS_SUCCESS;
}

// Gives the text form of a flag, since the gen_case params here take strings.
const char* boolText(bool v) { return v ? "true" : "false"; }

// The arch of the handle's device, written as the verbose line
// "<op> launch in arch=<arch>".
int loggedArch(const char* op, ovraHandle_t handle) {
  JXdevice device = 0;
  ovraGetDevice(handle, &device);
  const int arch = ovra_extra::runtime::getArch(device);
  VLOG(5) << op << " launch in arch=" << arch;
  return arch;
}

// Descriptors that must be given, in check order: each is checked
// ("<op> check failed: <name> != NULL. ") and then read.
struct RequiredDesc {
  const char* name;
  ovraTensorDescriptor_t desc;
  fn::TensorShape* shape;
};
// Walks the list in order. A null descriptor fails the check with OVRA_STATUS_BAD_PARAM, so the
// message names the first missing one, and the shapes of the entries before it are already read.
ovraStatus_t readRequired(const char* op, std::initializer_list<RequiredDesc> descs) {
  for (const RequiredDesc& d : descs) {
    OP_CHECK_MSG(d.desc != NULL, OVRA_STATUS_BAD_PARAM, op << " check failed: " << d.name << " != NULL. ");
    *d.shape = fn::readTensor(d.desc);
  }
  return OVRA_STATUS_SUCCESS;
}

}  // namespace

namespace ovra_extra {
namespace bert_post {

// Unlike policyFuncBasedCase, a limit of 8 does not widen the y dimension. The handle plays no
// part.
ovraStatus_t policyFunc(ovraHandle_t handle, vuskDim3_t* k_dim, vuskFunctionType_t* k_type) {
  (void)handle;
  switch (contextClusterLimit()) {
    case 4:
    case 6:
    case 8:
    case 16:
      *k_dim = {16, 1, 1};
      *k_type = VUSK_FUNC_TYPE_UNION4;
      return OVRA_STATUS_SUCCESS;
    default:
      LOG_ERROR << "ovraBertPost: failed to choose kernel to launch.";
      return OVRA_STATUS_BAD_PARAM;
  }
}

}  // namespace bert_post
}  // namespace ovra_extra

// The size depends only on dims[2] of the input, read as hidden_size: 768 gives 4 * 768 = 3072
// bytes, and 1000 is padded to 1024, giving 4096. A non-positive hidden size fails the check
// rather than returning 0.
ovraStatus_t trelk__ovraGetBertPostWorkspaceSize(ovraTensorDescriptor_t input_desc, size_t* size) {
  constexpr const char* kOp = "ovraGetBertPostWorkspaceSize";
  OP_CHECK(kOp, input_desc != NULL);
  OP_CHECK(kOp, size != NULL);
  const int hidden_size = fn::readTensor(input_desc).dims[2];
  OP_CHECK(kOp, hidden_size > 0);
  *size = ovra_extra::bert_post::workspaceBytes(hidden_size);
  return OVRA_STATUS_SUCCESS;
}

// Checks run in a fixed order: handle, arch, descriptors, data pointers, bias descriptors,
// workspace, ranks, sizes, cross-dimensions, dtypes, workspace size, element count. The first
// failure returns. Only then is the launch policy chosen, the call recorded and one of two kernels
// launched.
ovraStatus_t trelk__ovraBertPost(ovraHandle_t handle, ovraTensorDescriptor_t input_desc, void* input,
                                 ovraTensorDescriptor_t inner_weight_desc, void* inner_weight,
                                 ovraTensorDescriptor_t outer_weight_desc, void* outer_weight,
                                 ovraTensorDescriptor_t inner_bias_desc, void* inner_bias,
                                 ovraTensorDescriptor_t outer_bias_desc, void* outer_bias, bool is_softmax,
                                 void* workspace, size_t workspace_size, ovraTensorDescriptor_t output_desc,
                                 void* output) {
  constexpr const char* kOp = "ovraBertPost";
  OP_CHECK(kOp, handle != NULL);
  const int arch = loggedArch(kOp, handle);
  // Other arches are refused before any descriptor or pointer is looked at.
  OP_CHECK_MSG(arch == OVRA_QDX270 || arch == OVRA_QDX370, OVRA_STATUS_BAD_PARAM,
               "This QDX does not support ovraBertPost OP,"
                   << "ovraBertPost just matches QDX270/QDX370 series.");
  vuskQueue_t queue = nullptr;
  // The queue is fetched here but used only in the launch config.
  ovraGetQueue(handle, &queue);

  fn::TensorShape out, in, w1, w2, b1, b2;
  // The bias descriptors are read only after the pointer checks, so a call missing both inner_bias
  // and inner_bias_desc reports the pointer first.
  ovraStatus_t st = readRequired(kOp, {{"output_desc", output_desc, &out},
                                       {"input_desc", input_desc, &in},
                                       {"inner_weight_desc", inner_weight_desc, &w1},
                                       {"outer_weight_desc", outer_weight_desc, &w2}});
  if (st != OVRA_STATUS_SUCCESS) return st;
  // The six data pointers are checked in the listed order, biases first.
  st = fn::checkPointers(kOp, {{true, "inner_bias", inner_bias},
                               {true, "outer_bias", outer_bias},
                               {true, "input", input},
                               {true, "output", output},
                               {true, "inner_weight", inner_weight},
                               {true, "outer_weight", outer_weight}});
  if (st != OVRA_STATUS_SUCCESS) return st;
  st = readRequired(kOp, {{"inner_bias_desc", inner_bias_desc, &b1}, {"outer_bias_desc", outer_bias_desc, &b2}});
  if (st != OVRA_STATUS_SUCCESS) return st;
  // A NULL workspace passes here only with size 0. The size check below needs
  // workspaceBytes(hidden_size), at least 2048 bytes for the allowed hidden sizes (512 * 4), so a
  // zero size fails there.
  if (workspace_size != 0) OP_CHECK(kOp, workspace != NULL);

  const int input_dim = in.dim, output_dim = out.dim, inner_weight_dim = w1.dim, outer_weight_dim = w2.dim;
  const int inner_bias_dim = b1.dim, outer_bias_dim = b2.dim;
  // Ranks are checked before any dims entry of these shapes is indexed.
  OP_CHECK(kOp, input_dim == 3);
  OP_CHECK(kOp, output_dim == 2);
  OP_CHECK(kOp, inner_weight_dim == 2);
  OP_CHECK(kOp, outer_weight_dim == 2);
  OP_CHECK(kOp, inner_bias_dim == 1);
  OP_CHECK(kOp, outer_bias_dim == 1);

  const int batch_size = in.dims[0], seq_len = in.dims[1], hidden_size = in.dims[2];
  const int inner_size = w1.dims[0], outer_size = w2.dims[0];
  OP_CHECK(kOp, batch_size > 0);
  OP_CHECK(kOp, seq_len > 0);
  // Inner and hidden sizes are each limited to 512, 768 or 1024, and the class count outer_size to
  // 2..64. Batch and seq only need to be positive.
  OP_CHECK(kOp, inner_size == 512 || inner_size == 768 || inner_size == 1024);
  OP_CHECK(kOp, hidden_size == 512 || hidden_size == 768 || hidden_size == 1024);
  OP_CHECK(kOp, outer_size <= 64 && outer_size >= 2);

  const int *output_dims = out.dims, *inner_weight_dims = w1.dims, *outer_weight_dims = w2.dims;
  const int *inner_bias_dims = b1.dims, *outer_bias_dims = b2.dims;
  // Shapes that pass: input [8, 128, 768], inner weight [1024, 768], outer weight [2, 1024], inner
  // bias [1024], outer bias [2], output [8, 2].
  OP_CHECK(kOp, output_dims[0] == batch_size);
  OP_CHECK(kOp, output_dims[1] == outer_size);
  OP_CHECK(kOp, inner_weight_dims[1] == hidden_size);
  OP_CHECK(kOp, outer_weight_dims[1] == inner_size);
  OP_CHECK(kOp, inner_bias_dims[0] == inner_size);
  OP_CHECK(kOp, outer_bias_dims[0] == outer_size);

  const ovraDataType_t input_data_type = in.dtype, inner_bias_dtype = b1.dtype, outer_bias_dtype = b2.dtype;
  const ovraDataType_t output_data_dtype = out.dtype, outer_weight_dtype = w2.dtype, weight_data_dtype = w1.dtype;
  // Input, both biases and output share one float type, FLOAT or HALF. Both weights share one
  // type, INT16, INT8 or HALF.
  OP_CHECK(kOp, input_data_type == OVRA_DTYPE_FLOAT || input_data_type == OVRA_DTYPE_HALF);
  OP_CHECK(kOp, inner_bias_dtype == outer_bias_dtype);
  OP_CHECK(kOp, inner_bias_dtype == input_data_type);
  OP_CHECK(kOp, output_data_dtype == input_data_type);
  OP_CHECK(kOp, outer_weight_dtype == weight_data_dtype);
  OP_CHECK(kOp, weight_data_dtype == OVRA_DTYPE_INT16 || weight_data_dtype == OVRA_DTYPE_INT8 ||
                    weight_data_dtype == OVRA_DTYPE_HALF);

  // The kernel stages each item's vector in the workspace: a short (or null)
  // one is refused here rather than overrun on the device.
  const size_t workspace_size_needed = ovra_extra::bert_post::workspaceBytes(hidden_size);
  // With hidden_size 1024 the workspace must hold at least 4096 bytes; a larger one is accepted.
  OP_CHECK_NOTE(kOp, workspace_size >= workspace_size_needed,
                "the workspace needs " << workspace_size_needed << " bytes (ovraGetBertPostWorkspaceSize), "
                                       << workspace_size << " given.");
  // The kernel takes int sizes: the input must have fewer than 2^31 elements.
  OP_CHECK(kOp, int64_t{batch_size} * seq_len * hidden_size <= INT32_MAX);

  // Positions and scales start at 0 and are overwritten from the descriptors. The fixed-point
  // kernel turns the weight pairs into factors 2^position / scale and ignores the input pair.
  int input_position = 0, inner_weight_position = 0, outer_weight_position = 0;
  float input_scale = 0.f, inner_weight_scale = 0.f, outer_weight_scale = 0.f;
  ovraGetTensorDescriptorPositionAndScale(input_desc, &input_position, &input_scale);
  ovraGetTensorDescriptorPositionAndScale(inner_weight_desc, &inner_weight_position, &inner_weight_scale);
  ovraGetTensorDescriptorPositionAndScale(outer_weight_desc, &outer_weight_position, &outer_weight_scale);

  // Defaults that policyFunc overwrites on success. On failure the OP_CHECK returns before they
  // are used.
  vuskDim3_t kDim = {1, 1, 1};
  vuskFunctionType_t kType = VUSK_FUNC_TYPE_UNION4;
  OP_CHECK(kOp, OVRA_STATUS_SUCCESS == policyFunc(handle, &kDim, &kType));

  // Only calls that pass every check above are recorded. The arch check on the HALF-weight path
  // runs after this block, so such a call can be recorded and still be refused.
  ovra_extra::gen_case::GenCaseScope rec("bert_post", "BERT_POST");
  if (rec) {
    rec.handle(handle);
    rec.input("input", input, input_desc, 0.1, -0.1)
        .input("inner_weight", inner_weight, inner_weight_desc, 0.1, -0.1)
        .input("outer_weight", outer_weight, outer_weight_desc, 0.1, -0.1)
        .input("inner_bias", inner_bias, inner_bias_desc, 0.1, -0.1)
        .input("outer_bias", outer_bias, outer_bias_desc, 0.1, -0.1)
        .output("output", output, output_desc);
    rec.param("batch_size", batch_size)
        .param("seq_len", seq_len)
        .param("hidden_size", hidden_size)
        .param("inner_size", inner_size)
        .param("outer_size", outer_size)
        .param("based_case", "false")
        .param("is_softmax", boolText(is_softmax));
    rec.testParam(true, true, false, 0.003f, 0.003f, 0.f);
    rec.serialize();
  }

  const ovra_extra::LaunchConfig cfg{kDim, kType, queue};
  // INT8 and INT16 weights take the fixed-point kernel on either arch. HALF weights fall through
  // to the check below, so a HALF-weight call on OVRA_QDX270 passes every earlier check and is
  // refused only there.
  if (weight_data_dtype == OVRA_DTYPE_INT16 || weight_data_dtype == OVRA_DTYPE_INT8) {
    VLOG(5) << "Launch Kernel QDXBertPostProcessQuantify";
    // Input and weight types travel with the call. On the device they pick int8_t or int16_t
    // weights and float or half input.
    CHECK_KERNEL_LAUNCH(cfg, "QDXBertPostProcessQuantify", QDXBertPostProcessQuantify, output, input, inner_weight,
                        inner_bias, outer_weight, outer_bias, workspace, input_data_type, weight_data_dtype,
                        input_position, input_scale, inner_weight_position, inner_weight_scale, outer_weight_position,
                        outer_weight_scale, batch_size, seq_len, hidden_size, inner_size, outer_size, is_softmax);
    return OVRA_STATUS_SUCCESS;
  }
  OP_CHECK_MSG(arch == OVRA_QDX370, OVRA_STATUS_BAD_PARAM,
               "[ovraBertPost]: weight_data_dtype is"
                   << " not OVRA_DTYPE_INT16 or OVRA_DTYPE_INT8 just matches QDX370 serials.");
  VLOG(5) << "Launch Kernel QDXBertPostProcess";
  // Same argument list as the fixed-point launch, since both kernels share OVRA_BERT_POST_PARAMS.
  CHECK_KERNEL_LAUNCH(cfg, "QDXBertPostProcess", QDXBertPostProcess, output, input, inner_weight, inner_bias,
                      outer_weight, outer_bias, workspace, input_data_type, weight_data_dtype, input_position,
                      input_scale, inner_weight_position, inner_weight_scale, outer_weight_position, outer_weight_scale,
                      batch_size, seq_len, hidden_size, inner_size, outer_size, is_softmax);
  return OVRA_STATUS_SUCCESS;
}

// Same check, record, launch order as trelk__ovraBertPost, but for the single arch OVRA_QDX370,
// with an optional bias and no workspace.
ovraStatus_t trelk__ovraBertBaseCasedPost(ovraHandle_t handle, ovraTensorDescriptor_t input_desc, void* input,
                                          ovraTensorDescriptor_t weight_desc, void* weight,
                                          ovraTensorDescriptor_t bias_desc, void* bias,
                                          ovraTransformerLayernormMode_t layernorm_mode,
                                          ovraTensorDescriptor_t layernorm_scale_desc, void* layernorm_scale,
                                          ovraTensorDescriptor_t layernorm_bias_desc, void* layernorm_bias,
                                          ovraTensorDescriptor_t output_desc, void* output,
                                          ovraTensorDescriptor_t layernorm_output_desc, void* layernorm_output) {
  constexpr const char* kOp = "ovraBertBaseCasedPost";
  OP_CHECK(kOp, handle != NULL);
  const int arch = loggedArch(kOp, handle);
  OP_CHECK_MSG(arch == OVRA_QDX370, OVRA_STATUS_BAD_PARAM,
               "This QDX does not support ovraBertBaseCasedPost OP,"
                   << "ovraBertBaseCasedPost just matches QDX370 series.");
  vuskQueue_t queue = nullptr;
  ovraGetQueue(handle, &queue);

  fn::TensorShape out, in, w, ln_out, ln_scale, ln_bias;
  // bias_desc is not in this list because it is optional; it is read separately below.
  ovraStatus_t st = readRequired(kOp, {{"output_desc", output_desc, &out},
                                       {"input_desc", input_desc, &in},
                                       {"weight_desc", weight_desc, &w},
                                       {"layernorm_output_desc", layernorm_output_desc, &ln_out},
                                       {"layernorm_scale_desc", layernorm_scale_desc, &ln_scale},
                                       {"layernorm_bias_desc", layernorm_bias_desc, &ln_bias}});
  if (st != OVRA_STATUS_SUCCESS) return st;
  // With no bias descriptor, b is a default TensorShape. Its dim, dims and dtype are copied into
  // locals below but checked only under has_bias.
  const bool has_bias = bias_desc != NULL;
  const fn::TensorShape b = has_bias ? fn::readTensor(bias_desc) : fn::TensorShape();

  const int input_dim = in.dim, output_dim = out.dim, weight_dim = w.dim, layernorm_output_dim = ln_out.dim;
  const int bias_dim = b.dim, layernorm_scale_dim = ln_scale.dim, layernorm_bias_dim = ln_bias.dim;
  OP_CHECK(kOp, input_dim == 3);
  OP_CHECK(kOp, output_dim == 2);
  OP_CHECK(kOp, weight_dim == 2);
  OP_CHECK(kOp, layernorm_output_dim == 3);
  if (has_bias) OP_CHECK(kOp, bias_dim == 1);
  OP_CHECK(kOp, layernorm_scale_dim == 1);
  OP_CHECK(kOp, layernorm_bias_dim == 1);

  // Here the pointers are checked after the ranks, whereas ovraBertPost checks pointers first.
  st = fn::checkPointers(kOp, {{true, "input", input},
                               {true, "weight", weight},
                               {true, "output", output},
                               {true, "layernorm_output", layernorm_output},
                               {true, "layernorm_scale", layernorm_scale},
                               {true, "layernorm_bias", layernorm_bias}});
  if (st != OVRA_STATUS_SUCCESS) return st;
  // Descriptor and pointer must agree. A bias descriptor with a NULL bias fails, and so does a
  // bias without a descriptor.
  if (has_bias) {
    OP_CHECK(kOp, bias != NULL);
  } else {
    OP_CHECK(kOp, bias == NULL);
  }

  // outer_size comes from the weight's first dim and here must be 512, 768 or 1024, unlike the
  // 2..64 class count of ovraBertPost.
  const int batch_size = in.dims[0], seq_len = in.dims[1], hidden_size = in.dims[2], outer_size = w.dims[0];
  OP_CHECK(kOp, batch_size > 0);
  OP_CHECK(kOp, seq_len > 0);
  OP_CHECK(kOp, outer_size == 512 || outer_size == 768 || outer_size == 1024);
  OP_CHECK(kOp, hidden_size == 512 || hidden_size == 768 || hidden_size == 1024);

  const int *output_dims = out.dims, *weight_dims = w.dims, *layernorm_output_dims = ln_out.dims;
  const int *layernorm_scale_dims = ln_scale.dims, *layernorm_bias_dims = ln_bias.dims, *bias_dims = b.dims;
  // Shapes that pass: input [4, 128, 768], weight [1024, 768], output [4, 1024], layernorm_output
  // [4, 128, 768], layernorm scale and bias [768].
  OP_CHECK(kOp, output_dims[0] == batch_size);
  OP_CHECK(kOp, output_dims[1] == outer_size);
  OP_CHECK(kOp, weight_dims[1] == hidden_size);
  OP_CHECK(kOp, layernorm_output_dims[0] == batch_size);
  OP_CHECK(kOp, layernorm_output_dims[1] == seq_len);
  OP_CHECK(kOp, layernorm_output_dims[2] == hidden_size);
  OP_CHECK(kOp, layernorm_scale_dims[0] == hidden_size);
  OP_CHECK(kOp, layernorm_bias_dims[0] == hidden_size);

  const ovraDataType_t input_data_type = in.dtype, weight_data_type = w.dtype;
  const ovraDataType_t layernorm_scale_dtype = ln_scale.dtype, layernorm_bias_dtype = ln_bias.dtype;
  const ovraDataType_t output_dtype = out.dtype, layernorm_output_dtype = ln_out.dtype, bias_dtype = b.dtype;
  // Every float tensor must match the input type, FLOAT or HALF, while the weight must be HALF;
  // the launch below passes OVRA_DTYPE_HALF for it directly.
  OP_CHECK(kOp, layernorm_scale_dtype == input_data_type);
  OP_CHECK(kOp, layernorm_bias_dtype == input_data_type);
  OP_CHECK(kOp, output_dtype == input_data_type);
  OP_CHECK(kOp, layernorm_output_dtype == input_data_type);
  OP_CHECK(kOp, input_data_type == OVRA_DTYPE_FLOAT || input_data_type == OVRA_DTYPE_HALF);
  OP_CHECK(kOp, weight_data_type == OVRA_DTYPE_HALF);
  if (has_bias) {
    OP_CHECK(kOp, bias_dims[0] == outer_size);
    OP_CHECK(kOp, bias_dtype == input_data_type);
  }
  // Only the pre-layernorm mode is accepted, and the mode is not passed to the kernel.
  OP_CHECK(kOp, layernorm_mode == OVRA_TRANSFORMER_PRE_LAYERNORM);
  // The kernel takes int sizes: the sequences must have fewer than 2^31 elements.
  OP_CHECK(kOp, int64_t{batch_size} * seq_len * hidden_size <= INT32_MAX);

  vuskDim3_t kDim = {1, 1, 1};
  vuskFunctionType_t kType = VUSK_FUNC_TYPE_UNION4;
  // On a context with a cluster limit of 8 this policy gives {16, 2, 1}, twice the tasks that
  // ovraBertPost's policy gives.
  OP_CHECK(kOp, OVRA_STATUS_SUCCESS == policyFuncBasedCase(handle, &kDim, &kType));

  ovra_extra::gen_case::GenCaseScope rec("bert_post", "BERT_POST");
  if (rec) {
    rec.handle(handle);
    rec.input("input", input, input_desc, 0.1, -0.1)
        .input("weight", weight, weight_desc, 0.1, -0.1)
        .input("bias", bias, bias_desc, 0.1, -0.1)
        .input("ln_weight", layernorm_scale, layernorm_scale_desc, 0.1, -0.1)
        .input("ln_bias", layernorm_bias, layernorm_bias_desc, 0.1, -0.1)
        .output("output", output, output_desc)
        .output("ln_output", layernorm_output, layernorm_output_desc);
    // use_bias follows the bias pointer, which the checks above tie to bias_desc.
    rec.param("batch_size", batch_size)
        .param("seq_len", seq_len)
        .param("hidden_size", hidden_size)
        .param("outer_size", outer_size)
        .param("layernorm_mode", "TRANSFORMER_PRE_LAYERNORM")
        .param("use_bias", boolText(bias != NULL))
        .param("based_case", "true");
    rec.testParam(true, true, false, 0.003f, 0.003f, 0.f);
    rec.serialize();
  }

  VLOG(5) << "Launch Kernel QDXBertPostLayerNorm";
  const ovra_extra::LaunchConfig cfg{kDim, kType, queue};
  // Takes no workspace, and bias may be NULL here.
  CHECK_KERNEL_LAUNCH(cfg, "QDXBertPostLayerNorm", QDXBertPostLayerNorm, output, layernorm_output, input, weight, bias,
                      layernorm_scale, layernorm_bias, input_data_type, OVRA_DTYPE_HALF, batch_size, seq_len,
                      hidden_size, outer_size);
  return OVRA_STATUS_SUCCESS;
}
