// Detection output, grid families: the YOLOv2, YOLOv3, YOLOv4, YOLOv5 and
// PP-YOLO paths, and the block pipelines that split one image over blocks.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include "api/api_impl.h"
#include "core/check.h"
#include "core/checked_product.h"
#include "core/gen_case/gen_case.h"
#include "core/logging.h"
#include "core/tensor.h"
#include "core/util.h"
#include "kernels/detection_output/detection_output.h"

// Verbose lines answer to the operator's OVRA_CPP_VMODULE key (core/logging.h).
#undef OVRA_VLOG_SOURCE
#define OVRA_VLOG_SOURCE "detection_output.cpp"

namespace ovra_extra {
namespace detection {
namespace {

// Rounds the quotient up, so ceilDiv(13, 4) = (13 + 3) / 4 = 4. The divisor must be nonzero.
uint64_t ceilDiv(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

// True for the four union function types only. Callers handle BLOCK separately and treat any other
// type as having no kernel.
bool isUnion(vuskFunctionType_t t) {
  return t == VUSK_FUNC_TYPE_UNION1 || t == VUSK_FUNC_TYPE_UNION2 || t == VUSK_FUNC_TYPE_UNION4 ||
         t == VUSK_FUNC_TYPE_UNION8;
}

// Shared refusal for a policy result that is neither union nor block. It logs the operator name
// and returns NOT_SUPPORTED.
ovraStatus_t noKernel() {
  LOG_ERROR << kOp << ": failed to choose kernel to launch.";
  return OVRA_STATUS_NOT_SUPPORTED;
}

// Builds the launch name of a template instance: instance("K", "float") gives "K<float>".
std::string instance(const char* kernel, const char* type) { return std::string(kernel) + "<" + type + ">"; }

// "<text><<<Union<n>, x, y, z>>>" or "<text><<<Block, x, y, z>>>".
void vlogLaunch(const char* text, vuskFunctionType_t k_type, const vuskDim3_t& k_dim) {
  // Block launches print "Block". Every other type prints "Union" followed by the enum value
  // divided by 4 in integer arithmetic.
  if (k_type == VUSK_FUNC_TYPE_BLOCK)
    VLOG(5) << text << "<<<Block, " << k_dim.x << ", " << k_dim.y << ", " << k_dim.z << ">>>";
  else
    VLOG(5) << text << "<<<Union" << static_cast<int>(k_type) / 4 << ", " << k_dim.x << ", " << k_dim.y << ", "
            << k_dim.z << ">>>";
}

// The boxes of every input summed, each input's anchors x height x width:
// eight inputs of caller-sized maps can pass 64 bits, and such a count is
// past the kernels' 32-bit bound as well.
int64_t boxCount(const ovra_extra::CheckedInt64& boxes) {
  // Saturates an overflowed sum to INT64_MAX, so the callers' INT32_MAX check refuses it instead
  // of reading a wrapped value.
  return boxes.fits() ? boxes.value() : std::numeric_limits<int64_t>::max();
}

// What the YOLOv3, YOLOv4 and PP-YOLO checks leave for the launches.
struct GridCall {
  // Element type of input 0. Every map, the anchors and the output must share it.
  ovraDataType_t data_type = OVRA_DTYPE_INVALID;
  // Heights, widths, scale factors and device addresses per map, filled for indices below
  // num_input. The rest stay zero from the reset in checkGridCall.
  YoloParam param{};
  // Sum over maps of anchors x height x width, saturated by boxCount.
  int64_t num_box = 0;
  // min(num_box * num_class, num_box_limit): the rows per image that the output must hold.
  int64_t num_max_possible_box = 0;
  OutputSizeFacts size_facts;
};

// The input order of checks: YOLOv4 tests the element type before the
// agreement with input 0, YOLOv3 and PP-YOLO the other way round.
enum class DtypeOrder { kAgreementFirst, kTypeFirst };

// Checks 1 to 17 of YOLOv3, YOLOv4 and PP-YOLO, filling the record
// (ppyolo_rows: PP-YOLO's output bound and its name for the channel count).
ovraStatus_t checkGridCall(const Call& c, DtypeOrder order, const RowShape& rows_of, bool ppyolo_rows,
                           ovraDetectionOutputMode_t mode, GridCall* g) {
  const ovraDetectionOutputStruct& d = *c.desc;
  const int num_input = d.num_input, num_batch = d.num_batch, num_anchor = d.num_anchor, num_class = d.num_class;
  // num_input is only bounded above here. A count of zero or less skips the loop and leaves
  // num_box at 0.
  OP_CHECK(kOp, num_input <= MAX_FEATURE_MAP_NUM);
  OP_CHECK(kOp, num_batch > 0);
  // Reset so that entries for maps past num_input are zero even when the record is reused.
  g->param = YoloParam{};
  // Channels each map must carry, computed in 64 bits: 3 anchors with num_entry 5 and 80 classes
  // give 3 x 85 = 255.
  const int64_t num_channel = int64_t{num_anchor} * (int64_t{d.num_entry} + num_class);
  const ovraDataType_t data_type = readTensor(c.input_desc[0]).dtype;
  g->data_type = data_type;
  ovra_extra::CheckedInt64 boxes = 0;
  for (int i = 0; i < num_input; ++i) {
    const TensorView in = readTensor(c.input_desc[i]);
    const ovraDataType_t input_dtype = in.dtype;
    const int input_dim = in.dim;
    const int* input_dims = in.dims;
    // The order only decides which check fails first for an input that both mismatches input 0 and
    // has an unsupported type, and so which message is reported.
    if (order == DtypeOrder::kAgreementFirst) OP_CHECK(kOp, input_dtype == data_type);
    OP_CHECK(kOp, input_dtype == OVRA_DTYPE_HALF || input_dtype == OVRA_DTYPE_FLOAT);
    if (order == DtypeOrder::kTypeFirst) OP_CHECK(kOp, input_dtype == data_type);
    OP_CHECK(kOp, input_dim == 4);
    OP_CHECK(kOp, input_dims[0] == num_batch);
    OP_CHECK(kOp, input_dims[1] > 0);
    OP_CHECK(kOp, input_dims[2] > 0);
    // Both branches require the same channel count; only the flag's other uses differ.
    if (ppyolo_rows) {
      const int64_t channel_num = num_channel;
      OP_CHECK(kOp, input_dims[3] == channel_num);
    } else {
      OP_CHECK(kOp, input_dims[3] == num_channel);
    }
    g->param.input_h[i] = input_dims[1];
    g->param.input_w[i] = input_dims[2];
    g->param.scale_x_y[i] = d.scale_x_y[i];
    // The device address is stored as an integer so the whole parameter block can be passed to the
    // kernels by value.
    g->param.input_ptr[i] = reinterpret_cast<uint64_t>(c.input[i]);
    // Checked product and sum, so an overflow marks the total as not fitting instead of wrapping.
    // For example, a 13x13 map with 3 anchors adds 507.
    boxes = boxes + ovra_extra::CheckedInt64(input_dims[1]) * num_anchor * input_dims[2];
  }
  g->num_box = boxCount(boxes);
  const int64_t num_box = g->num_box;
  // The kernels take box counts as 32-bit values.
  OP_CHECK(kOp, num_box <= INT32_MAX);
  const TensorView bias = readTensor(c.bias_desc);
  const ovraDataType_t bias_dtype = bias.dtype;
  const int bias_dim = bias.dim;
  const int* bias_dims = bias.dims;
  OP_CHECK(kOp, bias_dtype == data_type);
  OP_CHECK(kOp, bias_dim == 1);
  // One width and height pair per anchor per map: 3 maps of 3 anchors need 18 elements.
  OP_CHECK(kOp, bias_dims[0] == 2 * num_input * num_anchor);
  // At most 64 anchor pairs over all maps together.
  OP_CHECK(kOp, 2 * num_anchor * num_input <= 128);
  const TensorView out = readTensor(c.output_desc);
  const ovraDataType_t output_dtype = out.dtype;
  OP_CHECK(kOp, output_dtype == data_type);
  // With num_box 10647 and 80 classes there are 851760 candidates. A num_box_limit of 100 caps
  // this at 100 rows per image. The product fits because num_box was already bounded by INT32_MAX.
  g->num_max_possible_box = std::min<int64_t>(num_box * num_class, d.num_box_limit);
  RowShape shape = rows_of;
  // PP-YOLO bounds the output's trailing extents by the capped row count. The other paths use the
  // uncapped num_box * num_class.
  shape.product_bound = ppyolo_rows ? g->num_max_possible_box : num_box * num_class;
  OVRA_RETURN_IF_FAILED(checkRowOutput(out, num_batch, g->num_max_possible_box, shape));
  const TensorView count = readTensor(c.output_size_desc);
  const ovraDataType_t output_size_dtype = count.dtype;
  const int output_size_dim = count.dim;
  OP_CHECK(kOp, output_size_dtype == OVRA_DTYPE_INT32);
  OP_CHECK(kOp, output_size_dim == 1);
  // A wrong count extent goes through the shared refusal, which receives the mode so that its
  // message names the path.
  if (count.dims[0] != num_batch) return refuseOutputSizeExtent(" ", "num_batch", mode, count.dims[0]);
  return OVRA_STATUS_SUCCESS;
}

// Seven values per kept box. product_bound is left at 0 here and set on a copy for each call.
constexpr RowShape kRows7{7, "7", "7", 0,
                          "[ovraDetectionOutput]:Product of output_dims[1] to output_dim[dim - 2] is less than "
                          "num_max_possible_box, i.e., num_box * num_class."};

// Geometry of a block pipeline that cuts every map's rows (YOLOv3, YOLOv4)
// or positions (YOLOv5) into G slices.
struct Pipeline {
  // Sum over maps of G x anchors x width x ceil(height / G). Rows are padded up to a multiple of
  // G, so every block gets an equal share.
  uint64_t padded_boxes = 0;
  // Exact division, because every term of padded_boxes carries the factor G.
  uint64_t boxes_per_block = 0;
  // ceil(G / 16). Each counter array takes 64 * P bytes, enough for 16 * P unsigned counters and
  // so at least one per block.
  uint64_t P = 0;
  uint64_t classes_per_block = 0;
  // min(limit, num_box) x G x classes_per_block candidates kept after NMS over all blocks.
  uint64_t keep_total = 0;
  uint64_t keep_per_block = 0;
};

// The three regions after the two counter arrays of a YOLOv3/v4 pipeline.
struct PipelineRegions {
  // The decode-stage counters at the start of the workspace, 64 * P bytes.
  char* decode_counts;
  // The NMS-stage counters, 64 * P bytes further on.
  char* nms_counts;
  // Decoded boxes, values_per_box elements for each padded box.
  char* decode;
  // Kept candidates, 7 elements each, keep_total of them.
  char* nms;
  // Whatever remains after the NMS region, used by the reduce stage.
  char* scratch;
};

// Example: one 13x13 map, 3 anchors, G 4 gives padded 4 x 3 x 13 x 4 = 624 and 156 per block. P is
// 1. With 80 classes each block takes 20. With limit 100 and num_box 507, keep_total is 100 x 4 x
// 20 = 8000, or 2000 per block.
ovraStatus_t rowPipeline(const Call& c, const GridCall& g, uint64_t G, Pipeline* p) {
  const ovraDetectionOutputStruct& d = *c.desc;
  for (int i = 0; i < d.num_input; ++i) {
    const TensorView in = readTensor(c.input_desc[i]);
    p->padded_boxes += G * static_cast<uint64_t>(d.num_anchor) * static_cast<uint64_t>(in.dims[2]) *
                       ceilDiv(static_cast<uint64_t>(in.dims[1]), G);
  }
  p->boxes_per_block = p->padded_boxes / G;
  p->P = ceilDiv(G, 16);
  p->classes_per_block = ceilDiv(static_cast<uint64_t>(d.num_class), G);
  p->keep_total = static_cast<uint64_t>(std::min<int64_t>(d.num_box_limit, g.num_box)) * G * p->classes_per_block;
  p->keep_per_block = p->keep_total / G;
  // The stages take these counts as 32-bit values.
  const uint64_t padded_boxes = p->padded_boxes, keep_total = p->keep_total;
  OP_CHECK(kOp, padded_boxes <= UINT32_MAX);
  OP_CHECK(kOp, keep_total <= UINT32_MAX);
  return OVRA_STATUS_SUCCESS;
}

// With P 1, 85 values per box, 4-byte elements and 624 padded boxes, decode starts at byte 128 and
// nms at 128 + 85 x 4 x 624 = 212288.
PipelineRegions rowRegions(const Call& c, const Pipeline& p, uint64_t values_per_box, uint64_t element) {
  char* ws = static_cast<char*>(c.workspace);
  PipelineRegions r;
  r.decode_counts = ws;
  r.nms_counts = ws + 64 * p.P;
  r.decode = ws + 128 * p.P;
  r.nms = r.decode + values_per_box * element * p.padded_boxes;
  r.scratch = r.nms + 7 * element * p.keep_total;
  return r;
}

// Element size of the data type, as the pipelines ask the base library.
size_t pipelineElementSize(ovraDataType_t data_type) {
  // The size in bytes reported by the base library for the type. It sizes the regions in
  // rowRegions.
  size_t tmp_data_size = 0;
  ovraCheck(ovraGetSizeOfDataType(data_type, &tmp_data_size), "ovraGetSizeOfDataType(data_type, &tmp_data_size)",
            __FILE__, __LINE__);
  return tmp_data_size;
}

// Records of the YOLOv3, YOLOv4 and PP-YOLO inputs: the maps, then the
// anchors as "input<num_input>".
void recordMaps(gen_case::GenCaseScope& rec, const Call& c) {
  const int num_input = c.desc->num_input;
  // The maps take names input0 to input<num_input - 1>; three maps give input0..input2, and then
  // the anchors are recorded as input3.
  for (int i = 0; i < num_input; ++i) rec.input("input" + std::to_string(i), c.input[i], c.input_desc[i], 3, -3);
  rec.input("input" + std::to_string(num_input), c.bias, c.bias_desc, 300, 0);
}

// The record of YOLOv3 and PP-YOLO up to their own parameters: handle,
// maps, anchors, both outputs by descriptor, the ten shared parameters.
void recordScaledGrid(gen_case::GenCaseScope& rec, const Call& c, bool width_first) {
  // The order of these record calls fixes the order of the recorded case. width_first is passed
  // through to recordGridParams; PP-YOLO sets it and YOLOv3 does not.
  rec.handle(c.handle);
  recordMaps(rec, c);
  rec.output("output0", c.output, c.output_desc).output("output1", c.output_size, c.output_size_desc);
  recordGridParams(rec, *c.desc, width_first);
}

}  // namespace

// ---- YOLOv2 ------------------------------------------------------------------------------

ovraStatus_t yolov2Path(const Call& c, const Facts& f) {
  const ovraDetectionOutputStruct& d = *c.desc;
  const int num_batch = d.num_batch, num_anchor = d.num_anchor, num_class = d.num_class;
  const int num_coords = d.num_coords;
  // High precision is passed to the kernels as 1 and also tightens the recorded comparison
  // threshold.
  const int high_precision = d.compute_mode == OVRA_COMPUTATION_HIGH_PRECISION ? 1 : 0;
  const TensorView in0 = readTensor(c.input_desc[0]);
  const TensorView bias = readTensor(c.bias_desc);
  // data_type and input0_dtype name the same value.
  const ovraDataType_t input0_dtype = in0.dtype, data_type = in0.dtype, bias_dtype = bias.dtype;
  const int bias_dim = bias.dim;
  OP_CHECK(kOp, bias_dtype == input0_dtype);
  OP_CHECK(kOp, bias_dim == 4);
  // The kernels read a (width, height) pair for every anchor.
  int64_t bias_elements = 1;
  // Product of all four extents in 64 bits: extents {1, 1, 5, 2} give 10, enough pairs for 5
  // anchors.
  for (int i = 0; i < 4; ++i) bias_elements *= bias.dims[i];
  OP_CHECK(kOp, bias_elements >= 2 * num_anchor);
  const TensorView out = readTensor(c.output_desc);
  const TensorView count = readTensor(c.output_size_desc);
  const ovraDataType_t output_dtype = out.dtype, output_size_dtype = count.dtype;
  const int output_size_dim = count.dim;
  OP_CHECK(kOp, output_size_dtype == OVRA_DTYPE_INT32);
  OP_CHECK(kOp, output_size_dim == 1);
  // The count tensor is checked before the element type and shape of input 0.
  if (count.dims[0] != num_batch)
    return refuseOutputSizeExtent(" ", "num_batch", OVRA_DETECTION_OUTPUT_YOLOV2, count.dims[0]);
  OP_CHECK(kOp, input0_dtype == OVRA_DTYPE_HALF || input0_dtype == OVRA_DTYPE_FLOAT);
  OP_CHECK(kOp, input0_dtype == output_dtype);
  const int input0_dim = in0.dim;
  const int* input0_dims = in0.dims;
  OP_CHECK(kOp, input0_dim == 4);
  OP_CHECK(kOp, input0_dims[0] == num_batch);
  // The grid must be square. dims[2] is then used as the grid size passed to the kernels.
  OP_CHECK(kOp, input0_dims[2] == input0_dims[3]);
  // Fixed 5 extra channels per anchor, independent of num_coords: 5 anchors and 20 classes need
  // 125 channels.
  OP_CHECK_MSG(int64_t{input0_dims[1]} == int64_t{num_anchor} * (int64_t{num_class} + 5), OVRA_STATUS_BAD_PARAM,
               kOp << " check failed: input0_dims[1] == num_anchor * (num_class + 5). ");
  // Output: 7 values of 256 rows per image, the 7 in dimension 1.
  const int output_dim = out.dim;
  const int* output_dims = out.dims;
  // YOLOv2 always reserves 256 rows per image, whatever num_box_limit says.
  const int64_t num_max_possible_box = 256;
  if (output_dim == 1) {
    // A flat output needs at least num_batch x 256 x 7 elements: 2 images need 3584.
    OP_CHECK_MSG(output_dims[0] >= int64_t{num_batch} * num_max_possible_box * 7, OVRA_STATUS_BAD_PARAM,
                 kOp << " check failed: output_dims[0] >= num_batch * num_max_possible_box * 7. ");
  } else if (output_dim == 2) {
    OP_CHECK(kOp, output_dims[0] == num_batch);
    OP_CHECK(kOp, output_dims[1] >= num_max_possible_box * 7);
  } else if (output_dim == 3) {
    OP_CHECK(kOp, output_dims[0] == num_batch);
    OP_CHECK(kOp, output_dims[1] == 7);
    OP_CHECK(kOp, output_dims[2] >= num_max_possible_box);
  } else if (output_dim >= 4) {
    OP_CHECK(kOp, output_dims[0] == num_batch);
    OP_CHECK(kOp, output_dims[1] == 7);
    // Product of extents 2 up to at most index 7. An overflow sets huge, which passes, because the
    // true product then exceeds 256.
    uint64_t product = 1;
    bool huge = false;
    for (int i = 2; i < output_dim && i < 8; ++i)
      huge = huge || __builtin_mul_overflow(product, static_cast<uint64_t>(int64_t{output_dims[i]}), &product);
    OP_CHECK_MSG(huge || product >= 256u, OVRA_STATUS_BAD_PARAM,
                 kOp << " Product of output_dims[2] to output_dim[dim - 1] is less than num_max_possible_box, i.e., "
                        "256.");
  } else {
    OP_CHECK_MSG(false, OVRA_STATUS_BAD_PARAM, kOp << ": Output tensor must have at least 1 dimension.");
  }
  // The workspace is checked only after every shape check has passed.
  OVRA_RETURN_IF_FAILED(checkWorkspace(c, OVRA_DETECTION_OUTPUT_YOLOV2));
  vuskDim3_t k_dim = {1, 1, 1};
  vuskFunctionType_t k_type = VUSK_FUNC_TYPE_BLOCK;
  // The policy sets the launch dimensions and function type from the batch count.
  OVRA_RETURN_IF_FAILED(runPolicy(c.handle, OVRA_DETECTION_OUTPUT_YOLOV2, num_batch, &k_dim, &k_type));
  const float thresh_confidence = d.thresh_confidence, thresh_nms = d.thresh_nms;
  // Class scores, coordinates and one further value per anchor.
  const int num_param = num_class + num_coords + 1;
  const int grid = input0_dims[2];

  gen_case::GenCaseScope rec("yolov2_detection_output", "YOLOV2_DETECTION_OUTPUT");
  if (rec) {
    rec.handle(c.handle);
    rec.input("input0", c.input[0], c.input_desc[0], 3, -3).input("input1", c.bias, c.bias_desc, 1, 0);
    rec.output("output0", c.output, c.output_desc);
    const int64_t count_dims[1] = {num_batch};
    // output1 is recorded with a one-dimensional shape of num_batch, not by its descriptor.
    rec.data(false, "output1", c.output_size, 1, count_dims, count.dtype, count.layout, 0, 0, "UNIFORM", false);
    rec.param("width", input0_dims[3])
        .param("height", input0_dims[2])
        .param("num_class", num_class)
        .param("num_anchor", num_anchor)
        .param("coords", num_coords)
        .param("num_param", num_param)
        .param("num_batch", num_batch)
        .param("int8_mode", 0)
        .param("confidence_thresh", thresh_confidence)
        .param("nms_thresh", thresh_nms);
    // The comparison threshold is 0.00001 in high precision and 0.003 otherwise.
    finishRecord(rec, caseThreshold(data_type, high_precision ? 0.00001f : 0.003f));
  }

  const LaunchConfig cfg{k_dim, k_type, f.queue};
  const int is_float = data_type == OVRA_DTYPE_FLOAT ? 1 : 0;
  // The union kernel takes untyped pointers plus an is_float flag. The block kernel is
  // instantiated per element type below.
  if (isUnion(k_type)) {
    vlogLaunch("Launch Kernel QDXYolov2DetectionOutput", k_type, k_dim);
    return launch(cfg, "QDXUnionXKernelYolov2DetectionOutput", &QDXUnionXKernelYolov2DetectionOutput, c.input[0],
                  c.output, c.output_size, c.bias, c.workspace, grid, num_class, num_anchor, num_coords, num_param,
                  num_batch, thresh_confidence, thresh_nms, is_float, high_precision);
  }
  if (k_type != VUSK_FUNC_TYPE_BLOCK) return noKernel();
  // Block counters (a multiple of 64 words), then the candidate region.
  const uint64_t G = k_dim.y;
  // Counter slots rounded up to a multiple of 64, at least 64: G 8 gives 64 and G 100 gives 128.
  // Candidates begin after 4 * R bytes, at byte 256 for G 8.
  const uint64_t R = ceilDiv(std::max<uint64_t>(G, 1), 64) * 64;
  unsigned int* counters = static_cast<unsigned int*>(c.workspace);
  char* candidates = static_cast<char*>(c.workspace) + 4 * R;
  vlogLaunch("Launch Kernel QDXYolov2DetectionOutput", k_type, k_dim);
  return byElementType(data_type, [&](auto tag) -> ovraStatus_t {
    using T = decltype(tag);
    OVRA_RETURN_IF_FAILED(launch(cfg, instance("QDXBlockKernelYolov2DetectionOutput", typeName<T>()).c_str(),
                                 &QDXBlockKernelYolov2DetectionOutput<T>, static_cast<T*>(c.output),
                                 static_cast<unsigned int*>(c.output_size), counters,
                                 reinterpret_cast<T*>(candidates), static_cast<T*>(c.input[0]),
                                 static_cast<T*>(c.bias), grid, num_class, num_anchor, num_coords, num_batch,
                                 thresh_confidence, thresh_nms));
    // With one image and several blocks, each block leaves per-class candidates that the reduce
    // merges. For G 4 and 20 classes: 256 x 4 x 5 = 5120 candidates. Otherwise the first launch
    // alone writes the output.
    if (num_batch == 1 && G >= 2) {
      const uint64_t candidate_count = 256 * G * ceilDiv(static_cast<uint64_t>(num_class), G);
      OVRA_RETURN_IF_FAILED(launch(cfg, "QDXBlockKernelReduceTopKYolov2", &QDXBlockKernelReduceTopKYolov2, c.output,
                                   c.output_size, static_cast<void*>(candidates), counters, 256u,
                                   static_cast<unsigned int>(candidate_count), 1u, 1u, data_type));
    }
    return OVRA_STATUS_SUCCESS;
  });
}

// ---- YOLOv3 ------------------------------------------------------------------------------

ovraStatus_t yolov3Path(const Call& c, const Facts& f) {
  const ovraDetectionOutputStruct& d = *c.desc;
  GridCall g;
  // YOLOv3 checks agreement with input 0 before the element type, and writes 7 values per row.
  OVRA_RETURN_IF_FAILED(checkGridCall(c, DtypeOrder::kAgreementFirst, kRows7, false, OVRA_DETECTION_OUTPUT_YOLOV3, &g));
  OVRA_RETURN_IF_FAILED(checkWorkspace(c, OVRA_DETECTION_OUTPUT_YOLOV3));
  const int num_batch = d.num_batch;
  vuskDim3_t k_dim = {1, 1, 1};
  vuskFunctionType_t k_type = VUSK_FUNC_TYPE_BLOCK;
  OVRA_RETURN_IF_FAILED(runPolicy(c.handle, OVRA_DETECTION_OUTPUT_YOLOV3, num_batch, &k_dim, &k_type));
  const int high_precision = d.compute_mode == OVRA_COMPUTATION_HIGH_PRECISION ? 1 : 0;

  gen_case::GenCaseScope rec("yolov3_detection_output", "YOLOV3_DETECTION_OUTPUT");
  if (rec) {
    recordScaledGrid(rec, c, false);
    rec.param("clip", d.clip)
        .param("scale_x_y", d.scale_x_y[0])
        .param("unnormalize_scale_h", d.unnormalize_scale_h)
        .param("unnormalize_scale_w", d.unnormalize_scale_w)
        .param("compute_mode", d.compute_mode);
    finishRecord(rec, caseThreshold(g.data_type));
  }

  const LaunchConfig cfg{k_dim, k_type, f.queue};
  const unsigned num_input = static_cast<unsigned>(d.num_input), num_class = static_cast<unsigned>(d.num_class);
  const unsigned batch = static_cast<unsigned>(num_batch), num_anchor = static_cast<unsigned>(d.num_anchor);
  const unsigned limit = static_cast<unsigned>(d.num_box_limit), width = static_cast<unsigned>(d.width_image);
  const unsigned height = static_cast<unsigned>(d.height_image), clip = static_cast<unsigned>(d.clip);
  // The three-stage pipeline runs only for a block launch with one image and at least two blocks
  // in y. Every other case uses a single kernel.
  const bool pipeline = k_type == VUSK_FUNC_TYPE_BLOCK && num_batch == 1 && k_dim.y >= 2;
  Pipeline p;
  // The geometry and its 32-bit bounds are checked before the function type is refused, so an
  // oversized pipeline fails in rowPipeline first.
  if (pipeline) OVRA_RETURN_IF_FAILED(rowPipeline(c, g, k_dim.y, &p));
  if (!isUnion(k_type) && k_type != VUSK_FUNC_TYPE_BLOCK) return noKernel();
  vlogLaunch("Launch Kernel QDXDetectionOutput", k_type, k_dim);
  return byElementType(g.data_type, [&](auto tag) -> ovraStatus_t {
    using T = decltype(tag);
    T* output = static_cast<T*>(c.output);
    unsigned int* output_size = static_cast<unsigned int*>(c.output_size);
    T* bias = static_cast<T*>(c.bias);
    T* workspace = static_cast<T*>(c.workspace);
    if (isUnion(k_type))
      return launch(cfg, instance("QDXUnion1KernelYolov3DetectionOutput", typeName<T>()).c_str(),
                    &QDXUnion1KernelYolov3DetectionOutput<T>, output, output_size, g.param, bias, workspace,
                    num_input, num_class, batch, num_anchor, limit, width, height, clip, high_precision,
                    d.unnormalize_scale_w, d.unnormalize_scale_h, d.thresh_confidence, d.thresh_nms);
    if (!pipeline)
      return launch(cfg, instance("QDXBlockKernelYolov3DetectionOutput", typeName<T>()).c_str(),
                    &QDXBlockKernelYolov3DetectionOutput<T>, output, output_size, g.param, bias, workspace,
                    num_input, num_class, batch, num_anchor, limit, width, height, clip, high_precision,
                    d.unnormalize_scale_w, d.unnormalize_scale_h, d.thresh_confidence, d.thresh_nms);
    const uint64_t element = pipelineElementSize(g.data_type);
    // Each decoded box holds num_entry + num_class values, the same stride as one anchor's
    // channels.
    const PipelineRegions r = rowRegions(c, p, static_cast<uint64_t>(d.num_entry) + d.num_class, element);
    unsigned int* decode_counts = reinterpret_cast<unsigned int*>(r.decode_counts);
    unsigned int* nms_counts = reinterpret_cast<unsigned int*>(r.nms_counts);
    // Decode fills the decode region and its counters. ReduceNMS reads both and fills the nms
    // region. ReduceTopk merges that region into the output. Each stage reads what the one before
    // wrote, so the order must stay.
    OVRA_RETURN_IF_FAILED(launch(cfg, instance("QDXBlockKernelYolov3Decode", typeName<T>()).c_str(),
                                 &QDXBlockKernelYolov3Decode<T>, reinterpret_cast<T*>(r.decode), decode_counts,
                                 g.param, bias, static_cast<unsigned>(p.boxes_per_block),
                                 static_cast<unsigned>(p.padded_boxes), num_input, num_class, num_anchor, width,
                                 height, high_precision, d.thresh_confidence));
    OVRA_RETURN_IF_FAILED(launch(cfg, instance("QDXBlockKernelYolov3ReduceNMS", typeName<T>()).c_str(),
                                 &QDXBlockKernelYolov3ReduceNMS<T>, reinterpret_cast<T*>(r.nms), nms_counts,
                                 reinterpret_cast<T*>(r.decode), reinterpret_cast<T*>(r.scratch), decode_counts,
                                 static_cast<unsigned>(p.boxes_per_block), static_cast<unsigned>(p.padded_boxes),
                                 static_cast<unsigned>(p.keep_per_block), static_cast<unsigned>(p.keep_total), limit,
                                 num_class, width, height, clip, d.thresh_confidence, d.thresh_nms));
    // The final stage applies YOLOv3's unnormalize scales; YOLOv4 passes 1.0 for both.
    return launch(cfg, instance("QDXBlockKernelReduceTopk", typeName<T>()).c_str(), &QDXBlockKernelReduceTopk<T>,
                  output, output_size, reinterpret_cast<T*>(r.nms), nms_counts,
                  static_cast<unsigned>(p.keep_per_block), static_cast<unsigned>(p.keep_total), limit,
                  d.unnormalize_scale_w, d.unnormalize_scale_h);
  });
}

// ---- YOLOv4 ------------------------------------------------------------------------------

ovraStatus_t yolov4Path(const Call& c, const Facts& f) {
  const ovraDetectionOutputStruct& d = *c.desc;
  // Non-const view of the same descriptor, read below for the host scale table.
  ovraDetectionOutputStruct* detection_output_desc = c.desc;
  // The kernels refuse any other variant: a record written past its setter
  // must not return SUCCESS for a launch that fails.
  const ovraNmsType_t nms_type = d.nms_type;
  // This runs before the shared checks, so an out-of-range variant is the first failure reported.
  OP_CHECK(kOp, nms_type >= OVRA_DEFAULT_NMS && nms_type <= OVRA_DEFAULT_SINGLE_LABEL_NMS);
  GridCall g;
  // YOLOv4 checks the element type before agreement with input 0.
  OVRA_RETURN_IF_FAILED(checkGridCall(c, DtypeOrder::kTypeFirst, kRows7, false, OVRA_DETECTION_OUTPUT_YOLOV4, &g));
  OVRA_RETURN_IF_FAILED(checkWorkspace(c, OVRA_DETECTION_OUTPUT_YOLOV4));
  const int num_batch = d.num_batch;
  vuskDim3_t k_dim = {1, 1, 1};
  vuskFunctionType_t k_type = VUSK_FUNC_TYPE_BLOCK;
  OVRA_RETURN_IF_FAILED(runPolicy(c.handle, OVRA_DETECTION_OUTPUT_YOLOV4, num_batch, &k_dim, &k_type));
  const int high_precision = d.compute_mode == OVRA_COMPUTATION_HIGH_PRECISION ? 1 : 0;
  const int num_input = d.num_input;

  // The scale table exists only while the call is recorded; it is released
  // on every exit, after the recording bracket has closed.
  DeviceMemory scale_table;
  gen_case::GenCaseScope rec("yolov4_detection_output", "YOLOV4_DETECTION_OUTPUT");
  if (rec) {
    void*& dev_scale_x_y = scale_table.ptr;
    // For half data the float scales are converted to 16-bit on the host and then copied. For
    // float data they are copied directly.
    if (g.data_type == OVRA_DTYPE_HALF) {
      RUNTIME_CALL_CHECK_STATUS(vuskMalloc((void **)&dev_scale_x_y, sizeof(uint16_t) * num_input),
                                OVRA_STATUS_ALLOC_FAILED);
      OP_CHECK_MSG(dev_scale_x_y != NULL, OVRA_STATUS_ALLOC_FAILED,
                   kOp << ": gencase device memory malloc failed!");
      HostArray<uint16_t> host_table(static_cast<size_t>(num_input));
      uint16_t* host_scale_x_y = host_table.ptr;
      OP_CHECK_MSG(host_scale_x_y != NULL, OVRA_STATUS_ALLOC_FAILED, kOp << ": gencase host memory malloc failed!");
      RUNTIME_CALL_CHECK(vuskCastDataType(detection_output_desc->scale_x_y, VUSK_FLOAT32, host_scale_x_y, VUSK_FLOAT16, num_input, NULL));
      RUNTIME_CALL_CHECK(vuskMemcpy(dev_scale_x_y, host_scale_x_y, sizeof(uint16_t) * num_input, vuskMemcpyHostToDev));
    } else {
      RUNTIME_CALL_CHECK_STATUS(vuskMalloc((void **)&dev_scale_x_y, sizeof(float) * num_input),
                                OVRA_STATUS_ALLOC_FAILED);
      OP_CHECK_MSG(dev_scale_x_y != NULL, OVRA_STATUS_ALLOC_FAILED,
                   kOp << ": gencase device memory malloc failed!");
      RUNTIME_CALL_CHECK(vuskMemcpy(dev_scale_x_y, detection_output_desc->scale_x_y, sizeof(float) * num_input, vuskMemcpyHostToDev));
    }
    rec.handle(c.handle);
    recordMaps(rec, c);
    const int64_t table_dims[1] = {num_input};
    // The table is recorded as the input after the anchors: three maps give input3 for the anchors
    // and input4 for the table.
    rec.data(true, "input" + std::to_string(num_input + 1), dev_scale_x_y, 1, table_dims, g.data_type,
             OVRA_LAYOUT_ARRAY, 2, 1, "UNIFORM", false);
    rec.output("output0", c.output, c.output_desc).output("output1", c.output_size, c.output_size_desc);
    recordGridParams(rec, d, false);
    // nms_type, beta and compute_mode follow the shared parameters, in this order.
    rec.param("nms_type", d.nms_type).param("beta", d.beta).param("compute_mode", d.compute_mode);
    finishRecord(rec, caseThreshold(g.data_type));
  }

  const LaunchConfig cfg{k_dim, k_type, f.queue};
  const unsigned inputs = static_cast<unsigned>(num_input), num_class = static_cast<unsigned>(d.num_class);
  const unsigned batch = static_cast<unsigned>(num_batch), num_anchor = static_cast<unsigned>(d.num_anchor);
  const unsigned limit = static_cast<unsigned>(d.num_box_limit), width = static_cast<unsigned>(d.width_image);
  const unsigned height = static_cast<unsigned>(d.height_image);
  const bool pipeline = k_type == VUSK_FUNC_TYPE_BLOCK && num_batch == 1 && k_dim.y >= 2;
  Pipeline p;
  if (pipeline) OVRA_RETURN_IF_FAILED(rowPipeline(c, g, k_dim.y, &p));
  // The message depends on the function type, and any type other than union or block is refused
  // here, before any launch.
  if (isUnion(k_type))
    vlogLaunch("Launch Kernel QDXUnion1KernelYolov4DetectionOutput", k_type, k_dim);
  else if (k_type == VUSK_FUNC_TYPE_BLOCK)
    vlogLaunch("Launch Kernel QDXDetectionOutput", k_type, k_dim);
  else
    return noKernel();
  return byElementType(g.data_type, [&](auto tag) -> ovraStatus_t {
    using T = decltype(tag);
    T* output = static_cast<T*>(c.output);
    unsigned int* output_size = static_cast<unsigned int*>(c.output_size);
    T* bias = static_cast<T*>(c.bias);
    T* workspace = static_cast<T*>(c.workspace);
    if (isUnion(k_type))
      return launch(cfg, instance("QDXUnion1KernelYolov4DetectionOutput", typeName<T>()).c_str(),
                    &QDXUnion1KernelYolov4DetectionOutput<T>, static_cast<const T*>(output), output_size, g.param,
                    static_cast<const T*>(bias), static_cast<const T*>(workspace), inputs, num_class, batch,
                    num_anchor, limit, width, height, high_precision, d.thresh_confidence, d.thresh_nms, d.beta,
                    d.nms_type);
    if (!pipeline)
      return launch(cfg, instance("QDXBlockKernelYolov4DetectionOutput", typeName<T>()).c_str(),
                    &QDXBlockKernelYolov4DetectionOutput<T>, output, output_size, g.param, bias, workspace, inputs,
                    num_class, batch, num_anchor, limit, width, height, high_precision, d.thresh_confidence,
                    d.thresh_nms, d.beta, d.nms_type);
    const uint64_t element = pipelineElementSize(g.data_type);
    const PipelineRegions r = rowRegions(c, p, static_cast<uint64_t>(d.num_entry) + d.num_class, element);
    unsigned int* decode_counts = reinterpret_cast<unsigned int*>(r.decode_counts);
    unsigned int* nms_counts = reinterpret_cast<unsigned int*>(r.nms_counts);
    // YOLOv4's decode also takes nms_type, and its NMS stage takes beta and nms_type. The
    // workspace regions are the same as YOLOv3's.
    OVRA_RETURN_IF_FAILED(launch(cfg, instance("QDXBlockKernelYolov4Decode", typeName<T>()).c_str(),
                                 &QDXBlockKernelYolov4Decode<T>, reinterpret_cast<T*>(r.decode), decode_counts,
                                 g.param, bias, static_cast<unsigned>(p.boxes_per_block),
                                 static_cast<unsigned>(p.padded_boxes), inputs, num_class, num_anchor, width, height,
                                 high_precision, d.thresh_confidence, d.nms_type));
    OVRA_RETURN_IF_FAILED(launch(cfg, instance("QDXBlockKernelYolov4ReduceNMS", typeName<T>()).c_str(),
                                 &QDXBlockKernelYolov4ReduceNMS<T>, reinterpret_cast<T*>(r.nms), nms_counts,
                                 reinterpret_cast<T*>(r.decode), reinterpret_cast<T*>(r.scratch), decode_counts,
                                 static_cast<unsigned>(p.boxes_per_block), static_cast<unsigned>(p.padded_boxes),
                                 static_cast<unsigned>(p.keep_per_block), static_cast<unsigned>(p.keep_total), limit,
                                 num_class, width, height, d.thresh_confidence, d.thresh_nms, d.beta, d.nms_type));
    // Scales of 1.0 leave the final boxes unscaled.
    return launch(cfg, instance("QDXBlockKernelReduceTopk", typeName<T>()).c_str(), &QDXBlockKernelReduceTopk<T>,
                  output, output_size, reinterpret_cast<T*>(r.nms), nms_counts,
                  static_cast<unsigned>(p.keep_per_block), static_cast<unsigned>(p.keep_total), limit, 1.0f, 1.0f);
  });
}

// ---- YOLOv5 ------------------------------------------------------------------------------

ovraStatus_t yolov5Path(const Call& c, const Facts& f) {
  const ovraDetectionOutputStruct& d = *c.desc;
  const int num_input = d.num_input;
  // Same bound on the map count as the shared checks, written with the operands swapped.
  OP_CHECK(kOp, MAX_FEATURE_MAP_NUM >= num_input);
  const int num_batch = d.num_batch, num_anchor = d.num_anchor, num_class = d.num_class;
  const int64_t num_channel = int64_t{num_anchor} * (int64_t{d.num_entry} + num_class);
  YoloParam param{};
  const ovraDataType_t data_type = readTensor(c.input_desc[0]).dtype;
  ovra_extra::CheckedInt64 boxes = 0;
  for (int i = 0; i < num_input; ++i) {
    const TensorView in = readTensor(c.input_desc[i]);
    const ovraDataType_t input_dtype = in.dtype;
    const int input_dim = in.dim;
    const int* input_dims = in.dims;
    OP_CHECK(kOp, input_dtype == OVRA_DTYPE_HALF || input_dtype == OVRA_DTYPE_FLOAT);
    OP_CHECK(kOp, input_dim == 4);
    // YOLOv5 checks channels, extents and batch before agreement with input 0, unlike
    // checkGridCall.
    OP_CHECK(kOp, input_dims[3] == num_channel);
    OP_CHECK(kOp, input_dims[2] > 0);
    OP_CHECK(kOp, input_dims[1] > 0);
    OP_CHECK(kOp, input_dims[0] == num_batch);
    OP_CHECK(kOp, input_dtype == data_type);
    param.input_ptr[i] = reinterpret_cast<uint64_t>(c.input[i]);
    param.input_h[i] = input_dims[1];
    param.input_w[i] = input_dims[2];
    // Checked product, summed like the other paths: a 20x20 map with 3 anchors adds 1200.
    boxes = boxes + ovra_extra::CheckedInt64(num_anchor) * input_dims[2] * input_dims[1];
  }
  const int64_t num_box = boxCount(boxes);
  // The kernels take box counts as 32-bit values.
  OP_CHECK(kOp, num_box <= INT32_MAX);
  const TensorView out = readTensor(c.output_desc);
  const TensorView count = readTensor(c.output_size_desc);
  const ovraDataType_t output_dtype = out.dtype, output_size_dtype = count.dtype;
  const int output_size_dim = count.dim;
  OP_CHECK(kOp, output_dtype == data_type);
  OP_CHECK(kOp, output_size_dtype == OVRA_DTYPE_INT32);
  OP_CHECK(kOp, output_size_dim == 1);
  if (count.dims[0] != num_batch)
    return refuseOutputSizeExtent(": ", "num_batch", OVRA_DETECTION_OUTPUT_YOLOV5, count.dims[0]);
  const int64_t num_max_possible_box = std::min<int64_t>(d.num_box_limit, num_box * num_class);
  RowShape shape = kRows7;
  // The trailing-extent bound is the uncapped num_box * num_class, as for YOLOv3 and YOLOv4.
  shape.product_bound = num_box * num_class;
  OVRA_RETURN_IF_FAILED(checkRowOutput(out, num_batch, num_max_possible_box, shape));
  const TensorView bias = readTensor(c.bias_desc);
  const int bias_dim = bias.dim;
  const int* bias_dims = bias.dims;
  const ovraDataType_t bias_dtype = bias.dtype;
  OP_CHECK(kOp, bias_dim == 1);
  OP_CHECK(kOp, bias_dims[0] == 2 * num_input * num_anchor);
  // At most 64 anchor pairs over all maps, as in checkGridCall.
  OP_CHECK(kOp, 2 * num_input * num_anchor <= 128);
  OP_CHECK(kOp, bias_dtype == data_type);
  // The workspace is checked after the output, count and anchor checks.
  OVRA_RETURN_IF_FAILED(checkWorkspace(c, OVRA_DETECTION_OUTPUT_YOLOV5));
  vuskDim3_t k_dim = {1, 1, 1};
  vuskFunctionType_t k_type = VUSK_FUNC_TYPE_BLOCK;
  OVRA_RETURN_IF_FAILED(runPolicy(c.handle, OVRA_DETECTION_OUTPUT_YOLOV5, num_batch, &k_dim, &k_type));

  gen_case::GenCaseScope rec("yolov5_detection_output", "YOLOV5_DETECTION_OUTPUT");
  if (rec) {
    rec.handle(c.handle);
    for (int i = 0; i < num_input; ++i) rec.input("input" + std::to_string(i), c.input[i], c.input_desc[i], 3, -3);
    rec.input("input" + std::to_string(num_input), c.bias, c.bias_desc, 300, 0);
    rec.output("output0", c.output, c.output_desc);
    const int64_t count_dims[1] = {num_batch};
    rec.data(false, "output1", c.output_size, 1, count_dims, count.dtype, count.layout, 0, 0, "UNIFORM", false);
    recordGridParams(rec, d, false);
    finishRecord(rec, caseThreshold(data_type));
  }

  const LaunchConfig cfg{k_dim, k_type, f.queue};
  const unsigned limit = static_cast<unsigned>(d.num_box_limit), width = static_cast<unsigned>(d.width_image);
  const unsigned height = static_cast<unsigned>(d.height_image);
  const bool pipeline = k_type == VUSK_FUNC_TYPE_BLOCK && num_batch == 1 && k_dim.y >= 2;
  if (!isUnion(k_type) && k_type != VUSK_FUNC_TYPE_BLOCK) return noKernel();
  if (!pipeline) {
    // A block launch of the union kernel prints Union0.
    VLOG(5) << "Launch Kernel QDXDetectionOutput<<<Union" << static_cast<int>(k_type) / 4 << ", " << k_dim.x << ", "
            << k_dim.y << ", " << k_dim.z << ">>>";
    // For a block launch, num_box is rounded up to 256: 507 becomes 512. For union it is a
    // per-core share: one 13x13 map, 3 anchors and 4 cores give 3 x 13 x 4 = 156.
    uint64_t boxes_per_core = 0;
    if (k_type == VUSK_FUNC_TYPE_BLOCK) {
      boxes_per_core = ceilDiv(static_cast<uint64_t>(num_box), 256) * 256;
    } else if (k_dim.x > 0) {  // no cores: the launch below is refused
      for (int i = 0; i < num_input; ++i)
        boxes_per_core += static_cast<uint64_t>(num_anchor) * static_cast<uint64_t>(param.input_w[i]) *
                          ceilDiv(static_cast<uint64_t>(param.input_h[i]), k_dim.x);
    }
    // The kernel takes this share as a 32-bit value.
    OP_CHECK(kOp, boxes_per_core <= UINT32_MAX);
    // The union kernel's scratch starts 512 + 8 * num_input bytes into the workspace: byte 536 for
    // three maps.
    char* scratch = static_cast<char*>(c.workspace) + 512 + 8 * num_input;
    return launch(cfg, "QDXUnionXKernelYolov5DetectionOutput", &QDXUnionXKernelYolov5DetectionOutput, c.output,
                  c.output_size, param, c.bias, static_cast<void*>(scratch), static_cast<unsigned>(num_input),
                  static_cast<unsigned>(num_class), static_cast<unsigned>(num_batch),
                  static_cast<unsigned>(num_anchor), limit, static_cast<unsigned>(num_box),
                  static_cast<unsigned>(boxes_per_core), width, height,
                  static_cast<unsigned>(data_type == OVRA_DTYPE_FLOAT ? 1 : 0), d.thresh_confidence, d.thresh_nms);
  }
  // n blocks, and gq 64-byte units per counter array, as P in rowRegions.
  const uint64_t n = k_dim.y, gq = ceilDiv(n, 16);
  uint64_t aligned_boxes = 0;
  // YOLOv5 splits each map's positions rather than its rows: a 13x13 map, 3 anchors and n 4 give 3
  // x 4 x ceil(169 / 4) = 516.
  for (int i = 0; i < num_input; ++i)
    aligned_boxes += static_cast<uint64_t>(num_anchor) * n *
                     ceilDiv(static_cast<uint64_t>(param.input_h[i]) * static_cast<uint64_t>(param.input_w[i]), n);
  const uint64_t classes_per_block = ceilDiv(static_cast<uint64_t>(num_class), n);
  // n x limit x classes_per_block: n 4, limit 100 and 80 classes give 8000 candidates.
  const uint64_t candidate_count = n * limit * classes_per_block;
  OP_CHECK(kOp, aligned_boxes <= UINT32_MAX);
  OP_CHECK(kOp, candidate_count <= UINT32_MAX);
  vlogLaunch("Launch Kernel QDXDetectionOutput", k_type, k_dim);
  return byElementType(data_type, [&](auto tag) -> ovraStatus_t {
    using T = decltype(tag);
    // The element size comes from the type instance here, not from the library query below.
    const uint64_t element = sizeof(T);
    size_t tmp_data_type_size = 0;
    ovraCheck(ovraGetSizeOfDataType(data_type, &tmp_data_type_size),
              "ovraGetSizeOfDataType(data_type, &tmp_data_type_size)", __FILE__, __LINE__);
    char* ws = static_cast<char*>(c.workspace);
    unsigned int* decode_counts = reinterpret_cast<unsigned int*>(ws);
    unsigned int* nms_counts = reinterpret_cast<unsigned int*>(ws + 64 * gq);
    // The nms region comes before the decode region here, the reverse of rowRegions. For float
    // with 8000 candidates and gq 1, decode starts at 128 + 7 x 8000 x 4 = 224128 bytes.
    T* nms = reinterpret_cast<T*>(ws + 128 * gq);
    T* decode = reinterpret_cast<T*>(ws + 128 * gq + 7 * n * limit * classes_per_block * element);
    T* bias = static_cast<T*>(c.bias);
    // Decode and NMS receive a batch of 1, since this pipeline only runs for one image.
    OVRA_RETURN_IF_FAILED(launch(cfg, instance("QDXBlockKernelYolov5Decode", typeName<T>()).c_str(),
                                 &QDXBlockKernelYolov5Decode<T>, decode, decode_counts, param, bias,
                                 static_cast<unsigned>(num_input), static_cast<unsigned>(num_class), 1u,
                                 static_cast<unsigned>(num_anchor), width, height, d.thresh_confidence));
    OVRA_RETURN_IF_FAILED(launch(cfg, instance("QDXBlockKernelYolov5ReduceNMS", typeName<T>()).c_str(),
                                 &QDXBlockKernelYolov5ReduceNMS<T>, nms, nms_counts, decode, decode_counts, limit,
                                 static_cast<unsigned>(aligned_boxes), static_cast<unsigned>(num_class), 1u, width,
                                 height, d.thresh_confidence, d.thresh_nms));
    // The final merge takes the candidate count and the image size instead of unnormalize scales.
    return launch(cfg, instance("QDXBlockKernelReduceTopKYolov5", typeName<T>()).c_str(),
                  &QDXBlockKernelReduceTopKYolov5<T>, static_cast<T*>(c.output),
                  static_cast<unsigned int*>(c.output_size), nms, nms_counts, limit,
                  static_cast<unsigned>(candidate_count), width, height);
  });
}

// ---- PP-YOLO -----------------------------------------------------------------------------

ovraStatus_t ppyoloPath(const Call& c, const Facts& f) {
  // Only these three architecture values are accepted. Others are refused with MISMATCH before any
  // shape check.
  OP_CHECK_MSG(f.arch == 372 || f.arch == 520 || f.arch == 592, OVRA_STATUS_MISMATCH,
               kOp << " arch check failed: Only support OVRA_QDX370, OVRA_QDX500, OVRA_7R series");
  const ovraDetectionOutputStruct& d = *c.desc;
  // Each row carries 7 + num_class values: 80 classes give 87.
  const RowShape rows{7 + int64_t{d.num_class}, "(7 + num_class)", "7 + num_class", 0,
                      "[ovraDetectionOutput]:Product of output_dims[1] to output_dim[dim - 2] is less than "
                      "num_max_possible_box, i.e., box_num_init * num_class."};
  GridCall g;
  // PP-YOLO checks agreement with input 0 first and bounds the output by the capped row count.
  OVRA_RETURN_IF_FAILED(checkGridCall(c, DtypeOrder::kAgreementFirst, rows, true, OVRA_DETECTION_OUTPUT_PPYOLO, &g));
  // PP-YOLO passes its own condition text to the workspace check.
  OVRA_RETURN_IF_FAILED(checkWorkspace(c, OVRA_DETECTION_OUTPUT_PPYOLO, "workspace_size >= minimal_workspace_size"));
  const int num_batch = d.num_batch;
  vuskDim3_t k_dim = {1, 1, 1};
  vuskFunctionType_t k_type = VUSK_FUNC_TYPE_BLOCK;
  OVRA_RETURN_IF_FAILED(runPolicy(c.handle, OVRA_DETECTION_OUTPUT_PPYOLO, num_batch, &k_dim, &k_type));

  gen_case::GenCaseScope rec("ppyolo_detection_output", "PPYOLO_DETECTION_OUTPUT");
  if (rec) {
    // Width first, and the unnormalize scales are recorded width before height, unlike YOLOv3.
    recordScaledGrid(rec, c, true);
    rec.param("clip", d.clip)
        .param("scale_x_y", d.scale_x_y[0])
        .param("unnormalize_scale_w", d.unnormalize_scale_w)
        .param("unnormalize_scale_h", d.unnormalize_scale_h);
    // A fixed threshold of 0.00001, whatever the compute mode.
    finishRecord(rec, caseThreshold(g.data_type, 0.00001f));
  }

  if (!isUnion(k_type) && k_type != VUSK_FUNC_TYPE_BLOCK) return noKernel();
  // Printed directly rather than through vlogLaunch, so a block launch also prints "Union"
  // followed by the value divided by 4.
  VLOG(5) << "Launch Kernel QDXDetectionOutput<<<Union" << static_cast<int>(k_type) / 4 << ", " << k_dim.x << ", "
          << k_dim.y << ", " << k_dim.z << ">>>";
  const LaunchConfig cfg{k_dim, k_type, f.queue};
  return byElementType(g.data_type, [&](auto tag) -> ovraStatus_t {
    using T = decltype(tag);
    // The same union kernel is launched for both union and block function types.
    return launch(cfg, instance("QDXUnion1KernelPpyoloDetectionOutput", typeName<T>()).c_str(),
                  &QDXUnion1KernelPpyoloDetectionOutput<T>, static_cast<T*>(c.output),
                  static_cast<unsigned int*>(c.output_size), g.param, static_cast<T*>(c.bias),
                  static_cast<T*>(c.workspace), static_cast<unsigned>(d.num_input), static_cast<unsigned>(d.num_class),
                  static_cast<unsigned>(d.num_batch), static_cast<unsigned>(d.num_anchor),
                  static_cast<unsigned>(d.num_box_limit), static_cast<unsigned>(d.width_image),
                  static_cast<unsigned>(d.height_image), static_cast<unsigned>(d.clip), d.unnormalize_scale_w,
                  d.unnormalize_scale_h, d.thresh_confidence, d.thresh_nms);
  });
}

}  // namespace detection
}  // namespace ovra_extra
