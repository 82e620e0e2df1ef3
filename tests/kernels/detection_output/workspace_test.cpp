// The launch policy of every detection-output launch and the workspace
// query: the task type and dims by job limit, cluster limit and batch, the
// query's checks in order, each family's size on union and block tasks,
// and device facts that would make it divide by zero.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "kernels/detection_output/detection_output.h"
#include "kernels/detection_output/detection_test_util.h"
#include "kernels/detection_output/public_module/nms_module/nms_detection_v2/nms_wrapper.h"

namespace {

using det_test::Call;
using ovra_extra::detection::detectionOutputPolicyFunc;
using ovra_test::errorLine;

class DetectionPolicy : public det_test::HostTest {
 protected:
  // Runs policy(&dim, &type) under these limits. The outputs start as
  // {9, 9, 9} and Union8, which a refusal must leave as they are.
  template <typename Policy>
  void expectPolicy(int job_limit, int cluster_limit, const Policy& policy, ovraStatus_t status,
                    const std::string& lines, vuskFunctionType_t want_type, vuskDim3_t want_dim) {
    ASSERT_TRUE(emu::setJobLimit(0, job_limit));
    ASSERT_TRUE(emu::setClusterLimit(0, cluster_limit));
    vuskDim3_t dim = {9, 9, 9};
    vuskFunctionType_t type = VUSK_FUNC_TYPE_UNION8;
    expectCall([&] { return policy(&dim, &type); }, status, lines);
    EXPECT_EQ(type, want_type);
    EXPECT_EQ(dim.x, want_dim.x);
    EXPECT_EQ(dim.y, want_dim.y);
    EXPECT_EQ(dim.z, want_dim.z);
  }
};

uint64_t ceilDiv(uint64_t a, uint64_t b) { return (a + b - 1) / b; }
uint64_t alignUp(uint64_t a, uint64_t b) { return ceilDiv(a, b) * b; }

TEST_F(DetectionPolicy, TaskTypeAndDims) {
  struct Row {
    int job_limit, cluster_limit, batch;
    ovraStatus_t status;
    vuskFunctionType_t type;
    vuskDim3_t dim;
  };
  const Row rows[] = {
      {8, 4, 2, OVRA_STATUS_SUCCESS, VUSK_FUNC_TYPE_UNION1, {4, 2, 1}},
      {8, 4, 16, OVRA_STATUS_SUCCESS, VUSK_FUNC_TYPE_UNION1, {4, 4, 1}},
      {64, 8, 3, OVRA_STATUS_SUCCESS, VUSK_FUNC_TYPE_UNION1, {4, 3, 1}},
      {4, 8, 0, OVRA_STATUS_SUCCESS, VUSK_FUNC_TYPE_UNION1, {4, 0, 1}},  // a batch of 0 still succeeds
      {1, 4, 2, OVRA_STATUS_SUCCESS, VUSK_FUNC_TYPE_BLOCK, {1, 4, 1}},
      {1, 4, 100, OVRA_STATUS_SUCCESS, VUSK_FUNC_TYPE_BLOCK, {1, 4, 1}},
      {2, 4, 2, OVRA_STATUS_MISMATCH, VUSK_FUNC_TYPE_UNION8, {9, 9, 9}},
      {128, 4, 2, OVRA_STATUS_MISMATCH, VUSK_FUNC_TYPE_UNION8, {9, 9, 9}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.job_limit) + "/" + std::to_string(r.batch));
    expectPolicy(
        r.job_limit, r.cluster_limit,
        [&](vuskDim3_t* dim, vuskFunctionType_t* type) {
          return detectionOutputPolicyFunc(handle, dim, type, OVRA_DETECTION_OUTPUT_SSD, r.batch);
        },
        r.status, "", r.type, r.dim);
  }
  vuskDim3_t dim;
  vuskFunctionType_t type;
  expectCall([&] { return detectionOutputPolicyFunc(nullptr, &dim, &type, OVRA_DETECTION_OUTPUT_SSD, 1); },
             OVRA_STATUS_BAD_PARAM, errorLine("Check failed: handle != NULL. "));
  expectCall([&] { return detectionOutputPolicyFunc(handle, nullptr, &type, OVRA_DETECTION_OUTPUT_SSD, 1); },
             OVRA_STATUS_BAD_PARAM, errorLine("Check failed: k_dim != NULL. "));
  expectCall([&] { return detectionOutputPolicyFunc(handle, &dim, nullptr, OVRA_DETECTION_OUTPUT_SSD, 1); },
             OVRA_STATUS_BAD_PARAM, errorLine("Check failed: f_type != NULL. "));
}

