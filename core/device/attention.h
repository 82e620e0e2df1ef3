/*
 * Computes transformer attention on host threads for several kernel families. EncoderKernel first
 * checks every argument, size and device range. It then splits the work into tasks of (batch
 * entry, query head, block of up to 32 query rows). Each task builds scores, adds bias and masks,
 * applies softmax and weights the values; int8 data keeps exact integer sums instead. In the split
 * latency mode, tasks write per-chunk {max, sum, accumulator} records to a workspace, and a later
 * postReduce launch with the same dim.y merges them. positionEmbedding writes rotated copies of
 * query and key, and DecoderKernel stores each row's new key and value in the caches before any
 * row attends over them.
 */
#ifndef OVRA_EXTRA_CORE_DEVICE_ATTENTION_H_
#define OVRA_EXTRA_CORE_DEVICE_ATTENTION_H_
// Device-side arithmetic of transformer attention (docs/kernels.md,
// "Transformer attention"): the encoder body every kernels_array family runs,
// the split latency partials and their reduction, the rotary pre-pass and the
// decoder step. Device code only: platform headers and the standard library.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <type_traits>
#include <vector>

#include "core/device_code.h"
#include "core/device/number_formats.h"
#include "core/attention_kernel_args.h"

namespace attention_device {

using ovra_extra::device::ComputeType;
using ovra_extra::device::kKernelFailed;
using ovra_extra::device::kKernelOk;
using ovra_extra::device::kKernelRefused;

// ---- elements ------------------------------------------------------------------------

template <typename E>
inline float load(const E* p, int64_t i) {
  // int8 elements are widened directly to float. Every other element type goes through the
  // platform's loadAs conversion.
  if constexpr (std::is_same<E, signed char>::value) {
    return static_cast<float>(p[i]);
  } else {
    return ovra_extra::device::loadAs(p, i);
  }
}

template <typename E>
inline void store(E* p, int64_t i, float v) {
  ovra_extra::device::storeFrom(p, i, v);
}

// float rounded to TF32 (10 fraction bits, ties to even); infinities and NaN stay.
inline float roundTf32(float v) {
  // Works on the raw bits, so the result does not depend on the host's floating-point rounding
  // mode.
  uint32_t b;
  std::memcpy(&b, &v, sizeof b);
  // An all-ones exponent means infinity or NaN; rounding the fraction bits of those would change
  // them.
  if ((b & 0x7f800000u) == 0x7f800000u) return v;
  // Adds just under half of the 13 dropped bits, plus the lowest kept bit. A dropped half (0x1000)
  // with kept bit 0 gives 0x1fff, which truncates down; with kept bit 1 it gives 0x2000, which
  // carries up. Both land on the even neighbour.
  b = (b + 0xfffu + ((b >> 13) & 1u)) & ~0x1fffu;
  std::memcpy(&v, &b, sizeof v);
  return v;
}

// Float products of a and b accumulated in eight running sums (a fixed order,
// so every family and every launch gives the same bits).
inline float dot(const float* a, const float* b, int64_t n) {
  // Eight independent partial sums give a fixed summation tree that does not depend on n or on
  // thread scheduling.
  float lane[8] = {0.f, 0.f, 0.f, 0.f, 0.f, 0.f, 0.f, 0.f};
  int64_t d = 0;
  for (; d + 8 <= n; d += 8)
    for (int l = 0; l < 8; ++l) lane[l] += a[d + l] * b[d + l];
  // The tail goes into the lowest lanes: for n = 11, elements 8, 9 and 10 join lanes 0, 1 and 2.
  for (int l = 0; d < n; ++d, ++l) lane[l] += a[d] * b[d];
  // Lanes are combined as a fixed pairwise tree, (0+4)+(1+5) and (2+6)+(3+7), so the result is
  // reproducible bit for bit.
  return ((lane[0] + lane[4]) + (lane[1] + lane[5])) + ((lane[2] + lane[6]) + (lane[3] + lane[7]));
}

// Exact sum of the products of a and b, whose values are integers (int8 data
// held as float).
inline int64_t integerDot(const float* a, const float* b, int64_t n) {
  int64_t sum = 0;
  // Each float is converted to int64 before multiplying. An int8 product fits easily, so the sum
  // is exact; a fractional input would be truncated toward zero by the cast.
  for (int64_t d = 0; d < n; ++d) sum += static_cast<int64_t>(a[d]) * static_cast<int64_t>(b[d]);
  return sum;
}

// acc[0, n) += p * v[0, n).
inline void axpy(float* acc, float p, const float* v, int64_t n) {
  for (int64_t d = 0; d < n; ++d) acc[d] += p * v[d];
}

// Quantised value of x by a round mode (0 half to even, 1 half up, 2 half
// away from zero, others as 0), saturated to int8. NaN gives 0.
inline int roundSaturate(double x, int round_mode) {
  // x == x is false only for NaN.
  if (!(x == x)) return 0;
  double r;
  switch (round_mode) {
    // Half up: -2.5 gives -2 and 2.5 gives 3.
    case 1: r = std::floor(x + 0.5); break;
    // std::round rounds halves away from zero: -2.5 gives -3 and 2.5 gives 3.
    case 2: r = std::round(x); break;
    // nearbyint follows the current rounding mode. Under the default mode, 2.5 gives 2 and 3.5
    // gives 4.
    default: r = std::nearbyint(x); break;
  }
  // Saturates after rounding, so 200.4 gives 127 and -1e9 gives -128.
  return static_cast<int>(std::min(127.0, std::max(-128.0, r)));
}

// ---- extents -----------------------------------------------------------------------------

// Offsets (in elements) a strided walk reaches: [lo, hi].
struct Span {
  // lo collects the negative stride terms and hi the positive ones, so the walk reaches offsets
  // lo..hi relative to the base pointer.
  int64_t lo = 0, hi = 0;
  bool empty = false;
  // Returns *this so a tensor's dimensions can be chained, outermost first.
  Span& add(int64_t extent, int64_t stride) {
    // An extent of zero or less means the walk touches nothing. spanOk then accepts the span even
    // with a null pointer.
    if (extent <= 0) {
      empty = true;
    } else {
      // The farthest step of this dimension. For example, add(4, 10).add(3, -2) gives hi = 30 and
      // lo = -4.
      const int64_t r = (extent - 1) * stride;
      (r < 0 ? lo : hi) += r;
    }
    return *this;
  }
};

// True when the span's elements of E at p lie inside one live device block.
template <typename E>
bool spanOk(const void* p, const Span& s) {
  // An empty walk reads nothing, so there is nothing to check.
  if (s.empty) return true;
  if (p == nullptr) return false;
  // lo can be negative, so the first byte checked may lie before p. The length covers every offset
  // from lo to hi inclusive.
  const uintptr_t first = reinterpret_cast<uintptr_t>(p) + static_cast<uintptr_t>(s.lo * int64_t(sizeof(E)));
  return ovra_extra::device::deviceRange(reinterpret_cast<const void*>(first),
                                         static_cast<size_t>(s.hi - s.lo + 1) * sizeof(E));
}
template <typename E>
bool denseOk(const void* p, int64_t elements) {
  // A count of zero or less needs no memory, so any pointer, including null, passes.
  return elements <= 0 || ovra_extra::device::elementsOk<E>(p, static_cast<uint64_t>(elements));
}

// Runs fn(begin, end) over [0, n) on host threads; a failed allocation or
// thread start fails the kernel.
template <typename Fn>
int forTasks(int64_t n, int64_t grain, Fn&& fn) {
  // Any exception thrown while scheduling or inside fn becomes kKernelFailed, including the
  // bad_alloc from requireMath and from a worker's vector growth.
  try {
    ovra_extra::device::parallelFor(n, grain, fn);
  } catch (...) {
    return kKernelFailed;
  }
  return kKernelOk;
}

// A product the matrix unit refused or could not allocate for fails the
// task; forTasks turns that into a failed kernel.
inline void requireMath(keshMathStatus_t st) {
  // bad_alloc is used here only as a signal that forTasks catches; it carries no further meaning.
  if (st != KESH_MATH_SUCCESS) throw std::bad_alloc();
}

// ---- softmax rows -------------------------------------------------------------------------

// p = softmax(s) over n scores: max-subtracted, the sum in double; a row whose
// largest score is -infinity (without NaN) gives zeros. Each probability is
// rounded by round_p (the compute type's rounding).
template <typename RoundP>
inline void softmaxRow(const float* s, float* p, int64_t n, RoundP round_p) {
  // m ignores NaN because NaN compares false with everything; the separate flag records that a NaN
  // was seen.
  float m = -std::numeric_limits<float>::infinity();
  bool nan = false;
  for (int64_t j = 0; j < n; ++j) {
    m = s[j] > m ? s[j] : m;
    nan = nan || s[j] != s[j];
  }
  // Covers n == 0 and rows where every key is -infinity. In those cases exp(s - m) would be
  // exp(NaN), so zeros are written instead.
  if (m == -std::numeric_limits<float>::infinity() && !nan) {
    for (int64_t j = 0; j < n; ++j) p[j] = 0.f;
    return;
  }
  // A NaN score passes through exp into the sum, so every probability of that row is computed from
  // a NaN total.
  double sum = 0;
  for (int64_t j = 0; j < n; ++j) {
    // Subtracting the maximum keeps every exponent at or below 1, so no term overflows. For scores
    // {0, ln 3}, the terms are {1/3, 1}.
    p[j] = std::exp(s[j] - m);
    sum += p[j];
  }
  const float total = static_cast<float>(sum);
  // Dividing by the float total then rounding: {1/3, 1} over 4/3 gives {0.25, 0.75} before
  // round_p.
  for (int64_t j = 0; j < n; ++j) p[j] = round_p(p[j] / total);
}

// ---- rotary rows ---------------------------------------------------------------------------

// y[o, o + r) = x[o, o + r) rotated with a table row {cos[0, r), sin[0, r)}:
// rotate-half (types 1, 5) or interleaved pairs (types 2, 6).
template <typename B>
inline void rotateSpan(const float* x, float* y, const B* row, int64_t o, int64_t r, bool interleaved) {
  if (interleaved) {
    // The table row stores r cosines followed by r sines, so the sine for dimension i sits at
    // index r + i.
    for (int64_t i = 0; i + 1 < r; i += 2) {
      const float a = x[o + i], b = x[o + i + 1];
      y[o + i] = a * load(row, i) - b * load(row, r + i);
      y[o + i + 1] = b * load(row, i + 1) + a * load(row, r + i + 1);
    }
  } else {
    // Rotate-half pairs dimension i with dimension i + h. With an odd r, the last dimension would
    // not be paired; every caller enforces an even r.
    const int64_t h = r / 2;
    for (int64_t i = 0; i < h; ++i) {
      const float a = x[o + i], b = x[o + i + h];
      // Each member of a pair uses the cosine and sine at its own index, so a table may hold
      // different angles for the two halves.
      y[o + i] = a * load(row, i) - b * load(row, r + i);
      y[o + i + h] = b * load(row, i + h) + a * load(row, r + i + h);
    }
  }
}

// Types 1, 2, 5 and 6 are rotary, 5 and 6 rotate two halves from separate positions, and 2 and 6
// use interleaved pairs. Types 3 and 4 are additive biases, handled elsewhere.
inline bool isRotaryType(int pe_type) { return pe_type == 1 || pe_type == 2 || pe_type == 5 || pe_type == 6; }
inline bool isTwoDimRotary(int pe_type) { return pe_type == 5 || pe_type == 6; }
inline bool isInterleaved(int pe_type) { return pe_type == 2 || pe_type == 6; }

// Rotates one head row x (hs values) into y for its position(s): types 1, 2
// one span of r dims at 0 (the rest copied), types 5, 6 two spans of r at 0
// and r with their own rows.
template <typename B>
inline void rotateRow(const float* x, float* y, int64_t hs, int pe_type, int64_t r, const B* table,
                      const int64_t* positions) {
  // Copying the whole row first lets dimensions beyond the rotated spans pass through unchanged.
  for (int64_t d = 0; d < hs; ++d) y[d] = x[d];
  if (isTwoDimRotary(pe_type)) {
    // Each position selects a table row of 2 * r values, so the table must hold at least max
    // position + 1 rows. The callers check this before rotating.
    rotateSpan(x, y, table + positions[0] * 2 * r, 0, r, isInterleaved(pe_type));
    // The second half, dimensions r to 2r, uses the second position. For these types, hs equals 2
    // * r.
    rotateSpan(x, y, table + positions[1] * 2 * r, r, r, isInterleaved(pe_type));
  } else {
    rotateSpan(x, y, table + positions[0] * 2 * r, 0, r, isInterleaved(pe_type));
  }
}

// ---- encoder families --------------------------------------------------------------------

enum class Family { kThroughput, kPacked, kLatency, kDefault, kDefaultPacked, kFlash, kFlashPacked };

// Packed families must be launched with pack mode on and the others with it off; checkArguments
// refuses any mismatch.
inline bool familyPacks(Family f) {
  return f == Family::kPacked || f == Family::kDefaultPacked || f == Family::kFlashPacked;
}

// The 38 arguments of an encoder launch, widened.
struct EncoderArgs {
  const void *q, *k, *v, *mask, *bias;
  void *out, *ws;
  // Extents: batch, query and key sequence lengths, the bias table's row and column counts, query
  // and key/value head counts, and head size.
  int64_t B, Sq, Sk, peQ, peK, Hq, Hkv, hs;
  float neg_limit, factor;
  bool after_qk;
  int mask_mode;
  bool pack;
  // In pack mode, the token count across all batch entries; the per-entry lengths must sum to it.
  int64_t total;
  int pe_type;
  // Only the flash families read this, and they need both tile sizes to be at least 1.
  AttnTileInfo tile;
  // Element strides of the batch, token and head dimensions of q, k and v; the head dimension
  // itself is contiguous.
  int64_t qbs, qseq, qhead, kbs, kseq, khead, vbs, vseq, vhead;
  // Set to stop the latency family from splitting keys across chunks even when a workspace is
  // given.
  bool one_pass;
  // When set, keys, values, scaled queries and probabilities are rounded to TF32 before each
  // matrix product.
  bool tf32;
  const ovraTransformerAttentionQuantizeStruct* quant;  // null: not quantised
};

// Where batch entry b's rows and keys live.
struct Sequence {
  // rows and keys are equal in pack mode. token0 is the entry's first token in the packed token
  // dimension, and 0 otherwise.
  int64_t rows, keys, token0;
};

// E: element of query, key, value and output (T, or signed char); T: mask
// and bias type; Tc: compute type.
template <typename E, typename T, typename Tc>
class EncoderKernel {
 public:
  EncoderKernel(const EncoderArgs& a, Family family) : a_(a), family_(family) {}

