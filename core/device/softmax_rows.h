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
#include "core/device_code.h"

namespace softmax_device {

// Kernel results (non-zero: the queue reports the kernel as failed).
using ovra_extra::device::kKernelFailed;
using ovra_extra::device::kKernelOk;
using ovra_extra::device::kKernelRefused;
using ovra_extra::device::KernelResult;

// Runs fn(begin, end, buffer) over [0, rows) on host threads, each with its
// own buffer of `width` floats or doubles; a failed allocation ends the kernel.
template <typename B, typename Fn>
int forRows(int64_t rows, int64_t width, Fn&& fn) {
  if (rows <= 0 || width <= 0) return kKernelOk;
  const int64_t grain = std::max<int64_t>(1, (int64_t{1} << 15) / width);
  try {
    ovra_extra::device::parallelFor(rows, grain, [&](int64_t begin, int64_t end) {
      std::vector<B> buffer(static_cast<size_t>(2 * width));
      fn(begin, end, buffer.data());
    });
  } catch (...) {
    return kKernelFailed;
  }
  return kKernelOk;
}

// Always inlined into the loops built per instruction set (core/cpu_dispatch.h).
#define SOFTMAX_ROW_HELPER inline __attribute__((always_inline))

// exp(d) for d <= 0, -infinity or NaN, rounded once to float. Computed in
// double (2^k times a degree-10 polynomial on |r| <= ln2 / 2, error below
// 2^-42), so the float is the correctly rounded exp but for a chance of about
// 2^-20, as the C library's expf gives it; unlike expf the loop vectorises.
SOFTMAX_ROW_HELPER float expNonPositive(float d) {
  double x = d;
  x = x < -160.0 ? -160.0 : x;  // exp(-160) is 0 in float; NaN stays NaN
  constexpr double kShift = 0x1.8p52;  // adding it rounds to an integer, kept in the low bits
  const double shifted = x * 1.4426950408889634 + kShift;
  const double k = shifted - kShift;
  const double r = (x - k * 0x1.62e42fefa3800p-1) - k * 0x1.ef35793c76730p-45;
  double p = 1.0 / 3628800.0;
  p = p * r + 1.0 / 362880.0;
  p = p * r + 1.0 / 40320.0;
  p = p * r + 1.0 / 5040.0;
  p = p * r + 1.0 / 720.0;
  p = p * r + 1.0 / 120.0;
  p = p * r + 1.0 / 24.0;
  p = p * r + 1.0 / 6.0;
  p = p * r + 0.5;
  p = p * r + 1.0;
  p = p * r + 1.0;
  int64_t shifted_bits, kshift_bits;
  std::memcpy(&shifted_bits, &shifted, sizeof shifted_bits);
  std::memcpy(&kshift_bits, &kShift, sizeof kshift_bits);
  // 2^k from k's bits: k >= -231 keeps the exponent field positive.
  const uint64_t scale_bits = static_cast<uint64_t>(shifted_bits - kshift_bits + 1023) << 52;
  double scale;
  std::memcpy(&scale, &scale_bits, sizeof scale);
  return static_cast<float>(p * scale);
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

// z[0, n) becomes its softmax: exp(z - max) / sum, the sum of the float
// exponentials taken in double (eight interleaved running sums, added
// pairwise). A row whose largest value is -infinity (and holds no NaN)
// becomes zeros; NaN spreads over its row. Branch-free loops that vectorise.
SOFTMAX_ROW_HELPER void softmaxRowBody(float* z, int64_t n) {
  // The largest and smallest values as order-preserving integer keys (integer
  // max and min reductions vectorise; float compares with NaN do not): NaN
  // keys lie above +infinity's or below -infinity's.
  const int32_t neg_inf_key = orderKey(-std::numeric_limits<float>::infinity());
  const int32_t pos_inf_key = orderKey(std::numeric_limits<float>::infinity());
  int32_t hi = std::numeric_limits<int32_t>::min(), lo = std::numeric_limits<int32_t>::max();
  for (int64_t t = 0; t < n; ++t) {
    const int32_t k = orderKey(z[t]);
    hi = k > hi ? k : hi;
    lo = k < lo ? k : lo;
  }
  const bool any_nan = hi > pos_inf_key || lo < neg_inf_key;
  if (hi == neg_inf_key && !any_nan) {
    for (int64_t j = 0; j < n; ++j) z[j] = 0.f;
    return;
  }
  // With a NaN in the row m may be anything: every quotient is NaN anyway.
  const float m = keyValue(hi);
  for (int64_t j = 0; j < n; ++j) z[j] = expNonPositive(z[j] - m);
  const float total = static_cast<float>(laneSum(z, n));
  for (int64_t j = 0; j < n; ++j) z[j] = z[j] / total;
}

OVRA_BUILT_FOR_EACH_CPU(void, softmaxRow, (float* z, int64_t n), softmaxRowBody, (z, n))

// softmaxRowBody for callers whose own loops are not built per instruction set.
inline void softmaxInPlace(float* z, int64_t n) { OVRA_CPU_CALL(softmaxRow, (z, n)); }

}  // namespace softmax_device

#endif  // OVRA_EXTRA_CORE_DEVICE_SOFTMAX_ROWS_H_
