// Environment cases of the softmax family, each in a fresh process: the
// verbose lines at their levels (and per source file), and the recorded test
// cases compared with golden files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/gen_case/gen_case.h"
#include "kernels/masked_softmax/softmax_test_util.h"
#include "support/child_process.h"
#include "support/files.h"

namespace {

using softmax_test::BackwardCall;
using softmax_test::MaskedSoftmaxCall;

// One successful and one empty call of each operator (and masked softmax's
// operations 3 and 5), on QDX590 with its 8 clusters of 4 cores.
CHILD_TEST(SoftmaxEnvChild, VerboseLines) {
  emu::setDryMode(true);
  ovraHandle_t handle = nullptr;
  ASSERT_EQ(ovraCreate(&handle), OVRA_STATUS_SUCCESS);
  // Each of these three calls prints kLaunch, which is a level-3 line.
  for (ovraMaskedSoftmaxOp_t op : {OVRA_MASKED_SOFTMAX_NO_MASK, OVRA_MASKED_SOFTMAX_MASKED_FILL,
                                   OVRA_MASKED_SOFTMAX_MASKED_FILL_NEG_INF}) {
    MaskedSoftmaxCall c;
    c.op = op;
    c.make(handle);
    ASSERT_EQ(c.run(), OVRA_STATUS_SUCCESS);
  }
  // The zero in dimension 1 yields the kEmpty skip line instead of a launch.
  MaskedSoftmaxCall empty;
  empty.dims = {2, 0, 8, 16};
  empty.make(handle);
  ASSERT_EQ(empty.run(), OVRA_STATUS_SUCCESS);
  // This loop's order sets the order of kBackward: a HALF launch, a FLOAT launch, then the skip
  // line, first for masked scale and then for scaled masked. Reordering the loop breaks every
  // expected vector.
  for (bool masked_scale : {true, false}) {
    for (ovraDataType_t t : {OVRA_DTYPE_HALF, OVRA_DTYPE_FLOAT}) {
      BackwardCall c;
      c.masked_scale = masked_scale;
      c.in_dtype = c.out_dtype = t;
      c.make(handle);
      ASSERT_EQ(c.run(), OVRA_STATUS_SUCCESS);
    }
    BackwardCall e;
    e.masked_scale = masked_scale;
    e.dims = {2, 0, 4, 8};
    e.make(handle);
    ASSERT_EQ(e.run(), OVRA_STATUS_SUCCESS);
  }
  ovraDestroy(handle);
}

// The <<<4, 8, 1>>> grid matches QDX590's 8 clusters of 4 cores.
const std::string kLaunch = "[Vlog]: Launch Kernel QDXUnion1KernelMaskedSoftmax Union1<<<4, 8, 1>>>";
const std::string kEmpty = "[Vlog]: ovraMaskedSoftmax: Skip zero element tensor!";
// Indices 0–2 come from the masked scale backward and 3–5 from the scaled masked backward; rows
// below pick them by index.
const std::vector<std::string> kBackward = {
    "[Vlog]: Launch Kernel qdxUnion1KernelMaskedScaleSoftmaxBackwardFp16 <<< Union1, 4, 1, 1>>>",
    "[Vlog]: Launch Kernel qdxUnion1KernelMaskedScaleSoftmaxBackwardFp32 <<< Union1, 4, 1, 1>>>",
    "[Vlog]: [ovraMaskedScaleSoftmaxBackward] skip zero element tensor.",
    "[Vlog]: Launch Kernel LAUNCH_SCALED_SOFTMAX_BACKWARD_TEMPLATE <<< Union1, 4, 1, 1>>>",
    "[Vlog]: Launch Kernel qdxUnion1KernelScaledMaskedSoftmaxBackwardFp32 <<< Union1, 4, 1, 1>>>",
    "[Vlog]: [ovraScaledMaskedSoftmaxBackward] skip zero element tensor.",
};

TEST(SoftmaxEnv, VerboseLines) {
  struct Row {
    std::vector<std::pair<std::string, std::string>> env;
    std::vector<std::string> want;
  };
  std::vector<std::string> all = {kLaunch, kLaunch, kLaunch, kEmpty};
  all.insert(all.end(), kBackward.begin(), kBackward.end());
  // The OVRA_CPP_VMODULE rows select lines by source file. "masked_softmax=5" alone would not show
  // backward lines, and naming scaled_masked_softmax_backward shows only indices 3–5.
  const Row rows[] = {
      {{{"OVRA_MIN_VLOG_LEVEL", "5"}}, all},
      // The launch line of masked softmax is a level-3 line; the others are level 5.
      {{{"OVRA_MIN_VLOG_LEVEL", "3"}}, {kLaunch, kLaunch, kLaunch}},
      {{{"OVRA_MIN_VLOG_LEVEL", "2"}}, {}},
      {{{"OVRA_CPP_VMODULE", "masked_softmax=3"}}, {kLaunch, kLaunch, kLaunch}},
      {{{"OVRA_CPP_VMODULE", "masked_softmax=5,scaled_masked_softmax_backward=5"}},
       {kLaunch, kLaunch, kLaunch, kEmpty, kBackward[3], kBackward[4], kBackward[5]}},
      {{{"OVRA_CPP_VMODULE", "masked_scale_softmax_backward=5"}}, {kBackward[0], kBackward[1], kBackward[2]}},
  };
  for (const Row& row : rows) {
    // Each row sets exactly one variable, so only the first pair is traced.
    SCOPED_TRACE(row.env[0].first + "=" + row.env[0].second);
    const ovra_test::ChildResult r = ovra_test::runInChild("SoftmaxEnvChild.VerboseLines", row.env);
    // A non-zero exit means the child itself failed; its stderr is printed before any line
    // comparison.
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::vector<std::string> got = softmax_test::bodies(r.out);
    EXPECT_EQ(got, row.want) << r.out;
  }
}

// The recorded cases (recording switched on through the environment),
// compared with golden files; failing and empty calls record nothing.
CHILD_TEST(SoftmaxEnvChild, RecordedCases) {
  emu::setDryMode(true);
  ovraHandle_t handle = nullptr;
  ASSERT_EQ(ovraCreate(&handle), OVRA_STATUS_SUCCESS);
  const auto caseFiles = [](const std::string& op) { return ovra_test::caseFiles("gen_case/" + op); };
  // Compares the case recorded for op under gen_case with the named golden file in
  // SOFTMAX_GOLDEN_DIR.
  const auto expectOneNewCase = [](const std::string& op, const char* golden) {
    ovra_test::expectOneCase("gen_case/" + op, std::string(SOFTMAX_GOLDEN_DIR) + "/" + golden);
  };

  // Operation 2 is recorded as masked_impl "3", axis -1 as "-1".
  MaskedSoftmaxCall tri;
  tri.op = OVRA_MASKED_SOFTMAX_UPPER_TRIANGLE_MASK;
  tri.in_dtype = OVRA_DTYPE_HALF;
  tri.dims = {2, 2, 4, 4};
  // A zero scale is recorded as given.
  tri.scale = 0.0f;
  tri.make(handle);
  ASSERT_EQ(tri.run(), OVRA_STATUS_SUCCESS);
  expectOneNewCase("masked_softmax", "masked_softmax_upper_triangle.prototxt");

  // Operation 3 with its BOOL mask, in place: masked_impl "2", x_inplace "1".
  MaskedSoftmaxCall fill;
  fill.op = OVRA_MASKED_SOFTMAX_MASKED_FILL;
  fill.dims = {1, 2, 3, 5};
  fill.axis = 3;
  fill.scale = 0.125f;
  fill.in_place = true;
  fill.make(handle);
  ASSERT_EQ(fill.run(), OVRA_STATUS_SUCCESS);
  expectOneNewCase("masked_softmax", "masked_softmax_masked_fill.prototxt");

  // The masked scale backward in place.
  BackwardCall msb;
  msb.in_dtype = msb.out_dtype = OVRA_DTYPE_HALF;
  msb.in_place = true;
  msb.axis = 3;
  msb.make(handle);
  ASSERT_EQ(msb.run(), OVRA_STATUS_SUCCESS);
  expectOneNewCase("masked_scale_softmax_backward", "masked_scale_softmax_backward.prototxt");

  // The scaled masked backward.
  BackwardCall smb;
  smb.masked_scale = false;
  smb.in_dtype = OVRA_DTYPE_BFLOAT16;
  smb.out_dtype = OVRA_DTYPE_BFLOAT16;
  smb.scale = 0.3f;
  smb.make(handle);
  ASSERT_EQ(smb.run(), OVRA_STATUS_SUCCESS);
  expectOneNewCase("scaled_masked_softmax_backward", "scaled_masked_softmax_backward.prototxt");

  // Nothing for failing or empty calls.
  MaskedSoftmaxCall bad;
  bad.make(handle);
  bad.y_ptr = nullptr;
  EXPECT_EQ(bad.run(), OVRA_STATUS_BAD_PARAM);
  MaskedSoftmaxCall empty;
  empty.dims = {0, 2, 2, 2};
  empty.make(handle);
  EXPECT_EQ(empty.run(), OVRA_STATUS_SUCCESS);
  BackwardCall bad_backward;
  bad_backward.masked_scale = false;
  bad_backward.in_dtype = OVRA_DTYPE_BFLOAT16;
  bad_backward.out_dtype = OVRA_DTYPE_HALF;
  bad_backward.make(handle);
  EXPECT_EQ(bad_backward.run(), OVRA_STATUS_NOT_SUPPORTED);
  // This relies on expectOneCase leaving no file behind for the cases above, so any file found
  // here comes from the three calls just made.
  for (const char* op : {"masked_softmax", "masked_scale_softmax_backward", "scaled_masked_softmax_backward"})
    EXPECT_TRUE(caseFiles(op).empty()) << op;
  // No recording level may stay open after the failing calls.
  EXPECT_EQ(ovra_extra::gen_case::detail::threadOpenLevels(), 0);
  ovraDestroy(handle);
}

TEST(SoftmaxEnv, RecordedCasesMatchGoldenFiles) {
  // The child can only fail through a non-zero exit, since its failed expectations end the gtest
  // run with one.
  const ovra_test::ChildResult r = ovra_test::runInChild("SoftmaxEnvChild.RecordedCases", {{"OVRA_GEN_CASE", "1"}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

}  // namespace
