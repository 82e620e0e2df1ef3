// RoI align: the descriptor and its three setters, the workspace query, and
// ovraRoialign: the checks common to the modes, each mode's own checks, the
// launch policy, the by-value kernel record, the test-case record and the
// launch of one kernel. What the kernels compute: docs/kernels.md.
#include "kernels/roialign/roialign.h"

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
#include "core/tensor.h"
#include "core/util.h"
#include "kernels/roialign/roi_host_common.h"
#include "kernels/roialign/roialign_kernels.h"

namespace {

using ovra_extra::LaunchConfig;

// The operator name that every OP_CHECK in this file logs a failure under.
constexpr const char* kOp = "ovraRoialign";
// 2^31: each level, each rois tensor and the output must hold strictly fewer elements, so every
// count here fits a signed 32-bit int.
constexpr uint64_t kElementLimit = uint64_t{1} << 31;

// One rois tensor for the whole batch: the rows carry their image index.
bool rowsCarryBatch(ovraRoiLayoutType_t t) { return t == 1 || t == 2 || t == 4 || t == 5; }

// Tables of the level shapes under the names of the check messages:
// input_dim[l], input_dims[l][d], input_dtype[l].
struct DimTable {
  // Points at the Frame's level array; the index must stay below num_level, which roialign caps at
  // MAX_FEATMAP_LEVEL before any table is read.
  const ovra_extra::TensorView* t;
  int operator[](int l) const { return t[l].dim; }
};
// Gives the dims of level l, so check code can spell a bound as input_dims[l][d], e.g.
// input_dims[0][3] for level 0's channel count.
struct DimsTable {
  const ovra_extra::TensorView* t;
  const int* operator[](int l) const { return t[l].dims; }
};
// Level l's data type; roialign checks every level against entry 0.
struct DtypeTable {
  const ovra_extra::TensorView* t;
  ovraDataType_t operator[](int l) const { return t[l].dtype; }
};

// What the checks read and derive once per call.
struct Frame {
  // Caller arguments are copied in by ovraRoialign; the derived fields below are filled by
  // roialign and roisTensorChecks before any launch function reads them.
  ovraHandle_t handle;
  const ovraRoialignStruct* desc;
  const ovraTensorDescriptor_t* input_desc;
  void* const* input;
  const ovraTensorDescriptor_t* input_rois_desc;
  void* const* input_rois;
  ovraTensorDescriptor_t output_desc;
  void* output;
  vuskQueue_t queue;
  // Copied from the descriptor before any check, so it bounds the level loops only after roialign
  // has capped it at MAX_FEATMAP_LEVEL.
  int num_level;
  // Number of rois tensors: 1 when the rois type puts the image index in each row, else level 0's
  // N.
  int batch_size;
  // Channels come from level 0's last dim; pooled sizes come from the descriptor in FPN mode and
  // from output dims 1 and 2 otherwise.
  int channels, pooled_height, pooled_width;
  // Only the first num_level entries are filled; the rest stay as the zeroed Frame left them.
  ovra_extra::TensorView level[MAX_FEATMAP_LEVEL];
  ovra_extra::TensorView out;
  // Starts at 0 and is summed by roisTensorChecks over every rois tensor; the output's N must
  // reach it.
  int64_t total_rois_num;
  int roi_per_row;  // plain mode: 1 for [n, 5] rois tensors (NCHW), 0 for [5, n] (NHWC)
  // Set from policyFunc just before the launch paths run; zero until then.
  vuskDim3_t k_dim;
  vuskFunctionType_t k_type;

