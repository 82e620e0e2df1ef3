#ifndef TESTS_KERNELS_DETECTION_OUTPUT_DETECTION_TEST_UTIL_H_
#define TESTS_KERNELS_DETECTION_OUTPUT_DETECTION_TEST_UTIL_H_
// Pieces the detection-output tests share (header only, on tests/support):
// the descriptor owner, one compute call with real device tensors for each
// family (shapes from a small parameter record, data filled by the numeric
// tests), a dry-mode fixture with exact log lines, and recorded case files.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/gen_case/gen_case.h"
#include "core/logging.h"
#include "emu_control.h"
#include "kernels/proposal/proposal_test_util.h"
#include "ovra.h"
#include "ovra_extra.h"
#include "support/device_tensor.h"
#include "support/files.h"
#include "support/launch_checks.h"
#include "support/log_lines.h"

namespace det_test {

using ovra_test::Descriptor;
using ovra_test::DeviceTest;
using ovra_test::errorLine;
using Tensor = ovra_test::DeviceTensor;

// A detection-output descriptor, destroyed with the owner.
struct Desc {
  Desc() { EXPECT_EQ(ovraCreateDetectionOutputDescriptor(&d), OVRA_STATUS_SUCCESS); }
  ~Desc() { ovraDestroyDetectionOutputDescriptor(d); }
  Desc(const Desc&) = delete;
  Desc& operator=(const Desc&) = delete;
  ovraDetectionOutputStruct* d = nullptr;
};

// One compute call: the descriptor, every tensor on the device and the
// workspace. Members are public so tests can swap any argument.
struct Call {
  Desc desc;
  std::vector<std::unique_ptr<Tensor>> inputs;
  std::unique_ptr<Tensor> bias, output, output_size, workspace_buffer;
  std::vector<std::unique_ptr<Descriptor>> extra;  // replacement descriptors
  std::vector<ovraTensorDescriptor_t> input_desc;
  std::vector<void*> input;
  ovraTensorDescriptor_t bias_desc = nullptr, output_desc = nullptr, output_size_desc = nullptr;
  void* bias_ptr = nullptr;
  void* output_ptr = nullptr;
  void* output_size_ptr = nullptr;
  void* workspace = nullptr;
  size_t workspace_size = 0;

  ovraDetectionOutputStruct* d() const { return desc.d; }

  void addInput(ovraDataType_t dtype, std::vector<int64_t> dims, ovraTensorLayout_t layout = OVRA_LAYOUT_ARRAY) {
    inputs.push_back(std::make_unique<Tensor>(dtype, dims));
    if (layout != OVRA_LAYOUT_ARRAY) relayout(inputs.back().get(), layout);
    input_desc.push_back(inputs.back()->desc);
    input.push_back(inputs.back()->ptr);
  }
  void setBias(ovraDataType_t dtype, std::vector<int64_t> dims) {
    bias = std::make_unique<Tensor>(dtype, dims);
    bias_desc = bias->desc, bias_ptr = bias->ptr;
  }
  void setOutput(ovraDataType_t dtype, std::vector<int64_t> dims) {
    output = std::make_unique<Tensor>(dtype, dims);
    output_desc = output->desc, output_ptr = output->ptr;
  }
  void setOutputSize(std::vector<int64_t> dims, ovraDataType_t dtype = OVRA_DTYPE_INT32) {
    output_size = std::make_unique<Tensor>(dtype, dims);
    output_size_desc = output_size->desc, output_size_ptr = output_size->ptr;
  }
  // A descriptor without data of another shape, type or layout (alive with the call).
  ovraTensorDescriptor_t other(ovraDataType_t dtype, std::vector<int64_t> dims,
                               ovraTensorLayout_t layout = OVRA_LAYOUT_ARRAY) {
    extra.push_back(std::make_unique<Descriptor>(dtype, std::move(dims), layout));
    return extra.back()->desc;
  }
  static void relayout(Tensor* t, ovraTensorLayout_t layout) {
    ovraTensorLayout_t l;
    ovraDataType_t dtype;
    int dim = 0, dims[8];
    ovraGetTensorDescriptor(t->desc, &l, &dtype, &dim, dims);
    ovraSetTensorDescriptor(t->desc, layout, dtype, dim, dims);
  }

