/*
 * Declares the host launch stubs of the detection-output kernels, one or more per family, each
 * with a fixed parameter list, together with the fixed-layout records that carry per-map device
 * addresses and extents by value. Most families have a single-launch Union kernel and a Block
 * variant. Several Block variants are split into stages that hand buffers on: a decode stage fills
 * decode and decode_counts, a ReduceNMS stage reads them and fills nms and nms_counts, and a top-k
 * stage reads those and writes output and output_size. Each stage therefore needs the one before
 * it to have run. Templated stubs come in float and half instances; the non-template ones take
 * void pointers and carry the element type as a run-time argument (is_float or dtype).
 */
#ifndef OVRA_EXTRA_KERNELS_DETECTION_OUTPUT_DETECTION_OUTPUT_KERNELS_H_
#define OVRA_EXTRA_KERNELS_DETECTION_OUTPUT_DETECTION_OUTPUT_KERNELS_H_
// Host launch stubs of the detection-output kernels (their device code is in
// the *_device.cpp units of this folder; what they compute: docs/kernels.md,
// "Detection output") and the by-value records they take. Platform headers
// only: device units include it too.
#include <cstdint>

#include "core/launch_stub.h"
#include "ovra.h"
#include "ovra_extra/detection_output.h"

// Most feature maps a YOLO-family kernel takes (slots of YoloParam).
#define MAX_FEATURE_MAP_NUM 8
// Pyramid levels of the RetinaNet kernels.
#define RETINA_FEATURE_MAP_NUM 5

// Per-map facts of a YOLO-family call, by value (160 bytes). Slot i
// describes input i; slots from num_input on are zero.
struct YoloParam {
  // Device addresses are stored as 64-bit integers rather than pointers, so the record's layout
  // does not depend on how wide a host pointer is.
  uint64_t input_ptr[MAX_FEATURE_MAP_NUM];
  // Height and width are kept per map in 32-bit fields, so a record holds the extents of up to
  // MAX_FEATURE_MAP_NUM maps of different sizes.
  int32_t input_h[MAX_FEATURE_MAP_NUM];
  int32_t input_w[MAX_FEATURE_MAP_NUM];
  // One float per map. Like the other per-map arrays, it is indexed by the same slot as input_ptr.
  float scale_x_y[MAX_FEATURE_MAP_NUM];
};
// The record is passed by value to the device, so host and device must agree on its layout. The
// size is 8*8 + 8*4 + 8*4 + 8*4 = 64 + 32 + 32 + 32 = 160 bytes. Adding a field or changing
// MAX_FEATURE_MAP_NUM breaks this assert until the expected size is updated.
static_assert(sizeof(YoloParam) == 160, "YoloParam is 160 bytes");
// The alignment comes from the leading uint64_t array. No padding is needed, because every later
// field is a 4-byte type and 160 is a multiple of 8.
static_assert(alignof(YoloParam) == 8, "YoloParam has 8-byte alignment");

// Pyramid of a RetinaNet call, by value (120 bytes): score map of level i
// at input_ptr[i], box map at input_ptr[i + levels].
struct RetinaParam {
  // There are 2 * 5 = 10 address slots: slots 0 to 4 hold score maps and slots 5 to 9 hold box
  // maps. For example, level 3 has its score map at slot 3 and its box map at slot 8.
  uint64_t input_ptr[2 * RETINA_FEATURE_MAP_NUM];
  // Only one height and one width are kept per level, so a level's score map and box map are
  // described by the same extents.
  int32_t input_h[RETINA_FEATURE_MAP_NUM];
  int32_t input_w[RETINA_FEATURE_MAP_NUM];
};
// The size is 10*8 + 5*4 + 5*4 = 80 + 20 + 20 = 120 bytes. This record has no alignment assert,
// although its uint64_t members give it 8-byte alignment all the same.
static_assert(sizeof(RetinaParam) == 120, "RetinaParam is 120 bytes");

// ---- SSD, RefineDet ---------------------------------------------------------------
#define OVRA_SSD_PARAMS(T)                                                                                       \
  (T * input0, T * input1, T * bias, T * output, void* output_size, T* workspace, int num_batch, int num_box,    \
   int num_class, int share_location, int background_label_id, int code_type, int variance_encoded_in_target,   \
   int clip, int num_topk, int num_keep, int core_boxes, int core_classes, float thresh_confidence,             \
   float thresh_nms, float eta, float min_thresh_nms, int is_float, bool merge_result)
