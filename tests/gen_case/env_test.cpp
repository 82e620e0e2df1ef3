// Switches read from the environment when the library is loaded.
#include <gtest/gtest.h>

#include <cstdio>

#include "core/gen_case/gen_case.h"
#include "gen_case/gen_case_test_util.h"
#include "support/child_process.h"

namespace gc = ovra_extra::gen_case;

namespace {

// Runs only inside a child started by runInChild, so the switches reflect that child's environment
// as read at load. They are printed on one line for an exact comparison.
CHILD_TEST(GenCaseEnvChild, PrintSwitches) {
  std::printf("mode=%d dir=[%s] internal=%d op=[%s] data=%d output=%d file=%d\n", gc::gen_case_mode_.load(),
              gc::gen_case_dir_.c_str(), gc::dump_internal_ ? 1 : 0, gc::op_name_.c_str(), gc::dump_data_,
              gc::dump_data_output_, gc::dump_data_file_);
}

TEST(GenCaseEnv, DefaultsWhenUnset) {
  ovra_test::ChildResult r = ovra_test::runInChild("GenCaseEnvChild.PrintSwitches");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // With nothing set, the operator filter reads "all" and every other switch is zero or empty.
  EXPECT_EQ(r.out, "mode=0 dir=[] internal=0 op=[all] data=0 output=0 file=0\n");
}

TEST(GenCaseEnv, EveryVariableIsRead) {
  // Each of the seven variables sets one switch. The filter string is kept verbatim, including its
  // ';' and '-'.
  ovra_test::ChildResult r = ovra_test::runInChild("GenCaseEnvChild.PrintSwitches",
                                                   {{"OVRA_GEN_CASE", "2"},
                                                    {"OVRA_GEN_CASE_DIR", "/tmp/cases"},
                                                    {"OVRA_GEN_CASE_DUMP_INTERNAL", "1"},
                                                    {"OVRA_GEN_CASE_OP_NAME", "a;-b"},
                                                    {"OVRA_GEN_CASE_DUMP_DATA", "2"},
                                                    {"OVRA_GEN_CASE_DUMP_DATA_OUTPUT", "1"},
                                                    {"OVRA_GEN_CASE_DUMP_DATA_FILE", "1"}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "mode=2 dir=[/tmp/cases] internal=1 op=[a;-b] data=2 output=1 file=1\n");
}

// A recorded call in a child whose only configuration is its environment.
CHILD_TEST(GenCaseEnvChild, RecordFixture) {
  // Two identical calls, which must produce two case files with different names.
  gc_test::FixtureCall call;
  call.run();
  call.run();
}

TEST(GenCaseEnv, RecordsIntoTheWorkingDirectory) {
  ovra_test::ChildResult r =
      ovra_test::runInChild("GenCaseEnvChild.RecordFixture", {{"OVRA_GEN_CASE", "7"}, {"OVRA_GEN_CASE_OP_NAME", "fixture_op"}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::vector<std::string> files = gc_test::listFiles(r.workdir + "/gen_case/fixture_op");
  ASSERT_EQ(files.size(), 2u);
  // The stem is the file name minus its 9-character ".prototxt" suffix.
  EXPECT_EQ(gc_test::replaceAll(gc_test::readFile(r.workdir + "/gen_case/fixture_op/" + files[0]),
                                files[0].substr(0, files[0].size() - 9), "<STEM>"),
            gc_test::golden("mode1.prototxt"));
  EXPECT_NE(files[0], files[1]);
}

TEST(GenCaseEnv, OffByDefaultWritesNothing) {
  // With an empty environment, the run creates no gen_case folder and prints nothing.
  ovra_test::ChildResult r = ovra_test::runInChild("GenCaseEnvChild.RecordFixture");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_FALSE(gc_test::fileExists(r.workdir + "/gen_case"));
  EXPECT_EQ(r.out, "");
}

}  // namespace
