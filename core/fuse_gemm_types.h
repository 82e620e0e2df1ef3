#ifndef OVRA_EXTRA_CORE_FUSE_GEMM_TYPES_H_
#define OVRA_EXTRA_CORE_FUSE_GEMM_TYPES_H_
// Records the fused GEMM kernels take by value: the throughput tile
// (TileInfo), the latency tile (TileInfoLt) with its on-chip extras
// (GemmFuseOp), and the quantisation record (QuantParams). Their layouts
// cross to the device and are fixed. Platform types only: device code
// includes this header too.
#include <cstdint>

// How the four cores of a cluster share one tile.
enum SplitMode_t : int {
  SPLIT_MODE_1X4 = 3,  // 1 x 4 core blocks: tile_m is the per-core rows, tile_n four per-core columns
  SPLIT_MODE_2X2 = 4,  // 2 x 2 core blocks (the default)
};

// Tile of one throughput GEMM launch (last argument of the Lg kernels).
struct TileInfo {
  int32_t split_m;        // task groups along M (each ceil(M / split_m) rows)
  int32_t split_n;        // task groups along N; split_m * split_n = launch dim y
  int32_t tile_m;         // rows of one tile of one cluster
  int32_t tile_n;         // columns of one tile of one cluster
  int32_t tile_k;         // length of one K step
  int32_t max_cap_m;      // largest tile_m the on-chip budgets allow at this tile_n
  int32_t cluster_split;  // two-cluster tasks: 0 "1X1" not divided, 1 "2X1" halves M, 2 "1X2" halves N
  int32_t split_mode;     // SplitMode_t
};
static_assert(sizeof(TileInfo) == 32, "TileInfo crosses to the device by value");

// Tile of the latency GEMM kernel (last argument of QDXAttnProjGemmLt).
struct TileInfoLt {
  int32_t n_per_cluster;  // ceil(N / clusters)
  int32_t rows;           // M
  int32_t tile_k;         // K step (K itself when loopn)
  int32_t tile_n;         // output columns of one tile
  bool loopn;             // whole K at once, loop over N only
  bool pingpong;          // filter tiles double-buffered
  bool true_flag;         // always true
  bool advance_ln;        // the pre-layernorm runs as a separate launch first
};
static_assert(sizeof(TileInfoLt) == 20, "TileInfoLt crosses to the device by value");

// Per-column extras the latency kernel keeps on chip (each 0 or 1).
struct GemmFuseOp {
  uint8_t has_bias;
  uint8_t has_residual;
  uint8_t per_channel;
};

// Quantisation record of the GEMM kernels (by value). A slot per projection
// (or per filter of feed-forward): its filter's true scale 2^position / scale,
// and its per-channel position and scale arrays (device memory, may be NULL).
struct QuantParams {
  int32_t input_position;            // 0
  float input_scale;                 // 4 (as stored)
  int32_t slot_position[9];          // 8: 0 for every filled slot
  float slot_true_scale[13];         // 44
  const void* slot_dev_position[3];  // 96
  const void* slot_dev_scale[3];     // 120
  bool flag;                         // 144, then 3 bytes of padding
  int32_t input_layout;              // 148: ovraQuantizeLayout_t of the input
  int32_t filter_layout;             // 152: of the last filled slot's filter
  int32_t bit_size;                  // 156: of the last filled slot's filter
};
static_assert(sizeof(QuantParams) == 160, "QuantParams crosses to the device by value");

#endif  // OVRA_EXTRA_CORE_FUSE_GEMM_TYPES_H_
