// Flat search under environment switches read once per process: the debug
// lines of each path (OVRA_MIN_VLOG_LEVEL, OVRA_CPP_VMODULE) and the recorded
// test cases (OVRA_GEN_CASE), each in a child process.
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/gen_case/gen_case.h"
#include "flat_search_test_util.h"
#include "support/child_process.h"
#include "support/files.h"

namespace {

using namespace flat_search_test;
using ovra_test::vlogLine;

using ovra_test::listFiles;
using ovra_test::readText;
// Expected text of a recorded case file, compared byte for byte with what the child process wrote.
std::string golden(const std::string& name) { return OVRA_GOLDEN(name); }

// Every path once, one of them in two chunks, and an empty call per path.
CHILD_TEST(FlatSearchEnvChild, DebugLines) {
  // A fixed clock makes the printed lines identical on every run, so the parent can compare them
  // exactly.
  quill_extra::setClockForTesting(ovra_test::fixedClock);
  std::vector<Call> calls;
  // Cluster limit 6 with 2049 library rows: the parent expects one QDXXUnion1FlatSearch launch on
  // Union1, 4, 6, 1.
  calls.push_back(twoStage());
  // Single-kernel L2 at each limit; the expected grids are Union1 4, Union2 8, Union4 16, Union4
  // 16 for limit 6, and Union8 32.
  for (int cl : {1, 2, 4, 6, 8}) {
    Call c;
    c.cluster_limit = cl;
    calls.push_back(c);
  }
  // 257 INT8 queries at limit 8 run in two chunks, expected as one inner-product launch followed
  // by one QDXReduceTopk merge.
  Call ip = innerProduct();
  ip.cluster_limit = 8;
  ip.lib_dt = ip.query_dt = OVRA_DTYPE_INT8;
  ip.query_dims = {257, 256};
  ip.distance_dims = ip.index_dims = {257, 5};
  calls.push_back(ip);
  for (Call c : {twoStage(), Call(), innerProduct()}) {
    // Zero rows in query, distance and index together keep the shapes consistent, so each path
    // only logs its skip line.
    c.query_dims[0] = c.distance_dims[0] = c.index_dims[0] = 0;
    calls.push_back(c);
  }
  for (const Call& c : calls) {
    const Outcome out = runCall(c);
    EXPECT_EQ(out.status, OVRA_STATUS_SUCCESS);
    // The captured lines go to stdout, which the parent reads as r.out.
    std::fputs(out.log.c_str(), stdout);
  }
}

TEST(FlatSearchEnv, DebugLinesOfEveryPath) {
  const std::string launch = "[ovraFlatSearch_v2]: Launch Kernel ";
  const std::string expected =
      vlogLine(launch + "QDXXUnion1FlatSearch<<<Union1, 4, 6, 1>>>") +
      vlogLine(launch + "QDXUnionxFlatSearchL2<<<Union1, 4, 1, 1>>>") +
      vlogLine(launch + "QDXUnionxFlatSearchL2<<<Union2, 8, 1, 1>>>") +
      vlogLine(launch + "QDXUnionxFlatSearchL2<<<Union4, 16, 1, 1>>>") +
      vlogLine(launch + "QDXUnionxFlatSearchL2<<<Union4, 16, 1, 1>>>") +
      vlogLine(launch + "QDXUnionxFlatSearchL2<<<Union8, 32, 1, 1>>>") +
      // Once for the two chunks, then the merge.
      vlogLine(launch + "QDXFlatSearchIpUltraLt<<<Union1, 4, 8, 1>>>") +
      vlogLine(launch + "QDXReduceTopk<<<Union1, 4, 8, 1>>>") +
      vlogLine("ovraFlatSearch_v2 skip zero element tensor.") +
      vlogLine("ovraFlatSearch_v2 skip zero element tensor.") +
      vlogLine("ovraFlatSearch_v2 skip zero element tensor.");
  // Level 5 set globally or for the flat_search module alone must give the same lines.
  const std::vector<std::pair<std::string, std::string>> on[] = {{{"OVRA_MIN_VLOG_LEVEL", "5"}},
                                                                 {{"OVRA_CPP_VMODULE", "flat_search=5"}}};
  for (const auto& env : on) {
    const ovra_test::ChildResult r = ovra_test::runInChild("FlatSearchEnvChild.DebugLines", env);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, expected);
  }
  // No setting, level 4, or flat_search at 4 must print nothing; a higher level for another module
  // does not apply to flat_search.
  const std::vector<std::pair<std::string, std::string>> off[] = {
      {}, {{"OVRA_MIN_VLOG_LEVEL", "4"}}, {{"OVRA_CPP_VMODULE", "flat_search=4,other=9"}}};
  for (const auto& env : off) {
    const ovra_test::ChildResult r = ovra_test::runInChild("FlatSearchEnvChild.DebugLines", env);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

// An L2 call, an inner-product call with distance mode 7, a refused call and
// a call whose launch the runtime refuses; the thread's nesting after each.
CHILD_TEST(FlatSearchEnvChild, RecordCases) {
  Call l2;
  l2.direct = true;
  Call ip = innerProduct();
  ip.mode = 7;
  Call refused = innerProduct();
  refused.null_lib = true;
  Call failing = innerProduct();
  for (const Call* c : {&l2, &ip, &refused, &failing}) {
    // The fault is injected just before the last call, so only that call's configuration push
    // fails.
    if (c == &failing) emu::injectFault(emu::FaultSite::PushConfiguration, vuskErrorUnknown);
    const Outcome out = runCall(*c);
    // Status and the thread's open gen_case levels; the parent expects levels back at 0 after each
    // call, including the refused and failing ones.
    std::printf("%d %d\n", static_cast<int>(out.status), ovra_extra::gen_case::detail::threadOpenLevels());
  }
}

TEST(FlatSearchEnv, RecordedCases) {
  const ovra_test::ChildResult r = ovra_test::runInChild("FlatSearchEnvChild.RecordCases", {{"OVRA_GEN_CASE", "1"}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Statuses 0, 0, 3 and 6: two successes, then the refused call and the failed launch.
  EXPECT_EQ(r.out, "0 0\n0 0\n3 0\n6 0\n");
  const std::string folder = r.workdir + "/gen_case/flat_search";
  const std::vector<std::string> files = listFiles(folder);
  // Three files, because the failing launch still records its case.
  ASSERT_EQ(files.size(), 3u);  // the refused call records nothing
  // rfind with position 0 checks only the prefix.
  for (const std::string& f : files) EXPECT_EQ(f.rfind("flat_search_", 0), 0u) << f;
  EXPECT_EQ(readText(folder + "/" + files[0]), golden("l2.prototxt"));
  // The mode 7 call and the failing call are compared with the same golden text.
  EXPECT_EQ(readText(folder + "/" + files[1]), golden("inner_product.prototxt"));
  EXPECT_EQ(readText(folder + "/" + files[2]), golden("inner_product.prototxt"));
}

}  // namespace
