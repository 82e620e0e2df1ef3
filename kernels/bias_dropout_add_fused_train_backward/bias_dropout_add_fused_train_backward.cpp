// Bias-dropout-add, backward: descriptor, workspace query (one float row of
// hidden_size per task holding a partial bias sum) and the compute function:
// checks, arch gate, test-case record, the dropout-add launch and, with a
// bias gradient, the bias launch that reduces the partial rows.
#include <cstdint>

#include "api/api_impl.h"
#include "core/check.h"
#include "core/checked_product.h"
#include "core/device_code.h"
#include "core/gen_case/gen_case.h"
#include "core/launch.h"
#include "core/logging.h"
#include "core/runtime/device.h"
#include "core/launch_facts.h"
#include "kernels/bias_dropout_add_fused_train/dropout_common.h"
#include "kernels/bias_dropout_add_fused_train_backward/bias_dropout_add_fused_train_backward_kernel.h"
#include "core/operator_helpers.h"

// Descriptor of the backward operator; setDescriptor writes both fields at once, after its checks
// pass, and the compute function reads them back.
struct ovraBiasDropoutAddFusedTrainBackwardStruct {
  ovra_extra::dropout::DropoutFields fields;  // p, math_pre
};

// This unit's own device image holds no kernel; the kernels come from
// bias_dropout_add_fused_train_backward_block_device.cpp.
#define NO_KERNELS(K)
// Registers an empty kernel list for this unit, since the launch stubs used below are defined with
// the device code.
OVRA_DEVICE_IMAGE(NO_KERNELS)

