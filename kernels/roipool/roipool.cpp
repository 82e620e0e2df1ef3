// RoI pooling: the descriptor and its two setters, the workspace query, and
// ovraRoipool with its RoI max-pooling path (launches in groups of up to 128
// batches) and its position-sensitive path (kernel choice by arch, on-chip
// budget). What the kernels compute: docs/kernels.md.
#include "kernels/roipool/roipool.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>

#include "api/api_impl.h"
#include "core/check.h"
#include "core/gen_case/gen_case.h"
#include "core/launch.h"
#include "core/logging.h"
#include "core/runtime/device.h"
#include "core/tensor.h"
#include "core/util.h"
#include "kernels/roialign/roi_host_common.h"
#include "kernels/roipool/roipool_kernels.h"

namespace {

using ovra_extra::LaunchConfig;

constexpr const char* kOp = "[ovraRoipool]";
// Element counts must be strictly below 2^31.
constexpr uint64_t kElementLimit = uint64_t{1} << 31;

// The two row types whose rows carry a batch id.
bool isBatchRoiType(ovraRoiLayoutType_t t) { return t == OVRA_ROI_CORNER_BATCHID || t == OVRA_ROI_BATCHID_CORNER; }

// x rounded up to a multiple of 64, in 64 bits.
constexpr uint64_t PAD_UP(uint64_t x, uint64_t align) { return (x + align - 1) / align * align; }

// Checks all four pointers, then lets chooseLaunch fill the launch dimensions and function type.
// desc is only null-checked. A failed choice is reported as a mismatch.
ovraStatus_t policyFunc(ovraHandle_t handle, vuskDim3_t* k_dim, vuskFunctionType_t* k_type,
                        ovraTensorDescriptor_t desc) {
  OP_CHECK(kOp, handle != NULL);
  OP_CHECK(kOp, k_dim != NULL);
  OP_CHECK(kOp, k_type != NULL);
  OP_CHECK(kOp, desc != NULL);
  if (!ovra_extra::roi::chooseLaunch(handle, k_dim, k_type)) {
    LOG_ERROR << "Failed to choose kernel to launch";
    return OVRA_STATUS_MISMATCH;
  }
  return OVRA_STATUS_SUCCESS;
}

// The arguments of one ovraRoipool call.
struct Args {
  ovraHandle_t handle;
  const ovraRoipoolStruct* roipool_desc;
  const ovraTensorDescriptor_t* input_data_desc;
  // Only entry 0, the feature map, is read.
  void* const* input_data;
  const ovraTensorDescriptor_t* input_rois_desc;
  // There is one rois pointer per image on the max-pooling path, and entry 0 alone on the
  // position-sensitive path.
  void* const* input_rois;
  void* workspace;
  size_t workspace_size;
  ovraTensorDescriptor_t output_data_desc;
  void* output_data;
};

// The kernels use 32-bit offsets.
ovraStatus_t checkElementCounts(ovraTensorDescriptor_t input_desc, ovraTensorDescriptor_t output_desc) {
  // Both counts are checked before any launch, so neither kernel is given a tensor whose offsets
  // pass 2^31.
  OP_CHECK_MSG(ovraGetTensorElementNum(input_desc) < kElementLimit, OVRA_STATUS_BAD_PARAM,
               "[ovraRoipool] the input tensor element number must be smaller than 2^31");
  OP_CHECK_MSG(ovraGetTensorElementNum(output_desc) < kElementLimit, OVRA_STATUS_BAD_PARAM,
               "[ovraRoipool] the output tensor element number must be smaller than 2^31");
  return OVRA_STATUS_SUCCESS;
}

// The tensor arguments both paths test, in order, up to the map's data
// pointer (which the kernels read); an empty map ends the call with a
// Warning and success (*empty set).
ovraStatus_t checkTensorArguments(const Args& a, bool* empty) {
  const ovraTensorDescriptor_t* input_data_desc = a.input_data_desc;
  void* const* input_data = a.input_data;
  // The map's descriptor is checked first, because its element count decides whether the rest is
  // checked at all.
  OP_CHECK(kOp, input_data_desc != NULL);
  OP_CHECK(kOp, input_data != NULL);
  OP_CHECK(kOp, input_data_desc[0] != NULL);
  *empty = ovraGetTensorElementNum(input_data_desc[0]) == 0;
  // An empty map returns before the rois and output arguments are looked at, so null ones pass in
  // that case.
  if (*empty) {
    LOG_WARNING << "[ovraRoipool] skip zero element tensor.";
    return OVRA_STATUS_SUCCESS;
  }
  const ovraTensorDescriptor_t* input_rois_desc = a.input_rois_desc;
  void* const* input_rois = a.input_rois;
  OP_CHECK(kOp, input_rois_desc != NULL);
  OP_CHECK(kOp, input_rois != NULL);
  const ovraTensorDescriptor_t output_data_desc = a.output_data_desc;
  const void* output_data = a.output_data;
  OP_CHECK(kOp, output_data_desc != NULL);
  OP_CHECK(kOp, output_data != NULL);
  // The data pointer is checked last, after every descriptor.
  OP_CHECK(kOp, input_data[0] != NULL);
  return OVRA_STATUS_SUCCESS;
}

// ---- RoI max pooling ----------------------------------------------------------------------

ovraStatus_t roiMaxPool(const Args& a) {
  const ovraHandle_t handle = a.handle;
  const ovraTensorDescriptor_t* input_data_desc = a.input_data_desc;
  void* const* input_data = a.input_data;
  const ovraTensorDescriptor_t* input_rois_desc = a.input_rois_desc;
  void* const* input_rois = a.input_rois;
  const void* workspace = a.workspace;
  const size_t workspace_size = a.workspace_size;
  const ovraTensorDescriptor_t output_data_desc = a.output_data_desc;
  void* const output_data = a.output_data;
  // roipool_desc was null-checked by trelk__ovraRoipool before dispatch.
  const ovraRoipoolStruct& d = *a.roipool_desc;

  OP_CHECK(kOp, handle != NULL);
  // This path needs a non-null workspace of nonzero size, even though its launch below does not
  // take it.
  OP_CHECK(kOp, workspace != NULL && workspace_size > 0);
  vuskQueue_t queue = nullptr;
  ovraGetQueue(handle, &queue);
  bool empty = false;
  OVRA_RETURN_IF_FAILED(checkTensorArguments(a, &empty));
  if (empty) return OVRA_STATUS_SUCCESS;
  const ovra_extra::TensorView in = ovra_extra::readTensor(input_data_desc[0]);
  const ovraTensorLayout_t input_layout = in.layout;
  const ovraDataType_t input_dtype = in.dtype;
  // The feature map must be NHWC, so dims are read as [batch, height, width, channels].
  OP_CHECK(kOp, input_layout == OVRA_LAYOUT_NHWC);
  OP_CHECK(kOp, input_dtype == OVRA_DTYPE_FLOAT || input_dtype == OVRA_DTYPE_HALF);
  const ovra_extra::TensorView out = ovra_extra::readTensor(output_data_desc);
  const ovraDataType_t output_dtype = out.dtype;
  OP_CHECK(kOp, output_dtype == OVRA_DTYPE_FLOAT || output_dtype == OVRA_DTYPE_HALF);
  // [batch, height, width, channels]: the batch divides the rois below.
  const int input_dim = in.dim;
  OP_CHECK(kOp, input_dim == 4);
  OVRA_RETURN_IF_FAILED(checkElementCounts(input_data_desc[0], output_data_desc));

  const uint32_t batch = static_cast<uint32_t>(in.dims[0]);
  const int height = in.dims[1], width = in.dims[2], channels = in.dims[3];
  const uint32_t num_rois = static_cast<uint32_t>(out.dims[0]);
  const int pooled_height = out.dims[1], pooled_width = out.dims[2];
  // Output rois are split evenly over the images with truncation. For example, 12 output rois over
  // 4 images gives 3 per image.
  const uint32_t rois_per_batch = num_rois / batch;
  const int rois_offset = d.rois_offset;
  const float spatial_scale = d.spatial_scale;
  const ovraRoiLayoutType_t rois_type = d.rois_type;
  // The flag is 0 until batch 0's tensor sets it at the end of the first loop pass.
  int rois_layout_flag = 0;

  // Each image's rois tensor is checked on its own; every image must have a descriptor and data.
  for (uint32_t batch_id = 0; batch_id < batch; ++batch_id) {
    OP_CHECK(kOp, input_rois_desc[batch_id] != NULL);
    const ovra_extra::TensorView r = ovra_extra::readTensor(input_rois_desc[batch_id]);
    const ovraTensorLayout_t rois_layout = r.layout;
    const ovraDataType_t rois_dtype = r.dtype;
    const int* rois_dims = r.dims;
    OP_CHECK(kOp, rois_layout == OVRA_LAYOUT_NHWC || rois_layout == OVRA_LAYOUT_NCHW);
    // NHWC rois are [rois_offset, n] and NCHW rois are [n, rois_offset]; the row length must match
    // the descriptor's.
    if (rois_layout == OVRA_LAYOUT_NHWC) {
      OP_CHECK(kOp, rois_dims[0] == rois_offset);
    } else {
      OP_CHECK(kOp, rois_dims[1] == rois_offset);
    }
    OP_CHECK(kOp, rois_dtype == OVRA_DTYPE_FLOAT || rois_dtype == OVRA_DTYPE_HALF);
    // The map, the output and every rois tensor must share one element type, since the kernel
    // takes a single dtype.
    OP_CHECK(kOp, input_dtype == output_dtype && input_dtype == rois_dtype);
    // The flag is 1 for the NHWC [rois_offset, n] tensors and is passed to the kernel as the row
    // layout.
    const int flag = rois_layout == OVRA_LAYOUT_NHWC ? 1 : 0;
    // One layout flag serves every batch of the call.
    OP_CHECK_MSG(batch_id == 0 || flag == rois_layout_flag, OVRA_STATUS_BAD_PARAM,
                 "[ovraRoipool] every rois tensor must have the layout of the first batch ("
                     << static_cast<int>(rois_layout_flag == 1 ? OVRA_LAYOUT_NHWC : OVRA_LAYOUT_NCHW)
                     << "), but batch " << batch_id << " has " << static_cast<int>(rois_layout) << ".");
    // The kernel reads rois_per_batch rois of every batch; [rois_offset, n]
    // tensors are read as columns of exactly that many rois.
    const int64_t n = flag == 1 ? rois_dims[1] : rois_dims[0];
    // An NHWC tensor must hold exactly rois_per_batch rois, and an NCHW one at least that many.
    // With 3 per image, an NCHW tensor of 5 rows passes, while an NHWC one of 5 columns fails.
    OP_CHECK_MSG(flag == 1 ? n == int64_t{rois_per_batch} : n >= int64_t{rois_per_batch}, OVRA_STATUS_BAD_PARAM,
                 "[ovraRoipool] the rois tensor of batch "
                     << batch_id << " holds " << n << " rois, but every batch must hold "
                     << (flag == 1 ? "exactly " : "at least ") << rois_per_batch
                     << " (output_dims[0] / batch) rois.");
    OP_CHECK(kOp, input_rois[batch_id] != NULL);
    // This is stored only after batch 0's checks pass, so the next image compares against it.
    rois_layout_flag = flag;
  }
  // The kernel reads the rows by this type. An unsupported type stored by a
  // set call comes with a row length of 0, which the rows check above
  // refuses first; this catches rows of 0 values that would pass it.
  OP_CHECK(kOp, rois_type == OVRA_ROI_CORNER_BATCHID || rois_type == OVRA_ROI_BATCHID_CORNER);
  // The kernel writes channels values per pooled cell.
  const int* output_dims = out.dims;
  // The fourth output dimension must equal the input's channel count.
  OP_CHECK(kOp, output_dims[3] == channels);

  // Records the case only when case generation is active; it records all per-image rois tensors.
  ovra_extra::gen_case::GenCaseScope rec("roipool", "ROIPOOL");
  if (rec) {
    rec.handle(handle);
    rec.input("input1", input_data[0], input_data_desc[0], 1.0, -1.0);
    for (uint32_t b = 0; b < batch; ++b)
      rec.input("roi_batch" + std::to_string(b), input_rois[b], input_rois_desc[b], 1.0, -1.0);
    rec.output("output", output_data, output_data_desc);
    rec.param("rois_offset", static_cast<unsigned int>(rois_offset))
        .param("spatial_scale", spatial_scale)
        .param("rois_type", rois_type)
        .param("batch_size", static_cast<unsigned int>(batch))
        .param("channels", static_cast<unsigned int>(channels))
        .param("height", static_cast<unsigned int>(height))
        .param("width", static_cast<unsigned int>(width))
        .param("pooled_height", static_cast<unsigned int>(pooled_height))
        .param("pooled_width", static_cast<unsigned int>(pooled_width));
    rec.testParam(true, true, false, 0.003f, 0.003f, 0.f);
    rec.serialize();
  }

  // The number of launch groups is rounded up. With ROIPOOL_BATCHES_PER_LAUNCH called B, 2B + 1
  // images give 3 groups, the last with n = 1.
  const uint32_t groups = (batch + ROIPOOL_BATCHES_PER_LAUNCH - 1) / ROIPOOL_BATCHES_PER_LAUNCH;
  InputPtrParam param;
  // The record is zeroed once, before the first group.
  std::memset(&param, 0, sizeof param);
  for (uint32_t g = 0; g < groups; ++g) {
    // Full groups take B images and the last takes the remainder.
    const uint32_t n = std::min<uint32_t>(batch - ROIPOOL_BATCHES_PER_LAUNCH * g, ROIPOOL_BATCHES_PER_LAUNCH);
    param.input = input_data[0];
    for (uint32_t j = 0; j < n; ++j) {
      // The images of group g start at index B * g of input_rois, and each is given the same
      // rois_per_batch count.
      param.rois[j] = input_rois[ROIPOOL_BATCHES_PER_LAUNCH * g + j];
      param.rois_num[j] = rois_per_batch;
    }
    vuskDim3_t k_dim{0, 0, 0};
    vuskFunctionType_t k_type = VUSK_FUNC_TYPE_BLOCK;
    // The launch policy is chosen again for every group.
    OP_CHECK(kOp, OVRA_STATUS_SUCCESS == policyFunc(handle, &k_dim, &k_type, input_data_desc[0]));
    const LaunchConfig cfg{k_dim, k_type, queue};
    // A group that cannot be launched ends the call: later groups never run
    // after one that did not.
    OVRA_RETURN_IF_FAILED(ovra_extra::launchKernel(
        cfg, ovra_extra::LaunchCheck::kChecked, "QDXKernelRoipool", QDXKernelRoipool, input_data[0], output_data,
        param, static_cast<int>(g), channels, height, width, pooled_height, pooled_width,
        static_cast<int>(rois_per_batch), rois_offset, spatial_scale, static_cast<int>(n), rois_type, input_dtype,
        rois_layout_flag));
  }
  // Success is returned only after every group's launch has succeeded.
  return OVRA_STATUS_SUCCESS;
}

// ---- position-sensitive RoI pooling --------------------------------------------------------

ovraStatus_t psRoiPool(const Args& a) {
  const ovraHandle_t handle = a.handle;
  const ovraRoipoolStruct* roipool_desc = a.roipool_desc;
  const ovraTensorDescriptor_t* input_data_desc = a.input_data_desc;
  void* const* input_data = a.input_data;
  const ovraTensorDescriptor_t* input_rois_desc = a.input_rois_desc;
  void* const* input_rois = a.input_rois;
  void* const workspace = a.workspace;
  const size_t workspace_size = a.workspace_size;
  const ovraTensorDescriptor_t output_data_desc = a.output_data_desc;
  void* const output_data = a.output_data;

  // Only the handle is checked before the queue is read.
  OP_CHECK(kOp, handle != NULL);
  vuskQueue_t queue = nullptr;
  ovraGetQueue(handle, &queue);
  bool empty = false;
  OVRA_RETURN_IF_FAILED(checkTensorArguments(a, &empty));
  if (empty) return OVRA_STATUS_SUCCESS;
  // The rois descriptor is read next; the kernel reads the rois.
  OP_CHECK(kOp, input_rois_desc[0] != NULL);
  OP_CHECK(kOp, input_rois[0] != NULL);
  const ovra_extra::TensorView in = ovra_extra::readTensor(input_data_desc[0]);
  const ovra_extra::TensorView out = ovra_extra::readTensor(output_data_desc);
  const ovra_extra::TensorView rois = ovra_extra::readTensor(input_rois_desc[0]);

  // The row type, group size and row length come from the descriptor; the shapes come from the
  // tensors.
  const ovraRoiLayoutType_t rois_type = roipool_desc->rois_type;
  const int group_size = roipool_desc->group_size, rois_offset = roipool_desc->rois_offset;
  const int* output_dims = out.dims;
  const int* rois_dims = rois.dims;
  const int pooled_height = output_dims[1], pooled_width = output_dims[2], output_dim = output_dims[3];
  const int rois_sum = output_dims[0];
  const ovraTensorLayout_t input_layout = in.layout, rois_layout = rois.layout;
  const ovraDataType_t input_dtype = in.dtype, rois_dtype = rois.dtype, output_dtype = out.dtype;
  // The input is read as [batch, height, width, channels]; the NHWC check below confirms that
  // order.
  const int channels = in.dims[3], height = in.dims[1], width = in.dims[2], batch = in.dims[0];
  OP_CHECK(kOp, rois_type == OVRA_ROI_CORNER_BATCHID || rois_type == OVRA_ROI_BATCHID_CORNER);
  // group_size must equal the square pooled shape that the kernels take three times over.
  OP_CHECK(kOp, group_size == pooled_height);
  OP_CHECK(kOp, pooled_width == pooled_height);
  OP_CHECK(kOp, input_layout == OVRA_LAYOUT_NHWC);
  // Because group_size equals pooled_height, this check stands for group_size >= 1.
  OP_CHECK_MSG(pooled_height >= 1, OVRA_STATUS_BAD_PARAM, kOp << " check failed: group_size >= 1. ");
  OP_CHECK(kOp, output_dim >= 1);
  OP_CHECK(kOp, rois_layout == OVRA_LAYOUT_NHWC || rois_layout == OVRA_LAYOUT_NCHW);
  // The row length and the roi count must match the rois tensor in the orientation its layout
  // gives, for example [5, 300] under NHWC.
  if (rois_layout == OVRA_LAYOUT_NHWC) {
    OP_CHECK(kOp, rois_offset == rois_dims[0]);
    OP_CHECK(kOp, rois_sum == rois_dims[1]);
  } else {
    OP_CHECK(kOp, rois_offset == rois_dims[1]);
    OP_CHECK(kOp, rois_sum == rois_dims[0]);
  }
  OP_CHECK(kOp, input_dtype == OVRA_DTYPE_FLOAT || input_dtype == OVRA_DTYPE_HALF);
  OP_CHECK(kOp, rois_dtype == OVRA_DTYPE_FLOAT || rois_dtype == OVRA_DTYPE_HALF);
  OP_CHECK(kOp, output_dtype == OVRA_DTYPE_FLOAT || output_dtype == OVRA_DTYPE_HALF);
  OP_CHECK(kOp, input_dtype == output_dtype && input_dtype == rois_dtype);
  // The descriptor's output_dim must match the output's channel dimension.
  OP_CHECK(kOp, roipool_desc->output_dim == output_dims[3]);
  // In 64 bits: a wrapped 32-bit product could match a channel count the
  // kernel would then read beyond.
  OP_CHECK_MSG(int64_t{channels} == int64_t{pooled_height} * pooled_height * output_dim, OVRA_STATUS_BAD_PARAM,
               kOp << " check failed: channels == pooled_height * pooled_width * output_dim. ");
  OVRA_RETURN_IF_FAILED(checkElementCounts(input_data_desc[0], output_data_desc));

  // Element size in bytes of float or half, used for the on-chip budgets.
  const uint64_t data_size = input_dtype == OVRA_DTYPE_FLOAT ? 4 : 2;
  vuskDim3_t k_dim{0, 0, 0};
  vuskFunctionType_t k_type = VUSK_FUNC_TYPE_BLOCK;
  OP_CHECK(kOp, OVRA_STATUS_SUCCESS == policyFunc(handle, &k_dim, &k_type, input_data_desc[0]));
  // The arch and the LRAM size are read from the handle's device.
  JXdevice device = 0;
  ovraGetDevice(handle, &device);
  const int arch = ovra_extra::runtime::getArch(device);
  // In 64 bits: LRAM bytes * 480 overflows 32 bits from 4.4 MiB on.
  const int64_t lramSpaceSize = int64_t{ovra_extra::runtime::getLramSizeInBytes(device)} * 480 / 512;

  ovra_extra::gen_case::GenCaseScope rec("ps_roipool", "PSROIPOOL");
  if (rec) {
    rec.handle(handle);
    rec.input("input1", input_data[0], input_data_desc[0], 1.0, -1.0);
    rec.input("input2", input_rois[0], input_rois_desc[0], 1.0, -1.0);
    rec.output("output", output_data, output_data_desc);
    rec.param("rois_offset", static_cast<unsigned int>(rois_offset))
        .param("spatial_scale", roipool_desc->spatial_scale)
        .param("group_size", pooled_height)
        .param("rois_type", rois_type)
        .param("batch_size", static_cast<unsigned int>(batch))
        .param("channels", static_cast<unsigned int>(channels))
        .param("height", static_cast<unsigned int>(height))
        .param("width", static_cast<unsigned int>(width))
        .param("output_dim", output_dim)
        .param("pooled_height", static_cast<unsigned int>(pooled_height))
        .param("pooled_width", static_cast<unsigned int>(pooled_height));
    rec.testParam(true, true, false, 0.003f, 0.003f, 0.f);
    rec.serialize();
  }

  // One launch config serves whichever kernel is chosen below.
  const LaunchConfig cfg{k_dim, k_type, queue};
  const float spatial_scale = roipool_desc->spatial_scale;
  // Budgets in elements of data_size bytes, each buffer rounded up to 64
  // elements; products in 64 bits.
  const uint64_t od = static_cast<uint64_t>(output_dim), ch = static_cast<uint64_t>(channels);
  // Arch 372 takes the fast kernel, which needs a workspace and its own budget.
  if (arch == 372) {
    OP_CHECK(kOp, workspace != NULL && workspace_size > 0);
    size_t workspace_size_tmp = 0;
    // The workspace query is run again so that the caller's size can be compared with it.
    trelk__ovraGetRoipoolWorkspaceSize(handle, const_cast<ovraRoipoolStruct*>(roipool_desc), input_data_desc,
                                       OVRA_PSROIPOOL, &workspace_size_tmp);
    // The workspace must be exactly output_dim 32-bit words. For example, output_dim 21 needs 84
    // bytes.
    OP_CHECK_MSG(workspace_size == od * sizeof(uint32_t) && workspace_size == workspace_size_tmp,
                 OVRA_STATUS_BAD_PARAM,
                 kOp << " check failed: (workspace_size == output_dim * sizeof(uint32_t)) && (workspace_size == "
                        "workspace_size_tmp). ");
    // The flag is 1 once a pixel's channels take more than 65535 bytes. For example, 16384 float
    // channels take 65536 bytes and set it, while the same count in half takes 32768 and does not.
    const int large_channel = ch * data_size > 65535 ? 1 : 0;
    // Three output_dim buffers and one channel buffer must fit in the LRAM budget. For example,
    // float with od = 21 and ch = 1029 needs (3 * 64 + 1088) * 4 = 5120 bytes.
    OP_CHECK_MSG((3 * PAD_UP(od, 64) + PAD_UP(ch, 64)) * data_size <= static_cast<uint64_t>(std::max<int64_t>(lramSpaceSize, 0)),
                 OVRA_STATUS_BAD_PARAM,
                 kOp << " check failed: (3 * PAD_UP(output_dim, 64) + PAD_UP(channels, 64)) * data_size <= "
                        "lramSpaceSize. ");
    // pooled_height is passed as pooled height, pooled width and group size, which the checks
    // above made equal.
    return ovra_extra::launchKernel(cfg, ovra_extra::LaunchCheck::kChecked, "QDXKernelPsRoipoolFast",
                                    QDXKernelPsRoipoolFast, input_data[0], input_rois[0], output_data, workspace,
                                    channels, height, width, pooled_height, pooled_height, rois_sum, output_dim,
                                    pooled_height, rois_offset, spatial_scale, batch, rois_type, rois_layout,
                                    input_dtype, large_channel);
  }
  // The bin count G * G is computed in 64 bits.
  const uint64_t cells = static_cast<uint64_t>(pooled_height) * static_cast<uint64_t>(pooled_height);
  // One output_dim buffer plus two output_dim by bin buffers must fit. For example, float with od
  // = 21 and G = 7 needs (64 + 2 * 64 * 64) * 4 = 33024 bytes.
  OP_CHECK_MSG((PAD_UP(od, 64) + 2 * PAD_UP(od, 64) * PAD_UP(cells, 64)) * data_size <=
                   static_cast<uint64_t>(std::max<int64_t>(lramSpaceSize, 0)),
               OVRA_STATUS_BAD_PARAM,
               kOp << " check failed: (PAD_UP(output_dim, 64) + 2 * PAD_UP(output_dim, 64) * PAD_UP(group_size * "
                      "group_size, 64)) * data_size <= lramSpaceSize. ");
  // Every arch other than 372 runs the general kernel, which takes no workspace.
  return ovra_extra::launchKernel(cfg, ovra_extra::LaunchCheck::kChecked, "QDXKernelPsRoipool", QDXKernelPsRoipool,
                                  input_data[0], input_rois[0], output_data, channels, height, width, pooled_height,
                                  pooled_height, rois_sum, output_dim, pooled_height, rois_offset, spatial_scale,
                                  batch, rois_type, rois_layout, input_dtype);
}

}  // namespace

