// Region proposals: the single-level operator ovraProposal_v2 and the
// feature-pyramid operator ovraProposalFpn, each with its descriptor
// functions and workspace query, checks, launch policy, recording and one
// kernel launch. What the kernels compute: docs/kernels.md.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "api/api_impl.h"
#include "core/check.h"
#include "core/gen_case/gen_case.h"
#include "core/launch.h"
#include "core/logging.h"
#include "core/runtime/device.h"
#include "core/tensor.h"
#include "core/operator_helpers.h"
#include "kernels/proposal/proposal_kernels.h"

// Plain values copied in by trelk__ovraSetProposalDescriptor through brace initialisation in field
// order. Reordering these fields would silently move values into the wrong members. No value is
// checked until ovraProposal_v2 runs.
struct ovraProposalStruct {
  int batch_size = 0;
  int height = 0;
  int width = 0;
  int anchor_num = 0;
  int nms_num = 0;
  int top_thresh = 0;
  float im_min_h = 0.0f;
  float im_min_w = 0.0f;
  float nms_scale = 0.0f;
  float stride = 0.0f;
  float nms_thresh = 0.0f;
  float im_h = 0.0f;
  float im_w = 0.0f;
  float scale = 0.0f;
  int is_fix8 = 0;
};

// Filled by trelk__ovraSetProposalFpnDescriptor with a brace list in field order, so the order
// here must match that list. The values are range-checked only in trelk__ovraProposalFpn.
struct ovraProposalFpnStruct {
  int nms_num = 0;
  int topk_num = 0;
  float im_min_h = 0.0f;
  float im_min_w = 0.0f;
  float nms_scale = 0.0f;
  float nms_thresh = 0.0f;
  float to_remove = 0.0f;
  int im_h = 0;
  int im_w = 0;
  int level = 0;
};

namespace {

namespace fn = ovra_extra::host;
namespace pr = ovra_extra::proposal;

// Prefix for single-level messages; the FPN prefix below has no brackets.
constexpr const char* kOp = "[ovraProposal]";
constexpr const char* kFpnOp = "ovraProposalFpn";

// Float to int toward zero for recorded parameters, saturating (NaN: 0), so
// no value takes the undefined conversion of an out-of-range float.
int truncToInt(float v) {
  if (std::isnan(v)) return 0;
  // 2147483648.0f is exactly 2^31, while INT_MAX itself has no float form, so the bound is tested
  // with >=. For example, 3.9f gives 3, -3.9f gives -3, and 3e9f gives INT_MAX.
  if (v >= 2147483648.0f) return std::numeric_limits<int>::max();
  if (v <= -2147483648.0f) return std::numeric_limits<int>::min();
  return static_cast<int>(v);
}

// The cluster limit of the calling thread's driver context.
uint32_t contextClusterLimit() {
  // Both the workspace query and the compute function size the workspace from this value. A size
  // queried under one context only matches the compute check under a context with the same cluster
  // limit.
  JXcontext ctx = nullptr;
  jxCtxGetCurrent(&ctx);
  return static_cast<uint32_t>(ovra_extra::runtime::getClusterLimitCapability(ctx));
}

// Workspace bytes of the single-level operator for height x width x
// anchor_num anchors under cluster_limit clusters; false beyond size_t.
bool proposalWorkspaceBytes(int64_t height, int64_t width, int64_t anchor_num, uint32_t cluster_limit,
                            uint64_t* bytes) {
  // Per-cluster words times cluster_limit, then times 4 bytes, with each step overflow-checked.
  // For example, 1000 words and 8 clusters give 32000 bytes. The bytes value is meaningful only
  // when the function returns true.
  uint64_t words = 0;
  return pr::proposalClusterWords(height, width, anchor_num, &words) &&
         !__builtin_mul_overflow(words, uint64_t{cluster_limit}, bytes) &&
         !__builtin_mul_overflow(*bytes, uint64_t{4}, bytes) && *bytes <= std::numeric_limits<size_t>::max();
}

// The same overflow-checked words-to-bytes step as above, but with no cluster factor. The FPN size
// depends only on nms_num and level, not on the calling context.
bool fpnWorkspaceBytes(int64_t nms_num, int64_t level, uint64_t* bytes) {
  uint64_t words = 0;
  return pr::proposalFpnWords(nms_num, level, &words) && !__builtin_mul_overflow(words, uint64_t{4}, bytes) &&
         *bytes <= std::numeric_limits<size_t>::max();
}

// ---- ovraProposal_v2 --------------------------------------------------------------

// Checks of one input tensor [dim0, channels, 1, HWA] in the order its
// messages name them; the tensor's data type is compared with bbox_pred's.
ovraStatus_t checkProposalInput(const char* name, const ovra_extra::TensorView& t, int dim0, const char* dim0_text,
                                int channels, bool hwa_fits, int64_t hwa, ovraDataType_t bbox_pred_dtype,
                                bool compare_dtype) {
  // A failing check returns at once, so only the first mismatch is reported.
  OP_CHECK_MSG(t.dim == 4, OVRA_STATUS_BAD_PARAM, kOp << " check failed: " << name << "_dim == 4. ");
  OP_CHECK_MSG(t.dims[0] == dim0, OVRA_STATUS_BAD_PARAM,
               kOp << " check failed: " << name << "_dims[0] == " << dim0_text << ". ");
  OP_CHECK_MSG(t.dims[1] == channels, OVRA_STATUS_BAD_PARAM,
               kOp << " check failed: " << name << "_dims[1] == " << channels << ". ");
  OP_CHECK_MSG(t.dims[2] == 1, OVRA_STATUS_BAD_PARAM, kOp << " check failed: " << name << "_dims[2] == 1. ");
  // When the product did not fit, this check fails whatever dims[3] holds.
  OP_CHECK_MSG(hwa_fits && t.dims[3] == hwa, OVRA_STATUS_BAD_PARAM,
               kOp << " check failed: " << name
                   << "_dims[3] == proposal_desc->height * proposal_desc->width * proposal_desc->anchor_num. ");
  // Off for bbox_pred itself, because its dtype is the reference the other inputs are compared
  // with.
  if (compare_dtype)
    OP_CHECK_MSG(t.dtype == bbox_pred_dtype, OVRA_STATUS_BAD_PARAM,
                 kOp << " check failed: bbox_pred_dtype == " << name << "_dtype. ");
  return OVRA_STATUS_SUCCESS;
}

}  // namespace

