// How detection output launches: the registration of every kernel, which
// kernels each family launches with which task type, dims and arguments
// under the launch policy, the block pipelines' workspace regions, and
// launches the runtime refuses (a status, and no later stage).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "kernels/detection_output/detection_output_kernels.h"
#include "kernels/detection_output/public_module/nms_module/nms_detection_v2/nms_wrapper.h"
#include "kernels/detection_output/detection_test_util.h"

namespace {

using det_test::Call;
using det_test::launchedKernels;
using ovra_test::expectLaunch;
using ovra_test::ExpectedKernel;
using ovra_test::stubOf;

class DetectionLaunch : public det_test::HostTest {};

// Each entry gives a kernel's symbol name, its argument count and the host stub it must be
// registered under. The float and half instances of a template are separate entries because each
// instance is its own registered kernel. A kernel whose parameter list changes needs both its
// symbol and its count updated here, and in the name constants below when a launch test uses it.
TEST(DetectionRegistration, EveryKernelUnderItsStub) {
  const std::vector<ExpectedKernel> kernels = {
      {"_Z33QDXUnionXKernelSsdDetectionOutputIfEvPT_S1_S1_S1_PvS1_iiiiiiiiiiiiffffib", 24,
       stubOf(&QDXUnionXKernelSsdDetectionOutput<float>)},
      {"_Z33QDXUnionXKernelSsdDetectionOutputIDhEvPT_S1_S1_S1_PvS1_iiiiiiiiiiiiffffib", 24,
       stubOf(&QDXUnionXKernelSsdDetectionOutput<half>)},
      {"_Z43QDXUnionXKernelSsdDetectionOutputLowLatencyIfEvPT_S1_S1_S1_PvS1_iiiiiiiiiiiiffffib", 24,
       stubOf(&QDXUnionXKernelSsdDetectionOutputLowLatency<float>)},
      {"_Z43QDXUnionXKernelSsdDetectionOutputLowLatencyIDhEvPT_S1_S1_S1_PvS1_iiiiiiiiiiiiffffib", 24,
       stubOf(&QDXUnionXKernelSsdDetectionOutputLowLatency<half>)},
      {"_Z39QDXUnionXKernelSsdDetectionOutputMemcpyIfEvPT_PvS1_ii", 5,
       stubOf(&QDXUnionXKernelSsdDetectionOutputMemcpy<float>)},
      {"_Z39QDXUnionXKernelSsdDetectionOutputMemcpyIDhEvPT_PvS1_ii", 5,
       stubOf(&QDXUnionXKernelSsdDetectionOutputMemcpy<half>)},
      {"_Z39QDXUnionXKernelRefinedetDetectionOutputPvS_S_S_S_S_S_S_iiiiiiiiiiiifffffi", 26,
       stubOf(&QDXUnionXKernelRefinedetDetectionOutput)},
      {"_Z36QDXUnionXKernelYolov2DetectionOutputPvS_S_S_S_iiiiiiffii", 15, stubOf(&QDXUnionXKernelYolov2DetectionOutput)},
      {"_Z35QDXBlockKernelYolov2DetectionOutputIfEvPT_PjS2_S1_S1_S1_iiiiiff", 13,
       stubOf(&QDXBlockKernelYolov2DetectionOutput<float>)},
      {"_Z35QDXBlockKernelYolov2DetectionOutputIDhEvPT_PjS2_S1_S1_S1_iiiiiff", 13,
       stubOf(&QDXBlockKernelYolov2DetectionOutput<half>)},
      {"_Z30QDXBlockKernelReduceTopKYolov2PvS_S_Pjjjjj14ovraDataType_t", 9, stubOf(&QDXBlockKernelReduceTopKYolov2)},
      {"_Z36QDXUnion1KernelYolov3DetectionOutputIfEvPT_Pj9YoloParamS1_S1_jjjjjjjjiffff", 18,
       stubOf(&QDXUnion1KernelYolov3DetectionOutput<float>)},
      {"_Z36QDXUnion1KernelYolov3DetectionOutputIDhEvPT_Pj9YoloParamS1_S1_jjjjjjjjiffff", 18,
       stubOf(&QDXUnion1KernelYolov3DetectionOutput<half>)},
      {"_Z35QDXBlockKernelYolov3DetectionOutputIfEvPT_Pj9YoloParamS1_S1_jjjjjjjjiffff", 18,
       stubOf(&QDXBlockKernelYolov3DetectionOutput<float>)},
      {"_Z35QDXBlockKernelYolov3DetectionOutputIDhEvPT_Pj9YoloParamS1_S1_jjjjjjjjiffff", 18,
       stubOf(&QDXBlockKernelYolov3DetectionOutput<half>)},
      {"_Z26QDXBlockKernelYolov3DecodeIfEvPT_Pj9YoloParamS1_jjjjjjjif", 13, stubOf(&QDXBlockKernelYolov3Decode<float>)},
      {"_Z26QDXBlockKernelYolov3DecodeIDhEvPT_Pj9YoloParamS1_jjjjjjjif", 13, stubOf(&QDXBlockKernelYolov3Decode<half>)},
      {"_Z29QDXBlockKernelYolov3ReduceNMSIfEvPT_PjS1_S1_S2_jjjjjjjjjff", 16,
       stubOf(&QDXBlockKernelYolov3ReduceNMS<float>)},
      {"_Z29QDXBlockKernelYolov3ReduceNMSIDhEvPT_PjS1_S1_S2_jjjjjjjjjff", 16,
       stubOf(&QDXBlockKernelYolov3ReduceNMS<half>)},
      {"_Z24QDXBlockKernelReduceTopkIfEvPT_PjS1_S2_jjjff", 9, stubOf(&QDXBlockKernelReduceTopk<float>)},
      {"_Z24QDXBlockKernelReduceTopkIDhEvPT_PjS1_S2_jjjff", 9, stubOf(&QDXBlockKernelReduceTopk<half>)},
      {"_Z36QDXUnion1KernelYolov4DetectionOutputIfEvPKT_Pj9YoloParamS2_S2_jjjjjjjifff13ovraNmsType_t", 17,
       stubOf(&QDXUnion1KernelYolov4DetectionOutput<float>)},
      {"_Z36QDXUnion1KernelYolov4DetectionOutputIDhEvPKT_Pj9YoloParamS2_S2_jjjjjjjifff13ovraNmsType_t", 17,
       stubOf(&QDXUnion1KernelYolov4DetectionOutput<half>)},
      {"_Z35QDXBlockKernelYolov4DetectionOutputIfEvPT_Pj9YoloParamS1_S1_jjjjjjjifff13ovraNmsType_t", 17,
       stubOf(&QDXBlockKernelYolov4DetectionOutput<float>)},
      {"_Z35QDXBlockKernelYolov4DetectionOutputIDhEvPT_Pj9YoloParamS1_S1_jjjjjjjifff13ovraNmsType_t", 17,
       stubOf(&QDXBlockKernelYolov4DetectionOutput<half>)},
      {"_Z26QDXBlockKernelYolov4DecodeIfEvPT_Pj9YoloParamS1_jjjjjjjif13ovraNmsType_t", 14,
       stubOf(&QDXBlockKernelYolov4Decode<float>)},
      {"_Z26QDXBlockKernelYolov4DecodeIDhEvPT_Pj9YoloParamS1_jjjjjjjif13ovraNmsType_t", 14,
       stubOf(&QDXBlockKernelYolov4Decode<half>)},
      {"_Z29QDXBlockKernelYolov4ReduceNMSIfEvPT_PjS1_S1_S2_jjjjjjjjfff13ovraNmsType_t", 17,
       stubOf(&QDXBlockKernelYolov4ReduceNMS<float>)},
      {"_Z29QDXBlockKernelYolov4ReduceNMSIDhEvPT_PjS1_S1_S2_jjjjjjjjfff13ovraNmsType_t", 17,
       stubOf(&QDXBlockKernelYolov4ReduceNMS<half>)},
      {"_Z36QDXUnionXKernelYolov5DetectionOutputPvS_9YoloParamS_S_jjjjjjjjjjff", 17,
       stubOf(&QDXUnionXKernelYolov5DetectionOutput)},
      {"_Z26QDXBlockKernelYolov5DecodeIfEvPT_Pj9YoloParamS1_jjjjjjf", 11, stubOf(&QDXBlockKernelYolov5Decode<float>)},
      {"_Z26QDXBlockKernelYolov5DecodeIDhEvPT_Pj9YoloParamS1_jjjjjjf", 11, stubOf(&QDXBlockKernelYolov5Decode<half>)},
      {"_Z29QDXBlockKernelYolov5ReduceNMSIfEvPT_PjS1_S2_jjjjjjff", 12, stubOf(&QDXBlockKernelYolov5ReduceNMS<float>)},
      {"_Z29QDXBlockKernelYolov5ReduceNMSIDhEvPT_PjS1_S2_jjjjjjff", 12, stubOf(&QDXBlockKernelYolov5ReduceNMS<half>)},
      {"_Z30QDXBlockKernelReduceTopKYolov5IfEvPT_PjS1_S2_jjjj", 8, stubOf(&QDXBlockKernelReduceTopKYolov5<float>)},
      {"_Z30QDXBlockKernelReduceTopKYolov5IDhEvPT_PjS1_S2_jjjj", 8, stubOf(&QDXBlockKernelReduceTopKYolov5<half>)},
      {"_Z36QDXUnion1KernelPpyoloDetectionOutputIfEvPT_Pj9YoloParamS1_S1_jjjjjjjjffff", 17,
       stubOf(&QDXUnion1KernelPpyoloDetectionOutput<float>)},
      {"_Z36QDXUnion1KernelPpyoloDetectionOutputIDhEvPT_Pj9YoloParamS1_S1_jjjjjjjjffff", 17,
       stubOf(&QDXUnion1KernelPpyoloDetectionOutput<half>)},
      {"_Z34QDXKernelFasterRCNNDetectionOutputPvS_S_S_S_S_iiiiifff14ovraDataType_t", 15,
       stubOf(&QDXKernelFasterRCNNDetectionOutput)},
      {"_Z36QDXUnionXKernelRetinaDetectionOutputIfEvPT_Pj11RetinaParamS1_S1_jjjjjffj", 13,
       stubOf(&QDXUnionXKernelRetinaDetectionOutput<float>)},
      {"_Z36QDXUnionXKernelRetinaDetectionOutputIDhEvPT_Pj11RetinaParamS1_S1_jjjjjffj", 13,
       stubOf(&QDXUnionXKernelRetinaDetectionOutput<half>)},
      {"_Z35QDXBlockKernelRetinaDetectionOutputIfEvPT_Pj11RetinaParamS1_S1_jjjjjffj", 13,
       stubOf(&QDXBlockKernelRetinaDetectionOutput<float>)},
      {"_Z35QDXBlockKernelRetinaDetectionOutputIDhEvPT_Pj11RetinaParamS1_S1_jjjjjffj", 13,
       stubOf(&QDXBlockKernelRetinaDetectionOutput<half>)},
      {"_Z9RetinaNMSIfEvPT_PjS1_jjjjffj", 10, stubOf(&RetinaNMS<float>)},
      {"_Z9RetinaNMSIDhEvPT_PjS1_jjjjffj", 10, stubOf(&RetinaNMS<half>)},
      {"_Z22RetinaOutputContiguousIfEvPT_Pjjj", 4, stubOf(&RetinaOutputContiguous<float>)},
      {"_Z22RetinaOutputContiguousIDhEvPT_Pjjj", 4, stubOf(&RetinaOutputContiguous<half>)},
      {"_Z12QDXKernelNMSIfEvPjPT_S2_S2_S2_S2_S2_S2_S2_S2_S2_jjjff19detectionSaveType_t13ovraNmsType_tfffbbffbj"
       "18detectionDataDir_tS5_",
       29, stubOf(&QDXKernelNMS<float>)},
      {"_Z12QDXKernelNMSIDhEvPjPT_S2_S2_S2_S2_S2_S2_S2_S2_S2_jjjff19detectionSaveType_t13ovraNmsType_tfffbbffbj"
       "18detectionDataDir_tS5_",
       29, stubOf(&QDXKernelNMS<half>)},
      {"_Z13QDXKernelTOPKIfEv10TopkMode_tbPT_S2_PS2_S3_jjjjjjfjjbbb", 18, stubOf(&QDXKernelTOPK<float>)},
      {"_Z13QDXKernelTOPKIDhEv10TopkMode_tbPT_S2_PS2_S3_jjjjjjfjjbbb", 18, stubOf(&QDXKernelTOPK<half>)},
  };
  // The whole table is checked under the name "DetectionOutput". The calls after it pass empty
  // lists for the other names, so a kernel that turns up under one of those names fails here as
  // well.
  ovra_test::expectRegistered(kernels, "DetectionOutput");
  ovra_test::expectRegistered({}, "Yolo");
  ovra_test::expectRegistered({}, "Retina");
  ovra_test::expectRegistered({}, "Ssd");
  ovra_test::expectRegistered({}, "QDXKernelNMS");
  ovra_test::expectRegistered({}, "QDXKernelTOPK");
}

// ---- helpers -------------------------------------------------------------------------------

const char* const kSsd = "_Z33QDXUnionXKernelSsdDetectionOutputIfEvPT_S1_S1_S1_PvS1_iiiiiiiiiiiiffffib";
// kSsd (just above) and these constants repeat symbols from the registration table.
// LaunchRecord::kernel and launchedKernels() report launches by these strings, so a changed kernel
// signature has to be updated both here and in the table.
const char* const kSsdHalf = "_Z33QDXUnionXKernelSsdDetectionOutputIDhEvPT_S1_S1_S1_PvS1_iiiiiiiiiiiiffffib";
const char* const kSsdLow = "_Z43QDXUnionXKernelSsdDetectionOutputLowLatencyIfEvPT_S1_S1_S1_PvS1_iiiiiiiiiiiiffffib";
const char* const kSsdCopy = "_Z39QDXUnionXKernelSsdDetectionOutputMemcpyIfEvPT_PvS1_ii";
const char* const kRefinedet = "_Z39QDXUnionXKernelRefinedetDetectionOutputPvS_S_S_S_S_S_S_iiiiiiiiiiiifffffi";
const char* const kV2Union = "_Z36QDXUnionXKernelYolov2DetectionOutputPvS_S_S_S_iiiiiiffii";
const char* const kV2Block = "_Z35QDXBlockKernelYolov2DetectionOutputIfEvPT_PjS2_S1_S1_S1_iiiiiff";
const char* const kV2Topk = "_Z30QDXBlockKernelReduceTopKYolov2PvS_S_Pjjjjj14ovraDataType_t";
const char* const kV3Union = "_Z36QDXUnion1KernelYolov3DetectionOutputIfEvPT_Pj9YoloParamS1_S1_jjjjjjjjiffff";
const char* const kV3Block = "_Z35QDXBlockKernelYolov3DetectionOutputIfEvPT_Pj9YoloParamS1_S1_jjjjjjjjiffff";
const char* const kV3Decode = "_Z26QDXBlockKernelYolov3DecodeIfEvPT_Pj9YoloParamS1_jjjjjjjif";
const char* const kV3Nms = "_Z29QDXBlockKernelYolov3ReduceNMSIfEvPT_PjS1_S1_S2_jjjjjjjjjff";
const char* const kTopk = "_Z24QDXBlockKernelReduceTopkIfEvPT_PjS1_S2_jjjff";
const char* const kTopkHalf = "_Z24QDXBlockKernelReduceTopkIDhEvPT_PjS1_S2_jjjff";
const char* const kV4Union = "_Z36QDXUnion1KernelYolov4DetectionOutputIfEvPKT_Pj9YoloParamS2_S2_jjjjjjjifff13ovraNmsType_t";
// Half symbols are listed only for kernels that some HALF case below checks by name.
const char* const kV4DecodeHalf = "_Z26QDXBlockKernelYolov4DecodeIDhEvPT_Pj9YoloParamS1_jjjjjjjif13ovraNmsType_t";
const char* const kV4NmsHalf = "_Z29QDXBlockKernelYolov4ReduceNMSIDhEvPT_PjS1_S1_S2_jjjjjjjjfff13ovraNmsType_t";
const char* const kV5Union = "_Z36QDXUnionXKernelYolov5DetectionOutputPvS_9YoloParamS_S_jjjjjjjjjjff";
const char* const kV5Decode = "_Z26QDXBlockKernelYolov5DecodeIfEvPT_Pj9YoloParamS1_jjjjjjf";
const char* const kV5Nms = "_Z29QDXBlockKernelYolov5ReduceNMSIfEvPT_PjS1_S2_jjjjjjff";
const char* const kV5Topk = "_Z30QDXBlockKernelReduceTopKYolov5IfEvPT_PjS1_S2_jjjj";
const char* const kPpyolo = "_Z36QDXUnion1KernelPpyoloDetectionOutputIfEvPT_Pj9YoloParamS1_S1_jjjjjjjjffff";
const char* const kRcnn = "_Z34QDXKernelFasterRCNNDetectionOutputPvS_S_S_S_S_iiiiifff14ovraDataType_t";
const char* const kRetinaUnion = "_Z36QDXUnionXKernelRetinaDetectionOutputIfEvPT_Pj11RetinaParamS1_S1_jjjjjffj";
const char* const kRetinaBlock = "_Z35QDXBlockKernelRetinaDetectionOutputIfEvPT_Pj11RetinaParamS1_S1_jjjjjffj";
const char* const kRetinaNms = "_Z9RetinaNMSIfEvPT_PjS1_jjjjffj";
const char* const kRetinaNmsHalf = "_Z9RetinaNMSIDhEvPT_PjS1_jjjjffj";
const char* const kContiguous = "_Z22RetinaOutputContiguousIfEvPT_Pjjj";

// Workspace regions are checked as byte offsets from the workspace start. For example, at(ws, 128)
// is the address 128 bytes into the buffer, which can be compared with a recorded pointer
// argument.
const char* at(const void* base, size_t bytes) { return static_cast<const char*>(base) + bytes; }

// Reads a struct that a kernel takes by value (YoloParam, RetinaParam) from the raw bytes of its
// recorded argument.
template <typename Rec>
Rec recordArg(const emu::LaunchArg& a) {
  Rec r{};
  // A size mismatch fails the test. The min on the next line then keeps the copy inside both
  // buffers, and any bytes not copied stay zero because r is value-initialised.
  EXPECT_EQ(a.bytes.size(), sizeof r);
  std::memcpy(&r, a.bytes.data(), std::min(sizeof r, a.bytes.size()));
  return r;
}

// Runs the call (workspace sized by the query) and returns the launches.
std::vector<emu::LaunchRecord> launches(ovraHandle_t handle, Call* c) {
  // The workspace is sized before the log is cleared. The returned log therefore holds only this
  // run's launches, not those of earlier calls made in the same test.
  c->sizeWorkspace(handle);
  emu::clearLaunchLog();
  EXPECT_EQ(c->run(handle), OVRA_STATUS_SUCCESS);
  return emu::launchLog();
}

// ---- SSD and RefineDet --------------------------------------------------------------------

TEST_F(DetectionLaunch, SsdKernelDimsAndArguments) {
  // All other fields keep SsdShape's defaults: two images, 8 boxes, 3 classes, top-k 6 and keep
  // 10.
  det_test::SsdShape s;
  // eta and min_thresh_nms are moved off their defaults (1.0 and 0.0), so their two float slots
  // can be told apart from each other and from the thresholds.
  s.eta = 0.9f, s.min_thresh_nms = 0.2f;
  Call c;
  det_test::priorBoxCall(&c, s, false);
  const auto log = launches(handle, &c);
  ASSERT_EQ(log.size(), 1u);
  const emu::LaunchRecord& r = log[0];
  // Two images under the fixture's default model are launched as a Union1 task with dims 4 and 2.
  expectLaunch(r, kSsd, VUSK_FUNC_TYPE_UNION1, 4, 2);
  ASSERT_EQ(r.args.size(), 24u);
  // The first six arguments are pointers: the two inputs, the priors, the output, the counts and
  // the workspace. The workspace is the buffer sizeWorkspace allocated from the query.
  const void* ptrs[6] = {c.input[0], c.input[1], c.bias_ptr, c.output_ptr, c.output_size_ptr, c.workspace};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(r.args[i].ptr, ptrs[i]) << i;
  // These follow the descriptor order: batch 2, boxes 8, classes 3, share_location 1, background
  // 0, code_type 1, variance 0, clip 1, top-k 6, keep 10. The last two values are checked as
  // given.
  const int ints[12] = {2, 8, 3, 1, 0, 1, 0, 1, 6, 10, 64, 64};
  for (int i = 0; i < 12; ++i) EXPECT_EQ(r.args[6 + i].i, ints[i]) << 6 + i;
  const float floats[4] = {0.3f, 0.45f, 0.9f, 0.2f};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(static_cast<float>(r.args[18 + i].f), floats[i]) << 18 + i;
  EXPECT_EQ(r.args[22].i, 1);      // FLOAT
  // The output_size dims default to {-1}, which gives one count per image, so nothing is merged
  // and merge_result is 0.
  EXPECT_EQ(r.args[23].i, 0);      // merge_result
  // The launch must go on the handle's own queue.
  vuskQueue_t queue = nullptr;
  ovraGetQueue(handle, &queue);
  EXPECT_EQ(r.queue, queue);

  // The same shape in HALF changes only the kernel instance and the type flag in argument 22,
  // which goes from 1 to 0.
  s.dtype = OVRA_DTYPE_HALF;
  Call h;
  det_test::priorBoxCall(&h, s, false);
  const auto half_log = launches(handle, &h);
  ASSERT_EQ(half_log.size(), 1u);
  EXPECT_EQ(half_log[0].kernel, kSsdHalf);
  EXPECT_EQ(half_log[0].args[22].i, 0);
}

// Each row picks a device model, an image and class count, a cluster limit and a count tensor
// shape. It then expects an exact list of kernels, and the task type and dims of the first launch.
TEST_F(DetectionLaunch, SsdLowLatencyAndMergedCounts) {
  struct Row {
    const char* what;
    const char* model;
    int num_batch, num_class, cluster_limit;
    std::vector<int64_t> count_dims;
    std::vector<std::string> kernels;
    vuskFunctionType_t type;
    uint32_t x, y;
  };
  // A count tensor of dims {1} with more than one image asks for merged counts. On QDX590 this
  // adds the separate copy kernel after the main one, while on QDX370 the main kernel merges by
  // itself. With a single image nothing is merged, even when the dims are {1}.
  const Row rows[] = {
      {"arch 520, two clusters, one image", "7R2100", 1, 2, 2, {-1}, {kSsdLow}, VUSK_FUNC_TYPE_BLOCK, 4, 2},
      {"one class: the main kernel", "7R2100", 1, 1, 2, {-1}, {kSsd}, VUSK_FUNC_TYPE_UNION1, 4, 1},
      {"cluster limit 1", "7R2100", 1, 2, 1, {-1}, {kSsd}, VUSK_FUNC_TYPE_UNION1, 4, 1},
      {"arch 592, merged", "QDX590", 4, 3, 8, {1}, {kSsd, kSsdCopy}, VUSK_FUNC_TYPE_UNION1, 4, 4},
      {"arch 592, one count per image", "QDX590", 4, 3, 8, {4}, {kSsd}, VUSK_FUNC_TYPE_UNION1, 4, 4},
      {"arch 592, one image: nothing to merge", "QDX590", 1, 3, 8, {1}, {kSsd}, VUSK_FUNC_TYPE_UNION1, 4, 1},
      {"arch 372, merged by the main kernel", "QDX370", 4, 3, 8, {1}, {kSsd}, VUSK_FUNC_TYPE_UNION1, 4, 4},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // useModel switches the emulated device for the row; the cluster limit is set after it, for
    // that model.
    useModel(row.model);
    ASSERT_TRUE(emu::setClusterLimit(0, row.cluster_limit));
    det_test::SsdShape s;
    s.num_batch = row.num_batch, s.num_class = row.num_class, s.output_size_dims = row.count_dims;
    Call c;
    det_test::priorBoxCall(&c, s, false);
    const auto log = launches(handle, &c);
    EXPECT_EQ(launchedKernels(), row.kernels);
    ASSERT_FALSE(log.empty());
    expectLaunch(log[0], row.kernels[0], row.type, row.x, row.y);
    // Merging happens only when the count tensor holds one element and there is more than one
    // image. For example, 4 images with dims {1} give 1, and 1 image with dims {1} gives 0.
    const bool merged = row.count_dims == std::vector<int64_t>{1} && row.num_batch != 1;
    EXPECT_EQ(log[0].args[23].i, merged ? 1 : 0);
    // The low-latency kernel appears only in a one-image row, so the batch argument is 1 there
    // too.
    EXPECT_EQ(log[0].args[6].i, row.kernels[0] == std::string(kSsdLow) ? 1 : row.num_batch);
    // The copy kernel takes the output, the counts and the workspace, then the batch, then the row
    // count.
    if (log.size() == 2) {
      expectLaunch(log[1], kSsdCopy, row.type, row.x, row.y);
      const void* ptrs[3] = {c.output_ptr, c.output_size_ptr, c.workspace};
      for (int i = 0; i < 3; ++i) EXPECT_EQ(log[1].args[i].ptr, ptrs[i]);
      EXPECT_EQ(log[1].args[3].i, row.num_batch);
      // The row count is ssdRows: min(keep 10, 8 boxes × 3 classes = 24) = 10.
      EXPECT_EQ(log[1].args[4].i, 10);
    }
  }
}

TEST_F(DetectionLaunch, RefinedetArguments) {
  det_test::SsdShape s;
  s.object_score = 0.125f;
  // One job with three clusters turns the RefineDet launch into a block task of dims 1 and 3.
  ASSERT_TRUE(emu::setJobLimit(0, 1));
  ASSERT_TRUE(emu::setClusterLimit(0, 3));
  Call c;
  det_test::priorBoxCall(&c, s, true);
  const auto log = launches(handle, &c);
  ASSERT_EQ(log.size(), 1u);
  expectLaunch(log[0], kRefinedet, VUSK_FUNC_TYPE_BLOCK, 1, 3);
  ASSERT_EQ(log[0].args.size(), 26u);
  // RefineDet takes four input pointers, in the order addInput added them: locations, scores, ARM
  // locations, ARM objectness. The priors follow them.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(log[0].args[i].ptr, c.input[i]);
  EXPECT_EQ(log[0].args[4].ptr, c.bias_ptr);
  EXPECT_EQ(log[0].args[7].ptr, c.workspace);
  // The object_score from the RefineDet setter reaches the kernel as its float argument after the
  // SSD ones.
  EXPECT_EQ(static_cast<float>(log[0].args[24].f), 0.125f);
  EXPECT_EQ(log[0].args[25].i, 1);
}

// ---- YOLOv2 --------------------------------------------------------------------------------

TEST_F(DetectionLaunch, Yolov2UnionBlockAndTopk) {
  det_test::Yolov2Shape s;
  s.high_precision = true;
  Call u;
  // With default limits, the two images go to the union kernel as one Union1 launch of dims 4 and
  // 2.
  det_test::yolov2Call(&u, s);
  auto log = launches(handle, &u);
  ASSERT_EQ(log.size(), 1u);
  expectLaunch(log[0], kV2Union, VUSK_FUNC_TYPE_UNION1, 4, 2);
  ASSERT_EQ(log[0].args.size(), 15u);
  EXPECT_EQ(log[0].args[0].ptr, u.input[0]);
  EXPECT_EQ(log[0].args[1].ptr, u.output_ptr);
  // num_param is 8 because each anchor carries classes 3 + 5 values.
  const int ints[6] = {4, 3, 2, 4, 8, 2};  // grid, classes, anchors, coords, num_param, batch
  for (int i = 0; i < 6; ++i) EXPECT_EQ(log[0].args[5 + i].i, ints[i]) << 5 + i;
  EXPECT_EQ(log[0].args[13].i, 1);  // FLOAT
  EXPECT_EQ(log[0].args[14].i, 1);  // high precision

  struct Row {
    int batch, clusters;
    size_t launches;
    size_t candidates_at;
    unsigned candidate_count;
  };
  // Each row lists images, blocks, the expected launch count, the byte offset of the candidate
  // region, and the candidate count. For one image on 4 blocks there are two launches, with
  // candidates at 256 and 256 × 4 × 1 = 1024 of them. For 65 blocks the region moves to 512. Two
  // images, or a single block, give the block kernel alone.
  const Row rows[] = {{1, 4, 2, 256, 256 * 4 * 1}, {1, 65, 2, 512, 256 * 65 * 1}, {2, 4, 1, 256, 0}, {1, 1, 1, 256, 0}};
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.batch) + " images on " + std::to_string(row.clusters) + " blocks");
    // reset drops the previous row's limits and state, so dry mode is switched on again before the
    // new limits are set.
    emu::reset();
    emu::setDryMode(true);
    ASSERT_TRUE(emu::setJobLimit(0, 1));
    ASSERT_TRUE(emu::setClusterLimit(0, row.clusters));
    // s still has high_precision set from the union case above. Rows on 4 blocks keep 3 classes
    // and the others use 20.
    s.num_batch = row.batch;
    s.num_class = row.clusters == 4 ? 3 : 20;
    Call b;
    det_test::yolov2Call(&b, s);
    log = launches(handle, &b);
    ASSERT_EQ(log.size(), row.launches);
    expectLaunch(log[0], kV2Block, VUSK_FUNC_TYPE_BLOCK, 1, row.clusters);
    // The block kernel writes into the workspace start and into the candidate region. The top-k
    // kernel then reads the candidates and writes back to the workspace start.
    EXPECT_EQ(log[0].args[2].ptr, b.workspace);
    EXPECT_EQ(log[0].args[3].ptr, at(b.workspace, row.candidates_at));
    if (row.launches == 2) {
      expectLaunch(log[1], kV2Topk, VUSK_FUNC_TYPE_BLOCK, 1, row.clusters);
      EXPECT_EQ(log[1].args[2].ptr, at(b.workspace, row.candidates_at));
      EXPECT_EQ(log[1].args[3].ptr, b.workspace);
      EXPECT_EQ(log[1].args[4].u, 256u);
      EXPECT_EQ(log[1].args[5].u, row.candidate_count);
      EXPECT_EQ(log[1].args[6].u, 1u);
      EXPECT_EQ(log[1].args[7].u, 1u);
      EXPECT_EQ(log[1].args[8].i, OVRA_DTYPE_FLOAT);
    }
  }
}

