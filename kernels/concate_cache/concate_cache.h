#ifndef OVRA_EXTRA_KERNELS_CONCATE_CACHE_CONCATE_CACHE_H_
#define OVRA_EXTRA_KERNELS_CONCATE_CACHE_CONCATE_CACHE_H_
// Host launch stubs of the KV-cache kernels (defined with their device code
// in concate_cache_union1_device.cpp and concate_cache_update_token_device.cpp)
// and the by-value stride record of the concatenation. What they compute:
// docs/kernels.md.
#include <cstdint>

#include "core/launch_stub.h"
#include "ovra.h"

// Element strides of prompt [batch, head, seq, head_size], context
// [layer, batch, head, seq, head_size] and cache [layer, batch, beam, head,
// seq, head_size], each tensor in axis order. Without a prompt the four
// prompt fields are 0 and not read.
struct ovraConcateCacheStridesStruct {
  int64_t pmt_bt_stride;
  int64_t pmt_hd_stride;
  int64_t pmt_sq_stride;
  int64_t pmt_hs_stride;
  int64_t ctx_ly_stride;
  int64_t ctx_bt_stride;
  int64_t ctx_hd_stride;
  int64_t ctx_sq_stride;
  int64_t ctx_hs_stride;
  int64_t che_ly_stride;
  int64_t che_bt_stride;
  int64_t che_bm_stride;
  int64_t che_hd_stride;
  int64_t che_sq_stride;
  int64_t che_hs_stride;
};
static_assert(sizeof(ovraConcateCacheStridesStruct) == 120, "fifteen 64-bit strides, no padding");

// Writes the valid prompt and context rows of every batch item into every
// beam's cache lines of every layer and head; never changes the counts.
void qdxConcateCache(int layer, int batch, int beam, int head_num, int head_size, int prompt_seq_len,
                     int context_seq_len, int cache_seq_len, const void* prompt, const void* prompt_valid_token,
                     const void* context, const void* context_valid_token, void* cache, void* cache_valid_token,
                     ovraDataType_t dtype, bool has_prompt, bool is_continuous,
                     ovraConcateCacheStridesStruct tensor_strides);

// Advances every cache count by the rows the concatenation added.
void qdxUpdateToken(int batch, int* prompt_valid_token, int* context_valid_token, int* cache_valid_token);

#endif  // OVRA_EXTRA_KERNELS_CONCATE_CACHE_CONCATE_CACHE_H_