// The names must follow the same order as OVRA_SSD_PARAMS, because the stub macro forwards them
// position by position. If two neighbouring ints, such as num_topk and num_keep, are swapped in
// only one of the lists, the code still compiles but passes each value to the wrong parameter.
#define OVRA_SSD_ARGS                                                                                            \
  input0, input1, bias, output, output_size, workspace, num_batch, num_box, num_class, share_location,           \
      background_label_id, code_type, variance_encoded_in_target, clip, num_topk, num_keep, core_boxes,          \
      core_classes, thresh_confidence, thresh_nms, eta, min_thresh_nms, is_float, merge_result
// The first two SSD stubs share one parameter list, so a path can launch either one with the same
// arguments. The Memcpy stub takes only output, output_size, workspace, num_batch and num_keep.
template <typename T>
OVRA_KERNEL_STUB_TEMPLATE(QDXUnionXKernelSsdDetectionOutput, (T), OVRA_SSD_PARAMS(T), OVRA_SSD_ARGS)
template <typename T>
OVRA_KERNEL_STUB_TEMPLATE(QDXUnionXKernelSsdDetectionOutputLowLatency, (T), OVRA_SSD_PARAMS(T), OVRA_SSD_ARGS)
template <typename T>
OVRA_KERNEL_STUB_TEMPLATE(QDXUnionXKernelSsdDetectionOutputMemcpy, (T),
                          (T * output, void* output_size, T* workspace, int num_batch, int num_keep), output,
                          output_size, workspace, num_batch, num_keep)

#define OVRA_REFINEDET_PARAMS                                                                                      \
  (void* input0, void* input1, void* input2, void* input3, void* bias, void* output, void* output_size,           \
   void* workspace, int num_batch, int num_box, int num_class, int share_location, int background_label_id,       \
   int code_type, int variance_encoded_in_target, int clip, int num_topk, int num_keep, int core_boxes,           \
   int core_classes, float thresh_confidence, float thresh_nms, float eta, float min_thresh_nms,                  \
   float object_score, int is_float)
#define OVRA_REFINEDET_ARGS                                                                                        \
  input0, input1, input2, input3, bias, output, output_size, workspace, num_batch, num_box, num_class,            \
      share_location, background_label_id, code_type, variance_encoded_in_target, clip, num_topk, num_keep,       \
      core_boxes, core_classes, thresh_confidence, thresh_nms, eta, min_thresh_nms, object_score, is_float
void QDXUnionXKernelRefinedetDetectionOutput OVRA_REFINEDET_PARAMS;

// ---- YOLOv2 -------------------------------------------------------------------------
#define OVRA_YOLOV2_UNION_PARAMS                                                                                 \
  (void* input, void* output, void* output_size, void* bias, void* workspace, int grid, int num_class,           \
   int num_anchor, int num_coords, int num_param, int num_batch, float thresh_confidence, float thresh_nms,      \
   int is_float, int high_precision)
// The Union YOLOv2 stub is not a template. It takes void buffers, passes the element type as
// is_float, and adds high_precision, which the Block stub does not take.
void QDXUnionXKernelYolov2DetectionOutput OVRA_YOLOV2_UNION_PARAMS;
// The Block YOLOv2 stub writes candidates and block_counts. The top-k stub declared below takes
// the same buffers along with rows_per_image and candidate_count, and receives the element type at
// run time as dtype instead of through a template.
template <typename T>
OVRA_KERNEL_STUB_TEMPLATE(QDXBlockKernelYolov2DetectionOutput, (T),
                          (T * output, unsigned int* output_size, unsigned int* block_counts, T* candidates, T* input,
                           T* bias, int grid, int num_class, int num_anchor, int num_coords, int num_batch,
                           float thresh_confidence, float thresh_nms),
                          output, output_size, block_counts, candidates, input, bias, grid, num_class, num_anchor,
                          num_coords, num_batch, thresh_confidence, thresh_nms)
#define OVRA_YOLOV2_TOPK_PARAMS                                                                                 \
  (void* output, void* output_size, void* candidates, unsigned int* block_counts, unsigned int rows_per_image, \
   unsigned int candidate_count, unsigned int num_batch, unsigned int channel_major, ovraDataType_t dtype)
void QDXBlockKernelReduceTopKYolov2 OVRA_YOLOV2_TOPK_PARAMS;

