#ifndef OVRA_EXTRA_KERNELS_REDUCE_MEAN_REDUCE_MEAN_H_
#define OVRA_EXTRA_KERNELS_REDUCE_MEAN_REDUCE_MEAN_H_
// Reduce mean inside the library: the descriptor, the per-call tensor record,
// the checks, the axis fold, the workspace rules, the launch policies and
// sizing functions, and the pipeline. The public surface is
// include/ovra_extra/reduce_mean.h.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "kernels/reduce_mean/reduce_mean_kernels.h"
#include "ovra.h"
#include "ovra_extra/reduce_mean.h"

namespace ovra_extra {
namespace gen_case {
class GenCaseScope;
}
}  // namespace ovra_extra

#ifndef OVRA_DIM_MAX
#define OVRA_DIM_MAX 8
#endif

struct ovraReduceMeanStruct {
  std::vector<int> axis;  // as the last successful set gave it
  ovraReduceOp_t reduce_op = OVRA_REDUCE_MEAN;
  ovraDataType_t tensor_type = OVRA_DTYPE_INVALID;  // recorded only
  ovraNanPropagation_t nan_propagation = OVRA_NOT_PROPAGATE_NAN;
  ovraReduceIndices_t tensor_indices = OVRA_REDUCE_NO_INDICES;
  int indices_type = OVRA_32BIT_INDICES;
  float pnorm = 0.0f;
  ovraReduceMeanCastMode_t cast_mode = OVRA_REDUCE_MEAN_BYPASS_QUANTIZE;
};

// The two tensors of one call, read once by the entry points; everything
// below them reads this instead of the descriptors. Sizes past a rank are 0.
struct reduceTensorProperties {
  ovraDataType_t input_dtype = OVRA_DTYPE_INVALID;
  ovraTensorLayout_t input_layout = OVRA_LAYOUT_ARRAY;
  int input_dim = 0;
  int input_dims[OVRA_DIM_MAX] = {0, 0, 0, 0, 0, 0, 0, 0};
  ovraDataType_t output_dtype = OVRA_DTYPE_INVALID;
  ovraTensorLayout_t output_layout = OVRA_LAYOUT_ARRAY;
  int output_dim = 0;
  int output_dims[OVRA_DIM_MAX] = {0, 0, 0, 0, 0, 0, 0, 0};
  uint64_t input_dtsize = 0;
};

namespace ovra_extra {
namespace reduce_mean {

// Tensor descriptors with indices but no values have no output tensor.
constexpr int kIndicesOnly = 2;
// LRAM the kernels keep for themselves.
constexpr uint32_t kLramReserve = 32768;
// Largest input the compute path accepts: 2^31 elements.
constexpr uint64_t kMaxInputElements = uint64_t{1} << 31;

// Fills the record from the two descriptors (a null output descriptor leaves
// its fields 0). An input type without a size throws from ovraCheck.
reduceTensorProperties readProperties(ovraTensorStruct* input_desc, ovraTensorStruct* output_desc);

// The five ways a fold is run, in the order they are tested.
enum class ReduceMeanCase { k1D, kShortLeft1D, k2D, kShortLeft3D, k3D };
ReduceMeanCase chooseCase(uint32_t left, uint32_t mid, uint32_t right);

// Device facts the launch policies and the workspace rules take: cores per
// cluster of the handle's device and the cluster limit of the calling
// thread's context, read afresh (a negative answer counts as 0).
struct LaunchFacts {
  uint32_t cores = 0;
  uint32_t clusters = 0;
};
LaunchFacts readLaunchFacts(ovraContext* handle);

// The kernel instance of a data type: 0 HALF, 1 FLOAT, 2 INT8, -1 otherwise.
int kernelSlot(ovraDataType_t dtype);

}  // namespace reduce_mean
}  // namespace ovra_extra

// ---- checks (reduce_u1_param_check) --------------------------------------------------
// Axes against the input's rank and the output's shape; logs its reason and
// returns false when something does not fit. output_desc may be NULL.
bool reduceMeanAxisAndShapeCheck(const char* api, ovraReduceMeanStruct* reduce_mean_desc,
                                 ovraTensorStruct* output_desc, const reduceTensorProperties& properties);

// The operator's parameter check. skip becomes true (with SUCCESS) only for
// an input without elements.
ovraStatus_t returnValueReduceMeanOpParamCheck(ovraContext* handle, ovraReduceMeanStruct* reduce_mean_desc,
                                               const void* workspace, size_t workspace_size,
                                               ovraTensorStruct* input_desc, const void* input,
                                               ovraTensorStruct* output_desc, void* output,
                                               const ovraDataType_t* support_type, int support_type_num, bool& skip,
                                               const char* api, const ovraReduceMeanCastMode_t& cast_mode,
                                               const reduceTensorProperties& properties);

// ---- axis fold (reduce_v2) -------------------------------------------------------------
// Folds the input into [left, mid, right] over the (valid, non-empty) axes;
// left, mid and right come in as 1. discontinuous: the axes are not one
// contiguous run once dimensions of extent 1 are ignored.
void reduceMeanParseAxis(ovraTensorStruct* input_desc, std::vector<int> axis, unsigned int& left, unsigned int& mid,
                         unsigned int& right, bool& discontinuous);