ovraStatus_t trelk__ovraCreateProposalDescriptor(ovraProposalStruct** proposal_desc) {
  return fn::createDescriptor("[ovraCreateProposalDescriptor]", "proposal_desc", proposal_desc);
}

// Stores the values unchecked. Every range rule is applied later by ovraProposal_v2, so a
// descriptor that sets fine can still be refused at compute time.
ovraStatus_t trelk__ovraSetProposalDescriptor(ovraProposalStruct* proposal_desc, int batch_size, int height, int width,
                                              int anchor_num, int nms_num, int top_thresh, float im_min_h,
                                              float im_min_w, float nms_scale, float stride, float nms_thresh,
                                              float im_h, float im_w, float scale, int is_fix8) {
  OP_CHECK_MSG(proposal_desc != NULL, OVRA_STATUS_BAD_PARAM,
               "[ovraSetProposalDescriptor] Passing NULL ptr proposal_desc to this API.\n");
  *proposal_desc = {batch_size, height,     width, anchor_num, nms_num, top_thresh, im_min_h, im_min_w,
                    nms_scale,  stride,     nms_thresh, im_h,  im_w,    scale,      is_fix8};
  return OVRA_STATUS_SUCCESS;
}

ovraStatus_t trelk__ovraDestroyProposalDescriptor(ovraProposalStruct* proposal_desc) {
  OP_CHECK_MSG(proposal_desc != NULL, OVRA_STATUS_BAD_PARAM,
               "ovraDestroyProposalDescriptor fail. Passing NULL ptr to this API.\n");
  delete proposal_desc;
  return OVRA_STATUS_SUCCESS;
}

ovraStatus_t trelk__ovraGetProposalWorkspaceSize(ovraProposalStruct* proposal_desc, size_t* size) {
  // Only the pointers are checked here, not the descriptor's ranges.
  OP_CHECK("[ovraGetProposalWorkspaceSize]", proposal_desc != NULL);
  OP_CHECK("[ovraGetProposalWorkspaceSize]", size != NULL);
  uint64_t bytes = 0;
  // Descriptor values the compute function refuses may ask for more than
  // memory can hold: a status, never a wrapped size.
  OP_CHECK_MSG(proposalWorkspaceBytes(proposal_desc->height, proposal_desc->width, proposal_desc->anchor_num,
                                      contextClusterLimit(), &bytes),
               OVRA_STATUS_BAD_PARAM,
               "[ovraGetProposalWorkspaceSize] the workspace of height " << proposal_desc->height << ", width "
                                                                         << proposal_desc->width << " and anchor_num "
                                                                         << proposal_desc->anchor_num
                                                                         << " does not fit in size_t.");
  *size = static_cast<size_t>(bytes);
  return OVRA_STATUS_SUCCESS;
}

