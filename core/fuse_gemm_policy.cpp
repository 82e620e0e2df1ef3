// Tile searches of the fused GEMM kernels (see fuse_gemm_policy.h). Verbose
// lines of this file go through the gate under the key "fuse_gemm_policy":
// levels 6 (the result), 7 (each step and each tile_k) and 8 (each division).
#include "core/fuse_gemm_policy.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/logging.h"
#include "core/runtime/device.h"
#include "kelm.h"

// Indexed by TileHelper::cluster_split: 0 keeps a task's share whole, 1 splits its rows over two
// clusters and 2 splits its columns (see the three searchTile calls in tileMN). The log lines fall
// back to index 0 for any other value.
const char* const kClusterSplitNames[3] = {"1X1", "2X1", "1X2"};

namespace {

// Integer helpers on 64 bits: the sizes are ints, their products need not be.
inline int64_t ceilDiv(int64_t a, int64_t b) { return (a + b - 1) / b; }
// Rounds a up to a multiple of b (b > 0): roundUp(10, 4) = ceilDiv(10, 4) * 4 = 12.
inline int64_t roundUp(int64_t a, int64_t b) { return ceilDiv(a, b) * b; }
// Rounds toward zero to a multiple of 64: 200 gives 192, 63 gives 0, and -70 gives -64.
inline int64_t trunc64(int64_t a) { return a / 64 * 64; }
// Saturates a 64-bit result into int, so a product past 2^31 - 1 is stored as INT_MAX and a very
// negative budget as INT_MIN. It never wraps.
inline int clampInt(int64_t v) {
  return static_cast<int>(
      std::min<int64_t>(std::max<int64_t>(v, std::numeric_limits<int>::min()), std::numeric_limits<int>::max()));
}

int elementSize(ovraDataType_t dtype) {
  size_t size = 0;
  ovraGetSizeOfDataType(dtype, &size);  // an unknown type leaves 0: nothing fits
  return static_cast<int>(size);
}

// Compared with runtime::getArch. kArch592 selects the division-aware io term in searchTile.
// kArch372 enables Union2 launches, the two cluster splits and tilePolicy300.
constexpr int kArch372 = 372;
constexpr int kArch592 = 592;

}  // namespace

// ---- throughput tile search ----------------------------------------------------------

Tiler::Tiler(int m, int k, int n, bool column_reserve, bool pack_mode, int batch, ovraDataType_t input_dtype,
             ovraDataType_t filter_dtype, int sram_size, int lram_size, int pram_size, int cluster_dim, int task_dim,
             int arch, bool fix_tile_k, int fixed_tile_k) {
  const int elem_size = elementSize(input_dtype);
  // A device smaller than the reserve gives a negative budget. searchTile then finds cap_sram <= 0
  // on its first step and accepts nothing.
  const int sram_budget = clampInt(int64_t{sram_size} - 30784);
  // One 32-bit word per batch entry, in blocks of 16 words.
  const int64_t pack_reserve = pack_mode ? 64 * ceilDiv(static_cast<uint32_t>(batch), 16) : 0;
  const int lram_budget = clampInt(int64_t{lram_size} - 30720 - pack_reserve);
  const int pram_budget = pram_size;
  // Sizes below 1 (or an unknown element size) leave nothing to tile.
  if (m >= 1 && k >= 1 && n >= 1 && elem_size > 0)
    tileMNK(m, k, n, sram_budget, lram_budget, pram_budget, filter_dtype, elem_size, arch == kArch592,
            cluster_dim == 2 && arch == kArch372, column_reserve, task_dim, fix_tile_k, fixed_tile_k);
  // When no tile was accepted, these lines print whatever state_ holds by default.
  const TileHelper& s = state_;
  VLOG(6) << s.split_m << "x" << s.split_n << " on taskDim:" << task_dim << ", "
          << kClusterSplitNames[s.cluster_split >= 0 && s.cluster_split < 3 ? s.cluster_split : 0]
          << " on clusterDim:" << cluster_dim;
  VLOG(6) << "tile_m: " << s.tile_m << ", "
          << "tile_n: " << s.tile_n << ", "
          << "tile_k: " << s.tile_k << ", "
          << "max_cap_m: " << s.max_cap_m << ", "
          << "loop_m: " << s.loop_m << ", "
          << "loop_n: " << s.loop_n << ", "
          << "loop_k: " << s.loop_k;
}

