// The RoI-align descriptor: create and destroy, the three setters with every
// check in order (a failed set writes nothing), which fields each setter
// writes and keeps, and the workspace query.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "kernels/roialign/roialign.h"
#include "ovra_extra.h"
#include "support/log_lines.h"

namespace {

using ovra_test::errorLine;

// Fixture giving each test a descriptor made in SetUp and released in TearDown, so every test
// starts from a fresh, all-zero descriptor. CapturedLogTest collects the library's log output, and
// logText() returns it for exact comparison.
class RoialignDescriptorTest : public ovra_test::CapturedLogTest {
 protected:
  void SetUp() override {
    CapturedLogTest::SetUp();
    // The ASSERT stops the test here if creation fails, so no test body runs with desc still null.
    ASSERT_EQ(ovraCreateRoialignDescriptor(&desc), OVRA_STATUS_SUCCESS);
  }
  void TearDown() override {
    ovraDestroyRoialignDescriptor(desc);
    CapturedLogTest::TearDown();
  }
  // Bytes of the descriptor, to show that a failed call wrote nothing.
  std::vector<unsigned char> bytes() const {
    // Views the opaque handle as raw bytes, so the copy includes padding and any field the tests
    // do not name. Two snapshots compare equal only when nothing at all was written.
    const auto* p = reinterpret_cast<const unsigned char*>(desc);
    return std::vector<unsigned char>(p, p + sizeof(ovraRoialignStruct));
  }
  ovraRoialignDescriptor_t desc = nullptr;
};

TEST_F(RoialignDescriptorTest, FreshDescriptorIsAllZero) {
  const std::vector<unsigned char> zero(sizeof(ovraRoialignStruct), 0);
  ovraRoialignStruct blank{};
  // Value-initialisation need not clear padding bytes, so the explicit memset makes every byte
  // zero. Only then can the byte-wise memcmp below stand for "all zero".
  std::memset(&blank, 0, sizeof blank);
  // The plain mode is expected here with no setter called, so it must be the zero value of the
  // mode field.
  EXPECT_EQ(desc->mode, ROIALIGN_MODE_PLAIN);
  EXPECT_EQ(desc->num_level, 0);
  EXPECT_EQ(desc->pool_mode, 0);
  EXPECT_FALSE(desc->aligned);
  for (float s : desc->featmap_strides) EXPECT_EQ(s, 0.0f);
  EXPECT_EQ(std::memcmp(desc, &blank, sizeof blank), 0);
  EXPECT_EQ(logText(), "");
}

// The FPN setter's arguments, valid by default.
struct FpnArgs {
  // Each default lies inside the FPN setter's checks: 1 to 6 levels, sampling ratio exactly 2,
  // canonical scale 224 and level 4, pooled sides 1 to 512, image sides 1 to 4096.
  int num_level = 5, pooled_height = 7, pooled_width = 7, sampling_ratio = 2, canonical_scale = 224,
      canonical_level = 4, img_h = 800, img_w = 1333;
  ovraPoolingMode_t pool_mode = OVRA_POOLING_AVERAGE_COUNT_EXCLUDE_PADDING;
  ovraRoiLayoutType_t rois_type = OVRA_ROI_CENTER;
  ovraStatus_t set(ovraRoialignDescriptor_t d) const {
    return ovraSetRoialignDescriptor(d, num_level, pooled_height, pooled_width, sampling_ratio, canonical_scale,
                                     canonical_level, img_h, img_w, pool_mode, rois_type);
  }
};

TEST_F(RoialignDescriptorTest, FpnSetterStoresItsFieldsAndConstants) {
  // Each lambda moves one group of arguments to a boundary the setter accepts; the first changes
  // nothing, so it covers the defaults.
  const std::vector<std::function<void(FpnArgs&)>> edges = {
      [](FpnArgs&) {},
      [](FpnArgs& a) { a.num_level = 1; },
      [](FpnArgs& a) { a.num_level = 6; },
      [](FpnArgs& a) { a.pooled_height = a.pooled_width = 1; },
      [](FpnArgs& a) { a.pooled_height = a.pooled_width = 512; },
      [](FpnArgs& a) { a.img_h = a.img_w = 1; },
      [](FpnArgs& a) { a.img_h = a.img_w = 4096; },
  };
  for (size_t i = 0; i < edges.size(); ++i) {
    SCOPED_TRACE("edge " + std::to_string(i));
    FpnArgs a;
    edges[i](a);
    // ASSERT, not EXPECT: after a refused set, the field checks below would be reading stale data.
    ASSERT_EQ(a.set(desc), OVRA_STATUS_SUCCESS);
    EXPECT_EQ(desc->mode, ROIALIGN_MODE_FPN);
    EXPECT_EQ(desc->num_level, a.num_level);
    EXPECT_EQ(desc->pooled_height, a.pooled_height);
    EXPECT_EQ(desc->pooled_width, a.pooled_width);
    EXPECT_EQ(desc->img_h, a.img_h);
    EXPECT_EQ(desc->img_w, a.img_w);
    // These fields are compared with literals because the setter accepts only one value for each,
    // so every edge row leaves them at that value.
    EXPECT_EQ(desc->sampling_ratio, 2);
    EXPECT_EQ(desc->canonical_scale, 224);
    EXPECT_EQ(desc->canonical_level, 4);
    EXPECT_EQ(desc->pool_mode, OVRA_POOLING_AVERAGE_COUNT_EXCLUDE_PADDING);
    EXPECT_EQ(desc->rois_type, OVRA_ROI_CENTER);
  }
  EXPECT_EQ(logText(), "");
}

// Each row breaks one argument and names the single error line expected. The row order follows the
// setter's check order: level range, fixed constants, upper bounds, positivity, then pool mode and
// rois type.
TEST_F(RoialignDescriptorTest, FpnSetterChecksInOrderAndWritesNothingOnFailure) {
  struct Row {
    std::function<void(FpnArgs&)> mutate;
    std::string line;
  };
  const std::string p = "ovraRoialign check failed: ";
  const Row rows[] = {
      {[](FpnArgs& a) { a.num_level = 0; }, p + "num_level >= 1. "},
      {[](FpnArgs& a) { a.num_level = 7; }, p + "num_level <= 6. "},
      {[](FpnArgs& a) { a.sampling_ratio = 1; }, p + "sampling_ratio == 2. "},
      {[](FpnArgs& a) { a.sampling_ratio = 3; }, p + "sampling_ratio == 2. "},
      {[](FpnArgs& a) { a.canonical_scale = 223; }, p + "canonical_scale == 224. "},
      {[](FpnArgs& a) { a.canonical_level = 3; }, p + "canonical_level == 4. "},
      {[](FpnArgs& a) { a.pooled_height = 513; }, p + "pooled_height <= 512. "},
      {[](FpnArgs& a) { a.pooled_width = 513; }, p + "pooled_width <= 512. "},
      {[](FpnArgs& a) { a.img_h = 4097; }, p + "img_h <= 4096. "},
      {[](FpnArgs& a) { a.img_w = 4097; }, p + "img_w <= 4096. "},
      {[](FpnArgs& a) { a.pooled_height = 0; }, p + "pooled_height > 0. "},
      {[](FpnArgs& a) { a.pooled_width = 0; }, p + "pooled_width > 0. "},
      {[](FpnArgs& a) { a.img_h = 0; }, p + "img_h > 0. "},
      {[](FpnArgs& a) { a.img_w = 0; }, p + "img_w > 0. "},
      {[](FpnArgs& a) { a.pool_mode = OVRA_POOLING_MAX; },
       p + "pool_mode == OVRA_POOLING_AVERAGE_COUNT_EXCLUDE_PADDING. "},
      {[](FpnArgs& a) { a.rois_type = OVRA_ROI_CORNER_BATCHID; }, p + "rois_type == OVRA_ROI_CENTER. "},
      // Only the first failing check is reported.
      {[](FpnArgs& a) {
         // Both values are invalid, but the 4096 upper bound on img_h comes before the positivity
         // check on pooled_height, so only the img_h line appears.
         a.pooled_height = 0;
         a.img_h = 5000;
       },
       p + "img_h <= 4096. "},
  };
  // Puts the descriptor into a non-zero state first. An unchanged byte snapshot then proves a
  // refused call wrote nothing, rather than merely leaving zeros as zeros.
  ASSERT_EQ(
      ovraSetRoialignDescriptorV2(desc, 3, 0.25f, OVRA_POOLING_AVERAGE_COUNT_EXCLUDE_PADDING, OVRA_ROI_SCORE_CORNER),
      OVRA_STATUS_SUCCESS);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    FpnArgs a;
    row.mutate(a);
    // The snapshot is taken before the log capture and the call, and it is retaken for every row.
    const std::vector<unsigned char> before = bytes();
    quill_extra::ScopedLogCapture log;
    EXPECT_EQ(a.set(desc), OVRA_STATUS_BAD_PARAM);
    EXPECT_EQ(log.text(), errorLine(row.line));
    EXPECT_EQ(bytes(), before);
  }
  quill_extra::ScopedLogCapture log;
  // A null descriptor is refused with the setter's own null message, not a check-failed line.
  EXPECT_EQ(FpnArgs().set(nullptr), OVRA_STATUS_BAD_PARAM);
  EXPECT_EQ(log.text(), errorLine("ovraSetRoialignDescriptor: parameter descriptor is null..."));
}