ovraStatus_t trelk__ovraProposal_v2(ovraHandle_t handle, ovraProposalStruct* proposal_desc,
                                    ovraTensorDescriptor_t bbox_pred_desc, void* bbox_pred,
                                    ovraTensorDescriptor_t scores_desc, void* scores,
                                    ovraTensorDescriptor_t anchors_desc, void* anchors, void* workspace,
                                    size_t workspace_size, ovraTensorDescriptor_t new_box_desc, void* new_box) {
  OP_CHECK(kOp, handle != NULL);
  vuskQueue_t queue = nullptr;
  ovraGetQueue(handle, &queue);
  OP_CHECK(kOp, proposal_desc != NULL);
  OP_CHECK(kOp, new_box_desc != NULL);
  OP_CHECK(kOp, bbox_pred_desc != NULL);
  OP_CHECK(kOp, scores_desc != NULL);
  OP_CHECK(kOp, anchors_desc != NULL);

  const ovraProposalStruct& d = *proposal_desc;
  // The product exactly: one that does not fit 64 bits equals no dimension.
  int64_t hwa = 0;
  // Two ints multiplied in int64 cannot overflow; only the third factor can. Two negative extents
  // give a positive product that may pass the shape checks, but the positivity checks further down
  // reject them. For example, 10 × 20 × 9 = 1800.
  const bool hwa_fits = !__builtin_mul_overflow(int64_t{d.height}, int64_t{d.width}, &hwa) &&
                        !__builtin_mul_overflow(hwa, int64_t{d.anchor_num}, &hwa);

  const ovra_extra::TensorView bbox = ovra_extra::readTensor(bbox_pred_desc);
  const ovraDataType_t bbox_pred_dtype = bbox.dtype;
  // bbox_pred is checked first, with its own dtype as the reference. Its dtype is restricted to
  // half or float only after its shape passes, which keeps the messages in this order.
  OVRA_RETURN_IF_FAILED(checkProposalInput("bbox_pred", bbox, d.batch_size, "proposal_desc->batch_size", 4, hwa_fits,
                                           hwa, bbox_pred_dtype, false));
  OP_CHECK(kOp, bbox_pred_dtype == OVRA_DTYPE_HALF || bbox_pred_dtype == OVRA_DTYPE_FLOAT);
  // scores has 2 channels and must match bbox_pred's dtype. anchors is shared across the batch, so
  // its dims[0] must be 1, and it has 4 channels.
  OVRA_RETURN_IF_FAILED(checkProposalInput("scores", ovra_extra::readTensor(scores_desc), d.batch_size,
                                           "proposal_desc->batch_size", 2, hwa_fits, hwa, bbox_pred_dtype, true));
  OVRA_RETURN_IF_FAILED(
      checkProposalInput("anchors", ovra_extra::readTensor(anchors_desc), 1, "1", 4, hwa_fits, hwa, bbox_pred_dtype, true));
  const ovra_extra::TensorView box = ovra_extra::readTensor(new_box_desc);
  const int new_box_dim = box.dim;
  const int* new_box_dims = box.dims;
  const ovraDataType_t new_box_dtype = box.dtype;
  // new_box must be [batch_size, 5, 1, nms_num] in bbox_pred's dtype.
  OP_CHECK(kOp, new_box_dim == 4);
  OP_CHECK(kOp, new_box_dims[0] == proposal_desc->batch_size);
  OP_CHECK(kOp, new_box_dims[1] == 5);
  OP_CHECK(kOp, new_box_dims[2] == 1);
  OP_CHECK(kOp, new_box_dims[3] == proposal_desc->nms_num);
  OP_CHECK(kOp, bbox_pred_dtype == new_box_dtype);
  // Reached only with HWA equal to an int dimension, so it fits.
  OP_CHECK_MSG(hwa <= 1000000, OVRA_STATUS_BAD_PARAM,
               kOp << " check failed: proposal_desc->anchor_num * proposal_desc->height * proposal_desc->width <= "
                      "1000000. ");
  // Up to here negative extents were only compared with tensor dims; these checks reject zero and
  // negative values outright.
  OP_CHECK(kOp, proposal_desc->batch_size > 0);
  OP_CHECK(kOp, proposal_desc->height > 0);
  OP_CHECK(kOp, proposal_desc->width > 0);
  OP_CHECK(kOp, proposal_desc->nms_num > 0);
  OP_CHECK(kOp, proposal_desc->nms_num <= 2000);
  OP_CHECK(kOp, proposal_desc->anchor_num > 0);
  OP_CHECK(kOp, proposal_desc->top_thresh > 0);
  // nms_num is both the output box count and the upper bound checked here. For example, nms_num
  // 300 needs top_thresh of at least 300, and nms_num may not exceed 2000.
  OP_CHECK(kOp, proposal_desc->top_thresh >= proposal_desc->nms_num);
  OP_CHECK(kOp, proposal_desc->im_min_h >= 0);
  OP_CHECK(kOp, proposal_desc->im_min_w >= 0);
  OP_CHECK(kOp, proposal_desc->nms_thresh >= 0);
  OP_CHECK(kOp, proposal_desc->im_h > 0);
  OP_CHECK(kOp, proposal_desc->im_w > 0);
  // A null workspace is accepted only together with a size of 0.
  if (workspace_size != 0) OP_CHECK(kOp, workspace != NULL);
  OP_CHECK(kOp, new_box != NULL);
  OP_CHECK(kOp, bbox_pred != NULL);
  OP_CHECK(kOp, scores != NULL);
  OP_CHECK(kOp, anchors != NULL);
  // The kernels keep each cluster's candidates in its share of the workspace:
  // the caller's workspace must hold what the workspace query asks for.
  const uint32_t cluster_limit = contextClusterLimit();
  uint64_t workspace_needed = 0;
  // Uses the same function and the current context's cluster limit as the workspace query, so a
  // size obtained from that query under the same context passes the check below.
  proposalWorkspaceBytes(d.height, d.width, d.anchor_num, cluster_limit, &workspace_needed);
  OP_CHECK(kOp, workspace_size >= workspace_needed);

  VLOG(5) << "batch_size: " << d.batch_size;
  VLOG(5) << "height * width * anchor_num: " << hwa;
  VLOG(5) << "nms_num: " << d.nms_num;
  VLOG(5) << "top_thresh: " << d.top_thresh;

  JXdevice device = 0;
  ovraGetDevice(handle, &device);
  const uint32_t cores = static_cast<uint32_t>(ovra_extra::runtime::getCoreNumOfEachUnionCapability(device));
  JXcontext ctx = nullptr;
  jxCtxGetCurrent(&ctx);
  const uint32_t job_limit = static_cast<uint32_t>(ovra_extra::runtime::getJobLimitCapability(ctx));
  // At most one cluster per batch item, and never more than the limit the workspace was sized for.
  // For example, cluster_limit 8 and batch_size 3 give 3 clusters.
  const uint32_t clusters = std::min(cluster_limit, static_cast<uint32_t>(d.batch_size));
  // A job limit of 1 selects the block kernel with one task per cluster row. Otherwise the union
  // kernel runs the core count of each union along x. For example, 4 cores with 3 clusters give
  // union {4, 3, 1} versus block {1, 3, 1}.
  const bool block = job_limit == 1;
  const vuskFunctionType_t k_type = block ? VUSK_FUNC_TYPE_BLOCK : VUSK_FUNC_TYPE_UNION1;
  const vuskDim3_t k_dim = {block ? 1u : cores, clusters, 1};
  const ovraDataType_t dtype = bbox_pred_dtype;

  // Recording happens only when the scope reports itself active. It does not change the launch
  // below.
  ovra_extra::gen_case::GenCaseScope rec("proposal", "PROPOSAL");
  if (rec) {
    rec.handle(handle);
    rec.input("bbox_pred", bbox_pred, bbox_pred_desc, 1, 0)
        .input("scores", scores, scores_desc, 1, 0)
        .input("anchors", anchors, anchors_desc, 700, 0)
        .output("new_box", new_box, new_box_desc);
    // The integer-valued float parameters go through truncToInt, so an out-of-range or NaN value
    // is recorded as a saturated int or 0, never as undefined behaviour.
    rec.param("batch_size", d.batch_size)
        .param("height", d.height)
        .param("width", d.width)
        .param("anchor_num", d.anchor_num)
        .param("nms_num", d.nms_num)
        .param("top_thresh", d.top_thresh)
        .param("stride", truncToInt(d.stride))
        .param("im_min_h", truncToInt(d.im_min_h))
        .param("im_min_w", truncToInt(d.im_min_w))
        .param("nms_scale", d.nms_scale)
        .param("nms_thresh", d.nms_thresh)
        .param("im_h", truncToInt(d.im_h))
        .param("im_w", truncToInt(d.im_w))
        .param("scale", d.scale)
        .param("is_fix8", d.is_fix8);
    // The recorded tolerance is tighter for float (1e-5) than for half (0.005).
    const float t = dtype == OVRA_DTYPE_FLOAT ? 1e-5f : 0.005f;
    rec.testParam(true, true, false, t, t, 0.0f);
    rec.serialize();
  }

  const ovra_extra::LaunchConfig cfg{k_dim, k_type, queue};
  // Both kernels take the same argument list; only the function type and the x extent differ.
  if (block) {
    VLOG(5) << "[ovraProposal]: QDXKernelProposalBlock<<<" << k_dim.x << ", " << k_dim.y << ", " << 1u << ">>>";
    CHECK_KERNEL_LAUNCH(cfg, "QDXKernelProposalBlock", QDXKernelProposalBlock, new_box, bbox_pred, scores, anchors,
                        workspace, d.batch_size, d.height, d.width, d.anchor_num, d.nms_num, d.top_thresh,
                        d.im_min_h, d.im_min_w, d.nms_scale, d.stride, d.nms_thresh, d.im_h, d.im_w, d.scale,
                        d.is_fix8, dtype);
  } else {
    VLOG(5) << "[ovraProposal]: QDXKernelProposal<<<" << k_dim.x << ", " << k_dim.y << ", " << 1u << ">>>";
    CHECK_KERNEL_LAUNCH(cfg, "QDXKernelProposal", QDXKernelProposal, new_box, bbox_pred, scores, anchors, workspace,
                        d.batch_size, d.height, d.width, d.anchor_num, d.nms_num, d.top_thresh, d.im_min_h,
                        d.im_min_w, d.nms_scale, d.stride, d.nms_thresh, d.im_h, d.im_w, d.scale, d.is_fix8, dtype);
  }
  return OVRA_STATUS_SUCCESS;
}