  // Order: validate, work out each entry's lengths, check every device range, choose split mode,
  // then run one task per (entry, head, 32-row block). Refusals return before any output is
  // written. Allocation or thread failures give kKernelFailed.
  int run() {
    const int refused = checkArguments();
    if (refused != kKernelOk) return refused;
    // checkArguments returns Ok for B == 0 without looking at the other arguments, so the kernel
    // stops here before touching any pointer.
    if (a_.B == 0) return kKernelOk;
    std::vector<Sequence> seqs;
    try {
      seqs.resize(static_cast<size_t>(a_.B));
    } catch (...) {
      return kKernelFailed;
    }
    // Refused in pack mode when a length is negative or above Sq, or when the lengths do not sum
    // to total.
    if (!sequences(seqs.data())) return kKernelRefused;
    if (!extentsOk(seqs.data())) return kKernelRefused;
    // Split mode writes only workspace partials and never the output. A later postReduce launch
    // must combine them.
    split_ = family_ == Family::kLatency && a_.ws != nullptr && !a_.one_pass;
    if (split_) {
      if (a_.quant != nullptr) return kKernelRefused;
      // The chunk count comes from the launch's y dimension, the same value postReduce reads, so
      // the two launches agree on the workspace layout.
      chunks_ = std::max<int64_t>(1, ovra_extra::device::currentLaunch().dim.y);
      // One record of hs + 2 floats, {max, sum, accumulator}, per chunk, for each (entry, head,
      // query row) up to Sq.
      if (!denseOk<float>(a_.ws, a_.B * a_.Hq * a_.Sq * chunks_ * (a_.hs + 2))) return kKernelRefused;
    }
    // Tasks: (batch entry, query head, block of query rows).
    constexpr int64_t kRows = 32;
    std::vector<int64_t> first_task;
    try {
      first_task.resize(static_cast<size_t>(a_.B) + 1);
    } catch (...) {
      return kKernelFailed;
    }
    // Prefix sums of tasks per entry. For Hq = 2 and rows {40, 0, 10}, entries get 4, 0 and 2
    // tasks, so first_task = {0, 4, 4, 6}.
    first_task[0] = 0;
    for (int64_t b = 0; b < a_.B; ++b)
      first_task[b + 1] = first_task[b] + a_.Hq * ((seqs[b].rows + kRows - 1) / kRows);
    const Sequence* sq = seqs.data();
    const int64_t* ft = first_task.data();
    return forTasks(first_task[a_.B], 1, [&](int64_t begin, int64_t end) {
      std::vector<float> buf;
      for (int64_t t = begin; t < end; ++t) {
        // Finds the last entry whose first task is at most t, which skips empty entries. With {0,
        // 4, 4, 6}, t = 4 maps to entry 2, not entry 1.
        const int64_t b = std::upper_bound(ft, ft + a_.B + 1, t) - ft - 1;
        const int64_t within = t - ft[b];
        const int64_t blocks = (sq[b].rows + kRows - 1) / kRows;
        // Blocks vary fastest. With 2 blocks per head, within = 3 means head 1 and r0 = 32.
        const int64_t h = within / blocks, r0 = (within % blocks) * kRows;
        // r1 is capped at the entry's row count, so the last block of 40 rows covers rows 32 to
        // 39.
        block(b, h, sq[b], r0, std::min(sq[b].rows, r0 + kRows), buf);
      }
    });
  }

