// Device code of the 2-D reduce-mean kernels: the means of n rows of mid
// elements (trans_input) or of n columns of mid rows (docs/kernels.md,
// "Reduce mean"). The split and block arguments only share the work on the
// device; they do not change the result, and the workspace is not used.
// The sum loops are plain loops meant to vectorise, which the library's
// default optimisation level does not do for loops of unknown length; the
// kernels never read the floating-point exception flags.
#pragma GCC optimize("tree-vectorize", "vect-cost-model=dynamic", "no-trapping-math")

#include "kernels/reduce_mean/reduce_mean_device_common.h"

namespace {

using namespace reduce_mean_device;

// Maps the 2-D request onto runView's [left, mid, right] shape, the same shape the 3-D kernels
// use. With trans_input, each of the n outputs is the mean of one contiguous run, so the view is
// [n, mid, 1]. Without it, each output is the mean down one of n columns, so the view is [1, mid,
// n]. Example: for n = 3 and mid = 4 with trans_input, the first output averages elements 0..3;
// without it, the first output averages elements 0, 3, 6 and 9.
template <typename T1>
int meanOf2D(void* input, void* output, unsigned int n, unsigned int mid, bool trans_input, float alpha, float beta,
             ovraReduceOp_t reduce_op, ovraReduceIndices_t tensor_indices, const quantizeInfo& q) {
  // Only the shape differs between the branches. runView's status is returned as it is, so a
  // refusal there reaches the caller unchanged.
  return trans_input ? runView<T1>(input, output, n, mid, 1, alpha, beta, reduce_op, tensor_indices, q)
                     : runView<T1>(input, output, 1, mid, n, alpha, beta, reduce_op, tensor_indices, q);
}

// Device entry for the MeanValue stubs. The index, workspace, split and block arguments are
// dropped here, so only n, mid, trans_input and the reduction parameters decide the output.
// reduce_op is passed on as received.
template <typename T1, typename T2>
int reduceMean2DDevice(void* input, void* output, void* /*index*/, void* /*workspace*/, unsigned int n,
                       unsigned int mid, unsigned int /*split*/, unsigned int /*split_mid*/,
                       unsigned int /*block_mid*/, bool trans_input, float /*pnorm*/, float alpha, float beta,
                       ovraReduceOp_t reduce_op, ovraReduceIndices_t tensor_indices, quantizeInfo quantize_info) {
  return meanOf2D<T1>(input, output, n, mid, trans_input, alpha, beta, reduce_op, tensor_indices, quantize_info);
}

// Device entry for the LargeMid stubs, whose argument list has no reduce_op. It passes
// OVRA_REDUCE_MEAN in its place and otherwise matches reduceMean2DDevice, so both families give
// the same result for the same n, mid and trans_input.
template <typename T1, typename T2>
int reduceMean2DLargeMidDevice(void* input, void* output, void* /*index*/, void* /*workspace*/, unsigned int n,
                               unsigned int mid, unsigned int /*split*/, unsigned int /*split_mid*/,
                               unsigned int /*block_mid*/, bool trans_input, float /*pnorm*/, float alpha, float beta,
                               ovraReduceIndices_t tensor_indices, quantizeInfo quantize_info) {
  return meanOf2D<T1>(input, output, n, mid, trans_input, alpha, beta, OVRA_REDUCE_MEAN, tensor_indices,
                      quantize_info);
}

}  // namespace

