// Planning services of transformer feed-forward (see
// transformer_feed_forward_host_utils.h): mode selection, the throughput
// tile, the fuse-GEMM tile planner and the quantisation record. Every loop is
// bounded; divisions by a device fact or size that may be 0 are guarded.
#include "kernels/transformer_feed_forward/transformer_feed_forward_host_utils.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "core/checked_product.h"
#include "core/logging.h"
#include "core/runtime/device.h"
#include "core/util.h"
#include "core/fuse_gemm_policy.h"
#include "kernels/transformer_feed_forward/transformer_feed_forward_kernels.h"

namespace {

// These are the architecture codes matched against the arch field. The planners have special cases
// only for these two values, and any other arch skips the architecture-specific tile planners.
constexpr int kArch372 = 372;
constexpr int kArch592 = 592;

// Signed 64-bit helpers; a zero divisor gives 0 (the planners treat it as
// "nothing fits").
inline int64_t div0(int64_t a, int64_t b) { return b == 0 ? 0 : a / b; }
// Rounds up for non-negative operands: ceilDiv(10, 4) is 3 and ceilDiv(0, 4) is 0.
inline int64_t ceilDiv(int64_t a, int64_t b) { return b == 0 ? 0 : (a + b - 1) / b; }
// Rounds down to a multiple of step, so floorTo(300, 64) is 256. Unlike div0 it has no zero guard;
// every call in this file passes a constant step of 64, 256 or 512.
inline int64_t floorTo(int64_t a, int64_t step) { return a / step * step; }
// Saturates instead of wrapping when a 64-bit plan value is narrowed into an int32_t field:
// 3,000,000,000 becomes 2,147,483,647.
inline int32_t clamp32(int64_t v) {
  return static_cast<int32_t>(std::min<int64_t>(std::max<int64_t>(v, std::numeric_limits<int32_t>::min()),
                                                std::numeric_limits<int32_t>::max()));
}
// Rounds up to a multiple of 32: 33 becomes 64 and 9600 stays 9600.
inline int64_t align32(int64_t v) { return (v + 31) / 32 * 32; }

// Returns the byte size of dtype, starting from 0. The query's status goes to ovraCheck along with
// text, this file and this line.
size_t checkedSize(ovraDataType_t dtype, const char* text) {
  size_t size = 0;
  ovra_extra::ovraCheck(ovraGetSizeOfDataType(dtype, &size), text, __FILE__, __LINE__);
  return size;
}

// Layernorm-residual structures 3, 6 and 7 count as post-layernorm; throughputModeInit forces
// float compute for them.
bool isPostLayernorm(int structure) { return structure == 3 || structure == 6 || structure == 7; }

}  // namespace

// ---- FeedForwardTile ----------------------------------------------------------------------

void FeedForwardTile::preparePlan(int32_t k, int32_t n, uint64_t act, bool plan_gated, bool residual) {
  // Loads one projection's GEMM shape into the shared fields that ramCheck and the tile planners
  // read. M is always the total sequence length, and each call overwrites the previous
  // projection's inputs.
  gemm_m = total_seq;
  gemm_k = k;
  gemm_n = n;
  // N is split across clusters rounding up, and a cluster count below 1 is treated as 1: n = 11008
  // over 8 clusters gives 1376 columns per cluster.
  n_per_cluster = clamp32(ceilDiv(n, std::max(cluster_number, 1)));
  gemm_act_dsize = act;
  gemm_gated = plan_gated;
  gemm_residual = residual;
  const int64_t in_size = static_cast<int64_t>(input_dsize);
  // Both byte counts use input_dsize, so the output slice is sized in the input element type. 16
  // rows × 2 bytes × 1376 columns give 44032 bytes; in_bytes covers the whole K of the same rows.
  out_bytes = clamp32(int64_t{total_seq} * in_size * n_per_cluster);
  in_bytes = clamp32(int64_t{total_seq} * in_size * k);
}

// First projection: K is hidden_size, N is filter_size, the activation buffer size applies and
// gating follows the operator, while residual is never planned.
void FeedForwardTile::prepareFc1() { preparePlan(hidden_size, filter_size, act_dsize, gated, false); }

// Second projection: K and N swap, the activation size is 0 and gating is off, so only the
// residual flag can add the extra buffer in ramCheck.
void FeedForwardTile::prepareFc2() { preparePlan(filter_size, hidden_size, 0, false, has_residual); }

