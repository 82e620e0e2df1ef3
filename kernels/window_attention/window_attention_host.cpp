// Window attention: the operation and quantize descriptors, the workspace
// query, the kernel choice (findBestWinKernel with its kernel table) and the
// operator: checks, launch policy, test-case recording and the launch of one
// of the throughput, latency and default kernels. What the kernels compute:
// docs/kernels.md.
#include "kernels/window_attention/window_attention_host.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>

#include "api/api_impl.h"
#include "core/util.h"
#include "core/check.h"
#include "core/gen_case/gen_case.h"
#include "core/launch.h"
#include "core/logging.h"
#include "core/runtime/device.h"
#include "core/tensor.h"
#include "core/operator_helpers.h"
#include "core/check_shape.h"
#include "kernels/window_attention/throughput/throughput_mem.h"
#include "kernels/window_attention/window_attention_kernels.h"

namespace {

namespace fn = ovra_extra::host;
namespace rt = ovra_extra::runtime;

// Operator name passed to every OP_CHECK in trelk__ovraWindowAttention, so each failed check there
// is reported under the public entry point's name.
constexpr const char* kOp = "ovraWindowAttention";

// ---- kernel table ---------------------------------------------------------------

// The table holds the stubs of both quantisation modes, whose last parameter
// types differ: each row keeps its stub type-erased and is called back as
// the unquantised stub type, the only one the operator launches.
using AnyKernel = void();
using WindowAttnEntry = ovra_extra::KernelTableEntry<AnyKernel>;

// One helper serves both quantisation modes: M selects the stub type, so the row macro needs no
// per-mode cast. Only rows reachable with quant false are ever cast back and called, and those all
// hold NO_QUANT stubs.
template <QuantMode M>
AnyKernel* erased(WindowAttnKernel<M>* stub) {
  return reinterpret_cast<AnyKernel*>(stub);
}

// Each row pairs the erased stub with a name built by stringising the macro arguments, e.g.
// "QDXUnionxWindowAttnThroughput<half, void, NO_QUANT, float>". That name is stored in
// desc->kernel_name and passed to the launch check.
#define WINDOW_ATTN_ROW(KERNEL, T, TQ, M, TC) \
  { erased<M>(&KERNEL<T, TQ, M, TC>), #KERNEL "<" #T ", " #TQ ", " #M ", " #TC ">" }
// Empty rows keep the index arithmetic dense. The operator tests stub for nullptr and returns
// OVRA_STATUS_NOT_SUPPORTED instead of launching.
#define WINDOW_ATTN_NO_ROW \
  { nullptr, nullptr }

// Index: (input FLOAT) + 2 * (compute FLOAT) + 4 * quantised + 8 * launch type.
// FLOAT input with HALF compute has no kernel, nor has a quantised latency kernel.
const WindowAttnEntry kWindowAttnKernels[24] = {
    WINDOW_ATTN_ROW(QDXUnionxWindowAttnThroughput, half, void, NO_QUANT, half),
    WINDOW_ATTN_NO_ROW,
    WINDOW_ATTN_ROW(QDXUnionxWindowAttnThroughput, half, void, NO_QUANT, float),
    WINDOW_ATTN_ROW(QDXUnionxWindowAttnThroughput, float, void, NO_QUANT, float),
    WINDOW_ATTN_ROW(QDXUnionxWindowAttnThroughput, half, int8_t, PER_TENSOR, half),
    WINDOW_ATTN_NO_ROW,
    WINDOW_ATTN_ROW(QDXUnionxWindowAttnThroughput, half, int8_t, PER_TENSOR, float),
    WINDOW_ATTN_ROW(QDXUnionxWindowAttnThroughput, float, int8_t, PER_TENSOR, float),
    WINDOW_ATTN_ROW(QDXUnionxWindowAttnLatency, half, void, NO_QUANT, half),
    WINDOW_ATTN_NO_ROW,
    WINDOW_ATTN_ROW(QDXUnionxWindowAttnLatency, half, void, NO_QUANT, float),
    WINDOW_ATTN_ROW(QDXUnionxWindowAttnLatency, float, void, NO_QUANT, float),
    WINDOW_ATTN_NO_ROW,
    WINDOW_ATTN_NO_ROW,
    WINDOW_ATTN_NO_ROW,
    WINDOW_ATTN_NO_ROW,
    WINDOW_ATTN_ROW(QDXUnionxWindowAttnDefault, half, void, NO_QUANT, half),
    WINDOW_ATTN_NO_ROW,
    WINDOW_ATTN_ROW(QDXUnionxWindowAttnDefault, half, void, NO_QUANT, float),
    WINDOW_ATTN_ROW(QDXUnionxWindowAttnDefault, float, void, NO_QUANT, float),
    WINDOW_ATTN_ROW(QDXUnionxWindowAttnDefault, half, int8_t, PER_TENSOR, half),
    WINDOW_ATTN_NO_ROW,
    WINDOW_ATTN_ROW(QDXUnionxWindowAttnDefault, half, int8_t, PER_TENSOR, float),
    WINDOW_ATTN_ROW(QDXUnionxWindowAttnDefault, float, int8_t, PER_TENSOR, float),
};

#undef WINDOW_ATTN_ROW
#undef WINDOW_ATTN_NO_ROW

// Only FLOAT counts as 1; any other type counts as 0. Example: HALF input, FLOAT compute,
// unquantised, with the launch type of the QDXUnionxWindowAttnDefault rows (third group of eight)
// gives 0 + 2 + 0 + 16 = 18.
int kernelIndex(ovraDataType_t fp_dtype, ovraDataType_t compute_dtype, bool quant, int launch_type) {
  return (fp_dtype == OVRA_DTYPE_FLOAT ? 1 : 0) + 2 * (compute_dtype == OVRA_DTYPE_FLOAT ? 1 : 0) + 4 * (quant ? 1 : 0) +
         8 * launch_type;
}

// ---- launch policy --------------------------------------------------------------

// QDX370 and the 500 series with 4 cores per cluster and at least 2
// clusters: Union4 over c / 4 tasks when more than 3 clusters and more
// cluster pairs than windows, else Union2 over c / 2 tasks.
ovraStatus_t windowAttnPolicyFunc(ovraHandle_t handle, vuskDim3_t* k_dim, vuskFunctionType_t* k_type, int batch) {
  // cores is the per-union core count of the handle's device, and c is the cluster limit of the
  // calling thread's current context.
  JXdevice device = 0;
  ovraGetDevice(handle, &device);
  const uint32_t cores = static_cast<uint32_t>(rt::getCoreNumOfEachUnionCapability(device));
  JXcontext ctx = nullptr;
  jxCtxGetCurrent(&ctx);
  const uint32_t c = static_cast<uint32_t>(rt::getClusterLimitCapability(ctx));
  const int arch = rt::getArch(device);
  // Both task layouts below put four-core unions on clusters, and c >= 2 keeps c / 2 at least 1.
  // Any other device fails with OVRA_STATUS_MISMATCH before a kernel is chosen.
  OP_CHECK_MSG((arch == 592 || arch == 372) && cores == 4 && c >= 2, OVRA_STATUS_MISMATCH,
               "[ovraWindowAttention]: failed to choose kernel to launch.");
  // Example: c = 8 and batch = 3 give Union4 with {16, 2, 1}; c = 8 and batch = 4 fail c / 2 >
  // batch and give Union2 with {8, 4, 1}. The c > 3 test keeps c / 4 at least 1.
  if (c > 3 && c / 2 > static_cast<uint32_t>(batch)) {
    *k_type = VUSK_FUNC_TYPE_UNION4;
    *k_dim = {16, c / 4, 1};
  } else {
    *k_type = VUSK_FUNC_TYPE_UNION2;
    *k_dim = {8, c / 2, 1};
  }
  return OVRA_STATUS_SUCCESS;
}

// Threshold of the recorded DIFF1 and DIFF2 criteria.
float recordedThreshold(ovraDataType_t query_dtype, ovraDataType_t compute_dtype, ovraActivationPreference_t act_pref) {
  // FLOAT input gets 1e-5 only under the high-precision preference and 0.003 otherwise. HALF input
  // gets 0.003 when computing in float and the looser 0.005 when computing in half.
  if (query_dtype == OVRA_DTYPE_FLOAT) return act_pref == OVRA_ACTIVATION_HIGH_PRECISION ? 0.00001f : 0.003f;
  return compute_dtype == OVRA_DTYPE_FLOAT ? 0.003f : 0.005f;
}

// A requantisation factor: ((after_scale / a_scale) / b_scale) * 2^exponent,
// the power of two in double and rounded to float. The exponent is summed
// without wrapping: beyond +-2000 it gives infinity or 0 either way.
float requantScale(float after_scale, float a_scale, float b_scale, int64_t exponent) {
  // Example: after_scale 1, a_scale 0.5, b_scale 0.25 and exponent 3 give (1 / 0.5) / 0.25 * 8 =
  // 64.
  return ((after_scale / a_scale) / b_scale) * static_cast<float>(ovra_extra::powerOfTwo(exponent));
}

}  // namespace

// ---- kernel choice --------------------------------------------------------------

int findBestWinKernel(ovraHandle_t handle, const WindowParameterStruct& params, int* usable_kernel_mask,
                      int choose_kernel_mask) {
  // Sizes start at 0, so an unwritten size is caught by the guard below and falls back to the
  // default kernel.
  size_t csize_bytes = 0, isize_bytes = 0;
  ovraGetSizeOfDataType(params.compute_dtype, &csize_bytes);
  ovraGetSizeOfDataType(params.fp_dtype, &isize_bytes);
  JXdevice device = 0;
  ovraGetDevice(handle, &device);
  JXcontext ctx = nullptr;
  jxCtxGetCurrent(&ctx);
  // These hardware limits feed both the latency test and the throughput RAM check.
  const int64_t clusters = rt::getClusterLimitCapability(ctx);
  const int64_t lram = rt::getLramSizeInBytes(device);
  const int64_t pram = rt::getPramSizeInBytes(device);
  const int64_t sram = rt::getSramSizeInBytes(device);
  const int64_t cores = rt::getCoreNumOfEachUnionCapability(device);
  const int64_t csize = static_cast<int64_t>(csize_bytes), isize = static_cast<int64_t>(isize_bytes);
  const int64_t Sq = params.seq_q, Skv = params.seq_kv, D = params.head_size;
  // Every divisor below comes from these: without them only the default kernel is safe to plan.
  if (csize <= 0 || isize <= 0 || cores <= 0 || clusters <= 0 || Sq < 1 || Skv < 1 || D < 1) {
    // Only the default bit is reported, so the usable mask never lists a kernel whose fit was not
    // checked.
    if (usable_kernel_mask != nullptr) *usable_kernel_mask = kWindowDefaultBit;
    return kWindowDefault;
  }

  const int64_t D64 = window_throughput::round64(D), Skv64 = window_throughput::round64(Skv);
  // n is the number of compute elements in 128 bytes: 64 for a 2-byte type and 32 for a 4-byte
  // type.
  const int64_t n = 128 / csize;
  // Sq rounded up to a multiple of n. Example: Sq = 49 with 2-byte compute gives (49 + 63) / 64 *
  // 64 = 64.
  const int64_t Sqn = (Sq + n - 1) / n * n;
  // Element budget from three quarters of LRAM, with each element costing csize + 4 bytes.
  // Example: 524288 bytes of LRAM and float compute give (3 * 524288 / 4) / 8 = 49152.
  const int64_t L = ((3 * lram) / 4) / (csize + 4);
  // Latency needs an unquantised call and four bounds. Since csize > 0 here, the first two bounds
  // both reduce to Skv64 * Sqn <= L. The third compares Sqn * D64 * isize with 4 * L. The last
  // keeps one padded D64 x Skv64 input tile under half of PRAM.
  const bool latency = !params.is_quant && Skv64 * Sqn * csize <= L * csize && 4 * Skv64 * Sqn <= 4 * L &&
                       Sqn * D64 * isize <= 4 * L && D64 * isize * Skv64 < pram / 2;

  window_throughput::RamLimits limits;
  // checkRamUsage fills limits, which calcT1Limit reads below, so it must run first.
  const bool fits = window_throughput::checkRamUsage(Sq, Skv, D, isize, csize, lram, pram, sram, &limits);
  bool throughput = fits;
  // Throughput is refined only when latency also fits; otherwise fits alone decides it.
  if (!params.is_quant && latency) {
    const int64_t t1 = window_throughput::calcT1Limit(Sq, Skv, D, isize, csize, limits);
    VLOG(5) << "WindowAttention throughput once t1 per cluster: " << t1;
    VLOG(5) << "WindowAttention throughput once head per cluster: " << t1 / Sq;
    // Rows per core in one pass, and rows per core over the whole launch,
    // as the device's unsigned 32-bit quotients.
    const auto ceilU32 = [](uint32_t a, uint32_t b) { return a / b + (a % b != 0 ? 1u : 0u); };
    // Example: t1 = 100 and cores = 4 give per_pass 25. Sq = 64 with 2 clusters gives per_launch
    // ceil(64 / 8) = 8. The minimum is 8, not above 16, so throughput is dropped.
    const uint32_t per_pass = ceilU32(static_cast<uint32_t>(t1), static_cast<uint32_t>(cores));
    const uint32_t per_launch =
        ceilU32(static_cast<uint32_t>(Sq), static_cast<uint32_t>(clusters) * static_cast<uint32_t>(cores));
    throughput = fits && std::min(per_pass, per_launch) > 16;
  }

  // The usable mask is written before any override, so callers see every kernel that fits even
  // when choose_kernel_mask narrows the choice.
  if (usable_kernel_mask != nullptr)
    *usable_kernel_mask = kWindowDefaultBit | (latency ? kWindowLatencyBit : 0) | (throughput ? kWindowThroughputBit : 0);
  // A nonzero mask keeps only its set bits, and default is the fallback whatever the mask holds.
  // Example: a mask with only the latency bit picks latency when it fits and default otherwise.
  if (choose_kernel_mask != 0) {
    VLOG(5) << "WindowAttention choose kernel enabled, throughput kernel "
            << ((choose_kernel_mask & kWindowThroughputBit) != 0 ? 1 : 0);
    throughput = throughput && (choose_kernel_mask & kWindowThroughputBit) != 0;
    const bool latency_allowed = latency && (choose_kernel_mask & kWindowLatencyBit) != 0;
    return throughput ? kWindowThroughput : latency_allowed ? kWindowLatency : kWindowDefault;
  }
  // Without an override the preference order is throughput, then latency, then default.
  return throughput ? kWindowThroughput : latency ? kWindowLatency : kWindowDefault;
}

// ---- descriptors ----------------------------------------------------------------

ovraStatus_t trelk__ovraCreateWindowAttentionDescriptor(ovraWindowAttentionDescriptor_t* desc) {
  // Defaults: compute type INVALID, so each operator call derives it from the query;
  // high-precision preference; and a query factor of 1, which leaves scores unscaled.
  OVRA_RETURN_IF_FAILED(fn::createDescriptor("ovraCreateWindowAttentionDescriptor", "desc", desc));
  (*desc)->compute_dtype = OVRA_DTYPE_INVALID;
  (*desc)->act_pref = OVRA_ACTIVATION_HIGH_PRECISION;
  (*desc)->query_factor = 1.0f;
  return OVRA_STATUS_SUCCESS;
}

ovraStatus_t trelk__ovraSetWindowAttentionDescriptor(ovraWindowAttentionDescriptor_t desc, ovraDataType_t compute_dtype,
                                                     ovraActivationPreference_t act_pref, float query_factor,
                                                     bool is_mul_factor_after_qk) {
  OP_CHECK("ovraSetWindowAttentionDescriptor", desc != NULL);
  // The input-dependent rule (FLOAT input allows only FLOAT or INVALID compute) is checked later
  // by the operator, where the input type is known.
  OP_CHECK("ovraSetWindowAttentionDescriptor", compute_dtype == OVRA_DTYPE_INVALID || compute_dtype == OVRA_DTYPE_HALF ||
                                                    compute_dtype == OVRA_DTYPE_FLOAT);
  desc->compute_dtype = compute_dtype;
  desc->act_pref = act_pref;
  desc->query_factor = query_factor;
  desc->is_mul_factor_after_qk = is_mul_factor_after_qk;
  return OVRA_STATUS_SUCCESS;
}

ovraStatus_t trelk__ovraDestroyWindowAttentionDescriptor(ovraWindowAttentionDescriptor_t desc) {
  return fn::destroyDescriptor("ovraDestroyWindowAttentionDescriptor", "desc", desc);
}

ovraStatus_t trelk__ovraCreateWindowAttentionQuantizeDescriptor(ovraWindowAttentionQuantizeDescriptor_t* desc) {
  OVRA_RETURN_IF_FAILED(fn::createDescriptor("ovraCreateWindowAttentionQuantizeDescriptor", "desc", desc));
  // All scales start at 1, and the sum type starts at INT32, the only value the setter accepts.
  ovraWindowAttentionQuantizeStruct& q = **desc;
  q.q_scale = q.k_scale = q.v_scale = q.softmax_out_scale = q.qkv_out_scale = 1.0f;
  q.qk_requant_scale = q.qk_aftergemm_scale = q.qkv_requant_scale = q.qkv_aftergemm_scale = 1.0f;
  q.quantize_matmul_sum_dtype = OVRA_DTYPE_INT32;
  q.round_mode = -1;
  return OVRA_STATUS_SUCCESS;
}

ovraStatus_t trelk__ovraSetWindowAttentionQuantizeDescriptor(
    ovraWindowAttentionQuantizeDescriptor_t desc, int q_pos, float q_scale, int k_pos, float k_scale, int v_pos,
    float v_scale, int softmax_out_pos, float softmax_out_scale, int qkv_out_pos, float qkv_out_scale,
    bool use_qk_aftergemm, int qk_aftergemm_pos, float qk_aftergemm_scale, bool use_qkv_aftergemm,
    int qkv_aftergemm_pos, float qkv_aftergemm_scale, ovraDataType_t quantize_matmul_sum_dtype) {
  // Once per process, before any check: the first caller learns of the deprecation even when its call fails.
  static std::atomic<bool> warned{false};
  // exchange sets the flag and returns its previous value atomically, so only one of several
  // concurrent first callers logs.
  if (!warned.exchange(true)) {
    LOG_WARNING << "[ovraSetWindowAttentionQuantizeDescriptor] is deprecated and "
                << "will be removed in the future release.";
  }
  constexpr const char* op = "ovraSetWindowAttentionQuantizeDescriptor";
  OP_CHECK(op, desc != NULL);
  // Both after-gemm paths must be off, yet their positions and scales are still stored and feed
  // the requant factors below.
  OP_CHECK(op, use_qk_aftergemm == false);
  OP_CHECK(op, use_qkv_aftergemm == false);
  OP_CHECK(op, quantize_matmul_sum_dtype == OVRA_DTYPE_INT32);
  desc->q_pos = q_pos;
  desc->q_scale = q_scale;
  desc->k_pos = k_pos;
  desc->k_scale = k_scale;
  desc->v_pos = v_pos;
  desc->v_scale = v_scale;
  desc->softmax_out_pos = softmax_out_pos;
  desc->softmax_out_scale = softmax_out_scale;
  desc->qkv_out_pos = qkv_out_pos;
  desc->qkv_out_scale = qkv_out_scale;
  desc->use_qk_aftergemm = use_qk_aftergemm;
  desc->use_qkv_aftergemm = use_qkv_aftergemm;
  desc->qk_aftergemm_pos = qk_aftergemm_pos;
  desc->qk_aftergemm_scale = qk_aftergemm_scale;
  desc->qkv_aftergemm_pos = qkv_aftergemm_pos;
  desc->qkv_aftergemm_scale = qkv_aftergemm_scale;
  // Stored as the constant; the check above makes it equal to the argument.
  desc->quantize_matmul_sum_dtype = OVRA_DTYPE_INT32;
  // The exponent is summed in int64, so int positions cannot wrap. Example: q_pos 2, k_pos 3,
  // qk_aftergemm_pos 1 with q and k scales 0.5 and after scale 1 give (1 / 0.5 / 0.5) * 2^4 = 64.
  desc->qk_requant_scale = requantScale(qk_aftergemm_scale, q_scale, k_scale,
                                        int64_t{q_pos} + k_pos - int64_t{qk_aftergemm_pos});
  // The second product takes the softmax output and v as its two inputs, so its exponent is v_pos
  // + softmax_out_pos - qkv_aftergemm_pos.
  desc->qkv_requant_scale = requantScale(qkv_aftergemm_scale, softmax_out_scale, v_scale,
                                         int64_t{v_pos} + softmax_out_pos - int64_t{qkv_aftergemm_pos});
  return OVRA_STATUS_SUCCESS;
}

ovraStatus_t trelk__ovraDestroyWindowAttentionQuantizeDescriptor(ovraWindowAttentionQuantizeDescriptor_t desc) {
  return fn::destroyDescriptor("ovraDestroyWindowAttentionQuantizeDescriptor", "desc", desc);
}

// No shape needs a workspace: after the null checks the size is always 0, and the quantize
// descriptor is not read.
ovraStatus_t trelk__ovraGetWindowAttentionWorkspaceSize(const ovraWindowAttentionDescriptor_t desc,
                                                        const ovraWindowAttentionQuantizeDescriptor_t /*qat_desc*/,
                                                        const ovraTensorDescriptor_t query_desc,
                                                        const ovraTensorDescriptor_t key_desc,
                                                        const ovraTensorDescriptor_t value_desc, size_t* size) {
  constexpr const char* op = "ovraGetWindowAttentionWorkspaceSize";
  OP_CHECK(op, desc != NULL);
  OP_CHECK(op, query_desc != NULL);
  OP_CHECK(op, key_desc != NULL);
  OP_CHECK(op, value_desc != NULL);
  OP_CHECK(op, size != NULL);
  *size = 0;
  return OVRA_STATUS_SUCCESS;
}

// ---- the operator ---------------------------------------------------------------

ovraStatus_t trelk__ovraWindowAttention(ovraHandle_t handle, const ovraWindowAttentionDescriptor_t desc,
                                        const ovraWindowAttentionQuantizeDescriptor_t qat_desc,
                                        const ovraTensorDescriptor_t query_desc, const void* query,
                                        const ovraTensorDescriptor_t key_desc, const void* key,
                                        const ovraTensorDescriptor_t value_desc, const void* value,
                                        const ovraTensorDescriptor_t pos_desc, const void* pos,
                                        const ovraTensorDescriptor_t mask_desc, const void* mask, void* workspace,
                                        size_t workspace_size, const ovraTensorDescriptor_t output_qk_desc,
                                        void* output_qk, const ovraTensorDescriptor_t output_desc, void* output) {
  // The operator launches only unquantised kernels, so a quantize descriptor must be NULL.
  OP_CHECK(kOp, handle != nullptr);
  OP_CHECK(kOp, desc != nullptr);
  OP_CHECK(kOp, qat_desc == nullptr);
  OP_CHECK(kOp, query_desc != NULL);
  // Each descriptor is read right after its own null check. mask and output_qk are optional and
  // default to an empty TensorView.
  const ovra_extra::TensorView q = ovra_extra::readTensor(query_desc);
  OP_CHECK(kOp, key_desc != NULL);
  const ovra_extra::TensorView k = ovra_extra::readTensor(key_desc);
  OP_CHECK(kOp, value_desc != NULL);
  const ovra_extra::TensorView v = ovra_extra::readTensor(value_desc);
  OP_CHECK(kOp, pos_desc != NULL);
  const ovra_extra::TensorView p = ovra_extra::readTensor(pos_desc);
  const ovra_extra::TensorView m = mask_desc != nullptr ? ovra_extra::readTensor(mask_desc) : ovra_extra::TensorView();
  const ovra_extra::TensorView qk = output_qk_desc != nullptr ? ovra_extra::readTensor(output_qk_desc) : ovra_extra::TensorView();
  OP_CHECK(kOp, output_desc != NULL);
  const ovra_extra::TensorView o = ovra_extra::readTensor(output_desc);
  vuskQueue_t queue = nullptr;
  ovraGetQueue(handle, &queue);

  // Shapes come from the query (B, H, Sq, D) and the key's third dimension. pats is the mask's
  // second dimension, or 1 without a mask. The CHECK_SHAPE calls below confirm all of them.
  const int batch = q.dims[0], head_num = q.dims[1], seq_q = q.dims[2], head_size = q.dims[3];
  const int seq_kv = k.dims[2];
  const int pats = mask_desc != nullptr ? m.dims[1] : 1;
  const ovraDataType_t query_desc_dtype = q.dtype, key_desc_dtype = k.dtype, value_desc_dtype = v.dtype;
  const ovraDataType_t pos_desc_dtype = p.dtype, output_desc_dtype = o.dtype, mask_desc_dtype = m.dtype;
  const ovraDataType_t output_qk_desc_dtype = qk.dtype;

  VLOG(5) << "ovraWindowAttention.";
  // The descriptor keeps INVALID; this call follows the query (int8 inputs would compute in float).
  ovraDataType_t compute_dtype = desc->compute_dtype;
  if (compute_dtype == OVRA_DTYPE_INVALID) {
    if (query_desc_dtype == OVRA_DTYPE_INT8) {
      VLOG(5) << "ovraWindowAttention: compute_dtype is OVRA_DTYPE_INVALID, will be set to float32.";
      compute_dtype = OVRA_DTYPE_FLOAT;
    } else {
      VLOG(5) << "ovraWindowAttention: compute_dtype is OVRA_DTYPE_INVALID, will be set same as input data type.";
      compute_dtype = query_desc_dtype;
    }
  }
  VLOG(5) << "    batch_size: " << batch;
  VLOG(5) << "      head_num: " << head_num;
  VLOG(5) << "     head_size: " << head_size;
  VLOG(5) << "         seq_q: " << seq_q;
  VLOG(5) << "        seq_kv: " << seq_kv;
  VLOG(5) << "  mul_after_qk: " << desc->is_mul_factor_after_qk;
  VLOG(5) << "     output_qk: " << desc->output_qk;
  VLOG(5) << " compute_dtype: " << compute_dtype;
  VLOG(5) << "      act_pref: " << desc->act_pref;
  if (mask_desc != nullptr) VLOG(5) << "          pats: " << pats;

  // Both sequence lengths must lie in 1..1024, heads in 1..128 and head size in 16..128. With a
  // mask, pats lies in 1..256 and divides batch, so the device maps window b to mask pattern b %
  // pats.
  OP_CHECK(kOp, batch > 0);
  OP_CHECK(kOp, seq_kv > 0);
  OP_CHECK(kOp, seq_kv <= 1024);
  OP_CHECK(kOp, seq_q > 0);
  OP_CHECK(kOp, seq_q <= 1024);
  OP_CHECK(kOp, head_num >= 1);
  OP_CHECK(kOp, head_num <= 128);
  OP_CHECK(kOp, head_size >= 16);
  OP_CHECK(kOp, head_size <= 128);
  if (mask_desc != nullptr) {
    OP_CHECK(kOp, pats > 0);
    OP_CHECK(kOp, pats <= 256);
    OP_CHECK(kOp, batch % pats == 0);
  }
  // The output is laid out (B, Sq, H, D), interleaving heads per query row, unlike the (B, H, Sq,
  // D) inputs. pos has a leading 1, so one bias is shared by every window.
  OP_CHECK(kOp, CHECK_SHAPE(query_desc, {batch, head_num, seq_q, head_size}));
  OP_CHECK(kOp, CHECK_SHAPE(key_desc, {batch, head_num, seq_kv, head_size}));
  OP_CHECK(kOp, CHECK_SHAPE(value_desc, {batch, head_num, seq_kv, head_size}));
  OP_CHECK(kOp, CHECK_SHAPE(pos_desc, {1, head_num, seq_q, seq_kv}));
  OP_CHECK(kOp, CHECK_SHAPE(output_desc, {batch, seq_q, head_num, head_size}));
  // Element counts are capped at INT32_MAX, so every tensor's element offsets fit in int32.
  OP_CHECK(kOp, ovraGetTensorElementNum(query_desc) <= INT32_MAX);
  OP_CHECK(kOp, ovraGetTensorElementNum(key_desc) <= INT32_MAX);
  OP_CHECK(kOp, ovraGetTensorElementNum(value_desc) <= INT32_MAX);
  OP_CHECK(kOp, ovraGetTensorElementNum(pos_desc) <= INT32_MAX);
  OP_CHECK(kOp, ovraGetTensorElementNum(output_desc) <= INT32_MAX);
  if (mask_desc != nullptr) {
    // Mask shape is (1, pats, 1, Sq, Skv). pats was read from dims[1], so this check ties it to
    // the real mask layout.
    OP_CHECK(kOp, CHECK_SHAPE(mask_desc, {1, pats, 1, seq_q, seq_kv}));
    OP_CHECK(kOp, ovraGetTensorElementNum(mask_desc) <= INT32_MAX);
  }

  // Every floating tensor shares the query's type. FLOAT input allows only FLOAT compute, which
  // keeps the call off the empty FLOAT-input, HALF-compute slots of kWindowAttnKernels.
  OP_CHECK(kOp, query_desc_dtype == OVRA_DTYPE_FLOAT || query_desc_dtype == OVRA_DTYPE_HALF);
  OP_CHECK(kOp, query_desc_dtype == key_desc_dtype);
  OP_CHECK(kOp, query_desc_dtype == value_desc_dtype);
  OP_CHECK(kOp, query_desc_dtype == pos_desc_dtype);
  OP_CHECK(kOp, query_desc_dtype == output_desc_dtype);
  if (mask_desc != nullptr) OP_CHECK(kOp, query_desc_dtype == mask_desc_dtype);
  if (query_desc_dtype == OVRA_DTYPE_FLOAT) {
    OP_CHECK(kOp, compute_dtype == OVRA_DTYPE_INVALID || compute_dtype == OVRA_DTYPE_FLOAT);
  } else {
    OP_CHECK(kOp, compute_dtype == OVRA_DTYPE_INVALID || compute_dtype == OVRA_DTYPE_HALF ||
                      compute_dtype == OVRA_DTYPE_FLOAT);
  }

  // The probability output is checked only when desc->output_qk is set; its shape (B, H, Sq, Skv)
  // holds one score row per query row and head.
  if (desc->output_qk) {
    OP_CHECK(kOp, output_qk_desc != nullptr);
    OP_CHECK(kOp, output_qk != nullptr);
    OP_CHECK(kOp, query_desc_dtype == output_qk_desc_dtype);
    OP_CHECK(kOp, CHECK_SHAPE(output_qk_desc, {batch, head_num, seq_q, seq_kv}));
  }

  // Pointer and size must be both empty or both set. The workspace is not passed to the kernel.
  OP_CHECK(kOp, (workspace_size == 0 && workspace == nullptr) || (workspace_size != 0 && workspace != nullptr));
  OP_CHECK(kOp, query != nullptr);
  OP_CHECK(kOp, key != nullptr);
  OP_CHECK(kOp, value != nullptr);
  OP_CHECK(kOp, pos != nullptr);
  OP_CHECK(kOp, output != nullptr);
  // Only query, key and value are compared with the outputs. pos and mask are left out because the
  // device copies either one when it overlaps output or output_qk.
  OP_CHECK(kOp, query != output);
  OP_CHECK(kOp, key != output);
  OP_CHECK(kOp, value != output);
  OP_CHECK(kOp, query != output_qk);
  OP_CHECK(kOp, key != output_qk);
  OP_CHECK(kOp, value != output_qk);
  if (mask_desc != nullptr) OP_CHECK(kOp, mask != nullptr);

  vuskDim3_t k_dim = {0, 0, 0};
  vuskFunctionType_t k_type = VUSK_FUNC_TYPE_BLOCK;
  // Runs before the kernel choice: it rejects unsupported devices and fixes the grid and union
  // type used by the launch below.
  OVRA_RETURN_IF_FAILED(windowAttnPolicyFunc(handle, &k_dim, &k_type, batch));

  // A missing mask is described as HALF in the parameters.
  const WindowParameterStruct params = {batch,
                                        head_num,
                                        seq_q,
                                        seq_kv,
                                        head_size,
                                        desc->query_factor,
                                        desc->is_mul_factor_after_qk,
                                        false,
                                        query_desc_dtype,
                                        mask_desc != nullptr ? mask_desc_dtype : OVRA_DTYPE_HALF,
                                        compute_dtype,
                                        desc->act_pref,
                                        pats};
  // Also stores the usable-kernel mask in desc, so each call writes the descriptor.
  // desc->choose_kernel_mask may narrow the choice.
  const int launch_type = findBestWinKernel(handle, params, &desc->usable_kernel_mask, desc->choose_kernel_mask);
  // quant is false here, so only the unquantised slots of each group of eight can be selected.
  const int index = kernelIndex(query_desc_dtype, compute_dtype, false, launch_type);
  const WindowAttnEntry& entry = kWindowAttnKernels[index];
  if (entry.stub == nullptr) {
    LOG_ERROR << "ovraWindowAttention: fp_dtype " << query_desc_dtype << " qkv_dtype " << query_desc_dtype
              << " compute_dtype " << compute_dtype << " launch_type " << launch_type << " quant_mode " << 0
              << ", ID=" << index;
    LOG_ERROR << "ovraWindowAttention: Not implemented.";
    return OVRA_STATUS_NOT_SUPPORTED;
  }
  // kernel_name points at a string literal in the static table, so it stays valid after this call.
  desc->kernel_name = entry.name;
  // Cast back to the unquantised stub type, which matches every row this index can reach.
  auto* const stub = reinterpret_cast<WindowAttnKernel<NO_QUANT>*>(entry.stub);
  VLOG(5) << "ovraWindowAttention: launching kernel " << entry.name << " <<<{" << k_dim.x << "," << k_dim.y << ","
          << 1 << "}>>>, address is " << reinterpret_cast<const void*>(stub);

  // The case is recorded only when the scope converts to true, and before the launch, so it
  // captures the call's inputs and parameters. A NULL mask is passed to the recorder as it is.
  ovra_extra::gen_case::GenCaseScope rec("window_attention", "WINDOW_ATTENTION");
  if (rec) {
    rec.handle(handle);
    rec.input("query", query, query_desc, 0.5, -0.5)
        .input("key", key, key_desc, 0.5, -0.5)
        .input("value", value, value_desc, 0.5, -0.5)
        .input("position", pos, pos_desc, 0.5, -0.5)
        .input("mask", mask, mask_desc, 0.5, -0.5);
    if (desc->output_qk) rec.output("output_qk", output_qk, output_qk_desc);
    rec.output("output", output, output_desc);
    rec.param("has_mask", mask_desc != nullptr)
        .param("query_factor", desc->query_factor)
        .param("is_mul_factor_after_qk", desc->is_mul_factor_after_qk)
        .param("output_qk", desc->output_qk)
        .param("compute_dtype", compute_dtype)
        .param("act_pref", desc->act_pref);
    // The same threshold t goes to both criteria; the third value passed is 0.
    const float t = recordedThreshold(query_desc_dtype, compute_dtype, desc->act_pref);
    rec.testParam(true, true, false, t, t, 0.f);
    rec.serialize();
  }

  const ovra_extra::LaunchConfig cfg{k_dim, k_type, queue};
  // Pointers go to the kernel as given. A NULL mask and a NULL output_qk are both handled on the
  // device, and an empty AttentionQuantParam<NO_QUANT> fills the parameter the stub type requires.
  CHECK_KERNEL_LAUNCH(cfg, entry.name, stub, query, key, value, pos, mask, output_qk, output, batch, seq_q, seq_kv,
                      head_num, head_size, pats, desc->query_factor, desc->is_mul_factor_after_qk, desc->act_pref,
                      AttentionQuantParam<NO_QUANT>{});
  return OVRA_STATUS_SUCCESS;
}