 private:
  using A = ComputeType<Tc>;
  // int8 elements take the exact-integer path instead of the matrix-unit products.
  static constexpr bool kQuant = std::is_same<E, signed char>::value;

  int checkArguments() const {
    if (familyPacks(family_) != a_.pack) return kKernelRefused;
    // Flash families need positive tile sizes, even though the arithmetic here does not tile.
    if ((family_ == Family::kFlash || family_ == Family::kFlashPacked) && (a_.tile.tile_q < 1 || a_.tile.tile_k < 1))
      return kKernelRefused;
    if (a_.B < 0) return kKernelRefused;
    if (a_.B == 0) return kKernelOk;
    // Each key/value head serves Hq / Hkv query heads, so Hq must be a multiple of Hkv.
    if (a_.Hq < 1 || a_.Hkv < 1 || a_.Hq % a_.Hkv != 0 || a_.hs < 1 || a_.Sq < 1 || a_.Sk < 1) return kKernelRefused;
    const int m = a_.mask_mode;
    if (m != OVRA_ATTN_MASK_NONE && m != OVRA_ATTN_MASK_NT && m != OVRA_ATTN_MASK_NTT && m != OVRA_ATTN_MASK_N &&
        m != OVRA_ATTN_MASK_NHTT && m != OVRA_ATTN_MASK_CAUSAL)
      return kKernelRefused;
    // In pack mode the mask pointer holds the per-entry lengths, so the only masks left are length
    // and causal.
    if (a_.pack && (m != OVRA_ATTN_MASK_N && m != OVRA_ATTN_MASK_CAUSAL)) return kKernelRefused;
    if (a_.pe_type < 0 || a_.pe_type > 6) return kKernelRefused;
    // The bias is read at query row i < Sq and key j < Sk, so its tables must be at least that
    // large.
    if (hasBias() && (a_.peQ < a_.Sq || a_.peK < a_.Sk)) return kKernelRefused;
    return kKernelOk;
  }

  // Types 3 and 4 add a [Hq, peQ, peK] table to the scores.
  bool hasBias() const { return a_.pe_type == 3 || a_.pe_type == 4; }
  // True whenever the mask pointer must be read as B int32 lengths rather than additive values.
  bool usesLengths() const { return a_.pack || a_.mask_mode == OVRA_ATTN_MASK_N; }

  // Rows, keys and first token of each batch entry; packed lengths are checked.
  bool sequences(Sequence* seqs) {
    // Without packing, every entry has the full Sq rows and Sk keys and starts at token 0 of its
    // own batch slice.
    if (!a_.pack) {
      for (int64_t b = 0; b < a_.B; ++b) seqs[b] = {a_.Sq, a_.Sk, 0};
      return true;
    }
    if (!denseOk<int32_t>(a_.mask, a_.B)) return false;
    const int32_t* len = static_cast<const int32_t*>(a_.mask);
    int64_t start = 0;
    for (int64_t b = 0; b < a_.B; ++b) {
      // Bounding each length by Sq keeps packed rows within the Sq rows per head that the
      // workspace provides.
      if (len[b] < 0 || len[b] > a_.Sq) return false;
      seqs[b] = {len[b], len[b], start};
      start += len[b];
    }
    // Example: lengths {3, 5} give token0 = {0, 3}, and total must be 8.
    return start == a_.total;
  }

  bool extentsOk(const Sequence* seqs) const {
    // In pack mode, every entry shares one token dimension of total tokens.
    const int64_t q_tokens = a_.pack ? a_.total : a_.Sq, k_tokens = a_.pack ? a_.total : a_.Sk;
    (void)seqs;
    Span q, k, v;
    // Outermost to innermost: batch, token, head, then hs contiguous values.
    q.add(a_.B, a_.qbs).add(q_tokens, a_.qseq).add(a_.Hq, a_.qhead).add(a_.hs, 1);
    k.add(a_.B, a_.kbs).add(k_tokens, a_.kseq).add(a_.Hkv, a_.khead).add(a_.hs, 1);
    v.add(a_.B, a_.vbs).add(k_tokens, a_.vseq).add(a_.Hkv, a_.vhead).add(a_.hs, 1);
    if (!spanOk<E>(a_.q, q) || !spanOk<E>(a_.k, k) || !spanOk<E>(a_.v, v)) return false;
    // The output is always dense [rows, Hq, hs], whatever the input strides.
    const int64_t out_rows = a_.pack ? a_.total : a_.B * a_.Sq;
    if (!denseOk<E>(a_.out, out_rows * a_.Hq * a_.hs) || a_.out == nullptr) return false;
    // Types 3 and 4 need a bias table of Hq * peQ * peK elements.
    if (hasBias() && !denseOk<T>(a_.bias, a_.Hq * a_.peQ * a_.peK)) return false;
    // In pack mode, sequences has already checked the B lengths.
    if (a_.pack) return true;  // the lengths were read already
    switch (a_.mask_mode) {
      // NT: one additive row per entry; NTT: one per query row; NHTT: one per (head, query row).
      // Each row is Sk long.
      case OVRA_ATTN_MASK_NT: return denseOk<T>(a_.mask, a_.B * a_.Sk);
      case OVRA_ATTN_MASK_NTT: return denseOk<T>(a_.mask, a_.B * a_.Sq * a_.Sk);
      case OVRA_ATTN_MASK_NHTT: return denseOk<T>(a_.mask, a_.B * a_.Hq * a_.Sq * a_.Sk);
      case OVRA_ATTN_MASK_N: return denseOk<int32_t>(a_.mask, a_.B);
      default: return true;
    }
  }

