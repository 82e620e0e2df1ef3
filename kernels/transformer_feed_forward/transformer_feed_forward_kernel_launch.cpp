// Launchers of transformer feed-forward shared by its GEMM modes and the
// transformer FFN: the layernorm step, the fuse-GEMM latency sequence with
// its projection table, and one GEMM of the GEMM-large mode. Verbose lines go
// through the gate under the key "transformer_feed_forward_kernel_launch".
#include <algorithm>
#include <cstdint>

#include "core/check.h"
#include "core/launch.h"
#include "core/logging.h"
#include "core/runtime/device.h"
#include "core/fuse_gemm_policy.h"
#include "kernels/fuse_layernorm/fuse_norm_common.h"
#include "kernels/transformer_feed_forward/transformer_feed_forward.h"

namespace {

constexpr int kArch372 = 372;
constexpr int kArch592 = 592;

// The activation slot of the second projection: the projection kernel
// applies none there, whatever the coefficient it carries.
constexpr ovraActivationMode_t kNoActivation = OVRA_ACTIVATION_LEAKYRELU;

using ovra_extra::feed_forward::FcProjEntry;

#define FCPROJ_ENTRY(TYPES, NAME_TYPES, P, B)                                                            \
  {                                                                                                      \
    &QDXTransformerFeedForwardFcProj<OVRA_UNPAREN_ TYPES, static_cast<loop_policy_t>(P), B>,             \
        "QDXTransformerFeedForwardFcProj<" NAME_TYPES ", " #P ", " #B ">"                                \
  }
#define FCPROJ_TYPES(P, B)                                                                              \
  FCPROJ_ENTRY((half, half, half), "half, half, half", P, B),                                          \
      FCPROJ_ENTRY((half, signed char, half), "half, int8_t, half", P, B),                             \
      FCPROJ_ENTRY((half, half, float), "half, half, float", P, B),                                    \
      FCPROJ_ENTRY((half, signed char, float), "half, int8_t, float", P, B),                           \
      FCPROJ_ENTRY((__kesh_bfloat16, __kesh_bfloat16, float), "bfloat16_t, bfloat16_t, float", P, B)

}  // namespace

// Entries run in five type positions per (policy, flag) pair, ordered policy 0, 1, 2 with the flag
// true before false, so an entry sits at policy * 10 + (flag ? 0 : 5) + type position; the fc1
// launch takes the true half and fc2 the false half.
const FcProjEntry kFeedForwardFcProjKernels[30] = {FCPROJ_TYPES(0, true), FCPROJ_TYPES(0, false),
                                                   FCPROJ_TYPES(1, true), FCPROJ_TYPES(1, false),
                                                   FCPROJ_TYPES(2, true), FCPROJ_TYPES(2, false)};

// Normalises each of `rows` rows of `cols` values from input into output through the shared
// row-norm launcher. It reports a one-cluster-per-row-group launch shape through k_type and k_dim.
// Those references are written before the launch, so a caller passing its own k_dim gets it
// replaced.
ovraStatus_t launchLayernormKernel(vuskQueue_t queue, const void* input, const void* norm_scale,
                                   const void* norm_bias, void* output, int rows, int cols, float eps,
                                   ovraDataType_t dtype, ovraDataType_t compute_dtype,
                                   ovraTransformerNormType_t norm_type, vuskFunctionType_t& k_type,
                                   vuskDim3_t& k_dim) {
  JXcontext ctx = nullptr;
  jxCtxGetCurrent(&ctx);
  // x is 4 cores per cluster and y is the cluster limit of the current context; a negative limit
  // is clamped to 0.
  k_dim = {4, static_cast<unsigned>(std::max(ovra_extra::runtime::getClusterLimitCapability(ctx), 0)), 1};
  k_type = VUSK_FUNC_TYPE_UNION1;
  VLOG(5) << " launch kernel: QDXaddBiasResidualLayerNormV2"
          << " <<<" << k_dim.y << "U" << k_dim.x / 4 << ">>>";
  // Scale norm has no bias: the kernel is not handed one.
  const void* bias = norm_type == OVRA_TRANSFORMER_SCALENORM ? nullptr : norm_bias;
  return ovra_extra::fuse_norm::launchRowNormV2(queue, dtype, compute_dtype, output, input, norm_scale, bias, rows,
                                                cols, eps, norm_type);
}

