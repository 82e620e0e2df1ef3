// SiamRPN post-processing: descriptor functions, workspace query and
// ovraSiamRPNPost (checks, on-chip budget, recording, launch policy, one
// QDXKernelSiamRPNPost launch). What the kernel computes: docs/kernels.md.
#include <algorithm>
#include <cstdint>

#include "api/api_impl.h"
#include "core/check.h"
#include "core/checked_product.h"
#include "core/gen_case/gen_case.h"
#include "core/launch.h"
#include "core/logging.h"
#include "core/runtime/device.h"
#include "core/tensor.h"
#include "core/operator_helpers.h"
#include "kernels/siamrpn_post/siamrpn_post_kernels.h"

// Holds the four descriptor values, which start at zero. ovraSiamRPNPost copies the struct once
// and passes each field to the kernel and to the recording.
struct ovraSiamRPNPostStruct {
  int stride = 0;
  float penalty_k = 0.0f;
  float window_influence = 0.0f;
  float lr_attr = 0.0f;
};

namespace {

namespace fn = ovra_extra::host;

constexpr const char* kOp = "ovraSiamRPNPost";
// Length of kSpecs, descs and ptrs, whose indices line up: 0 is scores and 7 is output.
constexpr int kTensors = 8;

// The eight tensors in check order, with the rank and layout they need.
struct TensorSpec {
  const char* name;
  const char* desc_name;
  int rank;
  ovraTensorLayout_t layout;
  const char* layout_name;
};
// The index here is the tensor number that the shape table in ovraSiamRPNPost refers to.
constexpr TensorSpec kSpecs[kTensors] = {
    {"scores", "desc_scores", 4, OVRA_LAYOUT_NCHW, "OVRA_LAYOUT_NCHW"},
    {"delta", "desc_delta", 4, OVRA_LAYOUT_NCHW, "OVRA_LAYOUT_NCHW"},
    {"target_scale_ratio", "desc_target_scale_ratio", 2, OVRA_LAYOUT_ARRAY, "OVRA_LAYOUT_ARRAY"},
    {"anchor", "desc_anchor", 2, OVRA_LAYOUT_ARRAY, "OVRA_LAYOUT_ARRAY"},
    {"h_const", "desc_h_const", 2, OVRA_LAYOUT_ARRAY, "OVRA_LAYOUT_ARRAY"},
    {"w_const", "desc_w_const", 2, OVRA_LAYOUT_ARRAY, "OVRA_LAYOUT_ARRAY"},
    {"cos_window", "desc_cos_window", 2, OVRA_LAYOUT_ARRAY, "OVRA_LAYOUT_ARRAY"},
    {"output", "desc_output", 2, OVRA_LAYOUT_ARRAY, "OVRA_LAYOUT_ARRAY"},
};

// Rounds up to a multiple of 64: 100 gives 128, 64 stays 64 and 0 stays 0.
int64_t padUp64(int64_t x) { return (x / 64 + (x % 64 > 0 ? 1 : 0)) * 64; }

// The on-chip budget: the kernel's working set (terms aligned to 64
// elements) below 384 KiB. A map that alone reaches the limit fails before
// any other product is formed; its own bytes are checked (with no anchors
// the descriptors let H x W reach 2^62). The sizes are the descriptors' int
// dimensions, so once the map fits no other term leaves 64 bits.
bool onChipBudgetFits(int batch_size, int num_anchor, int height, int width, int64_t data_size) {
  constexpr int64_t kLimit = 384 * 1024;
  const int64_t hw = int64_t{height} * width;  // both int: the product fits
  int64_t map_bytes = 0;
  if (!ovra_extra::checkedProduct(&map_bytes, hw, data_size) || map_bytes >= kLimit) return false;
  // Example with batch 1, 5 anchors, a 17 x 17 map and float data: the map takes 1156 bytes,
  // hw_align = 320, ahw_align = 1600, and the anchor and batch terms are 64 each. That gives 960 +
  // 24000 + 256 + 64 + 64 = 25344 elements, or 101376 bytes, which is under 393216.
  const int64_t hw_align = padUp64(hw);
  // Multiplying the int by the int64_t forms the product in 64 bits.
  const int64_t ahw_align = num_anchor * hw_align;
  const int64_t num_anchor_align = padUp64(num_anchor);
  return (3 * hw_align + 15 * ahw_align + 4 * num_anchor_align + padUp64(2 * int64_t{batch_size}) + 64) * data_size <
         kLimit;
}

// Task type and dims from the job limit; false for a job limit without a launch.
bool policyFunc(ovraHandle_t handle, int batch_size, vuskDim3_t* k_dim, vuskFunctionType_t* k_type) {
  JXdevice device = 0;
  ovraGetDevice(handle, &device);
  const uint32_t cores = static_cast<uint32_t>(ovra_extra::runtime::getCoreNumOfEachUnionCapability(device));
  JXcontext ctx = nullptr;
  // The cluster and job limits come from the current context, not from the handle.
  jxCtxGetCurrent(&ctx);
  const uint32_t cluster_limit = static_cast<uint32_t>(ovra_extra::runtime::getClusterLimitCapability(ctx));
  const int job_limit = ovra_extra::runtime::getJobLimitCapability(ctx);
  uint32_t unions = 0;  // clusters of one task; 0: Block
  switch (job_limit) {
    case 1: unions = 0; break;
    case 4:
    case 8: unions = 1; break;
    case 16: unions = 4; break;
    case 32: unions = 8; break;
    case 64: unions = 16; break;
    default: return false;
  }
  *k_type = unions == 0 ? VUSK_FUNC_TYPE_BLOCK : static_cast<vuskFunctionType_t>(4 * unions);
  const uint32_t y = unions == 0 ? cluster_limit : cluster_limit / unions;
  *k_dim = {unions == 0 ? 1u : unions * cores, std::min(y, static_cast<uint32_t>(batch_size)), 1};
  return true;
}

}  // namespace

