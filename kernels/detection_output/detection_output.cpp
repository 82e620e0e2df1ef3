// Detection output: the descriptor, the nine family setters, the launch
// policy, the workspace query and the compute entry with its shared checks
// and dispatch. The family paths live in detection_output.<family>.cpp (the
// same verbose-log module, "detection_output"); what the kernels compute is
// in docs/kernels.md, "Detection output".
#include <algorithm>
#include <cstdint>
#include <limits>

#include "api/api_impl.h"
#include "core/check.h"
#include "core/checked_product.h"
#include "core/logging.h"
#include "core/runtime/device.h"
#include "core/tensor.h"
#include "core/util.h"
#include "kernels/detection_output/detection_output.h"
#include "core/operator_helpers.h"

namespace det = ovra_extra::detection;
using det::kOp;

// ---- descriptor ---------------------------------------------------------------------

ovraStatus_t trelk__ovraCreateDetectionOutputDescriptor(ovraDetectionOutputStruct** detection_output_desc) {
  // Delegates allocation and the null check on the out-pointer to the shared host helper; the
  // bracketed name and argument name only feed its messages.
  return ovra_extra::host::createDescriptor("[ovraCreateDetectionOutputDescriptor]", "detection_output_desc",
                                            detection_output_desc);
}

// Frees a descriptor made by the create call; after this returns the caller's pointer must not be
// passed to any other detection-output call.
ovraStatus_t trelk__ovraDestroyDetectionOutputDescriptor(ovraDetectionOutputStruct* detection_output_desc) {
  OP_CHECK_MSG(detection_output_desc != NULL, OVRA_STATUS_BAD_PARAM,
               "[ovraDestroyDetectionOutputDescriptor] fail. Passing NULL ptr to this API.");
  delete detection_output_desc;
  return OVRA_STATUS_SUCCESS;
}

// The preference can only be set once a YOLOv2, YOLOv3 or YOLOv4 setter has stored its algo, so it
// must follow that setter. The YOLOv3 and YOLOv4 setters overwrite compute_mode with FAST, so a
// preference set before them is lost.
ovraStatus_t trelk__ovraSetDetectionOutputComputePreference(ovraDetectionOutputStruct* detection_output_desc,
                                                            ovraComputationPreference_t compute_mode) {
  constexpr const char* kPref = "[ovraSetDetectionOutputComputePreference]";
  OP_CHECK_MSG(detection_output_desc != NULL, OVRA_STATUS_BAD_PARAM, kPref << " fail. Passing NULL ptr to this API.");
  // algo is compared as an unsigned value, so an algo field holding a negative or out-of-range
  // enum value fails the check below instead of matching a mode.
  const uint32_t algo = static_cast<uint32_t>(detection_output_desc->algo);
  OP_CHECK_MSG(algo == OVRA_DETECTION_OUTPUT_YOLOV2 || algo == OVRA_DETECTION_OUTPUT_YOLOV3 ||
                   algo == OVRA_DETECTION_OUTPUT_YOLOV4,
               OVRA_STATUS_BAD_PARAM, kPref << " fail. Invalid algorithm mode.");
  // Only the two named preferences pass; the descriptor is untouched when either check fails.
  OP_CHECK(kPref, compute_mode == OVRA_COMPUTATION_FAST || compute_mode == OVRA_COMPUTATION_HIGH_PRECISION);
  detection_output_desc->compute_mode = compute_mode;
  return OVRA_STATUS_SUCCESS;
}

// ---- family setters -------------------------------------------------------------------

