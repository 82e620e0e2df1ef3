// ovraRoialign's checks: one row per check with its exact line and status,
// in the order the checks run (common checks, then each mode's), the
// refusals that keep a kernel inside the caller's buffers, the accepted
// edges, and the calls that succeed without a launch.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "kernels/roialign/roialign.h"
#include "kernels/roialign/roialign_call.h"

namespace {

using namespace roi_test;
using ovra_test::errorLine;

// Each expected failure line is this prefix followed by the text of the condition that failed.
const std::string P = "ovraRoialign check failed: ";

using Row = CheckRow<RoialignCall>;

// A no-op for whichever of a row's two edit slots the case leaves alone.
const auto kNothing = [](RoialignCall&) {};

class RoialignChecksTest : public ChecksTest {
 protected:
  // Forwards to the shared row runner with RoialignCall as the call type.
  void runRows(const std::vector<Row>& rows) { ChecksTest::runRows<RoialignCall>(rows); }
  // A bare descriptor for an argument table.
  ovraTensorDescriptor_t bare(ovraDataType_t dtype, std::vector<int64_t> dims, ovraTensorLayout_t layout = NHWC) {
    // Builds a stand-alone descriptor, NHWC unless a layout is given; rows use it to swap one
    // argument for another shape, type or layout.
    return desc(dtype, std::move(dims), layout);
  }
};

TEST_F(RoialignChecksTest, ArgumentsAndElementCounts) {
  // Rows follow the check order: null descriptors, then element-count limits, then data pointers.
  // 2·32768·16384·2 is exactly 2^31 and is refused. 1·1·1·2147483647 is 2^31 − 1: it passes the
  // count limit and then fails the channels bound. 429496730·5 = 2147483650 and 67108864·2·2·8 =
  // 2^31 are both past the limit too.
  runRows({
      {"handle", plainCall, kNothing, [](RoialignCall& c) { c.handle = nullptr; }, {P + "handle != NULL. "}},
      {"workspace", plainCall, kNothing, [](RoialignCall& c) { c.workspace = nullptr; }, {P + "workspace != NULL. "}},
      {"descriptor before output_desc", plainCall, kNothing,
       [](RoialignCall& c) {
         // Both are null, yet the expected line names only roialign_desc, which shows the
         // descriptor is checked before output_desc.
         c.desc = nullptr;
         c.output_desc = nullptr;
       },
       {P + "roialign_desc != NULL. "}},
      {"input_desc", plainCall, kNothing, [](RoialignCall& c) { c.input_desc_arg = nullptr; },
       {P + "input_desc != NULL. "}},
      {"input_rois_desc", plainCall, kNothing, [](RoialignCall& c) { c.rois_desc_arg = nullptr; },
       {P + "input_rois_desc != NULL. "}},
      {"output_desc", plainCall, kNothing, [](RoialignCall& c) { c.output_desc = nullptr; },
       {P + "output_desc != NULL. "}},
      {"second level descriptor", fpnCall, kNothing, [](RoialignCall& c) { c.input_desc[1] = nullptr; },
       {P + "input_desc[idx_level] != NULL. "}},
      {"second rois descriptor", plainCall, kNothing, [](RoialignCall& c) { c.rois_desc[1] = nullptr; },
       {P + "input_rois_desc[idx_batch] != NULL. "}},
      {"level of 2^31 elements", plainCall, kNothing,
       [this](RoialignCall& c) { c.input_desc[0] = bare(F, {2, 32768, 16384, 2}); },
       {"[ovraRoialign] the input tensor element number must be smaller than 2^31"}},
      {"level of 2^31 - 1 elements passes the limit", plainCall, kNothing,
       [this](RoialignCall& c) { c.input_desc[0] = bare(F, {1, 1, 1, 2147483647}); }, {P + "channels <= 2048. "}},
      {"rois of 2^31 elements", plainCall, kNothing,
       [this](RoialignCall& c) { c.rois_desc[1] = bare(F, {429496730, 5}, NCHW); },
       {"[ovraRoialign] the input roi tensor element number must be smaller than 2^31"}},
      {"output of 2^31 elements", plainCall, kNothing,
       [this](RoialignCall& c) { c.output_desc = bare(F, {67108864, 2, 2, 8}); },
       {"[ovraRoialign] the output tensor element number must be smaller than 2^31"}},
      {"input", plainCall, kNothing, [](RoialignCall& c) { c.input_arg = nullptr; }, {P + "input != NULL. "}},
      {"input[1]", fpnCall, kNothing, [](RoialignCall& c) { c.input[1] = nullptr; },
       {P + "input[idx_level] != NULL. "}},
      {"input_rois", plainCall, kNothing, [](RoialignCall& c) { c.rois_arg = nullptr; },
       {P + "input_rois != NULL. "}},
      {"input_rois[1]", plainCall, kNothing, [](RoialignCall& c) { c.rois_ptr[1] = nullptr; },
       {P + "input_rois[idx_batch] != NULL. "}},
      {"output", plainCall, kNothing, [](RoialignCall& c) { c.output = nullptr; }, {P + "output != NULL. "}},
  });
}

// Eleven levels: only the multi-level setter stores such a count. It is
// refused before any entry of the caller's level arrays is read, whatever
// those arrays hold or however short they are.
TEST_F(RoialignChecksTest, ElevenLevelsAreRefusedBeforeTheLevelsAreRead) {
  // This local Row shadows the file's Row alias; arrays edits the level arrays after the
  // descriptor is set.
  struct Row {
    const char* name;
    std::function<void(RoialignCall&)> arrays;
  };
  const Row rows[] = {
      {"eleven valid entries", [](RoialignCall& c) {
         // Pads to eleven entries with copies of the first level's descriptor and pointer.
         c.input_desc.resize(11, c.input_desc[0]);
         c.input.resize(11, c.input[0]);
       }},
      {"eleven entries, the last ones null", [](RoialignCall& c) {
         // Pads to eleven entries whose new slots are null; the refusal must still come first.
         c.input_desc.resize(11, nullptr);
         c.input.resize(11, nullptr);
       }},
      {"arrays of the made levels only", [](RoialignCall&) {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RoialignCall c = multiLevelCall();
    c.make(handle);
    // The setter reads one stride per level, so it needs eleven.
    const std::vector<float> strides(11, 4.f);
    // The setter stores the count of eleven; only run refuses it.
    ASSERT_EQ(ovraSetMultiLevelRoialignDescriptor(c.desc, 11, 2, 56, true, OVRA_POOLING_AVERAGE_COUNT_EXCLUDE_PADDING,
                                                  0.f, OVRA_ROI_BATCHID_CORNER, F, strides.data()),
              OVRA_STATUS_SUCCESS);
    row.arrays(c);
    // Rebound after the edit, because resize may reallocate and leave earlier data() pointers
    // dangling.
    c.input_desc_arg = c.input_desc.data();
    c.input_arg = c.input.data();
    expectFailure([&] { return c.run(); }, OVRA_STATUS_BAD_PARAM, errorLine(P + "num_level <= MAX_FEATMAP_LEVEL. "));
  }
}

TEST_F(RoialignChecksTest, SizesPoolingModeAndPlainMode) {
  // Rows are in check order. An [R, 7] output fails pooled_width > 0 before the output rank check
  // is reached. Each upper bound on pooled sizes and channels is tested one past its limit.
  runRows({
      {"FPN batch before the pooled sizes", fpnCall,
       [](RoialignCall& c) {
         // Two images plus a second rois tensor in the FPN form ([4, 4], ARRAY); the expected line
         // is the batch_size check.
         c.level_dims[0][0] = 2;
         c.rois_dims.push_back({4, 4});
         c.rois_layouts.push_back(ARRAY);
       },
       kNothing, {P + "batch_size == 1. "}},
      {"pooled_height 513", plainCall, [](RoialignCall& c) { c.out_dims = {5, 513, 2, 8}; }, kNothing,
       {P + "pooled_height <= 512. "}},
      {"pooled_width 513", plainCall, [](RoialignCall& c) { c.out_dims = {5, 2, 513, 8}; }, kNothing,
       {P + "pooled_width <= 512. "}},
      {"channels 2049", plainCall,
       [](RoialignCall& c) {
         // The map and the output both carry 2049 channels, so only the channels bound fails.
         c.level_dims = {{2, 4, 4, 2049}};
         c.out_dims = {5, 2, 2, 2049};
       },
       kNothing, {P + "channels <= 2048. "}},
      {"pooled_height 0", plainCall, [](RoialignCall& c) { c.out_dims = {5, 0, 2, 8}; }, kNothing,
       {P + "pooled_height > 0. "}},
      {"output [R, 7]: pooled sizes before the output rank", plainCall, [](RoialignCall& c) { c.out_dims = {5, 7}; },
       kNothing, {P + "pooled_width > 0. "}},
      {"channels 0", plainCall, [](RoialignCall& c) { c.level_dims = {{2, 16, 16}}; }, kNothing,
       {P + "channels > 0. "}},
      {"pooling mode", multiLevelCall, [](RoialignCall& c) { c.pool_mode = OVRA_POOLING_MAX; }, kNothing,
       {P + "pool_mode == OVRA_POOLING_AVERAGE_COUNT_EXCLUDE_PADDING. "}},
      {"plain rois type", plainCall, [](RoialignCall& c) { c.rois_type = OVRA_ROI_CENTER; }, kNothing,
       {"[ovraRoialign] Unsupport roi type, it must be OVRA_ROI_CORNER_SCORE or OVRA_ROI_SCORE_CORNER, but now got "
        "3"}},
      {"five-dimensional map", plainCall, [](RoialignCall& c) { c.level_dims = {{2, 16, 16, 8, 1}}; }, kNothing,
       {P + "input_dim[0] == 4. "}},
      {"height 4097", plainCall, kNothing, [this](RoialignCall& c) { c.input_desc[0] = bare(F, {2, 4097, 16, 8}); },
       {P + "input_dims[0][1] <= 4096. "}},
      {"width 4097", plainCall, kNothing, [this](RoialignCall& c) { c.input_desc[0] = bare(F, {2, 16, 4097, 8}); },
       {P + "input_dims[0][2] <= 4096. "}},
  });
}

// 1025 images: the record holds 1024 rois tensors.
TEST_F(RoialignChecksTest, PlainModeTakesAtMost1024Images) {
  // Plain mode takes one rois tensor per image, so 1025 images need 1025 rois arguments.
  RoialignCall c = plainCall();
  c.make(handle);
  c.input_desc[0] = desc(F, {1025, 2, 2, 8}, NHWC);
  // Copies of the first rois descriptor and pointer fill the new slots; the argument pointers are
  // rebound after the resize.
  c.rois_desc.resize(1025, c.rois_desc[0]);
  c.rois_ptr.resize(1025, c.rois_ptr[0]);
  c.rois_desc_arg = c.rois_desc.data();
  c.rois_arg = c.rois_ptr.data();
  // 1025 is one past the bound, so this count is refused.
  expectFailure([&] { return c.run(); }, OVRA_STATUS_BAD_PARAM, errorLine(P + "input_dims[0][0] <= 1024. "));
}

TEST_F(RoialignChecksTest, FpnModeChecks) {
  // poke writes directly into the descriptor's stored fields after make, without going through a
  // setter.
  const auto poke = [](std::function<void(ovraRoialignStruct&)> f) {
    return [f](RoialignCall& c) { f(*c.desc); };
  };
  runRows({
      {"sampling ratio", fpnCall, kNothing, poke([](ovraRoialignStruct& d) { d.sampling_ratio = 3; }),
       {P + "sampling_ratio == 2. "}},
      {"rois type", fpnCall, kNothing, poke([](ovraRoialignStruct& d) { d.rois_type = OVRA_ROI_CORNER_SCORE; }),
       {P + "rois_type == OVRA_ROI_CENTER. "}},
      {"canonical scale", fpnCall, kNothing, poke([](ovraRoialignStruct& d) { d.canonical_scale = 223; }),
       {P + "canonical_scale == 224. "}},
      {"canonical level", fpnCall, kNothing, poke([](ovraRoialignStruct& d) { d.canonical_level = 3; }),
       {P + "canonical_level == 4. "}},
      {"both upper bounds before the lower bounds", fpnCall, kNothing, poke([](ovraRoialignStruct& d) {
         // img_h 0 breaks a lower bound and img_w 5000 an upper bound; the expected line is
         // img_w's, so both upper bounds run before either lower bound.
         d.img_h = 0;
         d.img_w = 5000;
       }),
       {P + "img_w <= 4096. "}},
      {"img_h 4097", fpnCall, kNothing, poke([](ovraRoialignStruct& d) { d.img_h = 4097; }), {P + "img_h <= 4096. "}},
      {"img_h 0", fpnCall, kNothing, poke([](ovraRoialignStruct& d) { d.img_h = 0; }), {P + "img_h > 0. "}},
      {"img_w 0", fpnCall, kNothing, poke([](ovraRoialignStruct& d) { d.img_w = 0; }), {P + "img_w > 0. "}},
      {"five-dimensional second level", fpnCall, [](RoialignCall& c) { c.level_dims[1] = {1, 16, 16, 8, 1}; },
       kNothing, {P + "input_dim[idx_level] == 4. "}},
      {"second level of batch 2", fpnCall, [](RoialignCall& c) { c.level_dims[1] = {2, 16, 16, 8}; }, kNothing,
       {P + "input_dims[idx_level][0] == 1. "}},
      {"one empty level among others", fpnCall, [](RoialignCall& c) { c.level_dims[1] = {1, 0, 16, 8}; }, kNothing,
       {P + "input_dims[idx_level][1] > 0. "}},
      {"level one row taller than the image", fpnCall, [](RoialignCall& c) { c.level_dims[1] = {1, 129, 16, 8}; },
       kNothing, {P + "input_dims[idx_level][1] <= img_h. "}},
      {"level width 0", fpnCall, [](RoialignCall& c) { c.level_dims[1] = {1, 16, 0, 8}; }, kNothing,
       {P + "input_dims[idx_level][2] > 0. "}},
      {"level wider than the image", fpnCall, [](RoialignCall& c) { c.level_dims[1] = {1, 16, 129, 8}; }, kNothing,
       {P + "input_dims[idx_level][2] <= img_w. "}},
      {"level channels", fpnCall, [](RoialignCall& c) { c.level_dims[1] = {1, 16, 16, 16}; }, kNothing,
       {P + "input_dims[idx_level][3] == channels. "}},
      {"rois with 5 columns", fpnCall, [](RoialignCall& c) { c.rois_dims = {{4, 5}}; }, kNothing,
       {P + "input_rois_dims[1] == 4. "}},
      {"rois not ARRAY", fpnCall, [](RoialignCall& c) { c.rois_layouts = {NHWC}; }, kNothing,
       {"[ovraRoialign] Unsupport input rois layout, it must be ARRAY, but now got 1"}},
      {"output rows of another height", fpnCall, [](RoialignCall& c) { c.out_dims = {4, 2, 3, 8}; }, kNothing,
       {P + "output_dims[1] == pooled_height. "}},
      {"output rows of another width", fpnCall, [](RoialignCall& c) { c.out_dims = {4, 3, 2, 8}; }, kNothing,
       {P + "output_dims[2] == pooled_width. "}},
  });
}

TEST_F(RoialignChecksTest, MultiLevelModeChecks) {
  // A NaN factor is refused because NaN >= 0 is false. Level dimensions are checked against 1024
  // and 4096 one past the limit.
  runRows({
      {"compute data type", multiLevelCall, [](RoialignCall& c) { c.compute_dtype = OVRA_DTYPE_INT8; }, kNothing,
       {"[ovraRoialign] Unsupport compute datatype, it must be FLOAT or HALF, but now got 3"}},
      {"HALF compute for FLOAT data", multiLevelCall, [](RoialignCall& c) { c.compute_dtype = H; }, kNothing,
       {"[ovraRoialign] compute datatype must be FLOAT when input datatype is FLOAT"}},
      {"sampling ratio -1", multiLevelCall, [](RoialignCall& c) { c.sampling_ratio = -1; }, kNothing,
       {P + "sampling_ratio >= 0. "}},
      {"rois type with a level-0 batch of 1", multiLevelCall,
       [](RoialignCall& c) {
         // The level-0 batch is 1 here, and the expected line is the rois_type check.
         c.rois_type = OVRA_ROI_CENTER;
         c.level_dims[0][0] = 1;
       },
       kNothing, {P + "rois_type == OVRA_ROI_BATCHID_CORNER. "}},
      {"finest scale 0", multiLevelCall, [](RoialignCall& c) { c.finest_scale = 0; }, kNothing,
       {P + "finest_scale > 0. "}},
      {"roi scale factor -0.5", multiLevelCall, [](RoialignCall& c) { c.roi_scale_factor = -0.5f; }, kNothing,
       {P + "roi_scale_factor >= 0. "}},
      {"roi scale factor NaN", multiLevelCall,
       [](RoialignCall& c) { c.roi_scale_factor = std::numeric_limits<float>::quiet_NaN(); }, kNothing,
       {P + "roi_scale_factor >= 0. "}},
      {"channels 96", multiLevelCall,
       [](RoialignCall& c) {
         // 96 is within 2048 but is not a multiple of 64.
         c.level_dims = {{2, 8, 8, 96}, {2, 4, 4, 96}};
         c.out_dims = {6, 2, 2, 96};
       },
       kNothing, {P + "channels % 64 == 0. "}},
      {"channels 2112: the common bound first", multiLevelCall,
       [](RoialignCall& c) {
         // 2112 = 33·64 passes the multiple-of-64 rule but exceeds 2048, and that common bound is
         // reported first.
         c.level_dims = {{2, 2, 2, 2112}, {2, 2, 2, 2112}};
         c.out_dims = {6, 2, 2, 2112};
       },
       kNothing, {P + "channels <= 2048. "}},
      {"five-dimensional second level", multiLevelCall,
       [](RoialignCall& c) { c.level_dims[1] = {2, 16, 16, 64, 1}; }, kNothing, {P + "input_dim[idx_level] == 4. "}},
      {"level batch 1025", multiLevelCall, kNothing,
       [this](RoialignCall& c) { c.input_desc[1] = bare(F, {1025, 16, 16, 64}); },
       {P + "input_dims[idx_level][0] <= 1024. "}},
      {"level height 4097", multiLevelCall, kNothing,
       [this](RoialignCall& c) { c.input_desc[1] = bare(F, {2, 4097, 16, 64}); },
       {P + "input_dims[idx_level][1] <= 4096. "}},
      {"level width 4097", multiLevelCall, kNothing,
       [this](RoialignCall& c) { c.input_desc[1] = bare(F, {2, 16, 4097, 64}); },
       {P + "input_dims[idx_level][2] <= 4096. "}},
      {"level channels", multiLevelCall, [](RoialignCall& c) { c.level_dims[1] = {2, 16, 16, 128}; }, kNothing,
       {P + "input_dims[idx_level][3] == channels. "}},
      {"stride 0: the kernel divides by it", multiLevelCall, [](RoialignCall& c) { c.strides = {4.f, 0.f}; },
       kNothing, {P + "featmap_strides[idx_level] > 0. "}},
      {"rois as columns: the kernel reads rows", multiLevelCall,
       [](RoialignCall& c) {
         // A [5, 6] NHWC tensor holds rois as columns; multi-level mode refuses any layout but
         // NCHW.
         c.rois_dims = {{5, 6}};
         c.rois_layouts = {NHWC};
       },
       kNothing, {"[ovraRoialign] Unsupport roi layout in multi-level mode, it must be NCHW, but now got 1"}},
  });
}

TEST_F(RoialignChecksTest, LayoutsDataTypesRoisAndOutput) {
  // Map and output layouts must be NHWC, data types FLOAT or HALF, every level of one type, and
  // rois of the same type as the maps and the output.
  runRows({
      {"map layout", plainCall, kNothing, [this](RoialignCall& c) { c.input_desc[0] = bare(F, {2, 16, 16, 8}, NCHW); },
       {"[ovraRoialign] Unsupport input layout, it must be NHWC, but now got 0"}},
      {"output layout", plainCall, kNothing, [this](RoialignCall& c) { c.output_desc = bare(F, {5, 2, 2, 8}, ARRAY); },
       {"[ovraRoialign] Unsupport output layout, it must be NHWC, but now got 4"}},
      {"map data type", plainCall, kNothing,
       [this](RoialignCall& c) { c.input_desc[0] = bare(OVRA_DTYPE_INT32, {2, 16, 16, 8}); },
       {"[ovraRoialign] Unsupport input datatype, it must be FLOAT or HALF, but now got 6"}},
      {"second level data type", fpnCall, kNothing,
       [this](RoialignCall& c) { c.input_desc[1] = bare(H, {1, 16, 16, 8}); },
       {P + "input_dtype[idx_level] == input_dtype[0]. "}},
      {"output data type", plainCall, kNothing,
       [this](RoialignCall& c) { c.output_desc = bare(OVRA_DTYPE_INT32, {5, 2, 2, 8}); },
       {"[ovraRoialign] Unsupport output datatype, it must be FLOAT or HALF, but now got 6"}},
      {"rois data type", plainCall, kNothing, [this](RoialignCall& c) { c.rois_desc[0] = bare(H, {3, 5}, NCHW); },
       {P + "input_rois_dtype == input_dtype[0]. "}},
      {"FLOAT output for HALF maps and rois", plainCall,
       [](RoialignCall& c) {
         // HALF maps and rois with a FLOAT output: the failing check compares the rois type with
         // the output type.
         c.dtype = H;
         c.out_dtype = F;
       },
       kNothing, {P + "input_rois_dtype == output_dtype. "}},
      {"rois rank", plainCall, kNothing, [this](RoialignCall& c) { c.rois_desc[1] = bare(F, {2, 5, 1}, NCHW); },
       {P + "input_rois_dim == 2. "}},
      {"rows of 4 values", plainCall, kNothing, [this](RoialignCall& c) { c.rois_desc[1] = bare(F, {2, 4}, NCHW); },
       {P + "input_rois_dims[1] == 5. "}},
      {"columns of 4 values", plainCall, kNothing, [this](RoialignCall& c) { c.rois_desc[1] = bare(F, {4, 2}, NHWC); },
       {P + "input_rois_dims[0] == 5. "}},
      {"rois in ARRAY", plainCall, kNothing, [this](RoialignCall& c) { c.rois_desc[1] = bare(F, {2, 5}, ARRAY); },
       {"[ovraRoialign] Unsupport roi layout, it must be NHWC or NCHW, but now got 4"}},
      {"rows and columns mixed: one layout reaches the kernel", plainCall, kNothing,
       [this](RoialignCall& c) { c.rois_desc[1] = bare(F, {5, 2}, NHWC); },
       {"[ovraRoialign] Unsupport mixed roi layouts, every rois tensor must have the layout of the first (0), but "
        "now got 1"}},
      {"output rank", plainCall, kNothing, [this](RoialignCall& c) { c.output_desc = bare(F, {5, 2, 2, 8, 1}); },
       {P + "output_dim == 4. "}},
      {"fewer output rows than rois", plainCall, [](RoialignCall& c) { c.out_dims = {4, 2, 2, 8}; }, kNothing,
       {P + "output_dims[0] >= total_rois_num. "}},
      {"output channels", plainCall, [](RoialignCall& c) { c.out_dims = {5, 2, 2, 16}; }, kNothing,
       {P + "output_dims[3] == channels. "}},
  });
}

TEST_F(RoialignChecksTest, PolicyAndModeWithoutLaunchPath) {
  // With a job limit of 2 the kernel choice fails, and both the policy line and the failed-check
  // line are expected.
  ASSERT_TRUE(emu::setJobLimit(0, 2));
  runRows({{"job limit 2", plainCall, kNothing, kNothing,
            {"ovraRoialign: failed to choose kernel to launch.",
             P + "OVRA_STATUS_SUCCESS == policyFunc(handle, &k_dim, &k_type). "}}});
  emu::reset();
  // In dry mode, descriptor mode 3 gets no kernel choice, and this row expects
  // OVRA_STATUS_MISMATCH.
  emu::setDryMode(true);
  runRows({{"mode 3", plainCall, kNothing, [](RoialignCall& c) { c.desc->mode = 3; },
            {"ovraRoialign: failed to choose kernel to launch."}, OVRA_STATUS_MISMATCH}});
}

// Calls that pass every check: one launch each.
TEST_F(RoialignChecksTest, AcceptedEdges) {
  // Every row sits exactly on an accepted bound or edge, and each should launch once.
  std::vector<Row> rows = {
      {"plain channels 2048 and pooled 512", plainCall,
       [](RoialignCall& c) {
         c.level_dims = {{2, 2, 2, 2048}};
         c.out_dims = {5, 512, 1, 2048};
       },
       kNothing, {}},
      {"plain 4096 x 4096 map", plainCall, kNothing,
       [this](RoialignCall& c) { c.input_desc[0] = bare(F, {2, 4096, 4096, 8}); }, {}},
      {"plain rois as columns", plainCall,
       [](RoialignCall& c) {
         c.rois_dims = {{5, 3}, {5, 2}};
         c.rois_layouts = {NHWC, NHWC};
       },
       kNothing, {}},
      {"plain image without rois, extra output rows, any sampling ratio", plainCall,
       [](RoialignCall& c) {
         // The first image has no rois, the output has 9 rows for 2 rois, and a negative sampling
         // ratio passes in plain mode.
         c.rois_dims = {{0, 5}, {2, 5}};
         c.out_dims = {9, 2, 2, 8};
         c.sampling_ratio = -4;
       },
       kNothing, {}},
      {"FPN level as tall as the image", fpnCall, [](RoialignCall& c) { c.level_dims[0] = {1, 128, 128, 8}; },
       kNothing, {}},
      {"multi-level sampling 0, factor -0.0, channels 64, batches 1 and 2", multiLevelCall,
       [](RoialignCall& c) {
         c.sampling_ratio = 0;
         // -0.0f passes roi_scale_factor >= 0 because -0.0 >= 0 is true.
         c.roi_scale_factor = -0.0f;
         c.level_dims[0][0] = 1;
       },
       kNothing, {}},
      {"multi-level HALF data with FLOAT compute", multiLevelCall,
       [](RoialignCall& c) {
         c.dtype = H;
         c.compute_dtype = F;
       },
       kNothing, {}},
      {"multi-level level batch 1024 and channels 2048", multiLevelCall,
       [](RoialignCall& c) {
         // A level batch of 1024 and 2048 channels (32·64) both sit at their bounds.
         c.level_dims = {{1024, 1, 1, 2048}, {2, 1, 1, 2048}};
         c.out_dims = {6, 1, 1, 2048};
       },
       kNothing, {}},
  };
  for (Row& row : rows) {
    // Every row here expects success and exactly one launch.
    row.status = OVRA_STATUS_SUCCESS;
    row.launches = 1;
  }
  runRows(rows);
}

// 1024 images and ten levels still fit their records.
TEST_F(RoialignChecksTest, FullRecordsAreAccepted) {
  RoialignCall plain = plainCall();
  plain.make(handle);
  plain.input_desc[0] = desc(F, {1024, 2, 2, 8}, NHWC);
  // Images after the first get empty [0, 5] rois tensors, so only the first image contributes
  // rois.
  plain.rois_desc.resize(1024, desc(F, {0, 5}, NCHW));
  plain.rois_ptr.resize(1024, plain.rois_ptr[0]);
  plain.rois_desc_arg = plain.rois_desc.data();
  plain.rois_arg = plain.rois_ptr.data();
  // The log is cleared so the count covers this call alone.
  emu::clearLaunchLog();
  EXPECT_EQ(plain.run(), OVRA_STATUS_SUCCESS);
  EXPECT_EQ(emu::launchCount(), 1u);

  RoialignCall ten = multiLevelCall();
  // Ten levels with ten strides, set before make so every level is built.
  ten.level_dims.assign(10, {2, 8, 8, 64});
  ten.strides.assign(10, 4.f);
  ten.make(handle);
  emu::clearLaunchLog();
  EXPECT_EQ(ten.run(), OVRA_STATUS_SUCCESS);
  EXPECT_EQ(emu::launchCount(), 1u);
}

// No level, empty maps or no rois: success, nothing launched or logged
// (the verbose lines are tested in env_test.cpp); the empty rule comes
// before the pointer checks.
TEST_F(RoialignChecksTest, EmptyCallsSucceedWithoutLaunch) {
  // Each row succeeds with no launch: a fresh descriptor, an empty map, no rois, or multi-level
  // rois with no rows.
  const std::vector<Row> rows = {
      {"fresh descriptor", plainCall, kNothing,
       [](RoialignCall& c) {
         // The owned descriptor is released and destroyed, then a new descriptor, never set, is
         // created and handed back to owned_desc so it is still destroyed at the end.
         ovraDestroyRoialignDescriptor(c.owned_desc.release());
         ovraCreateRoialignDescriptor(&c.desc);
         c.owned_desc.reset(c.desc);
       },
       {}, OVRA_STATUS_SUCCESS},
      {"empty map", plainCall, [](RoialignCall& c) { c.level_dims = {{2, 0, 16, 8}}; }, kNothing, {},
       OVRA_STATUS_SUCCESS},
      {"every rois tensor empty, NULL data", plainCall, [](RoialignCall& c) { c.rois_dims = {{0, 5}, {0, 5}}; },
       [](RoialignCall& c) {
         // Null data pointers pass because the empty-call rule runs before the pointer checks.
         c.input_arg = nullptr;
         c.rois_arg = nullptr;
         c.output = nullptr;
       },
       {}, OVRA_STATUS_SUCCESS},
      {"multi-level rois without rows", multiLevelCall, [](RoialignCall& c) { c.rois_dims = {{0, 5}}; }, kNothing,
       {}, OVRA_STATUS_SUCCESS},
  };
  runRows(rows);
}

}  // namespace