// ---- YOLOv3, YOLOv4, YOLOv5, PP-YOLO ---------------------------------------------------------

TEST_F(DetectionLaunch, Yolov3RecordAndArguments) {
  // One 4 × 4 map. The unnormalize scales get distinct values so their order in the arguments can
  // be checked.
  det_test::YoloShape s;
  s.maps = {{4, 4}};
  s.scale_x_y = 1.25f, s.unnormalize_scale_h = 416, s.unnormalize_scale_w = 608, s.clip = 0;
  Call c;
  det_test::gridCall(&c, s);
  // The compute preference is set after gridCall, directly on the descriptor, before the run.
  ASSERT_EQ(ovraSetDetectionOutputComputePreference(c.d(), OVRA_COMPUTATION_HIGH_PRECISION), OVRA_STATUS_SUCCESS);
  const auto log = launches(handle, &c);
  ASSERT_EQ(log.size(), 1u);
  expectLaunch(log[0], kV3Union, VUSK_FUNC_TYPE_UNION1, 4, 2);
  ASSERT_EQ(log[0].args.size(), 18u);
  const YoloParam p = recordArg<YoloParam>(log[0].args[2]);
  // YoloParam carries each input's device address as an integer, next to its height, width and
  // scale.
  EXPECT_EQ(p.input_ptr[0], reinterpret_cast<uint64_t>(c.input[0]));
  EXPECT_EQ(p.input_h[0], 4);
  EXPECT_EQ(p.input_w[0], 4);
  EXPECT_EQ(p.scale_x_y[0], 1.25f);
  // Slots past the single input must stay zero, up to MAX_FEATURE_MAP_NUM.
  for (int i = 1; i < MAX_FEATURE_MAP_NUM; ++i) {
    EXPECT_EQ(p.input_ptr[i], 0u);
    EXPECT_EQ(p.input_h[i], 0);
    EXPECT_EQ(p.scale_x_y[i], 0.0f);
  }
  // Values come from YoloShape's defaults with one map: classes 4, batch 2, anchors 3, keep 20,
  // image 64 × 64. clip is 0 because it was set so above.
  const unsigned u[8] = {1, 4, 2, 3, 20, 64, 64, 0};  // inputs, classes, batch, anchors, limit, w, h, clip
  for (int i = 0; i < 8; ++i) EXPECT_EQ(log[0].args[5 + i].u, u[i]) << 5 + i;
  EXPECT_EQ(log[0].args[13].i, 1);
  // The setter takes height before width, but the kernel gets the width scale (608) first and then
  // the height scale (416).
  EXPECT_EQ(static_cast<float>(log[0].args[14].f), 608.0f);  // width scale first
  EXPECT_EQ(static_cast<float>(log[0].args[15].f), 416.0f);
}