namespace {

// The checks and fields SSD and RefineDet share; name is the setter's
// bracketed name. RefineDet tests object_score between thresh_nms and eta.
ovraStatus_t setPriorBoxFamily(const char* name, ovraDetectionOutputStruct* desc, ovraDetectionOutputMode_t family,
                               ovraDetectionOutputMode_t mode, int num_input, int num_batch, int num_class,
                               int num_box, int share_location, int background_label_id, int code_type,
                               int variance_encoded_in_target, int clip, int num_topk, int num_keep,
                               float thresh_confidence, float thresh_nms, float eta, float min_thresh_nms,
                               const float* object_score) {
  // family picks which mode and input count the caller must have passed: SSD wants its own mode
  // and 2 inputs, RefineDet its own mode and 4. A mode that disagrees with the setter's family is
  // refused here.
  if (family == OVRA_DETECTION_OUTPUT_SSD) {
    OP_CHECK(name, mode == OVRA_DETECTION_OUTPUT_SSD);
    OP_CHECK(name, num_input == 2);
  } else {
    OP_CHECK(name, mode == OVRA_DETECTION_OUTPUT_REFINEDET);
    OP_CHECK(name, num_input == 4);
  }
  // Every check runs before any field is written, so a refused call leaves the descriptor exactly
  // as it was.
  OP_CHECK(name, num_batch > 0);
  OP_CHECK(name, num_class > 0);
  OP_CHECK(name, num_box > 0);
  OP_CHECK(name, share_location == 0 || share_location == 1);
  // The background label must name one of the classes: with num_class 21 it may be 0 to 20.
  OP_CHECK(name, background_label_id >= 0 && background_label_id < num_class);
  OP_CHECK(name, code_type >= 0 && code_type <= 2);
  OP_CHECK(name, variance_encoded_in_target == 0 || variance_encoded_in_target == 1);
  OP_CHECK(name, clip == 0 || clip == 1);
  OP_CHECK(name, num_topk > 0);
  // num_keep is capped at 2048 here, as in the grid and Faster R-CNN setters.
  OP_CHECK(name, num_keep > 0 && num_keep <= 2048);
  OP_CHECK(name, thresh_confidence >= 0 && thresh_confidence <= 1);
  OP_CHECK(name, thresh_nms >= 0 && thresh_nms <= 1);
  // Only RefineDet passes a pointer; SSD passes nullptr, which skips this check and, below, leaves
  // any object_score already in the descriptor unchanged.
  if (object_score != nullptr) {
    const float object_score_value = *object_score;
    OP_CHECK_MSG(object_score_value >= 0 && object_score_value <= 1, OVRA_STATUS_BAD_PARAM,
                 name << " check failed: object_score >= 0 && object_score <= 1. ");
  }
  // eta must lie in (0, 1]; 1 leaves the NMS threshold fixed, anything below lets it shrink after
  // each kept box.
  OP_CHECK(name, eta > 0 && eta <= 1);
  OP_CHECK(name, min_thresh_nms >= 0 && min_thresh_nms <= 1);
  // The family, not the mode argument, is stored as algo; the two are equal once the mode check
  // above has passed.
  desc->algo = family;
  desc->num_input = num_input;
  desc->num_batch = num_batch;
  desc->num_class = num_class;
  desc->num_box = num_box;
  desc->num_topk = num_topk;
  desc->num_keep = num_keep;
  desc->clip = clip;
  desc->variance_encoded_in_target = variance_encoded_in_target;
  desc->code_type = code_type;
  desc->background_label_id = background_label_id;
  desc->share_location = share_location;
  desc->thresh_confidence = thresh_confidence;
  desc->thresh_nms = thresh_nms;
  desc->eta = eta;
  desc->min_thresh_nms = min_thresh_nms;
  // Written last and only for RefineDet, after all checks have passed.
  if (object_score != nullptr) desc->object_score = *object_score;
  return OVRA_STATUS_SUCCESS;
}

// Checks 3 to 8 of the YOLOv3, YOLOv4, YOLOv5 and PP-YOLO setters.
ovraStatus_t checkGridCounts(const char* name, int num_batch, int num_input, int num_anchor, int num_class,
                             int num_entry, int num_keep) {
  // Returns at the first failing check, so the setters that call this see the same order of
  // messages: batch, inputs, anchors, classes, entries, keep count.
  OP_CHECK(name, num_batch > 0);
  // num_input is bounded by 7 because the setters copy one scale_x_y per input into the
  // descriptor.
  OP_CHECK(name, num_input >= 1 && num_input <= 7);
  OP_CHECK(name, num_anchor >= 1 && num_anchor <= 8);
  OP_CHECK(name, num_class > 0 && num_class <= 1000);
  // num_entry has a single accepted value; storeGridFields stores that same constant rather than
  // the argument.
  OP_CHECK(name, num_entry == 5);
  OP_CHECK(name, num_keep >= 1 && num_keep <= 2048);
  return OVRA_STATUS_SUCCESS;
}

ovraStatus_t checkThresholds(const char* name, float thresh_confidence, float thresh_nms) {
  // Both thresholds are closed ranges [0, 1] here; the RetinaNet setter uses open ranges instead.
  OP_CHECK(name, thresh_confidence >= 0 && thresh_confidence <= 1);
  OP_CHECK(name, thresh_nms >= 0 && thresh_nms <= 1);
  return OVRA_STATUS_SUCCESS;
}

// The fields every YOLOv3, YOLOv4, YOLOv5 and PP-YOLO setter stores.
void storeGridFields(ovraDetectionOutputStruct* d, ovraDetectionOutputMode_t family, int num_batch, int num_input,
                     int num_anchor, int num_class, int num_keep, int height_image, int width_image,
                     float thresh_confidence, float thresh_nms) {
  // Writes no field that differs between the four grid setters; each caller adds its own extras
  // (clip, scales, beta, nms_type, compute_mode) after this.
  d->algo = family;
  d->num_batch = num_batch;
  d->num_input = num_input;
  d->num_anchor = num_anchor;
  d->num_class = num_class;
  d->num_entry = 5;
  // The keep count goes to num_box_limit, the field the workspace query reads as L for the grid
  // families.
  d->num_box_limit = num_keep;
  d->height_image = height_image;
  d->width_image = width_image;
  d->thresh_confidence = thresh_confidence;
  d->thresh_nms = thresh_nms;
}

// Checks 3 to 16 of the YOLOv3 and PP-YOLO setters, which differ only in the
// order of their height and width checks (PP-YOLO tests width first).
struct YoloFields {
  // Bundles the fourteen setter arguments so the YOLOv3 and PP-YOLO setters can share one body;
  // the field order must match the brace lists those setters build.
  int num_batch, num_input, num_anchor, num_class, num_entry, num_keep, height_image, width_image, clip;
  float scale_x_y, unnormalize_scale_h, unnormalize_scale_w, thresh_confidence, thresh_nms;
};

// Runs all checks before writing anything, so a refused call leaves the descriptor unchanged.
ovraStatus_t setScaledYolo(const char* name, ovraDetectionOutputStruct* desc, ovraDetectionOutputMode_t family,
                           const YoloFields& a) {
  const int height_image = a.height_image, width_image = a.width_image, clip = a.clip;
  const float scale_x_y = a.scale_x_y, unnormalize_scale_h = a.unnormalize_scale_h;
  const float unnormalize_scale_w = a.unnormalize_scale_w;
  // width_first only changes which check fails first when both image sizes (or both unnormalize
  // scales) are invalid; the accepted set of arguments is the same for both families.
  const bool width_first = family == OVRA_DETECTION_OUTPUT_PPYOLO;
  // Checks the counts before the image sizes, so a bad count is reported ahead of a bad size.
  OVRA_RETURN_IF_FAILED(
      checkGridCounts(name, a.num_batch, a.num_input, a.num_anchor, a.num_class, a.num_entry, a.num_keep));
  if (width_first) OP_CHECK(name, width_image > 0);
  OP_CHECK(name, height_image > 0);
  if (!width_first) OP_CHECK(name, width_image > 0);
  OP_CHECK(name, clip == 0 || clip == 1);
  OP_CHECK(name, scale_x_y > 0);
  // Both unnormalize scales must be at least 1, tested in the same width-first or height-first
  // order as the image sizes.
  if (width_first) OP_CHECK(name, unnormalize_scale_w >= 1);
  OP_CHECK(name, unnormalize_scale_h >= 1);
  if (!width_first) OP_CHECK(name, unnormalize_scale_w >= 1);
  OVRA_RETURN_IF_FAILED(checkThresholds(name, a.thresh_confidence, a.thresh_nms));
  storeGridFields(desc, family, a.num_batch, a.num_input, a.num_anchor, a.num_class, a.num_keep, height_image,
                  width_image, a.thresh_confidence, a.thresh_nms);
  desc->clip = clip;
  // One scale is copied into each of the num_input slots; num_input is already known to be at most
  // 7 here.
  for (int i = 0; i < a.num_input; ++i) desc->scale_x_y[i] = scale_x_y;
  desc->unnormalize_scale_h = unnormalize_scale_h;
  desc->unnormalize_scale_w = unnormalize_scale_w;
  return OVRA_STATUS_SUCCESS;
}

}  // namespace

// Unlike the other setters, this one reports a null descriptor through LOG_WARNING and an early
// return rather than OP_CHECK_MSG; the status is the same BAD_PARAM.
ovraStatus_t trelk__ovraSetSsdDetectionOutputDescriptor_v2(ovraDetectionOutputStruct* desc,
                                                           ovraDetectionOutputMode_t mode, int num_input,
                                                           int num_batch, int num_class, int num_box,
                                                           int share_location, int background_label_id,
                                                           int code_type, int variance_encoded_in_target, int clip,
                                                           int num_topk, int num_keep, float thresh_confidence,
                                                           float thresh_nms, float eta, float min_thresh_nms) {
  constexpr const char* kName = "[ovraSetSsdDetectionOutputDescriptor_v2]";
  if (desc == NULL) {
    LOG_WARNING << kName << " fail. Passing NULL ptr to this API.";
    return OVRA_STATUS_BAD_PARAM;
  }
  // nullptr for object_score: SSD has no object score, so the shared body skips its check and its
  // store.
  return setPriorBoxFamily(kName, desc, OVRA_DETECTION_OUTPUT_SSD, mode, num_input, num_batch, num_class, num_box,
                           share_location, background_label_id, code_type, variance_encoded_in_target, clip,
                           num_topk, num_keep, thresh_confidence, thresh_nms, eta, min_thresh_nms, nullptr);
}

// Same checks and fields as the SSD setter plus object_score, which must lie in [0, 1].
ovraStatus_t trelk__ovraSetRefinedetDetectionOutputDescriptor_v2(
    ovraDetectionOutputStruct* desc, ovraDetectionOutputMode_t mode, int num_input, int num_batch, int num_class,
    int num_box, int share_location, int background_label_id, int code_type, int variance_encoded_in_target,
    int clip, int num_topk, int num_keep, float thresh_confidence, float thresh_nms, float eta, float min_thresh_nms,
    float object_score) {
  constexpr const char* kName = "[ovraSetRefinedetDetectionOutputDescriptor_v2]";
  OP_CHECK_MSG(desc != NULL, OVRA_STATUS_BAD_PARAM, kName << " fail. Passing NULL ptr to this API.");
  // object_score is passed by address so the shared body can tell RefineDet (non-null) from SSD.
  return setPriorBoxFamily(kName, desc, OVRA_DETECTION_OUTPUT_REFINEDET, mode, num_input, num_batch, num_class,
                           num_box, share_location, background_label_id, code_type, variance_encoded_in_target, clip,
                           num_topk, num_keep, thresh_confidence, thresh_nms, eta, min_thresh_nms, &object_score);
}