// ---- descriptor and workspace ---------------------------------------------------------------

ovraStatus_t trelk__ovraCreateRoipoolDescriptor(ovraRoipoolDescriptor_t* desc) {
  OP_CHECK_MSG(desc != NULL, OVRA_STATUS_BAD_PARAM, "[ovraCreateRoipoolDescriptor]:: desc is null.");
  // The descriptor is value-initialized, and a failed nothrow allocation is reported as an
  // allocation failure.
  ovraRoipoolStruct* d = new (std::nothrow) ovraRoipoolStruct();
  OP_CHECK_MSG(d != nullptr, OVRA_STATUS_ALLOC_FAILED, "[ovraCreateRoipoolDescriptor]:: failed to allocate the descriptor.");
  *desc = d;
  return OVRA_STATUS_SUCCESS;
}

ovraStatus_t trelk__ovraDestroyRoipoolDescriptor(ovraRoipoolDescriptor_t desc) {
  OP_CHECK_MSG(desc != NULL, OVRA_STATUS_BAD_PARAM, "[ovraDestroyRoipoolDescriptor]: parameter desc is null.");
  // desc must come from the create call, since it is freed with delete.
  delete desc;
  return OVRA_STATUS_SUCCESS;
}

namespace {
// Values per roi row of a rois type; an unsupported type logs its line and gives 0
// (the setters then refuse it).
int roiRowLength(ovraRoiLayoutType_t rois_type) {
  // Both batch-id types have five values per row; any other type logs an error and gives 0.
  if (isBatchRoiType(rois_type)) return 5;
  LOG_ERROR << "OVRA do not support the rois type now.";
  return 0;
}
}  // namespace

