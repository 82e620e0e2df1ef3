#ifndef OVRA_EXTRA_KERNELS_DETECTION_OUTPUT_DETECTION_OUTPUT_H_
#define OVRA_EXTRA_KERNELS_DETECTION_OUTPUT_DETECTION_OUTPUT_H_
// Detection output on the host: what the engine's files share (the call's
// arguments and device facts, the launch policy, the checks every family
// path repeats, the launch helper) and the functions the library exports by
// name beside its C API (the RetinaNet path and the SSD reorder of test
// cases). Host code only.
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "core/gen_case/gen_case.h"
#include "core/launch.h"
#include "core/tensor.h"
#include "kernels/detection_output/detection_output_kernels.h"
#include "ovra.h"
#include "ovra_extra.h"

extern "C" {
// The RetinaNet path of ovraDetectionOutput_v2, with the same twelve
// arguments. Assumes the entry's null checks of handle, desc, input_desc and
// its entries, output_desc and output_size_desc have passed.
ovraStatus_t retinaDetectionOutput(ovraContext* handle, ovraDetectionOutputStruct* desc,
                                   ovraTensorStruct* const input_desc[], void* input[], ovraTensorStruct* bias_desc,
                                   void* bias, void* workspace, size_t workspace_size, ovraTensorStruct* output_desc,
                                   void* output, ovraTensorStruct* output_size_desc, void* output_size) noexcept;

// Swaps the last two axes of a host buffer [d0, d1, d2] of FLOAT or HALF
// elements in place (test-case records of SSD). Another data type logs
// "[ovraDetectionOutput]: Unsupport datetype." and changes nothing.
void transposeSsd(void* data, int d0, int d1, int d2, ovraDataType_t dtype) noexcept;
}