// Delegates to the shared descriptor helper, passing the API and parameter names for its messages.
ovraStatus_t trelk__ovraCreateSiamRPNPostDescriptor(ovraSiamRPNPostStruct** siam_rpn_post_desc) {
  return fn::createDescriptor("ovraCreateSiamRPNPostDescriptor", "siam_rpn_post_desc", siam_rpn_post_desc);
}

// All four values are stored as given, with no range checks.
ovraStatus_t trelk__ovraSetSiamRPNPostDescriptor(ovraSiamRPNPostStruct* siam_rpn_post_desc, int stride,
                                                 float penalty_k, float window_influence, float lr_attr) {
  OP_CHECK_MSG(siam_rpn_post_desc != NULL, OVRA_STATUS_BAD_PARAM,
               "ovraSetSiamRPNPostDescriptor: parameter descriptor is null.");
  *siam_rpn_post_desc = {stride, penalty_k, window_influence, lr_attr};
  return OVRA_STATUS_SUCCESS;
}

// Pairs with the create call; the descriptor must not be used after this.
ovraStatus_t trelk__ovraDestroySiamRPNPostDescriptor(ovraSiamRPNPostStruct* siam_rpn_post_desc) {
  OP_CHECK_MSG(siam_rpn_post_desc != NULL, OVRA_STATUS_BAD_PARAM,
               "ovraDestroySiamRPNPostDescriptor fail. Passing NULL ptr to this API.");
  delete siam_rpn_post_desc;
  return OVRA_STATUS_SUCCESS;
}

// Only the descriptor and size are checked. The workspace is always 0 bytes whatever the tensors,
// which is why ovraSiamRPNPost ignores its workspace arguments.
ovraStatus_t trelk__ovraGetSiamRPNPostWorkspaceSize(ovraHandle_t handle, ovraSiamRPNPostStruct* siam_rpn_post_desc,
                                                    ovraTensorDescriptor_t desc_scores,
                                                    ovraTensorDescriptor_t desc_delta,
                                                    ovraTensorDescriptor_t desc_target_scale_ratio,
                                                    ovraTensorDescriptor_t desc_anchor,
                                                    ovraTensorDescriptor_t desc_h_const,
                                                    ovraTensorDescriptor_t desc_w_const,
                                                    ovraTensorDescriptor_t desc_cos_window, size_t* size) {
  (void)handle, (void)desc_scores, (void)desc_delta, (void)desc_target_scale_ratio, (void)desc_anchor;
  (void)desc_h_const, (void)desc_w_const, (void)desc_cos_window;
  OP_CHECK_MSG(siam_rpn_post_desc != NULL, OVRA_STATUS_BAD_PARAM,
               "ovraGetSiamRPNPostWorkspaceSize: parameter descriptor is null.");
  OP_CHECK_MSG(size != NULL, OVRA_STATUS_BAD_PARAM, "ovraGetSiamRPNPostWorkspaceSize: parameter size is null.");
  *size = 0;
  return OVRA_STATUS_SUCCESS;
}

