// Bias-dropout-add, forward: descriptor, workspace query (always 0) and the
// compute function: checks, generator state, arch and size gates, test-case
// record and one Block launch of the Philox kernel for the data type and
// index width.
#include <cmath>
#include <cstdint>
#include <cstring>

#include "api/api_impl.h"
#include "core/check.h"
#include "core/device_code.h"
#include "core/gen_case/gen_case.h"
#include "core/launch.h"
#include "core/logging.h"
#include "core/launch_facts.h"
#include "kernels/bias_dropout_add_fused_train/bias_dropout_add_fused_train_kernel.h"
#include "kernels/bias_dropout_add_fused_train/dropout_common.h"
#include "core/operator_helpers.h"

// Holds only what setDescriptor stores. The compute function reads p and math_pre, and accepts
// math_pre only when it is float.
struct ovraBiasDropoutAddFusedTrainStruct {
  ovra_extra::dropout::DropoutFields fields;  // p, math_pre
};

// This unit's own device image holds no kernel; the kernels come from
// bias_dropout_add_fused_train_block_device.cpp.
#define NO_KERNELS(K)
// Registers an empty kernel list for this unit.
OVRA_DEVICE_IMAGE(NO_KERNELS)

namespace {

namespace tr = ovra_extra::host;
namespace dp = ovra_extra::dropout;
using Entry = ovra_extra::KernelTableEntry<dp::DropoutForwardKernel>;

// Prefix used in every OP_CHECK message of the compute function.
constexpr const char* kOp = "[ovraBiasDropoutAddFusedTrain]";
// These are the only arch numbers the compute function accepts. Element counts above the int32
// maximum additionally require the second one.
constexpr int OVRA_QDX370 = 372;
constexpr int OVRA_QDX500 = 592;

// Slots of dropout::kernelIndex.
const Entry chooseKernels[6] = {
    {&QDXBlockKernelBiasDropoutAddFusedTrainPhilox<float, float, int>,
     "QDXBlockKernelBiasDropoutAddFusedTrainPhilox<float, float, int>"},
    {&QDXBlockKernelBiasDropoutAddFusedTrainPhilox<half, float, int>,
     "QDXBlockKernelBiasDropoutAddFusedTrainPhilox<half, float, int>"},
    {&QDXBlockKernelBiasDropoutAddFusedTrainPhilox<__kesh_bfloat16, float, int>,
     "QDXBlockKernelBiasDropoutAddFusedTrainPhilox<__kesh_bfloat16, float, int>"},
    {&QDXBlockKernelBiasDropoutAddFusedTrainPhilox<float, float, long>,
     "QDXBlockKernelBiasDropoutAddFusedTrainPhilox<float, float, long>"},
    {&QDXBlockKernelBiasDropoutAddFusedTrainPhilox<half, float, long>,
     "QDXBlockKernelBiasDropoutAddFusedTrainPhilox<half, float, long>"},
    {&QDXBlockKernelBiasDropoutAddFusedTrainPhilox<__kesh_bfloat16, float, long>,
     "QDXBlockKernelBiasDropoutAddFusedTrainPhilox<__kesh_bfloat16, float, long>"},
};

// True when every descriptor is given and holds no element. A missing
// descriptor is not an empty tensor: its null check reports it.
bool allEmpty(std::initializer_list<ovraTensorDescriptor_t> descs) {
  // A null descriptor ends the loop with false. The only caller passes four descriptors, so an
  // empty list, which would return true, does not occur here.
  for (ovraTensorDescriptor_t d : descs)
    if (d == nullptr || ovraGetTensorElementNum(d) != 0) return false;
  return true;
}

}  // namespace

// Delegates to the shared create helper, passing the tag and the argument name used in its
// messages.
ovraStatus_t trelk__ovraCreateBiasDropoutAddFusedTrainDescriptor(
    ovraBiasDropoutAddFusedTrainDescriptor_t* bias_dropout_add_fused_train_desc) {
  return ovra_extra::host::createDescriptor("[ovraCreateBiasDropoutAddFusedTrainDescriptor]",
                                            "bias_dropout_add_fused_train_desc",
                                            bias_dropout_add_fused_train_desc);
}

