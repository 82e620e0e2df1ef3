// Host pieces shared by the row-normalisation operators and launchers.
#include "kernels/fuse_layernorm/fuse_norm_common.h"

#include "core/logging.h"
#include "core/runtime/device.h"

namespace ovra_extra {
namespace fuse_norm {

// The returned slot is used directly as an index into RowNormTable::entries, so every table must
// list its entries in this order. A caller must still check the slot against the table's size,
// because a table can be shorter than five.
int rowNormSlot(ovraDataType_t dtype, ovraDataType_t compute_type) {
  switch (dtype) {
    case OVRA_DTYPE_FLOAT:
      return compute_type == OVRA_DTYPE_FLOAT ? 0 : -1;
    case OVRA_DTYPE_HALF:
      return compute_type == OVRA_DTYPE_FLOAT ? 1 : compute_type == OVRA_DTYPE_HALF ? 2 : -1;
    case OVRA_DTYPE_BFLOAT16:
      return compute_type == OVRA_DTYPE_FLOAT ? 3 : compute_type == OVRA_DTYPE_BFLOAT16 ? 4 : -1;
    default:
      return -1;
  }
}

namespace {
// Slot order of rowNormSlot.
const RowNormEntry kFuseNormEntries[] = {
    {&QDXaddBiasResidualLayerNorm<float, float>, "QDXaddBiasResidualLayerNorm<float, float>"},
    {&QDXaddBiasResidualLayerNorm<half, float>, "QDXaddBiasResidualLayerNorm<half, float>"},
    {&QDXaddBiasResidualLayerNorm<half, half>, "QDXaddBiasResidualLayerNorm<half, half>"},
    {&QDXaddBiasResidualLayerNorm<__kesh_bfloat16, float>, "QDXaddBiasResidualLayerNorm<__kesh_bfloat16, float>"},
    {&QDXaddBiasResidualLayerNorm<__kesh_bfloat16, __kesh_bfloat16>,
     "QDXaddBiasResidualLayerNorm<__kesh_bfloat16, __kesh_bfloat16>"},
};
// No bfloat16-compute instance exists in the V2 family.
const RowNormEntry kRowNormV2Entries[] = {
    {&QDXaddBiasResidualLayerNormV2<float, float>, "QDXaddBiasResidualLayerNormV2<float, float>"},
    {&QDXaddBiasResidualLayerNormV2<half, float>, "QDXaddBiasResidualLayerNormV2<half, float>"},
    {&QDXaddBiasResidualLayerNormV2<half, half>, "QDXaddBiasResidualLayerNormV2<half, half>"},
    {&QDXaddBiasResidualLayerNormV2<__kesh_bfloat16, float>, "QDXaddBiasResidualLayerNormV2<__kesh_bfloat16, float>"},
    {nullptr, "QDXaddBiasResidualLayerNormV2<__kesh_bfloat16, __kesh_bfloat16>"},
};
// This table has five entries, so slot 4 (BFLOAT16, BFLOAT16) passes launchRowNorm's range check
// and reaches the null stub of its entry.
const RowNormTable kRowNormV2Kernels = {kRowNormV2Entries, 5};
}  // namespace

// The fused norm table spans all five instances, from (FLOAT, FLOAT) through (BFLOAT16, BFLOAT16).
const RowNormTable kFuseNormKernels = {kFuseNormEntries, 5};
// This table shares storage with kFuseNormKernels but has size 3, so the bfloat16 slots 3 and 4
// fail the range check in launchRowNorm. For example, (BFLOAT16, FLOAT) maps to slot 3, and 3 < 3
// is false.
const RowNormTable kFuseLayerNormKernels = {kFuseNormEntries, 3};

LaunchConfig operatorLaunchConfig(const host::HandleFacts& facts) {
  // x is the core count of one cluster on the device, and y is the cluster limit of the handle's
  // context.
  const vuskDim3_t dim = {static_cast<uint32_t>(runtime::getCoreNumOfEachUnionCapability(facts.device)),
                          static_cast<uint32_t>(runtime::getClusterLimitCapability(facts.ctx)), 1};
  return LaunchConfig{dim, VUSK_FUNC_TYPE_UNION1, facts.queue};
}

ovraStatus_t launchRowNorm(const char* op, const RowNormTable& table, ovraDataType_t dtype, ovraDataType_t compute_type,
                           const LaunchConfig& cfg, const RowNormArgs& a) {
  const int slot = rowNormSlot(dtype, compute_type);
  // Only the slot range is checked here. A -1 from rowNormSlot, or a slot at or beyond table.size,
  // fails before any table entry is read.
  OP_CHECK_MSG(slot >= 0 && slot < table.size, OVRA_STATUS_NOT_SUPPORTED,
               op << " no kernel for data type " << getNameOfDataType(dtype) << " with compute type "
                  << getNameOfDataType(compute_type) << ".");
  const RowNormEntry& k = table.entries[slot];
  // The arguments are passed one by one in RowNormArgs field order, which must match the kernel's
  // parameter order.
  return launchKernel(cfg, LaunchCheck::kChecked, k.name, k.stub, a.output, a.output_before_norm, a.input, a.norm_scale,
                      a.norm_bias, a.residual, a.bias, a.batch, a.ci, a.eps, a.scale, a.has_norm_scale, a.has_norm_bias,
                      a.has_bias, a.has_residual, a.store_output_before_norm, a.workspace_size, a.workspace,
                      a.norm_type);
}

ovraStatus_t launchRowNormV2(vuskQueue_t queue, ovraDataType_t dtype, ovraDataType_t compute_type, void* output,
                             const void* input, const void* norm_scale, const void* norm_bias, int batch, int ci,
                             float eps, ovraTransformerNormType_t norm_type) {
  // The context comes from the calling thread rather than from a handle, because this launcher is
  // given only a queue.
  JXcontext ctx = nullptr;
  jxCtxGetCurrent(&ctx);
  // The cluster width is fixed at 4 instead of using the device's cores-per-cluster query that
  // operatorLaunchConfig uses.
  const LaunchConfig cfg{
      {4, static_cast<uint32_t>(runtime::getClusterLimitCapability(ctx)), 1}, VUSK_FUNC_TYPE_UNION1, queue};
  // Positional initialiser in RowNormArgs field order. Scale and bias are applied only when their
  // pointers are non-null. There is no residual, bias, stored pre-norm output or workspace, and
  // the scale is 1.
  const RowNormArgs args{output,
                         nullptr,
                         input,
                         norm_scale,
                         norm_bias,
                         nullptr,
                         nullptr,
                         batch,
                         ci,
                         eps,
                         1.0f,
                         norm_scale != nullptr,
                         norm_bias != nullptr,
                         false,
                         false,
                         false,
                         0,
                         nullptr,
                         norm_type};
  // The name tag prefixes the error line that is logged when the pair has no slot in the V2 table.
  return launchRowNorm("[QDXaddBiasResidualLayerNormV2]", kRowNormV2Kernels, dtype, compute_type, cfg, args);
}

}  // namespace fuse_norm
}  // namespace ovra_extra
