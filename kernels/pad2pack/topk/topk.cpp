// Host side of the sequence-length top-k: reduces the tensor to the three
// sizes the kernel takes, sizes the on-chip work, chooses the job and
// launches the kernel.
#include "kernels/pad2pack/topk/topk.h"

#include <algorithm>

#include "core/check.h"
#include "core/launch.h"
#include "core/logging.h"
#include "core/runtime/device.h"
#include "core/tensor.h"
#include "kelm.h"
#include "core/operator_helpers.h"

namespace {

namespace fn = ovra_extra::host;

// Bytes of one index element the LRAM budget counts; -1 for other types.
int indexElementSize(ovraDataType_t dtype) {
  // Only the two 32-bit index types get a size; the caller treats any result not above zero as
  // unsupported.
  return dtype == OVRA_DTYPE_INT32 || dtype == OVRA_DTYPE_UINT32 ? 4 : -1;
}

// Largest power of two not above m (m >= 1).
int largestPowerOfTwo(int m) {
  // Doubles p while the doubled value stays within m: for m = 12, p goes 1, 2, 4, 8 and stops
  // because 8 > 12 / 2 = 6, so 8 is returned; any m below 2 returns 1.
  int p = 1;
  while (p <= m / 2) p *= 2;
  return p;
}

// Only these job sizes are cast directly to vuskFunctionType_t below and used as the launch's task
// type.
bool isTaskType(int job) { return job == 1 || job == 4 || job == 8 || job == 16 || job == 32; }

// Turns the row sizes into one launch. It reads the device facts from the handle, derives how many
// elements one pass may hold in LRAM, picks a power-of-two job size from the cluster and core
// limits, then enqueues the kernel with no input positions.
ovraStatus_t launchTopKsplitCK(const std::string& name, ovraHandle_t handle, int k, bool largest,
                               bool lower_index_first, int high_num, int mid_num, ovraDataType_t data_dtype,
                               ovraDataType_t index_dtype, const void* input, void* output, void* index) {
  const fn::HandleFacts facts = fn::readHandle(handle);
  const int lram = ovra_extra::runtime::getLramSizeInBytes(facts.device);
  const int core_dim = ovra_extra::runtime::getCoreNumOfEachUnionCapability(facts.device);
  // 256 bytes of LRAM are held back; six index-sized words per dealt element,
  // or four when k does not fit beside them.
  const int s = indexElementSize(index_dtype);
  OP_CHECK_MSG(s > 0, OVRA_STATUS_BAD_PARAM,
               name << " index data type " << getNameOfDataType(index_dtype) << " is not supported.");
  const int available = lram - 256;
  // Both counts are rounded down to a multiple of 64. Example: 262400 bytes of LRAM with 4-byte
  // indices leaves 262144, so d6 = 10922 rounded to 10880 and d4 = 16384; with k = 100 the
  // six-word count is kept (10880 - 4096 >= 100), with k = 7000 it falls back to 16384.
  const int d6 = available / (6 * s) / 64 * 64, d4 = available / (4 * s) / 64 * 64;
  const int lram_deal_size = d6 - 4096 < k ? d4 : d6;
  const int job_limit = ovra_extra::runtime::getJobLimitCapability(facts.ctx);
  const int cluster_num = ovra_extra::runtime::getClusterLimitCapability(facts.ctx);
  VLOG(5) << "core dim: " << core_dim << ", union number: " << job_limit << ", job_limit: " << job_limit * core_dim
          << ", cluster number: " << cluster_num;
  VLOG(5) << "lram size: " << lram << ", max deal size once: " << lram_deal_size;
  // Device facts of zero would divide by zero below or launch no core.
  OP_CHECK_MSG(core_dim > 0 && job_limit > 0 && cluster_num > 0, OVRA_STATUS_MISMATCH,
               name << " Failed to choose kernel to launch: cores per cluster " << core_dim << ", job limit "
                    << job_limit << ", cluster limit " << cluster_num << ".");
  OP_CHECK_MSG(lram_deal_size > 0, OVRA_STATUS_MISMATCH,
               name << " Failed to choose kernel to launch: LRAM of " << lram << " bytes holds no elements.");

  // Clusters per outer row, capped at the job limit and lifted to at least 1, times cores per
  // cluster. Example: 8 clusters, job limit 4, 4 cores and high_num 1 give min(8, 4) * 4 = 16, so
  // job = 16; if high_num exceeds the clusters, the quotient is 0 and max makes it 1.
  const int m = std::max(1, std::min(cluster_num / high_num, job_limit)) * core_dim;
  const int job = largestPowerOfTwo(m);
  VLOG(5) << "split CK attempt, assume job size is: " << job;
  // y spreads the outer rows over the remaining cores: in that example 8 * 4 / 16 = 2, capped at
  // high_num 1, gives y = 1.
  const vuskDim3_t k_dim = {static_cast<uint32_t>(job),
                            static_cast<uint32_t>(std::max(1, std::min(cluster_num * core_dim / job, high_num))), 1};
  vuskFunctionType_t k_type = VUSK_FUNC_TYPE_UNION1;
  // A job size that is not a task type keeps the UNION1 type while x still carries the job size.
  if (isTaskType(job)) {
    k_type = static_cast<vuskFunctionType_t>(job);
  } else {
    VLOG(5) << name << " Failed to choose kernel to launch";
  }
  VLOG(5) << "Launch Kernel qdxUnionXKernelTopKsplitCK<<Union" << static_cast<int>(k_type) / 4 << ", " << k_dim.x
          << ", " << k_dim.y << ", " << 1 << ">>>";
  const int low_num = 1;
  const ovra_extra::LaunchConfig cfg{k_dim, k_type, facts.queue};
  // The null input_index makes the kernel write the positions along the axis themselves.
  CHECK_KERNEL_LAUNCH(cfg,
                      "(qdxUnionXKernelTopKsplitCK<<<k_dim, k_type, queue>>>( input, input_index, output, index, k, "
                      "high_num, mid_num, low_num, largest, lower_index_first, data_dtype, index_dtype, "
                      "lram_deal_size))",
                      pad2pack::qdxUnionXKernelTopKsplitCK, input, nullptr, output, index, k, high_num, mid_num,
                      low_num, largest, lower_index_first, data_dtype, index_dtype, lram_deal_size);
  return OVRA_STATUS_SUCCESS;
}

}  // namespace

