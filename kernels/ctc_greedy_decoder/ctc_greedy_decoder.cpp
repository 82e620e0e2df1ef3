// CTC greedy decoder: descriptor functions, the exported launch policy and
// ovraCtcGreedyDecoder, which decodes [num_batch, seq_len, num_classes]
// FLOAT scores into [num_batch, seq_len] labels with one block launch.
#include <algorithm>
#include <cstdint>

#include "api/api_impl.h"
#include "api/wrapper.h"
#include "core/check.h"
#include "core/device_code.h"
#include "core/gen_case/gen_case.h"
#include "core/launch.h"
#include "core/logging.h"
#include "core/runtime/device.h"
#include "core/tensor.h"
#include "kernels/ctc_greedy_decoder/ctc_greedy_decoder_kernels.h"
#include "core/operator_helpers.h"

// merge_repeated starts false, and the setter can only make it true.
struct ovraCtcGreedyDecoderStruct {
  bool merge_repeated = false;
};

namespace {

namespace fn = ovra_extra::host;

// Tag used in this operator's check and error messages.
constexpr const char* kOp = "ovraCtcGreedyDecoder";

// Cluster limits the block launch serves: 1, 2, 4, 6, 8, 10, 12 and 16.
constexpr uint32_t kClusterLimitMask = 0x11556u;

// Dimension i of a tensor as the size checks read it: dimensions beyond the
// rank count as 1, so a tensor of another rank reaches its rank check
// instead of passing as empty.
int sizeAt(const ovra_extra::TensorView& t, int i) { return i < t.dim ? t.dims[i] : 1; }

// Fills in the launch shape: Block tasks along y, one core each, chosen from the device's cores
// per union and the context's cluster limit. use_v2 is set from the arch number before the cluster
// limit is checked.
ovraStatus_t choosePolicy(ovraHandle_t handle, vuskDim3_t* k_dim, vuskFunctionType_t* f_type, int* use_v2,
                          int num_batch) {
  OP_CHECK(kOp, handle != NULL);
  OP_CHECK(kOp, k_dim != NULL);
  OP_CHECK(kOp, f_type != NULL);
  OP_CHECK(kOp, use_v2 != NULL);
  JXdevice device = 0;
  ovraGetDevice(handle, &device);
  const int cores = ovra_extra::runtime::getCoreNumOfEachUnionCapability(device);
  *use_v2 = ovra_extra::runtime::getArch(device) > 300 ? 1 : 0;
  JXcontext ctx = nullptr;
  jxCtxGetCurrent(&ctx);
  const int cluster_limit = ovra_extra::runtime::getClusterLimitCapability(ctx);
  // For example, 4 cores per union, a cluster limit of 8 and 10 batch entries give min(32, 10) =
  // 10 tasks.
  if (cluster_limit >= 0 && cluster_limit <= 16 && ((kClusterLimitMask >> cluster_limit) & 1u)) {
    // One core per task, never more tasks than batch entries; a device that
    // reports no cores still gets one task rather than an empty launch.
    const int64_t tasks = std::min<int64_t>(int64_t{cores} * cluster_limit, num_batch);
    *k_dim = {1, static_cast<uint32_t>(std::max<int64_t>(tasks, 1)), 1};
    *f_type = VUSK_FUNC_TYPE_BLOCK;
    return OVRA_STATUS_SUCCESS;
  }
  // A cluster limit of 0 is outside the mask and gets a single task.
  if (cluster_limit == 0) {
    *k_dim = {1, 1, 1};
    *f_type = VUSK_FUNC_TYPE_BLOCK;
    return OVRA_STATUS_SUCCESS;
  }
  LOG_ERROR << kOp << ": failed to choose kernel to launch.";
  // Any other cluster limit, including negative ones and values above 16, is refused.
  return OVRA_STATUS_MISMATCH;
}

}  // namespace

