// Reduce mean under switches read once per process, each in a child: the
// debug lines of every case (OVRA_MIN_VLOG_LEVEL, OVRA_CPP_VMODULE per source
// file) and the recorded test cases (OVRA_GEN_CASE, OVRA_GEN_CASE_OP_NAME).
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/gen_case/gen_case.h"
#include "reduce_mean_test_util.h"
#include "support/child_process.h"
#include "support/files.h"

namespace {

using namespace reduce_mean_test;
using Env = std::vector<std::pair<std::string, std::string>>;

using ovra_test::listFiles;
using ovra_test::readText;
// Expected contents of a golden file, looked up by name through OVRA_GOLDEN.
std::string golden(const std::string& name) { return OVRA_GOLDEN(name); }

// The 1-D, short-left 1-D, 2-D, short-left 3-D and both 3-D launches, an
// INT8 call with its own fixed-point record, and an empty input.
CHILD_TEST(ReduceMeanEnvChild, DebugLines) {
  // A fixed clock makes any timestamps in the logged lines identical on every run, so the parent
  // can compare stdout exactly.
  quill_extra::setClockForTesting(ovra_test::fixedClock);
  // The order of these calls fixes the order of lines that expectedDebugLines must list. The
  // {2,0,4} call has a zero dimension and is reduced over two axes.
  std::vector<Call> calls = {meanCall(OVRA_DTYPE_FLOAT, {1, 2, 1}, {1}),
                             meanCall(OVRA_DTYPE_FLOAT, {2, 20961}, {1}),
                             meanCall(OVRA_DTYPE_HALF, {5, 100, 1}, {1}),
                             meanCall(OVRA_DTYPE_INT8, {2, 1960, 320}, {1}),
                             meanCall(OVRA_DTYPE_FLOAT, {2, 3, 4}, {1}),
                             meanCall(OVRA_DTYPE_FLOAT, {8, 3, 5000}, {1}),
                             meanCall(OVRA_DTYPE_FLOAT, {2, 0, 4}, {2, 1})};
  // Only this INT8 call carries a non-neutral record. Its values reappear verbatim in its
  // reduce_v2 quantize line, with the round mode printed as 1.
  calls[3].in_fixed = {-2, 1.5f, 7};
  calls[3].out_fixed = {3, 0.25f, -1};
  calls[3].round_mode = OVRA_ROUND_HALF_UP;
  for (const Call& c : calls) {
    const Outcome out = runCall(c);
    EXPECT_EQ(out.status, OVRA_STATUS_SUCCESS) << out.log;
    // The parent sees only stdout, so each call's log is forwarded there in call order.
    std::fputs(out.log.c_str(), stdout);
  }
}

// Expected lines with the source file whose switch turns them on.
struct Line {
  // Source file name, matched against the files that a switch enables.
  const char* file;
  std::string text;
};

// Lines appear in the exact order the child's calls print them. Each call opens with the
// param-check axis line and, except for the empty input, a quantize line.
std::vector<Line> expectedDebugLines() {
  const std::string neutral =
      "a_position: 0, a_scale: 1, a_offset: 0, c_position: 0, c_scale: 1, c_offset: 0, round_mode: 0";
  // The four 1-D lines. split_mid 8 and block_mid 61376 are the same for both 1-D shapes; only
  // left and mid change.
  auto oneD = [](const char* left, const char* mid) {
    return std::vector<Line>{{"reduce_v2", "input dtype:OVRA_DTYPE_FLOAT, compute dtype:OVRA_DTYPE_FLOAT"},
                             {"reduce_v2", std::string("left:") + left + ", mid:" + mid + ", right:1"},
                             {"reduce_v2", "split_mid:8, block_mid:61376"},
                             {"reduce_v2", "Launch Kernel QDXUnion1ReduceMean1DPipelineMeanValue"}};
  };
  // split fills both split_left and split_right, and shape is the whole left/mid/right line.
  auto twoD = [](const char* dtype, const char* shape, const char* split, const char* mid) {
    return std::vector<Line>{
        {"reduce_v2", std::string("input dtype:") + dtype + ", compute dtype:OVRA_DTYPE_FLOAT"},
        {"reduce_v2", shape},
        {"reduce_v2", std::string("split_left:") + split + ", split_mid:1, split_right:" + split + ", block_mid:" + mid},
        {"reduce_v2", "kernel_mode:2"},
        {"reduce_v2", "Launch Kernel QDXUnion1ReduceMean2DPipelineMeanValue"}};
  };
  std::vector<Line> lines;
  auto add = [&lines](std::vector<Line> more) { lines.insert(lines.end(), more.begin(), more.end()); };
  add({{"reduce_u1_param_check", "axis_sorted[0]: 1"}, {"reduce_v2", neutral}});
  add(oneD("1", "2"));
  add({{"reduce_u1_param_check", "axis_sorted[0]: 1"}, {"reduce_v2", neutral}});
  // The short-left 1-D call has two rows. It prints the 1-D block once per row but its param-check
  // and quantize lines only once, and it prints no launch-dimension line.
  add(oneD("2", "20961"));
  add(oneD("2", "20961"));
  // Among the first three calls, only the 2-D call prints a host_func launch line: 4 cores on 1
  // cluster.
  add({{"reduce_u1_param_check", "axis_sorted[0]: 1"},
       {"reduce_v2", neutral},
       {"reduce_u1_host_func", "<<<Union1, 4, 1, 1>>>"}});
  add(twoD("OVRA_DTYPE_HALF", "left:5, mid:100, right:1", "1", "100"));
  // The INT8 call's launch line shows 2 clusters.
  add({{"reduce_u1_param_check", "axis_sorted[0]: 1"},
       {"reduce_v2", "a_position: -2, a_scale: 1.5, a_offset: 7, c_position: 3, c_scale: 0.25, c_offset: -1, "
                     "round_mode: 1"},
       {"reduce_u1_host_func", "<<<Union1, 4, 2, 1>>>"}});
  // The INT8 [2,1960,320] tensor runs as two 2-D launches with left 1, one per slice, and each
  // slice prints its own lines.
  add(twoD("OVRA_DTYPE_INT8", "left:1, mid:1960, right:320", "2", "1960"));
  add(twoD("OVRA_DTYPE_INT8", "left:1, mid:1960, right:320", "2", "1960"));
  // The 3-D paths print their blocks directly and have no host_func line.
  add({{"reduce_u1_param_check", "axis_sorted[0]: 1"},
       {"reduce_v2", neutral},
       {"reduce_v2", "input dtype:OVRA_DTYPE_FLOAT, compute dtype:OVRA_DTYPE_FLOAT"},
       {"reduce_v2", "left:2, mid:3, right:4"},
       {"reduce_v2", "left_block:1280, mid_block:8, right_block:4"},
       {"reduce_v2", "Launch Kernel QDXUnion1ReduceMean3DPipelineLargeLeftMeanValue"}});
  add({{"reduce_u1_param_check", "axis_sorted[0]: 1"},
       {"reduce_v2", neutral},
       {"reduce_v2", "input dtype:OVRA_DTYPE_FLOAT, compute dtype:OVRA_DTYPE_FLOAT"},
       {"reduce_v2", "left:8, mid:3, right:5000"},
       {"reduce_v2", "left_block:1, mid_block:16, right_block:2560"},
       {"reduce_v2", "Launch Kernel QDXUnion1ReduceMean3DPipelineGeneralMeanValue"}});
  // The empty input prints only the skip message, with no quantize line and nothing from
  // reduce_v2.
  add({{"reduce_u1_param_check", "[ovraReduceMean]: skip zero element tensor."}});
  return lines;
}

// Each switch gets a new child process, because the switches are read once per process.
TEST(ReduceMeanEnv, DebugLinesOfEveryCase) {
  struct Switch {
    Env env;
    std::vector<std::string> files;  // files whose lines appear
  };
  const std::vector<std::string> all = {"reduce_v2", "reduce_u1_host_func", "reduce_u1_param_check"};
  // Level 5 shows every line and level 4 shows none. A per-file level of 4 hides reduce_v2, while
  // 6 shows host_func. With no switch, nothing is shown.
  const Switch switches[] = {
      {{{"OVRA_MIN_VLOG_LEVEL", "5"}}, all},
      {{{"OVRA_CPP_VMODULE", "reduce_v2=5"}}, {"reduce_v2"}},
      {{{"OVRA_CPP_VMODULE", "reduce_u1_host_func=6,reduce_v2=4"}}, {"reduce_u1_host_func"}},
      {{{"OVRA_CPP_VMODULE", "reduce_u1_param_check=5"}}, {"reduce_u1_param_check"}},
      {{}, {}},
      {{{"OVRA_MIN_VLOG_LEVEL", "4"}}, {}},
  };
  for (const Switch& s : switches) {
    std::string expected;
    // The expected text keeps only the enabled files' lines, each formatted by vlogLine, in the
    // child's order.
    for (const Line& l : expectedDebugLines())
      if (std::find(s.files.begin(), s.files.end(), l.file) != s.files.end()) expected += ovra_test::vlogLine(l.text);
    const ovra_test::ChildResult r = ovra_test::runInChild("ReduceMeanEnvChild.DebugLines", s.env);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // On a mismatch the message names the first switch's value.
    EXPECT_EQ(r.out, expected) << (s.env.empty() ? "no switch" : s.env[0].second);
  }
}

// Recorded: a 2-D call with alpha 1.5, and a call with axes that are not one
// run (written before it is refused). Not recorded: a call the parameter
// check refuses and an empty input. The thread's levels close every time.
CHILD_TEST(ReduceMeanEnvChild, RecordCases) {
  const float alpha = 1.5f;
  // An INT8 asymmetric call over four dimensions with its axes out of order. Its record is
  // compared with a golden file named for those axes.
  Call recorded;
  recorded.dtype = OVRA_DTYPE_INT8;
  recorded.cast_mode = OVRA_REDUCE_MEAN_OFFLINE_ASYMMETRIC_QUANTIZE;
  recorded.in_dims = {2, 3, 4, 5};
  recorded.axes = {3, 1, 2};
  recorded.in_fixed = {-2, 1.5f, 7};
  recorded.alpha = &alpha;
  // Axes 0 and 2 of three do not form one run, so the fold marks them discontinuous. This case is
  // still written before the call is refused.
  Call split = meanCall(OVRA_DTYPE_FLOAT, {2, 3, 4}, {0, 2});
  Call refused = meanCall(OVRA_DTYPE_FLOAT, {2, 3, 4}, {1});
  // A null input makes the parameter check refuse this call before anything is written.
  refused.null_input = true;
  Call empty = meanCall(OVRA_DTYPE_FLOAT, {2, 0, 4}, {1});
  for (const Call* c : {&recorded, &split, &refused, &empty}) {
    const Outcome out = runCall(*c);
    // Prints the status as an int and the thread's open recording levels. The levels must be 0
    // after every call, whether or not it succeeded.
    std::printf("%d %d\n", static_cast<int>(out.status), ovra_extra::gen_case::detail::threadOpenLevels());
  }
}

TEST(ReduceMeanEnv, RecordedCases) {
  const ovra_test::ChildResult r = ovra_test::runInChild("ReduceMeanEnvChild.RecordCases", {{"OVRA_GEN_CASE", "1"}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The split and null-input calls print 3, while the recorded and empty calls print 0.
  EXPECT_EQ(r.out, "0 0\n3 0\n3 0\n0 0\n");
  const std::string folder = r.workdir + "/gen_case/reduce_mean";
  const std::vector<std::string> files = listFiles(folder);
  // There are two records, one for the INT8 call and one for the split call. The null-input and
  // empty calls leave no file.
  ASSERT_EQ(files.size(), 2u);
  for (const std::string& f : files) EXPECT_EQ(f.rfind("reduce_mean_", 0), 0u) << f;
  // The INT8 record is expected to be listed first.
  EXPECT_EQ(readText(folder + "/" + files[0]), golden("int8_axes_3_1_2.prototxt"));
  EXPECT_EQ(readText(folder + "/" + files[1]), golden("float_discontinuous.prototxt"));

  // Excluded by the operator filter: nothing written, levels still closed.
  const ovra_test::ChildResult excluded = ovra_test::runInChild(
      "ReduceMeanEnvChild.RecordCases", {{"OVRA_GEN_CASE", "1"}, {"OVRA_GEN_CASE_OP_NAME", "-reduce_mean"}});
  ASSERT_EQ(excluded.exit_code, 0) << excluded.err;
  // Statuses and closed levels match the recording run, so the filter changes only what is
  // written.
  EXPECT_EQ(excluded.out, "0 0\n3 0\n3 0\n0 0\n");
  EXPECT_TRUE(listFiles(excluded.workdir + "/gen_case/reduce_mean").empty());
}

}  // namespace
