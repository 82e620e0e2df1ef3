// Device code of the sequence-length top-k: per (outer, inner) row, the k
// most extreme values along the middle axis with their positions.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/device_code.h"
#include "core/device/parallel.h"
#include "kernels/pad2pack/topk/topk.h"

namespace {

using ovra_extra::device::bytesOk;
using ovra_extra::device::kKernelFailed;
using ovra_extra::device::kKernelRefused;
using ovra_extra::device::tryParallelFor;

// Byte size of a value type the kernel compares; 0 for any other type.
size_t valueSize(ovraDataType_t t) {
  // Any other type gives 0, which topkDevice takes as a reason to refuse the launch.
  switch (t) {
    case OVRA_DTYPE_INT32:
    case OVRA_DTYPE_UINT32:
    case OVRA_DTYPE_FLOAT: return 4;
    case OVRA_DTYPE_HALF: return 2;
    default: return 0;
  }
}

// Value i of a row as a double (exact for every supported type).
double valueAt(const unsigned char* base, ovraDataType_t t, int64_t i) {
  // i counts elements, so the byte offset is i times the type's width; the default branch reads
  // 16-bit halves and relies on topkDevice having already refused every type valueSize does not
  // know.
  switch (t) {
    case OVRA_DTYPE_INT32: {
      int32_t v;
      std::memcpy(&v, base + 4 * i, 4);
      return v;
    }
    case OVRA_DTYPE_UINT32: {
      uint32_t v;
      std::memcpy(&v, base + 4 * i, 4);
      return v;
    }
    case OVRA_DTYPE_FLOAT: {
      float v;
      std::memcpy(&v, base + 4 * i, 4);
      return v;
    }
    default: {
      uint16_t bits;
      std::memcpy(&bits, base + 2 * i, 2);
      return ovra_extra::device::toFloat(ovra_extra::device::halfFromBits(bits));
    }
  }
}

// Checks arguments and buffer sizes, copies the input and any given positions to host memory, then
// for each (outer, inner) row partially sorts the middle-axis indices and writes the first k
// values and positions. Returns 0, kKernelRefused for rejected arguments, or kKernelFailed when
// the parallel loop fails.
int topkDevice(const void* input, const void* input_index, void* output, void* index, int k, int high_num,
               int mid_num, int low_num, bool largest, bool lower_index_first, ovraDataType_t data_dtype,
               ovraDataType_t index_dtype, int lram_deal_size) {
  const size_t vsize = valueSize(data_dtype);
  if (vsize == 0 || (index_dtype != OVRA_DTYPE_INT32 && index_dtype != OVRA_DTYPE_UINT32)) return kKernelRefused;
  // k may equal mid_num but not exceed it; since k == 0 returns next, every row that reaches the
  // sort has mid_num >= 1.
  if (high_num <= 0 || mid_num < 0 || low_num <= 0 || k < 0 || k > mid_num || lram_deal_size <= 0)
    return kKernelRefused;
  // Selecting nothing (an empty batch sorts no lengths) reads and writes nothing.
  if (k == 0) return 0;
  // Counts are kept in 64 bits so the byte sizes checked next do not wrap in int.
  const int64_t in_count = int64_t{high_num} * mid_num * low_num, out_count = int64_t{high_num} * k * low_num;
  if (!bytesOk(input, in_count * vsize) || !bytesOk(output, out_count * vsize) || !bytesOk(index, out_count * 4))
    return kKernelRefused;
  if (input_index != nullptr && !bytesOk(input_index, in_count * 4)) return kKernelRefused;
  // Everything is read before anything is written: output may be input.
  std::vector<unsigned char> in(static_cast<size_t>(in_count) * vsize);
  std::memcpy(in.data(), input, in.size());
  std::vector<uint32_t> positions;
  if (input_index != nullptr) {
    positions.resize(static_cast<size_t>(in_count));
    std::memcpy(positions.data(), input_index, positions.size() * 4);
  }
  unsigned char* out = static_cast<unsigned char*>(output);
  unsigned char* idx = static_cast<unsigned char*>(index);
  const int64_t rows = int64_t{high_num} * low_num;
  // Rows go to chunks of about 65536 values: mid_num = 1000 gives 65 rows per chunk, any mid_num
  // above 65536 gives 1; mid_num is at least 1 here, so the division is defined.
  const bool ok = tryParallelFor(rows, std::max<int64_t>(1, 65536 / mid_num), [&](int64_t r0, int64_t r1) {
    std::vector<double> v(static_cast<size_t>(mid_num));
    std::vector<int32_t> order(static_cast<size_t>(mid_num));
    for (int64_t r = r0; r < r1; ++r) {
      // The input is laid out [high][mid][low]: element m of row r sits at (h * mid_num + m) *
      // low_num + l.
      const int64_t h = r / low_num, l = r % low_num;
      const auto at = [&](int64_t m) { return (h * mid_num + m) * low_num + l; };
      for (int64_t m = 0; m < mid_num; ++m) {
        v[m] = valueAt(in.data(), data_dtype, at(m));
        order[m] = static_cast<int32_t>(m);
      }
      // NaN after every number in both directions; ties by position.
      const auto before = [&](int32_t a, int32_t b) {
        const bool a_nan = std::isnan(v[a]), b_nan = std::isnan(v[b]);
        // Two NaNs fall through to the position rule. Example with largest and values {3, NaN, 5}:
        // order becomes 2, 0, 1.
        if (a_nan != b_nan) return b_nan;
        if (!a_nan && v[a] != v[b]) return largest ? v[a] > v[b] : v[a] < v[b];
        return lower_index_first ? a < b : a > b;
      };
      // Only the first k entries of order end up sorted; the rest are left in unspecified order.
      std::partial_sort(order.begin(), order.begin() + k, order.end(), before);
      for (int64_t i = 0; i < k; ++i) {
        const int64_t from = at(order[i]), to = (h * k + i) * low_num + l;
        std::memcpy(out + to * vsize, in.data() + from * vsize, vsize);
        // Given positions are read at the source element, so they follow the selected value;
        // otherwise the index along the axis is written.
        const uint32_t position = input_index != nullptr ? positions[from] : static_cast<uint32_t>(order[i]);
        std::memcpy(idx + to * 4, &position, 4);
      }
    }
  });
  return ok ? 0 : kKernelFailed;
}

}  // namespace

namespace pad2pack {
OVRA_KERNEL_STUB(qdxUnionXKernelTopKsplitCK,
                 (const void* input, const void* input_index, void* output, void* index, int k, int high_num,
                  int mid_num, int low_num, bool largest, bool lower_index_first, ovraDataType_t data_dtype,
                  ovraDataType_t index_dtype, int lram_deal_size),
                 input, input_index, output, index, k, high_num, mid_num, low_num, largest, lower_index_first,
                 data_dtype, index_dtype, lram_deal_size)
}  // namespace pad2pack

// input_index (position 1) may be NULL: the positions are then reported.
#define TOPK_SPLIT_CK_KERNELS(K)                                                                      \
  K("_ZN8pad2pack26qdxUnionXKernelTopKsplitCKEPKvS1_PvS2_iiiibb14ovraDataType_tS3_i",               \
    pad2pack::qdxUnionXKernelTopKsplitCK, topkDevice, 1)
// Registers topkDevice as the device body behind the stub, under the symbol listed in
// TOPK_SPLIT_CK_KERNELS.
OVRA_DEVICE_IMAGE(TOPK_SPLIT_CK_KERNELS)