// One 13 x 13 map with 3 anchors on G blocks: slices of ceil(13 / G) rows.
TEST_F(DetectionLaunch, Yolov3PipelineRegions) {
  // With one block only the single block kernel runs. With 4 or 17 blocks the call runs as three
  // stages (decode, NMS, top-k), with regions placed as computed below.
  for (const uint32_t G : {1u, 4u, 17u}) {
    SCOPED_TRACE(G);
    emu::reset();
    emu::setDryMode(true);
    ASSERT_TRUE(emu::setJobLimit(0, 1));
    ASSERT_TRUE(emu::setClusterLimit(0, static_cast<int>(G)));
    det_test::YoloShape s;
    s.num_batch = 1, s.maps = {{13, 13}}, s.num_class = 20, s.num_keep = 100;
    s.unnormalize_scale_w = 2, s.unnormalize_scale_h = 3;
    Call c;
    det_test::gridCall(&c, s);
    const auto log = launches(handle, &c);
    if (G == 1) {
      EXPECT_EQ(launchedKernels(), std::vector<std::string>{kV3Block});
      continue;
    }
    ASSERT_EQ(launchedKernels(), (std::vector<std::string>{kV3Decode, kV3Nms, kTopk}));
    // For G = 4: rows = ceil(13/4) = 4, padded = 4 × 3 × 13 × 4 = 624, P = 1, and classes per
    // block = ceil(20/4) = 5. For G = 17: rows = 1, padded = 663, P = 2, and classes per block =
    // 2.
    const uint64_t rows = (13 + G - 1) / G, padded = G * 3 * 13 * rows, P = (G + 15) / 16, cpb = (20 + G - 1) / G;
    // keep_total is keep × blocks × classes per block, which is 2000 for G = 4. The decode region
    // starts after 128 × P header bytes. The NMS region follows it at (5 + 20) values × 4 bytes
    // per padded box, so for G = 4 it starts at 128 + 62400 = 62528.
    const uint64_t keep_total = 100 * G * cpb, decode_at = 128 * P, nms_at = decode_at + 25 * 4 * padded;
    // After the NMS region come 7 values × 4 bytes per kept box, so for G = 4 the scratch area
    // starts at 62528 + 56000 = 118528.
    const uint64_t scratch_at = nms_at + 7 * 4 * keep_total;
    if (G == 4) {
      EXPECT_EQ(padded, 624u);
    }
    for (const emu::LaunchRecord& r : log) expectLaunch(r, r.kernel, VUSK_FUNC_TYPE_BLOCK, 1, G);
    EXPECT_EQ(log[0].args[0].ptr, at(c.workspace, decode_at));
    EXPECT_EQ(log[0].args[1].ptr, c.workspace);
    // The decode gets its per-block share and the total. For G = 4 these are 156 and 624.
    EXPECT_EQ(log[0].args[4].u, padded / G);
    EXPECT_EQ(log[0].args[5].u, padded);
    EXPECT_EQ(log[1].args[0].ptr, at(c.workspace, nms_at));
    // The NMS reads the decoded boxes and also a pointer 64 × P bytes in, which lies inside the
    // header before the decode region.
    EXPECT_EQ(log[1].args[1].ptr, at(c.workspace, 64 * P));
    EXPECT_EQ(log[1].args[2].ptr, at(c.workspace, decode_at));
    EXPECT_EQ(log[1].args[3].ptr, at(c.workspace, scratch_at));
    EXPECT_EQ(log[1].args[7].u, keep_total / G);
    EXPECT_EQ(log[1].args[8].u, keep_total);
    EXPECT_EQ(log[2].args[2].ptr, at(c.workspace, nms_at));
    // Top-k reads the NMS region, then takes the keep of 100 and the width (2) and height (3)
    // scales.
    EXPECT_EQ(log[2].args[6].u, 100u);
    EXPECT_EQ(static_cast<float>(log[2].args[7].f), 2.0f);
    EXPECT_EQ(static_cast<float>(log[2].args[8].f), 3.0f);
  }
}