// Returns true when the current tile_k, tile_n and fc_method fit both the local RAM and the SRAM
// budgets. It reads the plan but never changes it.
bool FeedForwardTile::ramCheck() {
  const int64_t q = ceilDiv(tile_n, 4);
  // Method 2 doubles the per-row input tile term below.
  const int64_t d = fc_method == 2 ? 2 : 1;
  const int64_t cds = static_cast<int64_t>(compute_dsize);
  // b holds per-column bytes for the cluster's N slice: the compute size, plus 8 more when filters
  // are per channel. It is doubled when the plan is gated.
  int64_t b = int64_t{n_per_cluster} * (cds + 8 * (per_channel_filter ? 1 : 0));
  if (gemm_gated) b *= 2;
  const int64_t f = (gemm_residual || gemm_gated) ? 1 : 0;
  int64_t r = f * cds * gemm_m * q;
  if (fc_method == 1 && gemm_gated) r *= 2;
  // Worked numbers: gemm_m 16, tile_n 256 (q 64), tile_k 1024, input and activation size 2, method
  // 2, compute size 4, 1376 columns per cluster, not gated, no residual and not per channel. The
  // rows need 16 × (64×2 + 1024×2×2) = 67584 bytes, b = 5504 and align32(5504 + 4096 + 0) = 9600,
  // for 77184 bytes in all.
  const int64_t lram_need = int64_t{gemm_m} * (q * static_cast<int64_t>(gemm_act_dsize) +
                                               int64_t{tile_k} * static_cast<int64_t>(input_dsize) * d) +
                            align32(b + 4 * int64_t{gemm_m} * q + r);
  if (lram_budget < lram_need) return false;
  int64_t filter_tile = int64_t{tile_n} * tile_k * static_cast<int64_t>(filter_dsize);
  // 4-bit filters pack two values per byte, which halves the tile's bytes.
  if (quant_bit_size == 4) filter_tile /= 2;
  // SRAM must hold the filter tile plus the M rows of both the output slice and the whole input K,
  // at input element size.
  const int64_t sram_need = filter_tile + (int64_t{n_per_cluster} + gemm_k) * gemm_m * static_cast<int64_t>(input_dsize);
  return sram_budget >= sram_need;
}

// Chooses fc_method, tile_k and tile_n for the projection last loaded by preparePlan; min_m, max_k
// and the budgets must already be set. Method 2 is the default, and only the K test below can move
// the plan to method 0 or 1.
void FeedForwardTile::generatorTileNK() {
  fc_method = 2;
  // On arch 372 with gated one-byte filters, method 1 needs at least 24 rows.
  if (arch == kArch372 && gemm_gated && filter_dsize == 1) min_m = 24;
  // Small K qualifies for a whole-K method: below 8192 on arch 372, exactly 1280, or at most 1024
  // on any arch. For example, M 32 ≥ min_m, K 1024 ≤ max_k and N 4096 ≥ 256 × 8 clusters select
  // method 1. A K within max_k that fails the row or N test falls to method 0.
  if ((arch == kArch372 && gemm_k < 8192) || gemm_k == 1280 || gemm_k <= 1024) {
    if (gemm_m >= min_m && gemm_k <= max_k && int64_t{gemm_n} >= 256 * int64_t{cluster_number}) {
      fc_method = 1;
    } else if (gemm_m > 16 && gemm_k > max_k) {
      fc_method = 2;
    } else {
      fc_method = 0;
    }
  }
  // This is the SRAM left after the input and output rows, which the architecture planners share
  // out among filter tiles. It is negative when the rows alone exceed the budget.
  sram_rest = clamp32(int64_t{sram_budget} - out_bytes - in_bytes);
  // Only the two named architectures get a dedicated planner. One-byte filters use the quantised
  // planner on both, and wider filters use each architecture's FP16 planner; on any other arch,
  // tile_k and tile_n keep the values they had before this call.
  if (arch == kArch592 || arch == kArch372) {
    if (filter_dsize == 1) {
      getFcMethodArch300Quant();
    } else if (arch == kArch592) {
      getFcMethodArch500Fp16();
    } else {
      getFcMethodArch300Fp16();
    }
  }
  // Halve tile_k until the plan fits (a tile_k other than K steps through K).
  while (!ramCheck() && try_count <= 29) {
    const int32_t old = tile_k;
    // Halves tile_k rounding up (4096, 2048, …, 2, 1), at most 30 times. Once tile_k differs from
    // K the whole-K methods no longer apply, so fc_method becomes 2, and a value below 3 stops
    // after one step. The loop relies on try_count being 0 on entry, which every loop in this file
    // restores on exit, and it can end with ramCheck still false.
    tile_k = clamp32(old > 0 ? (int64_t{old} + 1) / 2 : 0);
    if (fc_method != 2 && tile_k != gemm_k) fc_method = 2;
    if (old < 3) break;
    ++try_count;
  }
  try_count = 0;
}