namespace ovra_extra {
namespace detection {

constexpr const char* kOp = "[ovraDetectionOutput]";

// The twelve arguments of one compute call.
struct Call {
  ovraContext* handle;
  ovraDetectionOutputStruct* desc;
  ovraTensorStruct* const* input_desc;
  void** input;
  ovraTensorStruct* bias_desc;
  void* bias;
  void* workspace;
  size_t workspace_size;
  ovraTensorStruct* output_desc;
  void* output;
  ovraTensorStruct* output_size_desc;
  void* output_size;
};

// Device facts the entry reads once for the paths.
struct Facts {
  vuskQueue_t queue = nullptr;
  JXdevice device = 0;
  int arch = 0;
  int cores = 0;
  int cluster_limit = 0;
};

// Task type and dimensions of every detection-output launch: Union1
// {cores per cluster, min(cluster limit, num_batch), 1} for a job limit of 4
// to 64, Block {1, cluster limit, 1} for a job limit of 1; any other job
// limit returns OVRA_STATUS_MISMATCH without a line. mode plays no part.
ovraStatus_t detectionOutputPolicyFunc(ovraContext* handle, vuskDim3_t* k_dim, vuskFunctionType_t* f_type,
                                       ovraDetectionOutputMode_t mode, int num_batch);

// The family paths of the engine (after the entry's shared checks).
ovraStatus_t ssdPath(const Call& c, const Facts& f);
ovraStatus_t refinedetPath(const Call& c, const Facts& f);
ovraStatus_t yolov2Path(const Call& c, const Facts& f);
ovraStatus_t yolov3Path(const Call& c, const Facts& f);
ovraStatus_t yolov4Path(const Call& c, const Facts& f);
ovraStatus_t yolov5Path(const Call& c, const Facts& f);
ovraStatus_t ppyoloPath(const Call& c, const Facts& f);
ovraStatus_t fasterRcnnPath(const Call& c, const Facts& f);
ovraStatus_t retinaPath(const Call& c);

// ---- records --------------------------------------------------------------------------

// The criteria of a record (DIFF1 and DIFF2 at t, no DIFF3), then the record written.
inline void finishRecord(gen_case::GenCaseScope& rec, float t) {
  rec.testParam(true, true, false, t, t, 0.0f);
  rec.serialize();
}

// The first ten parameters of the grid families' records: num_batch,
// num_input, num_anchor, num_class, num_entry, num_box_limit, the image
// height and width (PP-YOLO: width first), thresh_confidence, thresh_nms.
inline void recordGridParams(gen_case::GenCaseScope& rec, const ovraDetectionOutputStruct& d, bool width_first) {
  rec.param("num_batch", d.num_batch)
      .param("num_input", d.num_input)
      .param("num_anchor", d.num_anchor)
      .param("num_class", d.num_class)
      .param("num_entry", d.num_entry)
      .param("num_box_limit", d.num_box_limit);
  if (width_first)
    rec.param("width_image", d.width_image).param("height_image", d.height_image);
  else
    rec.param("height_image", d.height_image).param("width_image", d.width_image);
  rec.param("thresh_confidence", d.thresh_confidence).param("thresh_nms", d.thresh_nms);
}

// ---- checks every path repeats ----------------------------------------------------

// The family's enumerator as the messages spell it ("OVRA_DETECTION_OUTPUT_SSD").
const char* modeName(ovraDetectionOutputMode_t mode);

// The workspace query for the family (its status ignored) against the
// caller's workspace: a smaller one, or any when the query refused a size
// past size_t, logs "[ovraDetectionOutput] check failed: <expression>. " and
// returns BAD_PARAM. expression is
// "minimal_workspace_size <= workspace_size" except where a path words it
// the other way round.
ovraStatus_t checkWorkspace(const Call& c, ovraDetectionOutputMode_t mode,
                            const char* expression = "minimal_workspace_size <= workspace_size");

// The launch policy for the family: a failure logs "Check failed:
// OVRA_STATUS_SUCCESS == detectionOutputPolicyFunc(handle, &k_dim, &k_type,
// <enumerator>, num_batch). " and returns BAD_PARAM.
ovraStatus_t runPolicy(ovraContext* handle, ovraDetectionOutputMode_t mode, int num_batch, vuskDim3_t* k_dim,
                       vuskFunctionType_t* k_type);

// How a family words its output rows: the row width, its spelling in a
// product ("7", "(7 + num_class)") and alone ("7", "7 + num_class"), the
// bound of the rank-4 product and the line that refuses it.
struct RowShape {
  int64_t width;
  const char* width_product;
  const char* width_alone;
  int64_t product_bound;
  const char* product_line;
};

// The output-shape rules by rank shared by SSD, RefineDet, YOLOv3/v4/v5,
// PP-YOLO and FasterRCNN: rank 1 [>= num_batch * rows * width], rank 2
// [num_batch, >= rows * width], rank 3 [num_batch, >= rows, width], rank 4+
// [num_batch, ..., width] whose middle product reaches the bound. Sizes are
// exact (64-bit, overflow refused), never wrapped.
ovraStatus_t checkRowOutput(const TensorView& out, int64_t num_batch, int64_t rows, const RowShape& shape);

// The line "[ovraDetectionOutput]<sep>output_size_desc dims[0] must be equal
// to <what> for <enumerator> mode, but now got: <n>." (sep " " or ": "), BAD_PARAM.
ovraStatus_t refuseOutputSizeExtent(const char* sep, const char* what, ovraDetectionOutputMode_t mode, int64_t got);

// One checked launch of the family (a refused configuration or launch is
// EXECUTION_FAILED with its Error line; later stages are not launched).
template <typename... P, typename... A>
inline ovraStatus_t launch(const LaunchConfig& cfg, const char* text, void (*stub)(P...), A&&... args) {
  return launchKernel(cfg, LaunchCheck::kChecked, text, stub, std::forward<A>(args)...);
}

// fn(float{}) for FLOAT data, fn(half{}) otherwise: the instance of a
// family's kernel template; typeName<T>() spells it in launch texts.
template <typename Fn>
ovraStatus_t byElementType(ovraDataType_t dtype, Fn&& fn) {
  if (dtype == OVRA_DTYPE_FLOAT) return fn(float{});
  return fn(half{});
}
template <typename T>
constexpr const char* typeName() {
  return std::is_same<T, float>::value ? "float" : "half";
}

// The count tensor as the paths read it (64-bit dimensions); without a
// descriptor: ARRAY, INT32, no dimensions.
struct OutputSizeFacts {
  ovraTensorLayout_t layout = OVRA_LAYOUT_ARRAY;
  ovraDataType_t dtype = OVRA_DTYPE_INT32;
  int dim = 0;
  int64_t dims[8] = {0, 0, 0, 0, 0, 0, 0, 0};
};
inline OutputSizeFacts readOutputSize(ovraTensorStruct* desc) {
  OutputSizeFacts f;
  if (desc != nullptr) {
    const TensorViewV2 v = readTensorV2(desc);
    f.layout = v.layout;
    f.dtype = v.dtype;
    f.dim = v.dim;
    for (int i = 0; i < 8; ++i) f.dims[i] = v.dims[i];
  }
  return f;
}

// The record of the count tensor by dimension array: one dimension taken
// from its descriptor, or [num_batch] INT32 ARRAY without one.
inline void recordOutputSize(gen_case::GenCaseScope& rec, const char* name, void* output_size,
                             ovraTensorStruct* desc, const OutputSizeFacts& f, int64_t num_batch) {
  if (desc != nullptr) {
    rec.data(false, name, output_size, 1, f.dims, f.dtype, f.layout, 0, 0, "UNIFORM", false);
  } else {
    const int64_t dims[1] = {num_batch};
    rec.data(false, name, output_size, 1, dims, OVRA_DTYPE_INT32, OVRA_LAYOUT_ARRAY, 0, 0, "UNIFORM", false);
  }
}

// Element size of HALF (2) and FLOAT (4).
inline int64_t elementSize(ovraDataType_t dtype) { return dtype == OVRA_DTYPE_HALF ? 2 : 4; }

// DIFF thresholds of the records: 0.003 (FLOAT) or 0.005 (HALF) unless a
// family says otherwise.
inline float caseThreshold(ovraDataType_t dtype, float float_threshold = 0.003f) {
  return dtype == OVRA_DTYPE_FLOAT ? float_threshold : 0.005f;
}

}  // namespace detection
}  // namespace ovra_extra

#endif  // OVRA_EXTRA_KERNELS_DETECTION_OUTPUT_DETECTION_OUTPUT_H_
