#ifndef OVRA_EXTRA_KERNELS_TRANSFORMER_ATTN_PROJ_TRANSFORMER_ATTN_PROJ_H_
#define OVRA_EXTRA_KERNELS_TRANSFORMER_ATTN_PROJ_TRANSFORMER_ATTN_PROJ_H_
// Host pieces of attention projection shared by its translation units: the
// quantize record's defaults, the workspace rule, the argument checks, the
// main-kernel search and tables, and the fused-GEMM path. Composite
// operators call trelk__ovraTransformerAttnProj (api/api_impl.h) and the
// descriptor functions; see docs/internals.md, "Attention projection".
#include <cstdint>

#include "core/attn_proj_workspace.h"
#include "core/launch.h"
#include "core/launch_stub.h"
#include "kernels/transformer_attn_proj/transformer_attn_proj_kernels.h"
#include "kernels/transformer_attn_proj/transformer_attn_proj_types.h"
#include "ovra.h"
#include "ovra_extra.h"
#include "vusk.h"

namespace ovra_extra {
namespace attn_proj {

// What create of the quantize descriptor produces, and what the operator
// uses without one: every byte 0, each record mode 1, scale 1.0, bit width
// 8; follow_filter_dtype true; quant_bit_size 8.
ovraTransformerAttnProjQuantizeStruct freshQuantizeRecord();

// Structure flags.
inline bool hasResidual(int mode) { return mode == 1 || mode == 4 || mode == 5 || mode == 6 || mode == 7; }
inline bool preLayernorm(int mode) { return mode == 2 || mode == 4 || mode == 5; }
inline bool postLayernorm(int mode) { return mode == 3 || mode == 6 || mode == 7; }
inline bool hasLayernorm(int mode) { return mode >= 2 && mode <= 7; }

// ---- argument checks (transformer_attn_proj_check.cpp) ---------------------------------------

// The problem sizes the checks derive.
struct AttnProjSizes {
  int batch_size = 0;  // pack mode: the number of sequences
  int seq_len = 0;
  int input_size = 0;
  int hidden_size = 0;
  int head_num = 0;
  int head_size = 0;
};

// Every check of the operator's arguments in its fixed order, each failure
// one Error line and OVRA_STATUS_BAD_PARAM; fills the sizes on success.
ovraStatus_t checkAttnProjParam(
    ovraHandle_t handle, ovraTransformerAttnProjDescriptor_t attn_proj_desc,
    ovraTransformerAttnProjQuantizeDescriptor_t attn_proj_quant_desc, ovraTensorDescriptor_t input_desc,
    const void* input, ovraTensorDescriptor_t residual_desc, const void* residual, ovraTensorDescriptor_t q_filter_desc,
    const void* q_filter, ovraTensorDescriptor_t k_filter_desc, const void* k_filter,
    ovraTensorDescriptor_t v_filter_desc, const void* v_filter, ovraTensorDescriptor_t q_bias_desc, const void* q_bias,
    ovraTensorDescriptor_t k_bias_desc, const void* k_bias, ovraTensorDescriptor_t v_bias_desc, const void* v_bias,
    ovraTensorDescriptor_t valid_token_desc, const void* valid_token, ovraTensorDescriptor_t layernorm_scale_desc,
    const void* layernorm_scale, ovraTensorDescriptor_t layernorm_bias_desc, const void* layernorm_bias,
    void* workspace, size_t workspace_size, ovraTensorDescriptor_t q_out_desc, void* q_out,
    ovraTensorDescriptor_t k_out_desc, void* k_out, ovraTensorDescriptor_t v_out_desc, void* v_out,
    ovraTensorDescriptor_t layernorm_out_desc, void* layernorm_out, AttnProjSizes* sizes);

// ---- main kernels (transformer_attn_proj_policy.cpp) ------------------------------------------

// What the main-kernel search reads (sizes, element sizes, flags, device facts).
struct MainKernelProblem {
  int input_size = 0, hidden_size = 0, head_num = 0, head_size = 0;
  int64_t rows = 0;  // seq_len x (pack mode ? 1 : batch_size)
  int filter_count = 0;
  int in_sz = 0, w_sz = 0, c_sz = 0, out_sz = 0, res_sz = 0, ew_sz = 0;
  bool w_int8 = false, int4 = false, per_channel = false;
  bool pre_layernorm = false, has_residual = false, has_bias = false, trans_out = false, allow_tf32 = false;
  int arch = 0, pram = 0, lram = 0, sram = 0, cluster_limit = 0;
};

enum MainFamily : int { kFamilyFastLt = 0, kFamilyFast = 1, kFamilyMain = 2, kFamilyFusedGemm = 3 };

// The search's result: the family (kFamilyFusedGemm hands the call to the
// fused-GEMM path), the task type and launch dims, the tile, and whether the
// smallest union of the candidate list won.
struct AttnProjMainChoice {
  int family = kFamilyFusedGemm;
  vuskFunctionType_t task_type = VUSK_FUNC_TYPE_UNION1;
  vuskDim3_t dim{0, 0, 0};
  int tile_m = 0;
  int tile_n = 0;
  bool throughput = false;
};

// Bounded and allocation-free (at most four candidates). A candidate whose
// on-chip memory holds no row of a tile counts as not fitting.
AttnProjMainChoice chooseAttnProjMainKernel(const MainKernelProblem& p);

// Column 0 to 12 of kAttnProjMainKernels for the call's data types; -1 for a
// combination without a kernel.
int getAttnProjMainKernelColumn(ovraDataType_t input_dtype, ovraDataType_t weight_dtype, ovraDataType_t math_pre,
                                ovraDataType_t output_dtype);

constexpr int kMainColumns = 13;
using MainKernelEntry = KernelTableEntry<MainKernel>;
// Row: family (FastLt, Fast, Main); column: the type instance.
extern const MainKernelEntry kAttnProjMainKernels[3][kMainColumns];
extern const char* const kAttnProjMainKernelNames[3];
// <float, float>, <half, half>, <half, float>.
extern const KernelTableEntry<PostLayerNormKernel> kPostLayerNormKernels[3];
// Slot of kPostLayerNormKernels for a projection output type: 0 FLOAT, 2
// HALF, -1 none.
int postLayerNormSlot(ovraDataType_t output_dtype);

// ---- fused-GEMM path (fuse_gemm/transformer_attn_proj_gemm_host.cpp) ----------------------------

// Whether the fused-GEMM path has kernels for the call's data types: the
// throughput instance of (input, weight, math_pre), and outputs of the input's
// type (its kernels write the input's type).
bool fusedGemmSupports(ovraDataType_t input_dtype, ovraDataType_t weight_dtype, ovraDataType_t math_pre,
                       ovraDataType_t output_dtype);

// The projections on the fused GEMM kernels: with try_latency, first one
// latency launch (its screen log captured: replayed when it runs, shown only
// under VLOG(5) when it declines), else a pre-layernorm launch when the
// structure asks for one and one throughput launch per present projection.
// trans_out reaches the throughput kernels. Returns the first failure
// (refused launch, no tile) or OVRA_STATUS_SUCCESS.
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
                                 ovraDataType_t input_dtype, ovraDataType_t weight_dtype, ovraDataType_t math_pre);

// The latency launch: OVRA_STATUS_SUCCESS when it launched, OVRA_STATUS_BAD_PARAM
// when it declines the shape (nothing launched, nothing logged), another
// status when a launch failed.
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
                                vuskDim3_t& k_dim, vuskFunctionType_t& k_type);

// The pre-layernorm launch of the fused-GEMM path: the row-normalisation V2
// kernel on Union1 tasks {4, cluster limit, 1} (launchRowNormV2), output =
// norm(input) * scale + bias. Sets the task type and dims it used.
ovraStatus_t launchAttnProjLayernormKernel(vuskQueue_t queue, const void* input, const void* norm_scale,
                                           const void* norm_bias, void* output, int rows, int ci, float eps,
                                           ovraDataType_t dtype, ovraDataType_t compute_type,
                                           ovraTransformerNormType_t norm_type, vuskFunctionType_t& k_type,
                                           vuskDim3_t& k_dim);

}  // namespace attn_proj
}  // namespace ovra_extra

#endif  // OVRA_EXTRA_KERNELS_TRANSFORMER_ATTN_PROJ_TRANSFORMER_ATTN_PROJ_H_