ovraStatus_t trelk__ovraSetRoipoolDescriptor(ovraRoipoolDescriptor_t desc, ovraRoipoolAlgo_t algo, float spatial_scale,
                                             ovraRoiLayoutType_t rois_type) {
  OP_CHECK_MSG(desc != NULL, OVRA_STATUS_BAD_PARAM, "ovraSetRoipoolDescriptor: parameter descriptor is null...");
  // The row length is worked out first, so an unsupported type is logged even when a later check
  // fails.
  const int rois_offset = roiRowLength(rois_type);
  OP_CHECK("[ovraSetRoipoolDescriptor]", algo == OVRA_ROIPOOL);
  OP_CHECK("[ovraSetRoipoolDescriptor]", spatial_scale > 0);
  // The unsupported type's line is already logged: refuse without storing.
  if (rois_offset == 0) return OVRA_STATUS_BAD_PARAM;
  // The fields are stored only after every check passes, so a refused call leaves the descriptor
  // as it was.
  desc->algo = OVRA_ROIPOOL;
  desc->rois_offset = rois_offset;
  desc->spatial_scale = spatial_scale;
  desc->rois_type = rois_type;
  return OVRA_STATUS_SUCCESS;
}

ovraStatus_t trelk__ovraSetPsRoipoolDescriptor(ovraRoipoolDescriptor_t desc, ovraRoipoolAlgo_t algo, int output_dim,
                                               int group_size, float spatial_scale, ovraRoiLayoutType_t rois_type) {
  OP_CHECK_MSG(desc != NULL, OVRA_STATUS_BAD_PARAM, "[ovraSetPsRoipoolDescriptor]: parameter descriptor is null.");
  // The result is discarded; this call only logs an unsupported type, which the check at 811 then
  // refuses.
  roiRowLength(rois_type);
  OP_CHECK("[ovraSetPsRoipoolDescriptor]", algo == OVRA_PSROIPOOL);
  OP_CHECK("[ovraSetPsRoipoolDescriptor]", output_dim >= 1);
  OP_CHECK("[ovraSetPsRoipoolDescriptor]", group_size >= 1);
  OP_CHECK("[ovraSetPsRoipoolDescriptor]", rois_type == OVRA_ROI_CORNER_BATCHID || rois_type == OVRA_ROI_BATCHID_CORNER);
  OP_CHECK("[ovraSetPsRoipoolDescriptor]", spatial_scale > 0);
  desc->algo = OVRA_PSROIPOOL;
  desc->spatial_scale = spatial_scale;
  desc->output_dim = output_dim;
  // Both supported types use five-value rows, so the row length is fixed here.
  desc->rois_offset = 5;
  desc->group_size = group_size;
  desc->rois_type = rois_type;
  return OVRA_STATUS_SUCCESS;
}

