// Fused layer norm (deprecated in favour of the fused norm): descriptor,
// workspace query and compute function. Layer norm of a [batch, ci] FLOAT or
// HALF tensor with optional bias and residual, on arch 372 and 592.
#include <atomic>

#include "api/api_impl.h"
#include "core/check.h"
#include "core/gen_case/gen_case.h"
#include "core/logging.h"
#include "core/runtime/device.h"
#include "kernels/fuse_layernorm/fuse_norm_common.h"

// Stored by the set function and copied at the start of each compute call. Nothing here is checked
// until then.
struct ovraFuseLayerNormStruct {
  float eps;
  bool has_bias;
  bool has_residual;
  // When set, output_before_layernorm becomes a required tensor and pointer. When clear, it is not
  // checked.
  bool store_output_before_layernorm;
  // Compared against the input dtype at compute time: FLOAT input needs FLOAT, and HALF input
  // accepts FLOAT or HALF.
  ovraDataType_t math_pre;
};

namespace {

namespace fn = ovra_extra::fuse_norm;
namespace host = ovra_extra::host;

void warnDeprecatedOnce() {
  static std::atomic<bool> warned{false};
  // The plain load spares later calls the atomic write. exchange returns the old value, so among
  // racing first callers only one logs.
  if (!warned.load(std::memory_order_relaxed) && !warned.exchange(true)) {
    LOG_WARNING << "[ovraFuseLayerNorm] is deprecated and will be "
                << "removed in the future release. Please use [ovraFuseNorm] instead.";
  }
}

}  // namespace

ovraStatus_t trelk__ovraCreateFuseLayerNormDescriptor(ovraFuseLayerNormDescriptor_t* fuse_layernorm_desc) {
  return host::createDescriptor("[ovraCreateFuseLayerNormDescriptor]", "fuse_layernorm_desc", fuse_layernorm_desc);
}

ovraStatus_t trelk__ovraSetFuseLayerNormDescriptor(ovraFuseLayerNormDescriptor_t fuse_layernorm_desc, float eps,
                                                   bool has_bias, bool has_residual, bool store_output_before_layernorm,
                                                   ovraDataType_t math_pre) {
  // Only the NULL descriptor is refused here. eps and math_pre are stored without validation and
  // checked only by the compute call.
  OP_CHECK("[ovraSetFuseLayerNormDescriptor]", fuse_layernorm_desc != NULL);
  *fuse_layernorm_desc = {eps, has_bias, has_residual, store_output_before_layernorm, math_pre};
  return OVRA_STATUS_SUCCESS;
}

ovraStatus_t trelk__ovraDestroyFuseLayerNormDescriptor(ovraFuseLayerNormDescriptor_t fuse_layernorm_desc) {
  return host::destroyDescriptor("[ovraDestroyFuseLayerNormDescriptor]", "fuse_layernorm_desc", fuse_layernorm_desc);
}

// The size pointer is checked like the other arguments: never a write through NULL.
ovraStatus_t trelk__ovraGetFuseLayerNormWorkspaceSize(ovraHandle_t handle,
                                                      ovraFuseLayerNormDescriptor_t fuse_layernorm_desc,
                                                      ovraTensorDescriptor_t input_desc, size_t* workspace_size) {
  // All checks, including the one on the size pointer, happen inside the helper.
  return host::noWorkspaceNeeded("[ovraGetFuseLayerNormWorkspaceSize]", "fuse_layernorm_desc", handle,
                                 fuse_layernorm_desc, input_desc, workspace_size);
}