  // Rows [r0, r1) of query head h of batch entry b. Floating data: the
  // block's scores and its P V are matrix products on the device's matrix
  // unit (this worker alone); int8 data keeps its exact integer sums.
  void block(int64_t b, int64_t h, const Sequence& s, int64_t r0, int64_t r1, std::vector<float>& buf) const {
    // g maps a query head to its key/value head. With Hq = 8 and Hkv = 2, heads 0–3 read key/value
    // head 0 and heads 4–7 read head 1.
    const int64_t hs = a_.hs, nk = s.keys, g = h / (a_.Hq / a_.Hkv), rows = r1 - r0;
    // Layout: keys [nk, hs], values [nk, hs], scores [rows, nk], probabilities [rows, nk], queries
    // [rows, hs], accumulator [rows, hs]. The vector is reused across a worker's tasks.
    buf.resize(static_cast<size_t>(2 * nk * hs + rows * (2 * nk + 2 * hs)));
    float* kf = buf.data();
    float* vf = kf + nk * hs;
    float* sc = vf + nk * hs;    // [rows, nk]
    float* p = sc + rows * nk;   // [rows, nk]
    float* qv = p + rows * nk;   // [rows, hs]
    float* acc = qv + rows * hs; // [rows, hs]
    const E* kp = static_cast<const E*>(a_.k);
    const E* vp = static_cast<const E*>(a_.v);
    // The keys and values of head g are loaded once and shared by every row of the block.
    for (int64_t j = 0; j < nk; ++j) {
      const int64_t tok = s.token0 + j;
      const int64_t ko = b * a_.kbs + tok * a_.kseq + g * a_.khead, vo = b * a_.vbs + tok * a_.vseq + g * a_.vhead;
      for (int64_t d = 0; d < hs; ++d) {
        kf[j * hs + d] = load(kp, ko + d);
        vf[j * hs + d] = load(vp, vo + d);
      }
      // Rounding the inputs before the products keeps TF32 runs matching a TF32 matrix unit.
      if (a_.tf32) {
        for (int64_t d = 0; d < hs; ++d) {
          kf[j * hs + d] = roundTf32(kf[j * hs + d]);
          vf[j * hs + d] = roundTf32(vf[j * hs + d]);
        }
      }
    }
    // The int8 path handles one row at a time, reusing the first row's slots of qv, sc and p.
    if constexpr (kQuant) {
      for (int64_t i = r0; i < r1; ++i) {
        quantisedScores(b, h, s, i, kf, qv, sc);
        if (split_) {
          partials(b, h, i, nk, sc, vf, acc);
        } else {
          quantisedOutput(b, h, s, i, nk, sc, p, vf);
        }
      }
    } else {
      // All rows of the block are staged first so that one product covers them.
      for (int64_t i = r0; i < r1; ++i) scaledQuery(b, h, s, i, qv + (i - r0) * hs);
      // sc[rows, nk] = qv[rows, hs] times the transpose of kf[nk, hs], with leading dimensions hs,
      // hs and nk.
      requireMath(keshGemm(KESH_MATH_OP_N, KESH_MATH_OP_T, rows, nk, hs, 1.0f, qv, KESH_MATH_FLOAT, hs, kf,
                           KESH_MATH_FLOAT, hs, 0.0f, sc, KESH_MATH_FLOAT, nk));
      for (int64_t i = r0; i < r1; ++i) {
        float* row = sc + (i - r0) * nk;
        for (int64_t j = 0; j < nk; ++j) {
          // The product is rounded to the compute type. When the factor comes after the product,
          // the scaled value is rounded again.
          const float x = A::round(row[j]);
          row[j] = a_.after_qk ? A::round(x * a_.factor) : x;
        }
        // Bias and masks are applied after scaling, so neg_limit is not multiplied by the factor.
        addMasks(b, h, s, i, row);
        if (split_) {
          partials(b, h, i, nk, row, vf, acc);
        } else {
          float* pr = p + (i - r0) * nk;
          // Probabilities are rounded to the compute type, then to TF32 when that is on, before
          // the P V product.
          softmaxRow(row, pr, nk, [](float x) { return A::round(x); });
          if (a_.tf32)
            for (int64_t j = 0; j < nk; ++j) pr[j] = roundTf32(pr[j]);
        }
      }
      // Split mode leaves the output to postReduce.
      if (split_) return;
      // acc[rows, hs] = p[rows, nk] times vf[nk, hs].
      requireMath(keshGemm(KESH_MATH_OP_N, KESH_MATH_OP_N, rows, hs, nk, 1.0f, p, KESH_MATH_FLOAT, nk, vf,
                           KESH_MATH_FLOAT, hs, 0.0f, acc, KESH_MATH_FLOAT, hs));
      for (int64_t i = r0; i < r1; ++i) {
        E* out = static_cast<E*>(a_.out) + outRow(b, h, s, i);
        for (int64_t d = 0; d < hs; ++d) store(out, d, acc[(i - r0) * hs + d]);
      }
    }
  }

  int64_t outRow(int64_t b, int64_t h, const Sequence& s, int64_t i) const {
    // Packed rows are numbered across all tokens; otherwise each entry owns Sq rows. Either way
    // the layout is [row, Hq, hs].
    const int64_t row = a_.pack ? s.token0 + i : b * a_.Sq + i;
    return (row * a_.Hq + h) * a_.hs;
  }

  // Query row i, scaled before the product unless the factor comes after it.
  void scaledQuery(int64_t b, int64_t h, const Sequence& s, int64_t i, float* qv) const {
    const int64_t hs = a_.hs;
    // token0 is added to the row index so that packed entries read their own tokens. The batch
    // stride is applied too.
    const E* qp = static_cast<const E*>(a_.q) + b * a_.qbs + (s.token0 + i) * a_.qseq + h * a_.qhead;
    for (int64_t d = 0; d < hs; ++d) qv[d] = load(qp, d);
    // When the factor comes before the product, it scales the query, and the result is rounded to
    // the compute type.
    if (!a_.after_qk)
      for (int64_t d = 0; d < hs; ++d) qv[d] = A::round(qv[d] * a_.factor);
    if (a_.tf32)
      for (int64_t d = 0; d < hs; ++d) qv[d] = roundTf32(qv[d]);
  }

  // Int8 scores of query row i against the nk keys (then bias and masks).
  void quantisedScores(int64_t b, int64_t h, const Sequence& s, int64_t i, const float* kf, float* qv,
                       float* sc) const {
    const int64_t hs = a_.hs, nk = s.keys;
    const E* qp = static_cast<const E*>(a_.q) + b * a_.qbs + (s.token0 + i) * a_.qseq + h * a_.qhead;
    for (int64_t d = 0; d < hs; ++d) qv[d] = load(qp, d);
    // The integer products are summed exactly and scaled before the one
    // rounding to the compute type: a raw int8 dot product leaves half's
    // range long before its scaled value does.
    const ovraTransformerAttentionQuantizeStruct& qz = *a_.quant;
    // Stored int8 values are scaled by scale / 2^pos, and this undoes both scalings and applies
    // the factor whatever after_qk says. For example, q_pos = k_pos = -3, unit scales and factor
    // 0.5 give 1/128, so a sum of 640 becomes 5.
    const double to_score = std::ldexp(1.0, qz.q_pos + qz.k_pos) /
                            (static_cast<double>(qz.q_scale) * static_cast<double>(qz.k_scale)) * a_.factor;
    for (int64_t j = 0; j < nk; ++j)
      sc[j] = A::round(static_cast<float>(static_cast<double>(integerDot(qv, kf + j * hs, hs)) * to_score));
    addMasks(b, h, s, i, sc);
  }