// Copies the winning division, tile sizes and split mode. The loop counts and cir stay inside the
// Tiler.
TileInfo Tiler::tileInfo() const {
  const TileHelper& s = state_;
  return {s.split_m, s.split_n, s.tile_m, s.tile_n, s.tile_k, s.max_cap_m, s.cluster_split, s.split_mode};
}

void Tiler::tileMNK(int m, int k, int n, int sram_budget, int lram_budget, int pram_budget, ovraDataType_t filter_dtype,
                    int elem_size, bool is_592, bool union2_372, bool column_reserve, int task_dim, bool fix_tile_k,
                    int fixed_tile_k) {
  // tile_k candidates are byte-oriented depths. When K aligned to 4 is under 2048, that depth
  // itself is added as an eighth candidate. Example: k = 1000 adds 1000 and skips 1024 and above.
  // A fixed tile_k replaces the whole list with one entry.
  const int64_t k_align = roundUp(k, 4);
  int64_t candidates[8] = {512, 768, 1024, 1280, 1536, 1792, 2048, 0};
  int count = 7;
  if (k_align < 2048) candidates[count++] = k_align;
  if (fix_tile_k) {
    candidates[0] = fixed_tile_k;
    count = 1;
  }
  // The split mode sets the per-core unit searchTile covers. SPLIT_MODE_1X4 uses 1 row by 4
  // columns, SPLIT_MODE_2X2 uses 2 by 2.
  const int split_mode = (m <= 512 && filter_dtype == OVRA_DTYPE_INT8) ? SPLIT_MODE_1X4 : SPLIT_MODE_2X2;
  TileHelper probe;
  for (int i = 0; i < count; ++i) {
    int64_t c = candidates[i];
    // Four-byte elements get half the depth: 512 becomes 256, and 1000 becomes 500.
    if (elem_size == 4) c /= 2;
    if (c > k_align) continue;
    const int64_t tile_k = roundUp(c, 4);
    if (tile_k <= 0) continue;  // a fixed tile_k below 1 has no K step
    // Resetting cir to -1 lets tileMN's best take any tried division, even one scoring 0. If
    // task_dim <= 0, cir stays -1 and the candidate cannot win.
    probe.cir = -1.f;
    tileMN(m, k, n, static_cast<int>(tile_k), sram_budget, lram_budget, pram_budget, elem_size, is_592, union2_372,
           column_reserve, task_dim, split_mode, probe);
    VLOG(7) << "====>Search result of tile_k = " << tile_k << ", "
            << "tile_m: " << probe.tile_m << ", "
            << "tile_n: " << probe.tile_n << ", "
            << "tile_k: " << probe.tile_k << ", "
            << "max_cap_m: " << probe.max_cap_m << ", "
            << "cir: " << static_cast<double>(probe.cir);
    // Strict comparison: on equal scores the earlier candidate in the list is kept.
    if (probe.cir > state_.cir) state_ = probe;
  }
}