// The worked example: one HALF 3 x 3 map, one anchor, two classes, limit 4, two blocks.
TEST_F(DetectionLaunch, Yolov4PipelineExample) {
  ASSERT_TRUE(emu::setJobLimit(0, 1));
  ASSERT_TRUE(emu::setClusterLimit(0, 2));
  det_test::YoloShape s;
  // The same region formulas as YOLOv3 apply with 2-byte elements. rows = ceil(3/2) = 2, padded =
  // 2 × 1 × 3 × 2 = 12 (6 per block), P = 1, and keep_total = 4 × 2 × 1 = 8 (4 per block).
  s.mode = OVRA_DETECTION_OUTPUT_YOLOV4, s.dtype = OVRA_DTYPE_HALF, s.num_batch = 1, s.num_anchor = 1;
  s.num_class = 2, s.num_keep = 4, s.maps = {{3, 3}}, s.nms_type = OVRA_DIOU_NMS, s.beta = 0.75f;
  Call c;
  det_test::gridCall(&c, s);
  const auto log = launches(handle, &c);
  ASSERT_EQ(launchedKernels(), (std::vector<std::string>{kV4DecodeHalf, kV4NmsHalf, kTopkHalf}));
  EXPECT_EQ(log[0].args[0].ptr, at(c.workspace, 128));
  EXPECT_EQ(log[0].args[4].u, 6u);
  EXPECT_EQ(log[0].args[5].u, 12u);
  EXPECT_EQ(log[0].args[13].i, OVRA_DIOU_NMS);
  // The NMS region is at 128 + (5 + 2) × 2 bytes × 12 = 296, and the scratch area at 296 + 7 × 2 ×
  // 8 = 408.
  EXPECT_EQ(log[1].args[0].ptr, at(c.workspace, 296));
  EXPECT_EQ(log[1].args[3].ptr, at(c.workspace, 408));
  EXPECT_EQ(log[1].args[7].u, 4u);
  EXPECT_EQ(log[1].args[8].u, 8u);
  EXPECT_EQ(static_cast<float>(log[1].args[15].f), 0.75f);
  // beta and the NMS variant reach the NMS stage. Top-k gets the default unnormalize scales of
  // 1.0.
  EXPECT_EQ(static_cast<float>(log[2].args[7].f), 1.0f);
  EXPECT_EQ(static_cast<float>(log[2].args[8].f), 1.0f);
  // Union tasks: the union kernel, with the variant and beta.
  emu::reset();
  emu::setDryMode(true);
  // After reset the default limits return, so a single FLOAT image runs as one Union1 launch of
  // dims 4 and 1.
  s.dtype = OVRA_DTYPE_FLOAT;
  Call u;
  det_test::gridCall(&u, s);
  const auto ulog = launches(handle, &u);
  ASSERT_EQ(ulog.size(), 1u);
  expectLaunch(ulog[0], kV4Union, VUSK_FUNC_TYPE_UNION1, 4, 1);
  EXPECT_EQ(static_cast<float>(ulog[0].args[15].f), 0.75f);
  EXPECT_EQ(ulog[0].args[16].i, OVRA_DIOU_NMS);
}

