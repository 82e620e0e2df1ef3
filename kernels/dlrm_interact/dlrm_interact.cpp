// DLRM interaction: descriptor functions, workspace query and
// ovraDlrmInteract, which checks x, the embedding tensors and the output,
// fills the by-value record with the embedding addresses and launches one
// Union1 kernel on arch 372 or 592.
#include <cstdint>

#include "api/api_impl.h"
#include "core/check.h"
#include "core/gen_case/gen_case.h"
#include "core/launch.h"
#include "core/logging.h"
#include "core/runtime/device.h"
#include "core/tensor.h"
#include "kernels/dlrm_interact/dlrm_interact_kernels.h"
#include "core/four_core_policy.h"

// Member defaults are dot mode with no self-interaction; the set call overwrites both fields and
// the compute call copies them into the kernel record.
struct ovraDlrmInteractStruct {
  ovraDlrmInteractMode_t interact_mode = OVRA_DLRM_INTERACT_DOT;
  bool self_interact = false;
};

namespace {

// Prefix used by the compute call's checks and passed to the launch policy.
constexpr const char* kOp = "[ovraDlrmInteract]";

// Fills the launch shape and function type from the shared four-core Union1 policy; a non-success
// status makes the compute call's check fail before launch.
ovraStatus_t policyFunc(ovraHandle_t handle, vuskDim3_t* kDim, vuskFunctionType_t* kType) {
  return ovra_extra::host::fourCoreUnion1Policy(kOp, handle, kDim, kType);
}

}  // namespace

ovraStatus_t trelk__ovraCreateDlrmInteractDescriptor(ovraDlrmInteractDescriptor_t* desc) {
  return ovra_extra::host::createDescriptor("[ovraCreateDlrmInteractDescriptor]", desc);
}

ovraStatus_t trelk__ovraSetDlrmInteractDescriptor(ovraDlrmInteractDescriptor_t desc,
                                                  ovraDlrmInteractMode_t interact_mode, bool self_interact) {
  // A null descriptor returns OVRA_STATUS_BAD_PARAM; both values are then stored as given, with no
  // range check on the mode.
  OP_CHECK_MSG(desc != NULL, OVRA_STATUS_BAD_PARAM, "[ovraSetDlrmInteractDescriptor]: parameter descriptor is null...");
  desc->interact_mode = interact_mode;
  desc->self_interact = self_interact;
  return OVRA_STATUS_SUCCESS;
}

ovraStatus_t trelk__ovraDestroyDlrmInteractDescriptor(ovraDlrmInteractDescriptor_t desc) {
  // A null descriptor is reported as OVRA_STATUS_BAD_PARAM rather than ignored.
  if (desc == NULL) return OVRA_STATUS_BAD_PARAM;
  delete desc;
  return OVRA_STATUS_SUCCESS;
}

ovraStatus_t trelk__ovraGetDlrmInteractWorkspaceSize(ovraDlrmInteractDescriptor_t dlrm_interact_desc,
                                                     ovraTensorDescriptor_t x_desc, ovraTensorDescriptor_t ly_desc,
                                                     int ly_num, size_t* size) {
  constexpr const char* kQuery = "ovraGetDlrmInteractWorkspaceSize";
  OP_CHECK(kQuery, dlrm_interact_desc != NULL);
  OP_CHECK(kQuery, x_desc != NULL);
  OP_CHECK(kQuery, ly_desc != NULL);
  OP_CHECK(kQuery, size != NULL);
  // ly_num must lie in 1..MAX_LY_NUM, the same range the compute call enforces, though the
  // reported size never depends on it.
  OP_CHECK(kQuery, (ly_num > 0 && ly_num <= MAX_LY_NUM));
  *size = 0;
  // The operation needs no workspace, so size is 0 whenever the checks pass.
  return OVRA_STATUS_SUCCESS;
}

