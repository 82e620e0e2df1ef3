// Continuation indicator: fills a [time_step, batch_size] HALF or FLOAT
// tensor with the continuation indicators of batch_size sequences of
// time_step steps each. No descriptor, no workspace, no input.
#include "api/api_impl.h"
#include "core/check.h"
#include "core/device_code.h"
#include "core/gen_case/gen_case.h"
#include "core/launch.h"
#include "core/logging.h"
#include "core/runtime/device.h"
#include "kelm.h"
#include "kernels/continuation_indicator/continuation_indicator.h"

// This unit carries a device image of its own without kernels; the kernel
// lives in continuation_indicator_unionx_device.cpp.
#define CONTINUATION_INDICATOR_HOST_KERNELS(K)
OVRA_DEVICE_IMAGE(CONTINUATION_INDICATOR_HOST_KERNELS)

namespace {

// Cluster limits the launch accepts: {0, 1, 2, 4, 6, 8, 10, 12, 16}, as a bit set.
constexpr uint32_t kAcceptedClusterLimits = 0x11557u;

// One Block task on one core, whatever cluster limit was accepted.
ovraStatus_t policyFunc(ovraHandle_t /*handle*/, vuskDim3_t* k_dim, vuskFunctionType_t* k_type,
                        ovraTensorDescriptor_t /*output_data_desc*/) {
  JXcontext ctx = nullptr;
  jxCtxGetCurrent(&ctx);
  const uint32_t cluster_limit = static_cast<uint32_t>(ovra_extra::runtime::getClusterLimitCapability(ctx));
  if (cluster_limit > 16 || ((kAcceptedClusterLimits >> cluster_limit) & 1u) == 0) {
    LOG_ERROR << "[policyFunc]: Failed to choose kernel to launch";
    return OVRA_STATUS_NOT_SUPPORTED;
  }
  *k_type = VUSK_FUNC_TYPE_BLOCK;
  *k_dim = {1, 1, 1};
  return OVRA_STATUS_SUCCESS;
}

}  // namespace

ovraStatus_t trelk__ovraContinuationIndicator(ovraHandle_t handle, ovraTensorDescriptor_t output_data_desc,
                                              void* output_data) {
  constexpr const char* kOp = "[ovraContinuationIndicator]";
  OP_CHECK(kOp, handle != NULL);
  vuskQueue_t queue = nullptr;
  ovraGetQueue(handle, &queue);
  OP_CHECK(kOp, output_data_desc != NULL);
  OP_CHECK(kOp, output_data != NULL);
  ovraTensorLayout_t layout = OVRA_LAYOUT_ARRAY;
  ovraDataType_t data_type = OVRA_DTYPE_INVALID;
  int output_dim = 0;
  int dims[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  // A dimension beyond int reads as INT_MAX and the read reports the overflow.
  const ovraStatus_t read_status = ovraGetTensorDescriptor(output_data_desc, &layout, &data_type, &output_dim, dims);
  OP_CHECK(kOp, output_dim == 2);
  const int time_step = dims[0], batch_size = dims[1];
  if (time_step == 0 || batch_size == 0) {
    VLOG(5) << "ovraContinuationIndicator skip zero element output tensor";
    return OVRA_STATUS_SUCCESS;
  }
  OP_CHECK(kOp, time_step >= 0);
  OP_CHECK(kOp, batch_size >= 0);
  // Integer division keeps the test free of overflow. A saturated dimension
  // stands for a tensor of at least 2^31 elements: refused by the same line.
  OP_CHECK_MSG(read_status != OVRA_STATUS_NUMERICAL_OVERFLOW && batch_size <= 2147483647 / time_step,
               OVRA_STATUS_BAD_PARAM,
               kOp << " check failed: " << "ovraGetTensorElementNum(output_data_desc)< 2147483648");
  OP_CHECK(kOp, data_type == OVRA_DTYPE_HALF || data_type == OVRA_DTYPE_FLOAT);
  vuskDim3_t k_dim = {1, 1, 1};
  vuskFunctionType_t k_type = VUSK_FUNC_TYPE_BLOCK;
  OP_CHECK(kOp, OVRA_STATUS_SUCCESS == policyFunc(handle, &k_dim, &k_type, output_data_desc));

  ovra_extra::gen_case::GenCaseScope rec("continuation_indicator", "CONTINUATION_INDICATOR");
  if (rec) {
    rec.handle(handle);
    rec.data(false, "output", output_data, output_data_desc, 10.0, -10.0, "UNIFORM", false);
    rec.testParam(false, false, true, 0.f, 0.f, 0.f, -1.f, -1.f, -1.f);
    rec.serialize();
  }

  // A launch the runtime refuses is reported, never success with nothing written.
  const ovra_extra::LaunchConfig cfg{k_dim, k_type, queue};
  CHECK_KERNEL_LAUNCH(cfg,
                      "(QDXKernelContinuationIndicator<<<k_dim, k_type, queue>>>(output_data, batch_size, time_step, "
                      "data_type))",
                      QDXKernelContinuationIndicator, output_data, batch_size, time_step, data_type);
  return OVRA_STATUS_SUCCESS;
}