// ---- YOLOv3 and the top-k stage it shares with YOLOv4 --------------------------------
#define OVRA_YOLOV3_PARAMS(T)                                                                                     \
  (T * output, unsigned int* output_size, YoloParam param, T* bias, T* workspace, unsigned int num_input,        \
   unsigned int num_class, unsigned int num_batch, unsigned int num_anchor, unsigned int num_box_limit,          \
   unsigned int width_image, unsigned int height_image, unsigned int clip, int high_precision,                   \
   float unnormalize_scale_w, float unnormalize_scale_h, float thresh_confidence, float thresh_nms)
// Both the Union1 and Block YOLOv3 stubs are built from this list and OVRA_YOLOV3_PARAMS. Any
// argument added to one list must be added to the other at the same position.
#define OVRA_YOLOV3_ARGS                                                                                          \
  output, output_size, param, bias, workspace, num_input, num_class, num_batch, num_anchor, num_box_limit,       \
      width_image, height_image, clip, high_precision, unnormalize_scale_w, unnormalize_scale_h,                 \
      thresh_confidence, thresh_nms
// The Union1 and Block YOLOv3 kernels have identical signatures, so the launch policy's task type
// is what picks between them. The staged form follows: Decode uses boxes_per_block and
// padded_boxes to fill decode and decode_counts. ReduceNMS takes those again together with a
// scratch buffer and produces nms and nms_counts, which QDXBlockKernelReduceTopk then reads.
// keep_per_block and keep_total must have the same values in the last two stages, because both of
// them index the nms buffer with these counts.
template <typename T>
OVRA_KERNEL_STUB_TEMPLATE(QDXUnion1KernelYolov3DetectionOutput, (T), OVRA_YOLOV3_PARAMS(T), OVRA_YOLOV3_ARGS)
template <typename T>
OVRA_KERNEL_STUB_TEMPLATE(QDXBlockKernelYolov3DetectionOutput, (T), OVRA_YOLOV3_PARAMS(T), OVRA_YOLOV3_ARGS)
template <typename T>
OVRA_KERNEL_STUB_TEMPLATE(QDXBlockKernelYolov3Decode, (T),
                          (T * decode, unsigned int* decode_counts, YoloParam param, T* bias,
                           unsigned int boxes_per_block, unsigned int padded_boxes, unsigned int num_input,
                           unsigned int num_class, unsigned int num_anchor, unsigned int width_image,
                           unsigned int height_image, int high_precision, float thresh_confidence),
                          decode, decode_counts, param, bias, boxes_per_block, padded_boxes, num_input, num_class,
                          num_anchor, width_image, height_image, high_precision, thresh_confidence)
template <typename T>
OVRA_KERNEL_STUB_TEMPLATE(QDXBlockKernelYolov3ReduceNMS, (T),
                          (T * nms, unsigned int* nms_counts, T* decode, T* scratch, unsigned int* decode_counts,
                           unsigned int boxes_per_block, unsigned int padded_boxes, unsigned int keep_per_block,
                           unsigned int keep_total, unsigned int num_box_limit, unsigned int num_class,
                           unsigned int width_image, unsigned int height_image, unsigned int clip,
                           float thresh_confidence, float thresh_nms),
                          nms, nms_counts, decode, scratch, decode_counts, boxes_per_block, padded_boxes,
                          keep_per_block, keep_total, num_box_limit, num_class, width_image, height_image, clip,
                          thresh_confidence, thresh_nms)
template <typename T>
OVRA_KERNEL_STUB_TEMPLATE(QDXBlockKernelReduceTopk, (T),
                          (T * output, unsigned int* output_size, T* nms, unsigned int* nms_counts,
                           unsigned int keep_per_block, unsigned int keep_total, unsigned int num_box_limit,
                           float scale_w, float scale_h),
                          output, output_size, nms, nms_counts, keep_per_block, keep_total, num_box_limit, scale_w,
                          scale_h)

// ---- YOLOv4 ---------------------------------------------------------------------------
#define OVRA_YOLOV4_PARAMS(T, CONST)                                                                               \
  (CONST T * output, unsigned int* output_size, YoloParam param, CONST T* bias, CONST T* workspace,              \
   unsigned int num_input, unsigned int num_class, unsigned int num_batch, unsigned int num_anchor,              \
   unsigned int num_box_limit, unsigned int width_image, unsigned int height_image, int high_precision,          \
   float thresh_confidence, float thresh_nms, float beta, ovraNmsType_t nms_type)
