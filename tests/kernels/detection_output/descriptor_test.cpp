// The detection-output descriptor: create, destroy, compute preference, and
// the nine family setters (every check in its order with its line, the
// boundaries each accepts, what an accepted call stores and what a refused
// one leaves).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "kernels/detection_output/detection_test_util.h"

namespace {

using det_test::Desc;
using ovra_test::errorLine;
using ovra_test::warningLine;

// Every ordered comparison with NaN is false, so a range check written as `x >= 0 && x <= 1`
// refuses this value, while a check written only as a negated comparison would let it through.
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// Builds on a fixture that captures the library's log output, so `logText()` returns everything
// logged since the test began.
class DetectionDescriptor : public ovra_test::CapturedLogTest {
 protected:
  // Calls set on a descriptor holding `before` and expects status and log;
  // a refusal leaves every byte as it was.
  void expectSetter(const std::function<ovraStatus_t(ovraDetectionOutputStruct*)>& set, ovraStatus_t status,
                    const std::string& log, const std::string& what, int algo = OVRA_DETECTION_OUTPUT_SSD) {
    // Labels any failure below with `what`, because the table-driven tests call this helper many
    // times from one loop.
    SCOPED_TRACE(what);
    Desc d;
    // Seeds two fields with non-zero values (the comma operator runs both assignments). A refused
    // call that wrote even part of its settings would then show up in the byte comparison below.
    d.d->num_box = 77, d.d->compute_mode = OVRA_COMPUTATION_HIGH_PRECISION;
    d.d->algo = static_cast<ovraDetectionOutputMode_t>(algo);
    // A copy of the whole struct, taken before the call, that the refusal check compares against.
    const ovraDetectionOutputStruct before = *d.d;
    // Records the current log length, so only the lines this one call writes are compared; an
    // empty `log` means the call must log nothing.
    const size_t mark = logText().size();
    EXPECT_EQ(set(d.d), status);
    EXPECT_EQ(logText().substr(mark), log);
    if (status != OVRA_STATUS_SUCCESS) {
      // Only a refusal is checked byte for byte; what an accepted call stores is checked by
      // separate code in each test.
      EXPECT_EQ(std::memcmp(&before, d.d, sizeof before), 0);
    }
  }
};

TEST_F(DetectionDescriptor, CreateDestroyAndPreference) {
  // The three null-pointer messages differ in form. Create reports a failed check, while destroy
  // and compute preference report "Passing NULL ptr".
  EXPECT_EQ(ovraCreateDetectionOutputDescriptor(nullptr), OVRA_STATUS_BAD_PARAM);
  EXPECT_EQ(ovraDestroyDetectionOutputDescriptor(nullptr), OVRA_STATUS_BAD_PARAM);
  EXPECT_EQ(ovraSetDetectionOutputComputePreference(nullptr, OVRA_COMPUTATION_FAST), OVRA_STATUS_BAD_PARAM);
  EXPECT_EQ(logText(),
            errorLine("[ovraCreateDetectionOutputDescriptor] check failed: detection_output_desc != NULL. ") +
                errorLine("[ovraDestroyDetectionOutputDescriptor] fail. Passing NULL ptr to this API.") +
                errorLine("[ovraSetDetectionOutputComputePreference] fail. Passing NULL ptr to this API."));
  Desc d;
  // Value-initialised, so every field is zero. A freshly created descriptor must match it exactly.
  const ovraDetectionOutputStruct zero{};
  EXPECT_EQ(std::memcmp(d.d, &zero, sizeof zero), 0);
  // Together with the zero comparison above, this holds only if OVRA_DETECTION_OUTPUT_SSD equals
  // 0, so a new descriptor starts in the SSD family.
  EXPECT_EQ(d.d->algo, OVRA_DETECTION_OUTPUT_SSD);
}

TEST_F(DetectionDescriptor, PreferenceOnlyForYolov2ToV4) {
  const std::string bad_mode = errorLine("[ovraSetDetectionOutputComputePreference] fail. Invalid algorithm mode.");
  const std::string bad_value = errorLine(
      "[ovraSetDetectionOutputComputePreference] check failed: compute_mode == OVRA_COMPUTATION_FAST || "
      "compute_mode == OVRA_COMPUTATION_HIGH_PRECISION. ");
  struct Row {
    int algo;
    int value;
    ovraStatus_t status;
    // Points at the expected log line; nullptr means the call must log nothing.
    const std::string* line;
  };
  // The four refused families, including the out-of-range -2, all pass the valid value 1, so these
  // rows test the mode check alone. Values 0 and 1 are accepted for YOLOv2 to YOLOv4; 2 and -1 are
  // refused with the value message.
  const Row rows[] = {{OVRA_DETECTION_OUTPUT_SSD, 1, OVRA_STATUS_BAD_PARAM, &bad_mode},
                      {OVRA_DETECTION_OUTPUT_FASTERRCNN, 1, OVRA_STATUS_BAD_PARAM, &bad_mode},
                      {OVRA_DETECTION_OUTPUT_PPYOLO, 1, OVRA_STATUS_BAD_PARAM, &bad_mode},
                      {-2, 1, OVRA_STATUS_BAD_PARAM, &bad_mode},
                      {OVRA_DETECTION_OUTPUT_YOLOV2, 1, OVRA_STATUS_SUCCESS, nullptr},
                      {OVRA_DETECTION_OUTPUT_YOLOV3, 0, OVRA_STATUS_SUCCESS, nullptr},
                      {OVRA_DETECTION_OUTPUT_YOLOV4, 1, OVRA_STATUS_SUCCESS, nullptr},
                      {OVRA_DETECTION_OUTPUT_YOLOV4, 2, OVRA_STATUS_BAD_PARAM, &bad_value},
                      {OVRA_DETECTION_OUTPUT_YOLOV2, -1, OVRA_STATUS_BAD_PARAM, &bad_value}};
  for (const Row& r : rows) {
    expectSetter(
        [&](ovraDetectionOutputStruct* d) {
          return ovraSetDetectionOutputComputePreference(d, static_cast<ovraComputationPreference_t>(r.value));
        },
        r.status, r.line ? *r.line : "", std::to_string(r.algo) + "/" + std::to_string(r.value), r.algo);
  }
  // A later YOLOv3 or YOLOv4 setter resets the preference; YOLOv2 and PP-YOLO keep it.
  Desc d;
  // One entry, matching the num_input of 1 passed to the YOLOv4 call below.
  const float scales[1] = {1.0f};
  // Minimal valid YOLOv3 arguments: batch, inputs, anchors and classes of 1, num_entry 5, num_keep
  // 1, an 8 by 8 image, clip 0, unit scales, and thresholds of 0.5.
  ASSERT_EQ(ovraSetYolov3DetectionOutputDescriptor_v2(d.d, OVRA_DETECTION_OUTPUT_YOLOV3, 1, 1, 1, 1, 5, 1, 8, 8, 0, 1,
                                                      1, 1, 0.5f, 0.5f),
            OVRA_STATUS_SUCCESS);
  // Must come after the YOLOv3 setter; called first, the YOLOv3 setter would reset it to FAST and
  // the checks below would start from the wrong value.
  ASSERT_EQ(ovraSetDetectionOutputComputePreference(d.d, OVRA_COMPUTATION_HIGH_PRECISION), OVRA_STATUS_SUCCESS);
  ASSERT_EQ(ovraSetPpyoloDetectionOutputDescriptor(d.d, OVRA_DETECTION_OUTPUT_PPYOLO, 1, 1, 1, 1, 5, 1, 8, 8, 0, 1, 1,
                                                   1, 0.5f, 0.5f),
            OVRA_STATUS_SUCCESS);
  EXPECT_EQ(d.d->compute_mode, OVRA_COMPUTATION_HIGH_PRECISION);
  ASSERT_EQ(ovraSetYolov2DetectionOutputDescriptor(d.d, OVRA_DETECTION_OUTPUT_YOLOV2, 2, 1, 4, 1, 0.5f, 0.5f),
            OVRA_STATUS_SUCCESS);
  EXPECT_EQ(d.d->compute_mode, OVRA_COMPUTATION_HIGH_PRECISION);
  ASSERT_EQ(ovraSetYolov4DetectionOutputDescriptor(d.d, OVRA_DETECTION_OUTPUT_YOLOV4, 1, 1, 1, 1, 5, 1, 8, 8, 0.5f,
                                                   0.5f, scales, 0, OVRA_DEFAULT_NMS),
            OVRA_STATUS_SUCCESS);
  EXPECT_EQ(d.d->compute_mode, OVRA_COMPUTATION_FAST);
}

// ---- SSD and RefineDet ------------------------------------------------------------------

struct PriorArgs {
  // The defaults sit on accepted boundaries: background_label_id 3 is num_class minus one,
  // code_type 2 and num_keep 2048 are the upper limits, and the thresholds take their extreme
  // values. mode and num_input are left unset and are filled in per family.
  int mode, num_input, num_batch = 2, num_class = 4, num_box = 10, share_location = 1, background_label_id = 3;
  int code_type = 2, variance_encoded_in_target = 1, clip = 0, num_topk = 9, num_keep = 2048;
  float thresh_confidence = 0, thresh_nms = 1, eta = 1, min_thresh_nms = 0, object_score = 1;
};

// Sends one argument set to either prior-box setter. Only the RefineDet setter takes object_score;
// the SSD setter never sees it.
ovraStatus_t setPrior(ovraDetectionOutputStruct* d, const PriorArgs& a, bool refinedet) {
  const auto mode = static_cast<ovraDetectionOutputMode_t>(a.mode);
  if (refinedet)
    return ovraSetRefinedetDetectionOutputDescriptor_v2(
        d, mode, a.num_input, a.num_batch, a.num_class, a.num_box, a.share_location, a.background_label_id,
        a.code_type, a.variance_encoded_in_target, a.clip, a.num_topk, a.num_keep, a.thresh_confidence, a.thresh_nms,
        a.eta, a.min_thresh_nms, a.object_score);
  return ovraSetSsdDetectionOutputDescriptor_v2(d, mode, a.num_input, a.num_batch, a.num_class, a.num_box,
                                                a.share_location, a.background_label_id, a.code_type,
                                                a.variance_encoded_in_target, a.clip, a.num_topk, a.num_keep,
                                                a.thresh_confidence, a.thresh_nms, a.eta, a.min_thresh_nms);
}

TEST_F(DetectionDescriptor, PriorBoxSetters) {
  for (const bool refinedet : {false, true}) {
    const std::string name = refinedet ? "[ovraSetRefinedetDetectionOutputDescriptor_v2]"
                                       : "[ovraSetSsdDetectionOutputDescriptor_v2]";
    // Builds the exact refusal line: the setter name, "check failed:", the condition, a full stop
    // and a trailing space.
    const auto failed = [&](const std::string& cond) { return errorLine(name + " check failed: " + cond + ". "); };
    PriorArgs ok;
    // The two families differ in their accepted mode and input count: SSD takes exactly 2 inputs
    // and RefineDet exactly 4, as the num_input row's messages show.
    ok.mode = refinedet ? OVRA_DETECTION_OUTPUT_REFINEDET : OVRA_DETECTION_OUTPUT_SSD;
    ok.num_input = refinedet ? 4 : 2;
    struct Row {
      const char* what;
      std::function<void(PriorArgs*)> change;
      std::string line;  // empty: accepted
    };
    // Each row changes one argument of the accepted set, and one row changes two. Every condition
    // is expected to be refused on its own.
    const std::vector<Row> rows = {
        {"boundaries accepted", [](PriorArgs*) {}, ""},
        {"wrong family", [&](PriorArgs* a) { a->mode = refinedet ? 0 : 6; },
         failed(refinedet ? "mode == OVRA_DETECTION_OUTPUT_REFINEDET" : "mode == OVRA_DETECTION_OUTPUT_SSD")},
        {"num_input", [&](PriorArgs* a) { a->num_input = refinedet ? 2 : 4; },
         failed(refinedet ? "num_input == 4" : "num_input == 2")},
        {"num_batch", [](PriorArgs* a) { a->num_batch = 0; }, failed("num_batch > 0")},
        {"two faults: first reported", [](PriorArgs* a) { a->num_batch = 0, a->num_class = 0; },
         failed("num_batch > 0")},
        {"num_class", [](PriorArgs* a) { a->num_class = 0; }, failed("num_class > 0")},
        {"num_box", [](PriorArgs* a) { a->num_box = -1; }, failed("num_box > 0")},
        {"share_location", [](PriorArgs* a) { a->share_location = 2; },
         failed("share_location == 0 || share_location == 1")},
        {"background = num_class", [](PriorArgs* a) { a->background_label_id = 4; },
         failed("background_label_id >= 0 && background_label_id < num_class")},
        {"background -1", [](PriorArgs* a) { a->background_label_id = -1; },
         failed("background_label_id >= 0 && background_label_id < num_class")},
        {"code_type", [](PriorArgs* a) { a->code_type = 3; }, failed("code_type >= 0 && code_type <= 2")},
        {"variance", [](PriorArgs* a) { a->variance_encoded_in_target = -1; },
         failed("variance_encoded_in_target == 0 || variance_encoded_in_target == 1")},
        {"clip", [](PriorArgs* a) { a->clip = 2; }, failed("clip == 0 || clip == 1")},
        {"num_topk", [](PriorArgs* a) { a->num_topk = 0; }, failed("num_topk > 0")},
        {"num_keep 2049", [](PriorArgs* a) { a->num_keep = 2049; }, failed("num_keep > 0 && num_keep <= 2048")},
        {"num_keep 0", [](PriorArgs* a) { a->num_keep = 0; }, failed("num_keep > 0 && num_keep <= 2048")},
        {"thresh_confidence NaN", [](PriorArgs* a) { a->thresh_confidence = kNaN; },
         failed("thresh_confidence >= 0 && thresh_confidence <= 1")},
        {"thresh_nms", [](PriorArgs* a) { a->thresh_nms = 1.001f; }, failed("thresh_nms >= 0 && thresh_nms <= 1")},
        {"eta 0", [](PriorArgs* a) { a->eta = 0; }, failed("eta > 0 && eta <= 1")},
        {"min_thresh_nms NaN", [](PriorArgs* a) { a->min_thresh_nms = kNaN; },
         failed("min_thresh_nms >= 0 && min_thresh_nms <= 1")},
        {"object_score before eta", [](PriorArgs* a) { a->object_score = 1.5f, a->eta = 0; },
         refinedet ? failed("object_score >= 0 && object_score <= 1") : ""},
    };
    for (const Row& row : rows) {
      PriorArgs a = ok;
      row.change(&a);
      // SSD ignores object_score, so eta is restored to 1 to leave the SSD version of this row
      // with no bad argument at all.
      if (!refinedet && std::string(row.what) == "object_score before eta") a.eta = 1;
      expectSetter([&](ovraDetectionOutputStruct* d) { return setPrior(d, a, refinedet); },
                   row.line.empty() ? OVRA_STATUS_SUCCESS : OVRA_STATUS_BAD_PARAM, row.line,
                   name + " " + row.what);
    }
    // A NULL descriptor: a Warning for SSD, an Error for RefineDet.
    const std::string null_line = name + " fail. Passing NULL ptr to this API.";
    // The fixture's descriptor is not passed; the call uses nullptr, so the byte comparison is
    // trivially equal and only the status and log line matter.
    expectSetter([&](ovraDetectionOutputStruct*) { return setPrior(nullptr, ok, refinedet); }, OVRA_STATUS_BAD_PARAM,
                 refinedet ? errorLine(null_line) : warningLine(null_line), "null");
    // Stored fields; the YOLO fields of an earlier setter stay.
    Desc d;
    // Arguments: batch 3, inputs 2, anchors 2, classes 2, num_entry 5, num_keep 33, a 64 by 64
    // image. Its num_keep lands in num_box_limit.
    ASSERT_EQ(ovraSetYolov5DetectionOutputDescriptor(d.d, OVRA_DETECTION_OUTPUT_YOLOV5, 3, 2, 2, 2, 5, 33, 64, 64,
                                                     0.5f, 0.5f),
              OVRA_STATUS_SUCCESS);
    PriorArgs a = ok;
    a.object_score = 0.25f;
    ASSERT_EQ(setPrior(d.d, a, refinedet), OVRA_STATUS_SUCCESS);
    EXPECT_EQ(d.d->algo, ok.mode);
    EXPECT_EQ(d.d->num_input, ok.num_input);
    // Overwritten from 3 to 2, so the prior setters do write num_batch even though they leave
    // num_box_limit and num_entry alone.
    EXPECT_EQ(d.d->num_batch, 2);
    EXPECT_EQ(d.d->num_box, 10);
    EXPECT_EQ(d.d->num_topk, 9);
    EXPECT_EQ(d.d->num_keep, 2048);
    EXPECT_EQ(d.d->background_label_id, 3);
    EXPECT_EQ(d.d->code_type, 2);
    EXPECT_EQ(d.d->variance_encoded_in_target, 1);
    // The descriptor started zeroed and SSD does not store object_score, so it stays 0 there.
    // RefineDet stores the 0.25 passed in.
    EXPECT_EQ(d.d->object_score, refinedet ? 0.25f : 0.0f);
    EXPECT_EQ(d.d->num_box_limit, 33);
    EXPECT_EQ(d.d->num_entry, 5);
  }
}

// ---- the grid families ------------------------------------------------------------------

struct GridArgs {
  int mode;
  // Like the prior defaults, each value sits on an accepted limit: 7 inputs, 8 anchors, 1000
  // classes, 2048 kept and a 1 by 1 image. `scales` holds 7 entries, one per default input.
  int num_batch = 1, num_input = 7, num_anchor = 8, num_class = 1000, num_entry = 5, num_keep = 2048;
  int height_image = 1, width_image = 1, clip = 1;
  float scale_x_y = 1.05f, unnormalize_scale_h = 1, unnormalize_scale_w = 1, thresh_confidence = 0, thresh_nms = 1;
  float beta = 0;
  int nms_type = 0;
  std::vector<float> scales = std::vector<float>(7, 1.25f);
  bool null_scales = false;
};

// Routes one argument set to a grid setter by family. YOLOv3 and PP-YOLO take clip and scalar
// scales, YOLOv4 takes a per-input scale table, beta and an NMS type, and any other family goes to
// the YOLOv5 setter.
ovraStatus_t setGrid(ovraDetectionOutputStruct* d, int family, const GridArgs& a) {
  const auto mode = static_cast<ovraDetectionOutputMode_t>(a.mode);
  switch (family) {
    case OVRA_DETECTION_OUTPUT_YOLOV3:
      return ovraSetYolov3DetectionOutputDescriptor_v2(d, mode, a.num_batch, a.num_input, a.num_anchor, a.num_class,
                                                       a.num_entry, a.num_keep, a.height_image, a.width_image, a.clip,
                                                       a.scale_x_y, a.unnormalize_scale_h, a.unnormalize_scale_w,
                                                       a.thresh_confidence, a.thresh_nms);
    case OVRA_DETECTION_OUTPUT_PPYOLO:
      return ovraSetPpyoloDetectionOutputDescriptor(d, mode, a.num_batch, a.num_input, a.num_anchor, a.num_class,
                                                    a.num_entry, a.num_keep, a.height_image, a.width_image, a.clip,
                                                    a.scale_x_y, a.unnormalize_scale_h, a.unnormalize_scale_w,
                                                    a.thresh_confidence, a.thresh_nms);
    case OVRA_DETECTION_OUTPUT_YOLOV4:
      return ovraSetYolov4DetectionOutputDescriptor(d, mode, a.num_batch, a.num_input, a.num_anchor, a.num_class,
                                                    a.num_entry, a.num_keep, a.height_image, a.width_image,
                                                    a.thresh_confidence, a.thresh_nms,
                                                    a.null_scales ? nullptr : a.scales.data(), a.beta,
                                                    static_cast<ovraNmsType_t>(a.nms_type));
    default:
      return ovraSetYolov5DetectionOutputDescriptor(d, mode, a.num_batch, a.num_input, a.num_anchor, a.num_class,
                                                    a.num_entry, a.num_keep, a.height_image, a.width_image,
                                                    a.thresh_confidence, a.thresh_nms);
  }
}

const char* setterName(int family) {
  switch (family) {
    case OVRA_DETECTION_OUTPUT_YOLOV3: return "[ovraSetYolov3DetectionOutputDescriptor_v2]";
    case OVRA_DETECTION_OUTPUT_PPYOLO: return "[ovraSetPpyoloDetectionOutputDescriptor]";
    case OVRA_DETECTION_OUTPUT_YOLOV4: return "[ovraSetYolov4DetectionOutputDescriptor]";
    default: return "[ovraSetYolov5DetectionOutputDescriptor]";
  }
}

TEST_F(DetectionDescriptor, GridSetters) {
  for (const int family : {OVRA_DETECTION_OUTPUT_YOLOV3, OVRA_DETECTION_OUTPUT_PPYOLO, OVRA_DETECTION_OUTPUT_YOLOV4,
                           OVRA_DETECTION_OUTPUT_YOLOV5}) {
    const std::string name = setterName(family);
    const auto failed = [&](const std::string& cond) { return errorLine(name + " check failed: " + cond + ". "); };
    // Only the YOLOv3 and PP-YOLO setters take clip, scale_x_y and the unnormalise scales, so rows
    // about those arguments run for these two only.
    const bool scaled = family == OVRA_DETECTION_OUTPUT_YOLOV3 || family == OVRA_DETECTION_OUTPUT_PPYOLO;
    // PP-YOLO checks width before height, and unnormalize_scale_w before unnormalize_scale_h; the
    // other families check height first.
    const bool width_first = family == OVRA_DETECTION_OUTPUT_PPYOLO;
    const std::string mode_name = family == OVRA_DETECTION_OUTPUT_YOLOV3   ? "OVRA_DETECTION_OUTPUT_YOLOV3"
                                  : family == OVRA_DETECTION_OUTPUT_PPYOLO ? "OVRA_DETECTION_OUTPUT_PPYOLO"
                                  : family == OVRA_DETECTION_OUTPUT_YOLOV4 ? "OVRA_DETECTION_OUTPUT_YOLOV4"
                                                                           : "OVRA_DETECTION_OUTPUT_YOLOV5";
    GridArgs ok;
    ok.mode = family;
    struct Row {
      const char* what;
      std::function<void(GridArgs*)> change;
      std::string line;
      bool only_scaled = false, only_v4 = false;
    };
    const std::vector<Row> rows = {
        {"boundaries accepted", [](GridArgs*) {}, ""},
        {"wrong family", [&](GridArgs* a) { a->mode = family == 4 ? 2 : 4; }, failed("mode == " + mode_name)},
        {"num_batch", [](GridArgs* a) { a->num_batch = 0; }, failed("num_batch > 0")},
        {"num_input 8", [](GridArgs* a) { a->num_input = 8; }, failed("num_input >= 1 && num_input <= 7")},
        {"num_input 0", [](GridArgs* a) { a->num_input = 0; }, failed("num_input >= 1 && num_input <= 7")},
        {"num_anchor 9", [](GridArgs* a) { a->num_anchor = 9; }, failed("num_anchor >= 1 && num_anchor <= 8")},
        {"num_class 1001", [](GridArgs* a) { a->num_class = 1001; }, failed("num_class > 0 && num_class <= 1000")},
        {"num_class -1", [](GridArgs* a) { a->num_class = -1; }, failed("num_class > 0 && num_class <= 1000")},
        {"num_entry 6", [](GridArgs* a) { a->num_entry = 6; }, failed("num_entry == 5")},
        {"num_keep 2049", [](GridArgs* a) { a->num_keep = 2049; }, failed("num_keep >= 1 && num_keep <= 2048")},
        {"both image sizes 0", [](GridArgs* a) { a->height_image = 0, a->width_image = 0; },
         failed(width_first ? "width_image > 0" : "height_image > 0")},
        {"width 0", [](GridArgs* a) { a->width_image = 0; }, failed("width_image > 0")},
        {"clip", [](GridArgs* a) { a->clip = -1; }, failed("clip == 0 || clip == 1"), true},
        {"scale_x_y 0", [](GridArgs* a) { a->scale_x_y = 0; }, failed("scale_x_y > 0"), true},
        {"both scales below 1", [](GridArgs* a) { a->unnormalize_scale_h = 0.5f, a->unnormalize_scale_w = 0.5f; },
         failed(width_first ? "unnormalize_scale_w >= 1" : "unnormalize_scale_h >= 1"), true},
        {"unnormalize_scale_w NaN", [](GridArgs* a) { a->unnormalize_scale_w = kNaN; },
         failed("unnormalize_scale_w >= 1"), true},
        {"thresh_confidence", [](GridArgs* a) { a->thresh_confidence = -0.01f; },
         failed("thresh_confidence >= 0 && thresh_confidence <= 1")},
        {"thresh_nms NaN", [](GridArgs* a) { a->thresh_nms = kNaN; }, failed("thresh_nms >= 0 && thresh_nms <= 1")},
        {"beta -5", [](GridArgs* a) { a->beta = -5; }, failed("beta >= 0"), false, true},
        {"beta -5 with greedy NMS", [](GridArgs* a) { a->beta = -5, a->nms_type = 1; }, "", false, true},
        {"nms_type 4", [](GridArgs* a) { a->nms_type = 4; },
         failed("nms_type == OVRA_DEFAULT_NMS || nms_type == OVRA_GREEDY_NMS || nms_type == OVRA_DIOU_NMS || "
                "nms_type == OVRA_DEFAULT_SINGLE_LABEL_NMS"),
         false, true},
        {"scale_x_y_ptr NULL", [](GridArgs* a) { a->null_scales = true; }, failed("scale_x_y_ptr != NULL"), false,
         true},
    };
    for (const Row& row : rows) {
      // Skips rows for arguments that the family's setter does not take.
      if ((row.only_scaled && !scaled) || (row.only_v4 && family != OVRA_DETECTION_OUTPUT_YOLOV4)) continue;
      GridArgs a = ok;
      row.change(&a);
      expectSetter([&](ovraDetectionOutputStruct* d) { return setGrid(d, family, a); },
                   row.line.empty() ? OVRA_STATUS_SUCCESS : OVRA_STATUS_BAD_PARAM, row.line, name + " " + row.what);
    }
    // Passes nullptr rather than the fixture's descriptor. Every grid family logs this case as an
    // Error.
    expectSetter([&](ovraDetectionOutputStruct*) { return setGrid(nullptr, family, ok); }, OVRA_STATUS_BAD_PARAM,
                 errorLine(name + " fail. Passing NULL ptr to this API."), "null");

    // Stored fields, and the scale table: entries past num_input keep their values.
    Desc d;
    // Index 3 lies past the 3 inputs set below; it must still read 9 afterwards.
    d.d->scale_x_y[3] = 9.0f;
    d.d->compute_mode = OVRA_COMPUTATION_HIGH_PRECISION;
    GridArgs a = ok;
    // The scalar scale_x_y stays 1.05, so the scaled families' stored entries can be compared
    // against it.
    a.num_input = 3, a.num_keep = 100, a.height_image = 416, a.width_image = 608, a.scale_x_y = 1.05f;
    a.scales = {1.05f, 1.1f, 1.2f}, a.nms_type = 1, a.beta = 3;
    ASSERT_EQ(setGrid(d.d, family, a), OVRA_STATUS_SUCCESS);
    EXPECT_EQ(d.d->algo, family);
    EXPECT_EQ(d.d->num_input, 3);
    // The num_keep argument is stored in num_box_limit, here 100.
    EXPECT_EQ(d.d->num_box_limit, 100);
    EXPECT_EQ(d.d->num_entry, 5);
    EXPECT_EQ(d.d->height_image, 416);
    EXPECT_EQ(d.d->width_image, 608);
    EXPECT_EQ(d.d->scale_x_y[3], 9.0f);
    if (family == OVRA_DETECTION_OUTPUT_YOLOV4) {
      // YOLOv4 copies the per-input table, so entry 2 holds the third table value, 1.2.
      EXPECT_EQ(d.d->scale_x_y[2], 1.2f);
      // A beta argument of 3 is stored as 0.6, so this field does not hold the raw argument.
      EXPECT_EQ(d.d->beta, 0.6f);
      EXPECT_EQ(d.d->nms_type, OVRA_GREEDY_NMS);
    } else if (scaled) {
      // For YOLOv3 and PP-YOLO, entry 2 holds the scalar 1.05, while entry 3 kept its 9.
      EXPECT_EQ(d.d->scale_x_y[2], 1.05f);
    } else {
      // YOLOv5 takes no scale and leaves the table's first entry at its zero start.
      EXPECT_EQ(d.d->scale_x_y[0], 0.0f);
    }
    const bool resets = family == OVRA_DETECTION_OUTPUT_YOLOV3 || family == OVRA_DETECTION_OUTPUT_YOLOV4;
    EXPECT_EQ(d.d->compute_mode, resets ? OVRA_COMPUTATION_FAST : OVRA_COMPUTATION_HIGH_PRECISION);
  }
}

// A refused scale factor is reported before anything is stored: the
// descriptor keeps every byte of its previous YOLOv4 setting.
TEST_F(DetectionDescriptor, Yolov4RefusedScaleLeavesTheDescriptorUnchanged) {
  Desc d;
  // Two entries for the two inputs of the first, accepted setting.
  const float first[2] = {1.2f, 1.3f};
  ASSERT_EQ(ovraSetYolov4DetectionOutputDescriptor(d.d, OVRA_DETECTION_OUTPUT_YOLOV4, 2, 2, 3, 4, 5, 20, 16, 16, 0.4f,
                                                   0.45f, first, 0.3f, OVRA_DEFAULT_NMS),
            OVRA_STATUS_SUCCESS);
  // Set after the first call, because the YOLOv4 setter resets compute_mode; a refused call that
  // reset it again would then show in the comparison.
  d.d->compute_mode = OVRA_COMPUTATION_HIGH_PRECISION;
  const ovraDetectionOutputStruct before = *d.d;
  // With num_input 3, the third entry, 0.0, fails the `> 0` check. The first two entries are
  // valid, yet nothing from them may be written.
  const float scales[4] = {1.05f, 1.1f, 0.0f, 7.0f};
  EXPECT_EQ(ovraSetYolov4DetectionOutputDescriptor(d.d, OVRA_DETECTION_OUTPUT_YOLOV4, 1, 3, 2, 2, 5, 10, 8, 8, 0.5f,
                                                   0.5f, scales, 0.5f, OVRA_DIOU_NMS),
            OVRA_STATUS_BAD_PARAM);
  // The whole log is compared: the first, accepted call must have logged nothing.
  EXPECT_EQ(logText(),
            errorLine("[ovraSetYolov4DetectionOutputDescriptor] check failed: scale_x_y_ptr[i] > 0. "));
  EXPECT_EQ(std::memcmp(&before, d.d, sizeof before), 0);
}

TEST_F(DetectionDescriptor, Yolov2Setter) {
  const std::string name = "[ovraSetYolov2DetectionOutputDescriptor]";
  const auto failed = [&](const std::string& cond) { return errorLine(name + " check failed: " + cond + ". "); };
  struct Row {
    const char* what;
    int mode, num_class, num_anchor, num_coords, num_batch;
    float conf, nms;
    std::string line;
  };
  // Row fields follow the setter's argument order: mode, num_class, num_anchor, num_coords,
  // num_batch, confidence, NMS.
  const Row rows[] = {
      {"boundaries", 1, 1000, -3, 4, 1, 0, 1, ""},
      {"class 1", 1, 1, 0, 4, 1, 1, 0, ""},
      {"mode before batch", 2, 1, 1, 4, 0, 0, 0, failed("mode == OVRA_DETECTION_OUTPUT_YOLOV2")},
      {"batch before class", 1, 0, 1, 4, 0, 0, 0, failed("num_batch > 0")},
      {"class 1001", 1, 1001, 1, 4, 1, 0, 0, failed("num_class > 0 && num_class <= 1000")},
      {"coords 3", 1, 1, 1, 3, 1, 0, 0, failed("num_coords == 4")},
      {"conf", 1, 1, 1, 4, 1, 1.001f, 0, failed("confidence_thresh >= 0 && confidence_thresh <= 1")},
      {"nms NaN", 1, 1, 1, 4, 1, 0, kNaN, failed("nms_thresh >= 0 && nms_thresh <= 1")},
  };
  for (const Row& r : rows)
    expectSetter(
        [&](ovraDetectionOutputStruct* d) {
          return ovraSetYolov2DetectionOutputDescriptor(d, static_cast<ovraDetectionOutputMode_t>(r.mode),
                                                        r.num_class, r.num_anchor, r.num_coords, r.num_batch, r.conf,
                                                        r.nms);
        },
        r.line.empty() ? OVRA_STATUS_SUCCESS : OVRA_STATUS_BAD_PARAM, r.line, r.what);
  Desc d;
  d.d->compute_mode = OVRA_COMPUTATION_HIGH_PRECISION;
  // num_class 20, num_anchor -3, num_coords 4, num_batch 2; the -3 is stored unchanged.
  ASSERT_EQ(ovraSetYolov2DetectionOutputDescriptor(d.d, OVRA_DETECTION_OUTPUT_YOLOV2, 20, -3, 4, 2, 0.5f, 0.4f),
            OVRA_STATUS_SUCCESS);
  // num_input is not an argument; the setter sets it to 1.
  EXPECT_EQ(d.d->num_input, 1);
  EXPECT_EQ(d.d->num_coords, 4);
  EXPECT_EQ(d.d->num_anchor, -3);
  // Unlike the YOLOv3 and YOLOv4 setters, this one leaves a compute preference already set in
  // place.
  EXPECT_EQ(d.d->compute_mode, OVRA_COMPUTATION_HIGH_PRECISION);
}

TEST_F(DetectionDescriptor, FasterRcnnSetter) {
  const std::string name = "[ovraSetFasterRCNNDetectionOutputDescriptor]";
  const auto failed = [&](const std::string& cond) { return errorLine(name + " check failed: " + cond + ". "); };
  struct Row {
    const char* what;
    int algo, num_input, num_batch, num_keep, num_class, h, w;
    float scale, nms, conf;
    std::string line;
  };
  const Row rows[] = {
      {"boundaries", 3, 3, 1, 2048, 100000, 1, 1, 0, 1, 0, ""},
      {"algo", 5, 3, 1, 1, 1, 1, 1, 0, 0, 0, failed("algo == OVRA_DETECTION_OUTPUT_FASTERRCNN")},
      {"num_input", 3, 2, 1, 1, 1, 1, 1, 0, 0, 0, failed("num_input == 3")},
      {"num_batch", 3, 3, 0, 1, 1, 1, 1, 0, 0, 0, failed("num_batch >= 1")},
      {"num_keep 0", 3, 3, 1, 0, 1, 1, 1, 0, 0, 0, failed("num_keep >= 1")},
      {"num_keep 2049", 3, 3, 1, 2049, 1, 1, 1, 0, 0, 0, failed("num_keep <= 2048")},
      {"num_class", 3, 3, 1, 1, 0, 1, 1, 0, 0, 0, failed("num_class >= 1")},
      {"height", 3, 3, 1, 1, 1, 0, 1, 0, 0, 0, failed("height_image >= 1")},
      {"width", 3, 3, 1, 1, 1, 1, 0, 0, 0, 0, failed("width_image >= 1")},
      {"scale NaN", 3, 3, 1, 1, 1, 1, 1, kNaN, 0.5f, 0.5f, failed("scale >= 0")},
      {"scale -0.5", 3, 3, 1, 1, 1, 1, 1, -0.5f, 0, 0, failed("scale >= 0")},
      {"nms NaN", 3, 3, 1, 1, 1, 1, 1, 0, kNaN, 0, failed("thresh_nms >= 0")},
      {"nms 1.5", 3, 3, 1, 1, 1, 1, 1, 0, 1.5f, 0, failed("thresh_nms <= 1")},
      {"conf -1", 3, 3, 1, 1, 1, 1, 1, 0, 0, -1, failed("thresh_confidence >= 0")},
      {"conf 1.5", 3, 3, 1, 1, 1, 1, 1, 0, 0, 1.5f, failed("thresh_confidence <= 1")},
  };
  for (const Row& r : rows)
    expectSetter(
        [&](ovraDetectionOutputStruct* d) {
          return ovraSetFasterRCNNDetectionOutputDescriptor(d, static_cast<ovraDetectionOutputMode_t>(r.algo),
                                                            r.num_input, r.num_batch, r.num_keep, r.num_class, r.h,
                                                            r.w, r.scale, r.nms, r.conf);
        },
        r.line.empty() ? OVRA_STATUS_SUCCESS : OVRA_STATUS_BAD_PARAM, r.line, r.what);
  expectSetter(
      [&](ovraDetectionOutputStruct*) {
        // Unlike the other setters, a null descriptor here is reported in "check failed" form.
        return ovraSetFasterRCNNDetectionOutputDescriptor(nullptr, OVRA_DETECTION_OUTPUT_FASTERRCNN, 3, 1, 1, 1, 1, 1,
                                                          0, 0, 0);
      },
      OVRA_STATUS_BAD_PARAM, failed("detection_output_desc != NULL"), "null");
  Desc d;
  ASSERT_EQ(ovraSetFasterRCNNDetectionOutputDescriptor(d.d, OVRA_DETECTION_OUTPUT_FASTERRCNN, 3, 2, 300, 21, 600, 800,
                                                       1.5f, 0.3f, 0.05f),
            OVRA_STATUS_SUCCESS);
  // The num_keep of 300 ends up in num_box_limit.
  EXPECT_EQ(d.d->num_box_limit, 300);
  EXPECT_EQ(d.d->scale, 1.5f);
  EXPECT_EQ(d.d->num_input, 3);
}

TEST_F(DetectionDescriptor, RetinaSetter) {
  const std::string name = "[ovraSetRetinaDetectionOutputDescriptor]";
  const auto failed = [&](const std::string& cond) { return errorLine(name + " check failed: " + cond + ". "); };
  struct Row {
    const char* what;
    int mode, num_input, num_class, num_anchor, num_topk;
    float conf, nms;
    int num_detection;
    std::string line;
  };
  // num_input, num_class and num_anchor must equal exactly 10, 80 and 9. Both thresholds must lie
  // strictly between 0 and 1.
  const Row rows[] = {
      {"boundaries", 7, 10, 80, 9, 1000, 0.5f, 0.5f, 1000, ""},
      {"mode before num_input", 6, 11, 80, 9, 10, 0.5f, 0.5f, 5, failed("mode == OVRA_DETECTION_OUTPUT_RETINANET")},
      {"num_input", 7, 11, 80, 9, 10, 0.5f, 0.5f, 5, failed("num_input == 10")},
      {"num_class", 7, 10, 81, 9, 10, 0.5f, 0.5f, 5, failed("num_class == 80")},
      {"num_anchor", 7, 10, 80, 8, 10, 0.5f, 0.5f, 5, failed("num_anchor == 9")},
      {"num_topk 1001", 7, 10, 80, 9, 1001, 0.5f, 0.5f, 5, failed("num_topk > 0 && num_topk <= 1000")},
      {"num_topk -1", 7, 10, 80, 9, -1, 0.5f, 0.5f, 5, failed("num_topk > 0 && num_topk <= 1000")},
      {"conf 0", 7, 10, 80, 9, 10, 0.0f, 0.5f, 5, failed("thresh_confidence > 0 && thresh_confidence < 1")},
      {"nms 1", 7, 10, 80, 9, 10, 0.5f, 1.0f, 5, failed("thresh_nms > 0 && thresh_nms < 1")},
      {"nms NaN", 7, 10, 80, 9, 10, 0.5f, kNaN, 5, failed("thresh_nms > 0 && thresh_nms < 1")},
      {"num_detection above topk", 7, 10, 80, 9, 10, 0.5f, 0.5f, 11,
       failed("num_detection > 0 && num_detection <= num_topk")},
      {"num_detection 0", 7, 10, 80, 9, 10, 0.5f, 0.5f, 0, failed("num_detection > 0 && num_detection <= num_topk")},
  };
  for (const Row& r : rows)
    expectSetter(
        [&](ovraDetectionOutputStruct* d) {
          return ovraSetRetinaDetectionOutputDescriptor(d, static_cast<ovraDetectionOutputMode_t>(r.mode),
                                                        r.num_input, r.num_class, r.num_anchor, r.num_topk, r.conf,
                                                        r.nms, r.num_detection);
        },
        r.line.empty() ? OVRA_STATUS_SUCCESS : OVRA_STATUS_BAD_PARAM, r.line, r.what);
  Desc d;
  ASSERT_EQ(ovraSetRetinaDetectionOutputDescriptor(d.d, OVRA_DETECTION_OUTPUT_RETINANET, 10, 80, 9, 100, 0.05f, 0.5f,
                                                   50),
            OVRA_STATUS_SUCCESS);
  EXPECT_EQ(d.d->algo, OVRA_DETECTION_OUTPUT_RETINANET);
  // This setter takes no batch argument and leaves num_batch at its zero start.
  EXPECT_EQ(d.d->num_batch, 0);
  EXPECT_EQ(d.d->num_detection, 50);
  EXPECT_EQ(d.d->num_topk, 100);
}

}  // namespace
