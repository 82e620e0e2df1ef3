// Fused norm: descriptor, workspace query and compute function. Layer, RMS or
// scale norm of a [batch, ci] FLOAT, HALF or BFLOAT16 tensor with optional
// bias, residual, norm scale and norm bias, on arch 372 and 592 (bfloat16 on
// 592 only).
#include "api/api_impl.h"
#include "core/check.h"
#include "core/gen_case/gen_case.h"
#include "core/logging.h"
#include "core/runtime/device.h"
#include "kernels/fuse_layernorm/fuse_norm_common.h"

// Settings that the Set call writes in full and that the compute call copies by value. math_pre is
// the compute type and is checked only against the input's type at compute time. mode selects
// layer, RMS or scale norm. The five flags reach the kernel unchanged.
struct ovraFuseNormStruct {
  float eps;
  float scale;
  bool has_norm_scale;
  bool has_norm_bias;
  bool has_bias;
  bool has_residual;
  bool store_output_before_norm;
  ovraDataType_t math_pre;
  ovraTransformerNormType_t mode;
};

namespace {

namespace fn = ovra_extra::fuse_norm;
namespace host = ovra_extra::host;

// Used in the bfloat16 check. The general arch check below compares against the literal values 372
// and 592.
constexpr int OVRA_QDX500 = 592;

}  // namespace

ovraStatus_t trelk__ovraCreateFuseNormDescriptor(ovraFuseNormDescriptor_t* fuse_norm_desc) {
  return host::createDescriptor("[ovraCreateFuseNormDescriptor]", "fuse_norm_desc", fuse_norm_desc);
}

ovraStatus_t trelk__ovraSetFuseNormDescriptor(ovraFuseNormDescriptor_t fuse_norm_desc, float eps, float scale,
                                              bool has_norm_scale, bool has_norm_bias, bool has_bias, bool has_residual,
                                              bool store_output_before_norm, ovraDataType_t math_pre,
                                              ovraTransformerNormType_t mode) {
  constexpr const char* kOp = "[ovraSetFuseNormDescriptor]";
  // eps, scale and math_pre are stored without any check here; math_pre is validated later,
  // against the input type, in the compute call.
  OP_CHECK(kOp, fuse_norm_desc != NULL);
  // Unsigned test: negative modes fail too.
  OP_CHECK(kOp, mode == OVRA_TRANSFORMER_LAYERNORM || mode == OVRA_TRANSFORMER_RMSNORM ||
                    mode == OVRA_TRANSFORMER_SCALENORM);
  // Layer norm must have both affine tensors, while RMS norm may have either, both or neither.
  // Scale norm may keep has_norm_scale set, because the compute call ignores it for that mode.
  if (mode == OVRA_TRANSFORMER_LAYERNORM) OP_CHECK(kOp, has_norm_scale && has_norm_bias);
  if (mode == OVRA_TRANSFORMER_SCALENORM) OP_CHECK(kOp, has_norm_bias == false);
  *fuse_norm_desc = {eps,      scale, has_norm_scale, has_norm_bias, has_bias, has_residual, store_output_before_norm,
                     math_pre, mode};
  return OVRA_STATUS_SUCCESS;
}

ovraStatus_t trelk__ovraDestroyFuseNormDescriptor(ovraFuseNormDescriptor_t fuse_norm_desc) {
  return host::destroyDescriptor("[ovraDestroyFuseNormDescriptor]", "fuse_norm_desc", fuse_norm_desc);
}

ovraStatus_t trelk__ovraGetFuseNormWorkspaceSize(ovraHandle_t handle, ovraFuseNormDescriptor_t fuse_norm_desc,
                                                 ovraTensorDescriptor_t input_desc, size_t* workspace_size) {
  // The row kernels ignore workspace and workspace_size, so the size reported here can stay
  // independent of the descriptor and the input shape.
  return host::noWorkspaceNeeded("[ovraGetFuseNormWorkspaceSize]", "fuse_norm_desc", handle, fuse_norm_desc, input_desc,
                                 workspace_size);
}