#define OVRA_YOLOV4_ARGS                                                                                           \
  output, output_size, param, bias, workspace, num_input, num_class, num_batch, num_anchor, num_box_limit,       \
      width_image, height_image, high_precision, thresh_confidence, thresh_nms, beta, nms_type
template <typename T>
OVRA_KERNEL_STUB_TEMPLATE(QDXUnion1KernelYolov4DetectionOutput, (T), OVRA_YOLOV4_PARAMS(T, const),
                          OVRA_YOLOV4_ARGS)
template <typename T>
OVRA_KERNEL_STUB_TEMPLATE(QDXBlockKernelYolov4DetectionOutput, (T), OVRA_YOLOV4_PARAMS(T, ), OVRA_YOLOV4_ARGS)
template <typename T>
OVRA_KERNEL_STUB_TEMPLATE(QDXBlockKernelYolov4Decode, (T),
                          (T * decode, unsigned int* decode_counts, YoloParam param, T* bias,
                           unsigned int boxes_per_block, unsigned int padded_boxes, unsigned int num_input,
                           unsigned int num_class, unsigned int num_anchor, unsigned int width_image,
                           unsigned int height_image, int high_precision, float thresh_confidence,
                           ovraNmsType_t nms_type),
                          decode, decode_counts, param, bias, boxes_per_block, padded_boxes, num_input, num_class,
                          num_anchor, width_image, height_image, high_precision, thresh_confidence, nms_type)
template <typename T>
OVRA_KERNEL_STUB_TEMPLATE(QDXBlockKernelYolov4ReduceNMS, (T),
                          (T * nms, unsigned int* nms_counts, T* decode, T* scratch, unsigned int* decode_counts,
                           unsigned int boxes_per_block, unsigned int padded_boxes, unsigned int keep_per_block,
                           unsigned int keep_total, unsigned int num_box_limit, unsigned int num_class,
                           unsigned int width_image, unsigned int height_image, float thresh_confidence,
                           float thresh_nms, float beta, ovraNmsType_t nms_type),
                          nms, nms_counts, decode, scratch, decode_counts, boxes_per_block, padded_boxes,
                          keep_per_block, keep_total, num_box_limit, num_class, width_image, height_image,
                          thresh_confidence, thresh_nms, beta, nms_type)

// ---- YOLOv5 ---------------------------------------------------------------------------
#define OVRA_YOLOV5_UNION_PARAMS                                                                                  \
  (void* output, void* output_size, YoloParam param, void* bias, void* scratch, unsigned int num_input,          \
   unsigned int num_class, unsigned int num_batch, unsigned int num_anchor, unsigned int num_box_limit,          \
   unsigned int num_box, unsigned int boxes_per_core, unsigned int width_image, unsigned int height_image,       \
   unsigned int is_float, float thresh_confidence, float thresh_nms)
void QDXUnionXKernelYolov5DetectionOutput OVRA_YOLOV5_UNION_PARAMS;
// The YOLOv5 stages follow the same decode, ReduceNMS and top-k chain. Here Decode takes no
// boxes_per_block or padded_boxes, ReduceNMS takes aligned_boxes and no scratch buffer, and the
// top-k stage takes candidate_count. The Union stub above is not a template and takes is_float.
template <typename T>
OVRA_KERNEL_STUB_TEMPLATE(QDXBlockKernelYolov5Decode, (T),
                          (T * decode, unsigned int* decode_counts, YoloParam param, T* bias, unsigned int num_input,
                           unsigned int num_class, unsigned int num_batch, unsigned int num_anchor,
                           unsigned int width_image, unsigned int height_image, float thresh_confidence),
                          decode, decode_counts, param, bias, num_input, num_class, num_batch, num_anchor,
                          width_image, height_image, thresh_confidence)
template <typename T>
OVRA_KERNEL_STUB_TEMPLATE(QDXBlockKernelYolov5ReduceNMS, (T),
                          (T * nms, unsigned int* nms_counts, T* decode, unsigned int* decode_counts,
                           unsigned int num_box_limit, unsigned int aligned_boxes, unsigned int num_class,
                           unsigned int num_batch, unsigned int width_image, unsigned int height_image,
                           float thresh_confidence, float thresh_nms),
                          nms, nms_counts, decode, decode_counts, num_box_limit, aligned_boxes, num_class, num_batch,
                          width_image, height_image, thresh_confidence, thresh_nms)