// ---- workspace (reduce_v2) -------------------------------------------------------------
ovraStatus_t getReduceMeanOpWorkspaceSizeFunc(ovraContext* handle, ovraTensorStruct* input_desc,
                                              ovraTensorStruct* output_desc, ovraReduceMeanStruct* reduce_mean_desc,
                                              size_t* workspace_size_inbytes, const reduceTensorProperties& properties);

// Bytes of partial results the case of a fold keeps in the workspace, in
// 64-bit arithmetic.
uint64_t getReduceMeanNewWorkspaceSize(unsigned int left, unsigned int mid, unsigned int right,
                                       unsigned int element_size, unsigned int indices, unsigned int cluster_num,
                                       unsigned int core_num, bool short_left_1d, bool short_left_3d);

// ---- dispatch (reduce_v2) --------------------------------------------------------------
ovraStatus_t reduceMeanOpFunc(ovraContext* handle, ovraReduceMeanStruct* reduce_mean_desc, void* workspace,
                              size_t workspace_size_inbytes, const void* alpha, ovraTensorStruct* input_desc,
                              const void* input, size_t indices_size_inbytes, void* indices, const void* beta,
                              ovraTensorStruct* output_desc, void* output, const reduceTensorProperties& properties);

ovraStatus_t reduceMeanPipelineLaunch(ovraContext* handle, ovraReduceMeanStruct* reduce_mean_desc, void* workspace,
                                      size_t workspace_size_inbytes, ovraTensorStruct* input_desc, const void* input,
                                      float pnorm, float alpha, float beta, void* indices,
                                      ovraTensorStruct* output_desc, void* output, unsigned int lram_space,
                                      const char* api, const reduceTensorProperties& properties);

// LRAM and SRAM bytes of the handle's device less the kernels' reserve (0 when
// the device has less).
void getReduceMeanRamSpaceSize(ovraContext* handle, unsigned int& lram, unsigned int& sram);

// Records the call into rec's node when rec records.
void reduceMeanGenerateCase(ovraContext* handle, ovraReduceMeanStruct* reduce_mean_desc,
                            ovraTensorStruct* input_desc, ovraTensorStruct* output_desc, float alpha, float beta,
                            const void* input, void* output, ovra_extra::gen_case::GenCaseScope& rec);

// ---- policies and sizing (reduce_u1_host_func) ---------------------------------------
// Every policy launches Union1 tasks and refuses a device or context that
// reports 0 cores or 0 clusters (Error line, OVRA_STATUS_NOT_SUPPORTED).
// 1-D: one part of the run per core of every cluster: {cores * clusters, 1, 1}.
ovraStatus_t policyFunctionReduceMean1D(ovraContext* handle, vuskDim3_t* k_dim, vuskFunctionType_t* k_type,
                                        unsigned int mid);
// 2-D: {cores, clusters or 1 for small problems, 1}.
ovraStatus_t policyFunctionReduceMean2D(ovraContext* handle, vuskDim3_t* k_dim, vuskFunctionType_t* k_type,
                                        unsigned int left, unsigned int mid, unsigned int right);
// 3-D: {cores, clusters, 1}.
ovraStatus_t policyFunctionReduceMean3D(ovraContext* handle, vuskDim3_t* k_dim, vuskFunctionType_t* k_type,
                                        unsigned int left, unsigned int mid, unsigned int right);

// 1-D block: the largest multiple of 32 floats of which two blocks fit into
// lram_space - 512 bytes. Only lram_space is read; split_mid is left as given.
void getReduceMean1DSplitAndBlock(ovraContext* handle, unsigned int left, unsigned int lram_space, unsigned int mid,
                                  unsigned int& split_mid, unsigned int& block_mid, ovraReduceOp_t reduce_op,
                                  ovraDataType_t input_dtype, ovraDataType_t compute_dtype,
                                  ovraReduceIndices_t tensor_indices);
// 2-D sizing: reads the type sizes and the device and changes nothing.
void getReduceMean2DSplitAndBlock(ovraContext* handle, unsigned int in0, unsigned int in1, unsigned int in2,
                                  unsigned int in3, unsigned int in4, unsigned int& out0, unsigned int& out1,
                                  unsigned int& out2, unsigned int& out3, unsigned int& out4,
                                  ovraReduceOp_t reduce_op, ovraDataType_t input_dtype, ovraDataType_t compute_dtype,
                                  ovraReduceIndices_t tensor_indices);
// 3-D blocks and kernel mode (1, 2 or 3); writes all four outputs.
void getReduceMean3DBlock(ovraContext* handle, unsigned int left, unsigned int mid, unsigned int right,
                          unsigned int lram_space, unsigned int unused, unsigned int& left_block,
                          unsigned int& mid_block, unsigned int& right_block, unsigned int& kernel_mode,
                          ovraReduceOp_t reduce_op, ovraDataType_t input_dtype, ovraDataType_t compute_dtype,
                          ovraReduceIndices_t tensor_indices);

#endif  // OVRA_EXTRA_KERNELS_REDUCE_MEAN_REDUCE_MEAN_H_
