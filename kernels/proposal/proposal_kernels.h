#ifndef OVRA_EXTRA_KERNELS_PROPOSAL_PROPOSAL_KERNELS_H_
#define OVRA_EXTRA_KERNELS_PROPOSAL_PROPOSAL_KERNELS_H_
// Host launch stubs of the region-proposal kernels (defined with their device
// code in the *_device.cpp files of this folder; what they compute:
// docs/kernels.md) and the workspace sizes that host and device share.
// Platform headers only: device units include it too.
#include <cstdint>

#include "core/launch_stub.h"
#include "ovra.h"

// Single-level proposals; the block (device unit proposal_block) and union
// (proposal_union1) kernels take the same arguments.
#define OVRA_PROPOSAL_PARAMS                                                                                   \
  (void* new_box, void* bbox_pred, void* scores, void* anchors, void* workspace, int batch_size, int height,  \
   int width, int anchor_num, int nms_num, int top_thresh, float im_min_h, float im_min_w, float nms_scale,   \
   float stride, float nms_thresh, float im_h, float im_w, float scale, int is_fix8, ovraDataType_t dtype)
#define OVRA_PROPOSAL_ARGS                                                                                   \
  new_box, bbox_pred, scores, anchors, workspace, batch_size, height, width, anchor_num, nms_num, top_thresh, \
      im_min_h, im_min_w, nms_scale, stride, nms_thresh, im_h, im_w, scale, is_fix8, dtype
void QDXKernelProposalBlock OVRA_PROPOSAL_PARAMS;
void QDXKernelProposal OVRA_PROPOSAL_PARAMS;

// Feature-pyramid proposals (device unit proposal_fpn_kernel): five level
// slots; heights and widths of the slots from `level` on are 0.
#define OVRA_PROPOSAL_FPN_PARAMS                                                                                     \
  (void* bbox_pred0, void* bbox_pred1, void* bbox_pred2, void* bbox_pred3, void* bbox_pred4, void* scores0,          \
   void* scores1, void* scores2, void* scores3, void* scores4, void* anchors, void* new_box, void* new_score,         \
   void* workspace, unsigned int h0, unsigned int h1, unsigned int h2, unsigned int h3, unsigned int h4,             \
   unsigned int w0, unsigned int w1, unsigned int w2, unsigned int w3, unsigned int w4, int batch_num, int anchor_num, \
   int nms_num, int topk_num, float im_min_h, float im_min_w, float nms_scale, float nms_thresh, float to_remove,     \
   int im_h, int im_w, int level, ovraDataType_t dtype)
#define OVRA_PROPOSAL_FPN_ARGS                                                                                       \
  bbox_pred0, bbox_pred1, bbox_pred2, bbox_pred3, bbox_pred4, scores0, scores1, scores2, scores3, scores4, anchors, \
      new_box, new_score, workspace, h0, h1, h2, h3, h4, w0, w1, w2, w3, w4, batch_num, anchor_num, nms_num,        \
      topk_num, im_min_h, im_min_w, nms_scale, nms_thresh, to_remove, im_h, im_w, level, dtype
void proposalKernelFpn OVRA_PROPOSAL_FPN_PARAMS;

namespace ovra_extra {
namespace proposal {

// Most levels of one pyramid call (the kernel's level slots).
constexpr int kMaxFpnLevels = 5;

// Four-byte words of one cluster's workspace share for height x width x
// anchor_num anchors: 20480 per started block of 4096 anchors, plus 8192
// (no anchors: 8192). False when the count does not fit 64 bits.
inline bool proposalClusterWords(int64_t height, int64_t width, int64_t anchor_num, uint64_t* words) {
  int64_t n = 0;
  if (__builtin_mul_overflow(height, width, &n) || __builtin_mul_overflow(n, anchor_num, &n)) return false;
  const uint64_t blocks = n <= 0 ? 0 : (static_cast<uint64_t>(n) + 4095) / 4096;
  return !__builtin_mul_overflow(blocks, uint64_t{20480}, words) && !__builtin_add_overflow(*words, uint64_t{8192}, words);
}

// Four-byte words of the pyramid workspace: ceil(nms_num / 64) x level x
// 32000 + 128; a negative nms_num or level counts as 0. False when it does
// not fit 64 bits.
inline bool proposalFpnWords(int64_t nms_num, int64_t level, uint64_t* words) {
  const uint64_t groups = nms_num <= 0 ? 0 : (static_cast<uint64_t>(nms_num) + 63) / 64;
  const uint64_t levels = level <= 0 ? 0 : static_cast<uint64_t>(level);
  return !__builtin_mul_overflow(groups, levels, words) && !__builtin_mul_overflow(*words, uint64_t{32000}, words) &&
         !__builtin_add_overflow(*words, uint64_t{128}, words);
}

// Launch policy of ovraProposalFpn: Union1 {cores per cluster, 1, 1} for a
// job limit of 4 to 64, Block {1, min(cluster limit, batch_num), 1} for a job
// limit of 1; any other job limit logs "[ovraProposalFpn]: failed to choose
// kernel to launch." and returns OVRA_STATUS_NOT_SUPPORTED.
ovraStatus_t fpnPolicyFunc(ovraHandle_t handle, vuskDim3_t* k_dim, vuskFunctionType_t* k_type, int batch_num);

}  // namespace proposal
}  // namespace ovra_extra

#endif  // OVRA_EXTRA_KERNELS_PROPOSAL_PROPOSAL_KERNELS_H_
