// Masked scale softmax backward: the gradient of a last-axis softmax whose
// result went through dropout and a scale. Checks, launch sizing from the
// device's LRAM, test-case recording and the launch of one kernel. What the
// kernels compute: docs/kernels.md.
#include <cstdint>
#include <initializer_list>
#include <utility>

#include "api/api_impl.h"
#include "core/check.h"
#include "core/gen_case/gen_case.h"
#include "core/launch.h"
#include "core/logging.h"
#include "core/runtime/device.h"
#include "core/operator_helpers.h"
#include "kernels/masked_scale_softmax_backward/masked_scale_softmax_backward_kernels.h"
#include "kernels/masked_softmax/softmax_host_common.h"

namespace {

namespace fn = ovra_extra::host;
using ovra_extra::softmax::DIM_MAX;

// This prefix starts every check message and log line of the operator.
constexpr const char* kOp = "[ovraMaskedScaleSoftmaxBackward]";

// Dimension i of y against another tensor's: "<op> Check failed: y_desc->dims[i] == <t>_desc->dims[i]. But now ...".
ovraStatus_t checkDimension(int i, const int* y_dims, const int* other_dims, const char* other) {
  // The message names both tensors and both extents, so a failed dimension check can be diagnosed
  // from the log alone.
  OP_CHECK_MSG(y_dims[i] == other_dims[i], OVRA_STATUS_BAD_PARAM,
               kOp << " Check failed: y_desc->dims[" << i << "] == " << other << "_desc->dims[" << i << "]. But now"
                   << " y_desc->dims[" << i << "] is " << y_dims[i] << ", and " << other << "_desc->dims[" << i
                   << "] is " << other_dims[i] << ".");
  return OVRA_STATUS_SUCCESS;
}

}  // namespace