// The standalone NMS launcher's own policy: every cluster for job limits 4
// to 64 (Union1 for 4 and 8), one block for 1, and a refusal that nmsWrapper
// turns into BAD_PARAM with its own line.
TEST_F(DetectionPolicy, StandaloneNmsPolicy) {
  struct Row {
    int job_limit, cluster_limit;
    ovraStatus_t status;
    vuskFunctionType_t type;
    vuskDim3_t dim;
  };
  const std::string refused = errorLine("ovraNms:failed to choose kernel to launch.");
  const Row rows[] = {
      {1, 4, OVRA_STATUS_SUCCESS, VUSK_FUNC_TYPE_BLOCK, {1, 1, 1}},
      {4, 4, OVRA_STATUS_SUCCESS, VUSK_FUNC_TYPE_UNION1, {4, 4, 1}},
      {8, 4, OVRA_STATUS_SUCCESS, VUSK_FUNC_TYPE_UNION1, {4, 4, 1}},  // not Union2
      {16, 4, OVRA_STATUS_SUCCESS, VUSK_FUNC_TYPE_UNION4, {16, 1, 1}},
      {32, 8, OVRA_STATUS_SUCCESS, VUSK_FUNC_TYPE_UNION8, {32, 1, 1}},
      {64, 8, OVRA_STATUS_SUCCESS, VUSK_FUNC_TYPE_UNION16, {64, 0, 1}},  // the division truncates
      {2, 4, OVRA_STATUS_MISMATCH, VUSK_FUNC_TYPE_UNION8, {9, 9, 9}},
      {128, 4, OVRA_STATUS_MISMATCH, VUSK_FUNC_TYPE_UNION8, {9, 9, 9}},
  };
  ASSERT_TRUE(emu::setDeviceAttribute(0, 518, 4));
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.job_limit) + "/" + std::to_string(r.cluster_limit));
    expectPolicy(
        r.job_limit, r.cluster_limit,
        [&](vuskDim3_t* dim, vuskFunctionType_t* type) { return NmsPolicyFunc(handle, dim, type); }, r.status,
        r.status == OVRA_STATUS_SUCCESS ? "" : refused, r.type, r.dim);
  }
  ASSERT_TRUE(emu::setJobLimit(0, 2));
  expectCall(
      [&] {
        return nmsWrapper(handle, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                          nullptr, nullptr, 2, 2, 1, 0.5f, 0.1f, SAVE_BOX, OVRA_DEFAULT_NMS, 0, 1, 1, false, false, 1,
                          1, false, 0, DATA_BOX_MAJOR, DATA_BOX_MAJOR, OVRA_DTYPE_FLOAT);
      },
      OVRA_STATUS_BAD_PARAM, refused + errorLine("ovraNms: failed to choose kernel to launch."));
  EXPECT_TRUE(emu::launchLog().empty());
}

