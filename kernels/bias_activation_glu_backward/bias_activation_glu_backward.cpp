// Bias-activation GLU backward: workspace query (always 0), checks, test-case
// record, host tiling of rows and column pairs for LRAM and SRAM, and one
// Union1 launch of the instance for the data type and activation.
#include <algorithm>
#include <cstdint>
#include <string>

#include "api/api_impl.h"
#include "core/check.h"
#include "core/gen_case/gen_case.h"
#include "core/launch.h"
#include "core/logging.h"
#include "core/runtime/device.h"
#include "core/util.h"
#include "kernels/bias_activation_glu_backward/bias_activation_glu_backward_kernel.h"
#include "core/launch_facts.h"

namespace {

namespace tr = ovra_extra::host;
using ovra_extra::glu::GluBackwardKernel;
using Entry = ovra_extra::KernelTableEntry<GluBackwardKernel>;

// Expression checks carry two blanks before "check failed"; free texts one.
constexpr const char* kOp = "[ovraBiasActivationGluBackward] ";
// With the checks at the start of the launch function, this allows 2 to 7 dimensions.
constexpr int OVRA_DIM_MAX = 8;
constexpr int64_t kReserve = 0x20000;  // kept free in LRAM and SRAM

// Rows: data type (FLOAT, HALF, BFLOAT16); columns: GELU, SILU.
const Entry kGluBackwardKernels[3][2] = {
    {{&QDXUnion1KernelBiasActivationGluBackward<float, float, 0>,
      "QDXUnion1KernelBiasActivationGluBackward<float, float, 0>"},
     {&QDXUnion1KernelBiasActivationGluBackward<float, float, 1>,
      "QDXUnion1KernelBiasActivationGluBackward<float, float, 1>"}},
    {{&QDXUnion1KernelBiasActivationGluBackward<half, float, 0>,
      "QDXUnion1KernelBiasActivationGluBackward<half, float, 0>"},
     {&QDXUnion1KernelBiasActivationGluBackward<half, float, 1>,
      "QDXUnion1KernelBiasActivationGluBackward<half, float, 1>"}},
    {{&QDXUnion1KernelBiasActivationGluBackward<__kesh_bfloat16, float, 0>,
      "QDXUnion1KernelBiasActivationGluBackward<__kesh_bfloat16, float, 0>"},
     {&QDXUnion1KernelBiasActivationGluBackward<__kesh_bfloat16, float, 1>,
      "QDXUnion1KernelBiasActivationGluBackward<__kesh_bfloat16, float, 1>"}},
};

// Logs at verbosity 5 the rank, the last dimension, and the data type and layout as numbers.
void logTensor(const char* name, const tr::TensorEx& t) {
  VLOG(5) << "[ovraBiasActivationGluBackward] " << name << "_desc: "
          << "dim: " << t.dim << ", dims[" << (t.dim - 1) << "]: " << t.lastDim()
          << ", dtype: " << static_cast<int>(t.dtype) << ", layout: " << static_cast<int>(t.layout);
}

// For a ≥ 0 and b > 0: ceilDiv(10, 4) = 3.
int64_t ceilDiv(int64_t a, int64_t b) { return (a + b - 1) / b; }
// Rounds a byte count up to a multiple of 128: 24 becomes 128, and 129 becomes 256.
int64_t align128(int64_t v) { return ceilDiv(v, 128) * 128; }

// Smallest i in [lo, hi] with pred(i) for a predicate false..false true..true;
// hi + 1 when none holds.
template <typename Pred>
int64_t firstTrue(int64_t lo, int64_t hi, Pred pred) {
  // pred is false below lo, and true at end or end is hi + 1. For example, lo 1, hi 5, true from
  // 3: mid 3 is true, so end = 3. mid 2 is false, so lo = 3. The result is 3.
  int64_t end = hi + 1;
  while (lo < end) {
    const int64_t mid = lo + (end - lo) / 2;
    if (pred(mid)) {
      end = mid;
    } else {
      lo = mid + 1;
    }
  }
  return end;
}

// Row and column blocks of the kernel: every core walks all M rows of its
// column pairs in blocks sized so that two buffer sets fit LRAM and SRAM.
struct Tiling {
  // Column pairs per cluster and per core, in units of N.
  int64_t n_per_cluster = 0, n_per_core = 0;
  int64_t m_block_size = 0, n_block_size = 0, m_block_num = 0, n_block_num = 0;
  // Byte distance between the two buffer sets. The SRAM value covers every core of a cluster.
  int64_t lram_pingpong_offset = 0, sram_pingpong_offset = 0;
  // Stays false when there are no cores or clusters, or when no block fits.
  bool ok = false;
};

Tiling tile(int64_t M, int64_t N, int64_t cores, int64_t clusters, int64_t lram, int64_t sram, bool gelu,
            bool has_bias) {
  Tiling t;
  if (cores <= 0 || clusters <= 0) return t;
  // Columns are split over clusters, then over cores. For example, N = 1000 with 4 clusters and 4
  // cores gives 250 per cluster and 63 per core.
  t.n_per_cluster = ceilDiv(N, clusters);
  t.n_per_core = ceilDiv(t.n_per_cluster, cores);
  // With no rows, the block sizes, counts and offsets stay 0.
  if (M == 0) {  // only the bias gradient (of no rows) is written
    t.ok = true;
    return t;
  }
  // F is the count of m × n blocks in LRAM: 11 for GELU, 10 for SILU. A counts the bytes of a
  // block and B of a bias vector, at 4 bytes per element, each rounded to 128. SRAM must hold 10
  // blocks per core. A bias adds 8 vectors to each memory.
  const int64_t F = gelu ? 11 : 10, beta = has_bias ? 1 : 0;
  const auto A = [](int64_t m, int64_t n) { return align128(4 * m * n); };
  const auto B = [](int64_t n) { return align128(4 * n); };
  const auto fits = [&](int64_t m, int64_t n) {
    return F * A(m, n) + 8 * beta * B(n) <= lram && cores * (10 * A(m, n) + 8 * beta * B(n)) <= sram;
  };
  const int64_t npc = t.n_per_core;
  int64_t mb, nb;
  // If two rows fit at full width, the width is kept and the rows grow.
  if (fits(2, npc)) {
    // Rows grow in steps of 2 up to M rounded up to even; the budgets only
    // shrink as m grows, so the last fitting step is found by bisection.
    nb = npc;
    const int64_t steps = (M + 1) / 2;
    const int64_t last = firstTrue(1, steps, [&](int64_t j) { return !fits(2 * j, npc); }) - 1;
    // steps = ceil(M / 2). For M = 7, steps is 4. If 4 rows fit but 6 do not, firstTrue returns 3,
    // last is 2, and mb is 4. If every step fits, last equals steps and mb is M itself, 7 rather
    // than 8.
    mb = last == steps ? M : 2 * last;
  } else {
    // Columns shrink in steps of 2 from npc until two rows fit, down to the
    // first width of 2 or less.
    mb = std::min<int64_t>(2, M);
    // For npc = 9, steps = ceilDiv(7, 2) = 4, so widths 9, 7, 5, 3 and 1 are tried. For npc ≤ 2
    // only npc itself is tried, and it has already failed.
    const int64_t steps = npc > 2 ? ceilDiv(npc - 2, 2) : 0;
    const int64_t k = firstTrue(0, steps, [&](int64_t i) { return fits(2, npc - 2 * i); });
    if (k > steps) return t;  // not even the narrowest block fits
    nb = npc - 2 * k;
  }
  // Block sizes are evened out over the counts found. For example, npc 63 with nb 20 gives 4
  // blocks of 16. A size no larger than the one that fit still fits.
  const int64_t nbn = ceilDiv(npc, nb), mbn = ceilDiv(M, mb);
  t.n_block_size = ceilDiv(npc, nbn);
  t.m_block_size = ceilDiv(M, mbn);
  t.n_block_num = ceilDiv(npc, t.n_block_size);
  t.m_block_num = ceilDiv(M, t.m_block_size);
  // One set holds 4 blocks and 4 bias vectors in LRAM, and 5 blocks and 4 bias vectors per core in
  // SRAM.
  t.lram_pingpong_offset = 4 * A(t.m_block_size, t.n_block_size) + 4 * beta * B(t.n_block_size);
  t.sram_pingpong_offset = cores * (5 * A(t.m_block_size, t.n_block_size) + 4 * beta * B(t.n_block_size));
  t.ok = true;
  return t;
}

// Row of kGluBackwardKernels: HALF maps to 1, BFLOAT16 to 2, and anything else to 0, which is
// FLOAT after the dtype check.
int dtypeRow(ovraDataType_t dtype) { return dtype == OVRA_DTYPE_HALF ? 1 : dtype == OVRA_DTYPE_BFLOAT16 ? 2 : 0; }

}  // namespace