// Delegates to the shared destroy helper.
ovraStatus_t trelk__ovraDestroyBiasDropoutAddFusedTrainDescriptor(
    ovraBiasDropoutAddFusedTrainDescriptor_t bias_dropout_add_fused_train_desc) {
  return ovra_extra::host::destroyDescriptor("[ovraCreateBiasDropoutAddFusedTrainDescriptor]",
                                             "bias_dropout_add_fused_train_desc",
                                             bias_dropout_add_fused_train_desc);
}

// Hands p and math_pre to dp::setDescriptor, which writes the fields read by the compute function.
ovraStatus_t trelk__ovraSetBiasDropoutAddFusedTrainDescriptor(
    ovraBiasDropoutAddFusedTrainDescriptor_t bias_dropout_add_fused_train_desc, float p, ovraDataType_t math_pre) {
  return dp::setDescriptor("[ovraSetBiasDropoutAddFusedTrainDescriptor]", "bias_dropout_add_fused_train_desc",
                           bias_dropout_add_fused_train_desc, p, math_pre);
}

// Answers through the shared no-workspace helper. The compute function only requires a non-null
// workspace when a nonzero size is passed.
ovraStatus_t trelk__ovraGetBiasDropoutAddFusedTrainWorkspaceSize(
    ovraHandle_t handle, ovraBiasDropoutAddFusedTrainDescriptor_t bias_dropout_add_fused_train_desc,
    ovraTensorDescriptor_t input_desc, size_t* workspace_size) {
  return ovra_extra::host::noWorkspaceNeeded("[ovraGetBiasDropoutAddFusedTrainWorkspaceSize]",
                                             "bias_dropout_add_fused_train_desc", handle,
                                             bias_dropout_add_fused_train_desc, input_desc, workspace_size);
}

