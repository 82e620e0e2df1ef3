// Detection output, two-stage and pyramid families: the FasterRCNN path and
// the RetinaNet path (also exported by name as retinaDetectionOutput).
#include <cstdint>
#include <string>

#include "api/api_impl.h"
#include "api/wrapper.h"
#include "core/check.h"
#include "core/gen_case/gen_case.h"
#include "core/logging.h"
#include "core/runtime/device.h"
#include "core/tensor.h"
#include "core/util.h"
#include "kernels/detection_output/detection_output.h"
#include "core/operator_helpers.h"

// Verbose lines answer to the operator's OVRA_CPP_VMODULE key (core/logging.h).
#undef OVRA_VLOG_SOURCE
// The #undef comes first so this definition replaces any value an earlier header set; both paths
// in this file log under the same shared source name.
#define OVRA_VLOG_SOURCE "detection_output.cpp"

namespace ovra_extra {
namespace detection {

// ---- FasterRCNN ---------------------------------------------------------------------------

ovraStatus_t fasterRcnnPath(const Call& c, const Facts& f) {
  // FasterRCNN: every check on the descriptor, inputs, output, output_size and workspace runs
  // before runPolicy picks the launch shape, the case is recorded and the single kernel is
  // launched on f.queue, so a refused call launches nothing.
  const ovraDetectionOutputStruct& d = *c.desc;
  const int num_batch = d.num_batch, num_class = d.num_class, num_box = d.num_box_limit;
  const int height_image = d.height_image, width_image = d.width_image;
  const float scale = d.scale, thresh_nms = d.thresh_nms, thresh_confidence = d.thresh_confidence;
  ovraTensorStruct* const* input_desc = c.input_desc;
  void* const* input = c.input;
  const ovraTensorStruct* bias_desc = c.bias_desc;
  const void* bias = c.bias;
  // This path takes no priors: a bias descriptor or a bias pointer is refused, not ignored.
  OP_CHECK(kOp, bias_desc == NULL);
  OP_CHECK(kOp, bias == NULL);
  OP_CHECK(kOp, input_desc[0] != NULL);
  OP_CHECK(kOp, input[0] != NULL);
  // Each input is read only after its descriptor and data pointer are known to be non-null.
  const TensorView in0 = readTensor(input_desc[0]);
  OP_CHECK(kOp, input_desc[1] != NULL);
  OP_CHECK(kOp, input[1] != NULL);
  const TensorView in1 = readTensor(input_desc[1]);
  OP_CHECK(kOp, input_desc[2] != NULL);
  OP_CHECK(kOp, input[2] != NULL);
  const TensorView in2 = readTensor(input_desc[2]);
  const TensorView out = readTensor(c.output_desc);
  const OutputSizeFacts size_facts = readOutputSize(c.output_size_desc);
  // output_size is optional here; when given it must be a one-dimensional INT32 array with one
  // entry per image.
  if (c.output_size_desc != nullptr) {
    const int output_size_dim = size_facts.dim;
    const ovraTensorLayout_t output_size_layout = size_facts.layout;
    const ovraDataType_t output_size_dtype = size_facts.dtype;
    OP_CHECK(kOp, output_size_dim == 1);
    OP_CHECK(kOp, output_size_layout == OVRA_LAYOUT_ARRAY);
    OP_CHECK(kOp, output_size_dtype == OVRA_DTYPE_INT32);
    // A wrong extent is refused through refuseOutputSizeExtent, which names num_batch as the
    // expected value.
    if (size_facts.dims[0] != num_batch)
      return refuseOutputSizeExtent(": ", "num_batch", OVRA_DETECTION_OUTPUT_FASTERRCNN, size_facts.dims[0]);
  }
  {
    const int input0_dim = in0.dim;
    const int* input0_dims = in0.dims;
    // input0 must be [num_batch, num_class, 4, num_box]: four values for each box of each class.
    OP_CHECK(kOp, input0_dim == 4);
    OP_CHECK(kOp, input0_dims[0] == num_batch);
    OP_CHECK(kOp, input0_dims[1] == num_class);
    OP_CHECK(kOp, input0_dims[2] == 4);
    OP_CHECK(kOp, input0_dims[3] == num_box);
  }
  // input0's layout and dtype become the reference that input1, input2 and the output must match.
  const ovraTensorLayout_t kept_layout = in0.layout;
  const ovraDataType_t kept_dtype = in0.dtype;
  // The kernel computes only these: anything else would be refused at sync.
  OP_CHECK(kOp, kept_dtype == OVRA_DTYPE_HALF || kept_dtype == OVRA_DTYPE_FLOAT);
  {
    const int input1_dim = in1.dim;
    const int* input1_dims = in1.dims;
    const ovraTensorLayout_t input1_layout = in1.layout;
    const ovraDataType_t input1_dtype = in1.dtype;
    // input1 must be [num_batch, num_class, 1, num_box]: one value per box of each class.
    OP_CHECK(kOp, input1_dim == 4);
    OP_CHECK(kOp, input1_dims[0] == num_batch);
    OP_CHECK(kOp, input1_dims[1] == num_class);
    OP_CHECK(kOp, input1_dims[2] == 1);
    OP_CHECK(kOp, input1_dims[3] == num_box);
    OP_CHECK(kOp, input1_layout == kept_layout);
    OP_CHECK(kOp, input1_dtype == kept_dtype);
  }
  {
    const int input2_dim = in2.dim;
    const int* input2_dims = in2.dims;
    const ovraTensorLayout_t input2_layout = in2.layout;
    const ovraDataType_t input2_dtype = in2.dtype;
    // input2 must be [num_batch, 1, 5, num_box]: five values per box, shared by all classes.
    OP_CHECK(kOp, input2_dim == 4);
    OP_CHECK(kOp, input2_dims[0] == num_batch);
    OP_CHECK(kOp, input2_dims[1] == 1);
    OP_CHECK(kOp, input2_dims[2] == 5);
    OP_CHECK(kOp, input2_dims[3] == num_box);
    OP_CHECK(kOp, input2_layout == kept_layout);
    OP_CHECK(kOp, input2_dtype == kept_dtype);
  }
  // Widened to 64 bits before multiplying so large counts cannot overflow int, e.g. num_box 300
  // and num_class 21 give 6300 possible rows per image.
  const int64_t num_max_possible_box = int64_t{num_box} * num_class;
  const RowShape rows{6, "6", "6", num_max_possible_box,
                      "[ovraDetectionOutput]:Product of output_dims[1] to output_dim[dim - 2] is less than "
                      "num_max_possible_box, i.e., num_box * num_class."};
  // Rows of 6 values; the output must have room for num_max_possible_box of them for each image,
  // or checkRowOutput returns its error.
  OVRA_RETURN_IF_FAILED(checkRowOutput(out, num_batch, num_max_possible_box, rows));
  const ovraDataType_t output_dtype = out.dtype;
  OP_CHECK(kOp, output_dtype == kept_dtype);
  size_t kept_dtype_size = 0;
  ovraCheck(ovraGetSizeOfDataType(kept_dtype, &kept_dtype_size), "ovraGetSizeOfDataType(kept_dtype, &kept_dtype_size)",
            __FILE__, __LINE__);
  // Any input with zero elements, or a dtype of size 0, ends the call with success before the
  // layout check, the workspace check and the launch, leaving the output as it was.
  for (int i = 0; i < 3; ++i) {
    if (ovraGetTensorElementNum(input_desc[i]) == 0 || kept_dtype_size == 0) {
      LOG_WARNING << kOp << " Skip zero element tensor";
      return OVRA_STATUS_SUCCESS;
    }
  }
  // The layout is checked only after the empty-input early return, so an empty call in another
  // layout still succeeds.
  OP_CHECK_MSG(kept_layout == OVRA_LAYOUT_NHWC, OVRA_STATUS_BAD_PARAM, kOp << " FasterRCNN input layout must be NHWC!");
  // The kernel works in the caller's workspace: it must hold what the query asks for.
  OVRA_RETURN_IF_FAILED(checkWorkspace(c, OVRA_DETECTION_OUTPUT_FASTERRCNN));
  // Placeholder values; runPolicy overwrites both from the handle and num_batch.
  vuskDim3_t k_dim = {1, 1, 1};
  vuskFunctionType_t k_type = VUSK_FUNC_TYPE_BLOCK;
  OVRA_RETURN_IF_FAILED(runPolicy(c.handle, OVRA_DETECTION_OUTPUT_FASTERRCNN, num_batch, &k_dim, &k_type));

  // The case is recorded before the kernel-type check below, so a call later refused as
  // NOT_SUPPORTED has still been recorded.
  gen_case::GenCaseScope rec("fasterrcnn_detection_output", "FASTERRCNN_DETECTION_OUTPUT");
  if (rec) {
    rec.handle(c.handle);
    // All three inputs are recorded under the names input0 to input2 with bounds 10 and -10.
    for (int i = 0; i < 3; ++i) rec.input("input" + std::to_string(i), c.input[i], c.input_desc[i], 10, -10);
    rec.output("output", c.output, c.output_desc);
    recordOutputSize(rec, "output_size", c.output_size, c.output_size_desc, size_facts, num_batch);
    rec.param("batch_num", num_batch)
        .param("box_num", num_box)
        .param("class_num", num_class)
        .param("im_h", height_image)
        .param("im_w", width_image)
        .param("scale", scale)
        .param("nms_thresh", thresh_nms)
        .param("conf_thresh", thresh_confidence);
    finishRecord(rec, caseThreshold(kept_dtype));
  }

  // This kernel is launched only as a block or as a union of 1, 2 or 4; any other type runPolicy
  // returns is refused.
  if (k_type != VUSK_FUNC_TYPE_BLOCK && k_type != VUSK_FUNC_TYPE_UNION1 && k_type != VUSK_FUNC_TYPE_UNION2 &&
      k_type != VUSK_FUNC_TYPE_UNION4) {
    LOG_ERROR << kOp << ": failed to choose kernel to launch.";
    return OVRA_STATUS_NOT_SUPPORTED;
  }
  VLOG(5) << "Launch Kernel QDXKernelFasterRCNNDetectionOutput <<<Union" << static_cast<int>(k_type) / 4 << ", "
          << k_dim.x << ", " << k_dim.y << ", " << k_dim.z << ">>>";
  // The kernel gets the raw input, workspace and output pointers plus kept_dtype, and selects its
  // element type from that value.
  return launch(LaunchConfig{k_dim, k_type, f.queue}, "QDXKernelFasterRCNNDetectionOutput",
                &QDXKernelFasterRCNNDetectionOutput, c.input[0], c.input[1], c.input[2], c.workspace, c.output,
                c.output_size, num_batch, num_box, num_class, height_image, width_image, scale, thresh_nms,
                thresh_confidence, kept_dtype);
}

// ---- RetinaNet ----------------------------------------------------------------------------

ovraStatus_t retinaPath(const Call& c) {
  // Unlike the other paths, the queue and device come from the handle itself rather than from a
  // Facts argument.
  const host::HandleFacts h = host::readHandle(c.handle);
  const vuskQueue_t queue = h.queue;
  const int arch = runtime::getArch(h.device);
  // The architecture check runs before anything else is read; only the codes 372, 520 and 592 are
  // accepted, any other gives MISMATCH.
  OP_CHECK_MSG(arch == 372 || arch == 520 || arch == 592, OVRA_STATUS_MISMATCH,
               kOp << " arch check failed: Only support OVRA_QDX370, OVRA_QDX500, OVRA_7R series");
  const ovraDetectionOutputStruct& d = *c.desc;
  const int num_input = d.num_input;
  // The inputs are score tensors followed by box tensors, so levels counts the pairs; num_input
  // may not exceed twice RETINA_FEATURE_MAP_NUM.
  OP_CHECK(kOp, RETINA_FEATURE_MAP_NUM * 2 >= num_input);
  const int num_anchor = d.num_anchor, num_class = d.num_class, num_topk = d.num_topk;
  const float thresh_confidence = d.thresh_confidence, thresh_nms = d.thresh_nms;
  const int num_detection = d.num_detection;
  const int levels = num_input / 2;
  RetinaParam param{};
  const ovraTensorStruct* bias_desc = c.bias_desc;
  // The bias holds the anchors and is required here, unlike FasterRCNN, which refuses one.
  OP_CHECK(kOp, bias_desc != NULL);
  const TensorView bias = readTensor(c.bias_desc);
  const ovraDataType_t data_type = bias.dtype;
  const int bias_dim = bias.dim;
  const int* bias_dims = bias.dims;
  OP_CHECK(kOp, bias_dim == 3);
  // The batch size is taken from the first score tensor, not from the descriptor; every other
  // tensor is then checked against it.
  const int num_batch = readTensor(c.input_desc[0]).dims[0];
  VLOG(5) << "num_batch: " << num_batch;
  void* const* input = c.input;
  // Extents of the previous level: each later level must be exactly half of it in both height and
  // width, e.g. 80x80, then 40x40, then 20x20.
  int pre_level_h = 0, pre_level_w = 0;
  for (int idx_input = 0; idx_input < levels; ++idx_input) {
    OP_CHECK(kOp, input[idx_input] != NULL);
    OP_CHECK(kOp, input[idx_input + num_input / 2] != NULL);
    const TensorView score = readTensor(c.input_desc[idx_input]);
    const TensorView box = readTensor(c.input_desc[idx_input + levels]);
    const int score_dim = score.dim, box_dim = box.dim;
    const int* score_dims = score.dims;
    const int* box_dims = box.dims;
    const ovraDataType_t score_dtype = score.dtype, box_dtype = box.dtype;
    OP_CHECK(kOp, score_dim == 4);
    OP_CHECK(kOp, box_dim == 4);
    OP_CHECK(kOp, score_dims[0] == num_batch);
    OP_CHECK(kOp, score_dims[0] == box_dims[0]);
    // In 64 bits: the counts come from the public record as written.
    OP_CHECK_MSG(int64_t{score_dims[1]} == int64_t{num_anchor} * num_class, OVRA_STATUS_BAD_PARAM,
                 kOp << " check failed: score_dims[1] == num_anchor * num_class. ");
    OP_CHECK_MSG(int64_t{box_dims[1]} == int64_t{num_anchor} * 4, OVRA_STATUS_BAD_PARAM,
                 kOp << " check failed: box_dims[1] == num_anchor * 4. ");
    OP_CHECK(kOp, score_dims[2] == box_dims[2]);
    OP_CHECK(kOp, score_dims[3] == box_dims[3]);
    OP_CHECK(kOp, score_dtype == data_type);
    OP_CHECK(kOp, score_dtype == box_dtype);
    OP_CHECK(kOp, data_type == OVRA_DTYPE_HALF || data_type == OVRA_DTYPE_FLOAT);
    param.input_h[idx_input] = score_dims[2];
    param.input_w[idx_input] = score_dims[3];
    // Each level's area is capped at 17920 cells, computed in 64 bits so the product cannot
    // overflow.
    OP_CHECK_MSG(int64_t{score_dims[2]} * score_dims[3] <= 17920, OVRA_STATUS_BAD_PARAM,
                 kOp << " check failed: score_dims[2] * score_dims[3] <= 17920. ");
    if (idx_input > 0) {
      OP_CHECK_MSG(int64_t{pre_level_h} == int64_t{score_dims[2]} * 2, OVRA_STATUS_BAD_PARAM,
                   kOp << " check failed: pre_level_h == score_dims[2] * 2. ");
      OP_CHECK_MSG(int64_t{pre_level_w} == int64_t{score_dims[3]} * 2, OVRA_STATUS_BAD_PARAM,
                   kOp << " check failed: pre_level_w == score_dims[3] * 2. ");
    }
    // Score pointers fill slots [0, levels) and box pointers slots [levels, 2 * levels) of param,
    // passed to the kernel as integers.
    param.input_ptr[idx_input] = reinterpret_cast<uint64_t>(input[idx_input]);
    param.input_ptr[idx_input + levels] = reinterpret_cast<uint64_t>(input[idx_input + levels]);
    pre_level_h = score_dims[2];
    pre_level_w = score_dims[3];
  }
  // The anchors must be [levels, num_anchor, 4]: four values per anchor for each level.
  OP_CHECK(kOp, bias_dims[0] == num_input / 2);
  OP_CHECK(kOp, bias_dims[1] == num_anchor);
  OP_CHECK(kOp, bias_dims[2] == 4);
  const TensorView out = readTensor(c.output_desc);
  {
    const int output_dim = out.dim;
    const int* output_dims = out.dims;
    const ovraDataType_t output_dtype = out.dtype;
    // The output is [num_batch, num_detection, 7] in the inputs' dtype.
    OP_CHECK(kOp, output_dim == 3);
    OP_CHECK(kOp, output_dims[0] == num_batch);
    OP_CHECK(kOp, output_dims[1] == num_detection);
    OP_CHECK(kOp, output_dims[2] == 7);
    OP_CHECK(kOp, output_dtype == data_type);
  }
  // There is no null branch here: the output_size dtype, rank and extent checks always run.
  const OutputSizeFacts size_facts = readOutputSize(c.output_size_desc);
  {
    const ovraDataType_t output_size_dtype = size_facts.dtype;
    const int output_size_dim = size_facts.dim;
    OP_CHECK(kOp, output_size_dtype == OVRA_DTYPE_INT32);
    OP_CHECK(kOp, output_size_dim == 1);
    if (size_facts.dims[0] != num_batch)
      return refuseOutputSizeExtent(": ", "num_batch", OVRA_DETECTION_OUTPUT_RETINANET, size_facts.dims[0]);
  }
  // The workspace is checked against d.algo from the descriptor, where the other paths pass their
  // own mode constant.
  OVRA_RETURN_IF_FAILED(checkWorkspace(c, d.algo));
  vuskDim3_t k_dim = {1, 1, 1};
  vuskFunctionType_t k_type = VUSK_FUNC_TYPE_BLOCK;
  OVRA_RETURN_IF_FAILED(runPolicy(c.handle, OVRA_DETECTION_OUTPUT_RETINANET, num_batch, &k_dim, &k_type));

  gen_case::GenCaseScope rec("retina_detection_output", "RETINA_DETECTION_OUTPUT");
  if (rec) {
    rec.handle(c.handle);
    for (int i = 0; i < levels; ++i)
      rec.input("score", c.input[i], c.input_desc[i], 0.01, static_cast<double>(0.3f), "GAUSSIAN");
    for (int j = levels; j < num_input; ++j) rec.input("box", c.input[j], c.input_desc[j], 0.01, -0.01);
    rec.input("bias", c.bias, c.bias_desc, 10, -10, "UNIFORM", true).output("output", c.output, c.output_desc);
    rec.data(false, "output_size", c.output_size, 1, size_facts.dims, size_facts.dtype, size_facts.layout, 0, 0,
             "UNIFORM", false);
    rec.param("num_input", num_input)
        .param("num_class", num_class)
        .param("num_anchor", num_anchor)
        .param("num_topk", num_topk)
        .param("thresh_confidence", thresh_confidence)
        .param("thresh_nms", thresh_nms)
        .param("num_detection", num_detection);
    // This path records with the tighter tolerance 0.00001.
    finishRecord(rec, caseThreshold(data_type, 0.00001f));
  }

  // Only a block or a union of 1 is launched here; the choice decides which of the two kernels
  // runs below.
  if (k_type != VUSK_FUNC_TYPE_UNION1 && k_type != VUSK_FUNC_TYPE_BLOCK) {
    LOG_ERROR << kOp << ": failed to choose kernel to launch.";
    return OVRA_STATUS_NOT_SUPPORTED;
  }
  const LaunchConfig cfg{k_dim, k_type, queue};
  const unsigned batch = static_cast<unsigned>(num_batch), L = static_cast<unsigned>(levels);
  const unsigned anchors = static_cast<unsigned>(num_anchor), classes = static_cast<unsigned>(num_class);
  const unsigned topk = static_cast<unsigned>(num_topk), detections = static_cast<unsigned>(num_detection);
  // byElementType calls the lambda with a tag whose type T matches data_type, already limited
  // above to half or float.
  return byElementType(data_type, [&](auto tag) -> ovraStatus_t {
    using T = decltype(tag);
    // Builds the launch name from the kernel name and T, so logs and errors show which
    // instantiation ran.
    const auto label = [](const char* kernel) {
      return std::string("[ovraDetectionOutput]: (") + kernel + "<" + typeName<T>() + ">)";
    };
    const auto vlog = [&](const std::string& text) {
      VLOG(5) << text << "<<<{" << k_dim.x << "," << k_dim.y << "," << k_dim.z << "}>>>";
    };
    T* output = static_cast<T*>(c.output);
    unsigned int* output_size = static_cast<unsigned int*>(c.output_size);
    T* anchors_ptr = static_cast<T*>(c.bias);
    T* workspace = static_cast<T*>(c.workspace);
    // A union of 1 needs a single kernel; the block branch may need a second suppression pass.
    if (k_type == VUSK_FUNC_TYPE_UNION1) {
      const std::string text = label("QDXUnionXKernelRetinaDetectionOutput");
      vlog(text);
      OVRA_RETURN_IF_FAILED(launch(cfg, text.c_str(), &QDXUnionXKernelRetinaDetectionOutput<T>, output, output_size,
                                   param, anchors_ptr, workspace, batch, L, anchors, classes, topk, thresh_confidence,
                                   thresh_nms, detections));
    } else {
      const std::string text = label("QDXBlockKernelRetinaDetectionOutput");
      vlog(text);
      OVRA_RETURN_IF_FAILED(launch(cfg, text.c_str(), &QDXBlockKernelRetinaDetectionOutput<T>, output, output_size,
                                   param, anchors_ptr, workspace, batch, L, anchors, classes, topk, thresh_confidence,
                                   thresh_nms, detections));
      // Only for an odd batch split over two blocks in y: the image at index batch - 1 is left to
      // RetinaNMS.
      if (num_batch % 2 == 1 && k_dim.y == 2) {
        // The last image of an odd batch on two blocks is suppressed apart.
        const unsigned K = data_type == OVRA_DTYPE_FLOAT ? (topk + 31) / 32 * 32 : (topk + 63) / 64 * 64;
        // Where the candidates start in the workspace, e.g. float with 80 classes and K 128 gives
        // 48 * 80 * 128 = 491520.
        const unsigned candidates_offset = (data_type == OVRA_DTYPE_FLOAT ? 48u : 54u) * classes * K;
        const std::string nms_text = label("RetinaNMS");
        vlog(nms_text);
        // batch - 1 is the index of the last image; the two sizes follow from classes, L and K in
        // the same way.
        OVRA_RETURN_IF_FAILED(launch(cfg, nms_text.c_str(), &RetinaNMS<T>, output, output_size, workspace,
                                     candidates_offset, 2 * classes * K, 6 * L * K, batch - 1, thresh_confidence,
                                     thresh_nms, detections));
      }
    }
    // This kernel runs last on both branches, after any extra suppression pass.
    const std::string text = label("RetinaOutputContiguous");
    vlog(text);
    return launch(cfg, text.c_str(), &RetinaOutputContiguous<T>, output, output_size, batch, detections);
  });
}

}  // namespace detection
}  // namespace ovra_extra

// C entry point: the arguments are packed into a Call in the order retinaPath reads them, and any
// exception is turned into a status so none leaves this noexcept function.
extern "C" ovraStatus_t retinaDetectionOutput(ovraContext* handle, ovraDetectionOutputStruct* desc,
                                              ovraTensorStruct* const input_desc[], void* input[],
                                              ovraTensorStruct* bias_desc, void* bias, void* workspace,
                                              size_t workspace_size, ovraTensorStruct* output_desc, void* output,
                                              ovraTensorStruct* output_size_desc, void* output_size) noexcept {
  try {
    return ovra_extra::detection::retinaPath({handle, desc, input_desc, input, bias_desc, bias, workspace,
                                              workspace_size, output_desc, output, output_size_desc, output_size});
  } catch (...) {
    return ovra_extra::api::statusOfCurrentException("retinaDetectionOutput");
  }
}
