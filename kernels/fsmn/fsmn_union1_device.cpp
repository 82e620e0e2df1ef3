// Device code of qdxFSMNUnion1: the FSMN memory block, a per-channel filter
// over the frames from look_back_step back to look_ahead_step ahead, with an
// optional residual and frame mask. What it computes: docs/kernels.md.
#pragma GCC optimize("tree-vectorize", "vect-cost-model=dynamic", "no-trapping-math")

#include <algorithm>
#include <cstdint>
#include <vector>

#include "core/device_code.h"
#include "kernels/fsmn/fsmn_kernels.h"
#include "core/device/number_formats.h"

namespace {

using ovra_extra::device::deviceRange;
using ovra_extra::device::loadAs;
using ovra_extra::device::storeFrom;

// Return codes of the device entry point. 0 means success, and each failure has its own code.
enum KernelFailure { kOk = 0, kBadArgument = 1, kBadBuffer = 2, kNoMemory = 3 };

// Built in fsmnDevice from batch_size, seq_len, output_seq_len, hidden_size, filter_size,
// look_back_step and look_ahead_step, in that order.
struct Shape {
  int64_t B, T, T_out, H;
  int F, L, R;
};

// Output rows [r0, r1) (row = b * T_out + t); acc holds H floats.
template <typename T>
void memoryRows(int64_t r0, int64_t r1, const Shape& s, const T* in, const T* w, const T* residual, const T* mask,
                T* out, float* acc) {
  for (int64_t r = r0; r < r1; ++r) {
    const int64_t b = r / s.T_out, t = r % s.T_out;
    std::fill(acc, acc + s.H, 0.f);
    // Tap k reads input frame t + k - L, and the loop stops once k - L exceeds R. For example, F =
    // 8, L = 2, R = 3 runs k = 0..5 over frames t-2..t+3.
    for (int k = 0; k < s.F && k - s.L <= s.R; ++k) {
      const int64_t frame = t + k - s.L;
      // Frames before the start or past the end of the input contribute nothing, which acts as
      // zero padding at the sequence edges.
      if (frame < 0 || frame >= s.T) continue;
      // The mask holds one value per input frame, indexed b * T + frame, and scales that whole
      // frame. A NULL mask acts as 1.
      const float m = mask ? loadAs(mask, b * s.T + frame) : 1.f;
      const T* x = in + (b * s.T + frame) * s.H;
      const T* tap = w + k * s.H;
      // Sums are kept in float for both element types. Rounding back to T happens only at the
      // store.
      for (int64_t c = 0; c < s.H; ++c) acc[c] += loadAs(tap, c) * (loadAs(x, c) * m);
    }
    if (residual) {
      // The residual is indexed by output row, so it has the output's shape.
      const T* res = residual + r * s.H;
      for (int64_t c = 0; c < s.H; ++c) acc[c] += loadAs(res, c);
    }
    T* o = out + r * s.H;
    for (int64_t c = 0; c < s.H; ++c) storeFrom(o, c, acc[c]);
  }
}

bool inside(const void* p, int64_t elements, size_t element_bytes) {
  return deviceRange(p, static_cast<size_t>(elements) * element_bytes);
}

template <typename T>
int memoryBlock(void* output, void* input, void* filter, void* residual, void* mask, const Shape& s) {
  // With no output rows, the function returns before any buffer check, so empty outputs accept any
  // pointers.
  const int64_t rows = s.B * s.T_out;
  if (rows == 0) return kOk;
  const size_t d = sizeof(T);
  // Every buffer's extent is checked before any work starts. The residual and mask are checked
  // only when present.
  if (!inside(output, rows * s.H, d) || !inside(input, s.B * s.T * s.H, d) || !inside(filter, int64_t{s.F} * s.H, d) ||
      (residual && !inside(residual, rows * s.H, d)) || (mask && !inside(mask, s.B * s.T, d)))
    return kBadBuffer;
  const bool done = ovra_extra::device::tryParallelFor(
      rows, std::max<int64_t>(1, (int64_t{1} << 15) / (s.H * (s.F + 1))), [&](int64_t r0, int64_t r1) {
        // Each chunk gets its own accumulator, so parallel chunks never share scratch.
        std::vector<float> acc(static_cast<size_t>(s.H));
        memoryRows(r0, r1, s, static_cast<const T*>(input), static_cast<const T*>(filter),
                   static_cast<const T*>(residual), static_cast<const T*>(mask), static_cast<T*>(output), acc.data());
      });
  // A false result from tryParallelFor is reported as kNoMemory.
  return done ? kOk : kNoMemory;
}

// Repeats the host's range checks on the raw arguments independently. A dtype other than FLOAT or
// HALF returns kBadArgument.
int fsmnDevice OVRA_FSMN_PARAMS {
  if (batch_size < 0 || seq_len < 0 || output_seq_len < 0 || hidden_size <= 0 || filter_size < 0 ||
      filter_size > 32 || look_back_step < 0 || look_back_step > filter_size || look_ahead_step < 0 ||
      look_ahead_step > filter_size)
    return kBadArgument;
  const Shape s{batch_size, seq_len, output_seq_len, hidden_size, filter_size, look_back_step, look_ahead_step};
  if (dtype == OVRA_DTYPE_FLOAT) return memoryBlock<float>(output, input, filter, residual, mask, s);
  if (dtype == OVRA_DTYPE_HALF) return memoryBlock<half>(output, input, filter, residual, mask, s);
  return kBadArgument;
}

}  // namespace

OVRA_KERNEL_STUB(qdxFSMNUnion1, OVRA_FSMN_PARAMS, OVRA_FSMN_ARGS)

// residual and mask may be NULL (absent).
#define FSMN_KERNELS(K) K("_Z13qdxFSMNUnion1PvS_S_S_S_iiiiiii14ovraDataType_t", qdxFSMNUnion1, fsmnDevice, 3, 4)
OVRA_DEVICE_IMAGE(FSMN_KERNELS)