void FeedForwardTile::getFcMethodArch300Quant() {
  const int64_t in_size = static_cast<int64_t>(input_dsize);
  if (arch == kArch372) {
    // On arch 372, K a multiple of 1280 up to 5120 with N below 10240 takes a fixed tile and
    // returns before the fitting below. 8 clusters get 2048 × 320 and keep the earlier method
    // unless K exceeds 2048. Other cluster counts get 2560 × 256 with method 0, or method 2 when K
    // exceeds 2560.
    if (gemm_k <= 5120 && gemm_k % 1280 == 0 && gemm_n < 10240) {
      if (cluster_number == 8) {
        tile_k = 2048;
        tile_n = 320;
        if (gemm_k > 2048) fc_method = 2;
      } else {
        tile_k = 2560;
        tile_n = 256;
        fc_method = 0;
        if (gemm_k > 2560) fc_method = 2;
      }
      return;
    }
    // Ungated 4-bit filters with K 4096 or 8192 and N up to 8192 also take fixed tiles. The
    // 4-cluster K 8192 case with at least 16 rows gets 2048 × 512. Otherwise tile_k is 4096 below
    // 16 rows and 2048 from 16 rows, tile_n is 192, and method 2 is used only when K exceeds
    // tile_k.
    if (gemm_k % 4096 == 0 && gemm_k <= 8192 && gemm_n <= 8192 && quant_bit_size == 4 && !gemm_gated) {
      if (cluster_number == 4 && gemm_k == 8192 && gemm_m >= 16) {
        tile_k = 2048;
        tile_n = 512;
        fc_method = 2;
      } else if (gemm_m < 16) {
        tile_k = 4096;
        tile_n = 192;
        fc_method = gemm_k > 4096 ? 2 : 0;
      } else {
        tile_k = 2048;
        tile_n = 192;
        fc_method = gemm_k > 2048 ? 2 : 0;
      }
      return;
    }
    // For 4-bit filters with K 6144 and 8 clusters, N below 6144 gets 4096 × 256 and wider N gets
    // 2048 × 512, always with method 2.
    if (gemm_k == 6144 && quant_bit_size == 4 && cluster_number == 8) {
      tile_k = gemm_n < 6144 ? 4096 : 2048;
      tile_n = gemm_n >= 6144 ? 512 : 256;
      fc_method = 2;
      return;
    }
  }
  // On the general path, a whole-K method with K above 6144 that is not a multiple of 1024 moves
  // to split K.
  if (fc_method == 0 && gemm_k > 6144 && gemm_k % 1024 != 0) fc_method = 2;
  if (fc_method == 2) {
    // Split-K tile_k comes from a 1/128 share of the PRAM counted in input elements. K 5120 is the
    // exception: it uses 2560 on arch 372 and 2048 elsewhere.
    const int64_t t = div0(int64_t{pram_size} / 128, in_size);
    tile_k = clamp32(gemm_k == 5120 ? (arch == kArch372 ? 2560 : 2048) : t);
    tile_n = 256;
    // For 4-bit ungated filters on arch 372 whose tile_k does not divide K, tile_k drops by 1024
    // per step and tile_n is recomputed from half the PRAM. This stops once tile_k divides K or
    // the step started at 2048 or less. Example: PRAM 1048576 bytes, input size 2 and K 6144 give
    // tile_k 4096; 6144 % 4096 ≠ 0, so tile_k becomes 3072, which divides K, and tile_n = 4 ×
    // floorTo(85, 64) = 256.
    if (arch == kArch372 && quant_bit_size == 4 && gemm_k % 1024 == 0 && !gemm_gated && tile_k > 1024 &&
        gemm_k % tile_k != 0) {
      while (try_count <= 29) {
        const int32_t old = tile_k;
        tile_k = old - 1024;
        tile_n = clamp32(4 * floorTo(div0(div0(int64_t{pram_size} / 2, in_size), tile_k), 64));
        ++try_count;
        if (old <= 2048 || gemm_k % tile_k == 0) break;
      }
      try_count = 0;
    }
    // A tile_k that reaches K makes the split pointless, so the plan falls back to whole-K method
    // 0.
    if (tile_k >= gemm_k) {
      tile_k = gemm_k;
      fc_method = 0;
    }
  } else {
    // For the whole-K methods, N is limited by the PRAM share per method (halved for method 1) and
    // by half the SRAM rest over one filter column's packed bytes. The first limit is four times
    // the columns the share holds, floored to 64; the result is floored to 256 once it reaches
    // 256.
    const int64_t t = div0(div0(pram_size, fc_method + 1), in_size);
    tile_k = gemm_k;
    const int64_t a = 4 * floorTo(div0(t, gemm_k), 64);
    // quant_bit_size × K / 8 is the packed byte count of one filter column: 2048 bytes for 4-bit K
    // 4096.
    const int64_t b = div0(int64_t{sram_rest} / 2, (int64_t{quant_bit_size} * gemm_k) / 8);
    int64_t n = std::min(a, b);
    if (n >= 256) n = floorTo(n, 256);
    tile_n = clamp32(n);
  }
  // tile_n is capped by the cluster's N slice. It is then halved when it covers at least half the
  // slice and exceeds 255 on arch 592 or 256 elsewhere, and finally capped at 256. Example: 400
  // columns per cluster with tile_n 256 keeps 256 on arch 372 but becomes 200 on arch 592.
  if (tile_n >= n_per_cluster) tile_n = n_per_cluster;
  if (tile_n >= n_per_cluster / 2 && tile_n > (arch == kArch592 ? 255 : 256))
    tile_n = clamp32(ceilDiv(n_per_cluster, 2));
  if (tile_n >= 256) tile_n = 256;
  // tile_n × tile_k × bits / 4 is twice the packed filter tile: 256 × 2048 × 8 / 4 = 1048576
  // bytes. tile_k halves until that sum plus the row buffers falls below the SRAM budget, for at
  // most 30 steps, stopping once halving reaches 0.
  while ((int64_t{tile_n} * tile_k * quant_bit_size) / 4 + in_bytes + out_bytes >= sram_budget && try_count <= 29) {
    const int32_t old = tile_k;
    tile_k = old / 2;
    if (old < 2) break;
    ++try_count;
  }
  try_count = 0;
}