namespace {

// Rows below which the pre-layernorm runs inside the first projection.
float fusionThreshold(int arch, int total_seq, int hidden_size, int cluster_number, size_t filter_dsize,
                      int fc1_method, int fc1_tile_k, int fc1_tile_n, int bits, double bandwidth, double clock_rate) {
  // On arch 592 with a wide hidden size and high bandwidth, the threshold falls by 8 per whole
  // multiple of 4096. For example, hidden_size 8192 gives 2 * -8 + 36 = 20 rows.
  if (arch == kArch592 && hidden_size > 4096 && bandwidth >= 2048.0)
    return static_cast<float>(hidden_size / 4096) * -8.0f + 36.0f;
  // Every other arch, and any non-positive size, cluster count or bit width, keeps the fixed
  // 128-row threshold.
  if (arch != kArch372 || hidden_size <= 0 || cluster_number <= 0 || bits <= 0) return 128.0f;
  // The compute term grows with rows and width. For example, total_seq 128 and hidden_size 2048
  // give ((1 + 1) * 1) * 6000 + 8000 = 20000.
  const float a = ((static_cast<float>(total_seq) / 128.0f + 1.0f) * static_cast<float>(hidden_size) / 2048.0f) *
                      6000.0f +
                  8000.0f;
  // These are the filter bytes of one fc1 tile, scaled to the quantised bit width; policy 0 counts
  // them once and the other policies twice. The count is kept in 64 bits so large tiles do not
  // wrap.
  const int64_t bytes = (fc1_method == 0 ? 1 : 2) *
                        ((static_cast<int64_t>(filter_dsize) * fc1_tile_k * fc1_tile_n * 8) / bits);
  // The load time divides the tile bytes by 80% of one cluster's share of the bandwidth.
  const float load = static_cast<float>(static_cast<double>(bytes) / ((bandwidth / cluster_number) * 0.8));
  const float t = (load + a) * 6.4f / static_cast<float>(hidden_size);
  // The cost per hidden element is converted to rows through the clock rate, so a faster clock
  // raises the threshold.
  return static_cast<float>(static_cast<double>(t) * clock_rate);
}

// Type position in kFeedForwardFcProjKernels, or -1 outside the table.
int fcProjTypePosition(ovraDataType_t input_dtype, ovraDataType_t filter_dtype, size_t compute_dsize) {
  // A bfloat16 filter is accepted only with bfloat16 input and maps to the float-compute entry;
  // compute_dsize is not consulted on this path.
  if (filter_dtype == OVRA_DTYPE_BFLOAT16) return input_dtype == OVRA_DTYPE_BFLOAT16 ? 4 : -1;
  if (input_dtype != OVRA_DTYPE_HALF) return -1;
  if (filter_dtype != OVRA_DTYPE_HALF && filter_dtype != OVRA_DTYPE_INT8) return -1;
  // For half input, a 4-byte compute type adds 2 and an int8 filter adds 1. For example, half,
  // int8 and float give position 3.
  return (compute_dsize == 4 ? 2 : 0) + (filter_dtype == OVRA_DTYPE_INT8 ? 1 : 0);
}

}  // namespace