// Checks the eight tensors and the on-chip budget, records the case, picks the launch from the job
// limit, and makes one kernel launch with the descriptor values and element type.
ovraStatus_t trelk__ovraSiamRPNPost(ovraHandle_t handle, ovraSiamRPNPostStruct* siam_rpn_post_desc,
                                    ovraTensorDescriptor_t desc_scores, void* scores, ovraTensorDescriptor_t desc_delta,
                                    void* delta, ovraTensorDescriptor_t desc_target_scale_ratio,
                                    void* target_scale_ratio, ovraTensorDescriptor_t desc_anchor, void* anchor,
                                    ovraTensorDescriptor_t desc_h_const, void* h_const,
                                    ovraTensorDescriptor_t desc_w_const, void* w_const,
                                    ovraTensorDescriptor_t desc_cos_window, void* cos_window, void* workspace,
                                    size_t workspace_size, ovraTensorDescriptor_t desc_output, void* output) {
  (void)workspace, (void)workspace_size;
  OP_CHECK(kOp, handle != NULL);
  vuskQueue_t queue = nullptr;
  // The queue is read before the remaining checks and is used only by the launch.
  ovraGetQueue(handle, &queue);
  OP_CHECK(kOp, siam_rpn_post_desc != NULL);
  OP_CHECK(kOp, desc_scores != NULL);
  // An empty scores tensor returns before the other descriptors and pointers are checked, so they
  // may be null in that case.
  if (ovraGetTensorElementNum(desc_scores) == 0) {
    VLOG(5) << "ovraSiamRPNPost skip zero element tensor.";
    return OVRA_STATUS_SUCCESS;
  }

  ovraTensorDescriptor_t const descs[kTensors] = {desc_scores,  desc_delta,   desc_target_scale_ratio,
                                                  desc_anchor,  desc_h_const, desc_w_const,
                                                  desc_cos_window, desc_output};
  void* const ptrs[kTensors] = {scores, delta, target_scale_ratio, anchor, h_const, w_const, cos_window, output};
  ovra_extra::TensorView t[kTensors];
  // Descriptors are checked for null and read in kSpecs order, so the message names the first null
  // one in that order.
  for (int i = 0; i < kTensors; ++i) {
    OP_CHECK_MSG(descs[i] != NULL, OVRA_STATUS_BAD_PARAM, kOp << " check failed: " << kSpecs[i].desc_name << " != NULL. ");
    t[i] = ovra_extra::readTensor(descs[i]);
  }
  // The checks run kind by kind over all tensors: ranks, then data pointers, then layouts. A call
  // with several bad arguments therefore reports the first failing kind.
  for (int i = 0; i < kTensors; ++i)
    OP_CHECK_MSG(t[i].dim == kSpecs[i].rank, OVRA_STATUS_BAD_PARAM,
                 kOp << " check failed: " << kSpecs[i].name << "_dim == " << kSpecs[i].rank << ". ");
  for (int i = 0; i < kTensors; ++i)
    OP_CHECK_MSG(ptrs[i] != NULL, OVRA_STATUS_BAD_PARAM, kOp << " check failed: " << kSpecs[i].name << " != NULL. ");
  for (int i = 0; i < kTensors; ++i)
    OP_CHECK_MSG(t[i].layout == kSpecs[i].layout, OVRA_STATUS_BAD_PARAM,
                 kOp << " check failed: " << kSpecs[i].name << "_layout == " << kSpecs[i].layout_name << ". ");

  // Every size comes from scores; num_anchor is half the channel count, rounded down, so 11
  // channels give 5.
  const int batch_size = t[0].dims[0], num_anchor = t[0].dims[1] / 2, height = t[0].dims[2], width = t[0].dims[3];
  // Each dimension the kernel relies on, in check order: tensor, index,
  // required value and its name in the message.
  struct ShapeCheck {
    int tensor, index;
    int64_t want;
    const char* text;
  };
  // want is int64_t, so 4 * num_anchor is formed without int overflow.
  const ShapeCheck shapes[] = {
      {1, 0, batch_size, "batch_size"}, {1, 1, 4 * int64_t{num_anchor}, "4 * num_anchor"},
      {1, 2, height, "height"},         {1, 3, width, "width"},
      {2, 0, batch_size, "batch_size"}, {2, 1, 2, "2"},
      {3, 0, 4, "4"},                   {3, 1, num_anchor, "num_anchor"},
      {4, 0, height, "height"},         {4, 1, width, "width"},
      {5, 0, height, "height"},         {5, 1, width, "width"},
      {6, 0, height, "height"},         {6, 1, width, "width"},
      {7, 0, batch_size, "batch_size"}, {7, 1, 6, "6"},
  };
  for (const ShapeCheck& s : shapes)
    OP_CHECK_MSG(t[s.tensor].dims[s.index] == s.want, OVRA_STATUS_BAD_PARAM,
                 kOp << " check failed: " << kSpecs[s.tensor].name << "_dims[" << s.index << "] == " << s.text
                     << ". ");
  // The kernel reads scores as [batch, 2 * num_anchor, H, W]: an odd channel
  // count would shift every item after the first.
  const int* scores_dims = t[0].dims;
  // Batch 1 lets an odd count through, because there is no second item to shift.
  OP_CHECK(kOp, scores_dims[1] % 2 == 0 || batch_size == 1);
  for (int i = 0; i < kTensors; ++i)
    OP_CHECK_MSG(t[i].dtype == OVRA_DTYPE_FLOAT || t[i].dtype == OVRA_DTYPE_HALF, OVRA_STATUS_BAD_PARAM,
                 kOp << " check failed: " << kSpecs[i].name << "_dtype == OVRA_DTYPE_FLOAT || " << kSpecs[i].name
                     << "_dtype == OVRA_DTYPE_HALF. ");
  // Every tensor must match the type of scores, so one element size serves both the budget and the
  // kernel.
  for (int i = 1; i < kTensors; ++i)
    OP_CHECK_MSG(t[0].dtype == t[i].dtype, OVRA_STATUS_BAD_PARAM,
                 kOp << " check failed: scores_dtype == " << kSpecs[i].name << "_dtype. ");
  const ovraDataType_t dtype = t[0].dtype;
  // Element bytes for the budget: 4 for FLOAT and 2 for HALF, the only types that pass the checks
  // above.
  const int64_t data_size = dtype == OVRA_DTYPE_FLOAT ? 4 : 2;
  OP_CHECK_MSG(onChipBudgetFits(batch_size, num_anchor, height, width, data_size), OVRA_STATUS_BAD_PARAM,
               kOp << " check failed: (3 * hw_align + 15 * ahw_align + 4 * num_anchor_align + PAD_UP(2 * batch_size, "
                      "64) + 64) * data_size < 384 * 1024. ");
  // Copied once, so the recording and the launch use the same values.
  const ovraSiamRPNPostStruct d = *siam_rpn_post_desc;

  // Recording comes after every check, so a refused call records nothing.
  ovra_extra::gen_case::GenCaseScope rec("siamrpn_post", "SIAMRPN_POST");
  if (rec) {
    rec.handle(handle);
    rec.input("scores", scores, desc_scores, 2.0, 1.0)
        .input("delta", delta, desc_delta, 2.0, 1.0)
        .input("target_scale_ratio", target_scale_ratio, desc_target_scale_ratio, 1.5, 0.5)
        .input("anchor", anchor, desc_anchor, 3.0, 1.0)
        .input("h_const", h_const, desc_h_const, 2.0, 1.0)
        .input("w_const", w_const, desc_w_const, 2.0, 1.5)
        .input("cos_window", cos_window, desc_cos_window, 1.6, 1.0)
        .output("output", output, desc_output);
    rec.param("stride", d.stride)
        .param("penalty_k", d.penalty_k)
        .param("window_influence", d.window_influence)
        .param("lr_attr", d.lr_attr);
    rec.testParam(true, true, false, 0.003f, 0.003f, 0.0f);
    rec.serialize();
  }

  vuskDim3_t k_dim = {1, 1, 1};
  vuskFunctionType_t k_type = VUSK_FUNC_TYPE_BLOCK;
  // k_dim and k_type keep their Block defaults unless the policy succeeds; a job limit outside its
  // table fails the check below.
  const ovraStatus_t k_retval = policyFunc(handle, batch_size, &k_dim, &k_type) ? OVRA_STATUS_SUCCESS
                                                                                : OVRA_STATUS_NOT_SUPPORTED;
  OP_CHECK(kOp, k_retval == OVRA_STATUS_SUCCESS);
  VLOG(5) << "[ovraSiamRPNPost]: Launch Kernel QDXKernelSiamRPNPost <<<Union" << static_cast<int>(k_type) / 4 << ", "
          << k_dim.x << ", " << k_dim.y << ", " << 1 << ">>>";
  const ovra_extra::LaunchConfig cfg{k_dim, k_type, queue};
  // All pointers are passed as given. The kernel also gets the derived sizes, the four descriptor
  // values and the shared element type.
  CHECK_KERNEL_LAUNCH(cfg, "QDXKernelSiamRPNPost", QDXKernelSiamRPNPost, output, scores, delta, target_scale_ratio,
                      anchor, h_const, w_const, cos_window, batch_size, num_anchor, height, width, d.stride,
                      d.penalty_k, d.window_influence, d.lr_attr, dtype);
  return OVRA_STATUS_SUCCESS;
}
