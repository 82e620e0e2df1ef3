// Scaled masked softmax backward: the gradient of a scaled masked last-axis
// softmax. Checks, test-case recording, launch sizing, the small-target test
// and the launch of one of three kernel families. What the kernels compute:
// docs/kernels.md.
#include <algorithm>
#include <cstdint>

#include "api/api_impl.h"
#include "core/check.h"
#include "core/gen_case/gen_case.h"
#include "core/launch.h"
#include "core/logging.h"
#include "core/runtime/device.h"
#include "core/operator_helpers.h"
#include "kernels/masked_softmax/softmax_host_common.h"
#include "kernels/scaled_masked_softmax_backward/scaled_masked_softmax_backward_kernels.h"

namespace {

namespace fn = ovra_extra::host;
using ovra_extra::LaunchConfig;
using ovra_extra::softmax::DIM_MAX;

// Prefix of every check message this operator writes.
constexpr const char* kOp = "[ovraScaledMaskedSoftmaxBackward]";

// What a 16-bit launch takes.
struct Args {
  const void* y;
  const void* diff_y;
  void* diff_x;
  // d01 is dims[0] * dims[1]; d2 and d3 are dims[2] and dims[3], and d3 is the row length handed
  // to the small-target test as n.
  int d01, d2, d3;
  float scale;
  // Passed only to the general kernel; the small-target kernel takes cluster_rows instead.
  int axis;
  unsigned int cluster_rows;
  // Set by the small-target test; true selects the small-target kernel.
  bool small_target;
};

// One push, then the small-target or the general instance of the pair <To, Ti>.
template <typename To, typename Ti>
ovraStatus_t launch16(const LaunchConfig& cfg, const Args& a) {
  // Both kernel signatures take non-const input pointers.
  Ti* y = static_cast<Ti*>(const_cast<void*>(a.y));
  Ti* diff_y = static_cast<Ti*>(const_cast<void*>(a.diff_y));
  To* diff_x = static_cast<To*>(a.diff_x);
  // The small-target kernel takes its sizes as unsigned long, while the general one takes them as
  // int and also takes axis.
  if (a.small_target) {
    CHECK_KERNEL_LAUNCH(cfg, "qdxScaledMaskedSofmaxBpLowSingleSmallTarget",
                        (&qdxScaledMaskedSofmaxBpLowSingleSmallTarget<To, Ti>), y, diff_y, diff_x,
                        static_cast<unsigned long>(a.d01), static_cast<unsigned long>(a.d2),
                        static_cast<unsigned long>(a.d3), a.scale, a.cluster_rows);
  } else {
    CHECK_KERNEL_LAUNCH(cfg, "qdxUnion1KernelScaledMaskedSoftmaxBackwardFp16",
                        (&qdxUnion1KernelScaledMaskedSoftmaxBackwardFp16<To, Ti>), y, diff_y, diff_x, a.d01, a.d2,
                        a.d3, a.scale, a.axis);
  }
  return OVRA_STATUS_SUCCESS;
}

// The 16-bit pairs with kernels: (HALF, FLOAT), (HALF, HALF), (BFLOAT16, BFLOAT16).
bool hasKernel16(ovraDataType_t input, ovraDataType_t output) {
  // These match the three template instances declared for both 16-bit kernels; any other 16-bit
  // pair has no kernel.
  return (input == OVRA_DTYPE_HALF && (output == OVRA_DTYPE_FLOAT || output == OVRA_DTYPE_HALF)) ||
         (input == OVRA_DTYPE_BFLOAT16 && output == OVRA_DTYPE_BFLOAT16);
}

}  // namespace