ovraStatus_t trelk__ovraDlrmInteract(ovraHandle_t handle, ovraDlrmInteractDescriptor_t interact_desc,
                                     ovraTensorDescriptor_t x_desc, const void* x, ovraTensorDescriptor_t ly_desc,
                                     void* const* lys, int ly_num, void* workspace, size_t workspace_size,
                                     ovraTensorDescriptor_t output_desc, void* output) {
  OP_CHECK(kOp, handle != NULL);
  JXdevice device = 0;
  ovraGetDevice(handle, &device);
  const int arch = ovra_extra::runtime::getArch(device);
  VLOG(5) << "ovraDlrmInteract launch in arch=" << arch;
  // Only arch 372 and 592 are accepted; other devices fail with OVRA_STATUS_BAD_PARAM before any
  // descriptor or tensor is checked.
  OP_CHECK_MSG(arch == 372 || arch == 592, OVRA_STATUS_BAD_PARAM,
               "This QDX does not support ovraDlrmInteract OP, "
                   << "ovraDlrmInteract just matches QDX370 and QDX500 series.");
  vuskQueue_t queue = nullptr;
  ovraGetQueue(handle, &queue);
  OP_CHECK(kOp, interact_desc != NULL);
  // Value-initialized, so lys entries past ly_num stay null; the whole record is passed by value
  // to the kernel.
  dlrmInteractParams_t params{};
  params.interact_mode = static_cast<int32_t>(interact_desc->interact_mode);
  params.self_interact = interact_desc->self_interact;
  OP_CHECK(kOp, x_desc != NULL);
  OP_CHECK(kOp, x != NULL);
  const ovra_extra::TensorView xs = ovra_extra::readTensor(x_desc);
  const int x_dim = xs.dim;
  const ovraDataType_t x_dtype = xs.dtype;
  OP_CHECK(kOp, x_dim == 2);
  int batch_size = xs.dims[0];
  OP_CHECK(kOp, (batch_size > 0 && batch_size <= INT32_MAX));
  int embedding_size = xs.dims[1];
  // embedding_size is limited to 1..512.
  OP_CHECK(kOp, (embedding_size > 0 && embedding_size <= 512));
  OP_CHECK(kOp, (x_dtype == OVRA_DTYPE_HALF || x_dtype == OVRA_DTYPE_FLOAT));
  OP_CHECK(kOp, ly_desc != NULL);
  OP_CHECK(kOp, lys != NULL);
  OP_CHECK(kOp, (ly_num > 0 && ly_num <= MAX_LY_NUM));
  // ly_num was bounded by MAX_LY_NUM just above, before each pointer is checked for null and
  // copied into params.lys.
  for (int i = 0; i < ly_num; ++i) {
    OP_CHECK(kOp, lys[i] != NULL);
    params.lys[i] = lys[i];
  }
  // One ly_desc describes every embedding tensor, so each of them must be batch_size by
  // embedding_size with x's dtype.
  const ovra_extra::TensorView ly = ovra_extra::readTensor(ly_desc);
  const int ly_dim = ly.dim;
  const int* ly_dims = ly.dims;
  const ovraDataType_t ly_dtype = ly.dtype;
  OP_CHECK(kOp, ly_dim == 2);
  OP_CHECK(kOp, ly_dims[0] == batch_size);
  OP_CHECK(kOp, ly_dims[1] == embedding_size);
  OP_CHECK(kOp, ly_dtype == x_dtype);
  // A workspace pointer is required only when a nonzero workspace_size is passed.
  if (workspace_size != 0) OP_CHECK(kOp, workspace != NULL);
  OP_CHECK(kOp, output_desc != NULL);
  OP_CHECK(kOp, output != NULL);
  // cz is the expected output width, derived from mode, self-interaction, ly_num and
  // embedding_size; the output must then be batch_size by cz.
  const int cz = dlrmInteractWidth(params.interact_mode, params.self_interact, ly_num, embedding_size);
  const ovra_extra::TensorView out = ovra_extra::readTensor(output_desc);
  const int output_dim = out.dim;
  const int* output_dims = out.dims;
  const ovraDataType_t output_dtype = out.dtype;
  OP_CHECK(kOp, output_dim == 2);
  OP_CHECK(kOp, output_dims[0] == batch_size);
  OP_CHECK_MSG(output_dims[1] == cz, OVRA_STATUS_BAD_PARAM,
               "output_dims[1] is supposed to be " << cz << " , but got " << output_dims[1]);
  OP_CHECK(kOp, output_dtype == x_dtype);
  // Element counts are held in 64 bits and each must not exceed INT32_MAX.
  const uint64_t input_data_num = ovraGetTensorElementNum(x_desc);
  OP_CHECK(kOp, input_data_num <= INT32_MAX);
  const uint64_t output_data_num = ovraGetTensorElementNum(output_desc);
  OP_CHECK(kOp, output_data_num <= INT32_MAX);
  VLOG(5) << "batch_size: " << batch_size;
  VLOG(5) << "embedding_size: " << embedding_size;
  VLOG(5) << "cz: " << cz;
  VLOG(5) << "ly_num: " << ly_num;
  VLOG(5) << "type: " << static_cast<int>(x_dtype);
  VLOG(5) << "workspace_size: " << workspace_size;

  // The case record is written only when the scope tests true, capturing inputs, output and
  // parameters before the kernel runs.
  ovra_extra::gen_case::GenCaseScope rec("dlrm_interact", "DLRM_INTERACT");
  if (rec) {
    VLOG(5) << "gen case.";
    rec.handle(handle);
    rec.input("input_x", x, x_desc, 10, -10);
    for (int i = 0; i < ly_num; ++i) rec.input("input_y", lys[i], ly_desc, 10, -10);
    rec.output("output", output, output_desc);
    rec.param("self_interact", params.self_interact)
        .param("ly_num", ly_num)
        .param("interact_mode", interact_desc->interact_mode);
    // Mode 0 records thresholds of 1e-5 for float and 3e-3 for half; other modes record zero
    // thresholds with a different flag set.
    if (params.interact_mode == 0) {
      const float threshold = x_dtype == OVRA_DTYPE_FLOAT ? 1e-5f : 3e-3f;
      rec.testParam(true, true, false, threshold, threshold, 0.f);
    } else {
      rec.testParam(false, false, true, 0.f, 0.f, 0.f);
    }
    rec.serialize();
  }

  // Starting values that the policy overwrites; a failing policy call becomes a check failure, so
  // no launch happens.
  vuskDim3_t kDim = {1, 1, 1};
  vuskFunctionType_t kType = VUSK_FUNC_TYPE_UNION1;
  OP_CHECK(kOp, OVRA_STATUS_SUCCESS == policyFunc(handle, &kDim, &kType));
  VLOG(5) << "Launch Kernel qdxDlrmInteractUnion1 <<< Union" << 1 << ", " << 4 << ", " << kDim.y << ", " << 1
          << ">>>";
  const ovra_extra::LaunchConfig cfg{kDim, kType, queue};
  void* x_data = const_cast<void*>(x);
  ovraDataType_t dtype = x_dtype;
  // x, the embeddings and the output all share x_dtype, so this single dtype is the one passed to
  // the kernel with the parameter record.
  CHECK_KERNEL_LAUNCH(cfg, "qdxDlrmInteractUnion1", qdxDlrmInteractUnion1, workspace, output, x_data, batch_size,
                      ly_num, embedding_size, dtype, params);
  return OVRA_STATUS_SUCCESS;
}
