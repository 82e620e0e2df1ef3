/*
 * Builds one complete ovraBiasDropoutAddFusedTrainBackward call for tests from a BackCall
 * description. The constructor creates and sets the operator descriptor, allocates the device
 * tensors and copies their descriptors and pointers into plain fields. It then queries the
 * workspace and allocates it. run() passes exactly those fields, so a test can overwrite any one
 * of them between construction and run() to break a single argument while the others stay valid.
 * The destructor frees only the workspace block it allocated and destroys only the descriptor it
 * created; the tensors are held by the unique_ptrs.
 */
#ifndef TESTS_KERNELS_BIAS_DROPOUT_ADD_FUSED_TRAIN_BACKWARD_DROPOUT_BACKWARD_TEST_UTIL_H_
#define TESTS_KERNELS_BIAS_DROPOUT_ADD_FUSED_TRAIN_BACKWARD_DROPOUT_BACKWARD_TEST_UTIL_H_
// One ovraBiasDropoutAddFusedTrainBackward call from a plain description,
// with its tensors on the device and the workspace its query asks for.
#include <memory>
#include <vector>

#include "kernels/bias_activation_glu_forward/training_test_util.h"

namespace dropout_backward_test {

using training_test::Tensor;

// A valid call: FLOAT [2, 3, 8], p = 0.5, with a bias gradient.
struct BackCall {
  ovraDataType_t dtype = OVRA_DTYPE_FLOAT;
  std::vector<int> dims = {2, 3, 8};
  float p = 0.5f;
  bool has_bias = true;
  ovraDataType_t mask_dtype = OVRA_DTYPE_UINT8;
};

struct BackArgs {
  BackArgs(ovraHandle_t handle, const BackCall& c) {
    EXPECT_EQ(ovraCreateBiasDropoutAddFusedTrainBackwardDescriptor(&op), OVRA_STATUS_SUCCESS);
    EXPECT_EQ(ovraSetBiasDropoutAddFusedTrainBackwardDescriptor(op, c.p, OVRA_DTYPE_FLOAT), OVRA_STATUS_SUCCESS);
    diff_y = std::make_unique<Tensor>(c.dtype, c.dims);
    mask = std::make_unique<Tensor>(c.mask_dtype, c.dims);
    diff_input = std::make_unique<Tensor>(c.dtype, c.dims);
    diff_residual = std::make_unique<Tensor>(c.dtype, c.dims);
    // The bias gradient has one element per position of the last axis, so the default [2, 3, 8]
    // gives 8 elements; any rank other than 3 gives one element. It is allocated even when
    // has_bias is false, but then its descriptor and pointer are never copied out and stay null.
    diff_bias = std::make_unique<Tensor>(c.dtype, std::vector<int>{c.dims.size() == 3 ? c.dims[2] : 1});
    op_desc = op;
    diff_y_desc = diff_y->desc;
    mask_desc = mask->desc;
    diff_input_desc = diff_input->desc;
    diff_residual_desc = diff_residual->desc;
    diff_y_ptr = diff_y->ptr;
    mask_ptr = mask->ptr;
    diff_input_ptr = diff_input->ptr;
    diff_residual_ptr = diff_residual->ptr;
    if (c.has_bias) {
      diff_bias_desc = diff_bias->desc;
      diff_bias_ptr = diff_bias->ptr;
    }
    // The query is given diff_bias_desc, which stays null without a bias gradient, so it has to
    // run after the has_bias branch.
    size_t size = 0;
    EXPECT_EQ(ovraGetBiasDropoutAddFusedTrainBackwardWorkspaceSize(handle, op, diff_y_desc, diff_bias_desc, &size),
              OVRA_STATUS_SUCCESS);
    // With a zero size, workspace stays null and workspace_size stays 0, and the destructor has
    // nothing to free.
    if (size > 0) {
      EXPECT_EQ(vuskMalloc(&own_workspace, size), vuskSuccess);
      workspace = own_workspace;
      workspace_size = size;
    }
  }
  ~BackArgs() {
    if (own_workspace) vuskFree(own_workspace);
    ovraDestroyBiasDropoutAddFusedTrainBackwardDescriptor(op);
  }
  // Copying is deleted because a copy would free own_workspace and destroy op a second time.
  BackArgs(const BackArgs&) = delete;
  BackArgs& operator=(const BackArgs&) = delete;

  ovraStatus_t run(ovraHandle_t handle) const {
    return ovraBiasDropoutAddFusedTrainBackward(handle, op_desc, diff_y_desc, diff_y_ptr, mask_desc, mask_ptr,
                                                workspace, workspace_size, diff_input_desc, diff_input_ptr,
                                                diff_residual_desc, diff_residual_ptr, diff_bias_desc, diff_bias_ptr);
  }

  // op is what the destructor destroys and op_desc is what run() passes, so a test can replace
  // op_desc without losing the descriptor that has to be destroyed.
  ovraBiasDropoutAddFusedTrainBackwardDescriptor_t op = nullptr, op_desc = nullptr;
  std::unique_ptr<Tensor> diff_y, mask, diff_input, diff_residual, diff_bias;
  ovraTensorDescriptor_t diff_y_desc = nullptr, mask_desc = nullptr, diff_input_desc = nullptr,
                         diff_residual_desc = nullptr, diff_bias_desc = nullptr;
  const void *diff_y_ptr = nullptr, *mask_ptr = nullptr;
  // workspace is what run() passes and a test may point it elsewhere; own_workspace keeps the
  // allocated block so that the destructor frees that block and not the replacement.
  void *diff_input_ptr = nullptr, *diff_residual_ptr = nullptr, *diff_bias_ptr = nullptr, *workspace = nullptr;
  size_t workspace_size = 0;
  void* own_workspace = nullptr;
};

}  // namespace dropout_backward_test

#endif  // TESTS_KERNELS_BIAS_DROPOUT_ADD_FUSED_TRAIN_BACKWARD_DROPOUT_BACKWARD_TEST_UTIL_H_