// num_input is fixed at 1 regardless of the caller, and num_coords must be 4. num_anchor is stored
// as given, with no range check.
ovraStatus_t trelk__ovraSetYolov2DetectionOutputDescriptor(ovraDetectionOutputStruct* detection_output_desc,
                                                           ovraDetectionOutputMode_t mode, int num_class,
                                                           int num_anchor, int num_coords, int num_batch,
                                                           float confidence_thresh, float nms_thresh) {
  constexpr const char* kName = "[ovraSetYolov2DetectionOutputDescriptor]";
  OP_CHECK_MSG(detection_output_desc != NULL, OVRA_STATUS_BAD_PARAM, kName << " fail. Passing NULL ptr to this API.");
  OP_CHECK(kName, mode == OVRA_DETECTION_OUTPUT_YOLOV2);
  OP_CHECK(kName, num_batch > 0);
  OP_CHECK(kName, num_class > 0 && num_class <= 1000);
  OP_CHECK(kName, num_coords == 4);
  OP_CHECK(kName, confidence_thresh >= 0 && confidence_thresh <= 1);
  OP_CHECK(kName, nms_thresh >= 0 && nms_thresh <= 1);
  // All checks above passed; the fields are written only now.
  ovraDetectionOutputStruct& d = *detection_output_desc;
  d.algo = OVRA_DETECTION_OUTPUT_YOLOV2;
  d.num_coords = 4;
  d.num_input = 1;
  d.num_class = num_class;
  d.num_anchor = num_anchor;
  d.num_batch = num_batch;
  d.thresh_confidence = confidence_thresh;
  d.thresh_nms = nms_thresh;
  return OVRA_STATUS_SUCCESS;
}

// Delegates every check and store to setScaledYolo with width tested before height; unlike the
// YOLOv3 setter, compute_mode is not touched.
ovraStatus_t trelk__ovraSetPpyoloDetectionOutputDescriptor(ovraDetectionOutputStruct* detection_output_desc,
                                                           ovraDetectionOutputMode_t mode, int num_batch,
                                                           int num_input, int num_anchor, int num_class,
                                                           int num_entry, int num_keep, int height_image,
                                                           int width_image, int clip, float scale_x_y,
                                                           float unnormalize_scale_h, float unnormalize_scale_w,
                                                           float thresh_confidence, float thresh_nms) {
  constexpr const char* kName = "[ovraSetPpyoloDetectionOutputDescriptor]";
  OP_CHECK_MSG(detection_output_desc != NULL, OVRA_STATUS_BAD_PARAM, kName << " fail. Passing NULL ptr to this API.");
  OP_CHECK(kName, mode == OVRA_DETECTION_OUTPUT_PPYOLO);
  return setScaledYolo(kName, detection_output_desc, OVRA_DETECTION_OUTPUT_PPYOLO,
                       {num_batch, num_input, num_anchor, num_class, num_entry, num_keep, height_image, width_image,
                        clip, scale_x_y, unnormalize_scale_h, unnormalize_scale_w, thresh_confidence, thresh_nms});
}

// Same body as PP-YOLO with height tested first, then compute_mode is reset to FAST, so a compute
// preference must be set after this call.
ovraStatus_t trelk__ovraSetYolov3DetectionOutputDescriptor_v2(ovraDetectionOutputStruct* detection_output_desc,
                                                              ovraDetectionOutputMode_t mode, int num_batch,
                                                              int num_input, int num_anchor, int num_class,
                                                              int num_entry, int num_keep, int height_image,
                                                              int width_image, int clip, float scale_x_y,
                                                              float unnormalize_scale_h, float unnormalize_scale_w,
                                                              float thresh_confidence, float thresh_nms) {
  constexpr const char* kName = "[ovraSetYolov3DetectionOutputDescriptor_v2]";
  OP_CHECK_MSG(detection_output_desc != NULL, OVRA_STATUS_BAD_PARAM, kName << " fail. Passing NULL ptr to this API.");
  OP_CHECK(kName, mode == OVRA_DETECTION_OUTPUT_YOLOV3);
  // Returns the first refusal of the shared body, leaving compute_mode as it was.
  OVRA_RETURN_IF_FAILED(setScaledYolo(kName, detection_output_desc, OVRA_DETECTION_OUTPUT_YOLOV3,
                                      {num_batch, num_input, num_anchor, num_class, num_entry, num_keep, height_image,
                                       width_image, clip, scale_x_y, unnormalize_scale_h, unnormalize_scale_w,
                                       thresh_confidence, thresh_nms}));
  detection_output_desc->compute_mode = OVRA_COMPUTATION_FAST;
  return OVRA_STATUS_SUCCESS;
}

// scale_x_y_ptr must point to num_input positive floats, one per input; it is read only after
// num_input is known to be in [1, 7].
ovraStatus_t trelk__ovraSetYolov4DetectionOutputDescriptor(ovraDetectionOutputStruct* detection_output_desc,
                                                           ovraDetectionOutputMode_t mode, int num_batch,
                                                           int num_input, int num_anchor, int num_class,
                                                           int num_entry, int num_keep, int height_image,
                                                           int width_image, float thresh_confidence,
                                                           float thresh_nms, const float* scale_x_y_ptr, float beta,
                                                           ovraNmsType_t nms_type) {
  constexpr const char* kName = "[ovraSetYolov4DetectionOutputDescriptor]";
  OP_CHECK_MSG(detection_output_desc != NULL, OVRA_STATUS_BAD_PARAM, kName << " fail. Passing NULL ptr to this API.");
  OP_CHECK(kName, mode == OVRA_DETECTION_OUTPUT_YOLOV4);
  // The greedy variant always runs with its own beta.
  if (nms_type == OVRA_GREEDY_NMS) beta = 0.6f;
  // The override above happens before the beta check, so the greedy type passes whatever beta the
  // caller gave.
  OVRA_RETURN_IF_FAILED(checkGridCounts(kName, num_batch, num_input, num_anchor, num_class, num_entry, num_keep));
  OP_CHECK(kName, height_image > 0);
  OP_CHECK(kName, width_image > 0);
  OVRA_RETURN_IF_FAILED(checkThresholds(kName, thresh_confidence, thresh_nms));
  OP_CHECK(kName, beta >= 0);
  OP_CHECK(kName, nms_type == OVRA_DEFAULT_NMS || nms_type == OVRA_GREEDY_NMS || nms_type == OVRA_DIOU_NMS ||
                      nms_type == OVRA_DEFAULT_SINGLE_LABEL_NMS);
  OP_CHECK(kName, scale_x_y_ptr != NULL);
  // Each input's scale is checked before any is stored; one non-positive scale refuses the whole
  // call.
  for (int i = 0; i < num_input; ++i) OP_CHECK(kName, scale_x_y_ptr[i] > 0);
  // Every argument passed: only now is the descriptor written.
  ovraDetectionOutputStruct& d = *detection_output_desc;
  storeGridFields(&d, OVRA_DETECTION_OUTPUT_YOLOV4, num_batch, num_input, num_anchor, num_class, num_keep,
                  height_image, width_image, thresh_confidence, thresh_nms);
  d.nms_type = nms_type;
  d.beta = beta;
  for (int i = 0; i < num_input; ++i) d.scale_x_y[i] = scale_x_y_ptr[i];
  // Like the YOLOv3 setter, this resets the compute preference to FAST.
  d.compute_mode = OVRA_COMPUTATION_FAST;
  return OVRA_STATUS_SUCCESS;
}