// Every image of the library's units is registered at load; this unit's holds no kernel.
#define CTC_GREEDY_DECODER_HOST_KERNELS(K)
OVRA_DEVICE_IMAGE(CTC_GREEDY_DECODER_HOST_KERNELS)

ovraStatus_t CtcGreedyDecoderPolicyFunc(ovraHandle_t handle, vuskDim3_t* k_dim, vuskFunctionType_t* f_type,
                                        int* use_v2, int num_batch) noexcept {
  // choosePolicy's checks and runtime queries run inside the try block, so no exception crosses
  // this noexcept entry; an exception becomes a status instead.
  try {
    return choosePolicy(handle, k_dim, f_type, use_v2, num_batch);
  } catch (...) {
    return ovra_extra::api::statusOfCurrentException("CtcGreedyDecoderPolicyFunc");
  }
}

ovraStatus_t trelk__ovraCreateCtcGreedyDecoderDescriptor(ovraCtcGreedyDecoderDescriptor_t* desc_out) {
  return fn::createDescriptor("ovraCreateCtcGreedyDecoderDescriptor", "desc_out", desc_out);
}

// Only merge_repeated == true is accepted; false stops at the check, and the descriptor keeps its
// current value.
ovraStatus_t trelk__ovraSetCtcGreedyDecoderDescriptor(ovraCtcGreedyDecoderDescriptor_t desc, bool merge_repeated) {
  if (desc == NULL) {
    LOG_WARNING << "[ovraSetCtcGreedyDecoderDescriptor] fail. Passing NULL ptr to this API.";
    return OVRA_STATUS_BAD_PARAM;
  }
  OP_CHECK("ovraCtcGreedyDecoderDecoderDescriptor", merge_repeated == true);
  desc->merge_repeated = true;
  return OVRA_STATUS_SUCCESS;
}

// Frees a descriptor made by the create function; a null handle returns BAD_PARAM rather than
// doing nothing.
ovraStatus_t trelk__ovraDestroyCtcGreedyDecoderDescriptor(ovraCtcGreedyDecoderDescriptor_t desc) {
  if (desc == NULL) {
    LOG_WARNING << "ovraDestroyCtcGreedyDecoderDescriptor fail. Passing NULL ptr to this API.";
    return OVRA_STATUS_BAD_PARAM;
  }
  delete desc;
  return OVRA_STATUS_SUCCESS;
}

