#ifndef OVRA_EXTRA_KERNELS_FLASH_ATTENTION_FORWARD_FLASH_ATTENTION_GRID_H_
#define OVRA_EXTRA_KERNELS_FLASH_ATTENTION_FORWARD_FLASH_ATTENTION_GRID_H_
// The padded grid of dropout decisions of flash attention, [batch, heads_q,
// rq, rk] (docs/kernels.md, "Dropout stream"). Host and device code: the
// random-number query reports its size, and the forward and backward
// kernels index the Philox stream by it.
#include <cstdint>

namespace ovra_extra {
namespace flash_attention {

constexpr int64_t kQueryBlock = 128;

// Key block of the grid: 256 up to head size 128, else 128.
constexpr int64_t keyBlock(int64_t head_size) { return head_size <= 128 ? 256 : 128; }

// v rounded up to a multiple of m (truncating division, as the device's
// 32-bit rounding; taken in 64 bits so that values near the int limit do not
// wrap).
constexpr int64_t roundUpBlock(int64_t v, int64_t m) { return (v / m + (v % m > 0 ? 1 : 0)) * m; }

struct Grid {
  int64_t rq;  // rows of one (sequence, head) block
  int64_t rk;  // columns
};
constexpr Grid dropoutGrid(int64_t max_seq_q, int64_t max_seq_kv, int64_t head_size) {
  return Grid{roundUpBlock(max_seq_q, kQueryBlock), roundUpBlock(max_seq_kv, keyBlock(head_size))};
}

}  // namespace flash_attention
}  // namespace ovra_extra

#endif  // OVRA_EXTRA_KERNELS_FLASH_ATTENTION_FORWARD_FLASH_ATTENTION_GRID_H_