// Stores only the shared grid fields: no clip, scale or compute_mode is set for this family.
ovraStatus_t trelk__ovraSetYolov5DetectionOutputDescriptor(ovraDetectionOutputStruct* detection_output_desc,
                                                           ovraDetectionOutputMode_t mode, int num_batch,
                                                           int num_input, int num_anchor, int num_class,
                                                           int num_entry, int num_keep, int height_image,
                                                           int width_image, float thresh_confidence,
                                                           float thresh_nms) {
  constexpr const char* kName = "[ovraSetYolov5DetectionOutputDescriptor]";
  OP_CHECK_MSG(detection_output_desc != NULL, OVRA_STATUS_BAD_PARAM, kName << " fail. Passing NULL ptr to this API.");
  OP_CHECK(kName, mode == OVRA_DETECTION_OUTPUT_YOLOV5);
  OVRA_RETURN_IF_FAILED(checkGridCounts(kName, num_batch, num_input, num_anchor, num_class, num_entry, num_keep));
  OP_CHECK(kName, height_image > 0);
  OP_CHECK(kName, width_image > 0);
  OVRA_RETURN_IF_FAILED(checkThresholds(kName, thresh_confidence, thresh_nms));
  storeGridFields(detection_output_desc, OVRA_DETECTION_OUTPUT_YOLOV5, num_batch, num_input, num_anchor, num_class,
                  num_keep, height_image, width_image, thresh_confidence, thresh_nms);
  return OVRA_STATUS_SUCCESS;
}

// Every check here is a plain OP_CHECK, so a null descriptor is reported through the same macro as
// the range checks.
ovraStatus_t trelk__ovraSetFasterRCNNDetectionOutputDescriptor(ovraDetectionOutputStruct* detection_output_desc,
                                                               ovraDetectionOutputMode_t algo, int num_input,
                                                               int num_batch, int num_keep, int num_class,
                                                               int height_image, int width_image, float scale,
                                                               float thresh_nms, float thresh_confidence) {
  constexpr const char* kName = "[ovraSetFasterRCNNDetectionOutputDescriptor]";
  OP_CHECK(kName, detection_output_desc != NULL);
  OP_CHECK(kName, algo == OVRA_DETECTION_OUTPUT_FASTERRCNN);
  // Exactly 3 inputs; inputsRead below relies on this count for Faster R-CNN.
  OP_CHECK(kName, num_input == 3);
  OP_CHECK(kName, num_batch >= 1);
  OP_CHECK(kName, num_keep >= 1);
  OP_CHECK(kName, num_keep <= 2048);
  OP_CHECK(kName, num_class >= 1);
  OP_CHECK(kName, height_image >= 1);
  OP_CHECK(kName, width_image >= 1);
  // scale may be 0; only negative values are refused.
  OP_CHECK(kName, scale >= 0);
  OP_CHECK(kName, thresh_nms >= 0);
  OP_CHECK(kName, thresh_nms <= 1);
  OP_CHECK(kName, thresh_confidence >= 0);
  OP_CHECK(kName, thresh_confidence <= 1);
  ovraDetectionOutputStruct& d = *detection_output_desc;
  d.algo = OVRA_DETECTION_OUTPUT_FASTERRCNN;
  d.num_input = 3;
  d.num_batch = num_batch;
  d.num_class = num_class;
  // num_keep is stored as num_box_limit, the same field the grid setters fill.
  d.num_box_limit = num_keep;
  d.height_image = height_image;
  d.width_image = width_image;
  d.scale = scale;
  d.thresh_nms = thresh_nms;
  d.thresh_confidence = thresh_confidence;
  return OVRA_STATUS_SUCCESS;
}

// The class, anchor and input counts each have a single accepted value; the descriptor stores
// those constants rather than the arguments.
ovraStatus_t trelk__ovraSetRetinaDetectionOutputDescriptor(ovraDetectionOutputStruct* desc,
                                                           ovraDetectionOutputMode_t mode, int num_input,
                                                           int num_class, int num_anchor, int num_topk,
                                                           float thresh_confidence, float thresh_nms,
                                                           int num_detection) {
  constexpr const char* kName = "[ovraSetRetinaDetectionOutputDescriptor]";
  OP_CHECK_MSG(desc != NULL, OVRA_STATUS_BAD_PARAM, kName << " fail. Passing NULL ptr to this API.");
  OP_CHECK(kName, mode == OVRA_DETECTION_OUTPUT_RETINANET);
  OP_CHECK(kName, num_input == 10);
  OP_CHECK(kName, num_class == 80);
  OP_CHECK(kName, num_anchor == 9);
  OP_CHECK(kName, num_topk > 0 && num_topk <= 1000);
  // Both thresholds must lie strictly inside (0, 1), unlike the closed ranges of the other
  // families.
  OP_CHECK(kName, thresh_confidence > 0 && thresh_confidence < 1);
  OP_CHECK(kName, thresh_nms > 0 && thresh_nms < 1);
  // num_detection may not exceed num_topk: with num_topk 100, 1 to 100 pass.
  OP_CHECK(kName, num_detection > 0 && num_detection <= num_topk);
  // Verbose level 5 records the accepted values before they are stored.
  VLOG(5) << "topk_num: " << num_topk;
  VLOG(5) << "thresh_confidence: " << static_cast<double>(thresh_confidence);
  VLOG(5) << "thresh_nms: " << static_cast<double>(thresh_nms);
  VLOG(5) << "num_detection: " << num_detection;
  desc->algo = OVRA_DETECTION_OUTPUT_RETINANET;
  desc->num_input = 10;
  desc->num_anchor = 9;
  desc->num_class = 80;
  desc->num_topk = num_topk;
  desc->thresh_confidence = thresh_confidence;
  desc->thresh_nms = thresh_nms;
  desc->num_detection = num_detection;
  return OVRA_STATUS_SUCCESS;
}

// ---- launch policy and shared checks --------------------------------------------------

