#ifndef OVRA_EXTRA_KERNELS_FLASH_ATTENTION_FORWARD_FLASH_ATTENTION_FORWARD_KERNEL_H_
#define OVRA_EXTRA_KERNELS_FLASH_ATTENTION_FORWARD_FLASH_ATTENTION_FORWARD_KERNEL_H_
// Host launch stubs of the six flash-attention forward kernels (one device
// unit per mask family, each with its half and bfloat16 instance). The
// stubs are defined beside their device code.
#include "kesh_types.h"

// Arguments 1 to 23 of every forward kernel.
#define OVRA_FLASH_FWD_HEAD_PARAMS                                                                                  \
  const void *query, const void *key, const void *value, const void *seqlens_q, const void *seqlens_k,              \
      int query_stride0, int query_stride1, int key_stride0, int key_stride1, int value_stride0, int value_stride1, \
      unsigned key_h, unsigned key_l, unsigned offset_h, unsigned offset_l, int total_q, int total_k, int batch,    \
      int head_num_q, int head_num_k, int head_size, int max_seq_q, int max_seq_kv
#define OVRA_FLASH_FWD_HEAD_ARGS                                                                                   \
  query, key, value, seqlens_q, seqlens_k, query_stride0, query_stride1, key_stride0, key_stride1, value_stride0,  \
      value_stride1, key_h, key_l, offset_h, offset_l, total_q, total_k, batch, head_num_q, head_num_k, head_size, \
      max_seq_q, max_seq_kv

// No-mask and causal kernels: 30 arguments.
#define OVRA_FLASH_FWD_MASK_PARAMS                                                                      \
  (OVRA_FLASH_FWD_HEAD_PARAMS, bool is_pack_mode, bool return_softmax, float p_dropout, float qk_scale, \
   void *dropout_mask, void *softmax_lse, void *output)
#define OVRA_FLASH_FWD_MASK_ARGS \
  OVRA_FLASH_FWD_HEAD_ARGS, is_pack_mode, return_softmax, p_dropout, qk_scale, dropout_mask, softmax_lse, output

// Sliding-window kernels: 33 arguments.
#define OVRA_FLASH_FWD_SWA_PARAMS                                                                      \
  (OVRA_FLASH_FWD_HEAD_PARAMS, int win_size_l, int win_size_r, bool is_pack_mode, bool return_softmax, \
   float p_dropout, float qk_scale, int dropout_mask_mode, void *dropout_mask, void *softmax_lse, void *output)
#define OVRA_FLASH_FWD_SWA_ARGS                                                                        \
  OVRA_FLASH_FWD_HEAD_ARGS, win_size_l, win_size_r, is_pack_mode, return_softmax, p_dropout, qk_scale, \
      dropout_mask_mode, dropout_mask, softmax_lse, output

template <typename T>
void QDXUnion1KernelFlashAttentionNoMask OVRA_FLASH_FWD_MASK_PARAMS;
template <typename T>
void QDXUnion1KernelFlashAttentionCausalMask OVRA_FLASH_FWD_MASK_PARAMS;
template <typename T>
void QDXUnion1KernelFlashAttentionSWAMask OVRA_FLASH_FWD_SWA_PARAMS;

// Function type of the no-mask and causal kernels (the four-slot kernel table).
using FlashAttentionMaskKernel = void OVRA_FLASH_FWD_MASK_PARAMS;

#endif  // OVRA_EXTRA_KERNELS_FLASH_ATTENTION_FORWARD_FLASH_ATTENTION_FORWARD_KERNEL_H_