TEST_F(DetectionLaunch, Yolov5UnionBlockAndPipeline) {
  det_test::YoloShape s;
  // Three maps of 80, 40 and 20 with three anchors each give 3 × (6400 + 1600 + 400) = 25200
  // boxes, the total checked below.
  s.mode = OVRA_DETECTION_OUTPUT_YOLOV5, s.num_class = 80, s.num_keep = 100;
  s.maps = {{80, 80}, {40, 40}, {20, 20}};
  Call u;
  det_test::gridCall(&u, s);
  auto log = launches(handle, &u);
  ASSERT_EQ(log.size(), 1u);
  expectLaunch(log[0], kV5Union, VUSK_FUNC_TYPE_UNION1, 4, 2);
  // The union kernel's fourth pointer is 512 + 8 × 3 bytes into the workspace, where 3 is the
  // number of inputs.
  EXPECT_EQ(log[0].args[4].ptr, at(u.workspace, 512 + 8 * 3));
  EXPECT_EQ(log[0].args[10].u, 25200u);
  EXPECT_EQ(log[0].args[11].u, 3u * (80 * 20 + 40 * 10 + 20 * 5));  // anchors x W x ceil(H / 4)
  EXPECT_EQ(log[0].args[14].u, 1u);
  const YoloParam p = recordArg<YoloParam>(log[0].args[2]);
  // The YOLOv5 setter takes no scale, so every scale_x_y slot of the recorded parameters is zero.
  for (int i = 0; i < MAX_FEATURE_MAP_NUM; ++i) EXPECT_EQ(p.scale_x_y[i], 0.0f);
  EXPECT_EQ(p.input_h[2], 20);

  ASSERT_TRUE(emu::setJobLimit(0, 1));
  ASSERT_TRUE(emu::setClusterLimit(0, 4));
  // The same Call object is run again. launches sizes its workspace anew for the new limits first.
  log = launches(handle, &u);  // two images on blocks: the union kernel as a block task
  ASSERT_EQ(log.size(), 1u);
  expectLaunch(log[0], kV5Union, VUSK_FUNC_TYPE_BLOCK, 1, 4);
  EXPECT_EQ(log[0].args[11].u, 25344u);

  // One image with two small maps and 4 classes on 4 blocks runs as three stages. Unlike YOLOv3,
  // the NMS region comes first in the workspace, at 128, and the decode region follows it.
  s.num_batch = 1, s.maps = {{4, 4}, {2, 2}}, s.num_class = 4, s.num_keep = 20;
  Call one;
  det_test::gridCall(&one, s);
  log = launches(handle, &one);
  ASSERT_EQ(launchedKernels(), (std::vector<std::string>{kV5Decode, kV5Nms, kV5Topk}));
  // decode_at is 128 plus 7 values × 4 bytes × keep 20 × one class per block × 4 blocks, which is
  // 128 + 2240 = 2368.
  const size_t nms_at = 128, decode_at = 128 + 7 * 4 * 20 * 1 * 4;
  EXPECT_EQ(log[0].args[0].ptr, at(one.workspace, decode_at));
  EXPECT_EQ(log[0].args[6].u, 1u);
  EXPECT_EQ(log[1].args[0].ptr, at(one.workspace, nms_at));
  EXPECT_EQ(log[1].args[1].ptr, at(one.workspace, 64));
  EXPECT_EQ(log[1].args[5].u, 3u * (4 * 4 + 4 * 1));  // aligned boxes
  // Top-k sees 80 candidates: 4 blocks × keep 20 × one class per block.
  EXPECT_EQ(log[2].args[5].u, 4u * 20 * 1);           // candidates
}

