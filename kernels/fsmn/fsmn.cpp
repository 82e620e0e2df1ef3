// FSMN memory block (deprecated): descriptor functions and ovraFSMN, which
// checks the input, filter, optional residual and mask and the output, and
// launches one Union1 kernel on arch 372.
#include <atomic>
#include <cstdint>

#include "api/api_impl.h"
#include "core/check.h"
#include "core/device_code.h"
#include "core/gen_case/gen_case.h"
#include "core/launch.h"
#include "core/logging.h"
#include "core/runtime/device.h"
#include "core/tensor.h"
#include "core/four_core_policy.h"
#include "kernels/fsmn/fsmn_kernels.h"

// Holds the settings stored by the set function. ovraFSMN copies them at the start of each call.
struct ovraFSMNStruct {
  int look_back_step = 0;
  int look_ahead_step = 0;
  bool use_residual = true;
  // When set, a mask pointer must be present at set time and again at compute time. When clear,
  // ovraFSMN requires the stored mask to be NULL.
  bool use_mask = false;
  void* mask = nullptr;  // the caller's; never freed here
};

namespace {

constexpr const char* kOp = "[ovraFSMN]";

// Calls of the deprecated entry point in this process; the first one warns.
std::atomic<uint64_t> fsmn_calls{0};

// Lets the four-core Union1 policy fill kDim and kType. ovraFSMN only requires this to succeed,
// and it launches as Union1 with the returned kDim.
ovraStatus_t policyFunc(ovraHandle_t handle, vuskDim3_t* kDim, vuskFunctionType_t* kType) {
  return ovra_extra::host::fourCoreUnion1Policy(kOp, handle, kDim, kType);
}

}  // namespace

// Every image of the library's units is registered at load; this unit's holds no kernel.
#define FSMN_HOST_KERNELS(K)
OVRA_DEVICE_IMAGE(FSMN_HOST_KERNELS)

ovraStatus_t trelk__ovraCreateFSMNDescriptor(ovraFSMNDescriptor_t* desc) {
  return ovra_extra::host::createDescriptor("[ovraCreateFSMNDescriptor]", desc);
}

ovraStatus_t trelk__ovraSetFSMNDescriptor(ovraFSMNDescriptor_t desc, int look_back_step, int look_ahead_step,
                                          bool use_residual, bool use_mask, void* mask) {
  OP_CHECK_MSG(desc != NULL, OVRA_STATUS_BAD_PARAM, "[ovraSetFSMNDescriptor]: parameter descriptor is null...");
  // A NULL mask is rejected only when use_mask is set. Otherwise the pointer is stored as given,
  // and ovraFSMN later refuses it if it is non-null.
  if (use_mask) OP_CHECK("[ovraSetFSMNDescriptor]", mask != NULL);
  *desc = {look_back_step, look_ahead_step, use_residual, use_mask, mask};
  return OVRA_STATUS_SUCCESS;
}

ovraStatus_t trelk__ovraDestroyFSMNDescriptor(ovraFSMNDescriptor_t desc) {
  // A NULL descriptor is refused with BAD_PARAM, so delete never runs on NULL through this path.
  if (desc == NULL) return OVRA_STATUS_BAD_PARAM;
  delete desc;
  return OVRA_STATUS_SUCCESS;
}