// Reports the workspace bytes. The position-sensitive path needs output_dim * 4 and the
// max-pooling path needs 20 per image. For example, 3 images need 60 bytes.
ovraStatus_t trelk__ovraGetRoipoolWorkspaceSize(ovraHandle_t handle, ovraRoipoolDescriptor_t desc,
                                                const ovraTensorDescriptor_t* input_desc, ovraRoipoolAlgo_t algo,
                                                size_t* size) {
  constexpr const char* kQuery = "[ovraGetRoipoolWorkspaceSize]";
  OP_CHECK(kQuery, handle != NULL);
  OP_CHECK(kQuery, input_desc != NULL);
  OP_CHECK(kQuery, size != NULL);
  if (algo != OVRA_PSROIPOOL && algo != OVRA_ROIPOOL) {
    LOG_ERROR << "OVRA do not support the roipooling mode now. The current algo is " << static_cast<int>(algo);
    return OVRA_STATUS_BAD_PARAM;
  }
  OP_CHECK(kQuery, input_desc[0] != NULL);
  // Only the position-sensitive size reads the descriptor, so only that path needs one.
  if (algo == OVRA_PSROIPOOL) OP_CHECK(kQuery, desc != NULL);
  const ovra_extra::TensorView in = ovra_extra::readTensor(input_desc[0]);
  const ovraDataType_t dtype = in.dtype;
  size_t tmp_data_size = 0;
  ovra_extra::ovraCheck(ovraGetSizeOfDataType(dtype, &tmp_data_size), "ovraGetSizeOfDataType(dtype, &tmp_data_size)",
                        __FILE__, __LINE__);
  *size = algo == OVRA_PSROIPOOL ? static_cast<size_t>(int64_t{desc->output_dim} * 4)
                                 : static_cast<size_t>(int64_t{in.dims[0]} * 20);
  return OVRA_STATUS_SUCCESS;
}