TEST_F(DetectionLaunch, PpyoloOneKernelForEveryTaskType) {
  det_test::YoloShape s;
  s.mode = OVRA_DETECTION_OUTPUT_PPYOLO, s.scale_x_y = 1.05f, s.unnormalize_scale_w = 608;
  // The job limit is not reset between iterations; each pass sets it before building its call.
  // With 32 jobs the launch is Union1 of dims 4 and 2, and with 1 job it is a block task of dims 1
  // and 8. The kernel is the same in both.
  for (const int job_limit : {32, 1}) {
    SCOPED_TRACE(job_limit);
    ASSERT_TRUE(emu::setJobLimit(0, job_limit));
    Call c;
    det_test::gridCall(&c, s);
    const auto log = launches(handle, &c);
    ASSERT_EQ(log.size(), 1u);
    expectLaunch(log[0], kPpyolo, job_limit == 1 ? VUSK_FUNC_TYPE_BLOCK : VUSK_FUNC_TYPE_UNION1,
                 job_limit == 1 ? 1 : 4, job_limit == 1 ? 8 : 2);
    // The default shape has two maps, and the single scale_x_y also reaches the second slot of the
    // recorded parameters.
    EXPECT_EQ(recordArg<YoloParam>(log[0].args[2]).scale_x_y[1], 1.05f);
    EXPECT_EQ(static_cast<float>(log[0].args[13].f), 608.0f);
  }
}

