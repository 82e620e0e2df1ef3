// Device code of the inter-cluster reduce-mean kernel, which the library
// registers but does not launch: the [left, mid, right] mean, the kept
// positions shared by `split` clusters on the device (docs/kernels.md,
// "Reduce mean"). The workspace is not used.
// The sum loops are plain loops meant to vectorise, which the library's
// default optimisation level does not do for loops of unknown length; the
// kernels never read the floating-point exception flags.
#pragma GCC optimize("tree-vectorize", "vect-cost-model=dynamic", "no-trapping-math")

#include "kernels/reduce_mean/reduce_mean_device_common.h"

namespace {

using namespace reduce_mean_device;

template <typename T1, typename T2>
int reduceMeanInterClusterDevice(void* input, void* output, void* /*index*/, void* /*workspace*/, unsigned int left,
                                 unsigned int mid, unsigned int right, unsigned int /*split*/, float /*pnorm*/,
                                 float alpha, float beta, ovraReduceOp_t reduce_op,
                                 ovraReduceIndices_t tensor_indices, quantizeInfo quantize_info) {
  return runView<T1>(input, output, left, mid, right, alpha, beta, reduce_op, tensor_indices, quantize_info);
}

}  // namespace

template <typename T1, typename T2>
OVRA_KERNEL_STUB_TEMPLATE(QDXUnion1ReduceMeanInterClusterMeanValue, (T1, T2),
                          (void* input, void* output, void* index, void* workspace, unsigned int left,
                           unsigned int mid, unsigned int right, unsigned int split, float pnorm, float alpha,
                           float beta, ovraReduceOp_t reduce_op, ovraReduceIndices_t tensor_indices,
                           quantizeInfo quantize_info),
                          input, output, index, workspace, left, mid, right, split, pnorm, alpha, beta, reduce_op,
                          tensor_indices, quantize_info)

// The indices (position 2) and the workspace (3) may be NULL.
#define REDUCE_MEAN_INTER_CLUSTER_KERNELS(K)                                                                      \
  K("_Z40QDXUnion1ReduceMeanInterClusterMeanValueIDhfEvPvS0_S0_S0_jjjjfff14ovraReduceOp_t19ovraReduceIndices_t"   \
    "12quantizeInfo",                                                                                            \
    (QDXUnion1ReduceMeanInterClusterMeanValue<half, float>), (reduceMeanInterClusterDevice<half, float>), 2, 3)   \
  K("_Z40QDXUnion1ReduceMeanInterClusterMeanValueIffEvPvS0_S0_S0_jjjjfff14ovraReduceOp_t19ovraReduceIndices_t"    \
    "12quantizeInfo",                                                                                            \
    (QDXUnion1ReduceMeanInterClusterMeanValue<float, float>), (reduceMeanInterClusterDevice<float, float>), 2, 3) \
  K("_Z40QDXUnion1ReduceMeanInterClusterMeanValueIafEvPvS0_S0_S0_jjjjfff14ovraReduceOp_t19ovraReduceIndices_t"    \
    "12quantizeInfo",                                                                                            \
    (QDXUnion1ReduceMeanInterClusterMeanValue<signed char, float>),                                               \
    (reduceMeanInterClusterDevice<signed char, float>), 2, 3)
OVRA_DEVICE_IMAGE(REDUCE_MEAN_INTER_CLUSTER_KERNELS)