ovraStatus_t trelk__ovraFSMN(ovraHandle_t handle, ovraFSMNDescriptor_t desc, ovraTensorDescriptor_t input_desc,
                             void* input, ovraTensorDescriptor_t filter_desc, void* filter,
                             ovraTensorDescriptor_t residual_desc, void* residual, ovraTensorDescriptor_t output_desc,
                             void* output) {
  // fetch_add returns the previous count, so only the single call that sees 0 logs, even when
  // calls race. Relaxed order is enough because the counter guards nothing else.
  if (fsmn_calls.fetch_add(1, std::memory_order_relaxed) == 0)
    LOG_WARNING << "[ovraFSMN] is deprecated and will be removed in the future release.";
  OP_CHECK(kOp, handle != NULL);
  vuskQueue_t queue = nullptr;
  ovraGetQueue(handle, &queue);
  OP_CHECK(kOp, desc != NULL);
  // The settings are copied once, so every check and the launch below use the same values.
  const ovraFSMNStruct op = *desc;

  OP_CHECK(kOp, input_desc != NULL);
  OP_CHECK(kOp, input != NULL);
  // The input is read with the V2 view, whose dims are int64. Filter, residual and output come
  // through the int-dim view.
  const ovra_extra::TensorViewV2 in = ovra_extra::readTensorV2(input_desc);
  const ovraTensorLayout_t input_layout = in.layout;
  const ovraDataType_t input_dtype = in.dtype;
  const int input_dim = in.dim;
  const int64_t* input_dims = in.dims;
  OP_CHECK(kOp, filter_desc != NULL);
  OP_CHECK(kOp, filter != NULL);
  const ovra_extra::TensorView f = ovra_extra::readTensor(filter_desc);
  // res stays default-constructed without a residual. Its dims and dtype are only used in the
  // use_residual branches below.
  ovra_extra::TensorView res;
  if (op.use_residual) {
    OP_CHECK(kOp, residual_desc != NULL);
    OP_CHECK(kOp, residual != NULL);
    res = ovra_extra::readTensor(residual_desc);
  } else {
    // Without a residual, both the descriptor and the pointer must be NULL, so a stray residual is
    // refused rather than silently ignored.
    OP_CHECK(kOp, residual_desc == NULL);
    OP_CHECK(kOp, residual == NULL);
  }
  OP_CHECK(kOp, output_desc != NULL);
  OP_CHECK(kOp, output != NULL);
  const ovra_extra::TensorView out = ovra_extra::readTensor(output_desc);

  const int filter_dim = f.dim, output_dim = out.dim;
  const int* filter_dims = f.dims;
  const int* output_dims = out.dims;
  const int* residual_dims = res.dims;
  const ovraDataType_t filter_dtype = f.dtype, output_dtype = out.dtype, residual_dtype = res.dtype;
  // Input and output must have at least three dims because indices 0 to 2 are read. The filter
  // needs two dims, for taps and channels.
  OP_CHECK(kOp, input_dim > 2);
  OP_CHECK(kOp, filter_dim > 1);
  OP_CHECK(kOp, output_dim > 2);
  void* mask = op.mask;
  if (op.use_mask) {
    OP_CHECK(kOp, mask != NULL);
  } else {
    OP_CHECK(kOp, mask == NULL);
  }
  // The sizes are the low 32 bits of the dimensions; the element-count checks
  // below refuse dimensions that do not fit.
  int batch_size = static_cast<int>(input_dims[0]);
  int seq_len = static_cast<int>(input_dims[1]);
  int hidden_size = static_cast<int>(input_dims[2]);
  // The output frame count can differ from seq_len. The kernel maps each output frame to input
  // frames around it and treats frames outside the input as zero.
  int output_seq_len = output_dims[1];
  int filter_size = filter_dims[0];
  int look_back_step = op.look_back_step, look_ahead_step = op.look_ahead_step;
  OP_CHECK(kOp, output_dims[0] == batch_size);
  // Either orientation of the 384/512 bound passes. For example, seq_len 450 with hidden_size 384
  // passes, but seq_len 450 with hidden_size 448 fails.
  const bool window_fits = (seq_len <= 384 && hidden_size <= 512) || (seq_len <= 512 && hidden_size <= 384);
  OP_CHECK_MSG(window_fits, OVRA_STATUS_BAD_PARAM,
               kOp << " check failed: seq_len <= 384 && hidden_size <= 512 || seq_len <= 512 && hidden_size <= 384. ");
  if (op.use_residual) {
    OP_CHECK(kOp, residual_dims[0] == batch_size);
    OP_CHECK(kOp, residual_dims[1] == output_dims[1]);
    OP_CHECK(kOp, residual_dims[2] == hidden_size);
  }
  OP_CHECK(kOp, output_dims[2] == hidden_size);
  // hidden_size must be a positive multiple of 64. For example, 384 passes and 400 fails.
  OP_CHECK(kOp, hidden_size > 0 && hidden_size % 64 == 0);
  OP_CHECK(kOp, filter_size <= 32);
  // Both steps must lie in [0, filter_size]. The device code repeats the same range test and
  // returns kBadArgument outside it.
  OP_CHECK(kOp, look_back_step >= 0 && look_back_step <= filter_size);
  OP_CHECK(kOp, look_ahead_step >= 0 && look_ahead_step <= filter_size);
  OP_CHECK(kOp, input_dtype == OVRA_DTYPE_HALF || input_dtype == OVRA_DTYPE_FLOAT);
  OP_CHECK(kOp, filter_dtype == input_dtype && output_dtype == input_dtype);
  if (op.use_residual) OP_CHECK(kOp, residual_dtype == input_dtype);
  // The kernel reads filter_size taps of hidden_size channels, and takes its
  // sizes as ints.
  OP_CHECK(kOp, filter_dims[1] == hidden_size);
  const uint64_t input_data_num = ovraGetTensorElementNum(input_desc);
  // This count is taken from the full descriptor, so it also catches dimensions whose low 32 bits
  // alone looked small above.
  OP_CHECK(kOp, input_data_num <= INT32_MAX);
  const uint64_t output_data_num = ovraGetTensorElementNum(output_desc);
  OP_CHECK(kOp, output_data_num <= INT32_MAX);
  JXdevice device = 0;
  ovraGetDevice(handle, &device);
  // Any arch other than 372 is refused with OVRA_STATUS_MISMATCH rather than BAD_PARAM.
  OP_CHECK_MSG(ovra_extra::runtime::getArch(device) == 372, OVRA_STATUS_MISMATCH,
               "[ovraFSMN] arch check failed: Only support OVRA_QDX370 series");
  VLOG(5) << "batch_size: " << batch_size;
  VLOG(5) << "seq_len: " << seq_len;
  VLOG(5) << "output_seq_len: " << output_seq_len;
  VLOG(5) << "hidden_size: " << hidden_size;
  VLOG(5) << "filter_size: " << filter_size;
  VLOG(5) << "look_back_step: " << look_back_step;
  VLOG(5) << "look_ahead_step: " << look_ahead_step;

  // When case recording is active, the inputs, parameters and tolerances are recorded before the
  // launch. The mask is described by the first input_dim - 1 input dims, which is [batch, seq_len]
  // for a 3-d input.
  ovra_extra::gen_case::GenCaseScope rec("fsmn", "FSMN");
  if (rec) {
    rec.handle(handle);
    rec.input("input", input, input_desc, 0.2, -0.2);
    rec.input("filter", filter, filter_desc, 0.2, -0.2);
    if (op.use_residual) rec.input("residual", residual, residual_desc, 0.2, -0.2);
    if (op.use_mask) rec.data(true, "mask", mask, input_dim - 1, input_dims, input_dtype, input_layout, 0.2, -0.2);
    rec.output("output", output, output_desc);
    rec.param("look_back_step", look_back_step)
        .param("look_ahead_step", look_ahead_step)
        .param("use_residual", op.use_residual)
        .param("use_mask", op.use_mask);
    rec.testParam(true, true, false, 0.003f, 0.003f, 0.f);
    rec.serialize();
  }

  // These are only starting values; the policy call overwrites them.
  vuskDim3_t kDim = {1, 1, 1};
  vuskFunctionType_t kType = VUSK_FUNC_TYPE_UNION1;
  OP_CHECK(kOp, OVRA_STATUS_SUCCESS == policyFunc(handle, &kDim, &kType));
  VLOG(5) << "Launch Kernel qdxFSMNUnion1 <<< Union" << 1 << ", " << 4 << ", " << kDim.y << ", " << 1 << ">>>";
  const ovra_extra::LaunchConfig cfg{kDim, VUSK_FUNC_TYPE_UNION1, queue};
  // The kernel reads NULL as absent, so each pointer is passed only when its flag is set.
  void* residual_data = op.use_residual ? residual : nullptr;
  void* mask_data = op.use_mask ? mask : nullptr;
  ovraDataType_t dtype = input_dtype;
  // Sizes go to the kernel as ints, which the element-count checks above keep in range.
  CHECK_KERNEL_LAUNCH(cfg, "qdxFSMNUnion1", qdxFSMNUnion1, output, input, filter, residual_data, mask_data, batch_size,
                      seq_len, output_seq_len, hidden_size, filter_size, look_back_step, look_ahead_step, dtype);
  return OVRA_STATUS_SUCCESS;
}