// Decides whether a 16-bit launch uses the small-target kernel and sets cluster_rows to the rows a
// cluster stages. Example with the default budgets, half in and out (a = b = 2), n = 1000 and 4
// cores: SRAM holds 163840 elements and LRAM 29312, and a row rounds up to 1024 elements. So 160
// and 28 rows fit, c = 112 and cluster_rows = 112. A sixth of LRAM holds 38 such rows, fewer than
// 64, so the result is true. With n = 100 it holds 306 rows and the result is false.
bool isGoToQdxScaledMaskedSofmaxBpLowSingleSmallTarget(ovraHandle_t handle, vuskDim3_t k_dim,
                                                       unsigned int& cluster_rows, unsigned long n,
                                                       unsigned int in_size, unsigned int out_size) noexcept {
  JXdevice device = 0;
  ovraGetDevice(handle, &device);
  const int arch = ovra_extra::runtime::getArch(device);
  // LRAM and SRAM budgets: what the kernel may use after its reserves.
  uint64_t lram_budget = 524288 - 54272, sram_budget = 2097152 - 131072;
  // Only arch 372 reads the memory sizes from the device; other architectures keep the fixed
  // budgets above.
  if (arch == 372) {
    const int64_t lram = ovra_extra::runtime::getLramSizeInBytes(device);
    const int64_t sram = ovra_extra::runtime::getSramSizeInBytes(device);
    // Memories smaller than the reserves leave nothing to stage rows in.
    if (lram < 54272 + 128 || sram < 131072) {
      cluster_rows = 0;
      return false;
    }
    lram_budget = static_cast<uint64_t>(lram - 54272);
    sram_budget = static_cast<uint64_t>(sram - 131072);
  }
  const uint64_t a = in_size, b = out_size, cores = k_dim.x;
  // Sizes the arithmetic below divides by: no element size, no row, no core,
  // or elements wider than a 128-byte row unit.
  if (a == 0 || a > 128 || n == 0 || cores == 0) {
    cluster_rows = 0;
    return false;
  }
  // Per element, SRAM takes 4a + 2b bytes, and LRAM takes 4a + 8 after a 128-byte reserve; both
  // counts round down to whole 128-element blocks.
  const uint64_t sram_elements = sram_budget / (4 * a + 2 * b) / 128 * 128;
  const uint64_t lram_elements = (lram_budget - 128) / (4 * a + 8) / 128 * 128;
  const uint64_t unit = 128 / a;  // elements of one 128-byte unit
  // n rounded up to a whole number of 128-byte units.
  const uint64_t row = (static_cast<uint64_t>(n) + unit - 1) / unit * unit;
  const uint64_t sram_rows = sram_elements / row, lram_rows = lram_elements / row;
  const uint64_t c = lram_rows * cores;
  // If either row count is zero, rows is the incoming cluster_rows capped at c. c is zero when
  // lram_rows is, and the operator passes 0, so its launches then get rows = 0 and a false result.
  uint64_t rows = std::min<uint64_t>(cluster_rows, c);
  // Rounds the SRAM rows down to a multiple of c, then caps them at c.
  if (sram_rows != 0 && lram_rows != 0) rows = std::min(sram_rows / c * c, c);
  cluster_rows = static_cast<unsigned int>(rows);
  // Rows of the row length rounded up to 32 that fit in a sixth of the LRAM budget.
  const uint64_t sixth = lram_budget / 6 / 128 * 128;
  // Rounds n up to a multiple of 32.
  const uint64_t aligned = (static_cast<uint64_t>(n) + 31) & ~uint64_t{31};
  const uint64_t sixth_rows = sixth / a / aligned;
  return rows != 0 && sixth_rows < 64;
}

