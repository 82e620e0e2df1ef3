// Bias-activation GLU forward: checks, test-case record, the row partition
// over the device's cores sized from LRAM, and one Union1 launch.
#include <algorithm>
#include <cstdint>
#include <string>

#include "api/api_impl.h"
#include "core/check.h"
#include "core/gen_case/gen_case.h"
#include "core/launch.h"
#include "core/logging.h"
#include "kelm.h"
#include "kernels/bias_activation_glu_forward/bias_activation_glu_forward_kernel.h"
#include "core/launch_facts.h"

namespace {

namespace tr = ovra_extra::host;

constexpr const char* kOp = "ovraExtraBiasActivationGluForward";
constexpr int64_t kLramReserve = 0x20000;  // left to the kernel's other needs
constexpr int kLramAttribute = 770;

int64_t roundUp128(int64_t v) { return (v + 127) / 128 * 128; }
int64_t roundDown128(int64_t v) { return v / 128 * 128; }

// The kernel's partition of the rows over K x L tasks and its LRAM sizes.
struct Partition {
  int c_part = 0, d_part = 0;
  int lram_bias_size = 0, lram_part_size = 0;
};

// Keeps a whole row on one core when it fits, else splits it over divisors
// of a cluster (up to half of it), then over whole clusters (divisors of the
// cluster limit up to half of it), else over every task. K, L > 0.
Partition partitionRows(int64_t K, int64_t L, int64_t A, int64_t s, int64_t d, int64_t B, int64_t E) {
  const int64_t P = B + E + 4;
  const int64_t R = s * d * P;  // bytes one row needs
  const int64_t T = K * L;
  int64_t d_part = 0;
  for (int64_t i = 1; i <= K / 2 && d_part == 0; ++i)
    if (K % i == 0 && R <= i * A) d_part = i;
  for (int64_t m = 1; m <= L / 2 && d_part == 0; ++m)
    if (L % m == 0 && R <= m * K * A) d_part = m * K;
  if (d_part == 0) d_part = T;
  Partition p;
  p.d_part = static_cast<int>(d_part);
  p.c_part = static_cast<int>(T / d_part);
  // A row on one core keeps each bias half whole (padded to 128 bytes). When
  // the padded halves leave no part of 128 bytes (a single task whose row
  // exceeds its LRAM), the split sizing is taken, which the kernel walks in
  // pieces.
  if (d_part == 1) {
    const int64_t bias = B * roundUp128(s * d) / 2;
    const int64_t part = roundDown128((A - B * bias) / (E + 4));
    if (part >= 128) {
      p.lram_bias_size = static_cast<int>(bias);
      p.lram_part_size = static_cast<int>(part);
      return p;
    }
  }
  const int64_t part = std::max<int64_t>(roundDown128(A / P), 0);
  p.lram_part_size = static_cast<int>(part);
  p.lram_bias_size = static_cast<int>(B * part / 2);
  return p;
}

}  // namespace

