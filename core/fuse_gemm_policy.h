#ifndef OVRA_EXTRA_CORE_FUSE_GEMM_POLICY_H_
#define OVRA_EXTRA_CORE_FUSE_GEMM_POLICY_H_
// Tiling of the fused GEMM kernels, shared by attention projection and
// transformer feed-forward (how to use it: docs/internals.md, "Fused-GEMM
// tiling"):
//   - GemmLgKernelPolicy / Tiler: launch shape and TileInfo of the
//     throughput (Lg) kernels, one GEMM [m, k] x [k, n] per launch;
//   - GemmLtPolicy: TileInfoLt of the latency (Lt) kernels;
//   - QuantParams: the by-value quantisation record of the GEMM kernels.
// The records cross to the device by value: their layouts are fixed.
// Everything here is host code and allocates nothing.
#include <cstdint>

#include "core/fuse_gemm_types.h"
#include "ovra.h"
#include "ovra_extra/core_types.h"
#include "vusk.h"

// Display names of TileInfo::cluster_split.
extern const char* const kClusterSplitNames[3];

// The throughput tile search. The constructor runs the whole search: tile_k
// candidates (tileMNK), divisions of the tasks between M and N (tileMN), and
// per division the column block grown in steps of 64 while the on-chip
// buffers fit (searchTile); the highest score wins at every level, ties keep
// the earlier candidate. No candidate fits: tileInfo() is
// {0, 0, 0, 0, 0, 0, 0, SPLIT_MODE_2X2} and found() is false.
class Tiler {
 public:
  // One scored candidate: the TileInfo fields, its score and its loop counts.
  struct TileHelper {
    int32_t split_m = 0;
    int32_t split_n = 0;
    int32_t tile_m = 0;
    int32_t tile_n = 0;
    int32_t tile_k = 0;
    int32_t max_cap_m = 0;
    int32_t cluster_split = 0;
    int32_t split_mode = SPLIT_MODE_2X2;
    float cir = 0.f;  // higher is better
    int32_t loop_m = 0;
    int32_t loop_n = 0;
    int32_t loop_k = 0;
  };

  // cluster_dim: clusters of one task (1 Union1, 2 Union2); task_dim: tasks
  // (launch dim y). column_reserve holds back 4 bytes of LRAM per column of
  // the per-core column block; pack_mode holds back one word per batch entry.
  Tiler(int m, int k, int n, bool column_reserve, bool pack_mode, int batch, ovraDataType_t input_dtype,
        ovraDataType_t filter_dtype, int sram_size, int lram_size, int pram_size, int cluster_dim, int task_dim,
        int arch, bool fix_tile_k, int fixed_tile_k);

  void tileMNK(int m, int k, int n, int sram_budget, int lram_budget, int pram_budget, ovraDataType_t filter_dtype,
               int elem_size, bool is_592, bool union2_372, bool column_reserve, int task_dim, bool fix_tile_k,
               int fixed_tile_k);
  void tileMN(int m, int k, int n, int tile_k, int sram_budget, int lram_budget, int pram_budget, int elem_size,
              bool is_592, bool union2_372, bool column_reserve, int task_dim, int split_mode, TileHelper& best);
  void searchTile(int split_a, int split_b, int part_m, int part_n, int k, int tile_k, int sram_budget, int lram_budget,
                  int pram_budget, int elem_size, bool column_reserve, bool is_592, bool union2_372, int split_mode,
                  TileHelper& probe);

  const TileHelper& result() const { return state_; }
  TileInfo tileInfo() const;
  bool found() const { return state_.cir > 0.f; }

 private:
  TileHelper state_;
};

// Launch shape and tile of the throughput GEMM kernels (QDXAttnProjGemmLg,
// QDXFFNFuseGemmLg).
struct GemmLgKernelPolicy {
  // Union2 {8, cluster limit / 2, 1} on arch 372 with a cluster limit above 1
  // when k >= 8192 or device 0 is not a "QDX370-X8" / "QDX365-D2" board;
  // otherwise Union1 {4, cluster limit, 1}. Cores per cluster other than 4:
  // Error "[ovraTransformerAttnProj]: only support one cluster with 4 cores."
  // and OVRA_STATUS_MISMATCH; a cluster limit below 1 also ends in
  // OVRA_STATUS_MISMATCH with an Error line. Outputs untouched on failure.
  static ovraStatus_t gemmLgKernelPolicy(ovraHandle_t handle, vuskFunctionType_t& func_type, vuskDim3_t& k_dim, int m,
                                         int k, int n, int arch);
  // The launch policy, then the tile search over the handle's device. A
  // search that finds no tile (sizes below 1, on-chip memory too small, a
  // fixed tile_k above k) logs an Error line and returns
  // OVRA_STATUS_NOT_SUPPORTED: never a zero tile for a kernel to run on.
  // tile_info is written only on success.
  static ovraStatus_t setGemmLgPolicy(ovraHandle_t handle, TileInfo& tile_info, vuskFunctionType_t& func_type,
                                      vuskDim3_t& k_dim, int m, int k, int n, ovraDataType_t input_dtype,
                                      ovraDataType_t filter_dtype, ovraDataType_t compute_dtype, int pack_mode,
                                      int batch, bool fix_tile_k, int fixed_tile_k);
};

// Tile policy of the latency GEMM kernel. A search that accepts no tile
// leaves tile_k or tile_n at 0 (ltTileUsable() false): callers decline the
// latency kernel then.
namespace GemmLtPolicy {

void searchTileLt(int m, int n, int k, int proj_num, int quant_bit, int arch, int lram_size, int pram_size,
                  int sram_size, int cluster_num, int core_num, double bandwidth, double clock_rate, bool pre_layernorm,
                  ovraDataType_t input_dtype, ovraDataType_t filter_dtype, ovraDataType_t compute_dtype,
                  TileInfoLt& tile_info, GemmFuseOp& fuse_op);
void tilePolicy300(int m, int n, int k, int proj_num, int pack, int quant_bit, int core_num, int s_in, int s_filter,
                   int s_pram, int s_comp, int lram_budget, int pram_size, int sram_budget, GemmFuseOp& fuse_op,
                   TileInfoLt& tile_info);
void tilePolicyDefault(int m, int n, int k, int proj_num, int pack, int quant_bit, int core_num, int s_in, int s_filter,
                       int s_pram, int s_comp, int lram_budget, int pram_size, int sram_budget, GemmFuseOp& fuse_op,
                       TileInfoLt& tile_info);
void judgeAdvanceLn(int m, int k, int proj_num, int pack, int s_in, int s_filter, int s_comp, bool pre_layernorm,
                    int lram_budget, int core_num, int cluster_num, int arch, double bandwidth, double clock_rate,
                    TileInfoLt& tile_info, GemmFuseOp& fuse_op);

inline bool ltTileUsable(const TileInfoLt& t) { return t.tile_k > 0 && t.tile_n > 0 && t.n_per_cluster > 0; }

}  // namespace GemmLtPolicy

namespace ovra_extra {
namespace fuse_gemm {

// A fresh record: every byte zero, bit_size 8.
QuantParams freshQuantParams();
// 2^position / scale in single precision (ldexp of 1.0f, then the division).
float trueScale(int position, float scale);
// Fills slot `slot` (0..2) from a filter's quantize record: position 0, true
// scale, per-channel arrays; filter_layout and bit_size follow the record.
void setQuantParamsSlot(QuantParams& params, int slot, const ovraQuantizeStruct& filter);

}  // namespace fuse_gemm
}  // namespace ovra_extra

#endif  // OVRA_EXTRA_CORE_FUSE_GEMM_POLICY_H_
