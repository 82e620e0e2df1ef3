#ifndef OVRA_EXTRA_DETECTION_OUTPUT_H_
#define OVRA_EXTRA_DETECTION_OUTPUT_H_
/* Public types of detection output (ovraDetectionOutput_v2): the descriptor
 * shared by the nine detector families, the family enumeration and the
 * suppression variants. Included by ovra_extra.h before the API table is
 * expanded; the rows of detection_output.def use these types. What the
 * kernels compute: docs/kernels.md, "Detection output". */
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "ovra.h"

#ifdef __cplusplus
#define OVRA_EXTRA_DETECTION_INT_ENUM_ : int32_t
#else
#define OVRA_EXTRA_DETECTION_INT_ENUM_
#endif

/* The detector family a descriptor runs; set by the family's setter. */
typedef enum ovraDetectionOutputMode_t OVRA_EXTRA_DETECTION_INT_ENUM_ {
  OVRA_DETECTION_OUTPUT_SSD = 0,
  OVRA_DETECTION_OUTPUT_YOLOV2 = 1,
  OVRA_DETECTION_OUTPUT_YOLOV3 = 2,
  OVRA_DETECTION_OUTPUT_FASTERRCNN = 3,
  OVRA_DETECTION_OUTPUT_YOLOV4 = 4,
  OVRA_DETECTION_OUTPUT_YOLOV5 = 5,
  OVRA_DETECTION_OUTPUT_REFINEDET = 6,
  OVRA_DETECTION_OUTPUT_RETINANET = 7,
  OVRA_DETECTION_OUTPUT_PPYOLO = 8,
} ovraDetectionOutputMode_t;

/* Suppression variant of YOLOv4 (and of the standalone NMS kernel). */
typedef enum ovraNmsType_t OVRA_EXTRA_DETECTION_INT_ENUM_ {
  OVRA_DEFAULT_NMS = 0,              /* per-class greedy NMS on IoU */
  OVRA_GREEDY_NMS = 1,               /* per-class greedy NMS on DIoU, beta fixed at 0.6 */
  OVRA_DIOU_NMS = 2,                 /* per-class greedy NMS on DIoU with the descriptor's beta */
  OVRA_DEFAULT_SINGLE_LABEL_NMS = 3, /* each box keeps its best class only, then IoU NMS */
} ovraNmsType_t;

/* Largest scale table of a descriptor (entries 0 to num_input - 1 are used). */
#define OVRA_DETECTION_OUTPUT_MAX_SCALES 64

/* Operation descriptor of ovraDetectionOutput_v2: a plain record of 32-bit
 * fields holding the parameters of all nine families side by side. Created
 * zero-filled by ovraCreateDetectionOutputDescriptor and filled by exactly
 * one family setter; each family reads its own subset. */
typedef struct ovraDetectionOutputStruct {
  int32_t num_batch;                   /* images per call (not written by the RetinaNet setter) */
  int32_t num_input;                   /* input tensors */
  int32_t num_anchor;                  /* anchors per grid cell */
  int32_t num_class;                   /* classes */
  int32_t num_entry;                   /* values per box before the class scores (5) */
  int32_t num_box_limit;               /* YOLO families: boxes kept per image; FasterRCNN: boxes per image */
  int32_t height_image;                /* network input height */
  int32_t width_image;                 /* network input width */
  float thresh_confidence;             /* score threshold */
  float thresh_nms;                    /* overlap threshold of the suppression */
  float scale;                         /* FasterRCNN box scale (>= 0) */
  ovraDetectionOutputMode_t algo;      /* the family */
  int32_t num_coords;                  /* YOLOv2 coordinates per box (4) */
  int32_t num_box;                     /* SSD / RefineDet prior boxes per image */
  int32_t num_topk;                    /* SSD / RefineDet candidates per class; RetinaNet top-k per level */
  int32_t num_keep;                    /* SSD / RefineDet boxes kept per image */
  int32_t clip;                        /* 0 or 1: clip boxes to the image */
  int32_t variance_encoded_in_target;  /* 0 or 1 */
  int32_t code_type;                   /* 0 corner, 1 centre-size, 2 corner-size */
  int32_t background_label_id;         /* background class (SSD / RefineDet) */
  int32_t share_location;              /* 0 or 1 */
  float beta;                          /* YOLOv4 suppression parameter */
  ovraNmsType_t nms_type;              /* YOLOv4 suppression variant */
  float scale_x_y[OVRA_DETECTION_OUTPUT_MAX_SCALES]; /* per-input box-centre scale */
  float object_score;                  /* RefineDet objectness threshold */
  int32_t num_detection;               /* RetinaNet boxes output per image */
  float eta;                           /* adaptive suppression factor */
  float min_thresh_nms;                /* lower bound of the adaptive overlap threshold */
  float unnormalize_scale_h;           /* vertical scale of the box output */
  float unnormalize_scale_w;           /* horizontal scale of the box output */
  ovraComputationPreference_t compute_mode; /* YOLOv2/v3/v4 compute preference */
} ovraDetectionOutputStruct;
typedef ovraDetectionOutputStruct* ovraDetectionOutputDescriptor_t;

#endif /* OVRA_EXTRA_DETECTION_OUTPUT_H_ */