TEST_F(RoialignDescriptorTest, PlainSetterKeepsFpnFieldsAndRefusesOtherPoolingModes) {
  // Fills in the FPN-only fields first, so the plain setter can be shown to leave them alone.
  ASSERT_EQ(FpnArgs().set(desc), OVRA_STATUS_SUCCESS);
  // Any sampling ratio, rois type and scale are stored unchecked.
  ASSERT_EQ(ovraSetRoialignDescriptorV2(desc, -3, -1.5f, OVRA_POOLING_AVERAGE_COUNT_EXCLUDE_PADDING, OVRA_ROI_CENTER),
            OVRA_STATUS_SUCCESS);
  EXPECT_EQ(desc->mode, ROIALIGN_MODE_PLAIN);
  // The plain setter has no level argument, yet it stores a level count of 1.
  EXPECT_EQ(desc->num_level, 1);
  EXPECT_EQ(desc->sampling_ratio, -3);
  EXPECT_EQ(desc->rois_type, OVRA_ROI_CENTER);
  EXPECT_EQ(desc->spatial_scale, -1.5f);
  // The FPN setter's fields survive.
  EXPECT_EQ(desc->pooled_height, 7);
  EXPECT_EQ(desc->pooled_width, 7);
  EXPECT_EQ(desc->canonical_scale, 224);
  EXPECT_EQ(desc->canonical_level, 4);
  EXPECT_EQ(desc->img_h, 800);
  EXPECT_EQ(desc->img_w, 1333);
  EXPECT_EQ(logText(), "");

  // The refusal of the include-padding pool mode below must leave every byte of the descriptor
  // unchanged.
  const std::vector<unsigned char> before = bytes();
  EXPECT_EQ(
      ovraSetRoialignDescriptorV2(desc, 2, 1.f, OVRA_POOLING_AVERAGE_COUNT_INCLUDE_PADDING, OVRA_ROI_CORNER_SCORE),
      OVRA_STATUS_BAD_PARAM);
  EXPECT_EQ(bytes(), before);
  // The pool mode is valid here, so the null descriptor is the only fault and yields the second
  // log line.
  EXPECT_EQ(
      ovraSetRoialignDescriptorV2(nullptr, 2, 1.f, OVRA_POOLING_AVERAGE_COUNT_EXCLUDE_PADDING, OVRA_ROI_CORNER_SCORE),
      OVRA_STATUS_BAD_PARAM);
  EXPECT_EQ(logText(),
            errorLine("ovraRoialign check failed: pool_mode == OVRA_POOLING_AVERAGE_COUNT_EXCLUDE_PADDING. ") +
                errorLine("ovraSetRoialignDescriptor: parameter descriptor is null..."));
}