// Runs the fuse-GEMM latency sequence: an optional separate pre-layernorm, then fc1 (gated or not)
// into the start of workspace, then fc2 from workspace into output, then an optional
// post-layernorm. Both projections are planned on `tile` and picked from
// kFeedForwardFcProjKernels. The area past the fc1 result holds the normalised input, the residual
// and the fc2 result when post-layernorm follows.
ovraStatus_t launchFuseGemmLatencyKernel(
    const void* input, const void* fc1_filters, const void* gate_filters, const void* fc2_filters,
    const void* fc1_bias, const void* gate_bias, const void* fc2_bias, const void* layernorm_scale,
    const void* layernorm_bias, void* workspace, void* output, vuskDim3_t k_dim, vuskFunctionType_t k_type,
    vuskQueue_t queue, ovraTransformerFeedForwardStruct* desc, ovraTransformerFeedForwardQuantizeStruct* quantize_desc,
    int total_seq, int hidden_size, int filter_size, ovraDevType_t arch, int cluster_number, ovraActivationMode_t active_mode,
    ovraActivationPreference_t active_prefer, float active_coef, ovraDataType_t input_dtype,
    ovraDataType_t filter_dtype, size_t input_dsize, size_t filter_dsize, size_t compute_dsize,
    unsigned int sram_budget, unsigned int lram_budget, unsigned int pram_size, bool pre_layernorm,
    bool post_layernorm, bool residual_from_input, bool outside_residual, bool quant_filter_only, bool gated,
    bool use_tf32, double bandwidth, double clock_rate, FeedForwardTile& tile) {
  (void)sram_budget, (void)pram_size;
  // Without a quantisation record the bit width defaults to 8, which is used only in the fusion
  // threshold's byte count.
  const int bits = quantize_desc ? quantize_desc->fc1_filters_quant_param.quant_bit_size_ : 8;
  k_dim = {4, static_cast<unsigned>(std::max(cluster_number, 0)), 1};
  k_type = VUSK_FUNC_TYPE_UNION1;

  // The fc1 plan must be copied out before prepareFc2 reuses the same record. Afterwards `tile`
  // holds the fc2 plan.
  tile.prepareFc1();
  tile.generatorTileNK();
  const int fc1_tile_k = tile.tile_k, fc1_tile_n = tile.tile_n, fc1_method = tile.fc_method;
  tile.prepareFc2();
  tile.generatorTileNK();
  const int fc2_tile_k = tile.tile_k, fc2_tile_n = tile.tile_n, fc2_method = tile.fc_method;
  VLOG(5) << "[ovraTransformerFeedForward] fc1_tile: [" << fc1_tile_k << ", " << fc1_tile_n << ", " << fc1_method
          << "] fc2_tile: [" << fc2_tile_k << ", " << fc2_tile_n << ", " << fc2_method << "]";

  const int type = fcProjTypePosition(input_dtype, filter_dtype, compute_dsize);
  // A policy outside 0..2, or a type pair outside the table, would index past the table, so such a
  // call is refused before any launch.
  if (type < 0 || fc1_method < 0 || fc1_method > 2 || fc2_method < 0 || fc2_method > 2) {
    LOG_ERROR << "[ovraTransformerFeedForward]: no fuse-GEMM projection kernel for input type " << input_dtype
              << ", filter type " << filter_dtype << " and a " << compute_dsize << "-byte compute type.";
    return OVRA_STATUS_NOT_SUPPORTED;
  }
  // For example, type 3 with fc1 policy 1 selects entry 13, and fc2 policy 2 selects entry 2 * 10
  // + 5 + 3 = 28.
  const int fc1_index = fc1_method * 10 + type;
  const int fc2_index = fc2_method * 10 + 5 + type;

  // Both records stay fresh unless the call quantises filters only.
  QuantParams fc1_quant = ovra_extra::fuse_gemm::freshQuantParams();
  QuantParams fc2_quant = ovra_extra::fuse_gemm::freshQuantParams();

  const float threshold = fusionThreshold(arch, total_seq, hidden_size, cluster_number, filter_dsize, fc1_method,
                                          fc1_tile_k, fc1_tile_n, bits, bandwidth, clock_rate);
  // The layernorm area follows the fc1 result (offset in 64 bits).
  char* layernorm_area = static_cast<char*>(workspace) +
                         static_cast<uint64_t>(std::max(total_seq, 0)) * static_cast<uint64_t>(filter_size) * input_dsize;
  const int64_t h = hidden_size;
  // This is the LRAM a fused layernorm needs. For example, hidden_size 1024 and total_seq 128 need
  // 16384 + 4096 * 33 = 151552 bytes, which must stay under the budget less another 32768.
  const int64_t lram_need = 16 * h + 4 * h * ((int64_t{total_seq} + 3) / 4 + 1);
  const bool fused = pre_layernorm && static_cast<float>(total_seq) < threshold &&
                     lram_budget > 32768u && lram_need < static_cast<int64_t>(lram_budget - 32768u);
  // The separate layernorm also rewrites k_dim and k_type through its references, so both
  // projections launch with the context's cluster limit rather than cluster_number.
  if (pre_layernorm && !fused) {
    OVRA_RETURN_IF_FAILED(launchLayernormKernel(queue, input, layernorm_scale, layernorm_bias, layernorm_area,
                                                total_seq, hidden_size, desc->layernorm_eps, input_dtype,
                                                desc->compute_dtype, desc->norm_type, k_type, k_dim));
  }
  const void* fc1_input = pre_layernorm && !fused ? layernorm_area : input;
  // Only a fused fc1 writes the normalised input to the area, and only when fc2 needs it as the
  // outside residual. An unfused layernorm has already put it there.
  const void* layernorm_store = fused && outside_residual ? layernorm_area : nullptr;
  // The outside residual takes precedence over the raw-input residual; with neither, fc2 adds
  // none.
  const void* residual = outside_residual ? layernorm_area : residual_from_input ? input : nullptr;
  // With post-layernorm, fc2 writes into the area and the final layernorm reads it back into
  // output.
  void* fc2_output = post_layernorm ? static_cast<void*>(layernorm_area) : output;

  VLOG(5) << (gated ? "[QDXTransformerFeedForward] Fusegemm gate-FC1" : "[QDXTransformerFeedForward] Fusegemm FC1")
          << "[" << fc1_index << "]"
          << "<<<" << k_dim.x << ", " << k_dim.y << ", " << k_dim.z << ">>>";
  if (quant_filter_only && quantize_desc) {
    // For the gated case, the gate filter's record fills slot 0 and fc1's fills slot 1 of the same
    // parameter set.
    if (gated) {
      setQuantParam(fc1_quant, quantize_desc->gate_filters_quant_param, 0);
      setQuantParam(fc1_quant, quantize_desc->fc1_filters_quant_param, 1);
    } else {
      setQuantParam(fc1_quant, quantize_desc->fc1_filters_quant_param, 0);
    }
    setQuantParam(fc2_quant, quantize_desc->fc2_filters_quant_param, 0);
  }
  const ovra_extra::LaunchConfig fc1_cfg{k_dim, k_type, queue};
  const FcProjEntry& fc1 = kFeedForwardFcProjKernels[fc1_index];
  OVRA_RETURN_IF_FAILED(ovra_extra::launchKernel(
      fc1_cfg, ovra_extra::LaunchCheck::kChecked, fc1.name, fc1.stub, fc1_input, nullptr, fc1_filters,
      gated ? gate_filters : nullptr, fc1_bias, gated ? gate_bias : nullptr, layernorm_scale, layernorm_bias,
      layernorm_store, workspace, total_seq, hidden_size, filter_size, fc1_tile_k, fc1_tile_n, active_mode,
      active_prefer, active_coef, 1.0f, 1.0f, desc->norm_type, desc->layernorm_eps, fused, outside_residual,
      residual_from_input, use_tf32, gated, fc1_quant));

  VLOG(5) << "[QDXTransformerFeedForward] Fusegemm FC2"
          << "[" << fc2_index << "]"
          << "<<<" << k_dim.x << ", " << k_dim.y << ", " << k_dim.z << ">>>";
  const ovra_extra::LaunchConfig fc2_cfg{k_dim, k_type, queue};
  const FcProjEntry& fc2 = kFeedForwardFcProjKernels[fc2_index];
  // fc2 reads fc1's result from the start of workspace with K filter_size and N hidden_size. It
  // applies the post and residual scales and never the layernorm fusion or gate.
  OVRA_RETURN_IF_FAILED(ovra_extra::launchKernel(
      fc2_cfg, ovra_extra::LaunchCheck::kChecked, fc2.name, fc2.stub, workspace, residual, fc2_filters, nullptr,
      fc2_bias, nullptr, nullptr, nullptr, nullptr, fc2_output, total_seq, filter_size, hidden_size, fc2_tile_k,
      fc2_tile_n, kNoActivation, active_prefer, active_coef, desc->post_scale, desc->residual_scale,
      desc->norm_type, desc->layernorm_eps, false, outside_residual, residual_from_input, use_tf32, false,
      fc2_quant));

  if (post_layernorm) {
    VLOG(5) << "[QDXTransformerFeedForward] PostLn Kernel"
            << "<<<" << k_dim.x << ", " << k_dim.y << ", " << k_dim.z << ">>>";
    OVRA_RETURN_IF_FAILED(launchLayernormKernel(queue, layernorm_area, layernorm_scale, layernorm_bias, output,
                                                total_seq, hidden_size, desc->layernorm_eps, input_dtype,
                                                desc->compute_dtype, desc->norm_type, k_type, k_dim));
  }
  return OVRA_STATUS_SUCCESS;
}

