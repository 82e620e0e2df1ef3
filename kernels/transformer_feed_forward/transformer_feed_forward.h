#ifndef OVRA_EXTRA_KERNELS_TRANSFORMER_FEED_FORWARD_TRANSFORMER_FEED_FORWARD_H_
#define OVRA_EXTRA_KERNELS_TRANSFORMER_FEED_FORWARD_TRANSFORMER_FEED_FORWARD_H_
// Host pieces of transformer feed-forward beyond its exported C functions:
// the launchers of the fuse-GEMM and GEMM-large modes and of the layernorm
// step, the projection kernel table, and the workspace the GEMM modes lay
// out. How to use them: docs/internals.md, "Transformer feed-forward".
#include <cstddef>
#include <cstdint>

#include "core/checked_product.h"
#include "kernels/transformer_feed_forward/transformer_feed_forward_host_utils.h"
#include "kernels/transformer_feed_forward/transformer_feed_forward_kernels.h"
#include "kernels/transformer_feed_forward/transformer_feed_forward_types.h"
#include "ovra.h"
#include "vusk.h"

// The 30 projection stubs of the fuse-GEMM mode at
// FC method * 10 + (second projection ? 5 : 0) + type position (0 half,
// 1 half/int8, 2 half with float compute, 3 half/int8 with float compute,
// 4 bfloat16).
extern const ovra_extra::feed_forward::FcProjEntry kFeedForwardFcProjKernels[30];

// Normalises rows of `input` into `output` with the V2 row-normalisation
// kernel on Union1 tasks {4, cluster limit, 1}; k_dim and k_type receive that
// configuration first, whatever happens next. Pairs (HALF, HALF), (HALF,
// FLOAT), (FLOAT, FLOAT), (BFLOAT16, FLOAT); any other: NOT_SUPPORTED, a
// refused launch EXECUTION_FAILED. Scale norm reads neither scale nor bias.
ovraStatus_t launchLayernormKernel(vuskQueue_t queue, const void* input, const void* norm_scale,
                                   const void* norm_bias, void* output, int rows, int cols, float eps,
                                   ovraDataType_t dtype, ovraDataType_t compute_dtype,
                                   ovraTransformerNormType_t norm_type, vuskFunctionType_t& k_type,
                                   vuskDim3_t& k_dim);

// The fuse-GEMM latency mode: plans both projections on `tile`, runs the
// pre-layernorm separately or inside the first projection (cost model),
// launches both projections of kFeedForwardFcProjKernels on
// {4, cluster_number, 1} Union1 (or the layernorm launch's configuration)
// and the post-layernorm. Workspace: fc1 result (total_seq * filter_size
// elements), then the layernorm area (total_seq * hidden_size elements).
// Returns the first failure (a refused launch, a type without a kernel); the
// later kernels are then not launched.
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
    bool use_tf32, double bandwidth, double clock_rate, FeedForwardTile& tile);

namespace ovra_extra {
namespace feed_forward {

// One projection of the GEMM-large mode: QDXFFNFuseGemmLg of
// (input, filter, compute) types with the tile of GemmLgKernelPolicy; k_type
// and k_dim receive the policy's configuration. Fails with the policy's
// status (no tile, cores per cluster other than 4), NOT_SUPPORTED for a type
// triple without a kernel, EXECUTION_FAILED for a refused launch.
struct GemmLgCall {
  const void* input;
  const void* filter;
  const void* bias;
  const void* aux;  // the gate product to multiply by, or the residual
  const void* dev_position;
  const void* dev_scale;
  void* output;
  int batch, seq_len, k, n;
  bool has_bias, has_residual, gated, per_channel;
  int position;
  bool int4;
  ovraActivationMode_t active_mode;
  int active_preference;  // 0 HIGH_PRECISION, 2 otherwise
  float output_scale, residual_scale, filter_scale, active_coef;
};
ovraStatus_t launchFFNFuseGemmLgKernel(ovraHandle_t handle, const GemmLgCall& call, ovraDataType_t input_dtype,
                                       ovraDataType_t filter_dtype, ovraDataType_t compute_dtype,
                                       vuskFunctionType_t& k_type, vuskDim3_t& k_dim);

// The operator's launch policy: k_dim and k_type from the cores per cluster
// and the cluster limit (and, for 4 to 16 clusters, the mode, the rows and
// the filter type). Fewer than 4 cores, or a cluster limit outside
// {1, 2, 4, 6, 8, 10, 12, 16}: an Error line and NOT_SUPPORTED, nothing
// written.
ovraStatus_t policyFunc(ovraHandle_t handle, int total_seq, int cluster_number, int core_number_per_cluster,
                        int hidden_size, int feedforward_mode, ovraDataType_t data_type, ovraDataType_t filter_type,
                        vuskDim3_t* k_dim, vuskFunctionType_t* k_type, bool quant_filter_only);

// Bytes of workspace the fuse-GEMM and GEMM-large modes lay out: the fc1
// result, and the layernorm area for structures 2 to 7, in checked 64 bits
// (the query's rows are a batch times a sequence length, up to 2^62): a size
// past 64 bits does not fit, and the workspace query and the compute call
// both refuse it.
inline CheckedInt64 gemmModeWorkspaceBytes(int64_t rows, int64_t hidden_size, int64_t filter_size,
                                           uint64_t input_dsize, int structure) {
  const int64_t layernorm = structure >= 2 && structure <= 7 ? 1 : 0;
  const CheckedInt64 dsize = CheckedInt64::fromUnsigned(input_dsize);
  return CheckedInt64(rows) * filter_size * dsize + CheckedInt64(layernorm) * rows * hidden_size * dsize;
}

// Structure classes.
inline bool preLayernorm(int s) { return s == 2 || s == 4 || s == 5; }
inline bool postLayernorm(int s) { return s == 3 || s == 6 || s == 7; }
inline bool residualFromInput(int s) { return s == 1 || s == 4 || s == 6 || s == 7; }
inline bool anyResidual(int s) { return s == 1 || (s >= 4 && s <= 7); }

}  // namespace feed_forward
}  // namespace ovra_extra

#endif  // OVRA_EXTRA_KERNELS_TRANSFORMER_FEED_FORWARD_TRANSFORMER_FEED_FORWARD_H_
