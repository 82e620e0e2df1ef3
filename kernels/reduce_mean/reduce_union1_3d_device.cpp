// Device code of the 3-D reduce-mean kernels: [left, mid, right] to
// [left, right] (docs/kernels.md, "Reduce mean"). LargeLeft runs kernel mode
// 1 and General modes 2 and 3; the block arguments only share the work on the
// device and do not change the result.
// The sum loops are plain loops meant to vectorise, which the library's
// default optimisation level does not do for loops of unknown length; the
// kernels never read the floating-point exception flags.
#pragma GCC optimize("tree-vectorize", "vect-cost-model=dynamic", "no-trapping-math")

#include "kernels/reduce_mean/reduce_mean_device_common.h"

namespace {

using namespace reduce_mean_device;

template <typename T1, typename T2>
int reduceMean3DDevice(char* input, char* output, char* /*index*/, unsigned int left, unsigned int mid,
                       unsigned int right, unsigned int /*left_block*/, unsigned int /*mid_block*/,
                       unsigned int /*right_block*/, float /*pnorm*/, float alpha, float beta,
                       ovraReduceOp_t reduce_op, ovraReduceIndices_t tensor_indices, quantizeInfo quantize_info) {
  return runView<T1>(input, output, left, mid, right, alpha, beta, reduce_op, tensor_indices, quantize_info);
}

}  // namespace

template <typename T1, typename T2>
OVRA_KERNEL_STUB_TEMPLATE(QDXUnion1ReduceMean3DPipelineLargeLeftMeanValue, (T1, T2), REDUCE_MEAN_3D_PARAMS,
                          REDUCE_MEAN_3D_ARGS)
template <typename T1, typename T2>
OVRA_KERNEL_STUB_TEMPLATE(QDXUnion1ReduceMean3DPipelineGeneralMeanValue, (T1, T2), REDUCE_MEAN_3D_PARAMS,
                          REDUCE_MEAN_3D_ARGS)

// The indices pointer (position 2) is never used and may be NULL.
#define REDUCE_MEAN_3D_KERNELS(K)                                                                                 \
  K("_Z47QDXUnion1ReduceMean3DPipelineLargeLeftMeanValueIDhfEvPcS0_S0_jjjjjjfff14ovraReduceOp_t"                  \
    "19ovraReduceIndices_t12quantizeInfo",                                                                       \
    (QDXUnion1ReduceMean3DPipelineLargeLeftMeanValue<half, float>), (reduceMean3DDevice<half, float>), 2)        \
  K("_Z47QDXUnion1ReduceMean3DPipelineLargeLeftMeanValueIffEvPcS0_S0_jjjjjjfff14ovraReduceOp_t"                   \
    "19ovraReduceIndices_t12quantizeInfo",                                                                       \
    (QDXUnion1ReduceMean3DPipelineLargeLeftMeanValue<float, float>), (reduceMean3DDevice<float, float>), 2)      \
  K("_Z47QDXUnion1ReduceMean3DPipelineLargeLeftMeanValueIafEvPcS0_S0_jjjjjjfff14ovraReduceOp_t"                   \
    "19ovraReduceIndices_t12quantizeInfo",                                                                       \
    (QDXUnion1ReduceMean3DPipelineLargeLeftMeanValue<signed char, float>),                                        \
    (reduceMean3DDevice<signed char, float>), 2)                                                                 \
  K("_Z45QDXUnion1ReduceMean3DPipelineGeneralMeanValueIDhfEvPcS0_S0_jjjjjjfff14ovraReduceOp_t"                    \
    "19ovraReduceIndices_t12quantizeInfo",                                                                       \
    (QDXUnion1ReduceMean3DPipelineGeneralMeanValue<half, float>), (reduceMean3DDevice<half, float>), 2)          \
  K("_Z45QDXUnion1ReduceMean3DPipelineGeneralMeanValueIffEvPcS0_S0_jjjjjjfff14ovraReduceOp_t"                     \
    "19ovraReduceIndices_t12quantizeInfo",                                                                       \
    (QDXUnion1ReduceMean3DPipelineGeneralMeanValue<float, float>), (reduceMean3DDevice<float, float>), 2)        \
  K("_Z45QDXUnion1ReduceMean3DPipelineGeneralMeanValueIafEvPcS0_S0_jjjjjjfff14ovraReduceOp_t"                     \
    "19ovraReduceIndices_t12quantizeInfo",                                                                       \
    (QDXUnion1ReduceMean3DPipelineGeneralMeanValue<signed char, float>), (reduceMean3DDevice<signed char, float>), \
    2)
OVRA_DEVICE_IMAGE(REDUCE_MEAN_3D_KERNELS)