// Steps run in this order: handles, input rank and dtype pairing, optional tensor shapes, the ci
// limit, arch, the empty-tensor exit, data pointers, case recording, then launch. A pointer is
// inspected only after all descriptor checks pass, and only when the tensor holds elements.
ovraStatus_t trelk__ovraFuseNorm(ovraHandle_t handle, ovraFuseNormDescriptor_t fuse_norm_desc,
                                 ovraTensorDescriptor_t input_desc, const void* input,
                                 ovraTensorDescriptor_t norm_scale_desc, const void* norm_scale,
                                 ovraTensorDescriptor_t norm_bias_desc, const void* norm_bias,
                                 ovraTensorDescriptor_t residual_desc, const void* residual,
                                 ovraTensorDescriptor_t bias_desc, const void* bias, void* workspace,
                                 size_t workspace_size, ovraTensorDescriptor_t output_desc, void* output,
                                 ovraTensorDescriptor_t output_before_norm_desc, void* output_before_norm) {
  constexpr const char* kOp = "[ovraFuseNorm]";
  OP_CHECK(kOp, handle != NULL);
  OP_CHECK(kOp, fuse_norm_desc != NULL);
  OP_CHECK(kOp, input_desc != NULL);

  // Taken as a snapshot, so every later step reads the same settings.
  const ovraFuseNormStruct desc = *fuse_norm_desc;
  const ovraDataType_t math_pre = desc.math_pre;
  const ovraTransformerNormType_t mode = desc.mode;
  VLOG(5) << "eps: " << static_cast<double>(desc.eps);
  VLOG(5) << "scale: " << static_cast<double>(desc.scale);
  VLOG(5) << "has_norm_scale: " << desc.has_norm_scale;
  VLOG(5) << "has_norm_bias: " << desc.has_norm_bias;
  VLOG(5) << "has_bias: " << desc.has_bias;
  VLOG(5) << "has_residual: " << desc.has_residual;
  VLOG(5) << "store_output_before_norm: " << desc.store_output_before_norm;
  VLOG(5) << "math_pre: " << static_cast<int>(math_pre);
  VLOG(5) << "mode: " << static_cast<int>(mode);

  const host::HandleFacts facts = host::readHandle(handle);
  const host::TensorShape in = host::readTensor(input_desc);
  const int input_dim = in.dim;
  // The input is read as [batch, ci]. Each of the batch rows is normalised over its ci values.
  OP_CHECK(kOp, input_dim == 2);
  // A dimension beyond int was saturated by the read: refuse it rather than
  // normalise fewer rows than the tensor holds.
  const bool input_dims_fit_int = in.status == OVRA_STATUS_SUCCESS;
  OP_CHECK(kOp, input_dims_fit_int);
  const int batch = in.dims[0], ci = in.dims[1];
  const ovraDataType_t input_dtype = in.dtype;
  VLOG(5) << "input_dtype: " << static_cast<int>(input_dtype);

  OP_CHECK(kOp,
           input_dtype == OVRA_DTYPE_FLOAT || input_dtype == OVRA_DTYPE_HALF || input_dtype == OVRA_DTYPE_BFLOAT16);
  // The accepted pairs are float/float, half/float, half/half, bfloat16/float and
  // bfloat16/bfloat16. These match the storage and compute type pairs the row kernels are
  // instantiated for.
  if (input_dtype == OVRA_DTYPE_FLOAT) {
    OP_CHECK(kOp, input_dtype == math_pre);
  } else if (input_dtype == OVRA_DTYPE_HALF) {
    OP_CHECK(kOp, math_pre == OVRA_DTYPE_FLOAT || math_pre == OVRA_DTYPE_HALF);
  } else {
    OP_CHECK_NOTE(kOp, math_pre == OVRA_DTYPE_BFLOAT16 || math_pre == OVRA_DTYPE_FLOAT,
                  "Compute data type must be float32 or bfloat16 when data type is bfloat16.");
  }

  // Scale norm has only its scalar scale: the norm scale is neither checked nor used.
  const bool uses_norm_scale = desc.has_norm_scale && mode != OVRA_TRANSFORMER_SCALENORM;
  // Each entry gives an enable flag, names for messages, the descriptor and an expected rank. Rank
  // 1 is used for the per-column vectors, of which the kernel reads ci values, and rank 2 for the
  // [batch, ci] tensors. All of them are checked against the input's batch, ci and dtype.
  ovraStatus_t st = host::checkTensors(
      kOp,
      {{uses_norm_scale, "norm_scale_desc", "norm_scale_desc", norm_scale_desc, 1},
       {desc.has_norm_bias, "norm_bias_desc", "norm_bias_desc", norm_bias_desc, 1},
       {desc.has_residual, "residual_desc", "residual", residual_desc, 2},
       {desc.has_bias, "bias_desc", "bias", bias_desc, 1},
       {desc.store_output_before_norm, "output_before_norm_desc", "output_before_norm", output_before_norm_desc, 2},
       {true, "output_desc", "output", output_desc, 2}},
      batch, ci, input_dtype);
  if (st != OVRA_STATUS_SUCCESS) return st;
  // Each kernel worker allocates two float rows of ci values. It hands out blocks of max(1, 32768
  // / ci) rows, so ci = 16384 gives blocks of 2 rows.
  OP_CHECK(kOp, ci <= 16384);

  const int arch = ovra_extra::runtime::getArch(facts.device);
  // This failure returns a mismatch status, not the status OP_CHECK gives.
  OP_CHECK_MSG(arch == 372 || arch == 592, OVRA_STATUS_MISMATCH,
               "[ovraFuseNorm] arch check failed: Only support OVRA_QDX500, OVRA_QDX370 series");
  if (input_dtype == OVRA_DTYPE_BFLOAT16)
    OP_CHECK_NOTE(kOp, arch == OVRA_QDX500, "BFLOAT16 is only supported on QDX500 series.");
  // Reached only after the shape checks, so a tensor with zero rows or columns succeeds without
  // its pointers being checked and without a launch.
  if (ovraGetTensorElementNum(input_desc) == 0) {
    VLOG(5) << "ovraFuseNorm skip zero element tensor.";
    return OVRA_STATUS_SUCCESS;
  }

  // Only buffers that will be read or written must be non-null. The workspace is required only
  // when a nonzero size is passed, and the norm scale is not required for scale norm.
  st = host::checkPointers(kOp, {{true, "input", input},
                                 {uses_norm_scale, "norm_scale", norm_scale},
                                 {desc.has_norm_bias, "norm_bias", norm_bias},
                                 {desc.has_residual, "residual", residual},
                                 {desc.has_bias, "bias", bias},
                                 {desc.store_output_before_norm, "output_before_norm", output_before_norm},
                                 {true, "output", output},
                                 {workspace_size != 0, "workspace", workspace}});
  if (st != OVRA_STATUS_SUCCESS) return st;

  // Recording happens only when the scope is active. The recorded key for the pre-norm output is
  // store_output_before_layernorm, not the descriptor field's name.
  ovra_extra::gen_case::GenCaseScope rec("fuse_layernorm", "FUSE_LAYERNORM");
  if (rec) {
    rec.handle(handle);
    rec.input("input", input, input_desc);
    if (uses_norm_scale) rec.input("norm_scale", norm_scale, norm_scale_desc);
    if (desc.has_norm_bias) rec.input("norm_bias", norm_bias, norm_bias_desc);
    if (desc.has_residual) rec.input("residual", residual, residual_desc);
    if (desc.has_bias) rec.input("bias", bias, bias_desc);
    rec.output("output", output, output_desc);
    if (desc.store_output_before_norm) rec.output("output_before_norm", output_before_norm, output_before_norm_desc);
    rec.param("eps", desc.eps)
        .param("scale", desc.scale)
        .param("has_norm_scale", desc.has_norm_scale)
        .param("has_norm_bias", desc.has_norm_bias)
        .param("has_bias", desc.has_bias)
        .param("has_residual", desc.has_residual)
        .param("store_output_before_layernorm", desc.store_output_before_norm)
        .param("math_pre", math_pre)
        .param("mode", mode);
    rec.testParam(true, true, false, fn::recordedThreshold(input_dtype), fn::recordedThreshold(input_dtype), 0.f);
    rec.serialize();
  }

  const ovra_extra::LaunchConfig cfg = fn::operatorLaunchConfig(facts);
  VLOG(5) << "[ovraFuseNorm]: Launch Kernel QDXaddBiasResidualLayerNorm<<<Union" << static_cast<int>(cfg.type) << ", "
          << cfg.dim.x << ", " << cfg.dim.y << ", " << cfg.dim.z << ">>>";
  // The fields follow the kernels' parameter order. has_norm_scale is passed as stored, even for
  // scale norm, because the kernel drops the norm scale and bias for that mode itself.
  const fn::RowNormArgs args{output,
                             output_before_norm,
                             input,
                             norm_scale,
                             norm_bias,
                             residual,
                             bias,
                             batch,
                             ci,
                             desc.eps,
                             desc.scale,
                             desc.has_norm_scale,
                             desc.has_norm_bias,
                             desc.has_bias,
                             desc.has_residual,
                             desc.store_output_before_norm,
                             workspace_size,
                             workspace,
                             mode};
  // The kernel is picked from the table by the pair of input type and math_pre, and its status is
  // the call's result.
  return fn::launchRowNorm(kOp, fn::kFuseNormKernels, input_dtype, math_pre, cfg, args);
}
