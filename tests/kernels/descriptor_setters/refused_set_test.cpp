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
#include "kernels/transformer_attention/transformer_attention.h"
#include "kernels/transformer_beam_search/transformer_beam_search.h"
#include "kernels/transformer_encoder_output/transformer_encoder_output.h"
#include "kernels/transformer_fc_topk/transformer_fc_topk.h"
#include "kernels/transformer_ffn/transformer_ffn.h"
#include "kernels/transformer_self_attn/transformer_self_attn.h"
#include "ovra_extra.h"
#include "support/device_tensor.h"
#include "support/log_lines.h"

namespace {

using ovra_test::Descriptor;

// One case of the table below: run does the whole create, valid set, refused set, compare and
// destroy cycle, so the loop at the end can drive every descriptor type through one signature
// whatever its struct.
struct Row {
  std::string name;
  std::function<void()> run;
};

// One row: create, a valid set, a refused set that must change nothing,
// destroy. S is the descriptor's struct (its bytes are compared whole: the
// same object before and after, so padding compares equal too). Arguments are
// refused with BAD_PARAM; a source descriptor that cannot be read, with the
// status of its read.
template <typename S>
Row row(const std::string& name, ovraStatus_t (*create)(S**), ovraStatus_t (*destroy)(S*),
        std::function<ovraStatus_t(S*)> valid, std::function<ovraStatus_t(S*)> refused,
        ovraStatus_t refused_status = OVRA_STATUS_BAD_PARAM) {
  // The lambda copies create, destroy, valid, refused and refused_status, so the Row outlives this
  // call. The std::function arguments bring along whatever they captured by reference (the scale
  // arrays, Descriptor objects and memory of the test body), which stay alive until the loop over
  // rows ends.
  return {name, [=] {
            S* d = nullptr;
            // ASSERT_EQ in a void lambda returns from the lambda only: a failed create or valid
            // set ends this row and the loop moves on to the next one.
            ASSERT_EQ(create(&d), OVRA_STATUS_SUCCESS);
            // The snapshot must hold a descriptor that a successful set has fully written, not the
            // state create leaves behind, or a refused set that writes the same defaults would go
            // unseen.
            ASSERT_EQ(valid(d), OVRA_STATUS_SUCCESS);
            // Both buffers are sizeof(S) bytes, and the same object is copied twice, so padding
            // bytes hold whatever they held and compare equal unless a write touches them.
            std::vector<unsigned char> before(sizeof(S)), after(sizeof(S));
            // The snapshot sits between the two sets. Handle and pointer fields compare by their
            // value, not by what they point to, so changes behind a handle need their own check
            // (see the position embedding row).
            std::memcpy(before.data(), d, sizeof(S));
            // EXPECT rather than ASSERT: a wrong status is reported and the byte comparison still
            // runs, so one row can show both problems.
            EXPECT_EQ(refused(d), refused_status);
            std::memcpy(after.data(), d, sizeof(S));
            // Vector equality compares every byte, and gtest prints both vectors when they differ,
            // which shows which offsets the refused call wrote.
            EXPECT_EQ(after, before);
            destroy(d);
          }};
}

using Det = ovraDetectionOutputStruct;

// Fixed SSD arguments with only num_topk open: the valid row passes 6 and the refused row 0, which
// the setter refuses with BAD_PARAM.
ovraStatus_t ssd(Det* d, int num_topk) {
  return ovraSetSsdDetectionOutputDescriptor_v2(d, OVRA_DETECTION_OUTPUT_SSD, 2, 2, 3, 8, 1, 0, 1, 0, 1, num_topk, 10,
                                                0.3f, 0.45f, 1.0f, 0.0f);
}
// Only object_score varies: 0.01 in the valid row and 2.0 in the refused one, outside the range
// the setter accepts.
ovraStatus_t refinedet(Det* d, float object_score) {
  return ovraSetRefinedetDetectionOutputDescriptor_v2(d, OVRA_DETECTION_OUTPUT_REFINEDET, 4, 2, 3, 8, 1, 0, 1, 0, 1, 6,
                                                      10, 0.3f, 0.45f, 1.0f, 0.0f, object_score);
}
// num_batch differs between the valid call (1) and the refused ones (4), so a num_batch stored
// before the scale factors or beta were checked would show in the byte comparison. scales points
// to three floats.
ovraStatus_t yolov4(Det* d, int num_batch, const float* scales, float beta) {
  return ovraSetYolov4DetectionOutputDescriptor(d, OVRA_DETECTION_OUTPUT_YOLOV4, num_batch, 3, 3, 80, 5, 100, 416, 416,
                                                0.5f, 0.45f, scales, beta, OVRA_DIOU_NMS);
}
// The refused call changes num_batch from 1 to 2 along with the refused scale_x_y of 0, so an
// early write of the batch count would be visible.
ovraStatus_t yolov3(Det* d, int num_batch, float scale_x_y) {
  return ovraSetYolov3DetectionOutputDescriptor_v2(d, OVRA_DETECTION_OUTPUT_YOLOV3, num_batch, 3, 3, 80, 5, 100, 416,
                                                   416, 0, scale_x_y, 1.0f, 1.0f, 0.5f, 0.45f);
}
// num_batch 1 becomes 2 in the refused call, whose thresh_nms of 2.0 is refused.
ovraStatus_t ppyolo(Det* d, int num_batch, float thresh_nms) {
  return ovraSetPpyoloDetectionOutputDescriptor(d, OVRA_DETECTION_OUTPUT_PPYOLO, num_batch, 3, 3, 80, 5, 100, 608, 608,
                                                1, 1.05f, 1.0f, 1.0f, 0.5f, thresh_nms);
}
// The refused call pairs num_batch 2 with a width_image of 0; the valid one uses 1 and 640.
ovraStatus_t yolov5(Det* d, int num_batch, int width_image) {
  return ovraSetYolov5DetectionOutputDescriptor(d, OVRA_DETECTION_OUTPUT_YOLOV5, num_batch, 3, 3, 80, 5, 100, 640,
                                                width_image, 0.5f, 0.45f);
}
// Here num_batch is the fourth argument, after the mode and 3; the refused call pairs batch 2 with
// a confidence threshold of 2.0.
ovraStatus_t fasterRcnn(Det* d, int num_batch, float thresh_confidence) {
  return ovraSetFasterRCNNDetectionOutputDescriptor(d, OVRA_DETECTION_OUTPUT_FASTERRCNN, 3, num_batch, 100, 21, 600,
                                                    800, 1.0f, 0.3f, thresh_confidence);
}

using Attn = ovraTransformerAttentionStruct;

// type is cast to the position embedding enum without a check: the valid rows pass 1 and the
// refused rows 2 and 5.
ovraStatus_t positionEmbedding(Attn* d, int type, ovraTensorDescriptor_t bias_desc, void* bias,
                               ovraTensorDescriptor_t offset_desc, void* offset) {
  // static storage gives the two rotary outputs the same addresses in every call, so those pointer
  // arguments can never by themselves make the refused call's bytes differ from the valid call's.
  static int rotary[2];
  return ovraSetTransformerAttentionDescriptorPositionEmbedding(
      d, static_cast<ovraTransformerAttentionPositionEmbeddingType_t>(type), bias_desc, bias, offset_desc, offset,
      nullptr, &rotary[0], nullptr, &rotary[1]);
}

// The layout, data type and dimensions a tensor descriptor holds.
std::vector<int> shapeOf(ovraTensorDescriptor_t t) {
  // The starting values stay in place if the getter fails; the EXPECT reports that failure and the
  // vector is still built.
  ovraTensorLayout_t layout = OVRA_LAYOUT_ARRAY;
  ovraDataType_t dtype = OVRA_DTYPE_INVALID;
  int dim_nb = 0;
  // Room for eight extents; the descriptors read here have rank three at most (bias_a [12, 16],
  // bias_b [3, 4, 5]).
  int dims[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(ovraGetTensorDescriptor(t, &layout, &dtype, &dim_nb, dims), OVRA_STATUS_SUCCESS);
  // Layout and data type lead the vector, so a change to either alone also makes two results
  // differ. Example: bias_a gives {layout, HALF, 2, 12, 16}.
  std::vector<int> shape = {static_cast<int>(layout), static_cast<int>(dtype), dim_nb};
  shape.insert(shape.end(), dims, dims + dim_nb);
  return shape;
}

using Ffn = ovraTransformerFFNStruct;

// The valid row passes use_quantify_offset false with hidden 512 (second size 2048); the refused
// row passes true with 1024 (4096), so any size written before the refusal would differ.
ovraStatus_t ffnQat(Ffn* d, bool use_quantify_offset, int hidden) {
  return ovraSetTransformerFFNQATDescriptor(d, OVRA_ACTIVATION_GELU, OVRA_TRANSFORMER_PRE_LAYERNORM_OUTSIDE_RESIDUAL,
                                            true, false, true, use_quantify_offset, true, true, false, true, true,
                                            true, 1e-5f, 0.f, 0.f, hidden, 4 * hidden, OVRA_DTYPE_FLOAT);
}

using SelfAttn = ovraTransformerSelfAttnStruct;

// The third size is heads * 64: 512 for the valid 8 heads, 1024 for the refused 16. structure is
// cast without a check, 1 in the valid row and 6 in the refused one.
ovraStatus_t selfAttnV2(SelfAttn* d, int heads, int structure) {
  return ovraSetTransformerSelfAttnDescriptor_v2(d, heads, 64, 64, heads * 64, 0.125f, 1, 2.f, 3, 4.f, 5, 6.f, 7, 8.f,
                                                 static_cast<ovraTransformerLayernormResidualStructure_t>(structure),
                                                 OVRA_TRANSFORMER_SELF_ATTN_ENCODER_MASK, true, true);
}
// Sizes follow heads * 32: 256 for 8 heads, 512 for 16. The valid row uses HALF compute with
// structure 5; one refused row uses INT8 with structure 2, the other FLOAT with structure 8.
ovraStatus_t selfAttnQat(SelfAttn* d, int heads, ovraDataType_t compute_dtype, int structure) {
  return ovraSetTransformerSelfAttnQATParameters(d, heads, 32, 32, heads * 32, 0.5f, 1e-5f, true, true, false, true,
                                                 true, false, true, false, false, true, true, true, false, true,
                                                 compute_dtype,
                                                 static_cast<ovraTransformerLayernormResidualStructure_t>(structure),
                                                 OVRA_TRANSFORMER_SELF_ATTN_MIX_MASK);
}

// Each row creates and destroys its own descriptor, so rows share nothing but the locals of this
// test body.
TEST(DescriptorSetters, RefusedSetLeavesTheDescriptorUnchanged) {
  // The refused call's own Error lines are not this test's concern.
  quill_extra::ScopedLogCapture quiet;
  // The valid scale factors used by every YOLOv4 row and by the compute preference row.
  const float scales[3] = {1.2f, 1.1f, 1.05f};
  // The first two factors differ from the valid ones and only the last is refused: copying the
  // leading factors before checking the last would change the descriptor's bytes.
  const float bad_last_scale[3] = {1.3f, 1.4f, 0.0f};
  // Position embedding sources; the last one is too wide for the 32-bit read
  // the setter copies through.
  Descriptor bias_a(OVRA_DTYPE_HALF, {12, 16}), bias_b(OVRA_DTYPE_FLOAT, {3, 4, 5});
  // The second extent of offset_too_wide is 2^32, which no 32-bit integer holds; the setter
  // reports NUMERICAL_OVERFLOW for it (see the row that expects that status).
  Descriptor offset_a(OVRA_DTYPE_INT32, {2, 12}), offset_too_wide(OVRA_DTYPE_INT32, {2, int64_t{1} << 32});
  // Two slots each, so the valid call passes element 0 and the refused calls element 1: a pointer
  // stored before the refusal would hold a different address and show in the bytes.
  int bias_mem[2], offset_mem[2];
  // Shared by both position embedding rows; it captures the descriptors and memory by reference,
  // which live until the loop ends.
  const auto valid_embedding = [&](Attn* d) {
    return positionEmbedding(d, 1, bias_a.desc, &bias_mem[0], offset_a.desc, &offset_mem[0]);
  };
  // Every row is built before any runs, and the lambdas that capture by reference rely on the
  // locals above lasting through the whole loop.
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
                 // Valid YOLOv2 set; the refused call changes 20 to 30 and 1 to 2 so that early
                 // writes of those fields would be seen.
                 return ovraSetYolov2DetectionOutputDescriptor(d, OVRA_DETECTION_OUTPUT_YOLOV2, 20, 5, 4, 1, 0.5f,
                                                               0.45f);
               },
               [](Det* d) {
                 // The 2.0 in last place is the refused NMS threshold, per the row name.
                 return ovraSetYolov2DetectionOutputDescriptor(d, OVRA_DETECTION_OUTPUT_YOLOV2, 30, 5, 4, 2, 0.5f,
                                                               2.0f);
               }),
      row<Det>("FasterRCNN, confidence threshold 2", ovraCreateDetectionOutputDescriptor,
               ovraDestroyDetectionOutputDescriptor, [](Det* d) { return fasterRcnn(d, 1, 0.05f); },
               [](Det* d) { return fasterRcnn(d, 2, 2.0f); }),
      row<Det>("RetinaNet, more detections than top-k", ovraCreateDetectionOutputDescriptor,
               ovraDestroyDetectionOutputDescriptor,
               [](Det* d) {
                 // Valid RetinaNet set: 1000 before the two thresholds and 100 after them.
                 return ovraSetRetinaDetectionOutputDescriptor(d, OVRA_DETECTION_OUTPUT_RETINANET, 10, 80, 9, 1000,
                                                               0.05f, 0.5f, 100);
               },
               [](Det* d) {
                 // The last count, 600, exceeds the 500 before the thresholds, the case the row
                 // name calls more detections than top-k.
                 return ovraSetRetinaDetectionOutputDescriptor(d, OVRA_DETECTION_OUTPUT_RETINANET, 10, 80, 9, 500,
                                                               0.05f, 0.5f, 600);
               }),
      row<Det>("compute preference 7", ovraCreateDetectionOutputDescriptor, ovraDestroyDetectionOutputDescriptor,
               [&](Det* d) { return yolov4(d, 1, scales, 0.6f); },
               [](Det* d) {
                 // 7 is cast without a check; the descriptor state being protected is the one the
                 // valid YOLOv4 call left.
                 return ovraSetDetectionOutputComputePreference(d, static_cast<ovraComputationPreference_t>(7));
               }),
      // RoI pooling and RoI align.
      row<ovraRoipoolStruct>(
          "RoI pool, unsupported rois type", ovraCreateRoipoolDescriptor, ovraDestroyRoipoolDescriptor,
          [](ovraRoipoolStruct* d) { return ovraSetRoipoolDescriptor(d, OVRA_ROIPOOL, 0.0625f, OVRA_ROI_CORNER_BATCHID); },
          [](ovraRoipoolStruct* d) { return ovraSetRoipoolDescriptor(d, OVRA_ROIPOOL, 0.5f, OVRA_ROI_CENTER); }),
      row<ovraRoipoolStruct>("PS RoI pool, group size 0", ovraCreateRoipoolDescriptor, ovraDestroyRoipoolDescriptor,
                             [](ovraRoipoolStruct* d) {
                               // Valid PS RoI pool set with 21 and 7 ahead of the scale.
                               return ovraSetPsRoipoolDescriptor(d, OVRA_PSROIPOOL, 21, 7, 0.0625f,
                                                                 OVRA_ROI_BATCHID_CORNER);
                             },
                             [](ovraRoipoolStruct* d) {
                               // Group size 0 is refused; 21 also becomes 8 and the rois type
                               // changes, so an early write of either would be seen.
                               return ovraSetPsRoipoolDescriptor(d, OVRA_PSROIPOOL, 8, 0, 0.5f,
                                                                 OVRA_ROI_CORNER_BATCHID);
                             }),
      row<ovraRoialignStruct>("RoI align, rois type", ovraCreateRoialignDescriptor, ovraDestroyRoialignDescriptor,
                              [](ovraRoialignStruct* d) {
                                // This setter accepts OVRA_ROI_CENTER here and refuses
                                // OVRA_ROI_BATCHID_CORNER in the refused call, while the V2 setter
                                // in the next row accepts OVRA_ROI_BATCHID_CORNER.
                                return ovraSetRoialignDescriptor(d, 4, 7, 7, 2, 224, 4, 800, 800,
                                                                 OVRA_POOLING_AVERAGE_COUNT_EXCLUDE_PADDING,
                                                                 OVRA_ROI_CENTER);
                              },
                              [](ovraRoialignStruct* d) {
                                // Every size also changes (4 to 3, 7 to 5, 800 to 600), so a
                                // partial write before the rois type check would change the bytes.
                                return ovraSetRoialignDescriptor(d, 3, 5, 5, 2, 224, 4, 600, 600,
                                                                 OVRA_POOLING_AVERAGE_COUNT_EXCLUDE_PADDING,
                                                                 OVRA_ROI_BATCHID_CORNER);
                              }),
      row<ovraRoialignStruct>("RoI align v2, pooling mode", ovraCreateRoialignDescriptor, ovraDestroyRoialignDescriptor,
                              [](ovraRoialignStruct* d) {
                                // Valid V2 set with average pooling that excludes padding.
                                return ovraSetRoialignDescriptorV2(d, 2, OVRA_POOLING_AVERAGE_COUNT_EXCLUDE_PADDING,
                                                                   OVRA_ROI_BATCHID_CORNER, 0.25f);
                              },
                              [](ovraRoialignStruct* d) {
                                // OVRA_POOLING_MAX is refused by this setter; the first count and
                                // the scale change too.
                                return ovraSetRoialignDescriptorV2(d, 0, OVRA_POOLING_MAX, OVRA_ROI_CORNER_BATCHID,
                                                                   0.5f);
                              }),
      row<ovraRoialignStruct>("multi-level RoI align, no strides", ovraCreateRoialignDescriptor,
                              ovraDestroyRoialignDescriptor,
                              [](ovraRoialignStruct* d) {
                                // The stride array lives only for the duration of the call.
                                const float strides[2] = {4.f, 8.f};
                                return ovraSetMultiLevelRoialignDescriptor(
                                    d, 2, 2, 56, true, OVRA_POOLING_AVERAGE_COUNT_EXCLUDE_PADDING, 0.f,
                                    OVRA_ROI_BATCHID_CORNER, OVRA_DTYPE_FLOAT, strides);
                              },
                              [](ovraRoialignStruct* d) {
                                // A NULL stride pointer with a 0 count is refused, and the other
                                // arguments (3, 28, false, 1.f, HALF) differ from the valid call.
                                return ovraSetMultiLevelRoialignDescriptor(
                                    d, 3, 0, 28, false, OVRA_POOLING_AVERAGE_COUNT_EXCLUDE_PADDING, 1.f,
                                    OVRA_ROI_BATCHID_CORNER, OVRA_DTYPE_HALF, nullptr);
                              }),
      // Decoding and attention descriptors.
      row<ovraTransformerFcTopkStruct>(
          "FC top-k, mode 1", ovraCreateTransformerFcTopkDescriptor, ovraDestroyTransformerFcTopkDescriptor,
          [](ovraTransformerFcTopkStruct* d) {
            // Valid FC top-k set, shared by both FC top-k rows.
            return ovraSetTransformerFcTopkDescriptor_v2(d, false, OVRA_DTYPE_HALF, OVRA_TRANSFORMER_BEAM_TOPK_SOFTMAX,
                                                         OVRA_TRANSFORMER_SOFTMAX);
          },
          [](ovraTransformerFcTopkStruct* d) {
            // Both enum arguments are the cast value 1; the boolean and data type also change.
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
            // INT8 is refused here while HALF and FLOAT are not; the softmax mode is the cast
            // value 1.
            return ovraSetTransformerFcTopkDescriptor_v2(d, true, OVRA_DTYPE_INT8, OVRA_TRANSFORMER_BEAM_TOPK_SOFTMAX,
                                                         static_cast<ovraTransformerSoftmaxMode_t>(1));
          }),
      row<ovraTransformerBeamSearchStruct>(
          "beam search, eos outside the vocabulary", ovraCreateTransformerBeamSearchDescriptor,
          ovraDestroyTransformerBeamSearchDescriptor,
          [](ovraTransformerBeamSearchStruct* d) {
            // Valid beam search set with 2 and 1000 in the third and fourth places.
            return ovraSetTransformerBeamSearchDescriptor_v2(d, 2, 0.6f, 2, 1000, 0, 0);
          },
          [](ovraTransformerBeamSearchStruct* d) {
            // The third argument equals the fourth, 1000, one past the last id 0 to 999 of a
            // vocabulary that size, as the row name describes.
            return ovraSetTransformerBeamSearchDescriptor_v2(d, 2, 0.9f, 1000, 1000, 1, 1);
          }),
      row<ovraTransformerEncoderOutputStruct>(
          "encoder output, layernorm mode", ovraCreateTransformerEncoderOutputDescriptor,
          ovraDestroyTransformerEncoderOutputDescriptor,
          [](ovraTransformerEncoderOutputStruct* d) {
            // Valid encoder output set.
            return ovraSetTransformerEncoderOutputDescriptor_v2(d, OVRA_TRANSFORMER_PRE_LAYERNORM, true, 6, 8, 64);
          },
          [](ovraTransformerEncoderOutputStruct* d) {
            // Layernorm mode 9 is cast without a check; the other arguments all change as well.
            return ovraSetTransformerEncoderOutputDescriptor_v2(d, static_cast<ovraTransformerLayernormMode_t>(9),
                                                                false, 3, 4, 32);
          }),
      row<ovraRelPositionMultiHeadAttentionStruct>(
          "relative-position attention, mask implementation", ovraCreateRelPositionMultiHeadAttentionDescriptor,
          ovraDestroyRelPositionMultiHeadAttentionDescriptor,
          [](ovraRelPositionMultiHeadAttentionStruct* d) {
            // Valid relative-position attention set.
            return ovraSetRelPositionMultiHeadAttentionDescriptor(d, -1e4f, OVRA_ATTN_MASK_NTT,
                                                                  OVRA_REL_POS_ATTN_MASK_SOFTMAX);
          },
          [](ovraRelPositionMultiHeadAttentionStruct* d) {
            // Mask implementation 7 is cast without a check; the first argument also changes from
            // -1e4 to -5.
            return ovraSetRelPositionMultiHeadAttentionDescriptor(
                d, -5.f, OVRA_ATTN_MASK_NTT, static_cast<ovraRelPosAttnMaskImplType_t>(7));
          }),
      row<ovraFlashAttentionStruct>(
          "flash attention, dropout 1", ovraCreateFlashAttentionDescriptor, ovraDestroyFlashAttentionDescriptor,
          [](ovraFlashAttentionStruct* d) {
            // Valid forward flash attention set with dropout 0.0.
            return ovraSetFlashAttentionDescriptor(d, OVRA_DTYPE_FLOAT, OVRA_ACTIVATION_HIGH_PRECISION,
                                                   OVRA_ATTN_MASK_CAUSAL, true, false, false, 64, 64, 0.0f, 0.125f);
          },
          [](ovraFlashAttentionStruct* d) {
            // Dropout 1.0 is refused; mask type, flags and sizes change too.
            return ovraSetFlashAttentionDescriptor(d, OVRA_DTYPE_FLOAT, OVRA_ACTIVATION_HIGH_PRECISION,
                                                   OVRA_ATTN_MASK_NONE, true, false, true, 128, 128, 1.0f, 0.5f);
          }),
      row<ovraFlashAttentionStruct>(
          "flash attention backward, scale 2", ovraCreateFlashAttentionDescriptor, ovraDestroyFlashAttentionDescriptor,
          [](ovraFlashAttentionStruct* d) {
            // Valid backward set with scale 0.125.
            return ovraSetFlashAttentionBackwardDescriptor(d, OVRA_DTYPE_FLOAT, OVRA_ACTIVATION_HIGH_PRECISION,
                                                           OVRA_ATTN_MASK_CAUSAL, true, false, false, 64, 64, 0.1f,
                                                           0.125f);
          },
          [](ovraFlashAttentionStruct* d) {
            // Scale 2.0 is refused; flags, sizes and dropout also differ.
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
            // Valid window attention set.
            return ovraSetWindowAttentionDescriptor(d, OVRA_DTYPE_FLOAT, OVRA_ACTIVATION_HIGH_PRECISION, 0.125f, true);
          },
          [](ovraWindowAttentionStruct* d) {
            // INT8 compute is refused; the scale and flag change as well.
            return ovraSetWindowAttentionDescriptor(d, OVRA_DTYPE_INT8, OVRA_ACTIVATION_HIGH_PRECISION, 0.5f, false);
          }),
      row<ovraWindowAttentionQuantizeStruct>(
          "window attention quantize, sum type", ovraCreateWindowAttentionQuantizeDescriptor,
          ovraDestroyWindowAttentionQuantizeDescriptor,
          [](ovraWindowAttentionQuantizeStruct* d) {
            // Valid quantize set with an INT32 sum type.
            return ovraSetWindowAttentionQuantizeDescriptor(d, 1, 1.f, 2, 1.f, 3, 1.f, 4, 1.f, 5, 1.f, false, 0, 1.f,
                                                            false, 0, 1.f, OVRA_DTYPE_INT32);
          },
          [](ovraWindowAttentionQuantizeStruct* d) {
            // Every paired value moves from 1..5 to 6..10 and every scale from 1 to 2, and the
            // INT16 sum type is refused, so any value stored before that check would show.
            return ovraSetWindowAttentionQuantizeDescriptor(d, 6, 2.f, 7, 2.f, 8, 2.f, 9, 2.f, 10, 2.f, false, 0, 2.f,
                                                            false, 0, 2.f, OVRA_DTYPE_INT16);
          }),
      row<Attn>("attention position embedding, NULL token offset", ovraCreateTransformerAttentionDescriptor,
                ovraDestroyTransformerAttentionDescriptor, valid_embedding,
                [&](Attn* d) { return positionEmbedding(d, 2, bias_b.desc, &bias_mem[1], offset_a.desc, nullptr); }),
      row<Attn>(
          "attention position embedding, unreadable token offset shape", ovraCreateTransformerAttentionDescriptor,
          ovraDestroyTransformerAttentionDescriptor, valid_embedding,
          [&](Attn* d) {
            // The copied shapes live behind the descriptor's own handles: they stay too.
            const std::vector<int> bias_before = shapeOf(d->position_embedding_bias_desc);
            // The byte comparison sees only the bias handle, not the shape copied behind it, so
            // the shape is read before the refused call; bias_b (FLOAT [3, 4, 5]) differs from
            // bias_a in every field.
            const ovraStatus_t status =
                positionEmbedding(d, 5, bias_b.desc, &bias_mem[1], offset_too_wide.desc, &offset_mem[1]);
            // The shape must match even though the refused call passed a different bias; the
            // offset read that overflows comes after the bias in the argument list.
            EXPECT_EQ(shapeOf(d->position_embedding_bias_desc), bias_before);
            // The status goes back to the row, which expects NUMERICAL_OVERFLOW rather than
            // BAD_PARAM.
            return status;
          },
          OVRA_STATUS_NUMERICAL_OVERFLOW),
      // Feed-forward and self-attention QAT descriptors.
      row<Ffn>("FFN QAT, offset quantisation", ovraCreateTransformerFFNDescriptor, ovraDestroyTransformerFFNDescriptor,
               [](Ffn* d) { return ffnQat(d, false, 512); }, [](Ffn* d) { return ffnQat(d, true, 1024); }),
      row<SelfAttn>("self-attention, structure 6", ovraCreateTransformerSelfAttnDescriptor,
                    ovraDestroyTransformerSelfAttnDescriptor, [](SelfAttn* d) { return selfAttnV2(d, 8, 1); },
                    [](SelfAttn* d) { return selfAttnV2(d, 16, 6); }),
      row<SelfAttn>("self-attention QAT, INT8 compute", ovraCreateTransformerSelfAttnDescriptor,
                    ovraDestroyTransformerSelfAttnDescriptor,
                    [](SelfAttn* d) { return selfAttnQat(d, 8, OVRA_DTYPE_HALF, 5); },
                    [](SelfAttn* d) { return selfAttnQat(d, 16, OVRA_DTYPE_INT8, 2); }),
      row<SelfAttn>("self-attention QAT, structure 8", ovraCreateTransformerSelfAttnDescriptor,
                    ovraDestroyTransformerSelfAttnDescriptor,
                    [](SelfAttn* d) { return selfAttnQat(d, 8, OVRA_DTYPE_HALF, 5); },
                    [](SelfAttn* d) { return selfAttnQat(d, 16, OVRA_DTYPE_FLOAT, 8); }),
  };
  // Rows run in their listed order; the trace names the row in any failure message.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    r.run();
  }
}

}  // namespace
