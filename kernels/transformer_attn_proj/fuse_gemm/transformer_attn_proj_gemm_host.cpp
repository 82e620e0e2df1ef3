// The fused-GEMM path of attention projection: the latency attempt (one
// launch for every present projection, its screen log captured) and the
// throughput fall-back (an optional pre-layernorm launch, then one GEMM
// launch per projection with its own tile), and the pre-layernorm launcher
// both use. Verbose lines go through the gate under the key
// "transformer_attn_proj_gemm_host".
#include <algorithm>
#include <cstdint>

#include "core/check.h"
#include "core/internal_log.h"
#include "core/launch.h"
#include "core/logging.h"
#include "core/runtime/device.h"
#include "core/fuse_gemm_policy.h"
#include "kernels/fuse_layernorm/fuse_norm_common.h"
#include "kernels/transformer_attn_proj/fuse_gemm/attn_proj_gemm_kernels.h"
#include "kernels/transformer_attn_proj/transformer_attn_proj.h"

namespace ovra_extra {
namespace attn_proj {

namespace {

// These are short aliases so that the instance tables below stay one row per type triple.
constexpr ovraDataType_t F = OVRA_DTYPE_FLOAT, H = OVRA_DTYPE_HALF, I8 = OVRA_DTYPE_INT8, B = OVRA_DTYPE_BFLOAT16;

// Rounds up for a positive divisor and a non-negative dividend, e.g. ceilDiv(1000, 64) = 16.
inline int64_t ceilDiv(int64_t a, int64_t b) { return (a + b - 1) / b; }

// The byte size of a data type, used only for the on-chip working-set estimate. It stays 0 if the
// query leaves it unset.
int elementSize(ovraDataType_t dtype) {
  size_t size = 0;
  ovraGetSizeOfDataType(dtype, &size);
  return static_cast<int>(size);
}

// The instance of a GEMM kernel family for (input, filter, compute); bfloat16
// has one instance for every compute type.
template <typename Fn>
struct GemmInstance {
  ovraDataType_t input, filter, compute;  // compute INVALID: any
  // The host launch stub for that triple, taken by address from the stub template instantiation.
  Fn* stub;
};
// This is a linear scan where the first matching row wins. A wildcard compute row accepts any
// requested compute type, so bfloat16 with HALF or FLOAT compute picks the same float-compute
// instance.
template <typename Fn, size_t N>
Fn* findInstance(const GemmInstance<Fn> (&table)[N], ovraDataType_t in, ovraDataType_t w, ovraDataType_t c) {
  for (const GemmInstance<Fn>& e : table)
    if (e.input == in && e.filter == w && (e.compute == OVRA_DTYPE_INVALID || e.compute == c)) return e.stub;
  // A null result means no instance exists. Callers treat it as unsupported: the latency path
  // reports BAD_PARAM and the throughput path NOT_SUPPORTED.
  return nullptr;
}

// The seven throughput instances, one per entry of the Lg device image. It is the only table that
// fusedGemmSupports consults.
const GemmInstance<GemmLgKernel> kGemmLgKernels[] = {
    {H, H, H, &QDXAttnProjGemmLg<half, half, half>},
    {H, H, F, &QDXAttnProjGemmLg<half, half, float>},
    {H, I8, H, &QDXAttnProjGemmLg<half, signed char, half>},
    {H, I8, F, &QDXAttnProjGemmLg<half, signed char, float>},
    {F, F, F, &QDXAttnProjGemmLg<float, float, float>},
    {F, I8, F, &QDXAttnProjGemmLg<float, signed char, float>},
    {B, B, OVRA_DTYPE_INVALID, &QDXAttnProjGemmLg<__kesh_bfloat16, __kesh_bfloat16, float>},
};
// No row has a FLOAT input. Float inputs therefore find no latency instance in either latency
// table and always fall back to the throughput path.
const GemmInstance<GemmLtKernel> kGemmLtKernels[] = {
    {H, H, H, &QDXAttnProjGemmLt<half, half, half>},
    {H, H, F, &QDXAttnProjGemmLt<half, half, float>},
    {H, I8, H, &QDXAttnProjGemmLt<half, signed char, half>},
    {H, I8, F, &QDXAttnProjGemmLt<half, signed char, float>},
    {B, B, OVRA_DTYPE_INVALID, &QDXAttnProjGemmLt<__kesh_bfloat16, __kesh_bfloat16, float>},
};
// The on-chip kernel runs only with a compute type other than FLOAT; its
// <half, half, float> and <half, signed char, float> instances are never chosen.
const GemmInstance<FasterLtKernel> kFasterLtKernels[] = {
    {H, H, H, &QDXAttnProjMainFasterLt<half, half, half>},
    {H, I8, H, &QDXAttnProjMainFasterLt<half, signed char, half>},
    {B, B, H, &QDXAttnProjMainFasterLt<__kesh_bfloat16, __kesh_bfloat16, float>},
};

// The Lg launch's activation slot: a leaky ReLU of slope 1, the identity.
constexpr float kActivationCoef = 1.0f;
constexpr ovraActivationMode_t kActivationMode = static_cast<ovraActivationMode_t>(6);
constexpr int kActivationPreference = 0;

// The static is computed once, on the first call, so later changes to the verbose setting are not
// seen here.
bool verbose5() {
  static const bool on = internal::LogMessage::VmoduleActivated(__FILE__, 5);
  return on;
}

}  // namespace

// Reports only what the throughput path can do. The latency attempt always falls back to that
// path, so an Lg instance is enough. Example: half input with INT8 filter and FLOAT compute is
// supported, while float input with HALF compute is not.
bool fusedGemmSupports(ovraDataType_t input_dtype, ovraDataType_t weight_dtype, ovraDataType_t math_pre,
                       ovraDataType_t output_dtype) {
  // Outputs must have the input's type, because the device code writes outputs in the input type.
  return output_dtype == input_dtype && findInstance(kGemmLgKernels, input_dtype, weight_dtype, math_pre) != nullptr;
}

// k_type and k_dim are output parameters that report the shape for logging and for the caller. The
// row-norm launcher itself receives no shape.
ovraStatus_t launchAttnProjLayernormKernel(vuskQueue_t queue, const void* input, const void* norm_scale,
                                           const void* norm_bias, void* output, int rows, int ci, float eps,
                                           ovraDataType_t dtype, ovraDataType_t compute_type,
                                           ovraTransformerNormType_t norm_type, vuskFunctionType_t& k_type,
                                           vuskDim3_t& k_dim) {
  JXcontext ctx = nullptr;
  jxCtxGetCurrent(&ctx);
  // x is fixed at 4, so the logged "U" count k_dim.x / 4 is always 1.
  k_dim = {4, static_cast<unsigned>(runtime::getClusterLimitCapability(ctx)), 1};
  k_type = VUSK_FUNC_TYPE_UNION1;
  VLOG(5) << " launch kernel: QDXaddBiasResidualLayerNormV2"
          << " <<<" << k_dim.y << "U" << k_dim.x / 4 << ">>>";
  return fuse_norm::launchRowNormV2(queue, dtype, compute_type, output, input, norm_scale, norm_bias, rows, ci, eps,
                                    norm_type);
}

// Returns BAD_PARAM whenever no latency kernel fits. The caller reads that as "use the throughput
// path", so any other failure status must not be BAD_PARAM unless a fall-back is wanted.
ovraStatus_t launchGemmLtKernel(ovraHandle_t handle, vuskQueue_t queue, const void* input, const void* q_filter,
                                const void* k_filter, const void* v_filter, const void* q_bias, const void* k_bias,
                                const void* v_bias, const void* residual, const void* layernorm_scale,
                                const void* layernorm_bias, void* layernorm_out, void* workspace, void* q_out,
                                void* k_out, void* v_out, bool q_has_value, bool k_has_value, bool v_has_value,
                                int batch_size, int seq_len, int input_size, int hidden_size, int head_num,
                                int head_size, bool has_bias, bool store_layernorm_result, float layernorm_eps,
                                float alpha, float beta, ovraDataType_t input_dtype, ovraDataType_t weight_dtype,
                                ovraDataType_t math_pre,
                                ovraTransformerLayernormResidualStructure_t layernorm_residual_mode,
                                ovraTransformerNormType_t ln_type, const ovraTransformerAttnProjQuantizeStruct& quant,
                                vuskDim3_t& k_dim, vuskFunctionType_t& k_type) {
  // The device limits below are read fresh on every call. The on-chip fit test and the tile search
  // both use them.
  JXcontext ctx = nullptr;
  jxCtxGetCurrent(&ctx);
  const int cluster_limit = runtime::getClusterLimitCapability(ctx);
  JXdevice device = 0;
  ovraGetDevice(handle, &device);
  const int pram = runtime::getPramSizeInBytes(device);
  const int lram = runtime::getLramSizeInBytes(device);
  const int sram = runtime::getSramSizeInBytes(device);
  const int cores = runtime::getCoreNumOfEachUnionCapability(device);
  const int arch = runtime::getArch(device);

  // Only the present projections reach the kernel: an absent one's pointers
  // are NULL, so that it neither computes nor writes it, and its slots of the
  // quantisation record line up with the present filters.
  const bool present[3] = {q_has_value, k_has_value, v_has_value};
  // The records are indexed by projection, while QuantParams slots are packed, so each record is
  // mapped to its slot only when present.
  const ovraQuantizeStruct* filter_records[3] = {&quant.q_filter_quant_param, &quant.k_filter_quant_param,
                                                 &quant.v_filter_quant_param};
  QuantParams params = fuse_gemm::freshQuantParams();
  params.input_position = quant.input_quant_param.position_;
  params.input_scale = quant.input_quant_param.scale_;
  params.input_layout = quant.input_quant_param.layout_;
  // P counts the present projections and doubles as the next free slot. It stays 0 when nothing is
  // present, which ends the attempt below.
  int P = 0;
  for (int p = 0; p < 3; ++p)
    if (present[p]) fuse_gemm::setQuantParamsSlot(params, P++, *filter_records[p]);
  // The bit size is read after the slots are filled. A value of 4 halves the INT8 filter bytes in
  // the on-chip estimate.
  const int bits = params.bit_size;
  // A generic lambda, so it works for both const filter pointers and mutable output pointers.
  const auto keep = [&](int p, auto ptr) { return present[p] ? ptr : nullptr; };

  // The shape is set before any early return, so the caller sees it even on BAD_PARAM. A negative
  // cluster limit is clamped to 0.
  k_dim = {4, static_cast<unsigned>(std::max(cluster_limit, 0)), 1};
  k_type = VUSK_FUNC_TYPE_UNION1;
  // Device facts of zero leave no shape to fit: the throughput path decides.
  if (cluster_limit < 1 || cores < 1 || pram <= 0 || lram <= 0 || sram <= 0 || P == 0) return OVRA_STATUS_BAD_PARAM;

  // M is formed in 64 bits so that batch × seq_len cannot overflow int before the size checks.
  const int64_t M = int64_t{batch_size} * seq_len, K = input_size, N = hidden_size;
  const int mode = static_cast<int>(layernorm_residual_mode);
  const bool pre = preLayernorm(mode);
  // Residual is treated as read only in modes 1 and 7; the throughput path uses the same test.
  const bool has_residual = mode == 1 || mode == 7;
  const int64_t s_in = elementSize(input_dtype), s_w = elementSize(weight_dtype), s_c = elementSize(math_pre);
  // With at least 9 clusters and a 2048 × ≤2048 shape only 8 clusters are used, otherwise all of
  // them. n is the columns per cluster, e.g. N = 2048 over 8 gives 256.
  const int64_t c = (cluster_limit >= 9 && K == 2048 && N <= 2048) ? 8 : cluster_limit;
  const int64_t n = ceilDiv(N, c);

  // The on-chip kernel, when its working set fits.
  if (K <= 2048 && math_pre != OVRA_DTYPE_FLOAT) {
    // n64 is n rounded up to 64, and quarter64 is a quarter of n rounded up to 64. For n = 256
    // these are 256 and 64; for n from 1 to 64 both are 64, so only such narrow slices can split
    // by rows.
    const int64_t n64 = ceilDiv(n, 64) * 64, quarter64 = ceilDiv(ceilDiv(n, 4), 64) * 64;
    const bool row_split = n64 <= quarter64 && M > 8 && K * s_in * n64 <= pram / 2;
    // A row split gives each quarter of the launch a quarter of the rows and the whole slice.
    // Without it, the rows are kept whole and the columns are quartered.
    const int64_t rows = row_split ? ceilDiv(M, 4) : M;
    const int64_t cols = row_split ? n64 : quarter64;
    // When layernorm runs first, the input is held in the compute type, so its element size is s_c
    // rather than s_in.
    const int64_t in_bytes = (pre ? s_c : s_in) * K * rows;
    // There is one output buffer per present projection, plus one for the residual when it is
    // read.
    const int64_t out_bytes = cols * s_c * (P + (has_residual ? 1 : 0)) * rows;
    const int64_t ln_bytes = pre ? rows * K * s_c : 0;
    // The outputs and the layernorm buffer are compared with max, not added, so they are assumed
    // to share space. A fixed 163840 bytes of local memory is kept out of the budget.
    bool fits = in_bytes + std::max(out_bytes, ln_bytes) <= int64_t{lram} - 163840;
    // With more than one projection, room for two weight slices is required.
    fits = fits && cols * K * s_in * (P > 1 ? 2 : 1) <= pram;
    if (weight_dtype == OVRA_DTYPE_INT8) {
      // Four-bit filters pack two values per byte, so K is halved; an odd K rounds down.
      const int64_t k_w = bits == 4 ? K / 2 : K;
      // This check uses strict less-than, unlike the local and program memory checks.
      fits = fits && n * (M * P * s_in + k_w * P * s_w) < int64_t{sram} - 163840;
    }
    FasterLtKernel* stub = findInstance(kFasterLtKernels, input_dtype, weight_dtype, math_pre);
    // A shape that fits but has no on-chip instance, such as float compute, falls through to the
    // tiled kernel rather than failing.
    if (fits && stub != nullptr) {
      // y takes the cluster count from the fit test, which may be 8 rather than the full limit.
      k_dim.y = static_cast<unsigned>(c);
      VLOG(5) << "   launch kernel: QDXAttnProjFasterLt"
              << "<<" << k_dim.x << ", " << k_dim.y << ", " << k_dim.z << ">>";
      const LaunchConfig cfg{k_dim, k_type, queue};
      // The on-chip kernel receives the original quantisation struct, not the packed QuantParams.
      CHECK_KERNEL_LAUNCH(cfg, "QDXAttnProjMainFasterLt", stub, input, residual, keep(0, q_filter), keep(1, k_filter),
                          keep(2, v_filter), keep(0, q_bias), keep(1, k_bias), keep(2, v_bias), layernorm_bias,
                          layernorm_scale, keep(0, q_out), keep(1, k_out), keep(2, v_out), layernorm_out, batch_size,
                          seq_len, input_size, head_num, head_size, hidden_size, alpha, beta, layernorm_eps,
                          q_has_value, k_has_value, v_has_value, has_bias, layernorm_residual_mode,
                          store_layernorm_result, row_split, ln_type, quant);
      return OVRA_STATUS_SUCCESS;
    }
  }

  // The tiled latency kernel.
  if (P == 1 && M >= 65 && K >= 1025 && !pre) return OVRA_STATUS_BAD_PARAM;
  // The type lookup runs only after the shape test above, so an unsupported triple and an
  // unsuitable shape both end in BAD_PARAM.
  GemmLtKernel* stub = findInstance(kGemmLtKernels, input_dtype, weight_dtype, math_pre);
  if (stub == nullptr) return OVRA_STATUS_BAD_PARAM;
  const double bandwidth = runtime::getMemoryBandWidth(device);
  const double clock_rate = runtime::getClockRate(device);
  // Written as !(x > 0) so that a NaN bandwidth or clock rate is rejected too.
  if (!(bandwidth > 0.0) || !(clock_rate > 0.0)) return OVRA_STATUS_BAD_PARAM;
  // The per-channel flag for the tile search is set only for the PER_CHANNEL layout.
  GemmFuseOp fuse_op{static_cast<uint8_t>(has_bias), static_cast<uint8_t>(has_residual),
                     static_cast<uint8_t>(params.filter_layout == OVRA_QUANTIZE_PER_CHANNEL)};
  TileInfoLt tile{};
  // M is narrowed to int here; the search fills tile in place.
  GemmLtPolicy::searchTileLt(static_cast<int>(M), hidden_size, input_size, P, bits, arch, lram, pram, sram,
                             cluster_limit, cores, bandwidth, clock_rate, pre, input_dtype, weight_dtype, math_pre,
                             tile, fuse_op);
  if (!GemmLtPolicy::ltTileUsable(tile)) return OVRA_STATUS_BAD_PARAM;
  // A tile that normalises in advance is accepted only with INT8 filters.
  if (tile.advance_ln && weight_dtype != OVRA_DTYPE_INT8) return OVRA_STATUS_BAD_PARAM;

  const void* gemm_input = input;
  ovraTransformerLayernormResidualStructure_t kernel_mode = layernorm_residual_mode;
  if (pre && tile.advance_ln) {
    // The normalised rows go to layernorm_out when the caller keeps them, otherwise to the
    // workspace, which must hold M × input_size values.
    void* normalised = store_layernorm_result ? layernorm_out : workspace;
    // This launch rewrites k_dim and k_type to the same shape set above, since the cluster limit
    // is at least 1 here.
    OVRA_RETURN_IF_FAILED(launchAttnProjLayernormKernel(queue, input, layernorm_scale, layernorm_bias, normalised,
                                                        static_cast<int>(M), input_size, layernorm_eps, input_dtype,
                                                        math_pre, ln_type, k_type, k_dim));
    gemm_input = normalised;
    // The GEMM kernel now reads rows that are already normalised, so it is told not to normalise
    // again.
    kernel_mode = OVRA_TRANSFORMER_NO_LAYERNORM_NO_RESIDUAL;
  }
  VLOG(5) << "   launch kernel: QDXAttnProjGemmLt"
          << "<<" << k_dim.x << ", " << k_dim.y << ", " << k_dim.z << ">>";
  VLOG(6) << "   loopn is " << tile.loopn << ", pingpong is " << tile.pingpong << ", tile_k is " << tile.tile_k
          << ", tile_n is " << tile.tile_n << ", advance ln is " << tile.advance_ln;
  const LaunchConfig cfg{k_dim, k_type, queue};
  // Null pointers for absent projections keep the kernel from computing or writing them. Slot
  // order in params matches the filters passed.
  CHECK_KERNEL_LAUNCH(cfg, "QDXAttnProjGemmLt", stub, gemm_input, layernorm_scale, layernorm_bias, keep(0, q_filter),
                      keep(1, k_filter), keep(2, v_filter), keep(0, q_bias), keep(1, k_bias), keep(2, v_bias), residual,
                      keep(0, q_out), keep(1, k_out), keep(2, v_out), layernorm_out, batch_size, seq_len, input_size,
                      hidden_size, kernel_mode, ln_type, has_bias, store_layernorm_result, alpha, beta, layernorm_eps,
                      params, tile);
  return OVRA_STATUS_SUCCESS;
}

// Tries the latency path first. Any status other than BAD_PARAM is final, while BAD_PARAM leads to
// the throughput path, which launches once per present projection.
ovraStatus_t transformerAttnGemm(ovraHandle_t handle, const void* input, const void* layernorm_scale,
                                 const void* layernorm_bias, const void* q_filter, const void* k_filter,
                                 const void* v_filter, const void* q_bias, const void* k_bias, const void* v_bias,
                                 const void* residual, const void* valid_token, void* workspace, void* q_out,
                                 void* k_out, void* v_out, void* layernorm_out, int batch_size, int seq_len,
                                 int input_size, int hidden_size, int head_num, int head_size, bool q_has_value,
                                 bool k_has_value, bool v_has_value, bool has_bias, bool store_layernorm_result,
                                 bool is_pack_mode, bool allow_tf32, bool trans_out, bool try_latency, float alpha,
                                 float beta, float layernorm_eps,
                                 ovraTransformerLayernormResidualStructure_t layernorm_residual_mode,
                                 ovraTransformerNormType_t ln_type, const ovraTransformerAttnProjQuantizeStruct& quant,
                                 ovraDataType_t input_dtype, ovraDataType_t weight_dtype, ovraDataType_t math_pre) {
  vuskQueue_t queue = nullptr;
  ovraGetQueue(handle, &queue);

  // Very wide hidden sizes skip the latency attempt entirely, with no capture.
  if (hidden_size <= 43008 && try_latency) {
    VLOG(5) << "Try launch latency version.";
    // Only this thread's screen lines are captured; the log file gets every
    // line when it is logged.
    quill_extra::ScopedLogCapture capture;
    vuskDim3_t k_dim{0, 0, 0};
    vuskFunctionType_t k_type = VUSK_FUNC_TYPE_UNION1;
    const ovraStatus_t st =
        launchGemmLtKernel(handle, queue, input, q_filter, k_filter, v_filter, q_bias, k_bias, v_bias, residual,
                           layernorm_scale, layernorm_bias, layernorm_out, workspace, q_out, k_out, v_out, q_has_value,
                           k_has_value, v_has_value, batch_size, seq_len, input_size, hidden_size, head_num, head_size,
                           has_bias, store_layernorm_result, layernorm_eps, alpha, beta, input_dtype, weight_dtype,
                           math_pre, layernorm_residual_mode, ln_type, quant, k_dim, k_type);
    // Capture stops before the decision, so the lines logged below are not captured themselves.
    capture.stop();
    if (st != OVRA_STATUS_BAD_PARAM) {
      // Launched (or a launch failed): the attempt's lines are shown.
      capture.replay(quill_extra::kLevelVlog);
      return st;
    }
    // On fall-back the attempt's lines are kept only at verbose level 5, after the note explaining
    // why.
    if (verbose5()) {
      VLOG(5) << "Not suitable for latency mode.\n";
      capture.replay(quill_extra::kLevelVlog);
    } else {
      capture.discard();
    }
  }

  VLOG(5) << "Launch throughput version.";
  // Pack mode uses seq_len rows, matching the device's batch of 1; e.g. batch 2 with seq 128 gives
  // 256 rows, or 128 when packed.
  const int rows = is_pack_mode ? seq_len : batch_size * seq_len;
  const void* gemm_input = input;
  const int mode = static_cast<int>(layernorm_residual_mode);
  // Normalisation runs once here, and every projection reads the same normalised buffer.
  if (preLayernorm(mode)) {
    void* normalised = store_layernorm_result ? layernorm_out : workspace;
    vuskFunctionType_t ln_type_out = VUSK_FUNC_TYPE_UNION1;
    vuskDim3_t ln_dim{0, 0, 0};
    // A normalisation that did not run ends the call: the GEMMs would read
    // rows nobody wrote.
    OVRA_RETURN_IF_FAILED(launchAttnProjLayernormKernel(queue, input, layernorm_scale, layernorm_bias, normalised, rows,
                                                        input_size, layernorm_eps, input_dtype, math_pre, ln_type,
                                                        ln_type_out, ln_dim));
    gemm_input = normalised;
  }
  const bool has_residual = mode == 1 || mode == 7;
  // Per-channel and four-bit settings come from the whole struct rather than from each filter
  // record. The device uses per-channel only when the record's scale array is non-null.
  const bool per_channel = weight_dtype == OVRA_DTYPE_INT8 && !quant.quant_per_tensor;
  const bool int4 = weight_dtype == OVRA_DTYPE_INT8 && quant.quant_bit_size == 4;
  // An unsupported triple fails with NOT_SUPPORTED only here, after any layernorm launch has
  // already been queued.
  GemmLgKernel* stub = findInstance(kGemmLgKernels, input_dtype, weight_dtype, math_pre);
  OP_CHECK_MSG(stub != nullptr, OVRA_STATUS_NOT_SUPPORTED,
               "[ovraTransformerAttnProj]: no GEMM kernel for input " << getNameOfDataType(input_dtype) << ", filter "
                                                                      << getNameOfDataType(weight_dtype) << ", compute "
                                                                      << getNameOfDataType(math_pre) << ".");
  const bool present[3] = {q_has_value, k_has_value, v_has_value};
  const void* const filters[3] = {q_filter, k_filter, v_filter};
  const void* const biases[3] = {q_bias, k_bias, v_bias};
  void* const outs[3] = {q_out, k_out, v_out};
  const ovraQuantizeStruct* records[3] = {&quant.q_filter_quant_param, &quant.k_filter_quant_param,
                                          &quant.v_filter_quant_param};
  // Each present projection gets its own policy, tile and launch. A policy failure stops the loop
  // and leaves earlier launches queued.
  for (int p = 0; p < 3; ++p) {
    if (!present[p]) continue;
    // The queue is fetched again for each launch.
    ovraGetQueue(handle, &queue);
    TileInfo tile{};
    vuskFunctionType_t k_type = VUSK_FUNC_TYPE_UNION1;
    vuskDim3_t k_dim{0, 0, 0};
    OVRA_RETURN_IF_FAILED(GemmLgKernelPolicy::setGemmLgPolicy(handle, tile, k_type, k_dim, rows, input_size,
                                                              hidden_size, input_dtype, weight_dtype, math_pre,
                                                              is_pack_mode ? 1 : 0, batch_size, false, 512));
    VLOG(5) << "launch kernel: QDXAttnProjGemmLg"
            << " <<<" << k_dim.y << "U" << k_dim.x / 4 << ">>>"
            << " M: " << rows << ", K: " << input_size << ", N: " << hidden_size;
    const ovraQuantizeStruct& rec = *records[p];
    const LaunchConfig cfg{k_dim, k_type, queue};
    // Residual and valid_token are shared by all projections, while the position, scale and device
    // arrays come from each projection's own record.
    CHECK_KERNEL_LAUNCH(cfg, "QDXAttnProjGemmLg", stub, gemm_input, filters[p], biases[p], residual, rec.dev_position_,
                        rec.dev_scale_, valid_token, outs[p], batch_size, seq_len, input_size, hidden_size, head_num,
                        head_size, has_bias, has_residual, trans_out, alpha, beta, rec.position_, rec.scale_,
                        per_channel, int4, is_pack_mode, allow_tf32, kActivationCoef, kActivationMode,
                        kActivationPreference, tile);
  }
  // Success means only that the launches were queued. With no projection present, nothing but the
  // optional layernorm runs.
  return OVRA_STATUS_SUCCESS;
}

}  // namespace attn_proj
}  // namespace ovra_extra