  // Views over level under the names the checks use, e.g. input_dims()[l][2] for level l's width.
  DimTable input_dim() const { return {level}; }
  DimsTable input_dims() const { return {level}; }
  DtypeTable input_dtype() const { return {level}; }
};

// The roi count of a rois tensor that passed the roi-shape rule.
int64_t roiCount(const ovra_extra::TensorView& s) { return s.layout == OVRA_LAYOUT_NCHW ? s.dims[0] : s.dims[1]; }

// ---- mode checks, each mode in its own order --------------------------------------------

ovraStatus_t plainChecks(const Frame& f) {
  const ovraRoiLayoutType_t rois_type = f.desc->rois_type;
  // Plain mode accepts only these two layout types; any other stops here with BAD_PARAM and its
  // integer value in the message.
  OP_CHECK_MSG(rois_type == OVRA_ROI_CORNER_SCORE || rois_type == OVRA_ROI_SCORE_CORNER, OVRA_STATUS_BAD_PARAM,
               "[ovraRoialign] Unsupport roi type, it must be OVRA_ROI_CORNER_SCORE or OVRA_ROI_SCORE_CORNER, but "
               "now got "
                   << static_cast<int>(rois_type));
  const DimTable input_dim = f.input_dim();
  const DimsTable input_dims = f.input_dims();
  // Only level 0 is checked: the plain-mode setter stores num_level 1, so no other level is read.
  OP_CHECK(kOp, input_dim[0] == 4);
  // Up to 1024 images with height and width in (0, 4096]; channels and pooled sizes were bounded
  // by the common checks in roialign.
  OP_CHECK(kOp, input_dims[0][0] <= 1024);
  OP_CHECK(kOp, input_dims[0][1] > 0);
  OP_CHECK(kOp, input_dims[0][1] <= 4096);
  OP_CHECK(kOp, input_dims[0][2] > 0);
  OP_CHECK(kOp, input_dims[0][2] <= 4096);
  return OVRA_STATUS_SUCCESS;
}

// The descriptor values checked here are the only ones the FPN setter accepts and stores.
ovraStatus_t fpnChecks(const Frame& f) {
  const ovraRoialignStruct& d = *f.desc;
  const int sampling_ratio = d.sampling_ratio, canonical_scale = d.canonical_scale,
            canonical_level = d.canonical_level, img_h = d.img_h, img_w = d.img_w, channels = f.channels;
  const ovraRoiLayoutType_t rois_type = d.rois_type;
  OP_CHECK(kOp, sampling_ratio == 2);
  OP_CHECK(kOp, rois_type == OVRA_ROI_CENTER);
  OP_CHECK(kOp, canonical_scale == 224);
  OP_CHECK(kOp, canonical_level == 4);
  OP_CHECK(kOp, img_h <= 4096);
  OP_CHECK(kOp, img_w <= 4096);
  OP_CHECK(kOp, img_h > 0);
  OP_CHECK(kOp, img_w > 0);
  const ovraTensorDescriptor_t* input_desc = f.input_desc;
  const DimTable input_dim = f.input_dim();
  const DimsTable input_dims = f.input_dims();
  // Each FPN level is one image (N == 1), no larger than img_h by img_w, with level 0's channel
  // count.
  for (int idx_level = 0; idx_level < f.num_level; ++idx_level) {
    OP_CHECK(kOp, input_dim[idx_level] == 4);
    OP_CHECK(kOp, input_dims[idx_level][0] == 1);
    OP_CHECK(kOp, input_dims[idx_level][1] > 0);
    OP_CHECK(kOp, input_dims[idx_level][1] <= img_h);
    OP_CHECK(kOp, input_dims[idx_level][2] > 0);
    OP_CHECK(kOp, input_dims[idx_level][2] <= img_w);
    OP_CHECK(kOp, input_dims[idx_level][3] == channels);
    // Every FPN level must have elements, although roialign only needed one non-empty level to get
    // this far.
    OP_CHECK(kOp, ovraGetTensorElementNum(input_desc[idx_level]) != 0);
  }
  return OVRA_STATUS_SUCCESS;
}

ovraStatus_t multiLevelChecks(const Frame& f) {
  const ovraRoialignStruct& d = *f.desc;
  const ovraDataType_t compute_dtype = d.compute_dtype;
  // The compute type is checked only in multi-level mode; other modes ignore it.
  OP_CHECK_MSG(compute_dtype == OVRA_DTYPE_HALF || compute_dtype == OVRA_DTYPE_FLOAT, OVRA_STATUS_BAD_PARAM,
               "[ovraRoialign] Unsupport compute datatype, it must be FLOAT or HALF, "
                   << "but now got " << static_cast<int>(compute_dtype));
  // Half computation of float input is refused; half input may still compute in float.
  OP_CHECK_MSG(!(compute_dtype == OVRA_DTYPE_HALF && f.level[0].dtype == OVRA_DTYPE_FLOAT), OVRA_STATUS_BAD_PARAM,
               "[ovraRoialign] compute datatype must be FLOAT when input datatype is FLOAT");
  const int sampling_ratio = d.sampling_ratio, finest_scale = d.finest_scale, channels = f.channels;
  const float roi_scale_factor = d.roi_scale_factor;
  const ovraRoiLayoutType_t rois_type = d.rois_type;
  // Unlike FPN, which requires 2, any sampling ratio from 0 up passes here.
  OP_CHECK(kOp, sampling_ratio >= 0);
  OP_CHECK(kOp, rois_type == OVRA_ROI_BATCHID_CORNER);
  OP_CHECK(kOp, finest_scale > 0);
  OP_CHECK(kOp, roi_scale_factor >= 0);
  // Channel count must be a multiple of 64: 256 passes, 100 is refused.
  OP_CHECK(kOp, channels % 64 == 0);
  const ovraTensorDescriptor_t* input_desc = f.input_desc;
  const DimTable input_dim = f.input_dim();
  const DimsTable input_dims = f.input_dims();
  const float* featmap_strides = d.featmap_strides;
  for (int idx_level = 0; idx_level < f.num_level; ++idx_level) {
    OP_CHECK(kOp, input_dim[idx_level] == 4);
    // Unlike FPN's single image, each level may hold 1 to 1024 images.
    OP_CHECK(kOp, input_dims[idx_level][0] >= 1);
    OP_CHECK(kOp, input_dims[idx_level][0] <= 1024);
    OP_CHECK(kOp, input_dims[idx_level][1] > 0);
    OP_CHECK(kOp, input_dims[idx_level][1] <= 4096);
    OP_CHECK(kOp, input_dims[idx_level][2] > 0);
    OP_CHECK(kOp, input_dims[idx_level][2] <= 4096);
    OP_CHECK(kOp, input_dims[idx_level][3] == channels);
    OP_CHECK(kOp, ovraGetTensorElementNum(input_desc[idx_level]) != 0);
    // The kernel divides by the stride.
    OP_CHECK(kOp, featmap_strides[idx_level] > 0);
  }
  return OVRA_STATUS_SUCCESS;
}

// The per-tensor part of the rois loop for one rois tensor; adds its rois.
ovraStatus_t roisTensorChecks(Frame& f, int idx_batch) {
  // Read afresh from each descriptor; nothing of it is cached beyond the counts added to the
  // Frame.
  const ovra_extra::TensorView s = ovra_extra::readTensor(f.input_rois_desc[idx_batch]);
  const ovraDataType_t input_rois_dtype = s.dtype;
  const int input_rois_dim = s.dim;
  const int* input_rois_dims = s.dims;
  const DtypeTable input_dtype = f.input_dtype();
  const ovraDataType_t output_dtype = f.out.dtype;
  // Rois, level 0 and output share one data type, so half features mean half rois and half output.
  OP_CHECK(kOp, input_rois_dtype == input_dtype[0]);
  OP_CHECK(kOp, input_rois_dtype == output_dtype);
  OP_CHECK(kOp, input_rois_dim == 2);
  const int mode = f.desc->mode;
  // FPN rois are [n, 4] ARRAY tensors; n is added to the total before the layout check, which
  // fails the whole call if it does not hold.
  if (mode == ROIALIGN_MODE_FPN) {
    OP_CHECK(kOp, input_rois_dims[0] >= 0);
    OP_CHECK(kOp, input_rois_dims[1] == 4);
    f.total_rois_num += input_rois_dims[0];
    OP_CHECK_MSG(s.layout == OVRA_LAYOUT_ARRAY, OVRA_STATUS_BAD_PARAM,
                 "[ovraRoialign] Unsupport input rois layout, it must be ARRAY, but now got "
                     << static_cast<int>(s.layout));
    return OVRA_STATUS_SUCCESS;
  }
  // Any other mode value passes each rois tensor unchecked and adds no rois; roialign later
  // returns MISMATCH for it.
  if (mode != ROIALIGN_MODE_PLAIN && mode != ROIALIGN_MODE_MULTI_LEVEL) return OVRA_STATUS_SUCCESS;
  // NCHW is [n, 5], one roi per row; NHWC is [5, n], one per column; roiCount reads dims[0] or
  // dims[1] to match, e.g. NHWC {5, 30} holds 30 rois.
  if (s.layout == OVRA_LAYOUT_NCHW) {
    OP_CHECK(kOp, input_rois_dims[0] >= 0);
    OP_CHECK(kOp, input_rois_dims[1] == 5);
  } else if (s.layout == OVRA_LAYOUT_NHWC) {
    OP_CHECK(kOp, input_rois_dims[1] >= 0);
    OP_CHECK(kOp, input_rois_dims[0] == 5);
  } else {
    // Any layout other than NCHW or NHWC fails here with its integer value in the message.
    OP_CHECK_MSG(false, OVRA_STATUS_BAD_PARAM,
                 "[ovraRoialign] Unsupport roi layout, it must be NHWC or NCHW, but now got "
                     << static_cast<int>(s.layout));
  }
  // 1 for one roi per row (NCHW), 0 for one per column (NHWC); the plain kernel gets it as its
  // layout flag.
  const int roi_per_row = s.layout == OVRA_LAYOUT_NCHW ? 1 : 0;
  if (mode == ROIALIGN_MODE_PLAIN) {
    // The kernel reads every image's rois with one layout.
    OP_CHECK_MSG(idx_batch == 0 || roi_per_row == f.roi_per_row, OVRA_STATUS_BAD_PARAM,
                 "[ovraRoialign] Unsupport mixed roi layouts, every rois tensor must have the layout of the first ("
                     << static_cast<int>(f.roi_per_row == 1 ? OVRA_LAYOUT_NCHW : OVRA_LAYOUT_NHWC) << "), but now got "
                     << static_cast<int>(s.layout));
    // Stored only after the match check, so the value the kernel gets is the layout of every
    // tensor.
    f.roi_per_row = roi_per_row;
  } else {
    // The multi-level kernel reads rois as rows only.
    OP_CHECK_MSG(s.layout == OVRA_LAYOUT_NCHW, OVRA_STATUS_BAD_PARAM,
                 "[ovraRoialign] Unsupport roi layout in multi-level mode, it must be NCHW, but now got "
                     << static_cast<int>(s.layout));
  }
  // Reached only in plain and multi-level modes; the FPN branch added its count above.
  f.total_rois_num += roiCount(s);
  return OVRA_STATUS_SUCCESS;
}

// ---- launch paths -------------------------------------------------------------------------

// The device copy of the strides that a recorded multi-level case refers
// to, with its descriptor; released after the recording has ended.
class StridesCopy {
 public:
  // Makes the descriptor (a failed base-library call raises its status) and
  // the device copy; a copy that cannot be made leaves data() NULL.
  void make(const float* strides, int num_level) {
    // The descriptor is stored in desc_ right after creation, so desc_ owns it even if the set
    // call after it raises.
    ovraTensorDescriptor_t strides_desc_temp = nullptr;
    ovra_extra::ovraCheck(ovraCreateTensorDescriptor(&strides_desc_temp), "ovraCreateTensorDescriptor(&strides_desc_temp)",
                          __FILE__, __LINE__);
    desc_.desc = strides_desc_temp;
    // A one-dimensional float array of num_level values, e.g. 4 levels make shape {4}.
    const int strides_desc_temp_dim[1] = {num_level};
    ovra_extra::ovraCheck(
        ovraSetTensorDescriptor(strides_desc_temp, OVRA_LAYOUT_ARRAY, OVRA_DTYPE_FLOAT, 1, strides_desc_temp_dim),
        "ovraSetTensorDescriptor(strides_desc_temp, OVRA_LAYOUT_ARRAY, OVRA_DTYPE_FLOAT, 1, strides_desc_temp_dim)",
        __FILE__, __LINE__);
    // One float per level: 4 levels take 16 bytes.
    const size_t bytes = static_cast<size_t>(num_level) * sizeof(float);
    const vuskError_t malloc_rc = vuskMalloc(&buffer_.ptr, bytes);
    // A failed allocation only logs; the recording still goes on, with data() NULL for the
    // strides.
    if (malloc_rc != vuskSuccess) {
      // Left NULL so that buffer_ has nothing to free.
      buffer_.ptr = nullptr;
      LOG_ERROR << "[ovraRoialign] the test case records the feature-map strides without their values: vuskMalloc "
                   "failed with "
                << vuskGetErrorStr(malloc_rc) << ".";
      return;
    }
    const vuskError_t copy_rc = vuskMemcpy(buffer_.ptr, strides, bytes, VUSK_MEM_TRANS_DIR_HOST2DEV);
    // A failed copy keeps the buffer for buffer_ to free, but data_ stays NULL, so the recording
    // never points at uncopied memory.
    if (copy_rc != vuskSuccess) {
      LOG_ERROR << "[ovraRoialign] the test case records the feature-map strides without their values: vuskMemcpy "
                   "failed with "
                << vuskGetErrorStr(copy_rc) << ".";
      return;
    }
    // Set only once the allocation and the copy have both succeeded.
    data_ = buffer_.ptr;
  }
  void* data() const { return data_; }
  ovraTensorDescriptor_t desc() const { return desc_.desc; }