  size_t query(ovraHandle_t handle) const {
    size_t size = 0;
    EXPECT_EQ(ovraGetDetectionOutputWorkspaceSize(handle, desc.d, input_desc.data(), desc.d->algo, &size),
              OVRA_STATUS_SUCCESS);
    return size;
  }
  // A workspace of exactly the query's size.
  void sizeWorkspace(ovraHandle_t handle) {
    const size_t bytes = query(handle);
    workspace_buffer = std::make_unique<Tensor>(OVRA_DTYPE_UINT8, std::vector<int64_t>{int64_t(bytes ? bytes : 1)});
    workspace = workspace_buffer->ptr;
    workspace_size = bytes;
  }
  ovraStatus_t run(ovraHandle_t handle) const {
    return ovraDetectionOutput_v2(handle, desc.d, input_desc.data(), const_cast<void**>(input.data()), bias_desc,
                                  bias_ptr, workspace, workspace_size, output_desc, output_ptr, output_size_desc,
                                  output_size_ptr);
  }
};

// ---- family calls ---------------------------------------------------------------------------

struct SsdShape {
  ovraDataType_t dtype = OVRA_DTYPE_FLOAT;
  int num_batch = 2, num_class = 3, num_box = 8;
  int share_location = 1, background_label_id = 0, code_type = 1, variance_encoded_in_target = 0, clip = 1;
  int num_topk = 6, num_keep = 10;
  float thresh_confidence = 0.3f, thresh_nms = 0.45f, eta = 1.0f, min_thresh_nms = 0.0f;
  float object_score = 0.01f;                // RefineDet
  std::vector<int64_t> output_size_dims{-1};  // {-1}: [num_batch]; {}: no descriptor
};

inline int64_t ssdRows(const SsdShape& s) {
  return std::min<int64_t>(s.num_keep, int64_t{s.num_box} * s.num_class);
}

// SSD (refinedet false) or RefineDet: inputs [N, 4, B] or [N, 4 * C, B],
// [N, C, B] (RefineDet also [N, loc, B] and [N, 2, B]), priors [2, 4, B],
// output [N, rows, 7].
inline void priorBoxCall(Call* c, const SsdShape& s, bool refinedet) {
  const int N = s.num_batch, C = s.num_class, B = s.num_box;
  const ovraDetectionOutputMode_t mode = refinedet ? OVRA_DETECTION_OUTPUT_REFINEDET : OVRA_DETECTION_OUTPUT_SSD;
  if (refinedet) {
    EXPECT_EQ(ovraSetRefinedetDetectionOutputDescriptor_v2(c->d(), mode, 4, N, C, B, s.share_location,
                                                           s.background_label_id, s.code_type,
                                                           s.variance_encoded_in_target, s.clip, s.num_topk,
                                                           s.num_keep, s.thresh_confidence, s.thresh_nms, s.eta,
                                                           s.min_thresh_nms, s.object_score),
              OVRA_STATUS_SUCCESS);
  } else {
    EXPECT_EQ(ovraSetSsdDetectionOutputDescriptor_v2(c->d(), mode, 2, N, C, B, s.share_location,
                                                     s.background_label_id, s.code_type, s.variance_encoded_in_target,
                                                     s.clip, s.num_topk, s.num_keep, s.thresh_confidence,
                                                     s.thresh_nms, s.eta, s.min_thresh_nms),
              OVRA_STATUS_SUCCESS);
  }
  const int64_t loc = s.share_location ? 4 : 4 * C;
  c->addInput(s.dtype, {N, loc, B});
  c->addInput(s.dtype, {N, C, B});
  if (refinedet) {
    c->addInput(s.dtype, {N, loc, B});
    c->addInput(s.dtype, {N, 2, B});
  }
  c->setBias(s.dtype, {2, 4, B});
  c->setOutput(s.dtype, {N, ssdRows(s), 7});
  if (!s.output_size_dims.empty()) {
    if (s.output_size_dims == std::vector<int64_t>{-1})
      c->setOutputSize({N});
    else
      c->setOutputSize(s.output_size_dims);
  } else {
    c->output_size = std::make_unique<Tensor>(OVRA_DTYPE_INT32, std::vector<int64_t>{N});
    c->output_size_ptr = c->output_size->ptr;
  }
}

struct YoloShape {
  ovraDetectionOutputMode_t mode = OVRA_DETECTION_OUTPUT_YOLOV3;
  ovraDataType_t dtype = OVRA_DTYPE_FLOAT;
  int num_batch = 2, num_anchor = 3, num_class = 4, num_keep = 20;
  std::vector<std::pair<int, int>> maps{{4, 4}, {2, 2}};  // (H, W) of each input
  int height_image = 64, width_image = 64, clip = 1;
  float scale_x_y = 1.0f, unnormalize_scale_h = 1.0f, unnormalize_scale_w = 1.0f;
  std::vector<float> scales;  // YOLOv4 per-input (empty: scale_x_y for each)
  float thresh_confidence = 0.5f, thresh_nms = 0.45f, beta = 0.6f;
  ovraNmsType_t nms_type = OVRA_DEFAULT_NMS;
};

inline int64_t yoloBoxes(const YoloShape& s) {
  int64_t n = 0;
  for (const auto& m : s.maps) n += int64_t{m.first} * m.second * s.num_anchor;
  return n;
}
inline int64_t yoloRows(const YoloShape& s) {
  return std::min<int64_t>(s.num_keep, yoloBoxes(s) * s.num_class);
}

// YOLOv3, YOLOv4, YOLOv5 or PP-YOLO: maps [N, H, W, A * (5 + C)], anchors
// [2 * inputs * A], output [N, rows, 7] (PP-YOLO 7 + C), counts [N].
inline void gridCall(Call* c, const YoloShape& s) {
  const int N = s.num_batch, A = s.num_anchor, C = s.num_class, I = static_cast<int>(s.maps.size());
  ovraDetectionOutputStruct* d = c->d();
  switch (s.mode) {
    case OVRA_DETECTION_OUTPUT_YOLOV3:
      EXPECT_EQ(ovraSetYolov3DetectionOutputDescriptor_v2(d, s.mode, N, I, A, C, 5, s.num_keep, s.height_image,
                                                          s.width_image, s.clip, s.scale_x_y, s.unnormalize_scale_h,
                                                          s.unnormalize_scale_w, s.thresh_confidence, s.thresh_nms),
                OVRA_STATUS_SUCCESS);
      break;
    case OVRA_DETECTION_OUTPUT_PPYOLO:
      EXPECT_EQ(ovraSetPpyoloDetectionOutputDescriptor(d, s.mode, N, I, A, C, 5, s.num_keep, s.height_image,
                                                       s.width_image, s.clip, s.scale_x_y, s.unnormalize_scale_h,
                                                       s.unnormalize_scale_w, s.thresh_confidence, s.thresh_nms),
                OVRA_STATUS_SUCCESS);
      break;
    case OVRA_DETECTION_OUTPUT_YOLOV4: {
      std::vector<float> scales = s.scales;
      if (scales.empty()) scales.assign(static_cast<size_t>(I), s.scale_x_y);
      EXPECT_EQ(ovraSetYolov4DetectionOutputDescriptor(d, s.mode, N, I, A, C, 5, s.num_keep, s.height_image,
                                                       s.width_image, s.thresh_confidence, s.thresh_nms, scales.data(),
                                                       s.beta, s.nms_type),
                OVRA_STATUS_SUCCESS);
      break;
    }
    default:
      EXPECT_EQ(ovraSetYolov5DetectionOutputDescriptor(d, s.mode, N, I, A, C, 5, s.num_keep, s.height_image,
                                                       s.width_image, s.thresh_confidence, s.thresh_nms),
                OVRA_STATUS_SUCCESS);
  }
  for (const auto& m : s.maps) c->addInput(s.dtype, {N, m.first, m.second, A * (5 + C)});
  c->setBias(s.dtype, {2 * I * A});
  const int64_t width = s.mode == OVRA_DETECTION_OUTPUT_PPYOLO ? 7 + C : 7;
  c->setOutput(s.dtype, {N, yoloRows(s), width});
  c->setOutputSize({N});
}

struct Yolov2Shape {
  ovraDataType_t dtype = OVRA_DTYPE_FLOAT;
  int num_batch = 2, num_anchor = 2, num_class = 3, grid = 4;
  float thresh_confidence = 0.2f, thresh_nms = 0.45f;
  bool high_precision = false;
};

// YOLOv2: input [N, A * (C + 5), H, H], anchors [1, 1, A, 2], output [N, 7, 256].
inline void yolov2Call(Call* c, const Yolov2Shape& s) {
  EXPECT_EQ(ovraSetYolov2DetectionOutputDescriptor(c->d(), OVRA_DETECTION_OUTPUT_YOLOV2, s.num_class, s.num_anchor, 4,
                                                   s.num_batch, s.thresh_confidence, s.thresh_nms),
            OVRA_STATUS_SUCCESS);
  if (s.high_precision) {
    EXPECT_EQ(ovraSetDetectionOutputComputePreference(c->d(), OVRA_COMPUTATION_HIGH_PRECISION), OVRA_STATUS_SUCCESS);
  }
  c->addInput(s.dtype, {s.num_batch, s.num_anchor * (s.num_class + 5), s.grid, s.grid});
  c->setBias(s.dtype, {1, 1, s.num_anchor, 2});
  c->setOutput(s.dtype, {s.num_batch, 7, 256});
  c->setOutputSize({s.num_batch});
}

struct RcnnShape {
  ovraDataType_t dtype = OVRA_DTYPE_FLOAT;
  int num_batch = 2, num_box = 6, num_class = 3, height_image = 100, width_image = 120;
  float scale = 2.0f, thresh_nms = 0.5f, thresh_confidence = 0.3f;
  ovraTensorLayout_t layout = OVRA_LAYOUT_NHWC;
  bool with_output_size_desc = true;
};

// FasterRCNN: [N, C, 4, B], [N, C, 1, B], [N, 1, 5, B] (NHWC), output [N, B * C, 6].
inline void fasterRcnnCall(Call* c, const RcnnShape& s) {
  EXPECT_EQ(ovraSetFasterRCNNDetectionOutputDescriptor(c->d(), OVRA_DETECTION_OUTPUT_FASTERRCNN, 3, s.num_batch,
                                                       s.num_box, s.num_class, s.height_image, s.width_image, s.scale,
                                                       s.thresh_nms, s.thresh_confidence),
            OVRA_STATUS_SUCCESS);
  const int N = s.num_batch, B = s.num_box, C = s.num_class;
  c->addInput(s.dtype, {N, C, 4, B}, s.layout);
  c->addInput(s.dtype, {N, C, 1, B}, s.layout);
  c->addInput(s.dtype, {N, 1, 5, B}, s.layout);
  c->setOutput(s.dtype, {N, int64_t{B} * C, 6});
  if (s.with_output_size_desc) {
    c->setOutputSize({N});
  } else {
    c->output_size = std::make_unique<Tensor>(OVRA_DTYPE_INT32, std::vector<int64_t>{N});
    c->output_size_ptr = c->output_size->ptr;
  }
}

struct RetinaShape {
  ovraDataType_t dtype = OVRA_DTYPE_FLOAT;
  int num_batch = 2, num_topk = 10, num_detection = 8;
  std::pair<int, int> level0{16, 16};  // each next level half of it
  float thresh_confidence = 0.5f, thresh_nms = 0.5f;
};

// RetinaNet: five score maps [N, 9 * 80, H, W], five box maps [N, 36, H, W],
// anchors [5, 9, 4], output [N, num_detection, 7], counts [N].
inline void retinaCall(Call* c, const RetinaShape& s) {
  EXPECT_EQ(ovraSetRetinaDetectionOutputDescriptor(c->d(), OVRA_DETECTION_OUTPUT_RETINANET, 10, 80, 9, s.num_topk,
                                                   s.thresh_confidence, s.thresh_nms, s.num_detection),
            OVRA_STATUS_SUCCESS);
  const int N = s.num_batch;
  for (int kind = 0; kind < 2; ++kind)
    for (int l = 0; l < 5; ++l)
      c->addInput(s.dtype, {N, kind == 0 ? 720 : 36, s.level0.first >> l, s.level0.second >> l});
  c->setBias(s.dtype, {5, 9, 4});
  c->setOutput(s.dtype, {N, s.num_detection, 7});
  c->setOutputSize({N});
}

// ---- fixtures ---------------------------------------------------------------------------------

// Host behaviour: dry mode, the fixed clock of exact log lines, and the
// proposal tests' expectCall (status, exact lines, no launch the runtime
// took for a failed call, no recording level left open).
class HostTest : public proposal_test::HostTest {
 protected:
  void expectRefused(const Call& c, const std::string& line, ovraStatus_t status = OVRA_STATUS_BAD_PARAM) {
    expectCall([&] { return c.run(handle); }, status, errorLine(line));
  }
};

// The names of the launches the log holds, oldest first.
inline std::vector<std::string> launchedKernels() {
  std::vector<std::string> names;
  for (const emu::LaunchRecord& r : emu::launchLog()) names.push_back(r.kernel);
  return names;
}

// Exactly one case file in gen_case/<op>, equal to the golden file beside
// the test (GEN_CASE_UPDATE_GOLDEN=1 rewrites it); removes it.
using proposal_test::expectOneCase;

}  // namespace det_test

#endif  // TESTS_KERNELS_DETECTION_OUTPUT_DETECTION_TEST_UTIL_H_