// ---- FasterRCNN and RetinaNet --------------------------------------------------------------------

TEST_F(DetectionLaunch, FasterRcnnArguments) {
  Call c;
  det_test::fasterRcnnCall(&c, det_test::RcnnShape{});
  const auto log = launches(handle, &c);
  ASSERT_EQ(log.size(), 1u);
  // FasterRCNN has no bias. The three inputs are followed by the workspace, and the ints are batch
  // 2, boxes 6, classes 3 and image height 100 and width 120.
  expectLaunch(log[0], kRcnn, VUSK_FUNC_TYPE_UNION1, 4, 2);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(log[0].args[i].ptr, c.input[i]);
  EXPECT_EQ(log[0].args[3].ptr, c.workspace);
  const int ints[5] = {2, 6, 3, 100, 120};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(log[0].args[6 + i].i, ints[i]);
  EXPECT_EQ(static_cast<float>(log[0].args[11].f), 2.0f);
  // Unlike SSD's 1/0 flag, the type reaches this kernel as the ovraDataType_t value itself.
  EXPECT_EQ(log[0].args[14].i, OVRA_DTYPE_FLOAT);
}

TEST_F(DetectionLaunch, RetinaLaunchesByTaskType) {
  struct Row {
    int job_limit, cluster_limit, batch;
    ovraDataType_t dtype;
    std::vector<std::string> kernels;
  };
  // With 32 jobs the union kernel and the contiguous copy run. With one job the block kernel runs,
  // and the separate NMS stage appears only in the rows with 3 images on 2 blocks (FLOAT and
  // HALF). Four images on 2 blocks, or 3 images on 4 blocks, skip it.
  const Row rows[] = {
      {32, 8, 3, OVRA_DTYPE_FLOAT, {kRetinaUnion, kContiguous}},
      {1, 2, 3, OVRA_DTYPE_FLOAT, {kRetinaBlock, kRetinaNms, kContiguous}},
      {1, 2, 3, OVRA_DTYPE_HALF,
       {"_Z35QDXBlockKernelRetinaDetectionOutputIDhEvPT_Pj11RetinaParamS1_S1_jjjjjffj", kRetinaNmsHalf,
        "_Z22RetinaOutputContiguousIDhEvPT_Pjjj"}},
      {1, 2, 4, OVRA_DTYPE_FLOAT, {kRetinaBlock, kContiguous}},
      {1, 4, 3, OVRA_DTYPE_FLOAT, {kRetinaBlock, kContiguous}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.job_limit) + "/" + std::to_string(row.cluster_limit) + "/" +
                 std::to_string(row.batch));
    emu::reset();
    emu::setDryMode(true);
    ASSERT_TRUE(emu::setJobLimit(0, row.job_limit));
    ASSERT_TRUE(emu::setClusterLimit(0, row.cluster_limit));
    det_test::RetinaShape s;
    s.num_batch = row.batch, s.dtype = row.dtype;
    Call c;
    det_test::retinaCall(&c, s);
    const auto log = launches(handle, &c);
    EXPECT_EQ(launchedKernels(), row.kernels);
    const RetinaParam p = recordArg<RetinaParam>(log[0].args[2]);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(p.input_ptr[i], reinterpret_cast<uint64_t>(c.input[i]));
    // Level 4 has height 16 >> 4 = 1.
    EXPECT_EQ(p.input_h[4], 1);
    EXPECT_EQ(log[0].args[6].u, 5u);   // levels
    EXPECT_EQ(log[0].args[12].u, 8u);  // detections
    if (log.size() == 3) {
      // The NMS sizes depend on the element type: K is 32 for FLOAT and 64 for HALF. For FLOAT the
      // sizes are 48 × 80 × 32 = 122880, 2 × 80 × 32 = 5120 and 6 × 5 × 32 = 960.
      const unsigned K = row.dtype == OVRA_DTYPE_FLOAT ? 32 : 64;
      EXPECT_EQ(log[1].args[3].u, (row.dtype == OVRA_DTYPE_FLOAT ? 48u : 54u) * 80 * K);
      EXPECT_EQ(log[1].args[4].u, 2u * 80 * K);
      EXPECT_EQ(log[1].args[5].u, 6u * 5 * K);
      EXPECT_EQ(log[1].args[6].u, 2u);
    }
    // The last launch is always the contiguous copy. It takes the image count and the 8
    // detections.
    EXPECT_EQ(log.back().args[2].u, static_cast<unsigned>(row.batch));
    EXPECT_EQ(log.back().args[3].u, 8u);
  }
}