// The reorder of recorded SSD inputs: the last two axes swapped per leading
// index, raw words of FLOAT or HALF, any other type refused unchanged.
TEST_F(DetectionPolicy, SsdReorderOfRecordedInputs) {
  struct Row {
    const char* name;
    int d0, d1, d2;
    ovraDataType_t dtype;
    std::vector<uint32_t> before, after;
    std::string lines;
  };
  const Row rows[] = {
      {"2 x 3 becomes 3 x 2", 1, 2, 3, OVRA_DTYPE_FLOAT, {1, 2, 3, 4, 5, 6}, {1, 4, 2, 5, 3, 6}, ""},
      {"two planes apart", 2, 2, 2, OVRA_DTYPE_FLOAT, {1, 2, 3, 4, 5, 6, 7, 8}, {1, 3, 2, 4, 5, 7, 6, 8}, ""},
      {"d1 of 1 unchanged", 1, 1, 3, OVRA_DTYPE_FLOAT, {1, 2, 3}, {1, 2, 3}, ""},
      {"d2 of 1 unchanged", 1, 3, 1, OVRA_DTYPE_FLOAT, {1, 2, 3}, {1, 2, 3}, ""},
      {"zero extent moves nothing", 0, 2, 2, OVRA_DTYPE_FLOAT, {1, 2, 3, 4}, {1, 2, 3, 4}, ""},
      {"INT32 refused", 1, 2, 2, OVRA_DTYPE_INT32, {1, 2, 3, 4}, {1, 2, 3, 4},
       errorLine("[ovraDetectionOutput]: Unsupport datetype.")},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<uint32_t> data = r.before;
    expectCall(
        [&] {
          transposeSsd(data.data(), r.d0, r.d1, r.d2, r.dtype);
          return OVRA_STATUS_SUCCESS;
        },
        OVRA_STATUS_SUCCESS, r.lines);
    EXPECT_EQ(data, r.after);
  }
  // HALF moves 2-byte words: [a b c; d e f] becomes [a d; b e; c f].
  std::vector<uint16_t> half = {1, 2, 3, 4, 5, 6};
  transposeSsd(half.data(), 1, 2, 3, OVRA_DTYPE_HALF);
  EXPECT_EQ(half, (std::vector<uint16_t>{1, 4, 2, 5, 3, 6}));
}

class DetectionWorkspace : public det_test::HostTest {
 protected:
  // The query's size for the call's descriptor and inputs (and status / lines).
  size_t query(const Call& c, ovraStatus_t status = OVRA_STATUS_SUCCESS, const std::string& lines = "",
               size_t initial = 12345) {
    size_t size = initial;
    expectCall(
        [&] {
          return ovraGetDetectionOutputWorkspaceSize(handle, c.d(), c.input_desc.data(), c.d()->algo, &size);
        },
        status, lines);
    return size;
  }
};

const std::string kWs = "[ovraGetDetectionOutputWorkspaceSize] check failed: ";

TEST_F(DetectionWorkspace, ChecksInOrder) {
  Call c;
  det_test::gridCall(&c, det_test::YoloShape{});
  size_t size = 0;
  const auto q = [&](ovraHandle_t h, ovraDetectionOutputStruct* d, ovraTensorDescriptor_t const* in, int mode,
                     size_t* out) {
    return [=] {
      return ovraGetDetectionOutputWorkspaceSize(h, d, in, static_cast<ovraDetectionOutputMode_t>(mode), out);
    };
  };
  const int v3 = OVRA_DETECTION_OUTPUT_YOLOV3;
  ovraTensorDescriptor_t none[1] = {nullptr};
  expectCall(q(nullptr, c.d(), c.input_desc.data(), v3, &size), OVRA_STATUS_BAD_PARAM,
             errorLine(kWs + "handle != NULL. "));
  expectCall(q(handle, nullptr, c.input_desc.data(), v3, &size), OVRA_STATUS_BAD_PARAM,
             errorLine(kWs + "desc != NULL. "));
  expectCall(q(handle, c.d(), nullptr, v3, &size), OVRA_STATUS_BAD_PARAM, errorLine(kWs + "input_desc != NULL. "));
  expectCall(q(handle, c.d(), none, v3, &size), OVRA_STATUS_BAD_PARAM, errorLine(kWs + "input_desc[0] != NULL. "));
  expectCall(q(handle, c.d(), c.input_desc.data(), v3, nullptr), OVRA_STATUS_BAD_PARAM,
             errorLine(kWs + "size != NULL. "));
  // The family is compared before the policy runs.
  ASSERT_TRUE(emu::setJobLimit(0, 2));
  expectCall(q(handle, c.d(), c.input_desc.data(), OVRA_DETECTION_OUTPUT_YOLOV4, &size), OVRA_STATUS_BAD_PARAM,
             errorLine(kWs + "mode == desc->algo. "));
  expectCall(q(handle, c.d(), c.input_desc.data(), v3, &size), OVRA_STATUS_BAD_PARAM,
             errorLine("Check failed: OVRA_STATUS_SUCCESS == detectionOutputPolicyFunc(handle, &k_dim, &k_type, mode, "
                       "desc->num_batch). "));
  ASSERT_TRUE(emu::setJobLimit(0, 32));
  c.d()->algo = static_cast<ovraDetectionOutputMode_t>(9);
  expectCall(q(handle, c.d(), c.input_desc.data(), 9, &size), OVRA_STATUS_BAD_PARAM,
             errorLine("OVRA do not support the detection output mode now."));
}