ovraStatus_t trelk__ovraMaskedScaleSoftmaxBackward(ovraHandle_t handle, int axis, float scale,
                                                   const ovraTensorDescriptor_t y_desc, const void* y,
                                                   const ovraTensorDescriptor_t diff_y_desc, const void* diff_y,
                                                   const ovraTensorDescriptor_t mask_desc, const void* mask, float p,
                                                   const ovraTensorDescriptor_t diff_x_desc, void* diff_x) {
  // p is checked before anything else because the next line divides by 1 - p.
  OP_CHECK(kOp, p >= 0.f && p <= 1.f);
  // Example: scale 2 and p 0.5 give 2 / 0.5 = 4. When p is 1, every element was dropped, so the
  // factor is 0 instead of a division by zero.
  const float dropout_scale = p == 1.f ? 0.f : scale / (1.f - p);
  OP_CHECK(kOp, handle != NULL);
  OP_CHECK(kOp, y_desc != NULL);
  OP_CHECK(kOp, diff_y_desc != NULL);
  OP_CHECK(kOp, diff_x_desc != NULL);
  OP_CHECK(kOp, mask_desc != NULL);

  // The four shapes are read once here; all later checks and the launch use these copies.
  const fn::TensorShape yt = fn::readTensor(y_desc), dyt = fn::readTensor(diff_y_desc);
  const fn::TensorShape mt = fn::readTensor(mask_desc), dxt = fn::readTensor(diff_x_desc);
  const ovraTensorLayout_t y_layout = yt.layout, diff_y_layout = dyt.layout;
  const ovraTensorLayout_t mask_layout = mt.layout, diff_x_layout = dxt.layout;
  const int y_dim = yt.dim, diff_y_dim = dyt.dim, mask_dim = mt.dim, diff_x_dim = dxt.dim;
  const ovraDataType_t y_dtype = yt.dtype, diff_y_dtype = dyt.dtype, mask_dtype = mt.dtype, diff_x_dtype = dxt.dtype;

  OP_CHECK(kOp, y_layout == OVRA_LAYOUT_ARRAY);
  OP_CHECK(kOp, diff_y_layout == OVRA_LAYOUT_ARRAY);
  OP_CHECK(kOp, mask_layout == OVRA_LAYOUT_ARRAY);
  OP_CHECK(kOp, diff_x_layout == OVRA_LAYOUT_ARRAY);
  // DIM_MAX is 4 here: all four tensors must be 4-D.
  OP_CHECK_NOTE(kOp, y_dim == DIM_MAX, "y's dimension must be 4!");
  OP_CHECK_NOTE(kOp, diff_y_dim == DIM_MAX, "diff_y's dimension must be 4!");
  OP_CHECK_NOTE(kOp, mask_dim == DIM_MAX, "mask's dimension must be 4!");
  OP_CHECK_NOTE(kOp, diff_x_dim == DIM_MAX, "diff_x's dimension must be 4!");
  OP_CHECK(kOp, y_dtype == OVRA_DTYPE_HALF || y_dtype == OVRA_DTYPE_FLOAT);
  // y and diff_y must share one element type, which selects the kernel. diff_x may differ, so its
  // type is passed to the kernel.
  OP_CHECK(kOp, y_dtype == diff_y_dtype);
  OP_CHECK(kOp, mask_dtype == OVRA_DTYPE_UINT8);
  OP_CHECK(kOp, diff_x_dtype == OVRA_DTYPE_HALF || diff_x_dtype == OVRA_DTYPE_FLOAT);
  // Only the last axis of a 4-D tensor is allowed, written either as -1 or as 3.
  OP_CHECK(kOp, axis == -1 || axis == 3);
  // The checks run dimension by dimension, and within each dimension against diff_y, then mask,
  // then diff_x. The first mismatch is the one reported.
  for (int i = 0; i < DIM_MAX; ++i) {
    for (const auto& other : {std::make_pair(dyt.dims, "diff_y"), std::make_pair(mt.dims, "mask"),
                              std::make_pair(dxt.dims, "diff_x")}) {
      const ovraStatus_t st = checkDimension(i, yt.dims, other.first, other.second);
      if (st != OVRA_STATUS_SUCCESS) return st;
    }
  }
  // Empty tensors return success after the shape checks but before the pointer checks, so null
  // data pointers are accepted when there is nothing to compute.
  if (ovraGetTensorElementNum(y_desc) == 0 || ovraGetTensorElementNum(diff_y_desc) == 0 ||
      ovraGetTensorElementNum(diff_x_desc) == 0 || ovraGetTensorElementNum(mask_desc) == 0) {
    VLOG(5) << kOp << " skip zero element tensor.";
    return OVRA_STATUS_SUCCESS;
  }
  // All four shapes are equal at this point, so this bound on y holds for every tensor. It also
  // lets d01 below fit in an int.
  OP_CHECK_MSG(ovraGetTensorElementNum(y_desc) < (uint64_t{1} << 31), OVRA_STATUS_BAD_PARAM,
               kOp << " the input tensor element number " << "must be smaller than 2^31");
  // Data pointers are required only for a non-empty launch.
  OP_CHECK(kOp, y != NULL);
  OP_CHECK(kOp, diff_y != NULL);
  OP_CHECK(kOp, mask != NULL);
  OP_CHECK(kOp, diff_x != NULL);
  const fn::HandleFacts facts = fn::readHandle(handle);
  // checkArch and checkBackwardInPlace report their own status, which is returned unchanged.
  ovraStatus_t st = ovra_extra::softmax::checkArch(kOp, facts.device);
  if (st != OVRA_STATUS_SUCCESS) return st;
  st = ovra_extra::softmax::checkBackwardInPlace(y, diff_y, diff_x, diff_y_dtype, diff_x_dtype);
  if (st != OVRA_STATUS_SUCCESS) return st;

  const int* dims = yt.dims;
  // The product is taken in 64 bits so that it cannot wrap before it sizes the launch.
  const uint64_t total = static_cast<uint64_t>(dims[0]) * static_cast<uint64_t>(dims[1]) *
                         static_cast<uint64_t>(dims[2]) * static_cast<uint64_t>(dims[3]);
  const uint32_t cores = static_cast<uint32_t>(ovra_extra::runtime::getCoreNumOfEachUnionCapability(facts.device));
  // The core count is validated before backwardClusterCount uses it to size the grid.
  st = ovra_extra::softmax::checkCoresPerCluster(kOp, cores);
  if (st != OVRA_STATUS_SUCCESS) return st;
  const uint32_t cluster_limit = static_cast<uint32_t>(ovra_extra::runtime::getClusterLimitCapability(facts.ctx));
  const int lram = ovra_extra::runtime::getLramSizeInBytes(facts.device);
  // The cluster count depends on the total element count, the device's LRAM size in bytes, the
  // core count and the context's cluster limit.
  const vuskDim3_t dim = {cores, ovra_extra::softmax::backwardClusterCount(total, lram, cores, cluster_limit), 1};

  // Test-case recording runs only when rec is enabled. It happens before the launch, with y and
  // diff_y drawn from [-0.15, 0.15] and the mask from [0, 1].
  ovra_extra::gen_case::GenCaseScope rec("masked_scale_softmax_backward", "MASKED_SCALE_SOFTMAX_BACKWARD");
  if (rec) {
    rec.handle(handle);
    rec.input("y", y, y_desc, 0.15, -0.15);
    rec.input("diff_y", diff_y, diff_y_desc, 0.15, -0.15);
    rec.input("mask", mask, mask_desc, 1, 0);
    rec.output("diff_x", diff_x, diff_x_desc);
    // inplace is recorded as whether diff_x aliases diff_y, which is the alias
    // checkBackwardInPlace examined.
    rec.param("axis", axis).param("scale", scale).param("p", p).param("inplace", diff_y == diff_x);
    rec.testParam(true, true, false, 0.003f, 0.003f, 0.f);
    rec.serialize();
  }

  const ovra_extra::LaunchConfig cfg{dim, VUSK_FUNC_TYPE_UNION1, facts.queue};
  // d01 folds the first two dimensions into rows. For example, dims {2, 8, 16, 64} give d01 16, d2
  // 16 and d3 64.
  const int d01 = dims[0] * dims[1];
  // The kernel parameters are non-const, so the const inputs are cast here; the kernels only read
  // them.
  void* y_arg = const_cast<void*>(y);
  void* diff_y_arg = const_cast<void*>(diff_y);
  unsigned char* mask_arg = static_cast<unsigned char*>(const_cast<void*>(mask));
  // The kernel is chosen by diff_y's type, which equals y's type, so HALF inputs take the Fp16
  // kernel and FLOAT inputs the Fp32 kernel.
  if (diff_y_dtype == OVRA_DTYPE_HALF) {
    VLOG(5) << "Launch Kernel qdxUnion1KernelMaskedScaleSoftmaxBackwardFp16 <<< Union1"
            << ", " << dim.x << ", " << dim.y << ", " << 1 << ">>>";
    CHECK_KERNEL_LAUNCH(cfg, "qdxUnion1KernelMaskedScaleSoftmaxBackwardFp16",
                        qdxUnion1KernelMaskedScaleSoftmaxBackwardFp16, y_arg, diff_y_arg, mask_arg, diff_x, d01,
                        dims[2], dims[3], dropout_scale, axis, diff_x_dtype);
  } else {
    VLOG(5) << "Launch Kernel qdxUnion1KernelMaskedScaleSoftmaxBackwardFp32 <<< Union1"
            << ", " << dim.x << ", " << dim.y << ", " << 1 << ">>>";
    CHECK_KERNEL_LAUNCH(cfg, "qdxUnion1KernelMaskedScaleSoftmaxBackwardFp32",
                        qdxUnion1KernelMaskedScaleSoftmaxBackwardFp32, y_arg, diff_y_arg, mask_arg, diff_x, d01,
                        dims[2], dims[3], dropout_scale, axis, diff_x_dtype);
  }
  // Success only means the launch was queued on facts.queue.
  return OVRA_STATUS_SUCCESS;
}