// Methods 0 and 1 keep the whole K in one tile and size N from the buffers; the same on every
// generation with float-sized or half-sized data.
void FeedForwardTile::wholeKTileFp16(int64_t in_size, int64_t f_size) {
  // Example: PRAM 524288, method 1, input size 2, K 1024 and an SRAM rest of 2,000,000 with
  // two-byte filters give a = 4 × floorTo(128, 64) = 512 and b = 1,000,000 / 2048 = 488. That
  // makes tile_n = floorTo(488, 64) = 448.
  const int64_t t = div0(div0(pram_size, fc_method + 1), in_size);
  tile_k = gemm_k;
  const int64_t a = 4 * floorTo(div0(t, gemm_k), 64);
  const int64_t b = div0(int64_t{sram_rest} / 2, int64_t{gemm_k} * f_size);
  tile_n = clamp32(floorTo(std::min(a, b), 64));
  // Method 1 keeps at most half the cluster's slice per tile, rounded up; the final cap then
  // applies to both methods.
  if (fc_method == 1 && tile_n > n_per_cluster / 2) tile_n = clamp32(ceilDiv(n_per_cluster, 2));
  if (tile_n >= n_per_cluster) tile_n = n_per_cluster;
}

// Split-K planner for wider filters on arch 592; the whole-K methods are sized by wholeKTileFp16.
void FeedForwardTile::getFcMethodArch500Fp16() {
  const int64_t in_size = static_cast<int64_t>(input_dsize);
  const int64_t f_size = static_cast<int64_t>(filter_dsize);
  if (fc_method == 0 || fc_method == 1) {
    wholeKTileFp16(in_size, f_size);
    return;
  }
  // The search starts with the whole N slice. kt divides a 1/32 PRAM share by 4 × blocks, where
  // blocks counts ceil(tile_n / 4) in groups of 64, and is then limited by half the SRAM rest over
  // one K row of the filter tile. While kt is under 512, tile_n halves and the search repeats, at
  // most 30 times.
  tile_n = n_per_cluster;
  tile_k = 0;
  int64_t kr = 0;
  for (; try_count <= 29; ++try_count) {
    if (tile_n <= 0) {
      kr = 0;
      break;
    }
    const int64_t c = ceilDiv(tile_n, 4);
    const int64_t blocks = ceilDiv(c, 64);
    int64_t kt = div0(div0(int64_t{pram_size} / 32, 4 * blocks), in_size);
    kt = std::min(kt, div0(int64_t{sram_rest} / 2, int64_t{tile_n} * f_size));
    // K 8192 with a candidate from 768 to 1023 takes exactly 768 instead of rounding down to 512.
    if (gemm_k == 8192 && kt >= 768 && kt < 1024) {
      kr = 768;
      break;
    }
    kr = floorTo(kt, 512);
    if (kt < 512) tile_n = clamp32(ceilDiv(tile_n, 2));
    if (tile_n < 2 || kt >= 512) break;
  }
  tile_k = clamp32(kr);
  try_count = 0;
  // A tile_k covering K is replaced by half of K in steps of 256: K 2048 gives 1024.
  if (tile_k >= gemm_k) tile_k = (gemm_k / 512) * 256;
  // When K is a multiple of 512 and tile_k does not divide it, tile_k drops by 256 as long as that
  // does not add a K step, stopping at a divisor. Example: K 5120 with tile_k 1536 takes 4 steps;
  // 1280 also takes 4 steps and divides 5120, so tile_k becomes 1280.
  if (gemm_k % 512 == 0 && tile_k > 0 && gemm_k % tile_k != 0) {
    for (; try_count < 30; ++try_count) {
      if (tile_k <= 256 || ceilDiv(gemm_k, tile_k - 256) > ceilDiv(gemm_k, tile_k)) break;
      tile_k -= 256;
      if (gemm_k % tile_k == 0) break;
    }
    try_count = 0;
  }
  // On arch 592, a slice of at most 256 columns with K from 1025 to 2047 uses tile_k 1024 and
  // sizes tile_n from the PRAM and SRAM limits for that tile_k.
  if (n_per_cluster <= 256 && gemm_k >= 1025 && gemm_k <= 2047 && arch == kArch592) {
    tile_k = 1024;
    tile_n = clamp32(std::min(4 * floorTo(div0(int64_t{pram_size} / 2, in_size * 1024), 64),
                              div0(int64_t{sram_rest} / 2, f_size * 1024)));
  }
}