namespace pad2pack {

// Normalizes the axis, keeps only its extent as the middle size with outer and inner sizes of 1,
// and hands that single row to the launcher.
ovraStatus_t topkTensorBody(const std::string& name, ovraHandle_t handle, ovraTensorDescriptor_t input_desc,
                            const void* input, int k, int dim, bool largest, bool /*sorted*/, bool lower_index_first,
                            ovraTensorDescriptor_t output_desc, void* output, ovraTensorDescriptor_t index_desc,
                            void* index, void* /*workspace*/, size_t /*workspace_size*/) {
  const ovra_extra::TensorView in = ovra_extra::readTensor(input_desc);
  const ovra_extra::TensorView idx = ovra_extra::readTensor(index_desc);
  const ovra_extra::TensorView out = ovra_extra::readTensor(output_desc);
  // A negative dim counts from the end: dim = -1 on a 3-dimensional input gives axis 2.
  const int axis = dim >= 0 ? dim : dim + in.dim;
  // An axis outside the input would read beyond its dimensions.
  OP_CHECK_MSG(axis >= 0 && axis < in.dim && axis < 8, OVRA_STATUS_BAD_PARAM,
               name << " axis " << dim << " is outside the input's " << in.dim << " dimensions.");
  const int high_num = 1, mid_num = in.dims[axis], low_num = 1;
  VLOG(5) << "high num: " << high_num << ", mid num: " << mid_num << ", low num: " << low_num;
  VLOG(5) << "k : " << k << ", largest: " << largest;
  VLOG(5) << "input dtype:\t" << getNameOfDataType(in.dtype) << ".";
  VLOG(5) << "index dtype:\t" << getNameOfDataType(idx.dtype) << ".";
  // The value type passed to the kernel is read from the output descriptor and the index type from
  // the index descriptor; the input's own type is only logged.
  return launchTopKsplitCK(name, handle, k, largest, lower_index_first, high_num, mid_num, out.dtype, idx.dtype, input,
                           output, index);
}

}  // namespace pad2pack
