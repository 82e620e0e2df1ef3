#ifndef OVRA_EXTRA_KERNELS_TRANSFORMER_FEED_FORWARD_TRANSFORMER_FEED_FORWARD_HOST_UTILS_H_
#define OVRA_EXTRA_KERNELS_TRANSFORMER_FEED_FORWARD_TRANSFORMER_FEED_FORWARD_HOST_UTILS_H_
// Planning services of transformer feed-forward, used by its compute
// function, its workspace queries and the transformer FFN (how:
// docs/internals.md, "Transformer feed-forward"):
//   - transformerModeSelect_v2: latency (0), throughput (1), fuse-GEMM
//     latency (4) or GEMM-large (5);
//   - throughputModeInit: the throughput tile (rows per core <= 0: none);
//   - FeedForwardTile: the tiles and FC method of each fuse-GEMM projection;
//   - setQuantParam / checkQuantInputAndFilterFunc: the quantisation record
//     of the fuse-GEMM kernels and the rule of fully quantised calls.
// Host code; integer arithmetic over device facts, no allocation. Verbose
// lines go through the gate under the key
// "transformer_feed_forward_host_utils".
#include <cstdint>

#include "core/runtime/device.h"
#include "core/fuse_gemm_types.h"
#include "kernels/transformer_feed_forward/transformer_feed_forward_types.h"
#include "ovra.h"

// Mode answers of transformerModeSelect_v2 (2 and 3 are never produced).
enum FeedForwardMode : int {
  FEED_FORWARD_LATENCY = 0,
  FEED_FORWARD_THROUGHPUT = 1,
  FEED_FORWARD_FUSE_GEMM = 4,
  FEED_FORWARD_GEMM_LARGE = 5,
};

// Tiling record of the two projections of the fuse-GEMM mode. The operator
// fills the problem fields once; each plan is prepareFc1() (or prepareFc2())
// then generatorTileNK(), after which tile_k, tile_n and fc_method hold the
// plan of that projection. Byte sizes are formed in 64 bits and saturate at
// the int32 range.
struct FeedForwardTile {
  int32_t tile_k = 0;     // filter rows (K) per step
  int32_t tile_n = 0;     // filter columns of one cluster per step
  int32_t try_count = 0;  // step counter of the bounded searches
  int32_t fc_method = 2;  // loop_policy_t of the projection
  // Problem fields (the operator's).
  int32_t total_seq = 0;
  int32_t hidden_size = 0;
  int32_t filter_size = 0;
  uint64_t input_dsize = 0;
  uint64_t filter_dsize = 0;
  uint64_t compute_dsize = 0;
  uint64_t act_dsize = 0;  // activation scratch per element of fc1
  int32_t quant_bit_size = 8;
  int32_t cluster_number = 0;  // clusters N is split over
  bool per_channel_filter = false;
  bool gated = false;
  bool has_residual = false;
  // The projection being planned.
  int32_t gemm_m = 0;
  int32_t gemm_n = 0;
  int32_t gemm_k = 0;
  int32_t n_per_cluster = 0;
  uint64_t gemm_act_dsize = 0;
  bool gemm_gated = false;
  bool gemm_residual = false;
  int32_t out_bytes = 0;  // one cluster's output rows
  int32_t in_bytes = 0;   // the projection's whole input
  // Budgets and device.
  int32_t lram_budget = 0;  // LRAM bytes - 32768
  int32_t sram_budget = 0;  // SRAM bytes - 32768
  int32_t pram_size = 0;
  int32_t arch = 0;
  int32_t max_k = 0;  // 2048 on arch 592, else 4096
  int32_t min_m = 16;
  int32_t sram_rest = 0;

  // Per-projection fields for fc1 (K hidden, N filter) or fc2 (K filter, N hidden).
  void prepareFc1();
  void prepareFc2();
  // Plans the prepared projection: fc_method, tile_k, tile_n, sram_rest
  // (and min_m 24 for a gated 1-byte fc1 on arch 372). Bounded; never fails.
  void generatorTileNK();
  // The arch and filter-width rules generatorTileNK applies.
  void getFcMethodArch300Quant();
  void getFcMethodArch500Fp16();
  void getFcMethodArch300Fp16();
  void wholeKTileFp16(int64_t in_size, int64_t f_size);
  // True when the current tiles fit LRAM and SRAM.
  bool ramCheck();