  // The position bias and the masks of query row i on its nk scores.
  void addMasks(int64_t b, int64_t h, const Sequence& s, int64_t i, float* sc) const {
    const int64_t nk = s.keys;
    if (hasBias()) {
      // Bias row (h, i), first nk columns. checkArguments made sure peQ ≥ Sq and peK ≥ Sk.
      const T* bias = static_cast<const T*>(a_.bias) + (h * a_.peQ + i) * a_.peK;
      for (int64_t j = 0; j < nk; ++j) sc[j] = A::round(sc[j] + load(bias, j));
    }
    const T* add = nullptr;
    // Pack mode is treated as length masking, which selects no additive mask. The keys were
    // already cut to the entry's length.
    switch (a_.pack ? OVRA_ATTN_MASK_N : a_.mask_mode) {
      case OVRA_ATTN_MASK_NT: add = static_cast<const T*>(a_.mask) + b * a_.Sk; break;
      case OVRA_ATTN_MASK_NTT: add = static_cast<const T*>(a_.mask) + (b * a_.Sq + i) * a_.Sk; break;
      case OVRA_ATTN_MASK_NHTT: add = static_cast<const T*>(a_.mask) + ((b * a_.Hq + h) * a_.Sq + i) * a_.Sk; break;
      default: break;
    }
    if (add != nullptr)
      for (int64_t j = 0; j < nk; ++j) sc[j] = A::round(sc[j] + load(add, j));
    // Keys from len onward get neg_limit. For len = 3 and nk = 5, keys 3 and 4 are masked. A
    // negative len masks every key, and one ≥ nk masks none.
    if (usesLengths() && !a_.pack) {
      const int64_t len = static_cast<const int32_t*>(a_.mask)[b];
      for (int64_t j = std::max<int64_t>(0, len); j < nk; ++j) sc[j] = a_.neg_limit;
    }
    // Causal masking runs last, so keys after row i get exactly neg_limit, overriding any bias or
    // additive mask.
    if (a_.mask_mode == OVRA_ATTN_MASK_CAUSAL)
      for (int64_t j = i + 1; j < nk; ++j) sc[j] = a_.neg_limit;
  }

  // Split latency kernel: {m, l, acc} of each key chunk into the workspace.
  void partials(int64_t b, int64_t h, int64_t i, int64_t nk, const float* sc, const float* vf, float* acc) const {
    // chunk = ceil(nk / C). For nk = 10 and C = 4, the chunks are [0,3), [3,6), [6,9) and [9,10).
    const int64_t hs = a_.hs, chunk = (nk + chunks_ - 1) / chunks_;
    // Workspace row (b, h, i) holds C records of {m, l, acc[hs]}, the layout postReduce reads.
    float* w = static_cast<float*>(a_.ws) + ((b * a_.Hq + h) * a_.Sq + i) * chunks_ * (hs + 2);
    for (int64_t c = 0; c < chunks_; ++c, w += hs + 2) {
      // Both ends are capped at nk. For nk = 5 and C = 4, chunk = 2 and the last chunk is [5,5),
      // which is empty.
      const int64_t j0 = std::min(nk, c * chunk), j1 = std::min(nk, j0 + chunk);
      float m = -std::numeric_limits<float>::infinity();
      for (int64_t j = j0; j < j1; ++j) m = sc[j] > m ? sc[j] : m;
      double l = 0;
      for (int64_t d = 0; d < hs; ++d) acc[d] = 0.f;
      // Empty or fully -infinity chunks keep m = -infinity, l = 0 and a zero accumulator;
      // postReduce skips such records.
      if (m != -std::numeric_limits<float>::infinity()) {
        for (int64_t j = j0; j < j1; ++j) {
          const float e = std::exp(sc[j] - m);
          l += e;
          axpy(acc, e, vf + j * hs, hs);
        }
      }
      // Stored unnormalised and unrounded: m, the sum of exp(s - m), and the sum of exp(s - m) *
      // v.
      w[0] = m;
      w[1] = static_cast<float>(l);
      for (int64_t d = 0; d < hs; ++d) w[2 + d] = acc[d];
    }
  }

  // Int8: quantised probabilities, exact integer sums, quantised output.
  void quantisedOutput(int64_t b, int64_t h, const Sequence& s, int64_t i, int64_t nk, const float* sc, float* p,
                       const float* vf) const {
    const ovraTransformerAttentionQuantizeStruct& qz = *a_.quant;
    const int64_t hs = a_.hs;
    // Probabilities are rounded to the compute type first, then mapped to int8 with the softmax
    // output scale.
    softmaxRow(sc, p, nk, [](float x) { return A::round(x); });
    // With softmax_out_pos = -7 and scale 1, to_p = 128, so p = 0.5 becomes 64.
    const double to_p = static_cast<double>(qz.softmax_out_scale) / std::ldexp(1.0, qz.softmax_out_pos);
    for (int64_t j = 0; j < nk; ++j) p[j] = static_cast<float>(roundSaturate(p[j] * to_p, qz.round_mode));
    // from_sum turns the integer sum back into a real value, and to_out applies the output's scale
    // and position. Rounding and saturation happen only once, at the end.
    const double from_sum = std::ldexp(1.0, qz.softmax_out_pos + qz.v_pos) /
                            (static_cast<double>(qz.softmax_out_scale) * static_cast<double>(qz.v_scale));
    const double to_out = static_cast<double>(qz.qkv_out_scale) / std::ldexp(1.0, qz.qkv_out_pos);
    signed char* out = static_cast<signed char*>(a_.out) + outRow(b, h, s, i);
    for (int64_t d = 0; d < hs; ++d) {
      int64_t sum = 0;
      // p and vf hold integers as floats, so the int64 sum is exact.
      for (int64_t j = 0; j < nk; ++j) sum += static_cast<int64_t>(p[j]) * static_cast<int64_t>(vf[j * hs + d]);
      out[d] = static_cast<signed char>(roundSaturate(static_cast<double>(sum) * from_sum * to_out, qz.round_mode));
    }
  }

