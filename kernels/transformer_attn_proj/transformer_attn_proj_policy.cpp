// Main-kernel choice of attention projection: the search over union sizes
// that picks a family (FastLt, Fast, Main, or the fused-GEMM path), launch
// dims and the row tile from the problem's shape and the device's on-chip
// memories; the type column; and the kernel tables.
#include <algorithm>
#include <cstdint>
#include <limits>

#include "kernels/transformer_attn_proj/transformer_attn_proj.h"

namespace ovra_extra {
namespace attn_proj {

namespace {

// Rounds up for positive operands: ceilDiv(100, 64) is 2, so roundUp(100, 64) is 128.
inline int64_t ceilDiv(int64_t a, int64_t b) { return (a + b - 1) / b; }
inline int64_t roundUp(int64_t a, int64_t b) { return ceilDiv(a, b) * b; }
// Turns a bool into 0 or 1, so that a term in the size sums below is counted only when its feature
// is on.
inline int64_t flag(bool b) { return b ? 1 : 0; }

// A family's test and tile for one candidate union.
struct Candidate {
  // One of kFamilyFastLt, kFamilyFast or kFamilyMain; evaluate never stores the fused-GEMM family
  // here.
  int family;
  // Rows per tile, always 4 times a per-core row count; evaluate leaves it 0 for FastLt.
  int tile_m;
  int tile_n;
  // Estimated cost per core, after the division by tasks * u; candidates are compared on this
  // value alone.
  double cost;
};

// Evaluates union u (cores); false when the candidate has no task or does not fit.
bool evaluate(const MainKernelProblem& p, int u, bool is_last, double ln_weight, Candidate* out) {
  const int64_t K = p.input_size, H = p.hidden_size, M = p.rows;
  const int64_t head_num = p.head_num, head_size = p.head_size;
  const int64_t N = head_num * head_size;
  const int64_t nf = p.filter_count;
  const int64_t in_sz = p.in_sz, w_sz = p.w_sz, c_sz = p.c_sz, out_sz = p.out_sz, res_sz = p.res_sz;
  const int64_t ew_sz = p.ew_sz;
  const int64_t CL = p.cluster_limit;

  // Elements per 64 bytes. With ew_sz 2, align is 32, so K 70 gives K_pad 96 and K64 128.
  const int64_t align = 64 / ew_sz;
  const int64_t K_pad = roundUp(K, align), K64 = roundUp(K, 64);
  // Byte cap for the FastLt tests; it is larger only on arch 372 without trans_out.
  const int64_t limit = (p.arch == 372 && !p.trans_out) ? 196608 : 131072;
  // On-chip budgets: LRAM loses the padding bytes (K_pad - K) * c_sz rounded up to 64, plus a
  // fixed 32768; SRAM loses a fixed 33792.
  const int64_t LRAM_b = p.lram - ceilDiv((K_pad - K) * c_sz, 64) * 64 - 32768;
  const int64_t SRAM_b = p.sram - 33792;
  const int64_t PRAM = p.pram, PRAM_half = p.pram / 2;
  // Input traffic, weighted up by 1 + ln_weight when a pre-layernorm also reads the input. WT is
  // the weight traffic of all nf filters.
  const double IT = (1.0 + ln_weight * flag(p.pre_layernorm)) * static_cast<double>(in_sz) * static_cast<double>(M) *
                    static_cast<double>(K);
  const double WT = static_cast<double>(w_sz) * H * nf * K;

  // With cluster_limit 8 and u 16, cpu is 4 and tasks is 2. The caller skips any u where tasks
  // would be 0.
  const int64_t cpu = u / 4;
  const int64_t tasks = CL / cpu;
  // Fit shape: the last candidate splits the rows over every cluster.
  int64_t m, n_tile;
  // The last candidate splits rows over tasks and then over cpu, and keeps the whole hidden size
  // (rounded to 64) as the column tile. The others split columns over cpu, by whole heads when
  // trans_out is set.
  if (is_last) {
    m = ceilDiv(ceilDiv(M, tasks), cpu);
    n_tile = ceilDiv(H, 64) * 64;
  } else {
    const int64_t n_cl = p.trans_out ? ceilDiv(head_num, cpu) * head_size : ceilDiv(H, cpu);
    n_tile = ceilDiv(n_cl, 64) * 64;
    m = ceilDiv(M, tasks);
  }
  // Bytes for a quarter of the rows, rounded up: m 10 with c_sz 4 gives 12.
  const int64_t a = ceilDiv(m, 4) * c_sz;

  int family;
  // The products are taken unsigned and 64-bit, so that large shapes compare without signed
  // overflow.
  const uint64_t ua = static_cast<uint64_t>(a), un = static_cast<uint64_t>(n_tile);
  // FastLt needs both a*K and a*n_tile*nf under the cap. Its weight slice must also fit half of
  // PRAM, or all nf filters must fit the whole of PRAM.
  if (ua * static_cast<uint64_t>(K) <= static_cast<uint64_t>(limit) &&
      un * static_cast<uint64_t>(nf) * ua <= static_cast<uint64_t>(limit) &&
      (un * static_cast<uint64_t>(ew_sz) * static_cast<uint64_t>(K64) <= static_cast<uint64_t>(PRAM_half) ||
       static_cast<uint64_t>(nf) * un * static_cast<uint64_t>(ew_sz) * static_cast<uint64_t>(K64) <=
           static_cast<uint64_t>(PRAM))) {
    family = kFamilyFastLt;
  } else if (nf == 1 && n_tile * K64 * ew_sz <= PRAM) {
    family = kFamilyFast;
  } else if (p.trans_out ? ceilDiv(head_size, 64) * 64 * K64 * ew_sz <= PRAM_half : 64 * K64 * ew_sz <= PRAM_half) {
    family = kFamilyMain;
  } else {
    return false;
  }

  // Tile sizing for the last candidate treats it as one core per task.
  const int64_t cpu1 = is_last ? 1 : cpu;
  const int64_t tasks1 = CL / cpu1;
  const int64_t m_u = ceilDiv(M, tasks1);
  const int64_t n_h = ceilDiv(head_num, cpu1) * head_size;
  const int64_t nb = ceilDiv(n_h, 64);
  // Staging of the normalised row applies under pre-layernorm. It is skipped for K 1024 with tf32,
  // and also for the single listed arch 592 half-precision case.
  const bool staged = p.pre_layernorm && !(K == 1024 && p.allow_tf32) &&
                      (p.arch != 592 || c_sz != 2 || cpu1 != 1 || (w_sz != 1 && M * K < 12582912));
  // Base cost: every core reads the input, and every task reads the weights once.
  double cost = static_cast<double>(cpu) * IT + static_cast<double>(tasks) * WT;
  // LRAM left for rows after the staging buffers, the per-channel scales (8 bytes per 64-column
  // block per filter) and the bias blocks.
  const int64_t avail = LRAM_b - flag(staged) * 2 * K_pad * c_sz - flag(p.per_channel) * 8 * nf * 64 * nb -
                        flag(staged) * K_pad * in_sz - flag(p.has_bias) * nf * c_sz * 64 * nb;
  int64_t tile_m = 0, tile_n = 0;
  if (family == kFamilyFast) {
    const bool staged1 = staged && (cpu1 < 2 || m_u <= 16 * cpu1);
    const int64_t d1 = 128 * nb * (p.w_int8 ? 4 : c_sz) + 2 * K_pad * (staged ? c_sz : in_sz) +
                       flag(p.has_residual) * 128 * nb * c_sz + 4 * flag(staged1);
    // Rows allowed by LRAM (r1) and by SRAM (r2); the smaller bound wins.
    const int64_t r1 = avail / d1;
    const int64_t d2 = 64 * (ceilDiv(8 * res_sz * n_h * flag(p.has_residual), 64) + ceilDiv(8 * in_sz * K, 64) +
                             ceilDiv(4 * out_sz * n_h * (2 - flag(staged1)), 64));
    const int64_t r2 = (SRAM_b - (flag(staged1) * K + flag(p.has_bias) * nf * n_h) * std::max(in_sz, out_sz)) / d2;
    int64_t t = std::min(r1, r2);
    // Half-precision staged tiles keep an even row count: t 7 becomes 6, so tile_m is 24.
    if (c_sz == 2 && staged1) t = t / 2 * 2;
    if (t <= 0) return false;  // not even one row per core fits
    tile_m = 4 * t;
    tile_n = n_h;
  } else if (family == kFamilyMain) {
    // Weight columns of padded length K_pad that fit half of PRAM.
    const int64_t cols = PRAM_half / (ew_sz * K_pad);
    if (p.trans_out) {
      // For cols 300 and head_size 80, f becomes 256 and then 240, a whole number of heads.
      int64_t f = cols / 64 * 64;
      f -= f % head_size;
      tile_n = std::min(N, f);
    } else {
      // Rounded down to 64 columns, but never below one 64-column block.
      tile_n = std::min(N, cols) / 64 * 64;
      if (tile_n < 64) tile_n = 64;
    }
    const int64_t nbt = ceilDiv(tile_n, 64);
    const int64_t row_in = staged ? c_sz : in_sz;
    const int64_t d3 = 128 * nbt * (p.w_int8 ? 4 : c_sz) + K_pad * row_in + flag(p.has_residual) * 128 * nbt * c_sz;
    const int64_t r1 = avail / d3;
    // Staging reserves a 64-row buffer plus 256 bytes. When that leaves nothing, r0 falls back to
    // a per-row size that includes the staged copy.
    const int64_t e = staged ? 64 * K_pad * c_sz + 256 : 0;
    const int64_t r0 =
        avail - e > 0 ? (avail - e) / (K_pad * row_in) : avail / (staged ? 2 * K_pad * c_sz + 4 : K_pad * in_sz);
    // With int4 weights, two values share a byte, so weight bytes scale with K / 2.
    const int64_t K_w = p.int4 ? K / 2 : K;
    const int64_t pad = p.allow_tf32 ? K_pad - K : 0;
    // Rows allowed by SRAM once the weight tile is held in it.
    const int64_t r3 = (SRAM_b - 2 * w_sz * (tile_n * K_w + pad)) /
                       (8 * out_sz * tile_n + 4 * in_sz * K + flag(p.has_residual) * 8 * res_sz * tile_n);
    const int64_t t = std::min(r0, std::min(r1, r3));
    if (t <= 0 || tile_n <= 0) return false;  // no usable tile: Main would divide by it
    tile_m = 4 * t;
    // Each row tile beyond the first rereads the weights: m_u 100 with tile_m 40 is 3 tiles, so
    // each task adds 2 * WT.
    cost += static_cast<double>(ceilDiv(m_u, tile_m) - 1) * static_cast<double>(tasks1) * WT;
  }
  cost /= static_cast<double>(tasks * u);
  *out = {family, static_cast<int>(std::min<int64_t>(tile_m, std::numeric_limits<int>::max())),
          static_cast<int>(std::min<int64_t>(tile_n, std::numeric_limits<int>::max())), cost};
  return true;
}

}  // namespace

// Returns the default-constructed choice when no union fits. Otherwise it returns the launch shape
// and tiles of the cheapest union, together with the family left in pending.
AttnProjMainChoice chooseAttnProjMainKernel(const MainKernelProblem& p) {
  AttnProjMainChoice choice;
  if (p.ew_sz <= 0 || p.c_sz <= 0 || p.input_size <= 0 || p.rows <= 0 || p.cluster_limit < 1 || p.head_size <= 0)
    return choice;  // nothing a main kernel could tile: the fused-GEMM path decides
  // The pre-layernorm weight counts fully (1.25 extra input reads) only without tf32.
  const double ln_weight = p.allow_tf32 ? 0.0 : 1.25;
  static constexpr int kUnions[4] = {32, 16, 8, 4};
  // For these shapes the short list drops 4 and starts from 8.
  const bool short_list = p.cluster_limit >= 3 &&
                          (p.input_size == 1024 || ((p.input_size == 512 || p.input_size == 768) && p.pre_layernorm));
  const int count = short_list ? 3 : 4;
  // Large shapes reject every union, so the fused-GEMM family is returned.
  const bool big = (p.w_int8 && p.hidden_size > 2048) || p.input_size > 2048;

  double best = std::numeric_limits<double>::infinity();
  int pending = kFamilyFusedGemm;
  // From the smallest union to the largest; ties keep the smaller union.
  for (int i = count - 1; i >= 0; --i) {
    const int u = kUnions[i];
    // With cluster_limit 4 and u 32, 4 / 8 is 0, so u is skipped.
    if (p.cluster_limit / (u / 4) < 1) continue;  // no task of this size fits
    if (big) {
      pending = kFamilyFusedGemm;
      continue;
    }
    Candidate c;
    // A rejected union sets pending back to fused-GEMM. The family returned is therefore that of
    // the last union examined, unless that union was skipped.
    if (!evaluate(p, u, i == count - 1, ln_weight, &c)) {
      pending = kFamilyFusedGemm;
      continue;
    }
    if (c.cost < best) {
      best = c.cost;
      pending = c.family;
      choice.task_type = static_cast<vuskFunctionType_t>(u);
      // Grid is u wide and cluster_limit / (u / 4) tall: cluster_limit 8 with u 16 gives {16, 2,
      // 1}.
      choice.dim = {static_cast<unsigned>(u), static_cast<unsigned>(p.cluster_limit / (u / 4)), 1};
      // A FastLt launch carries no tile.
      choice.tile_m = c.family == kFamilyFastLt ? 0 : c.tile_m;
      choice.tile_n = c.family == kFamilyFastLt ? 0 : c.tile_n;
      // Set only when the smallest, row-split candidate won.
      choice.throughput = i == count - 1;
    }
  }
  choice.family = pending;
  return choice;
}

// Linear search of the 13 type rows; -1 for any combination not listed. For example, (half, int8,
// float, half) gives 5.
int getAttnProjMainKernelColumn(ovraDataType_t input_dtype, ovraDataType_t weight_dtype, ovraDataType_t math_pre,
                                ovraDataType_t output_dtype) {
  constexpr ovraDataType_t F = OVRA_DTYPE_FLOAT, H = OVRA_DTYPE_HALF, I8 = OVRA_DTYPE_INT8, B = OVRA_DTYPE_BFLOAT16;
  static constexpr ovraDataType_t kColumns[kMainColumns][4] = {
      {F, F, F, F},   {H, H, H, H},   {H, H, F, H},   {F, I8, F, F},  {H, I8, H, H},  {H, I8, F, H}, {F, I8, F, I8},
      {H, I8, H, I8}, {H, I8, F, I8}, {I8, I8, F, F}, {I8, I8, H, H}, {I8, I8, F, H}, {B, B, F, B}};
  for (int c = 0; c < kMainColumns; ++c)
    if (kColumns[c][0] == input_dtype && kColumns[c][1] == weight_dtype && kColumns[c][2] == math_pre &&
        kColumns[c][3] == output_dtype)
      return c;
  return -1;
}

// Index into kPostLayerNormKernels: float uses <float, float>, half uses <half, float>; every
// other type gives -1.
int postLayerNormSlot(ovraDataType_t output_dtype) {
  if (output_dtype == OVRA_DTYPE_FLOAT) return 0;
  if (output_dtype == OVRA_DTYPE_HALF) return 2;
  return -1;
}

// Indexed by family, in the row order of kAttnProjMainKernels.
const char* const kAttnProjMainKernelNames[3] = {"QDXAttnProjMainFastLt", "QDXAttnProjMainFast", "QDXAttnProjMain"};

// One row per family, the 13 type columns in the order of getAttnProjMainKernelColumn.
#define OVRA_ATTN_PROJ_MAIN_ROW(FAMILY)                                                                       \
  {                                                                                                           \
    {&FAMILY<float, float, float, float, float>, #FAMILY}, {&FAMILY<half, half, half, float, half>, #FAMILY}, \
        {&FAMILY<half, half, float, float, half>, #FAMILY},                                                   \
        {&FAMILY<float, signed char, float, float, float>, #FAMILY},                                          \
        {&FAMILY<half, signed char, half, float, half>, #FAMILY},                                             \
        {&FAMILY<half, signed char, float, float, half>, #FAMILY},                                            \
        {&FAMILY<float, signed char, float, float, signed char>, #FAMILY},                                    \
        {&FAMILY<half, signed char, half, float, signed char>, #FAMILY},                                      \
        {&FAMILY<half, signed char, float, float, signed char>, #FAMILY},                                     \
        {&FAMILY<signed char, signed char, float, float, float>, #FAMILY},                                    \
        {&FAMILY<signed char, signed char, half, float, half>, #FAMILY},                                      \
        {&FAMILY<signed char, signed char, float, float, half>, #FAMILY},                                     \
        {&FAMILY<__kesh_bfloat16, __kesh_bfloat16, float, float, __kesh_bfloat16>, #FAMILY},                  \
  }
// Rows are families 0 to 2, and each column must match the order of kColumns above.
const MainKernelEntry kAttnProjMainKernels[3][kMainColumns] = {OVRA_ATTN_PROJ_MAIN_ROW(QDXAttnProjMainFastLt),
                                                               OVRA_ATTN_PROJ_MAIN_ROW(QDXAttnProjMainFast),
                                                               OVRA_ATTN_PROJ_MAIN_ROW(QDXAttnProjMain)};
#undef OVRA_ATTN_PROJ_MAIN_ROW

const KernelTableEntry<PostLayerNormKernel> kPostLayerNormKernels[3] = {
    {&QDXPostLayerNorm<float, float>, "QDXPostLayerNorm"},
    {&QDXPostLayerNorm<half, half>, "QDXPostLayerNorm"},
    {&QDXPostLayerNorm<half, float>, "QDXPostLayerNorm"}};

}  // namespace attn_proj
}  // namespace ovra_extra