 private:
  // Members go in reverse: the buffer is freed before the descriptor is destroyed.
  ovra_extra::OwnedDescriptor desc_;
  ovra_extra::DeviceMemory buffer_;
  void* data_ = nullptr;
};

// The handle and tensors of a recorded case: each level as input<l>, each
// rois tensor as input_rois<b> (or "rois", one tensor, in the multi-level
// case, followed by its strides copy), then the output.
void recordTensors(ovra_extra::gen_case::GenCaseScope& rec, const Frame& f, bool indexed_rois,
                   const StridesCopy* strides) {
  // Order of records: handle, levels, rois tensors, optional strides, then the output.
  rec.handle(f.handle);
  // Levels are named input0, input1, ... in level order.
  for (int l = 0; l < f.num_level; ++l) rec.input("input" + std::to_string(l), f.input[l], f.input_desc[l], 2.0, -2.0);
  for (int b = 0; b < f.batch_size; ++b) {
    // With indexed_rois false every rois tensor gets the same name, rois.
    rec.input(indexed_rois ? "input_rois" + std::to_string(b) : std::string("rois"), f.input_rois[b],
              f.input_rois_desc[b], 2.0, -2.0);
  }
  // Recorded even when make failed, with a NULL data pointer.
  if (strides != nullptr) rec.input("strides", strides->data(), strides->desc(), 2.0, -2.0);
  rec.output("output", f.output, f.output_desc);
}

ovraStatus_t launchPlain(const Frame& f) {
  const ovraRoialignStruct& d = *f.desc;
  // Zeroed first so the rois_ptr and rois_count slots past batch_size read as 0 in the kernel.
  RoialignInputPtrs ptrs;
  std::memset(&ptrs, 0, sizeof ptrs);
  ptrs.input_ptr = f.input[0];
  for (int b = 0; b < f.batch_size; ++b) {
    const ovra_extra::TensorView s = ovra_extra::readTensor(f.input_rois_desc[b]);
    ptrs.rois_ptr[b] = f.input_rois[b];
    // The count fits int32: it is at most the tensor's element number, which roialign keeps below
    // 2^31.
    ptrs.rois_count[b] = static_cast<int32_t>(roiCount(s));
  }
  // Height and width of level 0 in NHWC order, the only level plain mode has.
  const int height = f.level[0].dims[1], width = f.level[0].dims[2];

  // The scope records only when recording is on; the record is written before the launch so it
  // captures the inputs as given.
  ovra_extra::gen_case::GenCaseScope rec("roialign", "ROIALIGN");
  if (rec) {
    recordTensors(rec, f, true, nullptr);
    rec.param("batch_num", f.batch_size)
        .param("rois_num", static_cast<int>(f.total_rois_num))
        .param("channels", f.channels)
        .param("height", height)
        .param("width", width)
        .param("pooled_height", f.pooled_height)
        .param("pooled_width", f.pooled_width)
        .param("sampling_ratio", static_cast<int>(d.sampling_ratio))
        .param("spatial_scale", d.spatial_scale)
        .param("rois_type", d.rois_type)
        .param("canonical_scale", static_cast<int>(d.canonical_scale))
        .param("canonical_level", static_cast<int>(d.canonical_level))
        .param("num_level", static_cast<int>(d.num_level))
        .param("img_h", static_cast<int>(d.img_h))
        .param("img_w", static_cast<int>(d.img_w));
    rec.testParam(true, true, false, 0.01f, 0.01f, 0.f);
    rec.serialize();
  }

  // Task type and grid come from policyFunc, stored in the Frame by roialign.
  const LaunchConfig cfg{f.k_dim, f.k_type, f.queue};
  // Plain mode always averages, excluding padding; roi_per_row tells the kernel which rois layout
  // every tensor uses.
  return ovra_extra::launchKernel(cfg, ovra_extra::LaunchCheck::kChecked, "QDXKernelRoialign", QDXKernelRoialign,
                                  ptrs, d.spatial_scale, f.channels, height, width, f.pooled_height, f.pooled_width,
                                  static_cast<int>(d.sampling_ratio), f.batch_size, f.roi_per_row,
                                  OVRA_POOLING_AVERAGE_COUNT_EXCLUDE_PADDING, d.rois_type, f.out.dtype, f.output);
}

// The fields the FPN and multi-level records share: each rois tensor's
// address and row count, each level's address and extent; the rest zero.
template <typename Record>
void fillLevelRecord(const Frame& f, Record* ptrs) {
  // Zeroed so every slot past batch_size and num_level reads as 0 in the kernel.
  std::memset(ptrs, 0, sizeof *ptrs);
  for (int b = 0; b < f.batch_size; ++b) {
    const ovra_extra::TensorView s = ovra_extra::readTensor(f.input_rois_desc[b]);
    ptrs->rois_ptr[b] = f.input_rois[b];
    // dims[0] is the roi count for both callers: FPN rois are [n, 4] and multi-level rois are NCHW
    // [n, 5].
    ptrs->rois_count[b] = s.dims[0];
  }
  for (int l = 0; l < f.num_level; ++l) {
    ptrs->input_ptr[l] = f.input[l];
    // Each level's height and width, from its NHWC dims 1 and 2.
    ptrs->input_hw[l] = {f.level[l].dims[1], f.level[l].dims[2]};
  }
}

// Recording comes before the record is filled; the scope reads the Frame, not ptrs.
ovraStatus_t launchFpn(const Frame& f) {
  const ovraRoialignStruct& d = *f.desc;
  ovra_extra::gen_case::GenCaseScope rec("roialign_fpn", "ROIALIGNFPN");
  if (rec) {
    recordTensors(rec, f, true, nullptr);
    rec.param("pooled_height", static_cast<int>(d.pooled_height))
        .param("pooled_width", static_cast<int>(d.pooled_width))
        .param("sampling_ratio", static_cast<int>(d.sampling_ratio))
        .param("canonical_scale", static_cast<int>(d.canonical_scale))
        .param("canonical_level", static_cast<int>(d.canonical_level))
        .param("num_level", static_cast<int>(d.num_level))
        .param("img_h", static_cast<int>(d.img_h))
        .param("img_w", static_cast<int>(d.img_w));
    rec.testParam(true, true, false, 0.01f, 0.01f, 0.f);
    rec.serialize();
  }

  RoialignMultiScaleInputPtrs ptrs;
  fillLevelRecord(f, &ptrs);
  const LaunchConfig cfg{f.k_dim, f.k_type, f.queue};
  // The larger image side is passed as one value: a 800 by 1333 image gives 1333.
  return ovra_extra::launchKernel(cfg, ovra_extra::LaunchCheck::kChecked, "QDXKernelRoialignFpn", QDXKernelRoialignFpn,
                                  ptrs, f.channels, static_cast<int>(d.pooled_height),
                                  static_cast<int>(d.pooled_width), static_cast<int>(d.sampling_ratio), f.batch_size,
                                  static_cast<int>(d.canonical_scale), static_cast<int>(d.canonical_level),
                                  static_cast<int>(d.num_level), static_cast<int>(std::max(d.img_h, d.img_w)),
                                  OVRA_POOLING_AVERAGE_COUNT_EXCLUDE_PADDING, d.rois_type, f.out.dtype, f.output);
}

ovraStatus_t launchMultiLevel(const Frame& f) {
  const ovraRoialignStruct& d = *f.desc;
  RoialignMultiLevelInputPtrs ptrs;
  fillLevelRecord(f, &ptrs);
  // Strides go into the record by value; num_level was capped at MAX_FEATMAP_LEVEL by roialign.
  for (int l = 0; l < f.num_level; ++l) ptrs.featmap_strides[l] = d.featmap_strides[l];

  // Declared before the recording so that it is released after the recording ends.
  StridesCopy strides;
  ovra_extra::gen_case::GenCaseScope rec("roialign_multi_level", "ROIALIGN_MULTI_LEVEL");
  if (rec) {
    // The device copy is made only while recording, so a launch without recording allocates
    // nothing here.
    strides.make(d.featmap_strides, f.num_level);
    recordTensors(rec, f, false, &strides);
    rec.param("sampling_ratio", static_cast<int>(d.sampling_ratio))
        .param("finest_scale", static_cast<int>(d.finest_scale))
        .param("roi_scale_factor", d.roi_scale_factor)
        .param("rois_type", d.rois_type)
        .param("compute_dt", d.compute_dtype)
        .param("aligned", d.aligned)
        .param("num_level", static_cast<int>(d.num_level));
    // Half output gets a looser threshold (0.005) than float (0.00001).
    const float threshold = f.out.dtype == OVRA_DTYPE_HALF ? 0.005f : 0.00001f;
    rec.testParam(true, true, false, threshold, threshold, 0.f);
    rec.serialize();
  }

  const LaunchConfig cfg{f.k_dim, f.k_type, f.queue};
  const int num_level = d.num_level, sampling_ratio = d.sampling_ratio, finest_scale = d.finest_scale;
  // The output type picks the instance; it equals the rois and level 0 types after
  // roisTensorChecks.
  if (f.out.dtype == OVRA_DTYPE_HALF) {
    return ovra_extra::launchKernel(cfg, ovra_extra::LaunchCheck::kChecked, "QDXKernelRoialignMultiLevel<half>",
                                    QDXKernelRoialignMultiLevel<half>, static_cast<half*>(f.output), ptrs, num_level,
                                    f.batch_size, f.channels, f.pooled_height, f.pooled_width, sampling_ratio,
                                    finest_scale, d.aligned, d.roi_scale_factor,
                                    OVRA_POOLING_AVERAGE_COUNT_EXCLUDE_PADDING, d.rois_type, d.compute_dtype);
  }
  return ovra_extra::launchKernel(cfg, ovra_extra::LaunchCheck::kChecked, "QDXKernelRoialignMultiLevel<float>",
                                  QDXKernelRoialignMultiLevel<float>, static_cast<float*>(f.output), ptrs, num_level,
                                  f.batch_size, f.channels, f.pooled_height, f.pooled_width, sampling_ratio,
                                  finest_scale, d.aligned, d.roi_scale_factor,
                                  OVRA_POOLING_AVERAGE_COUNT_EXCLUDE_PADDING, d.rois_type, d.compute_dtype);
}

ovraStatus_t policyFunc(ovraHandle_t handle, vuskDim3_t* k_dim, vuskFunctionType_t* k_type) {
  // Success only when chooseLaunch wrote both outputs.
  if (ovra_extra::roi::chooseLaunch(handle, k_dim, k_type)) return OVRA_STATUS_SUCCESS;
  LOG_ERROR << "ovraRoialign: failed to choose kernel to launch.";
  // roialign only tests for success, so this status is not passed on as it stands.
  return OVRA_STATUS_NOT_SUPPORTED;
}

// Everything from the checks that need the level tables to the launch.
ovraStatus_t roialign(Frame& f) {
  const ovraRoialignStruct& d = *f.desc;
  const int num_level = f.num_level;
  const ovraTensorDescriptor_t* input_desc = f.input_desc;
  const ovraTensorDescriptor_t* input_rois_desc = f.input_rois_desc;
  // The count bounds every read of the caller's level arrays below.
  OP_CHECK(kOp, num_level <= MAX_FEATMAP_LEVEL);
  // Each level descriptor must exist before readTensor reads it on the next line.
  for (int idx_level = 0; idx_level < num_level; ++idx_level) OP_CHECK(kOp, input_desc[idx_level] != NULL);
  for (int l = 0; l < num_level; ++l) f.level[l] = ovra_extra::readTensor(input_desc[l]);
  f.out = ovra_extra::readTensor(f.output_desc);

  const bool fpn = d.mode == ROIALIGN_MODE_FPN;
  // In plain and multi-level modes the pooled sizes are read from the output, so the output-shape
  // checks below hold for them by construction.
  f.pooled_height = fpn ? d.pooled_height : f.out.dims[1];
  f.pooled_width = fpn ? d.pooled_width : f.out.dims[2];
  f.channels = num_level > 0 ? f.level[0].dims[3] : 0;
  // E.g. a level 0 of {2, 64, 64, 256} with a rois type that carries no image index gives two rois
  // tensors.
  f.batch_size = rowsCarryBatch(d.rois_type) ? 1 : (num_level > 0 ? f.level[0].dims[0] : 0);

  // Zero-sized levels end the call with success and no write, but only if every level is empty;
  // one non-empty level is enough to go on.
  bool any_input = false;
  for (int l = 0; l < num_level && !any_input; ++l) any_input = ovraGetTensorElementNum(input_desc[l]) != 0;
  if (num_level <= 0 || !any_input) {
    VLOG(5) << "ovraRoialign skip zero element input tensor";
    return OVRA_STATUS_SUCCESS;
  }
  const int batch_size = f.batch_size;
  // Rois descriptors are checked only after the empty-input exit, which returns before any of them
  // is read.
  for (int idx_batch = 0; idx_batch < batch_size; ++idx_batch) OP_CHECK(kOp, input_rois_desc[idx_batch] != NULL);
  bool any_roi = false;
  for (int b = 0; b < batch_size && !any_roi; ++b) any_roi = ovraGetTensorElementNum(input_rois_desc[b]) != 0;
  // Likewise, no non-empty rois tensor means success with the output untouched.
  if (batch_size <= 0 || !any_roi) {
    VLOG(5) << "ovraRoialign skip zero element input rois tensor";
    return OVRA_STATUS_SUCCESS;
  }

  // Element limits are checked after the empty exits, so an empty call never reaches them.
  for (int l = 0; l < num_level; ++l)
    OP_CHECK_MSG(ovraGetTensorElementNum(input_desc[l]) < kElementLimit, OVRA_STATUS_BAD_PARAM,
                 "[ovraRoialign] the input tensor element number must be smaller than 2^31");
  for (int b = 0; b < batch_size; ++b)
    OP_CHECK_MSG(ovraGetTensorElementNum(input_rois_desc[b]) < kElementLimit, OVRA_STATUS_BAD_PARAM,
                 "[ovraRoialign] the input roi tensor element number must be smaller than 2^31");
  OP_CHECK_MSG(ovraGetTensorElementNum(f.output_desc) < kElementLimit, OVRA_STATUS_BAD_PARAM,
               "[ovraRoialign] the output tensor element number must be smaller than 2^31");

  void* const* input = f.input;
  void* const* input_rois = f.input_rois;
  const void* output = f.output;
  // The data pointers are checked after the descriptors, so an empty call succeeds even with NULL
  // data.
  OP_CHECK(kOp, input != NULL);
  for (int idx_level = 0; idx_level < num_level; ++idx_level) OP_CHECK(kOp, input[idx_level] != NULL);
  OP_CHECK(kOp, input_rois != NULL);
  for (int idx_batch = 0; idx_batch < batch_size; ++idx_batch) OP_CHECK(kOp, input_rois[idx_batch] != NULL);
  OP_CHECK(kOp, output != NULL);
  // FPN mode takes exactly one rois tensor.
  if (fpn) OP_CHECK(kOp, batch_size == 1);

  const int pooled_height = f.pooled_height, pooled_width = f.pooled_width, channels = f.channels;
  const ovraPoolingMode_t pool_mode = d.pool_mode;
  // Bounds shared by all modes; the mode checks below add their own.
  OP_CHECK(kOp, pooled_height <= 512);
  OP_CHECK(kOp, pooled_width <= 512);
  OP_CHECK(kOp, channels <= 2048);
  OP_CHECK(kOp, pooled_height > 0);
  OP_CHECK(kOp, pooled_width > 0);
  OP_CHECK(kOp, channels > 0);
  // The only pooling mode any path launches; every setter either checks or stores this value.
  OP_CHECK(kOp, pool_mode == OVRA_POOLING_AVERAGE_COUNT_EXCLUDE_PADDING);

  // An unknown mode skips the mode checks here and fails at the launch switch instead.
  switch (d.mode) {
    case ROIALIGN_MODE_PLAIN: OVRA_RETURN_IF_FAILED(plainChecks(f)); break;
    case ROIALIGN_MODE_FPN: OVRA_RETURN_IF_FAILED(fpnChecks(f)); break;
    case ROIALIGN_MODE_MULTI_LEVEL: OVRA_RETURN_IF_FAILED(multiLevelChecks(f)); break;
    default: break;
  }

  // Every level and the output must be NHWC, whatever the mode.
  for (int l = 0; l < num_level; ++l)
    OP_CHECK_MSG(f.level[l].layout == OVRA_LAYOUT_NHWC, OVRA_STATUS_BAD_PARAM,
                 "[ovraRoialign] Unsupport input layout, it must be NHWC, but now got "
                     << static_cast<int>(f.level[l].layout));
  OP_CHECK_MSG(f.out.layout == OVRA_LAYOUT_NHWC, OVRA_STATUS_BAD_PARAM,
               "[ovraRoialign] Unsupport output layout, it must be NHWC, but now got "
                   << static_cast<int>(f.out.layout));
  const DtypeTable input_dtype = f.input_dtype();
  // Only level 0 is tested against half and float; the loop below makes every other level equal
  // it.
  OP_CHECK_MSG(input_dtype[0] == OVRA_DTYPE_HALF || input_dtype[0] == OVRA_DTYPE_FLOAT, OVRA_STATUS_BAD_PARAM,
               "[ovraRoialign] Unsupport input datatype, it must be FLOAT or HALF, but now got "
                   << static_cast<int>(input_dtype[0]));
  for (int idx_level = 1; idx_level < num_level; ++idx_level)
    OP_CHECK(kOp, input_dtype[idx_level] == input_dtype[0]);
  OP_CHECK_MSG(f.out.dtype == OVRA_DTYPE_HALF || f.out.dtype == OVRA_DTYPE_FLOAT, OVRA_STATUS_BAD_PARAM,
               "[ovraRoialign] Unsupport output datatype, it must be FLOAT or HALF, but now got "
                   << static_cast<int>(f.out.dtype));

  // Reset so the sum covers only this call's rois tensors.
  f.total_rois_num = 0;
  for (int b = 0; b < batch_size; ++b) OVRA_RETURN_IF_FAILED(roisTensorChecks(f, b));

  const int output_dim = f.out.dim;
  const int* output_dims = f.out.dims;
  const int64_t total_rois_num = f.total_rois_num;
  OP_CHECK(kOp, output_dim == 4);
  // The output may hold more rows than rois: tensors of 3 and 5 rois need N of at least 8.
  OP_CHECK(kOp, output_dims[0] >= total_rois_num);
  OP_CHECK(kOp, output_dims[1] == pooled_height);
  OP_CHECK(kOp, output_dims[2] == pooled_width);
  OP_CHECK(kOp, output_dims[3] == channels);

  const ovraHandle_t handle = f.handle;
  // Defaults, overwritten by policyFunc when it succeeds.
  vuskDim3_t k_dim{0, 0, 0};
  vuskFunctionType_t k_type = VUSK_FUNC_TYPE_BLOCK;
  OP_CHECK(kOp, OVRA_STATUS_SUCCESS == policyFunc(handle, &k_dim, &k_type));
  f.k_dim = k_dim;
  f.k_type = k_type;

  // Modes launch one kernel each; no other value has one.
  switch (d.mode) {
    case ROIALIGN_MODE_PLAIN: return launchPlain(f);
    case ROIALIGN_MODE_FPN: return launchFpn(f);
    case ROIALIGN_MODE_MULTI_LEVEL: return launchMultiLevel(f);
    default:
      LOG_ERROR << "ovraRoialign: failed to choose kernel to launch.";
      return OVRA_STATUS_MISMATCH;
  }
}

}  // namespace

