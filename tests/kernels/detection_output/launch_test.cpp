// How detection output launches: the registration of every kernel, which
// kernels each family launches with which task type, dims and arguments
// under the launch policy, the block pipelines' workspace regions, and
// launches the runtime refuses (a status, and no later stage).
#include <gtest/gtest.h>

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
  ovra_test::expectRegistered(kernels, "DetectionOutput");
  ovra_test::expectRegistered({}, "Yolo");
  ovra_test::expectRegistered({}, "Retina");
  ovra_test::expectRegistered({}, "Ssd");
  ovra_test::expectRegistered({}, "QDXKernelNMS");
  ovra_test::expectRegistered({}, "QDXKernelTOPK");
}

}  // namespace