namespace ovra_extra {
namespace detection {

// mode is not used: the task shape depends only on the device facts and num_batch.
ovraStatus_t detectionOutputPolicyFunc(ovraContext* handle, vuskDim3_t* k_dim, vuskFunctionType_t* f_type,
                                       ovraDetectionOutputMode_t mode, int num_batch) {
  (void)mode;
  // PLAIN_CHECK is used since this also runs from the workspace query, which reports its own
  // context.
  PLAIN_CHECK(handle != NULL);
  PLAIN_CHECK(k_dim != NULL);
  PLAIN_CHECK(f_type != NULL);
  // Reads core count from the device and the cluster and job limits from the context; all three
  // shape the launch.
  const host::HandleFacts h = host::readHandle(handle);
  const uint32_t cores = static_cast<uint32_t>(runtime::getCoreNumOfEachUnionCapability(h.device));
  const uint32_t cluster_limit = static_cast<uint32_t>(runtime::getClusterLimitCapability(h.ctx));
  const int job_limit = runtime::getJobLimitCapability(h.ctx);
  // A job limit of 4 to 64 (powers of two) launches a union task of cores by min(cluster_limit,
  // num_batch): with 4 cores, cluster_limit 8 and num_batch 2 the shape is {4, 2, 1}. A limit of 1
  // launches a block task over every cluster, {1, cluster_limit, 1}.
  switch (job_limit) {
    case 4:
    case 8:
    case 16:
    case 32:
    case 64:
      *k_dim = {cores, std::min(cluster_limit, static_cast<uint32_t>(num_batch)), 1};
      *f_type = VUSK_FUNC_TYPE_UNION1;
      return OVRA_STATUS_SUCCESS;
    case 1:
      *k_dim = {1, cluster_limit, 1};
      *f_type = VUSK_FUNC_TYPE_BLOCK;
      return OVRA_STATUS_SUCCESS;
    // Any other job limit matches no launch shape; the callers turn this status into their own
    // refusal.
    default:
      return OVRA_STATUS_MISMATCH;
  }
}

// Names only for messages; a value outside the nine modes gets the UNKNOWN string instead of
// reading past the switch.
const char* modeName(ovraDetectionOutputMode_t mode) {
  switch (mode) {
    case OVRA_DETECTION_OUTPUT_SSD: return "OVRA_DETECTION_OUTPUT_SSD";
    case OVRA_DETECTION_OUTPUT_YOLOV2: return "OVRA_DETECTION_OUTPUT_YOLOV2";
    case OVRA_DETECTION_OUTPUT_YOLOV3: return "OVRA_DETECTION_OUTPUT_YOLOV3";
    case OVRA_DETECTION_OUTPUT_FASTERRCNN: return "OVRA_DETECTION_OUTPUT_FASTERRCNN";
    case OVRA_DETECTION_OUTPUT_YOLOV4: return "OVRA_DETECTION_OUTPUT_YOLOV4";
    case OVRA_DETECTION_OUTPUT_YOLOV5: return "OVRA_DETECTION_OUTPUT_YOLOV5";
    case OVRA_DETECTION_OUTPUT_REFINEDET: return "OVRA_DETECTION_OUTPUT_REFINEDET";
    case OVRA_DETECTION_OUTPUT_RETINANET: return "OVRA_DETECTION_OUTPUT_RETINANET";
    case OVRA_DETECTION_OUTPUT_PPYOLO: return "OVRA_DETECTION_OUTPUT_PPYOLO";
  }
  return "OVRA_DETECTION_OUTPUT_UNKNOWN";
}

// The workspace query's body; *too_large tells its refusal of a size past
// size_t from its other refusals.
ovraStatus_t workspaceQuery(ovraHandle_t handle, ovraDetectionOutputStruct* desc,
                            ovraTensorDescriptor_t const* input_desc, ovraDetectionOutputMode_t mode, size_t* size,
                            bool* too_large);

// expression is the text shown in the refusal. A size that overflowed size_t is refused even if
// workspace_size is large, since no buffer can hold it.
ovraStatus_t checkWorkspace(const Call& c, ovraDetectionOutputMode_t mode, const char* expression) {
  size_t minimal_workspace_size = 0;
  bool too_large = false;
  // The query's own lines explain a failure; its size stays 0 then, but no
  // workspace holds a size past size_t.
  (void)workspaceQuery(c.handle, c.desc, c.input_desc, mode, &minimal_workspace_size, &too_large);
  // Any workspace at least the queried size passes; a larger buffer is fine.
  OP_CHECK_MSG(!too_large && minimal_workspace_size <= c.workspace_size, OVRA_STATUS_BAD_PARAM,
               kOp << " check failed: " << expression << ". ");
  return OVRA_STATUS_SUCCESS;
}

// Turns a policy failure into BAD_PARAM with a message naming the mode; k_dim and k_type are only
// valid after success.
ovraStatus_t runPolicy(ovraContext* handle, ovraDetectionOutputMode_t mode, int num_batch, vuskDim3_t* k_dim,
                       vuskFunctionType_t* k_type) {
  OP_CHECK_MSG(OVRA_STATUS_SUCCESS == detectionOutputPolicyFunc(handle, k_dim, k_type, mode, num_batch),
               OVRA_STATUS_BAD_PARAM,
               "Check failed: OVRA_STATUS_SUCCESS == detectionOutputPolicyFunc(handle, &k_dim, &k_type, "
                   << modeName(mode) << ", num_batch). ");
  return OVRA_STATUS_SUCCESS;
}

// rows is the per-image row count; shape.width is the values per row. Each rank gets its own
// check: flat, per-image, rows-by-width, or a product of middle dims.
ovraStatus_t checkRowOutput(const TensorView& out, int64_t num_batch, int64_t rows, const RowShape& shape) {
  const int output_dim = out.dim;
  const int* output_dims = out.dims;
  int64_t need = 0;
  if (output_dim == 1) {
    // Rank 1 holds every image flat: with 2 images, 100 rows and width 7 dims[0] must be at least
    // 1400. checkedProduct refuses a product past 64 bits rather than wrapping.
    OP_CHECK_MSG(checkedProduct(&need, num_batch, rows, shape.width) && output_dims[0] >= need, OVRA_STATUS_BAD_PARAM,
                 kOp << " check failed: output_dims[0] >= num_batch * num_max_possible_box * " << shape.width_product
                     << ". ");
  } else if (output_dim == 2) {
    // Rank 2 must have one row per image, each at least rows * width long.
    OP_CHECK(kOp, output_dims[0] == num_batch);
    OP_CHECK_MSG(checkedProduct(&need, rows, shape.width) && output_dims[1] >= need, OVRA_STATUS_BAD_PARAM,
                 kOp << " check failed: output_dims[1] >= num_max_possible_box * " << shape.width_product << ". ");
  } else if (output_dim == 3) {
    OP_CHECK(kOp, output_dims[0] == num_batch);
    // Rank 3 may have spare rows but the last dimension must equal the row width exactly.
    OP_CHECK_MSG(output_dims[1] >= rows, OVRA_STATUS_BAD_PARAM,
                 kOp << " check failed: output_dims[1] >= num_max_possible_box. ");
    OP_CHECK_MSG(output_dims[2] == shape.width, OVRA_STATUS_BAD_PARAM,
                 kOp << " check failed: output_dims[2] == " << shape.width_alone << ". ");
  } else if (output_dim >= 4) {
    // Rank 4 and up: dims between the first and last multiply to the row capacity; with dims {2,
    // 3, 100, 7} the product is 300.
    OP_CHECK(kOp, output_dims[0] == num_batch);
    // Dimensions are not negative, so the product only grows; one that
    // leaves 64 bits is certainly large enough.
    uint64_t product = 1;
    // huge stays true once any multiplication overflows; the loop stops at index 7 so it never
    // reads past the eight dims a view holds.
    bool huge = false;
    for (int i = 1; i <= output_dim - 2 && i < 8; ++i)
      huge = huge || __builtin_mul_overflow(product, static_cast<uint64_t>(static_cast<int64_t>(output_dims[i])),
                                            &product);
    OP_CHECK_MSG(huge || product >= static_cast<uint64_t>(shape.product_bound), OVRA_STATUS_BAD_PARAM,
                 shape.product_line);
    // Ranks above 8 are refused here, after the product check.
    OP_CHECK_MSG(output_dim <= 8 && output_dims[output_dim - 1] == shape.width, OVRA_STATUS_BAD_PARAM,
                 kOp << " check failed: output_dims[output_dim - 1] == " << shape.width_alone << ". ");
  } else {
    // Rank 0 or negative reaches this branch.
    OP_CHECK_MSG(false, OVRA_STATUS_BAD_PARAM, kOp << ": Output tensor must have at least 1 dimension.");
  }
  return OVRA_STATUS_SUCCESS;
}

// sep is placed between the op name and the text so callers can match their neighbours' message
// style; always returns BAD_PARAM after logging.
ovraStatus_t refuseOutputSizeExtent(const char* sep, const char* what, ovraDetectionOutputMode_t mode, int64_t got) {
  LOG_ERROR << kOp << sep << "output_size_desc dims[0] must be equal to " << what << " for " << modeName(mode)
            << " mode, but now got: " << got << ".";
  return OVRA_STATUS_BAD_PARAM;
}

}  // namespace detection
}  // namespace ovra_extra

