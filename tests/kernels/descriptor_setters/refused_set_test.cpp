// Descriptor setters across the library: after a valid set, a call that
// refuses one of its arguments leaves every byte of the descriptor as the
// valid set left it. A setter that wrote some fields before refusing a later
// argument would leave a mix of old and new values behind.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "kernels/roialign/roialign.h"
#include "kernels/roipool/roipool.h"
#include "kernels/rel_pos_attention/rel_pos_attention.h"
#include "kernels/transformer_beam_search/transformer_beam_search.h"
#include "kernels/transformer_encoder_output/transformer_encoder_output.h"
#include "kernels/transformer_fc_topk/transformer_fc_topk.h"
#include "ovra_extra.h"
#include "support/log_lines.h"

namespace {

struct Row {
  std::string name;
  std::function<void()> run;
};

// One row: create, a valid set, a refused set that must change nothing,
// destroy. S is the descriptor's struct (its bytes are compared whole: the
// same object before and after, so padding compares equal too).
template <typename S>
Row row(const std::string& name, ovraStatus_t (*create)(S**), ovraStatus_t (*destroy)(S*),
        std::function<ovraStatus_t(S*)> valid, std::function<ovraStatus_t(S*)> refused) {
  return {name, [=] {
            S* d = nullptr;
            ASSERT_EQ(create(&d), OVRA_STATUS_SUCCESS);
            ASSERT_EQ(valid(d), OVRA_STATUS_SUCCESS);
            std::vector<unsigned char> before(sizeof(S)), after(sizeof(S));
            std::memcpy(before.data(), d, sizeof(S));
            EXPECT_EQ(refused(d), OVRA_STATUS_BAD_PARAM);
            std::memcpy(after.data(), d, sizeof(S));
            EXPECT_EQ(after, before);
            destroy(d);
          }};
}

using Det = ovraDetectionOutputStruct;

ovraStatus_t ssd(Det* d, int num_topk) {
  return ovraSetSsdDetectionOutputDescriptor_v2(d, OVRA_DETECTION_OUTPUT_SSD, 2, 2, 3, 8, 1, 0, 1, 0, 1, num_topk, 10,
                                                0.3f, 0.45f, 1.0f, 0.0f);
}
ovraStatus_t refinedet(Det* d, float object_score) {
  return ovraSetRefinedetDetectionOutputDescriptor_v2(d, OVRA_DETECTION_OUTPUT_REFINEDET, 4, 2, 3, 8, 1, 0, 1, 0, 1, 6,
                                                      10, 0.3f, 0.45f, 1.0f, 0.0f, object_score);
}
ovraStatus_t yolov4(Det* d, int num_batch, const float* scales, float beta) {
  return ovraSetYolov4DetectionOutputDescriptor(d, OVRA_DETECTION_OUTPUT_YOLOV4, num_batch, 3, 3, 80, 5, 100, 416, 416,
                                                0.5f, 0.45f, scales, beta, OVRA_DIOU_NMS);
}
ovraStatus_t yolov3(Det* d, int num_batch, float scale_x_y) {
  return ovraSetYolov3DetectionOutputDescriptor_v2(d, OVRA_DETECTION_OUTPUT_YOLOV3, num_batch, 3, 3, 80, 5, 100, 416,
                                                   416, 0, scale_x_y, 1.0f, 1.0f, 0.5f, 0.45f);
}
ovraStatus_t ppyolo(Det* d, int num_batch, float thresh_nms) {
  return ovraSetPpyoloDetectionOutputDescriptor(d, OVRA_DETECTION_OUTPUT_PPYOLO, num_batch, 3, 3, 80, 5, 100, 608, 608,
                                                1, 1.05f, 1.0f, 1.0f, 0.5f, thresh_nms);
}
ovraStatus_t yolov5(Det* d, int num_batch, int width_image) {
  return ovraSetYolov5DetectionOutputDescriptor(d, OVRA_DETECTION_OUTPUT_YOLOV5, num_batch, 3, 3, 80, 5, 100, 640,
                                                width_image, 0.5f, 0.45f);
}
ovraStatus_t fasterRcnn(Det* d, int num_batch, float thresh_confidence) {
  return ovraSetFasterRCNNDetectionOutputDescriptor(d, OVRA_DETECTION_OUTPUT_FASTERRCNN, 3, num_batch, 100, 21, 600,
                                                    800, 1.0f, 0.3f, thresh_confidence);
}

TEST(DescriptorSetters, RefusedSetLeavesTheDescriptorUnchanged) {
  // The refused call's own Error lines are not this test's concern.
  quill_extra::ScopedLogCapture quiet;
  const float scales[3] = {1.2f, 1.1f, 1.05f};
  const float bad_last_scale[3] = {1.3f, 1.4f, 0.0f};
  const std::vector<Row> rows = {
      // Detection output: every family setter and the compute preference.
      row<Det>("YOLOv4, last scale factor refused", ovraCreateDetectionOutputDescriptor,
               ovraDestroyDetectionOutputDescriptor, [&](Det* d) { return yolov4(d, 1, scales, 0.6f); },
               [&](Det* d) { return yolov4(d, 4, bad_last_scale, 0.2f); }),
      row<Det>("YOLOv4, negative beta", ovraCreateDetectionOutputDescriptor, ovraDestroyDetectionOutputDescriptor,
               [&](Det* d) { return yolov4(d, 1, scales, 0.6f); },
               [&](Det* d) { return yolov4(d, 4, scales, -1.0f); }),
      row<Det>("SSD, num_topk 0", ovraCreateDetectionOutputDescriptor, ovraDestroyDetectionOutputDescriptor,
               [](Det* d) { return ssd(d, 6); }, [](Det* d) { return ssd(d, 0); }),
      row<Det>("RefineDet, object_score 2", ovraCreateDetectionOutputDescriptor, ovraDestroyDetectionOutputDescriptor,
               [](Det* d) { return refinedet(d, 0.01f); }, [](Det* d) { return refinedet(d, 2.0f); }),
      row<Det>("YOLOv3, scale_x_y 0", ovraCreateDetectionOutputDescriptor, ovraDestroyDetectionOutputDescriptor,
               [](Det* d) { return yolov3(d, 1, 1.05f); }, [](Det* d) { return yolov3(d, 2, 0.0f); }),
      row<Det>("PP-YOLO, thresh_nms 2", ovraCreateDetectionOutputDescriptor, ovraDestroyDetectionOutputDescriptor,
               [](Det* d) { return ppyolo(d, 1, 0.45f); }, [](Det* d) { return ppyolo(d, 2, 2.0f); }),
      row<Det>("YOLOv5, width 0", ovraCreateDetectionOutputDescriptor, ovraDestroyDetectionOutputDescriptor,
               [](Det* d) { return yolov5(d, 1, 640); }, [](Det* d) { return yolov5(d, 2, 0); }),
      row<Det>("YOLOv2, nms threshold 2", ovraCreateDetectionOutputDescriptor, ovraDestroyDetectionOutputDescriptor,
               [](Det* d) {
                 return ovraSetYolov2DetectionOutputDescriptor(d, OVRA_DETECTION_OUTPUT_YOLOV2, 20, 5, 4, 1, 0.5f,
                                                               0.45f);
               },
               [](Det* d) {
                 return ovraSetYolov2DetectionOutputDescriptor(d, OVRA_DETECTION_OUTPUT_YOLOV2, 30, 5, 4, 2, 0.5f,
                                                               2.0f);
               }),
      row<Det>("FasterRCNN, confidence threshold 2", ovraCreateDetectionOutputDescriptor,
               ovraDestroyDetectionOutputDescriptor, [](Det* d) { return fasterRcnn(d, 1, 0.05f); },
               [](Det* d) { return fasterRcnn(d, 2, 2.0f); }),
      row<Det>("RetinaNet, more detections than top-k", ovraCreateDetectionOutputDescriptor,
               ovraDestroyDetectionOutputDescriptor,
               [](Det* d) {
                 return ovraSetRetinaDetectionOutputDescriptor(d, OVRA_DETECTION_OUTPUT_RETINANET, 10, 80, 9, 1000,
                                                               0.05f, 0.5f, 100);
               },
               [](Det* d) {
                 return ovraSetRetinaDetectionOutputDescriptor(d, OVRA_DETECTION_OUTPUT_RETINANET, 10, 80, 9, 500,
                                                               0.05f, 0.5f, 600);
               }),
      row<Det>("compute preference 7", ovraCreateDetectionOutputDescriptor, ovraDestroyDetectionOutputDescriptor,
               [&](Det* d) { return yolov4(d, 1, scales, 0.6f); },
               [](Det* d) {
                 return ovraSetDetectionOutputComputePreference(d, static_cast<ovraComputationPreference_t>(7));
               }),
      // RoI pooling and RoI align.
      row<ovraRoipoolStruct>(
          "RoI pool, unsupported rois type", ovraCreateRoipoolDescriptor, ovraDestroyRoipoolDescriptor,
          [](ovraRoipoolStruct* d) { return ovraSetRoipoolDescriptor(d, OVRA_ROIPOOL, 0.0625f, OVRA_ROI_CORNER_BATCHID); },
          [](ovraRoipoolStruct* d) { return ovraSetRoipoolDescriptor(d, OVRA_ROIPOOL, 0.5f, OVRA_ROI_CENTER); }),
      row<ovraRoipoolStruct>("PS RoI pool, group size 0", ovraCreateRoipoolDescriptor, ovraDestroyRoipoolDescriptor,
                             [](ovraRoipoolStruct* d) {
                               return ovraSetPsRoipoolDescriptor(d, OVRA_PSROIPOOL, 21, 7, 0.0625f,
                                                                 OVRA_ROI_BATCHID_CORNER);
                             },
                             [](ovraRoipoolStruct* d) {
                               return ovraSetPsRoipoolDescriptor(d, OVRA_PSROIPOOL, 8, 0, 0.5f,
                                                                 OVRA_ROI_CORNER_BATCHID);
                             }),
      row<ovraRoialignStruct>("RoI align, rois type", ovraCreateRoialignDescriptor, ovraDestroyRoialignDescriptor,
                              [](ovraRoialignStruct* d) {
                                return ovraSetRoialignDescriptor(d, 4, 7, 7, 2, 224, 4, 800, 800,
                                                                 OVRA_POOLING_AVERAGE_COUNT_EXCLUDE_PADDING,
                                                                 OVRA_ROI_CENTER);
                              },
                              [](ovraRoialignStruct* d) {
                                return ovraSetRoialignDescriptor(d, 3, 5, 5, 2, 224, 4, 600, 600,
                                                                 OVRA_POOLING_AVERAGE_COUNT_EXCLUDE_PADDING,
                                                                 OVRA_ROI_BATCHID_CORNER);
                              }),
      row<ovraRoialignStruct>("RoI align v2, pooling mode", ovraCreateRoialignDescriptor, ovraDestroyRoialignDescriptor,
                              [](ovraRoialignStruct* d) {
                                return ovraSetRoialignDescriptorV2(d, 2, OVRA_POOLING_AVERAGE_COUNT_EXCLUDE_PADDING,
                                                                   OVRA_ROI_BATCHID_CORNER, 0.25f);
                              },
                              [](ovraRoialignStruct* d) {
                                return ovraSetRoialignDescriptorV2(d, 0, OVRA_POOLING_MAX, OVRA_ROI_CORNER_BATCHID,
                                                                   0.5f);
                              }),
      row<ovraRoialignStruct>("multi-level RoI align, no strides", ovraCreateRoialignDescriptor,
                              ovraDestroyRoialignDescriptor,
                              [](ovraRoialignStruct* d) {
                                const float strides[2] = {4.f, 8.f};
                                return ovraSetMultiLevelRoialignDescriptor(
                                    d, 2, 2, 56, true, OVRA_POOLING_AVERAGE_COUNT_EXCLUDE_PADDING, 0.f,
                                    OVRA_ROI_BATCHID_CORNER, OVRA_DTYPE_FLOAT, strides);
                              },
                              [](ovraRoialignStruct* d) {
                                return ovraSetMultiLevelRoialignDescriptor(
                                    d, 3, 0, 28, false, OVRA_POOLING_AVERAGE_COUNT_EXCLUDE_PADDING, 1.f,
                                    OVRA_ROI_BATCHID_CORNER, OVRA_DTYPE_HALF, nullptr);
                              }),
      // Decoding and attention descriptors.
      row<ovraTransformerFcTopkStruct>(
          "FC top-k, mode 1", ovraCreateTransformerFcTopkDescriptor, ovraDestroyTransformerFcTopkDescriptor,
          [](ovraTransformerFcTopkStruct* d) {
            return ovraSetTransformerFcTopkDescriptor_v2(d, false, OVRA_DTYPE_HALF, OVRA_TRANSFORMER_BEAM_TOPK_SOFTMAX,
                                                         OVRA_TRANSFORMER_SOFTMAX);
          },
          [](ovraTransformerFcTopkStruct* d) {
            return ovraSetTransformerFcTopkDescriptor_v2(d, true, OVRA_DTYPE_FLOAT,
                                                         static_cast<ovraTransformerFcTopkMode_t>(1),
                                                         static_cast<ovraTransformerSoftmaxMode_t>(1));
          }),
      row<ovraTransformerFcTopkStruct>(
          "FC top-k, INT8 type", ovraCreateTransformerFcTopkDescriptor, ovraDestroyTransformerFcTopkDescriptor,
          [](ovraTransformerFcTopkStruct* d) {
            return ovraSetTransformerFcTopkDescriptor_v2(d, false, OVRA_DTYPE_HALF, OVRA_TRANSFORMER_BEAM_TOPK_SOFTMAX,
                                                         OVRA_TRANSFORMER_SOFTMAX);
          },
          [](ovraTransformerFcTopkStruct* d) {
            return ovraSetTransformerFcTopkDescriptor_v2(d, true, OVRA_DTYPE_INT8, OVRA_TRANSFORMER_BEAM_TOPK_SOFTMAX,
                                                         static_cast<ovraTransformerSoftmaxMode_t>(1));
          }),
      row<ovraTransformerBeamSearchStruct>(
          "beam search, eos outside the vocabulary", ovraCreateTransformerBeamSearchDescriptor,
          ovraDestroyTransformerBeamSearchDescriptor,
          [](ovraTransformerBeamSearchStruct* d) {
            return ovraSetTransformerBeamSearchDescriptor_v2(d, 2, 0.6f, 2, 1000, 0, 0);
          },
          [](ovraTransformerBeamSearchStruct* d) {
            return ovraSetTransformerBeamSearchDescriptor_v2(d, 2, 0.9f, 1000, 1000, 1, 1);
          }),
      row<ovraTransformerEncoderOutputStruct>(
          "encoder output, layernorm mode", ovraCreateTransformerEncoderOutputDescriptor,
          ovraDestroyTransformerEncoderOutputDescriptor,
          [](ovraTransformerEncoderOutputStruct* d) {
            return ovraSetTransformerEncoderOutputDescriptor_v2(d, OVRA_TRANSFORMER_PRE_LAYERNORM, true, 6, 8, 64);
          },
          [](ovraTransformerEncoderOutputStruct* d) {
            return ovraSetTransformerEncoderOutputDescriptor_v2(d, static_cast<ovraTransformerLayernormMode_t>(9),
                                                                false, 3, 4, 32);
          }),
      row<ovraRelPositionMultiHeadAttentionStruct>(
          "relative-position attention, mask implementation", ovraCreateRelPositionMultiHeadAttentionDescriptor,
          ovraDestroyRelPositionMultiHeadAttentionDescriptor,
          [](ovraRelPositionMultiHeadAttentionStruct* d) {
            return ovraSetRelPositionMultiHeadAttentionDescriptor(d, -1e4f, OVRA_ATTN_MASK_NTT,
                                                                  OVRA_REL_POS_ATTN_MASK_SOFTMAX);
          },
          [](ovraRelPositionMultiHeadAttentionStruct* d) {
            return ovraSetRelPositionMultiHeadAttentionDescriptor(
                d, -5.f, OVRA_ATTN_MASK_NTT, static_cast<ovraRelPosAttnMaskImplType_t>(7));
          }),
      row<ovraFlashAttentionStruct>(
          "flash attention, dropout 1", ovraCreateFlashAttentionDescriptor, ovraDestroyFlashAttentionDescriptor,
          [](ovraFlashAttentionStruct* d) {
            return ovraSetFlashAttentionDescriptor(d, OVRA_DTYPE_FLOAT, OVRA_ACTIVATION_HIGH_PRECISION,
                                                   OVRA_ATTN_MASK_CAUSAL, true, false, false, 64, 64, 0.0f, 0.125f);
          },
          [](ovraFlashAttentionStruct* d) {
            return ovraSetFlashAttentionDescriptor(d, OVRA_DTYPE_FLOAT, OVRA_ACTIVATION_HIGH_PRECISION,
                                                   OVRA_ATTN_MASK_NONE, true, false, true, 128, 128, 1.0f, 0.5f);
          }),
      row<ovraFlashAttentionStruct>(
          "flash attention backward, scale 2", ovraCreateFlashAttentionDescriptor, ovraDestroyFlashAttentionDescriptor,
          [](ovraFlashAttentionStruct* d) {
            return ovraSetFlashAttentionBackwardDescriptor(d, OVRA_DTYPE_FLOAT, OVRA_ACTIVATION_HIGH_PRECISION,
                                                           OVRA_ATTN_MASK_CAUSAL, true, false, false, 64, 64, 0.1f,
                                                           0.125f);
          },
          [](ovraFlashAttentionStruct* d) {
            return ovraSetFlashAttentionBackwardDescriptor(d, OVRA_DTYPE_FLOAT, OVRA_ACTIVATION_HIGH_PRECISION,
                                                           OVRA_ATTN_MASK_NONE, true, true, true, 32, 32, 0.2f, 2.0f);
          }),
      row<ovraFlashAttentionStruct>(
          "flash attention sliding window, dilation 2", ovraCreateFlashAttentionDescriptor,
          ovraDestroyFlashAttentionDescriptor,
          [](ovraFlashAttentionStruct* d) { return ovraSetFlashAttentionSlidingWindowSize(d, 16, 0, 1); },
          [](ovraFlashAttentionStruct* d) { return ovraSetFlashAttentionSlidingWindowSize(d, 32, 8, 2); }),
      row<ovraWindowAttentionStruct>(
          "window attention, INT8 compute", ovraCreateWindowAttentionDescriptor, ovraDestroyWindowAttentionDescriptor,
          [](ovraWindowAttentionStruct* d) {
            return ovraSetWindowAttentionDescriptor(d, OVRA_DTYPE_FLOAT, OVRA_ACTIVATION_HIGH_PRECISION, 0.125f, true);
          },
          [](ovraWindowAttentionStruct* d) {
            return ovraSetWindowAttentionDescriptor(d, OVRA_DTYPE_INT8, OVRA_ACTIVATION_HIGH_PRECISION, 0.5f, false);
          }),
      row<ovraWindowAttentionQuantizeStruct>(
          "window attention quantize, sum type", ovraCreateWindowAttentionQuantizeDescriptor,
          ovraDestroyWindowAttentionQuantizeDescriptor,
          [](ovraWindowAttentionQuantizeStruct* d) {
            return ovraSetWindowAttentionQuantizeDescriptor(d, 1, 1.f, 2, 1.f, 3, 1.f, 4, 1.f, 5, 1.f, false, 0, 1.f,
                                                            false, 0, 1.f, OVRA_DTYPE_INT32);
          },
          [](ovraWindowAttentionQuantizeStruct* d) {
            return ovraSetWindowAttentionQuantizeDescriptor(d, 6, 2.f, 7, 2.f, 8, 2.f, 9, 2.f, 10, 2.f, false, 0, 2.f,
                                                            false, 0, 2.f, OVRA_DTYPE_INT16);
          }),
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    r.run();
  }
}

}  // namespace