// Checks descriptors, types, shapes and pointers, records the case and sizes one Union1 launch.
// FLOAT inputs go to the Fp32 kernel and 16-bit inputs to launch16.
ovraStatus_t trelk__ovraScaledMaskedSoftmaxBackward(ovraHandle_t handle, int axis, float scale,
                                                    const ovraTensorDescriptor_t y_desc, const void* y,
                                                    const ovraTensorDescriptor_t diff_y_desc, const void* diff_y,
                                                    const ovraTensorDescriptor_t diff_x_desc, void* diff_x) {
  OP_CHECK(kOp, handle != NULL);
  OP_CHECK(kOp, y_desc != NULL);
  OP_CHECK(kOp, diff_y_desc != NULL);
  OP_CHECK(kOp, diff_x_desc != NULL);
  const fn::HandleFacts facts = fn::readHandle(handle);
  ovraStatus_t st = ovra_extra::softmax::checkArch(kOp, facts.device);
  if (st != OVRA_STATUS_SUCCESS) return st;

  const fn::TensorShape yt = fn::readTensor(y_desc), dyt = fn::readTensor(diff_y_desc);
  const fn::TensorShape dxt = fn::readTensor(diff_x_desc);
  const ovraTensorLayout_t y_layout = yt.layout, diff_y_layout = dyt.layout, diff_x_layout = dxt.layout;
  const int y_dim = yt.dim, diff_y_dim = dyt.dim, diff_x_dim = dxt.dim;
  const ovraDataType_t y_dtype = yt.dtype, diff_y_dtype = dyt.dtype, diff_x_dtype = dxt.dtype;
  const int* y_dims = yt.dims;
  const int* diff_y_dims = dyt.dims;
  const int* diff_x_dims = dxt.dims;
  OP_CHECK(kOp, y_layout == OVRA_LAYOUT_ARRAY);
  OP_CHECK(kOp, diff_y_layout == OVRA_LAYOUT_ARRAY);
  OP_CHECK(kOp, diff_x_layout == OVRA_LAYOUT_ARRAY);
  OP_CHECK(kOp, y_dim == DIM_MAX);
  OP_CHECK(kOp, diff_y_dim == DIM_MAX);
  OP_CHECK(kOp, diff_x_dim == DIM_MAX);
  OP_CHECK(kOp, y_dtype == OVRA_DTYPE_HALF || y_dtype == OVRA_DTYPE_FLOAT || y_dtype == OVRA_DTYPE_BFLOAT16);
  OP_CHECK(kOp, y_dtype == diff_y_dtype);
  // BFLOAT16 results need BFLOAT16 inputs. HALF or FLOAT results pass here for every input type;
  // the pairs without a kernel are refused further down.
  OP_CHECK(kOp, diff_x_dtype == OVRA_DTYPE_HALF || diff_x_dtype == OVRA_DTYPE_FLOAT ||
                    (y_dtype == OVRA_DTYPE_BFLOAT16 && diff_x_dtype == OVRA_DTYPE_BFLOAT16));
  OP_CHECK(kOp, axis == -1 || axis == 3);
  for (int i = 0; i < DIM_MAX; ++i) {
    OP_CHECK(kOp, y_dims[i] == diff_y_dims[i]);
    OP_CHECK(kOp, y_dims[i] == diff_x_dims[i]);
  }
  // An empty tensor returns before the data pointers are checked, so null data is accepted in that
  // case.
  if (ovraGetTensorElementNum(y_desc) == 0 || ovraGetTensorElementNum(diff_y_desc) == 0 ||
      ovraGetTensorElementNum(diff_x_desc) == 0) {
    VLOG(5) << kOp << " skip zero element tensor.";
    return OVRA_STATUS_SUCCESS;
  }
  // With at most INT32_MAX elements and positive dimensions, d01 and the other int sizes handed to
  // the kernels fit in int.
  OP_CHECK(kOp, ovraGetTensorElementNum(y_desc) <= INT32_MAX);
  OP_CHECK(kOp, y != NULL);
  OP_CHECK(kOp, diff_y != NULL);
  OP_CHECK(kOp, diff_x != NULL);
  st = ovra_extra::softmax::checkBackwardInPlace(y, diff_y, diff_x, diff_y_dtype, diff_x_dtype);
  if (st != OVRA_STATUS_SUCCESS) return st;
  // BFLOAT16 inputs pass the checks with HALF or FLOAT results, but no kernel
  // serves those pairs: refused before anything is recorded.
  OP_CHECK_MSG(y_dtype == OVRA_DTYPE_FLOAT || hasKernel16(y_dtype, diff_x_dtype), OVRA_STATUS_NOT_SUPPORTED,
               kOp << " no kernel for input data type " << getNameOfDataType(y_dtype) << " with diff_x data type "
                   << getNameOfDataType(diff_x_dtype) << ".");
  const uint32_t cores = static_cast<uint32_t>(ovra_extra::runtime::getCoreNumOfEachUnionCapability(facts.device));
  st = ovra_extra::softmax::checkCoresPerCluster(kOp, cores);
  if (st != OVRA_STATUS_SUCCESS) return st;

  // Recording comes after every check, so refused calls are never recorded; "inplace" below is
  // true when diff_y and diff_x are the same buffer.
  ovra_extra::gen_case::GenCaseScope rec("scaled_masked_softmax_backward", "SCALED_MASKED_SOFTMAX_BACKWARD");
  if (rec) {
    rec.handle(handle);
    rec.input("y", y, y_desc, 0.15, -0.15);
    rec.input("diff_y", diff_y, diff_y_desc, 0.15, -0.15);
    rec.output("diff_x", diff_x, diff_x_desc);
    rec.param("axis", axis).param("scale", scale).param("inplace", diff_y == diff_x);
    rec.testParam(true, true, false, 0.003f, 0.003f, 0.f);
    rec.serialize();
  }

  const int d01 = y_dims[0] * y_dims[1];
  // The total is formed in uint64 and feeds the cluster count; dim.x is the cores of a cluster and
  // dim.y the number of clusters.
  const uint64_t total = static_cast<uint64_t>(d01) * static_cast<uint64_t>(y_dims[2]) *
                         static_cast<uint64_t>(y_dims[3]);
  const uint32_t cluster_limit = static_cast<uint32_t>(ovra_extra::runtime::getClusterLimitCapability(facts.ctx));
  const int lram = ovra_extra::runtime::getLramSizeInBytes(facts.device);
  const vuskDim3_t dim = {cores, ovra_extra::softmax::backwardClusterCount(total, lram, cores, cluster_limit), 1};
  const LaunchConfig cfg{dim, VUSK_FUNC_TYPE_UNION1, facts.queue};

  // The FLOAT kernel serves every accepted diff_x type and learns which one from diff_x_dtype.
  if (y_dtype == OVRA_DTYPE_FLOAT) {
    VLOG(5) << "Launch Kernel qdxUnion1KernelScaledMaskedSoftmaxBackwardFp32 <<< Union1"
            << ", " << dim.x << ", " << dim.y << ", " << 1 << ">>>";
    CHECK_KERNEL_LAUNCH(cfg, "qdxUnion1KernelScaledMaskedSoftmaxBackwardFp32",
                        qdxUnion1KernelScaledMaskedSoftmaxBackwardFp32, const_cast<void*>(y),
                        const_cast<void*>(diff_y), diff_x, d01, y_dims[2], y_dims[3], scale, axis, diff_x_dtype);
    return OVRA_STATUS_SUCCESS;
  }
  size_t in_size = 0, out_size = 0;
  ovraGetSizeOfDataType(y_dtype, &in_size);
  ovraGetSizeOfDataType(diff_x_dtype, &out_size);
  // cluster_rows starts at 0 and small_target at false; the test below fills in both.
  Args args{y, diff_y, diff_x, d01, y_dims[2], y_dims[3], scale, axis, 0, false};
  args.small_target = isGoToQdxScaledMaskedSofmaxBpLowSingleSmallTarget(
      handle, dim, args.cluster_rows, static_cast<unsigned long>(y_dims[3]), static_cast<unsigned int>(in_size),
      static_cast<unsigned int>(out_size));
  VLOG(5) << "Launch Kernel LAUNCH_SCALED_SOFTMAX_BACKWARD_TEMPLATE <<< Union1"
          << ", " << dim.x << ", " << dim.y << ", " << 1 << ">>>";
  // A FLOAT result reaches this point only with HALF input, because BFLOAT16 input needs BFLOAT16
  // output. After the HALF-input case, only the BFLOAT16 pair remains.
  if (diff_x_dtype == OVRA_DTYPE_FLOAT) return launch16<float, half>(cfg, args);
  if (y_dtype == OVRA_DTYPE_HALF) return launch16<half, half>(cfg, args);
  return launch16<__kesh_bfloat16, __kesh_bfloat16>(cfg, args);
}