 private:
  void preparePlan(int32_t k, int32_t n, uint64_t act_dsize, bool gated, bool residual);
};

// The feed-forward mode of one call (docs/internals.md). tile: the compute
// function's record (the fuse test runs on it) or NULL (workspace queries:
// the fuse test fails, and a non-int8, non-square shape with hidden_size >=
// 2048 answers 5 at once). desc, activation_desc, quant_bit_size and
// per_channel_filter do not enter the decision. Device facts of zero give an
// answer, never a failure; a failing size query throws (ovraCheck).
int transformerModeSelect_v2(ovraHandle_t handle, ovraTransformerFeedForwardStruct* desc,
                             ovraActivationDescriptor_t activation_desc, int total_seq, int cluster_number,
                             int hidden_size, int filter_size, int quant_bit_size, ovraDevType_t arch, ovraDataType_t input_dtype,
                             ovraDataType_t filter_dtype, ovraDataType_t compute_dtype, bool filter_is_4x_hidden,
                             bool has_gate, bool use_tf32, bool quant_filter_only, bool per_channel_filter,
                             FeedForwardTile* tile);

// The throughput tile. hp_active_mode, filter_tile and rows_per_core are
// always written; compute_dtype (promoted to FLOAT for FLOAT input and the
// post-layernorm structures), rows_per_cluster, stage2_rows and
// stage2_split only when rows_per_core > 0. A zero size, core or cluster
// count, or on-chip memory too small for one row, gives rows_per_core 0.
void throughputModeInit(ovraActivationPreference_t active_prefer,
                        ovraTransformerLayernormResidualStructure_t layernorm_structure, ovraDataType_t data_type,
                        ovraDataType_t dtype_fc1_filters_desc, ovraDataType_t& compute_dtype, bool int8_filter,
                        bool has_gate, ovraActivationMode_t active_mode, unsigned int lram_budget,
                        unsigned int sram_budget, unsigned int pram_size, int cluster_number,
                        int core_number_per_cluster, int batch, int seq_len, int hidden_size, int hidden_align,
                        int filter_size, int filter_align, int& hp_active_mode, int& filter_tile, int& rows_per_core,
                        int& rows_per_cluster, int& stage2_rows, bool& stage2_split);

// Stores `quant` into slot `index` (0..2) of params: position 0, true scale
// 2^position / scale, its device arrays; input_layout 0, filter_layout and
// bit size of this record.
void setQuantParam(QuantParams& params, ovraQuantizeStruct& quant, int index);

// True (after its Error lines) when a fully quantised call asks for
// per-channel or 4-bit quantisation in one of records 0..8.
bool checkQuantInputAndFilterFunc(ovraTransformerFeedForwardQuantizeStruct* quant_desc);

namespace ovra_extra {
namespace feed_forward {

// An on-chip budget handed to the planners: size - 32768, not below 0.
inline unsigned int onChipBudget(int bytes) { return bytes > 32768 ? static_cast<unsigned int>(bytes - 32768) : 0u; }

// Bytes per element of the activation scratch of fc1: SWISH 4 (FAST:
// compute_dsize), GELU with HIGH_PRECISION 4, otherwise 0.
inline uint64_t activationScratchSize(ovraActivationMode_t mode, ovraActivationPreference_t prefer,
                                      uint64_t compute_dsize) {
  if (mode == OVRA_ACTIVATION_SWISH) return prefer == OVRA_ACTIVATION_FAST ? compute_dsize : 4;
  if (mode == OVRA_ACTIVATION_GELU && prefer == OVRA_ACTIVATION_HIGH_PRECISION) return 4;
  return 0;
}

}  // namespace feed_forward
}  // namespace ovra_extra

#endif  // OVRA_EXTRA_KERNELS_TRANSFORMER_FEED_FORWARD_TRANSFORMER_FEED_FORWARD_HOST_UTILS_H_
