#ifndef OVRA_EXTRA_CORE_DEVICE_SOFTMAX_ROWS_H_
#define OVRA_EXTRA_CORE_DEVICE_SOFTMAX_ROWS_H_
// The softmax of one row and the threaded row loop of the kernels that take
// softmaxes of rows (the softmax family, window and relative-position
// attention). Device code only: platform headers and the standard library.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "core/cpu_dispatch.h"
#include "core/device/vec_exp.h"
#include "core/device_code.h"

namespace softmax_device {

// Kernel results (non-zero: the queue reports the kernel as failed).
using ovra_extra::device::kKernelFailed;
using ovra_extra::device::kKernelOk;
using ovra_extra::device::kKernelRefused;
using ovra_extra::device::KernelResult;

// A worker's row buffer of n B's. Up to kKeptBytes it is the worker's own,
// kept from call to call (no allocation per row or per call); a larger one,
// or one asked for while the worker's is in use, lives as long as this.
template <typename B>
class RowBuffer {
 public:
  explicit RowBuffer(size_t n) {
    Kept& kept = keptBuffer();
    if (n * sizeof(B) <= kKeptBytes && !kept.in_use) {
      if (kept.values.size() < n) kept.values.resize(n);
      kept.in_use = true;
      owner_ = &kept;
      data_ = kept.values.data();
    } else {
      own_.resize(n);
      data_ = own_.data();
    }
  }
  ~RowBuffer() {
    if (owner_ != nullptr) owner_->in_use = false;
  }
  RowBuffer(const RowBuffer&) = delete;
  RowBuffer& operator=(const RowBuffer&) = delete;
  B* data() const { return data_; }

 private:
  static constexpr size_t kKeptBytes = size_t{1} << 20;
  struct Kept {
    std::vector<B> values;
    bool in_use = false;
  };
  static Kept& keptBuffer() {
    thread_local Kept kept;
    return kept;
  }
  Kept* owner_ = nullptr;
  std::vector<B> own_;
  B* data_ = nullptr;
};

// Runs fn(begin, end, buffer) over blocks of rows of [0, rows) on the
// device's workers, the blocks claimed one at a time (forRowBlocks), each
// call with a buffer of 2 * width B's; a failed allocation ends the kernel.
template <typename B, typename Fn>
int forRows(int64_t rows, int64_t width, Fn&& fn) {
  if (rows <= 0 || width <= 0) return kKernelOk;
  // Blocks of about 16384 elements: long enough to stream, many enough that
  // a worker starting late on a busy machine holds up little.
  const int64_t grain = std::max<int64_t>(1, (int64_t{1} << 14) / width);
  const bool ok = ovra_extra::device::forRowBlocks(rows, grain, [&](int64_t begin, int64_t end) {
    const RowBuffer<B> buffer(static_cast<size_t>(2 * width));
    fn(begin, end, buffer.data());
  });
  return ok ? kKernelOk : kKernelFailed;
}

// Always inlined into the loops built per instruction set (core/cpu_dispatch.h).
#define SOFTMAX_ROW_HELPER inline __attribute__((always_inline))

// Asks for the cache lines of n elements at p ahead of their use (the row a
// loop reaches next), so that memory works while the current row computes;
// kWrite: the lines are to be stored to.
template <int kWrite, typename V>
SOFTMAX_ROW_HELPER void prefetchRow(const V* p, int64_t n) {
  const char* bytes = reinterpret_cast<const char*>(p);
  const int64_t size = n * static_cast<int64_t>(sizeof(V));
  for (int64_t o = 0; o < size; o += 64) __builtin_prefetch(bytes + o, kWrite, 3);
}

// Sum of v[0, n) in double, as eight interleaved running sums added pairwise:
// a fixed order whose additions vectorise.
template <typename V>
SOFTMAX_ROW_HELPER double laneSum(const V* v, int64_t n) {
  constexpr int kLanes = 8;
  double acc[kLanes] = {};
  int64_t t = 0;
  for (; t + kLanes <= n; t += kLanes)
    for (int l = 0; l < kLanes; ++l) acc[l] += static_cast<double>(v[t + l]);
  for (; t < n; ++t) acc[t % kLanes] += static_cast<double>(v[t]);
  return ((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7]));
}

// Integer keys that order like the floats they come from (-0 just below +0);
// keyValue turns a key back into its float.
SOFTMAX_ROW_HELPER int32_t orderKey(float v) {
  int32_t b;
  std::memcpy(&b, &v, sizeof b);
  return b ^ ((b >> 31) & 0x7fffffff);
}
SOFTMAX_ROW_HELPER float keyValue(int32_t k) {
  const int32_t b = k ^ ((k >> 31) & 0x7fffffff);
  float v;
  std::memcpy(&v, &b, sizeof v);
  return v;
}

// The largest and smallest values of a row as order-preserving integer keys
// (integer max and min reductions vectorise; float compares with NaN do
// not): NaN keys lie above +infinity's or below -infinity's.
struct RowKeys {
  int32_t hi = std::numeric_limits<int32_t>::min();
  int32_t lo = std::numeric_limits<int32_t>::max();
};

// z[t] = value(t) for t in [0, n), and the keys of those values.
template <typename Value>
SOFTMAX_ROW_HELPER RowKeys fillRow(float* z, int64_t n, Value value) {
  int32_t hi = std::numeric_limits<int32_t>::min(), lo = std::numeric_limits<int32_t>::max();
  for (int64_t t = 0; t < n; ++t) {
    const float v = value(t);
    z[t] = v;
    const int32_t k = orderKey(v);
    hi = k > hi ? k : hi;
    lo = k < lo ? k : lo;
  }
  return {hi, lo};
}

