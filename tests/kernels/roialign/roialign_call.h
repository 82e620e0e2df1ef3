#ifndef TESTS_KERNELS_ROIALIGN_ROIALIGN_CALL_H_
#define TESTS_KERNELS_ROIALIGN_ROIALIGN_CALL_H_
// One ovraRoialign call from a plain description that tests mutate: the
// descriptor of its mode, device tensors of every level and rois tensor,
// the output and a workspace. plainCall(), fpnCall() and multiLevelCall()
// give calls that pass every check.
#include <memory>
#include <string>
#include <vector>

#include "kernels/roialign/roi_test_util.h"

namespace roi_test {

struct RoialignCall {
  int mode = 0;  // 0 plain (V2 setter), 1 FPN, 2 multi-level
  ovraDataType_t dtype = F;
  std::vector<std::vector<int64_t>> level_dims;
  std::vector<std::vector<int64_t>> rois_dims;
  std::vector<ovraTensorLayout_t> rois_layouts;
  std::vector<int64_t> out_dims;
  ovraDataType_t out_dtype = OVRA_DTYPE_INVALID;  // INVALID: dtype
  // Descriptor values.
  int sampling_ratio = 2;
  ovraRoiLayoutType_t rois_type = OVRA_ROI_CORNER_SCORE;
  ovraPoolingMode_t pool_mode = OVRA_POOLING_AVERAGE_COUNT_EXCLUDE_PADDING;
  float spatial_scale = 0.5f;
  int pooled_height = 3, pooled_width = 3, img_h = 128, img_w = 128;  // FPN
  int finest_scale = 56;                                              // multi-level
  bool aligned = true;
  float roi_scale_factor = 0.f;
  ovraDataType_t compute_dtype = F;
  std::vector<float> strides;

  // Made by make(); tests may replace any argument afterwards.
  struct DescDeleter {
    void operator()(ovraRoialignStruct* d) const { ovraDestroyRoialignDescriptor(d); }
  };
  std::unique_ptr<ovraRoialignStruct, DescDeleter> owned_desc;
  ovraRoialignDescriptor_t desc = nullptr;
  std::vector<std::unique_ptr<ovra_test::DeviceTensor>> levels, rois;
  std::unique_ptr<ovra_test::DeviceTensor> out, workspace_tensor;
  ovraHandle_t handle = nullptr;
  std::vector<ovraTensorDescriptor_t> input_desc, rois_desc;
  std::vector<void*> input, rois_ptr;
  const ovraTensorDescriptor_t* input_desc_arg = nullptr;
  const ovraTensorDescriptor_t* rois_desc_arg = nullptr;
  void* const* input_arg = nullptr;
  void* const* rois_arg = nullptr;
  void* workspace = nullptr;
  size_t workspace_size = 64;
  ovraTensorDescriptor_t output_desc = nullptr;
  void* output = nullptr;

  // Sets the descriptor for the mode (the status of the setter).
  ovraStatus_t setDescriptor() {
    if (mode == 1)
      return ovraSetRoialignDescriptor(desc, static_cast<int>(level_dims.size()), pooled_height, pooled_width,
                                       sampling_ratio, 224, 4, img_h, img_w, pool_mode, rois_type);
    if (mode == 2)
      return ovraSetMultiLevelRoialignDescriptor(desc, static_cast<int>(level_dims.size()), sampling_ratio,
                                                 finest_scale, roi_scale_factor, aligned, pool_mode, rois_type,
                                                 compute_dtype, strides.data());
    return ovraSetRoialignDescriptorV2(desc, sampling_ratio, spatial_scale, pool_mode, rois_type);
  }

  RoialignCall& make(ovraHandle_t h) {
    handle = h;
    EXPECT_EQ(ovraCreateRoialignDescriptor(&desc), OVRA_STATUS_SUCCESS);
    owned_desc.reset(desc);
    EXPECT_EQ(setDescriptor(), OVRA_STATUS_SUCCESS);
    for (const auto& d : level_dims) levels.push_back(makeTensor(dtype, d, NHWC));
    for (size_t i = 0; i < rois_dims.size(); ++i) rois.push_back(makeTensor(dtype, rois_dims[i], rois_layouts[i]));
    out = makeTensor(out_dtype == OVRA_DTYPE_INVALID ? dtype : out_dtype, out_dims, NHWC);
    workspace_tensor = std::make_unique<ovra_test::DeviceTensor>(OVRA_DTYPE_UINT8, std::vector<int64_t>{64});
    for (const auto& t : levels) {
      input_desc.push_back(t->desc);
      input.push_back(t->ptr);
    }
    for (const auto& t : rois) {
      rois_desc.push_back(t->desc);
      rois_ptr.push_back(t->ptr);
    }
    input_desc_arg = input_desc.data();
    rois_desc_arg = rois_desc.data();
    input_arg = input.data();
    rois_arg = rois_ptr.data();
    workspace = workspace_tensor->ptr;
    output_desc = out->desc;
    output = out->ptr;
    return *this;
  }

  ovraStatus_t run() const {
    return ovraRoialign(handle, desc, input_desc_arg, input_arg, rois_desc_arg, rois_arg, workspace, workspace_size,
                        output_desc, output);
  }
};

// Plain mode: FLOAT map [2, 16, 16, 8], rois [3, 5] and [2, 5] (NCHW, corner
// and score), output [5, 2, 2, 8].
inline RoialignCall plainCall() {
  RoialignCall c;
  c.mode = 0;
  c.level_dims = {{2, 16, 16, 8}};
  c.rois_dims = {{3, 5}, {2, 5}};
  c.rois_layouts = {NCHW, NCHW};
  c.out_dims = {5, 2, 2, 8};
  return c;
}

// FPN mode: FLOAT levels [1, 32, 32, 8] and [1, 16, 16, 8] of a 128 x 128
// image, rois [4, 4] (ARRAY, centre and size), output [4, 3, 3, 8].
inline RoialignCall fpnCall() {
  RoialignCall c;
  c.mode = 1;
  c.rois_type = OVRA_ROI_CENTER;
  c.level_dims = {{1, 32, 32, 8}, {1, 16, 16, 8}};
  c.rois_dims = {{4, 4}};
  c.rois_layouts = {ARRAY};
  c.out_dims = {4, 3, 3, 8};
  return c;
}

// Multi-level mode: FLOAT levels [2, 32, 32, 64] and [2, 16, 16, 64] with
// strides 4 and 8, rois [6, 5] (NCHW, batch index first), output [6, 2, 2, 64].
inline RoialignCall multiLevelCall() {
  RoialignCall c;
  c.mode = 2;
  c.rois_type = OVRA_ROI_BATCHID_CORNER;
  c.level_dims = {{2, 32, 32, 64}, {2, 16, 16, 64}};
  c.strides = {4.f, 8.f};
  c.rois_dims = {{6, 5}};
  c.rois_layouts = {NCHW};
  c.out_dims = {6, 2, 2, 64};
  return c;
}

}  // namespace roi_test

#endif  // TESTS_KERNELS_ROIALIGN_ROIALIGN_CALL_H_
