// Detection output, prior-box families: the SSD path (with the reorder of
// its recorded inputs, transposeSsd) and the RefineDet path.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "api/api_impl.h"
#include "core/check.h"
#include "core/gen_case/gen_case.h"
#include "core/logging.h"
#include "core/tensor.h"
#include "core/util.h"
#include "kernels/detection_output/detection_output.h"

// Verbose lines answer to the operator's OVRA_CPP_VMODULE key (core/logging.h).
#undef OVRA_VLOG_SOURCE
// As in the FasterRCNN file, the #undef lets this definition replace an earlier one, so these
// paths log under the same source name.
#define OVRA_VLOG_SOURCE "detection_output.cpp"

namespace ovra_extra {
namespace detection {
namespace {

// transposeSsd's work; false when its scratch copy could not be allocated
// (the buffer is then unchanged).
bool transposeLastTwo(void* data, int64_t d0, int64_t d1, int64_t d2, size_t element) {
  // Any extent below 1 means nothing to reorder and counts as success; otherwise each [d1, d2]
  // plane is turned into [d2, d1].
  if (d0 < 1 || d1 < 1 || d2 < 1) return true;
  // The product is taken in 64 bits before conversion to a byte count.
  const size_t count = static_cast<size_t>(d0 * d1 * d2);
  // A full scratch copy is needed: reordering in place would overwrite elements not yet read.
  HostArray<unsigned char> copy(count * element);
  if (copy.ptr == nullptr) return false;
  unsigned char* bytes = static_cast<unsigned char*>(data);
  std::memcpy(copy.ptr, bytes, count * element);
  // Element (n, i, j) moves from n*d1*d2 + i*d2 + j to n*d1*d2 + j*d1 + i; with d1 4 and d2 3, (0,
  // 1, 2) moves from 5 to 9.
  for (int64_t n = 0; n < d0; ++n)
    for (int64_t i = 0; i < d1; ++i)
      for (int64_t j = 0; j < d2; ++j)
        std::memcpy(bytes + ((n * d1 * d2) + j * d1 + i) * element, copy.ptr + ((n * d1 * d2) + i * d2 + j) * element,
                    element);
  return true;
}

// The descriptor is a public struct, so a caller can change a field after
// its setter accepted it: the counts and flags the prior-box kernels size
// and index with are checked again before anything is recorded or launched.
ovraStatus_t checkPriorBoxFields(const ovraDetectionOutputStruct& d) {
  // Every count must be positive and every flag 0 or 1; code_type must lie in 0 to 2.
  const int num_batch = d.num_batch, num_class = d.num_class, num_box = d.num_box;
  const int num_topk = d.num_topk, num_keep = d.num_keep;
  const int share_location = d.share_location, code_type = d.code_type;
  const int variance_encoded_in_target = d.variance_encoded_in_target, clip = d.clip;
  OP_CHECK(kOp, num_batch > 0);
  OP_CHECK(kOp, num_class > 0);
  OP_CHECK(kOp, num_box > 0);
  OP_CHECK(kOp, share_location == 0 || share_location == 1);
  OP_CHECK(kOp, code_type >= 0 && code_type <= 2);
  OP_CHECK(kOp, variance_encoded_in_target == 0 || variance_encoded_in_target == 1);
  OP_CHECK(kOp, clip == 0 || clip == 1);
  OP_CHECK(kOp, num_topk > 0);
  // num_keep is capped at 2048 as well as required to be positive.
  OP_CHECK(kOp, num_keep > 0 && num_keep <= 2048);
  return OVRA_STATUS_SUCCESS;
}

// The element size of transposeSsd's data types; 0 for any other.
size_t reorderElement(ovraDataType_t dtype) {
  // Float is 4 bytes and half 2; the 0 for any other type is what transposeSsd refuses.
  return dtype == OVRA_DTYPE_FLOAT ? 4 : dtype == OVRA_DTYPE_HALF ? 2 : 0;
}

// The output rules of SSD and RefineDet (rows of 7, rank-4 bound num_box * num_class).
ovraStatus_t checkPriorBoxOutput(const TensorView& out, int num_batch, int num_box, int num_class,
                                 int64_t num_max_possible_box) {
  // The shape carries num_box * num_class in 64 bits, while the row count checked is the separate
  // num_max_possible_box argument.
  const RowShape shape{7, "7", "7", int64_t{num_box} * num_class,
                       "[ovraDetectionOutput]:Product of output_dims[1] to output_dim[dim - 2] is less than "
                       "num_max_possible_box, i.e., num_box * num_class."};
  // Rows of 7 values; checkRowOutput checks that num_batch images of num_max_possible_box rows
  // each fit.
  return checkRowOutput(out, num_batch, num_max_possible_box, shape);
}

// Checks of a box-regression input against share_location (its name is
// input0 or input2). With shared locations: [N, 4, B]; else [N, 4 * C, B]
// or [N, C, 4, B], the form given by form_dim (input0's rank).
ovraStatus_t checkLocInput(const char* name, const TensorView& t, int form_dim, bool check_rank, int share_location,
                           int num_batch, int num_class, int num_box, ovraDetectionOutputMode_t mode) {
  // Messages name the tensor by the given name, e.g. input2_dims[1] == 4 * num_class.
  const std::string n(name);
  const auto line = [&](const char* rest) { return std::string(kOp) + " check failed: " + n + rest; };
  // With shared locations the form and the rank check are not used: the tensor must be [num_batch,
  // 4, num_box].
  if (share_location == 1) {
    OP_CHECK_MSG(t.dim == 3, OVRA_STATUS_BAD_PARAM, line("_dim == 3. "));
    OP_CHECK_MSG(t.dims[0] == num_batch, OVRA_STATUS_BAD_PARAM, line("_dims[0] == num_batch. "));
    OP_CHECK_MSG(t.dims[1] == 4, OVRA_STATUS_BAD_PARAM, line("_dims[1] == 4. "));
    OP_CHECK_MSG(t.dims[2] == num_box, OVRA_STATUS_BAD_PARAM, line("_dims[2] == num_box. "));
    return OVRA_STATUS_SUCCESS;
  }
  // Rank 3 form: [num_batch, 4 * num_class, num_box], the product widened to 64 bits.
  if (form_dim == 3) {
    // The kernel reads input2 in input0's form: a rank that differs would
    // leave it reading past a shorter tensor.
    if (check_rank) OP_CHECK_MSG(t.dim == 3, OVRA_STATUS_BAD_PARAM, line("_dim == input0_dim. "));
    OP_CHECK_MSG(t.dims[0] == num_batch, OVRA_STATUS_BAD_PARAM, line("_dims[0] == num_batch. "));
    OP_CHECK_MSG(int64_t{t.dims[1]} == int64_t{4} * num_class, OVRA_STATUS_BAD_PARAM,
                 line("_dims[1] == 4 * num_class. "));
    OP_CHECK_MSG(t.dims[2] == num_box, OVRA_STATUS_BAD_PARAM, line("_dims[2] == num_box. "));
    return OVRA_STATUS_SUCCESS;
  }
  if (form_dim == 4) {
    // Rank 4 form: [num_batch, num_class, 4, num_box].
    if (check_rank) OP_CHECK_MSG(t.dim == 4, OVRA_STATUS_BAD_PARAM, line("_dim == input0_dim. "));
    OP_CHECK_MSG(t.dims[0] == num_batch, OVRA_STATUS_BAD_PARAM, line("_dims[0] == num_batch. "));
    OP_CHECK_MSG(t.dims[1] == num_class, OVRA_STATUS_BAD_PARAM, line("_dims[1] == num_class. "));
    OP_CHECK_MSG(t.dims[2] == 4, OVRA_STATUS_BAD_PARAM, line("_dims[2] == 4. "));
    OP_CHECK_MSG(t.dims[3] == num_box, OVRA_STATUS_BAD_PARAM, line("_dims[3] == num_box. "));
    return OVRA_STATUS_SUCCESS;
  }
  // Any other input0 rank is refused, with a message naming the mode.
  OP_CHECK_MSG(false, OVRA_STATUS_BAD_PARAM,
               kOp << ": The first input tensor must have 3 or 4 dimension when using " << modeName(mode) << " mode.");
  return OVRA_STATUS_SUCCESS;
}

// [N, rows, B] for the confidence and objectness inputs.
ovraStatus_t checkScoreInput(const char* name, const TensorView& t, int num_batch, int rows, const char* rows_text,
                             int num_box) {
  const std::string n(name);
  const auto line = [&](const std::string& rest) { return std::string(kOp) + " check failed: " + n + rest; };
  // The tensor must be [num_batch, rows, num_box], with rows_text used for rows in the message.
  OP_CHECK_MSG(t.dim == 3, OVRA_STATUS_BAD_PARAM, line("_dim == 3. "));
  OP_CHECK_MSG(t.dims[0] == num_batch, OVRA_STATUS_BAD_PARAM, line("_dims[0] == num_batch. "));
  OP_CHECK_MSG(t.dims[1] == rows, OVRA_STATUS_BAD_PARAM, line(std::string("_dims[1] == ") + rows_text + ". "));
  OP_CHECK_MSG(t.dims[2] == num_box, OVRA_STATUS_BAD_PARAM, line("_dims[2] == num_box. "));
  return OVRA_STATUS_SUCCESS;
}

// The priors must be [2, 4, num_box]: two planes of four values per box.
ovraStatus_t checkPriors(const TensorView& bias, int num_box) {
  const int bias_dim = bias.dim;
  const int* bias_dims = bias.dims;
  OP_CHECK(kOp, bias_dim == 3);
  OP_CHECK(kOp, bias_dims[0] == 2);
  OP_CHECK(kOp, bias_dims[1] == 4);
  OP_CHECK(kOp, bias_dims[2] == num_box);
  return OVRA_STATUS_SUCCESS;
}

// The parameters SSD and RefineDet record (RefineDet adds object_score
// after thresh_nms).
void recordPriorParams(gen_case::GenCaseScope& rec, const ovraDetectionOutputStruct& d, bool object_score) {
  // The keys are the names the record stores, spelled exactly as written.
  rec.param("num_batch", d.num_batch)
      .param("num_class", d.num_class)
      .param("num_box", d.num_box)
      .param("share_location", d.share_location)
      .param("backgroun_label_id", d.background_label_id)
      .param("code_type", d.code_type)
      .param("variance_encoded_in_target", d.variance_encoded_in_target)
      .param("clip", d.clip)
      .param("num_topk", d.num_topk)
      .param("num_keep", d.num_keep)
      .param("thresh_confidence", d.thresh_confidence)
      .param("thresh_nms", d.thresh_nms);
  // RefineDet alone records object_score, placed between thresh_nms and eta.
  if (object_score) rec.param("object_score", d.object_score);
  rec.param("eta", d.eta).param("min_thresh_nms", d.min_thresh_nms);
}

// One recorded SSD input: an ARRAY descriptor of the caller's shape and a
// device copy of the data, reordered box-major when transpose is set.
struct RecordedCopy {
  // The ARRAY descriptor created for the recorded copy.
  OwnedDescriptor desc;
  // Device buffer that holds the copy given to the record.
  DeviceMemory device;
  // Host staging buffer where the copy is reordered before going back to the device.
  HostArray<unsigned char> host;
};

}  // namespace

// ---- SSD ------------------------------------------------------------------------------

ovraStatus_t ssdPath(const Call& c, const Facts& f) {
  // SSD: the descriptor fields are checked first, then the tensors, output, output_size and
  // workspace; runPolicy then picks the launch shape, the case is recorded and one or two kernels
  // run.
  const ovraDetectionOutputStruct& d = *c.desc;
  OVRA_RETURN_IF_FAILED(checkPriorBoxFields(d));
  const int num_batch = d.num_batch, num_class = d.num_class, num_box = d.num_box;
  const int share_location = d.share_location, background_label_id = d.background_label_id;
  const int code_type = d.code_type, variance_encoded_in_target = d.variance_encoded_in_target, clip = d.clip;
  const int num_topk = d.num_topk, num_keep = d.num_keep;
  const float thresh_confidence = d.thresh_confidence, thresh_nms = d.thresh_nms, eta = d.eta;
  const float min_thresh_nms = d.min_thresh_nms;

  const TensorView in0 = readTensor(c.input_desc[0]);
  const TensorView in1 = readTensor(c.input_desc[1]);
  const TensorView out = readTensor(c.output_desc);
  const TensorView bias = readTensor(c.bias_desc);
  const OutputSizeFacts size_facts = readOutputSize(c.output_size_desc);
  const ovraDataType_t input0_dtype = in0.dtype, input1_dtype = in1.dtype, bias_dtype = bias.dtype;
  const ovraDataType_t output_dtype = out.dtype, output_size_dtype = size_facts.dtype;

  // merge_result is set when output_size has a single entry for several images, e.g. num_batch 4
  // with extent 1; extent 4, or one image, or no output_size descriptor leave it false.
  bool merge_result = false;
  if (c.output_size_desc != nullptr) {
    const int output_size_dim = size_facts.dim;
    OP_CHECK(kOp, output_size_dim == 1);
    const int64_t extent = size_facts.dims[0];
    if (extent != num_batch && extent != 1)
      return refuseOutputSizeExtent(" ", "1 or num_batch", OVRA_DETECTION_OUTPUT_SSD, extent);
    merge_result = extent == 1 && num_batch != 1;
  }
  OP_CHECK(kOp, input0_dtype == OVRA_DTYPE_HALF || input0_dtype == OVRA_DTYPE_FLOAT);
  OP_CHECK(kOp, input0_dtype == input1_dtype);
  OP_CHECK(kOp, input0_dtype == bias_dtype);
  OP_CHECK(kOp, input0_dtype == output_dtype);
  // input0's own rank picks its form, so no rank is compared here.
  OVRA_RETURN_IF_FAILED(checkLocInput("input0", in0, in0.dim, false, share_location, num_batch, num_class, num_box,
                                      OVRA_DETECTION_OUTPUT_SSD));
  // The output must hold the smaller of num_keep and num_box * num_class rows, e.g. num_keep 200
  // with 8732 boxes and 21 classes gives 200.
  const int64_t num_max_possible_box = std::min<int64_t>(num_keep, int64_t{num_box} * num_class);
  OVRA_RETURN_IF_FAILED(checkPriorBoxOutput(out, num_batch, num_box, num_class, num_max_possible_box));
  VLOG(5) << "[ovraDetectionOutput] merge_result = " << (merge_result ? 1 : 0);
  OVRA_RETURN_IF_FAILED(checkScoreInput("input1", in1, num_batch, num_class, "num_class", num_box));
  OP_CHECK(kOp, output_size_dtype == OVRA_DTYPE_INT32);
  OVRA_RETURN_IF_FAILED(checkPriors(bias, num_box));
  OVRA_RETURN_IF_FAILED(checkWorkspace(c, OVRA_DETECTION_OUTPUT_SSD));
  vuskDim3_t k_dim = {1, 1, 1};
  vuskFunctionType_t k_type = VUSK_FUNC_TYPE_BLOCK;
  OVRA_RETURN_IF_FAILED(runPolicy(c.handle, OVRA_DETECTION_OUTPUT_SSD, num_batch, &k_dim, &k_type));

  // The record's copies outlive the recording bracket, which closes first.
  RecordedCopy copies[3];
  gen_case::GenCaseScope rec("ssd_detection_output", "SSD_DETECTION_OUTPUT");
  if (rec) {
    rec.handle(c.handle);
    // References into copies, so the descriptors created below belong to the RecordedCopy entries.
    ovraTensorDescriptor_t& ssd_input0_desc_gencase = copies[0].desc.desc;
    ovraTensorDescriptor_t& ssd_input1_desc_gencase = copies[1].desc.desc;
    ovraTensorDescriptor_t& ssd_bias_desc_gencase = copies[2].desc.desc;
    const int input0_dim = in0.dim, input1_dim = in1.dim, bias_dim = bias.dim;
    const int* input0_dims = in0.dims;
    const int* input1_dims = in1.dims;
    const int* bias_dims = bias.dims;
    ovraCheck(ovraCreateTensorDescriptor(&ssd_input0_desc_gencase),
              "ovraCreateTensorDescriptor(&ssd_input0_desc_gencase)", __FILE__, __LINE__);
    ovraCheck(ovraCreateTensorDescriptor(&ssd_input1_desc_gencase),
              "ovraCreateTensorDescriptor(&ssd_input1_desc_gencase)", __FILE__, __LINE__);
    ovraCheck(ovraCreateTensorDescriptor(&ssd_bias_desc_gencase), "ovraCreateTensorDescriptor(&ssd_bias_desc_gencase)",
              __FILE__, __LINE__);
    ovraCheck(ovraSetTensorDescriptor(ssd_input0_desc_gencase, OVRA_LAYOUT_ARRAY, input0_dtype, input0_dim, input0_dims),
              "ovraSetTensorDescriptor(ssd_input0_desc_gencase, OVRA_LAYOUT_ARRAY, input0_dtype, input0_dim, "
              "input0_dims)",
              __FILE__, __LINE__);
    ovraCheck(ovraSetTensorDescriptor(ssd_input1_desc_gencase, OVRA_LAYOUT_ARRAY, input1_dtype, input1_dim, input1_dims),
              "ovraSetTensorDescriptor(ssd_input1_desc_gencase, OVRA_LAYOUT_ARRAY, input1_dtype, input1_dim, "
              "input1_dims)",
              __FILE__, __LINE__);
    ovraCheck(ovraSetTensorDescriptor(ssd_bias_desc_gencase, OVRA_LAYOUT_ARRAY, bias_dtype, bias_dim, bias_dims),
              "ovraSetTensorDescriptor(ssd_bias_desc_gencase, OVRA_LAYOUT_ARRAY, bias_dtype, bias_dim, bias_dims)",
              __FILE__, __LINE__);
    // One element size serves all three tensors, since their dtypes were required equal to
    // input0's.
    const size_t element = static_cast<size_t>(elementSize(input0_dtype));
    void* const sources[3] = {c.input[0], c.input[1], c.bias};
    ovraTensorStruct* const source_descs[3] = {c.input_desc[0], c.input_desc[1], c.bias_desc};
    // Reordered box-major: input0 only with shared locations, the scores
    // and the priors always.
    const bool transpose[3] = {share_location == 1, true, true};
    // The [outer, rows, boxes] extents each copy is reordered with: input0 as [N, 4, B], the
    // scores as [N, C, B], the priors as [2, 4, B].
    const int64_t planes[3][3] = {{num_batch, 4, num_box}, {num_batch, num_class, num_box}, {2, 4, num_box}};
    // The caller's inputs may still be written by earlier work on the queue.
    RUNTIME_CALL_CHECK(vuskQueueSync(f.queue));
    for (int i = 0; i < 3; ++i) {
      // The byte count comes from the caller's descriptor, so the copy is the same size as the
      // source.
      const size_t bytes = ovraGetTensorElementNum(source_descs[i]) * element;
      copies[i].host.allocate(bytes);
      OP_CHECK_MSG(copies[i].host.ptr != nullptr, OVRA_STATUS_ALLOC_FAILED,
                   kOp << ": gencase host memory malloc failed!");
      void*& gencase_copy = copies[i].device.ptr;
      // Each copy gets its own device buffer; a failed allocation returns ALLOC_FAILED.
      RUNTIME_CALL_CHECK_STATUS(vuskMalloc(&gencase_copy, bytes), OVRA_STATUS_ALLOC_FAILED);
      unsigned char* host_copy = copies[i].host.ptr;
      // Device to host, reordered on the host if needed, then host to the new device buffer; the
      // caller's buffers are only read.
      RUNTIME_CALL_CHECK(vuskMemcpy(host_copy, sources[i], bytes, vuskMemcpyDevToHost));
      if (transpose[i])
        OP_CHECK_MSG(transposeLastTwo(host_copy, planes[i][0], planes[i][1], planes[i][2], element),
                     OVRA_STATUS_ALLOC_FAILED, kOp << ": gencase host memory malloc failed!");
      RUNTIME_CALL_CHECK(vuskMemcpy(gencase_copy, host_copy, bytes, vuskMemcpyHostToDev));
    }
    // The record points at the reordered device copies with ARRAY descriptors, not at the caller's
    // inputs.
    rec.input("input0", copies[0].device.ptr, ssd_input0_desc_gencase, 10, -10, "UNIFORM", true)
        .input("input1", copies[1].device.ptr, ssd_input1_desc_gencase, 10, -10, "UNIFORM", true)
        .input("bias", copies[2].device.ptr, ssd_bias_desc_gencase, 10, -10, "UNIFORM", true)
        .output("output", c.output, c.output_desc);
    recordOutputSize(rec, "output_size", c.output_size, c.output_size_desc, size_facts, num_batch);
    recordPriorParams(rec, d, false);
    finishRecord(rec, caseThreshold(input0_dtype));
  }

  VLOG(5) << "Launch Kernel QDXSsdDetectionOutput<<<Union" << static_cast<int>(k_type) / 4 << ", " << k_dim.x << ", "
          << k_dim.y << ", " << k_dim.z << ">>>";
  // The kernels are also told the element type as this 0 or 1 flag.
  const int is_float = input0_dtype == OVRA_DTYPE_FLOAT ? 1 : 0;
  // A single image with at least 2 classes on arch 520 with a cluster limit of 2 takes the
  // low-latency kernel instead.
  const bool low_latency = f.arch == 520 && f.cluster_limit == 2 && num_batch == 1 && num_class >= 2;
  return byElementType(input0_dtype, [&](auto tag) -> ovraStatus_t {
    using T = decltype(tag);
    T* input0 = static_cast<T*>(c.input[0]);
    T* input1 = static_cast<T*>(c.input[1]);
    T* priors = static_cast<T*>(c.bias);
    T* output = static_cast<T*>(c.output);
    T* workspace = static_cast<T*>(c.workspace);
    if (low_latency) {
      // This launch ignores runPolicy's choice: cores by 2 blocks, of block type, with the batch
      // passed as 1.
      const LaunchConfig cfg{{static_cast<uint32_t>(f.cores), 2, 1}, VUSK_FUNC_TYPE_BLOCK, f.queue};
      const std::string text = std::string("QDXUnionXKernelSsdDetectionOutputLowLatency<") + typeName<T>() + ">";
      return launch(cfg, text.c_str(), &QDXUnionXKernelSsdDetectionOutputLowLatency<T>, input0, input1, priors,
                    output, c.output_size, workspace, 1, num_box, num_class, share_location, background_label_id,
                    code_type, variance_encoded_in_target, clip, num_topk, num_keep, 64, 64, thresh_confidence,
                    thresh_nms, eta, min_thresh_nms, is_float, merge_result);
    }
    // Otherwise the shape and type chosen by runPolicy are used.
    const LaunchConfig cfg{k_dim, k_type, f.queue};
    const std::string text = std::string("QDXUnionXKernelSsdDetectionOutput<") + typeName<T>() + ">";
    OVRA_RETURN_IF_FAILED(launch(cfg, text.c_str(), &QDXUnionXKernelSsdDetectionOutput<T>, input0, input1, priors,
                                 output, c.output_size, workspace, num_batch, num_box, num_class, share_location,
                                 background_label_id, code_type, variance_encoded_in_target, clip, num_topk, num_keep,
                                 64, 64, thresh_confidence, thresh_nms, eta, min_thresh_nms, is_float, merge_result));
    // On arch 592 a merged result needs a second kernel that works on the output, output_size and
    // workspace after the main one.
    if (f.arch == 592 && merge_result) {
      const std::string copy_text = std::string("QDXUnionXKernelSsdDetectionOutputMemcpy<") + typeName<T>() + ">";
      OVRA_RETURN_IF_FAILED(launch(cfg, copy_text.c_str(), &QDXUnionXKernelSsdDetectionOutputMemcpy<T>, output,
                                   c.output_size, workspace, num_batch, num_keep));
    }
    return OVRA_STATUS_SUCCESS;
  });
}

// ---- RefineDet --------------------------------------------------------------------------

ovraStatus_t refinedetPath(const Call& c, const Facts& f) {
  // RefineDet: the same order as SSD, with four inputs; the inputs are recorded unchanged and one
  // untyped kernel is launched.
  const ovraDetectionOutputStruct& d = *c.desc;
  OVRA_RETURN_IF_FAILED(checkPriorBoxFields(d));
  const int num_input = d.num_input, num_batch = d.num_batch, num_class = d.num_class, num_box = d.num_box;
  const int share_location = d.share_location, background_label_id = d.background_label_id;
  const int code_type = d.code_type, variance_encoded_in_target = d.variance_encoded_in_target, clip = d.clip;
  const int num_topk = d.num_topk, num_keep = d.num_keep;
  const float thresh_confidence = d.thresh_confidence, thresh_nms = d.thresh_nms, object_score = d.object_score;
  const float eta = d.eta, min_thresh_nms = d.min_thresh_nms;

  const TensorView in0 = readTensor(c.input_desc[0]);
  const TensorView in1 = readTensor(c.input_desc[1]);
  const TensorView in2 = readTensor(c.input_desc[2]);
  const TensorView in3 = readTensor(c.input_desc[3]);
  const TensorView bias = readTensor(c.bias_desc);
  const TensorView out = readTensor(c.output_desc);
  const OutputSizeFacts size_facts = readOutputSize(c.output_size_desc);
  const ovraDataType_t input0_dtype = in0.dtype, input1_dtype = in1.dtype, input2_dtype = in2.dtype;
  const ovraDataType_t input3_dtype = in3.dtype, bias_dtype = bias.dtype, output_dtype = out.dtype;
  const ovraDataType_t output_size_dtype = size_facts.dtype;

  if (c.output_size_desc != nullptr) {
    const int output_size_dim = size_facts.dim;
    OP_CHECK(kOp, output_size_dim == 1);
    if (size_facts.dims[0] != num_batch)
      return refuseOutputSizeExtent(": ", "num_batch", OVRA_DETECTION_OUTPUT_REFINEDET, size_facts.dims[0]);
  }
  OP_CHECK(kOp, input0_dtype == OVRA_DTYPE_HALF || input0_dtype == OVRA_DTYPE_FLOAT);
  OP_CHECK(kOp, input0_dtype == input1_dtype);
  OP_CHECK(kOp, input0_dtype == input2_dtype);
  OP_CHECK(kOp, input0_dtype == input3_dtype);
  OP_CHECK(kOp, input0_dtype == bias_dtype);
  OP_CHECK(kOp, input0_dtype == output_dtype);
  // input0's rank sets the form for both box inputs, so input2 is checked against input0's rank as
  // well as its extents.
  OVRA_RETURN_IF_FAILED(checkLocInput("input0", in0, in0.dim, false, share_location, num_batch, num_class, num_box,
                                      OVRA_DETECTION_OUTPUT_REFINEDET));
  OVRA_RETURN_IF_FAILED(checkLocInput("input2", in2, in0.dim, true, share_location, num_batch, num_class, num_box,
                                      OVRA_DETECTION_OUTPUT_REFINEDET));
  const int64_t num_max_possible_box = std::min<int64_t>(num_keep, int64_t{num_box} * num_class);
  OVRA_RETURN_IF_FAILED(checkPriorBoxOutput(out, num_batch, num_box, num_class, num_max_possible_box));
  OVRA_RETURN_IF_FAILED(checkScoreInput("input1", in1, num_batch, num_class, "num_class", num_box));
  // input3 must be [num_batch, 2, num_box].
  OVRA_RETURN_IF_FAILED(checkScoreInput("input3", in3, num_batch, 2, "2", num_box));
  OP_CHECK(kOp, output_size_dtype == OVRA_DTYPE_INT32);
  OVRA_RETURN_IF_FAILED(checkPriors(bias, num_box));
  OVRA_RETURN_IF_FAILED(checkWorkspace(c, OVRA_DETECTION_OUTPUT_REFINEDET));
  vuskDim3_t k_dim = {1, 1, 1};
  vuskFunctionType_t k_type = VUSK_FUNC_TYPE_BLOCK;
  OVRA_RETURN_IF_FAILED(runPolicy(c.handle, OVRA_DETECTION_OUTPUT_REFINEDET, num_batch, &k_dim, &k_type));

  gen_case::GenCaseScope rec("refinedet_detection_output", "REFINEDET_DETECTION_OUTPUT");
  if (rec) {
    rec.handle(c.handle);
    // The inputs are recorded as given, without the reordered copies SSD records.
    for (int i = 0; i < num_input; ++i)
      rec.input("input" + std::to_string(i), c.input[i], c.input_desc[i], 10, -10, "UNIFORM", true);
    rec.input("bias", c.bias, c.bias_desc, 10, -10, "UNIFORM", true).output("output", c.output, c.output_desc);
    recordOutputSize(rec, "output_size", c.output_size, c.output_size_desc, size_facts, num_batch);
    recordPriorParams(rec, d, true);
    finishRecord(rec, caseThreshold(input0_dtype));
  }

  // Besides a block, unions of 1, 2, 4 and 8 are accepted; any other type is refused after the
  // case was recorded.
  if (k_type != VUSK_FUNC_TYPE_BLOCK && k_type != VUSK_FUNC_TYPE_UNION1 && k_type != VUSK_FUNC_TYPE_UNION2 &&
      k_type != VUSK_FUNC_TYPE_UNION4 && k_type != VUSK_FUNC_TYPE_UNION8) {
    LOG_ERROR << kOp << ": failed to choose kernel to launch.";
    return OVRA_STATUS_NOT_SUPPORTED;
  }
  VLOG(5) << "Launch Kernel QDXRefinedetDetectionOutput<<<Union" << static_cast<int>(k_type) / 4 << ", " << k_dim.x
          << ", " << k_dim.y << ", " << k_dim.z << ">>>";
  const int is_float = input0_dtype == OVRA_DTYPE_FLOAT ? 1 : 0;
  // The kernel takes untyped pointers and tells float from half by is_float.
  return launch(LaunchConfig{k_dim, k_type, f.queue}, "QDXUnionXKernelRefinedetDetectionOutput",
                &QDXUnionXKernelRefinedetDetectionOutput, c.input[0], c.input[1], c.input[2], c.input[3], c.bias,
                c.output, c.output_size, c.workspace, num_batch, num_box, num_class, share_location,
                background_label_id, code_type, variance_encoded_in_target, clip, num_topk, num_keep, 64, 64,
                thresh_confidence, thresh_nms, eta, min_thresh_nms, object_score, is_float);
}

}  // namespace detection
}  // namespace ovra_extra

// C entry point that reorders a host buffer in place; an unsupported dtype or a failed scratch
// allocation is logged and leaves the buffer as it was.
extern "C" void transposeSsd(void* data, int d0, int d1, int d2, ovraDataType_t dtype) noexcept {
  using namespace ovra_extra::detection;
  const size_t element = reorderElement(dtype);
  if (element == 0) {
    LOG_ERROR << "[ovraDetectionOutput]: Unsupport datetype.";
    return;
  }
  if (!transposeLastTwo(data, d0, d1, d2, element))
    LOG_ERROR << "[ovraDetectionOutput]: transposeSsd could not allocate its scratch copy; the buffer is unchanged.";
}