// Whether no lane of d is set, d folded in halves down to two 64-bit lanes
// before leaving the vectors (the compiler's vector extension, which both
// builds lower to their own instructions).
typedef uint32_t U32x8 __attribute__((vector_size(32)));
SOFTMAX_ROW_HELPER bool noLaneSet(const U32x8& d) {
  typedef uint64_t U64x2 __attribute__((vector_size(16)));
  U64x2 lo, hi;
  std::memcpy(&lo, &d, sizeof lo);
  std::memcpy(&hi, reinterpret_cast<const char*>(&d) + sizeof lo, sizeof hi);
  const U64x2 e = lo | hi;
  return (e[0] | e[1]) == 0;
}

// True when v[0, 16) are all -infinity.
SOFTMAX_ROW_HELPER bool allNegativeInfinity16(const float* v) {
  constexpr uint32_t kNegInfBits = 0xff800000u;
  U32x8 a, b;
  std::memcpy(&a, v, sizeof a);
  std::memcpy(&b, v + 8, sizeof b);
  return noLaneSet((a ^ kNegInfBits) | (b ^ kNegInfBits));
}

// v[0, 16) -= m; true when the differences all lie in [-87, 0], where
// expFloatNormalRange serves (NaN does not). Whole vectors are stored so
// that the loads of the next loop take them straight from the stores.
SOFTMAX_ROW_HELPER bool subtractInNormalExpRange16(float* v, float m) {
  typedef float F32x8 __attribute__((vector_size(32)));
  F32x8 a, b;
  std::memcpy(&a, v, sizeof a);
  std::memcpy(&b, v + 8, sizeof b);
  a -= m;
  b -= m;
  std::memcpy(v, &a, sizeof a);
  std::memcpy(v + 8, &b, sizeof b);
  const U32x8 inside = reinterpret_cast<U32x8>((a >= -87.0f && a <= 0.0f) & (b >= -87.0f && b <= 0.0f));
  return noLaneSet(~inside);
}

// The numerators of a row's softmax: the divisor, and the end of the part
// that may hold non-zeros (z[live, n) are zeros).
struct Numerators {
  float divisor;
  int64_t live;
};

// z[0, n) becomes exp(z - m), m the row's largest value (keys: the row's
// keys), each exponential a float (expFloat, core/device/vec_exp.h); the
// divisor is the sum of those floats taken in double (laneSum) and rounded
// to float. A row whose largest value is -infinity (and holds no NaN)
// becomes zeros with divisor 1; a row holding NaN or +infinity becomes NaN
// throughout, divisor included, so that every quotient is NaN.
SOFTMAX_ROW_HELPER Numerators softmaxNumerators(float* z, int64_t n, RowKeys keys) {
  const int32_t neg_inf_key = orderKey(-std::numeric_limits<float>::infinity());
  const int32_t pos_inf_key = orderKey(std::numeric_limits<float>::infinity());
  const bool any_nan = keys.hi > pos_inf_key || keys.lo < neg_inf_key;
  if (keys.hi == neg_inf_key && !any_nan) {
    for (int64_t j = 0; j < n; ++j) z[j] = 0.f;
    return {1.f, 0};
  }
  // The masked-block shortcut below would leave such a row's -infinity
  // blocks past its last live one at 0; the whole row is NaN instead.
  if (any_nan || keys.hi == pos_inf_key) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (int64_t j = 0; j < n; ++j) z[j] = nan;
    return {nan, n};
  }
  const float m = keyValue(keys.hi);
  // Blocks of -infinity (masked) values become zeros, exp's exact value for
  // them, without evaluating it: masks often cover long runs. Zeros after
  // the last live block add nothing to the sum (its lanes are +0 or more).
  int64_t j = 0, live = 0;
  for (; j + 16 <= n; j += 16) {
    if (allNegativeInfinity16(z + j)) {
      std::memset(z + j, 0, 16 * sizeof(float));  // +0.0f
    } else {
      if (subtractInNormalExpRange16(z + j, m)) {
        for (int l = 0; l < 16; ++l) z[j + l] = ovra_extra::device::expFloatNormalRange(z[j + l]);
      } else {
        for (int l = 0; l < 16; ++l) z[j + l] = ovra_extra::device::expFloat(z[j + l]);
      }
      live = j + 16;
    }
  }
  if (j < n) live = n;
  for (; j < n; ++j) z[j] = ovra_extra::device::expFloat(z[j] - m);
  return {static_cast<float>(laneSum(z, live)), live};
}

// z[0, n) becomes its softmax: softmaxNumerators, then each exponential
// divided by the divisor in float.
SOFTMAX_ROW_HELPER void softmaxRowBody(float* z, int64_t n) {
  const Numerators num = softmaxNumerators(z, n, fillRow(z, n, [z](int64_t t) { return z[t]; }));
  for (int64_t j = 0; j < num.live; ++j) z[j] = z[j] / num.divisor;
}

OVRA_BUILT_FOR_EACH_CPU(void, softmaxRow, (float* z, int64_t n), softmaxRowBody, (z, n))

// softmaxRowBody for callers whose own loops are not built per instruction set.
inline void softmaxInPlace(float* z, int64_t n) { OVRA_CPU_CALL(softmaxRow, (z, n)); }

}  // namespace softmax_device

#endif  // OVRA_EXTRA_CORE_DEVICE_SOFTMAX_ROWS_H_
