// The standalone NMS and top-k launchers of detection output, exported by
// name for outside callers; nothing in the library calls them.
#include "kernels/detection_output/public_module/nms_module/nms_detection_v2/nms_wrapper.h"

#include "api/wrapper.h"
#include "core/check.h"
#include "core/launch.h"
#include "core/logging.h"
#include "core/runtime/device.h"
#include "core/operator_helpers.h"

// Reads the device's cores per cluster and the context's cluster and job limits, then maps the job
// limit to a task type and launch shape; k_dim and k_type are written only on success.
extern "C" ovraStatus_t NmsPolicyFunc(ovraContext* handle, vuskDim3_t* k_dim, vuskFunctionType_t* k_type) noexcept {
  const ovra_extra::host::HandleFacts h = ovra_extra::host::readHandle(handle);
  const uint32_t cores = static_cast<uint32_t>(ovra_extra::runtime::getCoreNumOfEachUnionCapability(h.device));
  const uint32_t cluster_limit = static_cast<uint32_t>(ovra_extra::runtime::getClusterLimitCapability(h.ctx));
  const int job_limit = ovra_extra::runtime::getJobLimitCapability(h.ctx);
  // Every core the context may use: a cluster limit of 8 with 4 cores per cluster gives total =
  // 32.
  const uint32_t total = cluster_limit * cores;
  // Clusters of one task per job limit (a Union1 task for 4 and 8).
  uint32_t clusters = 0;
  vuskFunctionType_t type = VUSK_FUNC_TYPE_UNION1;
  // With total 32 and 4 cores, job limit 16 picks Union4 with x = 4 * 4 = 16 and y = 32 / 16 = 2,
  // so {16, 2, 1}; job limit 8 picks Union1 with {4, 8, 1}.
  switch (job_limit) {
    case 1:
      *k_dim = {1, 1, 1};
      *k_type = VUSK_FUNC_TYPE_BLOCK;
      return OVRA_STATUS_SUCCESS;
    case 4:
    case 8: clusters = 1, type = VUSK_FUNC_TYPE_UNION1; break;
    case 16: clusters = 4, type = VUSK_FUNC_TYPE_UNION4; break;
    case 32: clusters = 8, type = VUSK_FUNC_TYPE_UNION8; break;
    case 64: clusters = 16, type = VUSK_FUNC_TYPE_UNION16; break;
    default:
      LOG_ERROR << "ovraNms:failed to choose kernel to launch.";
      return OVRA_STATUS_MISMATCH;
  }
  // x is the cores of one task (clusters times cores per cluster); y is how many such tasks fit in
  // total, by integer division.
  const uint32_t x = clusters * cores;
  // No cores per cluster leaves x at 0: the launch is then refused instead of dividing by 0.
  *k_dim = {x, x == 0 ? 0 : total / x, 1};
  *k_type = type;
  return OVRA_STATUS_SUCCESS;
}