// ---- descriptor -----------------------------------------------------------------------------

ovraStatus_t trelk__ovraCreateRoialignDescriptor(ovraRoialignDescriptor_t* desc) {
  OP_CHECK_MSG(desc != NULL, OVRA_STATUS_BAD_PARAM, "ovraCreateRoialignDescriptor: parameter desc is null...");
  // nothrow new, so a failed allocation is reported as ALLOC_FAILED instead of raising.
  ovraRoialignStruct* d = new (std::nothrow) ovraRoialignStruct();
  OP_CHECK_MSG(d != nullptr, OVRA_STATUS_ALLOC_FAILED, "ovraCreateRoialignDescriptor: failed to allocate the descriptor.");
  *desc = d;
  return OVRA_STATUS_SUCCESS;
}

ovraStatus_t trelk__ovraDestroyRoialignDescriptor(ovraRoialignDescriptor_t desc) {
  OP_CHECK_MSG(desc != NULL, OVRA_STATUS_BAD_PARAM, "ovraDestroyRoialignDescriptor: parameter desc is null...");
  // Only the descriptor is freed; it owns no other memory.
  delete desc;
  return OVRA_STATUS_SUCCESS;
}

ovraStatus_t trelk__ovraSetRoialignDescriptor(ovraRoialignDescriptor_t desc, int num_level, int pooled_height,
                                              int pooled_width, int sampling_ratio, int canonical_scale,
                                              int canonical_level, int img_h, int img_w, ovraPoolingMode_t pool_mode,
                                              ovraRoiLayoutType_t rois_type) {
  OP_CHECK_MSG(desc != NULL, OVRA_STATUS_BAD_PARAM, "ovraSetRoialignDescriptor: parameter descriptor is null...");
  // The FPN setter takes 1 to 6 levels and fixes sampling ratio 2, canonical scale 224 and level
  // 4.
  OP_CHECK(kOp, num_level >= 1);
  OP_CHECK(kOp, num_level <= 6);
  OP_CHECK(kOp, sampling_ratio == 2);
  OP_CHECK(kOp, canonical_scale == 224);
  OP_CHECK(kOp, canonical_level == 4);
  OP_CHECK(kOp, pooled_height <= 512);
  OP_CHECK(kOp, pooled_width <= 512);
  OP_CHECK(kOp, img_h <= 4096);
  OP_CHECK(kOp, img_w <= 4096);
  OP_CHECK(kOp, pooled_height > 0);
  OP_CHECK(kOp, pooled_width > 0);
  OP_CHECK(kOp, img_h > 0);
  OP_CHECK(kOp, img_w > 0);
  OP_CHECK(kOp, pool_mode == OVRA_POOLING_AVERAGE_COUNT_EXCLUDE_PADDING);
  OP_CHECK(kOp, rois_type == OVRA_ROI_CENTER);
  // Fields this setter leaves alone, such as spatial_scale and featmap_strides, keep whatever an
  // earlier setter stored.
  desc->pooled_height = pooled_height;
  desc->pooled_width = pooled_width;
  desc->num_level = num_level;
  desc->img_h = img_h;
  desc->img_w = img_w;
  desc->sampling_ratio = 2;
  desc->canonical_scale = 224;
  desc->canonical_level = 4;
  desc->pool_mode = OVRA_POOLING_AVERAGE_COUNT_EXCLUDE_PADDING;
  desc->rois_type = OVRA_ROI_CENTER;
  // Each setter stores its own mode, so the last setter called decides which path ovraRoialign
  // takes.
  desc->mode = ROIALIGN_MODE_FPN;
  return OVRA_STATUS_SUCCESS;
}