  // A copy, so each task reads the same arguments; only run writes split_ and chunks_, and it does
  // so before any task starts.
  const EncoderArgs a_;
  const Family family_;
  // Set by run, then read by every block; it decides whether rows end in partials or in output.
  bool split_ = false;
  // Stays 1 unless split mode takes the count from the launch.
  int64_t chunks_ = 1;
};

// The body of every kernels_array family.
template <typename T, typename Q, QuantMode QM, typename Tc>
int encoderFamily(Family family, const void* query, const void* key, const void* value, const void* mask,
                  void* output, void* workspace, void* position_embedding_bias, int batch, int seq_q, int seq_kv,
                  int pe_seq_len_q, int pe_seq_len_k, int head_num_q, int head_num_kv, int head_size,
                  float neg_limit, float query_factor, bool is_mul_factor_after_qk, ovraAttentionMaskMode_t mask_mode,
                  bool is_pack_mode, int pack_total_seq, ovraTransformerAttentionPositionEmbeddingType_t pe_type,
                  const AttentionQuantParam<QM>& quant_param, AttnTileInfo tile, int q_bs_stride, int q_seq_stride,
                  int q_head_stride, int k_bs_stride, int k_seq_stride, int k_head_stride, int v_bs_stride,
                  int v_seq_stride, int v_head_stride, bool one_pass) {
  using E = std::conditional_t<std::is_void<Q>::value, T, Q>;
  // Filled in the order of EncoderArgs' fields. tf32 starts as false and quant as null.
  EncoderArgs a{query,
                key,
                value,
                mask,
                position_embedding_bias,
                output,
                workspace,
                batch,
                seq_q,
                seq_kv,
                pe_seq_len_q,
                pe_seq_len_k,
                head_num_q,
                head_num_kv,
                head_size,
                neg_limit,
                query_factor,
                is_mul_factor_after_qk,
                static_cast<int>(mask_mode),
                is_pack_mode,
                pack_total_seq,
                static_cast<int>(pe_type),
                tile,
                q_bs_stride,
                q_seq_stride,
                q_head_stride,
                k_bs_stride,
                k_seq_stride,
                k_head_stride,
                v_bs_stride,
                v_seq_stride,
                v_head_stride,
                one_pass,
                false,
                nullptr};
  // Per-tensor quantisation points quant into quant_param, which lives for the whole call.
  if constexpr (QM == PER_TENSOR) {
    a.quant = &quant_param.quant;
  } else {
    // TF32 applies only when both the data and compute types are float.
    a.tf32 = quant_param.use_tf32 && std::is_same<T, float>::value && std::is_same<Tc, float>::value;
  }
  // E is the int8 type Q when given, otherwise T, so q, k, v and the output share one element
  // type.
  return EncoderKernel<E, T, Tc>(a, family).run();
}

// ---- reduction pass ---------------------------------------------------------------------------

// Combines the chunks {m, l, acc} of every row (C = the launch's dim.y).
template <typename T>
int postReduce(void* output, const void* workspace, int batch, int head_num_q, int head_size, int seq_q, int seq_kv) {
  // Merges the split latency partials by scaling each chunk's l and accumulator with exp(m_c - m)
  // relative to the row maximum, then dividing. seq_kv is only checked for sign.
  if (batch < 0 || head_num_q < 0 || head_size < 0 || seq_q < 0 || seq_kv < 0) return kKernelRefused;
  const int64_t B = batch, H = head_num_q, hs = head_size, Sq = seq_q;
  // Must equal the dim.y of the encoder launch that wrote the workspace, because the record count
  // per row comes from it.
  const int64_t C = std::max<int64_t>(1, ovra_extra::device::currentLaunch().dim.y);
  const int64_t rows = B * H * Sq;
  // No rows or an empty head leave nothing to write.
  if (rows == 0 || hs == 0) return kKernelOk;
  if (!denseOk<float>(workspace, rows * C * (hs + 2)) || !denseOk<T>(output, rows * hs)) return kKernelRefused;
  const float* ws = static_cast<const float*>(workspace);
  T* out = static_cast<T*>(output);
  // A grain of 16 rows per scheduling unit; each worker keeps its own double accumulator.
  return forTasks(rows, 16, [&](int64_t begin, int64_t end) {
    std::vector<double> acc(static_cast<size_t>(hs));
    for (int64_t r = begin; r < end; ++r) {
      const float* w = ws + r * C * (hs + 2);
      float m = -std::numeric_limits<float>::infinity();
      // The row maximum over the chunk maxima; -infinity means no chunk saw a finite score.
      for (int64_t c = 0; c < C; ++c) m = w[c * (hs + 2)] > m ? w[c * (hs + 2)] : m;
      double l = 0;
      std::fill(acc.begin(), acc.end(), 0.0);
      if (m != -std::numeric_limits<float>::infinity()) {
        for (int64_t c = 0; c < C; ++c) {
          const float* e = w + c * (hs + 2);
          // Empty or fully masked chunks would otherwise give exp(-inf - m) times zero
          // contributions.
          if (e[0] == -std::numeric_limits<float>::infinity()) continue;
          // Rescales to the common maximum. For chunk maxima {2, 0}, the weights are {1, e^-2}, so
          // the second chunk's l and accumulator count e^-2 times as much.
          const double f = std::exp(static_cast<double>(e[0]) - m);
          l += f * e[1];
          for (int64_t d = 0; d < hs; ++d) acc[d] += f * e[2 + d];
        }
      }
      // Row r = (b * H + h) * Sq + i; the output is [batch, seq_q, heads, head_size].
      const int64_t i = r % Sq, h = (r / Sq) % H, b = r / Sq / H;
      T* o = out + ((b * Sq + i) * H + h) * hs;
      // Rows where every key was masked have l = 0 and get zeros rather than a division by zero.
      for (int64_t d = 0; d < hs; ++d) store(o, d, l > 0 ? static_cast<float>(acc[d] / l) : 0.f);
    }
  });
}

// ---- rotary pre-pass ---------------------------------------------------------------------------

template <typename T>
int positionEmbedding(const void* query, const void* key, void* rotary_query, void* rotary_key, const void* bias,
                      const void* token_offset, int batch, int head_num_q, int head_num_kv, int head_size, int seq_q,
                      int seq_kv, int rotary_embedding_dim, bool is_2d_token_offset,
                      const ovraTransformerAttentionStridesStruct& in, const ovraTransformerAttentionStridesStruct& out,
                      int pe_type) {
  // Writes rotated copies of query and key; the token dimension is L = max(Sq, Sk).
  if (batch < 0) return kKernelRefused;
  if (batch == 0) return kKernelOk;
  const int64_t B = batch, Hq = head_num_q, Hkv = head_num_kv, hs = head_size, Sq = seq_q, Sk = seq_kv;
  const int64_t r = rotary_embedding_dim, L = std::max(Sq, Sk);
  // Only rotary types are accepted, with an even r of at least 2 so that every dimension in the
  // span is paired.
  if (!isRotaryType(pe_type) || Hq < 1 || Hkv < 1 || hs < 1 || Sq < 1 || Sk < 1 || r < 2 || r % 2 != 0)
    return kKernelRefused;
  // Two-dimensional types split the head into two rotated halves, so hs must be exactly 2 * r; the
  // others rotate the first r of hs dimensions.
  if (isTwoDimRotary(pe_type) ? 2 * r != hs : r > hs) return kKernelRefused;
  // Offsets are laid out as [B, 2, L] positions for two-dimensional types, [B, L] per-token
  // offsets, or B per-entry offsets.
  const int64_t offsets = isTwoDimRotary(pe_type) ? B * 2 * L : (is_2d_token_offset ? B * L : B);
  if (!denseOk<int32_t>(token_offset, offsets)) return kKernelRefused;
  const int32_t* off = static_cast<const int32_t*>(token_offset);
  // Position(s) of token t of batch entry b.
  auto positions = [&](int64_t b, int64_t t, int64_t* p) {
    if (isTwoDimRotary(pe_type)) {
      // Two-dimensional types take both positions directly from the table rows b*2 and b*2 + 1.
      p[0] = off[(b * 2) * L + t];
      p[1] = off[(b * 2 + 1) * L + t];
    } else {
      // Otherwise the position is the token index plus an offset, per entry or per token. An
      // offset of 5 gives positions 5..8 for L = 4.
      p[0] = t + (is_2d_token_offset ? off[b * L + t] : off[b]);
      p[1] = p[0];
    }
  };
  // Every position is checked before any write. The largest one sizes the table: max 8 needs 9
  // rows of 2 * r values.
  int64_t max_p = 0;
  for (int64_t b = 0; b < B; ++b)
    for (int64_t t = 0; t < L; ++t) {
      int64_t p[2];
      positions(b, t, p);
      if (p[0] < 0 || p[1] < 0) return kKernelRefused;
      max_p = std::max(max_p, std::max(p[0], p[1]));
    }
  // Each position selects a table row of 2 * r elements, so the table needs max_p + 1 rows.
  if (!denseOk<T>(bias, (max_p + 1) * 2 * r)) return kKernelRefused;
  // Group 0 is the query (and rotary query), group 1 the key (and rotary key).
  auto span = [&](const ovraTransformerAttentionStridesStruct& s, int grp, int64_t seq, int64_t heads) {
    Span sp;
    const ovraTransformerAttentionStridesStruct::Group& g = s.group[grp];
    sp.add(B, g.bs_stride).add(seq, g.seq_stride).add(heads, g.head_stride).add(hs, 1);
    return sp;
  };
  // Inputs use the in strides and outputs the out strides. Group 0 spans Sq tokens and Hq heads,
  // group 1 spans Sk tokens and Hkv heads.
  if (!spanOk<T>(query, span(in, 0, Sq, Hq)) || !spanOk<T>(key, span(in, 1, Sk, Hkv)) ||
      !spanOk<T>(rotary_query, span(out, 0, Sq, Hq)) || !spanOk<T>(rotary_key, span(out, 1, Sk, Hkv)))
    return kKernelRefused;
  const T* table = static_cast<const T*>(bias);
  // One task per (batch entry, token): the query heads, then the key heads.
  return forTasks(B * L, 8, [&](int64_t begin, int64_t end) {
    // One scratch of 2 * hs floats per worker: x holds the source row and y its rotation.
    std::vector<float> x(static_cast<size_t>(2 * hs));
    float* y = x.data() + hs;
    for (int64_t task = begin; task < end; ++task) {
      const int64_t b = task / L, t = task % L;
      int64_t p[2];
      positions(b, t, p);
      for (int grp = 0; grp < 2; ++grp) {
        // Tokens past a group's own length are skipped, because L covers the longer of the two
        // sequences.
        if (t >= (grp == 0 ? Sq : Sk)) continue;
        const T* src = static_cast<const T*>(grp == 0 ? query : key);
        T* dst = static_cast<T*>(grp == 0 ? rotary_query : rotary_key);
        for (int64_t h = 0; h < (grp == 0 ? Hq : Hkv); ++h) {
          const ovraTransformerAttentionStridesStruct::Group &gi = in.group[grp], &go = out.group[grp];
          // Source and destination offsets come from separate strides, so the outputs may be laid
          // out differently from the inputs.
          const int64_t si = b * gi.bs_stride + t * gi.seq_stride + h * gi.head_stride;
          const int64_t di = b * go.bs_stride + t * go.seq_stride + h * go.head_stride;
          for (int64_t d = 0; d < hs; ++d) x[d] = load(src, si + d);
          // Query and key of the same token share the same position(s).
          rotateRow(x.data(), y, hs, pe_type, r, table, p);
          for (int64_t d = 0; d < hs; ++d) store(dst, di + d, y[d]);
        }
      }
    }
  });
}

// ---- decoder step ------------------------------------------------------------------------------

template <typename T, typename Tc>
class DecoderKernel {
 public:
  struct Args {
    T* output;
    const T* query;
    const Tc *key, *value;
    Tc *key_cache, *value_cache;
    const T* bias;
    const int32_t *curr_idx, *token_offset;
    // L is the cache length per row and the bound on a step; pe_len counts rotary table rows and
    // pe_len_k bias columns per head; qbs and kbs are row strides.
    int64_t B, L, pe_len, pe_len_k, r, Hq, Hkv, hs, qbs, kbs, qhead;
    float factor;
    bool after_qk;
    // best_beams is laid out [B / beam, ngroup, beam]; each group covers groupLength consecutive
    // cache positions.
    int64_t ngroup, beam;
    const signed char* best_beams;
    // With idx_per_batch off, one curr_idx serves every row; offset_per_batch does the same for
    // token_offset.
    bool idx_per_batch, offset_per_batch, quant;
    int pe_type;
    // Optional per-token exponents; a null pointer counts as 0 in factor.
    const int32_t *k_pos, *v_pos;
    const float *k_scale, *v_scale;
  };
  explicit DecoderKernel(const Args& a) : a_(a) {}

