#ifndef OVRA_EXTRA_ROI_POOLING_H_
#define OVRA_EXTRA_ROI_POOLING_H_
/* Public types of RoI pooling: RoI align (plain, feature-pyramid and
 * multi-level modes), RoI max pooling and position-sensitive RoI pooling.
 * Included by ovra_extra.h before the API table is expanded; the rows of
 * roi_pooling.def use these types. What the kernels compute, and what one
 * RoI row holds for each layout type: docs/kernels.md. */

#ifdef __cplusplus
#define OVRA_EXTRA_ROI_INT_ENUM_ : int
#else
#define OVRA_EXTRA_ROI_INT_ENUM_
#endif

/* Pooling modes. RoI align takes only AVERAGE_COUNT_EXCLUDE_PADDING. */
typedef enum ovraPoolingMode_t OVRA_EXTRA_ROI_INT_ENUM_ {
  OVRA_POOLING_MAX = 0,
  OVRA_POOLING_AVERAGE_COUNT_INCLUDE_PADDING = 1,
  OVRA_POOLING_AVERAGE_COUNT_EXCLUDE_PADDING = 2,
} ovraPoolingMode_t;

/* The values of one RoI, in the order the name gives. Other operators that
 * describe RoI rows use the same type (guarded so one header may define it). */
#ifndef OVRA_EXTRA_ROI_LAYOUT_TYPE_DEFINED
#define OVRA_EXTRA_ROI_LAYOUT_TYPE_DEFINED
typedef enum ovraRoiLayoutType_t OVRA_EXTRA_ROI_INT_ENUM_ {
  OVRA_ROI_CORNER_BATCHID = 1, /* x1, y1, x2, y2, batch index */
  OVRA_ROI_BATCHID_CORNER = 2, /* batch index, x1, y1, x2, y2 */
  OVRA_ROI_CENTER = 3,         /* centre x, centre y, width, height */
  /* 4 and 5: layouts with a batch index that no RoI operator accepts yet. */
  OVRA_ROI_CORNER_SCORE = 6, /* x1, y1, x2, y2, score */
  OVRA_ROI_SCORE_CORNER = 7, /* score, x1, y1, x2, y2 */
} ovraRoiLayoutType_t;
#endif

/* RoI pooling algorithm of ovraRoipool. */
typedef enum ovraRoipoolAlgo_t OVRA_EXTRA_ROI_INT_ENUM_ {
  OVRA_ROIPOOL = 0,   /* RoI max pooling */
  OVRA_PSROIPOOL = 1, /* position-sensitive RoI (average) pooling */
} ovraRoipoolAlgo_t;

#undef OVRA_EXTRA_ROI_INT_ENUM_

/* RoI align: the mode follows the setter that last filled the descriptor
 * (ovraSetRoialignDescriptorV2 plain, ovraSetRoialignDescriptor FPN,
 * ovraSetMultiLevelRoialignDescriptor multi-level). */
typedef struct ovraRoialignStruct ovraRoialignStruct;
typedef ovraRoialignStruct* ovraRoialignDescriptor_t;

/* RoI pooling: the algorithm follows the setter that last filled it. */
typedef struct ovraRoipoolStruct ovraRoipoolStruct;
typedef ovraRoipoolStruct* ovraRoipoolDescriptor_t;

#endif /* OVRA_EXTRA_ROI_POOLING_H_ */