// ---- compute -------------------------------------------------------------------------------

ovraStatus_t trelk__ovraRoipool(ovraHandle_t handle, ovraRoipoolDescriptor_t roipool_desc,
                                const ovraTensorDescriptor_t* input_data_desc, void* const* input_data,
                                const ovraTensorDescriptor_t* input_rois_desc, void* const* input_rois, void* workspace,
                                size_t workspace_size, ovraTensorDescriptor_t output_data_desc, void* output_data) {
  // The descriptor is checked here, once for both paths, before its algo is read.
  OP_CHECK(kOp, roipool_desc != NULL);
  // A nonzero workspace size must come with a workspace pointer; a size of 0 allows null.
  OP_CHECK_MSG(workspace_size == 0 || workspace != NULL, OVRA_STATUS_BAD_PARAM,
               kOp << " check failed: workspace != NULL. ");
  const Args a{handle,     roipool_desc,   input_data_desc, input_data,       input_rois_desc,
               input_rois, workspace,      workspace_size,  output_data_desc, output_data};
  // The stored algo picks the path; any other value logs an error and is refused.
  switch (roipool_desc->algo) {
    case OVRA_PSROIPOOL: return psRoiPool(a);
    case OVRA_ROIPOOL: return roiMaxPool(a);
    default:
      LOG_ERROR << "OVRA do not support the roipooling mode now. The current algo is "
                << static_cast<int>(roipool_desc->algo);
      return OVRA_STATUS_BAD_PARAM;
  }
}