// The order is: pointer checks, size and element-count checks, rank/shape/dtype checks, optional
// case recording, policy, then one launch of the kernel version the arch selects.
ovraStatus_t trelk__ovraCtcGreedyDecoder(ovraHandle_t handle, ovraCtcGreedyDecoderDescriptor_t ctc_greedy_decoder_desc,
                                         ovraTensorDescriptor_t input_desc, const void* input,
                                         ovraTensorDescriptor_t output_desc, void* output) {
  OP_CHECK(kOp, handle != NULL);
  vuskQueue_t queue = nullptr;
  ovraGetQueue(handle, &queue);
  OP_CHECK(kOp, ctc_greedy_decoder_desc != NULL);
  OP_CHECK(kOp, input_desc != NULL);
  OP_CHECK(kOp, input != NULL);
  OP_CHECK(kOp, output_desc != NULL);
  OP_CHECK(kOp, output != NULL);

  bool merge_repeated = ctc_greedy_decoder_desc->merge_repeated;
  const ovra_extra::TensorView out = ovra_extra::readTensor(output_desc);
  const ovra_extra::TensorView in = ovra_extra::readTensor(input_desc);
  int num_batch = sizeAt(in, 0), seq_len = sizeAt(in, 1), num_classes = sizeAt(in, 2);
  // This zero-element return comes before the rank, shape and dtype checks below.
  if (num_batch == 0 || seq_len == 0 || num_classes == 0) {
    LOG_WARNING << "Skip zero element tensor";
    return OVRA_STATUS_SUCCESS;
  }
  // Fewer than 2^31 elements, tested without overflow; a dimension the
  // descriptor read saturated (beyond int) fails here too.
  const bool element_count_fits = in.status == OVRA_STATUS_SUCCESS && num_batch > 0 && seq_len > 0 &&
                                  num_classes > 0 && num_batch <= 2147483647 / seq_len &&
                                  num_batch * seq_len <= 2147483647 / num_classes;
  // Each product is compared against a quotient of INT_MAX, so nothing overflows. For example,
  // 1000 x 1000 x 3000 passes the first test (1000 <= 2147483) but fails the second (1000000 >
  // 715827). Negative sizes fail the > 0 tests.
  OP_CHECK_MSG(element_count_fits, OVRA_STATUS_BAD_PARAM,
               "[ovraCtcGreedyDecoder] check failed: ovraGetTensorElementNum(input_desc) < 2147483648.");
  const int input_desc_dim = in.dim, output_desc_dim = out.dim;
  const int* input_desc_dims = in.dims;
  const int* output_desc_dims = out.dims;
  const ovraDataType_t input_desc_dtype = in.dtype, output_desc_dtype = out.dtype;
  OP_CHECK(kOp, input_desc_dim == 3);
  OP_CHECK(kOp, output_desc_dim == 2);
  // Output rows match the input's batch and sequence sizes: one label per time step.
  OP_CHECK(kOp, input_desc_dims[0] == output_desc_dims[0]);
  OP_CHECK(kOp, input_desc_dims[1] == output_desc_dims[1]);
  // Labels are written as FLOAT values, so the output must share the input's FLOAT type.
  OP_CHECK(kOp, input_desc_dtype == output_desc_dtype);
  OP_CHECK(kOp, input_desc_dtype == OVRA_DTYPE_FLOAT);

  // Recording runs only when the scope is active, and it happens before the policy is chosen and
  // the kernel is launched.
  ovra_extra::gen_case::GenCaseScope rec("ctc_greedy_decoder", "CTC_GREEDY_DECODER");
  if (rec) {
    rec.handle(handle);
    rec.input("input", input, input_desc, 10.0, -10.0);
    rec.output("output", output, output_desc);
    rec.param("num_batch", num_batch)
        .param("num_classes", num_classes)
        .param("seq_len", seq_len)
        .param("merge_repeated", merge_repeated);
    rec.testParam(true, true, false, 0.f, 0.f, 0.f);
    rec.serialize();
  }

  vuskDim3_t k_dim = {1, 1, 1};
  vuskFunctionType_t f_type = VUSK_FUNC_TYPE_BLOCK;
  int use_v2 = 0;
  // choosePolicy is called directly rather than through the noexcept wrapper; a failing policy
  // returns its status with nothing launched.
  const ovraStatus_t policy = choosePolicy(handle, &k_dim, &f_type, &use_v2, num_batch);
  if (policy != OVRA_STATUS_SUCCESS) return policy;

  VLOG(5) << "Launch Kernel QDXBlockCtcGreedyDecoder <<<Block" << static_cast<int>(f_type) / 4 << ", " << k_dim.x
          << ", " << k_dim.y << ", " << k_dim.z << ">>>";
  const ovra_extra::LaunchConfig cfg{k_dim, f_type, queue};
  // The kernels take a non-const input pointer, but the decoder only reads it.
  void* input_data = const_cast<void*>(input);
  // Both kernels receive num_classes before seq_len, as their stubs declare.
  if (use_v2 != 0) {
    CHECK_KERNEL_LAUNCH(cfg, "QDXBlockCtcGreedyDecoder_V2", QDXBlockCtcGreedyDecoder_V2, input_data, num_batch,
                        num_classes, seq_len, merge_repeated, output);
  } else {
    CHECK_KERNEL_LAUNCH(cfg, "QDXBlockCtcGreedyDecoder", QDXBlockCtcGreedyDecoder, input_data, num_batch, num_classes,
                        seq_len, merge_repeated, output);
  }
  return OVRA_STATUS_SUCCESS;
}