// ---- refused launches -------------------------------------------------------------------------

// A launch the runtime refuses ends the call with EXECUTION_FAILED and its
// line; no later stage of the call is launched.
TEST_F(DetectionLaunch, RefusedLaunchStopsTheCall) {
  // One job on 4 blocks with one image makes the default YOLOv3 call run as the three-stage
  // pipeline.
  ASSERT_TRUE(emu::setJobLimit(0, 1));
  ASSERT_TRUE(emu::setClusterLimit(0, 4));
  det_test::YoloShape s;
  s.num_batch = 1;
  Call c;
  det_test::gridCall(&c, s);
  c.sizeWorkspace(handle);
  // Each case clears the log, then injects the fault with a skip count, so that the fault hits the
  // first matching runtime call after the skipped ones. It expects EXECUTION_FAILED and exactly
  // the runtime's failure line.
  const auto refused = [&](emu::FaultSite site, int skip, const char* text) {
    emu::clearLaunchLog();
    emu::injectFault(site, vuskErrorUnknown, skip);
    quill_extra::ScopedLogCapture log;
    EXPECT_EQ(c.run(handle), OVRA_STATUS_EXECUTION_FAILED);
    EXPECT_EQ(log.text(), ovra_test::failedLaunchLine(site, text));
    // In both cases the log holds only the decode. When the decode's own launch is refused it is
    // still recorded, and no later stage follows it.
    EXPECT_EQ(launchedKernels(), std::vector<std::string>{kV3Decode});
  };
  // The second stage's configuration refused: the decode ran, nothing after it.
  refused(emu::FaultSite::PushConfiguration, 1, "QDXBlockKernelYolov3ReduceNMS<float>");
  // The first stage refused by the runtime: nothing after it.
  refused(emu::FaultSite::Launch, 0, "QDXBlockKernelYolov3Decode<float>");

  // No cores per cluster: the union launch is refused, never a success.
  emu::reset();
  // reset also drops the limits and faults set above, so dry mode is switched on again before the
  // device attribute is changed.
  emu::setDryMode(true);
  ASSERT_TRUE(emu::setDeviceAttribute(0, 518, 0));
  Call r;
  det_test::fasterRcnnCall(&r, det_test::RcnnShape{});
  r.sizeWorkspace(handle);
  emu::clearLaunchLog();
  // The workspace is sized before the log is cleared, so only the refused union launch of the
  // FasterRCNN call is tested here. It must end in EXECUTION_FAILED.
  EXPECT_EQ(r.run(handle), OVRA_STATUS_EXECUTION_FAILED);
}

}  // namespace