// Split-K planner for wider filters on arch 372.
void FeedForwardTile::getFcMethodArch300Fp16() {
  const int64_t in_size = static_cast<int64_t>(input_dsize);
  const int64_t f_size = static_cast<int64_t>(filter_dsize);
  if (fc_method == 0 || fc_method == 1) {
    wholeKTileFp16(in_size, f_size);
    return;
  }
  // Split K starts at 2560 when K is a multiple of 5120 and at 4096 otherwise. It falls by 1024
  // until the columns split evenly into parts of more than 63.
  tile_k = gemm_k % 5120 == 0 ? 2560 : 4096;
  tile_n = 0;
  while (try_count <= 29 && tile_k > 0) {
    const int64_t a = 4 * floorTo(div0(int64_t{pram_size} / 2, in_size * tile_k), 64);
    const int64_t b = div0(int64_t{sram_rest} / 2, int64_t{tile_k} * f_size);
    int64_t n = std::min(a, b);
    int64_t even = 0;
    if (n > 0) {
      // Example: 1376 columns and a limit of 448 give 4 parts of 344 columns, floored to 320 for
      // tile_n.
      const int64_t parts = std::max<int64_t>(1, ceilDiv(n_per_cluster, n));
      even = ceilDiv(n_per_cluster, parts);
      n = floorTo(even, 64);
    }
    tile_n = clamp32(n);
    if (n > 0 && even > 63) {
      ++try_count;
      break;
    }
    tile_k -= 1024;
    ++try_count;
  }
  try_count = 0;
}

// ---- mode selection ---------------------------------------------------------------------

namespace {

// The fuse-GEMM test on the operator's tiling record: both projections plan
// to a usable tile within the SRAM budget. The record keeps the last plan.
bool fuseGemmFits(FeedForwardTile& t) {
  // Rejects a record with no cluster or a negative budget before any sizing.
  if (t.cluster_number < 1 || t.sram_budget < 0) return false;
  const uint64_t sram = static_cast<uint64_t>(t.sram_budget);
  const uint64_t m = static_cast<uint64_t>(std::max(t.total_seq, 0));
  t.prepareFc1();
  // prepareFc1 runs first, so n_per_cluster holds FC1's value for the test below. A hidden size
  // under 2048 or 4-byte input never fuses.
  if (t.hidden_size < 2048 || t.input_dsize == 4) return false;
  // Products of the caller's sizes: one that wraps 64 bits is past any budget.
  const auto above = [](uint64_t a, uint64_t b, uint64_t c, uint64_t budget) {
    using ovra_extra::CheckedInt64;
    // A product that overflows int64 counts as above any budget, so huge sizes reject fusion
    // instead of wrapping below the budget.
    const CheckedInt64 p = CheckedInt64::fromUnsigned(a) * CheckedInt64::fromUnsigned(b) * CheckedInt64::fromUnsigned(c);
    return !p.fits() || static_cast<uint64_t>(p.value()) > budget;
  };
  // FC1's output slice plus its input row, at input size and over all M rows, must fit SRAM: 256
  // rows × (1376 + 4096) × 2 bytes = 2,801,664 bytes.
  if (above(static_cast<uint64_t>(std::max(t.n_per_cluster, 0)) + static_cast<uint64_t>(t.hidden_size),
            t.input_dsize, m, sram))
    return false;
  // The same test for FC2, whose input row is filter_size wide.
  t.prepareFc2();
  if (above(static_cast<uint64_t>(std::max(t.n_per_cluster, 0)) + static_cast<uint64_t>(t.filter_size),
            t.input_dsize, m, sram))
    return false;
  // Runs the full planner for the loaded projection. A tile of 32 elements or fewer fails, and a
  // tile of at most 153600 elements also fails when M × K input bytes exceed a quarter of SRAM.
  // Example: tile_k 2048 × tile_n 256 = 524288 passes without the second test.
  const auto planFits = [&](uint64_t k) {
    t.generatorTileNK();
    const int64_t p = int64_t{t.tile_k} * t.tile_n;
    if (p <= 32) return false;
    return !(p <= 153600 && above(m, k, t.input_dsize, static_cast<uint64_t>(t.sram_budget / 4)));
  };
  // FC1 is re-planned first and FC2 last, so on success the record holds FC2's plan.
  t.prepareFc1();
  if (!planFits(static_cast<uint64_t>(t.hidden_size))) return false;
  t.prepareFc2();
  return planFits(static_cast<uint64_t>(t.filter_size));
}

}  // namespace