void Tiler::tileMN(int m, int k, int n, int tile_k, int sram_budget, int lram_budget, int pram_budget, int elem_size,
                   bool is_592, bool union2_372, bool column_reserve, int task_dim, int split_mode, TileHelper& best) {
  TileHelper probe;
  const bool narrow = m < 97 || n < 97;
  if (task_dim <= 0) return;
  int64_t last_cost = std::numeric_limits<int64_t>::max();
  // Each divisor sm of task_dim pairs with sn = task_dim / sm, so the split_m * split_n tasks use
  // exactly task_dim.
  for (int sm = 1; sm <= task_dim; ++sm) {
    if (task_dim % sm != 0) continue;
    const int sn = task_dim / sm;
    // cost is the rows plus columns all tasks must read. Example: m = 64, n = 1024, task_dim 4.
    // 1x4 costs 4*64 + 1024 = 1280. 2x2 costs 2176 and is skipped as narrow. 4x1 costs 4160 and is
    // skipped too.
    const int64_t cost = int64_t{sn} * m + int64_t{sm} * n;
    // Narrow shapes: a division costlier than the last one kept is not tried.
    if (narrow && cost > last_cost) continue;
    // last_cost moves only on divisions that were tried, so each later narrow division must beat
    // the last kept one.
    last_cost = cost;
    const int part_m = static_cast<int>(ceilDiv(m, sm)), part_n = static_cast<int>(ceilDiv(n, sn));
    // Halves round up, so part_m = 7 gives half_m = 4 for each of two clusters.
    const int half_m = static_cast<int>((int64_t{part_m} + 1) / 2),
              half_n = static_cast<int>((int64_t{part_n} + 1) / 2);
    // Union2 launches on the 372 architecture try only the two cluster splits, never the whole
    // share. Every other launch tries only index 0.
    for (int i = union2_372 ? 1 : 0; i <= (union2_372 ? 2 : 0); ++i) {
      probe.cir = 0.f;
      probe.split_m = sm;
      probe.split_n = sn;
      probe.cluster_split = i;
      probe.split_mode = split_mode;
      if (i == 0) {
        searchTile(sm, sn, part_m, part_n, k, tile_k, sram_budget, lram_budget, pram_budget, elem_size, column_reserve,
                   is_592, union2_372, split_mode, probe);
      } else if (i == 1) {
        searchTile(2, 1, half_m, part_n, k, tile_k, sram_budget, lram_budget, pram_budget, elem_size, column_reserve,
                   is_592, union2_372, split_mode, probe);
      } else {
        searchTile(1, 2, part_m, half_n, k, tile_k, sram_budget, lram_budget, pram_budget, elem_size, column_reserve,
                   is_592, union2_372, split_mode, probe);
      }
      // The logged division counts the extra cluster split, so 2x2 with i == 1 prints 4x2.
      VLOG(8) << "==>Search End for " << (i == 1 ? sm * 2 : sm) << "x" << (i == 2 ? sn * 2 : sn) << ", "
              << "tile_m: " << probe.tile_m << ", "
              << "tile_n: " << probe.tile_n << ", "
              << "tile_k: " << probe.tile_k << ", "
              << "cir: " << static_cast<double>(probe.cir);
      // The probe replaces best only on a strictly higher score. Ties keep the smaller sm reached
      // first.
      if (probe.cir > best.cir) best = probe;
    }
  }
}