// ---- ovraProposalFpn --------------------------------------------------------------

namespace ovra_extra {
namespace proposal {

// Chooses the launch from the context's job limit. Limits 4 to 64 give one union cluster of every
// core; a limit of 1 gives block tasks, one per batch item up to the cluster limit. For example,
// cluster_limit 4 and batch_num 2 give {1, 2, 1}. Any other limit returns NOT_SUPPORTED and leaves
// k_dim and k_type unset.
ovraStatus_t fpnPolicyFunc(ovraHandle_t handle, vuskDim3_t* k_dim, vuskFunctionType_t* k_type, int batch_num) {
  JXdevice device = 0;
  ovraGetDevice(handle, &device);
  const uint32_t cores = static_cast<uint32_t>(runtime::getCoreNumOfEachUnionCapability(device));
  JXcontext ctx = nullptr;
  jxCtxGetCurrent(&ctx);
  const int job_limit = runtime::getJobLimitCapability(ctx);
  const uint32_t cluster_limit = static_cast<uint32_t>(runtime::getClusterLimitCapability(ctx));
  switch (job_limit) {
    case 4:
    case 8:
    case 16:
    case 32:
    case 64:
      // One cluster whatever larger union the job limit allows.
      *k_type = VUSK_FUNC_TYPE_UNION1;
      *k_dim = {cores, 1, 1};
      return OVRA_STATUS_SUCCESS;
    case 1:
      *k_type = VUSK_FUNC_TYPE_BLOCK;
      *k_dim = {1, std::min(cluster_limit, static_cast<uint32_t>(batch_num)), 1};
      return OVRA_STATUS_SUCCESS;
    default:
      LOG_ERROR << "[ovraProposalFpn]: failed to choose kernel to launch.";
      return OVRA_STATUS_NOT_SUPPORTED;
  }
}

}  // namespace proposal
}  // namespace ovra_extra