// Picks one of four feed-forward modes from the shapes, types and architecture and, when a tiling
// record is given, from the fuse-GEMM test that re-plans into it.
int transformerModeSelect_v2(ovraHandle_t handle, ovraTransformerFeedForwardStruct* desc,
                             ovraActivationDescriptor_t activation_desc, int total_seq, int cluster_number,
                             int hidden_size, int filter_size, int quant_bit_size, ovraDevType_t arch, ovraDataType_t input_dtype,
                             ovraDataType_t filter_dtype, ovraDataType_t compute_dtype, bool filter_is_4x_hidden,
                             bool has_gate, bool use_tf32, bool quant_filter_only, bool per_channel_filter,
                             FeedForwardTile* tile) {
  (void)desc, (void)activation_desc, (void)quant_bit_size, (void)per_channel_filter;
  const int64_t m = total_seq, nc = cluster_number, h = hidden_size;
  const bool small_hidden = hidden_size < 2048;
  const bool square_half = m <= 32 && filter_dtype == OVRA_DTYPE_HALF && filter_size == 2048 && hidden_size == 2048;
  const bool plain_int8 = filter_dtype == OVRA_DTYPE_INT8 && !quant_filter_only;
  // Without a tiling record, shapes outside the three special cases return GEMM-large before any
  // device query.
  if (!plain_int8 && !square_half && !small_hidden && tile == nullptr) return FEED_FORWARD_GEMM_LARGE;

  JXdevice device = 0;
  ovraGetDevice(handle, &device);
  // The PRAM size feeds only the int8 and small-hidden threshold. The filter and compute sizes are
  // queried for the check alone and then dropped.
  const uint32_t pram = static_cast<uint32_t>(ovra_extra::runtime::getPramSizeInBytes(device));
  const int64_t input_dsize =
      static_cast<int64_t>(checkedSize(input_dtype, "ovraGetSizeOfDataType(input_dtype, &input_dsize)"));
  checkedSize(filter_dtype, "ovraGetSizeOfDataType(filter_dtype, &filter_dsize)");
  checkedSize(compute_dtype, "ovraGetSizeOfDataType(compute_dtype, &compute_dsize)");

  // Float filters with TensorFloat-32 choose only between throughput (more than 127 rows) and
  // latency, ahead of any fuse-GEMM test.
  if (filter_dtype == OVRA_DTYPE_FLOAT && use_tf32) return m > 127 ? FEED_FORWARD_THROUGHPUT : FEED_FORWARD_LATENCY;

  // fits is computed even on paths that ignore it, and any non-null tile record is re-planned by
  // that test.
  const bool fits = tile != nullptr && fuseGemmFits(*tile);
  bool mid_preference = small_hidden;
  if (arch == kArch592) mid_preference = false;
  // On arch 372 the small-hidden preference also needs at least 513 rows and a cluster count other
  // than 6; arch 592 never has it.
  if (arch == kArch372) mid_preference = small_hidden && m >= 513 && nc != 6;

  if (input_dtype == OVRA_DTYPE_HALF && has_gate) {
    if (!small_hidden && fits) return FEED_FORWARD_FUSE_GEMM;
    // Small hidden sizes stay in latency mode while M is at most 100 rows per four clusters,
    // rounded up: 8 clusters allow 200 rows.
    if (small_hidden && 100 * ceilDiv(nc, 4) >= m) return FEED_FORWARD_LATENCY;
    if (hidden_size < 1280) return FEED_FORWARD_THROUGHPUT;
    return mid_preference ? FEED_FORWARD_THROUGHPUT : FEED_FORWARD_GEMM_LARGE;
  }
  if (small_hidden || plain_int8) {
    // w is half the PRAM in input elements, divided by 64: 524288 bytes with two-byte input give
    // 2048.
    const int64_t w = div0(int64_t{pram} / 2, input_dsize) / 64;
    int64_t c = 139;
    if (filter_is_4x_hidden) {
      if (plain_int8) {
        if (h == 768 || h == 1024) c = 190;
        if (h == 512) c = 128;
      } else if ((h == 768 || h == 1024) && compute_dtype == OVRA_DTYPE_HALF) {
        c = 190;
      }
    }
    // When w is below the hidden size the threshold is 363 × clusters / 4. Otherwise it is c times
    // clusters / 4, or c × 3 for 10 clusters. Example: 8 clusters, hidden 1024, w 2048 and c 139
    // give 278 rows, so M of 278 or more selects throughput.
    const int64_t threshold = w < h ? 363 * nc / 4 : c * (nc == 10 ? 3 : nc / 4);
    return m >= threshold ? FEED_FORWARD_THROUGHPUT : FEED_FORWARD_LATENCY;
  }
  if (square_half) return FEED_FORWARD_LATENCY;
  // Remaining cases fuse when the record fits and use GEMM-large otherwise.
  return fits ? FEED_FORWARD_FUSE_GEMM : FEED_FORWARD_GEMM_LARGE;
}

// ---- throughput tile ----------------------------------------------------------------------