void Tiler::searchTile(int split_a, int split_b, int part_m, int part_n, int k, int tile_k, int sram_budget,
                       int lram_budget, int pram_budget, int elem_size, bool column_reserve, bool is_592,
                       bool union2_372, int split_mode, TileHelper& probe) {
  // Covers the per-core share in units of the split mode; rows and cols count units, not elements.
  const int64_t unit_m = split_mode == SPLIT_MODE_1X4 ? 1 : 2;
  const int64_t unit_n = split_mode == SPLIT_MODE_1X4 ? 4 : 2;
  const int64_t rows = ceilDiv(part_m, unit_m);  // per-core rows to cover
  const int64_t cols = ceilDiv(part_n, unit_n);  // per-core columns to cover
  const int64_t half_k = tile_k / 2;
  const int64_t epl = 64 / elem_size;  // elements per 64 bytes
  // Each step widens act_n by 64 units and claims one more pram_step of PRAM and sram_step of
  // SRAM. It also claims column_bytes more LRAM, while each buffered row's LRAM grows by 256.
  // Example: elem_size 2, tile_k 512 gives pram_step = 8 * 32 * 2 * 128 = 65536.
  const int64_t pram_step = ceilDiv(half_k, epl) * epl * elem_size * 128;
  const int64_t sram_step = int64_t{elem_size} * tile_k * unit_n * 128;
  int64_t sram_left = sram_budget - sram_step;
  const int64_t column_bytes = column_reserve ? 256 : 0;
  int64_t lram_left = lram_budget - column_bytes;
  int64_t lram_row = 2 * half_k * elem_size + 256;
  const int64_t loop_k = ceilDiv(k, tile_k);
  int64_t pram_used = 0, act_n = 0;
  // At most eight steps (act_n 64 to 512). The loop ends early once PRAM runs out or a capacity
  // reaches 0.
  while (true) {
    pram_used += pram_step;
    if (pram_used > pram_budget) break;
    const int64_t cap_lram = lram_left / lram_row;
    int64_t cap_sram = sram_left / (2 * int64_t{elem_size} * tile_k);
    if (cap_lram <= 0 || cap_sram <= 0) break;
    cap_sram /= unit_m;
    // cap is how many units of rows one pass can buffer; the smaller of the LRAM and SRAM limits
    // wins.
    const int64_t cap = std::min(cap_lram, cap_sram);
    if (cap <= 0) break;
    act_n += 64;
    // Rows are balanced over their loops. Example: rows = 100, cap = 30 gives loop_m = 4 and act_m
    // = 25, not 30, 30, 30, 10.
    const int64_t loop_m = ceilDiv(rows, cap);
    const int64_t act_m = ceilDiv(rows, loop_m);
    const int64_t loop_n = ceilDiv(cols, act_n);
    // Fraction of the column tiles doing useful work. Example: cols 100, act_n 64 gives loop_n 2
    // and duty 100/128.
    const float duty_ratio_n = static_cast<float>(cols) / static_cast<float>(loop_n * act_n);
    const int64_t tile_m = act_m * unit_m, tile_n = act_n * unit_n;
    const float io = (is_592 || union2_372) ? static_cast<float>(tile_m) / static_cast<float>(split_b) +
                                                  static_cast<float>(tile_n) / static_cast<float>(split_a)
                                            : static_cast<float>(tile_m + tile_n);
    // Exact coverage earns a 1.1 bonus; otherwise the duty is squared, so 0.78 weighs about 0.61.
    const float weight = duty_ratio_n == 1.0f ? 1.1f : duty_ratio_n * duty_ratio_n;
    // Score: tile area per unit of io, divided by (loop_m + loop_n) * loop_m * loop_n * loop_k.
    // Fewer and fuller loops rank higher.
    const float cir = static_cast<float>(tile_m * tile_n) / io /
                      static_cast<float>((loop_m + loop_n) * loop_m * loop_n * loop_k) * weight;
    VLOG(7) << "--tmp_act_n: " << act_n << ", "
            << "tmp_act_m: " << act_m << ", "
            << "tmp_max_m: " << cap << ", "
            << "tmp_loop_m: " << loop_m << ", "
            << "tmp_loop_n: " << loop_n << ", "
            << "tmp_loop_k: " << loop_k << ", "
            << "duty_ratio_n: " << static_cast<double>(weight) << ", "
            << "tmp_cir: " << static_cast<double>(cir) << ", "
            << "accept: " << (cir > probe.cir ? 1 : 0);
    // The probe keeps only the best step's fields. A step scoring no more than the current best
    // leaves them untouched.
    if (cir > probe.cir) {
      probe.cir = cir;
      probe.loop_m = clampInt(loop_m);
      probe.loop_n = clampInt(loop_n);
      probe.loop_k = clampInt(loop_k);
      probe.tile_m = clampInt(tile_m);
      probe.tile_n = clampInt(tile_n);
      probe.tile_k = tile_k;
      probe.max_cap_m = clampInt(cap * unit_m);
    }
    lram_row += 256;
    sram_left -= sram_step;
    lram_left -= column_bytes;
    if (act_n == 512) break;
  }
}

// ---- throughput launch policy ----------------------------------------------------------

ovraStatus_t GemmLgKernelPolicy::gemmLgKernelPolicy(ovraHandle_t handle, vuskFunctionType_t& func_type,
                                                    vuskDim3_t& k_dim, int m, int k, int n, int arch) {
  (void)m;
  (void)n;
  // The board name of device ordinal 0 decides between one- and two-cluster tasks.
  JXdevice device0 = 0;
  // The board name comes from device ordinal 0, not from the handle's device.
  jxDeviceGet(&device0, 0);
  char name[64];
  std::memset(name, 0, sizeof name);
  jxDeviceGetName(name, 64, device0);
  // Terminates the name even if it filled all 64 bytes.
  name[63] = '\0';
  const bool board = std::strstr(name, "QDX370-X8") != nullptr || std::strstr(name, "QDX365-D2") != nullptr;

  JXdevice device = 0;
  ovraGetDevice(handle, &device);
  const int cores = ovra_extra::runtime::getCoreNumOfEachUnionCapability(device);
  JXcontext ctx = nullptr;
  jxCtxGetCurrent(&ctx);
  const int cluster_limit = ovra_extra::runtime::getClusterLimitCapability(ctx);
  if (cores != 4) {
    LOG_ERROR << "[ovraTransformerAttnProj]: only support one cluster with 4 cores.";
    return OVRA_STATUS_MISMATCH;
  }
  if (cluster_limit < 1) {
    LOG_ERROR << "[ovraTransformerAttnProj]: the current context allows no cluster (cluster limit " << cluster_limit
              << ").";
    return OVRA_STATUS_MISMATCH;
  }
  // Union2 needs the 372 architecture and at least two clusters. It also needs either K >= 8192 or
  // a device 0 other than the two named boards. Clusters pair up rounding down: a limit of 5 gives
  // k_dim {8, 2, 1}.
  if (arch == kArch372 && static_cast<unsigned>(cluster_limit) > 1u && (k >= 8192 || !board)) {
    k_dim = {8, static_cast<unsigned>(cluster_limit) / 2, 1};
    func_type = VUSK_FUNC_TYPE_UNION2;
  } else {
    k_dim = {4, static_cast<unsigned>(cluster_limit), 1};
    func_type = VUSK_FUNC_TYPE_UNION1;
  }
  return OVRA_STATUS_SUCCESS;
}