namespace {

// Checks of an FPN output [batch_num, topk_num, last_dim] (boxes: 4, scores: 1).
ovraStatus_t checkFpnOutput(ovraTensorDescriptor_t desc, int batch_num, int topk_num, int last_dim,
                            ovraDataType_t data_type) {
  const ovra_extra::TensorView out = ovra_extra::readTensor(desc);
  const int output_dim = out.dim;
  const int* output_dims = out.dims;
  const ovraDataType_t output_dtype = out.dtype;
  // The output is [batch_num, topk_num, last_dim] in the anchors' dtype.
  OP_CHECK(kFpnOp, output_dim == 3);
  OP_CHECK(kFpnOp, output_dims[0] == batch_num);
  OP_CHECK(kFpnOp, output_dims[1] == topk_num);
  OP_CHECK_MSG(output_dims[2] == last_dim, OVRA_STATUS_BAD_PARAM,
               kFpnOp << " check failed: output_dims[2] == " << last_dim << ". ");
  OP_CHECK(kFpnOp, output_dtype == data_type);
  return OVRA_STATUS_SUCCESS;
}

}  // namespace

ovraStatus_t trelk__ovraCreateProposalFpnDescriptor(ovraProposalFpnStruct** proposal_fpn_desc) {
  return fn::createDescriptor(kFpnOp, "proposal_fpn_desc", proposal_fpn_desc);
}

ovraStatus_t trelk__ovraSetProposalFpnDescriptor(ovraProposalFpnStruct* proposal_fpn_desc, int nms_num, int topk_num,
                                                 float im_min_h, float im_min_w, float nms_scale, float nms_thresh,
                                                 float to_remove, int im_h, int im_w, int level, bool reserved) {
  (void)reserved;
  // reserved is ignored, and no value is range-checked until trelk__ovraProposalFpn.
  OP_CHECK_MSG(proposal_fpn_desc != NULL, OVRA_STATUS_BAD_PARAM, "Passing NULL ptr to this API.\n");
  *proposal_fpn_desc = {nms_num, topk_num, im_min_h, im_min_w, nms_scale, nms_thresh, to_remove, im_h, im_w, level};
  return OVRA_STATUS_SUCCESS;
}