// Runs in a fixed order: descriptor and shape checks, an early return on empty input, pointer
// checks, optional case recording, then the launch.
ovraStatus_t trelk__ovraFuseLayerNorm(ovraHandle_t handle, ovraFuseLayerNormDescriptor_t fuse_layernorm_desc,
                                      ovraTensorDescriptor_t input_desc, const void* input,
                                      ovraTensorDescriptor_t layernorm_scale_desc, const void* layernorm_scale,
                                      ovraTensorDescriptor_t layernorm_bias_desc, const void* layernorm_bias,
                                      ovraTensorDescriptor_t residual_desc, const void* residual,
                                      ovraTensorDescriptor_t bias_desc, const void* bias,
                                      ovraTensorDescriptor_t output_desc, void* output,
                                      ovraTensorDescriptor_t output_before_layernorm_desc,
                                      void* output_before_layernorm, void* workspace, size_t workspace_size) {
  constexpr const char* kOp = "[ovraFuseLayerNorm]";
  warnDeprecatedOnce();
  OP_CHECK(kOp, handle != NULL);
  OP_CHECK(kOp, fuse_layernorm_desc != NULL);
  OP_CHECK(kOp, input_desc != NULL);
  OP_CHECK(kOp, layernorm_scale_desc != NULL);
  OP_CHECK(kOp, layernorm_bias_desc != NULL);

  // The settings are copied once, so every check and the launch use the same values.
  const ovraFuseLayerNormStruct desc = *fuse_layernorm_desc;
  const host::HandleFacts facts = host::readHandle(handle);
  const host::TensorShape in = host::readTensor(input_desc);
  const host::TensorShape scale_shape = host::readTensor(layernorm_scale_desc);
  const host::TensorShape bias_shape = host::readTensor(layernorm_bias_desc);
  const ovraDataType_t input_dtype = in.dtype, math_pre = desc.math_pre;
  // batch and ci become the row count and the row width of the normalisation.
  const int input_dim = in.dim, batch = in.dims[0], ci = in.dims[1];
  const int layernorm_scale_desc_dim = scale_shape.dim, layernorm_bias_desc_dim = bias_shape.dim;
  const int* layernorm_scale_desc_dims = scale_shape.dims;
  const int* layernorm_bias_desc_dims = bias_shape.dims;
  const ovraDataType_t layernorm_scale_desc_dtype = scale_shape.dtype, layernorm_bias_desc_dtype = bias_shape.dtype;

  OP_CHECK(kOp, input_dim == 2);
  // A dimension beyond int was saturated by the read: refuse it rather than
  // normalise fewer rows than the tensor holds.
  const bool input_dims_fit_int = in.status == OVRA_STATUS_SUCCESS;
  OP_CHECK(kOp, input_dims_fit_int);
  OP_CHECK(kOp, layernorm_scale_desc_dim == 1);
  OP_CHECK(kOp, layernorm_bias_desc_dim == 1);
  OP_CHECK(kOp, layernorm_scale_desc_dims[0] == ci);
  OP_CHECK(kOp, layernorm_bias_desc_dims[0] == ci);
  OP_CHECK(kOp, input_dtype == OVRA_DTYPE_FLOAT || input_dtype == OVRA_DTYPE_HALF);
  OP_CHECK(kOp, input_dtype == layernorm_scale_desc_dtype);
  OP_CHECK(kOp, input_dtype == layernorm_bias_desc_dtype);
  // FLOAT input must compute in FLOAT. HALF input may compute in FLOAT or HALF.
  if (input_dtype == OVRA_DTYPE_FLOAT) {
    OP_CHECK(kOp, input_dtype == math_pre);
  } else {
    OP_CHECK(kOp, math_pre == OVRA_DTYPE_FLOAT || math_pre == OVRA_DTYPE_HALF);
  }
  // Each entry gives a flag, the names used in messages, a descriptor and an expected rank. The
  // helper compares it with batch, ci and the input dtype. A clear flag skips the entry.
  ovraStatus_t st = host::checkTensors(kOp,
                                       {{desc.has_residual, "residual_desc", "residual", residual_desc, 2},
                                        {desc.has_bias, "bias_desc", "bias", bias_desc, 1},
                                        {desc.store_output_before_layernorm, "output_before_layernorm_desc",
                                         "output_before_layernorm", output_before_layernorm_desc, 2},
                                        {true, "output_desc", "output", output_desc, 2}},
                                       batch, ci, input_dtype);
  if (st != OVRA_STATUS_SUCCESS) return st;
  // Rows wider than 12800 are refused.
  OP_CHECK(kOp, ci <= 12800);
  const int arch = ovra_extra::runtime::getArch(facts.device);
  // Archs other than 372 and 592 return OVRA_STATUS_MISMATCH.
  OP_CHECK_MSG(arch == 372 || arch == 592, OVRA_STATUS_MISMATCH,
               "[ovraFuseLayerNorm] arch check failed: Only support OVRA_QDX370, OVRA_QDX500 series");
  // An empty input returns success before the pointer checks below, so NULL data pointers pass for
  // zero elements.
  if (ovraGetTensorElementNum(input_desc) == 0) {
    VLOG(5) << "ovraFuseLayerNorm skip zero element tensor.";
    return OVRA_STATUS_SUCCESS;
  }
  // Data pointers follow the same flags as the tensors. The workspace pointer is required only
  // when workspace_size is above 0.
  st = host::checkPointers(kOp, {{true, "input", input},
                                 {true, "layernorm_scale", layernorm_scale},
                                 {true, "layernorm_bias", layernorm_bias},
                                 {desc.has_residual, "residual", residual},
                                 {desc.has_bias, "bias", bias},
                                 {desc.store_output_before_layernorm, "output_before_layernorm",
                                  output_before_layernorm},
                                 {true, "output", output},
                                 {workspace_size > 0, "workspace", workspace}});
  if (st != OVRA_STATUS_SUCCESS) return st;

  ovra_extra::gen_case::GenCaseScope rec("fuse_layernorm", "FUSE_LAYERNORM");
  if (rec) {
    rec.handle(handle);
    rec.input("input", input, input_desc);
    rec.input("layernorm_scale", layernorm_scale, layernorm_scale_desc);
    rec.input("layernorm_bias", layernorm_bias, layernorm_bias_desc);
    if (desc.has_residual) rec.input("residual", residual, residual_desc);
    if (desc.has_bias) rec.input("bias", bias, bias_desc);
    rec.output("output", output, output_desc);
    if (desc.store_output_before_layernorm)
      rec.output("output_before_layernorm", output_before_layernorm, output_before_layernorm_desc);
    rec.param("eps", desc.eps)
        .param("has_bias", desc.has_bias)
        .param("has_residual", desc.has_residual)
        .param("store_output_before_layernorm", desc.store_output_before_layernorm)
        .param("math_pre", math_pre);
    // Recorded tolerances depend only on the input dtype.
    rec.testParam(true, true, false, fn::recordedThreshold(input_dtype), fn::recordedThreshold(input_dtype), 0.f);
    rec.serialize();
  }

  // The launch shape comes from the handle's facts, not from the tensor sizes.
  const ovra_extra::LaunchConfig cfg = fn::operatorLaunchConfig(facts);
  VLOG(5) << "[ovraFuseLayerNorm]: Launch Kernel QDXaddBiasResidualLayerNorm<<<Union" << static_cast<int>(cfg.type)
          << ", " << cfg.dim.x << ", " << cfg.dim.y << ", " << cfg.dim.z << ">>>";
  // Layer norm with both norm scale and norm bias, and no scalar scale.
  const fn::RowNormArgs args{output,
                             output_before_layernorm,
                             input,
                             layernorm_scale,
                             layernorm_bias,
                             residual,
                             bias,
                             batch,
                             ci,
                             desc.eps,
                             1.0f,
                             true,
                             true,
                             desc.has_bias,
                             desc.has_residual,
                             desc.store_output_before_layernorm,
                             workspace_size,
                             workspace,
                             OVRA_TRANSFORMER_LAYERNORM};
  // The kernel is chosen from kFuseLayerNormKernels by input dtype and math_pre. Its status is
  // returned unchanged.
  return fn::launchRowNorm(kOp, fn::kFuseLayerNormKernels, input_dtype, math_pre, cfg, args);
}
