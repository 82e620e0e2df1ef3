#ifndef OVRA_EXTRA_KERNELS_FLASH_ATTENTION_FORWARD_FLASH_ATTENTION_COMMON_H_
#define OVRA_EXTRA_KERNELS_FLASH_ATTENTION_FORWARD_FLASH_ATTENTION_COMMON_H_
// Host pieces the flash-attention forward and backward share: the effective
// attention window both derive from the descriptor, the split of the dropout
// stream's two 64-bit values into the kernels' four words. Device facts come
// from the training fusions' readLaunchFacts / handleArch.
#include <cstdint>

#include "ovra.h"
#include "ovra_extra.h"

namespace ovra_extra {
namespace flash_attention {

constexpr int kQdx370 = 372;
constexpr int kQdx500 = 592;

// The window both operations derive from the descriptor. Negative sizes mean
// unbounded on that side.
struct Window {
  int32_t left;
  int32_t right;
  bool none;    // no sliding window: the mask mode alone governs the masking
  bool causal;  // left unbounded, right 0
};

inline Window effectiveWindow(const ovraFlashAttentionStruct& d) {
  const int32_t r = d.mask_mode == OVRA_ATTN_MASK_CAUSAL ? 0 : d.right_size;
  Window w;
  w.left = d.left_size >= 0 ? d.left_size : (r >= 0 ? d.max_seq_kv : d.left_size);
  w.right = r >= 0 ? r : (w.left >= 0 ? d.max_seq_kv : r);
  w.none = d.left_size < 0 && r < 0;
  w.causal = d.left_size < 0 && r == 0;
  return w;
}

// key_h, key_l, offset_h, offset_l: the high word of each value before its
// low word; all 0 without a stream state.
struct StreamWords {
  uint32_t key_h = 0, key_l = 0, offset_h = 0, offset_l = 0;
};
inline StreamWords streamWords(const uint64_t* rng_state) {
  StreamWords w;
  if (rng_state != nullptr) {
    w.key_h = static_cast<uint32_t>(rng_state[0] >> 32);
    w.key_l = static_cast<uint32_t>(rng_state[0]);
    w.offset_h = static_cast<uint32_t>(rng_state[1] >> 32);
    w.offset_l = static_cast<uint32_t>(rng_state[1]);
  }
  return w;
}

}  // namespace flash_attention
}  // namespace ovra_extra

#endif  // OVRA_EXTRA_KERNELS_FLASH_ATTENTION_FORWARD_FLASH_ATTENTION_COMMON_H_