TEST_F(DetectionWorkspace, PriorBoxFamilies) {
  det_test::SsdShape s;  // 2 images, 3 classes, 8 priors, top-k 6, keep 10: 128 rows of room per class
  Call ssd, refinedet;
  det_test::priorBoxCall(&ssd, s, false);
  det_test::priorBoxCall(&refinedet, s, true);
  // Union1 {4, 2, 1} on the QDX590; arch 592 raises SSD to the batch rule only when larger.
  EXPECT_EQ(query(ssd), (3 * 7 * 4 * 128 + 128) * 2u);
  EXPECT_EQ(query(refinedet), 7 * 4 * 3 * 2 * 128u);
  ASSERT_TRUE(emu::setJobLimit(0, 1));
  ASSERT_TRUE(emu::setClusterLimit(0, 4));
  EXPECT_EQ(query(ssd), (3 * 7 * 4 * 128 + 128) * 4u);
  // Many kept rows, few priors: the arch-592 rule wins on arch 592 only.
  det_test::SsdShape big;
  big.num_batch = 8, big.num_class = 1, big.background_label_id = 0, big.num_box = 1, big.num_topk = 1;
  big.num_keep = 2048;
  Call many;
  det_test::priorBoxCall(&many, big, false);
  ASSERT_TRUE(emu::setJobLimit(0, 32));
  ASSERT_TRUE(emu::setClusterLimit(0, 8));
  EXPECT_EQ(query(many), 8 * (7 * 4 * 2048 + 4) + 128u);
  useModel("QDX370");
  EXPECT_EQ(query(many), (7 * 4 * 128 + 128) * 8u);
  // Half elements.
  s.dtype = OVRA_DTYPE_HALF;
  Call half_ssd;
  det_test::priorBoxCall(&half_ssd, s, false);
  EXPECT_EQ(query(half_ssd), (3 * 7 * 2 * 128 + 128) * 2u);
}

TEST_F(DetectionWorkspace, Yolov2) {
  det_test::Yolov2Shape s;  // A 2, C 3, grid 4: P = 32, E = 5
  Call c;
  det_test::yolov2Call(&c, s);
  EXPECT_EQ(query(c), 4 * 2 * (1792 * 4 * 1 + 8 * alignUp(32, 4)));
  ASSERT_TRUE(emu::setJobLimit(0, 1));
  ASSERT_TRUE(emu::setClusterLimit(0, 4));
  EXPECT_EQ(query(c), 4 * 4 * (1792 * 4 * 1 + 4 * 64 / 4 + 5 * 3 * alignUp(32, 64)));
  c.input_desc[0] = c.other(OVRA_DTYPE_FLOAT, {2, 16, 16});
  EXPECT_EQ(query(c, OVRA_STATUS_BAD_PARAM, errorLine(kWs + "input0_dim == 4. ")), 0u);
}

