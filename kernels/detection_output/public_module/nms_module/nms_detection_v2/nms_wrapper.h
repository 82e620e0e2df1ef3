#ifndef OVRA_EXTRA_KERNELS_DETECTION_OUTPUT_PUBLIC_MODULE_NMS_MODULE_NMS_DETECTION_V2_NMS_WRAPPER_H_
#define OVRA_EXTRA_KERNELS_DETECTION_OUTPUT_PUBLIC_MODULE_NMS_MODULE_NMS_DETECTION_V2_NMS_WRAPPER_H_
// The standalone NMS and top-k kernels of detection output and their
// launchers, exported by name for outside callers (nothing in the library
// calls them). What the kernels compute: docs/kernels.md, "Detection
// output", standalone NMS and top-k. Platform headers only besides the
// detection-output types.
#include <cstdint>

#include "core/launch_stub.h"
#include "ovra.h"
#include "ovra_extra/detection_output.h"

// What NMS stores per kept box (values per result: 1, 4, 5, 7).
enum detectionSaveType_t : int32_t {
  SAVE_INDEX = 0,      // the box's index in its set
  SAVE_BOX = 1,        // x1, y1, x2, y2
  SAVE_SCORE_BOX = 2,  // score, x1, y1, x2, y2
  SAVE_DETECTION = 3,  // set, class, score, x1, y1, x2, y2
};

// How boxes and results lie in memory.
enum detectionDataDir_t : int32_t {
  DATA_BOX_MAJOR = 0,    // one box (result) after another: [n, values]
  DATA_VALUE_MAJOR = 1,  // one value of every box after another: [values, n]
};

// What top-k writes per row.
enum TopkMode_t : int32_t {
  TOPK_VALUE = 0,            // the k values
  TOPK_INDEX = 1,            // their column indices
  TOPK_VALUE_AND_INDEX = 2,  // the k values, then the k indices
};

#define OVRA_NMS_PARAMS(T)                                                                                         \
  (uint32_t * output_count, T * output, T * input_box, T * input_score, T * input_class, T * scratch0, T * scratch1, \
   T * scratch2, T * scratch3, T * scratch4, T * scratch5, uint32_t input_num, uint32_t max_output_num,            \
   uint32_t batch_num, float thresh_iou, float thresh_score, detectionSaveType_t save_type, ovraNmsType_t nms_type,  \
   float offset, float beta, float eta, bool clip, bool index_order, float image_w, float image_h, bool pad_output, \
   uint32_t class_num, detectionDataDir_t input_dir, detectionDataDir_t output_dir)
#define OVRA_NMS_ARGS                                                                                               \
  output_count, output, input_box, input_score, input_class, scratch0, scratch1, scratch2, scratch3, scratch4,     \
      scratch5, input_num, max_output_num, batch_num, thresh_iou, thresh_score, save_type, nms_type, offset, beta, \
      eta, clip, index_order, image_w, image_h, pad_output, class_num, input_dir, output_dir
template <typename T>
OVRA_KERNEL_STUB_TEMPLATE(QDXKernelNMS, (T), OVRA_NMS_PARAMS(T), OVRA_NMS_ARGS)

#define OVRA_TOPK_PARAMS(T)                                                                                        \
  (TopkMode_t mode, bool largest, T * input, T * output, T * *input_list, T * *output_list, uint32_t rows,         \
   uint32_t cols, uint32_t k, uint32_t list_num, uint32_t input_stride, uint32_t output_stride, float threshold,   \
   uint32_t index_base, uint32_t begin_col, bool use_threshold, bool sorted, bool pad)
#define OVRA_TOPK_ARGS                                                                                              \
  mode, largest, input, output, input_list, output_list, rows, cols, k, list_num, input_stride, output_stride,     \
      threshold, index_base, begin_col, use_threshold, sorted, pad
template <typename T>
OVRA_KERNEL_STUB_TEMPLATE(QDXKernelTOPK, (T), OVRA_TOPK_PARAMS(T), OVRA_TOPK_ARGS)

extern "C" {
// Launch policy of nmsWrapper: Block {1, 1, 1} for a job limit of 1; Union1
// {cores, total / cores, 1} for 4 and 8; Union4, Union8 and Union16 with x
// = 4, 8 and 16 cores per cluster for 16, 32 and 64 (total = cluster limit
// x cores per cluster). Another job limit logs "ovraNms:failed to choose
// kernel to launch." and returns OVRA_STATUS_MISMATCH.
ovraStatus_t NmsPolicyFunc(ovraContext* handle, vuskDim3_t* k_dim, vuskFunctionType_t* k_type) noexcept;

// Launches QDXKernelNMS<float> (dtype FLOAT) or <half> (any other dtype)
// with the 29 arguments under NmsPolicyFunc's launch. A failed policy is
// BAD_PARAM ("ovraNms: failed to choose kernel to launch."); a refused
// launch is EXECUTION_FAILED.
ovraStatus_t nmsWrapper(ovraContext* handle, uint32_t* output_count, void* output, void* input_box, void* input_score,
                        void* input_class, void* scratch0, void* scratch1, void* scratch2, void* scratch3,
                        void* scratch4, void* scratch5, uint32_t input_num, uint32_t max_output_num,
                        uint32_t batch_num, float thresh_iou, float thresh_score, detectionSaveType_t save_type,
                        ovraNmsType_t nms_type, float offset, float beta, float eta, bool clip, bool index_order,
                        float image_w, float image_h, bool pad_output, uint32_t class_num,
                        detectionDataDir_t input_dir, detectionDataDir_t output_dir, ovraDataType_t dtype) noexcept;

// Launches QDXKernelTOPK<float> (dtype FLOAT) or <half> (any other dtype)
// with the 18 arguments as one Block task {1, 1, 1}; a refused launch is
// EXECUTION_FAILED.
ovraStatus_t topkWrapper(ovraContext* handle, TopkMode_t mode, bool largest, void* input, void* output,
                         void** input_list, void** output_list, uint32_t rows, uint32_t cols, uint32_t k,
                         uint32_t list_num, uint32_t input_stride, uint32_t output_stride, float threshold,
                         uint32_t index_base, uint32_t begin_col, bool use_threshold, bool sorted, bool pad,
                         ovraDataType_t dtype) noexcept;
}

#endif  // OVRA_EXTRA_KERNELS_DETECTION_OUTPUT_PUBLIC_MODULE_NMS_MODULE_NMS_DETECTION_V2_NMS_WRAPPER_H_
