// ovraRoipool's checks: the entry's two checks and the algorithm dispatch,
// then each path's checks in order with its exact lines, the refusals that
// keep a kernel inside the caller's buffers, the policy, the arch-372
// workspace rule and the on-chip budgets.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "kernels/roipool/roipool.h"
#include "kernels/roipool/roipool_call.h"

namespace {

using namespace roi_test;
using ovra_test::errorLine;

// Every check-failure line from ovraRoipool starts with this prefix; each row appends the failed
// condition exactly as logged, trailing period and space included.
const std::string P = "[ovraRoipool] check failed: ";

using Row = CheckRow<RoipoolCall>;

// An edit that changes nothing, for rows that need only one of their two edit steps.
const auto kNothing = [](RoipoolCall&) {};

class RoipoolChecksTest : public ChecksTest {
 protected:
  // Narrows the shared row runner to RoipoolCall so the tables below can pass plain brace lists.
  void runRows(const std::vector<Row>& rows) { ChecksTest::runRows<RoipoolCall>(rows); }
  // A bare descriptor for an argument table.
  ovraTensorDescriptor_t bare(ovraDataType_t dtype, std::vector<int64_t> dims, ovraTensorLayout_t layout = NHWC) {
    // Gives a tensor descriptor with no data behind it; the rows use it to swap one argument for
    // one of a wrong type, rank, layout or size.
    return desc(dtype, std::move(dims), layout);
  }
};

// In every row the first edit changes description fields such as dtype and dims, the second
// changes made arguments such as pointers and descriptors; the last field lists the exact log
// lines expected.
TEST_F(RoipoolChecksTest, EntryChecksAndDispatch) {
  runRows({
      {"descriptor first", maxPoolCall, kNothing,
       [](RoipoolCall& c) {
         // Clearing the handle as well shows the descriptor is checked before the handle.
         c.desc = nullptr;
         c.handle = nullptr;
       },
       {P + "roipool_desc != NULL. "}},
      {"workspace of 16 bytes at NULL, before the handle", maxPoolCall, kNothing,
       [](RoipoolCall& c) {
         c.workspace = nullptr;
         // A non-zero size with a NULL workspace is refused at the entry, still ahead of the
         // handle check.
         c.workspace_size = 16;
         c.handle = nullptr;
       },
       {P + "workspace != NULL. "}},
      {"workspace of 16 bytes at NULL, position-sensitive", psPoolCall, kNothing,
       [](RoipoolCall& c) {
         c.workspace = nullptr;
         // The same entry check holds for the position-sensitive call, so it runs before the
         // algorithm dispatch.
         c.workspace_size = 16;
       },
       {P + "workspace != NULL. "}},
      {"unknown algorithm before the handle", maxPoolCall, kNothing,
       [](RoipoolCall& c) {
         // 2 is neither known algorithm; the message prints the raw number, and it comes before
         // the handle check.
         c.desc->algo = static_cast<ovraRoipoolAlgo_t>(2);
         c.handle = nullptr;
       },
       {"OVRA do not support the roipooling mode now. The current algo is 2"}},
  });
}

// Rows follow the order of the max-pooling path's checks: each one breaks a single condition while
// every earlier check still passes.
TEST_F(RoipoolChecksTest, MaxPoolingChecks) {
  runRows({
      {"handle", maxPoolCall, kNothing, [](RoipoolCall& c) { c.handle = nullptr; }, {P + "handle != NULL. "}},
      {"no workspace", maxPoolCall, kNothing,
       [](RoipoolCall& c) {
         c.workspace = nullptr;
         // A zero size is refused even with a valid workspace pointer, as the next row shows.
         c.workspace_size = 0;
       },
       {P + "workspace != NULL && workspace_size > 0. "}},
      {"workspace size 0", maxPoolCall, kNothing, [](RoipoolCall& c) { c.workspace_size = 0; },
       {P + "workspace != NULL && workspace_size > 0. "}},
      {"input_data_desc", maxPoolCall, kNothing, [](RoipoolCall& c) { c.in_desc_arg = nullptr; },
       {P + "input_data_desc != NULL. "}},
      {"input_data", maxPoolCall, kNothing, [](RoipoolCall& c) { c.in_arg = nullptr; }, {P + "input_data != NULL. "}},
      {"input_data_desc[0]", maxPoolCall, kNothing, [](RoipoolCall& c) { c.in_desc[0] = nullptr; },
       {P + "input_data_desc[0] != NULL. "}},
      {"input_rois_desc", maxPoolCall, kNothing, [](RoipoolCall& c) { c.rois_desc_arg = nullptr; },
       {P + "input_rois_desc != NULL. "}},
      {"input_rois", maxPoolCall, kNothing, [](RoipoolCall& c) { c.rois_arg = nullptr; }, {P + "input_rois != NULL. "}},
      {"output_data_desc", maxPoolCall, kNothing, [](RoipoolCall& c) { c.output_desc = nullptr; },
       {P + "output_data_desc != NULL. "}},
      {"output_data", maxPoolCall, kNothing, [](RoipoolCall& c) { c.output = nullptr; },
       {P + "output_data != NULL. "}},
      {"input_data[0]: the kernel reads it", maxPoolCall, kNothing, [](RoipoolCall& c) { c.in_ptr[0] = nullptr; },
       {P + "input_data[0] != NULL. "}},
      {"input layout", maxPoolCall, kNothing, [this](RoipoolCall& c) { c.in_desc[0] = bare(F, {3, 12, 10, 8}, NCHW); },
       {P + "input_layout == OVRA_LAYOUT_NHWC. "}},
      {"input data type", maxPoolCall, kNothing,
       [this](RoipoolCall& c) { c.in_desc[0] = bare(OVRA_DTYPE_INT32, {3, 12, 10, 8}); },
       {P + "input_dtype == OVRA_DTYPE_FLOAT || input_dtype == OVRA_DTYPE_HALF. "}},
      {"output data type", maxPoolCall, kNothing,
       [this](RoipoolCall& c) { c.output_desc = bare(OVRA_DTYPE_INT32, {12, 2, 2, 8}); },
       {P + "output_dtype == OVRA_DTYPE_FLOAT || output_dtype == OVRA_DTYPE_HALF. "}},
      {"input rank: the batch divides the rois", maxPoolCall, kNothing,
       [this](RoipoolCall& c) { c.in_desc[0] = bare(F, {3, 12, 80}); }, {P + "input_dim == 4. "}},
      {"input of 2^31 elements", maxPoolCall, kNothing,
       [this](RoipoolCall& c) { c.in_desc[0] = bare(F, {2, 32768, 16384, 2}); },
       {"[ovraRoipool] the input tensor element number must be smaller than 2^31"}},
      {"output of 2^31 elements", maxPoolCall, kNothing,
       [this](RoipoolCall& c) { c.output_desc = bare(F, {67108864, 2, 2, 8}); },
       {"[ovraRoipool] the output tensor element number must be smaller than 2^31"}},
      // The setter refuses such a type; a caller can still write the public fields.
      {"rois type stored without a row length: the rows check refuses it", maxPoolCall, kNothing,
       [](RoipoolCall& c) { c.desc->rois_type = OVRA_ROI_CENTER, c.desc->rois_offset = 0; },
       {P + "rois_dims[1] == rois_offset. "}},
      {"rois type stored without a row length, rows of 0 values", maxPoolCall, kNothing,
       [this](RoipoolCall& c) {
         // With rois_offset 0 the rows check is met by rows of 0 values (5 != 0 in the previous
         // row, 0 == 0 here), so the rois type check is the one reached.
         c.desc->rois_type = OVRA_ROI_CENTER, c.desc->rois_offset = 0;
         // maxPoolCall has 3 batches, one rois tensor each, so all three must change for the rows
         // check to pass.
         for (int b = 0; b < 3; ++b) c.rois_desc[b] = bare(F, {4, 0}, NCHW);
       },
       {P + "rois_type == OVRA_ROI_CORNER_BATCHID || rois_type == OVRA_ROI_BATCHID_CORNER. "}},
      {"second rois descriptor after the first passed", maxPoolCall, kNothing,
       [](RoipoolCall& c) { c.rois_desc[1] = nullptr; }, {P + "input_rois_desc[batch_id] != NULL. "}},
      {"rois layout", maxPoolCall, kNothing, [this](RoipoolCall& c) { c.rois_desc[0] = bare(F, {4, 5}, ARRAY); },
       {P + "rois_layout == OVRA_LAYOUT_NHWC || rois_layout == OVRA_LAYOUT_NCHW. "}},
      {"NHWC [7, 5]", maxPoolCall, kNothing, [this](RoipoolCall& c) { c.rois_desc[0] = bare(F, {7, 5}, NHWC); },
       {P + "rois_dims[0] == rois_offset. "}},
      {"NCHW [4, 6]", maxPoolCall, kNothing, [this](RoipoolCall& c) { c.rois_desc[0] = bare(F, {4, 6}, NCHW); },
       {P + "rois_dims[1] == rois_offset. "}},
      {"rois data type", maxPoolCall, kNothing,
       [this](RoipoolCall& c) { c.rois_desc[0] = bare(OVRA_DTYPE_INT32, {4, 5}, NCHW); },
       {P + "rois_dtype == OVRA_DTYPE_FLOAT || rois_dtype == OVRA_DTYPE_HALF. "}},
      {"HALF map with FLOAT rois", maxPoolCall, [](RoipoolCall& c) { c.dtype = H; },
       [this](RoipoolCall& c) { c.rois_desc[2] = bare(F, {4, 5}, NCHW); },
       {P + "input_dtype == output_dtype && input_dtype == rois_dtype. "}},
      {"HALF map with FLOAT output", maxPoolCall, [](RoipoolCall& c) { c.dtype = H; },
       [this](RoipoolCall& c) { c.output_desc = bare(F, {12, 2, 2, 8}); },
       {P + "input_dtype == output_dtype && input_dtype == rois_dtype. "}},
      {"rows and columns mixed: one layout flag reaches the kernel", maxPoolCall, kNothing,
       [this](RoipoolCall& c) { c.rois_desc[1] = bare(F, {5, 4}, NHWC); },
       {"[ovraRoipool] every rois tensor must have the layout of the first batch (0), but batch 1 has 1."}},
      {"fewer rows than rois per batch", maxPoolCall, kNothing,
       [this](RoipoolCall& c) { c.rois_desc[0] = bare(F, {3, 5}, NCHW); },
       {"[ovraRoipool] the rois tensor of batch 0 holds 3 rois, but every batch must hold at least 4 "
        "(output_dims[0] / batch) rois."}},
      {"columns other than rois per batch", maxPoolCall,
       [](RoipoolCall& c) {
         // An NHWC rois tensor holds one roi per column, [values, rois]: here 5 values by 4 rois.
         // NHWC must hold exactly 12 / 3 = 4 rois per batch, where NCHW may hold more.
         c.rois_dims = {{5, 4}, {5, 4}, {5, 4}};
         c.rois_layouts = {NHWC, NHWC, NHWC};
       },
       [this](RoipoolCall& c) { c.rois_desc[2] = bare(F, {5, 5}, NHWC); },
       {"[ovraRoipool] the rois tensor of batch 2 holds 5 rois, but every batch must hold exactly 4 "
        "(output_dims[0] / batch) rois."}},
      {"input_rois[1]: the kernel reads it", maxPoolCall, kNothing, [](RoipoolCall& c) { c.rois_ptr[1] = nullptr; },
       {P + "input_rois[batch_id] != NULL. "}},
      {"output channels: the kernel writes the map's", maxPoolCall, kNothing,
       [this](RoipoolCall& c) { c.output_desc = bare(F, {12, 2, 2, 4}); }, {P + "output_dims[3] == channels. "}},
  });
}

// Unlike max pooling, this path checks the rois descriptor before the data pointers, and checks
// the rois type, cell shape and layout before the rows.
TEST_F(RoipoolChecksTest, PositionSensitiveChecks) {
  runRows({
      {"handle", psPoolCall, kNothing, [](RoipoolCall& c) { c.handle = nullptr; }, {P + "handle != NULL. "}},
      {"input_data_desc", psPoolCall, kNothing, [](RoipoolCall& c) { c.in_desc_arg = nullptr; },
       {P + "input_data_desc != NULL. "}},
      {"input_data", psPoolCall, kNothing, [](RoipoolCall& c) { c.in_arg = nullptr; }, {P + "input_data != NULL. "}},
      {"input_data_desc[0]", psPoolCall, kNothing, [](RoipoolCall& c) { c.in_desc[0] = nullptr; },
       {P + "input_data_desc[0] != NULL. "}},
      {"input_rois_desc", psPoolCall, kNothing, [](RoipoolCall& c) { c.rois_desc_arg = nullptr; },
       {P + "input_rois_desc != NULL. "}},
      {"input_rois", psPoolCall, kNothing, [](RoipoolCall& c) { c.rois_arg = nullptr; }, {P + "input_rois != NULL. "}},
      {"output_data_desc", psPoolCall, kNothing, [](RoipoolCall& c) { c.output_desc = nullptr; },
       {P + "output_data_desc != NULL. "}},
      {"output_data", psPoolCall, kNothing, [](RoipoolCall& c) { c.output = nullptr; },
       {P + "output_data != NULL. "}},
      {"input_rois_desc[0]: read next", psPoolCall, kNothing, [](RoipoolCall& c) { c.rois_desc[0] = nullptr; },
       {P + "input_rois_desc[0] != NULL. "}},
      {"input_data[0]", psPoolCall, kNothing, [](RoipoolCall& c) { c.in_ptr[0] = nullptr; },
       {P + "input_data[0] != NULL. "}},
      {"input_rois[0]", psPoolCall, kNothing, [](RoipoolCall& c) { c.rois_ptr[0] = nullptr; },
       {P + "input_rois[0] != NULL. "}},
      {"rois type", psPoolCall, kNothing, [](RoipoolCall& c) { c.desc->rois_type = OVRA_ROI_CENTER; },
       {P + "rois_type == OVRA_ROI_CORNER_BATCHID || rois_type == OVRA_ROI_BATCHID_CORNER. "}},
      {"group size 3 with 6 x 6 cells", psPoolCall, [](RoipoolCall& c) { c.out_dims = {6, 6, 6, 4}; }, kNothing,
       {P + "group_size == pooled_height. "}},
      {"cells 3 x 2", psPoolCall, [](RoipoolCall& c) { c.out_dims = {6, 3, 2, 4}; }, kNothing,
       {P + "pooled_width == pooled_height. "}},
      {"input layout", psPoolCall, kNothing, [this](RoipoolCall& c) { c.in_desc[0] = bare(F, {2, 12, 10, 36}, NCHW); },
       {P + "input_layout == OVRA_LAYOUT_NHWC. "}},
      {"no cells", psPoolCall, [](RoipoolCall& c) { c.out_dims = {6, 0, 0, 4}; },
       [](RoipoolCall& c) { c.desc->group_size = 0; }, {P + "group_size >= 1. "}},
      {"output without channels", psPoolCall, [](RoipoolCall& c) { c.out_dims = {6, 3, 3, 0}; }, kNothing,
       {P + "output_dim >= 1. "}},
      {"rois layout", psPoolCall, kNothing, [this](RoipoolCall& c) { c.rois_desc[0] = bare(F, {6, 5}, ARRAY); },
       {P + "rois_layout == OVRA_LAYOUT_NHWC || rois_layout == OVRA_LAYOUT_NCHW. "}},
      {"NHWC [6, 5]", psPoolCall, kNothing, [this](RoipoolCall& c) { c.rois_desc[0] = bare(F, {6, 5}, NHWC); },
       {P + "rois_offset == rois_dims[0]. "}},
      {"NHWC [5, 7]", psPoolCall, kNothing, [this](RoipoolCall& c) { c.rois_desc[0] = bare(F, {5, 7}, NHWC); },
       {P + "rois_sum == rois_dims[1]. "}},
      {"NCHW [6, 6]", psPoolCall, kNothing, [this](RoipoolCall& c) { c.rois_desc[0] = bare(F, {6, 6}, NCHW); },
       {P + "rois_offset == rois_dims[1]. "}},
      {"NCHW [7, 5]", psPoolCall, kNothing, [this](RoipoolCall& c) { c.rois_desc[0] = bare(F, {7, 5}, NCHW); },
       {P + "rois_sum == rois_dims[0]. "}},
      {"input data type", psPoolCall, kNothing,
       [this](RoipoolCall& c) { c.in_desc[0] = bare(OVRA_DTYPE_INT32, {2, 12, 10, 36}); },
       {P + "input_dtype == OVRA_DTYPE_FLOAT || input_dtype == OVRA_DTYPE_HALF. "}},
      {"rois data type", psPoolCall, kNothing,
       [this](RoipoolCall& c) { c.rois_desc[0] = bare(OVRA_DTYPE_INT32, {6, 5}, NCHW); },
       {P + "rois_dtype == OVRA_DTYPE_FLOAT || rois_dtype == OVRA_DTYPE_HALF. "}},
      {"output data type", psPoolCall, kNothing,
       [this](RoipoolCall& c) { c.output_desc = bare(OVRA_DTYPE_INT32, {6, 3, 3, 4}); },
       {P + "output_dtype == OVRA_DTYPE_FLOAT || output_dtype == OVRA_DTYPE_HALF. "}},
      {"HALF rois for FLOAT data", psPoolCall, kNothing,
       [this](RoipoolCall& c) { c.rois_desc[0] = bare(H, {6, 5}, NCHW); },
       {P + "input_dtype == output_dtype && input_dtype == rois_dtype. "}},
      {"descriptor output_dim", psPoolCall,
       [](RoipoolCall& c) {
         // 45 = 3 * 3 * 5 channels agree with the 5 output channels, but not with the output_dim
         // the descriptor keeps, so only the descriptor check fails.
         c.out_dims = {6, 3, 3, 5};
         c.in_dims = {2, 12, 10, 45};
       },
       kNothing, {P + "roipool_desc->output_dim == output_dims[3]. "}},
      {"channels 35", psPoolCall, [](RoipoolCall& c) { c.in_dims = {2, 12, 10, 35}; }, kNothing,
       {P + "channels == pooled_height * pooled_width * output_dim. "}},
      {"a product that wraps 32 bits to the channel count", psPoolCall, kNothing,
       [this](RoipoolCall& c) {
         // 65537 * 65537 * 1 = 2^32 + 131073, which wraps to 131073 in 32 bits; the check still
         // refuses, so the product is formed without that wrap.
         c.desc->group_size = 65537;
         c.desc->output_dim = 1;
         // 131073 channels equal the wrapped product, so only an unwrapped comparison tells them
         // apart.
         c.in_desc[0] = bare(F, {1, 1, 1, 131073});
         // The output matches the descriptor's 65537 x 65537 cells and its 1 output channel, so
         // the earlier shape checks pass.
         c.output_desc = bare(F, {6, 65537, 65537, 1});
       },
       {P + "channels == pooled_height * pooled_width * output_dim. "}},
      {"input of 2^31 elements", psPoolCall, kNothing,
       [this](RoipoolCall& c) { c.in_desc[0] = bare(F, {2, 16384, 2048, 36}); },
       {"[ovraRoipool] the input tensor element number must be smaller than 2^31"}},
  });
}

// A map without elements: a Warning, success, nothing read further.
TEST_F(RoipoolChecksTest, EmptyMapSucceedsWithAWarning) {
  // Runs once for each algorithm's valid call.
  for (auto make : {maxPoolCall, psPoolCall}) {
    RoipoolCall c = make();
    // A zero height leaves the map with 0 elements.
    c.in_dims[1] = 0;
    c.make(handle);
    // The rois pointer array and the output arguments are cleared after make(); success shows none
    // of them is checked once the zero-element skip is taken.
    c.rois_arg = nullptr;
    c.output = nullptr;
    c.output_desc = nullptr;
    // The status expected here is success, and the only logged line is a warning.
    expectFailure([&] { return c.run(); }, OVRA_STATUS_SUCCESS,
                  ovra_test::warningLine("[ovraRoipool] skip zero element tensor."));
  }
}

TEST_F(RoipoolChecksTest, PolicyRefusesJobLimit2) {
  // Job limit 2 on device 0 makes the kernel choice fail on both paths; the row expects the
  // policy's own line and then the check line naming policyFunc.
  ASSERT_TRUE(emu::setJobLimit(0, 2));
  // Both algorithms log this same check line.
  const std::string policy = P + "OVRA_STATUS_SUCCESS == policyFunc(handle, &k_dim, &k_type, input_data_desc[0]). ";
  runRows({{"max pooling", maxPoolCall, kNothing, kNothing, {"Failed to choose kernel to launch", policy}},
           {"position-sensitive", psPoolCall, kNothing, kNothing, {"Failed to choose kernel to launch", policy}}});
}

// Arch 372 takes the fast kernel: a workspace of exactly output_dim 32-bit
// entries, and its own on-chip budget.
TEST_F(RoipoolChecksTest, Arch372WorkspaceAndBudget) {
  // The model that stands for arch 372 in this suite; it selects the fast kernel with its own
  // workspace rule.
  useModel("QDX370");
  // The workspace must be exactly output_dim 32-bit entries: 40 bytes when output_dim is 10.
  const std::string ws = P + "(workspace_size == output_dim * sizeof(uint32_t)) && (workspace_size == "
                             "workspace_size_tmp). ";
  // A group size of 1 gives 1 x 1 cells, so 10 channels = 1 * 1 * 10 and every shape check passes;
  // only the workspace differs.
  const auto od10 = [](RoipoolCall& c) {
    c.output_dim = 10;
    c.group_size = 1;
    c.in_dims = {2, 8, 8, 10};
    c.out_dims = {6, 1, 1, 10};
    // 80 bytes is twice the 40 needed, so even unedited this call fails the workspace check in the
    // next rows.
    c.workspace_bytes = 80;
  };
  runRows({
      {"no workspace", psPoolCall, kNothing,
       [](RoipoolCall& c) {
         c.workspace = nullptr;
         c.workspace_size = 0;
       },
       {P + "workspace != NULL && workspace_size > 0. "}},
      {"44 bytes for output_dim 10", psPoolCall, od10, [](RoipoolCall& c) { c.workspace_size = 44; }, {ws}},
      {"80 bytes for output_dim 10", psPoolCall, od10, kNothing, {ws}},
      {"one channel more than the LRAM budget", psPoolCall,
       [](RoipoolCall& c) {
         // With a group size of 1 the channels equal output_dim, so the budget is (3 * 30784 +
         // 30784) * 4 = 492544 bytes, as PAD_UP(30721, 64) = 30784; with 30720 channels it would
         // be 4 * 30720 * 4 = 491520.
         c.output_dim = 30721;
         c.group_size = 1;
         c.in_dims = {1, 1, 1, 30721};
         c.out_dims = {6, 1, 1, 30721};
         // 30721 four-byte entries meet the workspace rule, so the LRAM budget is the first check
         // that fails.
         c.workspace_bytes = 30721 * 4;
       },
       kNothing,
       {P + "(3 * PAD_UP(output_dim, 64) + PAD_UP(channels, 64)) * data_size <= lramSpaceSize. "}},
  });
}

// Other arches: the general kernel's budget (512 KiB of LRAM here).
TEST_F(RoipoolChecksTest, GeneralKernelBudget) {
  // A model that is not arch 372 takes the general kernel and its budget formula.
  useModel("QDX290");
  runRows({{"group size 7, FLOAT, output_dim 897", psPoolCall,
            [](RoipoolCall& c) {
              // PAD_UP(897, 64) = 960 and PAD_UP(49, 64) = 64, so the budget term is (960 + 2 *
              // 960 * 64) * 4 = 495360 bytes; with 896 channels it would be (896 + 2 * 896 * 64) *
              // 4 = 462336.
              c.output_dim = 897;
              c.group_size = 7;
              // 49 * 897 channels meet the position-sensitive rule channels == pooled_height *
              // pooled_width * output_dim for 7 x 7 cells.
              c.in_dims = {1, 1, 1, 49 * 897};
              c.out_dims = {6, 7, 7, 897};
            },
            kNothing,
            {P + "(PAD_UP(output_dim, 64) + 2 * PAD_UP(output_dim, 64) * PAD_UP(group_size * group_size, 64)) * "
                 "data_size <= lramSpaceSize. "}}});
}

}  // namespace