  // Validates everything, reads each row's step, then runs two passes: store the new tokens into
  // the caches, then attend over positions 0..step.
  int run() {
    if (a_.B < 0) return kKernelRefused;
    if (a_.B == 0) return kKernelOk;
    if (a_.Hq < 1 || a_.Hkv < 1 || a_.Hq % a_.Hkv != 0 || a_.hs < 1 || a_.L < 1) return kKernelRefused;
    if (!extentsOk()) return kKernelRefused;
    std::vector<int64_t> steps;
    try {
      steps.resize(static_cast<size_t>(a_.B));
    } catch (...) {
      return kKernelFailed;
    }
    for (int64_t b = 0; b < a_.B; ++b) {
      // Row b writes and attends at position steps[b], which must lie in [0, L).
      steps[b] = a_.curr_idx[a_.idx_per_batch ? b : 0];
      if (steps[b] < 0 || steps[b] >= a_.L) return kKernelRefused;
      int64_t p[2];
      if (isRotaryType(a_.pe_type) && !rotaryPositions(b, steps[b], p)) return kKernelRefused;
      // Only groups that hold positions before the step are read through best_beams, so only those
      // entries must name a beam in [0, beam).
      if (a_.best_beams != nullptr && steps[b] > 0) {
        const int64_t n = b / a_.beam, k = b % a_.beam;
        // For step 7 with groupLength 3, groups 0–2 are checked.
        for (int64_t grp = 0; grp <= (steps[b] - 1) / groupLength(); ++grp) {
          const int64_t src = a_.best_beams[(n * a_.ngroup + grp) * a_.beam + k];
          if (src < 0 || src >= a_.beam) return kKernelRefused;
        }
      }
    }
    // Points into the local vector, which lives until run returns; both passes read it.
    steps_ = steps.data();
    // Every cache store before any read.
    int st = forTasks(a_.B * a_.Hkv, 8, [&](int64_t begin, int64_t end) {
      // Scratch for the dequantised key and its rotation.
      std::vector<float> x(static_cast<size_t>(2 * a_.hs));
      for (int64_t t = begin; t < end; ++t) storeNewToken(t / a_.Hkv, t % a_.Hkv, x.data());
    });
    if (st != kKernelOk) return st;
    // Starts only after every store has finished. attend reads slot steps[b] of its own row, and
    // with per-row steps or beams it may read another row's slot written in this same launch.
    return forTasks(a_.B * a_.Hq, 1, [&](int64_t begin, int64_t end) {
      std::vector<float> buf;
      for (int64_t t = begin; t < end; ++t) attend(t / a_.Hq, t % a_.Hq, buf);
    });
  }

 private:
  static constexpr bool kQuant = std::is_same<Tc, signed char>::value;

  // Ceiling division: L = 10 and ngroup = 4 give 3, so position 9 is in group 3.
  int64_t groupLength() const { return (a_.L + a_.ngroup - 1) / a_.ngroup; }
  // Selects the token_offset entry: row b when offsets are per row, otherwise 0.
  int64_t offsetRow(int64_t b) const { return a_.offset_per_batch ? b : 0; }

  bool extentsOk() const {
    const int64_t rows = a_.B;
    Span q;
    // Query rows use the qbs row stride and qhead head stride; each head holds hs contiguous
    // values.
    q.add(rows, a_.qbs).add(a_.Hq, a_.qhead).add(a_.hs, 1);
    Span kv;
    // Key and value rows both use kbs and hold Hkv * hs contiguous values.
    kv.add(rows, a_.kbs).add(a_.Hkv * a_.hs, 1);
    if (!spanOk<T>(a_.query, q) || !spanOk<Tc>(a_.key, kv) || !spanOk<Tc>(a_.value, kv)) return false;
    // Both caches are dense [B, Hkv, L, hs].
    const int64_t cache = rows * a_.Hkv * a_.L * a_.hs;
    if (!denseOk<Tc>(a_.key_cache, cache) || !denseOk<Tc>(a_.value_cache, cache)) return false;
    if (!denseOk<T>(a_.output, rows * a_.Hq * a_.hs) || !denseOk<int32_t>(a_.curr_idx, a_.idx_per_batch ? rows : 1))
      return false;
    if (a_.best_beams != nullptr) {
      if (a_.beam < 1 || a_.ngroup < 1 || rows % a_.beam != 0) return false;
      // One int8 source beam per (group of beams, position group, beam).
      if (!denseOk<signed char>(a_.best_beams, rows / a_.beam * a_.ngroup * a_.beam)) return false;
    }
    if (a_.pe_type == 3 || a_.pe_type == 4) {
      // Types 3 and 4 add the [Hq, pe_len_k] bias at columns below L, so pe_len_k must reach L.
      if (a_.pe_len_k < a_.L || !denseOk<T>(a_.bias, a_.Hq * a_.pe_len_k)) return false;
    } else if (isRotaryType(a_.pe_type)) {
      const int64_t r = a_.r;
      if (r < 2 || r % 2 != 0 || (isTwoDimRotary(a_.pe_type) ? 2 * r != a_.hs : r > a_.hs)) return false;
      // The rotary table has pe_len rows of 2 * r values. Positions are checked against pe_len in
      // rotaryPositions.
      if (!denseOk<T>(a_.bias, a_.pe_len * 2 * r)) return false;
      const int64_t per_row = isTwoDimRotary(a_.pe_type) ? 2 : 1;
      // Two-dimensional types read two offsets per row, the others one.
      if (!denseOk<int32_t>(a_.token_offset, (a_.offset_per_batch ? rows : 1) * per_row)) return false;
    } else if (a_.pe_type != 0) {
      return false;
    }
    if (kQuant) {
      const int64_t tokens = rows * a_.L;
      // int8 caches need a scale per (row, position) for keys and values.
      if (!denseOk<float>(a_.k_scale, tokens) || !denseOk<float>(a_.v_scale, tokens) || a_.k_scale == nullptr ||
          a_.v_scale == nullptr)
        return false;
      // Exponent arrays are optional, but when present they must cover every (row, position).
      if ((a_.k_pos != nullptr && !denseOk<int32_t>(a_.k_pos, tokens)) ||
          (a_.v_pos != nullptr && !denseOk<int32_t>(a_.v_pos, tokens)))
        return false;
    }
    return true;
  }

