// Host pieces shared by the row-normalisation operators and launchers.
#include "kernels/fuse_layernorm/fuse_norm_common.h"

#include "core/check.h"
#include "core/logging.h"
#include "core/runtime/device.h"

namespace ovra_extra {
namespace fuse_norm {

TensorShape readTensor(ovraTensorDescriptor_t desc) {
  TensorShape t;
  t.status = ovraGetTensorDescriptor(desc, &t.layout, &t.dtype, &t.dim, t.dims);
  return t;
}

ovraStatus_t checkTensor(const char* op, const char* desc_name, const char* stem, ovraTensorDescriptor_t desc,
                         int rank, int batch, int ci, ovraDataType_t input_dtype) {
  OP_CHECK_MSG(desc != NULL, OVRA_STATUS_BAD_PARAM, op << " check failed: " << desc_name << " != NULL. ");
  const TensorShape t = readTensor(desc);
  OP_CHECK_MSG(t.dim == rank, OVRA_STATUS_BAD_PARAM, op << " check failed: " << stem << "_dim == " << rank << ". ");
  if (rank == 2) {
    OP_CHECK_MSG(t.dims[0] == batch, OVRA_STATUS_BAD_PARAM, op << " check failed: " << stem << "_dims[0] == batch. ");
    OP_CHECK_MSG(t.dims[1] == ci, OVRA_STATUS_BAD_PARAM, op << " check failed: " << stem << "_dims[1] == ci. ");
  } else {
    OP_CHECK_MSG(t.dims[0] == ci, OVRA_STATUS_BAD_PARAM, op << " check failed: " << stem << "_dims[0] == ci. ");
  }
  OP_CHECK_MSG(t.dtype == input_dtype, OVRA_STATUS_BAD_PARAM,
               op << " check failed: input_dtype == " << stem << "_dtype. ");
  return OVRA_STATUS_SUCCESS;
}

int rowNormSlot(ovraDataType_t dtype, ovraDataType_t compute_type) {
  switch (dtype) {
    case OVRA_DTYPE_FLOAT: return compute_type == OVRA_DTYPE_FLOAT ? 0 : -1;
    case OVRA_DTYPE_HALF:
      return compute_type == OVRA_DTYPE_FLOAT ? 1 : compute_type == OVRA_DTYPE_HALF ? 2 : -1;
    case OVRA_DTYPE_BFLOAT16:
      return compute_type == OVRA_DTYPE_FLOAT ? 3 : compute_type == OVRA_DTYPE_BFLOAT16 ? 4 : -1;
    default: return -1;
  }
}

LaunchConfig operatorLaunchConfig(JXdevice device, JXcontext ctx, vuskQueue_t queue) {
  const vuskDim3_t dim = {static_cast<uint32_t>(runtime::getCoreNumOfEachUnionCapability(device)),
                          static_cast<uint32_t>(runtime::getClusterLimitCapability(ctx)), 1};
  return LaunchConfig{dim, VUSK_FUNC_TYPE_UNION1, queue};
}

ovraStatus_t launchRowNorm(const char* op, const RowNormEntry* table, int table_size, ovraDataType_t dtype,
                           ovraDataType_t compute_type, const LaunchConfig& cfg, const RowNormArgs& a) {
  const int slot = rowNormSlot(dtype, compute_type);
  OP_CHECK_MSG(slot >= 0 && slot < table_size, OVRA_STATUS_NOT_SUPPORTED,
               op << " no kernel for data type " << getNameOfDataType(dtype) << " with compute type "
                  << getNameOfDataType(compute_type) << ".");
  const RowNormEntry& k = table[slot];
  return launchKernel(cfg, LaunchCheck::kChecked, k.name, k.stub, a.output, a.output_before_norm, a.input,
                      a.norm_scale, a.norm_bias, a.residual, a.bias, a.batch, a.ci, a.eps, a.scale, a.has_norm_scale,
                      a.has_norm_bias, a.has_bias, a.has_residual, a.store_output_before_norm, a.workspace_size,
                      a.workspace, a.norm_type);
}

namespace {
// No bfloat16-compute instance exists in the V2 family.
const RowNormEntry kRowNormV2Kernels[] = {
    {&QDXaddBiasResidualLayerNormV2<float, float>, "QDXaddBiasResidualLayerNormV2<float, float>"},
    {&QDXaddBiasResidualLayerNormV2<half, float>, "QDXaddBiasResidualLayerNormV2<half, float>"},
    {&QDXaddBiasResidualLayerNormV2<half, half>, "QDXaddBiasResidualLayerNormV2<half, half>"},
    {&QDXaddBiasResidualLayerNormV2<__kesh_bfloat16, float>,
     "QDXaddBiasResidualLayerNormV2<__kesh_bfloat16, float>"},
    {nullptr, "QDXaddBiasResidualLayerNormV2<__kesh_bfloat16, __kesh_bfloat16>"},
};
}  // namespace

ovraStatus_t launchRowNormV2(vuskQueue_t queue, ovraDataType_t dtype, ovraDataType_t compute_type, void* output,
                             const void* input, const void* norm_scale, const void* norm_bias, int batch, int ci,
                             float eps, ovraTransformerNormType_t norm_type) {
  JXcontext ctx = nullptr;
  jxCtxGetCurrent(&ctx);
  const LaunchConfig cfg{{4, static_cast<uint32_t>(runtime::getClusterLimitCapability(ctx)), 1},
                         VUSK_FUNC_TYPE_UNION1, queue};
  const RowNormArgs args{output, nullptr, input, norm_scale, norm_bias, nullptr, nullptr, batch, ci, eps, 1.0f,
                         norm_scale != nullptr, norm_bias != nullptr, false, false, false, 0, nullptr, norm_type};
  return launchRowNorm("[QDXaddBiasResidualLayerNormV2]", kRowNormV2Kernels,
                       static_cast<int>(sizeof kRowNormV2Kernels / sizeof kRowNormV2Kernels[0]), dtype,
                       compute_type, cfg, args);
}

}  // namespace fuse_norm
}  // namespace ovra_extra