// The stub's parameters and forwarded arguments follow reduceMean2DDevice position for position.
// index is position 2 and workspace is position 3, the two the kernel list below marks as possibly
// NULL. A change to the device function's parameter order must be made here, in the LargeMid stub
// and in the host's launch calls together.
template <typename T1, typename T2>
OVRA_KERNEL_STUB_TEMPLATE(QDXUnion1ReduceMean2DPipelineMeanValue, (T1, T2),
                          (void* input, void* output, void* index, void* workspace, unsigned int n, unsigned int mid,
                           unsigned int split, unsigned int split_mid, unsigned int block_mid, bool trans_input,
                           float pnorm, float alpha, float beta, ovraReduceOp_t reduce_op,
                           ovraReduceIndices_t tensor_indices, quantizeInfo quantize_info),
                          input, output, index, workspace, n, mid, split, split_mid, block_mid, trans_input, pnorm,
                          alpha, beta, reduce_op, tensor_indices, quantize_info)

template <typename T1, typename T2>
OVRA_KERNEL_STUB_TEMPLATE(QDXUnion1ReduceMean2DPipelineLargeMidMeanValue, (T1, T2),
                          (void* input, void* output, void* index, void* workspace, unsigned int n, unsigned int mid,
                           unsigned int split, unsigned int split_mid, unsigned int block_mid, bool trans_input,
                           float pnorm, float alpha, float beta, ovraReduceIndices_t tensor_indices,
                           quantizeInfo quantize_info),
                          input, output, index, workspace, n, mid, split, split_mid, block_mid, trans_input, pnorm,
                          alpha, beta, tensor_indices, quantize_info)

// The indices (position 2) and the workspace (3) may be NULL.
#define REDUCE_MEAN_2D_KERNELS(K)                                                                                 \
  K("_Z38QDXUnion1ReduceMean2DPipelineMeanValueIDhfEvPvS0_S0_S0_jjjjjbfff14ovraReduceOp_t19ovraReduceIndices_t"   \
    "12quantizeInfo",                                                                                            \
    (QDXUnion1ReduceMean2DPipelineMeanValue<half, float>), (reduceMean2DDevice<half, float>), 2, 3)               \
  K("_Z38QDXUnion1ReduceMean2DPipelineMeanValueIffEvPvS0_S0_S0_jjjjjbfff14ovraReduceOp_t19ovraReduceIndices_t"    \
    "12quantizeInfo",                                                                                            \
    (QDXUnion1ReduceMean2DPipelineMeanValue<float, float>), (reduceMean2DDevice<float, float>), 2, 3)             \
  K("_Z38QDXUnion1ReduceMean2DPipelineMeanValueIafEvPvS0_S0_S0_jjjjjbfff14ovraReduceOp_t19ovraReduceIndices_t"    \
    "12quantizeInfo",                                                                                            \
    (QDXUnion1ReduceMean2DPipelineMeanValue<signed char, float>), (reduceMean2DDevice<signed char, float>), 2, 3) \
  K("_Z46QDXUnion1ReduceMean2DPipelineLargeMidMeanValueIDhfEvPvS0_S0_S0_jjjjjbfff19ovraReduceIndices_t"           \
    "12quantizeInfo",                                                                                            \
    (QDXUnion1ReduceMean2DPipelineLargeMidMeanValue<half, float>), (reduceMean2DLargeMidDevice<half, float>), 2, 3) \
  K("_Z46QDXUnion1ReduceMean2DPipelineLargeMidMeanValueIffEvPvS0_S0_S0_jjjjjbfff19ovraReduceIndices_t"            \
    "12quantizeInfo",                                                                                            \
    (QDXUnion1ReduceMean2DPipelineLargeMidMeanValue<float, float>), (reduceMean2DLargeMidDevice<float, float>), 2, \
    3)                                                                                                           \
  K("_Z46QDXUnion1ReduceMean2DPipelineLargeMidMeanValueIafEvPvS0_S0_S0_jjjjjbfff19ovraReduceIndices_t"            \
    "12quantizeInfo",                                                                                            \
    (QDXUnion1ReduceMean2DPipelineLargeMidMeanValue<signed char, float>),                                         \
    (reduceMean2DLargeMidDevice<signed char, float>), 2, 3)
OVRA_DEVICE_IMAGE(REDUCE_MEAN_2D_KERNELS)