// ---- workspace query ------------------------------------------------------------------

namespace {

// Prefix of every message this query logs.
constexpr const char* kWs = "[ovraGetDetectionOutputWorkspaceSize]";

// Unsigned 64-bit arithmetic that remembers an overflow; negative counts of
// a descriptor count as 0 (they ask for nothing).
class Bytes {
 public:
  // A negative count converts to 0, so a record holding a negative field asks for no bytes instead
  // of a huge unsigned value.
  Bytes(int64_t v = 0) : v_(v < 0 ? 0 : static_cast<uint64_t>(v)) {}  // NOLINT: counts convert implicitly
  // Takes an unsigned value as is, with no negative clamp; used for device facts and sizes already
  // unsigned.
  static Bytes raw(uint64_t v) {
    Bytes b;
    b.v_ = v;
    return b;
  }
  // The overflow flag is sticky: once any operand overflowed, every result built from it reports
  // overflow, so one check at the end covers the whole formula.
  Bytes operator*(const Bytes& o) const {
    Bytes r = *this;
    r.over_ = over_ || o.over_ || __builtin_mul_overflow(v_, o.v_, &r.v_);
    return r;
  }
  Bytes operator+(const Bytes& o) const {
    Bytes r = *this;
    r.over_ = over_ || o.over_ || __builtin_add_overflow(v_, o.v_, &r.v_);
    return r;
  }
  // ceil(this / d) for d > 0.
  Bytes ceilDiv(uint64_t d) const {
    Bytes r = *this;
    r.v_ = v_ / d + (v_ % d != 0);
    return r;
  }
  // Rounds up to a multiple of n: 200 aligned to 128 is ceilDiv 2 times 128, giving 256.
  Bytes align(uint64_t n) const { return ceilDiv(n) * Bytes::raw(n); }
  // Division cannot overflow, but an earlier overflow must still show, so the flag is carried
  // over.
  Bytes floorDiv(uint64_t d) const { return Bytes::raw(v_ / d).withOver(over_); }
  // Keeps the larger value; the result counts as overflowed if either side was.
  Bytes max(const Bytes& o) const {
    Bytes r = v_ >= o.v_ ? *this : o;
    r.over_ = over_ || o.over_;
    return r;
  }
  // Also refuses values that fit 64 bits but not size_t.
  bool fits() const { return !over_ && v_ <= std::numeric_limits<size_t>::max(); }
  uint64_t value() const { return v_; }

 private:
  Bytes withOver(bool over) const {
    Bytes r = *this;
    r.over_ = over;
    return r;
  }
  uint64_t v_ = 0;
  bool over_ = false;
};

// SSD and RefineDet: max(align128(num_topk + 64), num_box).
Bytes priorBoxRows(const ovraDetectionOutputStruct& d) {
  return (Bytes(d.num_topk) + Bytes(64)).align(128).max(Bytes(d.num_box));
}

}  // namespace

// The public query drops the too_large flag; only checkWorkspace needs it.
ovraStatus_t trelk__ovraGetDetectionOutputWorkspaceSize(ovraHandle_t handle, ovraDetectionOutputStruct* desc,
                                                        ovraTensorDescriptor_t const* input_desc,
                                                        ovraDetectionOutputMode_t mode, size_t* size) {
  bool too_large = false;
  return det::workspaceQuery(handle, desc, input_desc, mode, size, &too_large);
}