// Returns 0 for every shape; the descriptors are checked only for NULL, and reserved is not read.
ovraStatus_t trelk__ovraGetBiasActivationGluBackwardWorkspaceSize(ovraHandle_t handle,
                                                                  ovraTensorDescriptor_t input_desc,
                                                                  ovraTensorDescriptor_t grad_output_desc,
                                                                  const void* reserved, size_t* workspace_size) {
  (void)reserved;
  constexpr const char* kQuery = "[ovraGetBiasActivationGluBackwardWorkspaceSize]";
  OP_CHECK(kQuery, handle != NULL);
  OP_CHECK(kQuery, input_desc != NULL);
  OP_CHECK(kQuery, grad_output_desc != NULL);
  OP_CHECK(kQuery, workspace_size != NULL);
  *workspace_size = 0;
  return OVRA_STATUS_SUCCESS;
}

ovraStatus_t trelk__ovraBiasActivationGluBackward(ovraHandle_t handle, ovraActivationDescriptor_t activation_desc,
                                                  ovraTensorDescriptor_t input_desc, const void* input,
                                                  ovraTensorDescriptor_t grad_output_desc, const void* grad_output,
                                                  ovraTensorDescriptor_t bias_desc, const void* bias, void* workspace,
                                                  size_t workspace_size, ovraTensorDescriptor_t grad_input_desc,
                                                  void* grad_input, ovraTensorDescriptor_t grad_bias_desc,
                                                  void* grad_bias) {
  OP_CHECK(kOp, handle != NULL);
  OP_CHECK(kOp, activation_desc != NULL);
  OP_CHECK(kOp, input_desc != NULL);
  OP_CHECK(kOp, grad_output_desc != NULL);
  OP_CHECK(kOp, grad_input_desc != NULL);

  const tr::TensorEx in = tr::readTensorEx(input_desc);
  const tr::TensorEx go = tr::readTensorEx(grad_output_desc);
  const tr::TensorEx gi = tr::readTensorEx(grad_input_desc);
  logTensor("input", in);
  logTensor("grad_output", go);
  logTensor("grad_input", gi);

  const ovraTensorLayout_t input_layout = in.layout, grad_output_layout = go.layout, grad_input_layout = gi.layout;
  const int input_dim = in.dim, grad_output_dim = go.dim, grad_input_dim = gi.dim;
  OP_CHECK(kOp, input_layout == OVRA_LAYOUT_ARRAY);
  OP_CHECK(kOp, grad_output_layout == OVRA_LAYOUT_ARRAY);
  OP_CHECK(kOp, grad_input_layout == OVRA_LAYOUT_ARRAY);
  // Input rank must be at least 2.
  OP_CHECK_NOTE(kOp, input_dim > 1, "Input dimensions should be larger than 1.");
  OP_CHECK_NOTE(kOp, input_dim < OVRA_DIM_MAX, "Input dimensions should be smaller than OVRA_DIM_MAX.");
  OP_CHECK_NOTE(kOp, input_dim == grad_output_dim, "Input dimensions should be equal to grad_output.");
  OP_CHECK_NOTE(kOp, input_dim == grad_input_dim, "Input dimensions should be equal to grad_input.");

  // L is the last axis, where input holds 2N values against grad_output's N. For example, input
  // [4, 256] pairs with grad_output [4, 128].
  const int L = input_dim - 1;
  OP_CHECK_MSG(in.dims[L] == 2 * int64_t{go.dims[L]}, OVRA_STATUS_BAD_PARAM,
               kOp << "input_desc->dims[" << L << "] should be 2x larger than grad_output_desc->dims[" << L
                   << "]. But now input_desc->dims[" << L << "] is " << in.dims[L] << ", grad_output_desc->dims[" << L
                   << "] is " << go.dims[L] << ".");
  OP_CHECK_MSG(gi.dims[L] == in.dims[L], OVRA_STATUS_BAD_PARAM,
               kOp << "grad_input_desc->dims[" << L << "] should be 2x larger than grad_output_desc->dims[" << L
                   << "]. But now grad_input_desc->dims[" << L << "] is " << gi.dims[L] << ", grad_output_desc->dims["
                   << L << "] is " << go.dims[L] << ".");
  // Every leading axis must match across input, grad_output and grad_input.
  for (int i = 0; i < L; ++i) {
    OP_CHECK_MSG(in.dims[i] == go.dims[i], OVRA_STATUS_BAD_PARAM,
                 kOp << "input_desc->dims[" << i << "] should be equal to "
                     << "grad_output_desc->dims[" << i << "]. But now "
                     << "input_desc->dims[" << i << "] is " << in.dims[i] << ", "
                     << "grad_output_desc->dims[" << i << "] is " << go.dims[i] << ".");
    OP_CHECK_MSG(in.dims[i] == gi.dims[i], OVRA_STATUS_BAD_PARAM,
                 kOp << "input_desc->dims[" << i << "] should be equal to "
                     << "grad_input_desc->dims[" << i << "]. But now "
                     << "input_desc->dims[" << i << "] is " << in.dims[i] << ", "
                     << "grad_input_desc->dims[" << i << "] is " << gi.dims[i] << ".");
  }

  const ovraDataType_t input_dtype = in.dtype, grad_output_dtype = go.dtype, grad_input_dtype = gi.dtype;
  OP_CHECK_NOTE(kOp, input_dtype == grad_output_dtype, "Input dtype and grad_output dtype should be the same.");
  OP_CHECK_NOTE(kOp, input_dtype == grad_input_dtype, "Input dtype and grad_input dtype should be the same.");
  // Only FLOAT, HALF and BFLOAT16 are accepted.
  OP_CHECK_MSG(input_dtype == OVRA_DTYPE_HALF || input_dtype == OVRA_DTYPE_FLOAT || input_dtype == OVRA_DTYPE_BFLOAT16,
               OVRA_STATUS_BAD_PARAM,
               kOp << "Input dtype only support float, half or bfloat16,"
                   << "but now input dtype is " << getNameOfDataType(input_dtype) << ".");

  JXdevice device = 0;
  ovraGetDevice(handle, &device);
  // BFLOAT16 needs getArch above 499. The other types pass on any architecture.
  OP_CHECK_MSG(ovra_extra::runtime::getArch(device) > 499 || input_dtype != OVRA_DTYPE_BFLOAT16,
               OVRA_STATUS_NOT_SUPPORTED, kOp << "bfloat16 is only supported on the 500 series devices and later.");

  // Bias and grad_bias descriptors come together or not at all.
  OP_CHECK(kOp, (bias_desc != NULL && grad_bias_desc != NULL) || (bias_desc == NULL && grad_bias_desc == NULL));
  const bool has_bias = bias_desc != NULL;
  if (has_bias) {
    const tr::TensorEx b = tr::readTensorEx(bias_desc);
    const tr::TensorEx gb = tr::readTensorEx(grad_bias_desc);
    logTensor("bias", b);
    logTensor("grad_bias", gb);
    const ovraTensorLayout_t bias_layout = b.layout, grad_bias_layout = gb.layout;
    const int bias_dim = b.dim, grad_bias_dim = gb.dim;
    const int* bias_dims = b.dims;
    const int* grad_bias_dims = gb.dims;
    const ovraDataType_t bias_dtype = b.dtype, grad_bias_dtype = gb.dtype;
    OP_CHECK(kOp, bias_layout == OVRA_LAYOUT_ARRAY);
    OP_CHECK(kOp, grad_bias_layout == OVRA_LAYOUT_ARRAY);
    OP_CHECK_NOTE(kOp, bias_dim == 1, "Bias dimensions should be 1.");
    OP_CHECK_NOTE(kOp, grad_bias_dim == 1, "Bias dimensions should be 1.");
    OP_CHECK_NOTE(kOp, bias_dims[0] == grad_bias_dims[0], "Bias dims[0] should be equal to grad_bias dims[0].");
    // The bias covers the full last axis of input, 2N, not N.
    OP_CHECK_MSG(bias_dims[0] == in.dims[L], OVRA_STATUS_BAD_PARAM,
                 kOp << "bias_desc->dims[0] should be equal to "
                     << "input_desc->dims[" << L << "]. But now "
                     << "bias->dims[0] is " << bias_dims[0] << "."
                     << "input_desc->dims[" << L << "] is " << in.dims[L]);
    OP_CHECK_NOTE(kOp, bias_dtype == input_dtype, "Bias dtype and input dtype should be the same.");
    OP_CHECK_NOTE(kOp, bias_dtype == grad_bias_dtype, "Bias dtype and grad_bias dtype should be the same.");
  }

  ovraActivationMode_t mode = static_cast<ovraActivationMode_t>(0);
  ovraActivationPreference_t prefer = OVRA_ACTIVATION_FAST;
  bool approximate = false;
  // A failed query fails this check; mode, prefer and approximate are read only after it succeeds.
  OP_CHECK(kOp, OVRA_STATUS_SUCCESS == ovraGetActivationDescriptor(activation_desc, &mode, &prefer, NULL, NULL, NULL,
                                                                   NULL, NULL, NULL, &approximate));
  VLOG(5) << "activation mode: " << static_cast<int>(mode) << ", prefer: " << static_cast<int>(prefer)
          << ", approximate: " << (approximate ? 1 : 0);
  // Accepts GELU or SILU in high precision; GELU must be exact, not approximate.
  OP_CHECK_MSG(mode == OVRA_ACTIVATION_GELU || mode == OVRA_ACTIVATION_SILU, OVRA_STATUS_NOT_SUPPORTED,
               kOp << "Activation mode only support OVRA_ACTIVATION_GELU "
                   << "or OVRA_ACTIVATION_SILU currently.");
  OP_CHECK_MSG(prefer == OVRA_ACTIVATION_HIGH_PRECISION, OVRA_STATUS_NOT_SUPPORTED,
               kOp << "Activation prefer mode only support OVRA_ACTIVATION_HIGH_PRECISION currently.");
  OP_CHECK_MSG(mode != OVRA_ACTIVATION_GELU || !approximate, OVRA_STATUS_NOT_SUPPORTED,
               kOp << "When the activation mode is OVRA_ACTIVATION_GELU, "
                   << "the bool parameter approximate only support false currently.");

  const uint64_t input_count = ovraGetTensorElementNum(input_desc);
  const uint64_t bias_count = has_bias ? ovraGetTensorElementNum(bias_desc) : 0;
  // The call is skipped only when both counts are 0. A bias with no input rows still launches,
  // using the M = 0 tiling.
  if (input_count == 0 && bias_count == 0) {
    VLOG(5) << "skip zero element.";
    return OVRA_STATUS_SUCCESS;
  }
  // The kernel takes its sizes as int.
  OP_CHECK_MSG(input_count <= INT32_MAX, OVRA_STATUS_NOT_SUPPORTED,
               kOp << "input holds " << input_count << " elements; at most 2147483647 are supported.");
  // Data pointers are required only when input has elements.
  if (input_count != 0) {
    OP_CHECK(kOp, input != NULL);
    OP_CHECK(kOp, grad_output != NULL);
    OP_CHECK(kOp, grad_input != NULL);
  }
  if (bias_count != 0) {
    OP_CHECK(kOp, (bias_desc != NULL && bias != NULL) || (bias_desc == NULL && bias == NULL));
    OP_CHECK(kOp, (grad_bias_desc != NULL && grad_bias != NULL) || (grad_bias_desc == NULL && grad_bias == NULL));
  }
  // Workspace is checked only when a size is given; the workspace query returns 0.
  if (workspace_size != 0) OP_CHECK(kOp, workspace != NULL);

  ovra_extra::gen_case::GenCaseScope rec("bias_activation_glu_backward", "BIAS_ACTIVATION_GLU_BACKWARD");
  if (rec) {
    rec.handle(handle);
    rec.input("input", input, input_desc, 10.0, -10.0);
    rec.input("grad_output", grad_output, grad_output_desc, 10.0, -10.0);
    if (has_bias) rec.input("bias", bias, bias_desc, 1.0, -1.0);
    rec.output("grad_input", grad_input, grad_input_desc);
    if (has_bias) rec.output("grad_bias", grad_bias, grad_bias_desc);
    const std::string block = std::string("bias_activation_glu") + "_param";
    ovra_extra::gen_case::genCaseOpParam(rec.node(), "mode", static_cast<int>(mode), block, OVRA_DTYPE_FLOAT);
    ovra_extra::gen_case::genCaseOpParam(rec.node(), "prefer", static_cast<int>(prefer), block, OVRA_DTYPE_FLOAT);
    if (mode == OVRA_ACTIVATION_GELU)
      ovra_extra::gen_case::genCaseOpParam(rec.node(), "approximate", approximate, block, OVRA_DTYPE_FLOAT);
    rec.testParam(true, true, false, 0.003f, 0.003f, 0.f, -1.f, -1.f, -1.f);
    rec.serialize();
  }

  // Cores per cluster come from the handle's device. The cluster limit comes from the calling
  // thread's current context.
  const int cores = ovra_extra::runtime::getCoreNumOfEachUnionCapability(device);
  JXcontext ctx = nullptr;
  jxCtxGetCurrent(&ctx);
  const int clusters = ovra_extra::runtime::getClusterLimitCapability(ctx);
  const int N = go.dims[L];
  // Rows of pairs: for input [4, 8, 256], the count is 8192 and N is 128, so M is 32. When N is 0,
  // M is 0 and no division happens.
  const int M = N == 0 ? 0 : static_cast<int>(input_count / (2 * static_cast<uint64_t>(N)));
  VLOG(5) << "M: " << M << ", N: " << N << ", has_bias: " << (has_bias ? 1 : 0);

  // Each budget can go negative on a small memory. Every fit test then fails, and ok stays false
  // unless M is 0.
  const int64_t lram_size = int64_t{ovra_extra::runtime::getLramSizeInBytes(device)} - kReserve;
  const int64_t sram_size = int64_t{ovra_extra::runtime::getSramSizeInBytes(device)} - kReserve;
  size_t width = 0;
  // Gives 4 for FLOAT and 2 for HALF or BFLOAT16; the width is passed to the kernel.
  ovra_extra::ovraCheck(ovraGetSizeOfDataType(input_dtype, &width),
                        "ovraGetSizeOfDataType(input_dtype, &input_dtype_width)", __FILE__, __LINE__);
  const int input_dtype_width = static_cast<int>(width);
  const Tiling t = tile(M, N, cores, clusters, lram_size, sram_size, mode == OVRA_ACTIVATION_GELU, has_bias);
  VLOG(5) << "host lram_size: " << lram_size << ", sram_size: " << sram_size << ", n_per_cluster: " << t.n_per_cluster
          << ", n_per_core: " << t.n_per_core;
  // A failed tiling is reported as NOT_SUPPORTED, with the core count, the cluster limit and both
  // usable sizes.
  OP_CHECK_MSG(t.ok, OVRA_STATUS_NOT_SUPPORTED,
               kOp << "cannot tile the work: " << cores << " cores per cluster, cluster limit " << clusters << ", "
                   << lram_size << " bytes of usable LRAM, " << sram_size << " bytes of usable SRAM.");
  VLOG(5) << "m_block_size: " << t.m_block_size << ", n_block_size: " << t.n_block_size
          << ", m_block_num: " << t.m_block_num << ", n_block_num: " << t.n_block_num;
  VLOG(5) << "lram_pingpong_offset: " << t.lram_pingpong_offset << ", sram_pingpong_offset: " << t.sram_pingpong_offset
          << ", input_dtype_width: " << input_dtype_width;

  vuskQueue_t queue = nullptr;
  ovraGetQueue(handle, &queue);
  // Launches Union1 with {cores, clusters, 1}, the same counts the tiling used.
  const ovra_extra::LaunchConfig cfg{
      {static_cast<uint32_t>(cores), static_cast<uint32_t>(clusters), 1}, VUSK_FUNC_TYPE_UNION1, queue};
  VLOG(5) << "Launch Kernel QDXUnion1KernelBiasActivationGluBackward <<<Union"
          << "1"
          << ", " << cfg.dim.x << ", " << cfg.dim.y << ", "
          << "1"
          << ">>>";
  // Without a bias descriptor the bias pointers play no part, whatever the caller passed.
  const Entry& kernel = kGluBackwardKernels[dtypeRow(input_dtype)][mode == OVRA_ACTIVATION_GELU ? 0 : 1];
  // The string only labels the launch. The tiling values are narrowed to int here.
  CHECK_KERNEL_LAUNCH(cfg,
                      "(QDXUnion1KernelBiasActivationGluBackward<<<k_dim, k_type, queue>>>( input, grad_output, bias, "
                      "grad_input, grad_bias, M, m_block_size, m_block_num, N, n_block_size, n_block_num, "
                      "input_dtype_width, lram_pingpong_offset, sram_pingpong_offset))",
                      kernel.stub, input, grad_output, has_bias ? bias : nullptr, grad_input,
                      has_bias ? grad_bias : nullptr, M, static_cast<int>(t.m_block_size),
                      static_cast<int>(t.m_block_num), N, static_cast<int>(t.n_block_size),
                      static_cast<int>(t.n_block_num), input_dtype_width, static_cast<int>(t.lram_pingpong_offset),
                      static_cast<int>(t.sram_pingpong_offset));
  return OVRA_STATUS_SUCCESS;
}
