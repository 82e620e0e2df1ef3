// Reduce mean: the launch policies of the 1-D, 2-D and 3-D kernels and their
// block sizing. Device facts are read afresh on every call.
#include <algorithm>

#include "core/check.h"
#include "core/logging.h"
#include "core/runtime/device.h"
#include "core/util.h"
#include "kelm.h"
#include "kernels/reduce_mean/reduce_mean.h"

namespace ovra_extra {
namespace reduce_mean {

// Reads the handle's device and the current context, then the cores per cluster and the cluster
// limit. A negative count is clamped to 0, so checkFacts refuses it instead of letting it turn
// into a huge unsigned value.
LaunchFacts readLaunchFacts(ovraContext* handle) {
  JXdevice device = 0;
  ovraGetDevice(handle, &device);
  JXcontext ctx = nullptr;
  jxCtxGetCurrent(&ctx);
  const int cores = runtime::getCoreNumOfEachUnionCapability(device);
  const int clusters = runtime::getClusterLimitCapability(ctx);
  return {static_cast<uint32_t>(std::max(cores, 0)), static_cast<uint32_t>(std::max(clusters, 0))};
}

namespace {

// A device without cores or a context without clusters has no launch.
ovraStatus_t checkFacts(const LaunchFacts& f) {
  // Both counts must be positive; a zero, including one clamped from a negative value, gives
  // OVRA_STATUS_NOT_SUPPORTED with both numbers in the message.
  OP_CHECK_MSG(f.cores > 0 && f.clusters > 0, OVRA_STATUS_NOT_SUPPORTED,
               "[ovraReduceMean]: no launch fits a device with " << f.cores << " cores per cluster and a context of "
                                                                 << f.clusters << " clusters.");
  return OVRA_STATUS_SUCCESS;
}

// Passes the size query's status, together with the given call text, to ovraCheck, and returns the
// byte size narrowed to 32 bits.
uint32_t typeSize(ovraDataType_t dtype, const char* call_text) {
  size_t size = 0;
  ovraCheck(ovraGetSizeOfDataType(dtype, &size), call_text, __FILE__, __LINE__);
  return static_cast<uint32_t>(size);
}

}  // namespace
}  // namespace reduce_mean
}  // namespace ovra_extra

using namespace ovra_extra;
using namespace ovra_extra::reduce_mean;

// One flat Union1 launch over every core of every cluster, whatever mid is; for example, 4 cores
// and 8 clusters give k_dim {32, 1, 1}.
ovraStatus_t policyFunctionReduceMean1D(ovraContext* handle, vuskDim3_t* k_dim, vuskFunctionType_t* k_type,
                                        unsigned int /*mid*/) {
  const LaunchFacts f = readLaunchFacts(handle);
  OVRA_RETURN_IF_FAILED(checkFacts(f));
  *k_type = VUSK_FUNC_TYPE_UNION1;
  *k_dim = {f.cores * f.clusters, 1, 1};
  return OVRA_STATUS_SUCCESS;
}

ovraStatus_t policyFunctionReduceMean2D(ovraContext* handle, vuskDim3_t* k_dim, vuskFunctionType_t* k_type,
                                        unsigned int left, unsigned int mid, unsigned int right) {
  const LaunchFacts f = readLaunchFacts(handle);
  OVRA_RETURN_IF_FAILED(checkFacts(f));
  // Small problems stay on one cluster.
  const bool small_rows = left >= 2 && mid <= 128 && left / f.cores <= 64;
  // Small columns means a reduced length of at most 64 over 2 to 64 kept columns. Either small
  // case sets y to 1; otherwise y is the cluster count.
  const bool small_columns = mid <= 64 && right >= 2 && right <= 64;
  *k_type = VUSK_FUNC_TYPE_UNION1;
  *k_dim = {f.cores, small_rows || small_columns ? 1u : f.clusters, 1};
  VLOG(5) << "<<<Union" << static_cast<uint32_t>(*k_type) / f.cores << ", " << k_dim->x << ", " << k_dim->y << ", "
          << k_dim->z << ">>>";
  return OVRA_STATUS_SUCCESS;
}

// The 3-D kernels always get a cores × clusters grid; the shape only matters to
// getReduceMean3DBlock.
ovraStatus_t policyFunctionReduceMean3D(ovraContext* handle, vuskDim3_t* k_dim, vuskFunctionType_t* k_type,
                                        unsigned int /*left*/, unsigned int /*mid*/, unsigned int /*right*/) {
  const LaunchFacts f = readLaunchFacts(handle);
  OVRA_RETURN_IF_FAILED(checkFacts(f));
  *k_type = VUSK_FUNC_TYPE_UNION1;
  *k_dim = {f.cores, f.clusters, 1};
  return OVRA_STATUS_SUCCESS;
}

// block_mid is how many compute elements one pass can hold, once the kernels' 512 bytes are set
// aside. That count is divided by d (3 for INT32, 5 for INT32 with op 3 or 4, else 2) and rounded
// down to a multiple of 128 bytes' worth of elements. For example, 66048 bytes with float compute
// gives 16384 elements, d = 2 gives 8192, a = 32, so block_mid = 8192. With INT32 and op 3, 16384
// / 5 = 3276, which rounds down to 3264.
void getReduceMean1DSplitAndBlock(ovraContext* /*handle*/, unsigned int /*left*/, unsigned int lram_space,
                                  unsigned int /*mid*/, unsigned int& /*split_mid*/, unsigned int& block_mid,
                                  ovraReduceOp_t reduce_op, ovraDataType_t input_dtype, ovraDataType_t compute_dtype,
                                  ovraReduceIndices_t /*tensor_indices*/) {
  const uint32_t compute_dtsize = typeSize(compute_dtype, "ovraGetSizeOfDataType(compute_dtype, &compute_dtsize)");
  const int op = static_cast<int>(reduce_op);
  uint32_t d = 2;
  if (input_dtype == OVRA_DTYPE_INT32) d = op == 3 || op == 4 ? 5 : 3;
  const uint32_t a = 128 / compute_dtsize;
  // A space below the kernels' 512 bytes leaves no block (rather than wrapping).
  const uint32_t s = lram_space > 512 ? lram_space - 512 : 0;
  const uint32_t e = s < compute_dtsize ? 0 : s / compute_dtsize;
  const uint32_t q = e / d;
  block_mid = q - q % a;
}