void throughputModeInit(ovraActivationPreference_t active_prefer,
                        ovraTransformerLayernormResidualStructure_t layernorm_structure, ovraDataType_t data_type,
                        ovraDataType_t dtype_fc1_filters_desc, ovraDataType_t& compute_dtype, bool int8_filter,
                        bool has_gate, ovraActivationMode_t active_mode, unsigned int lram_budget,
                        unsigned int sram_budget, unsigned int pram_size, int cluster_number,
                        int core_number_per_cluster, int batch, int seq_len, int hidden_size, int hidden_align,
                        int filter_size, int filter_align, int& hp_active_mode, int& filter_tile, int& rows_per_core,
                        int& rows_per_cluster, int& stage2_rows, bool& stage2_split) {
  // hp_active_mode is 0 only for the high-precision preference and 2 for any other.
  hp_active_mode = active_prefer != OVRA_ACTIVATION_HIGH_PRECISION ? 2 : 0;
  const int structure = static_cast<int>(layernorm_structure);
  // r_flag marks structures 1 and 4 to 7, and l_flag marks structures 2 to 7. l_flag reserves
  // layernorm rows in LRAM, and r_flag adds per-row int8 bytes in SRAM.
  const int64_t r_flag = (structure == 1 || (structure >= 4 && structure <= 7)) ? 1 : 0;
  const int64_t l_flag = (structure >= 2 && structure <= 7) ? 1 : 0;
  const ovraDataType_t new_compute =
      (isPostLayernorm(structure) || data_type == OVRA_DTYPE_FLOAT) ? OVRA_DTYPE_FLOAT : compute_dtype;
  const int64_t cdsz =
      static_cast<int64_t>(checkedSize(new_compute, "ovraGetSizeOfDataType(new_compute_dtype, &tmp_compute_dt_size)"));
  const int64_t fdsz = static_cast<int64_t>(
      checkedSize(dtype_fc1_filters_desc, "ovraGetSizeOfDataType(dtype_fc1_filters_desc, &tmp_filters_dt_size)"));
  const int64_t idsz =
      static_cast<int64_t>(checkedSize(data_type, "ovraGetSizeOfDataType(data_type, &tmp_input_dt_size)"));

  const int64_t hp = hidden_align, fp = filter_align, w = pram_size, cores = core_number_per_cluster;
  filter_tile = 0;
  rows_per_core = 0;
  // Sizes, element sizes, cores or clusters of zero: no tile.
  if (hp <= 0 || fp < 0 || hidden_size <= 0 || cdsz <= 0 || fdsz <= 0 || idsz <= 0 || cores <= 0 ||
      cluster_number <= 0)
    return;

  // filter_tile is the smallest of three limits: 1/128 of PRAM in filter elements, half the PRAM
  // per padded hidden row (both floored to 64), and 512 bytes of filter elements. PRAM 524288,
  // two-byte filters and hidden_align 1024 give min(2048, 128, 256) = 128.
  const int64_t t = std::min({floorTo(w / 128 / fdsz, 64), floorTo(w / 2 / fdsz / hp, 64), 512 / fdsz});
  filter_tile = clamp32(t);
  const int64_t g = has_gate ? 1 : 0;
  // This is the LRAM left after 4-byte buffers per padded filter column (twice when gated), 4
  // bytes per padded hidden column and, with a layernorm, two compute-size hidden rows and one
  // input-size hidden row.
  const int64_t a_lram = int64_t{lram_budget} - (1 + g) * 4 * fp - 4 * hp - l_flag * (2 * cdsz * hp + idsz * hp);
  const int64_t e = int8_filter ? 4 : cdsz;
  const bool act_buffer = active_mode == OVRA_ACTIVATION_SWISH ||
                          (active_mode == OVRA_ACTIVATION_GELU && active_prefer == OVRA_ACTIVATION_HIGH_PRECISION) ||
                          has_gate;
  const int64_t a = act_buffer ? 4 * t : 0;
  // Rows per core from LRAM: each row needs filter_tile accumulators of e bytes, a 4-byte hidden
  // row, an input-size hidden row, and the activation buffer when one is used.
  int64_t rows1 = div0(a_lram, t * e + 4 * hp + idsz * hp + a);
  if (int8_filter) rows1 = std::min(rows1, div0(a_lram, hp * (5 + idsz)));
  // A non-positive SRAM remainder leaves no room for a row.
  const int64_t sram_rest = int64_t{sram_budget} - 4 * fp - 2 * fdsz * hp * t;
  const int64_t q = int8_filter ? cores * hidden_size * r_flag * 4 : 0;
  // Rows per core from SRAM: what remains after the column buffers and two filter tiles, divided
  // by one input-size hidden row per core plus the int8 residual bytes.
  const int64_t rows3 = sram_rest > 0 ? div0(sram_rest, int64_t{hidden_size} * cores * idsz + q) : 0;
  const int64_t rows = std::min(rows1, rows3);
  rows_per_core = clamp32(rows);
  // When no row fits, compute_dtype, rows_per_cluster and the stage-two outputs stay as the caller
  // left them; filter_tile and rows_per_core have already been written.
  if (rows <= 0) return;

  compute_dtype = new_compute;
  int64_t per_core = rows, per_cluster_rows = rows * cores;
  const int64_t m = int64_t{batch} * seq_len;
  // Rows are rebalanced only when one pass over all clusters cannot hold M = batch × seq_len;
  // otherwise each core keeps its full row count.
  if (per_cluster_rows * cluster_number < m) {
    const int64_t per_cluster = m / cluster_number;
    float peak = 4096.0f;
    if (data_type == OVRA_DTYPE_HALF || data_type == OVRA_DTYPE_BFLOAT16) peak = 1536.0f;
    if (data_type == OVRA_DTYPE_FLOAT) peak = 384.0f;
    if (data_type == OVRA_DTYPE_INT16) peak = 2048.0f;
    const float dsz =
        static_cast<float>(checkedSize(data_type, "ovraGetSizeOfDataType(data_type, &data_type_size)"));
    // x combines the type's peak, element size, cores and clusters over a bandwidth figure. When
    // filter_size exceeds x, the row target grows to x × f / (f − x), capped at 1024, and rounds
    // up to whole cores.
    const float bw = cluster_number < 3 ? 122.88f : 245.76f;
    float x = peak * dsz;
    x = x * static_cast<float>(cores);
    x = x * static_cast<float>(cluster_number);
    x = x / bw;
    int64_t ideal = (data_type == OVRA_DTYPE_FLOAT ? 32 : 64) * cores;
    const float f = static_cast<float>(filter_size);
    if (f > x) {
      const float v = std::trunc(x * f / (f - x));
      const int64_t vi = static_cast<int64_t>(std::min(v, 1024.0f));
      ideal = std::max(ideal, vi);
      if (ideal < per_cluster_rows - 3) ideal = ceilDiv(ideal, cores) * cores;
    }
    const int64_t cap = per_cluster_rows;
    const int64_t n_ideal = ceilDiv(per_cluster, ideal);
    const int64_t n_cap = ceilDiv(per_cluster, cap);
    // When the row cap needs fewer passes than the target, the target is derived again from the
    // cap's pass count and rounded up to a multiple of cores. The next line then keeps it at or
    // below the cap.
    if (n_cap < n_ideal) ideal = ceilDiv((std::max(n_cap, cores) + per_cluster - 1) / n_cap, cores) * cores;
    ideal = std::min(ideal, cap);
    const int64_t n = ceilDiv(per_cluster, ideal);
    const int64_t rem = per_cluster % ideal;
    // A last pass of at most a quarter of the target spreads the rows evenly. For example, 1040
    // rows at 256 per pass would leave 16, so n = 5 passes of ceil(1040 / 5) = 208 rows, already a
    // multiple of 4 cores.
    if (rem <= ideal / 4) ideal = ceilDiv(ceilDiv(per_cluster, n), cores) * cores;
    per_core = ideal / cores;
    per_cluster_rows = per_core * cores;
  }
  rows_per_core = clamp32(per_core);
  rows_per_cluster = clamp32(per_cluster_rows);

  // Stage-two rows come from the LRAM left after the per-core input rows. With half compute the
  // count is rounded to 64 for a second estimate and capped by a PRAM share; stage2_split is set
  // when a core's rows exceed that count.
  const int64_t a2 = a_lram - per_core * idsz * hp;
  int64_t s = div0(a2, 2 * cdsz * hp + 8);
  if (new_compute == OVRA_DTYPE_HALF) {
    const int64_t s64 = (s + 63) / 64 * 64;
    if (4 * s64 > cdsz * hp) s = div0(a2, cdsz * hp + 4 * s64 + 8);
    s = std::min(s, floorTo(w / 2 / hp / cdsz, 64));
  }
  stage2_rows = clamp32(s);
  stage2_split = per_core > s;
}