ovraStatus_t GemmLgKernelPolicy::setGemmLgPolicy(ovraHandle_t handle, TileInfo& tile_info,
                                                 vuskFunctionType_t& func_type, vuskDim3_t& k_dim, int m, int k, int n,
                                                 ovraDataType_t input_dtype, ovraDataType_t filter_dtype,
                                                 ovraDataType_t compute_dtype, int pack_mode, int batch,
                                                 bool fix_tile_k, int fixed_tile_k) {
  (void)compute_dtype;
  JXdevice device = 0;
  ovraGetDevice(handle, &device);
  const int arch = ovra_extra::runtime::getArch(device);
  // The launch is chosen on copies. func_type, k_dim and tile_info are written only after both the
  // launch and the tile succeed, so a failure leaves them as the caller passed them.
  vuskFunctionType_t type = func_type;
  vuskDim3_t dim = k_dim;
  const ovraStatus_t st = gemmLgKernelPolicy(handle, type, dim, m, k, n, arch);
  if (st != OVRA_STATUS_SUCCESS) return st;
  const int pram = ovra_extra::runtime::getPramSizeInBytes(device);
  const int lram = ovra_extra::runtime::getLramSizeInBytes(device);
  const int sram = ovra_extra::runtime::getSramSizeInBytes(device);
  // dim.x / 4 gives cluster_dim 1 for Union1 and 2 for Union2, and dim.y is the task count. Column
  // reserve is always on here.
  const Tiler tiler(m, k, n, true, pack_mode != 0, batch, input_dtype, filter_dtype, sram, lram, pram,
                    static_cast<int>(dim.x / 4), static_cast<int>(dim.y), arch, fix_tile_k, fixed_tile_k);
  if (!tiler.found()) {
    LOG_ERROR << "[GemmLgKernelPolicy]: no GEMM tile fits the device for m = " << m << ", k = " << k << ", n = " << n
              << ".";
    return OVRA_STATUS_NOT_SUPPORTED;
  }
  func_type = type;
  k_dim = dim;
  tile_info = tiler.tileInfo();
  return OVRA_STATUS_SUCCESS;
}

// ---- latency tile policy ------------------------------------------------------------------