  // Table rows of the new token of row b at step p (false: outside the table).
  bool rotaryPositions(int64_t b, int64_t step, int64_t* p) const {
    const int64_t row = offsetRow(b);
    if (isTwoDimRotary(a_.pe_type)) {
      // Two-dimensional types take the positions as stored; the step is not added.
      p[0] = a_.token_offset[row * 2];
      p[1] = a_.token_offset[row * 2 + 1];
    } else {
      // Example: step 4 with offset 10 uses table row 14.
      p[0] = p[1] = step + a_.token_offset[row];
    }
    // Both positions must select a row that exists in the table.
    return p[0] >= 0 && p[1] >= 0 && p[0] < a_.pe_len && p[1] < a_.pe_len;
  }

  // Dequantisation factor of cache row r at position j (int8 caches).
  float factor(const int32_t* pos, const float* scale, int64_t r, int64_t j) const {
    const int64_t i = r * a_.L + j;
    // 2^pos / scale: pos = 3 and scale 2 give 4.
    return static_cast<float>(std::ldexp(1.0, pos ? pos[i] : 0)) / scale[i];
  }

  void storeNewToken(int64_t b, int64_t g, float* x) const {
    const int64_t hs = a_.hs, step = steps_[b];
    // Source is the new token's head g; destination is slot step of cache row (b, g).
    const int64_t src = b * a_.kbs + g * hs, dst = ((b * a_.Hkv + g) * a_.L + step) * hs;
    if (isRotaryType(a_.pe_type)) {
      float* y = x + hs;
      // int8 keys are dequantised with the (b, step) factor so that the rotation acts on real
      // values.
      const float kf = kQuant ? factor(a_.k_pos, a_.k_scale, b, step) : 1.f;
      for (int64_t d = 0; d < hs; ++d) x[d] = load(a_.key, src + d) * kf;
      int64_t p[2];
      // The return value was already checked in run, so the positions are in range here.
      rotaryPositions(b, step, p);
      rotateRow(x, y, hs, a_.pe_type, a_.r, a_.bias, p);
      for (int64_t d = 0; d < hs; ++d) {
        if constexpr (kQuant) {
          // Requantised with the same factor, rounding half to even and saturating to int8.
          a_.key_cache[dst + d] = static_cast<signed char>(roundSaturate(static_cast<double>(y[d]) / kf, 0));
        } else {
          store(a_.key_cache, dst + d, y[d]);
        }
      }
    } else {
      // Without rotation, keys are copied element by element in the cache type, so int8 values
      // stay raw.
      for (int64_t d = 0; d < hs; ++d) a_.key_cache[dst + d] = a_.key[src + d];
    }
    // Values are never rotated or rescaled when stored.
    for (int64_t d = 0; d < hs; ++d) a_.value_cache[dst + d] = a_.value[src + d];
  }

  void attend(int64_t b, int64_t h, std::vector<float>& buf) const {
    // n = step + 1 cached positions are attended, including the token just stored; there is no
    // mask.
    const int64_t hs = a_.hs, step = steps_[b], n = step + 1, g = h / (a_.Hq / a_.Hkv);
    // Scratch layout: query, rotation/load row, accumulator (hs each), then scores and
    // probabilities (n each).
    buf.resize(static_cast<size_t>(3 * hs + 2 * n));
    float* q = buf.data();
    float* y = q + hs;
    float* acc = y + hs;
    float* sc = acc + hs;
    float* p = sc + n;
    const T* qp = a_.query + b * a_.qbs + h * a_.qhead;
    for (int64_t d = 0; d < hs; ++d) q[d] = load(qp, d);
    if (isRotaryType(a_.pe_type)) {
      int64_t pos[2];
      rotaryPositions(b, step, pos);
      // The query is rotated with the same positions as its step's key.
      rotateRow(q, y, hs, a_.pe_type, a_.r, a_.bias, pos);
      std::copy(y, y + hs, q);
    }
    // Unlike the encoder, the pre-product factor is applied here without rounding to a compute
    // type.
    if (!a_.after_qk)
      for (int64_t d = 0; d < hs; ++d) q[d] *= a_.factor;
    for (int64_t j = 0; j < n; ++j) {
      const int64_t r = source(b, j);
      // Keys come from the row chosen by source, so a beam reads its ancestors' cache.
      for (int64_t d = 0; d < hs; ++d) y[d] = load(a_.key_cache, ((r * a_.Hkv + g) * a_.L + j) * hs + d);
      float s = dot(q, y, hs);
      // int8 scores are brought back to real values with the key's factor at (r, j).
      if (kQuant) s *= factor(a_.k_pos, a_.k_scale, r, j);
      if (a_.after_qk) s *= a_.factor;
      // Bias column j for head h, from the [Hq, pe_len_k] table.
      if (a_.pe_type == 3 || a_.pe_type == 4) s += load(a_.bias, h * a_.pe_len_k + j);
      sc[j] = s;
    }
    // Probabilities are left unrounded here.
    softmaxRow(sc, p, n, [](float x) { return x; });
    for (int64_t d = 0; d < hs; ++d) acc[d] = 0.f;
    for (int64_t j = 0; j < n; ++j) {
      const int64_t r = source(b, j);
      for (int64_t d = 0; d < hs; ++d) y[d] = load(a_.value_cache, ((r * a_.Hkv + g) * a_.L + j) * hs + d);
      // The value's dequantisation factor is folded into the probability, so the raw int8 values
      // are accumulated.
      axpy(acc, kQuant ? p[j] * factor(a_.v_pos, a_.v_scale, r, j) : p[j], y, hs);
    }
    // Output is dense [B, Hq, hs].
    T* o = a_.output + (b * a_.Hq + h) * hs;
    for (int64_t d = 0; d < hs; ++d) store(o, d, acc[d]);
  }

  // Cache row that holds position j of row b.
  int64_t source(int64_t b, int64_t j) const {
    // The newest position is always the row's own slot, just written in the first pass.
    if (a_.best_beams == nullptr || j == steps_[b]) return b;
    const int64_t n = b / a_.beam, k = b % a_.beam;
    // Example: beam 4, b = 6 gives n = 1 and k = 2; with groupLength 3 and j = 5, entry (1*4 +
    // 1)*4 + 2 = 22 names the source beam, so a value of 3 gives row 7.
    return n * a_.beam + a_.best_beams[(n * a_.ngroup + j / groupLength()) * a_.beam + k];
  }

  const Args a_;
  // Set by run before either pass and pointing into run's local vector.
  const int64_t* steps_ = nullptr;
};

// A device function of family F for one instance (the stub's parameters).
#define OVRA_ATTENTION_DEVICE_FN(NAME, FAMILY, ...)                                                                \
  template <typename T, typename Q, QuantMode QM, typename Tc __VA_ARGS__>                                         \
  int NAME OVRA_ATTENTION_PARAMS(AttentionQuantParam<QM>) {                                                        \
    (void)output_qk;                                                                                              \
    (void)reserved;                                                                                               \
    (void)act_pref;                                                                                               \
    (void)tensor_layout;                                                                                          \
    return ::attention_device::encoderFamily<T, Q, QM, Tc>(                                                       \
        FAMILY, query, key, value, mask, output, workspace, position_embedding_bias, batch, seq_q, seq_kv,        \
        pe_seq_len_q, pe_seq_len_k, head_num_q, head_num_kv, head_size, neg_limit, query_factor,                  \
        is_mul_factor_after_qk, mask_mode, is_pack_mode, pack_total_seq, position_embedding_type, quant_param,    \
        tile, q_bs_stride, q_seq_stride, q_head_stride, k_bs_stride, k_seq_stride, k_head_stride, v_bs_stride,    \
        v_seq_stride, v_head_stride, one_pass);                                                                   \
  }

}  // namespace attention_device

#endif  // OVRA_EXTRA_CORE_DEVICE_ATTENTION_H_
