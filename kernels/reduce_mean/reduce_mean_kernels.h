#ifndef OVRA_EXTRA_KERNELS_REDUCE_MEAN_REDUCE_MEAN_KERNELS_H_
#define OVRA_EXTRA_KERNELS_REDUCE_MEAN_REDUCE_MEAN_KERNELS_H_
// Host launch stubs of the reduce-mean kernels (defined with their device code
// in the *_device.cpp files of this folder) and the fixed-point record every
// one of them takes. What each kernel computes is written in docs/kernels.md.
// T1 is the element type of input and output (half, float or signed char),
// T2 the compute type (float).
#include "core/launch_stub.h"
#include "ovra.h"
#include "ovra_extra/reduce_mean.h"

// Fixed-point parameters of the input (a_) and the output (c_), by value.
struct quantizeInfo {
  int a_position;
  float a_scale;
  int a_offset;
  int c_position;
  float c_scale;
  int c_offset;
  int round_mode;  // the handle's ovraQuantizeRoundMode_t
};
static_assert(sizeof(quantizeInfo) == 28, "seven 4-byte fields");

// Device unit reduce_union1_1d: one run of mid elements to one element.
template <typename T1, typename T2>
void QDXUnion1ReduceMean1DPipelineMeanValue(void* input, void* output, void* index, void* workspace, unsigned int mid,
                                            unsigned int split_mid, unsigned int block_mid, float pnorm, float alpha,
                                            float beta, ovraReduceIndices_t tensor_indices, quantizeInfo quantize_info);

// Device unit reduce_union1_2d: means of n rows (trans_input) or n columns.
template <typename T1, typename T2>
void QDXUnion1ReduceMean2DPipelineMeanValue(void* input, void* output, void* index, void* workspace, unsigned int n,
                                            unsigned int mid, unsigned int split, unsigned int split_mid,
                                            unsigned int block_mid, bool trans_input, float pnorm, float alpha,
                                            float beta, ovraReduceOp_t reduce_op, ovraReduceIndices_t tensor_indices,
                                            quantizeInfo quantize_info);
// Same unit, not launched by the library: the 2-D kernel without reduce_op.
template <typename T1, typename T2>
void QDXUnion1ReduceMean2DPipelineLargeMidMeanValue(void* input, void* output, void* index, void* workspace,
                                                    unsigned int n, unsigned int mid, unsigned int split,
                                                    unsigned int split_mid, unsigned int block_mid, bool trans_input,
                                                    float pnorm, float alpha, float beta,
                                                    ovraReduceIndices_t tensor_indices, quantizeInfo quantize_info);

// Device unit reduce_union1_3d: [left, mid, right] to [left, right]. LargeLeft
// runs kernel mode 1, General modes 2 and 3; both take this argument list.
#define REDUCE_MEAN_3D_PARAMS                                                                                   \
  (char* input, char* output, char* index, unsigned int left, unsigned int mid, unsigned int right,            \
   unsigned int left_block, unsigned int mid_block, unsigned int right_block, float pnorm, float alpha, float beta, \
   ovraReduceOp_t reduce_op, ovraReduceIndices_t tensor_indices, quantizeInfo quantize_info)
#define REDUCE_MEAN_3D_ARGS \
  input, output, index, left, mid, right, left_block, mid_block, right_block, pnorm, alpha, beta, reduce_op, \
      tensor_indices, quantize_info
template <typename T1, typename T2>
void QDXUnion1ReduceMean3DPipelineLargeLeftMeanValue REDUCE_MEAN_3D_PARAMS;
template <typename T1, typename T2>
void QDXUnion1ReduceMean3DPipelineGeneralMeanValue REDUCE_MEAN_3D_PARAMS;

// Device unit reduce_inter_cluster, not launched by the library: the
// [left, mid, right] mean with the kept positions split over `split` clusters.
template <typename T1, typename T2>
void QDXUnion1ReduceMeanInterClusterMeanValue(void* input, void* output, void* index, void* workspace,
                                              unsigned int left, unsigned int mid, unsigned int right,
                                              unsigned int split, float pnorm, float alpha, float beta,
                                              ovraReduceOp_t reduce_op, ovraReduceIndices_t tensor_indices,
                                              quantizeInfo quantize_info);

#endif  // OVRA_EXTRA_KERNELS_REDUCE_MEAN_REDUCE_MEAN_KERNELS_H_