// Looks up the handle's queue, asks NmsPolicyFunc for the launch shape, then launches the NMS
// kernel with every buffer cast to the element type that dtype selects.
extern "C" ovraStatus_t nmsWrapper(ovraContext* handle, uint32_t* output_count, void* output, void* input_box,
                                   void* input_score, void* input_class, void* scratch0, void* scratch1,
                                   void* scratch2, void* scratch3, void* scratch4, void* scratch5, uint32_t input_num,
                                   uint32_t max_output_num, uint32_t batch_num, float thresh_iou, float thresh_score,
                                   detectionSaveType_t save_type, ovraNmsType_t nms_type, float offset, float beta,
                                   float eta, bool clip, bool index_order, float image_w, float image_h,
                                   bool pad_output, uint32_t class_num, detectionDataDir_t input_dir,
                                   detectionDataDir_t output_dir, ovraDataType_t dtype) noexcept {
  try {
    vuskQueue_t queue = nullptr;
    ovraGetQueue(handle, &queue);
    // Placeholders only: NmsPolicyFunc overwrites both before they are read, and a failed policy
    // returns before any launch.
    vuskDim3_t k_dim = {1, 1, 1};
    vuskFunctionType_t k_type = VUSK_FUNC_TYPE_BLOCK;
    OP_CHECK_MSG(NmsPolicyFunc(handle, &k_dim, &k_type) == OVRA_STATUS_SUCCESS, OVRA_STATUS_BAD_PARAM,
                 "ovraNms: failed to choose kernel to launch.");
    VLOG(5) << "Launch Kernel QDXNms <<<" << k_dim.x << ", " << k_dim.y << ", " << k_dim.z << ">>>";
    const ovra_extra::LaunchConfig cfg{k_dim, k_type, queue};
    // Generic lambda: the tag's type fixes T, so one body serves the float and half instances and
    // passes every other argument through unchanged.
    const auto run = [&](auto tag) {
      using T = decltype(tag);
      return ovra_extra::launchKernel(
          cfg, ovra_extra::LaunchCheck::kChecked, dtype == OVRA_DTYPE_FLOAT ? "QDXKernelNMS<float>" : "QDXKernelNMS<half>",
          &QDXKernelNMS<T>, output_count, static_cast<T*>(output), static_cast<T*>(input_box),
          static_cast<T*>(input_score), static_cast<T*>(input_class), static_cast<T*>(scratch0),
          static_cast<T*>(scratch1), static_cast<T*>(scratch2), static_cast<T*>(scratch3), static_cast<T*>(scratch4),
          static_cast<T*>(scratch5), input_num, max_output_num, batch_num, thresh_iou, thresh_score, save_type,
          nms_type, offset, beta, eta, clip, index_order, image_w, image_h, pad_output, class_num, input_dir,
          output_dir);
    };
    // Every data type but FLOAT runs the half instance.
    return dtype == OVRA_DTYPE_FLOAT ? run(float{}) : run(half{});
  } catch (...) {
    // Turns any exception raised while launching into a status tagged with this function's name,
    // so nothing escapes the noexcept function.
    return ovra_extra::api::statusOfCurrentException("nmsWrapper");
  }
}

// Unlike nmsWrapper, no launch policy is consulted: the top-k kernel always runs as one Block task
// on the handle's queue.
extern "C" ovraStatus_t topkWrapper(ovraContext* handle, TopkMode_t mode, bool largest, void* input, void* output,
                                    void** input_list, void** output_list, uint32_t rows, uint32_t cols, uint32_t k,
                                    uint32_t list_num, uint32_t input_stride, uint32_t output_stride,
                                    float threshold, uint32_t index_base, uint32_t begin_col, bool use_threshold,
                                    bool sorted, bool pad, ovraDataType_t dtype) noexcept {
  try {
    vuskQueue_t queue = nullptr;
    ovraGetQueue(handle, &queue);
    const ovra_extra::LaunchConfig cfg{{1, 1, 1}, VUSK_FUNC_TYPE_BLOCK, queue};
    const auto run = [&](auto tag) {
      using T = decltype(tag);
      // A void** cannot be static_cast to T**, hence the reinterpret_cast for the two pointer
      // lists; the name string follows dtype just as the instance does.
      return ovra_extra::launchKernel(
          cfg, ovra_extra::LaunchCheck::kChecked,
          dtype == OVRA_DTYPE_FLOAT ? "QDXKernelTOPK<float>" : "QDXKernelTOPK<half>", &QDXKernelTOPK<T>, mode,
          largest, static_cast<T*>(input), static_cast<T*>(output), reinterpret_cast<T**>(input_list),
          reinterpret_cast<T**>(output_list), rows, cols, k, list_num, input_stride, output_stride, threshold,
          index_base, begin_col, use_threshold, sorted, pad);
    };
    return dtype == OVRA_DTYPE_FLOAT ? run(float{}) : run(half{});
  } catch (...) {
    // Same exception-to-status conversion as nmsWrapper.
    return ovra_extra::api::statusOfCurrentException("topkWrapper");
  }
}