// ---- quantisation record --------------------------------------------------------------

void setQuantParam(QuantParams& params, ovraQuantizeStruct& quant, int index) {
  ovra_extra::fuse_gemm::setQuantParamsSlot(params, index, quant);
  // input_layout is reset to 0 on every call, whatever value earlier slots set.
  params.input_layout = 0;
  VLOG(5) << "[ovraTransformerFeedForward] true_scale: "
          << static_cast<double>(ovra_extra::fuse_gemm::trueScale(quant.position_, quant.scale_));
}

bool checkQuantInputAndFilterFunc(ovraTransformerFeedForwardQuantizeStruct* quant_desc) {
  bool per_channel = false, four_bit = false;
  // Scans all 9 records, skips unquantised ones, and logs each unsupported feature once.
  for (int i = 0; i < 9; ++i) {
    const ovraQuantizeStruct& r = quant_desc->record(i);
    if (r.layout_ == OVRA_QUANTIZE_NONE) continue;
    if (r.layout_ == OVRA_QUANTIZE_PER_CHANNEL) per_channel = true;
    if (r.quant_bit_size_ == 4) four_bit = true;
  }
  if (per_channel)
    LOG_ERROR << "[ovraTransformerFeedForward]: In quant input and filter mode, quant per channel / axis is not "
                 "supported yet.";
  if (four_bit) LOG_ERROR << "[ovraTransformerFeedForward]: In quant input and filter mode, 4 bit quant is not supported yet.";
  // true means unsupported: a per-channel record or a 4-bit record anywhere in the descriptor.
  return per_channel || four_bit;
}