namespace {

namespace tr = ovra_extra::host;
namespace dp = ovra_extra::dropout;
using DropoutAddEntry = ovra_extra::KernelTableEntry<dp::DropoutAddBackwardKernel>;
using BiasEntry = ovra_extra::KernelTableEntry<dp::BiasBackwardKernel>;

// Prefix of most check messages of the compute function and its helpers.
constexpr const char* kOp = "[ovraBiasDropoutAddFusedTrainBackward]";
// Architecture codes that the gate in the compute function compares against runtime::getArch.
constexpr int OVRA_QDX370 = 372;
constexpr int OVRA_QDX500 = 592;

// One table entry: the instance for element type T and index type I, with float as the compute
// type, and its printed name for launch messages.
#define DROPOUT_BACKWARD_SLOT_(FAMILY, T, I) \
  { &FAMILY<T, float, I>, #FAMILY "<" #T ", float, " #I ">" }
// Slots of dropout::kernelIndex.
const DropoutAddEntry chooseDropoutAddKernels[6] = {
    DROPOUT_BACKWARD_SLOT_(QDXBlockKernelDropoutAddFusedTrainBackward, float, int),
    DROPOUT_BACKWARD_SLOT_(QDXBlockKernelDropoutAddFusedTrainBackward, half, int),
    DROPOUT_BACKWARD_SLOT_(QDXBlockKernelDropoutAddFusedTrainBackward, __kesh_bfloat16, int),
    DROPOUT_BACKWARD_SLOT_(QDXBlockKernelDropoutAddFusedTrainBackward, float, long),
    DROPOUT_BACKWARD_SLOT_(QDXBlockKernelDropoutAddFusedTrainBackward, half, long),
    DROPOUT_BACKWARD_SLOT_(QDXBlockKernelDropoutAddFusedTrainBackward, __kesh_bfloat16, long),
};
// Same slot order as chooseDropoutAddKernels, so the one kernel_index picks the matching pair of
// kernels.
const BiasEntry chooseBiasKernels[6] = {
    DROPOUT_BACKWARD_SLOT_(QDXBlockKernelBiasTrainBackward, float, int),
    DROPOUT_BACKWARD_SLOT_(QDXBlockKernelBiasTrainBackward, half, int),
    DROPOUT_BACKWARD_SLOT_(QDXBlockKernelBiasTrainBackward, __kesh_bfloat16, int),
    DROPOUT_BACKWARD_SLOT_(QDXBlockKernelBiasTrainBackward, float, long),
    DROPOUT_BACKWARD_SLOT_(QDXBlockKernelBiasTrainBackward, half, long),
    DROPOUT_BACKWARD_SLOT_(QDXBlockKernelBiasTrainBackward, __kesh_bfloat16, long),
};
#undef DROPOUT_BACKWARD_SLOT_

// Bytes of partial bias rows: 4 * hidden_size * min(tasks, seq_len * batch),
// in checked 64 bits: a descriptor bounds the product of its dimensions, not
// four times it.
ovra_extra::CheckedInt64 partialBytes(const tr::LaunchFacts& facts, const int64_t* dims) {
  // Tasks are cores times cluster_limit, the same product as the launch grid {cores,
  // cluster_limit, 1}; the device side gets its partial-row count from that grid, so both sides
  // agree on the workspace layout.
  const int64_t tasks = int64_t{facts.cores} * facts.cluster_limit;
  // Example: 16 tasks, seq_len 2, batch 3 gives min(16, 6) = 6 rows; with hidden_size 1024 that is
  // 4 * 1024 * 6 = 24576 bytes. Callers test fits() to catch overflow.
  return ovra_extra::CheckedInt64(4) * dims[2] * dp::partialRows(tasks, dims[0] * dims[1]);
}

// The optional bias gradient: none (and no pointer), or a vector of
// hidden_size in diff_y's type.
ovraStatus_t checkDiffBias(ovraTensorDescriptor_t diff_bias_desc, const void* diff_bias, int64_t hidden_size,
                           ovraDataType_t diff_y_dtype) {
  // Without a descriptor the pointer must also be null, so a bias buffer is never passed without a
  // shape.
  if (diff_bias_desc == NULL) {
    OP_CHECK(kOp, diff_bias == NULL);
    return OVRA_STATUS_SUCCESS;
  }
  OP_CHECK(kOp, diff_bias != NULL);
  const tr::TensorV2 db = tr::readTensorV2(diff_bias_desc);
  const int diff_bias_dim = db.dim;
  const int64_t* diff_bias_dims = db.dims;
  const ovraDataType_t diff_bias_dtype = db.dtype;
  OP_CHECK(kOp, diff_bias_dim == 1);
  OP_CHECK("[ovraBiasDropoutAddFusedTrainBackwrad]", diff_bias_dims[0] == hidden_size);
  OP_CHECK(kOp, diff_bias_dtype == OVRA_DTYPE_FLOAT || diff_bias_dtype == OVRA_DTYPE_HALF ||
                    diff_bias_dtype == OVRA_DTYPE_BFLOAT16);
  // The bias kernel instance is chosen by diff_y's type and writes diff_bias in that type, so the
  // two types must match.
  OP_CHECK(kOp, diff_bias_dtype == diff_y_dtype);
  return OVRA_STATUS_SUCCESS;
}

// No rows: the bias gradient is the sum over none of them, zero. Nothing
// else is written.
ovraStatus_t zeroDiffBias(ovraHandle_t handle, ovraTensorDescriptor_t diff_y_desc, ovraTensorDescriptor_t diff_bias_desc,
                          void* diff_bias) {
  // Nothing to zero when there is no bias gradient or it has no elements.
  if (diff_bias_desc == NULL || ovraGetTensorElementNum(diff_bias_desc) == 0) return OVRA_STATUS_SUCCESS;
  const tr::TensorV2 dy = tr::readTensorV2(diff_y_desc);
  const int diff_y_dim = dy.dim;
  OP_CHECK(kOp, diff_y_dim == 3);
  // Checks the bias vector against diff_y's last dimension and type before anything is written.
  OVRA_RETURN_IF_FAILED(checkDiffBias(diff_bias_desc, diff_bias, dy.dims[2], dy.dtype));
  size_t elem = 0;
  ovraGetSizeOfDataType(dy.dtype, &elem);
  vuskQueue_t queue = nullptr;
  ovraGetQueue(handle, &queue);
  // checkDiffBias made the bias type equal to diff_y's, so the byte count is hidden_size times
  // that element size; for example, 1024 half values need 2048 bytes.
  RUNTIME_CALL_CHECK(vuskMemsetAsync(diff_bias, 0, static_cast<size_t>(dy.dims[2]) * elem, queue));
  return OVRA_STATUS_SUCCESS;
}

}  // namespace

// Allocates the descriptor through the shared helper, which checks the output pointer.
ovraStatus_t trelk__ovraCreateBiasDropoutAddFusedTrainBackwardDescriptor(
    ovraBiasDropoutAddFusedTrainBackwardDescriptor_t* bias_dropout_add_fused_train_backward_desc) {
  return ovra_extra::host::createDescriptor("[ovraCreateBiasDropoutAddFusedTrainBackwardDescriptor]",
                                            "bias_dropout_add_fused_train_backward_desc",
                                            bias_dropout_add_fused_train_backward_desc);
}

// Frees a descriptor made by the create function above.
ovraStatus_t trelk__ovraDestroyBiasDropoutAddFusedTrainBackwardDescriptor(
    ovraBiasDropoutAddFusedTrainBackwardDescriptor_t bias_dropout_add_fused_train_backward_desc) {
  return ovra_extra::host::destroyDescriptor("[ovraCreateBiasDropoutAddFusedTrainBackwardDescriptor]",
                                             "bias_dropout_add_fused_train_backward_desc",
                                             bias_dropout_add_fused_train_backward_desc);
}

// Validates p in [0, 1] and math_pre == FLOAT, then stores both; on any failure the descriptor
// keeps its old fields.
ovraStatus_t trelk__ovraSetBiasDropoutAddFusedTrainBackwardDescriptor(
    ovraBiasDropoutAddFusedTrainBackwardDescriptor_t bias_dropout_add_fused_train_backward_desc, float p,
    ovraDataType_t math_pre) {
  return dp::setDescriptor("[ovraSetBiasDropoutAddFusedTrainBackwardDescriptor]",
                           "bias_dropout_add_fused_train_backward_desc", bias_dropout_add_fused_train_backward_desc, p,
                           math_pre);
}

// Workspace the compute call needs: zero without a bias gradient, otherwise one float row per task
// of the partial bias sums.
ovraStatus_t trelk__ovraGetBiasDropoutAddFusedTrainBackwardWorkspaceSize(
    ovraHandle_t handle, ovraBiasDropoutAddFusedTrainBackwardDescriptor_t bias_dropout_add_fused_train_backward_desc,
    ovraTensorDescriptor_t diff_y_desc, ovraTensorDescriptor_t diff_bias_desc, size_t* workspace_size) {
  constexpr const char* kQuery = "[ovraGetBiasDropoutAddFusedTrainBackwardWorkspaceSize]";
  OP_CHECK(kQuery, handle != NULL);
  OP_CHECK(kQuery, bias_dropout_add_fused_train_backward_desc != NULL);
  OP_CHECK(kQuery, diff_y_desc != NULL);
  OP_CHECK(kQuery, workspace_size != NULL);
  // With no bias gradient the kernels write no partial rows, and the compute call checks no
  // workspace size.
  if (diff_bias_desc == NULL) {
    *workspace_size = 0;
    return OVRA_STATUS_SUCCESS;
  }
  const tr::LaunchFacts facts = tr::readLaunchFacts(handle);
  // Zeroed so that entries the descriptor call leaves unfilled read as 0; partialBytes reads the
  // first three.
  int64_t dims[tr::kMaxDims] = {0, 0, 0, 0, 0, 0, 0, 0};
  ovraGetTensorDescriptor_v2(diff_y_desc, nullptr, nullptr, nullptr, dims);
  const ovra_extra::CheckedInt64 bytes = partialBytes(facts, dims);
  // Fails with this query's prefix when the byte count overflows 64 bits.
  OP_CHECK(kQuery, bytes.fits() && bytes.value() >= 0);
  *workspace_size = static_cast<size_t>(bytes.value());
  return OVRA_STATUS_SUCCESS;
}

// Validates every tensor, then launches the dropout-add kernel and, with a bias gradient, the bias
// kernel that reduces the partial rows the first one leaves in the workspace.
ovraStatus_t trelk__ovraBiasDropoutAddFusedTrainBackward(
    ovraHandle_t handle, ovraBiasDropoutAddFusedTrainBackwardDescriptor_t bias_dropout_add_fused_train_backward_desc,
    ovraTensorDescriptor_t diff_y_desc, const void* diff_y, ovraTensorDescriptor_t mask_desc, const void* mask,
    void* workspace, size_t workspace_size, ovraTensorDescriptor_t diff_input_desc, void* diff_input,
    ovraTensorDescriptor_t diff_residual_desc, void* diff_residual, ovraTensorDescriptor_t diff_bias_desc,
    void* diff_bias) {
  OP_CHECK(kOp, handle != NULL);
  OP_CHECK(kOp, diff_y_desc != NULL);
  OP_CHECK(kOp, mask_desc != NULL);
  OP_CHECK(kOp, diff_input_desc != NULL);
  OP_CHECK(kOp, diff_residual_desc != NULL);
  OP_CHECK(kOp, bias_dropout_add_fused_train_backward_desc != NULL);
  const float p = bias_dropout_add_fused_train_backward_desc->fields.p;
  const ovraDataType_t math_pre = bias_dropout_add_fused_train_backward_desc->fields.math_pre;
  // Checked again here because the descriptor fields are read directly.
  OP_CHECK(kOp, math_pre == OVRA_DTYPE_FLOAT);

  // With all four tensors empty no kernel runs, but a requested bias gradient is still zeroed,
  // because it sums no rows.
  if (ovraGetTensorElementNum(diff_y_desc) == 0 && ovraGetTensorElementNum(mask_desc) == 0 &&
      ovraGetTensorElementNum(diff_input_desc) == 0 && ovraGetTensorElementNum(diff_residual_desc) == 0) {
    VLOG(5) << "ovraBiasDropoutAddFusedTrainBackward skips zero element tensor.";
    return zeroDiffBias(handle, diff_y_desc, diff_bias_desc, diff_bias);
  }

  OP_CHECK(kOp, diff_y != NULL);
  const tr::TensorV2 dy = tr::readTensorV2(diff_y_desc);
  const int diff_y_dim = dy.dim;
  OP_CHECK(kOp, diff_y_dim == 3);
  const int64_t seq_len = dy.dims[0], batch = dy.dims[1], hidden_size = dy.dims[2];
  OP_CHECK(kOp, seq_len >= 0);
  OP_CHECK(kOp, batch >= 0);
  OP_CHECK(kOp, hidden_size >= 0);
  OP_CHECK(kOp, hidden_size <= 24000);
  const ovraDataType_t diff_y_dtype = dy.dtype;
  OP_CHECK(kOp,
           diff_y_dtype == OVRA_DTYPE_FLOAT || diff_y_dtype == OVRA_DTYPE_HALF || diff_y_dtype == OVRA_DTYPE_BFLOAT16);
  // Example: half with 3,000,000,000 elements gives 1 + 3 = slot 4, the 64-bit-index instance; at
  // most 2^31 - 1 elements stay on the int instances.
  const int kernel_index = dp::kernelIndex(diff_y_dtype, ovraGetTensorElementNum(diff_y_desc));

  OP_CHECK(kOp, mask != NULL);
  const tr::TensorV2 msk = tr::readTensorV2(mask_desc);
  OVRA_RETURN_IF_FAILED(dp::checkShape(kOp, "mask", msk, seq_len, batch, hidden_size));
  const ovraDataType_t mask_dtype = msk.dtype;
  OP_CHECK(kOp, mask_dtype == OVRA_DTYPE_UINT8 || mask_dtype == OVRA_DTYPE_BOOL);
  // A null workspace is accepted only with size 0; with a bias gradient the size check below then
  // requires a nonzero size whenever any partial row exists.
  if (workspace_size != 0) OP_CHECK(kOp, workspace != NULL);

  OP_CHECK(kOp, diff_input != NULL);
  const tr::TensorV2 di = tr::readTensorV2(diff_input_desc);
  OVRA_RETURN_IF_FAILED(dp::checkShape(kOp, "diff_input", di, seq_len, batch, hidden_size));
  const ovraDataType_t diff_input_dtype = di.dtype;
  OP_CHECK(kOp, diff_input_dtype == OVRA_DTYPE_FLOAT || diff_input_dtype == OVRA_DTYPE_HALF ||
                    diff_input_dtype == OVRA_DTYPE_BFLOAT16);
  // One kernel instance, chosen by diff_y's type, writes diff_input, so its type must match.
  OP_CHECK("[ovraBiasDropoutAddFusedTrain]", diff_input_dtype == diff_y_dtype);

  OP_CHECK(kOp, diff_residual != NULL);
  const tr::TensorV2 dr = tr::readTensorV2(diff_residual_desc);
  OVRA_RETURN_IF_FAILED(dp::checkShape(kOp, "diff_residual", dr, seq_len, batch, hidden_size));
  const ovraDataType_t diff_residual_dtype = dr.dtype;
  OP_CHECK(kOp, diff_residual_dtype == OVRA_DTYPE_FLOAT || diff_residual_dtype == OVRA_DTYPE_HALF ||
                    diff_residual_dtype == OVRA_DTYPE_BFLOAT16);
  // diff_residual is written by the same instance, hence the same type rule.
  OP_CHECK("[ovraBiasDropoutAddFusedTrain]", diff_residual_dtype == diff_y_dtype);

  const bool has_bias = diff_bias_desc != NULL;
  // Validates the optional bias gradient against hidden_size and diff_y's type.
  OVRA_RETURN_IF_FAILED(checkDiffBias(diff_bias_desc, diff_bias, hidden_size, diff_y_dtype));

  const tr::LaunchFacts facts = tr::readLaunchFacts(handle);
  const int arch = ovra_extra::runtime::getArch(facts.device);
  // Other architectures get MISMATCH, not BAD_PARAM, before any workspace check or launch.
  OP_CHECK_MSG(
      arch == OVRA_QDX370 || arch == OVRA_QDX500, OVRA_STATUS_MISMATCH,
      "[ovraBiasDropoutAddFusedTrainBackward] arch check failed: Only support OVRA_QDX370, OVRA_QDX500 series");
  // The bias kernel reads every partial row the first kernel leaves in the
  // workspace: it must hold them all.
  if (has_bias) {
    // Same formula and launch facts as the workspace query, so a size that query returned passes
    // this check.
    const ovra_extra::CheckedInt64 bytes = partialBytes(facts, dy.dims);
    OP_CHECK(kOp, bytes.fits() && bytes.value() >= 0);
    const uint64_t required = static_cast<uint64_t>(bytes.value());
    OP_CHECK_MSG(workspace_size >= required, OVRA_STATUS_BAD_PARAM,
                 kOp << " workspace of " << workspace_size << " bytes is smaller than the " << required
                     << " bytes the bias gradient needs (ovraGetBiasDropoutAddFusedTrainBackwardWorkspaceSize).");
  }

  // The test-case record, filled only when rec tests true, is made before any launch.
  ovra_extra::gen_case::GenCaseScope rec("bias_dropout_add_fused_train_backward",
                                         "BIAS_DROPOUT_ADD_FUSED_TRAIN_BACKWARD");
  if (rec) {
    rec.handle(handle);
    rec.input("diff_y", diff_y, diff_y_desc, 10, -10);
    rec.input("mask", mask, mask_desc, 2, 0);
    rec.output("diff_input", diff_input, diff_input_desc);
    rec.output("diff_residual", diff_residual, diff_residual_desc);
    if (has_bias) rec.output("diff_bias", diff_bias, diff_bias_desc);
    rec.param("p", p).param("math_pre", OVRA_DTYPE_FLOAT);
    rec.testParam(true, true, false, 0.003f, 0.003f, 0.f);
    rec.serialize();
  }

  vuskQueue_t queue = nullptr;
  ovraGetQueue(handle, &queue);
  // Kept values are scaled by 1 / (1 - p); for example p = 0.2 gives 1.25. p = 1 would divide by
  // zero, so the scale is 1 there.
  const float p_scalar = p == 1.0f ? 1.0f : 1.0f / (1.0f - p);
  // Grid of cores times cluster_limit; the kernels divide rows among that many tasks, which must
  // equal the task count partialBytes used.
  const ovra_extra::LaunchConfig cfg{
      {static_cast<uint32_t>(facts.cores), static_cast<uint32_t>(facts.cluster_limit), 1}, VUSK_FUNC_TYPE_BLOCK, queue};
  // The kernels take seq_len, batch and hidden_size as long.
  const long sl = static_cast<long>(seq_len), bt = static_cast<long>(batch), hs = static_cast<long>(hidden_size);
  VLOG(5) << "Launch Kernel QDXBlockKernelDropoutAddFusedTrainBackward<<<Block, " << facts.cores << ", "
          << facts.cluster_limit << ", " << 1 << ">>>";
  // Writes diff_input (masked and scaled diff_y) and diff_residual (diff_y copied through float);
  // with has_bias each task also writes its float row of column sums into the workspace.
  CHECK_KERNEL_LAUNCH(cfg,
                      "(chooseDropoutAddKernels[kernel_index]<<<k_dim, k_type, queue>>>( (const void *)diff_y, (const "
                      "void *)mask, (void *)workspace, (void *)diff_input, (void *)diff_residual, (void *)diff_bias, "
                      "p_scalar, seq_len, batch, hidden_size, has_bias))",
                      chooseDropoutAddKernels[kernel_index].stub, diff_y, mask, workspace, diff_input, diff_residual,
                      diff_bias, p_scalar, sl, bt, hs, has_bias);
  // Must follow the first launch: it reads the partial rows that launch wrote.
  if (has_bias) {
    VLOG(5) << "Launch Kernel QDXBlockKernelBiasTrainBackward<<<Block, " << facts.cores << ", " << facts.cluster_limit
            << ", " << 1 << ">>>";
    // Sums each column over all partial rows in double and stores the result in diff_bias in
    // diff_y's type.
    CHECK_KERNEL_LAUNCH(cfg,
                        "(chooseBiasKernels[kernel_index]<<<k_dim, k_type, queue>>>( (const void *)diff_y, (const "
                        "void *)mask, (void *)workspace, (void *)diff_input, (void *)diff_residual, (void "
                        "*)diff_bias, p_scalar, seq_len, batch, hidden_size))",
                        chooseBiasKernels[kernel_index].stub, diff_y, mask, workspace, diff_input, diff_residual,
                        diff_bias, p_scalar, sl, bt, hs);
  }
  return OVRA_STATUS_SUCCESS;
}