TEST_F(RoialignDescriptorTest, MultiLevelSetterCopiesOnlyItsLevelsStrides) {
  // The array is longer than the ten levels passed, so only its first ten values are meant to be
  // copied.
  const float ten[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  ASSERT_EQ(ovraSetMultiLevelRoialignDescriptor(desc, 10, 0, 56, 0.f, false, OVRA_POOLING_MAX, OVRA_ROI_CENTER,
                                                OVRA_DTYPE_HALF, ten),
            OVRA_STATUS_SUCCESS);
  // A second multi-level call with three levels overwrites strides 0 to 2 only. Entries 3 to 9
  // keep 4 to 10 from the ten-level call, which gives the expected array at want.
  const float three[3] = {4, 8, 16};
  // Nothing is validated here, the pooling mode included.
  ASSERT_EQ(ovraSetMultiLevelRoialignDescriptor(desc, 3, 2, 28, 1.5f, true, OVRA_POOLING_AVERAGE_COUNT_INCLUDE_PADDING,
                                                OVRA_ROI_BATCHID_CORNER, OVRA_DTYPE_FLOAT, three),
            OVRA_STATUS_SUCCESS);
  EXPECT_EQ(desc->mode, ROIALIGN_MODE_MULTI_LEVEL);
  EXPECT_EQ(desc->num_level, 3);
  EXPECT_EQ(desc->sampling_ratio, 2);
  EXPECT_EQ(desc->finest_scale, 28);
  EXPECT_TRUE(desc->aligned);
  EXPECT_EQ(desc->pool_mode, OVRA_POOLING_AVERAGE_COUNT_INCLUDE_PADDING);
  EXPECT_EQ(desc->roi_scale_factor, 1.5f);
  EXPECT_EQ(desc->rois_type, OVRA_ROI_BATCHID_CORNER);
  EXPECT_EQ(desc->compute_dtype, OVRA_DTYPE_FLOAT);
  // Traced: the ten-level call stored 1..10, then the three-level call replaced the first three
  // with 4, 8, 16, giving {4, 8, 16, 4, 5, 6, 7, 8, 9, 10}.
  const float want[10] = {4, 8, 16, 4, 5, 6, 7, 8, 9, 10};
  for (int l = 0; l < 10; ++l) EXPECT_EQ(desc->featmap_strides[l], want[l]) << "stride " << l;

  // No level: nothing copied, mode still multi-level.
  ASSERT_EQ(
      ovraSetRoialignDescriptorV2(desc, 2, 1.f, OVRA_POOLING_AVERAGE_COUNT_EXCLUDE_PADDING, OVRA_ROI_CORNER_SCORE),
      OVRA_STATUS_SUCCESS);
  // The plain setter ran just before, so the mode is plain here. Zero levels still switch it back
  // to multi-level, with no stride copied.
  ASSERT_EQ(ovraSetMultiLevelRoialignDescriptor(desc, 0, 2, 28, 1.f, true, OVRA_POOLING_AVERAGE_COUNT_EXCLUDE_PADDING,
                                                OVRA_ROI_BATCHID_CORNER, OVRA_DTYPE_FLOAT, three),
            OVRA_STATUS_SUCCESS);
  EXPECT_EQ(desc->mode, ROIALIGN_MODE_MULTI_LEVEL);
  EXPECT_EQ(desc->num_level, 0);
  for (int l = 0; l < 10; ++l) EXPECT_EQ(desc->featmap_strides[l], want[l]) << "stride " << l;

  // More levels than the descriptor holds: the count is kept (the compute
  // function refuses it), only ten strides are stored and nothing beyond.
  ovraRoialignStruct probe[2];
  std::memset(probe, 0x5a, sizeof probe);
  ASSERT_EQ(
      ovraSetMultiLevelRoialignDescriptor(&probe[0], 12, 2, 28, 1.f, true, OVRA_POOLING_AVERAGE_COUNT_EXCLUDE_PADDING,
                                          OVRA_ROI_BATCHID_CORNER, OVRA_DTYPE_FLOAT, ten),
      OVRA_STATUS_SUCCESS);
  // The count of 12 is stored as given, while only the ten stride slots are filled.
  EXPECT_EQ(probe[0].num_level, 12);
  for (int l = 0; l < 10; ++l) EXPECT_EQ(probe[0].featmap_strides[l], ten[l]);
  const std::vector<unsigned char> guard(sizeof(ovraRoialignStruct), 0x5a);
  EXPECT_EQ(std::memcmp(&probe[1], guard.data(), guard.size()), 0);
  EXPECT_EQ(logText(), "");
}

TEST_F(RoialignDescriptorTest, MultiLevelSetterRefusesNullArgumentsWithoutWriting) {
  const float strides[1] = {4};
  // With the strides pointer null, the setter must return before touching any field.
  const std::vector<unsigned char> before = bytes();
  EXPECT_EQ(ovraSetMultiLevelRoialignDescriptor(desc, 1, 2, 56, 0.f, true, OVRA_POOLING_AVERAGE_COUNT_EXCLUDE_PADDING,
                                                OVRA_ROI_BATCHID_CORNER, OVRA_DTYPE_FLOAT, nullptr),
            OVRA_STATUS_BAD_PARAM);
  EXPECT_EQ(bytes(), before);
  EXPECT_EQ(
      ovraSetMultiLevelRoialignDescriptor(nullptr, 1, 2, 56, 0.f, true, OVRA_POOLING_AVERAGE_COUNT_EXCLUDE_PADDING,
                                          OVRA_ROI_BATCHID_CORNER, OVRA_DTYPE_FLOAT, strides),
      OVRA_STATUS_BAD_PARAM);
  // The refusals are logged in call order: first the null strides line, then the null descriptor
  // line.
  EXPECT_EQ(logText(),
            errorLine("ovraSetMultiLevelRoialignDescriptor: featmap_strides is null, it must has num_level elements") +
                errorLine("ovraSetMultiLevelRoialignDescriptor: parameter descriptor is null..."));
}

TEST_F(RoialignDescriptorTest, CreateAndDestroyRefuseNull) {
  // Null is checked on both calls, each logging its own message with its own parameter name.
  EXPECT_EQ(ovraDestroyRoialignDescriptor(nullptr), OVRA_STATUS_BAD_PARAM);
  EXPECT_EQ(ovraCreateRoialignDescriptor(nullptr), OVRA_STATUS_BAD_PARAM);
  EXPECT_EQ(logText(), errorLine("ovraDestroyRoialignDescriptor: parameter desc is null...") +
                           errorLine("ovraCreateRoialignDescriptor: parameter desc is null..."));
}

TEST_F(RoialignDescriptorTest, WorkspaceQueryAnswers64AfterItsNullChecks) {
  ovraHandle_t handle = nullptr;
  ASSERT_EQ(ovraCreate(&handle), OVRA_STATUS_SUCCESS);
  ovraTensorDescriptor_t in = nullptr, out = nullptr;
  ASSERT_EQ(ovraCreateTensorDescriptor(&in), OVRA_STATUS_SUCCESS);
  ASSERT_EQ(ovraCreateTensorDescriptor(&out), OVRA_STATUS_SUCCESS);
  size_t size = 0;
  // On valid arguments the query reports a fixed 64 bytes.
  EXPECT_EQ(ovraGetRoialignWorkspaceSize(handle, in, out, &size), OVRA_STATUS_SUCCESS);
  EXPECT_EQ(size, 64u);
  EXPECT_EQ(logText(), "");

  struct Row {
    ovraHandle_t h;
    ovraTensorDescriptor_t i, o;
    size_t* s;
    const char* line;
  };
  // Rows with several null arguments show the check order: handle, input_desc, output_desc, size.
  // Only the first null is reported; for example, a null handle together with a null size gives
  // just the handle line.
  const Row rows[] = {
      {nullptr, in, out, &size, "ovraRoialign check failed: handle != NULL. "},
      {nullptr, in, out, nullptr, "ovraRoialign check failed: handle != NULL. "},
      {handle, nullptr, nullptr, &size, "ovraRoialign check failed: input_desc != NULL. "},
      {handle, in, nullptr, nullptr, "ovraRoialign check failed: output_desc != NULL. "},
      {handle, in, out, nullptr, "ovraRoialign check failed: size != NULL. "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    // A capture scoped to each row holds only that call's output, so each row is checked against
    // exactly one error line.
    quill_extra::ScopedLogCapture log;
    EXPECT_EQ(ovraGetRoialignWorkspaceSize(row.h, row.i, row.o, row.s), OVRA_STATUS_BAD_PARAM);
    EXPECT_EQ(log.text(), errorLine(row.line));
  }
  // The descriptors and the handle are released only after all rows have run, because the rows
  // reuse them.
  ovraDestroyTensorDescriptor(in);
  ovraDestroyTensorDescriptor(out);
  ovraDestroy(handle);
}

}  // namespace