ovraStatus_t ovra_extra::detection::workspaceQuery(ovraHandle_t handle, ovraDetectionOutputStruct* desc,
                                                   ovraTensorDescriptor_t const* input_desc,
                                                   ovraDetectionOutputMode_t mode, size_t* size, bool* too_large) {
  using ovra_extra::readTensor;
  using ovra_extra::TensorView;
  using ovra_extra::detection::detectionOutputPolicyFunc;
  // Every pointer and the mode are checked before anything is read; mode must equal the algo the
  // descriptor's setter stored.
  OP_CHECK(kWs, handle != NULL);
  OP_CHECK(kWs, desc != NULL);
  OP_CHECK(kWs, input_desc != NULL);
  OP_CHECK(kWs, input_desc[0] != NULL);
  OP_CHECK(kWs, size != NULL);
  OP_CHECK(kWs, mode == desc->algo);
  vuskDim3_t k_dim = {1, 1, 1};
  vuskFunctionType_t k_type = VUSK_FUNC_TYPE_BLOCK;
  // The same launch shape the compute path will use, so the size matches that launch.
  PLAIN_CHECK(OVRA_STATUS_SUCCESS == detectionOutputPolicyFunc(handle, &k_dim, &k_type, mode, desc->num_batch));
  JXdevice device = 0;
  ovraGetDevice(handle, &device);
  const TensorView input0 = readTensor(input_desc[0]);
  // RetinaNet re-runs the policy with the first input's batch, replacing the shape computed from
  // the descriptor.
  if (mode == OVRA_DETECTION_OUTPUT_RETINANET) {
    // RetinaNet takes its batch from the first input, not the descriptor.
    const int num_batch = input0.dims[0];
    PLAIN_CHECK(OVRA_STATUS_SUCCESS == detectionOutputPolicyFunc(handle, &k_dim, &k_type, mode, num_batch));
  }
  const ovraDataType_t input0_dtype = input0.dtype;
  size_t tmp_data_size = 0;
  ovra_extra::ovraCheck(ovraGetSizeOfDataType(input0_dtype, &tmp_data_size),
                        "ovraGetSizeOfDataType(input0_dtype, &tmp_data_size)", __FILE__, __LINE__);
  // Modes past the nine known ones end here, before the switch, whose cases then cover every
  // remaining value.
  OP_CHECK_MSG(static_cast<uint32_t>(mode) <= 8u, OVRA_STATUS_BAD_PARAM,
               "OVRA do not support the detection output mode now.");

  const ovraDetectionOutputStruct& d = *desc;
  // ds is the element size of the first input, the factor of every per-element term below.
  const Bytes ds = Bytes::raw(tmp_data_size);
  const Bytes x = Bytes::raw(k_dim.x), y = Bytes::raw(k_dim.y), z = Bytes::raw(k_dim.z);
  const Bytes NC = d.num_class, A = d.num_anchor, L = d.num_box_limit;
  const Bytes NC5 = Bytes(d.num_class) + Bytes(d.num_entry);
  // A block launch splits work along y; a union launch splits along x. The formulas below pick
  // their divisor from this.
  const bool block = k_type == VUSK_FUNC_TYPE_BLOCK;
  // Formulas that divide by a task dimension need it non-zero: device facts
  // of zero (no cores, no clusters) end here instead of dividing by zero.
  const auto needDims = [&](bool need_x, bool need_y) -> ovraStatus_t {
    OP_CHECK_MSG((!need_x || k_dim.x > 0) && (!need_y || k_dim.y > 0), OVRA_STATUS_EXECUTION_FAILED,
                 kWs << " check failed: the launch policy gave task dimensions {" << k_dim.x << ", " << k_dim.y
                     << ", " << k_dim.z << "} for this device. ");
    return OVRA_STATUS_SUCCESS;
  };
  const bool yolo_family = mode == OVRA_DETECTION_OUTPUT_YOLOV2 || mode == OVRA_DETECTION_OUTPUT_YOLOV3 ||
                           mode == OVRA_DETECTION_OUTPUT_YOLOV4 || mode == OVRA_DETECTION_OUTPUT_YOLOV5 ||
                           mode == OVRA_DETECTION_OUTPUT_PPYOLO;
  // For the grid families the size is cleared before any check below, so a later refusal leaves 0
  // in *size; other modes leave it untouched on failure.
  if (yolo_family) *size = 0;

  Bytes total;
  switch (mode) {
    case OVRA_DETECTION_OUTPUT_SSD: {
      // The task count is y times z times the function type's value divided by 4, at least 1; each
      // task gets its own prior-box scratch plus 128 bytes.
      const Bytes tasks = y * z * Bytes::raw(std::max<uint32_t>(1u, static_cast<uint32_t>(k_type) / 4u));
      total = (NC * Bytes(7) * ds * priorBoxRows(d) + Bytes(128)) * tasks;
      // On devices whose getArch reports 592, the size is at least a per-image buffer of num_keep
      // rows of 7 values plus 4 bytes each image, plus 128.
      if (ovra_extra::runtime::getArch(device) == 592)
        total = total.max(Bytes(d.num_batch) * (Bytes(7) * ds * Bytes(d.num_keep) + Bytes(4)) + Bytes(128));
      break;
    }
    case OVRA_DETECTION_OUTPUT_REFINEDET: {
      const Bytes tasks = y * z * Bytes::raw(std::max<uint32_t>(1u, static_cast<uint32_t>(k_type) / 4u));
      // Same row count as SSD, without the per-task 128 bytes or the device-specific floor.
      total = Bytes(7) * ds * NC * tasks * priorBoxRows(d);
      break;
    }
    case OVRA_DETECTION_OUTPUT_YOLOV2: {
      const int input0_dim = input0.dim;
      // YOLOv2 needs a 4-dimensional first input: dims 2 and 3 times the anchors give P, the cells
      // to score.
      OP_CHECK(kWs, input0_dim == 4);
      // Only the dimension the formula divides by must be non-zero: y for block launches, x for
      // union launches.
      OVRA_RETURN_IF_FAILED(needDims(!block, block));
      const Bytes P = Bytes(input0.dims[2]) * Bytes(input0.dims[3]) * A;
      const Bytes E = Bytes(d.num_coords) + Bytes(1);
      if (block)
        total = ds * y *
                (Bytes(1792) * y * NC.ceilDiv(k_dim.y) + (Bytes(4) * y.align(64)).floorDiv(tmp_data_size) +
                 E * NC * P.align(64));
      else
        total = ds * y * (Bytes(1792) * x * NC.ceilDiv(k_dim.x) + (E + NC) * P.align(4));
      break;
    }
    case OVRA_DETECTION_OUTPUT_YOLOV3:
    case OVRA_DETECTION_OUTPUT_YOLOV4:
    case OVRA_DETECTION_OUTPUT_PPYOLO: {
      const bool ppyolo = mode == OVRA_DETECTION_OUTPUT_PPYOLO;
      OVRA_RETURN_IF_FAILED(needDims(!block || ppyolo, block && !ppyolo));
      Bytes T, Sx, Sy;
      // feat_idx advances with idx_input, so both name the same input on every pass.
      for (int idx_input = 0, feat_idx = 0; idx_input < d.num_input; ++idx_input, ++feat_idx) {
        if (ppyolo)
          OP_CHECK(kWs, input_desc[feat_idx] != NULL);
        else
          OP_CHECK(kWs, input_desc[idx_input] != NULL);
        const TensorView in = readTensor(input_desc[idx_input]);
        const int input_dim = in.dim;
        const int* input_dims = in.dims;
        const int num_batch = d.num_batch;
        // The record's counts as written: a channel count past 64 bits matches no dimension.
        int64_t num_channel = 0;
        // Channels per input are (num_class + num_entry) * num_anchor: with 80 classes, 5 entries
        // and 3 anchors, 255.
        if (!ovra_extra::checkedProduct(&num_channel, int64_t{d.num_class} + d.num_entry, d.num_anchor))
          num_channel = -1;
        OP_CHECK(kWs, input_dim == 4);
        OP_CHECK(kWs, input_dims[0] == num_batch);
        OP_CHECK(kWs, input_dims[1] > 0);
        OP_CHECK(kWs, input_dims[2] > 0);
        // Each input must be 4-dimensional with the descriptor's batch, positive height and width,
        // and exactly the channel count above.
        OP_CHECK(kWs, input_dims[3] == num_channel);
        const Bytes h = input_dims[1], w = input_dims[2];
        if (ppyolo) {
          // T sums the cells of all inputs (times anchors except PP-YOLO); Sx and Sy sum each
          // input's rows per task, rounded up, times the task count along that axis.
          T = T + h * w;
          Sx = Sx + x * w * h.ceilDiv(k_dim.x);
        } else {
          T = T + h * w * A;
          if (!block) Sx = Sx + h.ceilDiv(k_dim.x) * x * w * A;
          if (block) Sy = Sy + h.ceilDiv(k_dim.y) * y * w * A;
        }
      }
      if (ppyolo) {
        // K bounds the candidates kept: the smaller of all anchor cells and num_box_limit.
        const Bytes K = Bytes::raw(std::min((A * T).value(), L.value()));
        total = y * z * (Bytes(8) * x * ds * K * NC.ceilDiv(k_dim.x) + Bytes(2) * ds * A * NC5 * Sx);
        break;
      }
      const bool v4 = mode == OVRA_DETECTION_OUTPUT_YOLOV4;
      const Bytes K = Bytes::raw(std::min(T.value(), L.value()));
      if (!block) {
        total = z * y * ds * (Bytes(7) * K * x * NC.ceilDiv(k_dim.x) + Sx * (v4 ? NC5 + Bytes(6) : NC5));
      } else if (d.num_batch == 1 && k_dim.y >= 2) {
        const Bytes J = v4 ? NC5 + Bytes(6) * y : NC5 + Bytes(4) * y;
        total = (J * Sy + Bytes(7) * K * y * NC.ceilDiv(k_dim.y)) * ds + Bytes(128) * y.ceilDiv(16);
      } else {
        // Other block launches size for the whole of T on each task, with no division by a task
        // dimension.
        total = z * y * ds * (Bytes(7) * K * NC + T * (v4 ? NC5 + Bytes(4) : NC5));
      }
      break;
    }
    case OVRA_DETECTION_OUTPUT_YOLOV5: {
      // A pipelined launch (block, at most one image, more than one cluster) divides work along y;
      // every other case divides along x.
      const bool pipeline = block && d.num_batch <= 1 && k_dim.y != 1;
      OVRA_RETURN_IF_FAILED(needDims(!pipeline, pipeline));
      Bytes T, Sx, S;
      for (int idx_input = 0; idx_input < d.num_input; ++idx_input) {
        OP_CHECK(kWs, input_desc[idx_input] != NULL);
        const TensorView in = readTensor(input_desc[idx_input]);
        const int* input_dims = in.dims;
        OP_CHECK(kWs, input_dims[2] > 0);
        OP_CHECK(kWs, input_dims[1] > 0);
        const Bytes h = input_dims[1], w = input_dims[2];
        if (pipeline) {
          // Here the cells of each input, not its rows, are split across the y tasks: 13 by 13
          // cells over 4 tasks gives 43 per task.
          S = S + (h * w).ceilDiv(k_dim.y) * y * A;
        } else {
          T = T + h * w * A;
          Sx = Sx + w * A * x * h.ceilDiv(k_dim.x);
        }
      }
      if (pipeline) {
        total = ds * (Bytes(7) * L * NC.ceilDiv(k_dim.y) * y + (NC + Bytes(4) * y + Bytes(5)) * S) +
                Bytes(128) * y.ceilDiv(16);
      } else {
        // Block launches size the whole cell count aligned to 256; union launches take the
        // per-x-task share of Sx.
        const Bytes Q = block ? T.align(256) : Sx.floorDiv(k_dim.x);
        total = y * z *
                ((Bytes(7) * L * ds * x * NC.ceilDiv(k_dim.x)).align(512) + Bytes(16) * Bytes(d.num_input) +
                 Bytes(2) * ds * x * Q * (NC + Bytes(d.num_entry)) + Bytes(1024));
      }
      break;
    }
    case OVRA_DETECTION_OUTPUT_FASTERRCNN: {
      // The layout check runs in the size query too, so an unsupported layout is refused before
      // any launch.
      OP_CHECK_MSG(input0.layout == OVRA_LAYOUT_NHWC, OVRA_STATUS_BAD_PARAM,
                   "[ovraDetectionOutput] FasterRCNN output layout must be NHWC!");
      total = Bytes(256) * y * z;
      break;
    }
    case OVRA_DETECTION_OUTPUT_RETINANET: {
      // Per task: 100 times element size times num_topk aligned to 32 times the class count.
      total = y * z * Bytes(100) * ds * Bytes(d.num_topk).align(32) * NC;
      break;
    }
  }
  *too_large = !total.fits();
  OP_CHECK_MSG(total.fits(), OVRA_STATUS_BAD_PARAM,
               kWs << " the workspace of this descriptor and these inputs does not fit in size_t.");
  *size = static_cast<size_t>(total.value());
  return OVRA_STATUS_SUCCESS;
}