ovraStatus_t trelk__ovraDestroyProposalFpnDescriptor(ovraProposalFpnStruct* proposal_fpn_desc) {
  OP_CHECK_MSG(proposal_fpn_desc != NULL, OVRA_STATUS_BAD_PARAM,
               "ovraDestroyProposalFpnDescriptor fail. Passing NULL ptr to this API.\n");
  delete proposal_fpn_desc;
  return OVRA_STATUS_SUCCESS;
}

ovraStatus_t trelk__ovraGetProposalFpnWorkspaceSize(ovraProposalFpnStruct* proposal_fpn_desc, size_t* size) {
  OP_CHECK(kFpnOp, proposal_fpn_desc != NULL);
  OP_CHECK(kFpnOp, size != NULL);
  // Unlike the single-level query, the result does not depend on the calling context.
  uint64_t bytes = 0;
  OP_CHECK_MSG(fpnWorkspaceBytes(proposal_fpn_desc->nms_num, proposal_fpn_desc->level, &bytes), OVRA_STATUS_BAD_PARAM,
               kFpnOp << ": the workspace of nms_num " << proposal_fpn_desc->nms_num << " and level "
                      << proposal_fpn_desc->level << " does not fit in size_t.");
  *size = static_cast<size_t>(bytes);
  return OVRA_STATUS_SUCCESS;
}