void getReduceMean2DSplitAndBlock(ovraContext* handle, unsigned int, unsigned int, unsigned int, unsigned int,
                                  unsigned int, unsigned int&, unsigned int&, unsigned int&, unsigned int&,
                                  unsigned int&, ovraReduceOp_t, ovraDataType_t input_dtype,
                                  ovraDataType_t compute_dtype, ovraReduceIndices_t) {
  typeSize(input_dtype, "ovraGetSizeOfDataType(input_dtype, &in_dtsize)");
  typeSize(compute_dtype, "ovraGetSizeOfDataType(compute_dtype, &compute_dtsize)");
  JXdevice device = 0;
  ovraGetDevice(handle, &device);
}

void getReduceMean3DBlock(ovraContext* handle, unsigned int left, unsigned int mid, unsigned int right,
                          unsigned int lram_space, unsigned int /*unused*/, unsigned int& left_block,
                          unsigned int& mid_block, unsigned int& right_block, unsigned int& kernel_mode,
                          ovraReduceOp_t reduce_op, ovraDataType_t input_dtype, ovraDataType_t compute_dtype,
                          ovraReduceIndices_t tensor_indices) {
  // These defaults are the answer when mid == 1, since nothing is reduced then.
  left_block = 1;
  mid_block = 128;
  right_block = 128;
  kernel_mode = 1;
  if (mid == 1) return;
  const uint32_t in_dtsize = typeSize(input_dtype, "ovraGetSizeOfDataType(input_dtype, &in_dtsize)");
  uint32_t compute_dtsize = typeSize(compute_dtype, "ovraGetSizeOfDataType(compute_dtype, &compute_dtsize)");
  const int op = static_cast<int>(reduce_op);
  // Ops 5 and 6 on 1-byte input are sized as if the compute type took 2 bytes.
  if ((op == 5 || op == 6) && in_dtsize == 1) compute_dtsize = 2;
  JXdevice device = 0;
  ovraGetDevice(handle, &device);
  const int arch = runtime::getArch(device);
  const LaunchFacts f = readLaunchFacts(handle);
  const uint64_t K = f.cores, N = f.clusters, T = N * K;
  const uint64_t L = left, M = mid, R = right;
  uint32_t a = 64 / compute_dtsize;
  if (tensor_indices != OVRA_REDUCE_NO_INDICES) a *= 2;
  const bool int32_extreme = input_dtype == OVRA_DTYPE_INT32 && (op == 3 || op == 4);
  const uint32_t d = input_dtype == OVRA_DTYPE_INT32 ? (int32_extreme ? 6 : 4) : 3;
  // c is how many compute elements fit in lram_space, divided among d buffers (3, 4 for INT32, 6
  // for INT32 with op 3 or 4).
  const uint32_t c = (lram_space < compute_dtsize ? 0 : lram_space / compute_dtsize) / d;
  // When more than right alignment groups fit, a block takes whole rows. For example, c = 16384
  // with a = 16 and right = 100: right_block = 100 and mid_block = 163 rounded down to 160.
  if (c / a > right) {
    right_block = right;
    mid_block = std::min<uint32_t>(2048, (c / right) / 8 * 8);
  } else {
    right_block = c / a;
    mid_block = std::min<uint32_t>(2048, a);
  }
  const uint64_t M8 = (M + 7) / 8 * 8;
  // The per-core column threshold for mode 3 is 161 on 6 clusters, else 128.
  const uint64_t h = N == 6 ? 161 : 128;
  // Products and quotients in 64 bits: a large view must not wrap into another mode.
  const bool rule_a = L >= T / 2 && L * 500 > R && 2 * R > M && M / mid_block < 4 * K;
  if (!rule_a) {
    // Mode 3 needs wide columns: more columns than reduced elements, at most 48 slices, and at
    // least h columns per core.
    if (M < R && L <= 48 && T > 0 && R / T >= h) {
      kernel_mode = 3;
      return;
    }
    const uint64_t q = N > 9 ? 8 : 9;
    // Mode 2 needs a reduced length of at least one per core, arch other than 520, at most 48
    // slices, and M above q·L. For example, K = 4, N = 8, L = 10, M = 1000 gives 9·10 < 1000, so
    // mode 2.
    if (!(K > M) && !(arch == 520 || L > 48 || q * L >= M)) {
      kernel_mode = 2;
      return;
    }
  }
  kernel_mode = 1;
  // In mode 1, when whole rows fit and mid rounded up to 8 is below mid_block, several slices
  // share a pass. For example, c = 16384, mid 20 gives M8 = 24, and right 100 gives left_block =
  // 16384 / 2400 = 6.
  if (M8 < mid_block && right_block >= right && right_block > 0 && !int32_extreme) {
    mid_block = static_cast<uint32_t>(M8);
    left_block = static_cast<uint32_t>(c / (M8 * right_block));
  }
}