ovraStatus_t trelk__ovraBiasDropoutAddFusedTrain(
    ovraHandle_t handle, ovraBiasDropoutAddFusedTrainDescriptor_t bias_dropout_add_fused_train_desc,
    ovraRandGenerator_t generator, ovraTensorDescriptor_t input_desc, const void* input,
    ovraTensorDescriptor_t bias_desc, const void* bias, ovraTensorDescriptor_t residual_desc, const void* residual,
    void* workspace, size_t workspace_size, ovraTensorDescriptor_t mask_desc, void* mask,
    ovraTensorDescriptor_t output_desc, void* output) {
  OP_CHECK(kOp, handle != NULL);
  OP_CHECK(kOp, bias_dropout_add_fused_train_desc != NULL);
  const float p = bias_dropout_add_fused_train_desc->fields.p;
  const ovraDataType_t math_pre = bias_dropout_add_fused_train_desc->fields.math_pre;
  OP_CHECK(kOp, math_pre == OVRA_DTYPE_FLOAT);
  OP_CHECK(kOp, generator != NULL);
  ovraRandRngType_t rng_type = OVRA_RAND_RNG_PHILOX;
  ovraRandGetGeneratorRngType(generator, &rng_type);
  OP_CHECK(kOp, rng_type == OVRA_RAND_RNG_PHILOX);
  uint64_t seed = 0, offset = 0;
  // seed and offset are read here but used only at launch: seed becomes key0/key1, and offset
  // becomes the counter words.
  ovraRandGetGeneratorPhiloxSeed(generator, &seed);
  ovraRandGetGeneratorPhiloxOffset(generator, &offset);

  // All four descriptors must be non-null and hold zero elements; bias is not part of this test.
  // If any descriptor is missing, execution continues to its null check and reports the error
  // there.
  if (allEmpty({input_desc, residual_desc, mask_desc, output_desc})) {
    VLOG(5) << "ovraBiasDropoutAddFusedTrain skips zero element tensor.";
    return OVRA_STATUS_SUCCESS;
  }

  OP_CHECK(kOp, input_desc != NULL);
  OP_CHECK(kOp, input != NULL);
  const tr::TensorV2 in = tr::readTensorV2(input_desc);
  const int input_dim = in.dim;
  // The input must have exactly rank 3, read as [seq_len, batch, hidden_size].
  OP_CHECK(kOp, input_dim == 3);
  const int64_t seq_len = in.dims[0], batch = in.dims[1], hidden_size = in.dims[2];
  // Zero-sized dimensions are allowed here; only negative ones are refused.
  OP_CHECK(kOp, seq_len >= 0);
  OP_CHECK(kOp, batch >= 0);
  OP_CHECK(kOp, hidden_size >= 0);
  // Only these types have kernels.
  const ovraDataType_t input_dtype = in.dtype;
  OP_CHECK(kOp,
           input_dtype == OVRA_DTYPE_FLOAT || input_dtype == OVRA_DTYPE_HALF || input_dtype == OVRA_DTYPE_BFLOAT16);
  const uint64_t elements = ovraGetTensorElementNum(input_desc);
  const int kernel_index = dp::kernelIndex(input_dtype, elements);

  // A bias needs both its descriptor and its pointer; having only one of them is refused.
  OP_CHECK(kOp, (bias_desc != NULL && bias != NULL) || (bias_desc == NULL && bias == NULL));
  if (bias_desc != NULL) {
    const tr::TensorV2 b = tr::readTensorV2(bias_desc);
    const int bias_dim = b.dim;
    const int64_t* bias_dims = b.dims;
    const ovraDataType_t bias_dtype = b.dtype;
    OP_CHECK(kOp, bias_dim == 1);
    // The bias is one row of hidden_size values, shared by all seq_len * batch rows.
    OP_CHECK(kOp, bias_dims[0] == hidden_size);
    OP_CHECK(kOp, bias_dtype == input_dtype);
  }
  // A zero workspace_size allows a null workspace.
  if (workspace_size != 0) OP_CHECK(kOp, workspace != NULL);

  OP_CHECK(kOp, residual_desc != NULL);
  OP_CHECK(kOp, residual != NULL);
  const tr::TensorV2 res = tr::readTensorV2(residual_desc);
  // The residual must have the same [seq_len, batch, hidden_size] shape as the input; a failed
  // check returns its status directly.
  OVRA_RETURN_IF_FAILED(dp::checkShape(kOp, "residual", res, seq_len, batch, hidden_size));
  const ovraDataType_t residual_dtype = res.dtype;
  OP_CHECK(kOp, residual_dtype == input_dtype);

  OP_CHECK(kOp, mask_desc != NULL);
  OP_CHECK(kOp, mask != NULL);
  const tr::TensorV2 msk = tr::readTensorV2(mask_desc);
  OVRA_RETURN_IF_FAILED(dp::checkShape(kOp, "mask", msk, seq_len, batch, hidden_size));
  const ovraDataType_t mask_dtype = msk.dtype;
  // The mask is one byte per element, because the device checks it as n bytes.
  OP_CHECK(kOp, mask_dtype == OVRA_DTYPE_UINT8 || mask_dtype == OVRA_DTYPE_BOOL);

  OP_CHECK(kOp, output_desc != NULL);
  OP_CHECK(kOp, output != NULL);
  const tr::TensorV2 out = tr::readTensorV2(output_desc);
  OVRA_RETURN_IF_FAILED(dp::checkShape(kOp, "output", out, seq_len, batch, hidden_size));
  const ovraDataType_t output_dtype = out.dtype;
  OP_CHECK(kOp, output_dtype == input_dtype);

  const int arch = tr::handleArch(handle);
  // A device whose arch is not in the list fails with OVRA_STATUS_MISMATCH before anything is
  // recorded or launched.
  OP_CHECK_MSG(arch == OVRA_QDX370 || arch == OVRA_QDX500, OVRA_STATUS_MISMATCH,
               "[ovraBiasDropoutAddFusedTrain] arch check failed: Only support OVRA_QDX370, OVRA_QDX500 series");
  // Counts above the int32 maximum are refused on the first arch and accepted on the second.
  if (elements > 2147483647u) {
    OP_CHECK_MSG(tr::handleArch(handle) == OVRA_QDX500, OVRA_STATUS_NOT_SUPPORTED,
                 "[ovraBiasDropoutAddFusedTrain]: overflow max supported tensor num "
                     << 2147483647 << ", "
                     << " now tensor's total num is " << ovraGetTensorElementNum(input_desc) << ".");
  }

  // rec is true only when case recording is active; it records the operands and parameters before
  // the launch.
  ovra_extra::gen_case::GenCaseScope rec("bias_dropout_add_fused_train", "BIAS_DROPOUT_ADD_FUSED_TRAIN");
  if (rec) {
    rec.handle(handle);
    rec.input("input", input, input_desc, 10, -10);
    if (bias_desc != NULL) rec.input("bias", bias, bias_desc, 10, -10);
    rec.input("residual", residual, residual_desc, 10, -10);
    rec.output("mask", mask, mask_desc);
    rec.output("output", output, output_desc);
    // The seed is recorded as seed1, with seed and seed2 written as 0.
    rec.param("p", p)
        .param("math_pre", OVRA_DTYPE_FLOAT)
        .param("rng_type", rng_type)
        .param("seed", 0)
        .param("seed1", static_cast<unsigned long>(seed))
        .param("seed2", 0)
        .param("offset", static_cast<unsigned long>(offset));
    rec.testParam(true, true, false, 1e-5f, 1e-5f, 0.f);
    rec.serialize();
  }

  const tr::LaunchFacts facts = tr::readLaunchFacts(handle);
  // offset >> 2 is split into two 32-bit counter words. For offset = 2^34 + 8, offset_low = 2 and
  // offset_high = 1.
  const uint32_t offset_low = static_cast<uint32_t>(offset >> 2);
  const uint32_t offset_high = static_cast<uint32_t>(offset >> 34);
  // The 64-bit seed is split into key0 (low half) and key1 (high half).
  const uint32_t key0 = static_cast<uint32_t>(seed), key1 = static_cast<uint32_t>(seed >> 32);
  // A task count beyond 32 bits gives dimensions the runtime refuses, never wrapped ones.
  const int64_t tasks = int64_t{facts.cores} * facts.cluster_limit;
  // A negative count, or one above UINT32_MAX, becomes 0.
  const uint32_t k_tasks = tasks >= 0 && tasks <= UINT32_MAX ? static_cast<uint32_t>(tasks) : 0;
  // One Block launch with tasks = cores * cluster_limit along y.
  const vuskDim3_t k_dim = {1, k_tasks, 1};
  // shift = trunc((1 - p) * 2^30); p = 0.25 gives 805306368. Its bits travel inside the float
  // argument p_shift, and the device copies them back into a uint32 threshold.
  const uint32_t shift = static_cast<uint32_t>(std::trunc((1.0 - static_cast<double>(p)) * 1073741824.0));
  float p_shift;
  std::memcpy(&p_shift, &shift, sizeof p_shift);
  // The kernel divides each kept value by this keep probability.
  const float one_minus_p = 1.0f - p;

  VLOG(5) << "Launch Kernel QDXBlockKernelBiasDropoutAddFusedTrainPhilox<<<Block, " << 1 << ", " << tasks << ", " << 1
          << ">>>";
  vuskQueue_t queue = nullptr;
  ovraGetQueue(handle, &queue);
  const ovra_extra::LaunchConfig cfg{k_dim, VUSK_FUNC_TYPE_BLOCK, queue};
  // The string is the launch text used for logging. The three sizes are cast to long to match the
  // kernel's long parameters.
  CHECK_KERNEL_LAUNCH(cfg,
                      "(chooseKernels[kernel_index]<<<k_dim, k_type, queue>>>( (const void *)input, (const void "
                      "*)bias, (const void *)residual, (void *)workspace, (void *)mask, (void *)output, p_shift, 1 - "
                      "p, seq_len, batch, hidden_size, offset_low, offset_high, key0, key1))",
                      chooseKernels[kernel_index].stub, input, bias, residual, workspace, mask, output, p_shift,
                      one_minus_p, static_cast<long>(seq_len), static_cast<long>(batch), static_cast<long>(hidden_size),
                      offset_low, offset_high, key0, key1);
  return OVRA_STATUS_SUCCESS;
}
