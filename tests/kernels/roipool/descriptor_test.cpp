// The RoI-pool descriptor: create and destroy, both setters with their
// checks in order (an unsupported rois type is logged and refused),
// which fields each writes, and the workspace query of both
// algorithms.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "kernels/roipool/roipool.h"
#include "ovra_extra.h"
#include "support/device_tensor.h"
#include "support/log_lines.h"

namespace {

using ovra_test::errorLine;

// Logged as its own error line ahead of any check-failure line when a setter gets a rois type it
// does not take.
const std::string kTypeLine = "OVRA do not support the rois type now.";

// Every test starts with a fresh descriptor from SetUp and destroys it in TearDown.
class RoipoolDescriptorTest : public ovra_test::CapturedLogTest {
 protected:
  void SetUp() override {
    CapturedLogTest::SetUp();
    ASSERT_EQ(ovraCreateRoipoolDescriptor(&desc), OVRA_STATUS_SUCCESS);
  }
  void TearDown() override {
    ovraDestroyRoipoolDescriptor(desc);
    CapturedLogTest::TearDown();
  }
  // Takes a byte copy of the whole descriptor struct, so a refused call can be shown to change no
  // field at all.
  std::vector<unsigned char> bytes() const {
    const auto* p = reinterpret_cast<const unsigned char*>(desc);
    return std::vector<unsigned char>(p, p + sizeof(ovraRoipoolStruct));
  }
  // A call that fails: status, exactly these lines, the descriptor unchanged.
  template <typename Call>
  void expectRefused(Call call, const std::vector<std::string>& lines) {
    // The snapshot is taken before the call, so it records what the previous successful setter
    // left.
    const std::vector<unsigned char> before = bytes();
    quill_extra::ScopedLogCapture log;
    // Every refusal here is expected to return OVRA_STATUS_BAD_PARAM.
    EXPECT_EQ(call(), OVRA_STATUS_BAD_PARAM);
    std::string want;
    for (const std::string& l : lines) want += errorLine(l);
    // The log must equal the expected lines in order and nothing more, so an extra line also
    // fails.
    EXPECT_EQ(log.text(), want);
    EXPECT_EQ(bytes(), before);
  }
  ovraRoipoolDescriptor_t desc = nullptr;
};

TEST_F(RoipoolDescriptorTest, FreshDescriptorIsAllZero) {
  // The test's name says a new descriptor is all zero; each field is compared one by one.
  EXPECT_EQ(desc->rois_offset, 0);
  EXPECT_EQ(desc->spatial_scale, 0.0f);
  EXPECT_EQ(desc->rois_type, 0);
  EXPECT_EQ(desc->algo, OVRA_ROIPOOL);
  EXPECT_EQ(desc->output_dim, 0);
  EXPECT_EQ(desc->group_size, 0);
}

TEST_F(RoipoolDescriptorTest, RoipoolSetter) {
  ASSERT_EQ(ovraSetRoipoolDescriptor(desc, OVRA_ROIPOOL, 0.0625f, OVRA_ROI_CORNER_BATCHID), OVRA_STATUS_SUCCESS);
  EXPECT_EQ(desc->algo, OVRA_ROIPOOL);
  // A CORNER_BATCHID row is 5 values long, and the setter stores that length.
  EXPECT_EQ(desc->rois_offset, 5);
  EXPECT_EQ(desc->spatial_scale, 0.0625f);
  EXPECT_EQ(desc->rois_type, OVRA_ROI_CORNER_BATCHID);
  EXPECT_EQ(logText(), "");

  // An unsupported rois type is logged and refused; nothing of it is stored.
  for (ovraRoiLayoutType_t t : {OVRA_ROI_CENTER, OVRA_ROI_SCORE_CORNER}) {
    // Both types are refused; the lines after the loop show the earlier values stay.
    SCOPED_TRACE(static_cast<int>(t));
    expectRefused([&] { return ovraSetRoipoolDescriptor(desc, OVRA_ROIPOOL, 0.5f, t); }, {kTypeLine});
  }
  EXPECT_EQ(desc->rois_offset, 5);
  EXPECT_EQ(desc->rois_type, OVRA_ROI_CORNER_BATCHID);
  EXPECT_EQ(desc->spatial_scale, 0.0625f);

  // A valid call changes the state, so the refusals below are compared against BATCHID_CORNER at
  // scale 0.5.
  ASSERT_EQ(ovraSetRoipoolDescriptor(desc, OVRA_ROIPOOL, 0.5f, OVRA_ROI_BATCHID_CORNER), OVRA_STATUS_SUCCESS);
  const std::string algo = "[ovraSetRoipoolDescriptor] check failed: algo == OVRA_ROIPOOL. ";
  const std::string scale = "[ovraSetRoipoolDescriptor] check failed: spatial_scale > 0. ";
  expectRefused([&] { return ovraSetRoipoolDescriptor(desc, OVRA_PSROIPOOL, 0.5f, OVRA_ROI_BATCHID_CORNER); },
                {algo});
  // NaN is refused too, since NaN > 0 is false.
  for (float s : {0.0f, -1.0f, std::numeric_limits<float>::quiet_NaN()}) {
    SCOPED_TRACE(s);
    expectRefused([&] { return ovraSetRoipoolDescriptor(desc, OVRA_ROIPOOL, s, OVRA_ROI_BATCHID_CORNER); }, {scale});
  }
  // Refused after the unsupported-type line: the row length stays as it was.
  expectRefused([&] { return ovraSetRoipoolDescriptor(desc, OVRA_ROIPOOL, 0.0f, OVRA_ROI_SCORE_CORNER); },
                {kTypeLine, scale});
  // Even with the type line logged before the scale check fails, the stored row length is still 5.
  EXPECT_EQ(desc->rois_offset, 5);
  // With a NULL descriptor only the null message is logged; expectRefused still snapshots the
  // fixture's own descriptor, which must stay unchanged.
  expectRefused([&] { return ovraSetRoipoolDescriptor(nullptr, OVRA_ROIPOOL, 1.f, OVRA_ROI_BATCHID_CORNER); },
                {"ovraSetRoipoolDescriptor: parameter descriptor is null..."});
}

TEST_F(RoipoolDescriptorTest, PsRoipoolSetter) {
  // This setter writes all six fields, rois_offset 5 included, as the checks below show.
  ASSERT_EQ(ovraSetPsRoipoolDescriptor(desc, OVRA_PSROIPOOL, 21, 7, 0.0625f, OVRA_ROI_BATCHID_CORNER),
            OVRA_STATUS_SUCCESS);
  EXPECT_EQ(desc->algo, OVRA_PSROIPOOL);
  EXPECT_EQ(desc->output_dim, 21);
  EXPECT_EQ(desc->group_size, 7);
  EXPECT_EQ(desc->rois_offset, 5);
  EXPECT_EQ(desc->spatial_scale, 0.0625f);
  EXPECT_EQ(desc->rois_type, OVRA_ROI_BATCHID_CORNER);
  EXPECT_EQ(logText(), "");

  const std::string p = "[ovraSetPsRoipoolDescriptor] check failed: ";
  // Builds a zero-argument call so each refusal row gives only the arguments it breaks.
  const auto set = [&](ovraRoipoolAlgo_t algo, int od, int gs, float s, ovraRoiLayoutType_t t) {
    return [=] { return ovraSetPsRoipoolDescriptor(desc, algo, od, gs, s, t); };
  };
  const ovraRoiLayoutType_t ok = OVRA_ROI_CORNER_BATCHID;
  // The checks run in order: type, algorithm, output_dim, group_size, rois type, scale.
  expectRefused(set(OVRA_ROIPOOL, 21, 7, 1.f, ok), {p + "algo == OVRA_PSROIPOOL. "});
  // A rejected type is logged first, and checking goes on to the algorithm, which also fails.
  expectRefused(set(OVRA_ROIPOOL, 21, 7, 1.f, OVRA_ROI_SCORE_CORNER), {kTypeLine, p + "algo == OVRA_PSROIPOOL. "});
  expectRefused(set(OVRA_PSROIPOOL, 0, 7, 1.f, ok), {p + "output_dim >= 1. "});
  expectRefused(set(OVRA_PSROIPOOL, 21, 0, 1.f, ok), {p + "group_size >= 1. "});
  // With a valid algorithm and sizes, CENTER brings both the type line and the rois type check
  // line.
  expectRefused(set(OVRA_PSROIPOOL, 21, 7, 1.f, OVRA_ROI_CENTER),
                {kTypeLine, p + "rois_type == OVRA_ROI_CORNER_BATCHID || rois_type == OVRA_ROI_BATCHID_CORNER. "});
  for (float s : {0.0f, -1.0f, std::numeric_limits<float>::quiet_NaN()}) {
    SCOPED_TRACE(s);
    expectRefused(set(OVRA_PSROIPOOL, 21, 7, s, ok), {p + "spatial_scale > 0. "});
  }
  // Captures nothing because the descriptor is NULL; note this message's wording differs from the
  // other setter's.
  expectRefused([] { return ovraSetPsRoipoolDescriptor(nullptr, OVRA_PSROIPOOL, 1, 1, 1.f, OVRA_ROI_BATCHID_CORNER); },
                {"[ovraSetPsRoipoolDescriptor]: parameter descriptor is null."});

  // The RoI-pool setter afterwards keeps output_dim and group_size.
  ASSERT_EQ(ovraSetRoipoolDescriptor(desc, OVRA_ROIPOOL, 0.25f, OVRA_ROI_CORNER_BATCHID), OVRA_STATUS_SUCCESS);
  // The RoI-pool setter rewrites algo but leaves output_dim and group_size from the previous call.
  EXPECT_EQ(desc->algo, OVRA_ROIPOOL);
  EXPECT_EQ(desc->output_dim, 21);
  EXPECT_EQ(desc->group_size, 7);
}

TEST_F(RoipoolDescriptorTest, CreateAndDestroyRefuseNull) {
  // Each NULL call logs its own line, in call order.
  EXPECT_EQ(ovraCreateRoipoolDescriptor(nullptr), OVRA_STATUS_BAD_PARAM);
  EXPECT_EQ(ovraDestroyRoipoolDescriptor(nullptr), OVRA_STATUS_BAD_PARAM);
  EXPECT_EQ(logText(), errorLine("[ovraCreateRoipoolDescriptor]:: desc is null.") +
                           errorLine("[ovraDestroyRoipoolDescriptor]: parameter desc is null."));
}

TEST_F(RoipoolDescriptorTest, WorkspaceQuery) {
  ovraHandle_t handle = nullptr;
  ASSERT_EQ(ovraCreate(&handle), OVRA_STATUS_SUCCESS);
  // Both maps have 4 images; only the element type differs between them.
  ovra_test::Descriptor half_map(OVRA_DTYPE_HALF, {4, 8, 8, 1029}, OVRA_LAYOUT_NHWC);
  ovra_test::Descriptor float_map(OVRA_DTYPE_FLOAT, {4, 8, 8, 1029}, OVRA_LAYOUT_NHWC);
  const ovraTensorDescriptor_t halves[1] = {half_map.desc}, floats[1] = {float_map.desc}, none[1] = {nullptr};
  size_t size = 0;
  // RoI max pooling: 20 bytes per image; the descriptor is not read.
  EXPECT_EQ(ovraGetRoipoolWorkspaceSize(handle, nullptr, floats, OVRA_ROIPOOL, &size), OVRA_STATUS_SUCCESS);
  // 4 images * 20 bytes = 80, with a NULL descriptor.
  EXPECT_EQ(size, 80u);
  // Position-sensitive: output_dim 32-bit entries, whatever the data type.
  ASSERT_EQ(ovraSetPsRoipoolDescriptor(desc, OVRA_PSROIPOOL, 21, 7, 1.f, OVRA_ROI_BATCHID_CORNER),
            OVRA_STATUS_SUCCESS);
  // The HALF and FLOAT maps give the same size.
  for (const ovraTensorDescriptor_t* in : {halves, floats}) {
    size = 0;
    EXPECT_EQ(ovraGetRoipoolWorkspaceSize(handle, desc, in, OVRA_PSROIPOOL, &size), OVRA_STATUS_SUCCESS);
    // 21 output_dim entries * 4 bytes = 84.
    EXPECT_EQ(size, 84u);
  }
  EXPECT_EQ(logText(), "");

  const std::string p = "[ovraGetRoipoolWorkspaceSize] check failed: ";
  const std::string mode = "OVRA do not support the roipooling mode now. The current algo is ";
  struct Row {
    ovraHandle_t h;
    ovraRoipoolDescriptor_t d;
    const ovraTensorDescriptor_t* in;
    int algo;
    size_t* size;
    std::string line;
  };
  // The rows fix the check order: handle, input array, size pointer, algorithm, first input
  // descriptor, and only for position-sensitive the descriptor; with a NULL descriptor and NULL
  // first input, max pooling fails on the input.
  const Row rows[] = {
      {nullptr, desc, floats, OVRA_ROIPOOL, &size, p + "handle != NULL. "},
      {handle, desc, nullptr, OVRA_ROIPOOL, &size, p + "input_desc != NULL. "},
      {handle, desc, floats, 2, nullptr, p + "size != NULL. "},  // before the algorithm
      {handle, desc, floats, 2, &size, mode + "2"},
      {handle, desc, floats, -1, &size, mode + "-1"},
      {handle, desc, none, OVRA_PSROIPOOL, &size, p + "input_desc[0] != NULL. "},
      {handle, nullptr, floats, OVRA_PSROIPOOL, &size, p + "desc != NULL. "},
      {handle, nullptr, none, OVRA_ROIPOOL, &size, p + "input_desc[0] != NULL. "},
  };
  // Every row runs under a fresh log capture and must log exactly one error line.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    quill_extra::ScopedLogCapture log;
    // The algorithm is kept as an int in the row so invalid values such as 2 and -1 can be cast in
    // here.
    EXPECT_EQ(ovraGetRoipoolWorkspaceSize(row.h, row.d, row.in, static_cast<ovraRoipoolAlgo_t>(row.algo), row.size),
              OVRA_STATUS_BAD_PARAM);
    EXPECT_EQ(log.text(), errorLine(row.line));
  }
  ovraDestroy(handle);
}

}  // namespace