ovraStatus_t trelk__ovraBiasActivationGluForward(ovraHandle_t handle, ovraActivationDescriptor_t activation_desc,
                                                 ovraTensorDescriptor_t input_desc, const void* input,
                                                 ovraTensorDescriptor_t bias_desc, const void* bias,
                                                 ovraTensorDescriptor_t output_desc, void* output) {
  OP_CHECK(kOp, handle != nullptr);
  OP_CHECK(kOp, activation_desc != nullptr);
  OP_CHECK(kOp, input_desc != nullptr);
  OP_CHECK(kOp, output_desc != nullptr);

  const tr::TensorV2 in = tr::readTensorV2(input_desc);
  const tr::TensorV2 out = tr::readTensorV2(output_desc);
  const int input_desc_dim = in.dim, output_desc_dim = out.dim;
  const int64_t* input_desc_dims = in.dims;
  const int64_t* output_desc_dims = out.dims;
  OP_CHECK(kOp, input_desc_dim >= 2);
  OP_CHECK(kOp, output_desc_dim >= 2);
  OP_CHECK(kOp, input_desc_dim == output_desc_dim);
  const int rank = std::min(input_desc_dim, tr::kMaxDims);
  for (int dim_index = 0; dim_index < rank - 1; ++dim_index)
    OP_CHECK(kOp, output_desc_dims[dim_index] == input_desc_dims[dim_index]);
  const int64_t input_last = input_desc_dims[rank - 1];
  const int64_t output_last = output_desc_dims[rank - 1];
  OP_CHECK_MSG(output_last * 2 == input_last, OVRA_STATUS_BAD_PARAM,
               "[ovraExtraBiasActivationGluForward]: output.dims[-1] * 2 should equal to input.dims[-1]");
  const ovraDataType_t input_desc_dtype = in.dtype, output_desc_dtype = out.dtype;
  OP_CHECK(kOp, input_desc_dtype == OVRA_DTYPE_FLOAT || input_desc_dtype == OVRA_DTYPE_HALF ||
                    input_desc_dtype == OVRA_DTYPE_BFLOAT16);
  OP_CHECK(kOp, output_desc_dtype == input_desc_dtype);

  OP_CHECK_MSG(tr::handleArch(handle) > 499 || input_desc_dtype != OVRA_DTYPE_BFLOAT16, OVRA_STATUS_NOT_SUPPORTED,
               "[ovraExtraBiasActivationGluForward]: bfloat16 is only supported on the 500 series devices and later.");

  OP_CHECK_MSG((bias_desc == nullptr) == (bias == nullptr), OVRA_STATUS_BAD_PARAM,
               "[ovraExtraBiasActivationGluForward]: bias_desc and bias are both nullptr or non-nullptr");
  const bool has_bias = bias_desc != nullptr;
  if (has_bias) {
    const tr::TensorV2 b = tr::readTensorV2(bias_desc);
    const int bias_desc_dim = b.dim;
    OP_CHECK(kOp, bias_desc_dim == 1);
    OP_CHECK_MSG(b.dims[0] == input_last, OVRA_STATUS_BAD_PARAM,
                 "[ovraExtraBiasActivationGluForward]: bias.dims[-1] should equal to input.dims[-1]");
    const ovraDataType_t bias_desc_dtype = b.dtype;
    OP_CHECK(kOp, bias_desc_dtype == input_desc_dtype);
  }

  ovraActivationMode_t active_mode = static_cast<ovraActivationMode_t>(0);
  ovraActivationPreference_t active_prefer = OVRA_ACTIVATION_FAST;
  ovraGetActivationDescriptor(activation_desc, &active_mode, &active_prefer, nullptr, nullptr, nullptr, nullptr,
                              nullptr, nullptr, nullptr);
  OP_CHECK(kOp, active_mode == OVRA_ACTIVATION_GELU || active_mode == OVRA_ACTIVATION_SILU);
  // Float SILU has no fast evaluation of its own.
  if (active_mode == OVRA_ACTIVATION_SILU && input_desc_dtype == OVRA_DTYPE_FLOAT &&
      active_prefer == OVRA_ACTIVATION_FAST)
    active_prefer = OVRA_ACTIVATION_HIGH_PRECISION;

  const uint64_t elements = ovraGetTensorElementNum(input_desc);
  OP_CHECK_MSG((elements >> 31) == 0, OVRA_STATUS_NOT_SUPPORTED,
               "[ovraExtraBiasActivationGluForward]: unsupport LARGE_TENSOR_NUM.");
  if (elements == 0) return OVRA_STATUS_SUCCESS;
  OP_CHECK(kOp, input != nullptr);
  OP_CHECK(kOp, output != nullptr);

  ovra_extra::gen_case::GenCaseScope rec("bias_activation_glu_forward", "BIAS_ACTIVATION_GLU_FORWARD");
  if (rec) {
    rec.handle(handle);
    rec.input("input", input, input_desc, 100, -100);
    if (has_bias) rec.input("bias", bias, bias_desc, 100, -100);
    rec.output("output", output, output_desc);
    const std::string block = std::string("bias_activation_glu") + "_param";
    ovra_extra::gen_case::genCaseOpParam(rec.node(), "mode", active_mode, block, OVRA_DTYPE_FLOAT);
    ovra_extra::gen_case::genCaseOpParam(rec.node(), "prefer", active_prefer, block, OVRA_DTYPE_FLOAT);
    rec.testParam(true, true, false, 0.003f, 0.003f, 0.f);
    rec.serialize();
  }

  const tr::LaunchFacts facts = tr::readLaunchFacts(handle);
  size_t size = 1;
  ovraGetSizeOfDataType(input_desc_dtype, &size);
  int lram = 0;
  jxDeviceGetAttribute(&lram, kLramAttribute, facts.device);
  const int64_t K = facts.cores, L = facts.cluster_limit, A = int64_t{lram} - kLramReserve;
  const int64_t s = static_cast<int64_t>(size);
  const uint64_t d = static_cast<uint64_t>(output_last);
  const uint64_t c = elements / d / 2;
  const int64_t B = has_bias ? 2 : 0;
  const int64_t E =
      ovra_extra::glu::gluForwardExtraParts(input_desc_dtype, active_mode, active_prefer, static_cast<int>(size));
  // No tasks, or no LRAM part of 128 bytes: there is no partition to launch.
  Partition part;
  if (K > 0 && L > 0 && K * L <= INT32_MAX) part = partitionRows(K, L, A, s, static_cast<int64_t>(d), B, E);
  OP_CHECK_MSG(part.lram_part_size >= 128, OVRA_STATUS_NOT_SUPPORTED,
               "[ovraExtraBiasActivationGluForward]: cannot partition the rows: "
                   << K << " cores per cluster, cluster limit " << L << ", " << A << " bytes of usable LRAM.");

  vuskQueue_t queue = nullptr;
  ovraGetQueue(handle, &queue);
  const ovra_extra::LaunchConfig cfg{
      {static_cast<uint32_t>(K), static_cast<uint32_t>(L), 1}, VUSK_FUNC_TYPE_UNION1, queue};
  CHECK_KERNEL_LAUNCH(cfg,
                      "QDXUnionxKernelBiasActivationGluForward<<<k_dim, k_type, queue>>>( active_mode, active_prefer, "
                      "input_desc_dtype, c, d, lram_bias_size, lram_part_size, c_part, d_part, input, bias, output)",
                      QDXUnionxKernelBiasActivationGluForward, active_mode, active_prefer, input_desc_dtype,
                      static_cast<unsigned long>(c), static_cast<unsigned long>(d), part.lram_bias_size,
                      part.lram_part_size, part.c_part, part.d_part, input, bias, output);
  return OVRA_STATUS_SUCCESS;
}