template <typename T>
OVRA_KERNEL_STUB_TEMPLATE(QDXBlockKernelReduceTopKYolov5, (T),
                          (T * output, unsigned int* output_size, T* nms, unsigned int* nms_counts,
                           unsigned int num_box_limit, unsigned int candidate_count, unsigned int width_image,
                           unsigned int height_image),
                          output, output_size, nms, nms_counts, num_box_limit, candidate_count, width_image,
                          height_image)

// ---- PP-YOLO --------------------------------------------------------------------------
template <typename T>
OVRA_KERNEL_STUB_TEMPLATE(QDXUnion1KernelPpyoloDetectionOutput, (T),
                          (T * output, unsigned int* output_size, YoloParam param, T* bias, T* workspace,
                           unsigned int num_input, unsigned int num_class, unsigned int num_batch,
                           unsigned int num_anchor, unsigned int num_box_limit, unsigned int width_image,
                           unsigned int height_image, unsigned int clip, float unnormalize_scale_w,
                           float unnormalize_scale_h, float thresh_confidence, float thresh_nms),
                          output, output_size, param, bias, workspace, num_input, num_class, num_batch, num_anchor,
                          num_box_limit, width_image, height_image, clip, unnormalize_scale_w, unnormalize_scale_h,
                          thresh_confidence, thresh_nms)

// ---- FasterRCNN -----------------------------------------------------------------------
#define OVRA_FASTERRCNN_PARAMS                                                                                    \
  (void* input0, void* input1, void* input2, void* workspace, void* output, void* output_size, int num_batch,    \
   int num_box, int num_class, int height_image, int width_image, float scale, float thresh_nms,                 \
   float thresh_confidence, ovraDataType_t dtype)
void QDXKernelFasterRCNNDetectionOutput OVRA_FASTERRCNN_PARAMS;

// ---- RetinaNet ------------------------------------------------------------------------
#define OVRA_RETINA_PARAMS(T)                                                                                     \
  (T * output, unsigned int* output_size, RetinaParam param, T* anchors, T* workspace, unsigned int num_batch,   \
   unsigned int num_level, unsigned int num_anchor, unsigned int num_class, unsigned int num_topk,               \
   float thresh_confidence, float thresh_nms, unsigned int num_detection)
// The Union and Block RetinaNet stubs share this list. The param argument holds at most
// RETINA_FEATURE_MAP_NUM levels, and num_level says how many of them the kernel reads.
#define OVRA_RETINA_ARGS                                                                                          \
  output, output_size, param, anchors, workspace, num_batch, num_level, num_anchor, num_class, num_topk,         \
      thresh_confidence, thresh_nms, num_detection
// RetinaNMS takes a single image index, together with candidates_offset, candidates_capacity and
// candidate_values that place that image's candidates in the workspace. RetinaOutputContiguous
// takes only output, output_size, num_batch and num_detection.
template <typename T>
OVRA_KERNEL_STUB_TEMPLATE(QDXUnionXKernelRetinaDetectionOutput, (T), OVRA_RETINA_PARAMS(T), OVRA_RETINA_ARGS)
template <typename T>
OVRA_KERNEL_STUB_TEMPLATE(QDXBlockKernelRetinaDetectionOutput, (T), OVRA_RETINA_PARAMS(T), OVRA_RETINA_ARGS)
template <typename T>
OVRA_KERNEL_STUB_TEMPLATE(RetinaNMS, (T),
                          (T * output, unsigned int* output_size, T* workspace, unsigned int candidates_offset,
                           unsigned int candidates_capacity, unsigned int candidate_values, unsigned int image,
                           float thresh_confidence, float thresh_nms, unsigned int num_detection),
                          output, output_size, workspace, candidates_offset, candidates_capacity, candidate_values,
                          image, thresh_confidence, thresh_nms, num_detection)
template <typename T>
OVRA_KERNEL_STUB_TEMPLATE(RetinaOutputContiguous, (T),
                          (T * output, unsigned int* output_size, unsigned int num_batch, unsigned int num_detection),
                          output, output_size, num_batch, num_detection)

#endif  // OVRA_EXTRA_KERNELS_DETECTION_OUTPUT_DETECTION_OUTPUT_KERNELS_H_