namespace GemmLtPolicy {

namespace {

// The per-column and fixed LRAM terms both tile policies share.
struct LtTerms {
  int64_t n_per_cluster, pram_half, sram_half, lram_fixed, col_bytes;
};

LtTerms ltTerms(int m, int k, int proj_num, int s_in, int s_comp, int pram_size, int sram_budget,
                const GemmFuseOp& fuse_op, const TileInfoLt& tile_info) {
  LtTerms t;
  t.n_per_cluster = tile_info.n_per_cluster;
  t.pram_half = pram_size / 2;
  // Half of the SRAM left after one m-row slice of the input and one of the output (k +
  // n_per_cluster columns). It depends on tile_info.n_per_cluster being set first.
  t.sram_half = (sram_budget - (int64_t{k} + t.n_per_cluster) * s_in * m) / 2;
  t.lram_fixed = int64_t{fuse_op.has_bias} * proj_num * t.n_per_cluster * s_comp +
                 8 * int64_t{fuse_op.per_channel} * proj_num * t.n_per_cluster;
  // LRAM per output column: 4 bytes per row plus a residual row when one is fused.
  t.col_bytes = 4 * int64_t{m} + int64_t{fuse_op.has_residual} * m * s_comp;
  return t;
}

// Columns one tile_k step can hold; *lram_left receives the LRAM left after the
// input rows. 0 when tile_k / pack leaves no filter element.
int64_t ltCapacity(const LtTerms& t, int64_t tile_k, int m, int pack, int core_num, int s_in, int s_filter, int s_pram,
                   int lram_budget, int64_t* lram_left) {
  *lram_left = lram_budget - 2 * int64_t{s_in} * m * tile_k - t.lram_fixed;
  if (tile_k < pack || s_filter <= 0 || s_pram <= 0 || t.col_bytes <= 0) return 0;
  // Three limits on the columns of one step. PRAM holds whole columns of tile_k, in multiples of
  // 64 per core. SRAM holds packed filter columns, and LRAM holds per-column rows after the input.
  // Example: pram_half 65536, tile_k 512, s_pram 1, 4 cores gives cap_w 512.
  const int64_t cap_w = trunc64(t.pram_half / (tile_k * s_pram)) * core_num;
  const int64_t cap_s = t.sram_half / ((tile_k / pack) * s_filter);
  const int64_t cap_n = (*lram_left / t.col_bytes) * core_num;
  return std::min(cap_w, std::min(cap_s, cap_n));
}

}  // namespace

void searchTileLt(int m, int n, int k, int proj_num, int quant_bit, int arch, int lram_size, int pram_size,
                  int sram_size, int cluster_num, int core_num, double bandwidth, double clock_rate, bool pre_layernorm,
                  ovraDataType_t input_dtype, ovraDataType_t filter_dtype, ovraDataType_t compute_dtype,
                  TileInfoLt& tile_info, GemmFuseOp& fuse_op) {
  // Resets the record, so an early return leaves no tile and n_per_cluster 0.
  tile_info = TileInfoLt{0, m, 0, 0, false, false, true, false};
  if (cluster_num < 1 || m < 1 || n < 1 || k < 1) return;  // nothing to tile: not usable
  // Example: n = 1000 over 3 clusters gives 334 columns per cluster.
  tile_info.n_per_cluster = static_cast<int>(ceilDiv(n, cluster_num));
  const int s_in = elementSize(input_dtype), s_filter = elementSize(filter_dtype), s_comp = elementSize(compute_dtype);
  const int lram_budget = clampInt(int64_t{lram_size} - 24576);
  const int sram_budget = clampInt(int64_t{sram_size} - 24576);
  const int64_t npc = tile_info.n_per_cluster;

  bool loopn;
  if (arch == kArch372) {
    // loopn keeps the whole K in one step and loops only over columns. On 372 it also requires the
    // double input buffer to fit the LRAM minus its reserve.
    loopn = (k <= 4096 || (k <= 6144 && m <= 16)) && 2 * int64_t{s_in} * m * k <= int64_t{lram_size} - 155648;
  } else {
    loopn = k <= 1024;
  }
  tile_info.loopn = loopn;
  // Double buffering is used whenever K is stepped, or for more than 16 rows.
  tile_info.pingpong = !loopn || m > 16;
  // With 4-bit quantisation and 1-byte filters, two values share a byte, so a row of k takes k / 2
  // bytes.
  const int pack = (quant_bit == 4 && s_filter == 1) ? 2 : 1;

  if (loopn) {
    tile_info.tile_k = k;
    const int64_t per_col = int64_t{s_in} * k;
    const int64_t filter_row = int64_t{k / pack} * s_filter;
    int64_t tile_n = 0;
    if (per_col > 0 && filter_row > 0) {
      const int64_t w = trunc64(pram_size / (tile_info.pingpong ? 2 : 1) / per_col) * 4;
      const int64_t s = (sram_budget - int64_t{s_in} * m * (npc + k)) / 2 / filter_row;
      tile_n = std::min(w, s);
    }
    if (tile_n >= npc) {
      tile_n = npc;
    } else if (tile_n > 0) {
      // Balance the column tiles over their loops.
      const int64_t loops = ceilDiv(npc, tile_n);
      // Example: npc 1000 with room for 300 gives 4 loops of 250. Two-byte filters then truncate
      // to 192. One-byte filters keep 250, since only tiles of 257 or more round down to 256.
      tile_n = ceilDiv(npc, loops);
      if (s_filter != 1) {
        tile_n = trunc64(tile_n);
      } else {
        const int64_t alignment = quant_bit == 4 ? 2048 : 1024;
        if (k % alignment != 0 && tile_n >= 257) tile_n = tile_n / 256 * 256;
      }
    } else {
      tile_n = 0;  // not even one block of columns fits
    }
    tile_info.tile_n = static_cast<int>(tile_n);
  } else if (arch == kArch372) {
    tilePolicy300(m, n, k, proj_num, pack, quant_bit, core_num, s_in, s_filter, s_in, s_comp, lram_budget, pram_size,
                  sram_budget, fuse_op, tile_info);
  } else {
    tilePolicyDefault(m, n, k, proj_num, pack, quant_bit, core_num, s_in, s_filter, s_in, s_comp, lram_budget,
                      pram_size, sram_budget, fuse_op, tile_info);
  }
  judgeAdvanceLn(m, k, proj_num, pack, s_in, s_filter, s_comp, pre_layernorm, lram_budget, core_num, cluster_num, arch,
                 bandwidth, clock_rate, tile_info, fuse_op);
}

void tilePolicy300(int m, int n, int k, int proj_num, int pack, int quant_bit, int core_num, int s_in, int s_filter,
                   int s_pram, int s_comp, int lram_budget, int pram_size, int sram_budget, GemmFuseOp& fuse_op,
                   TileInfoLt& tile_info) {
  (void)n;
  (void)quant_bit;
  const LtTerms t = ltTerms(m, k, proj_num, s_in, s_comp, pram_size, sram_budget, fuse_op, tile_info);
  // Starting depth by K: 4096 for 8192, 12288 and 14336, 2560 for 5120, otherwise 1024.
  int64_t tile_k = (k == 8192 || k == 12288 || k == 14336) ? 4096 : k == 5120 ? 2560 : 1024;
  int64_t tile_n = 0;
  auto evaluate = [&] {
    int64_t lram_left = 0;
    const int64_t cap = ltCapacity(t, tile_k, m, pack, core_num, s_in, s_filter, s_pram, lram_budget, &lram_left);
    // A step leaving no LRAM keeps the previous tile_n, starting at 0. Halving then continues.
    if (lram_left > 0) tile_n = cap;
  };
  evaluate();
  // Example: 1024 fits 100 columns, so tile_k halves to 512. If that fits 200, the result is
  // tile_k 512 and tile_n 200, truncated to 192 for filters wider than a byte.
  while (tile_n < 128) {
    tile_k /= 2;
    if (tile_k < pack || tile_k < 1) {  // halved below one filter element: no tile
      tile_info.tile_k = 0;
      tile_info.tile_n = 0;
      return;
    }
    evaluate();
  }
  tile_info.tile_k = static_cast<int>(tile_k);
  if (tile_n >= t.n_per_cluster) {
    tile_n = t.n_per_cluster;
  } else if (s_filter != 1) {
    tile_n = tile_n / 32 * 32;
  }
  tile_info.tile_n = static_cast<int>(tile_n);
}

void tilePolicyDefault(int m, int n, int k, int proj_num, int pack, int quant_bit, int core_num, int s_in, int s_filter,
                       int s_pram, int s_comp, int lram_budget, int pram_size, int sram_budget, GemmFuseOp& fuse_op,
                       TileInfoLt& tile_info) {
  (void)n;
  const LtTerms t = ltTerms(m, k, proj_num, s_in, s_comp, pram_size, sram_budget, fuse_op, tile_info);
  int64_t best = 60000;
  bool stored = false;
  // Scans depths from 4096 down in steps of 128, taking only those below K and fitting at least
  // 129 columns. Strict < keeps the deeper tile on a tie. A winner must need fewer than 60000
  // steps.
  for (int64_t tile_k = 4096; tile_k >= 512; tile_k -= 128) {
    if (tile_k >= k) continue;
    int64_t lram_left = 0;
    const int64_t cap = ltCapacity(t, tile_k, m, pack, core_num, s_in, s_filter, s_pram, lram_budget, &lram_left);
    if (lram_left <= 0 || cap < 129) continue;
    const int64_t loops = ceilDiv(k, tile_k) * ceilDiv(t.n_per_cluster, cap);
    if (loops < best) {
      tile_info.tile_k = static_cast<int>(tile_k);
      // Balanced columns: cap 300 over npc 1000 gives 4 tiles of 250.
      tile_info.tile_n = static_cast<int>(ceilDiv(t.n_per_cluster, ceilDiv(t.n_per_cluster, cap)));
      best = loops;
      stored = true;
    }
  }
  if (!stored) {  // no candidate: no tile
    tile_info.tile_k = 0;
    tile_info.tile_n = 0;
    return;
  }
  if (s_filter == 1) {
    const int threshold = quant_bit == 4 ? 2048 : 1024;
    // One-byte filters round a deep tile_k down to the threshold multiple, e.g. 1920 to 1024 for
    // 8-bit. Otherwise they round tile_n of 257 or more down to a multiple of 256.
    if (tile_info.tile_k >= threshold) {
      tile_info.tile_k = tile_info.tile_k / threshold * threshold;
    } else if (tile_info.tile_n >= 257) {
      tile_info.tile_n = tile_info.tile_n / 256 * 256;
    }
  }
}

void judgeAdvanceLn(int m, int k, int proj_num, int pack, int s_in, int s_filter, int s_comp, bool pre_layernorm,
                    int lram_budget, int core_num, int cluster_num, int arch, double bandwidth, double clock_rate,
                    TileInfoLt& tile_info, GemmFuseOp& fuse_op) {
  tile_info.advance_ln = false;
  if (!pre_layernorm) return;
  int ordinal = 0;
  // Without a current device the decision stays false.
  if (vuskGetDevice(&ordinal) != 0) {
    LOG_ERROR << "Can not find QDX device!";
    return;
  }
  if (core_num < 1 || pack < 1) return;
  const int64_t rows_per_core = ceilDiv(m, core_num);
  const double factor = arch == kArch372 ? 19.5 : 9.5;
  // Modelled times in the units the log line names. ln_time is the per-core layer norm. load_time
  // is one filter tile (0 when no tile was found). advance_time is reading and writing the input
  // once, plus a fixed 2.5.
  const double ln_time = static_cast<double>(rows_per_core) * factor * k * 4.0 / 128 / clock_rate / 1024;
  const int64_t filter_bytes =
      int64_t{s_filter} * tile_info.tile_k * tile_info.tile_n / pack * (tile_info.pingpong ? 2 : 1);
  const double load_time = static_cast<double>(filter_bytes) / bandwidth / 1024;
  const double advance_time = 2.0 * s_in * (static_cast<double>(k) * m) / bandwidth / 1024 + 2.5;
  const double fuse_time = ln_time - cluster_num * load_time;
  VLOG(6) << "Advance layernorm time is: " << advance_time << " us, fuse_ln time is: " << fuse_time << " us.";
  const int64_t npc = tile_info.n_per_cluster;
  const int64_t ln_need = 4 * int64_t{k} + 2 * int64_t{s_comp} * k + 4 * rows_per_core * k;
  const int64_t lram_avail =
      lram_budget - int64_t{proj_num} * (int64_t{s_comp} * npc * fuse_op.has_bias + 8 * npc * fuse_op.per_channel);
  // Advance when fusing costs more, or when the layer-norm scratch does not fit the LRAM left
  // after bias and per-channel terms. The 372 rule then turns it off for m <= 64 whenever the
  // scratch fits.
  tile_info.advance_ln = (fuse_time > advance_time) || (ln_need > lram_avail);
  if (arch == kArch372 && m <= 64 && ln_need <= lram_avail) tile_info.advance_ln = false;
}

}  // namespace GemmLtPolicy