ovraStatus_t trelk__ovraSetRoialignDescriptorV2(ovraRoialignDescriptor_t desc, int sampling_ratio,
                                                ovraPoolingMode_t pool_mode, ovraRoiLayoutType_t rois_type,
                                                float spatial_scale) {
  OP_CHECK_MSG(desc != NULL, OVRA_STATUS_BAD_PARAM, "ovraSetRoialignDescriptor: parameter descriptor is null...");
  // Only the pooling mode is checked here; sampling_ratio, rois_type and spatial_scale are stored
  // as given and checked by ovraRoialign.
  OP_CHECK(kOp, pool_mode == OVRA_POOLING_AVERAGE_COUNT_EXCLUDE_PADDING);
  // One level; the pooled sizes are not stored because plain mode reads them from the output.
  desc->num_level = 1;
  desc->sampling_ratio = sampling_ratio;
  desc->spatial_scale = spatial_scale;
  desc->rois_type = rois_type;
  desc->pool_mode = OVRA_POOLING_AVERAGE_COUNT_EXCLUDE_PADDING;
  desc->mode = ROIALIGN_MODE_PLAIN;
  return OVRA_STATUS_SUCCESS;
}

ovraStatus_t trelk__ovraSetMultiLevelRoialignDescriptor(ovraRoialignDescriptor_t desc, int num_level,
                                                        int sampling_ratio, int finest_scale, bool aligned,
                                                        ovraPoolingMode_t pool_mode, float roi_scale_factor,
                                                        ovraRoiLayoutType_t rois_type, ovraDataType_t compute_dtype,
                                                        const float* featmap_strides) {
  OP_CHECK_MSG(desc != NULL, OVRA_STATUS_BAD_PARAM,
               "ovraSetMultiLevelRoialignDescriptor: parameter descriptor is null...");
  OP_CHECK_MSG(featmap_strides != NULL, OVRA_STATUS_BAD_PARAM,
               "ovraSetMultiLevelRoialignDescriptor: featmap_strides is null, "
                   << "it must has num_level elements");
  // Every value is stored unchecked; multiLevelChecks and roialign test them at compute time.
  desc->num_level = num_level;
  desc->finest_scale = finest_scale;
  desc->roi_scale_factor = roi_scale_factor;
  desc->aligned = aligned;
  desc->sampling_ratio = sampling_ratio;
  desc->pool_mode = pool_mode;
  desc->rois_type = rois_type;
  desc->compute_dtype = compute_dtype;
  // The descriptor holds MAX_FEATMAP_LEVEL strides; a larger level count is
  // kept (ovraRoialign refuses it) but only that many strides are stored.
  const int copied = std::min(num_level, MAX_FEATMAP_LEVEL);
  for (int l = 0; l < copied; ++l) desc->featmap_strides[l] = featmap_strides[l];
  // Setting the mode last leaves it unchanged on every early return above.
  desc->mode = ROIALIGN_MODE_MULTI_LEVEL;
  return OVRA_STATUS_SUCCESS;
}

