// Device code of the 1-D reduce-mean kernel: one run of mid elements to one
// element. The run is split into split_mid contiguous parts, one per core of
// the launch; each part's sum, scaled down by a power of two, is kept in the
// workspace as a float, and the parts are then added in order
// (docs/kernels.md, "Reduce mean").
// The sum loops are plain loops meant to vectorise, which the library's
// default optimisation level does not do for loops of unknown length; the
// kernels never read the floating-point exception flags.
#pragma GCC optimize("tree-vectorize", "vect-cost-model=dynamic", "no-trapping-math")

#include "kernels/reduce_mean/reduce_mean_device_common.h"

namespace {

using namespace reduce_mean_device;

template <typename T1, typename T2>
int reduceMean1DDevice(void* input, void* output, void* /*index*/, void* workspace, unsigned int mid,
                       unsigned int split_mid, unsigned int /*block_mid*/, float /*pnorm*/, float alpha, float beta,
                       ovraReduceIndices_t tensor_indices, quantizeInfo quantize_info) {
  if (tensor_indices != OVRA_REDUCE_NO_INDICES || mid == 0 || split_mid == 0) return kKernelRefused;
  if (!viewInside<T1>(input, output, 1, mid, 1) || !deviceRange(workspace, uint64_t{split_mid} * sizeof(float)))
    return kKernelRefused;
  const T1* in = static_cast<const T1*>(input);
  float* partial = static_cast<float*>(workspace);
  const int64_t parts = split_mid, n = mid;
  // A part's sum can pass the float range where the mean does not. Divided
  // by 2^shift, a power of two not below any part's length, it is at most
  // the largest input in magnitude; the scaling is exact, and undone on the
  // double sum of the parts.
  int shift = 0;
  while ((int64_t{1} << shift) < (n + parts - 1) / parts) ++shift;
  try {
    // Short runs in one go; long ones with a thread per group of parts.
    parallelFor(parts, n < (int64_t{1} << 16) ? parts : 1, [&](int64_t b, int64_t e) {
      for (int64_t p = b; p < e; ++p) {
        const int64_t from = n * p / parts, to = n * (p + 1) / parts;
        partial[p] = static_cast<float>(std::ldexp(sumRun(in + from, to - from, quantize_info), -shift));
      }
    });
  } catch (...) {
    return kKernelFailed;
  }
  double sum = 0.0;
  for (int64_t p = 0; p < parts; ++p) sum += partial[p];
  finish(static_cast<T1*>(output), std::ldexp(sum, shift), mid, MeanParams{alpha, beta, quantize_info});
  return kOk;
}

}  // namespace

template <typename T1, typename T2>
OVRA_KERNEL_STUB_TEMPLATE(QDXUnion1ReduceMean1DPipelineMeanValue, (T1, T2),
                          (void* input, void* output, void* index, void* workspace, unsigned int mid,
                           unsigned int split_mid, unsigned int block_mid, float pnorm, float alpha, float beta,
                           ovraReduceIndices_t tensor_indices, quantizeInfo quantize_info),
                          input, output, index, workspace, mid, split_mid, block_mid, pnorm, alpha, beta,
                          tensor_indices, quantize_info)

// The indices pointer (position 2) is never used and may be NULL.
#define REDUCE_MEAN_1D_KERNELS(K)                                                                              \
  K("_Z38QDXUnion1ReduceMean1DPipelineMeanValueIDhfEvPvS0_S0_S0_jjjfff19ovraReduceIndices_t12quantizeInfo",     \
    (QDXUnion1ReduceMean1DPipelineMeanValue<half, float>), (reduceMean1DDevice<half, float>), 2)                 \
  K("_Z38QDXUnion1ReduceMean1DPipelineMeanValueIffEvPvS0_S0_S0_jjjfff19ovraReduceIndices_t12quantizeInfo",      \
    (QDXUnion1ReduceMean1DPipelineMeanValue<float, float>), (reduceMean1DDevice<float, float>), 2)               \
  K("_Z38QDXUnion1ReduceMean1DPipelineMeanValueIafEvPvS0_S0_S0_jjjfff19ovraReduceIndices_t12quantizeInfo",      \
    (QDXUnion1ReduceMean1DPipelineMeanValue<signed char, float>), (reduceMean1DDevice<signed char, float>), 2)
OVRA_DEVICE_IMAGE(REDUCE_MEAN_1D_KERNELS)