// ---- quantisation record ------------------------------------------------------------------

namespace ovra_extra {
namespace fuse_gemm {

QuantParams freshQuantParams() {
  // All fields start at zero except bit_size, which starts at 8.
  QuantParams p;
  std::memset(&p, 0, sizeof p);
  p.bit_size = 8;
  return p;
}

// 2^position / scale. Example: position -3, scale 0.5 gives 0.125 / 0.5 = 0.25.
float trueScale(int position, float scale) { return std::ldexp(1.0f, position) / scale; }

void setQuantParamsSlot(QuantParams& params, int slot, const ovraQuantizeStruct& filter) {
  // Only slots 0 to 2 are written; any other slot leaves params unchanged.
  if (slot < 0 || slot >= 3) return;
  // The position is folded into slot_true_scale, so the slot's own position is 0.
  params.slot_position[slot] = 0;
  params.slot_true_scale[slot] = trueScale(filter.position_, filter.scale_);
  params.slot_dev_position[slot] = filter.dev_position_;
  params.slot_dev_scale[slot] = filter.dev_scale_;
  // Layout and bit size are shared by all slots: the last slot set decides them.
  params.filter_layout = filter.layout_;
  params.bit_size = filter.quant_bit_size_;
}

}  // namespace fuse_gemm
}  // namespace ovra_extra