// ---- workspace and compute ------------------------------------------------------------------

ovraStatus_t trelk__ovraGetRoialignWorkspaceSize(ovraHandle_t handle, ovraTensorDescriptor_t input_desc,
                                                 ovraTensorDescriptor_t output_desc, size_t* size) {
  // The size is a fixed 64 bytes, whatever the descriptors hold.
  OP_CHECK(kOp, handle != NULL);
  OP_CHECK(kOp, input_desc != NULL);
  OP_CHECK(kOp, output_desc != NULL);
  OP_CHECK(kOp, size != NULL);
  *size = 64;
  return OVRA_STATUS_SUCCESS;
}

ovraStatus_t trelk__ovraRoialign(ovraHandle_t handle, ovraRoialignDescriptor_t roialign_desc,
                                 const ovraTensorDescriptor_t* input_desc, void* const* input,
                                 const ovraTensorDescriptor_t* input_rois_desc, void* const* input_rois,
                                 void* workspace, size_t workspace_size, ovraTensorDescriptor_t output_desc,
                                 void* output) {
  (void)workspace_size;  // the kernels take no workspace
  OP_CHECK(kOp, handle != NULL);
  // The workspace pointer must be non-null even though nothing reads it; the size query gives 64
  // bytes for it.
  OP_CHECK(kOp, workspace != NULL);
  vuskQueue_t queue = nullptr;
  // The queue is fetched before the remaining argument checks and is carried in the Frame to the
  // launch.
  ovraGetQueue(handle, &queue);
  OP_CHECK(kOp, roialign_desc != NULL);
  OP_CHECK(kOp, input_desc != NULL);
  OP_CHECK(kOp, input_rois_desc != NULL);
  OP_CHECK(kOp, output_desc != NULL);
  // Zero-initialized, so roi_per_row, total_rois_num and the level views start at 0.
  Frame f{};
  f.handle = handle;
  f.desc = roialign_desc;
  f.input_desc = input_desc;
  f.input = input;
  f.input_rois_desc = input_rois_desc;
  f.input_rois = input_rois;
  f.output_desc = output_desc;
  f.output = output;
  f.queue = queue;
  // The level count comes from the descriptor, as each setter stored it.
  f.num_level = roialign_desc->num_level;
  return roialign(f);
}
