#ifndef OVRA_EXTRA_KERNELS_FLASH_ATTENTION_BACKWARD_FLASH_ATTENTION_BACKWARD_KERNEL_H_
#define OVRA_EXTRA_KERNELS_FLASH_ATTENTION_BACKWARD_FLASH_ATTENTION_BACKWARD_KERNEL_H_
// The by-value shape record of the flash-attention backward, the host launch
// stubs of its fourteen kernel instances (one device unit each), and the
// exported launch policy and shape comparison.
#include <cstddef>
#include <cstdint>
#include <string>

#include "kesh_types.h"
#include "ovra.h"

// Shape of one tensor argument as the backward's kernels receive it, by
// value: a fixed 184-byte wire format. A default-constructed record is the
// empty record (dims and strides {1, 0, ...}, aux {1, 0, ...}, dim 8).
struct Tensor {
  int64_t dims[8] = {1, 0, 0, 0, 0, 0, 0, 0};
  int64_t strides[8] = {1, 0, 0, 0, 0, 0, 0, 0};
  // {1, 0, ...}; the split record holds {batch_split_num, head_split_num, seq_split_num, 0, ...}.
  int32_t aux[8] = {1, 0, 0, 0, 0, 0, 0, 0};
  int32_t dim = 8;
  int32_t reserved0 = 2;
  void *data = nullptr;
  int32_t reserved1 = 0;
};
static_assert(sizeof(Tensor) == 184 && alignof(Tensor) == 8, "Tensor is the kernels' 184-byte wire format");
static_assert(offsetof(Tensor, strides) == 64 && offsetof(Tensor, aux) == 128 && offsetof(Tensor, dim) == 160 &&
                  offsetof(Tensor, reserved0) == 164 && offsetof(Tensor, data) == 168 &&
                  offsetof(Tensor, reserved1) == 176,
              "Tensor field offsets");

// ComputeD <block rows, head block, T>: 7 arguments.
#define OVRA_FLASH_BWD_COMPUTE_D_PARAMS                                                                     \
  (void *workspace, Tensor diff_out, Tensor fwd_out, Tensor seq_offset_q, Tensor split, float *softmax_lse, \
   float p_dropout)
#define OVRA_FLASH_BWD_COMPUTE_D_ARGS workspace, diff_out, fwd_out, seq_offset_q, split, softmax_lse, p_dropout

// Arguments 1 to 24 of SplitQ and SplitK.
#define OVRA_FLASH_BWD_MAIN_HEAD_PARAMS                                                                   \
  Tensor diff_q, Tensor diff_k, Tensor diff_v, Tensor diff_out, Tensor query, Tensor key, Tensor value,   \
      Tensor fwd_out, Tensor empty0, Tensor empty1, Tensor split, Tensor empty2, Tensor seq_offset_q,     \
      Tensor seq_offset_kv, const void *softmax_lse, void *workspace, void *dropout_mask, void *reserved, \
      unsigned key_h, unsigned key_l, unsigned offset_h, unsigned offset_l, unsigned max_seq_kv, unsigned max_seq_q
#define OVRA_FLASH_BWD_MAIN_HEAD_ARGS                                                                              \
  diff_q, diff_k, diff_v, diff_out, query, key, value, fwd_out, empty0, empty1, split, empty2, seq_offset_q,       \
      seq_offset_kv, softmax_lse, workspace, dropout_mask, reserved, key_h, key_l, offset_h, offset_l, max_seq_kv, \
      max_seq_q

// SplitQ (causal mask and sliding windows): 30 arguments.
#define OVRA_FLASH_BWD_SPLIT_Q_PARAMS                                                                             \
  (OVRA_FLASH_BWD_MAIN_HEAD_PARAMS, int win_size_l, int win_size_r, float p_dropout, float qk_scale, bool packed, \
   int dropout_mask_mode)
#define OVRA_FLASH_BWD_SPLIT_Q_ARGS \
  OVRA_FLASH_BWD_MAIN_HEAD_ARGS, win_size_l, win_size_r, p_dropout, qk_scale, packed, dropout_mask_mode

// SplitK (no mask, no window): 28 arguments.
#define OVRA_FLASH_BWD_SPLIT_K_PARAMS \
  (OVRA_FLASH_BWD_MAIN_HEAD_PARAMS, float p_dropout, float qk_scale, bool is_causal, int dropout_mask_mode)
#define OVRA_FLASH_BWD_SPLIT_K_ARGS OVRA_FLASH_BWD_MAIN_HEAD_ARGS, p_dropout, qk_scale, is_causal, dropout_mask_mode

// Reduce <block, T>: 8 arguments.
#define OVRA_FLASH_BWD_REDUCE_PARAMS                                                                        \
  (void *workspace_dq, void *workspace_dk, void *workspace_dv, Tensor diff_q, Tensor diff_k, Tensor diff_v, \
   int head_group, int reserved)
#define OVRA_FLASH_BWD_REDUCE_ARGS \
  workspace_dq, workspace_dk, workspace_dv, diff_q, diff_k, diff_v, head_group, reserved

template <int kBlockQ, int kBlockD, typename T>
void QDXUnionXFlashAttentionBackwardComputeD OVRA_FLASH_BWD_COMPUTE_D_PARAMS;
template <int kBlockK, int kBlockQ, int kBlockD, int kSplitK, int kSplitQ, typename T>
void QDXUnionXFlashAttentionBackwardSplitQ OVRA_FLASH_BWD_SPLIT_Q_PARAMS;
template <int kBlockK, int kBlockQ, int kBlockD, int kSplitK, int kSplitQ, typename T>
void QDXUnionXFlashAttentionBackwardSplitK OVRA_FLASH_BWD_SPLIT_K_PARAMS;
template <int kBlock, typename T>
void QDXUnionXFlashAttentionBackwardReduce OVRA_FLASH_BWD_REDUCE_PARAMS;

// Launch policy of the backward: Union1 tasks {4, min(cluster limit,
// wanted_cluster_num), 1}; the cluster limit goes to avail_cluster_num.
// BAD_PARAM for a NULL handle, k_dim or f_type; MISMATCH for a limit of 0.
ovraStatus_t FlashAttentionBackwardPolicyFunc(ovraContext *handle, vuskDim3_t *k_dim, vuskFunctionType_t *f_type,
                                              unsigned *avail_cluster_num, int wanted_cluster_num);

// SUCCESS when a and b have the same rank and sizes; otherwise one Error
// line naming b first, and BAD_PARAM.
ovraStatus_t checkTensorShape(Tensor &a, std::string a_name, Tensor &b, std::string b_name);

#endif  // OVRA_EXTRA_KERNELS_FLASH_ATTENTION_BACKWARD_FLASH_ATTENTION_BACKWARD_KERNEL_H_