TEST_F(DetectionWorkspace, Yolov3AndYolov4) {
  for (const auto mode : {OVRA_DETECTION_OUTPUT_YOLOV3, OVRA_DETECTION_OUTPUT_YOLOV4}) {
    SCOPED_TRACE(mode);
    const uint64_t F = mode == OVRA_DETECTION_OUTPUT_YOLOV3 ? 9 : 15;
    det_test::YoloShape s;  // maps 4x4 and 2x2, A 3, C 4, limit 20: T 60, K 20
    s.mode = mode;
    Call two;
    det_test::gridCall(&two, s);
    emu::reset();
    // Union1 {4, 2, 1}: Sx = 48 + 24.
    EXPECT_EQ(query(two), 2 * 4 * (7 * 20 * 4 * 1 + 72 * F));
    ASSERT_TRUE(emu::setJobLimit(0, 1));
    ASSERT_TRUE(emu::setClusterLimit(0, 4));
    // Block, two images: T * H with H = NC5 (+ 4 for YOLOv4).
    EXPECT_EQ(query(two), 4 * 4 * (7 * 20 * 4 + 60 * (mode == OVRA_DETECTION_OUTPUT_YOLOV3 ? 9 : 13)));
    s.num_batch = 1;
    Call one;
    det_test::gridCall(&one, s);
    // One image on four blocks: the pipeline, J = NC5 + 4y (6y for YOLOv4).
    const uint64_t J = mode == OVRA_DETECTION_OUTPUT_YOLOV3 ? 9 + 16 : 9 + 24;
    EXPECT_EQ(query(one), (J * 72 + 7 * 20 * 4 * 1) * 4 + 128);
    ASSERT_TRUE(emu::setClusterLimit(0, 1));  // one block: the plain block formula
    EXPECT_EQ(query(one), 1 * 1 * 4 * (7 * 20 * 4 + 60 * (mode == OVRA_DETECTION_OUTPUT_YOLOV3 ? 9 : 13)));
    // A wrong second map leaves 0.
    one.input_desc[1] = one.other(OVRA_DTYPE_FLOAT, {1, 2, 2, 26});
    EXPECT_EQ(query(one, OVRA_STATUS_BAD_PARAM, errorLine(kWs + "input_dims[3] == num_channel. ")), 0u);
    one.input_desc[1] = nullptr;
    EXPECT_EQ(query(one, OVRA_STATUS_BAD_PARAM, errorLine(kWs + "input_desc[idx_input] != NULL. ")), 0u);
  }
}

// Counts written into the record past its setter: wrapped in int, their sum
// and product met the maps' channel counts (0 or 8) and the query sized the
// call; the channel check refuses them.
TEST_F(DetectionWorkspace, RecordCountsPastIntMeetNoChannelCount) {
  struct Row {
    const char* name;
    int num_class, num_entry, num_anchor;
    int64_t channels;
  };
  const Row rows[] = {
      {"classes and entries 2^16, 2^16 anchors", (1 << 16) - 5, 5, 1 << 16, 0},
      {"INT32_MAX classes, 5 entries, 2 anchors", INT32_MAX, 5, 2, 8},
      {"INT32_MIN classes, entries and anchors", INT32_MIN, INT32_MIN, INT32_MIN, 0},
  };
  for (const auto mode : {OVRA_DETECTION_OUTPUT_YOLOV3, OVRA_DETECTION_OUTPUT_YOLOV4, OVRA_DETECTION_OUTPUT_PPYOLO}) {
    for (const Row& r : rows) {
      SCOPED_TRACE(std::string(r.name) + ", mode " + std::to_string(mode));
      det_test::YoloShape s;
      s.mode = mode;
      Call c;
      det_test::gridCall(&c, s);
      c.d()->num_class = r.num_class, c.d()->num_entry = r.num_entry, c.d()->num_anchor = r.num_anchor;
      c.input_desc[0] = c.other(OVRA_DTYPE_FLOAT, {s.num_batch, 4, 4, r.channels});
      c.input_desc[1] = c.other(OVRA_DTYPE_FLOAT, {s.num_batch, 2, 2, r.channels});
      EXPECT_EQ(query(c, OVRA_STATUS_BAD_PARAM, errorLine(kWs + "input_dims[3] == num_channel. ")), 0u);
    }
  }
}