namespace ovra_extra {
namespace feed_forward {

namespace {

using GemmLgKernel = void OVRA_FF_GEMM_LG_PARAMS;

// One GEMM-large instantiation, keyed by its exact input, filter and compute types, with the stub
// and the name it is logged and launched under.
struct GemmLgInstance {
  ovraDataType_t input, filter, compute;
  GemmLgKernel* stub;
  const char* name;
};

constexpr ovraDataType_t H = OVRA_DTYPE_HALF, F = OVRA_DTYPE_FLOAT, I8 = OVRA_DTYPE_INT8, B = OVRA_DTYPE_BFLOAT16;
const GemmLgInstance kGemmLgKernels[] = {
    {H, H, H, &QDXFFNFuseGemmLg<half, half, half>, "QDXFFNFuseGemmLg<half, half, half>"},
    {H, I8, H, &QDXFFNFuseGemmLg<half, signed char, half>, "QDXFFNFuseGemmLg<half, int8_t, half>"},
    {H, I8, F, &QDXFFNFuseGemmLg<half, signed char, float>, "QDXFFNFuseGemmLg<half, int8_t, float>"},
    {H, H, F, &QDXFFNFuseGemmLg<half, half, float>, "QDXFFNFuseGemmLg<half, half, float>"},
    {F, F, F, &QDXFFNFuseGemmLg<float, float, float>, "QDXFFNFuseGemmLg<float, float, float>"},
    {F, I8, F, &QDXFFNFuseGemmLg<float, signed char, float>, "QDXFFNFuseGemmLg<float, int8_t, float>"},
    {B, B, F, &QDXFFNFuseGemmLg<__kesh_bfloat16, __kesh_bfloat16, float>,
     "QDXFFNFuseGemmLg<bfloat16_t, bfloat16_t, float>"},
};

// Shapes of arch 372 whose half GEMM takes K steps of 512.
bool fixedTileShape(int m, int k, int n) {
  // These are the (M, K, N) triples taken as exact matches. M is batch * seq_len.
  static const int kShapes[6][3] = {{512, 1280, 5120}, {128, 1280, 5120}, {128, 5120, 1280},
                                    {512, 5120, 1280}, {512, 6144, 1536}, {512, 1536, 6144}};
  for (const auto& s : kShapes)
    if (s[0] == m && s[1] == k && s[2] == n) return true;
  return false;
}

}  // namespace

// Runs one GEMM of the GEMM-large mode: M = batch * seq_len rows against a K-by-N filter.
// setGemmLgPolicy fills the tile and launch shape, which the launcher reports through k_type and
// k_dim. The kernel is then looked up by its three data types. Bias, residual, gate, scales and
// quantisation settings come from `c` unchanged.
ovraStatus_t launchFFNFuseGemmLgKernel(ovraHandle_t handle, const GemmLgCall& c, ovraDataType_t input_dtype,
                                       ovraDataType_t filter_dtype, ovraDataType_t compute_dtype,
                                       vuskFunctionType_t& k_type, vuskDim3_t& k_dim) {
  vuskQueue_t queue = nullptr;
  ovraGetQueue(handle, &queue);
  const int m = c.batch * c.seq_len;
  JXdevice device = 0;
  ovraGetDevice(handle, &device);
  const int arch = runtime::getArch(device);
  // The fixed K step of 512 applies only to these shapes on arch 372 with half input and half
  // compute; every other call leaves the choice to the policy.
  const bool shape = fixedTileShape(m, c.k, c.n) && arch == kArch372 && input_dtype == OVRA_DTYPE_HALF &&
                     compute_dtype == OVRA_DTYPE_HALF;
  // No tile (or no four-core cluster): nothing is launched on an unfilled tile.
  TileInfo tile{};
  // A policy failure returns before any kernel lookup. An unsupported type triple is rejected only
  // after k_type and k_dim have been written.
  OVRA_RETURN_IF_FAILED(GemmLgKernelPolicy::setGemmLgPolicy(handle, tile, k_type, k_dim, m, c.k, c.n, input_dtype,
                                                            filter_dtype, compute_dtype, 0, 0, shape, 512));
  VLOG(5) << " launch kernel: QDXFFNFuseGemmLg"
          << " <<<" << k_dim.y << "U" << k_dim.x / 4 << ">>>"
          << " M: " << m << ", K: " << c.k << ", N: " << c.n;
  const GemmLgInstance* instance = nullptr;
  // The table has no repeated triple, so at most one entry matches. A triple not in the table,
  // such as bfloat16 with half compute, leaves instance null.
  for (const GemmLgInstance& e : kGemmLgKernels)
    if (e.input == input_dtype && e.filter == filter_dtype && e.compute == compute_dtype) instance = &e;
  if (instance == nullptr) {
    LOG_ERROR << "[ovraTransformerFeedForward]: no QDXFFNFuseGemmLg kernel for input type " << input_dtype
              << ", filter type " << filter_dtype << " and compute type " << compute_dtype << ".";
    return OVRA_STATUS_NOT_SUPPORTED;
  }
  const LaunchConfig cfg{k_dim, k_type, queue};
  return launchKernel(cfg, LaunchCheck::kChecked, instance->name, instance->stub, c.input, c.filter, c.bias, c.aux,
                      c.dev_position, c.dev_scale, c.output, m, c.k, c.n, c.has_bias, c.has_residual, c.gated,
                      c.output_scale, c.residual_scale, c.position, c.filter_scale, c.per_channel, c.int4,
                      c.active_coef, c.active_mode, c.active_preference, tile);
}

}  // namespace feed_forward
}  // namespace ovra_extra