ovraStatus_t trelk__ovraProposalFpn(
    ovraHandle_t handle, ovraProposalFpnStruct* proposal_fpn_desc, ovraTensorDescriptor_t new_box_desc, void* new_box,
    ovraTensorDescriptor_t new_score_desc, void* new_score, ovraTensorDescriptor_t bboxes_desc0, void* bbox_pred0,
    ovraTensorDescriptor_t bboxes_desc1, void* bbox_pred1, ovraTensorDescriptor_t bboxes_desc2, void* bbox_pred2,
    ovraTensorDescriptor_t bboxes_desc3, void* bbox_pred3, ovraTensorDescriptor_t bboxes_desc4, void* bbox_pred4,
    ovraTensorDescriptor_t scores_desc0, void* scores0, ovraTensorDescriptor_t scores_desc1, void* scores1,
    ovraTensorDescriptor_t scores_desc2, void* scores2, ovraTensorDescriptor_t scores_desc3, void* scores3,
    ovraTensorDescriptor_t scores_desc4, void* scores4, ovraTensorDescriptor_t anchors_desc, void* anchors,
    void* workspace, size_t workspace_size) {
  OP_CHECK(kFpnOp, handle != NULL);
  OP_CHECK(kFpnOp, proposal_fpn_desc != NULL);
  OP_CHECK(kFpnOp, new_box_desc != NULL);
  OP_CHECK(kFpnOp, new_score_desc != NULL);
  OP_CHECK(kFpnOp, new_box != NULL);
  OP_CHECK(kFpnOp, new_score != NULL);
  OP_CHECK(kFpnOp, anchors != NULL);
  // A null workspace is allowed only when workspace_size is 0.
  if (workspace_size != 0) OP_CHECK(kFpnOp, workspace != NULL);

  vuskQueue_t queue = nullptr;
  ovraGetQueue(handle, &queue);
  JXdevice device = 0;
  ovraGetDevice(handle, &device);
  const int arch = ovra_extra::runtime::getArch(device);
  // Only three device arch values pass. Any other arch returns MISMATCH rather than BAD_PARAM.
  OP_CHECK_MSG(arch == 372 || arch == 520 || arch == 592, OVRA_STATUS_MISMATCH,
               "ovraProposalFpn arch check failed: Only support OVRA_QDX370, OVRA_QDX500, OVRA_7R series");

  const int nms_num = proposal_fpn_desc->nms_num;
  const int topk_num = proposal_fpn_desc->topk_num;
  const float im_min_h = proposal_fpn_desc->im_min_h;
  const float im_min_w = proposal_fpn_desc->im_min_w;
  const float nms_scale = proposal_fpn_desc->nms_scale;
  const float nms_thresh = proposal_fpn_desc->nms_thresh;
  const float to_remove = proposal_fpn_desc->to_remove;
  const int im_h = proposal_fpn_desc->im_h;
  const int im_w = proposal_fpn_desc->im_w;
  const int level = proposal_fpn_desc->level;
  VLOG(5) << "level: " << level;

  OP_CHECK(kFpnOp, nms_thresh > 0 && nms_thresh < 1);
  // nms_scale must be exactly 1.0, and to_remove below must be exactly 0 or 1.
  OP_CHECK(kFpnOp, nms_scale == 1.0);
  OP_CHECK(kFpnOp, nms_num >= 50 && nms_num <= 2000);
  OP_CHECK(kFpnOp, topk_num > 0 && topk_num <= nms_num);
  OP_CHECK(kFpnOp, im_h >= 64 && im_h <= 2560);
  OP_CHECK(kFpnOp, im_w >= 64 && im_w <= 2560);
  OP_CHECK(kFpnOp, im_min_h >= 0 && im_min_h < im_h);
  OP_CHECK(kFpnOp, im_min_w >= 0 && im_min_w < im_w);
  OP_CHECK(kFpnOp, to_remove == 0 || to_remove == 1);
  // The level tables and the kernel have five slots.
  OP_CHECK(kFpnOp, level <= 5);

  // anchors_desc and scores_desc[0] are read before any other check would
  // reach them: a null one ends the call here.
  OP_CHECK(kFpnOp, anchors_desc != NULL);
  const ovra_extra::TensorView anchors_shape = ovra_extra::readTensor(anchors_desc);
  const int* anchors_dims = anchors_shape.dims;
  const ovraDataType_t data_type = anchors_shape.dtype;
  // The anchors' dtype becomes the type every score, box and output tensor must match.
  OP_CHECK(kFpnOp, data_type == OVRA_DTYPE_HALF || data_type == OVRA_DTYPE_FLOAT);

  ovraTensorDescriptor_t bboxes_desc[5] = {bboxes_desc0, bboxes_desc1, bboxes_desc2, bboxes_desc3, bboxes_desc4};
  void* bbox_pred_p[5] = {bbox_pred0, bbox_pred1, bbox_pred2, bbox_pred3, bbox_pred4};
  ovraTensorDescriptor_t scores_desc[5] = {scores_desc0, scores_desc1, scores_desc2, scores_desc3, scores_desc4};
  void* scores_p[5] = {scores0, scores1, scores2, scores3, scores4};
  {
    const int index = 0;
    // Checked even when level is 0, because batch_num and anchor_num are always taken from level
    // 0's scores.
    OP_CHECK(kFpnOp, scores_desc[index] != NULL);
  }
  const ovra_extra::TensorView first_scores = ovra_extra::readTensor(scores_desc[0]);
  // Scores are laid out [batch, H, W, anchors, 1], so dims[0] gives batch_num and dims[3] gives
  // the anchors per position.
  const int batch_num = first_scores.dims[0];
  const int anchor_num = first_scores.dims[3];
  VLOG(5) << "batch_num: " << batch_num;

  // Unused slots stay zero, so they add no anchor rows and reach the kernel as empty levels.
  uint32_t H[5] = {0, 0, 0, 0, 0}, W[5] = {0, 0, 0, 0, 0};
  for (int index = 0; index < level; ++index) {
    OP_CHECK(kFpnOp, scores_desc[index] != NULL);
    OP_CHECK(kFpnOp, bboxes_desc[index] != NULL);
    const ovra_extra::TensorView score = ovra_extra::readTensor(scores_desc[index]);
    const ovra_extra::TensorView bbox = ovra_extra::readTensor(bboxes_desc[index]);
    const int score_dim = score.dim, bbox_dim = bbox.dim;
    const int* score_dims = score.dims;
    const int* bbox_dims = bbox.dims;
    const ovraDataType_t score_dtype = score.dtype, bbox_dtype = bbox.dtype;
    // Each used level needs non-null data and descriptors for both scores and boxes, with matching
    // extents. Scores end in 1 and boxes end in 4.
    OP_CHECK(kFpnOp, scores_p[index] != NULL);
    OP_CHECK(kFpnOp, bbox_pred_p[index] != NULL);
    H[index] = static_cast<uint32_t>(score_dims[1]);
    W[index] = static_cast<uint32_t>(score_dims[2]);
    OP_CHECK(kFpnOp, score_dim == 5);
    OP_CHECK(kFpnOp, score_dim == bbox_dim);
    OP_CHECK(kFpnOp, score_dims[0] == batch_num);
    OP_CHECK(kFpnOp, score_dims[0] == bbox_dims[0]);
    OP_CHECK(kFpnOp, score_dims[1] == bbox_dims[1]);
    OP_CHECK(kFpnOp, score_dims[2] == bbox_dims[2]);
    OP_CHECK(kFpnOp, score_dims[3] == anchor_num);
    OP_CHECK(kFpnOp, score_dims[3] == bbox_dims[3]);
    OP_CHECK(kFpnOp, score_dims[4] == 1);
    OP_CHECK(kFpnOp, bbox_dims[4] == 4);
    OP_CHECK(kFpnOp, score_dtype == data_type);
    OP_CHECK(kFpnOp, score_dtype == bbox_dtype);
  }
  // Rows of every level's anchors, exactly: a count beyond int matches no
  // dimension, and one beyond 64 bits (empty batches admit any extents) must
  // not wrap onto a small one.
  int64_t anchor_dim0 = 0, anchor_rows = 0;
  bool rows_exact = true;
  // Sums H × W over all five slots with overflow checks. For example, levels of 4×4 and 2×2 give
  // 16 + 4 = 20 positions, and with anchor_num 3 the anchors need 60 rows.
  for (int i = 0; i < 5; ++i) {
    int64_t level_positions = 0;
    rows_exact = rows_exact && !__builtin_mul_overflow(int64_t{H[i]}, int64_t{W[i]}, &level_positions) &&
                 !__builtin_add_overflow(anchor_dim0, level_positions, &anchor_dim0);
  }
  rows_exact = rows_exact && !__builtin_mul_overflow(anchor_dim0, int64_t{anchor_num}, &anchor_rows);
  OP_CHECK_MSG(rows_exact && anchors_dims[0] == anchor_rows, OVRA_STATUS_BAD_PARAM,
               kFpnOp << " check failed: anchors_dims[0] == anchor_dim0 * anchor_num. ");
  OP_CHECK(kFpnOp, anchors_dims[1] == 4);
  // Boxes are [batch_num, topk_num, 4] and scores are [batch_num, topk_num, 1], both in the
  // anchors' dtype.
  OVRA_RETURN_IF_FAILED(checkFpnOutput(new_box_desc, batch_num, topk_num, 4, data_type));
  OVRA_RETURN_IF_FAILED(checkFpnOutput(new_score_desc, batch_num, topk_num, 1, data_type));
  // The kernel keeps each level's survivors in the workspace: it must hold
  // what the workspace query asks for.
  uint64_t workspace_needed = 0;
  // Computed the same way as the workspace query, so a size taken from it passes the check below.
  fpnWorkspaceBytes(nms_num, level, &workspace_needed);
  OP_CHECK(kFpnOp, workspace_size >= workspace_needed);

  vuskDim3_t k_dim = {1, 1, 1};
  vuskFunctionType_t k_type = VUSK_FUNC_TYPE_BLOCK;
  using ovra_extra::proposal::fpnPolicyFunc;
  // A job limit outside the values fpnPolicyFunc accepts makes this check fail before anything is
  // recorded or launched.
  OP_CHECK(kFpnOp, OVRA_STATUS_SUCCESS == fpnPolicyFunc(handle, &k_dim, &k_type, batch_num));

  ovra_extra::gen_case::GenCaseScope rec("proposal_fpn", "PROPOSAL_FPN");
  if (rec) {
    rec.handle(handle);
    // Box inputs are named input0 to input(level-1) and scores follow from input(level). Anchors
    // are always input10, so the names are contiguous only when level is 5.
    for (int i = 0; i < level; ++i) rec.input("input" + std::to_string(i), bbox_pred_p[i], bboxes_desc[i], 0.2, -0.2);
    for (int i = 0; i < level; ++i)
      rec.input("input" + std::to_string(level + i), scores_p[i], scores_desc[i], 1.0, 0.0);
    rec.input("input10", anchors, anchors_desc, 4.0, -4.0)
        .output("output0", new_box, new_box_desc)
        .output("output1", new_score, new_score_desc);
    rec.param("nms_num", nms_num)
        .param("topk_num", topk_num)
        .param("im_min_h", truncToInt(im_min_h))
        .param("im_min_w", truncToInt(im_min_w))
        .param("nms_scale", nms_scale)
        .param("nms_thresh", nms_thresh)
        .param("to_remove", to_remove)
        .param("im_h", im_h)
        .param("im_w", im_w)
        .param("level", level);
    rec.testParam(true, true, false, 0.003f, 0.003f, 0.0f);
    rec.serialize();
  }

  // Only the two function types the kernel is launched with are accepted.
  if (k_type != VUSK_FUNC_TYPE_BLOCK && k_type != VUSK_FUNC_TYPE_UNION1) {
    LOG_ERROR << "Failed to choose kernel to launch.";
    return OVRA_STATUS_MISMATCH;
  }
  const ovra_extra::LaunchConfig cfg{k_dim, k_type, queue};
  // All five pointer and extent slots are always passed. Slots past level carry the caller's
  // pointers with H and W zero.
  CHECK_KERNEL_LAUNCH(cfg, "proposalKernelFpn", proposalKernelFpn, bbox_pred_p[0], bbox_pred_p[1], bbox_pred_p[2],
                      bbox_pred_p[3], bbox_pred_p[4], scores_p[0], scores_p[1], scores_p[2], scores_p[3], scores_p[4],
                      anchors, new_box, new_score, workspace, H[0], H[1], H[2], H[3], H[4], W[0], W[1], W[2], W[3],
                      W[4], batch_num, anchor_num, nms_num, topk_num, im_min_h, im_min_w, nms_scale, nms_thresh,
                      to_remove, im_h, im_w, level, data_type);
  return OVRA_STATUS_SUCCESS;
}