// ---- compute entry ------------------------------------------------------------------------

namespace {

// Input tensors a family's path reads whatever num_input says. The setters
// store algo and num_input together, but the record is public: a count below
// this would send the path past the end of the caller's arrays.
int inputsRead(ovraDetectionOutputMode_t algo) {
  // YOLOv2 to YOLOv5, PP-YOLO and RetinaNet take the default of 1: their paths read at least the
  // first input.
  switch (algo) {
    case OVRA_DETECTION_OUTPUT_SSD: return 2;
    case OVRA_DETECTION_OUTPUT_FASTERRCNN: return 3;
    case OVRA_DETECTION_OUTPUT_REFINEDET: return 4;
    default: return 1;
  }
}

}  // namespace

// Gathers device facts, checks what every family needs, then hands one Call record to the family's
// path, which does its own shape and workspace checks.
ovraStatus_t trelk__ovraDetectionOutput_v2(ovraHandle_t handle, ovraDetectionOutputStruct* detection_output_desc,
                                           ovraTensorDescriptor_t const* input_desc, void** input,
                                           ovraTensorDescriptor_t bias_desc, void* bias, void* workspace,
                                           size_t workspace_size, ovraTensorDescriptor_t output_desc, void* output,
                                           ovraTensorDescriptor_t output_size_desc, void* output_size) {
  OP_CHECK(kOp, handle != NULL);
  const ovra_extra::host::HandleFacts h = ovra_extra::host::readHandle(handle);
  det::Facts f;
  f.queue = h.queue;
  f.device = h.device;
  // Device facts are read before the descriptor is checked; they come only from the handle.
  f.arch = ovra_extra::runtime::getArch(f.device);
  f.cores = ovra_extra::runtime::getCoreNumOfEachUnionCapability(f.device);
  f.cluster_limit = ovra_extra::runtime::getClusterLimitCapability(h.ctx);
  OP_CHECK(kOp, detection_output_desc != NULL);
  const int num_input = detection_output_desc->num_input;
  const ovraDetectionOutputMode_t algo = detection_output_desc->algo;
  VLOG(5) << "num_input: " << num_input;
  OP_CHECK(kOp, num_input > 0);
  // A descriptor whose num_input is below what its family reads is refused here, so the loop below
  // covers every input the path touches.
  OP_CHECK_MSG(num_input >= inputsRead(algo), OVRA_STATUS_BAD_PARAM,
               kOp << " check failed: num_input >= " << inputsRead(algo) << ". ");
  OP_CHECK(kOp, input_desc != NULL);
  OP_CHECK(kOp, input != NULL);
  // Each of the first num_input descriptors and data pointers must be non-null.
  for (int idx = 0; idx < num_input; ++idx) {
    OP_CHECK(kOp, input_desc[idx] != NULL);
    OP_CHECK(kOp, input[idx] != NULL);
  }
  // Every family but Faster R-CNN must pass a bias descriptor and data.
  if (algo != OVRA_DETECTION_OUTPUT_FASTERRCNN) {
    OP_CHECK(kOp, bias_desc != NULL);
    OP_CHECK(kOp, bias != NULL);
  }
  // A zero-size workspace may be null; the family path's workspace check decides whether zero is
  // enough.
  if (workspace_size != 0) OP_CHECK(kOp, workspace != NULL);
  OP_CHECK(kOp, output_desc != NULL);
  OP_CHECK(kOp, output != NULL);
  OP_CHECK(kOp, output_size != NULL);
  // The grid families and RetinaNet also need the output-size descriptor; SSD, RefineDet and
  // Faster R-CNN may leave it null.
  if (algo == OVRA_DETECTION_OUTPUT_YOLOV2 || algo == OVRA_DETECTION_OUTPUT_YOLOV3 ||
      algo == OVRA_DETECTION_OUTPUT_YOLOV4 || algo == OVRA_DETECTION_OUTPUT_YOLOV5 ||
      algo == OVRA_DETECTION_OUTPUT_RETINANET || algo == OVRA_DETECTION_OUTPUT_PPYOLO)
    OP_CHECK(kOp, output_size_desc != NULL);
  // Checked after the inputs, so an unknown mode with bad pointers reports the pointer first.
  OP_CHECK_MSG(static_cast<uint32_t>(algo) <= 8u, OVRA_STATUS_BAD_PARAM,
               "OVRA do not support the detection output mode now.");

  // Field order must match det::Call; every path receives the same record.
  const det::Call c{handle, detection_output_desc, input_desc, input, bias_desc, bias, workspace, workspace_size,
                    output_desc, output, output_size_desc, output_size};
  switch (algo) {
    case OVRA_DETECTION_OUTPUT_SSD: return det::ssdPath(c, f);
    case OVRA_DETECTION_OUTPUT_YOLOV2: return det::yolov2Path(c, f);
    case OVRA_DETECTION_OUTPUT_YOLOV3: return det::yolov3Path(c, f);
    case OVRA_DETECTION_OUTPUT_FASTERRCNN: return det::fasterRcnnPath(c, f);
    case OVRA_DETECTION_OUTPUT_YOLOV4: return det::yolov4Path(c, f);
    case OVRA_DETECTION_OUTPUT_YOLOV5: return det::yolov5Path(c, f);
    case OVRA_DETECTION_OUTPUT_REFINEDET: return det::refinedetPath(c, f);
    // The RetinaNet path is the only one called without the device facts.
    case OVRA_DETECTION_OUTPUT_RETINANET: return det::retinaPath(c);
    case OVRA_DETECTION_OUTPUT_PPYOLO: return det::ppyoloPath(c, f);
  }
  // Reached only when algo matches none of the cases above.
  return OVRA_STATUS_BAD_PARAM;
}
