// Environment cases of detection output, each in a fresh process: the
// verbose lines by level and by source file, the recorded test cases
// against golden files, and recordings whose copies fail (a status, the
// level closed, nothing leaked, the process goes on).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernels/detection_output/detection_test_util.h"
#include "kernels/detection_output/public_module/nms_module/nms_detection_v2/nms_wrapper.h"
#include "support/child_process.h"

namespace {

using det_test::Call;

void runSized(ovraHandle_t handle, Call* c, ovraStatus_t status = OVRA_STATUS_SUCCESS) {
  c->sizeWorkspace(handle);
  ASSERT_EQ(c->run(handle), status);
}

// A YOLOv3 call, an SSD call, a RetinaNet setter and call, a YOLOv4 call on
// four blocks, a FasterRCNN call, the standalone NMS and one refused call,
// on the QDX590 (union tasks {4, 2, 1} for two images).
CHILD_TEST(DetectionEnvChild, VerboseLines) {
  emu::setDryMode(true);
  ovraHandle_t handle = nullptr;
  ASSERT_EQ(ovraCreate(&handle), OVRA_STATUS_SUCCESS);
  {
    Call c;
    det_test::gridCall(&c, det_test::YoloShape{});
    runSized(handle, &c);
  }
  {
    Call c;
    det_test::priorBoxCall(&c, det_test::SsdShape{}, false);
    runSized(handle, &c);
  }
  {
    Call c;
    det_test::retinaCall(&c, det_test::RetinaShape{});
    runSized(handle, &c);
  }
  {
    ASSERT_TRUE(emu::setJobLimit(0, 1));
    ASSERT_TRUE(emu::setClusterLimit(0, 4));
    det_test::YoloShape s;
    s.mode = OVRA_DETECTION_OUTPUT_YOLOV4, s.num_batch = 1;
    Call c;
    det_test::gridCall(&c, s);
    runSized(handle, &c);
    emu::reset();
    emu::setDryMode(true);
  }
  {
    Call c;
    det_test::fasterRcnnCall(&c, det_test::RcnnShape{});
    runSized(handle, &c);
    det_test::Tensor t(OVRA_DTYPE_FLOAT, {64});
    ASSERT_EQ(nmsWrapper(handle, static_cast<uint32_t*>(t.ptr), t.ptr, t.ptr, t.ptr, nullptr, nullptr, nullptr,
                         nullptr, nullptr, nullptr, nullptr, 2, 2, 1, 0.5f, 0.1f, SAVE_BOX, OVRA_DEFAULT_NMS, 0, 1, 1,
                         false, false, 1, 1, false, 0, DATA_BOX_MAJOR, DATA_BOX_MAJOR, OVRA_DTYPE_FLOAT),
              OVRA_STATUS_SUCCESS);
    c.output_ptr = nullptr;
    ASSERT_EQ(c.run(handle), OVRA_STATUS_BAD_PARAM);
  }
  ovraDestroy(handle);
}

const std::vector<std::string> kDetection = {
    "[Vlog]: num_input: 2",
    "[Vlog]: Launch Kernel QDXDetectionOutput<<<Union1, 4, 2, 1>>>",
    "[Vlog]: num_input: 2",
    "[Vlog]: [ovraDetectionOutput] merge_result = 0",
    "[Vlog]: Launch Kernel QDXSsdDetectionOutput<<<Union1, 4, 2, 1>>>",
    "[Vlog]: topk_num: 10",
    "[Vlog]: thresh_confidence: 0.5",
    "[Vlog]: thresh_nms: 0.5",
    "[Vlog]: num_detection: 8",
    "[Vlog]: num_input: 10",
    "[Vlog]: num_batch: 2",
    "[Vlog]: [ovraDetectionOutput]: (QDXUnionXKernelRetinaDetectionOutput<float>)<<<{4,2,1}>>>",
    "[Vlog]: [ovraDetectionOutput]: (RetinaOutputContiguous<float>)<<<{4,2,1}>>>",
    "[Vlog]: num_input: 2",
    "[Vlog]: Launch Kernel QDXDetectionOutput<<<Block, 1, 4, 1>>>",
    "[Vlog]: num_input: 3",
    "[Vlog]: Launch Kernel QDXKernelFasterRCNNDetectionOutput <<<Union1, 4, 2, 1>>>",
};
const std::string kNmsLine = "[Vlog]: Launch Kernel QDXNms <<<32, 1, 1>>>";
const std::vector<std::string> kRefused = {"[Vlog]: num_input: 3",
                                           "[Error]: [ovraDetectionOutput] check failed: output != NULL. "};

std::vector<std::string> lines(bool detection, bool nms) {
  std::vector<std::string> out;
  if (detection) out = kDetection;
  if (nms) out.push_back(kNmsLine);
  if (detection) {
    out.push_back(kRefused[0]);
  }
  out.push_back(kRefused[1]);
  return out;
}

TEST(DetectionEnv, VerboseLines) {
  struct Row {
    std::string name, value;
    std::vector<std::string> want;
  };
  const Row rows[] = {
      {"OVRA_MIN_VLOG_LEVEL", "5", lines(true, true)},
      {"OVRA_MIN_VLOG_LEVEL", "4", lines(false, false)},
      {"OVRA_CPP_VMODULE", "detection_output=5", lines(true, false)},
      {"OVRA_CPP_VMODULE", "nms_wrapper=5,detection_output=4", lines(false, true)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name + "=" + row.value);
    const ovra_test::ChildResult r = ovra_test::runInChild("DetectionEnvChild.VerboseLines", {{row.name, row.value}});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(ovra_test::logBodies(r.out), row.want) << r.out;
  }
}

// Recording on: one case per successful call, with fixed data where the
// record dumps it; nothing for refused calls; no level left open.
CHILD_TEST(DetectionEnvChild, RecordedCases) {
  emu::setDryMode(true);
  ovraHandle_t handle = nullptr;
  ASSERT_EQ(ovraCreate(&handle), OVRA_STATUS_SUCCESS);
  const std::string here = __FILE__;
  {
    // SSD without a count descriptor: output_size recorded as INT32 [num_batch].
    det_test::SsdShape s;
    s.num_batch = 1, s.num_class = 2, s.num_box = 3, s.num_topk = 3, s.num_keep = 4, s.output_size_dims = {};
    Call c;
    det_test::priorBoxCall(&c, s, false);
    runSized(handle, &c);
    det_test::expectOneCase("ssd_detection_output", here, "ssd_detection_output.prototxt");
  }
  {
    // YOLOv4 in HALF: the scale table recorded as a HALF input after the anchors.
    det_test::YoloShape s;
    s.mode = OVRA_DETECTION_OUTPUT_YOLOV4, s.dtype = OVRA_DTYPE_HALF, s.scales = {1.05f, 1.25f};
    s.nms_type = OVRA_DIOU_NMS;
    Call c;
    det_test::gridCall(&c, s);
    runSized(handle, &c);
    det_test::expectOneCase("yolov4_detection_output", here, "yolov4_detection_output_half.prototxt");
  }
  {
    // YOLOv2 with the high-precision preference: DIFF thresholds of 1e-5.
    det_test::Yolov2Shape s;
    s.high_precision = true;
    Call c;
    det_test::yolov2Call(&c, s);
    runSized(handle, &c);
    det_test::expectOneCase("yolov2_detection_output", here, "yolov2_detection_output.prototxt");
  }
  {
    det_test::RetinaShape s;
    Call c;
    det_test::retinaCall(&c, s);
    std::vector<double> anchors(180);
    for (size_t i = 0; i < anchors.size(); ++i) anchors[i] = double(i % 7);
    c.bias->upload(anchors);
    runSized(handle, &c);
    det_test::expectOneCase("retina_detection_output", here, "retina_detection_output.prototxt");
    // A refused call records nothing.
    c.workspace_size -= 1;
    ASSERT_EQ(c.run(handle), OVRA_STATUS_BAD_PARAM);
  }
  {
    Call c;
    det_test::fasterRcnnCall(&c, det_test::RcnnShape{});
    runSized(handle, &c);
    det_test::expectOneCase("fasterrcnn_detection_output", here, "fasterrcnn_detection_output.prototxt");
  }
  for (const char* op : {"ssd_detection_output", "yolov4_detection_output", "retina_detection_output"})
    EXPECT_TRUE(ovra_test::listFiles(std::string("gen_case/") + op).empty()) << op;
  EXPECT_EQ(ovra_extra::gen_case::detail::threadOpenLevels(), 0);
  ovraDestroy(handle);
}

// Recorded with data: SSD's copies of the scores and priors (and of the
// shared locations) are box-major, the caller's tensors untouched; YOLOv4's
// scale table is a HALF input.
CHILD_TEST(DetectionEnvChild, RecordedData) {
  emu::setDryMode(true);
  ovraHandle_t handle = nullptr;
  ASSERT_EQ(ovraCreate(&handle), OVRA_STATUS_SUCCESS);
  det_test::SsdShape s;
  s.num_batch = 1, s.num_class = 2, s.num_box = 3, s.num_topk = 3, s.num_keep = 4;
  Call c;
  det_test::priorBoxCall(&c, s, false);
  const std::vector<double> loc = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, conf = {0, 1, 2, 3, 4, 5};
  std::vector<double> priors(24);
  for (size_t i = 0; i < priors.size(); ++i) priors[i] = 100.0 + double(i);
  c.inputs[0]->upload(loc);
  c.inputs[1]->upload(conf);
  c.bias->upload(priors);
  runSized(handle, &c);
  det_test::expectOneCase("ssd_detection_output", __FILE__, "ssd_detection_output_data.prototxt");
  EXPECT_EQ(c.inputs[0]->download(), loc);
  EXPECT_EQ(c.inputs[1]->download(), conf);
  EXPECT_EQ(c.bias->download(), priors);
  // YOLOv4 in HALF: the scale table after the anchors, converted to half.
  det_test::YoloShape y;
  y.mode = OVRA_DETECTION_OUTPUT_YOLOV4, y.dtype = OVRA_DTYPE_HALF, y.num_batch = 1, y.num_anchor = 1;
  y.num_class = 1, y.maps = {{1, 1}, {1, 1}}, y.scales = {1.05f, 1.25f};
  Call v4;
  det_test::gridCall(&v4, y);
  v4.inputs[0]->upload({1, 2, 3, 4, 5, 6});
  v4.inputs[1]->upload({-1, -2, -3, -4, -5, -6});
  v4.bias->upload({10, 20, 30, 40});
  runSized(handle, &v4);
  det_test::expectOneCase("yolov4_detection_output", __FILE__, "yolov4_detection_output_data.prototxt");
  ovraDestroy(handle);
}

TEST(DetectionEnv, RecordedCasesMatchGoldenFiles) {
  const ovra_test::ChildResult data =
      ovra_test::runInChild("DetectionEnvChild.RecordedData", {{"OVRA_GEN_CASE", "2"}, {"OVRA_GEN_CASE_DUMP_DATA", "1"}});
  EXPECT_EQ(data.exit_code, 0) << data.err << data.out;
  const ovra_test::ChildResult r = ovra_test::runInChild("DetectionEnvChild.RecordedCases", {{"OVRA_GEN_CASE", "1"}});
  EXPECT_EQ(r.exit_code, 0) << r.err << r.out;
}

// A copy of a recorded call that fails: its status and line, the level
// closed, every block of the call released, and the process goes on.
CHILD_TEST(DetectionEnvChild, FailedRecordingCopies) {
  emu::setDryMode(true);
  quill_extra::setClockForTesting(ovra_test::fixedClock);
  ovraHandle_t handle = nullptr;
  ASSERT_EQ(ovraCreate(&handle), OVRA_STATUS_SUCCESS);
  struct Row {
    const char* what;
    emu::FaultSite site;
    int skip;
    ovraStatus_t status;
    std::string call;  // the runtime call the line names
  };
  const Row rows[] = {
      {"YOLOv4 scale table allocation", emu::FaultSite::Malloc, 0, OVRA_STATUS_ALLOC_FAILED,
       "vuskMalloc((void **)&dev_scale_x_y, sizeof(float) * num_input)"},
      {"YOLOv4 scale table copy", emu::FaultSite::Memcpy, 0, OVRA_STATUS_EXECUTION_FAILED,
       "vuskMemcpy(dev_scale_x_y, detection_output_desc->scale_x_y, sizeof(float) * num_input, vuskMemcpyHostToDev)"},
      {"SSD input copy back", emu::FaultSite::Memcpy, 1, OVRA_STATUS_EXECUTION_FAILED,
       "vuskMemcpy(gencase_copy, host_copy, bytes, vuskMemcpyHostToDev)"},
      {"SSD second allocation", emu::FaultSite::Malloc, 1, OVRA_STATUS_ALLOC_FAILED,
       "vuskMalloc(&gencase_copy, bytes)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const bool ssd = std::string(row.what).rfind("SSD", 0) == 0;
    Call c;
    if (ssd) {
      det_test::priorBoxCall(&c, det_test::SsdShape{}, false);
    } else {
      det_test::YoloShape s;
      s.mode = OVRA_DETECTION_OUTPUT_YOLOV4;
      det_test::gridCall(&c, s);
    }
    c.sizeWorkspace(handle);
    const size_t live = emu::memoryStats().live_blocks;
    emu::injectFault(row.site, vuskErrorUnknown, row.skip);
    quill_extra::ScopedLogCapture log;
    EXPECT_EQ(c.run(handle), row.status);
    const std::string text = log.text();
    EXPECT_NE(text.find("VUSK error, code=" + std::to_string(int(vuskErrorUnknown))), std::string::npos) << text;
    EXPECT_NE(text.find("\"" + row.call + "\""), std::string::npos) << text;
    EXPECT_EQ(emu::memoryStats().live_blocks, live);
    EXPECT_EQ(ovra_extra::gen_case::detail::threadOpenLevels(), 0);
    EXPECT_TRUE(emu::launchLog().empty());
    emu::clearFaults();
  }
  ovraDestroy(handle);
}

TEST(DetectionEnv, FailedRecordingCopiesReturnAStatus) {
  const ovra_test::ChildResult r =
      ovra_test::runInChild("DetectionEnvChild.FailedRecordingCopies", {{"OVRA_GEN_CASE", "1"}});
  EXPECT_EQ(r.exit_code, 0) << r.err << r.out;
}

}  // namespace