TEST_F(DetectionWorkspace, Yolov5AndPpyolo) {
  det_test::YoloShape s;
  s.mode = OVRA_DETECTION_OUTPUT_YOLOV5;
  Call c;
  det_test::gridCall(&c, s);
  // Union1 {4, 2, 1}: Sx = 72, Q = 18.
  EXPECT_EQ(query(c), 2 * (alignUp(7 * 20 * 4 * 4, 512) + 16 * 2 + 2 * 4 * 4 * 18 * 9 + 1024));
  // A three-dimensional map is not refused here.
  Call flat;
  det_test::gridCall(&flat, s);
  flat.input_desc[1] = flat.other(OVRA_DTYPE_FLOAT, {2, 2, 2});
  EXPECT_GT(query(flat), 0u);
  ASSERT_TRUE(emu::setJobLimit(0, 1));
  ASSERT_TRUE(emu::setClusterLimit(0, 4));
  EXPECT_EQ(query(c), 4 * (alignUp(7 * 20 * 4 * 1 * 4, 512) + 32 + 2 * 4 * 1 * alignUp(60, 256) * 9 + 1024));
  s.num_batch = 1;
  Call one;
  det_test::gridCall(&one, s);
  EXPECT_EQ(query(one), 4 * (7 * 20 * 1 * 4 + (4 + 16 + 5) * 60) + 128);

  s.mode = OVRA_DETECTION_OUTPUT_PPYOLO;
  s.num_batch = 2;
  Call pp;
  det_test::gridCall(&pp, s);
  emu::reset();
  EXPECT_EQ(query(pp), 2 * (8 * 4 * 4 * 20 * 1 + 2 * 4 * 3 * 9 * 24));
  pp.input_desc[0] = nullptr;
  EXPECT_EQ(query(pp, OVRA_STATUS_BAD_PARAM, errorLine(kWs + "input_desc[0] != NULL. ")), 12345u);
}

TEST_F(DetectionWorkspace, FasterRcnnAndRetina) {
  det_test::RcnnShape r;
  Call rcnn;
  det_test::fasterRcnnCall(&rcnn, r);
  EXPECT_EQ(query(rcnn), 256 * 2u);
  r.layout = OVRA_LAYOUT_NCHW;
  Call nchw;
  det_test::fasterRcnnCall(&nchw, r);
  query(nchw, OVRA_STATUS_BAD_PARAM, errorLine("[ovraDetectionOutput] FasterRCNN output layout must be NHWC!"));

  // RetinaNet takes its batch from the first input: 3 images, not the descriptor's 0.
  det_test::RetinaShape s;
  s.num_batch = 3, s.num_topk = 40;
  Call retina;
  det_test::retinaCall(&retina, s);
  EXPECT_EQ(retina.d()->num_batch, 0);
  EXPECT_EQ(query(retina), 3 * 100 * 4 * 64 * 80u);
  s.dtype = OVRA_DTYPE_HALF;
  Call half_retina;
  det_test::retinaCall(&half_retina, s);
  EXPECT_EQ(query(half_retina), 3 * 100 * 2 * 64 * 80u);
}

// No cores per cluster: a formula that divides by the union's x ends in a status.
TEST_F(DetectionWorkspace, DeviceFactsOfZero) {
  ASSERT_TRUE(emu::setDeviceAttribute(0, 518, 0));
  det_test::Yolov2Shape s;
  Call c;
  det_test::yolov2Call(&c, s);
  query(c, OVRA_STATUS_EXECUTION_FAILED,
        errorLine(kWs + "the launch policy gave task dimensions {0, 2, 1} for this device. "));
}

}  // namespace
