#ifndef TESTS_KERNELS_ROIPOOL_ROIPOOL_CALL_H_
#define TESTS_KERNELS_ROIPOOL_ROIPOOL_CALL_H_
// One ovraRoipool call from a plain description that tests mutate: the
// descriptor of its algorithm, the feature map, the rois tensors (one per
// batch for RoI max pooling, one for position-sensitive pooling), the output
// and a workspace. maxPoolCall() and psPoolCall() pass every check.
#include <memory>
#include <vector>

#include "kernels/roialign/roi_test_util.h"

namespace roi_test {

struct RoipoolCall {
  ovraRoipoolAlgo_t algo = OVRA_ROIPOOL;
  ovraDataType_t dtype = F;
  std::vector<int64_t> in_dims;
  std::vector<std::vector<int64_t>> rois_dims;
  std::vector<ovraTensorLayout_t> rois_layouts;
  std::vector<int64_t> out_dims;
  float spatial_scale = 0.5f;
  ovraRoiLayoutType_t rois_type = OVRA_ROI_BATCHID_CORNER;
  int output_dim = 4, group_size = 3;  // position-sensitive
  int64_t workspace_bytes = 64;        // the workspace buffer made by make()

  struct DescDeleter {
    void operator()(ovraRoipoolStruct* d) const { ovraDestroyRoipoolDescriptor(d); }
  };
  std::unique_ptr<ovraRoipoolStruct, DescDeleter> owned_desc;
  std::unique_ptr<ovra_test::DeviceTensor> in, out, workspace_tensor;
  std::vector<std::unique_ptr<ovra_test::DeviceTensor>> rois;
  ovraHandle_t handle = nullptr;
  ovraRoipoolDescriptor_t desc = nullptr;
  std::vector<ovraTensorDescriptor_t> in_desc, rois_desc;
  std::vector<void*> in_ptr, rois_ptr;
  const ovraTensorDescriptor_t* in_desc_arg = nullptr;
  const ovraTensorDescriptor_t* rois_desc_arg = nullptr;
  void* const* in_arg = nullptr;
  void* const* rois_arg = nullptr;
  void* workspace = nullptr;
  size_t workspace_size = 64;
  ovraTensorDescriptor_t output_desc = nullptr;
  void* output = nullptr;

  ovraStatus_t setDescriptor() {
    if (algo == OVRA_PSROIPOOL)
      return ovraSetPsRoipoolDescriptor(desc, algo, output_dim, group_size, spatial_scale, rois_type);
    return ovraSetRoipoolDescriptor(desc, algo, spatial_scale, rois_type);
  }

  RoipoolCall& make(ovraHandle_t h) {
    handle = h;
    EXPECT_EQ(ovraCreateRoipoolDescriptor(&desc), OVRA_STATUS_SUCCESS);
    owned_desc.reset(desc);
    EXPECT_EQ(setDescriptor(), OVRA_STATUS_SUCCESS);
    in = makeTensor(dtype, in_dims, NHWC);
    out = makeTensor(dtype, out_dims, NHWC);
    workspace_tensor = std::make_unique<ovra_test::DeviceTensor>(OVRA_DTYPE_UINT8, std::vector<int64_t>{workspace_bytes});
    for (size_t i = 0; i < rois_dims.size(); ++i) {
      rois.push_back(makeTensor(dtype, rois_dims[i], rois_layouts[i]));
      rois_desc.push_back(rois.back()->desc);
      rois_ptr.push_back(rois.back()->ptr);
    }
    in_desc = {in->desc};
    in_ptr = {in->ptr};
    in_desc_arg = in_desc.data();
    in_arg = in_ptr.data();
    rois_desc_arg = rois_desc.data();
    rois_arg = rois_ptr.data();
    workspace = workspace_tensor->ptr;
    workspace_size = static_cast<size_t>(workspace_bytes);
    output_desc = out->desc;
    output = out->ptr;
    return *this;
  }

  ovraStatus_t run() const {
    return ovraRoipool(handle, desc, in_desc_arg, in_arg, rois_desc_arg, rois_arg, workspace, workspace_size,
                       output_desc, output);
  }
};

// RoI max pooling: FLOAT map [3, 12, 10, 8], four rois per batch as [4, 5]
// rows (batch index first), output [12, 2, 2, 8].
inline RoipoolCall maxPoolCall() {
  RoipoolCall c;
  c.in_dims = {3, 12, 10, 8};
  c.rois_dims = {{4, 5}, {4, 5}, {4, 5}};
  c.rois_layouts = {NCHW, NCHW, NCHW};
  c.out_dims = {12, 2, 2, 8};
  return c;
}

// Position-sensitive pooling: group size 3, output_dim 4, FLOAT map
// [2, 12, 10, 36], rois [6, 5] rows, output [6, 3, 3, 4], a workspace of
// output_dim 32-bit entries.
inline RoipoolCall psPoolCall() {
  RoipoolCall c;
  c.algo = OVRA_PSROIPOOL;
  c.in_dims = {2, 12, 10, 36};
  c.rois_dims = {{6, 5}};
  c.rois_layouts = {NCHW};
  c.out_dims = {6, 3, 3, 4};
  c.workspace_bytes = 16;
  return c;
}

}  // namespace roi_test

#endif  // TESTS_KERNELS_ROIPOOL_ROIPOOL_CALL_H_
